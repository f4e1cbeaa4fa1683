#include "lib/settings/settings.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/network/endpoints.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {
namespace fs = std::filesystem;

class SettingsRecord : public ::testing::Test {
 protected:
  test::HermeticHome home;
  std::string h = home.home().native();
  std::string tools = h + "/.ombrix/tools";
};

TEST_F(SettingsRecord, DefaultsFollowTheHomeFolder) {
  Settings s = Settings::defaults();
  EXPECT_EQ(s.path, fs::path(h + "/.ombrix"));
  EXPECT_FALSE(s.tarvik_path);
  EXPECT_EQ(s.vesk_tarvik_json_path, tools);
  EXPECT_EQ(s.tool_download_folder_name, h + "/.ombrix/dist");
  EXPECT_EQ(s.tool_install_folder_name, tools);
  EXPECT_EQ(s.target, Settings::List{"all"});
  EXPECT_FALSE(s.tarvik_versions);
  EXPECT_EQ(s.tools_json_file, "tools/tools.json");
  EXPECT_FALSE(s.config_file);
  EXPECT_EQ(s.config_file_save_path, fs::path("rux_config.toml"));
  EXPECT_EQ(s.non_interactive, true);
  EXPECT_EQ(s.wizard_all_questions, false);
  EXPECT_EQ(s.mirror, endpoints().code_host_url);
  EXPECT_EQ(s.tarvik_mirror, endpoints().code_host_url);
  EXPECT_EQ(s.pypi_mirror, endpoints().pypi_url);
  EXPECT_EQ(s.recurse_submodules, true);
  EXPECT_EQ(s.install_all_prerequisites, false);
  EXPECT_FALSE(s.tarvik_features);
  EXPECT_FALSE(s.tarvik_features_per_version);
  EXPECT_FALSE(s.tarvik_tools);
  EXPECT_FALSE(s.tarvik_tools_per_version);
  EXPECT_FALSE(s.repo_stub);
  EXPECT_EQ(s.skip_prerequisites_check, false);
  EXPECT_FALSE(s.version_name);
  EXPECT_EQ(s.cleanup, false);
  EXPECT_EQ(s.python_env_folder_name, "python");
  EXPECT_FALSE(s.use_local_archive);
  EXPECT_EQ(s.activation_script_path_override, tools);
  EXPECT_EQ(s.python_version_override, "python313");
  EXPECT_EQ(s.create_bat_activation_script, false);
  EXPECT_EQ(Settings::defaults(), s);
}

TEST_F(SettingsRecord, DefaultsAreReadAfreshAndNeedAUtf8Home) {
  test::TempDir other;
  {
    test::ScopedEnv env("HOME", other.path().native());
    EXPECT_EQ(Settings::defaults().path, fs::path(other.path().native() + "/.ombrix"));
  }
  test::ScopedEnv bad("HOME", "/tmp/not-\xff-utf8");
  EXPECT_THROW(Settings::defaults(), HomeFolderError);
}

TEST_F(SettingsRecord, IterGivesTheThirtyFieldsInOrder) {
  Settings s = Settings::defaults();
  auto fields = s.iter();
  ASSERT_EQ(fields.size(), 30u);
  EXPECT_EQ(fields[0].name, "path");
  EXPECT_EQ(fields[9].name, "config_file_save_path");
  EXPECT_EQ(fields[18].name, "tarvik_features_per_version");
  EXPECT_EQ(fields[29].name, "create_bat_activation_script");
  EXPECT_TRUE(std::holds_alternative<const std::optional<Settings::Path>*>(fields[0].value));
  EXPECT_TRUE(std::holds_alternative<const std::optional<Settings::Text>*>(fields[2].value));
  EXPECT_TRUE(std::holds_alternative<const std::optional<Settings::List>*>(fields[5].value));
  EXPECT_TRUE(std::holds_alternative<const std::optional<bool>*>(fields[10].value));
  EXPECT_TRUE(std::holds_alternative<const std::optional<Settings::Map>*>(fields[20].value));
  EXPECT_EQ(std::get<const std::optional<Settings::Text>*>(fields[7].value), &s.tools_json_file);
}

