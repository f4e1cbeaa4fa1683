// The real rux binary installing the framework end to end, in a temporary
// HOME: online against the loopback maker world (every address it knows
// points there), offline from an archive with every address unreachable,
// interactively under tmux, and the repair of an installation. The package
// manager is a stand-in that lists every prerequisite; git, Python and pip
// are the real ones.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/fs/tree.hpp"
#include "lib/system/system_dependencies.hpp"
#include "support/download_folder_cases.hpp"
#include "support/maker_world.hpp"
#include "support/offline_archive.hpp"
#include "support/rux_home.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kSeparator = "============================================\n";

/// A private tmux server running one window of 120 x 50.
class Tmux {
 public:
  Tmux() : socket_("rux-e2e-" + std::to_string(::getpid())) {}
  ~Tmux() { run_process({"tmux", "-L", socket_, "kill-server"}, {}, std::nullopt, {}, 10); }

  void start(const fs::path& script) {
    auto r = run_process({"tmux", "-L", socket_, "-f", "/dev/null", "new-session", "-d", "-x", "120", "-y", "50", "-s",
                          "w", "sh " + script.string() + "; echo EXIT:$?; sleep 600"},
                         {}, std::nullopt, {}, 20);
    ASSERT_EQ(r.status, 0) << r.err;
  }
  std::string screen() const {
    return run_process({"tmux", "-L", socket_, "capture-pane", "-p", "-J", "-S", "-2000", "-t", "w"}, {}, std::nullopt,
                       {}, 10)
        .out;
  }
  /// Waits until the screen shows `text` after the place of the last wait
  /// (at most `seconds` times the tests' patience).
  bool wait_for(const std::string& text, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + patient(std::chrono::seconds(seconds));
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string s = screen();
      if (s.find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return false;
  }
  void keys(const std::vector<std::string>& names) {
    std::vector<std::string> argv{"tmux", "-L", socket_, "send-keys", "-t", "w"};
    argv.insert(argv.end(), names.begin(), names.end());
    run_process(argv, {}, std::nullopt, {}, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  void literal(const std::string& text) {
    run_process({"tmux", "-L", socket_, "send-keys", "-t", "w", "-l", "--", text}, {}, std::nullopt, {}, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }

 private:
  std::string socket_;
};

class InstallEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.use_package_manager_stand_in(debian_prerequisites(home_));
    home_.set_env("GIT_CONFIG_NOSYSTEM", "1");
    home_.set_env("GIT_CONFIG_GLOBAL", (home_.home() / ".gitconfig").string());
    home_.set_env("PIP_CONFIG_FILE", "/dev/null");
    home_.set_env("PIP_DISABLE_PIP_VERSION_CHECK", "1");
    home_.set_env("no_proxy", "*");
    write_file(home_.home() / ".gitconfig", "");
    fs::create_directories(home_.home() / "etc/udev/rules.d");
    fs::create_directories(work_);
  }

  /// The world, with every address of the binary pointing at it; `changed`
  /// replaces some of those addresses.
  MakerWorld& world(const std::map<std::string, std::string>& changed = {}) {
    if (!world_) {
      world_.emplace(MakerWorld::Options{.framework = true, .python_index = true});
      world_->put_file("index.html", "<html>the maker's download server</html>\n");
      nlohmann::json endpoints{
          {"code_host_url", "https://github.com"},  // the host the fixture's tool addresses name
          {"raw_content_url", world_->base_url()},       {"mirror_code_host", "mirror-code-host.invalid"},
          {"download_server_url", world_->base_url()},   {"download_server_cn_url", world_->base_url()},
          {"pypi_url", world_->url("/simple")},          {"pypi_mirror_2_url", world_->url("/pypi/simple")},
          {"pypi_mirror_3_url", world_->url("/simple")}, {"pypi_mirror_4_url", world_->url("/simple")},
      };
      for (const auto& [name, address] : changed) endpoints[name] = world_->url(address);
      home_.set_endpoints_json(endpoints.dump());
    }
    return *world_;
  }

  /// The options of an online installation: the framework and the tools from the world.
  std::vector<std::string> install(std::vector<std::string> more = {}) {
    std::vector<std::string> args{"--do-not-track",    "true",     "install",         "--tarvik-mirror",
                                  world().url("/git"), "--mirror", world().base_url()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }

  /// An offline archive of v5.4 made from the world's files.
  fs::path offline_archive() { return make_offline_archive(work_, home_.home() / ".gitconfig"); }

  /// Every address unreachable: a port nothing listens on.
  void unreachable_world() {
    const std::string nowhere = "http://127.0.0.1:9";
    nlohmann::json endpoints{
        {"code_host_url", nowhere},       {"raw_content_url", nowhere},        {"mirror_code_host", "127.0.0.1:9"},
        {"download_server_url", nowhere}, {"download_server_cn_url", nowhere}, {"pypi_url", nowhere + "/simple"},
        {"pypi_mirror_2_url", nowhere},   {"pypi_mirror_3_url", nowhere},      {"pypi_mirror_4_url", nowhere}};
    home_.set_endpoints_json(endpoints.dump());
  }

  /// Every entry below HOME (links not followed), but rux's log, which
  /// every run writes, and the key of its marks, made once for good. The
  /// first call runs `rux list`, so that what every command's start makes
  /// (the log's folders, an empty registry) is there before.
  std::vector<std::string> home_listing() {
    if (!started_) {
      auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
      EXPECT_EQ(listed.status, 0) << listed.err;
      started_ = true;
    }
    const fs::path logs = home_.log_path().parent_path();
    return tree_snapshot_without(home_.home(), {logs, logs.parent_path() / "mark-key"});
  }
  bool started_ = false;

  fs::path base() const { return home_.home() / ".ombrix"; }
  fs::path tools() const { return base() / "tools"; }

  void expect_closing_text(const std::string& out, const std::vector<std::string>& scripts) {
    std::string lines =
        std::string(kSeparator) + "to activate the environment, run the following command in your terminal:\n";
    for (const auto& s : scripts) lines += "       source \"" + s + "\"\n";
    lines += kSeparator;
    EXPECT_THAT(out, HasSubstr("You have successfully installed VESK-TARVIK\n"));
    EXPECT_THAT(out, HasSubstr(lines));
  }

  std::optional<MakerWorld> world_;
  RuxHome home_;
  fs::path work_ = home_.home() / "work";
};

TEST_F(InstallEndToEnd, OneVersionNonInteractivelyThenListAndRun) {
  auto r = home_.run(install(), work_, 280);
  ASSERT_EQ(r.status, 0) << r.out << r.err;

  const fs::path framework = base() / "v5.4/vesk-tarvik";
  EXPECT_TRUE(fs::exists(framework / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
  auto status = run_process({"git", "-C", framework.string(), "status", "--porcelain"});
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, "");
  auto fsck = run_process({"git", "-C", framework.string(), "fsck"});
  EXPECT_EQ(fsck.status, 0) << fsck.out << fsck.err;

  EXPECT_TRUE(fs::exists(tools() / "vesk-elf-gcc")) << r.out;
  EXPECT_TRUE(fs::exists(tools() / "openocd-vesk32"));
  EXPECT_TRUE(fs::exists(tools() / "riscv32-vesk-elf-gdb")) << "every tool offered is taken by default";
  EXPECT_FALSE(fs::exists(tools() / "qemu-riscv32")) << "QEMU is left out by default";
  EXPECT_TRUE(fs::exists(tools() / "python/v5.4/venv/bin/python"));
  EXPECT_TRUE(fs::exists(tools() / "activate_tarvik_v5.4.sh"));
  EXPECT_TRUE(fs::exists(tools() / "activate_tarvik_v5.4.fish"));

  auto registry = home_.registry();
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  const auto& record = registry.tarvik_installed[0];
  EXPECT_EQ(record.name, "v5.4");
  EXPECT_EQ(record.path, framework.string());
  EXPECT_EQ(record.activation_script, (tools() / "activate_tarvik_v5.4.sh").string());
  EXPECT_EQ(registry.tarvik_selected_id, record.id);
  EXPECT_TRUE(fs::exists(work_ / "rux_config.toml"));

  expect_closing_text(r.out, {(tools() / "activate_tarvik_v5.4.sh").string()});
  EXPECT_THAT(r.out, HasSubstr("Configuration saved successfully to rux_config.toml\n"));
  EXPECT_THAT(log_messages(r.out, "INFO"), Contains("Successfully installed TARVIK"));

  auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("v5.4"));
  EXPECT_THAT(listed.out, HasSubstr(framework.string()));

  auto ran = home_.run({"--do-not-track", "true", "run",
                        "vesk-elf-gcc && python -c 'import tarvik_demo_base' && echo \"tools=$TARVIK_TOOLS_PATH\""},
                       work_, 120);
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("vesk-elf-gcc 13.2.0\n"));
  EXPECT_THAT(ran.out, HasSubstr("tools=" + tools().string() + "\n"));

  // Again into the same folder: the framework there is used as it is.
  auto again = home_.run(install(), work_, 280);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(
      log_messages(again.out, "WARN"),
      Contains(HasSubstr("Using the framework already in " + framework.string() + " without downloading it again")));
  EXPECT_EQ(home_.registry().tarvik_installed.size(), 1u) << "the same installation is recorded once";

  // What rux cloned carries its mark (git sees nothing of it), and so its removal takes it away whole.
  EXPECT_TRUE(home_.is_made(framework, files::Made::checkout));
  EXPECT_TRUE(home_.is_made(framework.parent_path(), files::Made::folder));
  auto removed = home_.run({"--do-not-track", "true", "remove", "v5.4"}, work_);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Removed version: v5.4\n"));
  EXPECT_FALSE(fs::exists(framework.parent_path()));
  EXPECT_FALSE(fs::exists(tools() / "activate_tarvik_v5.4.sh"));
  EXPECT_FALSE(fs::exists(tools() / "activate_tarvik_v5.4.fish"));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

TEST_F(InstallEndToEnd, ACloneThatFailsEndsTheRunAndRecordsNothing) {
  world();
  auto r = home_.run(install({"--tarvik-versions", "v9.9"}), work_, 280);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, HasSubstr("Error executing CLI: "));
  EXPECT_THAT(log_messages(r.out, "ERROR"), Contains(HasSubstr("Download VESK-TARVIK failed \"")));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty()) << "nothing recorded";
  EXPECT_FALSE(fs::exists(work_ / "rux_config.toml"));
  EXPECT_THAT(r.out, Not(HasSubstr("successfully installed")));
}

// The Python check runs beside the clone; here the clone is in place before
// the check fails. What the clone made goes, and the log file keeps the
// records of the whole run (the console shows the check's lines alone).
TEST_F(InstallEndToEnd, APythonCheckThatFailsAfterTheCloneFinishedLeavesNoCloneAndTheLogKeepsTheRun) {
  world();
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  const fs::path bin = home_.home() / "python-bin";
  write_executable(bin / "python3",
                   "#!/bin/sh\ncase \"$*\" in *\"-m venv --without-pip\"*)\n  i=0\n  while [ ! -e '" +
                       (framework / "tools/tools.json").string() +
                       "' ] && [ $i -lt 2000 ]; do sleep 0.1; i=$((i+1)); done\n"
                       "  echo 'No module named venv' >&2; exit 1;;\nesac\nexec /usr/bin/python3 \"$@\"\n");
  home_.prepend_path(bin);
  auto r = home_.run(install(), work_, 280);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("Error executing CLI: Python sanity check failed."));
  EXPECT_THAT(r.out, HasSubstr("[FAIL] venv"));
  EXPECT_FALSE(fs::exists(framework)) << "the finished clone is taken away";
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
  EXPECT_THAT(r.out, Not(HasSubstr("Cloning VESK-TARVIK")));
  const auto kept = log_messages(read_file(home_.log_path()), "INFO");
  EXPECT_THAT(kept, Contains("Cloning VESK-TARVIK"));
  EXPECT_THAT(kept, Contains("Moved the finished clone into " + framework.string()));
  EXPECT_THAT(kept, Contains("Removed the clone " + framework.string() + " made beside the failed Python check"));
}

