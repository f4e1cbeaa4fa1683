/*
 * Judges a folder by whether its tools file can be read for this host, and takes the framework's
 * version out of a CMake file by scanning its text, without running CMake. The folder test runs
 * the full reading done in tarvik_tools and turns every exception into false. The version scan
 * walks the file line by line, takes the first digits of the two lines it looks for, and throws
 * unless both gave a number. Neither keeps any state between calls.
 */
#include "lib/framework/tarvik_directory.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/base/version_utils.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/framework/tarvik_tools.hpp"

namespace rux {
namespace {

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

/// The number of the first run of digits on the line: absent when the line
/// has no digits, a failed parse (nullopt inside) when the run overflows.
std::optional<std::optional<std::uint32_t>> first_number(std::string_view line) {
  auto begin = line.find_first_of("0123456789");
  // The outer optional tells a line without digits, which leaves an earlier value alone, from
  // digits that do not fit, which replace it with a failure.
  if (begin == std::string_view::npos) return std::nullopt;
  auto end = line.find_first_not_of("0123456789", begin);
  return parse_u32(line.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin));
}

}  // namespace

// Also false on a host whose platform is unsupported, since reading the tools file identifies the
// platform too.
bool is_valid_tarvik_directory(const std::string& path) {
  try {
    tarvik_tools::read_and_parse_tools_file((std::filesystem::path(path) / "tools" / "tools.json").string());
    return true;
  } catch (...) {
    return false;
  }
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
      // The last matching line with digits wins: "set(TARVIK_VERSION_MAJOR 5)" gives 5, and a
      // later such line replaces it.
      if (auto number = first_number(line)) major = *number;
    } else if (starts_with(line, "set(TARVIK_VERSION_MINOR")) {
      if (auto number = first_number(line)) minor = *number;
    }
  }
  if (!major || !*major || !minor || !*minor) throw Error("Could not find both major and minor version numbers");
  // Going through the number drops leading zeros, so "05" comes back as "5".
  return {std::to_string(**major), std::to_string(**minor)};
}

}  // namespace rux
