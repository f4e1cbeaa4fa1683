#include "lib/base/version_utils.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"

namespace rux {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim_view(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

/// An unsigned 32-bit decimal number: digits only, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// The number of the first run of digits on the line: absent when the line
/// has no digits, a failed parse (nullopt inside) when the run overflows.
std::optional<std::optional<std::uint32_t>> first_number(std::string_view line) {
  auto begin = line.find_first_of("0123456789");
  if (begin == std::string_view::npos) return std::nullopt;
  auto end = line.find_first_not_of("0123456789", begin);
  return parse_u32(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

}  // namespace

std::string trim_whitespace(const std::string& text) { return std::string(trim_view(text)); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_major_minor(const std::string& version) {
  std::string_view text(version);
  auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first_dot + 1);
  auto second_dot = rest.find('.');
  auto major = parse_u32(text.substr(0, first_dot));
  auto minor = parse_u32(rest.substr(0, second_dot));
  if (!major || !minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

bool versions_match(const std::string& a, const std::string& b) {
  auto left = parse_version_major_minor(a);
  auto right = parse_version_major_minor(b);
  return left && right && *left == *right;
}

std::string remove_after_second_dot(const std::string& version) {
  auto first = version.find('.');
  if (first == std::string::npos) return version;
  auto second = version.find('.', first + 1);
  if (second == std::string::npos) return version;
  return version.substr(0, second);
}

std::pair<std::string, std::string> parse_cmake_version(const std::string& framework_folder) {
  std::filesystem::path file = std::filesystem::path(framework_folder) / "tools" / "cmake" / "version.cmake";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) throw Error(fmt::format("CMake version file not found at: {}", file.string()));

  std::string content;
  try {
    content = read_file(file);
  } catch (const IoError& e) {
    throw Error(fmt::format("Failed to read CMake version file: {}", e.what()));
  }
  if (!is_valid_utf8(content)) {
    throw Error("Failed to read CMake version file: stream did not contain valid UTF-8");
  }

  std::optional<std::optional<std::uint32_t>> major;
  std::optional<std::optional<std::uint32_t>> minor;
  std::string_view rest(content);
  while (!rest.empty()) {
    auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    line = trim_view(line);
    if (starts_with(line, "set(TARVIK_VERSION_MAJOR")) {
      if (auto number = first_number(line)) major = *number;
    } else if (starts_with(line, "set(TARVIK_VERSION_MINOR")) {
      if (auto number = first_number(line)) minor = *number;
    }
  }
  if (!major || !*major || !minor || !*minor) throw Error("Could not find both major and minor version numbers");
  return {std::to_string(**major), std::to_string(**minor)};
}

}  // namespace rux