// A tools folder that is the home folder, the folder of rux's key or a
// folder that holds it is refused whole before anything is written, online
// and offline alike, as the download folder is.
TEST_F(InstallEndToEnd, AToolsFolderAtTheHomeOrTheKeysFolderIsRefusedBeforeAnythingIsWritten) {
  const fs::path archive = offline_archive();
  world();
  const fs::path home = home_.home();
  const fs::path keys = home / ".local/share/rux";
  fs::create_directories(keys);
  struct Case {
    std::string name;
    fs::path folder;
    std::string text;
  };
  const std::string key_text = ": it is, holds or lies inside \"" + keys.string() +
                               "\", the folder of rux's own key, which nothing downloaded or copied may be written "
                               "into; set a tools folder elsewhere and run again";
  const std::vector<Case> cases = {
      {"home", home,
       "Cannot install into the tools folder \"" + home.string() +
           "\": it is the home folder or holds it, whose files are the user's; set a tools folder of its own and run "
           "again"},
      {"key folder", keys, "Cannot install into the tools folder \"" + keys.string() + "\"" + key_text},
      {"above the key folder", home / ".local/share",
       "Cannot install into the tools folder \"" + (home / ".local/share").string() + "\"" + key_text},
  };
  for (const bool offline : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (offline ? " offline" : " online"));
      const std::vector<std::string> before = home_listing();
      std::vector<std::string> args = offline ? std::vector<std::string>{"--do-not-track", "true", "install",
                                                                         "--use-local-archive", archive.string()}
                                              : install();
      args.insert(args.end(), {"--tool-install-folder-name", c.folder.string()});
      auto r = home_.run(args, work_, 280);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr("Error executing CLI: " + c.text)) << r.out;
      EXPECT_EQ(home_listing(), before) << "nothing written";
      EXPECT_TRUE(home_.registry().tarvik_installed.empty());
    }
  }
}

