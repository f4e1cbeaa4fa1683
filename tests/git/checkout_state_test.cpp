// Telling a complete checkout from what a clone that ended part way leaves:
// real git makes a checkout of the fixture framework with its nested
// submodules, each case breaks a copy of it the way an interrupted clone
// (or a user) would.

#include "lib/git/checkout_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Holds one expensive clone for the whole suite, while each case works on its own copy. The
// members are static because SetUpTestSuite and TearDownTestSuite run once around all cases,
// outside any test object.
class CheckoutState : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // HermeticHome comes first and is deleted last, so it is in place for the clone and for every
    // git call the cases make.
    home_ = new HermeticHome();
    dir_ = new TempDir();
    MakerWorld world({.framework = true});
    // Full history, so a submodule can be moved to another of its commits.
    auto clone = git({"-c", "advice.detachedHead=false", "clone", "--quiet", "--branch", "v5.4", "--recurse-submodules",
                      world.repo_url(), pristine().string()});
    // ASSERT ends only this set-up function, but the failure carries git's error text. The cases
    // need this clone as the source of their copies.
    ASSERT_EQ(clone.status, 0) << clone.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete home_;
  }
  // Cases must not write below this path: a change here would leak into each copy made afterwards.
  static fs::path pristine() { return dir_->path() / "pristine"; }
  static ProcessResult git(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    // GIT_CONFIG_NOSYSTEM makes git skip the system-wide configuration, so settings of the host
    // machine can't alter the clone.
    return run_process(argv, {{"GIT_CONFIG_NOSYSTEM", "1"}}, std::nullopt, {}, 120);
  }
  /// A fresh copy of the complete checkout.
  fs::path copy(const std::string& name) {
    // The name has to be unique within the suite. If the folder already existed, cp would put the
    // copy inside it, as target/pristine, and the case would look at the wrong level.
    const fs::path target = dir_->path() / name;
    // The copy stands on its own because git links a submodule to its folder under .git/modules by
    // relative paths, so breaking the copy leaves the pristine clone alone.
    auto r = run_process({"cp", "-a", pristine().string(), target.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return target;
  }

  static HermeticHome* home_;
  static TempDir* dir_;
};
HermeticHome* CheckoutState::home_ = nullptr;
TempDir* CheckoutState::dir_ = nullptr;

const std::string kCommon = "components/tarvik-common";
const std::string kDeep = "components/tarvik-common/third_party/tarvik-deep";

struct Breakage {
  // Serves both as the folder name of the copy and as the gtest parameter name, so it must be
  // unique and hold only letters, digits and underscores.
  std::string name;
  std::function<void(const fs::path& checkout)> apply;
  std::optional<std::string> with_submodules;     ///< a part of the reason, none: complete
  std::optional<std::string> without_submodules;  ///< the same when submodules are not asked for
};

class CheckoutStates : public CheckoutState, public ::testing::WithParamInterface<Breakage> {};

TEST_P(CheckoutStates, AreToldApart) {
  const auto& c = GetParam();
  const fs::path checkout = copy(c.name);
  c.apply(checkout);
  // Both modes look at the same broken copy, which is why a fault inside a submodule can be
  // expected in the first pass and ignored in the second.
  for (const bool submodules : {true, false}) {
    const auto& expected = submodules ? c.with_submodules : c.without_submodules;
    const auto reason = git::incomplete_checkout(checkout, submodules);
    if (!expected) {
      EXPECT_FALSE(reason) << "submodules=" << submodules << ": " << reason.value_or("");
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the reason.
      ASSERT_TRUE(reason) << "submodules=" << submodules << ": taken for complete";
      EXPECT_THAT(*reason, HasSubstr(*expected)) << "submodules=" << submodules;
    }
  }
}

// Returns void because ASSERT_EQ needs it. A failed command marks the test as failed but returns
// only from here, so the calling lambda and the test body carry on.
void run_git(const fs::path& in, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"git", "-C", in.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run_process(argv, {{"GIT_CONFIG_NOSYSTEM", "1"}}, std::nullopt, {}, 60);
  ASSERT_EQ(r.status, 0) << r.err;
}

/// The git folder of a submodule of the checkout.
fs::path modules_of(const fs::path& checkout, const std::string& path) {
  // Git keeps a nested submodule's folder inside that of its parent, with a second "modules" step
  // between them. Joining the full path as below would give
  // .git/modules/components/tarvik-common/third_party/tarvik-deep, which git doesn't use.
  if (path == kDeep) return checkout / ".git/modules" / kCommon / "modules/third_party/tarvik-deep";
  return checkout / ".git/modules" / path;
}

// Damage to the top repository gives the same reason in both modes, while damage to a submodule
// expects none once submodules are left out. The torn index stops inside git's 12-byte index
// header, before the entry count.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckoutStates,
    ::testing::Values(
        Breakage{"complete", [](const fs::path&) {}, std::nullopt, std::nullopt},
        Breakage{"index_version_4",
                 [](const fs::path& c) {
                   // Version 4 shortens path names against the previous entry, so the reader needs
                   // another decoding. The recorded content stays the same, hence still complete.
                   run_git(c, {"update-index", "--index-version", "4"});
                   run_git(c / kCommon, {"update-index", "--index-version", "4"});
                 },
                 std::nullopt, std::nullopt},
        Breakage{"modified_work_tree_file_only",  // the index still says HEAD: a user's edit, not a broken clone
                 [](const fs::path& c) { write_file(c / "README.md", "edited\n"); }, std::nullopt, std::nullopt},
        Breakage{"unborn_head", [](const fs::path& c) { write_file(c / ".git/HEAD", "ref: refs/heads/nowhere\n"); },
                 "the repository has no commit checked out", "the repository has no commit checked out"},
        Breakage{"no_index", [](const fs::path& c) { fs::remove(c / ".git/index"); }, "the repository has no index",
                 "the repository has no index"},
        Breakage{"torn_index", [](const fs::path& c) { write_file(c / ".git/index", "DIRC\0\0\0\2"); },
                 "the index of the repository cannot be read", "the index of the repository cannot be read"},
        Breakage{"staged_change",
                 [](const fs::path& c) {
                   write_file(c / "README.md", "staged\n");
                   // Adding the file is what separates this from the plain edit above: the index
                   // now records a blob that HEAD's tree doesn't have.
                   run_git(c, {"add", "README.md"});
                 },
                 "the index of the repository does not match", "the index of the repository does not match"},
        Breakage{"intent_to_add",  // an extended (version 3) entry
                 [](const fs::path& c) {
                   write_file(c / "new.txt", "x\n");
                   // The -N flag records the path without its content. HEAD has no such path, so
                   // the index and the commit differ.
                   run_git(c, {"add", "-N", "new.txt"});
                 },
                 "does not match", "does not match"},
        Breakage{"submodule_never_checked_out",
                 [](const fs::path& c) {
                   fs::remove_all(c / kCommon);
                   // An empty folder is what git leaves for a submodule that was not fetched. The
                   // submodule's folder under .git/modules is still there, so its presence alone
                   // must not count as checked out.
                   fs::create_directories(c / kCommon);
                 },
                 "the submodule components/tarvik-common is not checked out", std::nullopt},
        Breakage{"submodule_unborn",
                 [](const fs::path& c) { write_file(modules_of(c, kCommon) / "HEAD", "ref: refs/heads/nowhere\n"); },
                 "the submodule components/tarvik-common has no commit checked out", std::nullopt},
        Breakage{"submodule_without_index", [](const fs::path& c) { fs::remove(modules_of(c, kCommon) / "index"); },
                 "the submodule components/tarvik-common has no index", std::nullopt},
        Breakage{"submodule_at_another_commit",
                 [](const fs::path& c) {
                   // Any other commit the submodule's history holds.
                   auto all = run_process({"git", "-C", (c / kCommon).string(), "rev-list", "--all"});
                   auto head = run_process({"git", "-C", (c / kCommon).string(), "rev-parse", "HEAD"});
                   // rev-list prints one 40-digit id and a newline per commit, so the second id
                   // starts at offset 41. If the first id is HEAD, the second is taken, otherwise
                   // the first. This needs at least two commits in the history.
                   std::string other =
                       all.out.substr(0, 40) == head.out.substr(0, 40) ? all.out.substr(41, 40) : all.out.substr(0, 40);
                   // Only the submodule's HEAD moves. The top repository still records the old
                   // commit, and that difference is what has to be reported.
                   run_git(c / kCommon, {"checkout", "--quiet", "--detach", other});
                 },
                 "the submodule components/tarvik-common is at ", std::nullopt},
        Breakage{"nested_submodule_unborn",
                 [](const fs::path& c) { write_file(modules_of(c, kDeep) / "HEAD", "ref: refs/heads/nowhere\n"); },
                 "the submodule " + kDeep + " has no commit checked out", std::nullopt},
        Breakage{"not_a_repository", [](const fs::path& c) { fs::remove_all(c / ".git"); },
                 "the repository is no git repository", "the repository is no git repository"}),
    [](const auto& test_info) { return test_info.param.name; });

}  // namespace
}  // namespace rux::test
