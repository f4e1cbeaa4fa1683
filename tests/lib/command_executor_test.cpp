/*
 * Runs real programs and scripts through the executor and checks what comes back: captured output,
 * exit status or signal, and an IoError when a program cannot be started at all. Small shell
 * scripts serve as probes, and temporary folders and scoped environment changes keep the cases
 * apart. The later tests check lifetimes: this test binary is started again as a helper, the
 * helper starts a waiting script, and the helper is then killed. The files "child", "go" and
 * "went" in a shared folder carry the signals between the test and that script.
 */
#include "lib/system/command_executor.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"
#include "support/test_env.hpp"

extern char** environ;

namespace rux {
namespace {

namespace fs = std::filesystem;

/// A program that prints its argument count, then each argument in brackets.
fs::path write_args_program(const test::TempDir& dir) {
  fs::path path = dir / "show-args";
  // The count comes first so that no arguments ("0") and one empty argument ("1", then "[]") give
  // different output.
  test::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$#\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

/// Points the process's standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) {
    // Text still buffered belongs to the old output; without this flush it would end up in the
    // file.
    std::fflush(stdout);
    // The duplicate keeps the original output open while descriptor 1 points at the file, so that
    // the destructor can put it back.
    saved_ = ::dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    // Flushing before the switch sends the text buffered during this object's life to the file and
    // not to the restored output.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
  // Owned descriptor for the original standard output, closed by the destructor.
  int saved_;
};

TEST(CommandExecutor, EmptyArgumentListStartsProgramWithoutArguments) {
  test::TempDir dir;
  auto program = write_args_program(dir);
  DefaultExecutor executor;
  auto output = executor.execute(program.string(), {});
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.out, "0\n");
  EXPECT_EQ(output.err, "");
}

TEST(CommandExecutor, EachArgumentReachesTheProgramByteForByte) {
  test::TempDir dir;
  auto program = write_args_program(dir);
  DefaultExecutor executor;
  // A shell parsing these again would split the words, expand the variable and the star, run id
  // and drop the empty string. The leading 6 in the output shows that the empty one still counts.
  std::vector<std::string> args = {"two words", "\"quoted\" 'single'", "$HOME `id` $(id)", "", "*", "a\nb"};
  auto output = executor.execute(program.string(), args);
  EXPECT_EQ(output.out, "6\n[two words]\n[\"quoted\" 'single']\n[$HOME `id` $(id)]\n[]\n[*]\n[a\nb]\n");
}

TEST(CommandExecutor, BareNameIsLookedUpInPath) {
  test::TempDir dir;
  write_args_program(dir);
  test::ScopedEnv path("PATH", dir.path().string() + ":" + std::getenv("PATH"));
  auto output = execute_command("show-args", {"x"});
  EXPECT_EQ(output.out, "1\n[x]\n");
}

TEST(CommandExecutor, NonZeroExitAndSignalAreResultsNotFailures) {
  DefaultExecutor executor;
  auto exited = executor.execute("sh", {"-c", "echo out; echo err >&2; exit 5"});
  EXPECT_FALSE(exited.status.success());
  EXPECT_EQ(exited.status.code, 5);
  EXPECT_EQ(exited.status.describe(), "exit status: 5");
  EXPECT_EQ(exited.out, "out\n");
  EXPECT_EQ(exited.err, "err\n");

  // The shell kills itself, so it has a signal but no exit code, and the call still returns a
  // result instead of throwing.
  auto killed = executor.execute("sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.status.success());
  EXPECT_FALSE(killed.status.code.has_value());
  EXPECT_EQ(killed.status.signal, 9);
  EXPECT_EQ(killed.status.describe(), "signal: 9 (SIGKILL)");
}

TEST(CommandExecutor, CapturedChildReadsNullDevice) {
  DefaultExecutor executor;
  // Without arguments cat copies its standard input until end of file. The null device ends at
  // once, whereas an inherited terminal would leave this call waiting.
  auto output = executor.execute("cat", {});
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.out, "");
}

TEST(CommandExecutor, MissingProgramIsFailure) {
  DefaultExecutor executor;
  try {
    executor.execute("rux-no-such-program", {});
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_THROW(executor.execute("/nonexistent/program", {}), IoError);
}

TEST(CommandExecutor, FileWithoutExecutePermissionIsFailure) {
  test::TempDir dir;
  test::write_file(dir / "plain", "#!/bin/sh\necho hi\n");
  fs::permissions(dir / "plain", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // The folder is the whole search path, so the file without execute permission is the sole match,
  // and the error must be "Permission denied" rather than "No such file".
  test::ScopedEnv path("PATH", dir.path().string());
  DefaultExecutor executor;
  try {
    executor.execute("plain", {});
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Permission denied (os error 13)");
  }
}

TEST(CommandExecutor, EnvironmentPairsApplyToTheChildOnly) {
  test::ScopedEnv existing("RUX_EXEC_TEST", "caller");
  DefaultExecutor executor;
  // The pairs are added to the inherited environment, as the unchanged HOME shows. For a name
  // given twice the later value wins, here "second".
  auto output = executor.execute_with_env(
      "sh", {"-c", "printf '%s|%s|%s' \"$RUX_EXEC_TEST\" \"$RUX_EXEC_OTHER\" \"$HOME\""},
      {{"RUX_EXEC_TEST", "first"}, {"RUX_EXEC_OTHER", "x y"}, {"RUX_EXEC_TEST", "second"}});
  EXPECT_EQ(output.out, "second|x y|" + std::string(std::getenv("HOME")));
  EXPECT_STREQ(std::getenv("RUX_EXEC_TEST"), "caller");
  EXPECT_EQ(std::getenv("RUX_EXEC_OTHER"), nullptr);
}

TEST(CommandExecutor, PathAmongThePairsIsUsedForTheLookup) {
  test::TempDir dir;
  write_args_program(dir);
  DefaultExecutor executor;
  // The folder is not in the caller's PATH, so this lookup fails; the success below can then come
  // only from the PATH in the pairs.
  EXPECT_THROW(executor.execute("show-args", {}), IoError);
  auto output = executor.execute_with_env("show-args", {"a"}, {{"PATH", dir.path().string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(output.out, "1\n[a]\n");
  auto direct = execute_command_direct_with_env("show-args", {"b"}, {{"PATH", dir.path().string()}});
  EXPECT_EQ(direct.out, "1\n[b]\n");
}

TEST(CommandExecutor, WorkingFolder) {
  test::TempDir dir;
  DefaultExecutor executor;
  auto output = executor.execute_with_dir("pwd", {}, dir.path());
  EXPECT_EQ(output.out, dir.path().string() + "\n");
  EXPECT_THROW(executor.execute_with_dir("pwd", {}, dir / "missing"), IoError);
  EXPECT_THROW(executor.run_script_from_string_with_dir("true", dir / "missing"), IoError);
  EXPECT_THROW(executor.run_script_from_string_streaming_with_dir("true", dir / "missing"), IoError);
}

TEST(CommandExecutor, LargeStandardErrorDoesNotStall) {
  // A pipe holds a limited amount, 64 KiB by default on Linux, and a writer blocks when it is
  // full. The script fills standard error before it writes "done", so reading standard output to
  // its end first would leave both sides waiting. The 70000 bytes at the end exceed one pipe's
  // capacity on the other stream too.
  DefaultExecutor executor;
  // About 6 MiB on standard error, a few bytes on standard output.
  auto output = executor.run_script_from_string(
      "head -c 6291456 /dev/zero | tr '\\0' 'e' >&2; echo done; head -c 70000 /dev/zero | tr '\\0' 'o'");
  EXPECT_TRUE(output.status.success());
  EXPECT_EQ(output.err.size(), 6291456u);
  EXPECT_EQ(output.out.size(), 5u + 70000u);
  EXPECT_EQ(output.out.substr(0, 5), "done\n");
}

TEST(CommandExecutor, ScriptOfSeveralLinesRunsInOneBash) {
  DefaultExecutor executor;
  // The sum needs a and b from the earlier lines, so it is 3 only if one shell runs them all. The
  // cut leaves the sum and the space after it, and the last line sets the exit status.
  auto output = executor.run_script_from_string("a=1\nb=2\necho $((a + b)) $BASH_VERSION | cut -c1-2\nexit 7\n");
  EXPECT_EQ(output.status.code, 7);
  EXPECT_EQ(output.out.substr(0, 2), "3 ");

  test::TempDir dir;
  auto in_dir = executor.run_script_from_string_with_dir("pwd; exit 0", dir.path());
  EXPECT_EQ(in_dir.out, dir.path().string() + "\n");
}

TEST(CommandExecutor, StreamingScriptSharesTheCallersOutput) {
  test::TempDir dir;
  DefaultExecutor executor;
  ExitStatus status;
  {
    // The inner block ends the redirection before the file is read and before later checks print
    // anything. The script's text reaches the file because it inherits descriptor 1.
    StdoutToFile redirect(dir / "stdout.txt");
    status = executor.run_script_from_string_streaming("echo streamed\nexit 3");
  }
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(test::read_file(dir / "stdout.txt"), "streamed\n");

  fs::create_directory(dir / "work");
  {
    StdoutToFile redirect(dir / "stdout2.txt");
    status = executor.run_script_from_string_streaming_with_dir("pwd", dir / "work");
  }
  EXPECT_TRUE(status.success());
  EXPECT_EQ(test::read_file(dir / "stdout2.txt"), (dir / "work").string() + "\n");
}

TEST(CommandExecutor, ScriptWithoutBashIsFailure) {
  test::TempDir dir;
  // The search path is one empty folder, so bash cannot be found, and both the streaming and the
  // captured form must report that by throwing.
  test::ScopedEnv path("PATH", dir.path().string());
  DefaultExecutor executor;
  EXPECT_THROW(executor.run_script_from_string_streaming("true"), IoError);
  EXPECT_THROW(executor.run_script_from_string("true"), IoError);
}

TEST(CommandExecutor, SpawnReturnsAtOnceAndRunsInTheFolder) {
  test::TempDir dir;
  DefaultExecutor executor;
  Child child = executor.spawn_with_dir("sh", {"-c", "pwd > where.txt; exit 4"}, dir.path());
  EXPECT_GT(child.id(), 0);
  ExitStatus status = child.wait();
  EXPECT_EQ(status.code, 4);
  // The system hands out an ended child's status once, so a second wait has to answer from the
  // remembered one.
  EXPECT_EQ(child.wait().code, 4);
  EXPECT_EQ(test::read_file(dir / "where.txt"), dir.path().string() + "\n");

  Child sleeper = executor.spawn_with_dir("sleep", {"30"}, dir.path());
  // An empty result means still running; the 30 second sleep leaves ample time to see that before
  // the kill.
  EXPECT_FALSE(sleeper.try_wait().has_value());
  sleeper.kill();
  EXPECT_EQ(sleeper.wait().signal, 9);
  EXPECT_THROW(executor.spawn_with_dir("true", {}, dir / "missing"), IoError);
}

TEST(CommandExecutor, UsableFromSeveralThreads) {
  std::vector<std::thread> threads;
  // Sized before the threads start, so the strings stay put and each thread appends to its own
  // slot without a lock.
  std::vector<std::string> outputs(6);
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      DefaultExecutor executor;
      for (int round = 0; round < 5; ++round) {
        // The argument after the script text becomes $0, which makes the index $1.
        outputs[i] += executor.execute("sh", {"-c", "printf %s \"$1\"", "sh", std::to_string(i)}).out;
      }
    });
  }
  for (auto& t : threads) t.join();
  // Five rounds give five copies of the thread's own digit, such as "33333" for index 3. Adding to
  // '0' works because the indexes stay below 10.
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::string(5, static_cast<char>('0' + i)));
}

// --- programs end with the process that started them ------------------------

/// Waits up to `seconds` for `ready`, checking every 50 ms.
bool eventually(const std::function<bool()>& ready, int seconds) {
  // The steady clock is unaffected by changes to the system time, so the wait keeps its length.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ready()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look catches a condition that became true during the final sleep.
  return ready();
}

/// A shell script that leaves its process id in "{dir}/child", then waits
/// (at most a minute) for "{dir}/go" and, once it is there, writes
/// "{dir}/went".
std::string waiting_script(const fs::path& dir) {
  // Single quotes keep spaces and dollar signs in the path literal for the shell; the path itself
  // must not contain a single quote.
  const std::string d = "'" + dir.string() + "'";
  // The id is written under another name and then moved, so whoever sees "child" can read a
  // complete number. The loop makes at most 1200 rounds of 0.05 s, which is 60 s. Without "go" at
  // the end, "went" is not written.
  return "echo $$ > " + d + "/child.part && mv " + d + "/child.part " + d + "/child\ni=0\nwhile [ ! -e " + d +
         "/go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n[ -e " + d + "/go ] && echo on > " + d +
         "/went\n";
}

/// Whether the shell (sh or bash) `pid` still runs (a zombie, ended and not yet reaped,
/// does not).
bool shell_alive(pid_t pid) {
  // "pid (name) state ..."; a process that ends while it is read is gone
  // (the read fails with ESRCH).
  const UniqueFd file(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return false;
  char buffer[1024];
  const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
  if (n <= 0) return false;
  const std::string stat(buffer, static_cast<std::size_t>(n));
  // The name in parentheses may itself contain parentheses, so the last one marks where the fixed
  // fields begin.
  const auto close = stat.rfind(')');
  // Checking the name keeps an unrelated program that has been given the same id from counting as
  // the shell.
  const bool shell = stat.find("(sh)") != std::string::npos || stat.find("(bash)") != std::string::npos;
  if (close == std::string::npos || !shell) return false;
  char state = 0;
  // From "123 (sh) S 1" the rest is " S 1"; the extraction skips the space and yields 'S'.
  std::istringstream(stat.substr(close + 1)) >> state;
  return state != 'Z';
}

// Not a test of its own: the process that the tests below start and kill.
// It starts the waiting program the way RUX_EXECUTOR_HELPER_WAY names, on a
// worker thread, and waits to be killed.
TEST(ExecutorHelper, DISABLED_StartsAProgramAndWaitsToBeKilled) {
  const char* way_text = std::getenv("RUX_EXECUTOR_HELPER_WAY");
  const char* dir_text = std::getenv("RUX_EXECUTOR_HELPER_DIR");
  // A run that includes disabled tests but sets no helper variables ends here instead of sleeping
  // for minutes.
  if (!way_text || !dir_text) GTEST_SKIP() << "only started by the tests that kill it";
  const std::string way = way_text;
  const fs::path dir = dir_text;
  // The start happens off the first thread on purpose: the tests check that the program's life
  // follows the whole process, whichever thread started it.
  std::thread worker([&] {
    DefaultExecutor executor;
    const std::string script = waiting_script(dir);
    if (way == "execute") {
      executor.execute("sh", {"-c", script});
    } else if (way == "streaming") {
      executor.run_script_from_string_streaming(script);
    } else if (way == "grandchild") {
      // The script runs in a shell that the started one started.
      executor.execute("sh", {"-c", "sh -c \"$1\" & wait", "sh", script});
    } else {
      // Any way not named above, such as "detached", takes the second call. Both return while the
      // script runs, so the sleep keeps this thread and its child object in place until the kill.
      Child child = way == "spawn" ? executor.spawn_with_dir("sh", {"-c", script}, dir)
                                   : executor.spawn_detached_with_dir("sh", {"-c", script}, dir);
      std::this_thread::sleep_for(std::chrono::minutes(2));
      child.kill();
    }
  });
  // Longer than the 60 s the killing test waits for the program to start, so the helper does not
  // end by itself first.
  std::this_thread::sleep_for(std::chrono::minutes(2));
  worker.detach();
}

/// This test program started as the helper above, the program started its
/// way; killed (SIGKILL) once the program runs. Returns the program's pid.
pid_t kill_helper_while_its_program_runs(const test::TempDir& dir, const std::string& way) {
  std::vector<std::string> env_text;
  // The helper runs its one case alone: no share of the cases, no results file.
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("GTEST_")) env_text.emplace_back(*e);
  }
  env_text.push_back("RUX_EXECUTOR_HELPER_WAY=" + way);
  env_text.push_back("RUX_EXECUTOR_HELPER_DIR=" + dir.path().string());
  std::vector<char*> envp;
  // Pointers are taken once env_text is complete, since a later insertion could move the strings
  // and leave them dangling.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  // Resolved here, in the test process, to get the path of this very binary.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=ExecutorHelper.DISABLED_StartsAProgramAndWaitsToBeKilled";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::vector<char*> argv{self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The helper's own test report goes to the null device and does not mix with this run's output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t helper = -1;
  const int rc = ::posix_spawn(&helper, self.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start the helper: " << rc;
    return -1;
  }
  // The outcome is stored first so that the helper is killed and reaped on both paths, and a
  // failed start leaves no process behind.
  const bool started = eventually([&] { return fs::exists(dir / "child"); }, 60);
  ::kill(helper, SIGKILL);
  int status = 0;
  ::waitpid(helper, &status, 0);
  if (!started) {
    ADD_FAILURE() << way << ": the program never started";
    return -1;
  }
  return static_cast<pid_t>(std::stol(test::read_file(dir / "child")));
}

// kill -9 of rux while a program it started runs: the program ends with it,
// whichever way it was started, although the thread that started it is not
// the process's first, and so does a program that program started.
TEST(CommandExecutor, ProgramsEndWhenTheProcessThatStartedThemIsKilled) {
  for (const std::string way : {"execute", "streaming", "spawn", "grandchild"}) {
    test::TempDir dir;
    const pid_t program = kill_helper_while_its_program_runs(dir, way);
    // The failure has already been recorded, so the remaining ways still get their turn.
    if (program <= 0) continue;
    // The 20 s limit is well below the script's own 60 s, so a script that merely gives up waiting
    // does not pass for one that was ended.
    EXPECT_TRUE(eventually([&] { return !shell_alive(program); }, 20)) << way << ": the program still runs";
    if (shell_alive(program)) ::kill(program, SIGKILL);
    test::write_file(dir / "go", "");
    EXPECT_FALSE(fs::exists(dir / "went")) << way;
  }
}

// The programs the window starts for the user (a file manager, a terminal)
// go on after rux ends.
TEST(CommandExecutor, ADetachedProgramGoesOnWhenTheProcessThatStartedItIsKilled) {
  test::TempDir dir;
  const pid_t program = kill_helper_while_its_program_runs(dir, "detached");
  ASSERT_GT(program, 0);
  // The helper is dead by now, so "went" can appear only if the script outlived it.
  test::write_file(dir / "go", "");
  EXPECT_TRUE(eventually([&] { return fs::exists(dir / "went"); }, 30));
  // Waiting for the shell to end keeps it from still using the folder when that is removed.
  EXPECT_TRUE(eventually([&] { return !shell_alive(program); }, 30));
}

// A program started on a thread that ends while the program runs (the
// window's tasks, the wizard's side checks) goes on to its end.
TEST(CommandExecutor, ASpawnedProgramGoesOnWhenTheThreadThatStartedItEnds) {
  test::TempDir dir;
  // Filled on the starter thread but owned out here, so the child object outlives that thread.
  std::optional<Child> child;
  std::thread starter([&] {
    child.emplace(DefaultExecutor().spawn_with_dir("sh", {"-c", waiting_script(dir.path())}, dir.path()));
  });
  // The join comes before "go" is written, so the script is certainly still waiting when its
  // starting thread ends.
  starter.join();
  ASSERT_TRUE(child.has_value());
  ASSERT_TRUE(eventually([&] { return fs::exists(dir / "child"); }, 60));
  test::write_file(dir / "go", "");
  // With "go" present the script's last command succeeds, hence status 0; a script ended along
  // with the thread would report a signal.
  EXPECT_EQ(child->wait().describe(), "exit status: 0");
  EXPECT_TRUE(fs::exists(dir / "went"));
}

TEST(ProcessEnvironment, ChildrenStartedAfterAChangeSeeIt) {
  test::ScopedEnv restore("RUX_PROCESS_ENV_TEST", std::nullopt);
  set_process_env("RUX_PROCESS_ENV_TEST", "v1");
  EXPECT_EQ(get_process_env("RUX_PROCESS_ENV_TEST"), "v1");
  EXPECT_EQ(execute_command("sh", {"-c", "printf %s \"$RUX_PROCESS_ENV_TEST\""}).out, "v1");
  unset_process_env("RUX_PROCESS_ENV_TEST");
  EXPECT_EQ(get_process_env("RUX_PROCESS_ENV_TEST"), std::nullopt);
  // The form ${NAME-unset} gives the fallback for a missing variable but not for an empty one, so
  // this tells removal from clearing.
  EXPECT_EQ(execute_command("sh", {"-c", "printf %s \"${RUX_PROCESS_ENV_TEST-unset}\""}).out, "unset");
}

}  // namespace
}  // namespace rux
