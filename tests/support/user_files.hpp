#pragma once
// Files and folders of the user's that a test lays out beside (or behind a
// link inside) rux's folders, and what they hold, to be compared after a
// run: every entry's bytes, permission bits and link target.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace rux::test {

/// What is at a path, not followed: "file {mode} {bytes}", "folder {mode}",
/// "link -> {target}", "missing" or "other".
std::string entry_state(const std::filesystem::path& path);

/// entry_state of the path and of everything below it (a link is not
/// followed), keyed by the path relative to `root` ("." for the root).
std::map<std::string, std::string> tree_state(const std::filesystem::path& root);

/// A file of the user's: written with its mode, its state taken; unchanged()
/// tells whether it still is as it was.
class UserFile {
 public:
  UserFile(std::filesystem::path path, std::string_view contents, mode_t mode = 0600);
  const std::filesystem::path& path() const { return path_; }
  bool unchanged() const { return entry_state(path_) == before_; }
  std::string now() const { return entry_state(path_); }
  const std::string& before() const { return before_; }

 private:
  std::filesystem::path path_;
  std::string before_;
};

}  // namespace rux::test
