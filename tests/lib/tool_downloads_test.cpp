#include "lib/tools/tool_downloads.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/tools/tool_install.hpp"
#include "support/download_folder_cases.hpp"
#include "support/maker_world.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using tarvik_tools::ToolsFile;
using test::MakerWorld;

std::vector<tool_downloads::KeptFolder> kept_for(const Settings& settings, const fs::path& install) {
  auto kept = tool_downloads::kept_folders(settings);
  kept.push_back({install, "the tool install folder"});
  return kept;
}

// Wherever the download folder is, the clean-up after a real tool step takes
// away the archives this step downloaded and nothing of the user's; the
// folder itself goes only when rux made it.
TEST(DownloadFolderCleanUp, TakesThisRunsArchivesAndNothingOfTheUsers) {
  MakerWorld world({.framework = true});
  const ToolsFile tools = test::served_tools(world);
  ASSERT_EQ(tools.tools.size(), 2u);
  const std::vector<std::string> archives = test::served_archive_names(world);
  for (const auto& c : test::download_folder_cases()) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path install = home / ".ombrix/tools";
    const test::UserLayout layout = c.prepare(home.home());
    const auto before = test::tree_snapshot(layout.users);
    tool_downloads::make_download_folder(layout.download_folder);
    fs::create_directories(install);

    std::vector<std::string> written;
    setup_tools(
        tools, {"all"}, layout.download_folder, install, std::nullopt, [](DownloadProgress) {}, &written);
    EXPECT_EQ(written, archives);
    for (const auto& name : archives) ASSERT_TRUE(fs::exists(layout.download_folder / name)) << name;

    const auto done = tool_downloads::clean_up(layout.download_folder, written, tool_downloads::archive_names(tools),
                                               kept_for(Settings::defaults(), install));
    EXPECT_EQ(done.removed, archives);
    for (const auto& name : archives) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(layout.download_folder / name))) << name;
    }
    EXPECT_EQ(test::tree_snapshot(layout.users), before) << "nothing of the user's changed";
    EXPECT_EQ(!fs::exists(fs::symlink_status(layout.download_folder)), c.folder_gone);
    EXPECT_EQ(done.folder_removed, c.folder_gone);
    EXPECT_TRUE(fs::exists(install / "vesk-rom-elfs/20240305/vt32_rev0_rom.elf")) << "the tools stay installed";
  }
}

// An archive that was there already with the right digest is used as it is:
// this run did not write it, so the clean-up leaves it, and the folder with it.
TEST(DownloadFolderCleanUp, AnArchiveReusedAsItWasStays) {
  MakerWorld world({.framework = true});
  const ToolsFile tools = test::served_tools(world);
  test::HermeticHome home;
  const fs::path dist = home / ".ombrix/dist";
  const fs::path install = home / ".ombrix/tools";
  ASSERT_TRUE(tool_downloads::make_download_folder(dist));
  fs::create_directories(install);
  const std::vector<std::string> archives = test::served_archive_names(world);
  for (const auto& entry : world.framework().at("tools")) {
    if (entry.at("file") == archives[0]) {
      fs::copy_file(world.root() / entry.at("path").get<std::string>().substr(1), dist / archives[0]);
    }
  }
  std::vector<std::string> written;
  setup_tools(
      tools, {"all"}, dist, install, std::nullopt, [](DownloadProgress) {}, &written);
  EXPECT_EQ(written, std::vector<std::string>{archives[1]});

  test::LogCapture logs;
  const auto done = tool_downloads::clean_up(dist, written, tool_downloads::archive_names(tools),
                                             kept_for(Settings::defaults(), install));
  EXPECT_EQ(done.removed, std::vector<std::string>{archives[1]});
  EXPECT_TRUE(fs::exists(dist / archives[0]));
  EXPECT_FALSE(fs::exists(dist / archives[1]));
  EXPECT_EQ(done.folder_kept, "it holds more than this run's downloads");
  EXPECT_TRUE(
      logs.contains("Keeping the tool download folder " + dist.string() + ": it holds more than this run's downloads",
                    log::Level::Info));
}

