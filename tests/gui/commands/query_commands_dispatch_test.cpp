// The settings, release, mirror and selection commands as the page calls
// them: by name through the real dispatcher and command table, with JSON
// arguments, against the loopback maker world.

#include <gtest/gtest.h>

#include "lib/network/endpoints.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::gui {
namespace {

using Answer = test::CommandAnswer;

// Leaving out args sends an empty object, which is how the tests make a call with its required
// arguments missing.
Answer ask(test::RecordingApp& app, const std::string& name, Json args = Json::object()) {
  return test::call_command(app, name, std::move(args));
}

// Points both the download server and the configured mirror at the loopback server. The order of
// the members matters: home comes before app, and saved takes its copy before the constructor body
// changes the endpoints. The destructor body runs before any member is destroyed, so the endpoints
// are restored while the server still exists.
struct World {
  test::HermeticHome home;
  test::MakerWorld world{{.framework = true}};
  Endpoints saved = endpoints();
  test::RecordingApp app;
  World() {
    Endpoints e = saved;
    e.download_server_url = world.base_url();
    set_endpoints_for_testing(e);
    // The lock is held by a temporary and released at the end of this statement, so the commands
    // can take it afterwards.
    app.state().settings.lock()->tarvik_mirror = world.base_url();
  }
  ~World() { set_endpoints_for_testing(saved); }
};

TEST(QueryCommandsByName, ReleasesAndTargets) {
  World w;
  Answer versions = ask(w.app, "get_tarvik_versions", {{"includeUnstable", false}});
  ASSERT_TRUE(versions.ok) << versions.value.dump();
  ASSERT_GE(versions.value.size(), 2u);
  EXPECT_EQ(versions.value[0].dump(),
            R"({"category":"stable","end_of_life":false,"has_targets":true,"latest":true,"name":"v5.4","old":false,)"
            R"("pre_release":false,"selected":false,"supported_targets":["vt32","vt32s3","vt32c3","vt32c6"]})");
  EXPECT_EQ(versions.value.back()["name"], "master");
  EXPECT_TRUE(versions.value.back()["is_master"].get<bool>());

  Answer missing = ask(w.app, "get_tarvik_versions");
  EXPECT_FALSE(missing.ok);
  // rfind with position 0 matches only at the start, so this compares the beginning of the message
  // and leaves the rest open.
  EXPECT_EQ(missing.value.get<std::string>().rfind("invalid args `includeUnstable` for command `get_tarvik_versions`", 0),
            0u)
      << missing.value;
  // A value of the wrong type is rejected just as a missing one is; "yes" is not converted to a
  // boolean.
  Answer wrong = ask(w.app, "get_tarvik_versions", {{"includeUnstable", "yes"}});
  EXPECT_FALSE(wrong.ok);

  ASSERT_TRUE(ask(w.app, "set_targets", {{"targets", {"vt32s3"}}}).ok);
  Answer targets = ask(w.app, "get_available_targets");
  ASSERT_TRUE(targets.ok);
  EXPECT_EQ(targets.value[4].dump(), R"({"name":"vt32s3","selected":true})");
  // Asked with vt32s3 selected and unstable releases included, so the beta now comes ahead of
  // v5.4, while master stays last.
  Answer filtered = ask(w.app, "get_tarvik_versions", {{"includeUnstable", true}});
  std::vector<std::string> names;
  for (const auto& v : filtered.value) names.push_back(v["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"v5.5-beta1", "v5.4", "v5.3", "master"}));
}

TEST(QueryCommandsByName, ToolsAndFeaturesPerVersion) {
  World w;
  // Has to come first: the two list commands below answer for the selected versions, with one
  // entry for each.
  EXPECT_TRUE(ask(w.app, "set_versions", {{"versions", {"v5.4"}}}).value.is_null());
  Answer tools = ask(w.app, "get_tools_list_all_versions");
  ASSERT_TRUE(tools.ok) << tools.value.dump();
  EXPECT_EQ(tools.value[0]["version"], "v5.4");
  Answer features = ask(w.app, "get_features_list_all_versions");
  ASSERT_TRUE(features.ok);
  EXPECT_EQ(features.value[0]["features"].size(), 3u);

  Answer set = ask(w.app, "set_selected_tools_per_version", {{"toolsMap", {{"v5.4", {"riscv32-vesk-elf-gdb"}}}}});
  EXPECT_TRUE(set.ok);
  EXPECT_TRUE(set.value.is_null());
  EXPECT_EQ(ask(w.app, "get_selected_tools_per_version").value.dump(), R"({"v5.4":["riscv32-vesk-elf-gdb"]})");
  // The features must be a list, so the bare string "docs" is rejected, and the empty map read
  // next shows that nothing of it was stored.
  EXPECT_FALSE(ask(w.app, "set_selected_features_per_version", {{"featuresMap", {{"v5.4", "docs"}}}}).ok);
  EXPECT_EQ(ask(w.app, "get_selected_features_per_version").value.dump(), "{}");

  // Json::array() is spelled out because empty braces would become null here. The empty selection
  // is accepted; it is the tools list that then fails.
  EXPECT_TRUE(ask(w.app, "set_versions", {{"versions", Json::array()}}).ok);
  Answer none = ask(w.app, "get_tools_list_all_versions");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "No VESK-TARVIK version specified");
}

TEST(QueryCommandsByName, SettingsFoldersAndMirrors) {
  World w;
  const std::string folder = (w.home / "inst").string();
  EXPECT_TRUE(ask(w.app, "set_installation_path", {{"path", folder}}).ok);
  EXPECT_EQ(ask(w.app, "get_installation_path").value, folder);
  EXPECT_EQ(ask(w.app, "get_settings").value["path"], folder);
  // The folder has not been created yet, which counts as true, and null is accepted for versions.
  EXPECT_EQ(ask(w.app, "is_path_empty_or_nonexistent_command", {{"path", folder}, {"versions", nullptr}}).value, true);
  // Creating v1 also creates its parent, so the folder now exists and holds the very version asked
  // about.
  std::filesystem::create_directories(w.home / "inst/v1");
  EXPECT_EQ(ask(w.app, "is_path_empty_or_nonexistent_command", {{"path", folder}, {"versions", {"v1"}}}).value, false);
  EXPECT_EQ(ask(w.app, "is_path_tarvik_directory", {{"path", folder}}).value, false);

  EXPECT_TRUE(ask(w.app, "set_pypi_mirror", {{"mirror", "https://index.example/simple"}}).ok);
  Answer urls = ask(w.app, "get_pypi_mirror_urls");
  EXPECT_EQ(urls.value["selected"], "https://index.example/simple");
  EXPECT_EQ(urls.value["mirrors"].size(), 5u);
  // The mirror argument is missing, so the call is rejected.
  EXPECT_FALSE(ask(w.app, "set_tools_mirror").ok);
  // Saved while the PyPI mirror is set, which the last lines of this test rely on.
  EXPECT_TRUE(ask(w.app, "save_config", {{"path", (w.home / "saved.toml").string()}}).value.is_null());
  EXPECT_TRUE(std::filesystem::exists(w.home / "saved.toml"));
  const auto empty = ask(w.app, "save_config", {{"path", ""}});  // names no file: no value, no rejection
  EXPECT_TRUE(empty.ok);
  EXPECT_TRUE(empty.value.is_null());
  // Clears the mirror in memory, so the value found at the end must come from the saved file. The
  // failed load in between does not prevent the later one from working.
  EXPECT_TRUE(ask(w.app, "reset_settings_to_default").ok);
  EXPECT_FALSE(ask(w.app, "load_settings", {{"path", (w.home / "missing.toml").string()}}).ok);
  EXPECT_TRUE(ask(w.app, "load_settings", {{"path", (w.home / "saved.toml").string()}}).ok);
  EXPECT_EQ(ask(w.app, "get_settings").value["pypi_mirror"], "https://index.example/simple");
}

}  // namespace
}  // namespace rux::gui