TEST_F(SettingsRecord, IsDefault) {
  Settings fresh = Settings::defaults();
  for (const auto& field : fresh.iter()) {
    bool is_map = field.name == "tarvik_features_per_version" || field.name == "tarvik_tools_per_version";
    EXPECT_EQ(fresh.is_default(field.name), !is_map) << field.name;
  }
  EXPECT_FALSE(fresh.is_default("Path"));
  EXPECT_FALSE(fresh.is_default("no_such_field"));

  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    bool expected;
  } cases[] = {
      {"path", [&](Settings& s) { s.path = fs::path(h + "/.ombrix/"); }, true},
      {"path", [&](Settings& s) { s.path = fs::path(h + "//./.ombrix"); }, true},
      {"path", [&](Settings& s) { s.path = fs::path(h + "/x/../.ombrix"); }, false},
      {"path", [](Settings& s) { s.path.reset(); }, false},
      {"mirror", [](Settings& s) { s.mirror = *s.mirror + "/"; }, false},
      {"target", [](Settings& s) { s.target = Settings::List{"all", "vesk32"}; }, false},
      {"target", [](Settings& s) { s.target = Settings::List{}; }, false},
      {"tarvik_versions", [](Settings&) {}, true},
      {"tarvik_versions", [](Settings& s) { s.tarvik_versions = Settings::List{}; }, false},
      {"non_interactive", [](Settings& s) { s.non_interactive = false; }, false},
      {"cleanup", [](Settings& s) { s.cleanup.reset(); }, false},
      {"tarvik_tools_per_version", [](Settings& s) { s.tarvik_tools_per_version.reset(); }, false},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    c.change(s);
    EXPECT_EQ(s.is_default(c.name), c.expected) << c.name;
  }
}

TEST_F(SettingsRecord, PerVersionGetters) {
  Settings s = Settings::defaults();
  EXPECT_FALSE(s.get_features_for_version_if_set("5.4"));
  EXPECT_TRUE(s.get_features_for_version("5.4").empty());

  s.tarvik_features_per_version = Settings::Map{{"5.3", {"a"}}};
  EXPECT_FALSE(s.get_features_for_version_if_set("5.4"));
  EXPECT_TRUE(s.get_features_for_version("5.4").empty());

  s.tarvik_features = Settings::List{"common"};
  EXPECT_EQ(s.get_features_for_version_if_set("5.4"), Settings::List{"common"});
  EXPECT_EQ(s.get_features_for_version("5.3"), Settings::List{"a"});

  s.tarvik_features_per_version = Settings::Map{{"5.4", {}}};
  EXPECT_EQ(s.get_features_for_version_if_set("5.4"), Settings::List{});
  EXPECT_EQ(s.get_features_for_version_if_set("5.4 "), Settings::List{"common"});

  s.tarvik_tools = Settings::List{"t1"};
  s.tarvik_tools_per_version = Settings::Map{{"v5", {"t2", "t3"}}};
  EXPECT_EQ(s.get_tools_for_version_if_set("v5"), (Settings::List{"t2", "t3"}));
  EXPECT_EQ(s.get_tools_for_version_if_set("v6"), Settings::List{"t1"});
}

TEST_F(SettingsRecord, CopyIsDeep) {
  Settings a = Settings::defaults();
  a.tarvik_tools_per_version = Settings::Map{{"v", {"x"}}};
  Settings b = a;
  b.tarvik_tools_per_version->at("v").push_back("y");
  b.target->clear();
  EXPECT_EQ(a.tarvik_tools_per_version->at("v"), Settings::List{"x"});
  EXPECT_EQ(a.target, Settings::List{"all"});
}

