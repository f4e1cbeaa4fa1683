// SIGINT and SIGTERM ending a process that registered unfinished paths and
// actions: each case runs in a child process (the handlers are the whole
// process's), which the test signals once it is ready.

#include "lib/fs/interrupt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fs/fs_io.hpp"
#include "lib/fs/tree.hpp"
#include "lib/base/logging.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

/// How a child ended, as `signalled_child` tells it.
std::string killed_by(int sig) { return "killed by signal " + std::to_string(sig); }
std::string exited_with(int code) { return "exited with " + std::to_string(code); }

/// Forks a child that runs `body` and then waits to be signalled (with 0,
/// the test sends no signal: `body` signals itself); returns how it ended
/// (`killed_by` a signal, or `exited_with` a status, which an exit with
/// 128 + signal stays), or "did not end in time".
std::string signalled_child(const std::function<void()>& body, int sig, const fs::path& ready) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    write_file(ready, "ready");
    for (int i = 0; i < 600; ++i) ::usleep(100 * 1000);  // a minute at most
    std::_Exit(0);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (sig != 0 && !fs::exists(ready) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (sig != 0) ::kill(pid, sig);
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFEXITED(status)) return exited_with(WEXITSTATUS(status));
      if (WIFSIGNALED(status)) return killed_by(WTERMSIG(status));
      return "ended in another way: " + std::to_string(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return "did not end in time";
}

/// The system call a thread of this process is blocked in now, as /proc
/// tells it; none while the thread runs.
std::optional<long> blocking_call(const std::string& thread_id) {
  std::ifstream syscall(fs::path("/proc/self/task") / thread_id / "syscall");
  long number = -1;
  if (syscall >> number && number >= 0) return number;  // "running" reads as no number
  return std::nullopt;
}

/// Whether a thread of this process other than the calling one is blocked
/// waiting for a lock now.
bool another_thread_waits_for_a_lock() {
  const std::string self = std::to_string(::gettid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string thread = it->path().filename().string();
    if (thread != self && blocking_call(thread) == SYS_futex) return true;
  }
  return false;
}

/// The messages of the " - DEBUG - " lines of a log file that start with `start`.
std::vector<std::string> debug_lines_starting(const fs::path& log_file, const std::string& start) {
  std::vector<std::string> out;
  std::istringstream lines(read_file(log_file));
  const std::string level = " - DEBUG - ";
  for (std::string line; std::getline(lines, line);) {
    const auto at = line.find(level);
    if (at != std::string::npos && line.compare(at + level.size(), start.size(), start) == 0)
      out.push_back(line.substr(at + level.size()));
  }
  return out;
}

class Interrupt : public ::testing::TestWithParam<int> {
 protected:
  test::TempDir dir_;
};

TEST_P(Interrupt, RemovesWhatIsUnfinishedAndRunsTheActions) {
  const int sig = GetParam();
  const fs::path folder = dir_ / "unpacked";
  const fs::path part = dir_ / ".rux-download-1-0.part";
  const fs::path finished = dir_ / "finished.tar.gz";
  const fs::path kept = dir_ / "kept";
  // A folder that was there and is filled in place, and one whose place
  // became a link to another folder.
  const fs::path filled = dir_ / "filled";
  const fs::path linked = dir_ / "linked";
  fs::create_directories(filled);
  write_file(dir_ / "elsewhere/mine", "mine");
  fs::create_directory_symlink(dir_ / "elsewhere", linked);
  struct stat filled_before {};
  ASSERT_EQ(::stat(filled.c_str(), &filled_before), 0);
  const std::string status = signalled_child(
      [&] {
        interrupt::install_handlers();
        interrupt::install_handlers();  // again: nothing more
        write_file(folder / "deep/inside/file", "x");
        write_file(part, "half");
        write_file(finished, "whole");
        write_file(kept, "mine");
        write_file(filled / ".git/objects/pack/half.pack", "half");
        write_file(filled / "README.md", "read me");
        // Leaked on purpose: the child ends by the signal.
        new interrupt::CleanupPath(filled, interrupt::Removal::Contents);
        new interrupt::CleanupPath(linked, interrupt::Removal::Contents);
        new interrupt::CleanupPath(folder);
        new interrupt::CleanupPath(part);
        auto* done = new interrupt::CleanupPath(finished);
        done->release();
        { interrupt::CleanupPath gone(kept); }
        new interrupt::OnInterrupt([&] { write_file(dir_ / "action-1", "ran"); });
        new interrupt::OnInterrupt([&] {
          write_file(dir_ / "action-2", fs::exists(dir_ / "action-1") ? "after" : "first");
          throw Error("an action that fails");
        });
        {
          interrupt::OnInterrupt dropped([&] { write_file(dir_ / "dropped", "ran"); });
        }
      },
      sig, dir_ / "ready");
  EXPECT_EQ(status, killed_by(sig));
  EXPECT_FALSE(fs::exists(folder)) << "a folder goes with its tree";
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(fs::exists(finished)) << "released: it was put into place";
  EXPECT_TRUE(fs::exists(kept)) << "a registration that ended removes nothing";
  struct stat filled_after {};
  ASSERT_EQ(::stat(filled.c_str(), &filled_after), 0) << "a folder filled in place stays";
  EXPECT_EQ(filled_after.st_ino, filled_before.st_ino);
  EXPECT_TRUE(fs::is_empty(filled)) << "emptied";
  EXPECT_TRUE(fs::is_symlink(linked)) << "a link in a filled folder's place is left alone";
  EXPECT_EQ(read_file(dir_ / "elsewhere/mine"), "mine");
  EXPECT_EQ(read_file(dir_ / "action-2"), "first") << "the latest action runs first";
  EXPECT_EQ(read_file(dir_ / "action-1"), "ran") << "a failing action does not stop the next";
  EXPECT_FALSE(fs::exists(dir_ / "dropped"));
}

