#include "gui/run.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "gui/app_state.hpp"
#include "gui/host/kv_store.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace {

namespace fs = std::filesystem;
using rux::Settings;
using rux::test::HermeticHome;
using rux::test::LogCapture;
using rux::test::read_file;
using rux::test::RecordingApp;
using rux::test::ScopedEnv;
using rux::test::TempDir;
using rux::test::write_file;

fs::path store_file(const HermeticHome& home) { return home / ".config/rux/rux.json"; }

TEST(SetupApp, RegistersTheStateWithTheGivenSettingsOrTheDefaults) {
  HermeticHome home;
  Settings given;
  given.path = "/srv/tarvik";
  auto with_settings = RecordingApp::without_state();
  rux::gui::setup_app(with_settings.handle(), given, false);
  EXPECT_EQ(rux::gui::get_locked_settings(with_settings.handle()), given);
  EXPECT_FALSE(rux::gui::is_installing(with_settings.handle()));
  EXPECT_FALSE(rux::gui::get_pypi_mirror_latency_entries(with_settings.handle()).has_value());

  auto with_defaults = RecordingApp::without_state();
  rux::gui::setup_app(with_defaults.handle(), std::nullopt, false);
  EXPECT_EQ(rux::gui::get_locked_settings(with_defaults.handle()), Settings::defaults());
}

TEST(SetupApp, AStateRegisteredBeforeStays) {
  HermeticHome home;
  Settings first;
  first.path = "/first";
  RecordingApp app(first);
  Settings second;
  second.path = "/second";
  rux::gui::setup_app(app.handle(), second, false);
  EXPECT_EQ(rux::gui::get_locked_settings(app.handle()).path, fs::path("/first"));
}

TEST(SetupApp, TheUsageStatisticsChoiceIsKeptUnlessDoNotTrackIsGiven) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the file before the start
    bool do_not_track;
    std::string after;  // usage_statistics after the start
  };
  const Case cases[] = {
      {"first start", std::nullopt, false, "true"},
      {"first start, do not track", std::nullopt, true, "false"},
      {"the window stored false", R"({"first_run":false,"usage_statistics":false})", false, "false"},
      {"the window stored true", R"({"usage_statistics":true})", false, "true"},
      {"do not track over a stored true", R"({"usage_statistics":true,"skip_welcome":true})", true, "false"},
      {"unreadable store", "not json {", false, "true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HermeticHome home;
    if (c.stored) write_file(store_file(home), *c.stored);
    auto app = RecordingApp::without_state();
    rux::gui::setup_app(app.handle(), std::nullopt, c.do_not_track);
    auto stored = webhost::read_store_file(store_file(home));
    ASSERT_TRUE(stored.contains("usage_statistics")) << stored.dump();
    EXPECT_EQ(stored["usage_statistics"].dump(), c.after);
    // The other keys the window wrote are kept.
    if (c.stored && c.stored->find("first_run") != std::string::npos) {
      EXPECT_EQ(stored["first_run"], false);
    }
    if (c.stored && c.stored->find("skip_welcome") != std::string::npos) {
      EXPECT_EQ(stored["skip_welcome"], true);
    }
  }
}

