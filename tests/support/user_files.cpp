/*
 * Describes files and folders as text, so that comparing strings from before and after a run shows
 * whether anything changed.
 */
#include "support/user_files.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "support/test_env.hpp"

namespace rux::test {
namespace fs = std::filesystem;

std::string entry_state(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "missing";
  const unsigned mode = st.st_mode & 07777;
  // Because lstat was used, a link to a folder lands here and its target is not examined.
  if (S_ISLNK(st.st_mode)) return "link -> " + fs::read_symlink(path).string();
  if (S_ISDIR(st.st_mode)) return fmt::format("folder {:o}", mode);
  if (S_ISREG(st.st_mode)) return fmt::format("file {:o} {}", mode, read_file(path));
  return "other";
}

std::map<std::string, std::string> tree_state(const fs::path& root) {
  std::map<std::string, std::string> state;
  state["."] = entry_state(root);
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return state;
  // By default this iterator lists links to folders without entering them.
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    state[it->path().lexically_relative(root).string()] = entry_state(it->path());
  }
  return state;
}

UserFile::UserFile(fs::path path, std::string_view contents, mode_t mode) : path_(std::move(path)) {
  write_file(path_, contents);
  // Sets the exact mode whatever the umask, and must precede the snapshot, which includes the
  // mode.
  fs::permissions(path_, static_cast<fs::perms>(mode), fs::perm_options::replace);
  before_ = entry_state(path_);
}

}  // namespace rux::test
