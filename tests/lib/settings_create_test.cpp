#include <gtest/gtest.h>

#include <algorithm>

#include "lib/base/debug_form.hpp"
#include "lib/settings/settings.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {
namespace fs = std::filesystem;

ConfigValue text(std::string t) { return ConfigValue{std::move(t)}; }
ConfigValue flag(bool b) { return ConfigValue{b}; }
ConfigValue list(std::initializer_list<const char*> items) {
  ConfigList out;
  for (const char* item : items) out.push_back(text(item));
  return ConfigValue{std::move(out)};
}

class SettingsCreate : public ::testing::Test {
 protected:
  fs::path write_config(std::string_view content) {
    fs::path file = dir / "config.toml";
    test::write_file(file, content);
    return file;
  }
  std::vector<std::string> lines(log::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.level == level && r.target == "rux::settings") out.push_back(r.message);
    }
    return out;
  }

  test::HermeticHome home;
  test::TempDir dir;
  test::LogCapture logs;
};

TEST_F(SettingsCreate, NoFileAndNoOverridesGiveTheDefaults) {
  Settings s = Settings::create(std::nullopt, {{"path", std::nullopt}, {"config", std::nullopt}});
  EXPECT_EQ(s, Settings::defaults());
  EXPECT_FALSE(s.config_file);
  auto debug = lines(log::Level::Debug);
  ASSERT_EQ(debug.size(), 4u);
  EXPECT_EQ(debug[0], "CLI overrides: {}");
  EXPECT_EQ(debug[1], "Settings after file load " + debug_form(s));
  EXPECT_EQ(debug[2], "Settings after config load - tarvik_features: None");
  EXPECT_EQ(debug[3], "Final settings: " + debug_form(s));
  EXPECT_TRUE(lines(log::Level::Info).empty());
  EXPECT_TRUE(lines(log::Level::Warn).empty());
}

TEST_F(SettingsCreate, FileThenOverrides) {
  fs::path file = write_config(R"(mirror = "https://file-mirror.example"
target = ["vesk32", "vesk32s3"]
non_interactive = true
version_name = "from-file"
[tarvik_tools_per_version]
"v5.4" = ["t"]
)");
  Settings s = Settings::create(file, {
                                          {"config", text(file.native())},
                                          {"target", list({"vesk32c3"})},
                                          {"non_interactive", flag(false)},
                                          {"version_name", text("")},
                                          {"tarvik_features", list({"a", "", " b"})},
                                          {"path", text("/opt/base")},
                                          {"mirror", std::nullopt},
                                      });
  EXPECT_EQ(s.mirror, "https://file-mirror.example");
  EXPECT_EQ(s.target, Settings::List{"vesk32c3"});
  EXPECT_EQ(s.non_interactive, false);
  EXPECT_EQ(s.version_name, "from-file");
  EXPECT_EQ(s.tarvik_features, (Settings::List{"a", "", " b"}));
  EXPECT_EQ(s.path, fs::path("/opt/base"));
  EXPECT_EQ(s.tarvik_tools_per_version, (Settings::Map{{"v5.4", {"t"}}}));
  EXPECT_EQ(s.config_file, file);

  auto debug = lines(log::Level::Debug);
  EXPECT_EQ(debug[0], "CLI override detected: target = \"vesk32c3, \"");
  EXPECT_EQ(debug[1], "CLI override detected: non_interactive = false");
  EXPECT_EQ(debug[2], "CLI override detected: tarvik_features = \"a, ,  b, \"");
  EXPECT_EQ(debug[3], "CLI override detected: path = /opt/base");
  EXPECT_EQ(debug[4].rfind("CLI overrides: {", 0), 0u);
  for (const char* key : {"\"target\"", "\"non_interactive\"", "\"tarvik_features\"", "\"path\""}) {
    EXPECT_NE(debug[4].find(key), std::string::npos) << key;
  }
  EXPECT_EQ(std::count(debug[4].begin(), debug[4].end(), ','), 3);
  auto info = lines(log::Level::Info);
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Loading config from file: " + debug_quote(file.native()));
  EXPECT_EQ(info[1], "Config loaded successfully");
  // Overrides are applied in field order.
  std::vector<std::string> applied;
  for (const auto& line : debug) {
    if (line.rfind("Applying CLI override for ", 0) == 0) applied.push_back(line);
  }
  EXPECT_EQ(applied, (std::vector<std::string>{
                         "Applying CLI override for path: Some(\"/opt/base\")",
                         "Applying CLI override for target: Some([\"vesk32c3\"])",
                         "Applying CLI override for non_interactive: Some(false)",
                         "Applying CLI override for tarvik_features: Some([\"a\", \"\", \" b\"])",
                     }));
  EXPECT_EQ(debug.back(), "Final settings: " + debug_form(s));
}

TEST_F(SettingsCreate, MissingConfigFileWarnsAndKeepsThePath) {
  for (std::string missing : {(dir / "absent.toml").native(), std::string()}) {
    test::LogCapture capture;
    Settings s = Settings::create(fs::path(missing), {{"cleanup", flag(true)}});
    Settings expected = Settings::defaults();
    expected.cleanup = true;
    expected.config_file = fs::path(missing);
    EXPECT_EQ(s, expected);
    EXPECT_TRUE(capture.contains("Config file does not exist: " + debug_quote(missing), log::Level::Warn));
  }
}