TEST(SetupApp, AConfigurationFolderThatCannotBeMadeLeavesTheStoreAloneAndTheStartGoesOn) {
  HermeticHome home;
  write_file(home / ".config/rux", "a file where the folder belongs");
  auto app = RecordingApp::without_state();
  LogCapture log;
  EXPECT_NO_THROW(rux::gui::setup_app(app.handle(), std::nullopt, true));
  EXPECT_NE(app.handle().try_state(), nullptr);
  auto errors = log.messages(rux::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to create config directory: ", 0), 0u) << errors[0];
  EXPECT_EQ(read_file(home / ".config/rux"), "a file where the folder belongs");
}

TEST(SetupApp, AStoreThatCannotBeOpenedIsSkippedQuietly) {
  HermeticHome home;
  auto app = RecordingApp::without_state();
  app.set_store_fails(true);
  LogCapture log;
  EXPECT_NO_THROW(rux::gui::setup_app(app.handle(), std::nullopt, false));
  EXPECT_FALSE(fs::exists(store_file(home)));
  EXPECT_TRUE(log.messages(rux::log::Level::Error).empty());
}

TEST(SetupApp, AFailedSaveIsLoggedAndTheStartGoesOn) {
  HermeticHome home;
  fs::create_directories(store_file(home));  // a folder where the file belongs
  auto app = RecordingApp::without_state();
  LogCapture log;
  EXPECT_NO_THROW(rux::gui::setup_app(app.handle(), std::nullopt, true));
  auto errors = log.messages(rux::log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to save usage_statistics setting: ", 0), 0u) << errors[0];
}

// The window's store a link to a file of the user's: written through only
// when that file is a store (a JSON object); otherwise nothing is written and
// the save fails with the reason.
TEST(StoreFile, ALinkIsWrittenThroughOnlyToAStore) {
  struct Case {
    const char* name;
    std::optional<std::string> target_text;  ///< none: the link leads nowhere
    std::string reason;                      ///< empty: written through
  };
  const std::vector<Case> cases = {
      {"a text of the user's", std::string("my notes\n"), "not a JSON object"},
      {"a JSON array", std::string("[1, 2]"), "not a JSON object"},
      {"nothing", std::nullopt, "No such file or directory (os error 2)"},
      {"a store", std::string(R"({"skip_welcome":true})"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path path = dir / "config/rux/rux.json";
    const fs::path target = dir / "dotfiles/rux.json";
    std::optional<rux::test::UserFile> user;
    if (c.target_text) user.emplace(target, *c.target_text, 0600);
    fs::create_directories(path.parent_path());
    fs::create_symlink(target, path);
    webhost::StoreOptions options;
    options.replace_file = rux::gui::replace_store_file;
    webhost::KvStore store(path, options);
    store.set("usage_statistics", true);
    std::string error;
    try {
      store.save();
    } catch (const std::exception& e) {
      error = e.what();
    }
    EXPECT_TRUE(fs::is_symlink(path));
    if (c.reason.empty()) {
      EXPECT_EQ(error, "");
      auto stored = webhost::read_store_file(target);
      EXPECT_EQ(stored["skip_welcome"], true);
      EXPECT_EQ(stored["usage_statistics"], true);
    } else {
      EXPECT_EQ(error, path.string() + " is a link to " + target.string() + ", which is not a settings store (" +
                           c.reason + "): it is left as it is");
      if (user) {
        EXPECT_TRUE(user->unchanged()) << user->now();
      } else {
        EXPECT_EQ(rux::test::entry_state(target), "missing");
      }
    }
  }
}

TEST(NvidiaRendererWorkaround, Table) {
  TempDir dir;
  write_file(dir / "version", "NVRM version: 550\n");
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool probe_exists;
    std::optional<std::string> after;
    bool logged;
  };
  const Case cases[] = {
      {"driver present", std::nullopt, true, "1", true},
      {"no driver", std::nullopt, false, std::nullopt, false},
      {"already 0", "0", true, "0", false},
      {"already empty", "", true, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("WEBKIT_DISABLE_DMABUF_RENDERER", c.variable);
    LogCapture log;
    EXPECT_EQ(rux::gui::apply_nvidia_renderer_workaround(c.probe_exists ? dir / "version" : dir / "missing"),
              c.logged);
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, c.after);
    EXPECT_EQ(log.contains("Nvidia detected: disabled WebKitGTK DMA-BUF renderer (WEBKIT_DISABLE_DMABUF_RENDERER=1)",
                           rux::log::Level::Info),
              c.logged);
  }
}

TEST(RenderNodeWorkaround, WithoutARenderNodeThatOpensTheRendererIsOff) {
  struct Case {
    const char* name;
    std::vector<std::string> files;                  ///< regular files in the folder
    std::vector<std::pair<std::string, std::string>> links;  ///< name -> target
    std::optional<std::string> variable;
    std::optional<std::string> after;
  };
  const std::vector<Case> cases = {
      {"a render node", {"card0", "renderD128"}, {}, std::nullopt, std::nullopt},
      {"only a card node", {"card0"}, {}, std::nullopt, "1"},
      {"a render node that cannot be opened", {}, {{"renderD128", "missing"}}, std::nullopt, "1"},
      {"no folder", {}, {}, std::nullopt, "1"},
      {"already 0", {}, {}, "0", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path folder = std::string(c.name) == "no folder" ? dir / "absent" : dir / "dri";
    if (std::string(c.name) != "no folder") fs::create_directories(folder);
    for (const auto& file : c.files) write_file(folder / file, "");
    for (const auto& [name, target] : c.links) fs::create_symlink(dir / target, folder / name);
    ScopedEnv env("WEBKIT_DISABLE_DMABUF_RENDERER", c.variable);
    LogCapture log;
    EXPECT_EQ(rux::gui::apply_render_node_workaround(folder), c.after == "1" && !c.variable);
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    EXPECT_EQ(value ? std::optional<std::string>(value) : std::nullopt, c.after);
  }
  ScopedEnv env("RUX_TEST_DRI_DIR", std::nullopt);
  EXPECT_EQ(rux::gui::render_node_folder(), fs::path("/dev/dri"));
}

TEST(NvidiaRendererWorkaround, TheProbeIsTheDriversVersionFile) {
  ScopedEnv env("RUX_TEST_NVIDIA_PROBE", std::nullopt);
  EXPECT_EQ(rux::gui::nvidia_probe_path(), fs::path("/proc/driver/nvidia/version"));
}

class GuiLogging : public ::testing::Test {
 protected:
  void TearDown() override { rux::log::clear_routes(); }
};

TEST_F(GuiLogging, TheFirstRecordNamesTheFileAndLevelAndEveryLevelReachesTheFile) {
  TempDir dir;
  const struct {
    rux::log::Level level;
    const char* word;
  } levels[] = {{rux::log::Level::Info, "Info"}, {rux::log::Level::Debug, "Debug"}, {rux::log::Level::Trace, "Trace"}};
  fs::path folder = dir / "a \"quoted\" folder";
  write_file(folder / "rux_gui.log", "2020-01-01 00:00:00 - INFO - an earlier start\n");
  for (const auto& level : levels) {
    ASSERT_TRUE(rux::gui::init_gui_logging(folder, level.level));
    rux::log::trace("rux::http", "a trace record of {}", level.word);
    rux::log::clear_routes();
  }
  auto text = read_file(folder / "rux_gui.log");
  // The path as it shows in the record: its double quotes escaped.
  std::string file_shown = std::regex_replace((folder / "rux_gui.log").string(), std::regex("\""), "\\\"");
  std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d - (INFO|TRACE) - .*)");
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every record ends with a line feed";
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 7u) << text;
  EXPECT_EQ(lines[0], "2020-01-01 00:00:00 - INFO - an earlier start");  // kept: the file is appended to
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(std::regex_match(lines[1 + 2 * i], line)) << lines[1 + 2 * i];
    EXPECT_NE(lines[1 + 2 * i].find(" - INFO - GUI logging initialized. File: \"" + file_shown +
                                    "\", Console: " + levels[i].word),
              std::string::npos)
        << lines[1 + 2 * i];
    EXPECT_NE(lines[2 + 2 * i].find(" - TRACE - a trace record of " + std::string(levels[i].word)),
              std::string::npos)
        << lines[2 + 2 * i];
  }
}

TEST_F(GuiLogging, ALogFolderThatCannotBeMadeGivesNoLogAndNoFailure) {
  TempDir dir;
  write_file(dir / "blocked", "a file");
  EXPECT_FALSE(rux::gui::init_gui_logging(dir / "blocked/logs", rux::log::Level::Info));
  EXPECT_FALSE(rux::log::enabled(rux::log::Level::Error, "rux::gui"));
}

TEST_F(GuiLogging, TheLogFolderIsUnderTheLocalDataFolderOrFallsBackToTheWorkingFolder) {
  HermeticHome home;
  EXPECT_EQ(rux::gui::gui_log_folder(), home / ".local/share/rux/logs");
  EXPECT_TRUE(fs::is_directory(home / ".local/share/rux/logs"));

  write_file(home / "data-file", "x");
  ScopedEnv data("XDG_DATA_HOME", (home / "data-file").string());
  testing::internal::CaptureStderr();
  auto folder = rux::gui::gui_log_folder();
  auto err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(folder, fs::path("logs"));
  EXPECT_EQ(err.rfind("Failed to create log directory: Not a directory (os error 20)", 0), 0u) << err;
}

}  // namespace
