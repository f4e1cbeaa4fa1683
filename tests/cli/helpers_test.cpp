// The console widgets as the installer and the version-management commands
// call them: catalogue lookup, answers typed on a pseudo-terminal, the error
// texts without a terminal, the spinner and the clone progress bar.

#include "cli/helpers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>
#include <variant>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/messages.hpp"
#include "support/pty.hpp"
#include "support/test_env.hpp"

namespace rux::cli::helpers {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An output that is not a terminal, and a way to ask whether anything was written to it.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe2(fds_, O_NONBLOCK), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  // A read from an empty non-blocking pipe fails with -1 instead of waiting. It does not return 0,
  // the end of the file, because this object still holds the write end open. If there is a byte,
  // the call consumes it.
  bool empty() const {
    char byte;
    return ::read(fds_[0], &byte, 1) < 0;
  }

 private:
  int fds_[2] = {-1, -1};
};

// Runs the widgets on a pseudo-terminal of known size and with a fixed environment, since the
// tests compare exact escape sequences.
class Widgets : public ::testing::Test {
 protected:
  // The locale is shared by the whole process; without this a test that switched to "cn" would
  // change the texts the next tests see.
  ~Widgets() override { messages::set_current_locale("en"); }

  term::TerminalFds on_pty() const { return {pty.slave(), pty.slave(), pty.slave()}; }

  /// Runs `ask` on a thread, types `keys` once `shown` is drawn, and returns
  /// the answer (or the exception the question threw).
  template <typename Ask>
  auto answer(Ask ask, std::string_view shown, std::string_view keys) {
    // The question blocks until it is answered, so it needs a thread of its own while this one
    // types.
    auto asked = std::async(std::launch::async, ask);
    pty.wait_for(shown);
    pty.type(keys);
    // A question still waiting after a minute is cut off by hanging up the terminal; otherwise
    // `get` below would block for good and the test would hang instead of failing.
    if (asked.wait_for(60s) != std::future_status::ready) {
      pty.hang_up();
      ADD_FAILURE() << "the question never ended: " << pty.output();
    }
    // Comes before `get`, which rethrows what the question threw: the screen output is then
    // complete on that path too.
    pty.drain();
    return asked.get();
  }

  test::ScopedEnv term{"TERM", "xterm-256color"};
  test::ScopedEnv no_colour{"NO_COLOR", std::nullopt};
  test::Pty pty{12, 80};
};

TEST_F(Widgets, WithoutATerminalEveryQuestionFailsAtOnceWithItsText) {
  Pipe err;
  // No input descriptor at all, and both outputs on the pipe, so one check at the end covers
  // everything that could have been drawn.
  const term::TerminalFds fds{-1, err.write_end(), err.write_end()};
  try {
    generic_input("wizard.installation_path.prompt", "wizard.installation_path.unselected", "", fds);
    ADD_FAILURE();
  } catch (const PromptError& e) {
    // The text of the "unselected" key comes first and the cause follows it; the choices below put
    // a fixed "Failed to select" in front instead.
    EXPECT_STREQ(e.what(), "You really need to select some installation path :IO(NotConnected, \"not a terminal\")");
  }
  try {
    generic_select("prompt", {"a"}, fds);
    ADD_FAILURE();
  } catch (const PromptError& e) {
    EXPECT_STREQ(e.what(), "Failed to select: IO error: not a terminal");
  }
  try {
    first_defaulted_multiselect("prompt", {"a"}, fds);
    ADD_FAILURE();
  } catch (const PromptError& e) {
    EXPECT_STREQ(e.what(), "Failed to select: IO error: not a terminal");
  }
  try {
    generic_confirm_with_default("prompt", true, fds);
    ADD_FAILURE();
  } catch (const term::TermError& e) {
    EXPECT_EQ(e.kind(), term::TermErrorKind::NotConnected) << "the failure itself, for the caller to judge";
    EXPECT_STREQ(e.what(), "not a terminal");
  }
  EXPECT_TRUE(err.empty()) << "nothing is drawn";
}

