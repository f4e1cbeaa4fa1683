/*
 * Turns a commit into files on disk and a matching index. checkout_commit drives the whole run: it
 * resolves the commit to its tree, empties the work tree, has write_tree_at recurse through the
 * tree with one open descriptor per folder level, and last rebuilds the index by a second walk of
 * the same tree. The index comes last because it records the status of the files just written.
 * Failed system calls leave through fail() as IoError, and nothing is rolled back, so an error or
 * a stop midway leaves a partly written work tree.
 */
#include "lib/git/checkout.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/error.hpp"
#include "lib/git/repository.hpp"
#include "lib/base/logging.hpp"

namespace rux::git {

namespace fs = std::filesystem;

namespace {

constexpr const char* kCheckoutLog = "rux::git_tools";

// The error code comes from errno, so call this right after the failed call, or set errno first.
[[noreturn]] void fail(const std::string& what, const fs::path& path) {
  throw IoError::from_errno(fmt::format("{} {}", what, utf8_lossy(path.native())));
}

/// The byte offset of the first invalid UTF-8 sequence, or npos.
std::size_t invalid_utf8_offset(std::string_view text) {
  // Tries one byte alone (ASCII), then takes the sequence length from the lead byte. For the bytes
  // 61 C3 A9 FF, 61 passes alone, C3 gives length 2 and moves on to index 3, and FF fits no range,
  // so 3 is returned.
  for (std::size_t i = 0; i < text.size();) {
    if (is_valid_utf8(text.substr(i, 1))) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    auto lead = static_cast<unsigned char>(text[i]);
    if (lead >= 0xC2 && lead <= 0xDF) len = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4;
    // The size test catches a sequence cut off by the end of the text; it is reported at its lead
    // byte.
    if (len == 0 || i + len > text.size() || !is_valid_utf8(text.substr(i, len))) return i;
    i += len;
  }
  return std::string_view::npos;
}

/// mkdirat that accepts an existing folder (but nothing else: a file or a
/// link at the name is an error).
void make_dir_at(int dirfd, const std::string& name, const fs::path& full) {
  if (::mkdirat(dirfd, name.c_str(), 0777) == 0) return;
  if (errno != EEXIST) fail("Failed to create", full);
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("Failed to create", full);
  if (!S_ISDIR(st.st_mode)) {
    // The fstatat above succeeded, so errno has to be set by hand for fail() to report a reason.
    errno = ENOTDIR;
    fail("Failed to create", full);
  }
}

int open_dir_at(int dirfd, const std::string& name, const fs::path& full) {
  // O_NOFOLLOW makes the open fail if a link has taken the folder's place since make_dir_at
  // checked it.
  int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) fail("Failed to open", full);
  return fd;
}

/// Writes `data` to the open file and closes it; "Failed to write {path}: ...".
void write_and_close(UniqueFd& file, std::string_view data, const fs::path& full) {
  try {
    write_all(file.get(), data);
    file.close();
  } catch (const IoError& e) {
    throw IoError(fmt::format("Failed to write {}: {}", utf8_lossy(full.native()), e.what()), e.code());
  }
}

/// Removes whatever is at the name (a folder with its content), never
/// following a link.
void remove_at(int dirfd, const std::string& name, const fs::path& full) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // Nothing at the name already is the wanted result, not an error.
    if (errno == ENOENT) return;
    fail("Failed to read", full);
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) fail("Failed to remove", full);
    return;
  }
  try {
    files::remove_directory_all(files::split(full).base, files::split(full).name);  // never follows a link
  } catch (const IoError& e) {
    throw IoError::from_code(e.code(), "Failed to remove " + utf8_lossy(full.native()));
  }
}

#ifdef RUX_TESTING
std::mutex& entry_hook_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const fs::path&)>& entry_hook() {
  static std::function<void(const fs::path&)> hook;
  return hook;
}
#endif

void entry_written([[maybe_unused]] const fs::path& full) {
#ifdef RUX_TESTING
  std::function<void(const fs::path&)> hook;
  {
    // Copies the hook under the lock but calls it after release, so a hook may itself call
    // set_checkout_entry_hook without deadlock.
    std::lock_guard lock(entry_hook_mutex());
    hook = entry_hook();
  }
  if (hook) hook(full);
#endif
}

