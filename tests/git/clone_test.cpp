// Framework clones at a branch, a tag or a commit, with and without
// submodules, from the loopback maker world's `git http-backend`; the real
// git judges every result.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <stop_token>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/base/channel.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/clone.hpp"
#include "lib/git/remote.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/submodule.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "support/scoped_locale.hpp"
#include "support/git_repo.hpp"
#include "support/maker_world.hpp"

namespace rux::git {
void PrintTo(const ProgressMessage& m, std::ostream* out) { *out << m.debug_form(); }
}  // namespace rux::git

namespace fs = std::filesystem;
using rux::git::ProgressMessage;
using rux::test::git_ok;
using rux::test::run_git;

namespace {

constexpr const char* kCommon = "components/tarvik-common";
constexpr const char* kDeep = "components/tarvik-common/third_party/tarvik-deep";

class Clone : public ::testing::Test {
 protected:
  rux::test::HermeticHome home;
  rux::test::MakerWorld world{{.framework = true}};
  rux::test::TempDir tmp;

  const nlohmann::json& repo_info(const std::string& repo = "ombrix/vesk-tarvik") const {
    return world.framework().at("repos").at(repo);
  }
  std::string commit(const std::string& key, const std::string& repo = "ombrix/vesk-tarvik") const {
    return repo_info(repo).at("commits").at(key).get<std::string>();
  }

  struct Result {
    std::string path;
    std::string error;
    std::vector<ProgressMessage> progress;
  };
  /// get_vesk_tarvik with the world as mirror; the progress items collected.
  Result clone(const fs::path& dest, const std::string& version, bool submodules = true,
               std::optional<std::string> stub = std::nullopt) {
    return run_clone(dest, version, submodules, stub, false);
  }
  /// The git client's clone itself, straight into `dest`, as get_vesk_tarvik
  /// asks for it: what a failing step leaves in the repository stays there.
  Result clone_in_place(const fs::path& dest, const std::string& version, bool submodules = true,
                        std::optional<std::string> stub = std::nullopt) {
    return run_clone(dest, version, submodules, stub, true);
  }
  Result run_clone(const fs::path& dest, const std::string& version, bool submodules,
                   const std::optional<std::string>& stub, bool in_place) {
    auto [tx, rx] = rux::make_channel<ProgressMessage>();
    Result r;
    try {
      if (in_place) {
        rux::git::CloneOptions options;
        options.url = rux::get_repo_url(stub, world.url("/git"));
        options.path = dest.string();
        options.reference = rux::reference_for_version(version);
        options.recurse_submodules = submodules;
        r.path = rux::git::clone_repository(options, std::move(tx));
      } else {
        r.path = rux::get_vesk_tarvik(dest.string(), stub, version, world.url("/git"), submodules, std::move(tx));
      }
    } catch (const rux::Error& e) {
      r.error = e.what();
    }
    while (auto m = rx.try_recv()) r.progress.push_back(*m);
    EXPECT_TRUE(rx.finished()) << "every sender is released when the clone returns";
    return r;
  }

  /// The fetch commands the server received (not the reference listings).
  std::size_t pack_requests() const {
    std::size_t n = 0;
    for (const auto& r : world.requests())
      if (r.method == "POST" && r.body.find("command=fetch") != std::string::npos) ++n;
    return n;
  }

  /// Commits a repository built by `fill` (real git, in a work folder) and
  /// serves it as ombrix/<name>.git.
  void publish(const std::string& name, const std::function<void(const fs::path&)>& fill) {
    fs::path work = tmp / ("work-" + name);
    fs::create_directories(work);
    git_ok(work, {"init", "-q", "-b", "master"});
    rux::test::write_file(work / "README.md", "# " + name + "\n");
    fill(work);
    git_ok(work, {"add", "-A"});
    for (const auto& [path, id] : gitlinks_)
      git_ok(work, {"update-index", "--add", "--cacheinfo", "160000," + id + "," + path});
    gitlinks_.clear();
    git_ok(work, {"commit", "-q", "-m", "publish " + name});
    git_ok(tmp.path(),
           {"clone", "-q", "--bare", work.string(), (world.git_root() / "ombrix" / (name + ".git")).string()});
  }
  void gitlink(const std::string& path, const std::string& id) { gitlinks_.emplace_back(path, id); }

 private:
  std::vector<std::pair<std::string, std::string>> gitlinks_;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::toupper(c)); });
  return s;
}

std::string show(const std::vector<ProgressMessage>& items) {
  std::string out;
  for (const auto& m : items) out += m.debug_form() + " ";
  return out;
}

/// The items of one submodule, in the order they arrived.
std::vector<ProgressMessage> items_of(const std::vector<ProgressMessage>& all, const std::string& name) {
  std::vector<ProgressMessage> out;
  for (const auto& m : all)
    if (m.name == name) out.push_back(m);
  return out;
}

std::vector<ProgressMessage> fetched_sequence(const std::string& name) {
  return {ProgressMessage::submodule_update(name, 0),  ProgressMessage::submodule_update(name, 20),
          ProgressMessage::submodule_update(name, 30), ProgressMessage::submodule_update(name, 40),
          ProgressMessage::submodule_update(name, 70), ProgressMessage::submodule_finish(name)};
}

