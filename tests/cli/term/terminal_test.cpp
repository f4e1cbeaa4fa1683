// The questions on a real pseudo-terminal: keys typed on the master side,
// the drawn bytes, the cursor and the terminal mode checked afterwards, also
// when a signal ends or stops the process.

#include "cli/term/terminal.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/term/widgets.hpp"
#include "support/pty.hpp"
#include "support/test_env.hpp"

namespace rux::cli::term {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const char kDown[] = "\x1b[B";
const char kUp[] = "\x1b[A";

class OnPty : public ::testing::Test {
 protected:
  TerminalFds fds() const { return TerminalFds{pty.slave(), pty.slave(), pty.slave()}; }

  /// Waits for the asked question's answer; a question still open after the
  /// deadline is ended by hanging up the terminal.
  template <typename T>
  T answer(std::future<T>& asked) {
    if (asked.wait_for(60s) != std::future_status::ready) {
      pty.hang_up();
      ADD_FAILURE() << "the question never ended; the terminal showed: " << pty.output();
    }
    T value = asked.get();
    pty.drain();
    return value;
  }

  test::ScopedEnv term{"TERM", "xterm-256color"};
  test::ScopedEnv no_colour{"NO_COLOR", std::nullopt};
  test::Pty pty{10, 60};
  PromptTheme theme = colorful_theme();
  termios before = pty.mode();
};

TEST_F(OnPty, SingleChoiceAnswersAndLeavesTheTerminalAsItWas) {
  const Terminal terminal = Terminal::open(fds());
  auto asked = std::async(std::launch::async, [&] { return ask_select(terminal, theme, "Pick one", {"a", "b", "c"}); });
  pty.wait_for("c");
  EXPECT_FALSE(pty.mode().c_lflag & (ICANON | ECHO)) << "raw while the question is open";
  EXPECT_TRUE(pty.mode().c_lflag & ISIG) << "Ctrl-C still interrupts";
  pty.type(kUp);  // from the first entry up to the last
  pty.wait_for("\x1b[36mc");
  pty.type("\r");
  EXPECT_EQ(answer(asked), 2u);

  const std::string answered = "\x1b[32m\u2714\x1b[0m \x1b[1mPick one\x1b[0m \x1b[38;5;8m\u00b7\x1b[0m \x1b[32mc\x1b[0m";
  EXPECT_THAT(pty.output(), EndsWith("\r\x1b[3A\x1b[J" + answered + "\x1b[?25h\r\n"))
      << "the four open rows are replaced by the answered line";
  EXPECT_EQ(pty.output().find("\x1b[?25l"), 0u) << "the cursor is hidden before anything is drawn";
  EXPECT_EQ(test::count_of(pty.output(), "\x1b[?25l"), 1u);
  EXPECT_EQ(test::count_of(pty.output(), "\x1b[?25h"), 1u);
  EXPECT_TRUE(test::same_mode(pty.mode(), before));
}

TEST_F(OnPty, TextInputEchoesEditsAndAnswersTheTypedLine) {
  const Terminal terminal = Terminal::open(fds());
  auto asked = std::async(std::launch::async, [&] { return ask_input(terminal, theme, "Name", "dflt"); });
  pty.wait_for("(dflt)");
  pty.type("ab中\x7f");
  pty.type("c\r");
  EXPECT_EQ(answer(asked), "abc");
  EXPECT_THAT(pty.output(), HasSubstr("\u203a\x1b[0m ab中"));
  EXPECT_THAT(pty.output(), EndsWith("\x1b[1mName\x1b[0m \x1b[38;5;8m\u00b7\x1b[0m \x1b[32mabc\x1b[0m\r\n"));
  EXPECT_EQ(test::count_of(pty.output(), "\x1b[?25"), 0u) << "a text input keeps its cursor";
  EXPECT_TRUE(test::same_mode(pty.mode(), before));
}

TEST_F(OnPty, MultipleChoiceTogglesAndAnswersTheCheckedEntries) {
  const Terminal terminal = Terminal::open(fds());
  auto asked = std::async(std::launch::async, [&] {
    return ask_multi_select(terminal, theme, "Pick", {"x", "y", "z"}, {true, false, false});
  });
  pty.wait_for("z");
  pty.type(std::string(kDown) + kDown + " ");
  pty.type("\r");
  EXPECT_EQ(answer(asked), (std::vector<std::size_t>{0, 2}));
  EXPECT_THAT(pty.output(), EndsWith("\x1b[32mx\x1b[0m, \x1b[32mz\x1b[0m\x1b[?25h\r\n"));
  EXPECT_TRUE(test::same_mode(pty.mode(), before));
}

TEST_F(OnPty, SplitSequencesAndALoneEscape) {
  const struct {
    std::vector<std::string> typed;  // written with a short pause between
    std::size_t chosen;
  } cases[] = {
      {{"\x1b", "[B", "\r"}, 1},  // an arrow split over two reads is still Down
      {{"\x1b", "j\r"}, 1},       // an Escape before a key is ignored
      {{"q", "\x1bq", "\r"}, 0},  // so are "q" and Escape followed by "q"
  };
  for (const auto& c : cases) {
    Terminal terminal = Terminal::open(fds());
    // However slowly the rest of the arrow comes, it is the same key.
    terminal.set_escape_wait(60s);
    auto asked = std::async(std::launch::async, [&] { return ask_select(terminal, theme, "Pick", {"a", "b", "c"}); });
    pty.wait_for("Pick");
    for (const auto& bytes : c.typed) {
      pty.type(bytes);
      std::this_thread::sleep_for(15ms);
    }
    EXPECT_EQ(answer(asked), c.chosen) << ::testing::PrintToString(c.typed);
  }
}

TEST_F(OnPty, YesNoQuestionAnsweredByOneKey) {
  const struct {
    std::string typed;
    bool default_answer;
    bool expected;
  } cases[] = {{"\r", false, false}, {"\r", true, true}, {"Y", false, true}, {"x n", true, false}};
  for (const auto& c : cases) {
    const Terminal terminal = Terminal::open(fds());
    auto asked = std::async(std::launch::async, [&] { return ask_confirm(terminal, theme, "Go on?", c.default_answer); });
    pty.wait_for("(y/n)");
    pty.type(c.typed);
    EXPECT_EQ(answer(asked), c.expected) << c.typed;
    EXPECT_THAT(pty.output(), EndsWith(std::string(c.expected ? "yes" : "no") + "\x1b[0m\x1b[?25h\r\n"));
  }
  EXPECT_TRUE(test::same_mode(pty.mode(), before));
}

TEST_F(OnPty, AResizeRedrawsThePagesForTheNewHeight) {
  pty.resize(6, 60);
  std::vector<std::string> items;
  for (int i = 0; i < 10; ++i) items.push_back("item" + std::to_string(i));
  const Terminal terminal = Terminal::open(fds());
  auto asked = std::async(std::launch::async, [&] { return ask_select(terminal, theme, "Pick", items); });
  pty.wait_for("[Page 1/3]");
  pty.type("l");
  pty.wait_for("[Page 2/3]");
  pty.resize(30, 60);
  ::kill(::getpid(), SIGWINCH);  // the pty is not our controlling terminal, so signal ourselves
  pty.wait_for("item9");
  const std::string last_draw = pty.output().substr(pty.output().rfind("\x1b[J"));
  EXPECT_THAT(last_draw, Not(HasSubstr("[Page"))) << "ten entries fit on one page now";
  pty.type("\r");
  EXPECT_EQ(answer(asked), 4u) << "the cursor stays where the page key put it";
}

TEST_F(OnPty, AHungUpTerminalEndsTheQuestionWithAnError) {
  const Terminal terminal = Terminal::open(fds());
  auto asked = std::async(std::launch::async, [&] { return ask_select(terminal, theme, "Pick", {"a"}); });
  pty.wait_for("Pick");
  pty.hang_up();
  ASSERT_EQ(asked.wait_for(60s), std::future_status::ready);
  try {
    asked.get();
    FAIL() << "a hung-up terminal must fail the question";
  } catch (const TermError& e) {
    EXPECT_NE(e.kind(), TermErrorKind::NotConnected) << e.what();
  }
}

TEST_F(OnPty, WithoutATerminalNothingIsAskedOrDrawn) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  const struct {
    TerminalFds fds;
  } cases[] = {{{pty.slave(), pipe_fds[1], pty.slave()}}, {{pipe_fds[0], pty.slave(), pty.slave()}}};
  for (const auto& c : cases) {
    try {
      Terminal::open(c.fds);
      ADD_FAILURE() << "a pipe is no terminal";
    } catch (const TermError& e) {
      EXPECT_EQ(e.kind(), TermErrorKind::NotConnected);
      EXPECT_STREQ(e.what(), "not a terminal");
      EXPECT_EQ(e.display(), "IO error: not a terminal");
      EXPECT_EQ(e.diagnostic(), "IO(NotConnected, \"not a terminal\")");
    }
  }
  char byte;
  EXPECT_EQ(::read(pipe_fds[0], &byte, 1), -1) << "nothing was written";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

/// Runs a single choice in a child process (its own process group) and
/// exits with the chosen position, or 100 on a failure.
pid_t ask_in_child(const test::Pty& pty) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::setpgid(0, 0);
    try {
      const Terminal terminal = Terminal::open(TerminalFds{pty.slave(), pty.slave(), pty.slave()});
      ::_exit(static_cast<int>(ask_select(terminal, colorful_theme(), "Pick", {"a", "b", "c"})));
    } catch (...) {
      ::_exit(100);
    }
  }
  return child;
}

