// Keeping an installation's registry place and its activation scripts
// across a repair that fails or succeeds.

#include "lib/registry/registry_repair.hpp"

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "lib/environment/activation.hpp"
#include "lib/environment/kept_environments.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/version_manager.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using namespace version_manager;
using test::read_file;
using test::write_file;

class RegistryRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools_);
    for (const char* name : {"v1", "v2"}) {
      const fs::path framework = home_ / ".ombrix" / name / "vesk-tarvik";
      write_file(framework / "tools/tools.json", R"({"version": 2, "tools": []})");
      const fs::path script = tools_ / (std::string("activate_tarvik_") + name + ".sh");
      test::write_rux_script(script, std::string("export MARK=") + name + "\n");
      test::write_rux_script(tools_ / (std::string("activate_tarvik_") + name + ".fish"),
                             std::string("set -gx MARK ") + name, true);
      records_.push_back({script.string(), std::string("id-") + name, tools_.string(), name, framework.string(), "py"});
    }
    // The repaired version's fish script is a link, its sh script private.
    fs::remove(tools_ / "activate_tarvik_v2.fish");
    write_file(home_ / "elsewhere.fish", "set -gx MARK linked");
    fs::create_symlink(home_ / "elsewhere.fish", tools_ / "activate_tarvik_v2.fish");
    fs::permissions(tools_ / "activate_tarvik_v2.sh", fs::perms(0700));
    TarvikConfig config;
    config.tarvik_installed = records_;
    config.tarvik_selected_id = "id-v2";
    config.to_file(get_default_config_path(), true, false);
  }

  /// Every file the repair of v2 may touch, as bytes (a link as "-> target").
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    out["registry"] = read_file(get_default_config_path());
    for (const auto& entry : fs::directory_iterator(tools_)) {
      if (entry.path().filename() == "rux_tarvik.json" || entry.path().filename() == "rux_tarvik.json.lock") continue;
      out[entry.path().filename().string()] =
          fs::is_symlink(entry.symlink_status())
              ? "-> " + fs::read_symlink(entry.path()).string()
              : read_file(entry.path()) + " mode " + std::to_string(static_cast<int>(entry.status().permissions()));
    }
    return out;
  }

  test::HermeticHome home_;
  fs::path tools_ = home_ / ".ombrix/tools";
  std::vector<TarvikInstallation> records_;
};

TEST_F(RegistryRepair, AFailedRepairLeavesTheRegistryAndTheScriptsAsTheyWere) {
  const auto before_disk = disk();
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  ASSERT_EQ(disk(), before_disk) << "the preparation changes nothing: a run killed now leaves the installation";
  // The repair got as far as writing a new sh script before it failed.
  write_file(tools_ / "activate_tarvik_v2.sh", "half-written");
  keep_registry_place(before, records_[1].path, false);
  EXPECT_EQ(disk(), before_disk);
  EXPECT_EQ(read_file(home_ / "elsewhere.fish"), "set -gx MARK linked") << "a link's target is never written";
}

TEST_F(RegistryRepair, AScriptAFailedRepairWroteWhereThereWasNoneGoes) {
  fs::remove(tools_ / "activate_tarvik_v2.fish");
  const auto before_disk = disk();
  const RegistrySnapshot before = snapshot_registry();
  write_file(tools_ / "activate_tarvik_v2.fish", "set -gx MARK half-written");
  write_file(tools_ / "activate_tarvik_v2.sh", "half-written");
  keep_registry_place(before, records_[1].path, false);
  EXPECT_EQ(disk(), before_disk);
}

TEST_F(RegistryRepair, ARecordTheRepairWroteBeforeItFailedStaysInForceWithItsScripts) {
  const RegistrySnapshot before = snapshot_registry();
  // The installation's own registry write merged the old record away and
  // added the new one, last and selected, after writing its scripts; then
  // the repair failed (or was interrupted).
  write_file(tools_ / "activate_tarvik_v2.sh", "export MARK=new\n");
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_installed = {records_[0],
                             {records_[1].activation_script, "id-new", tools_.string(), "v2", records_[1].path, "py"}};
  config.tarvik_selected_id = "id-new";
  config.to_file(get_default_config_path(), true, false);
  const std::string registry = read_file(get_default_config_path());
  keep_registry_place(before, records_[1].path, false);
  EXPECT_EQ(read_file(get_default_config_path()), registry) << "a complete record of the folder stays in force";
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), "export MARK=new\n") << "with its scripts";
}

