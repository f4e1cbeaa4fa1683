/*
 * Measures, cuts and cleans text by the terminal columns it takes rather than by its bytes. The
 * walk template splits text into escape sequences and characters, and display_width, rows_needed
 * and truncate_to_width pass it callbacks that add up, wrap or copy. Widths of 0, 1 or 2 come from
 * char_width, which searches two range tables. printable stands apart: it replaces control
 * characters, so its result holds no escape sequences for walk to find.
 */
#include "cli/term/text.hpp"

#include <algorithm>
#include <iterator>
#include <span>
#include <utility>

#include "lib/base/debug_form.hpp"

namespace rux::cli::term {
namespace {

using Range = std::pair<char32_t, char32_t>;

// Combining marks and zero-width characters of the scripts a terminal shows.
constexpr Range kZeroWidth[] = {
    {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2},
    {0x05C4, 0x05C5}, {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670},
    {0x06D6, 0x06DC}, {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x0900, 0x0902},
    {0x093A, 0x093A}, {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0E31, 0x0E31},
    {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E}, {0x1160, 0x11FF}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x2064}, {0x20D0, 0x20FF}, {0x302A, 0x302D},
    {0x3099, 0x309A}, {0xA66F, 0xA672}, {0xA674, 0xA67D}, {0xA69E, 0xA69F}, {0xFE00, 0xFE0F},
    {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB}, {0x1D167, 0x1D169}, {0x1D17B, 0x1D182},
    {0x1F3FB, 0x1F3FF}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF},
};

// East-Asian wide (W) and full-width (F) characters.
constexpr Range kWide[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x303E},   {0x3041, 0x33FF},   {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
    {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},
    {0xFF00, 0xFF60},   {0xFFE0, 0xFFE6},   {0x16FE0, 0x16FE4}, {0x17000, 0x18CFF}, {0x1B000, 0x1B2FF},
    {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F200, 0x1F251},
    {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F7E0, 0x1F7EB}, {0x1F90C, 0x1F9FF}, {0x1FA70, 0x1FAFF},
    {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};

// The table must be sorted with no overlapping ranges. upper_bound finds the first range starting
// after the code, so only the one before it can match. For U+0301 in kZeroWidth that is 0x0300 to
// 0x036F, a hit; U+0370 gets the same range but lies past its end.
bool in(std::span<const Range> table, char32_t code) {
  auto it = std::upper_bound(table.begin(), table.end(), code,
                             [](char32_t c, const Range& r) { return c < r.first; });
  return it != table.begin() && code <= std::prev(it)->second;
}

/// Length of the escape sequence at `pos` (text[pos] is ESC): a CSI runs to
/// its final byte, any other escape is two bytes.
std::size_t escape_length(std::string_view text, std::size_t pos) {
  if (pos + 1 >= text.size()) return 1;
  if (text[pos + 1] != '[') return 2;
  std::size_t i = pos + 2;
  // For ESC[31m the scan passes '3' and '1' and stops after 'm', giving 5 bytes. A sequence with
  // no final byte runs to the end of the text.
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    ++i;
    if (c >= 0x40 && c <= 0x7E) break;
  }
  return i - pos;
}

/// Walks the text, calling on_escape(bytes) for escape sequences and
/// on_char(bytes, width) for each shown character; stops when a callback
/// returns false.
template <typename Escape, typename Char>
void walk(std::string_view text, Escape on_escape, Char on_char) {
  for (std::size_t pos = 0; pos < text.size();) {
    if (text[pos] == '\x1b') {
      std::size_t n = escape_length(text, pos);
      if (!on_escape(text.substr(pos, n))) return;
      pos += n;
      continue;
    }
    Utf8Sequence d = decode_utf8(text, pos);
    // A length of 0 marks invalid UTF-8; the bad bytes are passed on as one unit, one column wide.
    std::size_t n = d.length ? d.length : d.bad;
    std::size_t width = d.length ? char_width(d.code) : 1;
    if (!on_char(text.substr(pos, n), width)) return;
    pos += n;
  }
}

}  // namespace

std::size_t char_width(char32_t code) {
  if (code < 0x20 || (code >= 0x7F && code < 0xA0)) return 0;
  // Both tables start at U+0300 or later, so Latin text skips the searches.
  if (code < 0x300) return 1;
  // Asked before kWide because the tables overlap: U+3099 is in both and must count as 0.
  if (in(kZeroWidth, code)) return 0;
  return in(kWide, code) ? 2 : 1;
}

std::size_t display_width(std::string_view text) {
  std::size_t width = 0;
  walk(
      text, [](std::string_view) { return true; },
      [&](std::string_view, std::size_t w) {
        width += w;
        return true;
      });
  return width;
}

// Treats the text as a single line, since a line feed has width 0. A character that does not fit
// moves whole to the next row: with 3 columns, two double-width characters need 2 rows. A row
// filled exactly opens no new one, so "abc" needs 1.
std::size_t rows_needed(std::string_view text, std::size_t columns) {
  if (columns == 0) columns = 1;
  std::size_t rows = 1;
  std::size_t column = 0;
  walk(
      text, [](std::string_view) { return true; },
      [&](std::string_view, std::size_t w) {
        if (w == 0) return true;
        if (column + w > columns) {
          ++rows;
          column = 0;
        }
        column += w;
        return true;
      });
  return rows;
}

// Text that fits is returned unchanged. Otherwise "abcdef" at width 4 has room for 3 columns and
// becomes "abc…". A double-width character that would cross the limit is left out whole, so the
// result can be a column narrower than asked.
std::string truncate_to_width(std::string_view text, std::size_t width) {
  if (display_width(text) <= width) return std::string(text);
  std::string out;
  bool escapes = false;
  std::size_t used = 0;
  const std::size_t room = width == 0 ? 0 : width - 1;  // one column for "…"
  walk(
      text,
      [&](std::string_view bytes) {
        out.append(bytes);
        escapes = true;
        return true;
      },
      [&](std::string_view bytes, std::size_t w) {
        if (used + w > room) return false;
        out.append(bytes);
        used += w;
        return true;
      });
  if (width > 0) out += "\u2026";
  // The cut may have dropped the sequence that closes a style, so a reset keeps the style from
  // running into what follows.
  if (escapes) out += "\x1b[0m";
  return out;
}

std::string printable(std::string_view text) {
  // Made valid first, so each decode below has a length above 0 and the loop moves on.
  const std::string valid = utf8_lossy(text);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t pos = 0; pos < valid.size();) {
    Utf8Sequence d = decode_utf8(valid, pos);
    // Tabs and line feeds are replaced too. ESC[31m keeps its "[31m" as plain text after U+FFFD.
    if (d.code < 0x20 || (d.code >= 0x7F && d.code < 0xA0)) {
      append_utf8(out, 0xFFFD);
    } else {
      out.append(valid, pos, d.length);
    }
    pos += d.length;
  }
  return out;
}

}  // namespace rux::cli::term
