#pragma once
// Display width of UTF-8 text as a terminal shows it, independent of the
// process locale: East-Asian wide and full-width characters take two
// columns, combining marks and other zero-width characters none. ANSI escape
// sequences (colours, cursor moves) take no columns.

#include <cstddef>
#include <string>
#include <string_view>

namespace rux::cli::term {

/// Columns one code point takes: 0, 1 or 2 (control characters count 0).
std::size_t char_width(char32_t code);

/// Columns the text takes on one unbounded line. Escape sequences count 0;
/// a byte that is not valid UTF-8 counts 1 (a terminal shows U+FFFD).
std::size_t display_width(std::string_view text);

/// Terminal rows the text fills when written from the first column of a
/// terminal `columns` wide that wraps at its edge (a wide character that does
/// not fit in the last column moves to the next row). At least 1.
std::size_t rows_needed(std::string_view text, std::size_t columns);

/// The text cut to at most `width` columns, its escape sequences kept. When
/// something was cut the text ends in "…" and, if it held escapes, a reset.
std::string truncate_to_width(std::string_view text, std::size_t width);

/// The text with control characters and invalid UTF-8 replaced by U+FFFD, so
/// that what is drawn cannot move the cursor or change the terminal.
std::string printable(std::string_view text);

}  // namespace rux::cli::term
