// Fetching over smart HTTP (protocol v2) from the loopback maker world's
// `git http-backend`; every result is checked by the real git.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/base/channel.hpp"
#include "lib/git/clone.hpp"
#include "lib/git/error.hpp"
#include "lib/git/remote.hpp"
#include "lib/git/repository.hpp"
#include "support/git_repo.hpp"
#include "support/maker_world.hpp"

namespace fs = std::filesystem;
using namespace rux::git;
using rux::test::git_ok;
using rux::test::run_git;

namespace {

class Fetch : public ::testing::Test {
 protected:
  rux::test::HermeticHome home;
  rux::test::MakerWorld world{{.framework = true}};
  rux::test::TempDir tmp;
  const nlohmann::json& repo_info() const { return world.framework().at("repos").at("ombrix/vesk-tarvik"); }
  std::string commit(const std::string& key) const { return repo_info().at("commits").at(key).get<std::string>(); }

  Repository clone_fetch(const fs::path& dest, std::vector<std::string> refspecs, std::optional<int> depth) {
    Repository repo = Repository::init(dest, false);
    add_remote(repo, "origin", world.repo_url());
    FetchOptions options;
    options.depth = depth;
    options.extra_refspecs = std::move(refspecs);
    fetch_for_clone(repo, options);
    return repo;
  }

  /// The checks every fetched repository must pass with the real git.
  void expect_sound(const fs::path& dir) {
    rux::test::ProcessResult fsck = run_git(dir, {"fsck", "--full", "--strict"});
    EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;
    EXPECT_EQ(fsck.err.find("missing"), std::string::npos) << fsck.err;
    for (const auto& e : fs::directory_iterator(dir / ".git/objects/pack")) {
      if (e.path().extension() != ".idx") continue;
      rux::test::ProcessResult v = run_git(dir, {"verify-pack", e.path().string()});
      EXPECT_EQ(v.status, 0) << v.err;
    }
    EXPECT_EQ(run_git(dir, {"log", "-1", "--format=%H"}).status, 0);
    EXPECT_EQ(git_ok(dir, {"config", "--get-all", "remote.origin.fetch"}), "+refs/heads/*:refs/remotes/origin/*");
  }
};

}  // namespace

TEST_F(Fetch, BranchAtDepthOneFetchesOnlyThatBranch) {
  fs::path dest = tmp / "clone";
  clone_fetch(dest, {"+refs/heads/release/v5.4:refs/remotes/origin/release/v5.4"}, 1);
  expect_sound(dest);
  EXPECT_EQ(git_ok(dest, {"rev-parse", "HEAD"}), commit("v5.4"));
  EXPECT_EQ(git_ok(dest, {"symbolic-ref", "HEAD"}), "refs/heads/release/v5.4");
  EXPECT_EQ(git_ok(dest, {"rev-parse", "refs/remotes/origin/release/v5.4"}), commit("v5.4"));
  EXPECT_EQ(git_ok(dest, {"rev-parse", "--is-shallow-repository"}), "true");
  EXPECT_EQ(git_ok(dest, {"rev-list", "--count", "HEAD"}), "1");
  EXPECT_EQ(run_git(dest, {"rev-parse", "--verify", "-q", "refs/remotes/origin/master"}).status, 1)
      << "only the wanted branch is fetched";
  EXPECT_EQ(git_ok(dest, {"config", "branch.release/v5.4.merge"}), "refs/heads/release/v5.4");
  std::string reflog = git_ok(dest, {"reflog", "--format=%gs", "HEAD"});
  EXPECT_NE(reflog.find("clone: from " + world.repo_url()), std::string::npos) << reflog;
}