// A download folder whose mark is gone or is not this folder's stays after
// the clean-up, and the line says which, in both languages.
TEST(DownloadFolderCleanUp, AFolderWithoutItsMarkStaysWithALineThatSaysWhy) {
  using test::Unmade;
  for (const Unmade how : test::kEveryUnmade) {
    for (const std::string locale : {"en", "cn"}) {
      SCOPED_TRACE(std::string(test::to_text(how)) + ", " + locale);
      test::HermeticHome home;
      const fs::path folder = home / "dl/made";
      ASSERT_TRUE(tool_downloads::make_download_folder(folder));
      test::write_file(folder / "tool.zip", "archive");
      test::unmake(folder, files::Made::folder, how);
      test::ScopedLocale in(locale);
      test::LogCapture logs;
      const auto done = tool_downloads::clean_up(folder, {"tool.zip"}, {"tool.zip"}, {});
      EXPECT_EQ(done.removed, std::vector<std::string>{"tool.zip"});
      const std::string reason = locale == "en" ? test::unmade_reason(how, "en") : test::unmade_reason(how, "cn");
      EXPECT_EQ(done.folder_kept, reason);
      const std::string line = locale == "en" ? "Keeping the tool download folder " + folder.string() + ": " + reason
                                              : "保留工具下载文件夹 " + folder.string() + "：" + reason;
      EXPECT_TRUE(logs.contains(line, log::Level::Info)) << line;
      EXPECT_TRUE(fs::is_directory(folder));
    }
  }
}

// What the clean-up removes of the names it is given: only those the tool
// list names, each as itself; and the folder only when it is rux's, empty and
// none of the folders that must stay.
TEST(DownloadFolderCleanUp, RemovesOnlyNamedArchivesAsThemselvesAndOnlyAFolderRuxMade) {
  test::HermeticHome home;
  const std::set<std::string> named{"tool.zip", "other.tar.gz"};
  const std::vector<std::string> written{"tool.zip", "notes.txt", "other.tar.gz", "sub/tool.zip"};
  struct Case {
    std::string name;
    fs::path folder;
    bool made;  ///< made by make_download_folder (marked)
    std::optional<std::string> kept;
  };
  const fs::path install = home / ".ombrix/tools";
  const std::vector<Case> cases = {
      {"rux's folder", home / "dl/made", true, std::nullopt},
      {"a folder of the user's", home / "dl/found", false, "it carries no mark of rux's (no .rux-made in it)"},
      {"rux's folder that is ~/.ombrix", home / ".ombrix", true, "it is or holds rux's folder"},
      {"rux's folder that is the tool install folder", install, true, "it is or holds rux's tools folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.made) {
      ASSERT_TRUE(tool_downloads::make_download_folder(c.folder));
    } else {
      fs::create_directories(c.folder);
    }
    test::write_file(home / "mine/tool.zip", "the user's own file");
    test::write_file(c.folder / "notes.txt", "not named by the list");
    test::write_file(c.folder / "sub/tool.zip", "below the folder");
    fs::create_symlink(home / "mine/tool.zip", c.folder / "tool.zip");
    test::write_file(c.folder / "other.tar.gz", "archive");

    const auto done = tool_downloads::clean_up(c.folder, written, named, kept_for(Settings::defaults(), install));
    EXPECT_EQ(done.removed, (std::vector<std::string>{"tool.zip", "other.tar.gz"}));
    EXPECT_EQ(test::read_file(home / "mine/tool.zip"), "the user's own file");
    EXPECT_TRUE(fs::exists(c.folder / "notes.txt"));
    EXPECT_TRUE(fs::exists(c.folder / "sub/tool.zip"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(c.folder / "tool.zip")));
    EXPECT_EQ(done.folder_kept, c.kept ? *c.kept : "it holds more than this run's downloads");

    // Emptied of what is left: only the folder rux made goes.
    fs::remove(c.folder / "notes.txt");
    fs::remove_all(c.folder / "sub");
    const auto again = tool_downloads::clean_up(c.folder, {}, named, kept_for(Settings::defaults(), install));
    EXPECT_EQ(again.folder_kept, c.kept);
    EXPECT_EQ(fs::exists(c.folder), c.kept.has_value());
    if (c.kept && c.made) {
      EXPECT_TRUE(files::is_made(c.folder.parent_path(), c.folder, files::Made::folder));
    }
  }

  // Nothing there, a file there: nothing removed, no failure.
  EXPECT_FALSE(tool_downloads::clean_up(home / "missing", written, named, {}).folder_kept);
  test::write_file(home / "a-file", "the user's file");
  EXPECT_EQ(tool_downloads::clean_up(home / "a-file", written, named, {}).folder_kept, "it is not a folder");
  EXPECT_EQ(test::read_file(home / "a-file"), "the user's file");
}