// Work that still writes into a registered path is asked to stop, and
// nothing is removed until it has let go: what it wrote is all there when it
// stops (it takes that away itself, `.git` last), a path whose work claimed
// its end first is left as that work leaves it, and the other paths go only
// after both.
TEST_P(Interrupt, APathStillWrittenIntoIsRemovedOnlyOnceItsWriterLetGo) {
  const int sig = GetParam();
  const fs::path written = dir_ / "written";
  const fs::path finished = dir_ / "finished";
  const fs::path plain = dir_ / "plain";
  fs::create_directories(written);
  fs::create_directories(finished);
  const std::string status = signalled_child(
      [&] {
        interrupt::install_handlers();
        write_file(plain / "file", "x");
        new interrupt::CleanupPath(plain);  // leaked on purpose: the child ends by the signal
        std::stop_source writing, finishing;
        auto* open = new interrupt::CleanupPath(written, interrupt::Removal::Contents, writing);
        auto* done = new interrupt::CleanupPath(finished, interrupt::Removal::Contents, finishing);
        std::thread([&, open, writing] {
          write_file(written / ".git/HEAD", "ref: refs/heads/master\n");
          int files = 0;
          while (!writing.stop_requested()) write_file(written / ("file-" + std::to_string(files++)), "x");
          // Taking its time: nothing may be removed meanwhile.
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          bool intact = fs::exists(written / ".git/HEAD") && fs::exists(plain / "file");
          for (int i = 0; i < files; ++i) intact = intact && fs::exists(written / ("file-" + std::to_string(i)));
          write_file(dir_ / "intact", intact && files > 0 ? "yes" : "no");
          files::remove_contents(dir_.path(), "written", ".git");
          open->release();
          interrupt::hold_if_interrupted();
        }).detach();
        if (!done->finish()) std::_Exit(3);
        std::thread([&, done, finishing] {
          while (!finishing.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          write_file(finished / "complete", "yes");
          done->release();
        }).detach();
        while (!fs::exists(written / "file-0")) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      },
      sig, dir_ / "ready");
  EXPECT_EQ(status, killed_by(sig));
  EXPECT_EQ(read_file(dir_ / "intact"), "yes") << "nothing was removed while the work still wrote";
  EXPECT_TRUE(fs::is_directory(written) && fs::is_empty(written)) << "taken away by the work itself, and kept";
  EXPECT_EQ(read_file(finished / "complete"), "yes") << "a finished path is left as its work leaves it";
  EXPECT_FALSE(fs::exists(plain)) << "the other paths go once the writers let go";
}

// The signal comes after the folder exists but before the plain form could
// register it: the interruption waits for the registration, then removes it.
TEST_P(Interrupt, APathMadeAndRegisteredInOneStepIsRemovedWhenTheSignalComesMeanwhile) {
  const int sig = GetParam();
  const fs::path folder = dir_ / "made";
  const fs::path signalled = dir_ / "signalled";
  const std::string status = signalled_child(
      [&] {
        interrupt::install_handlers();
        new interrupt::CleanupPath(std::function<fs::path()>([&] {
          fs::create_directories(folder / "inside");
          ::raise(sig);  // the interruption's thread wakes now
          // and goes as far as it can: until it waits for the registration.
          bool waits = false;
          for (int i = 0; i < 6000 && !(waits = another_thread_waits_for_a_lock()); ++i) ::usleep(10 * 1000);
          write_file(signalled, waits ? "yes" : "the interruption never waited");
          return folder;
        }));
      },
      0, dir_ / "ready");
  EXPECT_EQ(status, killed_by(sig));
  EXPECT_EQ(fs::exists(signalled) ? read_file(signalled) : "<the process ended first>", "yes");
  EXPECT_FALSE(fs::exists(folder));
}

// The work the clean-up removes fails on the main thread, which ends the
// program while the clean-up still runs: the program waits, and ends with
// the interruption's status once everything is removed.
TEST_P(Interrupt, AProgramEndingMeanwhileWaitsForTheCleanUpAndItsStatus) {
  const int sig = GetParam();
  const fs::path folder = dir_ / "clone";
  const fs::path started = dir_ / "started";
  const fs::path holding = dir_ / "holding";
  const std::string status = signalled_child(
      [&] {
        interrupt::install_handlers();
        write_file(folder / "objects/pack/file", "x");
        new interrupt::CleanupPath(folder);
        new interrupt::OnInterrupt([&] {
          write_file(started, "yes");
          // A clean-up that lasts until the main thread went on to its end
          // and waits there (blocked, in no sleep of its own).
          const std::string main_thread = std::to_string(::getpid());
          for (int i = 0; i < 6000; ++i) {
            const auto call = blocking_call(main_thread);
            if (fs::exists(holding) && call && *call != SYS_nanosleep && *call != SYS_clock_nanosleep) break;
            ::usleep(10 * 1000);
          }
        });
        ::raise(sig);
        for (int i = 0; i < 6000 && !fs::exists(started); ++i) ::usleep(10 * 1000);
        write_file(holding, "yes");
        interrupt::hold_if_interrupted();  // what a front end does before it ends
        std::_Exit(1);
      },
      0, dir_ / "ready");
  EXPECT_EQ(status, killed_by(sig));
  EXPECT_TRUE(fs::exists(started));
  EXPECT_TRUE(fs::exists(holding));
  EXPECT_FALSE(fs::exists(folder));
}

// A creation that fails registers nothing and leaves the registrations as
// they were: one made afterwards on another thread is the only path the
// interruption removes.
TEST(InterruptRegistration, AFailedCreationRegistersNothing) {
  test::TempDir dir;
  const fs::path later = dir / "later";
  const fs::path log_file = dir / "log";
  const std::string status = signalled_child(
      [&] {
        interrupt::install_handlers();
        UniqueFd log_fd(::open(log_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
        log::add_route({log::fd_line_sink(std::move(log_fd)), log::Level::Debug, {}});
        try {
          interrupt::CleanupPath failed(std::function<fs::path()>([]() -> fs::path { throw Error("no room"); }));
          write_file(dir / "failure", "<no failure>");
        } catch (const Error& e) {
          write_file(dir / "failure", e.what());
        }
        std::thread([&] {
          write_file(later / "file", "x");
          new interrupt::CleanupPath(later);  // leaked on purpose: the child ends by the signal
        }).join();
      },
      SIGTERM, dir / "ready");
  EXPECT_EQ(status, killed_by(SIGTERM)) << "registrations go on after the failure";
  EXPECT_EQ(read_file(dir / "failure"), "no room");
  EXPECT_FALSE(fs::exists(later));
  EXPECT_EQ(debug_lines_starting(log_file, "Removing "), std::vector<std::string>{"Removing " + later.string()})
      << read_file(log_file);
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& test_info) { return test_info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST(InterruptIgnored, ASignalTheProcessIgnoresStaysIgnored) {
  test::TempDir dir;
  const fs::path folder = dir / "unpacked";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGINT, SIG_IGN);
    interrupt::install_handlers();
    write_file(folder / "file", "x");
    new interrupt::CleanupPath(folder);
    ::raise(SIGINT);
    std::_Exit(fs::exists(folder) ? 7 : 8);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7) << "a run under nohup or in the background keeps going";
}

}  // namespace
}  // namespace rux
