// The tool setup of one version as the graphical installations run it: the
// paths, the choice of tools, the QEMU check, the clean-up guard, and whole
// setups against the loopback maker world.

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/app_state.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "lib/base/error.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/network/endpoints.hpp"
#include "support/download_folder_cases.hpp"
#include "support/installation_env.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux::gui::commands::tarvik_tools {
namespace {

namespace fs = std::filesystem;
using rux::tarvik_tools::Tool;
using test::error_of;

// Makes a tool with just the two fields that the choice of tools depends on here; everything else
// keeps its default.
Tool tool(const std::string& name, const std::string& install) {
  Tool t;
  t.name = name;
  t.install = install;
  return t;
}

// Keeps the order of the tools, so comparing the result checks their sequence as well as which
// ones were chosen.
std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

// In these lines "L" is a log message, written as level and text. "P" is a progress report,
// written as stage, percentage, message, a bar, the detail and "@" with the version. "P tools 65
// ... @v1" is thus a report of the tools stage at 65 percent.
std::vector<std::string> lines(const test::RecordingApp& app) { return app.event_lines(); }

TEST(ToolSelection, ForcedToolsAndThePerVersionChoice) {
  rux::tarvik_tools::ToolsFile file;
  file.tools = {tool("gcc", "always"), tool("gdb", "on_request"), tool("clang-18", "on_request"),
                tool("ninja", "never"), tool("Clang", "on_request"), tool("qemu", "on_request")};
  // Changes the list in place, before any choice is made: clang-18 and ninja become "always" even
  // though the list says "on_request" and "never". This is why both appear in every expected
  // result below, including those where the user chose nothing.
  force_required_tools(file);
  EXPECT_EQ(file.tools[2].install, "always");
  EXPECT_EQ(file.tools[3].install, "always");
  EXPECT_EQ(file.tools[4].install, "on_request");  // the test is case-sensitive

  struct Case {
    std::string name;
    std::optional<SelectionMap> per_version;
    std::vector<std::string> kept;
    bool filtered_line;
  };
  // A missing map, a map without this version and an entry for this version are three different
  // states. Only the last one filters by the user's names. The kept tools follow the order of the
  // list, not of the choice, and a chosen name that no tool has, such as "nope", is ignored.
  const std::vector<Case> cases = {
      {"no selection: tools installed always", std::nullopt, {"gcc", "clang-18", "ninja"}, false},
      {"entries for other versions only: every tool", SelectionMap{{"v9", {"gdb"}}},
       {"gcc", "gdb", "clang-18", "ninja", "Clang", "qemu"}, false},
      {"an empty map: every tool", SelectionMap{}, {"gcc", "gdb", "clang-18", "ninja", "Clang", "qemu"}, false},
      {"an entry: always and the chosen ones", SelectionMap{{"v1", {"qemu", "nope"}}},
       {"gcc", "clang-18", "ninja", "qemu"}, true},
      {"an empty entry: always only", SelectionMap{{"v1", {}}}, {"gcc", "clang-18", "ninja"}, true},
  };
  for (const auto& c : cases) {
    test::LogCapture logs;
    Settings settings;
    settings.tarvik_tools_per_version = c.per_version;
    EXPECT_EQ(names(select_tools(file.tools, settings, "v1")), c.kept) << c.name;
    // The line is built for every case, so the cases without an entry for v1 also prove that it is
    // not logged there.
    std::string line = fmt::format("Filtered to {} tools based on user selection for v1", c.kept.size());
    EXPECT_EQ(logs.contains(line, log::Level::Info), c.filtered_line) << c.name;
  }
}

TEST(ToolSetupPaths, JoinedUnderTheBaseAndTheFrameworkFolder) {
  struct Case {
    std::optional<std::string> download, install, tools_json;
    std::string want_download, want_install, want_tools_json;
  };
  const fs::path base = "/inst/v1";
  const fs::path framework = "/inst/v1/vesk-tarvik";
  // Relative names are joined under the base, the tool list's under the framework folder, and an
  // absolute path replaces the folder it is joined to. An unset name acts like an empty one:
  // joining an empty name leaves the folder itself with a slash at its end, so "/inst/v1" becomes
  // "/inst/v1/".
  const std::vector<Case> cases = {
      {"dist", "tools", "tools/tools.json", "/inst/v1/dist", "/inst/v1/tools", "/inst/v1/vesk-tarvik/tools/tools.json"},
      {"/abs/dl", "/abs/tools", "/abs/tools.json", "/abs/dl", "/abs/tools", "/abs/tools.json"},
      {std::nullopt, "", std::nullopt, "/inst/v1/", "/inst/v1/", "/inst/v1/vesk-tarvik/"},
  };
  for (const auto& c : cases) {
    Settings settings;
    settings.tool_download_folder_name = c.download;
    settings.tool_install_folder_name = c.install;
    settings.tools_json_file = c.tools_json;
    ToolSetup setup = ToolSetup::create(settings, base, framework);
    EXPECT_EQ(setup.download_dir, c.want_download);
    EXPECT_EQ(setup.install_dir, c.want_install);
    EXPECT_EQ(setup.tools_json_path, c.want_tools_json);
  }
  // A reused checkout of any folder name reads its own tool list.
  Settings defaults;
  defaults.tools_json_file = "tools/tools.json";
  EXPECT_EQ(ToolSetup::create(defaults, "/work", "/work/my-checkout").tools_json_path,
            "/work/my-checkout/tools/tools.json");
  Settings bad;
  // The byte ff cannot occur in UTF-8. The error text must still be printable, so that byte is
  // shown as the replacement character, the three bytes ef bf bd.
  bad.tool_download_folder_name = "dl\xff";
  EXPECT_EQ(error_of([&] { ToolSetup::create(bad, base, framework); }), "path is not valid UTF-8: /inst/v1/dl\xef\xbf\xbd");
}

TEST(ToolSetupCleanup, KeepsFoldersThatAreOrHoldTheInstallationOrTheUsersOwn) {
  test::HermeticHome home;
  const fs::path base = home / "inst/v1";
  const fs::path framework = base / "vesk-tarvik";
  const fs::path tools = base / "tools";
  fs::create_directories(framework);
  fs::create_directories(home / "work");
  // Gives the base folder a second name, so that a comparison of the path texts alone would not
  // recognise it.
  fs::create_symlink(base, home / "link-to-base");
  Settings settings = Settings::defaults();
  settings.path = home / "inst";
  // Another installation, recorded in the registry.
  test::write_file(home / ".ombrix/tools/rux_tarvik.json",
                   nlohmann::json{{"gitPath", ""},
                                  {"tarvikInstalled",
                                   {{{"activationScript", ""},
                                     {"id", "1"},
                                     {"tarvikToolsPath", (home / "other/tools").string()},
                                     {"name", "v5.3"},
                                     {"path", (home / "other/v5.3/vesk-tarvik").string()},
                                     {"python", ""}}}},
                                  {"tarvikSelectedId", "1"},
                                  {"version", "1.0"}}
                       .dump());
  // The working folder is among the kept ones, so it is set to a folder of its own that no other
  // rule covers.
  test::ScopedCwd cwd(home / "work");
  struct Case {
    fs::path download;
    bool kept;
  };
  // False means that the clean-up may act on the folder, true that it must keep it. Folders are
  // compared by the place they name, not by their text: a slash at the end, "/.", "dist/.." and a
  // link all lead back to the base. Whole path parts count, so "vesk-tarvik-dist" is not taken for
  // something inside "vesk-tarvik".
  const std::vector<Case> cases = {
      {base / "dist", false},
      {home / "downloads/x", false},
      {base / "vesk-tarvik-dist", false},  // a sibling whose name starts like the framework's
      {home / ".ombrix/dist", false},
      {home / ".ombrix/tools/python", false},  // inside rux's folders: only what is empty and rux's goes
      {"/", true},
      {home.home(), true},
      {home.home().string() + "/", true},
      {home.home().parent_path(), true},  // a parent of the home folder
      {home / "work", true},              // the working folder
      {base, true},
      {base.string() + "/", true},  // an empty folder name joined under the base
      {base / ".", true},
      {home / "inst", true},  // holds the framework folder
      {framework, true},
      {tools, true},
      {home / "link-to-base", true},  // a link to the base folder
      {base / "dist/..", true},
      {home / ".ombrix", true},
      {home / ".ombrix/tools", true},
      {home / ".local/share/rux/logs", true},  // the log folder
      {home / ".config/rux", true},            // the window's settings store
      {home / "other/v5.3", true},             // another installation
      {home / "other/tools", true},
  };
  // The kept folders are worked out once for the installation. Each case then asks for the reason
  // to keep its folder, and no reason means that it may go.
  const auto kept = cleanup_kept_folders(settings, base, framework, tools);
  for (const auto& c : cases) {
    EXPECT_EQ(tool_downloads::kept_folder_reason(c.download, kept).has_value(), c.kept) << c.download;
  }
}

// --- whole setups -------------------------------------------------------------------

/// A version folder with a framework checkout whose tool list the test
/// writes, fake programs first on PATH and settings whose folders sit under
/// the temporary HOME.
struct SetupMachine {
  // The members below build their values from the home folder, and members are initialised in the
  // order they are declared, so this one has to stay first.
  test::HermeticHome home;
  fs::path bin = home / "bin";
  test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  // The distribution's ID is read from this file, so a test can change the system that the QEMU
  // check sees by rewriting it.
  test::ScopedEnv os_release{"RUX_TEST_OS_RELEASE", (home / "etc/os-release").string()};
  test::ScopedEnv record{"RECORD", (home / "record").string()};
  // The constraints file's download from the closed download server is
  // tried as often as ever, without the waits between the attempts.
  test::NoDownloadRetryWaits no_retry_waits;
  Settings settings;
  VersionPaths paths;

