/*
 * Checks progress bars in two ways: rendering a template and a state straight to a string, and
 * driving live bars on a pseudo-terminal and reading back what they drew. The rendering tests need
 * no terminal and compare exact bytes for a given width and colour support. The live tests write
 * to the slave side, then wait for or drain the output before looking at it. A draw starts with a
 * carriage return and an erase to the end of the line, so counting or splitting on that sequence
 * recovers the single draws. The last test swaps the terminal for a pipe, where the state must
 * still advance although nothing is written.
 */
#include "cli/term/progress.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/pty.hpp"
#include "support/term_colours.hpp"
#include "support/test_env.hpp"

namespace rux::cli::term {
namespace {

using test::kColour;
using test::kPlain;

using ::testing::EndsWith;
using namespace std::chrono_literals;

// The message, elapsed time, tick and finished flag keep their defaults, so a test sets only the
// ones it is about.
ProgressState at(std::uint64_t position, std::uint64_t length) {
  ProgressState s;
  s.position = position;
  s.length = length;
  return s;
}

TEST(ProgressTemplate, RendersEachKey) {
  // A length of zero gives no fraction to work with: the bar is drawn empty while it is open and
  // full once it is finished.
  ProgressState finished_empty = at(0, 0);
  finished_empty.finished = true;
  // The message is two characters but four columns wide. Of 12 columns, the message, a space and
  // two brackets leave 5 cells; a quarter of 5 rounds down to one filled cell, then the head and
  // three empty ones.
  ProgressState with_message = at(1, 4);
  with_message.message = "中文";
  ProgressState timed = at(5, 20);
  // 90061 seconds are 86400 + 3600 + 60 + 1, so each unit of the precise form shows a 1.
  timed.elapsed = std::chrono::seconds(90061);
  ProgressState ticked = at(0, 0);
  ticked.tick = 1;

  // The width matters to {wide_bar}, which takes the columns the rest of the line leaves: 12 less
  // two brackets is 10 cells, and 50 of 100 fills five of them before the head. The head is
  // missing at both ends of the range. A line that is still too wide is cut with an ellipsis.
  const struct {
    std::string template_text;
    ProgressState state;
    std::size_t columns;
    std::string expected;
  } cases[] = {
      {"[{wide_bar}]", at(50, 100), 12, "[#####>----]"},
      {"[{wide_bar}]", at(0, 100), 12, "[----------]"},
      {"[{wide_bar}]", at(100, 100), 12, "[##########]"},
      {"[{wide_bar}]", at(1, 100), 12, "[>---------]"},
      {"[{wide_bar}]", at(0, 0), 7, "[-----]"},
      {"[{wide_bar}]", finished_empty, 7, "[#####]"},
      {"{msg} [{wide_bar}]", with_message, 12, "中文 [#>---]"},
      {"{bytes}/{total_bytes}", at(512, 1536), 80, "512 B/1.50 KiB"},
      {"{pos}/{len} {percent}%", at(5, 20), 80, "5/20 25%"},
      {"[{elapsed_precise}] {elapsed}", timed, 80, "[1d 01:01:01] 90061s"},
      {"{spinner}|", at(0, 0), 80, "\u2801|"},
      {"{spinner}|", ticked, 80, "\u2801|"},
      {"{spinner}|", finished_empty, 80, " |"},
      {"{{not a key}} {msg}", with_message, 80, "{not a key} 中文"},
      {"abcdef {wide_bar}", at(0, 1), 4, "abc\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressStyle::with_template(c.template_text).render(c.state, c.columns, kPlain), c.expected)
        << c.template_text;
  }
}

TEST(ProgressTemplate, StylesTheBarsTwoPartsAndKeys) {
  // The style before the slash covers the filled cells and the head, the one after it the
  // remaining cells. Spinner and brackets take 3 of the 7 columns, so half of the 4 cells left is
  // two filled ones.
  const ProgressStyle style = ProgressStyle::with_template("{spinner:.green}[{wide_bar:.cyan/blue}]");
  EXPECT_EQ(style.render(at(50, 100), 7, kColour),
            "\x1b[32m\u2801\x1b[0m[\x1b[36m##>\x1b[0m\x1b[34m-\x1b[0m]");
  EXPECT_EQ(style.render(at(50, 100), 7, kPlain), "\u2801[##>-]");
  EXPECT_EQ(ProgressStyle::with_template("{pos:.bright.black.bold}").render(at(3, 9), 80, kColour),
            "\x1b[38;5;8m\x1b[1m3\x1b[0m");
}

TEST(ProgressTemplate, OwnKeysFramesAndBarCharacters) {
  // Unlike {wide_bar}, {bar} does not grow to fill the line: it is 40 cells here although 80
  // columns are available. Half done gives 20 filled cells, the head and 19 empty ones.
  ProgressStyle style = ProgressStyle::with_template("{spinner} [{bar}] ({eta})");
  // The bar characters are given in the order filled, head, empty. A key's function appends to the
  // string it is handed and returns nothing.
  style.tick_chars("ab ").progress_chars("=> ").with_key("eta", [](const ProgressState& s, std::string& out) {
    out += std::to_string(s.position) + "!";
  });
  ProgressState s = at(20, 40);
  // The last tick character is not part of the running cycle: 3 modulo the two frames before it is
  // 1, which is "b", while a cycle over all three would be back at "a".
  s.tick = 3;
  EXPECT_EQ(style.render(s, 80, kPlain), "b [" + std::string(20, '=') + ">" + std::string(19, ' ') + "] (20!)");
}

TEST(ProgressTemplate, ABrokenTemplateIsAnError) {
  // An unclosed key, an unknown colour and an unknown colour after the slash are each reported
  // when the template is parsed, before anything is rendered.
  for (const char* text : {"{spinner", "{pos:.purple}", "x {wide_bar:.cyan/sky}"}) {
    EXPECT_THROW(ProgressStyle::with_template(text), Error) << text;
  }
  // Doubled braces come out as single ones when rendered, so escaped text can be put into a
  // template without being read as a key.
  EXPECT_EQ(ProgressStyle::escape("a{b}c"), "a{{b}}c");
}

TEST(ProgressFormats, ElapsedAndBytes) {
  const std::pair<long long, const char*> elapsed[] = {
      {0, "00:00:00"}, {59, "00:00:59"}, {3661, "01:01:01"}, {86399, "23:59:59"}, {86400, "1d 00:00:00"}, {90061, "1d 01:01:01"}};
  for (const auto& [seconds, text] : elapsed) EXPECT_EQ(elapsed_precise(std::chrono::seconds(seconds)), text);
  // Counts below 1024 stay whole; from there on two decimals are shown, as 3407872 / 1048576 =
  // 3.25.
  const std::pair<std::uint64_t, const char*> bytes[] = {
      {0, "0 B"}, {1023, "1023 B"}, {1024, "1.00 KiB"}, {1536, "1.50 KiB"}, {3407872, "3.25 MiB"}, {1ull << 30, "1.00 GiB"}};
  for (const auto& [count, text] : bytes) EXPECT_EQ(binary_bytes(count), text);
}

/// The ids of this process's threads.
std::set<std::string> thread_ids() {
  std::set<std::string> ids;
  // Linux keeps one directory for each thread here, named by the thread's id.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ids.insert(task.path().filename());
  return ids;
}

/// How often a thread of this process gave up the processor to wait (0 once
/// it has ended).
long waits_of(const std::string& thread_id) {
  // The file goes away with its thread; the stream then fails to open and the loop finds no line.
  std::ifstream status("/proc/self/task/" + thread_id + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return 0;
}

// Members are built in this order and destroyed in reverse, so TERM is set before the terminal
// exists and restored after it is gone. Bars are locals of the test bodies and therefore end while
// the terminal is still open.
class BarOnPty : public ::testing::Test {
 protected:
  test::ScopedEnv term{"TERM", "xterm-256color"};
  test::Pty pty{10, 40};
};

TEST_F(BarOnPty, RedrawsAtMostTwentyTimesASecond) {
  ProgressBar bar(1'000'000, pty.slave());
  bar.set_style(ProgressStyle::with_template("{pos}"));
  std::uint64_t updates = 0;
  const auto start = std::chrono::steady_clock::now();
  while (updates < 2000 || std::chrono::steady_clock::now() - start < 300ms) bar.set_position(++updates);
  const auto took = std::chrono::steady_clock::now() - start;
  bar.finish();
  pty.drain();
  const std::size_t draws = test::count_of(pty.output(), "\r\x1b[K");
  // One draw is allowed per 50 ms: a run of 300 ms may show at most 6 + 2 = 8 draws, however many
  // updates were made.
  EXPECT_LE(draws, static_cast<std::size_t>(took / 50ms) + 2) << "plus the first draw and the finish";
  EXPECT_THAT(pty.output(), EndsWith("\r\x1b[K1000000\r\n")) << "finishing draws the bar complete and keeps it";
}

TEST_F(BarOnPty, ManyThreadsDrawOnlyWholeLines) {
  ProgressBar bar(1000, pty.slave());
  bar.set_style(ProgressStyle::with_template("{pos}/{len} {msg}"));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Each thread works on its own copy of the bar, and all four draw to the same terminal line.
    threads.emplace_back([bar, t]() mutable {
      for (int i = 0; i < 300; ++i) {
        bar.set_position(static_cast<std::uint64_t>(i));
        bar.set_message("thread" + std::to_string(t));
        std::this_thread::sleep_for(100us);
      }
    });
  }
  // Joining comes before finishing because a position set on a finished bar opens it again.
  for (auto& th : threads) th.join();
  bar.finish();
  pty.drain();
  // The message is optional because a draw may fall between the first position and the first
  // message. The line end belongs to the finishing draw.
  const std::regex line(R"(\d+/1000 (thread\d)?(\r\n)?)");
  const std::string& out = pty.output();
  std::size_t segments = 0;
  for (std::size_t at = out.find("\r\x1b[K"); at != std::string::npos;) {
    // The marker is four bytes long, so the text of a draw starts at + 4 and runs to the next
    // marker or to the end of the output.
    const std::size_t next = out.find("\r\x1b[K", at + 4);
    const std::string segment = out.substr(at + 4, next == std::string::npos ? std::string::npos : next - at - 4);
    EXPECT_TRUE(std::regex_match(segment, line)) << ::testing::PrintToString(segment);
    ++segments;
    at = next;
  }
  // Without this the test would pass with no draw to check.
  EXPECT_GT(segments, 1u);
  EXPECT_EQ(bar.position(), 1000u);
}

TEST_F(BarOnPty, FinishKeepsClearErasesAndAMoveAfterFinishStartsANewLine) {
  ProgressBar bar(10, pty.slave());
  bar.set_style(ProgressStyle::with_template("[{wide_bar}]"));
  bar.set_position(5);
  bar.finish();
  EXPECT_TRUE(bar.is_finished());
  bar.set_position(0);  // the next tool of a version reuses the bar
  EXPECT_FALSE(bar.is_finished());
  // Abandoning keeps the position, where finish() moves it to the length: the bar is drawn again
  // at 0, with 38 empty cells between the brackets on 40 columns. The message is stored but the
  // template has no place for it.
  bar.abandon_with_message("failed");
  EXPECT_EQ(bar.message(), "failed");
  pty.drain();
  EXPECT_THAT(pty.output(), EndsWith("[" + std::string(38, '#') + "]\r\n\r\x1b[K[" + std::string(38, '-') + "]\r\x1b[K[" +
                                   std::string(38, '-') + "]\r\n"));

  ProgressBar spinner = ProgressBar::spinner(pty.slave());
  spinner.tick();
  spinner.finish_and_clear();
  pty.drain();
  EXPECT_THAT(pty.output(), EndsWith("\r\x1b[K\u2801 \r\x1b[K")) << "drawn once, then erased";
}

// Destroying an open bar ends its line but does not complete it, so 7 stays on the screen. A bar
// that was never drawn leaves no output at all.
TEST_F(BarOnPty, ADroppedBarEndsItsLine) {
  {
    ProgressBar bar(100, pty.slave());
    bar.set_style(ProgressStyle::with_template("{pos}"));
    bar.set_position(7);
  }
  {
    ProgressBar never_moved(100, pty.slave());
  }
  pty.drain();
  EXPECT_EQ(pty.output(), "\r\x1b[K7\r\n");
}

TEST_F(BarOnPty, TextWrittenAboveTheBarsStandsOnItsOwnLineAndTheOpenBarIsDrawnAgain) {
  ProgressBar ended(10, pty.slave());
  ended.set_style(ProgressStyle::with_template("ended {pos}"));
  ended.finish();
  ProgressBar bar(10, pty.slave());
  bar.set_style(ProgressStyle::with_template("open {pos}"));
  bar.set_position(3);
  // The bar must be on the screen before the note is written, or the output would not show it
  // being erased first.
  pty.wait_for("open 3");
  // The open line is erased, the callback writes, and the bar is drawn again below. The terminal
  // turns the written "\n" into "\r\n".
  ProgressBar::write_above([&] { ASSERT_EQ(::write(pty.slave(), "note\n", 5), 5); });
  pty.drain();
  EXPECT_EQ(pty.output(), "\r\x1b[Kended 10\r\n\r\x1b[Kopen 3\r\x1b[Knote\r\n\r\x1b[Kopen 3")
      << "the ended bar is left alone";

  bar.finish();
  pty.drain();
  const std::size_t before = pty.output().size();
  ProgressBar::write_above([&] { ASSERT_EQ(::write(pty.slave(), "more\n", 5), 5); });
  pty.drain();
  EXPECT_EQ(pty.output().substr(before), "more\r\n") << "no bar line is open";
}

TEST(ProgressBar, NotATerminalDrawsNothingButKeepsTheState) {
  int pipe_fds[2];
  // Non-blocking, so that reading the empty pipe at the end returns at once.
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  {
    ProgressBar bar(100, pipe_fds[1]);
    bar.set_position(40);
    bar.set_message("kept");
    // Taken before the ticker starts, so the one id that is new afterwards is the timer thread's.
    // Both sets are sorted, which set_difference requires.
    const std::set<std::string> before = thread_ids();
    bar.enable_steady_tick(10ms);
    std::set<std::string> ticker;
    std::ranges::set_difference(thread_ids(), before, std::inserter(ticker, ticker.end()));
    ASSERT_EQ(ticker.size(), 1u) << "the timer thread";
    // It has gone round three times: it has begun its fourth wait.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (waits_of(*ticker.begin()) < 4 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(1ms);
    }
    ASSERT_GE(waits_of(*ticker.begin()), 4);
    EXPECT_EQ(bar.position(), 40u);
    EXPECT_EQ(bar.message(), "kept");
    bar.finish();
    EXPECT_EQ(bar.position(), 100u);
  }
  char byte;
  // The write end is still open, so an empty pipe gives -1 here and not the 0 of an end of file.
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), -1);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace rux::cli::term
