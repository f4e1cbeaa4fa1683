#include "lib/framework/tarvik_clone.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/checkout_state.hpp"
#include "lib/git/error.hpp"
#include "lib/git/repository.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/paths.hpp"
#include "lib/framework/tarvik_raw_files.hpp"
#include "lib/fs/temp_folder.hpp"

namespace rux {

std::string get_repo_url(const std::optional<std::string>& repo_stub, const std::optional<std::string>& mirror) {
  std::string path = repository_path(repo_stub, mirror) + ".git";
  if (mirror) return fmt::format("{}/{}", *mirror, path);
  return fmt::format("{}/{}", endpoints().code_host_url, path);
}

git::GitReference reference_for_version(std::string_view version) {
  if (version == "master") return git::GitReference::branch("master");
  if (version.find("release") != std::string_view::npos)
    return git::GitReference::branch(replace_all(version, "release-", "release/"));
  bool hex = version.size() == 40 && std::all_of(version.begin(), version.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (hex) return git::GitReference::commit(std::string(version));
  return git::GitReference::tag(std::string(version));
}

namespace {

namespace fs = std::filesystem;
constexpr std::string_view kTarvikCloneLog = "rux::git_tools";
const std::string kCloneMark = "." + std::string(kClonePrefix);
// The mark in the git folder of a clone that fills its folder in place.
constexpr std::string_view kFillMark = kClonePrefix;
// The git folder of such a clone while it is made, with its mark, before it
// is renamed to ".git".
const std::string kGitFolderMade = ".git." + std::string(kClonePrefix);

#ifdef RUX_TESTING
using testing::CloneMoment;
struct MomentHook {
  std::mutex mutex;
  std::function<void(CloneMoment, const fs::path&)> hook;
};
MomentHook& moment_hook() {
  static MomentHook hook;
  return hook;
}
/// A test's hook at this moment of the clone.
void at_moment(CloneMoment moment, const fs::path& destination) {
  std::function<void(CloneMoment, const fs::path&)> hook;
  {
    std::lock_guard lock(moment_hook().mutex);
    hook = moment_hook().hook;
  }
  if (hook) hook(moment, destination);
}
#else
enum class CloneMoment { fill_check, fill_mark, complete, marked };
void at_moment(CloneMoment, const fs::path&) {}
#endif

/// The folders this process made for a clone (ensure_clone_folder), by
/// device and inode.
struct MadeFolders {
  std::mutex mutex;
  std::vector<std::pair<dev_t, ino_t>> ids;
};
MadeFolders& made_folders() {
  static MadeFolders made;
  return made;
}

/// Whether the folder `st` describes is one that ensure_clone_folder made;
/// it is forgotten then.
bool take_made_folder(const struct stat& st) {
  MadeFolders& made = made_folders();
  std::lock_guard lock(made.mutex);
  const auto found = std::find(made.ids.begin(), made.ids.end(), std::pair(st.st_dev, st.st_ino));
  if (found == made.ids.end()) return false;
  made.ids.erase(found);
  return true;
}

/// The mark of a clone filling `folder` in place: found in its git folder
/// (a real folder, never a link), or on a git folder of its own name
/// (".git.rux-clone-{pid}-XXXXXX": one it was still making, or one it was
/// removing, which then holds the mark). A folder holding one of those is
/// the run's as one whose `.git` holds the mark is; one it was still making
/// and that holds no mark yet is the run's when it is all the folder holds.
struct FillMark {
  enum class Kind { None, OfARunThatIsGone, OfARunningOne } kind = Kind::None;
  pid_t pid = 0;
};
FillMark mark_in(const fs::path& git_dir) {
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::string prefix(kFillMark);
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto pid = locked_folder_process(it->path().filename().string(), prefix);
    if (!pid) continue;
    if (is_stale_temp_folder(it->path(), prefix)) return {FillMark::Kind::OfARunThatIsGone, *pid};
    if (*pid == ::getpid() || ::kill(*pid, 0) == 0 || errno == EPERM) return {FillMark::Kind::OfARunningOne, *pid};
  }
  return {};
}
FillMark fill_mark_of(const fs::path& folder) {
  const std::string made_prefix(kGitFolderMade);
  std::optional<FillMark> git;
  bool only_made_git_folders = true;
  bool any_made_git_folder = false;
  bool marked_made_git_folder = false;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == ".git") {
      git = mark_in(it->path());
      continue;
    }
    const auto pid = locked_folder_process(name, made_prefix);
    if (!pid) {
      only_made_git_folders = false;
      continue;
    }
    if (*pid == ::getpid() || ::kill(*pid, 0) == 0 || errno == EPERM) return {FillMark::Kind::OfARunningOne, *pid};
    if (is_stale_temp_folder(it->path(), made_prefix)) {
      any_made_git_folder = true;
      marked_made_git_folder = marked_made_git_folder || mark_in(it->path()).kind == FillMark::Kind::OfARunThatIsGone;
    } else {
      only_made_git_folders = false;
    }
  }
  if (ec) return {};
  if (git) return *git;  // a .git without the mark is no clone's of ours
  if (marked_made_git_folder || (any_made_git_folder && only_made_git_folders))
    return {FillMark::Kind::OfARunThatIsGone, 0};
  return {};
}