// A file of the user's where an activation script goes is found before
// anything is written: it stays as it is, and nothing is installed or
// recorded.
TEST_F(InstallEndToEnd, AFileOfTheUsersAtAnActivationScriptsPathEndsTheRunBeforeAnythingIsWritten) {
  world();
  for (const std::string name : {"activate_tarvik_v5.4.sh", "activate_tarvik_v5.4.fish"}) {
    SCOPED_TRACE(name);
    const fs::path script = tools() / name;
    write_file(script, "echo the user's own script > \"$HOME/sourced\"\n");
    const std::vector<std::string> before = home_listing();
    auto r = home_.run(install(), work_, 280);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("Error executing CLI: Cannot write the activation script " + script.string() +
                                 ": a file of that name is there that is no activation script rux wrote, and it is "
                                 "kept as it is; move it away and run again"));
    EXPECT_EQ(read_file(script), "echo the user's own script > \"$HOME/sourced\"\n");
    EXPECT_EQ(home_listing(), before) << "nothing written";
    EXPECT_THAT(r.out, Not(HasSubstr("Cloning VESK-TARVIK")));
    EXPECT_TRUE(home_.registry().tarvik_installed.empty());
    fs::remove(script);
  }
}

// A first installation that fails after its clone leaves nothing it made:
// no checkout, no tools, no download folder, no environment, no scripts, no
// record. It fails at pip (which finds none of the framework's packages on
// the maker's index), or at the activation scripts (their folder cannot be
// made: a file of the user's is in the way).
TEST_F(InstallEndToEnd, AFirstInstallationThatFailsAfterTheCloneLeavesNothingItMade) {
  world({{"download_server_url", "/no-such-server"}});
  world_->put_file("no-such-server/index.html", "<html>a download server without the package index</html>\n");
  fs::create_directories(tools());
  write_file(tools() / "notes.txt", "the user's notes\n");
  const fs::path in_the_way = home_.home() / "scripts";
  write_file(in_the_way, "the user's file\n");
  struct Case {
    std::string name;
    std::vector<std::string> options;
    std::string text;
    fs::path base = {};  ///< the installation folder, when not the default one
  };
  // The command's start makes the registry in `~/.ombrix/tools`: a layout
  // elsewhere shows the folders the run makes above its version folder and
  // its tools folder, which go too.
  const fs::path elsewhere = home_.home() / "elsewhere";
  const std::vector<Case> cases = {
      {"pip",
       {"--pypi-mirror", world().url("/no-such-index/")},
       "failed to install requirements from file \"tools/requirements/requirements.core.txt\" of VESK-TARVIK v5.4: "},
      {"activation scripts",
       {"--activation-script-path-override", (in_the_way / "rux").string()},
       "Error executing CLI: Failed to create activation shell script"},
      {"pip, in folders that were not there",
       {"--pypi-mirror", world().url("/no-such-index/"), "--path", (elsewhere / "a/inst").string(),
        "--tool-install-folder-name", (elsewhere / "b/tools").string()},
       "failed to install requirements from file \"tools/requirements/requirements.core.txt\" of VESK-TARVIK v5.4: ",
       elsewhere / "a/inst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> before = home_listing();
    auto r = home_.run(install(c.options), work_, 280);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.text)) << r.out;
    // The closing line names nothing inside the checkout the run took away again.
    const fs::path framework = (c.base.empty() ? base() : c.base) / "v5.4/vesk-tarvik";
    EXPECT_THAT(r.err, Not(HasSubstr(framework.string() + "/"))) << r.err;
    EXPECT_THAT(log_messages(r.out, "INFO"), Contains("Moved the finished clone into " + framework.string()))
        << "the clone was in place";
    EXPECT_EQ(home_listing(), before) << "what the run made is gone, the user's files stay";
    EXPECT_TRUE(home_.registry().tarvik_installed.empty());
    EXPECT_THAT(r.out, Not(HasSubstr("successfully installed")));
  }
}

// A tool folder of the user's at the place of a tool being installed is
// moved aside for rux's; when the first installation then fails, rux's
// folder goes and the user's comes back to its place, as it was.
TEST_F(InstallEndToEnd, AFailedFirstInstallationPutsBackTheUsersToolFolderItMovedAside) {
  world({{"download_server_url", "/no-such-server"}});
  world_->put_file("no-such-server/index.html", "<html>a download server without the package index</html>\n");
  const fs::path users = tools() / "vesk-elf-gcc/13.2.0";
  write_file(users / "bin/README.txt", "the user's own build\n");
  const std::vector<std::string> before = home_listing();
  auto r = home_.run(install({"--pypi-mirror", world().url("/no-such-index/")}), work_, 280);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.err, HasSubstr("failed to install requirements from file")) << r.out;
  EXPECT_THAT(r.out, HasSubstr("Moved the tool version folder " + users.string() + " aside to " + users.string() +
                               ".rux-kept-1"))
      << "the user's folder was moved aside for rux's";
  EXPECT_THAT(log_messages(r.out, "INFO"),
              Contains("Put \"" + users.string() + ".rux-kept-1\" back to \"" + users.string() +
                       "\", where it was before the installation moved it aside"));
  EXPECT_EQ(home_listing(), before) << "rux's folder is gone, the user's is back";
  EXPECT_EQ(read_file(users / "bin/README.txt"), "the user's own build\n");
}

