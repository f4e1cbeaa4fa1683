/*
 * Reads major and minor numbers out of version texts and trims white space. Comparison goes
 * through parse_version_major_minor, which hands each piece to parse_u32; a piece that does not
 * parse makes the whole result absent.
 */
#include "lib/base/version_utils.hpp"

#include <charconv>
#include <string_view>
#include <vector>

namespace rux {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

// The result points into the caller's text and must not outlive it.
std::string_view trim_view(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  // std::from_chars takes no plus sign, so one is removed here; "+" alone then counts as empty.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow, the one failure left after the digit check: 4294967296 is refused,
  // 4294967295 is accepted.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string trim_whitespace(const std::string& text) { return std::string(trim_view(text)); }

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_version_major_minor(const std::string& version) {
  std::string_view text(version);
  auto first_dot = text.find('.');
  if (first_dot == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(first_dot + 1);
  auto second_dot = rest.find('.');
  auto major = parse_u32(text.substr(0, first_dot));
  // Without a second dot the count is npos and takes the whole rest: "5.4" gives 5 and 4.
  auto minor = parse_u32(rest.substr(0, second_dot));
  if (!major || !minor) return std::nullopt;
  return std::make_pair(*major, *minor);
}

bool versions_match(const std::string& a, const std::string& b) {
  auto left = parse_version_major_minor(a);
  auto right = parse_version_major_minor(b);
  // Two texts that do not parse do not match, even when they are equal.
  return left && right && *left == *right;
}

std::string remove_after_second_dot(const std::string& version) {
  auto first = version.find('.');
  if (first == std::string::npos) return version;
  auto second = version.find('.', first + 1);
  if (second == std::string::npos) return version;
  return version.substr(0, second);
}

}  // namespace rux
