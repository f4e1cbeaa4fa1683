#include "gui/commands/version_management.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>
#include <map>

#include "lib/fs/made_seal.hpp"
#include "lib/tools/installation_lock.hpp"
#include "support/lock_holder.hpp"
#include "support/recording_app.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::gui::commands::version_management {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::write_file;
using Level = log::Level;

/// Installations recorded in the default registry of a temporary HOME, each
/// a framework checkout in a parent folder of its own with its sh and fish
/// activation scripts.
struct Registry {
  test::HermeticHome home;
  test::RecordingApp recording;
  gui::AppHandle app = recording.handle();
  fs::path file = home / ".ombrix/tools/rux_tarvik.json";
  fs::path tools = home / ".ombrix/tools";

  /// `under`: the folder the installations go into (the HOME's "installs" when empty).
  TarvikInstallation install(const std::string& id, const std::string& name, const std::string& folder,
                             const fs::path& under = {}) {
    // As rux installs it: the folders carry its marks, the scripts read as its own.
    fs::path framework = (under.empty() ? home / "installs" : under) / folder / "vesk-tarvik";
    test::mark_made_folder(framework.parent_path());
    write_file(framework / "README", "framework");
    write_file(framework / "tools/tools.json", R"({"version": 2, "tools": []})");
    test::mark_checkout(framework);
    fs::path script = tools / ("activate_tarvik_" + folder + ".sh");
    test::write_rux_script(script, "export X=1\n");
    test::write_rux_script(tools / ("activate_tarvik_" + name + ".fish"), "set -gx X 1\n", true);
    return {script.string(), id, tools.string(), name, framework.string(), (tools / "python/bin/python").string()};
  }
  void write(const std::vector<TarvikInstallation>& records, const std::string& selected = "") {
    TarvikConfig config;
    config.git_path = "/usr/bin/git";
    config.tarvik_installed = records;
    config.tarvik_selected_id = selected;
    config.to_file(file, true, false);
  }
  std::vector<TarvikInstallation> records() const { return TarvikConfig::from_file(file).tarvik_installed; }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : records()) out.push_back(r.name);
    return out;
  }
};

/// The messages of the records of this module, with their level.
std::vector<std::pair<Level, std::string>> lines(const LogCapture& capture) {
  std::vector<std::pair<Level, std::string>> out;
  for (const auto& r : capture.records()) {
    if (r.target == "rux::gui::commands::version_management") out.emplace_back(r.level, r.message);
  }
  return out;
}

TEST(InstalledVersions, AMissingOrBrokenRegistryListsNothingAndCannotBePurged) {
  for (const auto& content : {std::optional<std::string>(), std::optional<std::string>("{not json")}) {
    Registry reg;
    if (content) write_file(reg.file, *content);
    LogCapture capture;
    EXPECT_TRUE(get_installed_versions().empty());
    EXPECT_EQ(get_installed_versions_command(), nlohmann::ordered_json::array());
    auto seen = lines(capture);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[0],
              std::make_pair(Level::Debug,
                             std::string("No versions found. Use rux install to install a new VESK-TARVIK version.")));
    EXPECT_EQ(seen[1].first, Level::Debug);
    EXPECT_TRUE(seen[1].second.starts_with("Error: ")) << seen[1].second;

    LogCapture purge_capture;
    EXPECT_FALSE(purge_all_installations(reg.app));
    auto purge = lines(purge_capture);
    ASSERT_EQ(purge.size(), 2u);
    EXPECT_EQ(purge[0], std::make_pair(Level::Debug, std::string("Purging all installations")));
    EXPECT_EQ(purge[1].first, Level::Error);
    if (content) {
      EXPECT_TRUE(purge[1].second.starts_with("Failed to list installed versions: ")) << purge[1].second;
    } else {
      EXPECT_EQ(purge[1].second, "Failed to list installed versions: Config file not found");
    }
    EXPECT_EQ(content.has_value(), fs::exists(reg.file));
  }
}