// What a take-away killed part way (kill -9) leaves at the version's place:
// a checkout that still carries rux's mark (removed last), which no record
// names. The same installation takes it away and installs the version anew.
TEST_F(InstallEndToEnd, ACheckoutAKilledTakeAwayLeftIsTakenAwayAndTheVersionInstalledAnew) {
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  struct Case {
    std::string name;
    std::function<void()> half_remove;
  };
  const std::vector<Case> cases = {
      {"marked, its requirements gone", [&] { fs::remove_all(framework / "tools/requirements"); }},
      {"marked, half removed",
       [&] {
         fs::remove_all(framework / "tools");
         fs::remove_all(framework / "components");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto first = home_.run(install(), work_, 280);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    // The record was never written (the installation failed and its take-away was killed).
    TarvikConfig registry = home_.registry();
    registry.tarvik_installed.clear();
    registry.tarvik_selected_id.clear();
    registry.to_file(home_.registry_path(), true, false);
    c.half_remove();
    ASSERT_TRUE(fs::exists(framework / ".git"));

    auto again = home_.run(install(), work_, 280);
    ASSERT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(log_messages(again.out, "INFO"),
                Contains("Took away \"" + framework.string() +
                         "\": an earlier installation of v5.4 that did not end left it (it carries rux's mark and no "
                         "record names it); installing it anew"));
    EXPECT_TRUE(fs::exists(framework / "components/tarvik-common/third_party/tarvik-deep/deep.c"));
    EXPECT_TRUE(fs::exists(framework / "tools/requirements/requirements.core.txt"));
    const auto records = home_.registry().tarvik_installed;
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].path, framework.string());
    EXPECT_EQ(run_process({records[0].python, "-c", "import tarvik_demo_tool"}).status, 0);
  }
}

// A version that fails after an earlier one of the same run completed: the
// completed one stays installed and recorded, nothing of the failed one is.
TEST_F(InstallEndToEnd, AVersionThatFailsKeepsTheRecordOfTheOneInstalledBeforeIt) {
  world();
  auto r = home_.run(install({"--tarvik-versions", "v5.4,v9.9"}), work_, 280);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(log_messages(r.out, "ERROR"), Contains(HasSubstr("Download VESK-TARVIK failed \"")));
  const auto records = home_.registry().tarvik_installed;
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "v5.4");
  EXPECT_TRUE(fs::exists(records[0].activation_script));
  EXPECT_TRUE(fs::exists(records[0].python));
  EXPECT_FALSE(fs::exists(fs::symlink_status(base() / "v9.9")));
}

TEST_F(InstallEndToEnd, FromAnOfflineArchiveWithEveryAddressUnreachable) {
  const fs::path archive = offline_archive();
  unreachable_world();
  const fs::path temporary = home_.home() / "tmp";
  fs::create_directories(temporary);
  home_.set_env("TMPDIR", temporary.string());
  auto r = home_.run({"--do-not-track", "true", "install", "--use-local-archive", archive.string()}, work_, 280);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  EXPECT_TRUE(fs::exists(framework / "tools/tools.json"));
  EXPECT_TRUE(fs::exists(framework / "tools/requirements/requirements.merged.txt"));
  EXPECT_TRUE(fs::exists(tools() / "vesk-elf-gcc")) << "an always-installed tool from the archive";
  EXPECT_FALSE(fs::exists(tools() / "riscv32-vesk-elf-gdb")) << "offline runs install the always-tools only";
  EXPECT_TRUE(fs::exists(tools() / "registry/component.yml"));
  auto imported = run_process(
      {(tools() / "python/v5.4/venv/bin/python").string(), "-c", "import tarvik_demo_base, tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_THAT(log_messages(r.out, "INFO"), Not(Contains(HasSubstr("successfully downloaded"))));
  EXPECT_THAT(r.out, Not(HasSubstr("SSL/HTTPS")));
  EXPECT_TRUE(fs::is_empty(temporary)) << "the unpacked archive is gone";
  ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);
  expect_closing_text(r.out, {(tools() / "activate_tarvik_v5.4.sh").string()});
  // The framework the archive put in place is rux's: its mark is in it, and git sees nothing of it.
  EXPECT_TRUE(home_.is_made(framework, files::Made::checkout));
  EXPECT_EQ(run_process({"git", "-C", framework.string(), "status", "--porcelain"}).out,
            "?? tools/requirements/requirements.merged.txt\n");
}

// `--cleanup true` with the download folder named ~/Downloads: the offline
// copy replaces a link there instead of writing through it, and the clean-up
// takes the archives the run copied and nothing of the user's; the folder
// stays.
TEST_F(InstallEndToEnd, FromAnOfflineArchiveWithTheCleanUpIntoTheUsersDownloadsFolder) {
  const fs::path archive = offline_archive();
  unreachable_world();
  const fs::path downloads = home_.home() / "Downloads";
  write_file(downloads / "paper.pdf", "%PDF the user's paper\n");
  write_file(home_.home() / "mine/kept.tar.gz", "the user's own file");
  fs::permissions(home_.home() / "mine/kept.tar.gz", fs::perms(0600));
  std::vector<fs::path> users{downloads / "paper.pdf", home_.home() / "mine"};
  auto before = tree_snapshot(users);
  const std::vector<std::string> install{"--do-not-track",  "true",      "install", "--use-local-archive",
                                         archive.string(),  "--cleanup", "true",    "--tool-download-folder-name",
                                         downloads.string()};
  auto r = home_.run(install, work_, 280);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(fs::exists(tools() / "vesk-elf-gcc/13.2.0/vesk-elf-gcc/bin/vesk-elf-gcc")) << "from the copied archive";
  EXPECT_EQ(tree_snapshot(users), before) << "nothing of the user's changed";
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(downloads)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // The archive of the older toolchain, which v5.4's tool list does not name, stays.
  EXPECT_EQ(left, (std::vector<std::string>{"paper.pdf", "vesk-elf-gcc-12.2.0-x86_64-linux-gnu.tar.gz"}));
  EXPECT_THAT(log_messages(r.out, "INFO"),
              Contains("tools installation artifacts cleaned up successfully: " + downloads.string()));
  EXPECT_THAT(log_messages(r.out, "INFO"), Contains("Keeping the tool download folder " + downloads.string() +
                                                    ": it carries no mark of rux's (no .rux-made in it)"));

  // A link of the user's named like an archive the next run needs stays as
  // it is, and that run says what to do.
  const fs::path named = downloads / "vesk-elf-gcc-13.2.0-x86_64-linux-gnu.tar.gz";
  fs::create_symlink(home_.home() / "mine/kept.tar.gz", named);
  users.push_back(named);
  before = tree_snapshot(users);
  fs::remove_all(tools() / "vesk-elf-gcc");
  auto kept = home_.run(install, work_, 280);
  EXPECT_EQ(kept.status, 1) << kept.out << kept.err;
  EXPECT_THAT(kept.out + kept.err,
              HasSubstr("Cannot install tool 'vesk-elf-gcc' version '13.2.0': " + named.string() +
                        " does not match the archive's checksum and is kept: rux replaces a file only in a "
                        "download folder that carries its mark, and the download folder " +
                        downloads.string() +
                        " does not: it carries no mark of rux's (no .rux-made in it); move it away and run again"));
  EXPECT_EQ(tree_snapshot(users), before) << "nothing of the user's changed";
}

TEST_F(InstallEndToEnd, FromAnOfflineArchiveIntoAFrameworkCheckoutFollowsTheFolderRulesOfAnOnlineRun) {
  const fs::path archive = offline_archive();
  const fs::path checkout = home_.home() / "checkout";
  auto clone =
      run_process({"git", "-c", "advice.detachedHead=false", "clone", "--quiet", "--branch", "v5.4",
                   "--recurse-submodules", world().repo_url(), checkout.string()},
                  {{"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", (home_.home() / ".gitconfig").string()}});
  ASSERT_EQ(clone.status, 0) << clone.err;
  // A submodule left part way: the checkout is incomplete.
  const fs::path sub_head = checkout / ".git/modules/components/tarvik-common/HEAD";
  const std::string head = read_file(sub_head);
  write_file(sub_head, "ref: refs/heads/unborn\n");
  unreachable_world();
  const std::vector<std::string> offline{
      "--do-not-track", "true", "install",        "-n", "true", "--use-local-archive",
      archive.string(), "-p",   checkout.string()};
  auto status = [&] { return run_process({"git", "-C", checkout.string(), "status", "--porcelain"}).out; };
  const std::string before = status();
  auto refused = home_.run(offline, work_, 280);
  EXPECT_EQ(refused.status, 1) << refused.out << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("The folder " + checkout.string() +
                                     " holds an incomplete VESK-TARVIK checkout (the submodule "
                                     "components/tarvik-common has no commit checked out)"));
  EXPECT_EQ(status(), before) << "nothing copied into the checkout";
  EXPECT_FALSE(fs::exists(checkout / "vesk-tarvik"));
  EXPECT_FALSE(fs::exists(tools() / "registry")) << "no components copied before the refusal";
  EXPECT_TRUE(!fs::exists(home_.registry_path()) || home_.registry().tarvik_installed.empty()) << "nothing recorded";

  // Made whole, the checkout is used as it is: nothing of the archive's framework lands in it.
  write_file(sub_head, head);
  auto used = home_.run(offline, work_, 280);
  EXPECT_EQ(used.status, 0) << used.out << used.err;
  EXPECT_FALSE(fs::exists(checkout / "vesk-tarvik"));
  EXPECT_EQ(status(), "?? tools/requirements/requirements.merged.txt\n") << "only the merged requirements";
  ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);
  EXPECT_EQ(home_.registry().tarvik_installed[0].path, checkout.string());

  // The checkout is the user's: its removal takes the record and the scripts, and leaves it with the user's edit.
  EXPECT_FALSE(fs::exists(checkout / ".git/rux-made"));
  write_file(checkout / "components/edited.c", "the user's edit\n");
  const std::string script = home_.registry().tarvik_installed[0].activation_script;
  EXPECT_TRUE(fs::exists(script));
  auto removed = home_.run({"--do-not-track", "true", "remove", home_.registry().tarvik_installed[0].name}, work_);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("kept its folder " + checkout.string() +
                                     ": it carries no mark of rux's (no .git/rux-made in it); delete it yourself "
                                     "once you no longer need it"));
  EXPECT_EQ(read_file(checkout / "components/edited.c"), "the user's edit\n");
  EXPECT_EQ(status(), "?? components/edited.c\n?? tools/requirements/requirements.merged.txt\n");
  EXPECT_FALSE(fs::exists(script));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