  SetupMachine() {
    fs::create_directories(bin);
    test::write_file(home / "etc/os-release", "ID=debian\n");
    settings = Settings::defaults();
    settings.path = home / "inst";
    settings.tool_download_folder_name = "dist";
    settings.tool_install_folder_name = "tools";
    settings.tarvik_versions = std::vector<std::string>{"v1"};
    // The paths follow from the installation folder and the version, so both settings come first.
    // They are not worked out again when a test changes the settings later; the test that moves on
    // to v5.4 does so itself.
    paths = get_version_paths(settings, "v1");
    // No package database listing: the stand-in apt below answers for each name.
    test::write_executable(bin / "dpkg-query", "#!/bin/sh\nexit 1\n");
  }
  /// A program that records "name arg..." and runs `body`.
  void program(const std::string& name, const std::string& body) const {
    // The name is put into the script as it is written, while the arguments and the record file
    // are filled in by the shell at each call. A second call with the same name replaces the
    // script, which is how a test changes a program's behaviour between two setups.
    test::write_executable(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> \"$RECORD\"\n" + body + "\n");
  }
  std::string recorded() const { return fs::exists(home / "record") ? test::read_file(home / "record") : ""; }
  // Writes a list whose tools have no versions. Such a tool counts as one to install but gives
  // nothing to download, so a setup passes through the tools stage without a server.
  void tools_json(const std::vector<std::pair<std::string, std::string>>& tools) const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [name, install] : tools) {
      list.push_back({{"description", name},
                      {"export_paths", nlohmann::json::array()},
                      {"export_vars", nlohmann::json::object()},
                      {"info_url", ""},
                      {"install", install},
                      {"name", name},
                      {"version_cmd", nlohmann::json::array()},
                      {"version_regex", ""},
                      {"versions", nlohmann::json::array()}});
    }
    test::write_file(paths.tarvik_folder / "tools/tools.json",
                     nlohmann::json{{"tools", list}, {"version", 2}}.dump());
  }
  // Reads the settings at the time of the call, so a test can change them between two runs on the
  // same machine.
  std::vector<std::string> run(const test::RecordingApp& app) const {
    return setup_tools(app.handle(), settings, "v1", paths, std::nullopt);
  }
};