bool wait_until(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

/// The bytes typed that the terminal holds for its reader.
std::size_t waiting_input(const test::Pty& pty) {
  int n = 0;
  if (::ioctl(pty.slave(), FIONREAD, &n) != 0) return 0;
  return static_cast<std::size_t>(n);
}

// The wait for the rest of a key sequence, seen where the keys are read. Each
// piece is typed whole before the next read starts, or read before the next
// piece is typed, so what one read of the terminal returns is known.
TEST_F(OnPty, AnEscapeWaitsForTheRestOfItsSequence) {
  Terminal terminal = Terminal::open(fds());
  EXPECT_EQ(terminal.escape_wait(), 50ms) << "what someone at a terminal gets";
  RawSession session(terminal, false);
  auto type_whole = [&](std::string_view bytes) {
    pty.type(bytes);
    ASSERT_TRUE(wait_until([&] { return waiting_input(pty) == bytes.size(); })) << waiting_input(pty);
  };
  auto start_reading = [&] { return std::async(std::launch::async, [&] { return session.read_key(); }); };
  auto key_read = [&](std::future<Key>& reading) {
    if (reading.wait_for(60s) == std::future_status::ready) return reading.get();
    pty.hang_up();  // ends the read
    ADD_FAILURE() << "no key came";
    return Key{KeyKind::Resize};
  };
  auto next_key = [&] {
    auto reading = start_reading();
    return key_read(reading);
  };

  // Nothing follows: once the wait is over, a lone ESC is Escape and an
  // unfinished sequence is dropped; the next key is a key of its own.
  type_whole("\x1b");
  EXPECT_EQ(next_key(), Key{KeyKind::Escape});
  type_whole("\x1b[");
  EXPECT_EQ(next_key(), Key{KeyKind::Unknown});
  type_whole("B");
  EXPECT_EQ(next_key(), Key::of('B'));

  // The rest comes in a later read, after longer than the default wait: with
  // a longer wait set it completes the key.
  terminal.set_escape_wait(60s);
  const struct {
    std::string first, rest;
    Key key;
  } splits[] = {
      {"\x1b", "[B", Key{KeyKind::Down}},
      {"\x1b[", "B", Key{KeyKind::Down}},
      {"\x1bO", "A", Key{KeyKind::Up}},
      {"\x1b[3", "~", Key{KeyKind::Delete}},
  };
  for (const auto& split : splits) {
    type_whole(split.first);
    auto reading = start_reading();
    ASSERT_TRUE(wait_until([&] { return waiting_input(pty) == 0; })) << "the first piece is read";
    std::this_thread::sleep_for(100ms);  // twice the default wait
    pty.type(split.rest);
    ASSERT_EQ(key_read(reading), split.key) << ::testing::PrintToString(split.first + split.rest);
  }
}

TEST_F(OnPty, ASignalThatEndsTheProcessFirstPutsTheTerminalBack) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const pid_t child = ask_in_child(pty);
    pty.wait_for("Pick");
    ASSERT_TRUE(wait_until([&] { return !(pty.mode().c_lflag & ICANON); }));
    ::kill(child, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << "the signal's own action still ends it: " << status;
    pty.drain();
    EXPECT_TRUE(test::same_mode(pty.mode(), before)) << strsignal(sig);
    EXPECT_THAT(pty.output(), EndsWith("\x1b[?25h")) << "the cursor is shown again";
  }
}