TEST_F(Widgets, APromptKeyShowsItsTextInTheCurrentLocaleAnyOtherTextUnchanged) {
  const struct {
    const char* locale;
    const char* prompt;
    const char* shown;
  } cases[] = {
      {"en", "wizard.after_install.save_config.prompt", "Do you want to save the installer configuration?"},
      {"cn", "wizard.after_install.save_config.prompt", "是否保存安装程序配置？"},
      {"cn", "Which version do you want to select?", "Which version do you want to select?"},
  };
  for (const auto& c : cases) {
    messages::set_current_locale(c.locale);
    // The default is false, so a true answer can only come from the typed "y", which needs no
    // Enter.
    EXPECT_TRUE(answer([&] { return generic_confirm_with_default(c.prompt, false, on_pty()); },
                       std::string(c.shown) + "\x1b[0m \x1b[38;5;8m(y/n)", "y"));
  }
}

TEST_F(Widgets, TextInputTakesTheDefaultOnEnterAndTheTypedLineOtherwise) {
  // A typed line replaces the default rather than extending it, and its spaces are kept: "  a "
  // comes back with all three.
  const struct {
    std::string default_answer;
    std::string typed;
    std::string expected;
  } cases[] = {
      {"", "\r", ""},
      {"tools/tools.json", "\r", "tools/tools.json"},
      {"tools/tools.json", "/opt/x.json\r", "/opt/x.json"},
      {"", "  a \r", "  a "},
  };
  for (const auto& c : cases) {
    // The default is shown in grey brackets, as "()" when it is empty, so there is a text to wait
    // for in every case.
    const std::string hint = "\x1b[38;5;8m(" + c.default_answer + ")\x1b[0m";
    EXPECT_EQ(answer([&] { return generic_input("wizard.tools_json.prompt", "x", c.default_answer, on_pty()); }, hint,
                     c.typed),
              c.expected);
  }
}

TEST_F(Widgets, SingleChoiceStartsOnTheFirstOption) {
  const std::vector<std::string> options = {"v5.1", "v5.2", "v5.3"};
  EXPECT_EQ(answer([&] { return generic_select("Pick", options, on_pty()); }, "v5.3", "\r"), "v5.1");
  // Up from the first entry wraps round to the last one.
  EXPECT_EQ(answer([&] { return generic_select("Pick", options, on_pty()); }, "v5.3", "\x1b[A\r"), "v5.3");
  // With equal labels only the index tells the entries apart: "j" moves down to entry 1, and the
  // space picks it as Enter would.
  EXPECT_EQ(answer([&] { return generic_select_index("Pick", {"same", "same"}, on_pty()); }, "same", "j "), 1u);
}

TEST_F(Widgets, MultipleChoiceStartsWithTheFirstChecked) {
  const std::vector<std::string> options = {"all", "tk8", "tk9"};
  auto ask = [&] { return first_defaulted_multiselect("wizard.select_target.prompt", options, on_pty()); };
  EXPECT_THAT(answer(ask, "tk9", "\r"), ElementsAre("all"));
  EXPECT_THAT(answer(ask, "tk9", "a\r"), ElementsAre("all", "tk8", "tk9")) << "\"a\" checks every entry";
  // Two down and a space check "tk9", two up and a space uncheck "all", one down and a space check
  // "tk8". The answer still names "tk8" first, although it was checked last.
  EXPECT_THAT(answer(ask, "tk9", "\x1b[B\x1b[B \x1b[A\x1b[A \x1b[B \r"), ElementsAre("tk8", "tk9")) << "list order";
  try {
    answer(ask, "tk9", " \r");
    ADD_FAILURE() << "unchecking the only checked entry must fail";
  } catch (const PromptError& e) {
    EXPECT_STREQ(e.what(), "You must select at least one option");
  }
}