TEST_F(RegistryRepair, ASuccessfulRepairKeepsTheScriptsItWrote) {
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  write_file(tools_ / "activate_tarvik_v2.sh", "export MARK=repaired\n");
  // The installation's registry write: the old record merged away, the new one last and selected.
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_installed = {records_[0],
                             {records_[1].activation_script, "id-new", tools_.string(), "v2", records_[1].path, "py2"}};
  config.tarvik_selected_id = "id-new";
  config.to_file(get_default_config_path(), true, false);
  keep_registry_place(before, records_[1].path, true);
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), "export MARK=repaired\n");
  EXPECT_TRUE(fs::is_symlink(tools_ / "activate_tarvik_v2.fish")) << "a script of the repaired name stays";
  const auto records = list_installed_versions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at(1), (TarvikInstallation{records_[1].activation_script, "id-v2", tools_.string(), "v2",
                                               records_[1].path, "py2"}))
      << "the new record takes the old one's place and id";
  EXPECT_EQ(get_vesk_ide_config().tarvik_selected_id, "id-v2");
}

TEST_F(RegistryRepair, ASuccessfulRepairReplacesEveryOldRecordOfTheFolderAndTheirUnusedScripts) {
  // The old record stays beside the new one when their tool folders differ.
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_selected_id = "id-v1";
  config.to_file(get_default_config_path(), true, false);
  const RegistrySnapshot before = snapshot_registry();
  const fs::path script = tools_ / "activate_tarvik_v2b.sh";
  write_file(script, "export MARK=v2b\n");
  config.tarvik_installed.push_back(
      {script.string(), "id-new", (home_ / "other-tools").string(), "v2b", records_[1].path, "py"});
  config.tarvik_selected_id = "id-new";
  config.to_file(get_default_config_path(), true, false);
  keep_registry_place(before, records_[1].path, true);
  const auto records = list_installed_versions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].id, "id-v2");
  EXPECT_EQ(records[1].name, "v2b");
  EXPECT_EQ(get_vesk_ide_config().tarvik_selected_id, "id-v1");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools_ / "activate_tarvik_v2.sh"))) << "no record uses it any more";
  EXPECT_TRUE(fs::is_symlink(tools_ / "activate_tarvik_v2.fish")) << "a link is the user's: it stays";
  EXPECT_EQ(read_file(home_ / "elsewhere.fish"), "set -gx MARK linked");
  EXPECT_EQ(read_file(script), "export MARK=v2b\n");
  EXPECT_TRUE(fs::exists(tools_ / "activate_tarvik_v1.sh"));
}

// An old record's script that is no script rux wrote (a file of the user's
// at its path) stays when the repair makes it unused.
TEST_F(RegistryRepair, AnUnusedScriptPathHoldingAFileOfTheUsersKeepsIt) {
  write_file(tools_ / "activate_tarvik_v2.sh", "export MINE=1\n");
  fs::permissions(tools_ / "activate_tarvik_v2.sh", fs::perms(0640));
  TarvikConfig config = get_vesk_ide_config();
  const RegistrySnapshot before = snapshot_registry();
  const fs::path script = tools_ / "activate_tarvik_v2b.sh";
  test::write_rux_script(script, "export MARK=v2b\n");
  config.tarvik_installed.push_back(
      {script.string(), "id-new", (home_ / "other-tools").string(), "v2b", records_[1].path, "py"});
  config.tarvik_selected_id = "id-new";
  config.to_file(get_default_config_path(), true, false);
  keep_registry_place(before, records_[1].path, true);
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), "export MINE=1\n");
  EXPECT_EQ(fs::status(tools_ / "activate_tarvik_v2.sh").permissions(), fs::perms(0640));
  EXPECT_TRUE(fs::exists(script));
}