/// Refuses a destination that holds something: another run's clone is named
/// as such, anything else is refused as a clone refuses it.
[[noreturn]] void refuse_occupied(const fs::path& destination, const std::string& path) {
  const FillMark other = fill_mark_of(destination);
  if (other.kind == FillMark::Kind::OfARunningOne)
    throw Error(fmt::format("Another run of rux (process {}) is cloning into {}", other.pid, path));
  throw git::GitError(git::destination_not_empty_message(path));
}

/// Makes the git folder of a clone filling `destination` in place with the
/// clone's mark already in it, the first thing written there: both are made
/// under a name of this run's (".git.rux-clone-{pid}-XXXXXX") and renamed to
/// ".git" together, so that no ".git" without the mark ever appears. A
/// ".git" that came meanwhile is refused as a clone refuses it (another
/// run's named as such). Returns the mark, locked.
LockedFolder make_marked_git_folder(const fs::path& destination, const std::string& path) {
  // Another run may have begun since the folder was found empty.
  at_moment(CloneMoment::fill_check, destination);
  std::error_code ec;
  if (!fs::is_empty(destination, ec) || ec) refuse_occupied(destination, path);
  at_moment(CloneMoment::fill_mark, destination);
  LockedFolder made;
  try {
    made = make_locked_folder(destination, std::string(kGitFolderMade), 0777);
  } catch (const IoError& e) {
    throw IoError::from_code(e.code(), "Failed to mark the clone in " + path);
  }
  const fs::path git_dir = destination / ".git";
  LockedFolder mark;
  int error = 0;
  try {
    mark = make_locked_folder(made.path, std::string(kFillMark));
    int renamed = ::renameat2(AT_FDCWD, made.path.c_str(), AT_FDCWD, git_dir.c_str(), RENAME_NOREPLACE);
    if (renamed != 0 && errno == EINVAL) renamed = ::rename(made.path.c_str(), git_dir.c_str());
    if (renamed == 0) {
      mark.path = git_dir / mark.path.filename();
      return mark;
    }
    error = errno;
  } catch (const IoError& e) {
    error = e.code() ? e.code().value() : EIO;
  }
  mark.lock.reset();
  try {
    files::remove_directory_all(destination, made.path.filename());
  } catch (const IoError& e) {
    log::warn(kTarvikCloneLog, "Cannot remove {}: {}", made.path.string(), e.code().message());
  }
  // Another run came first.
  if (error == EEXIST || error == ENOTEMPTY) refuse_occupied(destination, path);
  throw IoError::from_code(std::error_code(error, std::system_category()),
                           "Failed to mark the clone in " + git_dir.string());
}