TEST_F(SettingsRecord, DebugForm) {
  Settings s = Settings::defaults();
  s.repo_stub = "o\"w\\n\ner";
  s.tarvik_features_per_version = Settings::Map{{"5.4", {"f1"}}};
  std::string text = debug_form(s);
  EXPECT_EQ(text.rfind("Settings { path: Some(\"" + h + "/.ombrix\"), tarvik_path: None, vesk_tarvik_json_path: Some(\"" +
                           tools + "\"), ",
                       0),
            0u)
      << text;
  EXPECT_NE(text.find(", target: Some([\"all\"]), tarvik_versions: None, "), std::string::npos);
  EXPECT_NE(text.find(", non_interactive: Some(true), wizard_all_questions: Some(false), "), std::string::npos);
  EXPECT_NE(text.find(", tarvik_features_per_version: Some({\"5.4\": [\"f1\"]}), "), std::string::npos);
  EXPECT_NE(text.find(", repo_stub: Some(\"o\\\"w\\\\n\\ner\"), "), std::string::npos);
  EXPECT_TRUE(text.ends_with(", create_bat_activation_script: Some(false) }")) << text;
}

TEST_F(SettingsRecord, LogFormHidesUrlPasswordsButValuesKeepThem) {
  Settings s = Settings::defaults();
  s.pypi_mirror = "https://user:s3cret@index.example/simple";
  EXPECT_NE(debug_form(s).find("s3cret"), std::string::npos);
  EXPECT_EQ(log_form(s).find("s3cret"), std::string::npos);
  EXPECT_NE(log_form(s).find("https://user:***@index.example/simple"), std::string::npos);
  EXPECT_EQ(fmt::format("{}", s), log_form(s));
  EXPECT_NE(s.to_json().find("s3cret"), std::string::npos);
  EXPECT_NE(s.to_toml().find("s3cret"), std::string::npos);
}

TEST_F(SettingsRecord, JsonFormOfTheDefaults) {
  Settings s = Settings::defaults();
  std::string json = s.to_json();
  std::string code = endpoints().code_host_url;
  std::string expected = R"({"path":")" + h + R"(/.ombrix","tarvik_path":null,"vesk_tarvik_json_path":")" + tools +
                         R"(","tool_download_folder_name":")" + h + R"(/.ombrix/dist","tool_install_folder_name":")" +
                         tools +
                         R"(","target":["all"],"tarvik_versions":null,"tools_json_file":"tools/tools.json","config_file":null,)"
                         R"("config_file_save_path":"rux_config.toml","non_interactive":true,"wizard_all_questions":false,)"
                         R"("mirror":")" +
                         code + R"(","tarvik_mirror":")" + code + R"(","pypi_mirror":")" + endpoints().pypi_url +
                         R"(","recurse_submodules":true,"install_all_prerequisites":false,"tarvik_features":null,)"
                         R"("tarvik_features_per_version":null,"tarvik_tools":null,"tarvik_tools_per_version":null,)"
                         R"("repo_stub":null,"skip_prerequisites_check":false,"version_name":null,"cleanup":false,)"
                         R"("python_env_folder_name":"python","use_local_archive":null,"activation_script_path_override":")" +
                         tools + R"(","python_version_override":"python313","create_bat_activation_script":false})";
  EXPECT_EQ(json, expected);
}

TEST_F(SettingsRecord, JsonFormOfMapsAndBadPaths) {
  Settings s = Settings::defaults();
  s.tarvik_tools_per_version = Settings::Map{{"v5.4", {"a", "b"}}, {"master", {}}};
  auto parsed = nlohmann::json::parse(s.to_json());
  EXPECT_EQ(parsed["tarvik_tools_per_version"], nlohmann::json::parse(R"({"v5.4":["a","b"],"master":[]})"));

  s.use_local_archive = fs::path("/tmp/\xff.zst");
  try {
    (void)s.to_json();
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST(ConfigValueText, TextForms) {
  auto text = [](std::string t) { return ConfigValue{std::move(t)}; };
  EXPECT_EQ(text_form(text("abc")), "abc");
  EXPECT_EQ(text_form(text("")), "");
  EXPECT_EQ(text_form(ConfigValue{true}), "true");
  EXPECT_EQ(text_form(ConfigValue{false}), "false");
  EXPECT_EQ(text_form(ConfigValue{ConfigList{text("a"), text(""), text("b")}}), R"("a, , b, ")");
  EXPECT_EQ(text_form(ConfigValue{ConfigList{}}), R"("")");
  EXPECT_EQ(text_form(ConfigValue{ConfigList{text("q\"")}}), R"("q\", ")");
}

}  // namespace
}  // namespace rux