TEST(DownloadFolderCleanUp, TheFolderIsMarkedOnlyWhenRuxMakesIt) {
  test::HermeticHome home;
  EXPECT_TRUE(tool_downloads::make_download_folder(home / "a/b/dist/"));
  EXPECT_TRUE(files::is_made(home / "a/b", home / "a/b/dist", files::Made::folder));
  EXPECT_FALSE(files::is_made(home.home(), home / "a", files::Made::folder)) << "only the folder itself";
  EXPECT_FALSE(tool_downloads::make_download_folder(home / "a/b/dist"));

  fs::create_directories(home / "Downloads");
  EXPECT_FALSE(tool_downloads::make_download_folder(home / "Downloads"));
  EXPECT_TRUE(fs::is_empty(home / "Downloads"));
  fs::create_symlink(home / "Downloads", home / "linked");
  EXPECT_FALSE(tool_downloads::make_download_folder(home / "linked"));
  EXPECT_TRUE(fs::is_empty(home / "Downloads"));

  test::write_file(home / "file", "x");
  EXPECT_EQ(test::error_of([&] { tool_downloads::make_download_folder(home / "file/dist"); }),
            "Not a directory (os error 20)");
}

// The offline copy never reads through a link of the archive, replaces a
// link at its destination instead of writing through it, and names what it
// wrote; the clean-up then takes the copied archives the list names.
TEST(OfflineArchiveCopy, SkipsLinksOfTheArchiveAndNeverWritesThroughALink) {
  test::HermeticHome home;
  const fs::path dist = home / "unpacked/dist";
  test::write_file(dist / "tool.zip", "zip bytes");
  fs::permissions(dist / "tool.zip", fs::perms(0640));
  test::write_file(dist / "extra/readme.txt", "below");
  // Stand-ins for /etc/shadow and a 0700 folder outside the archive.
  test::write_file(home / "outside/shadow", "root:secret");
  fs::permissions(home / "outside/shadow", fs::perms(0600));
  test::write_file(home / "outside/private/key", "private");
  fs::permissions(home / "outside/private", fs::perms(0700));
  fs::create_symlink(home / "outside/shadow", dist / "shadow.zip");
  fs::create_symlink(home / "outside/private", dist / "private");
  // The destination's archive a link to a file of the user's.
  test::write_file(home / "mine/tool.zip", "the user's own file");
  fs::permissions(home / "mine/tool.zip", fs::perms(0600));
  const fs::path download = home / ".ombrix/dist";
  ASSERT_TRUE(tool_downloads::make_download_folder(download));
  fs::create_symlink(home / "mine/tool.zip", download / "tool.zip");
  const auto before = test::tree_snapshot({home / "mine", home / "outside"});

  test::LogCapture logs;
  const auto copied = tool_downloads::copy_offline_archives(dist, download);
  std::vector<std::string> sorted = copied;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, (std::vector<std::string>{"extra/readme.txt", "tool.zip"}));
  EXPECT_EQ(test::tree_snapshot({home / "mine", home / "outside"}), before);
  EXPECT_FALSE(fs::is_symlink(download / "tool.zip"));
  EXPECT_EQ(test::read_file(download / "tool.zip"), "zip bytes");
  EXPECT_FALSE(fs::exists(fs::symlink_status(download / "shadow.zip")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(download / "private")));
  EXPECT_TRUE(
      logs.contains("Skipping dist/shadow.zip of the offline archive: it is a symbolic link", log::Level::Warn));
  EXPECT_TRUE(logs.contains("Skipping dist/private of the offline archive: it is a symbolic link", log::Level::Warn));

  const auto done = tool_downloads::clean_up(download, copied, {"tool.zip", "shadow.zip"}, {});
  EXPECT_EQ(done.removed, std::vector<std::string>{"tool.zip"});
  EXPECT_TRUE(fs::exists(download / "extra/readme.txt"));
  EXPECT_EQ(test::tree_snapshot({home / "mine", home / "outside"}), before);

  // A "dist" that is a link, or missing, is refused before anything is written.
  fs::create_symlink(home / "outside/private", home / "unpacked/linked-dist");
  EXPECT_THROW(tool_downloads::copy_offline_archives(home / "unpacked/linked-dist", home / "dl2"), files::LinkError);
  EXPECT_EQ(test::error_of([&] { tool_downloads::copy_offline_archives(home / "unpacked/none", home / "dl2"); }),
            "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home / "dl2"));

  // Nor into the home folder, or a folder above it: its files are the user's.
  for (const fs::path& folder : {home.home(), home.home().parent_path()}) {
    SCOPED_TRACE(folder.string());
    const auto home_before = test::tree_snapshot({home.home()});
    EXPECT_EQ(test::error_of([&] { tool_downloads::copy_offline_archives(dist, folder); }),
              "\"" + folder.string() +
                  "\" is the home folder or holds it, whose files are the user's; set a download folder of its own to "
                  "take the "
                  "offline archive's tool archives");
    EXPECT_EQ(test::tree_snapshot({home.home()}), home_before);
  }
}

