// The window's settings, release and mirror commands on a recording
// application with a real shared state.

#include "gui/commands/settings.hpp"

#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/app_state.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/settings/settings.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::gui::commands::settings {
namespace {

namespace fs = std::filesystem;
using test::error_of;

const std::string kLockText = "Failed to obtain lock on AppState. Please retry the last action later.";
const std::string kBusyText = "Settings are currently locked. Try again later.";

/// The log lines sent to the window, as "level text".
std::vector<std::string> messages_of(const test::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& payload : app.json_payloads("log-message")) {
    out.push_back(payload["level"].get<std::string>() + " " + payload["message"].get<std::string>());
  }
  return out;
}

template <class T>
void poison(Guarded<T>& guarded) {
  try {
    auto lock = guarded.lock();
    throw std::runtime_error("a change failed half-way");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(guarded.is_poisoned());
}

/// Holds the shared settings on another thread until it goes out of scope,
/// so every call inside that scope finds them busy, however slow it is.
class SettingsHolder {
 public:
  explicit SettingsHolder(const test::RecordingApp& app) {
    std::promise<void> taken;
    auto ready = taken.get_future();
    thread_ = std::thread([&app, taken = std::move(taken), done = release_.get_future()]() mutable {
      auto lock = app.state().settings.lock();
      taken.set_value();
      done.wait();
    });
    ready.wait();
  }
  ~SettingsHolder() {
    release_.set_value();
    thread_.join();
  }

 private:
  std::promise<void> release_;
  std::thread thread_;
};

Settings shared(const test::RecordingApp& app) { return *app.state().settings.lock(); }

TEST(SettingsCommands, GetSettingsGivesTheRecordOrTheDefaultsWhenBusy) {
  test::HermeticHome home;
  test::RecordingApp app;
  set_targets(app.handle(), {});
  set_versions(app.handle(), {"v5.4", "master"});
  nlohmann::ordered_json json = get_settings(app.handle());
  ASSERT_EQ(json.size(), Settings::field_count);
  EXPECT_EQ(json.begin().key(), "path");
  EXPECT_EQ(json["target"], nlohmann::ordered_json::array());
  EXPECT_EQ(json["tarvik_versions"], nlohmann::ordered_json::array({"v5.4", "master"}));
  EXPECT_TRUE(json["tarvik_tools_per_version"].is_null());
  EXPECT_EQ(json.dump(), shared(app).to_json());

  SettingsHolder holder(app);
  EXPECT_EQ(get_settings(app.handle()).dump(), Settings::defaults().to_json());
}

TEST(SettingsCommands, SettersStoreTheValueAndConfirm) {
  test::HermeticHome home;
  test::RecordingApp app;
  set_versions(app.handle(), {"v5.4"});
  set_targets(app.handle(), {"vt32", "vt32c3"});
  EXPECT_EQ(shared(app).tarvik_versions, (std::vector<std::string>{"v5.4"}));
  EXPECT_EQ(shared(app).target, (std::vector<std::string>{"vt32", "vt32c3"}));
  EXPECT_EQ(messages_of(app),
            (std::vector<std::string>{"info VESK-TARVIK versions updated", "info Targets updated"}));

  test::LogCapture logs;
  set_versions(app.handle(), {"a\"b", "c"});
  EXPECT_TRUE(logs.contains(R"(Setting TARVIK versions: ["a\"b", "c"])", log::Level::Info));

  app.clear_events();
  poison(app.state().settings);
  EXPECT_EQ(error_of([&] { set_versions(app.handle(), {"v1"}); }), kLockText);
  EXPECT_EQ(error_of([&] { set_targets(app.handle(), {"v1"}); }), kLockText);
  EXPECT_EQ(error_of([&] { set_installation_path(app.handle(), "/x"); }), kLockText);
  EXPECT_EQ(error_of([&] { reset_settings_to_default(app.handle()); }), kLockText);
  EXPECT_EQ(error_of([&] { load_settings(app.handle(), "/nowhere.toml"); }), "Failed to update settings: " + kLockText);
  EXPECT_TRUE(logs.contains("Failed to update settings: " + kLockText, log::Level::Error));
  EXPECT_EQ(error_of([&] { save_config(app.handle(), (home / "saved.toml").string()); }),
            "Failed to save configuration: " + kLockText);
  EXPECT_FALSE(fs::exists(home / "saved.toml"));
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"error Failed to save configuration"});
}

