// The window's installation from offline archives: its percentages, the
// archives it refuses, a whole installation from an archive of the maker
// world with no server running, and what stays of the user's and of an
// installed version when a version of an archive fails.

#include <gtest/gtest.h>

#include "gui/app_state.hpp"
#include "gui/commands/installation.hpp"
#include "lib/base/messages.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/fs/made_seal.hpp"
#include "lib/fs/tree.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "support/download_folder_cases.hpp"
#include "support/installation_env.hpp"
#include "support/killed_clone.hpp"
#include "support/maker_world.hpp"
#include "support/offline_archive.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::gui::commands::installation {
namespace {

namespace fs = std::filesystem;
using test::error_of;

TEST(OfflinePercentages, SpansOfArchivesAndVersions) {
  const OfflinePercentages one = offline_percentages(0, 1);
  EXPECT_EQ((std::vector<std::uint32_t>{one.archive_check, one.workspace, one.settings, one.unpacking,
                                        one.prerequisites, one.framework_copy, one.version_start(0, 1),
                                        one.tool_copy(0, 1), one.tool_setup(0, 1), one.version_finish(), one.registry}),
            (std::vector<std::uint32_t>{0, 10, 15, 20, 25, 35, 40, 55, 70, 80, 88}));
  // Two versions of one archive.
  EXPECT_EQ((std::vector<std::uint32_t>{one.version_start(0, 2), one.tool_copy(0, 2), one.tool_setup(0, 2),
                                        one.version_start(1, 2), one.tool_copy(1, 2), one.tool_setup(1, 2)}),
            (std::vector<std::uint32_t>{40, 47, 55, 62, 55, 70}));
  // Two archives.
  EXPECT_EQ(offline_percentages(0, 2).registry, 44u);
  EXPECT_EQ(offline_percentages(1, 2).archive_check, 5u);
  EXPECT_EQ(offline_percentages(1, 2).workspace, 50u);
  // A span that ends below 5.
  EXPECT_EQ(offline_percentages(0, 18).span_end, 4u);
  EXPECT_EQ(offline_percentages(0, 18).version_finish(), 0u);
}

/// Each progress event as "stage percentage message | detail @version".
std::vector<std::string> events(const test::RecordingApp& app) {
  auto text = [](const nlohmann::json& v) { return v.is_null() ? std::string("-") : v.get<std::string>(); };
  std::vector<std::string> out;
  for (const auto& p : app.json_payloads("installation-progress")) {
    out.push_back(p["stage"].get<std::string>() + " " + std::to_string(p["percentage"].get<int>()) + " " +
                  p["message"].get<std::string>() + " | " + text(p["detail"]) + " @" + text(p["version"]));
  }
  return out;
}

/// The replacements of a recording with the unpacking folder's name (made
/// anew for each run) added.
std::vector<std::pair<std::string, std::string>> with_unpacking_folder(
    const test::RecordingApp& app, std::vector<std::pair<std::string, std::string>> replacements) {
  const std::string created = "Created temporary directory: ";
  for (const auto& line : app.json_payloads("log-message")) {
    const std::string text = line["message"].get<std::string>();
    if (text.rfind(created, 0) == 0)
      replacements.emplace_back(text.substr(created.size()), "/home/user/tmp/rux-offline-run");
  }
  return replacements;
}

/// A failed run ends with its error event; it sends no error line to the
/// window's log of its own.
void expect_failure_reported_by_its_event_alone(const test::RecordingApp& app, const std::string& what) {
  const std::vector<std::string> lines = app.event_lines();
  ASSERT_FALSE(lines.empty()) << what;
  EXPECT_EQ(lines.back().rfind("P error 0 ", 0), 0u) << what << ": " << lines.back();
  for (const auto& line : lines) EXPECT_EQ(line.rfind("L error ", 0), std::string::npos) << what << ": " << line;
}

/// A machine with every prerequisite (a stand-in package manager), no
/// address that answers, its own temporary folder and an archive maker.
struct OfflineMachine {
  test::HermeticHome home;
  fs::path bin = home / "bin";
  fs::path temporary = home / "tmp";
  test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  test::ScopedEnv tmpdir{"TMPDIR", temporary.string()};
  test::ScopedEndpoints closed{test::ScopedEndpoints::closed()};