std::vector<ProgressMessage> joined(std::initializer_list<std::vector<ProgressMessage>> parts) {
  std::vector<ProgressMessage> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace

struct CloneCase {
  std::string label;
  std::string version;     ///< a version text; "<commit:KEY>" names a commit of the manifest, in upper case
  std::string commit_key;  ///< what HEAD must name
  std::string branch;      ///< the local branch HEAD is attached to; empty: detached
  bool shallow;
  bool submodules;
  std::string refspec;  ///< stored beside the standard one; empty: none
};

class CloneAt : public Clone, public ::testing::WithParamInterface<CloneCase> {};

TEST_P(CloneAt, IsGitsOwn) {
  const CloneCase& c = GetParam();
  std::string version = c.version;
  if (version.rfind("<commit:", 0) == 0) version = upper(commit(version.substr(8, version.size() - 9)));
  fs::path dest = tmp / "clone";
  Result r = clone(dest, version, c.submodules);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.path, dest.string());
  std::vector<std::string> subs = rux::test::expect_checkout_sound(dest, c.shallow, c.submodules);
  // The checkout in place carries rux's mark, which git does not see.
  EXPECT_TRUE(rux::files::is_made(tmp.path(), dest, rux::files::Made::checkout));
  EXPECT_EQ(git_ok(dest, {"status", "--porcelain", "--ignored"}), "");
  std::string id = commit(c.commit_key);
  EXPECT_EQ(git_ok(dest, {"rev-parse", "HEAD"}), id);
  EXPECT_EQ(git_ok(dest, {"log", "-1", "--format=%H"}), id);
  EXPECT_EQ(fs::exists(dest / ".git/shallow"), c.shallow);
  std::string head_log = git_ok(dest, {"reflog", "--format=%gs", "HEAD"});
  if (c.branch.empty()) {
    EXPECT_EQ(rux::test::read_file(dest / ".git/HEAD"), id + "\n");
    EXPECT_NE(head_log.find("checkout: moving to " + id), std::string::npos) << head_log;
  } else {
    EXPECT_EQ(git_ok(dest, {"symbolic-ref", "HEAD"}), "refs/heads/" + c.branch);
    EXPECT_NE(head_log.find("checkout: moving to " + c.branch), std::string::npos) << head_log;
    EXPECT_NE(git_ok(dest, {"reflog", "--format=%gs", "refs/heads/" + c.branch})
                  .find("branch: Created from origin/" + c.branch),
              std::string::npos);
  }
  // The remote as git users expect it: `git fetch` in the checkout works
  // and keeps the branch or tag it was cloned at.
  std::string refspecs = "+refs/heads/*:refs/remotes/origin/*" + (c.refspec.empty() ? "" : "\n" + c.refspec);
  EXPECT_EQ(git_ok(dest, {"config", "--get-all", "remote.origin.fetch"}), refspecs);
  EXPECT_EQ(git_ok(dest, {"config", "remote.origin.url"}), world.url("/git/ombrix/vesk-tarvik.git"));
  rux::test::ProcessResult fetched = run_git(dest, {"fetch", "-q", "origin"});
  EXPECT_EQ(fetched.status, 0) << fetched.err;
  EXPECT_EQ(git_ok(dest, {"rev-parse", "refs/remotes/origin/master"}), commit("master"));
  if (!c.refspec.empty()) {
    std::string fetched_ref = c.refspec.substr(c.refspec.find(':') + 1);
    EXPECT_EQ(git_ok(dest, {"rev-parse", fetched_ref + "^{commit}"}), id);
  }
  EXPECT_EQ(rux::test::read_file(dest / "tools/tarvik.py").substr(0, 2), "#!");
  EXPECT_EQ(fs::status(dest / "tools/tarvik.py").permissions() & fs::perms::all, fs::perms(0755));

  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.front(), ProgressMessage::update(50)) << show(r.progress);
  EXPECT_EQ(r.progress.back(), ProgressMessage::finish()) << show(r.progress);
  if (!c.submodules) {
    EXPECT_EQ(r.progress, (std::vector<ProgressMessage>{ProgressMessage::update(50), ProgressMessage::update(90),
                                                        ProgressMessage::finish()}));
    EXPECT_TRUE(fs::is_empty(dest / kCommon));
    return;
  }
  EXPECT_EQ(subs, (std::vector<std::string>{kCommon, kDeep}));
  std::string gitlink_key = c.commit_key == "mid" ? "v5.4" : c.commit_key;  // mid records v5.4's commit
  std::string common = repo_info().at("gitlinks").at(gitlink_key).at(kCommon).get<std::string>();
  EXPECT_EQ(git_ok(dest / kCommon, {"rev-parse", "HEAD"}), common);
  EXPECT_EQ(git_ok(dest / kDeep, {"rev-parse", "HEAD"}), commit("first", "ombrix/tarvik-deep"));
  EXPECT_EQ(git_ok(dest / kCommon, {"rev-parse", "--absolute-git-dir"}),
            fs::canonical(dest / ".git/modules" / kCommon).string());
  EXPECT_EQ(git_ok(dest, {"config", "submodule.components/tarvik-common.url"}),
            world.url("/git/ombrix/tarvik-common.git"));
  EXPECT_EQ(git_ok(dest / kCommon, {"rev-parse", "--is-shallow-repository"}), "true");
  EXPECT_EQ(items_of(r.progress, kCommon), fetched_sequence(kCommon));
  EXPECT_EQ(items_of(r.progress, "third_party/tarvik-deep"), fetched_sequence("third_party/tarvik-deep"));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, CloneAt,
    ::testing::Values(CloneCase{"ReleaseBranch", "release-v5.4", "v5.4", "release/v5.4", true, true,
                                "+refs/heads/release/v5.4:refs/remotes/origin/release/v5.4"},
                      CloneCase{"AnnotatedTag", "v5.4", "v5.4", "", true, true, "+refs/tags/v5.4:refs/tags/v5.4"},
                      CloneCase{"LightweightTag", "v5.3", "v5.3", "", true, true, "+refs/tags/v5.3:refs/tags/v5.3"},
                      CloneCase{"UpperCaseCommit", "<commit:mid>", "mid", "", false, true, ""},
                      CloneCase{"MasterWithoutSubmodules", "master", "master", "master", true, false,
                                "+refs/heads/master:refs/remotes/origin/master"},
                      CloneCase{"TagWithoutSubmodules", "v5.3", "v5.3", "", true, false,
                                "+refs/tags/v5.3:refs/tags/v5.3"}),
    [](const ::testing::TestParamInfo<CloneCase>& param) { return param.param.label; });