/// Removes what `folder` holds, its git folder (which holds the mark) last,
/// so that what a removal cut short leaves is still told apart: the git
/// folder is first renamed to a name of this run's
/// (".git.rux-clone-{pid}-XXXXXX"), so that no `.git` without its mark is
/// ever left. Links are removed, never followed. Returns the first failure.
std::error_code empty_folder(const fs::path& folder) {
  try {
    std::string last = ".git";
    struct stat st {};
    if (::lstat((folder / ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      // The empty folder made under a name of ours is replaced by the git folder.
      LockedFolder aside = make_locked_folder(folder, std::string(kGitFolderMade), 0700);
      if (::rename((folder / ".git").c_str(), aside.path.c_str()) == 0) {
        last = aside.path.filename().string();
      } else {
        ::rmdir(aside.path.c_str());
      }
    }
    files::remove_contents(files::split(folder).base, files::split(folder).name, last);
  } catch (const IoError& e) {
    return e.code() ? e.code() : std::make_error_code(std::errc::io_error);
  }
  return {};
}

/// A destination that is not empty: refused, unless what it holds is what
/// a clone of a run that is gone left filling it in place, which is
/// removed.
void take_back_unfinished_fill(const fs::path& destination, const std::string& path) {
  const FillMark mark = fill_mark_of(destination);
  if (mark.kind == FillMark::Kind::OfARunningOne)
    throw Error(fmt::format("Another run of rux (process {}) is cloning into {}", mark.pid, path));
  if (mark.kind != FillMark::Kind::OfARunThatIsGone) throw git::GitError(git::destination_not_empty_message(path));
  // A clone that was complete and marked when its run ended: its mark alone
  // goes, and the checkout is refused as any folder that holds one.
  const files::Split place = files::split(destination);
  if (files::is_made(place.base, place.name, files::Made::checkout)) {
    take_away_clone_mark(destination);
    throw git::GitError(git::destination_not_empty_message(path));
  }
  if (std::error_code ec = empty_folder(destination)) {
    throw IoError::from_code(ec,
                             fmt::format("Failed to empty {}, which a clone of an earlier run left unfinished", path));
  }
  log::info(kTarvikCloneLog, "Removed the unfinished clone of an earlier run from {}", path);
}

std::string beside_prefix(const fs::path& destination) {
  return "." + destination.filename().string() + std::string(kCloneMark);
}

/// Removes the clone folders beside the destination that a run killed part
/// way left behind: named like ours, a real folder, its process gone and
/// its lock free (of any owner: a clone folder takes the destination's).
void remove_stale_clones(const fs::path& parent, const std::string& prefix) {
  std::error_code ec;
  for (fs::directory_iterator it(parent, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_stale_temp_folder(it->path(), prefix, true)) continue;
    try {
      files::remove_directory_all(parent, it->path().filename());
      log::info(kTarvikCloneLog, "Removed the unfinished clone {} of an earlier run", it->path().string());
    } catch (const IoError& e) {
      log::warn(kTarvikCloneLog, "Cannot remove the unfinished clone {}: {}", it->path().string(),
                e.code().message());
    }
  }
}

/// The folder a clone is made in before it is complete: beside the
/// destination, so that a rename puts it into place, and locked while the
/// clone runs. It is made as any folder is (mode 0777 less the umask, the
/// parent's set-group-id and default entries applied by the system); when
/// the destination is already a folder, which the rename replaces, it takes
/// that folder's owner, group and mode, so that the clone ends as it would
/// had it been made in the destination itself (as far as they are the
/// user's to give: the owner stays the user's, and so does a group the user
/// is not a member of).
struct CloneFolder {
  fs::path path;
  UniqueFd lock;
};

CloneFolder make_clone_folder(const fs::path& destination) {
  LockedFolder made;
  try {
    made = make_locked_folder(destination.parent_path(), beside_prefix(destination), 0777);
  } catch (const IoError& e) {
    throw IoError::from_code(e.code(), "Failed to create a folder beside " + destination.string());
  }
  CloneFolder folder{made.path, std::move(made.lock)};
  struct stat wanted {};
  if (::lstat(destination.c_str(), &wanted) == 0 && S_ISDIR(wanted.st_mode)) {
    const int fd = folder.lock.get();
    struct stat got {};
    // The owner first: a change of owner clears the set-id bits. What is not
    // the user's to give stays as it was made: another owner, and a group
    // the user is not a member of (the system refuses both with EPERM).
    bool given = ::fstat(fd, &got) == 0;
    if (given && (got.st_uid != wanted.st_uid || got.st_gid != wanted.st_gid) &&
        ::fchown(fd, wanted.st_uid, wanted.st_gid) != 0) {
      given = errno == EPERM;
      if (given && got.st_gid != wanted.st_gid && ::fchown(fd, uid_t(-1), wanted.st_gid) != 0) given = errno == EPERM;
    }
    if (!given || ::fchmod(fd, wanted.st_mode & 07777) != 0) {
      const int error = errno;
      folder.lock.reset();
      ::rmdir(made.path.c_str());
      throw IoError::from_code(std::error_code(error, std::system_category()),
                               "Failed to give the clone the owner, group and mode of " + destination.string());
    }
  }
  return folder;
}

void remove_quietly(const fs::path& path) {
  try {
    files::remove_directory_all(files::split(path).base, files::split(path).name);
  } catch (const IoError& e) {
    log::warn(kTarvikCloneLog, "Cannot remove the unfinished clone {}: {}", path.string(), e.code().message());
  }
}

/// Marks the checkout in place as rux's, with how its folder came to hold
/// it; a failure only warns.
void mark_checkout(const fs::path& checkout, files::Filling filling) {
  try {
    files::mark_checkout(checkout.parent_path(), checkout, filling);
    made_by_run::note(made_by_run::What::checkout, checkout);
  } catch (const Error& e) {
    log::warn(kTarvikCloneLog, "Cannot mark {} as a checkout rux made: {}", checkout.string(), e.what());
  }
  at_moment(CloneMoment::marked, checkout);
}

/// The mark in `git_dir` of a clone whose run is gone; none when there is
/// none, or when the git folder is no real folder.
std::optional<fs::path> stale_mark_in(const fs::path& git_dir) {
  struct stat st {};
  if (::lstat(git_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  const std::string prefix(kFillMark);
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (locked_folder_process(it->path().filename().string(), prefix) &&
        is_stale_temp_folder(it->path(), prefix)) {
      return it->path();
    }
  }
  return std::nullopt;
}

/// The clone into `destination`, a folder that was there and is empty (as
/// `path` names it): the folder itself stays whatever happens.
std::string fill_in_place(git::CloneOptions options, const fs::path& destination, const std::string& path,
                          git::ProgressSender tx) {
  // The clone stops when its caller asks, and when the process is
  // interrupted: the interruption waits for it to stop and take away what
  // it wrote before anything is removed.
  std::stop_source stop;
  std::stop_callback asked(options.stop, [&stop] { stop.request_stop(); });
  options.stop = stop.get_token();
  interrupt::CleanupPath cleanup(destination, interrupt::Removal::Contents, stop);
  bool written = false;
  std::optional<LockedFolder> mark;
  options.make_git_folder = [&](const fs::path&) {
    // The folder was empty: everything in it from here on is this run's.
    mark = make_marked_git_folder(destination, path);
    written = true;
  };
  try {
    git::clone_repository(options, std::move(tx));
    if (auto incomplete = git::incomplete_checkout(destination, options.recurse_submodules)) {
      log::error(kTarvikCloneLog, "The clone is incomplete: {}", *incomplete);
      throw git::GitError(fmt::format("The clone of VESK-TARVIK is incomplete: {}", *incomplete));
    }
    git::stop_if_requested(options.stop);
    at_moment(CloneMoment::complete, destination);
    // An interruption that came first has the clone taken away; one that
    // comes later waits until the checkout is marked.
    if (!cleanup.finish()) throw git::StoppedError();
  } catch (...) {
    if (written) {
      if (std::error_code ec = empty_folder(destination))
        log::warn(kTarvikCloneLog, "Cannot empty {} of the unfinished clone: {}", path, ec.message());
    }
    mark.reset();
    cleanup.release();
    interrupt::hold_if_interrupted();  // a clone stopped by an interruption is no failure to report
    throw;
  }
  // Complete: rux's mark of the checkout comes, then the clone's mark goes,
  // and with it the claim on what the folder holds.
  mark_checkout(destination, files::Filling::in_place);
  try {
    files::remove_directory_all(files::split(mark->path).base, files::split(mark->path).name);
  } catch (const IoError& e) {
    log::warn(kTarvikCloneLog, "Cannot remove the clone's mark {}: {}", mark->path.string(), e.what());
  }
  mark.reset();
  cleanup.release();
  return path;
}

}  // namespace

void ensure_clone_folder(const std::string& path) {
  struct stat st {};
  const bool missing = ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
  ensure_path(path);
  if (!missing || ::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  MadeFolders& made = made_folders();
  std::lock_guard lock(made.mutex);
  made.ids.emplace_back(st.st_dev, st.st_ino);
}

bool holds_unfinished_clone(const fs::path& folder) {
  if (fill_mark_of(folder).kind != FillMark::Kind::OfARunThatIsGone) return false;
  const files::Split place = files::split(folder);
  return !files::is_made(place.base, place.name, files::Made::checkout);
}

bool holds_clone_mark(const fs::path& folder) { return stale_mark_in(folder / ".git").has_value(); }

bool take_away_clone_mark(const fs::path& folder) {
  try {
    const files::Split place = files::split(folder);
    if (!files::is_made(place.base, place.name, files::Made::checkout)) return false;
    const std::optional<fs::path> mark = stale_mark_in(folder / ".git");
    if (!mark) return false;
    try {
      files::remove_directory_all(folder, *mark);
    } catch (const IoError& e) {
      log::warn(kTarvikCloneLog, "Cannot remove the clone's mark {}: {}", mark->string(), e.what());
      return false;
    }
    log::info(kTarvikCloneLog, "Removed the mark {} that the clone of an earlier run left in the checkout {}",
              mark->string(), folder.string());
    return true;
  } catch (...) {
    return false;
  }
}

std::string get_vesk_tarvik(const std::string& path, const std::optional<std::string>& repo_stub,
                            const std::string& version, const std::optional<std::string>& mirror, bool with_submodules,
                            git::ProgressSender tx, std::stop_token stop) {
  // A folder that was there before the clone is filled in place.
  struct stat before {};
  const bool missing = ::lstat(path.c_str(), &before) != 0 && errno == ENOENT;
  try {
    ensure_path(path);
  } catch (const Error&) {
    // The clone reports the folder's problem itself.
  }
  git::CloneOptions options;
  options.url = get_repo_url(repo_stub, mirror);
  options.path = path;
  options.reference = reference_for_version(version);
  options.recurse_submodules = with_submodules;
  options.shallow = true;
  options.stop = std::move(stop);
  // The texts name the folder the clone is made for, never the one it is made in.
  std::string work_name;
  auto shown = [&](const std::string& text) { return work_name.empty() ? text : replace_all(text, work_name, path); };
  try {
    // The destination is refused as the clone itself would refuse it.
    std::error_code ec;
    fs::path destination = fs::absolute(fs::path(path), ec);
    if (ec) throw IoError::from_code(ec, "Failed to find the folder " + path);
    destination = destination.lexically_normal();
    // "t1/" and "t1//" name the folder t1 itself.
    while (destination.has_relative_path() && destination.filename().empty()) destination = destination.parent_path();
    auto not_a_directory = [&] {
      return git::GitError(git::destination_not_a_folder_message(path));
    };
    if (fs::is_symlink(fs::symlink_status(destination, ec))) {
      // A link leading nowhere (or round in a loop) is no folder to clone into.
      fs::path target = fs::canonical(destination, ec);
      if (ec) throw not_a_directory();
      destination = std::move(target);
    }
    if (fs::exists(destination, ec)) {
      if (!fs::is_directory(destination, ec)) throw not_a_directory();
      if (!fs::is_empty(destination, ec)) take_back_unfinished_fill(destination, path);
    }
    remove_stale_clones(destination.parent_path(), beside_prefix(destination));
    struct stat now {};
    const bool made_here = ::stat(destination.c_str(), &now) == 0 && take_made_folder(now);
    if (!missing && !made_here) return fill_in_place(std::move(options), destination, path, std::move(tx));
    // A folder made for the clone gets it whole: made beside it and put into
    // place complete, so a run that ends part way never leaves a checkout
    // that looks finished.
    // An interruption waits for the clone to stop and take its folder away
    // (or to put it into place) before it removes anything.
    std::stop_source stopping;
    std::stop_callback asked(options.stop, [&stopping] { stopping.request_stop(); });
    options.stop = stopping.get_token();
    std::optional<interrupt::CleanupPath> cleanup;
    // Made and registered in one step: never made once an interruption has
    // begun, and one that comes while it is made finds it registered.
    std::optional<CloneFolder> made;
    cleanup.emplace(std::function<fs::path()>([&] {
                      made.emplace(make_clone_folder(destination));
                      return made->path;
                    }),
                    interrupt::Removal::Path, stopping);
    CloneFolder work = std::move(*made);
    // What this clone made goes, and a clone stopped by an interruption is
    // no failure to report.
    auto take_away = [&] {
      remove_quietly(work.path);
      cleanup->release();
      interrupt::hold_if_interrupted();
    };
    options.path = work.path.string();
    work_name = options.path;
    std::optional<log::ShownAs> named_for_its_place(std::in_place, work_name, path);
    try {
      git::clone_repository(options, std::move(tx));
    } catch (...) {
      named_for_its_place.reset();
      take_away();
      throw;
    }
    named_for_its_place.reset();
    if (auto incomplete = git::incomplete_checkout(work.path, with_submodules)) {
      take_away();
      log::error(kTarvikCloneLog, "The clone is incomplete: {}", *incomplete);
      throw git::GitError(fmt::format("The clone of VESK-TARVIK is incomplete: {}", *incomplete));
    }
    at_moment(CloneMoment::complete, destination);
    if (stopping.stop_requested() || !cleanup->finish()) {
      take_away();
      throw git::StoppedError();
    }
    if (::rename(work.path.c_str(), destination.c_str()) != 0) {
      const int error = errno;
      take_away();
      if (error == ENOTEMPTY || error == EEXIST) throw git::GitError(git::destination_not_empty_message(path));
      throw IoError::from_code(std::error_code(error, std::system_category()),
                               "Failed to move the clone into " + destination.string());
    }
    mark_checkout(destination, files::Filling::whole);
    cleanup->release();
    log::info(kTarvikCloneLog, "Moved the finished clone into {}", path);
    return path;
  } catch (const Error& e) {
    throw Error(shown(e.what()));
  } catch (const std::exception& e) {
    throw Error(shown(e.what()));
  }
}

struct CheckoutFolder::State {
  std::mutex mutex;
  fs::path folder;           ///< the checkout's folder, absolute
  bool folder_made = false;  ///< this run made it
  bool parent_made = false;  ///< and the version's folder, which it marked
  bool settled = false;      ///< kept, or taken away (also by an interruption)
};

namespace {

/// Takes away what a run made for a clone that is not kept: each folder
/// only while it holds nothing (the version's folder nothing but its mark).
void take_away_made(CheckoutFolder::State& state) {
  std::lock_guard lock(state.mutex);
  if (std::exchange(state.settled, true)) return;
  const fs::path& folder = state.folder;
  const fs::path parent = folder.parent_path();
  auto cannot = [](const fs::path& path, const Error& e) {
    log::warn(kTarvikCloneLog, "Cannot remove {}, made for the clone: {}", path.string(), e.what());
  };
  try {
    if (state.folder_made && files::remove_empty_folder(parent, folder))
      log::debug(kTarvikCloneLog, "Removed {}, made for a clone that did not finish", folder.string());
  } catch (const Error& e) {
    cannot(folder, e);
  }
  try {
    if (state.parent_made && files::remove_empty_made_folder(parent.parent_path(), parent, files::Made::folder))
      log::debug(kTarvikCloneLog, "Removed {}, made for a clone that did not finish", parent.string());
  } catch (const Error& e) {
    cannot(parent, e);
  }
}

}  // namespace

CheckoutFolder::~CheckoutFolder() { take_away(); }
CheckoutFolder::CheckoutFolder(CheckoutFolder&&) noexcept = default;
CheckoutFolder& CheckoutFolder::operator=(CheckoutFolder&& other) noexcept {
  if (this != &other) {
    take_away();
    state_ = std::move(other.state_);
    on_interrupt_ = std::move(other.on_interrupt_);
  }
  return *this;
}

void CheckoutFolder::keep() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->settled = true;
  }
  on_interrupt_.reset();
}

void CheckoutFolder::take_away() {
  if (!state_) return;
  take_away_made(*state_);
  on_interrupt_.reset();
}

CheckoutFolder make_checkout_folder(const fs::path& checkout) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(checkout, ec).lexically_normal();
  if (ec) throw IoError::from_code(ec);
  const fs::path folder = absolute.has_filename() ? absolute : absolute.parent_path();
  const fs::path parent = folder.parent_path();
  CheckoutFolder made;
  made.state_ = std::make_shared<CheckoutFolder::State>();
  made.state_->folder = folder;
  // An interruption takes away what this made once the clone let go of it;
  // registered first, so that nothing is made unseen by it.
  made.on_interrupt_ = std::make_unique<interrupt::OnInterrupt>([state = made.state_] { take_away_made(*state); });
  std::unique_lock lock(made.state_->mutex);
  if (made.state_->settled) {
    // An interruption has begun: nothing more is made.
    lock.unlock();
    interrupt::hold_if_interrupted();
    throw git::StoppedError();
  }
  const bool parent_was_there = fs::exists(fs::symlink_status(parent, ec));
  const bool folder_was_there = fs::exists(fs::symlink_status(folder, ec));
  ensure_clone_folder(checkout.string());
  made.state_->folder_made = !folder_was_there;
  if (parent_was_there || parent == parent.root_path()) return made;
  try {
    files::mark_made(parent.parent_path(), parent, files::Made::folder);
    made_by_run::note(made_by_run::What::version_folder, parent);
    made.state_->parent_made = true;
  } catch (const Error& e) {
    log::warn(kTarvikCloneLog, "Cannot mark {} as a folder rux made: {}", parent.string(), e.what());
  }
  return made;
}

#ifdef RUX_TESTING
void testing::set_clone_moment_hook(std::function<void(CloneMoment, const fs::path& destination)> hook) {
  std::lock_guard lock(moment_hook().mutex);
  moment_hook().hook = std::move(hook);
}
#endif

}  // namespace rux
