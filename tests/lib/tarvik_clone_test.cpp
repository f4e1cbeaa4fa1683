// Version texts to git references, repository addresses, and the debug
// forms and progress sending of a clone request.

#include "lib/tarvik_clone.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/endpoints.hpp"
#include "lib/fs/tree.hpp"
#include "support/test_env.hpp"

namespace {

using rux::git::GitReference;
using rux::git::ProgressMessage;

TEST(ReferenceForVersion, ClassifiesVersionTexts) {
  struct Case {
    std::string version;
    GitReference expected;
  };
  const std::string hex40 = "0123456789ABCDEFabcdef0123456789abcdef01";
  const std::vector<Case> cases = {
      {"master", GitReference::branch("master")},
      {"Master", GitReference::tag("Master")},
      {"release-v5.4", GitReference::branch("release/v5.4")},
      {"release/v5.4", GitReference::branch("release/v5.4")},
      {"v5.4-release", GitReference::branch("v5.4-release")},
      {"release-v1-release-v2", GitReference::branch("release/v1-release/v2")},
      {hex40, GitReference::commit(hex40)},
      {hex40.substr(1), GitReference::tag(hex40.substr(1))},
      {hex40 + "0", GitReference::tag(hex40 + "0")},
      {hex40.substr(1) + "g", GitReference::tag(hex40.substr(1) + "g")},
      {"5.4", GitReference::tag("5.4")},
      {"v5.4", GitReference::tag("v5.4")},
  };
  for (const Case& c : cases) EXPECT_EQ(rux::reference_for_version(c.version), c.expected) << c.version;
}

TEST(GetRepoUrl, StubMirrorAndHosts) {
  rux::Endpoints e = rux::built_in_endpoints();
  e.code_host_url = "https://code.example";
  e.mirror_code_host = "second.example";
  e.mirror_code_host_account = "maker";
  rux::set_endpoints_for_testing(e);
  EXPECT_EQ(rux::get_repo_url(std::nullopt, std::nullopt), "https://code.example/ombrix/vesk-tarvik.git");
  EXPECT_EQ(rux::get_repo_url("me/fork", std::nullopt), "https://code.example/me/fork.git");
  EXPECT_EQ(rux::get_repo_url("me/fork", "https://mirror.example"), "https://mirror.example/me/fork.git");
  EXPECT_EQ(rux::get_repo_url(std::nullopt, "https://mirror.example/"),
            "https://mirror.example//ombrix/vesk-tarvik.git");
  EXPECT_EQ(rux::get_repo_url(std::nullopt, "https://second.example/"),
            "https://second.example//maker/vesk-tarvik.git");
  EXPECT_EQ(rux::get_repo_url("me/fork", "https://second.example"), "https://second.example/me/fork.git");
  rux::set_endpoints_for_testing(rux::built_in_endpoints());
}

TEST(CloneRequest, DebugFormsAndProgressSending) {
  rux::git::CloneOptions o{"https://h/x.git", "/tmp/a \"b\"", GitReference::branch("release/v5.4"), true, true, {}};
  EXPECT_EQ(o.debug_form(),
            "CloneOptions { url: \"https://h/x.git\", path: \"/tmp/a \\\"b\\\"\", reference: Branch(\"release/v5.4\"), "
            "recurse_submodules: true, shallow: true }");
  EXPECT_EQ(GitReference::none().debug_form(), "None");
  EXPECT_EQ(ProgressMessage::submodule_update("s", 20).debug_form(), "SubmoduleUpdate(\"s\", 20)");

  rux::git::send_progress(nullptr, std::nullopt, 50);  // nothing to send to
  auto [tx, rx] = rux::make_channel<ProgressMessage>();
  rux::git::send_progress(&tx, std::nullopt, 50);
  rux::git::send_progress(&tx, std::string("s"), 30);
  EXPECT_EQ(rx.try_recv(), ProgressMessage::update(50));
  EXPECT_EQ(rx.try_recv(), ProgressMessage::submodule_update("s", 30));
  {
    auto [tx2, rx2] = rux::make_channel<ProgressMessage>();
    { auto gone = std::move(rx2); }
    rux::git::send_progress(&tx2, std::nullopt, 90);  // the receiver is gone: ignored
  }
}

// The folder a checkout is cloned into is made with its parents; the
// checkout's parent folder carries rux's mark only when this made it, so
// that a removal never takes a folder of the user's along.
TEST(MakeCheckoutFolder, MarksTheVersionFolderOnlyWhenItMadeIt) {
  namespace fs = std::filesystem;
  using rux::files::Made;
  struct Case {
    std::string name;
    std::function<void(const fs::path& base)> before;
    bool marked;  ///< "base/v5.4" carries the folder mark afterwards
  };
  const std::vector<Case> cases{
      {"nothing there", [](const fs::path&) {}, true},
      {"the base folder alone missing", [](const fs::path& base) { fs::remove(base); }, true},
      {"the version folder there, empty", [](const fs::path& base) { fs::create_directories(base / "v5.4"); }, false},
      {"the version folder there with a file of the user's",
       [](const fs::path& base) { rux::test::write_file(base / "v5.4/notes.txt", "mine"); }, false},
      {"the checkout folder there, empty",
       [](const fs::path& base) { fs::create_directories(base / "v5.4/vesk-tarvik"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rux::test::TempDir dir;
    const fs::path base = dir / "base";
    fs::create_directories(base);
    c.before(base);
    rux::make_checkout_folder(base / "v5.4/vesk-tarvik");
    EXPECT_TRUE(fs::is_directory(base / "v5.4/vesk-tarvik"));
    EXPECT_TRUE(fs::is_empty(base / "v5.4/vesk-tarvik")) << "the checkout itself is marked by the clone";
    EXPECT_EQ(rux::files::is_made(base, base / "v5.4", Made::folder), c.marked);
    EXPECT_FALSE(fs::exists(base / ".rux-made")) << "only the checkout's parent";
  }
  // A relative path and a trailing separator name the same folders.
  rux::test::TempDir dir;
  rux::test::ScopedCwd cwd(dir.path());
  rux::make_checkout_folder("rel/v1/vesk-tarvik/");
  EXPECT_TRUE(rux::files::is_made(dir.path(), dir / "rel/v1", Made::folder));
  EXPECT_FALSE(fs::exists(dir / "rel/v1/vesk-tarvik/.rux-made"));
}

}  // namespace
