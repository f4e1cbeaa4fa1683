#include "cli/term/text.hpp"

#include <gtest/gtest.h>

namespace rux::cli::term {
namespace {

TEST(DisplayWidth, CountsColumnsAsATerminalShowsThem) {
  const struct {
    const char* text;
    std::size_t width;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\u203a", 1},                         // the prompt suffix
      {"\u2714 \u276f \u2b1a", 5},           // item prefixes are narrow
      {"中文", 4},                            // Chinese: two columns each
      {"选择版本 v5", 11},
      {"\uff21", 2},                          // full-width A
      {"e\u0301", 1},                         // combining acute accent
      {"\x1b[33m?\x1b[0m \x1b[38;5;8mx\x1b[0m", 3},  // escapes take no room
      {"a\xff" "b", 3},                       // an invalid byte shows as one U+FFFD
      {"\U0001F600", 2},                      // emoji
  };
  for (const auto& c : cases) EXPECT_EQ(display_width(c.text), c.width) << c.text;
}

TEST(DisplayWidth, DoesNotDependOnTheProcessLocale) {
  // The C locale would count bytes or reject the text; the width stays 4.
  EXPECT_EQ(display_width("中文"), 4u);
  EXPECT_EQ(char_width(U'\u4e2d'), 2u);
  EXPECT_EQ(char_width(U'\t'), 0u);
}

TEST(RowsNeeded, WrapsAtTheEdgeAndMovesAWideCharacterThatDoesNotFit) {
  const struct {
    std::string text;
    std::size_t columns;
    std::size_t rows;
  } cases[] = {
      {"", 10, 1},
      {"0123456789", 10, 1},   // exactly full: still one row
      {"0123456789a", 10, 2},
      {"012345678中", 10, 2},  // the wide character starts the second row
      {"01234567中", 10, 1},
      {std::string(25, 'x'), 10, 3},
      {"\x1b[1m" + std::string(10, 'x') + "\x1b[0m", 10, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(rows_needed(c.text, c.columns), c.rows) << c.text << " / " << c.columns;
}

TEST(TruncateToWidth, CutsWithAnEllipsisAndKeepsStylesClosed) {
  const struct {
    std::string text;
    std::size_t width;
    std::string expected;
  } cases[] = {
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abc\u2026"},
      {"中文中文", 5, "中文\u2026"},
      {"\x1b[36mabcdef\x1b[0m", 3, "\x1b[36mab\u2026\x1b[0m"},
      {"abc", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_to_width(c.text, c.width), c.expected) << c.text;
    EXPECT_LE(display_width(truncate_to_width(c.text, c.width)), c.width);
  }
}

TEST(Printable, ReplacesWhatCouldMoveTheCursorOrChangeTheTerminal) {
  EXPECT_EQ(printable("v5.1 中文"), "v5.1 中文");
  EXPECT_EQ(printable("a\x1b[2Jb\nc\x9b"), "a\uFFFD[2Jb\uFFFDc\uFFFD");
  EXPECT_EQ(printable("\xc3"), "\uFFFD");
}

}  // namespace
}  // namespace rux::cli::term