TEST(SettingsCommands, InstallationPathIsStoredAbsolute) {
  test::HermeticHome home;
  test::RecordingApp app;
  Settings no_path = Settings::defaults();
  no_path.path.reset();
  *app.state().settings.lock() = no_path;
  EXPECT_EQ(get_installation_path(app.handle()), "");
  EXPECT_TRUE(app.events().empty());

  set_installation_path(app.handle(), "~/frameworks");
  EXPECT_EQ(get_installation_path(app.handle()), (home / "frameworks").string());
  set_installation_path(app.handle(), "a/./b/../c");
  EXPECT_EQ(get_installation_path(app.handle()), (fs::current_path() / "a/c").string());
  EXPECT_EQ(messages_of(app), (std::vector<std::string>{"info Installation path updated",
                                                         "info Installation path updated"}));

  app.clear_events();
  {
    SettingsHolder holder(app);
    EXPECT_EQ(get_installation_path(app.handle()), "");
  }
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"error " + kBusyText});
}

TEST(SettingsCommands, LoadSettingsReplacesTheRecordOrLeavesItWhole) {
  test::HermeticHome home;
  test::RecordingApp app;
  set_tools_mirror(app.handle(), "https://tools.example");
  set_targets(app.handle(), {"vt32"});
  app.clear_events();

  const std::string missing = (home / "missing.toml").string();
  Settings before = shared(app);
  std::string failure = error_of([&] { load_settings(app.handle(), missing); });
  EXPECT_NE(failure.find("No such file or directory"), std::string::npos) << failure;
  EXPECT_EQ(shared(app), before);
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"error Failed to load settings from file: " + missing});
  app.clear_events();

  EXPECT_NE(error_of([&] { load_settings(app.handle(), ""); }), "<no error>");
  EXPECT_EQ(shared(app), before);
  app.clear_events();

  test::write_file(home / "bad.toml", "tarvik_versions = [\n");
  EXPECT_NE(error_of([&] { load_settings(app.handle(), (home / "bad.toml").string()); }), "<no error>");
  EXPECT_EQ(shared(app), before);
  app.clear_events();

  const std::string file = (home / "only-versions.toml").string();
  test::write_file(file, "tarvik_versions = [\"v5.3\"]\n");
  load_settings(app.handle(), file);
  Settings after = shared(app);
  EXPECT_EQ(after.tarvik_versions, (std::vector<std::string>{"v5.3"}));
  EXPECT_EQ(after.mirror, Settings::defaults().mirror);
  EXPECT_EQ(after.target, Settings::defaults().target);
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"info Settings loaded from " + file});
}