TEST_F(RegistryRepair, AFailedRepairLeavesAFolderRecordedAgainMeanwhileAlone) {
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  // Another run installed into the folder meanwhile, with scripts of its own.
  write_file(tools_ / "activate_tarvik_v2.sh", "export MARK=other-run\n");
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_installed.push_back(
      {records_[1].activation_script, "id-other", tools_.string(), "v2", records_[1].path, "py"});
  config.to_file(get_default_config_path(), true, false);
  const std::string registry = read_file(get_default_config_path());
  keep_registry_place(before, records_[1].path, false);
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), "export MARK=other-run\n");
  EXPECT_EQ(read_file(get_default_config_path()), registry);
}

TEST_F(RegistryRepair, TheOtherInstallationsScriptsAreNeverTouched) {
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  fs::remove(tools_ / "activate_tarvik_v1.fish");  // removed by the user meanwhile
  fs::remove(tools_ / "activate_tarvik_v2.sh");
  keep_registry_place(before, records_[1].path, false);
  EXPECT_FALSE(fs::exists(tools_ / "activate_tarvik_v1.fish"));
  EXPECT_TRUE(fs::exists(tools_ / "activate_tarvik_v2.sh"));
}

// A renamed record keeps the scripts of its old name, the fish one
// included: a failed repair leaves them as they were, a successful one
// removes those the repaired record no longer uses.
TEST_F(RegistryRepair, AFailedRepairOfARenamedRecordLeavesBothOldScripts) {
  rename_tarvik_version("v1", "mine");
  const auto before_disk = disk();
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[0].path);
  ASSERT_EQ(disk(), before_disk) << "the preparation removes nothing";
  // The repair wrote the scripts of the new name and part of the fish one before it failed.
  write_file(tools_ / "activate_tarvik_mine.sh", "half-written");
  write_file(tools_ / "activate_tarvik_mine.fish", "half-written");
  write_file(tools_ / "activate_tarvik_v1.fish", "half-written");
  keep_registry_place(before, records_[0].path, false);
  EXPECT_EQ(disk(), before_disk);
}

TEST_F(RegistryRepair, ASuccessfulRepairOfARenamedRecordRemovesTheOldNamesScripts) {
  rename_tarvik_version("v1", "mine");
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[0].path);
  const fs::path sh = tools_ / "activate_tarvik_mine.sh";
  write_file(sh, "export MARK=mine\n");
  write_file(tools_ / "activate_tarvik_mine.fish", "set -gx MARK mine");
  // The installation's registry write: the old record merged away, the new one last.
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_installed = {records_[1], {sh.string(), "id-new", tools_.string(), "mine", records_[0].path, "py"}};
  config.to_file(get_default_config_path(), true, false);
  keep_registry_place(before, records_[0].path, true);
  EXPECT_FALSE(fs::exists(tools_ / "activate_tarvik_v1.sh")) << "no record uses it any more";
  EXPECT_FALSE(fs::exists(tools_ / "activate_tarvik_v1.fish")) << "nor the fish script of the old name";
  EXPECT_EQ(read_file(sh), "export MARK=mine\n");
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_mine.fish"), "set -gx MARK mine");
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), test::rux_script_text("export MARK=v2\n"));
  EXPECT_TRUE(fs::is_symlink(tools_ / "activate_tarvik_v2.fish"));
  const auto records = list_installed_versions();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records.at(0), (TarvikInstallation{sh.string(), "id-v1", tools_.string(), "mine", records_[0].path, "py"}))
      << "the new record takes the old one's place and id";
  EXPECT_EQ(get_vesk_ide_config().tarvik_selected_id, "id-v2");
}

