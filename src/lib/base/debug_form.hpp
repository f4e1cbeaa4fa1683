#pragma once
// The debug form of values, as they appear in log lines: texts and paths in
// double quotes with escapes, optional values as Some(..)/None, lists in
// square brackets, maps in braces. Also the UTF-8 checks the forms need.

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rux {

/// The text in double quotes with the escapes of a debug print: \" \\ \n \r
/// \t \0; \u{..} (lower-case hex) for the other characters of the general
/// categories Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs (the blank U+0020 stands as
/// itself) and for every Grapheme_Extend character (combining marks, ZWNJ);
/// \xNN for bytes that are not valid UTF-8.
std::string debug_quote(std::string_view text);

/// One UTF-8 sequence decoded at a position: its length and code point, or
/// length 0 when the bytes there do not start a valid sequence; `bad` is then
/// the length of the maximal invalid subpart (at least 1), and `truncated`
/// tells that the text ended inside a sequence that could still be valid.
struct Utf8Sequence {
  std::size_t length;
  char32_t code;
  std::size_t bad;
  bool truncated;
};
/// Decodes the sequence that starts at `pos` (which must be inside `text`).
Utf8Sequence decode_utf8(std::string_view text, std::size_t pos);

/// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view text);
/// The text with each invalid UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);
/// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t code_point);
/// The text with every non-overlapping occurrence of `from`, left to right,
/// replaced by `to`; unchanged when `from` is empty.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// Debug forms of the value kinds the settings hold.
std::string debug_form(const std::string& value);
std::string debug_form(const std::filesystem::path& value);
std::string debug_form(bool value);
std::string debug_form(const std::vector<std::string>& value);
std::string debug_form(const std::map<std::string, std::vector<std::string>>& value);

template <typename T>
std::string debug_form(const std::optional<T>& value) {
  if (!value) return "None";
  return "Some(" + debug_form(*value) + ")";
}

}  // namespace rux