// The refusals of a download folder the offline archive's tool archives may
// not go to, and of a tools folder its components may not go to, are told
// in the language chosen: at the home folder as at the key's folder.
TEST(OfflineArchiveCopy, TheRefusedFoldersAreToldInTheLanguageChosen) {
  test::ScopedLocale chinese("cn");
  test::HermeticHome home;
  const fs::path keys = home / ".local/share/rux";
  fs::create_directories(keys);
  const std::string at_home = "\"" + home.home().string() + "\"";
  EXPECT_EQ(
      tool_downloads::offline_download_folder_refusal(home.home()),
      at_home + " 就是主文件夹或包含主文件夹，其中的文件属于用户；请为离线归档中的工具归档设置一个单独的下载文件夹");
  EXPECT_EQ(tool_downloads::offline_download_folder_refusal(keys),
            "\"" + keys.string() + "\" 就是、包含或位于 \"" + keys.string() +
                "\" 之内，那是 rux "
                "自己的密钥所在的文件夹，外来内容不得写入其中；请为离线归档中的工具归档设置一个单独的下载文件夹");
  const fs::path unpacked = home / "unpacked";
  test::write_file(unpacked / "components/registry/component.yml", "name: x\n");
  const auto before = test::tree_snapshot({home.home()});
  EXPECT_EQ(test::error_of([&] { copy_components_from_offline_archive(unpacked, home.home().string()); }),
            "从离线归档复制组件失败：" + home.home().string() +
                " 就是主文件夹或包含主文件夹，其中的文件属于用户；请设置一个单独的工具文件夹来存放它们");
  EXPECT_EQ(test::tree_snapshot({home.home()}), before);
}

