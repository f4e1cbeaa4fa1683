#pragma once
// The one error convention of the core library: an operation that can fail
// throws rux::Error (or a subclass naming the kind of failure); what() is the
// exact, human-readable text the front ends show. See docs/architecture.md.

#include <stdexcept>
#include <string>
#include <system_error>

namespace rux {

/// Base of every error the core library reports.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

/// A failure of the operating system (file, process, socket). what() is the
/// system's own error text, optionally prefixed by the caller.
class IoError : public Error {
 public:
  IoError(const std::string& message, std::error_code code = {}) : Error(message), code_(code) {}
  /// Builds the error from errno as left by a failed system call: "{prefix}: {strerror}"
  /// or the system text alone when prefix is empty.
  static IoError from_errno(const std::string& prefix = {});
  static IoError from_code(std::error_code code, const std::string& prefix = {});
  const std::error_code& code() const noexcept { return code_; }

 private:
  std::error_code code_;
};

/// The operating system's text for an error code, as std::io::Error shows it:
/// "No such file or directory (os error 2)".
std::string os_error_text(std::error_code code);

}  // namespace rux
