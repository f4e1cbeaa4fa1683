/*
 * Steps through text one UTF-8 sequence at a time, either testing it for control characters or
 * rewriting it for a terminal. Invalid bytes are stepped over by `bad`, which is at least 1, so
 * both loops always move forward.
 */
#include "lib/base/display_text.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"

namespace rux {

namespace {

bool is_control(char32_t code) { return code < 0x20 || (code >= 0x7f && code <= 0x9f); }

}  // namespace

bool has_no_control_characters(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Utf8Sequence seq = decode_utf8(text, i);
    if (seq.length == 0) {
      // Invalid bytes are not control characters; is_displayable_name rejects them separately.
      i += seq.bad;
      continue;
    }
    if (is_control(seq.code)) return false;
    i += seq.length;
  }
  return true;
}

bool is_displayable_name(std::string_view name) {
  return !name.empty() && is_valid_utf8(name) && has_no_control_characters(name);
}

std::string shown_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    Utf8Sequence seq = decode_utf8(text, i);
    if (seq.length == 0) {
      append_utf8(out, U'\uFFFD');
      i += seq.bad;
      continue;
    }
    if (is_control(seq.code)) {
      out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(seq.code));
    } else {
      out.append(text.substr(i, seq.length));
    }
    i += seq.length;
  }
  return out;
}

}  // namespace rux