TEST_F(Clone, ProgressItemsOfTwoSubmodulesAndANestedOne) {
  publish("two-subs", [&](const fs::path& work) {
    rux::test::write_file(work / ".gitmodules",
                          "[submodule \"common\"]\n\tpath = libs/common\n\turl = ../tarvik-common.git\n"
                          "[submodule \"deep\"]\n\tpath = libs/deep\n\turl = ../tarvik-deep.git\n");
    gitlink("libs/common", commit("second", "ombrix/tarvik-common"));
    gitlink("libs/deep", commit("second", "ombrix/tarvik-deep"));
  });
  fs::path dest = tmp / "clone";
  Result r = clone(dest, "master", true, "ombrix/two-subs");
  ASSERT_EQ(r.error, "");
  rux::test::expect_checkout_sound(dest, true);
  const std::string nested = "third_party/tarvik-deep";
  ASSERT_EQ(r.progress.size(), 2 + 3 * 6 + 1) << show(r.progress);
  EXPECT_EQ(r.progress[0], ProgressMessage::update(50));
  EXPECT_EQ(r.progress[1], ProgressMessage::update(90));
  EXPECT_EQ(r.progress.back(), ProgressMessage::finish());
  for (const std::string& name : {std::string("common"), std::string("deep"), nested})
    EXPECT_EQ(items_of(r.progress, name), fetched_sequence(name)) << show(r.progress);
  // The nested submodule starts after its parent has finished.
  auto at = [&](const ProgressMessage& m) { return std::find(r.progress.begin(), r.progress.end(), m); };
  EXPECT_LT(at(ProgressMessage::submodule_finish("common")), at(ProgressMessage::submodule_update(nested, 0)));
  EXPECT_EQ(git_ok(dest / "libs/deep", {"rev-parse", "HEAD"}), commit("second", "ombrix/tarvik-deep"));
  // Whole sequence: one submodule after the other, the nested one between
  // its parent's finish and the next sibling, although they are fetched
  // side by side.
  EXPECT_EQ(r.progress, joined({{ProgressMessage::update(50), ProgressMessage::update(90)},
                                fetched_sequence("common"),
                                fetched_sequence(nested),
                                fetched_sequence("deep"),
                                {ProgressMessage::finish()}}))
      << show(r.progress);
  // The config sections follow the file too.
  std::string config = rux::test::read_file(dest / ".git/config");
  EXPECT_LT(config.find("[submodule \"common\"]"), config.find("[submodule \"deep\"]")) << config;
}

TEST_F(Clone, AFailedSubmoduleLeavesTheLaterOnesUntouched) {
  struct Case {
    std::string label;
    std::string second, third;  ///< repositories of the second and third submodule
    bool slow_second;           ///< the second's server answers after a delay
  };
  const std::vector<Case> cases = {
      // The third (with a nested submodule of its own) would succeed.
      {"second-missing", "absent", "tarvik-common", false},
      // Both fail; the third most likely first, yet the second's error counts.
      {"both-missing", "slow", "absent", true},
  };
  const std::string deep = commit("first", "ombrix/tarvik-deep");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.clear_rules();
    if (c.slow_second)
      world.set_rules(nlohmann::json::array({{{"path_regex", "/slow\\.git/info/refs"}, {"delay", 1}}}));
    publish("three-" + c.label, [&](const fs::path& work) {
      rux::test::write_file(work / ".gitmodules",
                            "[submodule \"a\"]\n\tpath = subs/a\n\turl = ../tarvik-deep.git\n"
                            "[submodule \"b\"]\n\tpath = subs/b\n\turl = ../" +
                                c.second +
                                ".git\n"
                                "[submodule \"c\"]\n\tpath = subs/c\n\turl = ../" +
                                c.third + ".git\n");
      gitlink("subs/a", deep);
      gitlink("subs/b", deep);
      gitlink("subs/c", commit("second", "ombrix/tarvik-common"));
    });
    fs::path dest = tmp / ("clone-" + c.label);
    // What the git client leaves: the framework clone would take all of it away.
    Result r = clone_in_place(dest, "master", true, "ombrix/three-" + c.label);
    EXPECT_EQ(r.error, "Submodule update failed: Failed to connect: unexpected HTTP status 404 Not Found for " +
                           world.url("/git/ombrix/" + c.second + ".git"));
    EXPECT_EQ(r.progress,
              joined({{ProgressMessage::update(50), ProgressMessage::update(90)},
                      fetched_sequence("a"),
                      {ProgressMessage::submodule_update("b", 0), ProgressMessage::submodule_update("b", 20),
                       ProgressMessage::submodule_update("b", 30), ProgressMessage::finish()}}))
        << show(r.progress);
    // The first is complete, the second stays as its failure left it, the
    // third as the parent's checkout left it.
    EXPECT_EQ(git_ok(dest / "subs/a", {"rev-parse", "HEAD"}), deep);
    EXPECT_TRUE(fs::is_directory(dest / ".git/modules/subs/b"));
    EXPECT_TRUE(fs::is_directory(dest / "subs/c"));
    EXPECT_TRUE(fs::is_empty(dest / "subs/c"));
    EXPECT_FALSE(fs::exists(dest / ".git/modules/subs/c"));
    std::string config = rux::test::read_file(dest / ".git/config");
    EXPECT_NE(config.find("[submodule \"b\"]"), std::string::npos) << config;
    EXPECT_EQ(config.find("[submodule \"c\"]"), std::string::npos) << config;
    std::string status = git_ok(dest, {"submodule", "status"});
    EXPECT_NE(status.find("-" + commit("second", "ombrix/tarvik-common") + " subs/c"), std::string::npos) << status;
    EXPECT_EQ(git_ok(dest, {"status", "--porcelain", "--ignore-submodules=all"}), "");
  }
}

