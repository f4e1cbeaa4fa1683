// The pieces of a submodule update that need no server: relative URLs,
// relative paths, the modules repository's configuration, the gitlink files
// and the parent's config section, checked against what git itself reads.

#include <gtest/gtest.h>

#include <functional>

#include "lib/base/channel.hpp"
#include "lib/git/config.hpp"
#include "lib/git/error.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/submodule.hpp"
#include "support/git_repo.hpp"

namespace fs = std::filesystem;
using namespace rux::git;
using rux::test::git_ok;

namespace {

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const rux::Error& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(ResolveSubmoduleUrl, FollowsGitsRules) {
  struct Case {
    std::string url, parent, expected;
  };
  const std::vector<Case> cases = {
      {"../sub.git", "https://h/owner/name.git", "https://h/owner/sub.git"},
      {"./sub.git", "https://h/owner/name.git", "https://h/owner/name.git/sub.git"},
      {"../../other/sub.git", "https://h/owner/name.git", "https://h/other/sub.git"},
      {"../../../../x.git", "https://h/owner/name.git", "https://h/x.git"},  // never above the host
      {"../sub.git", "https://h:8443/owner/name.git", "https://h:8443/owner/sub.git"},
      {"../sub.git", "https://h:443/owner/name.git", "https://h/owner/sub.git"},
      {"../sub.git", "http://user:pw@h/owner/name.git?x=1", "http://h/owner/sub.git"},
      {"../sub.git", "https://h/owner/name.git/", "https://h/owner/sub.git"},
      {"../../other/sub.git", "h:owner/name.git", "h:other/sub.git"},
      {"../sub.git", "git@h:owner/name.git", "git@h:owner/sub.git"},
      {"../sub.git", "/srv/owner/name.git", "../sub.git"},
      {"https://elsewhere/x.git", "https://h/owner/name.git", "https://elsewhere/x.git"},
      {"/srv/x.git", "https://h/owner/name.git", "/srv/x.git"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(resolve_submodule_url(c.url, c.parent), c.expected) << c.url << " against " << c.parent;
  EXPECT_EQ(error_of([] { resolve_submodule_url("../x", "ssh://h:22:owner/name.git"); }), "Invalid SSH URL format");
  EXPECT_EQ(error_of([] { resolve_submodule_url("../x", "https://exa mple/x"); }).rfind("Failed to parse base URL: ", 0),
            0u);
}

TEST(RelativePath, BetweenFolders) {
  rux::test::TempDir tmp;
  fs::create_directories(tmp / "c/components/foo/bar");
  fs::create_directories(tmp / "c/.git/modules/components/foo/bar");
  EXPECT_EQ(relative_path(tmp / "c/components/foo/bar", tmp / "c/.git/modules/components/foo/bar"),
            "../../../.git/modules/components/foo/bar");
  EXPECT_EQ(relative_path(tmp / "c/.git/modules/components/foo/bar", tmp / "c/components/foo/bar"),
            "../../../../../components/foo/bar");
  // Paths that do not exist are taken as they are.
  EXPECT_EQ(relative_path("a/b", "a/c/d"), "../c/d");
  EXPECT_EQ(relative_path("a", "/abs/x"), "/abs/x");
  EXPECT_EQ(relative_path("/abs", "rel"), std::nullopt);
  EXPECT_EQ(relative_path("../a", "b"), std::nullopt);
}

TEST(ModulesRepository, ConfigurationEditsAndGitlinkFilesGitAccepts) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  fs::path clone = tmp / "c";
  Repository parent = Repository::init(clone, false);
  fs::path work_tree = clone / "components/foo/bar";
  fs::path modules = parent.git_dir() / "modules/components/foo/bar";
  initialize_modules_repo(modules, work_tree, "https://h/o/a b;c.git");
  create_gitlink(work_tree, parent.git_dir(), "components/foo/bar");
  EXPECT_EQ(rux::test::read_file(work_tree / ".git"), "gitdir: ../../../.git/modules/components/foo/bar\n");
  EXPECT_EQ(rux::test::read_file(modules / "gitdir"), "../../../../../components/foo/bar\n");
  std::string config = rux::test::read_file(modules / "config");
  EXPECT_EQ(config.find("[core]\n\tworktree = ../../../../../components/foo/bar\n"), 0u) << config;
  EXPECT_EQ(config.find("bare = true"), std::string::npos);
  // git reads the same values (the URL with its ';' quoted).
  EXPECT_EQ(git_ok(modules, {"config", "remote.origin.url"}), "https://h/o/a b;c.git");
  EXPECT_EQ(git_ok(work_tree, {"rev-parse", "--show-toplevel"}), fs::canonical(work_tree).string());
  EXPECT_EQ(git_ok(work_tree, {"rev-parse", "--absolute-git-dir"}), fs::canonical(modules).string());

  // An initialised modules repository is left as it is, even for another URL.
  initialize_modules_repo(modules, work_tree, "https://h/o/other.git");
  EXPECT_EQ(rux::test::read_file(modules / "config"), config);

  // A folder with entries but no config cannot be initialised.
  fs::create_directories(tmp / "busy");
  rux::test::write_file(tmp / "busy/file", "x");
  EXPECT_EQ(error_of([&] { initialize_modules_repo(tmp / "busy", tmp / "busy-wt", "https://h/x.git"); })
                .rfind("Failed to init git repo at " + (tmp / "busy").string() + ": ", 0),
            0u);
}

TEST(ModulesRepository, ConfigTextEdits) {
  struct Case {
    std::string before, after;
  };
  const std::string remote = "\n[remote \"origin\"]\n\turl = https://h/x.git\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
  const std::vector<Case> cases = {
      // No [core]: no worktree line, the remote is still added.
      {"[user]\n\tname = x\n", "[user]\n\tname = x\n" + remote},
      // "worktree" anywhere keeps the line out.
      {"[core]\n\tbare = true\n[x]\n\ty = worktree\n", "[core]\n\tbare = false\n[x]\n\ty = worktree\n" + remote},
      // An existing origin is kept with its URL.
      {"[core]\n\tbare = true\n[remote \"origin\"]\n\turl = https://h/mine.git\n",
       "[core]\n\tworktree = ../wt\n\tbare = false\n[remote \"origin\"]\n\turl = https://h/mine.git\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(edit_modules_config(c.before, "../wt", "https://h/x.git"), c.after) << c.before;
}

TEST(SubmoduleConfig, SectionAppendedOnceWithEscapedValues) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  Repository repo = Repository::init(tmp / "r", false);
  fs::path config = repo.config_path();
  add_submodule_to_config(config, "odd \"name\"", "libs/a;b", "https://h/a.git");
  add_submodule_to_config(config, "odd \"name\"", "libs/a;b", "https://h/a.git");
  std::string text = rux::test::read_file(config);
  EXPECT_EQ(text.find("[submodule"), text.rfind("[submodule")) << text;
  EXPECT_EQ(git_ok(tmp / "r", {"config", "submodule.odd \"name\".path"}), "libs/a;b");
  EXPECT_EQ(git_ok(tmp / "r", {"config", "submodule.odd \"name\".active"}), "true");
}

TEST(GetRemoteUrl, OriginFirstThenTheFirstRemoteByName) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  Repository repo = Repository::init(tmp / "r", false);
  EXPECT_EQ(error_of([&] { get_remote_url(repo); }), "No remotes with fetch URLs found");
  Config cfg = repo.config();
  cfg.set("remote.zeta.url", "https://h/zeta.git");
  cfg.set("remote.beta.url", "https://h/beta.git");
  cfg.set("remote.alpha.fetch", "+refs/heads/*:refs/remotes/alpha/*");
  repo.save_config(cfg);
  EXPECT_EQ(get_remote_url(repo), "https://h/beta.git");
  cfg.set("remote.origin.fetch", "+refs/heads/*:refs/remotes/origin/*");
  repo.save_config(cfg);
  EXPECT_EQ(error_of([&] { get_remote_url(repo); }), "Origin remote has no fetch URL");
  cfg.set("remote.origin.url", "https://h/origin.git");
  repo.save_config(cfg);
  EXPECT_EQ(get_remote_url(repo), "https://h/origin.git");
}

TEST(FetchSingleCommit, RefusesABadIdBeforeTheNetworkAndABadUrlAfterThirty) {
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  auto run = [&](const std::string& url, const std::string& commit, std::vector<rux::git::ProgressMessage>& items) {
    auto [tx, rx] = rux::make_channel<rux::git::ProgressMessage>();
    std::string error = error_of([&] { fetch_single_commit_to_modules(tmp / "m", url, commit, std::move(tx), "s"); });
    while (auto m = rx.try_recv()) items.push_back(*m);
    return error;
  };
  std::vector<rux::git::ProgressMessage> items;
  EXPECT_EQ(run("https://h/x.git", "xyz", items).rfind("Invalid SHA 'xyz': ", 0), 0u);
  EXPECT_EQ(items, std::vector<rux::git::ProgressMessage>{rux::git::ProgressMessage::submodule_update("s", 20)});
  items.clear();
  EXPECT_EQ(run("ssh://h/x.git", std::string(40, 'a'), items).rfind("Invalid URL 'ssh://h/x.git': ", 0), 0u);
  EXPECT_EQ(items, (std::vector<rux::git::ProgressMessage>{rux::git::ProgressMessage::submodule_update("s", 20),
                                                           rux::git::ProgressMessage::submodule_update("s", 30)}));
  EXPECT_EQ(rux::test::read_file(tmp / "m/.git/HEAD"), "ref: refs/heads/master\n") << "HEAD is not pointed at the commit";
}