TEST_F(Widgets, ThePlainMultipleChoiceKeepsTheColourfulThemeAndMayAnswerNothing) {
  const std::vector<std::string> labels = {"core - Core tools", "docs - No description", "extra - Extra"};
  // The flags belong to the labels by position, so entries 0 and 2 start checked, and Enter alone
  // returns those two indices.
  auto ask = [&] { return raw_multiselect("Select features", labels, {true, false, true}, on_pty()); };
  EXPECT_THAT(answer(ask, "Extra", "\r"), ElementsAre(0u, 2u));
  EXPECT_THAT(pty.output(), HasSubstr("\x1b[35m\u2b1a\x1b[0m docs - No description"));
  EXPECT_THAT(pty.output(), EndsWith("\x1b[32mcore - Core tools\x1b[0m, \x1b[32mextra - Extra\x1b[0m\x1b[?25h\r\n"))
      << "answers in the theme's own green";
  EXPECT_TRUE(answer(ask, "Extra", "aa\r").empty()) << "all checked, then all unchecked: nothing is an answer too";

  Pipe err;
  try {
    raw_multiselect("Select features", labels, {}, term::TerminalFds{-1, err.write_end(), err.write_end()});
    ADD_FAILURE();
  } catch (const term::TermError& e) {
    // `display` puts the kind of error in front, whereas `what` gives the bare "not a terminal"
    // for the same failure.
    EXPECT_EQ(e.display(), "IO error: not a terminal");
  }
}

TEST_F(Widgets, TheAnswerTakesItsColourFromStandardOutput) {
  Pipe out;
  // The third descriptor is standard output. The question is still drawn on the terminal, and only
  // the colour of the answer depends on the pipe.
  const term::TerminalFds stdout_piped{pty.slave(), pty.slave(), out.write_end()};
  answer([&] { return generic_select("Pick", {"a"}, stdout_piped); }, "Pick", "\r");
  EXPECT_THAT(pty.output(), EndsWith("\x1b[32m\u2714\x1b[0m \x1b[1mPick\x1b[0m \x1b[38;5;8m\u00b7\x1b[0m a\x1b[?25h\r\n"))
      << "prefix and prompt coloured for the terminal, the answer plain for the piped output";

  answer([&] { return generic_select("Pick", {"a"}, on_pty()); }, "Pick", "\r");
  EXPECT_THAT(pty.output(), EndsWith("\x1b[38;5;8m\u00b7\x1b[0m \x1b[33m\x1b[2ma\x1b[0m\x1b[?25h\r\n"))
      << "yellow and dim";
}

TEST(CreateTheme, OnlyTheValuesStyleDiffersFromTheColourfulTheme) {
  const term::PromptTheme ours = create_theme();
  term::PromptTheme expected = term::colorful_theme();
  // The tie to standard output is what lets the answer go plain when that output is piped.
  EXPECT_EQ(ours.values_style,
            term::Style::of(term::Colour::Yellow).with_dim().tied_to(term::Tie::StandardOutput));
  expected.values_style = ours.values_style;
  EXPECT_EQ(ours.prompt_prefix.symbol, expected.prompt_prefix.symbol);
  EXPECT_EQ(ours.active_item_style, expected.active_item_style);
  EXPECT_EQ(ours.unchecked_item_prefix.style, expected.unchecked_item_prefix.style);
}

TEST_F(Widgets, SpinnerReturnsTheResultUnchangedAndLeavesNothingOnScreen) {
  test::LogCapture logs;
  using Result = std::variant<int, std::string>;
  // A failure carried as a value is no exception to the spinner; it comes back like any other
  // result.
  const Result ok = run_with_spinner([] { return Result(42); }, pty.slave());
  const Result failed = run_with_spinner([] { return Result(std::string("Failed: cannot reach")); }, pty.slave());
  EXPECT_EQ(std::get<int>(ok), 42);
  EXPECT_EQ(std::get<std::string>(failed), "Failed: cannot reach");
  EXPECT_THROW(run_with_spinner([]() -> int { throw std::runtime_error("boom"); }, pty.slave()), std::runtime_error);
  pty.drain();
  EXPECT_THAT(pty.output(), HasSubstr("\u2801 Doing something..."));
  EXPECT_THAT(pty.output(), EndsWith("\r\x1b[K")) << "the line is cleared, also after a throw";
  const auto debug = logs.messages(log::Level::Debug);
  // One message for each of the three runs, including the one that threw.
  ASSERT_EQ(debug.size(), 3u);
  EXPECT_TRUE(std::regex_match(debug[0], std::regex(R"(Function completed in: [0-9.]+(s|ms|µs|ns))"))) << debug[0];
}