/// Every entry under `root` (links not followed) with its content, link
/// target or "/" for a folder.
std::map<std::string, std::string> framework_tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = read_file(entry.path());
    }
  }
  return out;
}

// The version's framework folder is there already when the offline archive
// is installed: a complete checkout (with a line of the user's own) is used
// as it is, anything else ends the run before anything of the archive is
// written, and stays as it was.
TEST_F(InstallEndToEnd, FromAnOfflineArchiveOverAFrameworkFolderThatIsThere) {
  const fs::path archive = offline_archive();
  unreachable_world();
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  // The archive's own checkout, as a first installation put it there.
  auto archive_checkout = [&] {
    fs::create_directories(base());
    auto r = run_process(
        {"sh", "-c", "zstd -dc '" + archive.string() + "' | tar -xf - -C '" + base().string() + "' ./v5.4"});
    ASSERT_EQ(r.status, 0) << r.err;
  };
  std::string readme;  ///< the archive's README.md
  struct Case {
    std::string what;
    std::function<void()> make;
    std::string error;  ///< empty: the run succeeds
  };
  const std::vector<Case> cases = {
      {"the user's own files",
       [&] {
         write_file(framework / "README.md", "my notes\n");
         write_file(framework / "plan.txt", "my plan\n");
       },
       "The folder " + framework.string() + " holds files but no git checkout of VESK-TARVIK"},
      {"an incomplete checkout",
       [&] {
         archive_checkout();
         write_file(framework / ".git/modules/components/tarvik-common/HEAD", "ref: refs/heads/unborn\n");
       },
       "The folder " + framework.string() +
           " holds an incomplete VESK-TARVIK checkout (the submodule components/tarvik-common has no commit checked "
           "out)"},
      {"a complete checkout with a line of the user's own",
       [&] {
         archive_checkout();
         readme = read_file(framework / "README.md");
         write_file(framework / "README.md", readme + "my own line\n");
       },
       ""},
  };
  const std::vector<std::string> offline{"--do-not-track",
                                         "true",
                                         "install",
                                         "-n",
                                         "true",
                                         "--use-local-archive",
                                         archive.string(),
                                         "--skip-prerequisites-check",
                                         "true"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(base());
    c.make();
    auto before = framework_tree_snapshot(framework);
    auto r = home_.run(offline, work_, 280);
    const std::vector<std::string> info = log_messages(r.out, "INFO");
    EXPECT_THAT(info, Not(Contains(HasSubstr("Successfully copied TARVIK version"))));
    EXPECT_THAT(info, Not(Contains(HasSubstr("Successfully moved TARVIK version"))));
    if (c.error.empty()) {
      ASSERT_EQ(r.status, 0) << r.out << r.err;
      EXPECT_EQ(read_file(framework / "README.md"), readme + "my own line\n");
      EXPECT_THAT(log_messages(r.out, "WARN"),
                  Contains(HasSubstr("Using the framework already in " + framework.string() +
                                     " without downloading it again")));
      auto after = framework_tree_snapshot(framework);
      EXPECT_EQ(after.erase("tools/requirements/requirements.merged.txt"), 1u) << "the requirements merged";
      EXPECT_TRUE(after == before) << "nothing of the archive copied into it";
      ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);
      EXPECT_EQ(home_.registry().tarvik_installed[0].path, framework.string());
      continue;
    }
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_TRUE(framework_tree_snapshot(framework) == before) << "neither used nor changed";
    EXPECT_FALSE(fs::exists(tools() / "registry")) << "no components copied";
    EXPECT_TRUE(!fs::exists(home_.registry_path()) || home_.registry().tarvik_installed.empty());
  }
}

