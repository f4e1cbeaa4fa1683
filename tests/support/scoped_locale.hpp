#pragma once
// The message catalogue's process-wide locale set for a test's scope and put
// back after it.

#include <string>

#include "lib/base/messages.hpp"

namespace rux::test {

class ScopedLocale {
 public:
  explicit ScopedLocale(std::string locale) : saved_(messages::current_locale()) {
    messages::set_current_locale(std::move(locale));
  }
  ~ScopedLocale() { messages::set_current_locale(saved_); }
  ScopedLocale(const ScopedLocale&) = delete;
  ScopedLocale& operator=(const ScopedLocale&) = delete;

 private:
  std::string saved_;
};

}  // namespace rux::test