// The repaired version's scripts are links to files of the user's: the
// repair's writer takes the links' places, never writes through them. A
// failed repair puts the links back, a successful one keeps its scripts;
// the user's files keep their bytes and modes either way.
TEST_F(RegistryRepair, ScriptsThatAreLinksToTheUsersFilesNeverHaveThemWritten) {
  for (bool repaired : {false, true}) {
    SCOPED_TRACE(repaired ? "repaired" : "failed");
    SetUp();
    const test::UserFile profile(home_ / "dotfiles/profile.sh", "export MINE=1\n", 0600);
    const test::UserFile fish(home_ / "dotfiles/config.fish", "set -gx MINE 1\n", 0644);
    for (const auto& [name, user] :
         {std::pair{"activate_tarvik_v2.sh", &profile}, {"activate_tarvik_v2.fish", &fish}}) {
      fs::remove(tools_ / name);
      fs::create_symlink(user->path(), tools_ / name);
    }
    const auto before_disk = disk();
    const RegistrySnapshot before = snapshot_registry();
    prepare_settings_for_fix_tarvik_installation(records_[1].path);
    create_activation_shell_script(tools_.string(), records_[1].path, tools_.string(), std::nullopt, "v2", {}, {},
                                   "py");
    create_fish_script(tools_.string(), records_[1].path, tools_.string(), std::nullopt, "v2", {}, {}, "py");
    if (repaired) {
      TarvikConfig config = get_vesk_ide_config();
      config.tarvik_installed = {
          records_[0], {records_[1].activation_script, "id-new", tools_.string(), "v2", records_[1].path, "py"}};
      config.tarvik_selected_id = "id-new";
      config.to_file(get_default_config_path(), true, false);
    }
    keep_registry_place(before, records_[1].path, repaired);
    EXPECT_TRUE(profile.unchanged()) << profile.now();
    EXPECT_TRUE(fish.unchanged()) << fish.now();
    if (repaired) {
      EXPECT_EQ(test::entry_state(tools_ / "activate_tarvik_v2.sh").rfind("file 755 #!/bin/sh", 0), 0u);
      EXPECT_EQ(test::entry_state(tools_ / "activate_tarvik_v2.fish").rfind("file 755 ", 0), 0u);
    } else {
      EXPECT_EQ(disk(), before_disk) << "the links are back";
    }
  }
}

// A kept file goes back in place of a link the failed repair left there,
// never through it, with its own mode.
TEST_F(RegistryRepair, AKeptScriptIsNeverPutBackThroughALink) {
  const test::UserFile user(home_ / "mine.txt", "mine\n", 0600);
  const auto before_disk = disk();
  const RegistrySnapshot before = snapshot_registry();
  fs::remove(tools_ / "activate_tarvik_v2.sh");
  fs::create_symlink(user.path(), tools_ / "activate_tarvik_v2.sh");
  keep_registry_place(before, records_[1].path, false);
  EXPECT_TRUE(user.unchanged()) << user.now();
  EXPECT_EQ(disk(), before_disk);
}

// ---- the Python environment kept aside ---------------------------------------

class KeptEnvironment : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(venv_ / "bin/python", "the interpreter");
    write_file(venv_ / "lib/wheel/__init__.py", "# wheel");
    files::mark_made(environments_, venv_, files::Made::environment);
  }
  /// The names beside the environment other than itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(venv_.parent_path())) {
      if (entry.path() != venv_) names.push_back(entry.path().filename().string());
    }
    return names;
  }
  test::HermeticHome home_;
  fs::path environments_ = home_ / ".ombrix/tools/python";
  fs::path venv_ = environments_ / "v5.4/venv";
};