TEST(SetupTools, FailuresBeforeTheToolsStopTheSetupWithTheirTexts) {
  SetupMachine m;
  test::RecordingApp app;

  // No tool list.
  fs::create_directories(m.paths.tarvik_folder);
  const std::string tools_json = (m.paths.tarvik_folder / "tools/tools.json").string();
  EXPECT_EQ(error_of([&] { m.run(app); }),
            "Failed to validate tools.json: tools.json file not found at: " + tools_json);
  // A missing tool list is told by the error alone, whereas the unreadable one below is also sent
  // to the window.
  EXPECT_TRUE(app.events().empty());
  // The two folders and the PATH entry are made before the tool list is read, so they are there
  // even though the setup failed.
  EXPECT_TRUE(fs::is_directory(m.paths.version_folder / "dist"));
  EXPECT_TRUE(fs::is_directory(m.paths.version_folder / "tools"));
  const std::string install_dir = (m.paths.version_folder / "tools").string();
  std::string path_now = std::getenv("PATH");
  // The colons around both texts make the search match a whole entry, also when it is the first or
  // the last in PATH.
  EXPECT_NE((":" + path_now + ":").find(":" + install_dir + ":"), std::string::npos) << path_now;

  // A tool list that is not JSON: the same text as message and error.
  test::write_file(tools_json, "{not json");
  // The parser's wording is not fixed here, so only the start is compared. The event must then
  // repeat the whole text that was caught.
  std::string failure = error_of([&] { m.run(app); });
  EXPECT_EQ(failure.rfind("Failed to parse tools.json: ", 0), 0u) << failure;
  EXPECT_EQ(lines(app), std::vector<std::string>{"L error " + failure});
  app.clear_events();

  // A download folder that cannot be made (a file in its way).
  fs::remove_all(m.paths.version_folder / "dist");
  // With a plain file named "dist", making "dist/sub" fails because a part of its path is not a
  // folder, which is error 20. The error is the same for both tool folders; only the event says
  // which of them could not be made.
  test::write_file(m.paths.version_folder / "dist", "");
  m.settings.tool_download_folder_name = "dist/sub";
  failure = error_of([&] { m.run(app); });
  EXPECT_EQ(failure, "Failed to create tool directories: Not a directory (os error 20)");
  EXPECT_EQ(lines(app),
            std::vector<std::string>{"L error Failed to create download directory: Not a directory (os error 20)"});
  app.clear_events();
  // The download folder must be one that can be made, because it comes first: a failure there
  // would hide the one of the installation folder.
  m.settings.tool_download_folder_name = "dist2";
  m.settings.tool_install_folder_name = "dist/tools";
  EXPECT_EQ(error_of([&] { m.run(app); }), "Failed to create tool directories: Not a directory (os error 20)");
  EXPECT_EQ(lines(app), std::vector<std::string>{
                            "L error Failed to create installation directory: Not a directory (os error 20)"});

  // The PATH entry is added once only.
  path_now = std::getenv("PATH");
  // Several setups have run in this process by now. A second hit after the first would mean that
  // each run adds the folder again.
  std::size_t first = path_now.find(install_dir);
  EXPECT_EQ(path_now.find(install_dir, first + 1), std::string::npos) << path_now;

  // The base folder is the parent of the framework folder, and the root counts as having none. The
  // setup stops there instead of working in the root itself.
  VersionPaths rootless = m.paths;
  rootless.tarvik_folder = "/";
  EXPECT_EQ(error_of([&] { setup_tools(app.handle(), m.settings, "v1", rootless, std::nullopt); }),
            "Failed to get parent directory of TARVIK path");
}