namespace {

/// The records of the git client that name one of the texts.
std::vector<std::string> records_naming(const rux::test::LogCapture& logs, const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  for (const auto& r : logs.records()) {
    if (r.target != "rux::git_tools") continue;
    for (const std::string& text : texts)
      if (r.message.find(text) != std::string::npos) {
        out.push_back(r.message);
        break;
      }
  }
  return out;
}

}  // namespace

// The submodules are fetched side by side, yet their log records come as
// working through them one after another gives them, and the records of a
// sibling that a failure takes away are never written.
TEST_F(Clone, SubmoduleRecordsComeInFileOrderAndThoseOfSiblingsTakenAwayAreDropped) {
  for (const char* name : {"sub-a", "sub-b", "sub-e"}) publish(name, [](const fs::path&) {});
  auto head_of = [&](const std::string& name) {
    return git_ok(world.git_root() / "ombrix" / (name + ".git"), {"rev-parse", "HEAD"});
  };
  const std::string nested = "third_party/tarvik-deep";
  struct Case {
    std::string label;
    std::string b_url;                   ///< the second submodule's repository
    std::string slow;                    ///< the repository whose server answers after a delay
    std::vector<std::string> completed;  ///< the "complete" records, in the order written
  };
  const std::vector<Case> cases = {
      // The first takes longest, yet its records come first.
      {"all", "sub-b", "sub-a", {"a", "b", "c", "d", nested, "e"}},
      // The second fails late: the third, fourth and fifth, done meanwhile, are taken away.
      {"second-fails", "absent-b", "absent-b", {"a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world.clear_rules();
    world.set_rules(nlohmann::json::array({{{"path_regex", "/" + c.slow + "\\.git/info/refs"}, {"delay", 1}}}));
    publish("five-" + c.label, [&](const fs::path& work) {
      rux::test::write_file(work / ".gitmodules",
                            "[submodule \"a\"]\n\tpath = subs/a\n\turl = ../sub-a.git\n"
                            "[submodule \"b\"]\n\tpath = subs/b\n\turl = ../" +
                                c.b_url +
                                ".git\n"
                                "[submodule \"c\"]\n\tpath = subs/c\n\turl = ../tarvik-deep.git\n"
                                "[submodule \"d\"]\n\tpath = subs/d\n\turl = ../tarvik-common.git\n"
                                "[submodule \"e\"]\n\tpath = subs/e\n\turl = ../sub-e.git\n");
      gitlink("subs/a", head_of("sub-a"));
      gitlink("subs/b", head_of("sub-b"));
      gitlink("subs/c", commit("first", "ombrix/tarvik-deep"));
      gitlink("subs/d", commit("second", "ombrix/tarvik-common"));
      gitlink("subs/e", head_of("sub-e"));
    });
    rux::test::LogCapture logs;
    Result r = clone_in_place(tmp / ("clone-" + c.label), "master", true, "ombrix/five-" + c.label);
    EXPECT_EQ(r.error.empty(), c.label == "all") << r.error;
    std::vector<std::string> expected;
    for (const std::string& name : c.completed) expected.push_back("✓ Submodule complete: " + name);
    EXPECT_EQ(records_naming(logs, {"✓ Submodule complete: "}), expected);
    if (c.label == "all") {
      // Every record of a submodule comes before those of the next one.
      const auto all = records_naming(logs, {"/subs/a", "/subs/b", "/subs/c", "/subs/d", "/subs/e"});
      std::string order;
      for (const std::string& m : all) {
        const char letter = m[m.find("/subs/") + 6];
        if (order.empty() || order.back() != letter) order += letter;
      }
      EXPECT_EQ(order, "abcde") << ::testing::PrintToString(all);
    } else {
      EXPECT_EQ(records_naming(logs, {"/subs/c", "/subs/d", "/subs/e"}), std::vector<std::string>{});
    }
  }
}

// A stop asked for while a server keeps the clone waiting ends the clone
// there, as a failure, with nothing left of it.
TEST_F(Clone, AStopEndsTheCloneWhileItWaitsAndLeavesNothing) {
  // The server holds the submodule's request until the world stops: only
  // the stop can end that transfer.
  world.set_rules(nlohmann::json::array(
      {{{"path_regex", "/tarvik-common\\.git/info/refs"}, {"delay", 1}, {"until_released", true}}}));
  fs::path dest = tmp / "framework";
  auto [tx, rx] = rux::make_channel<ProgressMessage>();
  std::stop_source stop;
  std::string error;
  std::thread cloning([&, tx = std::move(tx)]() mutable {
    try {
      rux::get_vesk_tarvik(dest.string(), std::nullopt, "v5.4", world.url("/git"), true, std::move(tx),
                           stop.get_token());
    } catch (const rux::Error& e) {
      error = e.what();
    }
  });
  // The stop comes once the submodule's request has reached the server that
  // waits: the transfer is under way and receives nothing.
  std::thread stopping([&] {
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    const auto arrived = [&] {
      const auto seen = world.requests();
      return std::any_of(seen.begin(), seen.end(), [](const rux::test::WorldRequest& r) {
        return r.path.find("/tarvik-common.git/info/refs") != std::string::npos;
      });
    };
    while (!arrived() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
  });
  while (rx.recv()) {
  }
  cloning.join();
  stopping.join();
  EXPECT_NE(error.find("The clone was stopped"), std::string::npos) << error;
  EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest));
  for (const auto& entry : fs::directory_iterator(tmp.path()))
    EXPECT_EQ(entry.path().filename().string().find(".rux-clone-"), std::string::npos) << entry.path();
}

// The clone is made in a folder beside its place; what it says names the place.
TEST_F(Clone, ItsTextsNameTheFolderAskedFor) {
  rux::test::LogCapture logs;
  fs::path dest = tmp / "framework";
  Result r = clone(dest, "v5.4", true);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(records_naming(logs, {".rux-clone-"}), std::vector<std::string>{});
  EXPECT_TRUE(
      logs.contains("Cloned repository to " + dest.string() + " proceeding to submodules...", rux::log::Level::Info));
  EXPECT_FALSE(records_naming(logs, {dest.string() + "/.git/modules/"}).empty()) << "the submodules name it too";
}

// A nested submodule that cannot be fetched, or a nested table that is
// refused, fails the whole update with its own error, as a first-level
// failure does: its later siblings, and those of the submodule holding it,
// are left as they were, and a later failure on the first level, though it
// comes first in time, does not count.
TEST_F(Clone, ANestedFailureFailsTheUpdateWithItsOwnErrorInFileOrder) {
  const std::string deep = commit("first", "ombrix/tarvik-deep");
  publish("holder3", [&](const fs::path& work) {
    rux::test::write_file(work / ".gitmodules",
                          "[submodule \"in1\"]\n\tpath = in1\n\turl = ../tarvik-deep.git\n"
                          "[submodule \"in2\"]\n\tpath = in2\n\turl = ../absent.git\n"
                          "[submodule \"in3\"]\n\tpath = in3\n\turl = ../tarvik-deep.git\n");
    gitlink("in1", deep);
    gitlink("in2", deep);
    gitlink("in3", deep);
  });
  publish("holder-refused", [&](const fs::path& work) {
    rux::test::write_file(work / ".gitmodules", "[submodule \"../x\"]\n\tpath = in1\n\turl = ../tarvik-deep.git\n");
    gitlink("in1", deep);
  });
  const std::string not_found =
      "Submodule update failed: Failed to connect: unexpected HTTP status 404 Not Found for " +
      world.url("/git/ombrix/absent.git");
  const std::vector<ProgressMessage> holder3_items =
      joined({fetched_sequence("in1"),
              {ProgressMessage::submodule_update("in2", 0), ProgressMessage::submodule_update("in2", 20),
               ProgressMessage::submodule_update("in2", 30)}});
  struct Case {
    std::string label;
    std::string holder;  ///< the repository of the first submodule
    std::string later;   ///< the repository of its later sibling
    std::string error;
    std::vector<ProgressMessage> nested;  ///< the items of the holder's own submodules
  };
  const std::vector<Case> cases = {
      {"later-fine", "holder3", "tarvik-deep", not_found, holder3_items},
      // Fails at once, long before the nested one.
      {"later-missing", "holder3", "absent-later", not_found, holder3_items},
      {"nested-refused",
       "holder-refused",
       "absent-later",
       "Submodule update failed: invalid submodule name '../x': it is empty or has a \"..\" component",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string holder = git_ok(world.git_root() / "ombrix" / (c.holder + ".git"), {"rev-parse", "HEAD"});
    publish("outer-" + c.label, [&](const fs::path& work) {
      rux::test::write_file(work / ".gitmodules", "[submodule \"holder\"]\n\tpath = holder\n\turl = ../" + c.holder +
                                                      ".git\n[submodule \"later\"]\n\tpath = later\n\turl = ../" +
                                                      c.later + ".git\n");
      gitlink("holder", holder);
      gitlink("later", deep);
    });
    // The framework clone fails with that error, and nothing is left of it.
    rux::test::LogCapture logs;
    fs::path whole = tmp / ("whole-" + c.label);
    EXPECT_EQ(clone(whole, "master", true, "ombrix/outer-" + c.label).error, c.error);
    EXPECT_TRUE(logs.contains(c.error, rux::log::Level::Error));
    EXPECT_FALSE(logs.contains("Submodules updated successfully"));
    EXPECT_TRUE(fs::is_empty(whole)) << "nothing in its place";
    for (const auto& entry : fs::directory_iterator(tmp.path()))
      EXPECT_EQ(entry.path().filename().string().find(".rux-clone-"), std::string::npos) << entry.path();

    fs::path dest = tmp / ("clone-" + c.label);
    Result r = clone_in_place(dest, "master", true, "ombrix/outer-" + c.label);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.progress, joined({{ProgressMessage::update(50), ProgressMessage::update(90)},
                                  fetched_sequence("holder"),
                                  c.nested,
                                  {ProgressMessage::finish()}}))
        << show(r.progress);
    EXPECT_EQ(git_ok(dest / "holder", {"rev-parse", "HEAD"}), holder);
    EXPECT_TRUE(fs::is_empty(dest / "later"));
    EXPECT_FALSE(fs::exists(dest / ".git/modules/later"));
    std::string config = rux::test::read_file(dest / ".git/config");
    EXPECT_NE(config.find("[submodule \"holder\"]"), std::string::npos) << config;
    EXPECT_EQ(config.find("[submodule \"later\"]"), std::string::npos) << config;
    if (c.holder != "holder3") continue;
    EXPECT_EQ(git_ok(dest / "holder/in1", {"rev-parse", "HEAD"}), deep);
    EXPECT_TRUE(fs::is_directory(dest / ".git/modules/holder/modules/in2"));
    EXPECT_TRUE(fs::is_empty(dest / "holder/in3"));
    EXPECT_FALSE(fs::exists(dest / ".git/modules/holder/modules/in3"));
    config = rux::test::read_file(dest / ".git/modules/holder/config");
    EXPECT_NE(config.find("[submodule \"in2\"]"), std::string::npos) << config;
    EXPECT_EQ(config.find("[submodule \"in3\"]"), std::string::npos) << config;
  }
}

TEST_F(Clone, NonEmptyTargetIsRefusedBeforeAnyRequest) {
  fs::path dest = tmp / "busy";
  fs::create_directories(dest / ".git");
  world.clear_requests();
  Result r = clone(dest, "master");
  EXPECT_EQ(r.error, "destination path '" + dest.string() + "' already exists and is not empty");
  EXPECT_TRUE(r.progress.empty());
  EXPECT_TRUE(world.requests().empty());
  {
    // The client's own refusal, in the language chosen.
    rux::test::ScopedLocale chinese("cn");
    EXPECT_EQ(clone(dest, "master").error, "目标路径 '" + dest.string() + "' 已存在且不为空");
    rux::test::write_file(tmp / "a file", "x");
    EXPECT_EQ(clone(tmp / "a file", "master").error, "目标路径 '" + (tmp / "a file").string() + "' 已存在且不是目录");
  }
  // An empty existing folder is fine, and so is a missing one.
  fs::create_directories(tmp / "empty");
  EXPECT_EQ(clone(tmp / "empty", "v5.3", false).error, "");
  EXPECT_EQ(clone(tmp / "new/deeper", "v5.3", false).error, "");
}

/// The entries below `dir` (at any depth) whose name holds `part`.
std::vector<std::string> entries_named(const fs::path& dir, const std::string& part) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.path().filename().string().find(part) != std::string::npos) out.push_back(entry.path().string());
  return out;
}

