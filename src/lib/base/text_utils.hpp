#pragma once
// Small text helpers used across the code: ASCII case folding for words that
// compare without case (git config keys, URL schemes, platform names), and
// joining a list of texts.

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace rux {

/// The text with A-Z made a-z; every other byte as it is, whatever the
/// locale.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

/// The items with `separator` between each two ("" for none).
inline std::string join(const std::vector<std::string>& items, std::string_view separator) {
  return fmt::format("{}", fmt::join(items, separator));
}

}  // namespace rux
