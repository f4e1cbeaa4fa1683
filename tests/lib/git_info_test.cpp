#include "lib/registry/git_info.hpp"

#include <sys/stat.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto result = test::run_process(args);
  EXPECT_EQ(result.status, 0) << result.err;
  while (!result.out.empty() && (result.out.back() == '\n')) result.out.pop_back();
  return result.out;
}

/// A repository with two commits on master; returns the two commit ids.
std::pair<std::string, std::string> make_repository(const fs::path& dir) {
  fs::create_directories(dir);
  git(dir, {"init", "-q"});
  test::write_file(dir / "a.txt", "one");
  git(dir, {"add", "a.txt"});
  git(dir, {"commit", "-q", "-m", "first"});
  std::string first = git(dir, {"rev-parse", "HEAD"});
  test::write_file(dir / "a.txt", "two");
  git(dir, {"commit", "-q", "-am", "second"});
  return {first, git(dir, {"rev-parse", "HEAD"})};
}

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

TEST(GetCommitHash, BranchDetachedPackedAndLinkedWorkingTree) {
  test::HermeticHome home;
  auto [first, second] = make_repository(home / "repo");
  EXPECT_EQ(get_commit_hash((home / "repo").string()), second.substr(0, 7));

  git(home / "repo", {"checkout", "-q", "--detach", first});
  EXPECT_EQ(get_commit_hash((home / "repo").string()), first.substr(0, 7));

  git(home / "repo", {"checkout", "-q", "master"});
  git(home / "repo", {"pack-refs", "--all", "--prune"});
  ASSERT_FALSE(fs::exists(home / "repo/.git/refs/heads/master"));
  EXPECT_EQ(get_commit_hash((home / "repo").string()), second.substr(0, 7));

  git(home / "repo", {"worktree", "add", "-q", "-b", "side", (home / "wt").string(), first});
  ASSERT_TRUE(fs::is_regular_file(home / "wt/.git"));
  EXPECT_EQ(get_commit_hash((home / "wt").string()), first.substr(0, 7));

  // A git folder itself, and a bare clone.
  EXPECT_EQ(get_commit_hash((home / "repo/.git").string()), second.substr(0, 7));
  test::run_process({"git", "clone", "-q", "--bare", (home / "repo").string(), (home / "bare.git").string()});
  EXPECT_EQ(get_commit_hash((home / "bare.git").string()), second.substr(0, 7));
}

TEST(GetCommitHash, FailsOutsideARepositoryAndOnAnUnbornBranch) {
  test::HermeticHome home;
  make_repository(home / "repo");
  fs::create_directories(home / "repo/sub");
  EXPECT_THROW(get_commit_hash((home / "repo/sub").string()), GitInfoError);
  fs::create_directories(home / "plain");
  try {
    get_commit_hash((home / "plain").string());
    FAIL() << "expected an error";
  } catch (const GitInfoError& e) {
    EXPECT_EQ(std::string(e.what()), "could not find repository at '" + (home / "plain").string() + "'");
  }
  EXPECT_THROW(get_commit_hash((home / "missing").string()), GitInfoError);

  fs::create_directories(home / "empty");
  git(home / "empty", {"init", "-q"});
  try {
    get_commit_hash((home / "empty").string());
    FAIL() << "expected an error";
  } catch (const GitInfoError& e) {
    EXPECT_STREQ(e.what(), "reference 'refs/heads/master' not found");
  }
}

TEST(GetGitPath, ReportsTheAbsolutePathOnPath) {
  test::LogCapture logs;
  std::string expected = real_git();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(get_git_path(), expected);
  EXPECT_TRUE(logs.contains("Found git: " + expected, log::Level::Info));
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
