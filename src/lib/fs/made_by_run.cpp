/*
 * Turns each thing a run makes into a `Made` record and hands it to at most one listener. The note
 * functions and the folder maker fill in the normalised path and the file identity before any lock
 * is taken, then pass the record to `deliver`. One process-wide registry holds the listeners
 * weakly, and its single mutex guards their state as well. `still_there` later compares the
 * identity recorded then with what the path holds.
 */
#include "lib/fs/made_by_run.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <utility>

#include "lib/base/error.hpp"
#include "lib/fs/paths.hpp"

namespace rux::made_by_run {
namespace fs = std::filesystem;

struct Listener::Shared {
  std::function<bool(const Made&)> takes;
  std::uint64_t order = 0;  ///< the latest `take` asks first
  bool stopped = false;
  std::vector<Made> taken;
};

namespace {

struct Notes {
  std::mutex mutex;
  std::uint64_t next = 0;
  // Weak, so a destroyed `Listener` frees its state at once; `deliver` sweeps out the expired
  // entry at the next note.
  std::vector<std::weak_ptr<Listener::Shared>> listeners;
};

Notes& notes() {
  static Notes* n = new Notes;  // never destroyed: a note may come while the process ends
  return *n;
}

fs::path normal(const fs::path& path) { return lexical_absolute_path(path); }

std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  struct stat info {};
  // lstat, so a link is identified as itself and not as its target.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return std::make_pair(info.st_dev, info.st_ino);
}

void deliver(Made made) noexcept {
  try {
    Notes& n = notes();
    std::lock_guard lock(n.mutex);
    std::shared_ptr<Listener::Shared> best;
    std::erase_if(n.listeners, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : n.listeners) {
      auto shared = weak.lock();
      if (!shared || shared->stopped || !shared->takes) continue;
      // The vector keeps registration order, while `take` changes only `order`, so the highest
      // order must be searched for. With A registered first but now at 3 and B at 2, A takes the
      // note and B is not asked. A function may be asked and still lose to a later entry, so its
      // answer must have no side effects.
      if (best && best->order > shared->order) continue;
      if (shared->takes(made)) best = std::move(shared);
    }
    if (best) best->taken.push_back(std::move(made));
  } catch (...) {
    // A note that cannot be kept is a thing the take-away leaves: never a failure of the step.
  }
}

}  // namespace

void note(What what, const fs::path& path) {
  Made made{what, normal(path), {}, std::nullopt, {}, {}};
  made.identity = identity_of(made.path);
  deliver(std::move(made));
}

void note_written(What what, const fs::path& path, std::vector<files::Written> written) {
  Made made{what, normal(path), {}, std::nullopt, {}, std::move(written)};
  made.identity = identity_of(made.path);
  deliver(std::move(made));
}

void note_moved_aside(const fs::path& place, const fs::path& aside) {
  Made made{What::moved_aside, normal(place), normal(aside), std::nullopt, {}, {}};
  // The folder has already left `place`, so its identity is read where it went.
  made.identity = identity_of(made.aside);
  deliver(std::move(made));
}

void note_folder(const fs::path& path, const fs::path& made_for) {
  Made made{What::folder, normal(path), {}, std::nullopt, normal(made_for), {}};
  made.identity = identity_of(made.path);
  deliver(std::move(made));
}

namespace {

/// make_folders; each folder it made goes to the listeners when `tell`,
/// and into the answer, outermost first.
std::vector<fs::path> make_missing_folders(const fs::path& path, bool tell) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (fs::is_directory(status)) return {};
  ec.clear();
  // Normalising drops ".." by text alone, which names another folder when the part before it is a
  // link, so such a path goes to the library unchanged.
  if (fs::exists(status) || path.empty() || has_dot_dot_component(path)) {
    fs::create_directories(path, ec);
    if (ec) throw IoError::from_code(ec);
    return {};
  }
  const fs::path target = normal(path);
  std::vector<fs::path> missing;
  // Climbs to the nearest entry that exists. With only /a there, /a/b/c collects /a/b/c, then
  // /a/b, and the reversed loop below makes /a/b first.
  for (fs::path folder = target; !folder.empty() && folder != folder.root_path(); folder = folder.parent_path()) {
    struct stat info {};
    if (::lstat(folder.c_str(), &info) == 0 || errno != ENOENT) break;
    missing.push_back(folder);
  }
  if (missing.empty()) {
    // Something not a folder at the path, or a part that cannot be read: the system's own text.
    fs::create_directories(path, ec);
    if (ec) throw IoError::from_code(ec);
    return {};
  }
  std::vector<fs::path> made;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0777) == 0) {
      made.push_back(*it);
      // Told at once, so a failure further down still leaves this folder known to its listener.
      if (tell) deliver(Made{What::folder, *it, {}, identity_of(*it), target, {}});
      continue;
    }
    // Saved before `stat` can overwrite it.
    const int error = errno;
    struct stat info {};
    // One made meanwhile by someone else is there, and not the run's.
    if (error == EEXIST && ::stat(it->c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
    throw IoError::from_code(std::error_code(error, std::system_category()));
  }
  return made;
}

}  // namespace

void make_folders(const fs::path& path) { (void)make_missing_folders(path, true); }

std::vector<fs::path> make_folders_untold(const fs::path& path) { return make_missing_folders(path, false); }

bool Made::still_there() const noexcept {
  try {
    // An identity that could not be read when noted never matches.
    return identity && identity_of(what == What::moved_aside ? aside : path) == identity;
  } catch (...) {
    return false;
  }
}

Listener::Listener(std::function<bool(const Made&)> takes) : shared_(std::make_shared<Shared>()) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  shared_->takes = std::move(takes);
  shared_->order = ++n.next;
  n.listeners.push_back(shared_);
}

Listener::~Listener() { stop(); }

void Listener::take(std::function<bool(const Made&)> takes) {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  shared_->takes = std::move(takes);
  shared_->order = ++n.next;
}

// Waits for a delivery in progress, so `takes` is not called after this returns. What was taken
// stays readable, and a later `take` does not start it again.
void Listener::stop() {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  shared_->stopped = true;
}

std::vector<Made> Listener::taken() const {
  Notes& n = notes();
  std::lock_guard lock(n.mutex);
  return shared_->taken;
}

}  // namespace rux::made_by_run