TEST(InstalledVersions, AnEmptyRegistryListsNothingAndPurgesAsDone) {
  Registry reg;
  reg.write({});
  LogCapture capture;
  EXPECT_TRUE(get_installed_versions().empty());
  EXPECT_TRUE(
      capture.contains("No versions found. Use rux install to install a new VESK-TARVIK version.", Level::Debug));
  EXPECT_TRUE(purge_all_installations(reg.app));
  EXPECT_TRUE(capture.contains("No versions installed", Level::Info));
}

TEST(InstalledVersions, RecordsComeInFileOrderInTheRegistryForm) {
  Registry reg;
  auto a = reg.install("id-b", "zeta", "one");
  auto b = reg.install("id-a", "alpha", "two");
  reg.write({a, b}, "id-a");
  EXPECT_EQ(get_installed_versions(), (std::vector<TarvikInstallation>{a, b}));
  auto json = get_installed_versions_command();
  ASSERT_EQ(json.size(), 2u);
  EXPECT_EQ(json[0].dump(), nlohmann::ordered_json({{"activationScript", a.activation_script},
                                                    {"id", "id-b"},
                                                    {"tarvikToolsPath", a.tarvik_tools_path},
                                                    {"name", "zeta"},
                                                    {"path", a.path},
                                                    {"python", a.python}})
                                .dump());
  EXPECT_EQ(json[1]["name"], "alpha");
}

TEST(RemoveInstallation, ByIdOrNameRemovesTheFoldersScriptsAndRecord) {
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  auto b = reg.install("id-2", "second", "two");
  reg.write({a, b}, "id-1");
  {
    LogCapture capture;
    EXPECT_TRUE(remove_installation(reg.app, "id-1"));
    auto seen = lines(capture);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(Level::Debug, std::string("Removing installation with id id-1")));
    EXPECT_EQ(seen[1], std::make_pair(Level::Debug, std::string("Successfully removed installation id-1")));
  }
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(fs::path(a.path).parent_path())) << "the parent left empty goes too";
  EXPECT_FALSE(fs::exists(a.activation_script));
  EXPECT_FALSE(fs::exists(reg.tools / "activate_tarvik_first.fish"));
  EXPECT_EQ(reg.names(), std::vector<std::string>{"second"});
  EXPECT_EQ(TarvikConfig::from_file(reg.file).tarvik_selected_id, "");

  EXPECT_TRUE(remove_installation(reg.app, "second"));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_TRUE(reg.records().empty());
}

TEST(RemoveInstallation, AnUnknownIdentifierIsFalseWithTheLibrarysText) {
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  reg.write({a});
  LogCapture capture;
  EXPECT_FALSE(remove_installation(reg.app, "nope"));
  EXPECT_TRUE(capture.contains("Failed to remove installation: Version nope not installed", Level::Error));
  EXPECT_EQ(reg.records(), std::vector<TarvikInstallation>{a});
  EXPECT_TRUE(fs::exists(a.path));
}

TEST(RemoveInstallation, AFailurePartWayKeepsWhatWasDoneAndAnswersFalse) {
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  reg.write({a});
  // An activation script that cannot be unlinked, even by root: the folder
  // goes first, then the script's removal fails and the record stays.
  if (test::run_process({"chattr", "+i", a.activation_script}).status != 0) {
    GTEST_SKIP() << "the file system cannot mark files immutable";
  }
  struct Unmark {
    std::string path;
    ~Unmark() { test::run_process({"chattr", "-i", path}); }
  } unmark{a.activation_script};
  LogCapture capture;
  EXPECT_FALSE(remove_installation(reg.app, "id-1"));
  EXPECT_FALSE(fs::exists(a.path)) << "nothing is rolled back";
  EXPECT_TRUE(fs::exists(a.activation_script));
  EXPECT_EQ(reg.records(), std::vector<TarvikInstallation>{a});
  EXPECT_TRUE(
      capture.contains("Failed to remove installation: Failed to remove activation script: "
                       "Operation not permitted (os error 1)",
                       Level::Error));
}