TEST_F(InstallEndToEnd, WithoutATerminalTheFirstQuestionEndsTheRun) {
  const fs::path archive = offline_archive();
  unreachable_world();
  auto r = home_.run({"--do-not-track", "true", "install", "-n", "false", "--use-local-archive", archive.string(),
                      "--skip-prerequisites-check", "true"},
                     work_, 280);
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_THAT(r.err, ::testing::EndsWith("Error executing CLI: Failed to select: IO error: not a terminal\n"));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty()) << "nothing recorded";
}

TEST_F(InstallEndToEnd, InteractivelyUnderTmux) {
  world();
  std::string script;
  for (const auto& [name, value] : home_.env()) script += "export " + name + "='" + value + "'\n";
  script += "cd '" + work_.string() + "'\n";
  script += "exec '" RUX_BINARY_PATH "'";
  for (const auto& a : install({"-n", "false"})) script += " '" + a + "'";
  script += "\n";
  write_file(work_ / "run.sh", script);
  Tmux tmux;
  tmux.start(work_ / "run.sh");

  ASSERT_TRUE(tmux.wait_for("Please select all of the target platforms", 200)) << tmux.screen();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("Please select the desired VESK-TARVIK version", 120)) << tmux.screen();
  tmux.keys({"Space", "Down", "Space", "Enter"});  // v5.4 instead of the pre-release
  ASSERT_TRUE(tmux.wait_for("Select a PyPI mirror", 60)) << tmux.screen();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("Please select the VESK-TARVIK installation location", 120)) << tmux.screen();
  tmux.literal("~/frameworks");
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("Select VESK-TARVIK features to install", 120)) << tmux.screen();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("Select additional tools to install", 120)) << tmux.screen();
  tmux.keys({"Space", "Enter"});
  ASSERT_TRUE(tmux.wait_for("Do you want to save the installer configuration?", 250)) << tmux.screen();
  tmux.keys({"Enter"});
  ASSERT_TRUE(tmux.wait_for("EXIT:", 120)) << tmux.screen();
  const std::string screen = tmux.screen();
  EXPECT_THAT(screen, HasSubstr("EXIT:0")) << screen;
  EXPECT_THAT(screen, HasSubstr("✔ Please select all of the target platforms (VESK chips) · all"));
  EXPECT_THAT(screen, HasSubstr("✔ Please select the desired VESK-TARVIK version · v5.4"));
  EXPECT_THAT(screen, HasSubstr("✔ Please select the VESK-TARVIK installation location · ~/frameworks"));
  EXPECT_THAT(screen, HasSubstr("Required tools (will be installed automatically):"));
  EXPECT_THAT(screen, HasSubstr("[###"));  // a finished bar
  EXPECT_THAT(screen, HasSubstr("  [PASS] SSL/HTTPS"));
  const fs::path framework = home_.home() / "frameworks/v5.4/vesk-tarvik";
  EXPECT_TRUE(fs::exists(framework / "tools/tools.json"));
  EXPECT_TRUE(fs::exists(tools() / "riscv32-vesk-elf-gdb")) << "the tool ticked";
  ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);
  EXPECT_EQ(home_.registry().tarvik_installed[0].path, framework.string());
  EXPECT_TRUE(fs::exists(work_ / "rux_config.toml"));
}

TEST_F(InstallEndToEnd, FixBringsBackTheToolsAndKeepsTheRecord) {
  auto r = home_.run(install({"--tarvik-tools", "vesk-elf-gcc"}), work_, 280);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const auto before = home_.registry();
  ASSERT_EQ(before.tarvik_installed.size(), 1u);
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  fs::remove_all(tools() / "vesk-elf-gcc");
  fs::remove_all(tools() / "openocd-vesk32");

  // A repair takes no options: the code host is out of reach, the archives
  // are still in the download folder, Python packages come from the world.
  nlohmann::json endpoints{{"code_host_url", "http://127.0.0.1:9"},
                           {"raw_content_url", "http://127.0.0.1:9"},
                           {"mirror_code_host", "127.0.0.1:9"},
                           {"download_server_url", world().base_url()},
                           {"download_server_cn_url", world().base_url()},
                           {"pypi_url", world().url("/simple")},
                           {"pypi_mirror_2_url", world().url("/pypi/simple")},
                           {"pypi_mirror_3_url", world().url("/simple")},
                           {"pypi_mirror_4_url", world().url("/simple")}};
  home_.set_endpoints_json(endpoints.dump());
  auto fixed = home_.run({"--do-not-track", "true", "fix", framework.string()}, work_, 280);
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_TRUE(fs::exists(tools() / "vesk-elf-gcc")) << fixed.out;
  EXPECT_TRUE(fs::exists(tools() / "openocd-vesk32"));
  EXPECT_THAT(log_messages(fixed.out, "INFO"),
              Contains("Successfully fixed TARVIK installation at " + framework.string()));
  const auto after = home_.registry();
  ASSERT_EQ(after.tarvik_installed.size(), 1u);
  EXPECT_EQ(after.tarvik_installed[0], before.tarvik_installed[0]) << "the same record, id and all";
  EXPECT_EQ(after.tarvik_selected_id, before.tarvik_selected_id);
}

/// Takes away every mark rux made below the folder: what an earlier release
/// of rux, which marked nothing, leaves.
void remove_marks(const fs::path& folder) {
  std::vector<fs::path> marks;
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path& path = it->path();
    for (const files::Made kind :
         {files::Made::checkout, files::Made::environment, files::Made::tool, files::Made::folder}) {
      const fs::path mark = files::mark_name(kind);
      const bool named = mark.has_parent_path()
                             ? path.filename() == mark.filename() && path.parent_path().filename() == mark.parent_path()
                             : path.filename() == mark;
      if (named && it->is_regular_file()) marks.push_back(path);
    }
  }
  for (const auto& mark : marks) fs::remove(mark);
}

