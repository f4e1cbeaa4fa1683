#include "lib/system/command_executor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;

/// A program that prints its argument count, then each argument in brackets.
fs::path write_args_program(const test::TempDir& dir) {
  fs::path path = dir / "show-args";
  test::write_file(path, "#!/bin/sh\nprintf '%s\\n' \"$#\"\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

/// Points the process's standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const fs::path& path) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 1);
    ::close(fd);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }

 private:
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

  auto killed = executor.execute("sh", {"-c", "kill -9 $$"});
  EXPECT_FALSE(killed.status.success());
  EXPECT_FALSE(killed.status.code.has_value());
  EXPECT_EQ(killed.status.signal, 9);
  EXPECT_EQ(killed.status.describe(), "signal: 9 (SIGKILL)");
}

TEST(CommandExecutor, CapturedChildReadsNullDevice) {
  DefaultExecutor executor;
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
  EXPECT_EQ(child.wait().code, 4);
  EXPECT_EQ(test::read_file(dir / "where.txt"), dir.path().string() + "\n");

  Child sleeper = executor.spawn_with_dir("sleep", {"30"}, dir.path());
  EXPECT_FALSE(sleeper.try_wait().has_value());
  sleeper.kill();
  EXPECT_EQ(sleeper.wait().signal, 9);
  EXPECT_THROW(executor.spawn_with_dir("true", {}, dir / "missing"), IoError);
}

TEST(CommandExecutor, UsableFromSeveralThreads) {
  std::vector<std::thread> threads;
  std::vector<std::string> outputs(6);
  for (size_t i = 0; i < outputs.size(); ++i) {
    threads.emplace_back([i, &outputs] {
      DefaultExecutor executor;
      for (int round = 0; round < 5; ++round) {
        outputs[i] += executor.execute("sh", {"-c", "printf %s \"$1\"", "sh", std::to_string(i)}).out;
      }
    });
  }
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < outputs.size(); ++i) EXPECT_EQ(outputs[i], std::string(5, static_cast<char>('0' + i)));
}

TEST(ProcessEnvironment, ChildrenStartedAfterAChangeSeeIt) {
  test::ScopedEnv restore("RUX_PROCESS_ENV_TEST", std::nullopt);
  set_process_env("RUX_PROCESS_ENV_TEST", "v1");
  EXPECT_EQ(get_process_env("RUX_PROCESS_ENV_TEST"), "v1");
  EXPECT_EQ(execute_command("sh", {"-c", "printf %s \"$RUX_PROCESS_ENV_TEST\""}).out, "v1");
  unset_process_env("RUX_PROCESS_ENV_TEST");
  EXPECT_EQ(get_process_env("RUX_PROCESS_ENV_TEST"), std::nullopt);
  EXPECT_EQ(execute_command("sh", {"-c", "printf %s \"${RUX_PROCESS_ENV_TEST-unset}\""}).out, "unset");
}

}  // namespace
}  // namespace rux
