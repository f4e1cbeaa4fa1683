// The clean-up of the tool download folder (`--cleanup true`) through the
// wizard's per-version steps, with the real tool installation and the real
// offline copy against the maker world's tool archives; every other service
// is the fakes'.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/wizard/wizard.hpp"
#include "lib/fs/tree.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "support/download_folder_cases.hpp"
#include "support/maker_world.hpp"
#include "support/scripted_console.hpp"
#include "support/test_env.hpp"
#include "support/wizard_fakes.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
namespace wz = cli::wizard;
using ::testing::Contains;
using ::testing::HasSubstr;

/// How many times the archive of that name was fetched.
std::size_t downloads_of(const MakerWorld& world, const std::string& name) {
  std::size_t count = 0;
  for (const auto& r : world.requests()) {
    if (r.method == "GET" && r.path.size() >= name.size() &&
        r.path.compare(r.path.size() - name.size(), name.size(), name) == 0)
      ++count;
  }
  return count;
}

/// One run of the versions' steps in a home of its own.
struct CleanUpRun {
  explicit CleanUpRun(const MakerWorld& world) : tools(served_tools(world)) {
    const wz::Services real = wz::Services::real();
    rt.services.setup_tools = real.setup_tools;
    rt.services.copy_offline_archives = real.copy_offline_archives;
    rt.services.read_tools_file = [this](const std::string&) { return tools; };
    settings.tarvik_versions = std::vector<std::string>{"v5.4"};
    settings.cleanup = true;
  }
  void install(bool offline = false, const std::optional<fs::path>& archive = std::nullopt) {
    completed = wz::install_versions(settings, offline, archive, rt);
  }

  HermeticHome home;
  tarvik_tools::ToolsFile tools;
  WizardCalls calls;
  ScriptedConsole console;
  wz::Runtime rt{fake_services(calls), &console};
  Settings settings = wizard_settings();
  std::vector<std::string> completed;
  LogCapture log;
};

// Whatever the download folder names, `--cleanup true` takes away the
// archives the version's tool step downloaded there and nothing of the
// user's; the folder itself only when rux made it.
TEST(WizardToolCleanUp, TakesThisRunsArchivesAndNothingOfTheUsers) {
  MakerWorld world({.framework = true});
  const std::vector<std::string> archives = served_archive_names(world);
  for (const auto& c : download_folder_cases()) {
    SCOPED_TRACE(c.name);
    CleanUpRun run(world);
    const UserLayout layout = c.prepare(run.home.home());
    run.settings.tool_download_folder_name = layout.download_folder.string();
    const auto before = tree_snapshot(layout.users);
    world.clear_requests();

    run.install();

    ASSERT_EQ(run.completed, std::vector<std::string>{"v5.4"});
    for (const auto& name : archives) {
      EXPECT_EQ(downloads_of(world, name), 1u) << name << " was downloaded by this run";
    }
    for (const auto& name : archives) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(layout.download_folder / name))) << name;
    }
    EXPECT_EQ(tree_snapshot(layout.users), before) << "nothing of the user's changed";
    EXPECT_EQ(!fs::exists(fs::symlink_status(layout.download_folder)), c.folder_gone);
    EXPECT_TRUE(run.log.contains(
        "tools installation artifacts cleaned up successfully: " + layout.download_folder.string(), log::Level::Info));
    EXPECT_TRUE(fs::exists(run.home / ".ombrix/tools/vesk-rom-elfs/20240305/vt32_rev0_rom.elf"));
  }
}