// An installation an earlier release of rux made (the registry and the
// folders as it leaves them, no mark anywhere): list, select and run work;
// fix and a reinstall of the version move the environment and a tool
// version folder rux did not make aside whole (never emptied) and build them
// anew; remove and purge keep the checkout, saying what is true of it and
// what to do.
TEST_F(InstallEndToEnd, AnInstallationFromBeforeTheMarksRepairsReinstallsAndIsRemovedSoundly) {
  auto r = home_.run(install({"--tarvik-tools", "vesk-elf-gcc"}), work_, 280);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  remove_marks(base());
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  const fs::path venv = tools() / "python/v5.4/venv";
  const fs::path gcc = tools() / "vesk-elf-gcc/13.2.0";
  const auto before = home_.registry();
  ASSERT_EQ(before.tarvik_installed.size(), 1u);

  auto listed = home_.run({"--do-not-track", "true", "list"}, work_);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr(framework.string()));
  auto selected = home_.run({"--do-not-track", "true", "select", "v5.4"}, work_);
  EXPECT_EQ(selected.status, 0) << selected.out << selected.err;
  auto ran = home_.run({"--do-not-track", "true", "run", "vesk-elf-gcc"}, work_, 120);
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;

  // The user's module in the environment; a tool whose program is gone, with a note of the user's beside it.
  const UserFile module(venv / "lib/mine.py", "print('mine')\n", 0640);
  fs::remove(gcc / "vesk-elf-gcc/bin/vesk-elf-gcc");
  const UserFile note(gcc / "notes.txt", "why it broke\n", 0600);
  const auto env_before = tree_state(venv);
  const auto gcc_before = tree_state(gcc);
  auto fixed = home_.run({"--do-not-track", "true", "fix", framework.string()}, work_, 280);
  ASSERT_EQ(fixed.status, 0) << fixed.out << fixed.err;
  EXPECT_THAT(log_messages(fixed.out, "INFO"),
              Contains("Moved the Python environment " + venv.string() + " aside to " + venv.string() +
                       ".rux-kept-1: it carries no mark of rux's (no .rux-made in it); the environment is built "
                       "anew, and the old one stays there: delete it yourself once you no longer need it"));
  EXPECT_THAT(log_messages(fixed.out, "INFO"),
              Contains("Moved the tool version folder " + gcc.string() + " aside to " + gcc.string() +
                       ".rux-kept-1: it carries no mark of rux's (no .rux-made in it); the tool is installed anew, and "
                       "the old folder stays there: delete it yourself once you no longer need it"));
  EXPECT_THAT(log_messages(fixed.out, "INFO"),
              Contains("Successfully fixed TARVIK installation at " + framework.string()));
  EXPECT_EQ(tree_state(fs::path(venv.string() + ".rux-kept-1")), env_before) << "moved whole, bytes and modes";
  EXPECT_EQ(tree_state(fs::path(gcc.string() + ".rux-kept-1")), gcc_before);
  EXPECT_TRUE(fs::exists(venv / "bin/python"));
  EXPECT_TRUE(fs::exists(gcc / "vesk-elf-gcc/bin/vesk-elf-gcc"));
  EXPECT_EQ(home_.registry().tarvik_installed, before.tarvik_installed) << "the same record, id and all";
  auto ran_again =
      home_.run({"--do-not-track", "true", "run", "vesk-elf-gcc && python -c 'import tarvik_demo_base'"}, work_, 120);
  EXPECT_EQ(ran_again.status, 0) << ran_again.out << ran_again.err;

  // A reinstall of the version over an environment from before the marks.
  remove_marks(venv);
  auto again = home_.run(install({"--tarvik-tools", "vesk-elf-gcc"}), work_, 280);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(log_messages(again.out, "INFO"),
              Contains("Moved the Python environment " + venv.string() + " aside to " + venv.string() +
                       ".rux-kept-2: it carries no mark of rux's (no .rux-made in it); the environment is built "
                       "anew, and the old one stays there: delete it yourself once you no longer need it"));
  EXPECT_EQ(tree_state(fs::path(venv.string() + ".rux-kept-1")), env_before) << "the first one kept aside stays";

  // The checkout an earlier release cloned carries no mark: remove and purge keep it and say so.
  const std::string kept_text = "kept its folder " + framework.string() +
                                ": it carries no mark of rux's (no .git/rux-made in it); delete it yourself once you "
                                "no longer need it";
  const auto checkout_before = tree_state(framework);
  auto removed = home_.run({"--do-not-track", "true", "remove", "v5.4"}, work_);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Removed the record of version v5.4; " + kept_text + "\n"));
  EXPECT_EQ(tree_state(framework), checkout_before);
  EXPECT_FALSE(fs::exists(tools() / "activate_tarvik_v5.4.sh"));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());

  auto reinstalled = home_.run(install({"--tarvik-tools", "vesk-elf-gcc"}), work_, 280);
  ASSERT_EQ(reinstalled.status, 0) << reinstalled.out << reinstalled.err;
  const auto reinstalled_checkout = tree_state(framework);
  auto purged = home_.run({"--do-not-track", "true", "purge"}, work_);
  ASSERT_EQ(purged.status, 0) << purged.out << purged.err;
  EXPECT_THAT(log_messages(purged.out, "INFO"), Contains("Removed the record of version v5.4; " + kept_text));
  EXPECT_THAT(log_messages(purged.out, "INFO"), Contains("All versions removed successfully."));
  EXPECT_EQ(tree_state(framework), reinstalled_checkout);
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