TEST(SettingsCommands, SaveConfigWritesACopyAndAFailedWriteIsAnError) {
  test::HermeticHome home;
  test::RecordingApp app;
  set_versions(app.handle(), {"v5.4"});
  fs::create_directories(home / "configs");
  const Settings before = shared(app);
  app.clear_events();

  save_config(app.handle(), (home / "configs").string());
  Settings saved;
  saved.load((home / "configs/rux_config.toml").string());
  EXPECT_EQ(saved.tarvik_versions, (std::vector<std::string>{"v5.4"}));
  EXPECT_EQ(saved.config_file_save_path, home / "configs");
  EXPECT_EQ(shared(app), before);
  EXPECT_TRUE(app.events().empty());

  // A parent that is a file: nothing can be written there.
  test::write_file(home / "plain", "");
  test::LogCapture logs;
  EXPECT_EQ(test::error_of([&] { save_config(app.handle(), (home / "plain/settings.toml").string()); }),
            "Failed to save configuration: Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(home / "plain/settings.toml"));
  EXPECT_TRUE(app.events().empty()) << "the rejection alone reports it";
  bool logged = false;
  for (const auto& line : logs.messages(log::Level::Error)) logged |= line.rfind("Failed to save config: ", 0) == 0;
  EXPECT_TRUE(logged);

  // A link to a file of the user's that is no settings file: left as it is.
  const test::UserFile notes(home / "notes.txt", "my notes\n", 0600);
  fs::create_symlink(notes.path(), home / "linked.toml");
  EXPECT_EQ(test::error_of([&] { save_config(app.handle(), (home / "linked.toml").string()); }),
            "Failed to save configuration: " + (home / "linked.toml").string() + " is a link to " +
                notes.path().string() +
                ", which is not a settings file (TOML parse error at line 1, column 4): it is left as it is");
  EXPECT_TRUE(notes.unchanged()) << notes.now();
}

TEST(SettingsCommands, SaveConfigWithAnEmptyPathWritesAndReportsNothing) {
  test::HermeticHome home;
  test::RecordingApp app;
  set_versions(app.handle(), {"v5.4"});
  const Settings before = shared(app);
  app.clear_events();
  const fs::path work = home / "work";
  fs::create_directories(work);
  const fs::path saved_cwd = fs::current_path();
  fs::current_path(work);
  test::LogCapture logs;
  std::string error;
  try {
    save_config(app.handle(), "");
  } catch (const Error& e) {
    error = e.what();
  }
  fs::current_path(saved_cwd);
  EXPECT_EQ(error, "");
  EXPECT_TRUE(app.events().empty());
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
  EXPECT_TRUE(fs::is_empty(work));
  EXPECT_EQ(shared(app), before);
}

TEST(SettingsCommands, ResetGivesTheDefaultsAndKeepsTheCaches) {
  test::HermeticHome home;
  test::RecordingApp app;
  set_pypi_mirror(app.handle(), "https://index.example/simple");
  set_tools_mirror_latency_entries(app.handle(), {{"https://a", 5}});
  app.clear_events();
  test::LogCapture logs;
  reset_settings_to_default(app.handle());
  EXPECT_EQ(shared(app), Settings::defaults());
  EXPECT_TRUE(logs.contains("Settings reset to default values", log::Level::Info));
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(gui::get_tools_mirror_latency_entries(app.handle())->size(), 1u);
}

TEST(SettingsCommands, FolderChecks) {
  test::HermeticHome home;
  test::RecordingApp app;
  const fs::path checkout = home / "checkout";
  test::write_file(checkout / "tools/tools.json", R"({"tools": [], "version": 2})");
  test::write_file(home / "broken/tools/tools.json", "{");
  EXPECT_TRUE(is_path_tarvik_directory(app.handle(), checkout.string()));
  EXPECT_FALSE(is_path_tarvik_directory(app.handle(), (home / "broken").string()));
  EXPECT_FALSE(is_path_tarvik_directory(app.handle(), (home / "none").string()));

  fs::create_directories(home / "inst/v5.4");
  test::write_file(home / "file", "");
  using Versions = std::optional<std::vector<std::string>>;
  struct Case {
    fs::path path;
    Versions versions;
    std::optional<std::vector<std::string>> settings_versions;
    bool expected;
    bool no_versions_message;
  };
  const std::vector<Case> cases = {
      {home / "new", std::nullopt, std::nullopt, true, true},
      {home / "new", Versions{std::vector<std::string>{}}, std::nullopt, true, false},
      {home / "inst", Versions{std::vector<std::string>{}}, std::nullopt, true, false},
      {home / "inst", Versions{{"v5.3", "v5.4"}}, std::nullopt, false, false},
      {home / "inst", Versions{{"v5.3"}}, std::vector<std::string>{"v5.4"}, true, false},
      {home / "inst", std::nullopt, std::vector<std::string>{"v5.4"}, false, false},
      {home / "file", Versions{std::vector<std::string>{}}, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    app.state().settings.lock()->tarvik_versions = c.settings_versions;
    app.clear_events();
    EXPECT_EQ(is_path_empty_or_nonexistent_command(app.handle(), c.path.string(), c.versions), c.expected) << c.path;
    std::vector<std::string> want;
    if (c.no_versions_message) {
      want.push_back("error No TARVIK versions selected. Please select at least one version to continue.");
    }
    EXPECT_EQ(messages_of(app), want) << c.path;
  }
  SettingsHolder holder(app);
  EXPECT_FALSE(is_path_empty_or_nonexistent_command(app.handle(), (home / "new").string(), Versions{std::vector<std::string>{}}));
}

// --- releases and targets ------------------------------------------------------------

tarvik_versions::Version release(std::string name, bool pre_release, std::vector<std::string> targets,
                                 bool old = false, bool end_of_life = false) {
  return {std::move(name), pre_release, old, end_of_life, !targets.empty(), std::move(targets)};
}

/// "name:latest:category:selected" per entry.
std::vector<std::string> summary(const nlohmann::ordered_json& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(fmt::format("{}:{}:{}:{}", e["name"].get<std::string>(), e["latest"].get<bool>() ? "latest" : "-",
                              e["category"].get<std::string>(), e["selected"].get<bool>() ? "selected" : "-"));
  }
  return out;
}

TEST(ReleaseEntries, FilteredMarkedAndEndedByTheDevelopmentVersion) {
  tarvik_versions::Releases releases;
  // The list's own "master" entry (first, where it would take "latest") is
  // left to the development entry.
  releases.VERSIONS = {release("master", false, {"vt32"}),
                       release("latest", false, {"vt32"}),       release("v6.0-beta", true, {"vt32"}),
                       release("v5.4", false, {"VT32", "vt32c3"}), release("v5.3", false, {"vt32s3"}),
                       release("v4.4", false, {"vt32"}, true),   release("v4.1", false, {"vt32"}, false, true),
                       release("bare", false, {})};
  struct Case {
    std::vector<std::string> targets;
    bool unstable;
    std::vector<std::string> expected;
  };
  const std::string master = "master:-:development:selected";
  const std::vector<Case> cases = {
      {{}, false, {"v5.4:latest:stable:selected", "v5.3:-:stable:-", "v4.4:-:stable:-", "bare:-:stable:-", master}},
      {{"all"}, true,
       {"v6.0-beta:-:pre_release:-", "v5.4:latest:stable:selected", "v5.3:-:stable:-", "v4.4:-:stable:-",
        "bare:-:stable:-", master}},
      {{"vt32"}, false, {"v5.4:latest:stable:selected", "v4.4:-:stable:-", master}},
      {{"vt32s3"}, true, {"v5.3:latest:stable:-", master}},
      {{"VT32"}, false, {master}},  // the settings' targets are compared as they are
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary(version_entries(releases, {"v5.4", "master"}, c.targets, c.unstable)), c.expected)
        << fmt::format("{}", fmt::join(c.targets, ","));
  }
  nlohmann::ordered_json entries = version_entries(releases, {}, {}, false);
  EXPECT_EQ(entries[0].dump(),
            R"({"category":"stable","end_of_life":false,"has_targets":true,"latest":true,"name":"v5.4",)"
            R"("old":false,"pre_release":false,"selected":false,"supported_targets":["VT32","vt32c3"]})");
  EXPECT_EQ(entries.back().dump(),
            R"({"category":"development","end_of_life":false,"has_targets":true,"is_master":true,"latest":false,)"
            R"("name":"master","old":false,"pre_release":false,"selected":false,"supported_targets":["all"]})");
}

