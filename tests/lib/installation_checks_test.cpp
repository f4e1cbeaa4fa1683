#include "lib/tools/installation_checks.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/made_seal.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "support/download_folder_cases.hpp"
#include "support/folder_witness.hpp"
#include "support/killed_clone.hpp"
#include "support/maker_world.hpp"
#include "support/planned_version.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::installation_checks {
namespace {

namespace fs = std::filesystem;

using test::PlannedVersion;

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

TEST(InstallationChecks, ToolsFoldersOfTheHomeOrTheKeysFolderAreRefusedWhole) {
  test::HermeticHome home;
  const fs::path keys = *files::seal::key_folder();
  const std::string key_text = ": it is, holds or lies inside " + quoted(keys) +
                               ", the folder of rux's own key, which nothing downloaded or copied may be written "
                               "into; set a tools folder elsewhere and run again";
  struct Case {
    fs::path folder;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {home.home(), "Cannot install into the tools folder " + quoted(home.home()) +
                        ": it is the home folder or holds it, whose files are the user's; set a tools folder of its "
                        "own and run again"},
      {home.home().parent_path(), "Cannot install into the tools folder " + quoted(home.home().parent_path()) +
                                      ": it is the home folder or holds it, whose files are the user's; set a tools "
                                      "folder of its own and run again"},
      {keys, "Cannot install into the tools folder " + quoted(keys) + key_text},
      {keys / "tools", "Cannot install into the tools folder " + quoted(keys / "tools") + key_text},
      {keys.parent_path(), "Cannot install into the tools folder " + quoted(keys.parent_path()) + key_text},
      {home / ".ombrix/tools", std::nullopt},
      {home / "tools", std::nullopt},
      {home / ".local/share/other", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.string());
    EXPECT_EQ(tools_folder_refusal(c.folder), c.text);
  }
}

TEST(InstallationChecks, TheDownloadFolderOnlineIsRefusedAtTheKeysFolderOfflineAsTheArchiveCopyRefusesIt) {
  test::HermeticHome home;
  const fs::path keys = *files::seal::key_folder();
  EXPECT_EQ(download_folder_refusal(keys, false),
            "Cannot download tool archives into " + quoted(keys) + ": it is " + quoted(keys) +
                ", the folder of rux's own key, which nothing downloaded may be written into; set a download folder "
                "elsewhere and run again");
  EXPECT_EQ(download_folder_refusal(home.home(), false), std::nullopt) << "archives downloaded online into ~ stay";
  EXPECT_EQ(download_folder_refusal(home / ".ombrix/dist", false), std::nullopt);
  for (const fs::path& folder : {home.home(), keys, keys.parent_path()}) {
    EXPECT_EQ(download_folder_refusal(folder, true), tool_downloads::offline_download_folder_refusal(folder));
    EXPECT_NE(download_folder_refusal(folder, true), std::nullopt) << folder;
  }
}

// A file of the user's at either script's path refuses the version; nothing
// there, a script rux wrote and a link (replaced as a link) do not.
TEST(InstallationChecks, TheActivationScriptsPathsTakeOnlyWhatRuxMayReplace) {
  PlannedVersion v;
  const fs::path folder = *v.paths.activation_script_folder;
  EXPECT_EQ(v.check(), "passes");
  for (const std::string name : {"activate_tarvik_v5.4.sh", "activate_tarvik_v5.4.fish"}) {
    SCOPED_TRACE(name);
    const fs::path script = folder / name;
    test::write_file(script, "echo mine\n");
    EXPECT_EQ(v.check(), "Cannot write the activation script " + script.string() +
                             ": a file of that name is there that is no activation script rux wrote, and it is kept "
                             "as it is; move it away and run again");
    EXPECT_EQ(test::read_file(script), "echo mine\n");
    fs::remove(script);
    fs::create_symlink(v.home / "elsewhere", script);
    EXPECT_EQ(v.check(), "passes") << "a link is replaced as a link";
    fs::remove(script);
  }
  create_activation_shell_script(folder.string(), (v.home / "fw").string(), (v.home / "tools").string(), std::nullopt,
                                 "v5.4", {}, {}, "/usr/bin/python3");
  EXPECT_EQ(v.check(), "passes") << "a script rux wrote is replaced";
}

// Offline, a merged requirements file that the merge would keep refuses a
// framework folder that is there already, before anything is written.
TEST(InstallationChecks, AMergedRequirementsFileThatWouldBeKeptRefusesTheOfflineVersion) {
  PlannedVersion v;
  const fs::path requirements = v.paths.tarvik_folder / "tools/requirements";
  test::write_file(requirements / "requirements.core.txt", "demo\n");
  test::write_file(requirements / "requirements.merged.txt", "the user's own list\n");
  EXPECT_EQ(v.check(true, false), "passes") << "a run that merges nothing";
  const std::string text = v.check(true, true);
  EXPECT_EQ(text.rfind("Cannot merge the framework's requirements files: " +
                           (requirements / "requirements.merged.txt").string() + " is there already and is kept",
                       0),
            0u)
      << text;
  EXPECT_EQ(test::read_file(requirements / "requirements.merged.txt"), "the user's own list\n");
  test::write_file(requirements / "requirements.merged.txt", "demo\n");
  EXPECT_EQ(v.check(true, true), "passes") << "a file that holds exactly the merge is used";
}

/// The names in the git folder of `folder` that a clone's mark has.
std::vector<std::string> clone_marks(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder / ".git", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("rux-clone-")) names.push_back(it->path().filename().string());
  }
  return names;
}