TEST_F(KeptEnvironment, AFailedRepairPutsTheOldEnvironmentBackInPlaceOfWhatItBuilt) {
  {
    KeptPythonEnvironment kept(venv_);
    ASSERT_TRUE(kept.aside());
    EXPECT_FALSE(fs::exists(venv_)) << "the repair builds a new one in its place";
    write_file(venv_ / "bin/python", "made again, without packages");
    files::mark_made(environments_, venv_, files::Made::environment);
    kept.put_back();
    kept.drop();  // the first call decides
  }
  EXPECT_EQ(read_file(venv_ / "bin/python"), "the interpreter");
  EXPECT_TRUE(fs::exists(venv_ / "lib/wheel/__init__.py"));
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(KeptEnvironment, ASuccessfulRepairRemovesTheOldEnvironment) {
  {
    KeptPythonEnvironment kept(venv_);
    write_file(venv_ / "bin/python", "new");
    kept.drop();
    kept.put_back();
  }
  EXPECT_EQ(read_file(venv_ / "bin/python"), "new");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(KeptEnvironment, AnEndWithoutAnAnswerIsAFailedRepair) {
  { KeptPythonEnvironment kept(venv_); }
  EXPECT_EQ(read_file(venv_ / "bin/python"), "the interpreter");
  fs::remove_all(venv_);
  {
    KeptPythonEnvironment nothing(venv_);  // no environment: nothing to keep
    EXPECT_FALSE(nothing.aside());
    write_file(venv_ / "bin/python", "new");
  }
  EXPECT_EQ(read_file(venv_ / "bin/python"), "new");
  KeptPythonEnvironment none(std::nullopt);
  EXPECT_FALSE(none.aside());
}

TEST_F(KeptEnvironment, WhatAKilledRepairKeptAsideComesBackBeforeTheNextOne) {
  const auto ended = [] {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
  };
  // A repair killed while pip ran: its unfinished environment in place, the old one aside.
  const fs::path stale = venv_.parent_path() / (".venv.rux-kept-" + std::to_string(ended()) + "-aB3xYz");
  fs::rename(venv_, stale);
  write_file(venv_ / "bin/python", "unfinished");
  files::mark_made(environments_, venv_, files::Made::environment);
  const fs::path older = venv_.parent_path() / (".venv.rux-kept-" + std::to_string(ended()) + "-zzzzzz");
  write_file(older / "bin/python", "kept by another killed run");
  files::mark_made(environments_, older, files::Made::environment);
  const fs::path working = venv_.parent_path() / (".venv.rux-kept-" + std::to_string(::getppid()) + "-aB3xYz");
  write_file(working / "bin/python", "kept by a run that still works");
  files::mark_made(environments_, working, files::Made::environment);
  {
    KeptPythonEnvironment kept(venv_);
    ASSERT_TRUE(kept.aside());
    EXPECT_EQ(read_file(*kept.aside() / "bin/python"), "the interpreter") << "the one that worked is kept";
    kept.put_back();
  }
  EXPECT_EQ(read_file(venv_ / "bin/python"), "the interpreter");
  EXPECT_EQ(leftovers(), std::vector<std::string>{working.filename().string()});
}

/// Ends the child `pid` within `seconds` (times patience), killing it when
/// it outlives that; its wait status.
int wait_within(pid_t pid, int seconds) {
  const auto until = std::chrono::steady_clock::now() + test::patient(std::chrono::seconds(seconds));
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

// A repair or an installation killed outright (kill -9) while it built the
// environment anew leaves the one that worked aside and its own unfinished
// one in place. The kept folder's name tells which kind of run it was, and
// every line about it names that run truly: the one that tells a user of
// the version (rux run, rux list) what is wrong and what to run, the one
// of the next run that puts it back, and the one of an installation that
// builds the environment anew and removes it. A folder an earlier release
// kept, whose name tells no kind, is told as an earlier run of rux.
TEST_F(KeptEnvironment, WhatARunThatDidNotEndKeptAsideIsToldAsTheRunItWas) {
  enum class Left { by_installation, by_repair, by_earlier_release };
  struct Case {
    Left left;
    std::string run_en, run_cn;    ///< how the run is named
    std::string todo_en, todo_cn;  ///< what the user is told to run
  };
  const std::string fix = "rux fix '/home/u/v5.4/vesk-tarvik'";
  const std::vector<Case> cases = {
      {Left::by_installation, "an earlier installation, which did not end,", "早先一次未完成的安装",
       "Run that installation again, or repair the installation with: " + fix,
       "请重新运行那次安装，或用以下命令修复该安装：" + fix},
      {Left::by_repair, "an earlier repair, which did not end,", "早先一次未完成的修复", "Run the repair again: " + fix,
       "请重新运行修复：" + fix},
      {Left::by_earlier_release, "an earlier run of rux (an installation or a repair), which did not end,",
       "早先一次未完成的 rux 运行（安装或修复）", "Repair the installation with: " + fix,
       "请用以下命令修复该安装：" + fix},
  };
  // The state a run killed while pip ran leaves; where it kept the one that worked.
  auto leave = [&](Left left) -> fs::path {
    if (left == Left::by_earlier_release) {
      // As an earlier release named it, for a repair and an installation alike.
      const fs::path kept =
          venv_.parent_path() / (".venv.rux-kept-" + std::to_string(test::ended_process_id()) + "-aB3xYz");
      files::rename_made(environments_, venv_, kept, files::Made::environment);
      write_file(venv_ / "bin/python", "unfinished");
      files::mark_made(environments_, venv_, files::Made::environment);
      return kept;
    }
    const pid_t child = ::fork();
    if (child == 0) {
      KeptPythonEnvironment kept(venv_, left == Left::by_installation ? KeptPythonEnvironment::For::installation
                                                                      : KeptPythonEnvironment::For::repair);
      write_file(venv_ / "bin/python", "unfinished");
      files::mark_made(environments_, venv_, files::Made::environment);
      ::raise(SIGKILL);
      ::_exit(1);
    }
    const int status = wait_within(child, 30);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    std::vector<std::string> names = leftovers();
    EXPECT_EQ(names.size(), 1u);
    return names.empty() ? fs::path() : venv_.parent_path() / names.front();
  };
  const std::string python = (venv_ / "bin/python").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_en);
    // Told to a user of the version, in both languages.
    const fs::path kept = leave(c.left);
    EXPECT_EQ(read_file(kept / "bin/python"), "the interpreter");
    for (const auto& [locale, text] :
         {std::pair{"en", "The Python environment " + venv_.string() + " of v5.4 may be unfinished: " + c.run_en +
                              " kept the environment that was there aside as " + kept.string() + ". " + c.todo_en},
          std::pair{"cn", "v5.4 的 Python 环境 " + venv_.string() + " 可能未完成：" + c.run_cn +
                              "把原有的环境移到了一旁的 " + kept.string() + "。" + c.todo_cn}}) {
      test::ScopedLocale in(locale);
      EXPECT_EQ(kept_by_ended_run_notice("v5.4", "/home/u/v5.4/vesk-tarvik", python), text);
    }
    {
      // The next run puts it back first, and says whose it was.
      test::LogCapture logs;
      KeptPythonEnvironment next(venv_);
      ASSERT_TRUE(next.aside());
      EXPECT_EQ(read_file(*next.aside() / "bin/python"), "the interpreter");
      EXPECT_TRUE(
          logs.contains("Put back the Python environment " + venv_.string() + " that " + c.run_en + " kept aside"))
          << ::testing::PrintToString(logs.messages());
      next.put_back();
    }
    EXPECT_EQ(read_file(venv_ / "bin/python"), "the interpreter");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ(kept_by_ended_run_notice("v5.4", "/home/u/v5.4/vesk-tarvik", python), std::nullopt);

    // An installation that builds the environment anew removes it, and says whose it was.
    for (const std::string locale : {"en", "cn"}) {
      const fs::path again = leave(c.left);
      test::ScopedLocale in(locale);
      test::LogCapture logs;
      remove_environments_kept_by_killed_runs(venv_);
      EXPECT_FALSE(fs::exists(again));
      EXPECT_TRUE(logs.contains(locale == "en"
                                    ? "Removed the Python environment " + again.string() + " that " + c.run_en +
                                          " kept aside: the environment " + venv_.string() + " is built anew"
                                    : "已删除" + c.run_cn + "移到一旁的 Python 环境 " + again.string() + "：环境 " +
                                          venv_.string() + " 将重新构建"))
          << ::testing::PrintToString(logs.messages());
      // The fixture's environment again.
      fs::remove_all(venv_);
      write_file(venv_ / "bin/python", "the interpreter");
      files::mark_made(environments_, venv_, files::Made::environment);
    }
  }
}

// The repair moves aside and puts back only an environment rux built. A
// link at its place is remembered and comes back when the repair fails; a
// link on the way is left alone; the user's own environment there (or one
// an earlier release built, with no mark) is moved aside whole beside
// itself, put back when the repair fails and left there, never removed,
// when it works.
// An environment without its mark (none, or one that is not this folder's)
// goes aside and stays there once the repair worked; the line that says so
// names where and why, in both languages, and is the one the window shows.
TEST_F(KeptEnvironment, AnEnvironmentWithoutItsMarkGoesAsideWithALineThatSaysWhy) {
  using test::Unmade;
  const fs::path aside = venv_.parent_path() / "venv.rux-kept-1";
  for (const Unmade how : test::kEveryUnmade) {
    for (const std::string locale : {"en", "cn"}) {
      SCOPED_TRACE(std::string(test::to_text(how)) + ", " + locale);
      fs::remove_all(venv_.parent_path());
      SetUp();
      test::unmake(venv_, files::Made::environment, how);
      const auto before = test::tree_state(venv_);
      test::ScopedLocale in(locale);
      test::LogCapture logs;
      std::optional<std::string> text;
      {
        KeptPythonEnvironment kept(venv_);
        EXPECT_EQ(kept.aside(), aside);
        write_file(venv_ / "bin/python", "built by the repair");
        files::mark_made(environments_, venv_, files::Made::environment);
        kept.drop();
        text = kept.moved_aside_text();
      }
      const std::string expected = locale == "en"
                                       ? "Moved the Python environment " + venv_.string() + " aside to " +
                                             aside.string() + ": " + test::unmade_reason(how, "en") +
                                             "; the environment is built anew, and the old one stays there: delete "
                                             "it yourself once you no longer need it"
                                       : "已将 Python 环境 " + venv_.string() + " 移到一旁的 " + aside.string() + "：" +
                                             test::unmade_reason(how, "cn") +
                                             "；环境将重新构建，旧环境会保留在那里：不再需要时请自行删除";
      EXPECT_EQ(text, expected);
      EXPECT_TRUE(logs.contains(expected, log::Level::Info));
      EXPECT_EQ(test::tree_state(aside), before) << "kept aside whole";
    }
  }
  // An environment rux built goes aside and is removed: nothing to tell.
  fs::remove_all(venv_.parent_path());
  SetUp();
  KeptPythonEnvironment kept(venv_);
  kept.drop();
  EXPECT_EQ(kept.moved_aside_text(), std::nullopt);
}

TEST(KeptEnvironmentOfTheUser, NothingOfTheUsersIsEmptiedOrRemoved) {
  struct Case {
    std::string name;
    std::function<fs::path(const fs::path& environments, const fs::path& venv, const fs::path& user)> lay_out;
    bool linked;         ///< the place is a link, remembered
    bool moved = false;  ///< the folder at the place is moved aside to "venv.rux-kept-1"
  };
  const std::vector<Case> cases = {
      {"venv a link to the user's folder",
       [](const fs::path&, const fs::path& venv, const fs::path& user) {
         fs::create_directories(venv.parent_path());
         fs::create_directory_symlink(user, venv);
         return user;
       },
       true},
      {"the version's folder a link to a folder holding the user's venv",
       [](const fs::path& environments, const fs::path&, const fs::path& user) {
         fs::create_directories(environments);
         fs::create_directory_symlink(user.parent_path(), environments / "v5.4");
         return user;
       },
       false},
      {"the user's own environment at the place",
       [](const fs::path&, const fs::path& venv, const fs::path& user) {
         fs::create_directories(venv.parent_path());
         fs::rename(user, venv);
         return venv;
       },
       false, true},
  };
  for (bool repaired : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (repaired ? ", repaired" : ", failed"));
      test::HermeticHome home;
      const fs::path environments = home / ".ombrix/tools/python";
      const fs::path venv = environments / "v5.4/venv";
      const fs::path user = home / "mine/venv";
      test::UserFile notes(user / "notes.txt", "my packages\n", 0640);
      const auto before = test::tree_state(user);
      const fs::path watched = c.lay_out(environments, venv, user);
      const std::string place_before = test::entry_state(venv);
      const fs::path aside = venv.parent_path() / "venv.rux-kept-1";
      {
        KeptPythonEnvironment kept(venv);
        if (c.moved) {
          EXPECT_EQ(kept.aside(), aside);
          EXPECT_EQ(test::tree_state(aside), before) << "moved whole";
        } else {
          EXPECT_FALSE(kept.aside()) << "nothing of the user's is moved";
        }
        if (c.linked || c.moved) {
          // The repair's installation takes the link away as a link and builds anew.
          files::remove_directory_all(environments, venv);
          write_file(venv / "bin/python", "built by the repair");
          files::mark_made(environments, venv, files::Made::environment);
        }
        if (repaired) kept.drop();
      }
      if (c.moved && repaired) {
        EXPECT_EQ(test::tree_state(aside), before) << "kept aside, not removed";
        EXPECT_EQ(read_file(venv / "bin/python"), "built by the repair");
        continue;
      }
      EXPECT_FALSE(fs::exists(aside));
      EXPECT_EQ(test::tree_state(watched), before);
      if (c.linked && repaired) {
        EXPECT_EQ(read_file(venv / "bin/python"), "built by the repair");
      } else {
        EXPECT_EQ(test::entry_state(venv), place_before) << "the place is as it was";
      }
    }
  }
}

}  // namespace
}  // namespace rux