TEST(RenameInstallation, RenamesTheFirstMatchAndLogsTheIdentifier) {
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  auto b = reg.install("id-2", "second", "two");
  reg.write({a, b});
  {
    LogCapture capture;
    EXPECT_TRUE(rename_installation("id-2", "renamed"));
    auto seen = lines(capture);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(Level::Debug, std::string("Renaming installation with id id-2 to renamed")));
    EXPECT_EQ(seen[1], std::make_pair(Level::Debug, std::string("Successfully renamed installation id-2")));
  }
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"first", "renamed"}));
  // By name, and to a name another record bears already.
  EXPECT_TRUE(rename_installation("renamed", "first"));
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"first", "first"}));
  EXPECT_TRUE(rename_installation("first", "again"));
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"again", "first"}));

  LogCapture capture;
  EXPECT_FALSE(rename_installation("nope", "x"));
  EXPECT_TRUE(capture.contains("Failed to rename installation: Version nope not installed", Level::Error));
  EXPECT_EQ(reg.names(), (std::vector<std::string>{"again", "first"}));
}

TEST(PurgeAllInstallations, GoesOnPastAFailedRemovalAndAnswersFalse) {
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  auto b = reg.install("id-2", "second", "two");
  auto c = reg.install("id-3", "third", "three");
  // The second record's activation script is a folder: its removal fails
  // before anything of it is deleted.
  fs::remove(b.activation_script);
  fs::create_directories(b.activation_script);
  reg.write({a, b, c}, "id-2");
  LogCapture capture;
  EXPECT_FALSE(purge_all_installations(reg.app));
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_TRUE(fs::exists(b.path));
  EXPECT_FALSE(fs::exists(c.path));
  EXPECT_EQ(reg.records(), std::vector<TarvikInstallation>{b});
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Debug, "Purging all installations"},
      {Level::Info, "Removing version: first"},
      {Level::Info, "Removed version: first"},
      {Level::Info, "Removing version: second"},
      {Level::Error,
       "Failed to remove version second: Failed to remove activation script: Is a directory (os error 21)"},
      {Level::Info, "Removing version: third"},
      {Level::Info, "Removed version: third"},
      {Level::Error, "Some versions failed to remove. Check logs for details."},
  };
  EXPECT_EQ(lines(capture), expected);
}

TEST(PurgeAllInstallations, RemovesEveryRecordAlsoTwoOfOneName) {
  Registry reg;
  auto a = reg.install("id-1", "same", "one");
  auto b = reg.install("id-2", "same", "two");
  reg.write({a, b});
  LogCapture capture;
  EXPECT_TRUE(purge_all_installations(reg.app));
  EXPECT_TRUE(reg.records().empty());
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_TRUE(capture.contains("All versions removed successfully.", Level::Info));
  EXPECT_EQ(capture.messages(Level::Error), std::vector<std::string>{});
}