// A destination written with a trailing separator is the folder it names;
// a link that leads nowhere, or round in a loop, is refused as a
// destination that is no folder, before any request and with nothing made.
TEST_F(Clone, TrailingSeparatorsNameTheFolderAndALinkLeadingNowhereIsRefused) {
  fs::create_directories(tmp / "t1");  // there, and empty
  {
    rux::test::ScopedCwd cwd(tmp.path());
    for (const std::string path : {"t1/", "t2/", "t3//"}) {
      SCOPED_TRACE(path);
      Result r = clone(path, "v5.3", false);
      ASSERT_EQ(r.error, "");
      EXPECT_EQ(r.path, path);
      const fs::path folder = tmp / path.substr(0, 2);
      rux::test::expect_checkout_sound(folder, true, false);
      EXPECT_EQ(rux::test::read_file(folder / "README.md"), rux::test::read_file(tmp / "t1/README.md"));
    }
  }
  EXPECT_EQ(entries_named(tmp.path(), ".rux-clone-"), std::vector<std::string>{});

  fs::create_directories(tmp / "cwd");
  fs::create_directory_symlink(tmp / "nowhere", tmp / "dangling");
  fs::create_symlink(tmp / "loop", tmp / "loop");
  rux::test::ScopedCwd cwd(tmp / "cwd");
  for (const std::string& path : {(tmp / "dangling").string(), (tmp / "loop").string(), std::string("../dangling/")}) {
    SCOPED_TRACE(path);
    world.clear_requests();
    Result r = clone(path, "v5.3", false);
    EXPECT_EQ(r.error, "destination path '" + path + "' already exists and is not a directory");
    EXPECT_TRUE(r.progress.empty());
    EXPECT_TRUE(world.requests().empty());
    EXPECT_TRUE(fs::is_empty(tmp / "cwd")) << "nothing in the working folder";
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "nowhere")));
    EXPECT_EQ(entries_named(tmp.path(), ".rux-clone-"), std::vector<std::string>{});
  }
}

