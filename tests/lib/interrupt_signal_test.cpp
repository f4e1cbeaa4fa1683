// How an interrupted process ends: the programs it runs are ended first,
// with what they started, then its clean-up runs, then the process ends by
// the signal itself, so the shell that started it sees the signal. Each case
// runs in a child process (the handlers are the whole process's).

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/fs/interrupt.hpp"
#include "lib/system/command_executor.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool wait_for_file(const fs::path& path, std::chrono::seconds within = 60s) {
  const auto deadline = std::chrono::steady_clock::now() + test::patient(within);
  while (!fs::exists(path) || fs::file_size(path) == 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// Whether the process is gone (or only waits to be reaped).
bool process_gone(pid_t pid) {
  std::error_code ec;
  const std::string stat = fs::exists(fs::path("/proc") / std::to_string(pid) / "stat", ec)
                               ? test::read_file(fs::path("/proc") / std::to_string(pid) / "stat")
                               : std::string();
  if (stat.empty()) return true;
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

#ifdef SYS_pause
constexpr long kPauseCall = SYS_pause;
#else
constexpr long kPauseCall = SYS_rt_sigsuspend;
#endif

/// Whether the thread of this process waits in the system call `number`.
bool thread_waits_in(pid_t tid, long number, long or_number = -1) {
  std::error_code ec;
  const fs::path file = fs::path("/proc/self/task") / std::to_string(tid) / "syscall";
  if (!fs::exists(file, ec)) return false;
  const std::string text = test::read_file(file);
  return !text.empty() && text.rfind("running", 0) != 0 &&
         (std::atol(text.c_str()) == number || std::atol(text.c_str()) == or_number);
}

/// The address of the lock word a thread of this process waits on in a
/// futex call now (the call's first argument, as /proc tells it); none when
/// it waits in no futex call.
std::optional<std::string> futex_word_of(pid_t tid) {
  std::error_code ec;
  const fs::path file = fs::path("/proc/self/task") / std::to_string(tid) / "syscall";
  if (!fs::exists(file, ec)) return std::nullopt;
  std::istringstream fields(test::read_file(file));
  long number = -1;
  std::string word;
  if (!(fields >> number >> word) || number != SYS_futex) return std::nullopt;
  return word;
}

/// Whether a process whose parent is this process exists (a zombie too).
bool a_child_of_ours_exists() {
  const std::string ours = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(it->path() / "stat");  // "pid (name) state ppid ..."
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state, parent;
    if (rest >> state >> parent && parent == ours) return true;
  }
  return false;
}

/// Waits (bounded) until `ready` holds; whether it did.
bool within_a_minute(const std::function<bool()>& ready) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

/// Waits (bounded) until `path` exists or `other` holds; true for the path.
bool file_before(const fs::path& path, const std::function<bool()>& other) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(path)) return true;
    if (other()) return false;
    std::this_thread::sleep_for(5ms);
  }
  return fs::exists(path);
}

/// Runs `body` in a child process and returns how that process ended.
int status_of_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    body();
    std::_Exit(0);
  }
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + 120s;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (waited != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  return status;
}

void kill_left_over(const fs::path& pid_file) {
  if (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) return;
  const pid_t left = std::stoi(test::read_file(pid_file));
  if (!process_gone(left)) ::kill(left, SIGKILL);
}

class EndedBySignal : public ::testing::TestWithParam<int> {
 protected:
  test::TempDir dir_;
};

