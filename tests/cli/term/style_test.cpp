/*
 * Pins the exact bytes that paint() puts round a text, and what decides whether it colours at all.
 * A style is tied to a stream, and a ColourSupport value says which streams can show colour;
 * colour_supported() works that out for a descriptor from the terminal and the environment. The
 * last test fixes the symbols and styles that colorful_theme() hands to the prompts.
 */
#include "cli/term/style.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli/term/theme.hpp"
#include "support/pty.hpp"
#include "support/term_colours.hpp"
#include "support/test_env.hpp"

namespace rux::cli::term {
namespace {

using test::kColour;

// Ordinary colours are 30 plus the colour's index, bright ones use the 256-colour form with 8 plus
// the index: cyan is 6, so bright cyan is 14. Bold comes before dim. An empty style adds nothing,
// not even the reset.
TEST(Paint, WritesColourThenAttributesThenTextThenOneReset) {
  const struct {
    Style style;
    std::string expected;
  } cases[] = {
      {Style::of(Colour::Yellow), "\x1b[33mx\x1b[0m"},
      {Style::of(Colour::Black), "\x1b[30mx\x1b[0m"},
      {Style::of(Colour::White), "\x1b[37mx\x1b[0m"},
      {Style::bright_of(Colour::Black), "\x1b[38;5;8mx\x1b[0m"},
      {Style::bright_of(Colour::Cyan), "\x1b[38;5;14mx\x1b[0m"},
      {Style{}.with_bold(), "\x1b[1mx\x1b[0m"},
      {Style::of(Colour::Yellow).with_dim(), "\x1b[33m\x1b[2mx\x1b[0m"},
      {Style::of(Colour::Red).with_bold().with_dim(), "\x1b[31m\x1b[1m\x1b[2mx\x1b[0m"},
      {Style{}, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(paint(c.style, "x", kColour), c.expected) << ::testing::PrintToString(c.expected);
}

TEST(Paint, ColourFollowsTheStreamTheStyleIsTiedTo) {
  const Style on_terminal = Style::of(Colour::Green);
  const Style on_output = Style::of(Colour::Green).tied_to(Tie::StandardOutput);
  // The first flag is for the terminal, the second for standard output. A style that is not tied
  // explicitly follows the terminal.
  const ColourSupport terminal_only{true, false};
  EXPECT_EQ(paint(on_terminal, "x", terminal_only), "\x1b[32mx\x1b[0m");
  EXPECT_EQ(paint(on_output, "x", terminal_only), "x");
  EXPECT_EQ(paint(on_output, "x", ColourSupport{false, true}), "\x1b[32mx\x1b[0m");
}

TEST(ColourSupported, NeedsATerminalAndATermThatIsNotDumb) {
  test::Pty pty;
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  {
    test::ScopedEnv term("TERM", "xterm-256color");
    // Unset, so that a value in the environment of the test run cannot turn colour off in the case
    // that expects it.
    test::ScopedEnv no_colour("NO_COLOR", std::nullopt);
    EXPECT_TRUE(colour_supported(pty.slave()));
    EXPECT_FALSE(colour_supported(pipe_fds[1]));
    EXPECT_FALSE(colour_supported(-1));
  }
  // An unset TERM counts like "dumb", even on a real terminal.
  for (std::optional<std::string> term : {std::optional<std::string>("dumb"), std::optional<std::string>()}) {
    test::ScopedEnv env("TERM", term);
    EXPECT_FALSE(colour_supported(pty.slave())) << term.value_or("unset");
  }
  {
    test::ScopedEnv term("TERM", "xterm");
    // The terminal and TERM would both allow colour here, so NO_COLOR alone decides.
    test::ScopedEnv no_colour("NO_COLOR", "1");
    EXPECT_FALSE(colour_supported(pty.slave()));
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST(ColorfulTheme, HasTheSymbolsAndStylesOfEveryElement) {
  const PromptTheme t = colorful_theme();
  const struct {
    const char* name;
    // The tables refer to members of the theme rather than copying them, so the theme has to
    // outlive them.
    const StyledSymbol& element;
    std::string symbol;
    Style style;
  } symbols[] = {
      {"prompt prefix", t.prompt_prefix, "?", Style::of(Colour::Yellow)},
      {"prompt suffix", t.prompt_suffix, "\u203a", Style::bright_of(Colour::Black)},
      {"success prefix", t.success_prefix, "\u2714", Style::of(Colour::Green)},
      {"success suffix", t.success_suffix, "\u00b7", Style::bright_of(Colour::Black)},
      {"active item prefix", t.active_item_prefix, "\u276f", Style::of(Colour::Green)},
      {"inactive item prefix", t.inactive_item_prefix, " ", Style{}},
      {"checked item prefix", t.checked_item_prefix, "\u2714", Style::of(Colour::Green)},
      {"unchecked item prefix", t.unchecked_item_prefix, "\u2b1a", Style::of(Colour::Magenta)},
  };
  // The prefix of an inactive item is a space and not an empty string, which keeps its text in the
  // same column as that of the active item.
  for (const auto& s : symbols) {
    EXPECT_EQ(s.element.symbol, s.symbol) << s.name;
    EXPECT_EQ(s.element.style, s.style) << s.name;
  }
  const struct {
    const char* name;
    const Style& style;
    Style expected;
  } styles[] = {
      {"prompt", t.prompt_style, Style{}.with_bold()},
      {"hint", t.hint_style, Style::bright_of(Colour::Black)},
      {"defaults", t.defaults_style, Style::of(Colour::Cyan)},
      {"values", t.values_style, Style::of(Colour::Green)},
      {"active item", t.active_item_style, Style::of(Colour::Cyan)},
      {"inactive item", t.inactive_item_style, Style{}},
  };
  for (const auto& s : styles) EXPECT_EQ(s.style, s.expected) << s.name;
}

}  // namespace
}  // namespace rux::cli::term