// The offline copy adds new files; it replaces one only in a download
// folder rux made, never one of the user's (bytes and mode stay), and it
// copies nothing named like a file of rux's own.
TEST(OfflineArchiveCopy, AddsNewFilesAndReplacesOnlyInAFolderRuxMade) {
  struct Case {
    std::string name;
    std::string folder;  ///< the download folder below the home folder
    bool made;
    std::string there;  ///< "tool.zip" or "notes.txt" of the user's there, "" nothing
    bool same_bytes;    ///< what is there holds the archive's bytes
    bool replaced;
  };
  const std::vector<Case> cases = {
      {"~/Downloads holding the user's notes.txt", "Downloads", false, "notes.txt", false, false},
      {"~/Downloads holding the archive's own bytes", "Downloads", false, "tool.zip", true, false},
      {"~/Downloads holding another tool.zip", "Downloads", false, "tool.zip", false, false},
      {"a download folder rux made holding an older tool.zip", ".ombrix/v5.4/dist", true, "tool.zip", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path dist = home / "unpacked/dist";
    test::write_file(dist / "tool.zip", "zip bytes");
    test::write_file(dist / "notes.txt", "the archive's notes");
    test::write_file(dist / "new.tar.gz", "new archive");
    for (const auto& own : {".rux-made", "zstd/1.5.4/.rux-made", "python/v5.4/venv/.rux-made", "rux_tarvik.json",
                            "activate_tarvik_v5.4.sh", "repo/.git/rux-made", "mark-key", "rux/mark-key"}) {
      test::write_file(dist / own, "from the archive");
    }
    const fs::path folder = home / c.folder;
    if (c.made) {
      ASSERT_TRUE(tool_downloads::make_download_folder(folder));
    } else {
      fs::create_directories(folder);
    }
    std::optional<test::UserFile> mine;
    if (!c.there.empty()) {
      mine.emplace(folder / c.there, c.same_bytes ? "zip bytes" : "the user's own bytes", 0600);
    }
    // A Python environment there (the download folder is also the tools
    // folder): nothing goes into it.
    test::write_file(folder / "env/venv/pyvenv.cfg", "home = /usr/bin\n");
    test::write_file(dist / "env/venv/lib/new.py", "from the archive");
    test::LogCapture logs;
    const auto copied = tool_downloads::copy_offline_archives(dist, folder);
    std::set<std::string> written(copied.begin(), copied.end());
    std::set<std::string> expected{"new.tar.gz"};
    if (c.there != "tool.zip" || c.replaced) expected.insert("tool.zip");
    if (c.there != "notes.txt" || c.replaced) expected.insert("notes.txt");
    EXPECT_EQ(written, expected);
    if (mine && !c.replaced) {
      EXPECT_TRUE(mine->unchanged()) << mine->now();
      EXPECT_EQ(logs.contains("Skipping dist/" + c.there + " of the offline archive: " + (folder / c.there).string() +
                                  " is there already and is not rux's",
                              log::Level::Warn),
                !c.same_bytes);
    }
    if (c.replaced) {
      EXPECT_EQ(test::read_file(folder / c.there), "zip bytes");
    }
    // Nothing named like rux's own is copied, and no folder gets a mark.
    for (const auto& [own, why] : std::vector<std::pair<std::string, std::string>>{
             {".rux-made", "it would mark something as made by rux"},
             {"zstd/1.5.4/.rux-made", "it would mark something as made by rux"},
             {"python/v5.4/venv/.rux-made", "it would mark something as made by rux"},
             {"repo/.git/rux-made", "it would mark something as made by rux"},
             {"mark-key", "it would replace the key of rux's marks"},
             {"rux/mark-key", "it would replace the key of rux's marks"},
             {"rux_tarvik.json", "it would replace the registry"},
             {"activate_tarvik_v5.4.sh", "it would replace an activation script"}}) {
      if (own != ".rux-made" || !c.made) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder / own))) << own;
      }
      EXPECT_TRUE(logs.contains("Skipping dist/" + own + " of the offline archive: " + why, log::Level::Warn)) << own;
    }
    EXPECT_FALSE(fs::exists(folder / "env/venv/lib"));
    EXPECT_TRUE(logs.contains(
        "Skipping dist/env/venv of the offline archive: " + (folder / "env/venv").string() + " is a Python environment",
        log::Level::Warn));
    EXPECT_EQ(files::is_made(folder.parent_path(), folder, files::Made::folder), c.made);
    EXPECT_FALSE(files::is_made(folder, folder / "zstd/1.5.4", files::Made::tool));
  }
}

}  // namespace
}  // namespace rux