TEST_F(SettingsCreate, ExistingFileThatDoesNotLoadFailsTheConstruction) {
  fs::path broken = write_config("target = \"vesk32\"\n");
  struct Case {
    fs::path path;
    std::string error_start;
  } cases[] = {
      {broken, "TOML parse error at line 1, column 10\n"},
      {dir.path(), "Is a directory (os error 21)"},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    try {
      Settings::create(c.path, {{"path", text("/x")}});
      FAIL() << "no error for " << c.path;
    } catch (const ConfigError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error_start, 0), 0u) << e.what();
      EXPECT_TRUE(capture.contains(std::string("Failed to load config from file: ") + e.what(), log::Level::Warn));
      EXPECT_TRUE(capture.contains("Loading config from file: " + debug_quote(c.path.native()), log::Level::Info));
    }
  }
}

TEST_F(SettingsCreate, FileThatSetsConfigFileKeepsIt) {
  fs::path file = write_config("config_file = \"other.toml\"\n");
  Settings s = Settings::create(file, {});
  EXPECT_EQ(s.config_file, fs::path("other.toml"));
}

TEST_F(SettingsCreate, PairsThatDoNotCountOrNameNoField) {
  Settings s = Settings::create(std::nullopt, {
                                                  {"config", text("/some/file.toml")},
                                                  {"unknown_key", text("v")},
                                                  {"mirror", text("https://a.example")},
                                                  {"mirror", text("https://b.example")},
                                                  {"config_file", text("/cfg")},
                                                  {"target", text("")},
                                              });
  EXPECT_EQ(s.mirror, "https://b.example");
  EXPECT_FALSE(s.config_file);
  EXPECT_EQ(s.target, Settings::List{"all"});
  EXPECT_TRUE(logs.contains("CLI override detected: unknown_key = v", log::Level::Debug));
  EXPECT_TRUE(logs.contains("CLI override detected: mirror = https://a.example", log::Level::Debug));
  EXPECT_TRUE(logs.contains("CLI override detected: mirror = https://b.example", log::Level::Debug));
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("/some/file.toml"), std::string::npos) << m;
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

TEST_F(SettingsCreate, UndecodableOverridesApplyNothingButWarn) {
  struct Case {
    OverridePair bad;
    std::string reason;
  } cases[] = {
      {{"non_interactive", list({"true"})}, "invalid type: sequence, expected a boolean for key `non_interactive`"},
      {{"target", ConfigValue{ConfigList{list({"x"})}}}, "expected a string for key `target`"},
      {{"tarvik_tools_per_version", text("x")}, "expected a map for key `tarvik_tools_per_version`"},
      {{"path.sub", text("x")}, "for key `path`"},
  };
  for (const auto& c : cases) {
    test::LogCapture capture;
    Settings s = Settings::create(std::nullopt, {{"path", text("/opt/base")}, c.bad});
    EXPECT_EQ(s, Settings::defaults()) << c.reason;
    auto warnings = capture.messages(log::Level::Warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
    for (const auto& m : capture.messages()) EXPECT_EQ(m.rfind("Applying CLI override", 0), std::string::npos);
  }
}

TEST_F(SettingsCreate, InvalidKeyPathFailsBeforeTheFileIsRead) {
  fs::path file = write_config("mirror = \"m\"\n");
  EXPECT_THROW(Settings::create(file, {{"bad key", text("x")}}), ConfigError);
  EXPECT_TRUE(logs.messages().empty());
  // Nested key paths are valid but name no field of their own.
  Settings s = Settings::create(std::nullopt, {{"other.sub", text("x")}, {"cleanup", flag(true)}});
  EXPECT_EQ(s.cleanup, true);
}

TEST_F(SettingsCreate, LogLinesHideUrlPasswords) {
  Settings s = Settings::create(std::nullopt, {{"pypi_mirror", text("https://me:t0ken@pypi.example/simple")}});
  EXPECT_EQ(s.pypi_mirror, "https://me:t0ken@pypi.example/simple");
  for (const auto& m : logs.messages()) EXPECT_EQ(m.find("t0ken"), std::string::npos) << m;
  EXPECT_TRUE(logs.contains("CLI override detected: pypi_mirror = https://me:***@pypi.example/simple"));
  EXPECT_TRUE(logs.contains("Applying CLI override for pypi_mirror: Some(\"https://me:***@pypi.example/simple\")"));
}

TEST_F(SettingsCreate, EndToEndSaveAndLoadBack) {
  fs::path file = write_config("tarvik_versions = [\"v5.4\"]\nmirror = \"https://tools.example\"\n");
  Settings s = Settings::create(file, {{"config_file_save_path", text((dir / "out/deep/rux.toml").native())},
                                       {"tarvik_tools", list({"gdb", "openocd"})}});
  s.save();
  Settings back = Settings::defaults();
  back.load((dir / "out/deep/rux.toml").native());
  EXPECT_EQ(back, s);
}

}  // namespace
}  // namespace rux
