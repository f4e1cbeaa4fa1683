#pragma once
// Version numbers read out of texts, and the result of a check that runs an
// outside command. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "lib/system/command_executor.hpp"
#include "lib/base/debug_form.hpp"

namespace rux {

/// The first two "."-separated pieces as unsigned 32-bit decimal numbers
/// (digits only, one leading "+" allowed); absent when there are fewer than
/// two pieces or either does not parse. Later pieces are ignored.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_major_minor(const std::string& version);

/// True when both texts parse with parse_version_major_minor and have the
/// same major and minor numbers ("5.1.2" and "5.1.7" match).
bool versions_match(const std::string& a, const std::string& b);

/// The text up to, not including, its second "."; the whole text when it has
/// fewer than two ("5.4.1" gives "5.4").
std::string remove_after_second_dot(const std::string& version);

/// The framework's major and minor version as decimal texts, read from the
/// set(TARVIK_VERSION_MAJOR ..) and set(TARVIK_VERSION_MINOR ..) lines of
/// "tools/cmake/version.cmake" under the framework folder. Throws rux::Error:
/// "CMake version file not found at: {}", "Failed to read CMake version file: {}",
/// "Could not find both major and minor version numbers".
std::pair<std::string, std::string> parse_cmake_version(const std::string& framework_folder);

/// The outcome of one check that ran an outside command.
template <typename T>
struct GenericCheckResult {
  T check;
  bool passed = false;
  std::string message;  ///< the command's trimmed output, or the error text

  /// A command that ran: exit code 0 passes with its trimmed standard output;
  /// any other end fails with the trimmed standard error, the trimmed standard
  /// output, or "{err}\n{out}" when both hold text.
  static GenericCheckResult from_command_output(T check, const ProcessOutput& output);
  /// A command that could not be started: failed, with the error's text.
  static GenericCheckResult from_command_output(T check, const std::exception& start_error) {
    return GenericCheckResult{std::move(check), false, start_error.what()};
  }
};

/// The text without white space at both ends.
std::string trim_whitespace(const std::string& text);

template <typename T>
GenericCheckResult<T> GenericCheckResult<T>::from_command_output(T check, const ProcessOutput& output) {
  std::string out = trim_whitespace(utf8_lossy(output.out));
  if (output.status.success()) return GenericCheckResult{std::move(check), true, std::move(out)};
  std::string err = trim_whitespace(utf8_lossy(output.err));
  std::string message;
  if (err.empty()) {
    message = std::move(out);
  } else if (out.empty()) {
    message = std::move(err);
  } else {
    message = err + "\n" + out;
  }
  return GenericCheckResult{std::move(check), false, std::move(message)};
}

}  // namespace rux