// What a first installation killed with kill -9 once its checkout was
// marked left at the version's folder, with no record, is taken by the next
// installation: a folder the clone made is removed with its version folder;
// the user's own empty folder, which the clone filled in place, is emptied
// and stays with its mode, extended attributes and inode. A folder a record
// names stays whole with a file of the user's in it: only the clone's mark
// goes. What a removal stopped after the checkout's mark went leaves (an
// empty .git) is taken too, the folder kept.
TEST(InstallationChecks, AKilledRunsCheckoutIsTakenAwayAndAFolderThatWasThereOnlyEmptied) {
  enum class Left { removed, emptied, kept_whole };
  struct Case {
    std::string name;
    bool folder_there;  ///< the user's empty folder, mode 2750 with an attribute
    bool recorded;      ///< recorded (as `rux fix` records it), a file of the user's put into it
    bool removal_left;  ///< then a removal stopped after the mark went: an empty .git alone
    Left left;
    std::string line;  ///< the line's start; "{path}" stands for the folder
  };
  const std::vector<Case> cases = {
      {"made whole", false, false, false, Left::removed, "Took away {path}: an earlier installation of v5.4"},
      {"the user's folder, filled in place", true, false, false, Left::emptied,
       "Emptied {path}: an earlier installation of v5.4 that did not end left its checkout there"},
      {"filled in place, recorded", true, true, false, Left::kept_whole,
       "Removed the mark {mark} that the clone of an earlier run left in the checkout {folder}"},
      {"made whole, recorded", false, true, false, Left::kept_whole, ""},
      {"a removal's leftover", false, false, true, Left::emptied,
       "Took away the empty .git folder in {path}: it is what a removal by rux that did not end leaves"},
  };
  test::MakerWorld world{{.framework = true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlannedVersion v;
    const fs::path framework = v.paths.tarvik_folder;
    std::optional<test::FolderWitness> witness;
    if (c.folder_there) {
      fs::create_directories(framework);
      ASSERT_EQ(::chmod(framework.c_str(), 02750), 0);
      witness.emplace(framework);
      if (!witness->keeps_attributes()) GTEST_SKIP() << "the test's file system keeps no user.* extended attributes";
    }
    ASSERT_EQ(test::clone_killed_once_marked(framework, world.url("/git")), "killed by signal 9");
    ASSERT_TRUE(files::is_made(v.paths.version_folder, framework, files::Made::checkout));
    const std::vector<std::string> marks = clone_marks(framework);
    ASSERT_EQ(marks.size(), c.folder_there ? 1u : 0u) << "the clone's own mark stays only in a folder filled in place";
    if (c.removal_left) {
      // Everything else went first, then the mark.
      for (const auto& entry : fs::directory_iterator(framework)) {
        if (entry.path().filename() != ".git") fs::remove_all(entry.path());
      }
      files::remove_contents(framework, framework / ".git");
      ASSERT_TRUE(files::is_mark_leftover(v.paths.version_folder, framework, files::Made::checkout));
    }
    const fs::path users_file = framework / "notes.txt";
    if (c.recorded) {
      TarvikConfig registry;
      registry.tarvik_installed = {{"", "id-0dc75c0", v.paths.tool_install_folder.string(), "0dc75c0",
                                    framework.string(), ""}};
      registry.to_file(registry_file_path(Settings::defaults()), true, false);
      test::write_file(users_file, "the user's notes\n");
    }
    auto before = test::tree_state(framework);
    test::LogCapture logs;
    take_away_leftover_checkout({v.paths, false, false, {}}, "v5.4");
    std::string line = replace_all(c.line, "{path}", quoted(framework));
    line = replace_all(line, "{folder}", framework.string());
    if (!marks.empty()) line = replace_all(line, "{mark}", (framework / ".git" / marks[0]).string());
    const std::vector<std::string> said = logs.messages(log::Level::Info);
    if (!line.empty()) {
      EXPECT_TRUE(std::any_of(said.begin(), said.end(), [&](const std::string& m) { return m.starts_with(line); }))
          << ::testing::PrintToString(said);
    } else {
      EXPECT_EQ(said, std::vector<std::string>{});
    }
    switch (c.left) {
      case Left::removed:
        EXPECT_FALSE(fs::exists(fs::symlink_status(framework)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.version_folder))) << "it held nothing but its mark";
        break;
      case Left::emptied:
        if (!fs::is_directory(fs::symlink_status(framework))) {
          ADD_FAILURE() << "the folder is gone";
          break;
        }
        EXPECT_TRUE(fs::is_empty(framework));
        if (witness) {
          EXPECT_TRUE(witness->same_folder());
          EXPECT_TRUE(witness->attribute_kept());
          struct stat info {};
          EXPECT_EQ(::stat(framework.c_str(), &info), 0);
          EXPECT_EQ(info.st_mode & 07777, 02750u);
        }
        break;
      case Left::kept_whole: {
        EXPECT_EQ(test::read_file(users_file), "the user's notes\n");
        EXPECT_TRUE(files::is_made(v.paths.version_folder, framework, files::Made::checkout));
        EXPECT_EQ(clone_marks(framework), std::vector<std::string>{});
        auto after = test::tree_state(framework);
        for (const auto& mark : marks) {
          for (auto it = before.begin(); it != before.end();) {
            it = it->first.starts_with(".git/" + mark) ? before.erase(it) : std::next(it);
          }
        }
        EXPECT_EQ(after, before) << "nothing but the clone's mark went";
        if (witness) {
          EXPECT_TRUE(witness->same_folder());
        }
        break;
      }
    }
  }
}

}  // namespace
}  // namespace rux::installation_checks