// The wizard's offline copy never reads through a link of the archive's
// "dist" nor writes through a link in the download folder; the clean-up then
// takes the archives it copied, and an archive already there and used as it
// was stays.
TEST(WizardToolCleanUp, TheOfflineCopyKeepsOutsideFilesAndTheCleanUpTakesWhatItCopied) {
  MakerWorld world({.framework = true});
  const std::vector<std::string> archives = served_archive_names(world);
  CleanUpRun run(world);
  const fs::path home = run.home.home();
  const fs::path dist = home / "archive/dist";
  for (const auto& entry : world.framework().at("tools")) {
    const std::string file = entry.at("file");
    if (file == archives[0] || file == archives[1]) {
      fs::create_directories(dist);
      fs::copy_file(world.root() / entry.at("path").get<std::string>().substr(1), dist / file);
    }
  }
  // Stand-ins for /etc/shadow and a 0700 folder outside the archive.
  write_file(home / "outside/shadow", "root:secret");
  fs::permissions(home / "outside/shadow", fs::perms(0600));
  write_file(home / "outside/private/key", "private");
  fs::permissions(home / "outside/private", fs::perms(0700));
  fs::create_symlink(home / "outside/shadow", dist / "shadow.tar.gz");
  fs::create_symlink(home / "outside/private", dist / "private");
  // The download folder, one rux made, holds as its first archive a link to
  // a file of the user's.
  write_file(home / "mine/kept.tar.gz", "the user's own file");
  ASSERT_TRUE(tool_downloads::make_download_folder(home / ".ombrix/dist"));
  fs::create_symlink(home / "mine/kept.tar.gz", home / ".ombrix/dist" / archives[0]);
  const auto before = tree_snapshot({home / "mine", home / "outside"});
  world.clear_requests();

  run.install(true, home / "archive");

  ASSERT_EQ(run.completed, std::vector<std::string>{"v5.4"});
  EXPECT_TRUE(world.requests().empty()) << "the copied archives were used";
  EXPECT_EQ(tree_snapshot({home / "mine", home / "outside"}), before);
  for (const auto& name : archives) EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".ombrix/dist" / name))) << name;
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".ombrix/dist/shadow.tar.gz")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(home / ".ombrix/dist/private")));
  EXPECT_FALSE(fs::exists(home / ".ombrix/dist")) << "rux's folder, empty after the clean-up";
  EXPECT_THAT(run.log.messages(log::Level::Warn),
              Contains("Skipping dist/shadow.tar.gz of the offline archive: it is a symbolic link"));
  EXPECT_THAT(run.log.messages(log::Level::Warn),
              Contains("Skipping dist/private of the offline archive: it is a symbolic link"));
}

// An archive left by an earlier run and used as it was is not this run's:
// it stays, and the folder with it.
TEST(WizardToolCleanUp, AnArchiveOfAnEarlierRunStays) {
  MakerWorld world({.framework = true});
  const std::vector<std::string> archives = served_archive_names(world);
  CleanUpRun run(world);
  run.settings.cleanup = false;
  run.install();
  ASSERT_TRUE(fs::exists(run.home / ".ombrix/dist" / archives[0]));
  fs::remove_all(run.home / ".ombrix/tools/vesk-elf-gcc");  // one tool to install again

  run.settings.cleanup = true;
  world.clear_requests();
  run.install();
  ASSERT_EQ(run.completed, std::vector<std::string>{"v5.4"});
  EXPECT_TRUE(world.requests().empty());
  EXPECT_TRUE(fs::exists(run.home / ".ombrix/tools/vesk-elf-gcc/13.2.0")) << "installed again from the archive";
  EXPECT_TRUE(fs::exists(run.home / ".ombrix/dist" / archives[0])) << "used as it was, not written";
  EXPECT_TRUE(fs::exists(run.home / ".ombrix/dist" / archives[1]));
  EXPECT_THAT(run.log.messages(log::Level::Info),
              Contains("Keeping the tool download folder " + (run.home / ".ombrix/dist").string() +
                       ": it holds more than this run's downloads"));
}

// A download folder that is the version folder or the tool install folder
// this very run made (and marked) stays, though the clean-up leaves it
// empty but for its mark: the framework or the tools belong there.
TEST(WizardToolCleanUp, ADownloadFolderThatIsTheVersionOrToolFolderTheRunMadeStays) {
  MakerWorld world({.framework = true});
  const std::vector<std::string> archives = served_archive_names(world);
  struct Case {
    std::string name;
    std::string download;  ///< the download folder's name in the version folder
    std::string install;   ///< the tool install folder's, relative to the home when it starts with "~/"
    bool tools;            ///< the version has tools to download
    std::string folder;    ///< the folder that stays, in the version folder
    std::string reason;
  };
  const std::vector<Case> cases{
      {"the version folder", "", "~/own-tools", true, "", "it is or holds the framework folder"},
      {"the tool install folder", "tools", "tools", false, "tools", "it is or holds the tool install folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CleanUpRun run(world);
    if (!c.tools) run.tools.tools.clear();
    const fs::path version = run.home / ".ombrix/v5.4";
    ASSERT_FALSE(fs::exists(version)) << "the run makes it";
    run.settings.tool_download_folder_name = c.download;
    run.settings.tool_install_folder_name =
        c.install.starts_with("~/") ? (run.home / c.install.substr(2)).string() : c.install;
    world.clear_requests();

    run.install();

    ASSERT_EQ(run.completed, std::vector<std::string>{"v5.4"});
    const fs::path folder = c.folder.empty() ? version : version / c.folder;
    EXPECT_TRUE(files::is_made(folder.parent_path(), folder.filename(), files::Made::folder))
        << "the run made it (and marked it) as the download folder";
    for (const auto& name : archives) EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << name;
    EXPECT_TRUE(fs::is_directory(folder)) << "it stays";
    EXPECT_THAT(run.log.messages(log::Level::Info),
                Contains("Keeping the tool download folder " + folder.string() + ": " + c.reason));
  }
}

}  // namespace
}  // namespace rux::test
