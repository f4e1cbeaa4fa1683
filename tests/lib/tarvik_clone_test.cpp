// Version texts to git references, repository addresses, the debug forms
// and progress sending of a clone request, and the two ways a framework
// clone reaches its folder (beside it and renamed in whole, or filled in
// place), as real clones from the loopback maker world show them.

#include "lib/framework/tarvik_clone.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/base/debug_form.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/git/checkout.hpp"
#include "lib/git/checkout_state.hpp"
#include "lib/git/clone.hpp"
#include "support/folder_witness.hpp"
#include "support/git_repo.hpp"
#include "support/killed_clone.hpp"
#include "support/maker_world.hpp"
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
  rux::git::CloneOptions o{"https://h/x.git", "/tmp/a \"b\"", GitReference::branch("release/v5.4"), true, true, {}, {}};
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

// ---- where the clone is made ------------------------------------------------

namespace fs = std::filesystem;

/// How the folder a clone is asked for is there before the clone.
enum class PlaceBefore { Missing, MadeForTheClone, ThereAndEmpty, MountPoint };

/// A file system of its own mounted on a folder while the value lives
/// (root only; `mounted` tells whether the system allowed it).
struct TmpfsOnFolder {
  explicit TmpfsOnFolder(const fs::path& folder) : at(folder) {
    mounted = ::geteuid() == 0 && ::mount("rux-test", folder.c_str(), "tmpfs", 0, "size=64m") == 0;
  }
  ~TmpfsOnFolder() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  TmpfsOnFolder(const TmpfsOnFolder&) = delete;
  TmpfsOnFolder& operator=(const TmpfsOnFolder&) = delete;
  fs::path at;
  bool mounted = false;
};

/// The names below `folder` (at any depth, links not followed) that hold
/// `part`; none when it is missing.
std::vector<std::string> clone_names_below(const fs::path& folder, const std::string& part) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().find(part) != std::string::npos) out.push_back(it->path().string());
  return out;
}

/// Every entry below `folder` (links not followed): a file's content, a
/// link's target, "<folder>" for a folder.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string name = fs::relative(entry.path(), folder).string();
    if (entry.is_symlink()) {
      out[name] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[name] = "<folder>";
    } else {
      out[name] = rux::test::read_file(entry.path());
    }
  }
  return out;
}

class ClonePlace : public ::testing::Test {
 protected:
  rux::test::HermeticHome home;
  rux::test::MakerWorld world{{.framework = true}};
  rux::test::TempDir tmp;

  /// get_vesk_tarvik at v5.4 with the world as mirror: its error text, ""
  /// when it cloned.
  std::string clone_into(const fs::path& dest, bool submodules, std::stop_token stop = {}) {
    auto [tx, rx] = rux::make_channel<ProgressMessage>();
    std::string error;
    try {
      const std::string returned =
          rux::get_vesk_tarvik(dest.string(), std::nullopt, "v5.4", world.url("/git"), submodules, std::move(tx), stop);
      EXPECT_EQ(returned, dest.string());
    } catch (const rux::Error& e) {
      error = e.what();
      if (error.empty()) error = "(a failure without a text)";
    }
    while (rx.try_recv()) {
    }
    return error;
  }

  /// The same clone, stopped once a request to `path` reached the world
  /// (which holds it there).
  std::string clone_stopped_at(const fs::path& dest, const std::string& path) {
    std::stop_source stop;
    std::string error;
    std::thread cloning([&] { error = clone_into(dest, true, stop.get_token()); });
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    const auto arrived = [&] {
      for (const auto& r : world.requests())
        if (r.path.find(path) != std::string::npos) return true;
      return false;
    };
    while (!arrived() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop.request_stop();
    cloning.join();
    return error;
  }

  /// Makes the folder `dest` as `before` says, with a witness when it is
  /// there; false when the system refuses (a mount outside root).
  bool make_place(const fs::path& dest, PlaceBefore before, std::optional<TmpfsOnFolder>& mount,
                  std::optional<rux::test::FolderWitness>& witness) {
    switch (before) {
      case PlaceBefore::Missing: fs::create_directories(dest.parent_path()); return true;
      case PlaceBefore::MadeForTheClone: rux::ensure_clone_folder(dest.string()); break;
      case PlaceBefore::ThereAndEmpty: fs::create_directories(dest); break;
      case PlaceBefore::MountPoint:
        fs::create_directories(dest);
        mount.emplace(dest);
        if (!mount->mounted) return false;
        break;
    }
    witness.emplace(dest);
    return true;
  }
};

// A folder that was there is filled in place and stays the folder it was:
// its extended attributes, a file system mounted on it and a program working
// in it stay with it. A folder that was missing, or that the front end made
// for the clone, gets the clone made beside it and renamed in whole.
TEST_F(ClonePlace, AFolderThatWasThereIsFilledInPlaceAndAMissingOneGetsTheCloneWhole) {
  struct Case {
    std::string label;
    PlaceBefore before;
    bool in_place;
  };
  const std::vector<Case> cases = {
      {"missing", PlaceBefore::Missing, false},
      {"made-for-the-clone", PlaceBefore::MadeForTheClone, false},
      {"there-and-empty", PlaceBefore::ThereAndEmpty, true},
      {"mount-point", PlaceBefore::MountPoint, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = tmp / c.label / "vesk-tarvik";
    std::optional<TmpfsOnFolder> mount;
    std::optional<rux::test::FolderWitness> witness;
    if (!make_place(dest, c.before, mount, witness)) {
      std::cout << "[ INFO ] " << c.label << ": left out, the system mounts nothing here\n";
      continue;
    }
    rux::test::LogCapture logs;
    ASSERT_EQ(clone_into(dest, false), "");
    rux::test::expect_checkout_sound(dest, true, false);
    EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout))
        << "the clone marks its checkout";
    EXPECT_EQ(clone_names_below(dest.parent_path(), "rux-clone-"), std::vector<std::string>{})
        << "nothing beside it, no mark in it";
    EXPECT_EQ(logs.contains("Moved the finished clone into " + dest.string(), rux::log::Level::Info), !c.in_place);
    if (!witness) continue;
    EXPECT_EQ(witness->same_folder(), c.in_place);
    if (witness->keeps_attributes()) {
      EXPECT_EQ(witness->attribute_kept(), c.in_place);
    }
    EXPECT_EQ(witness->read_by_the_program_in_it("README.md"),
              c.in_place ? rux::test::read_file(dest / "README.md") : "");
    if (mount) {
      struct stat folder {};
      struct stat parent {};
      ASSERT_EQ(::stat(dest.c_str(), &folder), 0);
      ASSERT_EQ(::stat(dest.parent_path().c_str(), &parent), 0);
      EXPECT_NE(folder.st_dev, parent.st_dev) << "the checkout is on the mounted file system";
    }
  }
}