TEST_P(EndedBySignal, TheProgramsItRunsEndFirstThenTheCleanUpThenTheSignalEndsIt) {
  const int sig = GetParam();
  const fs::path folder = dir_ / "unfinished";
  const fs::path program_pid = dir_ / "program.pid";
  const fs::path grandchild_pid = dir_ / "grandchild.pid";
  const fs::path program_ended = dir_ / "program-ended";
  const fs::path seen_at_clean_up = dir_ / "seen-at-clean-up";
  // The program hands its own work to a child of its own, as pip does.
  const std::string script = "trap 'echo ended > " + program_ended.string() + "; exit 3' INT TERM HUP QUIT; " +
                             "sleep 600 & echo $! > " + grandchild_pid.string() + "; echo $$ > " +
                             program_pid.string() + "; wait";
  const pid_t pid = ::fork();
  if (pid == 0) {
    rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    interrupt::install_handlers();
    test::write_file(folder / "deep/file", "x");
    new interrupt::CleanupPath(folder);
    new interrupt::OnInterrupt([=] {
      test::write_file(seen_at_clean_up, fs::exists(program_ended) ? "the program had ended" : "the program ran");
    });
    execute_command("bash", {"-c", script});
    interrupt::hold_if_interrupted();  // what a front end does before it ends
    std::_Exit(0);                     // not reached: the signal ends the process
  }
  ASSERT_TRUE(wait_for_file(program_pid)) << "the program never started";
  ASSERT_TRUE(wait_for_file(grandchild_pid));
  const pid_t grandchild = std::stoi(test::read_file(grandchild_pid));
  ::kill(pid, sig);  // this process alone, as `kill` from elsewhere sends it
  int status = 0;
  pid_t waited = 0;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while ((waited = ::waitpid(pid, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  if (waited != pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    FAIL() << "the interrupted process did not end";
  }
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig)
      << "ended by the signal itself, not by an exit status: " << status;
  EXPECT_EQ(test::read_file(seen_at_clean_up), "the program had ended");
  EXPECT_FALSE(fs::exists(folder));
  bool gone = false;
  for (const auto gone_by = std::chrono::steady_clock::now() + test::patient(60s);
       !(gone = process_gone(grandchild)) && std::chrono::steady_clock::now() < gone_by;) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "what the program started in its group goes too";
  // Nothing of a failed case outlives it.
  const pid_t program = std::stoi(test::read_file(program_pid));
  for (pid_t left : {program, grandchild})
    if (!process_gone(left)) ::kill(left, SIGKILL);
}

// A captured program runs in a process group of its own once an interruption
// is handled, led by the process rux started for it (which ends it when rux
// ends), so that the signal reaches it and what it starts; sudo stays in
// ours, as it may ask for a password on the terminal.
TEST(EndedBySignalGroups, ACapturedProgramLeadsAGroupOfItsOwnButSudoStaysInOurs) {
  test::TempDir dir;
  const std::string report = "#!/bin/sh\nset -- $(cat /proc/$$/stat | sed 's/.*) //'); echo \"$$ $3 $2\"\n";
  test::write_executable(dir / "bin" / "sudo", report);
  test::write_executable(dir / "bin" / "pip-like", report);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Before the handlers a program stays in our group, as Ctrl-C reaches only that one.
    const ProcessOutput before = execute_command((dir / "bin" / "pip-like").string(), {});
    interrupt::install_handlers();
    const ProcessOutput sudo = execute_command((dir / "bin" / "sudo").string(), {});
    const ProcessOutput other = execute_command((dir / "bin" / "pip-like").string(), {});
    // The report: the program's pid, its group and its parent's pid.
    auto field = [](const ProcessOutput& out, int n) {
      std::istringstream words(out.out);
      long value = 0;
      for (int i = 0; i <= n; ++i) words >> value;
      return static_cast<pid_t>(value);
    };
    auto group_of = [&](const ProcessOutput& out) { return field(out, 1); };
    auto parent_of = [&](const ProcessOutput& out) { return field(out, 2); };
    const pid_t ours = ::getpgrp();
    int code = 0;
    if (group_of(before) != ours) code |= 1;
    if (group_of(sudo) != ours) code |= 2;
    if (group_of(other) == ours || group_of(other) != parent_of(other)) code |= 4;
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status) & 1, 0) << "without the handlers the program shares our group";
  EXPECT_EQ(WEXITSTATUS(status) & 2, 0) << "sudo shares our group";
  EXPECT_EQ(WEXITSTATUS(status) & 4, 0) << "a captured program leads its own group";
}