TEST_F(OnPty, StoppedTheTerminalIsCookedResumedTheQuestionGoesOn) {
  const pid_t child = ask_in_child(pty);
  pty.wait_for("Pick");
  ASSERT_TRUE(wait_until([&] { return !(pty.mode().c_lflag & ICANON); }));
  ::kill(child, SIGTSTP);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
  ASSERT_TRUE(WIFSTOPPED(status)) << status;
  pty.drain();
  EXPECT_TRUE(test::same_mode(pty.mode(), before)) << "a stopped question leaves the shell a normal terminal";
  EXPECT_THAT(pty.output(), EndsWith("\x1b[?25h"));

  const std::size_t drawn = pty.output().size();
  ::kill(child, SIGCONT);
  EXPECT_TRUE(wait_until([&] { return !(pty.mode().c_lflag & ICANON); })) << "raw again after SIGCONT";
  pty.wait_for("Pick");
  EXPECT_GT(pty.output().size(), drawn) << "the question is drawn afresh";
  pty.type(kDown);
  pty.type("\r");
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  pty.drain();
  EXPECT_TRUE(test::same_mode(pty.mode(), before));
  EXPECT_EQ(test::count_of(pty.output(), "\x1b[?25l"), test::count_of(pty.output(), "\x1b[?25h"));
}

}  // namespace
}  // namespace rux::cli::term