TEST_F(Widgets, SpinnerAdvancesEveryFiftyMillisecondsAndNoFaster) {
  // The work lasts until the spinner has drawn itself 16 times on its own.
  std::chrono::steady_clock::duration took{};
  run_with_spinner(
      [&] {
        const auto start = std::chrono::steady_clock::now();
        // Sixteen draws are two full turns of the eight frames looked for at the end, so each
        // frame has had its chance to appear.
        for (int i = 0; i < 16; ++i) pty.wait_for(" Doing something...", 60s);
        took = std::chrono::steady_clock::now() - start;
      },
      pty.slave());
  pty.drain();
  // Each draw starts by clearing the line, so counting the clears counts the draws.
  const std::size_t draws = test::count_of(pty.output(), "\r\x1b[K") - 1;  // less the final clear
  EXPECT_GE(draws, 16u);
  // One draw when it starts, one at most per 50 ms, one more before it is cleared.
  EXPECT_LE(draws, static_cast<std::size_t>(took / 50ms) + 3) << "in " << took / 1ms << " ms";
  for (const char* frame : {"\u2801", "\u2802", "\u2804", "\u2840", "\u2880", "\u2820", "\u2810", "\u2808"}) {
    EXPECT_THAT(pty.output(), HasSubstr(std::string(frame) + " Doing something...")) << frame;
  }
}

TEST_F(Widgets, TheCloneBarDrawsSpinnerElapsedBarAndEta) {
  term::ProgressBar bar = create_progress_bar(pty.slave());
  EXPECT_EQ(bar.length(), 100u);
  bar.set_position(50);
  pty.drain();
  // The remaining time depends on how fast the test runs, so any number with one decimal will do;
  // the elapsed time must still read zero seconds.
  const std::regex line(
      "\r\x1b\\[K\x1b\\[32m\u2801\x1b\\[0m \\[00:00:00\\] \\[\x1b\\[36m#{29}>\x1b\\[0m\x1b\\[34m-{28}\x1b\\[0m\\] \\(\\d+\\.\\ds\\)");
  // 80 columns less the 22 around the bar leave 58 cells: 29 done, the head, 28 to go.
  EXPECT_TRUE(std::regex_search(pty.output(), line)) << ::testing::PrintToString(pty.output());
  bar.finish();
  pty.drain();
  // A finished bar has a blank for its spinner and no head: all 58 cells are filled, and the line
  // ends so that later output starts below it.
  EXPECT_THAT(pty.output(), EndsWith("\x1b[32m \x1b[0m [00:00:00] [\x1b[36m" + std::string(58, '#') + "\x1b[0m] (0.0s)\r\n"));
}

TEST(WriteEta, OneDecimalAndAnS) {
  // 0.05 gives "0.1s" because the nearest double lies just above 0.05 and rounds up. An hour stays
  // in seconds.
  const std::pair<double, const char*> cases[] = {{0, "0.0s"}, {12.34, "12.3s"}, {0.05, "0.1s"}, {3600, "3600.0s"}};
  for (const auto& [seconds, text] : cases) {
    term::ProgressState s;
    s.eta = std::chrono::duration<double>(seconds);
    std::string out;
    write_eta(s, out);
    EXPECT_EQ(out, text);
  }
}

}  // namespace
}  // namespace rux::cli::helpers