/// A maker world serving the fixture releases list as the maker's download server.
struct ReleasesWorld {
  test::MakerWorld world{{.framework = true}};
  Endpoints saved = endpoints();
  ReleasesWorld() {
    Endpoints e = saved;
    e.download_server_url = world.base_url();
    set_endpoints_for_testing(e);
  }
  ~ReleasesWorld() { set_endpoints_for_testing(saved); }
};

TEST(ReleaseCommands, VersionsAndTargetsOfTheFetchedReleasesList) {
  test::HermeticHome home;
  ReleasesWorld releases;
  test::RecordingApp app;
  set_versions(app.handle(), {"v5.3"});
  set_targets(app.handle(), {"vt32c3", "all"});
  app.clear_events();

  EXPECT_EQ(summary(get_tarvik_versions(app.handle(), false)),
            (std::vector<std::string>{"v5.4:latest:stable:-", "v5.3:-:stable:selected", "v4.4:-:stable:-",
                                      "master:-:development:-"}));
  EXPECT_EQ(summary(get_tarvik_versions(app.handle(), true))[0], "v5.5-beta1:-:pre_release:-");
  EXPECT_EQ(get_available_targets(app.handle()).dump(),
            R"([{"name":"vt32","selected":false},{"name":"vt32c3","selected":true},{"name":"vt32c6","selected":false},)"
            R"({"name":"vt32h2","selected":false},{"name":"vt32s3","selected":false}])");
  EXPECT_EQ(releases.world.requests_to("/dl/vesk-tarvik/tarvik_versions.json").size(), 3u);
  EXPECT_TRUE(app.events().empty());

  SettingsHolder holder(app);
  EXPECT_EQ(get_tarvik_versions(app.handle(), false), nlohmann::ordered_json::array());
  EXPECT_EQ(get_available_targets(app.handle()), nlohmann::ordered_json::array());
  EXPECT_EQ(messages_of(app), (std::vector<std::string>{"error " + kBusyText, "error " + kBusyText}));
}