// A program is started and registered in one step as an interruption sees
// it: one that comes while a program starts finds it registered and ends it,
// so no program runs unseen by it and outlives the process.
TEST(EndedBySignalStart, AProgramStartsAndIsRegisteredInOneStep) {
  test::TempDir dir;
  const fs::path program_pid = dir / "program.pid";
  const fs::path seen = dir / "seen";
  const std::string script = "echo $$ > " + program_pid.string() + "; exec sleep 600";
  const int status = status_of_child([&] {
    interrupt::install_handlers();
    const pid_t main_thread = ::gettid();
    std::atomic<bool> holding{false};
    std::atomic<pid_t> waiter{0};
    // Another thread registers a path while the program starts.
    std::thread other([&] {
      new interrupt::CleanupPath([&] {
        holding = true;
        // A third thread waits for the registrations' lock: the word it
        // waits on is the lock's.
        std::optional<std::string> lock_word;
        within_a_minute([&] { return waiter != 0 && (lock_word = futex_word_of(waiter)).has_value(); });
        // The main thread starts its program meanwhile: it may start only
        // once this registration is done, so it must come to wait on that
        // lock with no program of its own started.
        const bool waits = lock_word && within_a_minute([&] {
                             return a_child_of_ours_exists() || futex_word_of(main_thread) == lock_word;
                           });
        const char* what = !lock_word                 ? "the lock's waiter was never seen"
                           : a_child_of_ours_exists() ? "the program ran unregistered"
                           : waits                    ? "the program waited to start"
                                                      : "the main thread never waited";
        test::write_file(seen, what);
        return dir / "other";
      });
      ::kill(::getpid(), SIGTERM);
    });
    std::thread third([&] {
      if (!within_a_minute([&] { return holding.load(); })) return;
      waiter = ::gettid();
      new interrupt::CleanupPath(dir / "third");
    });
    third.detach();
    if (!within_a_minute([&] { return holding.load(); })) std::_Exit(3);
    execute_command("bash", {"-c", script});
    interrupt::hold_if_interrupted();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  EXPECT_EQ(test::read_file(seen), "the program waited to start");
  if (fs::exists(program_pid) && fs::file_size(program_pid) > 0) {
    const pid_t program = std::stoi(test::read_file(program_pid));
    bool gone = false;
    for (const auto gone_by = std::chrono::steady_clock::now() + test::patient(60s);
         !(gone = process_gone(program)) && std::chrono::steady_clock::now() < gone_by;) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "the program started went with the process";
  }
  kill_left_over(program_pid);
}

// Once an interruption has begun, nothing more is started: a program started
// then would not be ended by it and would outlive the process.
TEST(EndedBySignalStart, NothingStartsOnceAnInterruptionHasBegun) {
  test::TempDir dir;
  const fs::path began = dir / "began";
  const fs::path program_pid = dir / "program.pid";
  const fs::path seen = dir / "seen";
  const std::string script = "echo $$ > " + program_pid.string() + "; exec sleep 600";
  const int status = status_of_child([&] {
    interrupt::install_handlers();
    const pid_t main_thread = ::gettid();
    new interrupt::OnInterrupt([=] {
      test::write_file(began, "yes");
      const bool ran =
          file_before(program_pid, [&] { return thread_waits_in(main_thread, kPauseCall, SYS_rt_sigsuspend); });
      test::write_file(seen, ran ? "the program started" : "the program was held back");
    });
    ::kill(::getpid(), SIGINT);
    if (!within_a_minute([&] { return fs::exists(began); })) std::_Exit(3);
    execute_command("bash", {"-c", script});
    interrupt::hold_if_interrupted();
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(test::read_file(seen), "the program was held back");
  EXPECT_FALSE(fs::exists(program_pid));
  kill_left_over(program_pid);
}

// Once an interruption has begun, a path made and registered in one step
// is not made: a thread of its own (a check's probe folder) that made it
// after the interruption had taken its paths would leave it behind.
TEST(EndedBySignalStart, NothingIsMadeInOneStepOnceAnInterruptionHasBegun) {
  test::TempDir dir;
  const fs::path began = dir / "began";
  const fs::path probe = dir / "probe";
  const fs::path seen = dir / "seen";
  const int status = status_of_child([&] {
    interrupt::install_handlers();
    std::atomic<pid_t> checker{0};
    new interrupt::OnInterrupt([=, &checker] {
      test::write_file(began, "yes");
      const bool made = file_before(probe, [&] {
        const pid_t thread = checker.load();
        return thread != 0 && thread_waits_in(thread, kPauseCall, SYS_rt_sigsuspend);
      });
      test::write_file(seen, made ? "the probe was made" : "nothing was made");
    });
    std::thread([&] {
      checker = static_cast<pid_t>(::gettid());
      if (!within_a_minute([&] { return fs::exists(began); })) std::_Exit(3);
      interrupt::CleanupPath made([&] {
        fs::create_directory(probe);
        return probe;
      });
      for (;;) std::this_thread::sleep_for(10ms);
    }).detach();
    ::kill(::getpid(), SIGINT);
    for (;;) std::this_thread::sleep_for(10ms);
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(test::read_file(seen), "nothing was made");
  EXPECT_FALSE(fs::exists(probe));
}

/// The files named "step-*" in `folder`.
int steps_in(const fs::path& folder) {
  int count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("step-", 0) == 0) ++count;
  return count;
}

// The run's thread goes on writing for a while after the signal (a step
// between two stop points): nothing is removed and nothing put back before
// it has stopped, so the clean-up sees all it wrote and nothing is written
// after it. The unfinished path goes first, then the actions run.
TEST(StoppedWork, NothingIsTakenAwayBeforeTheRunsWorkHasStopped) {
  test::TempDir dir;
  const fs::path written = dir / "written";
  const fs::path unfinished = dir / "unfinished";
  const fs::path seen = dir / "seen";
  const int status = status_of_child([&] {
    interrupt::install_handlers();
    fs::create_directories(written);
    test::write_file(unfinished / "part", "x");
    interrupt::Work work;
    new interrupt::CleanupPath(unfinished);
    new interrupt::OnInterrupt([=] {
      test::write_file(seen, std::to_string(steps_in(written)) + (fs::exists(unfinished) ? " unfinished" : ""));
    });
    ::kill(::getpid(), SIGINT);
    // A step that writes for a while without a stop point.
    for (int step = 0; step < 30; ++step) {
      test::write_file(written / ("step-" + std::to_string(step)), "x");
      std::this_thread::sleep_for(10ms);
    }
    interrupt::hold_if_interrupted();
    test::write_file(written / "step-after", "x");  // never written: the thread stopped
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(steps_in(written), 30);
  EXPECT_EQ(test::read_file(seen), "30") << "the clean-up came once the work had stopped, after the unfinished path";
}

// A thread that waits for an answer (interrupt::Waiting) writes nothing
// meanwhile: the interruption goes on without waiting for it, and the
// answer that comes later is written nowhere.
TEST(StoppedWork, AThreadWaitingForAnAnswerIsNotWaitedFor) {
  test::TempDir dir;
  const fs::path seen = dir / "seen";
  const fs::path answered = dir / "answered";
  const int status = status_of_child([&] {
    interrupt::testing::set_writer_grace(std::chrono::hours(1));
    interrupt::install_handlers();
    interrupt::Work work;
    new interrupt::OnInterrupt([=] { test::write_file(seen, "taken away"); });
    {
      interrupt::Waiting waiting;
      ::kill(::getpid(), SIGINT);
      if (!within_a_minute([&] { return fs::exists(seen); })) std::_Exit(3);
    }
    test::write_file(answered, "x");
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_EQ(test::read_file(seen), "taken away");
  EXPECT_FALSE(fs::exists(answered));
}

// Work that does not stop within the interruption's patience: what it may
// still write into is neither removed nor put back; the process ends by
// the signal all the same.
TEST(StoppedWork, WorkThatDoesNotStopLeavesAllAsItIs) {
  test::TempDir dir;
  const fs::path unfinished = dir / "unfinished";
  const fs::path seen = dir / "seen";
  const int status = status_of_child([&] {
    interrupt::testing::set_writer_grace(300ms);
    interrupt::install_handlers();
    test::write_file(unfinished / "part", "x");
    interrupt::Work work;
    new interrupt::CleanupPath(unfinished);
    new interrupt::OnInterrupt([=] { test::write_file(seen, "taken away"); });
    ::kill(::getpid(), SIGINT);
    for (;;) std::this_thread::sleep_for(10ms);  // no stop point
  });
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << status;
  EXPECT_TRUE(fs::exists(unfinished / "part"));
  EXPECT_FALSE(fs::exists(seen));
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal, ::testing::Values(SIGINT, SIGTERM, SIGHUP, SIGQUIT),
                         [](const auto& signal) { return std::string(sigabbrev_np(signal.param)); });

}  // namespace
}  // namespace rux
