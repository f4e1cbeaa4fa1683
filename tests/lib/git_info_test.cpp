#include "lib/registry/git_info.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;

fs::path make_program(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  fs::path path = dir / name;
  test::write_file(path, "#!/bin/sh\n" + body);
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::string real_git() {
  auto result = test::run_process({"sh", "-c", "command -v git"});
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

TEST(GetGitPath, ReportsTheAbsolutePathOnPath) {
  test::LogCapture logs;
  std::string expected = real_git();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(get_git_path(), expected);
  EXPECT_TRUE(logs.contains("Found git: " + expected, log::Level::Info));
}

// The lines that say where git was found are rux's own: in the language chosen.
TEST(GetGitPath, SaysWhereGitWasFoundInTheLanguageChosen) {
  test::ScopedLocale chinese("cn");
  const std::string expected = real_git();
  {
    test::LogCapture logs;
    EXPECT_EQ(get_git_path(), expected);
    EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"找到 git：" + expected});
  }
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink(expected, dir / "bin/git");
  test::ScopedEnv path("PATH", (dir / "bin").string());
  test::LogCapture logs;
  EXPECT_EQ(get_git_path(), "git");
  EXPECT_EQ(logs.messages(log::Level::Info), std::vector<std::string>{"通过直接执行找到了 git（后备方式）"});
}

TEST(GetGitPath, FallsBackToTheBareNameWhenTheShellLookupCannotRun) {
  test::TempDir dir;
  // PATH holds git but no sh.
  fs::create_directories(dir / "bin");
  fs::create_symlink(real_git(), dir / "bin/git");
  test::ScopedEnv path("PATH", (dir / "bin").string());
  test::LogCapture logs;
  EXPECT_EQ(get_git_path(), "git");
  EXPECT_TRUE(logs.contains("Found git via direct execution fallback", log::Level::Info));
  EXPECT_TRUE(logs.contains("failed to execute command -v git: No such file or directory (os error 2)",
                            log::Level::Debug));
}

TEST(GetGitPath, FailsWithoutAWorkingGit) {
  test::TempDir dir;
  fs::create_directories(dir / "bin");
  fs::create_symlink("/bin/sh", dir / "bin/sh");
  test::ScopedEnv path("PATH", (dir / "bin").string());
  try {
    get_git_path();
    FAIL() << "expected an error";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "git not found: not installed or not in PATH");
  }
  // A program named git that is not git is not taken either.
  make_program(dir / "bin", "git", "echo hello\n");
  EXPECT_THROW(get_git_path(), Error);
}

TEST(VerifyGit, NeedsStatusZeroAndTheVersionTextOnStandardOutput) {
  test::TempDir dir;
  DefaultExecutor executor;
  EXPECT_TRUE(verify_git(executor, real_git()));
  EXPECT_TRUE(verify_git(executor, make_program(dir / "a", "git", "echo 'git version 9.9'\n").string()));
  EXPECT_FALSE(verify_git(executor, make_program(dir / "b", "git", "echo hello\n").string()));
  EXPECT_FALSE(verify_git(executor, make_program(dir / "c", "git", "echo 'git version 9.9'; exit 1\n").string()));
  EXPECT_FALSE(verify_git(executor, make_program(dir / "d", "git", "echo 'git version 9.9' >&2\n").string()));
  EXPECT_FALSE(verify_git(executor, (dir / "missing/git").string()));
}

}  // namespace
}  // namespace rux
