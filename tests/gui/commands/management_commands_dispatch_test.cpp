// The prerequisites, Python, application-store, utility and installation
// management commands as the page calls them: by name through the real
// dispatcher and command table, with JSON arguments. Each call must reach its
// command (a file written, a stand-in program's argument vector, a registry
// record changed), and arguments of the wrong shape are rejected before
// anything runs.

#include <sys/utsname.h>

#include <gtest/gtest.h>

#include "gui/commands/utils_commands.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/base/messages.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "rux/build_config.hpp"
#include "support/debian_machine.hpp"
#include "support/fake_programs.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/rux_made.hpp"
#include "support/test_env.hpp"

namespace rux::gui {
namespace {

namespace fs = std::filesystem;
using test::CommandAnswer;
using test::read_file;
using test::write_file;
using Argv = std::vector<std::string>;

// The default is an empty object rather than null, so commands without parameters still receive
// named arguments, just none of them.
CommandAnswer call(test::RecordingApp& app, const std::string& name, Json args = Json::object()) {
  return test::call_command(app, name, std::move(args));
}

/// Installations recorded in the default registry of a temporary HOME, each
/// a framework checkout of its own with an activation script.
struct Registry {
  // Must stay the first member: members are initialised in declaration order, and both paths below
  // are built from this temporary home.
  test::HermeticHome home;
  fs::path tools = home / ".ombrix/tools";
  fs::path file = tools / "rux_tarvik.json";

