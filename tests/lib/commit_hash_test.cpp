/*
 * Builds real repositories with the git program and compares get_commit_hash with the first seven
 * characters of the ids that git reports. Two commits with different ids let a test tell which one
 * was found while the repository's layout changes around them. Failures must arrive as
 * GitInfoError.
 */
#include "lib/framework/commit_hash.hpp"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;

std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto result = test::run_process(args);
  // A failed git command is recorded here but does not stop the caller.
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

TEST(GetCommitHash, BranchDetachedPackedAndLinkedWorkingTree) {
  test::HermeticHome home;
  auto [first, second] = make_repository(home / "repo");
  EXPECT_EQ(get_commit_hash((home / "repo").string()), second.substr(0, 7));

  // HEAD now holds the commit id itself instead of a branch name, so the older commit must be
  // reported.
  git(home / "repo", {"checkout", "-q", "--detach", first});
  EXPECT_EQ(get_commit_hash((home / "repo").string()), first.substr(0, 7));

  git(home / "repo", {"checkout", "-q", "master"});
  git(home / "repo", {"pack-refs", "--all", "--prune"});
  // With the branch's own file gone, the next lookup has to find the id in packed-refs.
  ASSERT_FALSE(fs::exists(home / "repo/.git/refs/heads/master"));
  EXPECT_EQ(get_commit_hash((home / "repo").string()), second.substr(0, 7));

  git(home / "repo", {"worktree", "add", "-q", "-b", "side", (home / "wt").string(), first});
  // In a linked working tree .git is a text file naming the real git folder, so the lookup must
  // follow it and find the side branch at the first commit.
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
  // The parent is a repository, but the lookup does not climb from a subfolder to it.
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
  // HEAD names a branch here, but no commit has created it yet, so the error is about the
  // reference and not about a missing repository.
  git(home / "empty", {"init", "-q"});
  try {
    get_commit_hash((home / "empty").string());
    FAIL() << "expected an error";
  } catch (const GitInfoError& e) {
    EXPECT_STREQ(e.what(), "reference 'refs/heads/master' not found");
  }
}

}  // namespace
}  // namespace rux
