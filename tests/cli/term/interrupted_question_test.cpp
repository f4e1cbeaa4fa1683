// Ctrl-C typed at an open question of a run that cleans up after an
// interruption: the terminal is put back first, then the clean-up runs, and
// the process ends by the signal; the line that says so starts below the
// question. The run is a child process with the pseudo-terminal as its
// controlling terminal, so the typed Ctrl-C is the terminal's own signal.

#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/term/terminal.hpp"
#include "cli/term/widgets.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "support/pty.hpp"
#include "support/test_env.hpp"

namespace rux::cli::term {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(InterruptedQuestion, CtrlCPutsTheTerminalBackThenCleansUpThenTheSignalEndsTheRun) {
  test::ScopedEnv term{"TERM", "xterm-256color"};
  test::ScopedEnv no_colour{"NO_COLOR", std::nullopt};
  test::TempDir dir;
  test::Pty pty{12, 70};
  const termios cooked = pty.mode();
  const fs::path folder = dir / "unfinished";
  const fs::path mode_at_clean_up = dir / "mode-at-clean-up";
  const pid_t child = ::fork();
  if (child == 0) {
    ::setsid();
    ::ioctl(pty.slave(), TIOCSCTTY, 0);
    log::add_route({log::fd_line_sink(pty.slave()), log::Level::Info, {}});
    interrupt::install_handlers();
    test::write_file(folder / "file", "x");
    new interrupt::CleanupPath(folder);
    new interrupt::OnInterrupt([&] {
      termios now{};
      ::tcgetattr(pty.slave(), &now);
      test::write_file(mode_at_clean_up, test::same_mode(now, cooked) ? "cooked" : "raw");
    });
    try {
      const Terminal terminal = Terminal::open(TerminalFds{pty.slave(), pty.slave(), pty.slave()});
      ask_select(terminal, colorful_theme(), "Pick", {"first", "second", "the last option"});
    } catch (...) {
    }
    std::_Exit(100);  // not reached: Ctrl-C ends the run
  }
  pty.wait_for("the last option");
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while ((pty.mode().c_lflag & ICANON) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_FALSE(pty.mode().c_lflag & ICANON) << "the question never put the terminal into raw mode";
  pty.type("\x03");
  int status = 0;
  pid_t waited = 0;
  while ((waited = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (waited != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "Ctrl-C did not end the run; the terminal showed: " << pty.output();
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "ended by SIGINT itself: " << status;
  EXPECT_EQ(test::read_file(mode_at_clean_up), "cooked") << "the terminal was put back before the clean-up";
  EXPECT_FALSE(fs::exists(folder)) << "the clean-up ran before the process ended";
  EXPECT_TRUE(test::same_mode(pty.mode(), cooked));

  const std::string shown = pty.wait_for("Interrupted by SIGINT; removing what was not finished");
  const std::size_t option = shown.rfind("the last option");
  const std::size_t interrupted = shown.find("Interrupted by SIGINT");
  ASSERT_LT(option, interrupted);
  const std::string between = shown.substr(option, interrupted - option);
  EXPECT_NE(between.find("\r\n"), std::string::npos)
      << "the line that says why starts below the question: " << ::testing::PrintToString(between);
  const std::size_t line_start = shown.rfind('\n', interrupted);
  ASSERT_NE(line_start, std::string::npos);
  EXPECT_EQ(shown.substr(line_start, interrupted - line_start).find("the last option"), std::string::npos);
}

}  // namespace
}  // namespace rux::cli::term