TEST(SetupTools, QemuPrerequisitesAreCheckedOnlyForAKeptQemuTool) {
  SetupMachine m;
  test::RecordingApp app;
  // Three of the five libraries are installed; the Python step fails at once.
  m.program("apt", "echo 'libgcrypt20/stable libglib2.0-0/stable libpixman-1-0/stable'");
  // With both interpreter names failing, a setup that gets past the check ends at the Python step.
  // That error is therefore the sign of how far it came.
  m.program("python3", "exit 1");
  m.program("python", "exit 1");
  // Without a choice only gcc is kept, as qemu-riscv32 is "on_request". It takes the entry for v1
  // further down to bring the QEMU check into play.
  m.tools_json({{"qemu-riscv32", "on_request"}, {"gcc", "always"}});

  // Not kept: no package query at all.
  EXPECT_EQ(error_of([&] { m.run(app); }).rfind("Failed to install Python environment: ", 0), 0u);
  EXPECT_EQ(m.recorded().find("apt"), std::string::npos) << m.recorded();
  app.clear_events();

  m.settings.tarvik_tools_per_version = SelectionMap{{"v1", {"qemu-riscv32"}}};
  EXPECT_EQ(error_of([&] { m.run(app); }),
            "Failed to check QEMU prerequisites: libsdl2-2.0-0, libslirp0");
  // The missing libraries are named in both the error and the event. This is the only event, so
  // the tools stage was not started.
  EXPECT_EQ(lines(app), std::vector<std::string>{
                            "P tools 65 QEMU prerequisites missing | You selected QEMU tools installation but some of "
                            "the QEMU prerequisites are not satisfied: libsdl2-2.0-0, libslirp0 @v1"});
  app.clear_events();

  // The check itself fails: no package manager can be found.
  test::write_file(m.home / "etc/os-release", "ID=unknownos\n");
  m.program("apt", "exit 1");
  EXPECT_EQ(error_of([&] { m.run(app); }), "Failed to check QEMU prerequisites: Unsupported package manager");
  EXPECT_EQ(lines(app),
            std::vector<std::string>{"P tools 65 Failed to check QEMU prerequisites: Unsupported package manager | "
                                     "You selected QEMU tools installation but the wizard was unable to verify "
                                     "that all QEMU prerequisites are met. @v1"});
  app.clear_events();

  // Everything installed: the setup goes on to the tools.
  test::write_file(m.home / "etc/os-release", "ID=debian\n");
  m.program("apt", "echo 'libgcrypt20 libglib2.0-0 libpixman-1-0 libsdl2-2.0-0 libslirp0'");
  EXPECT_EQ(error_of([&] { m.run(app); }).rfind("Failed to install Python environment: ", 0), 0u);
  std::vector<std::string> got = lines(app);
  ASSERT_FALSE(got.empty());
  // Two tools: gcc, which is always installed, and the chosen qemu-riscv32. This report comes
  // first, so a check that passes sends nothing to the window.
  EXPECT_EQ(got[0], "P tools 65 Starting tools installation... | Preparing to install 2 tools @v1");
}

TEST(SetupTools, ZeroToolsStillBuildTheEnvironmentAndAPythonFailureIsReported) {
  SetupMachine m;
  test::RecordingApp app;
  m.program("python3", "echo 'no python here' >&2; exit 1");
  m.program("python", "exit 1");
  // The only tool is "on_request" and nothing is chosen, so the list of tools to install is empty.
  m.tools_json({{"gdb", "on_request"}});
  m.settings.cleanup = true;
  test::write_file(m.paths.python_venv_folder / "bin/python", "an environment of an earlier setup");
  // Records the folder as an environment that rux made, which is the state an earlier setup leaves
  // behind.
  files::mark_made(python_environments_folder(m.paths.python_venv_folder), m.paths.python_venv_folder,
                   files::Made::environment);
  std::string failure = error_of([&] { m.run(app); });
  ASSERT_EQ(failure.rfind("Failed to install Python environment: ", 0), 0u) << failure;
  // The text after the fixed start is the cause, which the last event has to repeat word for word.
  const std::string cause = failure.substr(std::string("Failed to install Python environment: ").size());
  // With no tools the percentage goes straight from 65 to 89, the end of the tools stage. The
  // download folder is cleaned up before the Python step begins, so it is gone even though the
  // setup fails afterwards. The failure itself is reported in the stage "error" at 0 percent.
  EXPECT_EQ(lines(app), (std::vector<std::string>{
                            "P tools 65 Starting tools installation... | Preparing to install 0 tools @v1",
                            "P tools 89 All tools downloaded | Completed 0 tools installation @v1",
                            "L success Tools download folder cleaned up",
                            "P python 90 Setting up Python environment... | Installing Python environment... @v1",
                            "P error 0 Python environment setup failed | " + cause + " @v1",
                        }));
  EXPECT_FALSE(fs::exists(m.paths.version_folder / "dist"));
  // The environment is always built anew: the earlier one is gone.
  EXPECT_FALSE(fs::exists(m.paths.python_venv_folder / "bin/python"));
}