// --- mirrors -----------------------------------------------------------------------------

TEST(MirrorList, ACustomSelectionComesFirst) {
  const std::vector<std::string> candidates = {"https://a", "https://b/simple"};
  EXPECT_EQ(mirror_list(candidates, "https://a", false), candidates);
  EXPECT_EQ(mirror_list(candidates, "https://b/simple/", false),
            (std::vector<std::string>{"https://b/simple/", "https://a", "https://b/simple"}));
  EXPECT_EQ(mirror_list(candidates, "", false), candidates);
  EXPECT_EQ(mirror_list(candidates, "", true), (std::vector<std::string>{"", "https://a", "https://b/simple"}));
}

TEST(MirrorCommands, ListsShowTheCandidatesAndTheChoice) {
  test::HermeticHome home;
  test::RecordingApp app;
  auto candidates = mirror_latency::tarvik_mirror_candidates();
  EXPECT_EQ(get_tarvik_mirror_urls(app.handle()).dump(),
            nlohmann::ordered_json({{"mirrors", candidates}, {"selected", candidates[0]}}).dump());

  set_pypi_mirror(app.handle(), "https://index.example/simple");
  auto pypi = get_pypi_mirror_urls(app.handle());
  ASSERT_EQ(pypi["mirrors"].size(), 5u);
  EXPECT_EQ(pypi["mirrors"][0], "https://index.example/simple");
  EXPECT_EQ(pypi["selected"], "https://index.example/simple");

  set_tools_mirror(app.handle(), "");
  EXPECT_EQ(get_tools_mirror_urls(app.handle()).dump(),
            nlohmann::ordered_json({{"mirrors", mirror_latency::tools_mirror_candidates()}, {"selected", ""}}).dump());
  EXPECT_EQ(shared(app).mirror, "");
  EXPECT_EQ(messages_of(app), (std::vector<std::string>{"info PyPI mirror updated", "info Tools mirror updated"}));

  app.clear_events();
  {
    SettingsHolder holder(app);
    EXPECT_EQ(get_tools_mirror_urls(app.handle()).dump(), R"({"mirrors":[],"selected":""})");
  }
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"error " + kBusyText});
}