// The window's purge takes only what rux made, record by record: a folder
// two records name goes with the last of them; a record's folder that holds
// the user's own checkout (recorded with `install -p`) stays with it, and so
// does that checkout, byte for byte; one that holds another record's
// checkout goes once that record is gone, whichever record comes first.
TEST(PurgeAllInstallations, LeavesWhatAnotherRecordNeedsAndWhatRuxDidNotMake) {
  struct Case {
    std::string name;
    std::function<void(Registry&, std::vector<TarvikInstallation>&)> arrange;
    std::vector<std::string> kept;  ///< relative to HOME: the same bytes afterwards
    std::vector<std::string> gone;  ///< relative to HOME
  };
  const std::vector<Case> cases{
      {"two records of one folder",
       [](Registry&, std::vector<TarvikInstallation>& records) { records[1].path = records[0].path; },
       {"installs/two/vesk-tarvik/README"},
       {"installs/one"}},
      {"a record's folder holding the user's own checkout",
       [](Registry& reg, std::vector<TarvikInstallation>& records) {
         const fs::path mine = fs::path(records[0].path) / "mine";
         write_file(mine / "tools/tools.json", R"({"version": 2, "tools": []})");
         write_file(mine / "edited.c", "the user's edit");
         records[1].path = mine.string();
         (void)reg;
       },
       {"installs/one/vesk-tarvik/README", "installs/one/vesk-tarvik/mine/edited.c",
        "installs/one/vesk-tarvik/mine/tools/tools.json"},
       {}},
      {"a record's folder holding a checkout rux made, the outer record first",
       [](Registry& reg, std::vector<TarvikInstallation>& records) {
         const fs::path inner = fs::path(records[0].path) / "inner/vesk-tarvik";
         fs::create_directories(inner.parent_path());
         fs::rename(records[1].path, inner);
         fs::remove_all(reg.home / "installs/two");
         test::mark_checkout(inner);  // where it now is, as rux marks what it cloned there
         records[1].path = inner.string();
       },
       {},
       {"installs/one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry reg;
    std::vector<TarvikInstallation> records{reg.install("id-1", "first", "one"), reg.install("id-2", "second", "two")};
    c.arrange(reg, records);
    reg.write(records);
    std::vector<std::string> before;
    for (const auto& path : c.kept) before.push_back(test::read_file(reg.home / path));
    LogCapture capture;
    EXPECT_TRUE(purge_all_installations(reg.app));
    EXPECT_TRUE(reg.records().empty());
    for (std::size_t i = 0; i < c.kept.size(); ++i) {
      ASSERT_TRUE(fs::exists(reg.home / c.kept[i])) << c.kept[i];
      EXPECT_EQ(test::read_file(reg.home / c.kept[i]), before[i]) << c.kept[i];
    }
    for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(reg.home / path)) << path;
    for (const auto& record : records) EXPECT_FALSE(fs::exists(record.activation_script));
  }
}

// Each record is removed by its own id: when the first of two records of one
// name cannot be removed, the second (at another path) still goes, and the
// first is not tried twice. Names are logged with their control characters
// escaped.
TEST(PurgeAllInstallations, RemovesEachRecordByItsIdAndLogsNamesEscaped) {
  Registry reg;
  const std::string name = "same\x1b[31m";
  auto a = reg.install("id-1", name, "one");
  auto b = reg.install("id-2", name, "two");
  // The first record's activation script is a folder: its removal fails.
  fs::remove(a.activation_script);
  fs::create_directories(a.activation_script);
  reg.write({a, b});
  LogCapture capture;
  EXPECT_FALSE(purge_all_installations(reg.app));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_EQ(reg.records(), std::vector<TarvikInstallation>{a});
  const std::vector<std::pair<Level, std::string>> expected = {
      {Level::Debug, "Purging all installations"},
      {Level::Info, "Removing version: same\\u{1b}[31m"},
      {Level::Error,
       "Failed to remove version same\\u{1b}[31m: Failed to remove activation script: Is a directory (os error 21)"},
      {Level::Info, "Removing version: same\\u{1b}[31m"},
      {Level::Info, "Removed version: same\\u{1b}[31m"},
      {Level::Error, "Some versions failed to remove. Check logs for details."},
  };
  EXPECT_EQ(lines(capture), expected);
}

// A record whose name is another record's id: when its own removal fails,
// the other record is still looked up by its id and removed.
TEST(PurgeAllInstallations, ANameEqualToAnotherRecordsIdDoesNotStandInForIt) {
  Registry reg;
  auto a = reg.install("rec-a", "rec-b", "one");
  auto b = reg.install("rec-b", "other", "two");
  // The first record's activation script is a folder: its removal fails.
  fs::remove(a.activation_script);
  fs::create_directories(a.activation_script);
  reg.write({a, b});
  LogCapture capture;
  EXPECT_FALSE(purge_all_installations(reg.app));
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_EQ(reg.records(), std::vector<TarvikInstallation>{a});
  EXPECT_TRUE(capture.contains("Removed version: other", Level::Info));
}

// A removal that keeps the checkout (its mark gone) answers true as one that
// took it, and tells the page which folder it kept and why before the
// answer, in the page's language: the line the command line prints. One that
// kept nothing sends nothing but its answer.
TEST(RemoveInstallation, AKeptCheckoutIsToldToThePageInItsLanguage) {
  const std::string en_line =
      "Removed the record of version first; kept its folder {path}: it carries no mark of rux's (no .git/rux-made "
      "in it); delete it yourself once you no longer need it";
  const std::string cn_line =
      "已移除版本 first 的记录；保留了其文件夹 {path}：其中没有 rux 的标记（没有 .git/rux-made）；不再需要时请自行删除";
  for (const std::string locale : {"en", "cn"}) {
    SCOPED_TRACE(locale);
    test::ScopedLocale restored("en");
    Registry reg;
    auto a = reg.install("id-1", "first", "one");
    auto b = reg.install("id-2", "second", "two");
    write_file(fs::path(a.path) / "components/edited.c", "the user's edit");
    reg.write({a, b});
    test::unmake(a.path, files::Made::checkout, test::Unmade::no_mark);
    ASSERT_TRUE(test::call_command(reg.recording, "set_locale", {{"locale", locale}}).ok);
    reg.recording.clear_events();

    const test::CommandAnswer answer = test::call_command(reg.recording, "remove_installation", {{"id", "id-1"}});
    EXPECT_TRUE(answer.ok);
    EXPECT_EQ(answer.value, true);
    std::string line = locale == "en" ? en_line : cn_line;
    line.replace(line.find("{path}"), 6, a.path);
    EXPECT_EQ(reg.recording.json_payloads("kept-notice"), (std::vector<Json>{Json{{"message", line}}}));
    EXPECT_EQ(reg.recording.events().size(), 1u) << "the kept line alone";
    EXPECT_EQ(test::read_file(fs::path(a.path) / "components/edited.c"), "the user's edit");
    if (locale == "en") {
      test::expect_page_stream(reg.recording, "remove-kept-checkout", {{reg.home.home().string(), "/home/user"}},
                               {{"resolved", true}});
    }

    // Nothing kept: the answer alone.
    reg.recording.clear_events();
    EXPECT_EQ(test::call_command(reg.recording, "remove_installation", {{"id", "id-2"}}).value, true);
    EXPECT_FALSE(fs::exists(b.path));
    EXPECT_TRUE(reg.recording.events().empty());
  }
}

// A checkout an earlier release installed and marked, met where it was made
// (its plain mark from before the seal, or a mark of the seal's first form
// on ext4 with 128-byte inodes, which keep no birth time): Remove and Purge
// All tell the page the reason the warning gave, in the page's language.
TEST(RemoveInstallation, ACheckoutWithAnEarlierReleasesMarkIsToldToThePageForTheReasonTheWarningGives) {
  test::Ext4WithoutBirthTimes ext4;
  for (const test::EarlierMark how : {test::EarlierMark::unsealed, test::EarlierMark::first_form}) {
    const bool first_form = how == test::EarlierMark::first_form;
    SCOPED_TRACE(first_form ? "first form on ext4 -I 128" : "unsealed");
    if (first_form && ext4.failure()) GTEST_SKIP() << "the first form's case is not shown: " << *ext4.failure();
    for (const std::string command : {"remove_installation", "purge_all_installations"}) {
      for (const std::string locale : {"en", "cn"}) {
        SCOPED_TRACE(command + " " + locale);
        test::ScopedLocale restored("en");
        Registry reg;
        auto a = reg.install("id-1", "first", "one", first_form ? ext4.path() / command / locale : fs::path());
        auto b = reg.install("id-2", "second", "two");
        reg.write({a, b});
        test::write_earlier_mark(a.path, files::Made::checkout, how);
        ASSERT_TRUE(test::call_command(reg.recording, "set_locale", {{"locale", locale}}).ok);
        reg.recording.clear_events();
        LogCapture capture;
        const test::CommandAnswer answer = command == "purge_all_installations"
                                               ? test::call_command(reg.recording, command)
                                               : test::call_command(reg.recording, command, {{"id", "id-1"}});
        EXPECT_EQ(answer.value, true);
        const std::string reason = test::earlier_mark_reason(how, ".git/rux-made", locale);
        const std::string line = locale == "en" ? "Removed the record of version first; kept its folder " + a.path +
                                                      ": " + reason + "; delete it yourself once you no longer need it"
                                                : "已移除版本 first 的记录；保留了其文件夹 " + a.path + "：" + reason +
                                                      "；不再需要时请自行删除";
        EXPECT_EQ(reg.recording.json_payloads("kept-notice"), (std::vector<Json>{Json{{"message", line}}}));
        bool warned = false;
        for (const auto& message : capture.messages(Level::Warn)) warned |= message.find(reason) != std::string::npos;
        EXPECT_TRUE(warned) << ::testing::PrintToString(capture.messages(Level::Warn));
        EXPECT_TRUE(fs::exists(fs::path(a.path) / "README"));
      }
    }
  }
}

// While the key of rux's marks is not used, the window's remove and purge
// change nothing and say why once (not once per record): the page is
// answered with the key's text, in its language, as the installation
// screens draw it; mended, they do their job.
TEST(PurgeAllInstallations, WhileTheKeyOfTheMarksIsNotUsedNothingIsRemovedAndThePageIsToldWhy) {
  test::ScopedLocale restored("en");
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  auto b = reg.install("id-2", "second", "two");
  reg.write({a, b});
  const fs::path key = reg.home / ".local/share/rux/mark-key";
  const auto before = test::tree_state(reg.home.home());
  const std::map<std::string, std::string> texts{
      {"en", "Not using " + key.string() +
                 " as the key of rux's marks: others may read or change it (mode 0644; it must be 0600). No mark "
                 "counts until this is mended, so rux removes nothing as made by it and makes no new mark: if rux "
                 "made this file and only its mode changed, give it back mode 0600 (chmod 600); if you did not make "
                 "it, delete it and rux makes a new key (folders marked under the old key are then kept, not "
                 "removed)."},
      {"cn",
       "不把 " + key.string() +
           " 用作 rux 标记的密钥：其他人可以读取或修改它（权限 0644；必须是 "
           "0600）。在修正之前任何标记都不算数，因此 rux 不会把任何东西当作它制作的来删除，也不会写新的标记：如果"
           "这个文件是 rux 生成的、只是权限被改了，请把权限改回 0600（chmod 600）；如果它不是你建的，请删除它，rux "
           "会生成新的密钥（用旧密钥标记的文件夹随后会被保留，而不会被删除）。"},
  };
  const std::vector<std::pair<std::string, Json>> commands{
      {"remove_installation", Json{{"id", "id-1"}}},
      {"purge_all_installations", Json::object()},
  };
  for (const auto& [locale, text] : texts) {
    for (const auto& [name, args] : commands) {
      SCOPED_TRACE(locale + " " + name);
      ASSERT_TRUE(test::call_command(reg.recording, "set_locale", {{"locale", locale}}).ok);
      reg.recording.clear_events();
      fs::permissions(key, static_cast<fs::perms>(0644));
      files::seal::testing::warn_again();
      {
        LogCapture capture;
        const test::CommandAnswer answer = test::call_command(reg.recording, name, args);
        EXPECT_FALSE(answer.ok) << answer.value;
        EXPECT_EQ(answer.value, text);
        std::vector<std::string> said;
        for (const auto& message : capture.messages()) {
          if (message.find(key.string()) != std::string::npos) said.push_back(message);
        }
        EXPECT_EQ(said, std::vector<std::string>{text});
      }
      if (locale == "en") {
        test::expect_page_stream(reg.recording,
                                 name == "remove_installation" ? "remove-key-unusable" : "purge-key-unusable",
                                 {{reg.home.home().string(), "/home/user"}}, {{"rejected", text}});
      }
      fs::permissions(key, static_cast<fs::perms>(0600));
      const auto now = test::tree_state(reg.home.home());
      for (const auto& [path, state] : before) {
        if (path.find("/logs") != std::string::npos) continue;  // the run's log
        EXPECT_EQ(now.count(path) ? now.at(path) : "missing", state) << path;
      }
      EXPECT_EQ(reg.names(), (std::vector<std::string>{"first", "second"}));
      EXPECT_TRUE(reg.recording.events().empty()) << "no kept notice";
    }
  }
  EXPECT_TRUE(remove_installation(reg.app, "id-1"));
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_TRUE(purge_all_installations(reg.app));
  EXPECT_TRUE(reg.records().empty());
  EXPECT_FALSE(fs::exists(b.path));
}

// An installation of another process of the user's (a terminal's
// `rux install`) or of this window holds the installation lock: Remove and
// Purge All are refused before anything is read or changed, with the text
// that names the installing process, as the page shows it; once it has
// ended they remove.
TEST(PurgeAllInstallations, WhileAnInstallationRunsNothingIsRemovedAndThePageIsToldWhy) {
  test::ScopedLocale restored("en");
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  auto b = reg.install("id-2", "second", "two");
  reg.write({a, b});
  test::LockHeldElsewhere elsewhere;
  const pid_t other = elsewhere.pid();
  ASSERT_GT(other, 0);
  const std::vector<std::pair<std::string, Json>> commands{
      {"remove_installation", Json{{"id", "id-1"}}},
      {"purge_all_installations", Json::object()},
  };
  auto refused_while = [&](pid_t holder) {
    for (const auto& [name, args] : commands) {
      SCOPED_TRACE(name + " while process " + std::to_string(holder) + " installs");
      reg.recording.clear_events();
      const auto before = test::tree_state(reg.home.home());
      LogCapture capture;
      const test::CommandAnswer answer = test::call_command(reg.recording, name, args);
      EXPECT_FALSE(answer.ok) << answer.value;
      const std::string text = answer.value.is_string() ? answer.value.get<std::string>() : answer.value.dump();
      EXPECT_EQ(text.rfind("Another installation of rux is running for this user (process " + std::to_string(holder) +
                               ": ",
                           0),
                0u)
          << text;
      EXPECT_TRUE(capture.contains(text, Level::Error));
      const auto now = test::tree_state(reg.home.home());
      for (const auto& [path, state] : before) {
        if (path.find("/logs") != std::string::npos) continue;  // the run's log
        EXPECT_EQ(now.count(path) ? now.at(path) : "missing", state) << path;
      }
      EXPECT_EQ(reg.names(), (std::vector<std::string>{"first", "second"}));
      EXPECT_TRUE(reg.recording.events().empty());
    }
  };
  refused_while(other);
  elsewhere.release();
  {
    // This window's own installation holds it in this process.
    installation_lock::Hold installing;
    refused_while(::getpid());
  }
  EXPECT_TRUE(remove_installation(reg.app, "id-1"));
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_TRUE(purge_all_installations(reg.app));
  EXPECT_TRUE(reg.records().empty());
  EXPECT_FALSE(fs::exists(b.path));
}

// A purge tells each folder it keeps, as the command line's purge does.
TEST(PurgeAllInstallations, EachKeptCheckoutIsToldToThePage) {
  Registry reg;
  auto a = reg.install("id-1", "first", "one");
  auto b = reg.install("id-2", "second", "two");
  auto c = reg.install("id-3", "third", "three");
  reg.write({a, b, c});
  test::unmake(a.path, files::Made::checkout, test::Unmade::no_mark);
  test::unmake(c.path, files::Made::checkout, test::Unmade::copied_mark);
  const test::CommandAnswer answer = test::call_command(reg.recording, "purge_all_installations");
  EXPECT_EQ(answer.value, true);
  EXPECT_TRUE(reg.records().empty());
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_EQ(reg.recording.json_payloads("kept-notice"),
            (std::vector<Json>{
                Json{{"message", "Removed the record of version first; kept its folder " + a.path +
                                     ": it carries no mark of rux's (no .git/rux-made in it); delete it yourself once "
                                     "you no longer need it"}},
                Json{{"message", "Removed the record of version third; kept its folder " + c.path +
                                     ": its mark .git/rux-made does not belong to this folder (it was moved, copied or "
                                     "restored there, or sealed under another key); delete it yourself once you no "
                                     "longer need it"}},
            }));
  test::expect_page_stream(reg.recording, "purge-kept-checkouts", {{reg.home.home().string(), "/home/user"}},
                           {{"resolved", true}});
}

}  // namespace
}  // namespace rux::gui::commands::version_management