TEST(SetupTools, AKeptFolderAndARemovalFailureAreReportedAndTheSetupGoesOn) {
  SetupMachine m;
  test::RecordingApp app;
  m.program("python3", "exit 1");
  m.program("python", "exit 1");
  m.tools_json({});
  m.settings.cleanup = true;

  // An empty download folder name names the version folder itself: it
  // stays, with what it holds, and nothing says it was cleaned up.
  m.settings.tool_download_folder_name = "";
  test::LogCapture logs;
  EXPECT_EQ(error_of([&] { m.run(app); }).rfind("Failed to install Python environment: ", 0), 0u);
  EXPECT_TRUE(fs::exists(m.paths.tarvik_folder / "tools/tools.json"));
  std::vector<std::string> got = lines(app);
  ASSERT_GE(got.size(), 3u);
  // The Python report follows this one directly. A clean-up that ran or failed would have put its
  // own line between the two.
  EXPECT_EQ(got[1], "P tools 89 All tools downloaded | Completed 0 tools installation @v1");
  EXPECT_EQ(got[2], "P python 90 Setting up Python environment... | Installing Python environment... @v1");
  EXPECT_FALSE(logs.contains("Cleaned up tools download directory: " + m.paths.version_folder.string()));
  EXPECT_TRUE(logs.contains("Keeping the tool download folder " + m.paths.version_folder.string() +
                                ": it is or holds the installation's base folder",
                            log::Level::Info));
  app.clear_events();

  m.settings.tool_download_folder_name = "dist";
  // Puts a failing function in place of the real removal, since a busy folder is hard to bring
  // about in a test.
  testing::set_cleanup_remove_function([](const fs::path&) { throw IoError("Device or resource busy (os error 16)"); });
  EXPECT_EQ(error_of([&] { m.run(app); }).rfind("Failed to install Python environment: ", 0), 0u);
  // The replacement outlasts the setup call, so it is taken out again before other clean-ups run
  // in this process.
  testing::set_cleanup_remove_function({});
  // The failure line stands where the success line would be, and the Python error above shows that
  // the setup went on. The window gets a short text, while the folder and the cause go to the log.
  EXPECT_EQ(lines(app)[2], "L error Failed to clean up the tools download folder");
  EXPECT_TRUE(logs.contains("Failed to clean up tools download directory " +
                                (m.paths.version_folder / "dist").string() + ": Device or resource busy (os error 16)",
                            log::Level::Error));
  EXPECT_TRUE(fs::is_directory(m.paths.version_folder / "dist"));
}

TEST(SetupTools, ALoopFailureIsReportedAndNothingIsCleanedUp) {
  SetupMachine m;
  test::MakerWorld world;
  test::RecordingApp app;
  // The served text is 35 bytes long while the list says 10, so the download is complete but does
  // not match.
  world.put_file("dl/tool-1.0.tar.gz", "these are not the bytes of the list");
  nlohmann::json list = nlohmann::json::array();
  list.push_back({{"description", ""},
                  {"export_paths", nlohmann::json::array()},
                  {"export_vars", nlohmann::json::object()},
                  {"info_url", ""},
                  {"install", "always"},
                  {"name", "tool"},
                  {"version_cmd", nlohmann::json::array()},
                  {"version_regex", ""},
                  {"versions",
                   {{{"name", "1.0"},
                     {"status", "recommended"},
                     {"any", {{"sha256", std::string(64, '0')}, {"size", 10}, {"url", endpoints().code_host_url + "/dl/tool-1.0.tar.gz"}}}}}}});
  test::write_file(m.paths.tarvik_folder / "tools/tools.json", nlohmann::json{{"tools", list}, {"version", 2}}.dump());
  m.settings.cleanup = true;
  m.settings.mirror = world.base_url();  // the code host's addresses are rewritten to the tools mirror
  EXPECT_EQ(error_of([&] { m.run(app); }), "Failed to setup tools: Downloaded file is corrupted");
  std::vector<std::string> got = lines(app);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "P error 0 Tools setup failed | Downloaded file is corrupted @v1");
  // Clean-up is switched on, yet the folder stays: the failure ends the setup before the clean-up
  // is reached.
  EXPECT_TRUE(fs::is_directory(m.paths.version_folder / "dist"));
  // A file that does not match is not fetched a second time within the same setup.
  EXPECT_EQ(world.requests_to("/dl/tool-1.0.tar.gz").size(), 1u);

  // A one-click setup on the default tools mirror takes the fastest one the
  // window measured.
  m.settings.mirror = Settings::defaults().mirror;
  set_is_simple_installation(app.handle(), true);
  // The world has a measured time of 3 and the other address has none, so the world is taken. An
  // entry without a time is no candidate.
  set_tools_mirror_latency_entries(app.handle(), {{world.base_url(), 3}, {"http://127.0.0.1:9", std::nullopt}});
  EXPECT_EQ(error_of([&] { m.run(app); }), "Failed to setup tools: Downloaded file is corrupted");
  // The count includes the first run. This setup asked the world once more, which shows both that
  // the measured mirror was used and that the bad file of the first run was not.
  EXPECT_EQ(world.requests_to("/dl/tool-1.0.tar.gz").size(), 2u);

  // In Chinese the failure is Chinese, the one-click screen's error card shows it.
  test::ScopedLocale chinese("cn");
  const std::string failure = error_of([&] { m.run(app); });
  EXPECT_EQ(failure.rfind("设置工具失败：", 0), 0u) << failure;
}