/// The permission bits, owner and group of a path.
struct Attributes {
  mode_t mode;
  uid_t owner;
  gid_t group;
};
Attributes attributes_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// The framework folder is made as any folder (0777 less the umask), though
// the clone is first made beside it; a folder that was there before keeps
// its mode, owner and group, and what the clone writes in it takes the group
// of a set-group-id folder, as in a clone made in the folder itself.
TEST_F(Clone, TheFrameworkFolderIsMadeAsFoldersAreAndAFolderThatWasThereKeepsItsOwnerGroupAndMode) {
  for (mode_t mask : {mode_t(022), mode_t(027), mode_t(002)}) {
    const fs::path dest = tmp / ("mask-" + std::to_string(mask)) / "v5.3" / "vesk-tarvik";
    const mode_t before = ::umask(mask);
    Result r = clone(dest, "v5.3", false);
    ::umask(before);
    ASSERT_EQ(r.error, "") << mask;
    EXPECT_EQ(attributes_of(dest).mode, 0777 & ~mask) << mask;
    EXPECT_EQ(attributes_of(dest.parent_path()).mode, 0777 & ~mask) << mask;
  }

  const fs::path made = tmp / "made" / "vesk-tarvik";
  fs::create_directories(made);
  const uid_t owner = ::geteuid() == 0 ? rux::test::kUnprivilegedId : ::geteuid();
  const gid_t group = ::geteuid() == 0 ? rux::test::kUnprivilegedId : ::getegid();
  ASSERT_EQ(::chown(made.c_str(), owner, group), 0);
  ASSERT_EQ(::chmod(made.c_str(), 02775), 0);
  const mode_t before = ::umask(022);
  Result r = clone(made, "v5.3", false);
  ::umask(before);
  ASSERT_EQ(r.error, "");
  const Attributes kept = attributes_of(made);
  EXPECT_EQ(kept.mode, 02775u);
  EXPECT_EQ(kept.owner, owner);
  EXPECT_EQ(kept.group, group);
  EXPECT_EQ(attributes_of(made / "README.md").group, group);
  EXPECT_EQ(attributes_of(made / ".git").group, group);
  EXPECT_EQ(attributes_of(made / ".git").mode & 02000, 02000u) << "folders below take the set-group-id bit";
  EXPECT_EQ(run_git(made, {"-c", "safe.directory=*", "status", "--porcelain"}).out, "");
}

