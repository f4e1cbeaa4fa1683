#include "lib/fs/paths.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux {
namespace fs = std::filesystem;

void ensure_path(const std::string& path) {
  std::error_code ec;
  if (fs::exists(fs::path(path), ec)) return;
  made_by_run::make_folders(fs::path(path));
}

namespace {

/// Drops separators and "." components at both ends of a relative path text.
std::string_view trim_path_ends(std::string_view rest) {
  for (;;) {
    if (!rest.empty() && rest.front() == '/') {
      rest.remove_prefix(1);
    } else if (rest == "." || rest.substr(0, 2) == "./") {
      rest.remove_prefix(1);
    } else {
      break;
    }
  }
  for (;;) {
    if (!rest.empty() && rest.back() == '/') {
      rest.remove_suffix(1);
    } else if (rest == "." || (rest.size() >= 2 && rest.substr(rest.size() - 2) == "/.")) {
      rest.remove_suffix(1);
    } else {
      break;
    }
  }
  return rest;
}

}  // namespace

fs::path expand_tilde(const fs::path& path) {
  const std::string& text = path.native();
  if (text != "~" && text.rfind("~/", 0) != 0) return path;
  auto home = user_dirs::home();
  if (!home) return path;
  if (text == "~") return *home;
  std::string_view rest = trim_path_ends(std::string_view(text).substr(1));
  return *home / fs::path(std::string(rest));
}

bool has_dot_dot_component(const fs::path& path) {
  for (const auto& part : path) {
    if (part == "..") return true;
  }
  return false;
}

std::string to_absolute_path(const std::string& path) {
  fs::path expanded = expand_tilde(fs::path(path));
  if (!expanded.is_absolute()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    if (ec) throw IoError::from_code(ec);
    expanded = cwd / expanded;
  }
  std::vector<std::string_view> kept;
  std::string_view text = expanded.native();
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find('/', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    if (part.empty() || part == ".") {
      // repeated or trailing separator, or the current folder
    } else if (part == "..") {
      if (!kept.empty()) kept.pop_back();
    } else {
      kept.push_back(part);
    }
    pos = end + 1;
  }
  std::string out;
  for (auto part : kept) {
    out.push_back('/');
    out.append(part);
  }
  if (out.empty()) out.push_back('/');  // not `= "/"`: g++ 12 warns falsely (-Wrestrict)
  return utf8_lossy(out);
}

std::optional<fs::path> log_directory() {
  auto data = user_dirs::local_data();
  if (!data) return std::nullopt;
  fs::path dir = *data / "rux" / "logs";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec && fs::is_directory(dir, ec)) return dir;
  // The text names what is in the way, or the folder that could not be made.
  fs::path at = dir;
  fs::path missing;
  std::error_code probe;
  while (at.has_relative_path() && fs::symlink_status(at, probe).type() == fs::file_type::not_found) {
    missing = at;
    at = at.parent_path();
  }
  const std::string folder = utf8_lossy(dir.native());
  if (!fs::is_directory(at, probe)) {
    throw IoError(
        messages::lookup_message("logging.folder_in_the_way", {{"dir", folder}, {"path", utf8_lossy(at.native())}}),
        std::make_error_code(std::errc::not_a_directory));
  }
  if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
  const fs::path not_made = missing.empty() ? dir : missing;
  throw IoError(messages::lookup_message("logging.folder_not_made", {{"dir", folder},
                                                                      {"path", utf8_lossy(not_made.native())},
                                                                      {"error", os_error_text(ec)}}),
                ec);
}

std::optional<fs::path> get_log_directory() {
  try {
    return log_directory();
  } catch (const Error&) {
    return std::nullopt;
  }
}

fs::path lexical_absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec).lexically_normal();
  if (ec) out = path.lexically_normal();
  while (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

fs::path comparable_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path out = fs::weakly_canonical(absolute, ec);
  if (ec) out = absolute;
  out = out.lexically_normal();
  while (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

bool is_same_or_parent_folder(const fs::path& folder, const fs::path& other) {
  auto f = folder.begin();
  auto o = other.begin();
  for (; f != folder.end(); ++f, ++o) {
    if (o == other.end() || *f != *o) return false;
  }
  return true;
}

bool entry_is_there(const fs::path& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool is_real_folder(const fs::path& path) noexcept {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool same_place(const fs::path& a, const fs::path& b) {
  auto normal = [](const fs::path& path) {
    fs::path p = expand_tilde(path).lexically_normal();
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
  };
  const fs::path na = normal(a);
  const fs::path nb = normal(b);
  if (na == nb) return true;
  std::error_code ec;
  return fs::equivalent(na, nb, ec) && !ec;
}

}  // namespace rux