// `~/.ombrix` a link to another disk is the user's layout: an installation
// through it is removed like any other, its checkout, version folder and
// both activation scripts; the link and the disk's folder stay.
// The constraints file rux placed in the default layout's tools folder (which
// rux makes without its mark) is replaced when the maker publishes a new one;
// a file rux did not place there stops a first install before anything is
// made, and stops an install or a repair of the installed version before its
// environment is touched. An install that fails after it moved the
// environment aside (pip, here) puts it back working.
TEST_F(InstallEndToEnd, TheMakersNewConstraintsFileReplacesRuxsOwnAndAFailureLeavesTheEnvironmentWorking) {
  const std::string name = "vesktarvik.constraints.v5.4.txt";
  const fs::path constraints = tools() / name;
  const fs::path framework = base() / "v5.4/vesk-tarvik";
  const fs::path python = tools() / "python/v5.4/venv/bin/python";
  auto old_environment_works = [&] {
    auto imported = run_process({python.string(), "-c", "import tarvik_demo_base, tarvik_demo_tool"});
    EXPECT_EQ(imported.status, 0) << imported.err;
  };
  const std::string kept = constraints.string() +
                           " is kept as it is: rux has no record of placing this constraints file there, and it does "
                           "not hold the one rux downloads for this installation. rux replaces a file there only when "
                           "it placed that very file itself or when " +
                           tools().string() +
                           " carries its mark. Move it away (or delete it if you no longer need it) and run again: "
                           "rux then places its own constraints file there.";
  const std::string changed = constraints.string() +
                              " is kept as it is: rux placed this constraints file there, but its bytes have been "
                              "changed since, and it does not hold the one rux downloads for this installation. rux "
                              "replaces a file it placed only while it holds the bytes rux placed, or when " +
                              tools().string() +
                              " carries its mark, so that no change made to it is lost. Move it away (or delete it if "
                              "you no longer need the change) and run again: rux then places its own constraints file "
                              "there.";
  world();

  // A first install: the user's own file there ends it before the clone.
  {
    const UserFile mine(constraints, "my-own-pins==0.1\n", 0600);
    const auto before = tree_state(base());
    auto refused = home_.run(install(), work_, 280);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr(kept));
    EXPECT_TRUE(mine.unchanged()) << mine.now();
    auto after = tree_state(base());
    // The registry (with the git executable it records) is written at every start, as before.
    after.erase("tools/rux_tarvik.json");
    after.erase("tools/rux_tarvik.json.lock");
    EXPECT_EQ(after, before) << "nothing made: no checkout, no tools, no environment";
    EXPECT_TRUE(home_.registry().tarvik_installed.empty());
    // Under -l cn the same refusal is Chinese, the user's file named, nothing else said of it.
    std::vector<std::string> chinese = install();
    chinese.insert(chinese.begin(), {"-l", "cn"});
    auto refused_cn = home_.run(chinese, work_, 280);
    EXPECT_EQ(refused_cn.status, 1) << refused_cn.out;
    EXPECT_THAT(refused_cn.err,
                HasSubstr(constraints.string() + " 保持原样：没有 rux 的记录表明这个约束文件是 rux 放在那里的"));
    EXPECT_THAT(refused_cn.err, Not(HasSubstr("is kept as it is")));
    EXPECT_THAT(refused_cn.out + refused_cn.err, Not(HasSubstr("Failed to install Python environment")));
    EXPECT_TRUE(mine.unchanged()) << mine.now();
    fs::remove(constraints);
  }

  auto first = home_.run(install(), work_, 280);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_TRUE(fs::exists(constraints));
  old_environment_works();

  // The maker publishes new bytes at the same address; the copy is older than a day.
  const std::string newer = read_file(constraints) + "# published later\n";
  world().put_file("dl/vesk-tarvik/" + name, newer);
  fs::last_write_time(constraints, fs::file_time_type::clock::now() - std::chrono::hours(25));
  auto again = home_.run(install(), work_, 280);
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(read_file(constraints), newer);
  old_environment_works();

  // pip fails over the installed version: the environment that was there comes back.
  const fs::path core = framework / "tools/requirements/requirements.core.txt";
  const std::string requirements = read_file(core);
  write_file(core, requirements + "no-such-package-anywhere\n");
  auto pip_failed = home_.run(install(), work_, 280);
  EXPECT_EQ(pip_failed.status, 1) << pip_failed.out;
  EXPECT_THAT(pip_failed.err, HasSubstr("no-such-package-anywhere"));
  EXPECT_THAT(log_messages(pip_failed.out, "INFO"),
              Contains("Put the Python environment " + (tools() / "python/v5.4/venv").string() +
                       " back as it was before the installation"));
  old_environment_works();
  write_file(core, requirements);
  ASSERT_EQ(home_.registry().tarvik_installed.size(), 1u);

  // rux's own file, edited in place: kept, and told for the file rux placed that was changed since, in
  // either language.
  {
    std::ofstream(constraints, std::ios::app) << "my-own-pin==0.2\n";
    const std::string edited = entry_state(constraints);
    const auto environment = tree_state(tools() / "python");
    auto refused = home_.run(install(), work_, 280);
    EXPECT_EQ(refused.status, 1) << refused.out;
    EXPECT_THAT(refused.err, HasSubstr(changed));
    std::vector<std::string> chinese = install();
    chinese.insert(chinese.begin(), {"-l", "cn"});
    auto refused_cn = home_.run(chinese, work_, 280);
    EXPECT_EQ(refused_cn.status, 1) << refused_cn.out;
    EXPECT_THAT(refused_cn.err, HasSubstr(constraints.string() +
                                          " 保持原样：这个约束文件是 rux 放在那里的，但其内容之后已被修改"));
    EXPECT_EQ(entry_state(constraints), edited) << "kept byte for byte";
    EXPECT_EQ(tree_state(tools() / "python"), environment);
    old_environment_works();
  }

  // A file of the user's in its place: the install and the repair stop before the environment is touched.
  fs::remove(constraints);
  const UserFile mine(constraints, "my-own-pins==0.1\n", 0600);
  const auto environment = tree_state(tools() / "python");
  auto refused = home_.run(install(), work_, 280);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_THAT(refused.err, HasSubstr(kept));
  auto not_fixed = home_.run({"--do-not-track", "true", "fix", framework.string()}, work_, 280);
  EXPECT_EQ(not_fixed.status, 1) << not_fixed.out;
  EXPECT_THAT(not_fixed.err, HasSubstr(kept));
  EXPECT_THAT(refused.out + not_fixed.out, Not(HasSubstr("Kept the Python environment")));
  EXPECT_TRUE(mine.unchanged()) << mine.now();
  EXPECT_EQ(tree_state(tools() / "python"), environment);
  old_environment_works();
  EXPECT_EQ(home_.registry().tarvik_installed.size(), 1u);
}

TEST_F(InstallEndToEnd, AnInstallationBelowALinkedOmbrixIsRemovedWhole) {
  const fs::path disk = home_.home() / "disk/ombrix";
  fs::create_directories(disk.parent_path());
  // What the home folder holds there already moves to the disk with it.
  if (fs::exists(base())) {
    fs::rename(base(), disk);
  } else {
    fs::create_directories(disk);
  }
  fs::create_directory_symlink(disk, base());
  auto r = home_.run(install({"--tarvik-tools", "vesk-elf-gcc"}), work_, 280);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_TRUE(fs::exists(disk / "v5.4/vesk-tarvik/tools/tools.json"));
  ASSERT_TRUE(fs::exists(disk / "tools/activate_tarvik_v5.4.sh"));
  auto removed = home_.run({"--do-not-track", "true", "remove", "v5.4"}, work_);
  ASSERT_EQ(removed.status, 0) << removed.out << removed.err;
  EXPECT_THAT(removed.out, HasSubstr("Removed version: v5.4\n"));
  EXPECT_THAT(removed.out, Not(HasSubstr("symbolic link")));
  EXPECT_FALSE(fs::exists(disk / "v5.4"));
  EXPECT_FALSE(fs::exists(disk / "tools/activate_tarvik_v5.4.sh"));
  EXPECT_FALSE(fs::exists(disk / "tools/activate_tarvik_v5.4.fish"));
  EXPECT_TRUE(fs::is_symlink(base()));
  EXPECT_TRUE(fs::is_directory(disk / "tools"));
  EXPECT_TRUE(home_.registry().tarvik_installed.empty());
}

}  // namespace
}  // namespace rux::test