  // Creates the files of one installation on disk but records nothing. The returned record has to
  // be passed to write() before a command can find the installation.
  TarvikInstallation install(const std::string& id, const std::string& name) {
    // As rux installs it: the folders carry its marks, the script reads as its own.
    fs::path framework = home / "installs" / name / "vesk-tarvik";
    test::mark_made_folder(framework.parent_path());
    write_file(framework / "README", "framework");
    write_file(framework / "tools/tools.json", R"({"version": 2, "tools": []})");
    test::mark_checkout(framework);
    fs::path script = tools / ("activate_tarvik_" + name + ".sh");
    test::write_rux_script(script, "export X=1\n");
    // The values are positional: activation script, id, tools path, name, checkout path, Python.
    // They are all strings, so swapping two would still compile and show up as a wrong field in
    // the listing. The Python path is recorded without a file being created there.
    return {script.string(), id, tools.string(), name, framework.string(), (tools / "python/bin/python").string()};
  }
  // Starts from a fresh config, so the given records are the whole list and not an addition to
  // earlier ones.
  void write(const std::vector<TarvikInstallation>& records) {
    TarvikConfig config;
    config.git_path = "/usr/bin/git";
    config.tarvik_installed = records;
    config.to_file(file, true, false);
  }
  // Reads the registry file again on every call, so a test sees what a command really saved. Names
  // come back in recorded order, which the tests compare as well.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& r : TarvikConfig::from_file(file).tarvik_installed) out.push_back(r.name);
    return out;
  }
};

// Builds the complete rejection text. For key "path", command "show_in_folder" and detail "invalid
// type: integer `5`, expected a string" it gives "invalid args `path` for command
// `show_in_folder`: invalid type: integer `5`, expected a string".
std::string rejection(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}
// An absent key is named twice in the message, as is the command: once in the common frame and
// once in the detail.
std::string missing(const std::string& key, const std::string& command) {
  return rejection(key, command, "command " + command + " missing required key " + key);
}

TEST(ManagementCommandsByName, ArgumentsOfTheWrongShapeAreRejectedBeforeAnythingRuns) {
  Registry reg;
  // One real record gives the rename and remove cases something to damage, so an unchanged
  // registry afterwards means something.
  reg.write({reg.install("id-a", "alpha")});
  test::FakePrograms fake;
  for (const char* program : {"xdg-open", "dbus-send", "gnome-terminal", "sudo", "python3"}) fake.add(program);
  test::RecordingApp app;
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  // Keys must match exactly: "path" does not serve for "scriptPath", nor "name" for "id". In the
  // rename case {"b"} is a one-element JSON array, hence "sequence" in the error. The last case
  // passes a bare array as the whole arguments; it has no named keys, so it is reported as a
  // missing "id" and not taken by position.
  const std::vector<Case> cases = {
      {"save_app_settings",
       {{"firstRun", true}, {"skipWelcome", false}},
       missing("usageStatistics", "save_app_settings")},
      {"save_app_settings",
       {{"firstRun", "yes"}, {"skipWelcome", false}, {"usageStatistics", true}},
       rejection("firstRun", "save_app_settings", R"(invalid type: string "yes", expected a boolean)")},
      {"set_locale", Json::object(), missing("locale", "set_locale")},
      {"show_in_folder",
       {{"path", 5}},
       rejection("path", "show_in_folder", "invalid type: integer `5`, expected a string")},
      {"open_terminal_with_script", {{"path", "/tmp/a.sh"}}, missing("scriptPath", "open_terminal_with_script")},
      {"track_event_command", {{"additionalData", {{"a", 1}}}}, missing("name", "track_event_command")},
      {"fetch_json_from_url",
       {{"url", nullptr}},
       rejection("url", "fetch_json_from_url", "invalid type: null, expected a string")},
      {"python_sanity_check",
       {{"python", true}},
       rejection("python", "python_sanity_check", "invalid type: boolean `true`, expected a string")},
      {"rename_installation",
       {{"id", "id-a"}, {"newName", {"b"}}},
       rejection("newName", "rename_installation", "invalid type: sequence, expected a string")},
      {"remove_installation", {{"name", "alpha"}}, missing("id", "remove_installation")},
      {"remove_installation", Json::array({"alpha"}), missing("id", "remove_installation")},
  };
  for (const auto& c : cases) {
    CommandAnswer answer = call(app, c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    // The error travels as a plain JSON string, so the whole text is compared, not a part of it.
    EXPECT_EQ(answer.value, Json(c.error)) << c.args.dump();
  }
  // From here on the side effects are checked: no settings file, the same registry, no program
  // started, the same locale and no event sent to the page.
  EXPECT_FALSE(fs::exists(reg.home / ".config/rux/rux.json"));
  EXPECT_EQ(reg.names(), Argv{"alpha"});
  for (const char* program : {"xdg-open", "dbus-send", "gnome-terminal", "sudo", "python3"}) {
    EXPECT_TRUE(fake.calls(program).empty()) << program;
  }
  EXPECT_EQ(messages::current_locale(), "en");
  EXPECT_TRUE(app.events().empty());
}

TEST(ManagementCommandsByName, TheApplicationStoreLivesInTheConfigurationFolderAndGatesUsageEvents) {
  test::HermeticHome home;
  test::TempDir config;
  // Points the configuration folder away from HOME, so the test can tell which of the two places
  // the store uses.
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  test::MakerWorld world;
  world.set_rules(nlohmann::json::array({{{"path", "/v2/track"}, {"status", 200}, {"body", "{}"}}}));
  // A copy, not a reference: the endpoints are shared by the whole process and have to be put back
  // once the events have been sent.
  const Endpoints saved = endpoints();
  Endpoints e = saved;
  e.telemetry_connection_string = "InstrumentationKey=k;IngestionEndpoint=" + world.base_url();
  set_endpoints_for_testing(e);
  test::RecordingApp app;
  const fs::path store = config / "rux/rux.json";

  // No store file exists yet, so these are the defaults. Usage statistics start as false, which is
  // what the next call depends on.
  EXPECT_EQ(call(app, "get_app_settings").value.dump(),
            R"({"first_run":true,"skip_welcome":false,"usage_statistics":false})");
  // A blocked event still answers null like a sent one, so the page cannot tell the difference;
  // the server's request list is what shows it.
  EXPECT_TRUE(call(app, "track_event_command", {{"name", "opened"}}).value.is_null());
  EXPECT_TRUE(world.requests_to("/v2/track").empty()) << "usage statistics are not allowed yet";

  // Arguments use camel case (firstRun) while the store and the answer of get_app_settings use
  // snake case (first_run).
  CommandAnswer saved_answer =
      call(app, "save_app_settings", {{"firstRun", false}, {"skipWelcome", true}, {"usageStatistics", true}});
  EXPECT_TRUE(saved_answer.ok);
  EXPECT_TRUE(saved_answer.value.is_null());
  // Both sides are parsed, so spacing and key order in the file do not matter, unlike the dump()
  // comparisons of answers.
  EXPECT_EQ(nlohmann::json::parse(read_file(store)),
            nlohmann::json::parse(R"({"first_run":false,"skip_welcome":true,"usage_statistics":true})"));
  EXPECT_FALSE(fs::exists(home / ".config/rux/rux.json"));
  EXPECT_EQ(call(app, "get_app_settings").value.dump(),
            R"({"first_run":false,"skip_welcome":true,"usage_statistics":true})");

  // The same app now sends, so the saved permission takes effect without a restart.
  EXPECT_TRUE(call(app, "track_event_command", {{"name", "clicked"}, {"additionalData", {{"step", 3}}}}).ok);
  EXPECT_TRUE(call(app, "track_event_command", {{"name", "bare"}, {"additionalData", nullptr}}).ok);
  // There is no waiting here: the test relies on both posts having reached the server by the time
  // the commands answer.
  auto posts = world.requests_to("/v2/track");
  // Restored before the ASSERT below, because a failing ASSERT leaves the function at once and
  // later tests would keep the address of a server that is gone.
  set_endpoints_for_testing(saved);
  ASSERT_EQ(posts.size(), 2u);
  auto first = nlohmann::json::parse(posts[0].body)["data"]["baseData"]["properties"];
  EXPECT_EQ(first["event_name"], "clicked");
  // The additional data is sent as a string holding JSON text, not as a nested object. A null
  // therefore arrives as the four-letter text "null".
  EXPECT_EQ(first["additional_data"], R"({"step":3})");
  EXPECT_EQ(nlohmann::json::parse(posts[1].body)["data"]["baseData"]["properties"]["additional_data"], "null");
}

TEST(ManagementCommandsByName, UtilitiesAnswerWhatTheirCommandsGive) {
  test::HermeticHome home;
  test::RecordingApp app;
  // Doubled braces are literal braces to fmt, and the single pair takes the version.
  EXPECT_EQ(call(app, "get_app_info").value.dump(), fmt::format(R"({{"version":"{}"}})", build_config::version));
  struct utsname names {};
  // The expected value comes from the running kernel, so the test holds on any processor type.
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(call(app, "get_system_arch").value, names.machine);
  CommandAnswer drivers = call(app, "install_drivers");
  EXPECT_FALSE(drivers.ok);
  EXPECT_EQ(drivers.value, "Driver installation is only supported on Windows.");

  EXPECT_TRUE(call(app, "set_locale", {{"locale", "cn"}}).value.is_null());
  EXPECT_EQ(messages::current_locale(), "cn");
  // The locale is process-wide state. Setting it back matters to other tests, such as the one
  // above that expects "en".
  EXPECT_TRUE(call(app, "set_locale", {{"locale", "en"}}).ok);
  EXPECT_EQ(messages::current_locale(), "en");

  CommandAnswer logs = call(app, "get_logs_folder");
  ASSERT_TRUE(logs.value.is_string());
  EXPECT_TRUE(logs.value.get<std::string>().starts_with(home.home().string())) << logs.value;

  // The folder of the running test program. The expectation is scanned from the same folder, so
  // its contents do not matter.
  const fs::path beside = fs::read_symlink("/proc/self/exe").parent_path();
  CommandAnswer archives = call(app, "scan_for_archives");
  ASSERT_TRUE(archives.ok);
  EXPECT_EQ(archives.value, Json(commands::utils_commands::scan_folder_for_archives(beside)));

  test::MakerWorld world;
  world.set_rules(nlohmann::json::array({
      {{"path", "/doc.json"}, {"status", 200}, {"body", R"({"z":1,"a":[true,null]})"}},
      {{"path", "/page"}, {"status", 200}, {"body", "<html>hi</html>"}, {"content_type", "text/html"}},
  }));
  CommandAnswer doc = call(app, "fetch_json_from_url", {{"url", world.base_url() + "/doc.json"}});
  ASSERT_TRUE(doc.ok) << doc.value;
  // The key "z" stays ahead of "a": the document keeps its own order instead of being sorted.
  EXPECT_EQ(doc.value.dump(), R"({"z":1,"a":[true,null]})");
  CommandAnswer page = call(app, "fetch_json_from_url", {{"url", world.base_url() + "/page"}});
  EXPECT_FALSE(page.ok);
  EXPECT_EQ(page.value, "expected value at line 1 column 1");
  CommandAnswer other_scheme = call(app, "fetch_json_from_url", {{"url", "file:///etc/passwd"}});
  EXPECT_FALSE(other_scheme.ok);
  // Besides refusing the scheme, the error text must not carry any of the local file's contents.
  EXPECT_EQ(other_scheme.value.get<std::string>().find("root:"), std::string::npos);
}

TEST(ManagementCommandsByName, FileManagerAndTerminalGetTheirExactArgumentVectors) {
  test::HermeticHome home;
  test::RecordingApp app;
  test::FakePrograms fake;
  fake.add("xdg-open");
  fake.add("gnome-terminal");
  // A space, both kinds of quote, a command substitution, a comma and a hash: characters that
  // break a path if it is pasted into a shell line or a URI without quoting.
  const fs::path odd = home / "a b'c\"$(touch x),e#f";
  fs::create_directories(odd);

  CommandAnswer shown = call(app, "show_in_folder", {{"path", odd.string()}});
  EXPECT_TRUE(shown.ok);
  EXPECT_TRUE(shown.value.is_null());
  // The program may still be starting when the command answers, so its recorded call has to be
  // waited for before it is read.
  ASSERT_TRUE(fake.wait_for_calls("xdg-open", 1));
  EXPECT_EQ(fake.calls("xdg-open"), std::vector<Argv>{{odd.string()}});

  const std::string script = (odd / "activate it.sh").string();
  CommandAnswer opened = call(app, "open_terminal_with_script", {{"scriptPath", script}});
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.value, true);
  ASSERT_TRUE(fake.wait_for_calls("gnome-terminal", 1));
  // The shell text must arrive as one argument after -c. It comes from the same function the
  // program exports, so this fixes the vector around the text rather than the quoting within it.
  const Argv expected = {"--", "bash", "-c", commands::utils_commands::terminal_command_text(script)};
  EXPECT_EQ(fake.calls("gnome-terminal"), std::vector<Argv>{expected});

  // With the terminal gone the same call is rejected with a text; it does not answer false.
  fake.remove("gnome-terminal");
  CommandAnswer none = call(app, "open_terminal_with_script", {{"scriptPath", script}});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.value, "No supported terminal found");
  EXPECT_FALSE(fs::exists(home / "x"));
}

