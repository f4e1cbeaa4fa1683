/*
 * Turns error codes into IoError texts; from_errno goes through from_code.
 */
#include "lib/base/error.hpp"

#include <cerrno>

#include <fmt/format.h>

namespace rux {

std::string os_error_text(std::error_code code) {
  // Codes of other categories are shown without a number.
  if (code.category() == std::system_category() || code.category() == std::generic_category()) {
    return fmt::format("{} (os error {})", code.message(), code.value());
  }
  return code.message();
}

IoError IoError::from_code(std::error_code code, const std::string& prefix) {
  std::string text = os_error_text(code);
  return IoError(prefix.empty() ? text : prefix + ": " + text, code);
}

IoError IoError::from_errno(const std::string& prefix) {
  // errno is read before from_code builds strings, which could change it.
  return from_code(std::error_code(errno, std::system_category()), prefix);
}

}  // namespace rux
