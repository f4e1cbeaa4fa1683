#pragma once
// The result of a check that runs an outside command. Pure; thread-safe.

#include <exception>
#include <string>
#include <utility>

#include "lib/base/debug_form.hpp"
#include "lib/base/version_utils.hpp"
#include "lib/system/command_executor.hpp"

namespace rux {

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