using Machine = test::DebianMachine;

TEST(ManagementCommandsByName, PrerequisitesAreCheckedAndInstalledThroughThePackageManager) {
  Machine m;
  EXPECT_EQ(call(m.app, "check_prequisites").value, Json({"dfu-util", "libffi-dev", "libusb-1.0-0"}));
  EXPECT_EQ(
      call(m.app, "check_prerequisites_detailed").value.dump(),
      R"({"all_ok":false,"can_verify":true,"missing":["dfu-util","libffi-dev","libusb-1.0-0"],"shell_failed":false})");
  // Checking alone must not ask for administrator rights.
  EXPECT_TRUE(m.fake.calls("sudo").empty());

  CommandAnswer started = call(m.app, "install_prerequisites");
  EXPECT_TRUE(started.ok);
  EXPECT_EQ(started.value, true);
  // Read without waiting, so the completion event must have been sent by the time the command
  // answers.
  EXPECT_EQ(m.app.payloads("prerequisites-install-complete"), Argv{R"({"success":true})"});
  // One apt call per package, in the order the check reported them, rather than a single call with
  // three names.
  EXPECT_EQ(m.fake.calls("sudo"), (std::vector<Argv>{{"apt", "install", "-y", "dfu-util"},
                                                     {"apt", "install", "-y", "libffi-dev"},
                                                     {"apt", "install", "-y", "libusb-1.0-0"}}));
}

