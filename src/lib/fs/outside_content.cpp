#include "lib/fs/outside_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "lib/fs/fs_io.hpp"
#include "lib/fs/made_seal.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::files {
namespace fs = std::filesystem;

namespace {

// The mark a clone that fills its folder in place keeps in the folder's git
// folder while it runs (see tarvik_clone.cpp).
constexpr std::string_view kFillMarkPrefix = kClonePrefix;

/// Why the component `name` (below `above`, the component before it, empty
/// at the top) is refused.
std::optional<std::string> component_refusal(std::string_view above, std::string_view name) {
  // The marks' names, taken once: this runs for every entry of an unpacking.
  static const std::string folder_mark = mark_name(Made::folder).native();
  static const std::string git_folder = mark_name(Made::checkout).parent_path().native();
  static const std::string checkout_mark = mark_name(Made::checkout).filename().native();
  if (name == "rux_tarvik.json" || name == "rux_tarvik.json.lock") return std::string("it would replace the registry");
  if (name.starts_with("activate_tarvik_")) return std::string("it would replace an activation script");
  // The record beside a file rux wrote (made_file_record_name: ".{name}.rux-made").
  if (name.ends_with(folder_mark) && name.size() > folder_mark.size() + 1 && name.front() == '.') {
    return std::string("it would mark something as made by rux");
  }
  if (name == folder_mark || (above == git_folder && (name == checkout_mark || name.starts_with(kFillMarkPrefix)))) {
    return std::string("it would mark something as made by rux");
  }
  // The git folder a clone makes under a name of its own before it becomes
  // `.git` (".git.rux-clone-*"), at any depth.
  if (name.size() > git_folder.size() && name.starts_with(git_folder) && name[git_folder.size()] == '.' &&
      name.substr(git_folder.size() + 1).starts_with(kFillMarkPrefix)) {
    return std::string("it would mark something as made by rux");
  }
  if (name == seal::key_name) return std::string("it would replace the key of rux's marks");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> own_name_refusal(const fs::path& relative) {
  const std::string& text = relative.native();
  std::string_view above;
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('/', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view name = std::string_view(text).substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (auto why = component_refusal(above, name)) return why;
    above = name;
  }
  return std::nullopt;
}

bool inside_made_folder(const fs::path& root, const fs::path& relative) noexcept {
  try {
    const Split top = split(root);
    const fs::path above = top.base.empty() ? fs::path(".") : top.base;
    if (!top.name.empty() && top.name != "." && top.name != ".." && is_made(above, top.name, Made::folder)) {
      return true;
    }
    fs::path folder;
    for (const auto& part : relative) {
      if (part.empty() || part == ".") continue;
      folder /= part;
      if (is_made(root, folder, Made::folder)) return true;
    }
  } catch (...) {
  }
  return false;
}

bool is_python_environment(const fs::path& root, const fs::path& relative) noexcept {
  try {
    return kind_of(root, relative) == Kind::folder && kind_of(root, relative / "pyvenv.cfg") == Kind::file;
  } catch (...) {
    return false;
  }
}

namespace {

/// The regular file at the path, opened without following a link; invalid
/// when it is none.
UniqueFd open_regular(const fs::path& path, struct stat& info) {
  return open_regular_file(AT_FDCWD, path.c_str(), std::nullopt, &info);
}

/// Up to `size` bytes of the file; fewer at its end.
std::size_t read_some(int fd, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::read(fd, buffer + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError::from_errno();
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

}  // namespace

bool same_file_contents(const fs::path& a, const fs::path& b) noexcept {
  try {
    struct stat first {};
    struct stat second {};
    UniqueFd one = open_regular(a, first);
    UniqueFd two = open_regular(b, second);
    if (!one.valid() || !two.valid() || first.st_size != second.st_size) return false;
    ReadBuffer left(65536), right(65536);
    for (;;) {
      const std::size_t n = read_some(one.get(), left.data(), left.size());
      if (read_some(two.get(), right.data(), n) != n) return false;
      if (n == 0) return true;
      if (std::memcmp(left.data(), right.data(), n) != 0) return false;
    }
  } catch (...) {
    return false;
  }
}

namespace {

/// Whether the path `inner` lies at or below `outer` (both made whole).
bool at_or_below(const fs::path& inner, const fs::path& outer) {
  auto at = inner.begin();
  for (const auto& part : outer) {
    if (part.empty()) continue;
    while (at != inner.end() && at->empty()) ++at;
    if (at == inner.end() || *at != part) return false;
    ++at;
  }
  return true;
}

}  // namespace

std::optional<KeyFolderPlace> near_key_folder(const fs::path& folder) noexcept {
  try {
    const std::optional<fs::path> keys = seal::key_folder();
    if (!keys) return std::nullopt;
    std::error_code ec;
    const fs::path place = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) return std::nullopt;
    const fs::path key_place = fs::weakly_canonical(*keys, ec);
    if (ec) return std::nullopt;
    const bool below = at_or_below(place, key_place);
    const bool above = at_or_below(key_place, place);
    if (below && above) return KeyFolderPlace{key_place, KeyFolderPlace::Where::is};
    if (above) return KeyFolderPlace{key_place, KeyFolderPlace::Where::holds};
    if (below) return KeyFolderPlace{key_place, KeyFolderPlace::Where::inside};
  } catch (...) {
  }
  return std::nullopt;
}

bool is_home_or_above(const fs::path& folder) noexcept {
  try {
    const std::optional<fs::path> home = user_dirs::home();
    if (!home) return false;
    std::error_code ec;
    const fs::path place = fs::weakly_canonical(fs::absolute(folder), ec);
    if (ec) return false;
    const fs::path home_place = fs::weakly_canonical(*home, ec);
    if (ec) return false;
    auto at = home_place.begin();
    for (const auto& part : place) {
      if (part.empty()) continue;
      if (at == home_place.end() || *at != part) return false;
      ++at;
    }
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace rux::files
