#include "lib/base/display_text.hpp"

#include <string>

#include <gtest/gtest.h>

namespace rux {
namespace {

// A text from a file others write reaches the terminal with every control
// character (C0, DEL, C1) made visible and every invalid UTF-8 sequence
// replaced, so the terminal takes none of it as a command.
TEST(DisplayText, ControlCharactersAreShownAndBadBytesReplaced) {
  struct Case {
    std::string text;
    bool clean;         ///< has_no_control_characters
    bool displayable;   ///< is_displayable_name
    std::string shown;  ///< shown_text
  };
  const Case cases[] = {
      {"v5.4 stable", true, true, "v5.4 stable"},
      {"\u7248\u672c 5.4", true, true, "\u7248\u672c 5.4"},
      {"", true, false, ""},
      {"a\x1b]0;title\x07", false, false, "a\\u{1b}]0;title\\u{7}"},
      {"tab\there", false, false, "tab\\u{9}here"},
      {"del\x7f", false, false, "del\\u{7f}"},
      {"c1 \u009b31m", false, false, "c1 \\u{9b}31m"},
      {std::string("nul\0x", 5), false, false, "nul\\u{0}x"},
      {"bad \xff\xfe", true, false, "bad \uFFFD\uFFFD"},
      {"cut \xe7\x89", true, false, "cut \uFFFD"},
      {"\u00a0nbsp", true, true, "\u00a0nbsp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(has_no_control_characters(c.text), c.clean);
    EXPECT_EQ(is_displayable_name(c.text), c.displayable);
    EXPECT_EQ(shown_text(c.text), c.shown);
  }
}

}  // namespace
}  // namespace rux