// A user other than root clones into an empty folder of another owner that
// it may write to, also where the parent is sticky (as /tmp is) and no
// folder of another owner can be renamed over: the folder is filled in
// place and stays as it was, its owner, group and mode.
TEST_F(Clone, AnotherOwnersFolderIsFilledInPlaceAlsoInAStickyParent) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make folders of another owner";
  const gid_t member = rux::test::kUnprivilegedId;  // the user's own group
  struct Case {
    std::string label;
    mode_t parent_mode;
    gid_t parent_group;
    gid_t group;
    mode_t mode;
  };
  const std::vector<Case> cases = {
      {"group-of-the-user", 0777, 0, member, 02775},
      {"group-of-another", 0777, 0, 0, 02777},
      {"sticky-parent", 01777, 0, 0, 0777},
      {"sticky-group-parent", 03775, member, member, 02775},
  };
  // The user reaches the world's git configuration, and the parents.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path shared = tmp / ("shared-" + c.label);
    const fs::path dest = shared / "vesk-tarvik";
    fs::create_directories(dest);
    ASSERT_EQ(::chown(shared.c_str(), 0, c.parent_group), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.parent_mode), 0);
    ASSERT_EQ(::chown(dest.c_str(), 0, c.group), 0);
    ASSERT_EQ(::chmod(dest.c_str(), c.mode), 0);
    const std::string outcome = rux::test::run_unprivileged(home.home(), [&] {
      const mode_t before = ::umask(022);
      Result r = clone(dest, "v5.3", false);
      ::umask(before);
      return r.error.empty() ? std::string("cloned") : r.error;
    });
    EXPECT_EQ(outcome, "cloned");
    const Attributes after = attributes_of(dest);
    EXPECT_EQ(after.owner, 0u);
    EXPECT_EQ(after.group, c.group);
    EXPECT_EQ(after.mode, c.mode);
    EXPECT_EQ(attributes_of(dest / "README.md").owner, rux::test::kUnprivilegedId);
    EXPECT_EQ(run_git(dest, {"-c", "safe.directory=*", "status", "--porcelain"}).out, "");
    EXPECT_EQ(entries_named(shared, "rux-clone-"), std::vector<std::string>{});
  }
}