/// The tool list file of served_tools (the maker world's ROM images and
/// toolchain), as the framework folder holds it.
std::string served_tools_json(const test::MakerWorld& world) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& tool : test::served_tools(world).tools) {
    nlohmann::json versions = nlohmann::json::array();
    for (const auto& version : tool.versions) {
      // Each platform's download sits beside "name" and "status" in the version object, not under
      // a key of its own, so the loop below adds the platform names as further keys.
      nlohmann::json v{{"name", version.name}, {"status", version.status}};
      for (const auto& [platform, d] : version.downloads) {
        v[platform] = {{"sha256", d.sha256}, {"size", d.size}, {"url", d.url}};
      }
      versions.push_back(v);
    }
    // Every tool is "always", so the setup installs all of them without a choice in the settings.
    // The export list holds one path without any parts.
    list.push_back({{"description", tool.name},
                    {"export_paths", nlohmann::json::array({nlohmann::json::array()})},
                    {"export_vars", nlohmann::json::object()},
                    {"info_url", ""},
                    {"install", "always"},
                    {"name", tool.name},
                    {"version_cmd", nlohmann::json::array()},
                    {"version_regex", ""},
                    {"versions", versions}});
  }
  return nlohmann::json{{"tools", list}, {"version", 2}}.dump();
}

// Whatever the download folder names, the window's clean-up takes away the
// archives its setup downloaded there and nothing of the user's; the folder
// itself only when rux made it. The setup goes on to the Python step (which
// fails here at once: no interpreter).
TEST(SetupToolsCleanUp, TakesThisSetupsArchivesAndNothingOfTheUsers) {
  test::MakerWorld world({.framework = true});
  const std::vector<std::string> archives = test::served_archive_names(world);
  // Each case gets a new machine, so no archive or installed tool is left from the case before.
  // The world is shared, and its record of requests is emptied for each case instead.
  for (const auto& c : test::download_folder_cases()) {
    SCOPED_TRACE(c.name);
    SetupMachine m;
    m.program("python3", "exit 1");
    m.program("python", "exit 1");
    const test::UserLayout layout = c.prepare(m.home.home());
    // The layout gives a full path, which takes the place of the version folder when the two are
    // joined, so the downloads can land anywhere under the home.
    m.settings.tool_download_folder_name = layout.download_folder.string();
    m.settings.cleanup = true;
    test::write_file(m.paths.tarvik_folder / "tools/tools.json", served_tools_json(world));
    // Taken after the user's files are laid out and before the setup runs, so any difference later
    // comes from the setup.
    const auto before = test::tree_snapshot(layout.users);
    world.clear_requests();
    test::RecordingApp app;

    EXPECT_EQ(error_of([&] { m.run(app); }).rfind("Failed to install Python environment: ", 0), 0u);

    // One request per archive shows that the setup fetched them all itself, and so the clean-up
    // below is about its own files.
    EXPECT_EQ(world.requests().size(), archives.size()) << "each archive downloaded by this setup";
    const std::vector<std::string> got = lines(app);
    EXPECT_NE(std::find(got.begin(), got.end(), "L success Tools download folder cleaned up"), got.end());
    for (const auto& name : archives) {
      // The status is read without following links, so a link left under the archive's name counts
      // as still there, even if its target is gone.
      EXPECT_FALSE(fs::exists(fs::symlink_status(layout.download_folder / name))) << name;
    }
    EXPECT_EQ(test::tree_snapshot(layout.users), before) << "nothing of the user's changed";
    EXPECT_EQ(!fs::exists(fs::symlink_status(layout.download_folder)), c.folder_gone);
    // The clean-up takes the archives only; what was unpacked from them stays in the tools folder.
    EXPECT_TRUE(fs::exists(m.paths.version_folder / "tools/vesk-rom-elfs/20240305/vt32_rev0_rom.elf"));
  }
}

// The offline copy's archives are this setup's only where they were copied:
// an archive of the same name in the setup's own download folder, used as it
// was, stays.
TEST(SetupToolsCleanUp, CopiedArchivesCountOnlyInTheFolderTheyWereCopiedInto) {
  test::MakerWorld world({.framework = true});
  const std::vector<std::string> archives = test::served_archive_names(world);
  SetupMachine m;
  m.program("python3", "exit 1");
  m.program("python", "exit 1");
  m.settings.cleanup = true;
  test::write_file(m.paths.tarvik_folder / "tools/tools.json", served_tools_json(world));
  test::RecordingApp app;
  // A first setup without the clean-up leaves both archives.
  m.settings.cleanup = false;
  // The Python step fails in each setup of this test. The result is ignored because only the files
  // left behind matter.
  error_of([&] { m.run(app); });
  m.settings.cleanup = true;
  // Without the installed tools the next setup has to unpack them again, and it finds the archives
  // in its own download folder.
  fs::remove_all(m.paths.version_folder / "tools");
  const fs::path dist = m.paths.version_folder / "dist";
  // The checks below would say nothing if the archives had never been there, so the test stops
  // here in that case.
  ASSERT_TRUE(fs::exists(dist / archives[0]));

  // The settings still name "dist" as the download folder, while these paths say that the offline
  // copy went to another one. The last argument lists the copied archives by name alone, so the
  // folder has to decide whether a file in "dist" is one of them.
  VersionPaths elsewhere = m.paths;
  elsewhere.tool_download_folder = m.home / "copied-elsewhere";
  error_of([&] { setup_tools(app.handle(), m.settings, "v1", elsewhere, std::nullopt, archives); });
  for (const auto& name : archives) EXPECT_TRUE(fs::exists(dist / name)) << name;

  // Copied into this very folder: they go.
  fs::remove_all(m.paths.version_folder / "tools");
  // Now the folder of the paths is the setup's own download folder, so the same names count as
  // this setup's and are removed.
  error_of([&] { setup_tools(app.handle(), m.settings, "v1", m.paths, std::nullopt, archives); });
  for (const auto& name : archives) EXPECT_FALSE(fs::exists(dist / name)) << name;
  // Nothing is left in the folder once the archives are gone.
  EXPECT_FALSE(fs::exists(dist)) << "rux made it";
}