TEST(ManagementCommandsByName, PythonIsCheckedAndInstalledAndAFailedInstallAnswersFalse) {
  Machine m;
  // Answers --version and prints nothing for other arguments, still exiting with 0.
  m.fake.add("python3", "case \"$1\" in --version) echo 'Python 3.11.4';; esac\n");
  // Null is accepted here and selects python3 from the path, whereas a boolean is rejected as the
  // wrong type.
  CommandAnswer chosen = call(m.app, "python_sanity_check", {{"python", nullptr}});
  ASSERT_TRUE(chosen.ok);
  ASSERT_EQ(chosen.value.size(), 6u) << chosen.value;
  const nlohmann::ordered_json version_item = {
      {"display_name", messages::lookup_message("python.sanitycheck.check.version")},
      {"passed", true},
      {"hint", nullptr}};
  EXPECT_EQ(chosen.value[0].dump(), version_item.dump());
  ASSERT_FALSE(m.fake.calls("python3").empty());
  EXPECT_EQ(m.fake.calls("python3").front(), Argv{"--version"});

  CommandAnswer absent = call(m.app, "python_sanity_check", {{"python", (m.home / "no-python").string()}});
  // An interpreter that does not exist gives a single failed item instead of the six checks.
  ASSERT_EQ(absent.value.size(), 1u) << absent.value;
  EXPECT_EQ(absent.value[0]["passed"], false);

  CommandAnswer installed = call(m.app, "python_install");
  EXPECT_TRUE(installed.ok);
  EXPECT_EQ(installed.value, true);
  EXPECT_EQ(m.fake.calls("sudo"), (std::vector<Argv>{{"apt", "install", "-y", "python313"}}));

  m.fake.add("sudo", "echo denied >&2; exit 1");
  // Drops the events of the successful install, so the count below covers the refused one alone.
  m.app.clear_events();
  CommandAnswer refused = call(m.app, "python_install");
  EXPECT_TRUE(refused.ok) << "a failure is an answer, not a rejection";
  EXPECT_EQ(refused.value, false);
  auto lines = m.app.json_payloads("log-message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
}

TEST(ManagementCommandsByName, RecordedInstallationsAreListedRenamedAndRemoved) {
  Registry reg;
  auto a = reg.install("id-a", "alpha");
  auto b = reg.install("id-b", "beta");
  auto c = reg.install("id-c", "gamma");
  reg.write({a, b, c});
  test::RecordingApp app;

  CommandAnswer listed = call(app, "get_installed_versions");
  ASSERT_EQ(listed.value.size(), 3u);
  // Compared as text from an ordered object, so the key order is part of what is checked, along
  // with the page's names for the fields.
  EXPECT_EQ(listed.value[0].dump(), nlohmann::ordered_json({{"activationScript", a.activation_script},
                                                            {"id", "id-a"},
                                                            {"tarvikToolsPath", a.tarvik_tools_path},
                                                            {"name", "alpha"},
                                                            {"path", a.path},
                                                            {"python", a.python}})
                                        .dump());

  EXPECT_EQ(call(app, "rename_installation", {{"id", "id-b"}, {"newName", "renamed"}}).value, true);
  // An unknown id answers false rather than being rejected, and leaves the records as they were.
  EXPECT_EQ(call(app, "rename_installation", {{"id", "nobody"}, {"newName", "x"}}).value, false);
  EXPECT_EQ(reg.names(), (Argv{"alpha", "renamed", "gamma"}));

  // The "id" argument also matches a name: "alpha" is the name of the record whose id is "id-a".
  // Removal deletes the checkout and the activation script along with the record.
  EXPECT_EQ(call(app, "remove_installation", {{"id", "alpha"}}).value, true);
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(a.activation_script));
  // The record is gone, so repeating the removal answers false.
  EXPECT_EQ(call(app, "remove_installation", {{"id", "alpha"}}).value, false);
  EXPECT_EQ(reg.names(), (Argv{"renamed", "gamma"}));

  EXPECT_EQ(call(app, "purge_all_installations").value, true);
  EXPECT_TRUE(reg.names().empty());
  // These paths come from the records made at the start, so the purge must delete files as well as
  // empty the registry.
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_FALSE(fs::exists(c.path));
  // An empty registry is listed as an empty array, not as null.
  EXPECT_EQ(call(app, "get_installed_versions").value, Json::array());
  EXPECT_TRUE(app.events().empty());
}

}  // namespace
}  // namespace rux::gui