// Clone folders that earlier runs left beside the destination: a clone
// removes only the ones whose process is gone and whose lock is free.
TEST_F(Clone, ALeftoverCloneFolderGoesOnlyOnceItsRunIsGoneAndItsLockIsFree) {
  // A process id that is gone: a child that has ended and been waited for.
  const rux::test::ProcessResult ended = rux::test::run_process({"sh", "-c", "echo $$"});
  const std::string dead = std::to_string(std::stoi(ended.out));
  const std::string alive = std::to_string(::getppid());
  const std::string locked = ".clone.rux-clone-" + dead + "-bbbbbb";
  const std::map<std::string, bool> left = {
      {".clone.rux-clone-" + dead + "-aaaaaa", false},  // a killed run: removed
      {locked, true},                                   // locked by a clone in another process: kept
      {".clone.rux-clone-" + alive + "-cccccc", true},  // its process runs: kept
      {".other.rux-clone-" + dead + "-eeeeee", true},   // beside another destination: kept
  };
  for (const auto& [name, stays] : left) rux::test::write_file(tmp / name / ".git/objects/pack/half.pack", "half");
  // Another open file description holds the lock, as a clone in another process would.
  rux::UniqueFd held(::open((tmp / locked).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  ASSERT_EQ(clone(tmp / "clone", "v5.3", false).error, "");
  for (const auto& [name, stays] : left) EXPECT_EQ(fs::exists(tmp / name), stays) << name;
  EXPECT_EQ(rux::test::read_file(tmp / locked / ".git/objects/pack/half.pack"), "half");
  rux::test::expect_checkout_sound(tmp / "clone", true, false);
}

TEST_F(Clone, MissingBranchOrTagFailsBeforeAnyPack) {
  struct Case {
    std::string version, error;
  };
  for (const Case& c : {Case{"release-v9.9",
                             "Failed to checkout reference: Could not find branch 'release/v9.9': "
                             "reference 'refs/heads/release/v9.9' not found"},
                        Case{"v9.9", "Failed to checkout reference: reference 'refs/tags/v9.9' not found"}}) {
    SCOPED_TRACE(c.version);
    world.clear_requests();
    fs::path dest = tmp / ("clone-" + c.version);
    Result r = clone(dest, c.version);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.progress, std::vector<ProgressMessage>{ProgressMessage::finish()});
    EXPECT_EQ(pack_requests(), 0u);
    EXPECT_FALSE(fs::exists(dest / "README.md"));
  }
}

TEST_F(Clone, HostileSubmoduleTablesAreRefusedWithNothingWrittenOutside) {
  fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string name, gitmodules, error;
    bool link = false;
  };
  const std::string deep = commit("second", "ombrix/tarvik-deep");
  const std::vector<Case> cases = {
      {"up", "[submodule \"x\"]\n\tpath = ../outside/x\n\turl = ../tarvik-deep.git\n",
       "invalid path '../outside/x' for submodule 'x': it leaves the work tree"},
      {"hooks", "[submodule \"x\"]\n\tpath = .git/hooks\n\turl = ../tarvik-deep.git\n",
       "invalid path '.git/hooks' for submodule 'x': it holds a .git component"},
      {"link", "[submodule \"x\"]\n\tpath = lnk/sub\n\turl = ../tarvik-deep.git\n",
       "invalid path 'lnk/sub' for submodule 'x': it runs through a symbolic link", true},
      {"newline", "[submodule \"x\"]\n\tpath = sub\n\turl = \"../tarvik-deep.git\\n[core]\\n\\tbare = true\"\n",
       "invalid url '../tarvik-deep.git\\x0a[core]\\x0a\\x09bare = true' for submodule 'x'"},
      // Names git itself ignores as suspicious: a ".." component, with
      // either separator, anywhere in the name.
      {"name-up", "[submodule \"../../x\"]\n\tpath = sub\n\turl = ../tarvik-deep.git\n",
       "invalid submodule name '../../x': it is empty or has a \"..\" component"},
      {"name-inner-up", "[submodule \"a/../../b\"]\n\tpath = sub\n\turl = ../tarvik-deep.git\n",
       "invalid submodule name 'a/../../b': it is empty or has a \"..\" component"},
      {"name-backslash-up", "[submodule \"a\\\\..\"]\n\tpath = sub\n\turl = ../tarvik-deep.git\n",
       "invalid submodule name 'a\\\\..': it is empty or has a \"..\" component"},
      {"name-empty", "[submodule \"\"]\n\tpath = sub\n\turl = ../tarvik-deep.git\n",
       "invalid submodule name '': it is empty or has a \"..\" component"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("hostile-" + c.name, [&](const fs::path& work) {
      rux::test::write_file(work / ".gitmodules", c.gitmodules);
      if (c.link) fs::create_directory_symlink(outside, work / "lnk");
      gitlink("sub", deep);
    });
    // The framework clone fails whole: nothing is left in its place or beside it.
    fs::path whole = tmp / ("whole-" + c.name);
    EXPECT_EQ(clone(whole, "master", true, "ombrix/hostile-" + c.name).error, "Submodule update failed: " + c.error);
    EXPECT_TRUE(fs::is_empty(whole));
    EXPECT_TRUE(fs::is_empty(outside));
    fs::path dest = tmp / ("clone-" + c.name);
    Result r = clone_in_place(dest, "master", true, "ombrix/hostile-" + c.name);
    EXPECT_EQ(r.error, "Submodule update failed: " + c.error);
    EXPECT_EQ(r.progress.back(), ProgressMessage::finish());
    EXPECT_TRUE(fs::is_empty(outside));
    EXPECT_FALSE(fs::exists(dest / ".git/hooks"));
    EXPECT_FALSE(fs::exists(dest / ".git/modules"));
    std::string config = rux::test::read_file(dest / ".git/config");
    EXPECT_EQ(config.find("[submodule"), std::string::npos) << config;
    // The parent's own checkout is complete and clean.
    EXPECT_EQ(git_ok(dest, {"status", "--porcelain", "--ignore-submodules=all"}), "");
  }
}

TEST_F(Clone, ServerDroppedMidPackLeavesNoPackForALaterFetch) {
  world.set_rules(nlohmann::json::array({{{"path_regex", "git-upload-pack$"},
                                          {"method", "POST"},
                                          {"skip", 1},  // the reference listing
                                          {"drop_after_bytes", 300},
                                          {"times", 1}}}));
  fs::path dest = tmp / "clone";
  Result r = clone_in_place(dest, "master");
  EXPECT_NE(r.error, "");
  EXPECT_EQ(r.progress, std::vector<ProgressMessage>{ProgressMessage::finish()});
  EXPECT_TRUE(fs::is_empty(dest / ".git/objects/pack"));

  world.clear_rules();
  rux::git::Repository repo = rux::git::Repository::open(dest);
  rux::git::FetchOptions options;
  options.depth = 1;
  options.extra_refspecs = {"+refs/heads/master:refs/remotes/origin/master"};
  rux::git::fetch_for_clone(repo, options);
  rux::test::ProcessResult fsck = run_git(dest, {"fsck", "--full", "--strict"});
  EXPECT_EQ(fsck.status, 0) << fsck.err;
  EXPECT_EQ(git_ok(dest, {"rev-parse", "HEAD"}), commit("master"));
}

TEST_F(Clone, SecondSubmoduleUpdateReusesEverythingWithoutTheNetwork) {
  fs::path dest = tmp / "clone";
  ASSERT_EQ(clone(dest, "v5.4").error, "");
  world.clear_requests();
  auto [tx, rx] = rux::make_channel<ProgressMessage>();
  rux::git::Repository repo = rux::git::Repository::open(dest);
  rux::git::update_submodules_shallow(repo, tx);
  tx = {};
  std::vector<ProgressMessage> items;
  while (auto m = rx.try_recv()) items.push_back(*m);
  EXPECT_TRUE(world.requests().empty());
  EXPECT_EQ(items_of(items, kCommon),
            (std::vector<ProgressMessage>{
                ProgressMessage::submodule_update(kCommon, 0), ProgressMessage::submodule_update(kCommon, 20),
                ProgressMessage::submodule_update(kCommon, 70), ProgressMessage::submodule_finish(kCommon)}));
  std::string config = rux::test::read_file(dest / ".git/config");
  EXPECT_EQ(config.find("[submodule"), config.rfind("[submodule")) << config;
  rux::test::expect_checkout_sound(dest, true);
}

TEST_F(Clone, CommitOffTheDefaultBranchIsFetchedByIdAndAnUnknownOneIsNotFound) {
  publish("side", [](const fs::path&) {});
  fs::path work = tmp / "work-side";
  git_ok(work, {"checkout", "-q", "-b", "side"});
  rux::test::write_file(work / "side.txt", "only on the side branch\n");
  git_ok(work, {"add", "-A"});
  git_ok(work, {"commit", "-q", "-m", "side work"});
  std::string side = git_ok(work, {"rev-parse", "HEAD"});
  git_ok(work, {"push", "-q", (world.git_root() / "ombrix/side.git").string(), "side"});

  fs::path dest = tmp / "clone";
  Result r = clone(dest, side, true, "ombrix/side");
  ASSERT_EQ(r.error, "");
  rux::test::expect_checkout_sound(dest, false);
  EXPECT_EQ(git_ok(dest, {"rev-parse", "HEAD"}), side);
  EXPECT_EQ(rux::test::read_file(dest / "side.txt"), "only on the side branch\n");

  const std::string unknown(40, 'b');
  Result missing = clone(tmp / "missing", unknown, true, "ombrix/side");
  EXPECT_EQ(missing.error, "Failed to checkout reference: object " + unknown + " not found");
  EXPECT_EQ(missing.progress, (std::vector<ProgressMessage>{ProgressMessage::update(50), ProgressMessage::finish()}));
}