/// The whole setup of v5.4 cloned from the maker world: tools downloaded
/// through the tools mirror and unpacked, archives removed, a working Python
/// environment, and the events the window shows.
TEST(SetupTools, InstallsTheToolsAndTheEnvironmentOfAClonedVersion) {
  SetupMachine m;
  // The machine's own ninja must not count as the installed tool.
  m.program("ninja", "exit 1");
  test::MakerWorld world({.framework = true, .python_index = true});
  // Keeps pip to the test's own index: no configuration file of the machine is read, no check for
  // a newer pip is made, and no proxy stands between pip and the loopback server.
  test::ScopedEnv pip_config("PIP_CONFIG_FILE", "/dev/null");
  test::ScopedEnv pip_check("PIP_DISABLE_PIP_VERSION_CHECK", "1");
  test::ScopedEnv no_proxy("no_proxy", "*");
  // The endpoints are shared by the whole process, so the old ones are kept and put back after the
  // setup.
  const Endpoints saved = endpoints();
  Endpoints world_endpoints = saved;
  world_endpoints.code_host_url = "https://github.com";  // the host the fixture's tool addresses name
  world_endpoints.download_server_url = world.base_url();
  set_endpoints_for_testing(world_endpoints);

  m.settings.tarvik_versions = std::vector<std::string>{"v5.4"};
  m.settings.mirror = world.base_url();
  m.settings.pypi_mirror = world.url("/simple/");
  m.settings.cleanup = true;
  m.settings.tarvik_features = std::vector<std::string>{"docs"};
  // The machine worked out its paths for v1, so they are worked out again for the new version
  // before anything is cloned into them.
  m.paths = get_version_paths(m.settings, "v5.4");
  auto [tx, rx] = make_channel<git::ProgressMessage>();
  // The setup reads the tool list from the checkout, so the clone has to come first.
  get_vesk_tarvik(m.paths.tarvik_folder.string(), std::nullopt, "v5.4", world.url("/git"), false, std::move(tx));

  test::RecordingApp app;
  std::vector<std::string> exports = setup_tools(app.handle(), m.settings, "v5.4", m.paths, std::nullopt);
  set_endpoints_for_testing(saved);

  const fs::path tools = m.paths.version_folder / "tools";
  // The entries follow the order of the tool list. One tool can add several, as openocd does with
  // "bin" and "share", or none, as with the ROM images, which are installed all the same.
  EXPECT_EQ(exports, (std::vector<std::string>{(tools / "ninja/1.11.1").string(),
                                               (tools / "openocd-vesk32/v0.12.0-vesk/openocd-vesk/bin").string(),
                                               (tools / "openocd-vesk32/v0.12.0-vesk/openocd-vesk/share").string(),
                                               (tools / "vesk-elf-gcc/13.2.0/vesk-elf-gcc/bin").string()}));
  EXPECT_TRUE(fs::exists(tools / "vesk-rom-elfs/20240305/vt32_rev0_rom.elf"));
  // The debugger is "on_request" and was not chosen, so it is not among the four tools.
  EXPECT_FALSE(fs::exists(tools / "riscv32-vesk-elf-gdb"));
  EXPECT_FALSE(fs::exists(m.paths.version_folder / "dist"));
  // The import runs in the new environment's own interpreter, so it proves that the packages were
  // installed there and not just that the folder exists.
  auto ran = test::run_process({m.paths.python_executable.string(), "-c", "import tarvik_demo_tool, tarvik_demo_base"});
  EXPECT_EQ(ran.status, 0) << ran.err;

  // The events of the setup task in order; the forwarding threads' reports
  // of each download (Downloading, Verifying, Downloaded) may come at any
  // point after its Start and are checked apart.
  std::vector<std::string> ordered;
  std::vector<std::string> forwarded;
  for (const std::string& line : lines(app)) {
    // Sorts by the text of a line, since nothing else tells which thread sent it. What is left
    // must match the expected sequence exactly.
    bool from_download = line.find(" Downloading: ") != std::string::npos ||
                         line.find(" Verifying: ") != std::string::npos || line.rfind("L info Downloaded: ", 0) == 0;
    (from_download ? forwarded : ordered).push_back(line);
  }
  // Builds the six lines of one tool. The count starts at 0 and is shown from 1, extracting is
  // reported two above the start, and progress texts show spaces for dashes while log lines keep
  // the name. For openocd-vesk-linux with 1, 71 and 77 that gives "Starting tool 2/4" at 71,
  // "Extracting" at 73 and "Installed" at 77.
  auto tool_lines = [](std::uint32_t done, const std::string& name, std::uint32_t start, std::uint32_t end) {
    std::string shown = name;
    std::replace(shown.begin(), shown.end(), '-', ' ');
    return std::vector<std::string>{
        fmt::format("P tools {} Preparing: {} | Starting tool {}/4 @v5.4", start, shown, done + 1),
        fmt::format("L info Starting download: {}", name),
        fmt::format("P tools {} Extracting: {} | Verified tool {}/4 @v5.4", start + 2, shown, done + 1),
        fmt::format("L success Verified: {}", name),
        fmt::format("P tools {} Installed: {} | Completed {} of 4 tools @v5.4", end, shown, done + 1),
        fmt::format("L success Installed tool: {} ({}/4)", name, done + 1),
    };
  };
  std::vector<std::string> want = {"P tools 65 Starting tools installation... | Preparing to install 4 tools @v5.4"};
  // The tools stage runs from 65 to 89, which is 24 points or 6 for each of the four tools. The
  // ranges start at 65, 71, 77 and 83, and each ends where the next begins.
  for (const auto& part : {tool_lines(0, "ninja-linux-1.11.1", 65, 71), tool_lines(1, "openocd-vesk-linux", 71, 77),
                           tool_lines(2, "vesk-elf-gcc", 77, 83), tool_lines(3, "vesk-rom-elfs", 83, 89)}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  for (const char* tail : {"P tools 89 All tools downloaded | Completed 4 tools installation @v5.4",
                           "L success Tools download folder cleaned up",
                           "P python 90 Setting up Python environment... | Installing Python environment... @v5.4",
                           "P python 93 Python environment configured | Python dependencies installed @v5.4",
                           "L success Python environment installed successfully",
                           "P configure 95 Configuring environment... | Configuring development environment... @v5.4",
                           "L success Tools setup completed"}) {
    want.push_back(tail);
  }
  EXPECT_EQ(ordered, want);
  EXPECT_EQ(std::count_if(forwarded.begin(), forwarded.end(),
                          [](const std::string& l) { return l.rfind("L info Downloaded: ", 0) == 0; }),
            4);
  // A downloaded tool is being verified one above its start.
  for (const char* verifying : {"P tools 66 Verifying: ninja linux 1.11.1 | Downloaded tool 1/4 @v5.4",
                                "P tools 72 Verifying: openocd vesk linux | Downloaded tool 2/4 @v5.4",
                                "P tools 78 Verifying: vesk elf gcc | Downloaded tool 3/4 @v5.4",
                                "P tools 84 Verifying: vesk rom elfs | Downloaded tool 4/4 @v5.4"}) {
    // The place of these reports among the others can change from run to run, but each must come
    // exactly once.
    EXPECT_EQ(std::count(forwarded.begin(), forwarded.end(), verifying), 1) << verifying;
  }
  // "P tools " takes eight characters, so the number starts at index 8 and the conversion stops at
  // the space after it. Log lines carry no percentage and are passed over.
  for (const auto& line : forwarded) {
    if (line[0] != 'P') continue;
    int percentage = std::stoi(line.substr(8));
    EXPECT_TRUE(percentage >= 65 && percentage <= 89) << line;
  }

  // A second setup finds the tools installed and still reaches the Python
  // step (which fails here at once: no interpreter).
  m.program("python3", "exit 1");
  m.program("python", "exit 1");
  app.clear_events();
  // The endpoints were put back after the first setup, so the world's are needed again here.
  set_endpoints_for_testing(world_endpoints);
  EXPECT_EQ(error_of([&] { setup_tools(app.handle(), m.settings, "v5.4", m.paths, std::nullopt); })
                .rfind("Failed to install Python environment: ", 0),
            0u);
  set_endpoints_for_testing(saved);
  std::vector<std::string> again = lines(app);
  ASSERT_GE(again.size(), 2u);
  EXPECT_EQ(again[0], "P tools 65 Starting tools installation... | Preparing to install 4 tools @v5.4");
  // The archives were removed by the first clean-up, so it is the tools folder that shows these
  // two as installed.
  EXPECT_EQ(std::count(again.begin(), again.end(), "L info Starting download: vesk-elf-gcc"), 0);
  EXPECT_EQ(std::count(again.begin(), again.end(), "L info Starting download: vesk-rom-elfs"), 0);
  // Each tool found installed is named but not counted (nothing was
  // unpacked); the stage ends once.
  EXPECT_NE(std::find(again.begin(), again.end(), "L success Verified: vesk-rom-elfs"), again.end());
  // The ROM images were tool 4 in the first setup and are shown as 2 here, because ninja and the
  // compiler were found installed and did not raise the count. One counted tool before them puts
  // the start at 65 plus 6, which is 71, and extracting at 73.
  EXPECT_NE(std::find(again.begin(), again.end(), "P tools 73 Extracting: vesk rom elfs | Verified tool 2/4 @v5.4"),
            again.end());
  // openocd is not in this list of tools found installed, which fits the one tool counted before
  // the ROM images.
  for (const char* found : {"ninja linux 1.11.1", "vesk elf gcc", "vesk rom elfs"}) {
    EXPECT_EQ(std::count_if(again.begin(), again.end(),
                            [&](const std::string& l) { return l.find(std::string("Installed: ") + found) != l.npos; }),
              0)
        << found;
  }
  EXPECT_EQ(std::count_if(again.begin(), again.end(),
                          [](const std::string& l) { return l.find("All tools downloaded") != std::string::npos; }),
            1);
  EXPECT_NE(std::find(again.begin(), again.end(),
                      "P python 90 Setting up Python environment... | Installing Python environment... @v5.4"),
            again.end());
}

}  // namespace
}  // namespace rux::gui::commands::tarvik_tools
