#include "lib/tools/installation_checks.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace rux::installation_checks