TEST(MirrorCommands, SettersLogWithoutPasswordsAndKeepTheRealValue) {
  test::HermeticHome home;
  test::RecordingApp app;
  test::LogCapture logs;
  set_tarvik_mirror(app.handle(), "https://me:s3cret@git.example/group");
  EXPECT_EQ(shared(app).tarvik_mirror, "https://me:s3cret@git.example/group");
  EXPECT_TRUE(logs.contains("Setting TARVIK mirror: https://me:***@git.example/group", log::Level::Info));
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("s3cret"), std::string::npos) << record.message;
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"info VESK-TARVIK mirror updated"});
  poison(app.state().settings);
  app.clear_events();
  EXPECT_EQ(error_of([&] { set_pypi_mirror(app.handle(), "x"); }), kLockText);
  EXPECT_TRUE(app.events().empty());
}

TEST(MirrorCommands, MeasurementsAreOrderedAndCached) {
  test::HermeticHome home;
  test::MakerWorld fast;
  test::MakerWorld slow;
  fast.put_file("index.html", "fast");
  slow.put_file("index.html", "slow");
  // Half the measurement's 3 s limit: far more than a busy machine's delay
  // in answering the fast one, and as far below the limit.
  slow.add_rule({{"path", "/"}, {"delay", 1.5}});
  const Endpoints saved = endpoints();
  Endpoints e = saved;
  e.download_server_url = slow.base_url();
  e.download_server_cn_url = fast.base_url();
  set_endpoints_for_testing(e);

  test::RecordingApp app;
  set_tools_mirror(app.handle(), "");
  nlohmann::ordered_json result = settings::get_tools_mirror_latency_entries(app.handle());
  ASSERT_EQ(result["entries"].size(), 4u);
  std::vector<std::string> urls;
  for (const auto& entry : result["entries"]) urls.push_back(entry["url"]);
  EXPECT_EQ(urls, (std::vector<std::string>{fast.url("/github_assets"), slow.url("/github_assets"), "",
                                            e.code_host_url}));
  EXPECT_TRUE(result["entries"][0]["latency"].is_number());
  EXPECT_LT(result["entries"][0]["latency"].get<int>(), result["entries"][1]["latency"].get<int>());
  EXPECT_TRUE(result["entries"][2]["latency"].is_null());
  EXPECT_EQ(result["entries"][0].begin().key(), "latency");
  auto cached = gui::get_tools_mirror_latency_entries(app.handle());
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->size(), 4u);
  EXPECT_EQ((*cached)[0].url, fast.url("/github_assets"));

  // Every call measures again, and a cache that cannot be written is reported.
  fast.clear_requests();
  poison(app.state().tools_mirror_latency_entries);
  app.clear_events();
  EXPECT_EQ(settings::get_tools_mirror_latency_entries(app.handle())["entries"].size(), 4u);
  EXPECT_FALSE(fast.requests().empty());
  EXPECT_EQ(messages_of(app), std::vector<std::string>{"error Lock error"});
  set_endpoints_for_testing(saved);

  {
    SettingsHolder holder(app);
    EXPECT_EQ(settings::get_pypi_mirror_latency_entries(app.handle()).dump(), R"({"entries":[]})");
  }
  // Nothing answers: every entry unmeasured, in candidate order.
  nlohmann::ordered_json none = settings::get_pypi_mirror_latency_entries(app.handle());
  ASSERT_EQ(none["entries"].size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(none["entries"][i]["url"], mirror_latency::pypi_mirror_candidates()[i]);
    EXPECT_TRUE(none["entries"][i]["latency"].is_null());
  }
}

}  // namespace
}  // namespace rux::gui::commands::settings