  OfflineMachine() {
    fs::create_directories(temporary);
    test::write_apt_with_prerequisites(home.home(), bin);
  }

  /// "{name}.tar.zst" of the files given (path, content) under a staging folder.
  std::string archive(const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) const {
    const fs::path stage = home / ("stage-" + name);
    for (const auto& [rel, content] : files) test::write_file(stage / rel, content);
    const fs::path out = home / (name + ".tar.zst");
    auto r = test::run_process(
        {"sh", "-c", "tar -C '" + stage.string() + "' -cf - . | zstd -q -f -o '" + out.string() + "'"});
    EXPECT_EQ(r.status, 0) << r.err;
    return out.string();
  }
  /// A stand-in python3 that passes every check and makes accepting environments.
  void quick_python() const { test::write_accepting_python3(bin); }
};

// While the key of rux's marks is not used, an offline installation stops
// before it unpacks anything (every installation marks what it makes),
// told by its event alone; mended, it goes on to the archive.
TEST(OfflineInstallation, WhileTheKeyOfTheMarksIsNotUsedNothingIsUnpacked) {
  OfflineMachine m;
  m.quick_python();
  Settings settings = Settings::defaults();
  settings.path = m.home / "inst";
  test::RecordingApp app(settings);
  const fs::path key = m.home / ".local/share/rux/mark-key";
  fs::create_directories(m.home / "made");
  files::mark_made(m.home.home(), m.home / "made", files::Made::folder);  // the key is made
  fs::permissions(key, static_cast<fs::perms>(0644));
  const std::string archive = m.archive("v1", {{"config.toml", "tarvik_versions = [\"v1\"]\n"},
                                               {"v1/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"}});
  const std::string failure = error_of([&] { start_offline_installation(app.handle(), {archive}, ""); });
  const std::string text = "Not using " + key.string() +
                           " as the key of rux's marks: others may read or change it (mode 0644; it must be 0600). No "
                           "mark counts until this is mended";
  EXPECT_EQ(failure.rfind(text, 0), 0u) << failure;
  EXPECT_EQ(events(app).back(), "error 0 The key of rux's marks is not usable | " + failure + " @-");
  expect_failure_reported_by_its_event_alone(app, "the key");
  EXPECT_TRUE(fs::is_empty(m.temporary)) << "nothing unpacked";
  EXPECT_FALSE(fs::exists(m.home / "inst"));
  EXPECT_FALSE(installation::is_installing(app.handle()));

  fs::permissions(key, static_cast<fs::perms>(0600));
  app.clear_events();
  EXPECT_EQ(error_of([&] { start_offline_installation(app.handle(), {archive}, ""); }).find("of rux's marks"),
            std::string::npos);
  EXPECT_NE(events(app).back().rfind("error 0 The key of rux's marks", 0), 0u) << events(app).back();
}

TEST(OfflineInstallation, ArchivesThatCannotBeInstalled) {
  OfflineMachine m;
  m.quick_python();
  Settings settings = Settings::defaults();
  settings.path = m.home / "inst";
  test::RecordingApp app(settings);

  EXPECT_EQ(error_of([&] { start_offline_installation(app.handle(), {}, ""); }), "No archives selected");
  EXPECT_EQ(events(app),
            std::vector<std::string>{"error 0 No archives selected | Please select at least one archive file @-"});
  EXPECT_FALSE(installation::is_installing(app.handle()));

  struct Case {
    std::string what;
    std::string archive;
    std::string failure;  ///< the answer
    std::string last_event;
  };
  const std::string missing = (m.home / "missing.tar.zst").string();
  const std::string corrupt = (m.home / "corrupt.tar.zst").string();
  test::write_file(corrupt, "not an archive");
  const std::vector<Case> cases = {
      {"a missing archive", missing, "Archive file does not exist: " + missing,
       "error 0 Archive not found | Archive file does not exist: " + missing + " @-"},
      {"no tool archives",
       m.archive("nodist", {{"config.toml", "tarvik_versions = [\"v1\"]\n"},
                            {"v1/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"}}),
       "Failed to copy tool directory: No such file or directory (os error 2)",
       "error 0 Failed to install tools | Failed to copy tool directory: No such file or directory (os error 2) @v1"},
  };
  for (const auto& c : cases) {
    app.clear_events();
    std::string failure = error_of([&] { start_offline_installation(app.handle(), {c.archive}, ""); });
    EXPECT_EQ(failure, c.failure) << c.what;
    std::vector<std::string> got = events(app);
    ASSERT_FALSE(got.empty()) << c.what;
    EXPECT_EQ(got.back().rfind(c.last_event, 0), 0u) << c.what << ": " << got.back();
    expect_failure_reported_by_its_event_alone(app, c.what);
    EXPECT_FALSE(installation::is_installing(app.handle())) << c.what;
    EXPECT_TRUE(fs::is_empty(m.temporary)) << c.what << ": the unpacked archive is removed";
  }
  // A version whose name is no plain folder name is left out, with a
  // warning; nothing is written for it.
  {
    app.clear_events();
    test::LogCapture logs;
    start_offline_installation(
        app.handle(), {m.archive("evil", {{"config.toml", "tarvik_versions = [\"../evil\"]\n"}, {"evil/x", "x"}})}, "");
    EXPECT_TRUE(logs.contains("Skipping the version \"../evil\" of the archive: its name is not one plain folder name",
                              log::Level::Warn));
    EXPECT_TRUE(fs::is_empty(m.temporary));
  }
  EXPECT_FALSE(fs::exists(m.home / "evil"));

  // Files that are no offline archive are refused by their contents before
  // anything is called validated.
  const std::string zipped = (m.home / "plain.tar.zst").string();
  ASSERT_EQ(test::run_process({"sh", "-c", "printf 'hello' | zstd -q -o '" + zipped + "'"}).status, 0);
  const std::string empty = (m.home / "empty.tar.zst").string();
  ASSERT_EQ(test::run_process({"sh", "-c", "tar -cf - -T /dev/null | zstd -q -o '" + empty + "'"}).status, 0);
  struct Invalid {
    std::string archive;
    std::string reason;
  };
  for (const auto& c : std::vector<Invalid>{{corrupt, "Unrecognized archive format"},
                                            {zipped, "Unrecognized archive format"},
                                            {empty, "The archive holds no files"}}) {
    app.clear_events();
    const std::string failure = error_of([&] { start_offline_installation(app.handle(), {c.archive}, ""); });
    EXPECT_EQ(failure.rfind(c.archive + " is not a valid offline archive: ", 0), 0u) << failure;
    EXPECT_NE(failure.find(c.reason), std::string::npos) << failure;
    ASSERT_FALSE(events(app).empty());
    EXPECT_EQ(events(app).back(), "error 0 Not a valid offline archive | " + failure + " @-");
    expect_failure_reported_by_its_event_alone(app, c.archive);
    for (const auto& line : app.event_lines()) EXPECT_EQ(line.find("Validated archive"), std::string::npos) << line;
    EXPECT_TRUE(fs::is_empty(m.temporary));
    if (c.archive == corrupt) {
      test::expect_page_stream(app, "offline-invalid-archive", {{m.home.home().string(), "/home/user"}},
                               {{"rejected", failure}});
    }
  }
}

// A registry that is a link to a file of the user's stops the run before
// the archive is unpacked, the user's file as it was.
TEST(OfflineInstallation, ARegistryLinkedToAnotherFileStopsTheRunBeforeTheArchiveIsUnpacked) {
  OfflineMachine m;
  m.quick_python();
  Settings settings = Settings::defaults();
  settings.path = m.home / "inst";
  const fs::path registry = m.home / ".ombrix/tools/rux_tarvik.json";
  const test::UserFile notes(m.home / "notes.txt", "my notes\n", 0600);
  fs::create_directories(registry.parent_path());
  fs::create_symlink(notes.path(), registry);
  test::RecordingApp app(settings);
  const std::string archive = m.archive("good", {{"config.toml", "tarvik_versions = [\"v1\"]\n"},
                                                 {"v1/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"},
                                                 {"dist/x", "x"}});
  const std::string detail = "Failed to save IDE configuration: " + registry.string() + " is a link to " +
                             notes.path().string() +
                             ", which is not an installation registry (expected value at line 1 column 1): it is left "
                             "as it is";
  EXPECT_EQ(error_of([&] { start_offline_installation(app.handle(), {archive}, ""); }), detail);
  ASSERT_FALSE(events(app).empty());
  EXPECT_EQ(events(app).back(), "error 0 Failed to save the IDE configuration | " + detail + " @-");
  expect_failure_reported_by_its_event_alone(app, "a linked registry");
  EXPECT_TRUE(notes.unchanged()) << notes.now();
  EXPECT_TRUE(fs::is_empty(m.temporary)) << "nothing was unpacked";
  EXPECT_FALSE(fs::exists(m.home / "inst")) << "nothing was installed";
}

// A constraints file in a version's tools folder that rux did not place and
// that does not hold the archive's bytes stops the run before anything of
// the archive is copied.
TEST(OfflineInstallation, AConstraintsFileOfTheUsersStopsTheRunBeforeAnythingOfTheArchiveIsCopied) {
  OfflineMachine m;
  m.quick_python();
  Settings settings = Settings::defaults();
  settings.path = m.home / "inst";
  const fs::path tools = get_version_paths(settings, "v1").tool_install_folder;
  const test::UserFile mine(tools / "vesktarvik.constraints.v1.txt", "my-own-pins==0.1\n", 0600);
  const auto before = test::tree_state(m.home / "inst");
  test::RecordingApp app(settings);
  const std::string archive = m.archive("pins", {{"config.toml", "tarvik_versions = [\"v1\"]\n"},
                                                 {"v1/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"},
                                                 {"dist/x", "x"},
                                                 {"vesktarvik.constraints.v1.txt", "archive-pins==1.0\n"}});
  const std::string failure = error_of([&] { start_offline_installation(app.handle(), {archive}, ""); });
  // The user's file and what to do, not the archive's copy in the run's temporary folder.
  const std::string file = mine.path().string();
  EXPECT_EQ(failure, file +
                         " is kept as it is: rux has no record of placing this constraints file there, and it does not "
                         "hold the one in the offline archive. rux replaces a file there only when it placed that very "
                         "file itself or when " +
                         tools.string() +
                         " carries its mark. Move it away (or delete it if you no longer need it) and run again: rux "
                         "then places the archive's constraints file there.");
  ASSERT_FALSE(events(app).empty());
  EXPECT_EQ(events(app).back(), "error 0 Failed to install VESK-TARVIK | " + failure + " @v1");
  EXPECT_TRUE(mine.unchanged()) << mine.now();
  EXPECT_EQ(test::tree_state(m.home / "inst"), before) << "nothing of the archive was copied";
  EXPECT_FALSE(installation::is_installing(app.handle()));
}

TEST(OfflineInstallation, AFailedPythonCheckNamesEachFailedCheckAndEndsWithItsEventAlone) {
  OfflineMachine m;
  // An interpreter that tells its version and fails every other check.
  test::write_executable(m.bin / "python3",
                         "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'Python 3.11.2'; exit 0; fi\nexit 1\n");
  const std::string archive =
      m.archive("python", {{"config.toml", "tarvik_versions = [\"v1\"]\n"},
                           {"v1/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"}});
  test::RecordingApp app;
  EXPECT_EQ(error_of([&] { start_offline_installation(app.handle(), {archive}, ""); }), "Python check failed");
  const std::vector<std::string> got = app.event_lines();
  ASSERT_GE(got.size(), 5u);
  EXPECT_EQ(got.back(), "P error 0 Python check failed | Python is not configured correctly @-");
  // One warning for each check that failed, in the order of the checks.
  const std::vector<std::string> warnings(got.end() - 5, got.end() - 1);
  const std::vector<std::string> checks = {"pip", "venv", "stdlib", "ctypes"};
  for (std::size_t i = 0; i < checks.size(); ++i) {
    const std::string shown = messages::lookup_message("python.sanitycheck.check." + checks[i]);
    EXPECT_EQ(warnings[i].rfind("L warning " + shown + " \u2014 ", 0), 0u) << warnings[i];
  }
  expect_failure_reported_by_its_event_alone(app, "a failed Python check");
  EXPECT_FALSE(installation::is_installing(app.handle()));
  EXPECT_TRUE(fs::is_empty(m.temporary));
  test::expect_page_stream(
      app, "offline-python-check-failed",
      with_unpacking_folder(app, {{m.home.home().string(), "/home/user"}, {archive, "/home/user/python.tar.zst"}}),
      {{"rejected", "Python check failed"}});
}

// The window's installation puts the archive's framework only where nothing
// is yet: a framework folder holding the user's own files is left as it was.
TEST(OfflineInstallation, AFrameworkFolderOfTheUsersOwnFilesIsNotCopiedOver) {
  OfflineMachine m;
  m.quick_python();
  const fs::path framework = m.home / ".ombrix/v5.4/vesk-tarvik";
  test::write_file(framework / "README.md", "my notes\n");
  test::write_file(framework / "plan.txt", "my plan\n");
  const std::string archive =
      m.archive("over", {{"config.toml", "tarvik_versions = [\"v5.4\"]\n"},
                         {"v5.4/vesk-tarvik/README.md", "the archive's framework\n"},
                         {"v5.4/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"},
                         {"dist/tool.tar.gz", "tool"}});
  test::RecordingApp app;
  EXPECT_EQ(error_of([&] { start_offline_installation(app.handle(), {archive}, ""); }),
            "Failed to copy VESK-TARVIK from offline archive: Failed to copy some TARVIK versions");
  EXPECT_EQ(test::read_file(framework / "README.md"), "my notes\n");
  EXPECT_EQ(test::read_file(framework / "plan.txt"), "my plan\n");
  EXPECT_FALSE(fs::exists(framework / "tools"));
  EXPECT_FALSE(installation::is_installing(app.handle()));
  EXPECT_TRUE(fs::is_empty(m.temporary)) << "the unpacked archive is removed";
}

// The tools folder is checked before anything of the archive is copied: the
// home folder, the folder of rux's key and a folder above it are refused.
TEST(OfflineInstallation, AToolsFolderAtTheHomeOrTheKeysFolderStopsTheRunBeforeAnythingIsCopied) {
  OfflineMachine m;
  m.quick_python();
  const fs::path home = m.home.home();
  const fs::path keys = *files::seal::key_folder();
  fs::create_directories(keys);
  const std::string archive =
      m.archive("tools-folder", {{"config.toml", "tarvik_versions = [\"v5.4\"]\n"},
                                 {"v5.4/vesk-tarvik/tools/tools.json", R"({"tools": [], "version": 2})"},
                                 {"components/registry/component.yml", "name: demo\n"},
                                 {"dist/tool.tar.gz", "tool"}});
  const std::string key_text = ": it is, holds or lies inside \"" + keys.string() +
                               "\", the folder of rux's own key, which nothing downloaded or copied may be written "
                               "into; set a tools folder elsewhere and run again";
  const std::vector<std::pair<fs::path, std::string>> cases = {
      {home, "Cannot install into the tools folder \"" + home.string() +
                 "\": it is the home folder or holds it, whose files are the user's; set a tools folder of its own "
                 "and run again"},
      {keys, "Cannot install into the tools folder \"" + keys.string() + "\"" + key_text},
      {keys.parent_path(), "Cannot install into the tools folder \"" + keys.parent_path().string() + "\"" + key_text}};
  for (const auto& [folder, text] : cases) {
    SCOPED_TRACE(folder.string());
    Settings settings = Settings::defaults();
    settings.tool_install_folder_name = folder.string();
    const std::vector<std::string> before = test::tree_snapshot({home});
    test::RecordingApp app(settings);
    EXPECT_EQ(error_of([&] { start_offline_installation(app.handle(), {archive}, ""); }), text);
    EXPECT_EQ(test::tree_snapshot({home}), before) << "nothing copied, the unpacked archive gone";
    EXPECT_FALSE(installation::is_installing(app.handle()));
  }
}

/// v5.4 installed from an archive of the maker world with no server running,
/// into the folder chosen in the window.
TEST(OfflineInstallation, InstallsAnArchiveWithNoServerRunning) {
  OfflineMachine m;
  test::QuietPip pip;
  const std::string archive = test::make_offline_archive(m.home.home(), m.home / ".gitconfig").string();
  test::RecordingApp app;
  const fs::path chosen = m.home / "chosen";
  start_offline_installation(app.handle(), {archive}, chosen.string());
  EXPECT_FALSE(installation::is_installing(app.handle()));

  const fs::path framework = chosen / "v5.4/vesk-tarvik";
  EXPECT_TRUE(fs::exists(framework / "tools/tools.json"));
  const fs::path tools = m.home / ".ombrix/tools";
  EXPECT_TRUE(fs::exists(tools / "vesk-elf-gcc")) << "an always-installed tool from the archive";
  EXPECT_TRUE(fs::is_empty(m.temporary)) << "the unpacked archive is gone";
  TarvikConfig registry = TarvikConfig::from_file(tools / "rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  EXPECT_EQ(registry.tarvik_installed[0].path, framework.string());
  auto imported =
      test::run_process({registry.tarvik_installed[0].python, "-c", "import tarvik_demo_base, tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;

  // The run's own steps, without the tool setup's (tools 65 to 89, python 90
  // and 93, configure 95) in between.
  const std::vector<std::string> own_version_steps = {
      messages::lookup_message("gui.offline.processing_version", {{"version", "v5.4"}}),
      messages::lookup_message("gui.offline.installing_tools"),
      messages::lookup_message("gui.offline.configuring_tools"), messages::lookup_message("gui.offline.finalizing")};
  std::vector<std::string> own;
  for (const auto& p : app.json_payloads("installation-progress")) {
    const std::string message = p["message"].get<std::string>();
    if (!p["version"].is_null() &&
        std::find(own_version_steps.begin(), own_version_steps.end(), message) == own_version_steps.end()) {
      continue;
    }
    own.push_back(p["stage"].get<std::string>() + " " + std::to_string(p["percentage"].get<int>()));
  }
  EXPECT_EQ(own, (std::vector<std::string>{"checking 0", "checking 0", "extract 10", "extract 15", "extract 20",
                                           "prerequisites 25", "download 35", "tools 40", "tools 55", "tools 70",
                                           "configure 80", "configure 88", "complete 100"}));
  EXPECT_EQ(app.json_payloads("log-message").back()["message"], "All archives processed successfully");
  test::expect_page_stream(
      app, "offline-install",
      with_unpacking_folder(app, {{m.home.home().string(), "/home/user"}, {archive, "/home/user/offline.tar.zst"}}),
      {{"resolved", nullptr}});
}

// A run killed with kill -9 once its clone was complete and marked, before
// it recorded anything, left its checkout at the version's folder: the
// window's offline installation takes it away and puts the archive's
// framework in its place.
TEST(OfflineInstallation, TakesAwayTheCheckoutAKilledRunLeft) {
  OfflineMachine m;
  test::QuietPip pip;
  const std::string archive = test::make_offline_archive(m.home.home(), m.home / ".gitconfig").string();
  const fs::path chosen = m.home / "chosen";
  const fs::path framework = chosen / "v5.4/vesk-tarvik";
  {
    test::MakerWorld world{{.framework = true}};
    ASSERT_EQ(test::clone_killed_once_marked(framework, world.url("/git")), "killed by signal 9");
  }
  ASSERT_TRUE(files::is_made(framework.parent_path(), framework, files::Made::checkout));
  test::LogCapture logs;
  test::RecordingApp app;
  start_offline_installation(app.handle(), {archive}, chosen.string());
  EXPECT_TRUE(logs.contains("Took away \"" + framework.string() +
                                "\": an earlier installation of v5.4 that did not end left it (it carries rux's mark "
                                "and no record names it); installing it anew",
                            log::Level::Info));
  auto origin = test::run_process({"git", "-C", framework.string(), "config", "remote.origin.url"});
  EXPECT_EQ(origin.out.rfind("file://", 0), 0u) << "the archive's framework, not the killed run's clone: " << origin.out;
  const TarvikConfig registry = TarvikConfig::from_file(m.home / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  EXPECT_EQ(registry.tarvik_installed[0].path, framework.string());
}

// An installation from an archive whose activation scripts cannot be
// written (a file of the user's is where their folder would be made) has
// failed, though everything else of the version worked: told by its event
// alone, nothing recorded, and what its first installation made gone.
TEST(OfflineInstallation, AVersionWhoseActivationScriptsCannotBeWrittenFailsAndLeavesNothingItMade) {
  // A file of the user's in the tools folder before, or nothing of rux's
  // there (no `~/.ombrix`): the folders the run made above its places go too.
  for (const bool users_notes : {true, false}) {
    SCOPED_TRACE(users_notes ? "the user's notes in the tools folder" : "no ~/.ombrix before");
    OfflineMachine m;
    test::QuietPip pip;
    const std::string archive = test::make_offline_archive(m.home.home(), m.home / ".gitconfig").string();
    const test::UserFile mine(m.home / "scripts", "the user's file\n", 0644);
    if (users_notes) test::write_file(m.home / ".ombrix/tools/notes.txt", "the user's notes\n");
    ASSERT_EQ(fs::exists(m.home / ".ombrix"), users_notes);
    Settings settings = Settings::defaults();
    settings.activation_script_path_override = (mine.path() / "rux").string();
    // The key of rux's marks is made once for good, not for this installation.
    fs::create_directories(*files::seal::key_folder());
    // The key's folder and the archive (its bytes) apart, every entry of HOME.
    const std::vector<fs::path> left_out{*files::seal::key_folder(), archive};
    const std::vector<std::string> before = test::tree_snapshot_without(m.home.home(), left_out);
    test::RecordingApp app(settings);
    const std::string failure = error_of([&] { start_offline_installation(app.handle(), {archive}, ""); });
    EXPECT_EQ(failure.rfind("Failed to create activation shell script ", 0), 0u) << failure;
    ASSERT_FALSE(events(app).empty());
    EXPECT_EQ(events(app).back(),
              "error 0 " + messages::lookup_message("gui.installation.checks_failed") + " | " + failure + " @v5.4");
    expect_failure_reported_by_its_event_alone(app, "the activation scripts");
    const std::vector<std::string> lines = app.event_lines();
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), "L success " + messages::lookup_message("gui.offline.tools_configured")),
        lines.end())
        << "the version's tools and environment were set up";
    EXPECT_TRUE(mine.unchanged()) << mine.now();
    EXPECT_EQ(test::tree_snapshot_without(m.home.home(), left_out), before)
        << "nothing recorded, what the run made is gone, the unpacked archive too, the user's notes stay";
    EXPECT_FALSE(installation::is_installing(app.handle()));
  }
}

/// The offline archive again, without the files below it whose names match
/// `pattern` (a shell pattern, relative to the archive's root).
std::string archive_without(const std::string& archive, const std::string& pattern, const fs::path& work) {
  const fs::path stage = work / "repack";
  fs::create_directories(stage);
  const std::string out = (work / "repacked.tar.zst").string();
  auto r = test::run_process({"sh", "-c",
                              "set -e; zstd -q -d -c \"$1\" | tar -C \"$2\" -xf -; cd \"$2\"; rm -rf -- $3; "
                              "tar -cf - . | zstd -q -f -o \"$4\"",
                              "sh", archive, stage.string(), pattern, out});
  EXPECT_EQ(r.status, 0) << r.err;
  fs::remove_all(stage);
  return out;
}

// An installation from an archive over a version that is installed keeps
// the version's Python environment aside while it works: when the new one
// cannot be built (the archive lacks a wheel the framework needs), the old
// one comes back as it was, with the package the user added to it, and the
// record stays as it was.
TEST(OfflineInstallation, AFailedInstallationOverAnInstalledVersionPutsItsEnvironmentBack) {
  OfflineMachine m;
  test::QuietPip pip;
  const std::string archive = test::make_offline_archive(m.home.home(), m.home / ".gitconfig").string();
  {
    test::RecordingApp app;
    ASSERT_EQ(error_of([&] { start_offline_installation(app.handle(), {archive}, ""); }), "<no error>");
  }
  const fs::path registry = m.home / ".ombrix/tools/rux_tarvik.json";
  const std::vector<TarvikInstallation> records = TarvikConfig::from_file(registry).tarvik_installed;
  ASSERT_EQ(records.size(), 1u);
  const fs::path venv = fs::path(records[0].python).parent_path().parent_path();
  // The user's own package in the environment.
  auto site = test::run_process({records[0].python, "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"});
  ASSERT_EQ(site.status, 0) << site.err;
  test::write_file(fs::path(site.out.substr(0, site.out.find('\n'))) / "users_own.py", "WHO = 'the user'\n");
  const auto environment = test::tree_state(venv);
  const std::string recorded = test::read_file(registry);

  const std::string broken = archive_without(archive, "wheels_py*/tarvik_demo_tool-*", m.home / "broken");
  test::RecordingApp app;
  const std::string failure = error_of([&] { start_offline_installation(app.handle(), {broken}, ""); });
  EXPECT_NE(failure.find("Failed to install Python environment"), std::string::npos) << failure;
  EXPECT_EQ(test::tree_state(venv), environment) << "the environment is back as it was";
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(venv.parent_path())) beside.push_back(entry.path().filename());
  EXPECT_EQ(beside, std::vector<std::string>{"venv"}) << "nothing left beside it";
  auto imported =
      test::run_process({records[0].python, "-c", "import tarvik_demo_tool, users_own; print(users_own.WHO)"});
  EXPECT_EQ(imported.out, "the user\n") << imported.err;
  EXPECT_EQ(test::read_file(registry), recorded);
  EXPECT_FALSE(installation::is_installing(app.handle()));
  EXPECT_TRUE(fs::is_empty(m.temporary)) << "the unpacked archive is gone";
}

// With the clean-up chosen, the offline copy never
// writes through a link in the download folder, and the clean-up afterwards
// takes the archives it copied there and leaves the user's files.
TEST(OfflineInstallation, TheCleanUpTakesTheCopiedArchivesAndNothingOfTheUsers) {
  OfflineMachine m;
  test::QuietPip pip;
  const std::string archive = test::make_offline_archive(m.home.home(), m.home / ".gitconfig").string();
  // The download folder rux made, with the user's notes in it and, named
  // like an archive, a link to a file of theirs.
  const fs::path dist = m.home / ".ombrix/dist";
  ASSERT_TRUE(tool_downloads::make_download_folder(dist));
  test::write_file(m.home / "mine/kept.tar.gz", "the user's own file");
  test::write_file(dist / "notes.txt", "the user's notes");
  fs::create_symlink(m.home / "mine/kept.tar.gz", dist / "vesk-elf-gcc-13.2.0-x86_64-linux-gnu.tar.gz");
  const auto before = test::tree_snapshot({m.home / "mine", dist / "notes.txt"});
  test::RecordingApp app;
  app.state().settings.lock()->cleanup = true;
  start_offline_installation(app.handle(), {archive}, (m.home / "chosen").string());

  EXPECT_TRUE(fs::exists(m.home / ".ombrix/tools/vesk-elf-gcc/13.2.0")) << "installed from the copied archive";
  EXPECT_EQ(test::tree_snapshot({m.home / "mine", dist / "notes.txt"}), before);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(dist)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // Every copied archive the version's tool list names is gone; the archive
  // of the older toolchain, which it does not name, stays.
  std::erase(left, files::mark_name(files::Made::folder).string());
  EXPECT_EQ(left, (std::vector<std::string>{"notes.txt", "vesk-elf-gcc-12.2.0-x86_64-linux-gnu.tar.gz"}));
  EXPECT_EQ(app.json_payloads("log-message").back()["message"], "All archives processed successfully");
}

}  // namespace
}  // namespace rux::gui::commands::installation
