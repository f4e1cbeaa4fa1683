// The console route of a command-line run on a terminal where a spinner or
// progress bar is drawn.

#include "cli/cli_logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/term/progress.hpp"
#include "lib/base/display_text.hpp"
#include "support/pty.hpp"
#include "support/test_env.hpp"

namespace rux::cli {
namespace {

using namespace std::chrono_literals;

// Checks what console_sink writes for a log record, on a pseudo-terminal and on a pipe, and how
// shown_lines escapes the text of a message. A sink test builds its record with info(), writes it
// through a new sink on one file descriptor and compares the bytes that come out at the other end.
// Records are stamped with the current time, so the comparisons start behind the stamp or measure
// back from it. On the terminal the output is collected with drain() before output() is read.
log::Record info(std::string_view message) {
  return log::Record{log::Level::Info, "rux::cli", message, std::chrono::system_clock::now()};
}

TEST(ConsoleSink, ALogLineIsWrittenOnALineOfItsOwnAboveTheSpinner) {
  test::ScopedEnv term{"TERM", "xterm-256color"};
  test::Pty pty{10, 60};
  term::ProgressBar spinner = term::ProgressBar::spinner(pty.slave());
  spinner.set_style(term::ProgressStyle::with_template("{spinner} Doing something..."));
  spinner.tick();
  pty.wait_for("Doing something...");

  console_sink(pty.slave())->write(info("hello"));
  pty.drain();
  const std::string out = pty.output();
  const std::size_t message = out.find(" - INFO - hello\r\n");
  ASSERT_NE(message, std::string::npos) << out;
  // The stamp is 19 characters wide, so going back 19 from the separator gives the first byte of
  // the log line; what lies before it was written for the spinner.
  const std::size_t line_start = message - std::string("2026-01-01 00:00:00").size();
  // Two pieces are expected here: the frame that tick() drew, then a carriage return and ESC[K,
  // which empty that row so that the log line starts in its first column.
  EXPECT_EQ(out.substr(0, line_start), "\r\x1b[K\u2801 Doing something...\r\x1b[K")
      << "the spinner's line is erased before the log line";
  EXPECT_EQ(out.substr(message), " - INFO - hello\r\n\r\x1b[K\u2801 Doing something...")
      << "and drawn again below it";
  spinner.finish_and_clear();
}

TEST(ConsoleSink, AConsoleThatIsNoTerminalGetsThePlainLine) {
  test::ScopedEnv term{"TERM", "xterm-256color"};
  test::Pty pty{10, 60};
  term::ProgressBar spinner = term::ProgressBar::spinner(pty.slave());
  spinner.tick();
  pty.wait_for("\u2801");
  int fds[2];
  // With O_NONBLOCK a read from an empty pipe returns at once with an error; a blocking read would
  // hang here, because this process still holds the write end open.
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
  console_sink(fds[1])->write(info("to a pipe"));
  char buffer[256] = {};
  const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_GT(n, 0);
  const std::string line(buffer, static_cast<std::size_t>(n));
  EXPECT_EQ(line.substr(19), " - INFO - to a pipe\n");
  pty.drain();
  // One erase and one frame, both from tick(), are expected; a sink that had touched the spinner
  // would have added a second erase and a second frame.
  EXPECT_EQ(pty.output(), "\r\x1b[K\u2801 ") << "the spinner on the terminal is not touched";
  spinner.finish_and_clear();
}

// What a console or log line makes of the texts in a message.
TEST(ShownLines, ControlCharactersAreEscapedButLineEndsAndTabsKept) {
  struct Case {
    std::string text;
    std::string shown;
  };
  const std::vector<Case> cases{
      {"plain text, 中文", "plain text, 中文"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"/home/u/v\x1b]0;title\x07/tarvik", "/home/u/v\\u{1b}]0;title\\u{7}/tarvik"},
      {"over\rwrite\x1b[2J", "over\\u{d}write\\u{1b}[2J"},
      {"line\n\x1b[31mred\x7f\tc1 \xc2\x9b.", "line\n\\u{1b}[31mred\\u{7f}\tc1 \\u{9b}."},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"cut \xe2\x82\nbad \xff", "cut \uFFFD\nbad \uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown_lines(c.text), c.shown);
    // An escape is made of printable characters alone, so a second pass finds nothing left to
    // change and a text that goes through twice is not escaped twice.
    EXPECT_EQ(shown_lines(c.shown), c.shown) << "what was shown once comes back as it is";
    EXPECT_EQ(shown_lines(shown_text(c.text)), shown_text(c.text)) << "so does what shown_text gave";
  }
}

// A terminal gets the message's control characters escaped; a pipe (what
// another program reads) gets the message unchanged, invalid UTF-8 included.
TEST(ConsoleSink, ControlCharactersOfAMessageAreEscapedOnATerminalOnly) {
  for (const bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    test::ScopedEnv term{"TERM", "xterm-256color"};
    const std::string message = "at /v\x1b]0;t\x07/x\xff\n\tnext";
    std::string line;
    if (terminal) {
      test::Pty pty{10, 60};
      console_sink(pty.slave())->write(info(message));
      pty.drain();
      line = pty.output();
      EXPECT_THAT(line, ::testing::EndsWith(" - INFO - at /v\\u{1b}]0;t\\u{7}/x\uFFFD\r\n\tnext\r\n"));
      // No spinner is drawn in this test, so an ESC byte in the output could only have come from
      // the message.
      EXPECT_EQ(line.find('\x1b'), std::string::npos);
      EXPECT_EQ(line.find('\x07'), std::string::npos);
    } else {
      int fds[2];
      ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
      console_sink(fds[1])->write(info(message));
      char buffer[256] = {};
      const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      ::close(fds[0]);
      ::close(fds[1]);
      ASSERT_GT(n, 0);
      line.assign(buffer, static_cast<std::size_t>(n));
      EXPECT_THAT(line, ::testing::EndsWith(" - INFO - " + message + "\n"));
    }
  }
}

}  // namespace
}  // namespace rux::cli
