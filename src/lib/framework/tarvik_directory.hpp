#pragma once
// The test whether a folder is a framework checkout, and the version its
// CMake files declare.

#include <string>
#include <utility>

namespace rux {

/// Whether the folder holds "tools/tools.json" that reads as a tool list for
/// this host. Never fails.
bool is_valid_tarvik_directory(const std::string& path);

/// The framework's major and minor version as decimal texts, read from the
/// set(TARVIK_VERSION_MAJOR ..) and set(TARVIK_VERSION_MINOR ..) lines of
/// "tools/cmake/version.cmake" under the framework folder. Throws rux::Error:
/// "CMake version file not found at: {}", "Failed to read CMake version file: {}",
/// "Could not find both major and minor version numbers".
std::pair<std::string, std::string> parse_cmake_version(const std::string& framework_folder);

}  // namespace rux