TEST_F(Fetch, DefaultBranchInFullHistory) {
  fs::path dest = tmp / "clone";
  FetchOptions options;
  Repository repo = Repository::init(dest, false);
  add_remote(repo, "origin", world.repo_url());
  FetchOutcome out = fetch_for_clone(repo, options);
  EXPECT_EQ(out.remote_head, "refs/heads/master");
  expect_sound(dest);
  EXPECT_EQ(git_ok(dest, {"rev-parse", "HEAD"}), commit("master"));
  EXPECT_EQ(git_ok(dest, {"symbolic-ref", "refs/remotes/origin/HEAD"}), "refs/remotes/origin/master");
  EXPECT_EQ(git_ok(dest, {"rev-parse", "--is-shallow-repository"}), "false");
  EXPECT_FALSE(fs::exists(dest / ".git/shallow"));
  // The whole history is there: the first release commit is an ancestor.
  EXPECT_EQ(run_git(dest, {"merge-base", "--is-ancestor", commit("v5.3"), "HEAD"}).status, 0);
}

TEST_F(Fetch, AnnotatedAndLightTagsDetachHeadAtTheCommit) {
  struct Case {
    std::string tag;
    std::string commit_key;
  };
  for (const Case& c : {Case{"v5.4", "v5.4"}, Case{"v5.3", "v5.3"}}) {
    SCOPED_TRACE(c.tag);
    fs::path dest = tmp / ("clone-" + c.tag);
    clone_fetch(dest, {"+refs/tags/" + c.tag + ":refs/tags/" + c.tag}, 1);
    expect_sound(dest);
    EXPECT_EQ(rux::test::read_file(dest / ".git/HEAD"), commit(c.commit_key) + "\n");
    EXPECT_EQ(git_ok(dest, {"rev-parse", "refs/tags/" + c.tag + "^{commit}"}), commit(c.commit_key));
    EXPECT_EQ(git_ok(dest, {"rev-parse", "--is-shallow-repository"}), "true");
  }
  // The annotated tag's reference names the tag object itself.
  EXPECT_EQ(git_ok(tmp / "clone-v5.4", {"cat-file", "-t", "refs/tags/v5.4"}), "tag");
}

TEST_F(Fetch, MissingBranchFallsBackToTheDefaultBranch) {
  fs::path dest = tmp / "clone";
  clone_fetch(dest, {"+refs/heads/nope:refs/remotes/origin/nope"}, 1);
  expect_sound(dest);
  EXPECT_EQ(git_ok(dest, {"rev-parse", "HEAD"}), commit("master"));
}