struct FailedPlace {
  std::string label;
  PlaceBefore before;
};

class FailedClonePlace : public ClonePlace, public ::testing::WithParamInterface<FailedPlace> {};

// A clone that fails, or is stopped, part way leaves the folder as it was:
// one that was there stays, emptied, the same folder; one that was missing
// is left empty; nothing stays beside it. A clone afterwards fills it whole.
TEST_P(FailedClonePlace, AFailedOrStoppedCloneLeavesTheFolderAsItWasAndTheNextOneFillsIt) {
  struct Ending {
    std::string label;
    nlohmann::json rule;
    std::string held_at;  ///< stopped once a request to this path arrived; empty: not stopped
    std::string error;    ///< what the failure's text holds
  };
  const std::vector<Ending> endings = {
      {"server-error-mid-fetch",
       {{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"}, {"method", "POST"}, {"status", 500}},
       "",
       "Submodule update failed: "},
      {"pack-cut-off",
       {{"path_regex", "vesk-tarvik\\.git/git-upload-pack$"},
        {"method", "POST"},
        {"skip", 1},  // the reference listing
        {"drop_after_bytes", 300},
        {"times", 1}},
       "",
       ""},
      {"stopped",
       {{"path_regex", "/tarvik-common\\.git/info/refs"}, {"delay", 1}, {"until_released", true}},
       "/tarvik-common.git/info/refs",
       "The clone was stopped"},
  };
  const PlaceBefore before = GetParam().before;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.label);
    const fs::path dest = tmp / ending.label / "vesk-tarvik";
    std::optional<TmpfsOnFolder> mount;
    std::optional<rux::test::FolderWitness> witness;
    ASSERT_TRUE(make_place(dest, before, mount, witness));
    const bool there = before == PlaceBefore::ThereAndEmpty;
    world.set_rules(nlohmann::json::array({ending.rule}));
    world.clear_requests();
    const std::string error = ending.held_at.empty() ? clone_into(dest, true) : clone_stopped_at(dest, ending.held_at);
    world.release_held();
    world.clear_rules();
    EXPECT_NE(error, "");
    EXPECT_NE(error.find(ending.error), std::string::npos) << error;
    EXPECT_TRUE(fs::is_directory(dest) && fs::is_empty(dest)) << "left empty";
    EXPECT_EQ(clone_names_below(dest.parent_path(), "rux-clone-"), std::vector<std::string>{});
    if (there) {
      EXPECT_TRUE(witness->same_folder());
      if (witness->keeps_attributes()) {
        EXPECT_TRUE(witness->attribute_kept());
      }
    }

    ASSERT_EQ(clone_into(dest, true), "") << "a clone afterwards";
    rux::test::expect_checkout_sound(dest, true, true);
    if (there) {
      EXPECT_TRUE(witness->same_folder());
      EXPECT_EQ(witness->read_by_the_program_in_it("README.md"), rux::test::read_file(dest / "README.md"));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Places, FailedClonePlace,
                         ::testing::Values(FailedPlace{"Missing", PlaceBefore::Missing},
                                           FailedPlace{"MadeForTheClone", PlaceBefore::MadeForTheClone},
                                           FailedPlace{"ThereAndEmpty", PlaceBefore::ThereAndEmpty}),
                         [](const auto& test_info) { return test_info.param.label; });

// What a run killed while it filled a folder in place left there: the next
// clone empties the folder and fills it again only when the mark in its git
// folder names a run that is gone and holds no lock. Anything else in the
// folder is the user's, or another run's, and stays untouched, refused
// before any request.
TEST_F(ClonePlace, WhatAKilledRunFillingTheFolderLeftIsClonedAgainOnlyWhenItsRunIsGone) {
  const std::string dead = std::to_string(rux::test::ended_process_id());
  const std::string alive = std::to_string(::getppid());
  // A half clone, as a run ends when it is killed during the submodules.
  auto half_clone = [&](const fs::path& dest) {
    world.set_rules(nlohmann::json::array(
        {{{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"}, {"method", "POST"}, {"status", 500}}}));
    auto [tx, rx] = rux::make_channel<ProgressMessage>();
    rux::git::CloneOptions options;
    options.url = rux::get_repo_url(std::nullopt, world.url("/git"));
    options.path = dest.string();
    options.reference = rux::reference_for_version("v5.4");
    options.recurse_submodules = true;
    EXPECT_THROW(rux::git::clone_repository(options, std::move(tx)), rux::Error);
    world.clear_rules();
    ASSERT_TRUE(fs::exists(dest / ".git/index"));
  };
  auto mark = [](const fs::path& git_dir, const std::string& pid) {
    const fs::path at = git_dir / ("rux-clone-" + pid + "-abcdef");
    fs::create_directories(at);
    return at;
  };
  std::vector<rux::UniqueFd> locks;
  struct Case {
    std::string label;
    std::function<void(const fs::path& dest)> leave;
    std::string error;  ///< "{dest}" stands for the folder; empty: cloned again
  };
  const std::string not_empty = "destination path '{dest}' already exists and is not empty";
  const std::vector<Case> cases = {
      {"its run is gone",
       [&](const fs::path& dest) {
         half_clone(dest);
         mark(dest / ".git", dead);
       },
       ""},
      {"its run still goes",
       [&](const fs::path& dest) {
         half_clone(dest);
         mark(dest / ".git", alive);
       },
       "Another run of rux (process " + alive + ") is cloning into {dest}"},
      {"its lock is held",
       [&](const fs::path& dest) {
         half_clone(dest);
         locks.emplace_back(::open(mark(dest / ".git", dead).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
         ASSERT_EQ(::flock(locks.back().get(), LOCK_EX | LOCK_NB), 0);
       },
       not_empty},
      {"no mark: the user's files",
       [&](const fs::path& dest) {
         rux::test::write_file(dest / "notes.txt", "mine");
         rux::test::write_file(dest / ".git/config", "[core]\n");
       },
       not_empty},
      {"a git folder that is a link",
       [&](const fs::path& dest) {
         const fs::path elsewhere = dest.parent_path() / "elsewhere";
         rux::test::write_file(elsewhere / "mine", "mine");
         mark(elsewhere, dead);
         fs::create_directories(dest);
         fs::create_directory_symlink(elsewhere, dest / ".git");
       },
       not_empty},
      {"a mark that is a file",
       [&](const fs::path& dest) {
         half_clone(dest);
         rux::test::write_file(dest / ".git" / ("rux-clone-" + dead + "-abcdef"), "not a folder");
       },
       not_empty},
      // Killed while it made the git folder, before its rename to .git.
      {"a git folder being made, its run gone",
       [&](const fs::path& dest) { mark(dest / (".git.rux-clone-" + dead + "-abcdef"), dead); }, ""},
      {"a git folder being made, its run still going",
       [&](const fs::path& dest) { mark(dest / (".git.rux-clone-" + alive + "-abcdef"), alive); },
       "Another run of rux (process " + alive + ") is cloning into {dest}"},
      {"a git folder being made, no mark in it yet, beside a file of the user's",
       [&](const fs::path& dest) {
         fs::create_directories(dest / (".git.rux-clone-" + dead + "-abcdef"));
         rux::test::write_file(dest / "notes.txt", "mine");
       },
       not_empty},
      // Killed while it emptied the folder: its .git, renamed aside first, holds the mark.
      {"a git folder being removed beside what is left of the checkout",
       [&](const fs::path& dest) {
         half_clone(dest);
         mark(dest / ".git", dead);
         fs::rename(dest / ".git", dest / (".git.rux-clone-" + dead + "-ghijkl"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = tmp / c.label / "vesk-tarvik";
    c.leave(dest);
    const auto left = tree_of(dest.parent_path());
    struct stat before {};
    ASSERT_EQ(::stat(dest.c_str(), &before), 0);
    EXPECT_EQ(rux::holds_unfinished_clone(dest), c.error.empty());
    rux::test::LogCapture logs;
    world.clear_requests();
    const std::string error = clone_into(dest, true);
    if (!c.error.empty()) {
      EXPECT_EQ(error, rux::replace_all(c.error, "{dest}", dest.string()));
      EXPECT_TRUE(world.requests().empty());
      EXPECT_EQ(tree_of(dest.parent_path()), left) << "untouched";
      continue;
    }
    ASSERT_EQ(error, "");
    rux::test::expect_checkout_sound(dest, true, true);
    EXPECT_TRUE(
        logs.contains("Removed the unfinished clone of an earlier run from " + dest.string(), rux::log::Level::Info));
    EXPECT_EQ(clone_names_below(dest.parent_path(), "rux-clone-"), std::vector<std::string>{});
    struct stat after {};
    ASSERT_EQ(::stat(dest.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the same folder, filled again";
    EXPECT_FALSE(rux::holds_unfinished_clone(dest));
  }
}

// A run killed with kill -9 once it marked the checkout it filled in place,
// before it took the clone's own mark away, leaves a complete checkout with
// both marks. The next clone into it takes the clone's mark alone away and
// refuses the folder as one that holds files: the checkout, the user's
// file put into it meanwhile and the folder stay, and nothing is fetched.
TEST_F(ClonePlace, AClonesMarkLeftInACheckoutRuxMarkedGoesAloneAndTheCheckoutStays) {
  const fs::path dest = tmp / "users" / "vesk-tarvik";
  fs::create_directories(dest);
  rux::test::FolderWitness witness(dest);
  ASSERT_EQ(rux::test::clone_killed_once_marked(dest, world.url("/git")), "killed by signal 9");
  ASSERT_EQ(clone_names_below(dest / ".git", "rux-clone-").size(), 1u);
  EXPECT_EQ(rux::files::checkout_filling(dest.parent_path(), dest), rux::files::Filling::in_place);
  EXPECT_TRUE(rux::holds_clone_mark(dest));
  EXPECT_FALSE(rux::holds_unfinished_clone(dest)) << "a checkout rux marked is no unfinished clone";
  rux::test::write_file(dest / "notes.txt", "the user's notes\n");
  std::map<std::string, std::string> before = tree_of(dest);
  std::erase_if(before, [](const auto& entry) { return entry.first.starts_with(".git/rux-clone-"); });
  world.clear_requests();
  rux::test::LogCapture logs;
  EXPECT_EQ(clone_into(dest, true), "destination path '" + dest.string() + "' already exists and is not empty");
  EXPECT_TRUE(world.requests().empty());
  EXPECT_EQ(clone_names_below(dest / ".git", "rux-clone-"), std::vector<std::string>{});
  EXPECT_FALSE(rux::holds_clone_mark(dest));
  EXPECT_EQ(tree_of(dest), before) << "nothing but the clone's mark went";
  EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
  EXPECT_TRUE(witness.same_folder());
  EXPECT_FALSE(logs.contains("Removed the unfinished clone of an earlier run from " + dest.string()));
}

/// How a child process ended: "killed by signal N", "exited with N", or
/// "did not end in time" (it is killed then).
std::string ended(pid_t pid, int seconds) {
  const auto deadline = std::chrono::steady_clock::now() + rux::test::patient(std::chrono::seconds(seconds));
  int status = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
      return "exited with " + std::to_string(WEXITSTATUS(status));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return "did not end in time";
}

/// Starts a child process that runs `body` and ends with status 0.
pid_t child_running(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    std::_Exit(0);
  }
  return pid;
}

/// Whether `dest` holds a git folder that carries neither the mark of a clone
/// under way (a "rux-clone-" folder in it) nor rux's mark of a checkout.
bool git_folder_without_a_mark(const fs::path& dest) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dest / ".git", ec))) return false;
  if (rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout)) return false;
  for (fs::directory_iterator it(dest / ".git", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("rux-clone-") && fs::is_directory(it->symlink_status()))
      return false;
  }
  return true;
}

struct InterruptedCheckout {
  std::string label;
  PlaceBefore before;
  int signal;
  /// The signal comes once the clone is complete and checked, after its
  /// last file and its last look at the stop, before it claims its place;
  /// else while it writes the checkout's third entry.
  bool once_complete = false;
};

// A signal that comes while the clone writes the checkout's files. The
// interruption asks the clone to stop and waits until it has: the clone
// stops before its next file and takes away what it wrote itself (in place,
// `.git` last), and only then does the interruption go on, whatever its own
// steps take (here a clean-up step of a second and a half, in which a clone
// that went on would finish). The clone never returns, never marks a
// checkout, the folder ends as it was (the one that was there kept, empty),
// and the next clone fills it whole. So it ends too when the signal comes
// after the clone's last file and its last look at the stop: an
// interruption under way is never met by a checkout marked as finished.
TEST_F(ClonePlace, ASignalDuringTheCheckoutStopsTheCloneBeforeAnythingIsRemovedAndItNeverSucceeds) {
  const std::vector<InterruptedCheckout> cases = {
      {"in place, SIGINT", PlaceBefore::ThereAndEmpty, SIGINT},
      {"in place, SIGTERM", PlaceBefore::ThereAndEmpty, SIGTERM},
      {"beside its place, SIGINT", PlaceBefore::Missing, SIGINT},
      {"made for the clone, SIGINT", PlaceBefore::MadeForTheClone, SIGINT},
      {"in place, once complete, SIGINT", PlaceBefore::ThereAndEmpty, SIGINT, true},
      {"in place, once complete, SIGTERM", PlaceBefore::ThereAndEmpty, SIGTERM, true},
      {"beside its place, once complete, SIGINT", PlaceBefore::Missing, SIGINT, true},
  };
  for (const InterruptedCheckout& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dest = tmp / ("interrupted-" + std::to_string(&c - cases.data())) / "vesk-tarvik";
    const fs::path returned = dest.parent_path().parent_path() / (dest.parent_path().filename().string() + ".returned");
    std::optional<TmpfsOnFolder> mount;
    std::optional<rux::test::FolderWitness> witness;
    ASSERT_TRUE(make_place(dest, c.before, mount, witness));
    const std::string signal_name = c.signal == SIGINT ? "SIGINT" : "SIGTERM";
    const pid_t child = child_running([&] {
      rux::interrupt::install_handlers();
      rux::test::LogCapture logs;
      // A clean-up step that takes its time.
      new rux::interrupt::OnInterrupt([] { std::this_thread::sleep_for(std::chrono::milliseconds(1500)); });
      auto interrupt_and_wait = [&] {
        ::kill(::getpid(), c.signal);
        const auto logged_by = std::chrono::steady_clock::now() + rux::test::patient(std::chrono::seconds(60));
        while (std::chrono::steady_clock::now() < logged_by) {
          if (logs.contains("Interrupted by " + signal_name + "; removing what was not finished")) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      };
      std::atomic<int> entries{0};
      if (c.once_complete) {
        rux::testing::set_clone_moment_hook([&](rux::testing::CloneMoment moment, const fs::path&) {
          if (moment == rux::testing::CloneMoment::complete) interrupt_and_wait();
        });
      } else {
        rux::git::testing::set_checkout_entry_hook([&](const fs::path&) {
          if (++entries == 3) interrupt_and_wait();
        });
      }
      std::string outcome;
      try {
        auto [tx, rx] = rux::make_channel<ProgressMessage>();
        rux::get_vesk_tarvik(dest.string(), std::nullopt, "v5.4", world.url("/git"), true, std::move(tx));
        outcome = "success";
        if (rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout)) outcome += ", marked";
      } catch (const rux::Error& e) {
        outcome = std::string("failure: ") + e.what();
      }
      rux::test::write_file(returned, outcome);
      rux::interrupt::hold_if_interrupted();  // what a front end does before it ends
    });
    ASSERT_GT(child, 0);
    EXPECT_EQ(ended(child, 60), "killed by signal " + std::to_string(c.signal));
    EXPECT_FALSE(fs::exists(returned)) << "the clone returned: " << rux::test::read_file(returned);
    EXPECT_FALSE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
    EXPECT_EQ(clone_names_below(dest.parent_path(), "rux-clone-"), std::vector<std::string>{});
    if (c.before == PlaceBefore::ThereAndEmpty) {
      EXPECT_TRUE(fs::is_directory(dest) && fs::is_empty(dest)) << "emptied, and kept";
      EXPECT_TRUE(witness->same_folder());
    } else {
      EXPECT_TRUE(!fs::exists(dest) || fs::is_empty(dest)) << "nothing in the clone's place";
    }

    ASSERT_EQ(clone_into(dest, true), "") << "the next clone";
    rux::test::expect_checkout_sound(dest, true, true);
    EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
    if (c.before == PlaceBefore::ThereAndEmpty) {
      EXPECT_TRUE(witness->same_folder());
    }
  }
}

// A clone filling its folder in place, ended by SIGKILL (which nothing
// cleans up after) or held by SIGSTOP at moments from its first entry in
// the folder to its last file: the folder never holds a `.git` without the
// mark of the clone under way or rux's mark of a checkout. The next clone
// then says that another run is cloning there while the first is held, and
// once that one is gone, empties and fills the folder again.
TEST_F(ClonePlace, AnInPlaceCloneKilledOrHeldAtAnyMomentLeavesNoGitFolderWithoutAMark) {
  // The number of entries the checkouts of a clone write.
  std::atomic<int> all_entries{0};
  {
    rux::git::testing::set_checkout_entry_hook([&](const fs::path&) { ++all_entries; });
    const fs::path counted = tmp / "counted/vesk-tarvik";
    fs::create_directories(counted);
    ASSERT_EQ(clone_into(counted, true), "");
    rux::git::testing::set_checkout_entry_hook({});
  }
  ASSERT_GT(all_entries.load(), 10);
  const auto started = std::chrono::steady_clock::now();
  {
    const fs::path timed = tmp / "timed/vesk-tarvik";
    fs::create_directories(timed);
    ASSERT_EQ(clone_into(timed, true), "");
  }
  const auto whole = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);

  struct Moment {
    std::string label;
    std::string entry_appears;           ///< the signal comes once this entry appears in the folder ("*": any)
    int checkout_entry = 0;              ///< the child signals itself after writing this entry of its checkouts
    std::chrono::microseconds after{0};  ///< else: the signal comes this long after the start
  };
  std::vector<Moment> moments = {
      {"the first entry in the folder", "*"},
      {"the git folder appears", ".git"},
      {"the first entry of the checkout", "", 1},
      {"an entry half way", "", all_entries.load() / 2},
      {"the last entry of the checkouts", "", all_entries.load()},
  };
  for (int i = 1; i <= 12; ++i) {
    moments.push_back({"after " + std::to_string(i) + "/12 of a clone's time", "", 0, whole * i / 12});
  }
  int case_number = 0;
  for (const Moment& m : moments) {
    for (const int sig : {SIGKILL, SIGSTOP}) {
      if (sig == SIGSTOP && m.after.count() != 0) continue;  // a held run is only told apart once it wrote something
      SCOPED_TRACE(m.label + (sig == SIGKILL ? ", killed" : ", held"));
      const fs::path dest = tmp / ("moment-" + std::to_string(++case_number)) / "vesk-tarvik";
      fs::create_directories(dest);
      struct stat before {};
      ASSERT_EQ(::stat(dest.c_str(), &before), 0);
      rux::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
      ASSERT_TRUE(watch.valid());
      ASSERT_GE(::inotify_add_watch(watch.get(), dest.c_str(), IN_CREATE | IN_MOVED_TO | IN_ONLYDIR), 0);
      const pid_t child = child_running([&] {
        std::atomic<int> entries{0};
        if (m.checkout_entry > 0) {
          rux::git::testing::set_checkout_entry_hook([&](const fs::path&) {
            if (++entries == m.checkout_entry) ::raise(sig);
          });
        }
        try {
          auto [tx, rx] = rux::make_channel<ProgressMessage>();
          rux::get_vesk_tarvik(dest.string(), std::nullopt, "v5.4", world.url("/git"), true, std::move(tx));
        } catch (const rux::Error&) {
        }
      });
      ASSERT_GT(child, 0);
      if (!m.entry_appears.empty()) {
        // The first matching entry the folder gets.
        bool seen = false;
        const auto deadline = std::chrono::steady_clock::now() + rux::test::patient(std::chrono::seconds(60));
        while (!seen && std::chrono::steady_clock::now() < deadline) {
          pollfd ready{watch.get(), POLLIN, 0};
          if (::poll(&ready, 1, 100) <= 0) continue;
          alignas(inotify_event) char buffer[4096];
          const ssize_t n = ::read(watch.get(), buffer, sizeof buffer);
          for (ssize_t at = 0; n > 0 && at < n && !seen;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = event->len > 0 ? std::string(event->name) : std::string();
            seen = m.entry_appears == "*" || name == m.entry_appears;
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
          }
        }
        ASSERT_TRUE(seen);
        ::kill(child, sig);
      } else if (m.after.count() != 0) {
        std::this_thread::sleep_for(m.after);
        ::kill(child, sig);
      }
      bool held = false;
      if (sig == SIGSTOP) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, WUNTRACED), child);
        held = WIFSTOPPED(status);
        if (!held) {
          // The clone ended before the signal came (a very busy machine): a finished checkout.
          EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
          EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
          continue;
        }
      } else {
        const std::string how = ended(child, 60);
        if (how == "exited with 0") {
          // The clone ended before the signal came: a finished checkout.
          EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
          continue;
        }
        EXPECT_EQ(how, "killed by signal 9");
        if (rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout)) {
          // Killed once the checkout was complete and marked (a busy
          // machine: its last steps, before the process ended): a finished
          // checkout, which the next clone leaves as it is.
          EXPECT_EQ(rux::git::incomplete_checkout(dest, true), std::nullopt);
          rux::test::expect_checkout_sound(dest, true, true);
          continue;
        }
      }
      EXPECT_FALSE(git_folder_without_a_mark(dest)) << "a .git that nothing tells apart";
      if (held) {
        const auto left = tree_of(dest.parent_path());
        EXPECT_EQ(clone_into(dest, true),
                  "Another run of rux (process " + std::to_string(child) + ") is cloning into " + dest.string());
        EXPECT_EQ(tree_of(dest.parent_path()), left) << "the held run's clone is not touched";
        ::kill(child, SIGKILL);
        EXPECT_EQ(ended(child, 60), "killed by signal 9");
        EXPECT_FALSE(git_folder_without_a_mark(dest));
      }
      ASSERT_EQ(clone_into(dest, true), "") << "the next clone fills the folder again";
      rux::test::expect_checkout_sound(dest, true, true);
      EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
      struct stat after {};
      ASSERT_EQ(::stat(dest.c_str(), &after), 0);
      EXPECT_EQ(after.st_ino, before.st_ino) << "the same folder";
    }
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
    rux::CheckoutFolder made = rux::make_checkout_folder(base / "v5.4/vesk-tarvik");
    EXPECT_TRUE(fs::is_directory(base / "v5.4/vesk-tarvik"));
    EXPECT_TRUE(fs::is_empty(base / "v5.4/vesk-tarvik")) << "the checkout itself is marked by the clone";
    EXPECT_EQ(rux::files::is_made(base, base / "v5.4", Made::folder), c.marked);
    EXPECT_FALSE(fs::exists(base / ".rux-made")) << "only the checkout's parent";
  }
  // A relative path and a trailing separator name the same folders.
  rux::test::TempDir dir;
  rux::test::ScopedCwd cwd(dir.path());
  rux::CheckoutFolder made = rux::make_checkout_folder("rel/v1/vesk-tarvik/");
  EXPECT_TRUE(rux::files::is_made(dir.path(), dir / "rel/v1", Made::folder));
  EXPECT_FALSE(fs::exists(dir / "rel/v1/vesk-tarvik/.rux-made"));
}

// A clone stopped wherever it is (the framework's references or pack, a
// submodule's references or pack, the checkout) ends with the stop itself,
// "The clone was stopped", never as a failure of the step the stop cut
// short ("Submodule update failed: Failed to receive: The clone was
// stopped"), and logs no error or warning of it.
TEST_F(ClonePlace, AStopAnywhereEndsTheCloneAsTheStopAndLogsNoFailure) {
  struct Stop {
    std::string label;
    nlohmann::json rule;          ///< holds the request the stop comes at
    std::string held_path;        ///< the stop comes once a request to this path arrived
    std::string held_method;      ///< of this method
    int checkout_entry = 0;       ///< else: once the checkout wrote this many entries
  };
  const std::vector<Stop> stops = {
      {"the framework's references",
       {{"path_regex", "vesk-tarvik\\.git/info/refs"}, {"delay", 100}, {"until_released", true}},
       "vesk-tarvik.git/info/refs", "GET"},
      {"the framework's pack",
       {{"path_regex", "vesk-tarvik\\.git/git-upload-pack$"},
        {"method", "POST"},
        {"stall_mid_body", 100},
        {"until_released", true}},
       "vesk-tarvik.git/git-upload-pack", "POST"},
      {"a submodule's references",
       {{"path_regex", "/tarvik-common\\.git/info/refs"}, {"delay", 100}, {"until_released", true}},
       "tarvik-common.git/info/refs", "GET"},
      {"a submodule's pack",
       {{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"},
        {"method", "POST"},
        {"stall_mid_body", 100},
        {"until_released", true}},
       "tarvik-common", "POST"},
      {"the checkout", nlohmann::json(), "", "", 3},
  };
  for (const PlaceBefore before : {PlaceBefore::Missing, PlaceBefore::ThereAndEmpty}) {
    for (const Stop& stop_at : stops) {
      const bool there = before == PlaceBefore::ThereAndEmpty;
      SCOPED_TRACE(stop_at.label + (there ? ", in place" : ", beside its place"));
      const fs::path dest = tmp / ("stop-" + std::to_string(&stop_at - stops.data()) + (there ? "-there" : "")) /
                            "vesk-tarvik";
      std::optional<TmpfsOnFolder> mount;
      std::optional<rux::test::FolderWitness> witness;
      ASSERT_TRUE(make_place(dest, before, mount, witness));
      world.set_rules(stop_at.rule.is_null() ? nlohmann::json::array() : nlohmann::json::array({stop_at.rule}));
      world.clear_requests();
      rux::test::LogCapture logs;
      std::stop_source stop;
      std::string error;
      if (stop_at.checkout_entry > 0) {
        std::atomic<int> entries{0};
        rux::git::testing::set_checkout_entry_hook([&](const fs::path&) {
          if (++entries == stop_at.checkout_entry) stop.request_stop();
        });
        error = clone_into(dest, true, stop.get_token());
        rux::git::testing::set_checkout_entry_hook({});
      } else {
        std::thread cloning([&] { error = clone_into(dest, true, stop.get_token()); });
        const auto arrived = [&] {
          for (const auto& r : world.requests())
            if (r.path.find(stop_at.held_path) != std::string::npos && r.method == stop_at.held_method) return true;
          return false;
        };
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        while (!arrived() && std::chrono::steady_clock::now() < guard)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(arrived());
        stop.request_stop();
        cloning.join();
      }
      world.release_held();
      world.clear_rules();
      EXPECT_EQ(error, "The clone was stopped");
      EXPECT_EQ(logs.messages(rux::log::Level::Error), std::vector<std::string>{});
      EXPECT_EQ(logs.messages(rux::log::Level::Warn), std::vector<std::string>{});
      EXPECT_TRUE(fs::is_directory(dest) && fs::is_empty(dest)) << "left empty";
      EXPECT_EQ(clone_names_below(dest.parent_path(), "rux-clone-"), std::vector<std::string>{});
    }
  }
}

// A run that found the folder empty and fills it in place, while another run
// began filling it after that look (it found the folder empty too): the
// later look, before its git folder is made, or the rename of that marked
// folder to `.git` finds the other run's clone there. It names that run,
// takes away what it made itself, and leaves the other's clone untouched;
// once that run is gone, the next clone fills the folder again.
TEST_F(ClonePlace, ARunThatFoundTheFolderEmptyBeforeAnotherBeganFillingItNamesThatRun) {
  using rux::testing::CloneMoment;
  for (const CloneMoment moment : {CloneMoment::fill_check, CloneMoment::fill_mark}) {
    const std::string label = moment == CloneMoment::fill_check ? "its second look" : "its rename to .git";
    SCOPED_TRACE(label);
    const fs::path dest = tmp / ("raced-" + std::to_string(static_cast<int>(moment))) / "vesk-tarvik";
    fs::create_directories(dest);
    pid_t other = -1;
    std::string other_held;
    rux::testing::set_clone_moment_hook([&](CloneMoment at, const fs::path&) {
      if (at != moment || other != -1) return;
      // The other run: it fills the folder and is held in its checkout, its marked git folder in place.
      other = child_running([&] {
        rux::testing::set_clone_moment_hook({});
        rux::git::testing::set_checkout_entry_hook([](const fs::path&) { ::raise(SIGSTOP); });
        try {
          auto [tx, rx] = rux::make_channel<ProgressMessage>();
          rux::get_vesk_tarvik(dest.string(), std::nullopt, "v5.4", world.url("/git"), true, std::move(tx));
        } catch (const rux::Error&) {
        }
      });
      int status = 0;
      other_held = ::waitpid(other, &status, WUNTRACED) == other && WIFSTOPPED(status) ? "held" : "ended";
    });
    const std::string error = clone_into(dest, true);
    rux::testing::set_clone_moment_hook({});
    ASSERT_GT(other, 0);
    EXPECT_EQ(other_held, "held");
    EXPECT_EQ(error, "Another run of rux (process " + std::to_string(other) + ") is cloning into " + dest.string());
    EXPECT_EQ(clone_names_below(dest, ".git.rux-clone-"), std::vector<std::string>{})
        << "nothing of the refused run's is left";
    EXPECT_EQ(clone_names_below(dest / ".git", "rux-clone-" + std::to_string(other) + "-").size(), 1u)
        << "the other run's clone keeps its mark";
    EXPECT_TRUE(fs::exists(dest / ".git/HEAD")) << "the other run's clone is untouched";
    ::kill(other, SIGKILL);
    EXPECT_EQ(ended(other, 60), "killed by signal 9");
    ASSERT_EQ(clone_into(dest, true), "") << "the next clone";
    rux::test::expect_checkout_sound(dest, true, true);
    EXPECT_TRUE(rux::files::is_made(dest.parent_path(), dest, rux::files::Made::checkout));
  }
}

// What a run makes for the checkout (the checkout's folder, the version's
// folder with its mark) goes again when the clone is not kept, as long as
// it holds nothing: what was there before, what arrived meanwhile and a link
// put in a made folder's place stay; a clone that is kept keeps them.
TEST(MakeCheckoutFolder, WhatItMadeGoesAgainUnlessTheCloneIsKept) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& base)> before;
    std::function<void(const fs::path& base)> meanwhile;
    bool kept;
    std::vector<std::string> stay;  ///< below the base afterwards
    std::vector<std::string> gone;
  };
  auto nothing = [](const fs::path&) {};
  const std::vector<Case> cases{
      {"nothing there", nothing, nothing, false, {}, {"v5.4"}},
      {"nothing there, the clone kept", nothing, nothing, true, {"v5.4/.rux-made", "v5.4/vesk-tarvik"}, {}},
      {"the version folder there",
       [](const fs::path& base) { fs::create_directories(base / "v5.4"); }, nothing, false, {"v5.4"},
       {"v5.4/vesk-tarvik", "v5.4/.rux-made"}},
      {"the checkout folder there",
       [](const fs::path& base) { fs::create_directories(base / "v5.4/vesk-tarvik"); }, nothing, false,
       {"v5.4/vesk-tarvik"}, {"v5.4/.rux-made"}},
      {"a file arrived in the checkout folder", nothing,
       [](const fs::path& base) { rux::test::write_file(base / "v5.4/vesk-tarvik/notes.txt", "mine"); }, false,
       {"v5.4/.rux-made", "v5.4/vesk-tarvik/notes.txt"}, {}},
      {"a file arrived in the version folder", nothing,
       [](const fs::path& base) { rux::test::write_file(base / "v5.4/notes.txt", "mine"); }, false,
       {"v5.4/.rux-made", "v5.4/notes.txt"}, {"v5.4/vesk-tarvik"}},
      {"a link put in the checkout folder's place", nothing,
       [](const fs::path& base) {
         fs::create_directories(base / "elsewhere");
         fs::remove(base / "v5.4/vesk-tarvik");
         fs::create_directory_symlink(base / "elsewhere", base / "v5.4/vesk-tarvik");
       },
       false, {"elsewhere", "v5.4/vesk-tarvik", "v5.4/.rux-made"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rux::test::TempDir dir;
    const fs::path base = dir / ".ombrix";
    fs::create_directories(base);
    c.before(base);
    {
      rux::CheckoutFolder made = rux::make_checkout_folder(base / "v5.4/vesk-tarvik");
      ASSERT_TRUE(fs::is_directory(base / "v5.4/vesk-tarvik"));
      c.meanwhile(base);
      if (c.kept) made.keep();
    }
    for (const std::string& name : c.stay) EXPECT_TRUE(fs::exists(fs::symlink_status(base / name))) << name;
    for (const std::string& name : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(base / name))) << name;
    EXPECT_TRUE(fs::is_directory(base)) << "a folder that was there stays";
  }
}

// The first clone of a version whose clone fails (the server answers with
// errors, its port refuses the connection, a submodule fails) or is
// stopped leaves nothing of what its run made: neither the version's folder
// with its mark nor the empty checkout folder. Interrupted (SIGINT), before
// anything arrived or in the middle of a submodule's pack, it leaves nothing
// either.
TEST_F(ClonePlace, AFirstCloneThatFailsOrIsInterruptedLeavesNothingItsRunMade) {
  struct Ending {
    std::string label;
    nlohmann::json rule;
    std::string mirror;     ///< empty: the world
    bool stopped = false;   ///< stopped once the request the rule holds arrived
  };
  const std::string refused = "http://127.0.0.1:9/git";
  const std::vector<Ending> endings = {
      {"the server answers with errors", {{"path_regex", "vesk-tarvik\\.git/"}, {"status", 500}}, ""},
      {"the port refuses the connection", nlohmann::json(), refused},
      {"a submodule's server answers with errors",
       {{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"}, {"method", "POST"}, {"status", 500}}, ""},
      {"stopped",
       {{"path_regex", "vesk-tarvik\\.git/info/refs"}, {"delay", 100}, {"until_released", true}}, "", true},
  };
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.label);
    const fs::path base = tmp / ("first-" + std::to_string(&ending - endings.data())) / ".ombrix";
    fs::create_directories(base);
    world.set_rules(ending.rule.is_null() ? nlohmann::json::array() : nlohmann::json::array({ending.rule}));
    world.clear_requests();
    std::string error;
    {
      rux::CheckoutFolder made = rux::make_checkout_folder(base / "v5.4/vesk-tarvik");
      std::stop_source stop;
      std::thread cloning([&] {
        auto [tx, rx] = rux::make_channel<ProgressMessage>();
        try {
          rux::get_vesk_tarvik((base / "v5.4/vesk-tarvik").string(), std::nullopt, "v5.4",
                               ending.mirror.empty() ? world.url("/git") : ending.mirror, true, std::move(tx),
                               stop.get_token());
        } catch (const rux::Error& e) {
          error = e.what();
        }
      });
      if (ending.stopped) {
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(100);
        while (world.requests().empty() && std::chrono::steady_clock::now() < guard)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        stop.request_stop();
      }
      cloning.join();
    }
    world.release_held();
    world.clear_rules();
    EXPECT_NE(error, "");
    EXPECT_TRUE(fs::is_empty(base)) << "nothing new: " << ::testing::PrintToString(clone_names_below(base, ""));
  }

  for (const std::string held : {"vesk-tarvik.git/info/refs", "tarvik-common"}) {
    SCOPED_TRACE("interrupted at " + held);
    const fs::path base = tmp / ("interrupted-first-" + std::to_string(held.size())) / ".ombrix";
    fs::create_directories(base);
    world.set_rules(nlohmann::json::array(
        {held == "tarvik-common"
             ? nlohmann::json{{"path_regex", "tarvik-common(\\.git)?/git-upload-pack"},
                              {"method", "POST"},
                              {"stall_mid_body", 100},
                              {"until_released", true}}
             : nlohmann::json{{"path_regex", "vesk-tarvik\\.git/info/refs"}, {"delay", 100}, {"until_released", true}}}));
    world.clear_requests();
    const pid_t child = child_running([&] {
      rux::interrupt::install_handlers();
      rux::CheckoutFolder made = rux::make_checkout_folder(base / "v5.4/vesk-tarvik");
      try {
        auto [tx, rx] = rux::make_channel<ProgressMessage>();
        rux::get_vesk_tarvik((base / "v5.4/vesk-tarvik").string(), std::nullopt, "v5.4", world.url("/git"), true,
                             std::move(tx));
      } catch (const rux::Error&) {
      }
      rux::interrupt::hold_if_interrupted();
    });
    ASSERT_GT(child, 0);
    const auto arrived = [&] {
      for (const auto& r : world.requests())
        if (r.path.find(held) != std::string::npos) return true;
      return false;
    };
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (!arrived() && std::chrono::steady_clock::now() < guard)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(arrived());
    ::kill(child, SIGINT);
    EXPECT_EQ(ended(child, 60), "killed by signal " + std::to_string(SIGINT));
    world.release_held();
    world.clear_rules();
    EXPECT_TRUE(fs::is_empty(base)) << "nothing new: " << ::testing::PrintToString(clone_names_below(base, ""));
  }
}

}  // namespace
