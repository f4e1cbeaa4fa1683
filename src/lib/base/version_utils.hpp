#pragma once
// Version numbers read out of texts. Pure functions; thread-safe.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

/// The text without white space at both ends.
std::string trim_whitespace(const std::string& text);
std::string_view trim_view(std::string_view text);

/// An unsigned 32-bit decimal number: digits only, one leading "+" allowed.
std::optional<std::uint32_t> parse_u32(std::string_view text);

}  // namespace rux