TEST_F(Fetch, CommitThatIsNotAdvertisedAtDepthOne) {
  fs::path dest = tmp / "mod";
  Repository repo = Repository::init(dest, true);
  Remote remote(world.repo_url());
  remote.connect();
  ObjectId mid = ObjectId::from_hex(commit("mid"));
  fetch_objects(repo, remote, {mid}, 1);
  EXPECT_TRUE(repo.objects().contains(mid));
  EXPECT_EQ(rux::test::read_file(dest / "shallow"), commit("mid") + "\n");
  repo.refs().update("HEAD", mid, "test");
  rux::test::ProcessResult fsck = run_git(dest, {"fsck", "--full"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
  EXPECT_EQ(git_ok(dest, {"log", "-1", "--format=%H"}), commit("mid"));
}

TEST_F(Fetch, ServerFailuresAreClearErrors) {
  auto fetch_error = [&](const std::string& url, std::optional<ObjectId> want = std::nullopt) -> std::string {
    try {
      Remote remote(url);
      remote.connect();
      if (want) remote.fetch({*want}, 1, tmp.path());
      else remote.ls_refs({"HEAD"});
    } catch (const GitError& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(fetch_error(world.repo_url("ombrix/absent")),
            "unexpected HTTP status 404 Not Found for " + world.repo_url("ombrix/absent"));
  EXPECT_EQ(fetch_error(world.repo_url(), ObjectId::from_hex(std::string(40, 'a'))).rfind("remote error: ", 0), 0u);

  world.set_rules(nlohmann::json::array({{{"path_regex", "info/refs"}, {"git_v0_only", true}}}));
  EXPECT_EQ(fetch_error(world.repo_url()), "server does not support git protocol v2");
  world.set_rules(nlohmann::json::array({{{"path_regex", "git-upload-pack$"}, {"status", 500}}}));
  EXPECT_EQ(fetch_error(world.repo_url()), "unexpected HTTP status 500 Internal Server Error for " + world.repo_url());
  world.set_rules(nlohmann::json::array({{{"path_regex", "info/refs"}, {"status", 200}, {"body", "hello"}}}));
  EXPECT_EQ(fetch_error(world.repo_url()), "not a smart-HTTP git server: " + world.repo_url());
  world.clear_rules();

  // A password in the address is never shown.
  std::string with_password = "http://user:s3cret@127.0.0.1:" + std::to_string(world.port()) + "/git/ombrix/absent.git";
  std::string error = fetch_error(with_password);
  EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
  EXPECT_NE(error.find("user:***@"), std::string::npos) << error;
}

TEST_F(Fetch, NonEmptyDestinationIsRefusedBeforeAnyRequest) {
  fs::path dest = tmp / "busy";
  fs::create_directories(dest / ".git");
  world.clear_requests();
  auto [tx, rx] = rux::make_channel<ProgressMessage>();
  CloneOptions options;
  options.url = world.repo_url();
  options.path = dest.string();
  try {
    clone_repository(options, std::move(tx));
    ADD_FAILURE() << "accepted";
  } catch (const GitError& e) {
    EXPECT_EQ(std::string(e.what()), "destination path '" + dest.string() + "' already exists and is not empty");
  }
  EXPECT_TRUE(world.requests().empty());
  EXPECT_FALSE(rx.try_recv()) << "no progress before the refusal";
  EXPECT_FALSE(fs::exists(dest / ".git/config")) << "nothing is written into the busy folder";
  EXPECT_NO_THROW(Repository::init(tmp / "fresh", false));
  fs::create_directories(tmp / "empty");
  EXPECT_NO_THROW(Repository::init(tmp / "empty", false));
}

TEST_F(Fetch, ShallowRepositorySendsItsBoundaryAndHavesAndDeepensToTheWholeHistory) {
  fs::path dest = tmp / "clone";
  Repository repo = clone_fetch(dest, {"+refs/heads/release/v5.4:refs/remotes/origin/release/v5.4"}, 1);
  ASSERT_EQ(rux::test::read_file(dest / ".git/shallow"), commit("v5.4") + "\n");
  ObjectId master = ObjectId::from_hex(commit("master"));

  // What a repository holding nothing needs for the whole history.
  Repository fresh = Repository::init(tmp / "fresh", true);
  Remote first(world.repo_url());
  auto full = fetch_objects(fresh, first, {master}, std::nullopt);
  ASSERT_TRUE(full);

  // A fetch without depth into the shallow repository: the server is told
  // where its history stops and what it has, answers "unshallow", and sends
  // only what is missing; no stale boundary is left behind.
  world.clear_requests();
  Remote remote(world.repo_url());
  auto pack = fetch_objects(repo, remote, {master}, std::nullopt);
  ASSERT_TRUE(pack);
  EXPECT_LT(pack->object_count, full->object_count) << "objects already present are not sent again";
  std::string body;
  for (const auto& r : world.requests())
    if (r.body.find("command=fetch") != std::string::npos) body = r.body;
  EXPECT_NE(body.find("shallow " + commit("v5.4")), std::string::npos) << body;
  EXPECT_NE(body.find("have " + commit("v5.4")), std::string::npos) << body;
  EXPECT_FALSE(fs::exists(dest / ".git/shallow"));
  repo.refs().update("refs/heads/master", master, "test");
  EXPECT_EQ(git_ok(dest, {"rev-parse", "--is-shallow-repository"}), "false");
  EXPECT_EQ(git_ok(dest, {"rev-list", "--count", "refs/heads/master"}), "4");
  rux::test::ProcessResult fsck = run_git(dest, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
}