// dirfd stays owned by the caller and must be the open folder that `folder` names: the path serves
// messages, the hook and remove_at, while creation goes through dirfd. Each level holds its own
// descriptor until its subtree is done.
void write_tree_at(Repository& repo, const ObjectId& tree, int dirfd, const fs::path& folder,
                   const std::stop_token& stop) {
  for (const TreeEntry& e : repo.objects().read_tree(tree)) {
    stop_if_requested(stop);
    fs::path full = folder / e.name;
    if (e.is_tree()) {
      log::debug(kCheckoutLog, "Tree entry: {}", utf8_lossy(e.name));
      make_dir_at(dirfd, e.name, full);
      entry_written(full);
      UniqueFd sub(open_dir_at(dirfd, e.name, full));
      write_tree_at(repo, e.id, sub.get(), full, stop);
      continue;
    } else if (e.is_file()) {
      log::debug(kCheckoutLog, "Blob entry: {}", utf8_lossy(e.name));
      Object blob = repo.objects().read_typed(e.id, ObjectType::Blob);
      // With O_NOFOLLOW an existing link at the name makes the open fail instead of truncating the
      // link's target.
      UniqueFd file(::openat(dirfd, e.name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!file.valid()) fail("Failed to create", full);
      // The mode given to openat is cut by the umask (0666 under 022 becomes 0644) and ignored for
      // a file that already exists; fchmod is subject to neither. Mode 0100755 has the 0100 bit
      // set, 0100644 does not.
      if ((e.mode & 0100) && ::fchmod(file.get(), 0755) != 0) fail("Failed to set permissions of", full);
      write_and_close(file, blob.data, full);
      entry_written(full);
    } else if (e.is_symlink()) {
      log::debug(kCheckoutLog, "Symlink entry: {}", utf8_lossy(e.name));
      Object blob = repo.objects().read_typed(e.id, ObjectType::Blob);
      // Checked before remove_at, so a bad target leaves whatever is at the name in place.
      if (auto bad = invalid_utf8_offset(blob.data); bad != std::string_view::npos)
        throw GitError(fmt::format("Invalid UTF-8 in symlink target for {}: invalid utf-8 sequence from index {}",
                                   utf8_lossy(full.native()), bad));
      std::string target = std::move(blob.data);
      while (!target.empty() && target.back() == '\n') target.pop_back();
      // symlinkat does not replace an existing name but fails with EEXIST, so the name must be
      // cleared first.
      remove_at(dirfd, e.name, full);
      if (::symlinkat(target.c_str(), dirfd, e.name.c_str()) != 0) fail("Failed to create the link", full);
      entry_written(full);
    } else if (e.is_gitlink()) {
      log::debug(kCheckoutLog, "Commit entry: {}", utf8_lossy(e.name));
      // Only the folder is made; the id names a commit, which is not read here.
      make_dir_at(dirfd, e.name, full);
      entry_written(full);
    }
  }
}

}  // namespace

void checkout_tree_recursive(Repository& repo, const ObjectId& tree, const fs::path& folder,
                             const std::stop_token& stop) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + utf8_lossy(folder.native()));
  // Opened without O_NOFOLLOW, so the target folder itself may be a link; the ban on links starts
  // with the entries below it.
  UniqueFd root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) fail("Failed to open", folder);
  write_tree_at(repo, tree, root.get(), folder, stop);
}

void collect_tree_entries(Repository& repo, const ObjectId& tree, const std::string& prefix,
                          std::vector<IndexEntryData>& entries) {
  for (const TreeEntry& e : repo.objects().read_tree(tree)) {
    // "src" and "a.c" give "src/a.c"; an empty prefix gives "a.c", with no leading slash.
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.is_tree()) {
      collect_tree_entries(repo, e.id, path, entries);
      continue;
    }
    IndexEntryData entry;
    entry.path = std::move(path);
    entry.id = e.id;
    entry.mode = e.mode;
    entries.push_back(std::move(entry));
  }
}

void populate_index_from_tree(Repository& repo, const ObjectId& tree) {
  // Asked for first, so a bare repository throws before any tree is read or the index is touched.
  const fs::path& work_tree = repo.require_work_tree();
  std::vector<IndexEntryData> entries;
  collect_tree_entries(repo, tree, "", entries);
  for (IndexEntryData& e : entries) {
    // An entry whose status cannot be read still goes into the index.
    if (auto st = index_stat(work_tree / e.path)) e.stat = *st;
  }
  write_index(repo.git_dir(), std::move(entries));
}

void set_head_detached(Repository& repo, const ObjectId& commit, std::string_view message) {
  // checkout_commit does not move HEAD; a caller that wants it at the commit calls this as well.
  repo.refs().update("HEAD", commit, message, repo.identity());
}

void checkout_commit(Repository& repo, const ObjectId& commit, const std::stop_token& stop) {
  log::info(kCheckoutLog, "Checking out commit {} to worktree", commit.hex());
  // Read before anything is deleted, so an unreadable commit leaves the work tree as it was.
  ObjectId tree = repo.objects().read_commit(commit).tree;
  const fs::path& work_tree = repo.require_work_tree();
  std::error_code ec;
  std::vector<fs::directory_entry> top;
  // The listing is completed before the first removal, since deleting while iterating leaves it
  // unspecified what the iterator still returns. A listing error ends the loop and throws below
  // with nothing removed.
  for (fs::directory_iterator it(work_tree, ec), end; !ec && it != end; it.increment(ec)) top.push_back(*it);
  if (ec) throw IoError::from_code(ec, "Failed to list " + utf8_lossy(work_tree.native()));
  for (const fs::directory_entry& entry : top) {
    const fs::path& p = entry.path();
    // Applies to a folder or a file of that name, at the top level only.
    if (p.filename() == ".git") continue;
    stop_if_requested(stop);
    try {
      files::remove_directory_all(work_tree, p.filename());
    } catch (const IoError& e) {
      throw IoError::from_code(e.code(), "Failed to remove " + utf8_lossy(p.native()));
    }
  }
  checkout_tree_recursive(repo, tree, work_tree, stop);
  // Last point at which a stop takes effect; the index step takes no token and runs to its end.
  stop_if_requested(stop);
  populate_index_from_tree(repo, tree);
}

#ifdef RUX_TESTING
void testing::set_checkout_entry_hook(std::function<void(const fs::path& written)> hook) {
  // Same mutex as in entry_written. A checkout that has already copied the old hook may still call
  // it once after this returns.
  std::lock_guard lock(entry_hook_mutex());
  entry_hook() = std::move(hook);
}
#endif

}  // namespace rux::git
