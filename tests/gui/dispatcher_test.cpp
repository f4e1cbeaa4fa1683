/*
 * Drives commands through rux::gui::dispatch and checks what each caller gets back: a value, null
 * or an error text, and on which thread. The helper call() hands dispatch a resolver that appends
 * to a collector, waits for the tasks the app started and returns the single answer. One group of
 * tests uses a small table built here with a command per argument kind; the other compares the
 * page's real command table with a written-out list and runs some of its commands. Collectors are
 * reached from task threads, so they are locked and must stay alive until those tasks have ended.
 */
#include "gui/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "gui/command_table.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace {

using rux::gui::Args;
using rux::gui::ArgSpec;
using rux::gui::Call;
using rux::gui::CommandTable;
using rux::gui::Json;
using rux::gui::Mode;
using rux::test::RecordingApp;

// The answer a call got: resolved with a value or rejected with one.
struct Answer {
  // The defaults matter: an empty Answer reads as a rejection holding null, from no thread, which
  // is what only() returns when nothing was answered.
  bool ok = false;
  Json value;
  std::thread::id thread;
};

// Collects the answers given through its resolvers. The mutex is needed because an asynchronous
// command answers from its task's thread while the test thread may be reading.
class Answers {
 public:
  // The callback captures this, so the collector must outlive the last use of the resolver. For
  // asynchronous commands that means waiting for the tasks before the collector leaves scope.
  webhost::Resolver resolver(const std::string& name) {
    return webhost::Resolver(name, [this](bool ok, Json value) {
      std::lock_guard lock(mutex_);
      // The thread id is taken inside the callback, so it names the thread that answered and not
      // the one that later reads the answer.
      answers_.push_back({ok, std::move(value), std::this_thread::get_id()});
    });
  }
  // Returns a copy made under the lock, so callers can look through the result without holding the
  // mutex.
  std::vector<Answer> all() {
    std::lock_guard lock(mutex_);
    return answers_;
  }
  Answer only() {
    auto answers = all();
    // A second answer to one call fails the test here just as a missing one does. The check is
    // non-fatal because ASSERT macros cannot be used in a function that returns a value.
    EXPECT_EQ(answers.size(), 1u);
    // Guards front() against an empty vector; with several answers the first is returned, after
    // the failure above has been recorded.
    return answers.empty() ? Answer{} : answers.front();
  }

 private:
  std::mutex mutex_;
  std::vector<Answer> answers_;
};

// Calls one command of `table` and waits for its answer.
Answer call(const CommandTable& table, RecordingApp& app, const std::string& name, Json args = Json::object()) {
  Answers answers;
  bool handled = rux::gui::dispatch(table, app.handle(), Call{name, std::move(args), answers.resolver(name)});
  EXPECT_TRUE(handled) << name;
  // Must come before the answer is read and before answers is destroyed, because an asynchronous
  // command may still be running when dispatch returns.
  EXPECT_TRUE(app.wait_for_tasks());
  return answers.only();
}

// A table with one command per argument kind; each answers what it took out.
CommandTable kinds_table() {
  CommandTable t;
  // Makes a handler that reads one argument with the accessor matching its kind and answers it.
  // Key and kind are captured by value, since the handler runs long after the loop that built it
  // has ended.
  auto echo = [](std::string key, rux::gui::ArgKind kind) {
    return [key, kind](const rux::gui::AppHandle&, const Args& a) -> Json {
      switch (kind) {
        case rux::gui::ArgKind::Text: return a.text(key);
        case rux::gui::ArgKind::Boolean: return a.boolean(key);
        case rux::gui::ArgKind::TextList: return a.text_list(key);
        case rux::gui::ArgKind::TextListMap: return a.text_list_map(key);
        // The optional kinds answer the string "none" for an empty optional, which lets a test
        // tell "no value" from a command that answered null. No case passes "none" as a real
        // value, as the two would look alike.
        case rux::gui::ArgKind::OptionalText: return a.optional_text(key) ? Json(*a.optional_text(key)) : Json("none");
        case rux::gui::ArgKind::OptionalTextList:
          return a.optional_text_list(key) ? Json(*a.optional_text_list(key)) : Json("none");
        case rux::gui::ArgKind::OptionalJson: return a.optional_json(key) ? *a.optional_json(key) : Json("none");
      }
      // Each kind handled above returns from the switch; this gives the lambda a result on the
      // remaining path.
      return nullptr;
    };
  };
  // Pairs a command name with its one argument. Two commands share the key "versions", one
  // required and one optional, so the same input can be tried against both rules.
  const std::pair<const char*, ArgSpec> kinds[] = {
      {"take_text", rux::gui::text("path")},
      {"take_boolean", rux::gui::boolean("includeUnstable")},
      {"take_list", rux::gui::text_list("versions")},
      {"take_map", rux::gui::text_list_map("toolsMap")},
      {"take_optional_text", rux::gui::optional_text("python")},
      {"take_optional_list", rux::gui::optional_text_list("versions")},
      {"take_optional_json", rux::gui::optional_json("additionalData")},
  };
  // The key and kind for the handler come from the spec itself, so what a command declares and
  // what it reads cannot drift apart.
  for (const auto& [name, spec] : kinds) t.add(name, Mode::Sync, {spec}, echo(std::string(spec.key), spec.kind));
  // The declared order, id before newName, is relied on by the rejection cases: with both keys
  // absent, id is the one reported.
  t.add("two_texts", Mode::Sync, {rux::gui::text("id"), rux::gui::text("newName")},
        [](const rux::gui::AppHandle&, const Args& a) -> Json { return a.text("id") + "->" + a.text("newName"); });
  t.add("fails", Mode::Sync, {}, [](const rux::gui::AppHandle&, const Args&) -> Json {
    throw rux::Error("Failed to rename installation: no such id");
  });
  t.add("nothing", Mode::Sync, {}, [](const rux::gui::AppHandle&, const Args&) -> Json { return nullptr; });
  // Has the same argument and body as take_text, so the mode is what sets the two apart in the
  // threading test.
  t.add("async_text", Mode::Async, {rux::gui::text("path")},
        [](const rux::gui::AppHandle&, const Args& a) -> Json { return a.text("path"); });
  return t;
}

// Builds the full expected text of an argument error. For key "path", command "take_text" and
// detail "invalid type: null, expected a string" it gives: invalid args `path` for command
// `take_text`: invalid type: null, expected a string.
std::string rejection(const std::string& key, const std::string& command, const std::string& detail) {
  return "invalid args `" + key + "` for command `" + command + "`: " + detail;
}

TEST(Dispatcher, EveryArgumentKindTakesItsJson) {
  RecordingApp app = RecordingApp::without_state();
  auto table = kinds_table();
  struct Case {
    const char* command;
    Json args;
    Json answer;
  };
  // Nested braces follow the JSON library's rule: a list made up of pairs that start with a string
  // becomes an object, other lists become arrays. So {{"versions", {"v5.1"}}} is an object holding
  // a one-element array. Json::array() is written out because empty braces would not give an
  // array. For the optional kinds, an absent key and an explicit null must both count as no value.
  const Case cases[] = {
      {"take_text", {{"path", "/opt/ä x"}}, "/opt/ä x"},
      {"take_text", {{"path", ""}}, ""},
      {"take_boolean", {{"includeUnstable", true}}, true},
      {"take_boolean", {{"includeUnstable", false}}, false},
      {"take_list", {{"versions", {"v5.1", "v5.0"}}}, {"v5.1", "v5.0"}},
      {"take_list", {{"versions", Json::array()}}, Json::array()},
      {"take_map", {{"toolsMap", {{"v5.1", {"cmake", "ninja"}}, {"v5.0", Json::array()}}}},
       {{"v5.0", Json::array()}, {"v5.1", {"cmake", "ninja"}}}},
      {"take_optional_text", Json::object(), "none"},
      {"take_optional_text", {{"python", nullptr}}, "none"},
      {"take_optional_text", {{"python", "/usr/bin/python3"}}, "/usr/bin/python3"},
      {"take_optional_list", Json::object(), "none"},
      {"take_optional_list", {{"versions", nullptr}}, "none"},
      {"take_optional_list", {{"versions", {"v5.1"}}}, {"v5.1"}},
      {"take_optional_json", Json::object(), "none"},
      {"take_optional_json", {{"additionalData", nullptr}}, "none"},
      {"take_optional_json", {{"additionalData", {{"duration_seconds", 3}}}}, {{"duration_seconds", 3}}},
      {"take_optional_json", {{"additionalData", 7}}, 7},
      // Keys the command does not name are ignored, the handle's key too.
      {"take_text", {{"path", "/a"}, {"appHandle", "x"}, {"extra", 1}}, "/a"},
      {"two_texts", {{"newName", "B"}, {"id", "A"}}, "A->B"},
  };
  for (const auto& c : cases) {
    auto answer = call(table, app, c.command, c.args);
    // On failure the message includes the answered value, which for a rejected call is the
    // rejection text.
    EXPECT_TRUE(answer.ok) << c.command << " " << c.args.dump() << ": " << answer.value.dump();
    EXPECT_EQ(answer.value, c.answer) << c.command << " " << c.args.dump();
  }
}

TEST(Dispatcher, MissingAndMistypedArgumentsAreRejectedBeforeTheCommandRuns) {
  RecordingApp app = RecordingApp::without_state();
  auto table = kinds_table();
  struct Case {
    const char* command;
    Json args;
    std::string text;
  };
  // Covers absent keys, wrongly typed values and wrongly typed elements. Keys are case-sensitive,
  // so "Path" leaves "path" missing. A bad element is reported with its own type under the
  // argument's key: in ["v5.1", 3] the complaint is about integer `3`, yet it names `versions`.
  // Optional arguments may be absent or null, but a present value of another type is still
  // rejected.
  const Case cases[] = {
      {"take_text", Json::object(), rejection("path", "take_text", "command take_text missing required key path")},
      {"take_text", {{"Path", "/a"}}, rejection("path", "take_text", "command take_text missing required key path")},
      {"take_text", {{"path", nullptr}}, rejection("path", "take_text", "invalid type: null, expected a string")},
      {"take_text", {{"path", 5}}, rejection("path", "take_text", "invalid type: integer `5`, expected a string")},
      {"take_text", {{"path", -2}}, rejection("path", "take_text", "invalid type: integer `-2`, expected a string")},
      {"take_text", {{"path", 1.5}},
       rejection("path", "take_text", "invalid type: floating point `1.5`, expected a string")},
      {"take_text", {{"path", true}}, rejection("path", "take_text", "invalid type: boolean `true`, expected a string")},
      {"take_text", {{"path", {"a"}}}, rejection("path", "take_text", "invalid type: sequence, expected a string")},
      {"take_text", {{"path", {{"a", 1}}}}, rejection("path", "take_text", "invalid type: map, expected a string")},
      {"take_boolean", Json::object(),
       rejection("includeUnstable", "take_boolean", "command take_boolean missing required key includeUnstable")},
      {"take_boolean", {{"includeUnstable", "true"}},
       rejection("includeUnstable", "take_boolean", "invalid type: string \"true\", expected a boolean")},
      {"take_boolean", {{"includeUnstable", nullptr}},
       rejection("includeUnstable", "take_boolean", "invalid type: null, expected a boolean")},
      {"take_list", Json::object(), rejection("versions", "take_list", "command take_list missing required key versions")},
      {"take_list", {{"versions", "v5.1"}},
       rejection("versions", "take_list", "invalid type: string \"v5.1\", expected a sequence")},
      {"take_list", {{"versions", {"v5.1", 3}}},
       rejection("versions", "take_list", "invalid type: integer `3`, expected a string")},
      {"take_list", {{"versions", nullptr}}, rejection("versions", "take_list", "invalid type: null, expected a sequence")},
      {"take_map", Json::object(), rejection("toolsMap", "take_map", "command take_map missing required key toolsMap")},
      {"take_map", {{"toolsMap", {"v5.1"}}}, rejection("toolsMap", "take_map", "invalid type: sequence, expected a map")},
      {"take_map", {{"toolsMap", {{"v5.1", "cmake"}}}},
       rejection("toolsMap", "take_map", "invalid type: string \"cmake\", expected a sequence")},
      {"take_optional_text", {{"python", 3}},
       rejection("python", "take_optional_text", "invalid type: integer `3`, expected a string")},
      {"take_optional_list", {{"versions", {{"a", 1}}}},
       rejection("versions", "take_optional_list", "invalid type: map, expected a sequence")},
      // The first failing argument in the command's order is the one named.
      {"two_texts", {{"id", "A"}}, rejection("newName", "two_texts", "command two_texts missing required key newName")},
      {"two_texts", Json::object(), rejection("id", "two_texts", "command two_texts missing required key id")},
      {"two_texts", {{"id", 1}}, rejection("id", "two_texts", "invalid type: integer `1`, expected a string")},
  };
  for (const auto& c : cases) {
    auto answer = call(table, app, c.command, c.args);
    EXPECT_FALSE(answer.ok) << c.command << " " << c.args.dump();
    // The text is wrapped as a JSON string because a rejection carries a Json value; the whole
    // text has to match, not a part of it.
    EXPECT_EQ(answer.value, Json(c.text)) << c.command << " " << c.args.dump();
  }
}

TEST(Dispatcher, AnswersAreTheCommandsValueNullOrItsErrorTextUnchanged) {
  RecordingApp app = RecordingApp::without_state();
  auto table = kinds_table();
  auto failed = call(table, app, "fails");
  EXPECT_FALSE(failed.ok);
  // An error thrown by the command itself arrives as its bare text, without the "invalid args"
  // prefix that argument errors get.
  EXPECT_EQ(failed.value, Json("Failed to rename installation: no such id"));
  auto nothing = call(table, app, "nothing");
  // Checking ok matters here, since the empty Answer that stands for "no answer" also holds null.
  EXPECT_TRUE(nothing.ok);
  EXPECT_TRUE(nothing.value.is_null());
}

TEST(Dispatcher, UnknownNamesAreNotHandled) {
  RecordingApp app = RecordingApp::without_state();
  auto table = kinds_table();
  // Names must match exactly: the near misses differ from take_text by case, by a space at either
  // end or by a lost last letter, and the empty name is unknown too.
  for (const char* name : {"no_such", "Take_text", "take_text ", " take_text", "take_tex", ""}) {
    Answers answers;
    auto resolver = answers.resolver(name);  // the host's copy, which answers "Command {} not found"
    EXPECT_FALSE(rux::gui::dispatch(table, app.handle(), Call{name, Json::object(), resolver})) << name;
    // When dispatch returns false it must leave the resolver unused, so that the host can still
    // give the one answer.
    EXPECT_TRUE(answers.all().empty()) << name;
    // The app is shared by the whole loop, so the count has to stay at zero across all the names
    // tried.
    EXPECT_EQ(app.tasks_started(), 0u);
  }
}

TEST(Dispatcher, SynchronousCommandsRunOnTheCallingThreadAndAsynchronousOnesAsTasks) {
  RecordingApp app = RecordingApp::without_state();
  auto table = kinds_table();
  Answers sync_answers;
  // Dispatches directly instead of through call(), whose wait for tasks would hide whether the
  // answer was already there when dispatch returned.
  ASSERT_TRUE(rux::gui::dispatch(table, app.handle(),
                                 Call{"take_text", {{"path", "/a"}}, sync_answers.resolver("take_text")}));
  // Answered before dispatch returned, on this thread, with no task started.
  ASSERT_EQ(sync_answers.all().size(), 1u);
  EXPECT_EQ(sync_answers.all()[0].thread, std::this_thread::get_id());
  EXPECT_EQ(app.tasks_started(), 0u);

  Answers async_answers;
  // The required path is left out on purpose. The resolver is named "x", yet the rejection
  // expected below says async_text, so that name has to come from the call or its command.
  ASSERT_TRUE(rux::gui::dispatch(table, app.handle(), Call{"async_text", Json::object(), async_answers.resolver("x")}));
  // A task is started even though the arguments are bad, because for asynchronous commands they
  // are checked inside the task.
  EXPECT_EQ(app.tasks_started(), 1u);
  ASSERT_TRUE(app.wait_for_tasks());
  // The rejection of its arguments comes from the task.
  auto answer = async_answers.only();
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, Json(rejection("path", "async_text", "command async_text missing required key path")));
  EXPECT_NE(answer.thread, std::this_thread::get_id());
}

// The name alone identifies a command: the second add differs in mode and still has to throw.
TEST(Dispatcher, ATableNameIsRegisteredOnce) {
  CommandTable t;
  t.add("a", Mode::Sync, {}, [](const rux::gui::AppHandle&, const Args&) -> Json { return nullptr; });
  EXPECT_THROW(t.add("a", Mode::Async, {}, [](const rux::gui::AppHandle&, const Args&) -> Json { return nullptr; }),
               std::logic_error);
}

// --- the command table of the page ----------------------------------------------

struct Registration {
  // One expected row of the real table. The order of args counts, because the test compares them
  // by position.
  const char* name;
  Mode mode;
  std::vector<std::pair<const char*, rux::gui::ArgKind>> args;
};

// The list is built on the first call and kept for the rest of the program, so the returned
// reference stays valid.
const std::vector<Registration>& expected_registrations() {
  using K = rux::gui::ArgKind;
  constexpr Mode S = Mode::Sync;
  constexpr Mode A = Mode::Async;
  static const std::vector<Registration> table = {
      {"get_settings", S, {}},
      {"load_settings", S, {{"path", K::Text}}},
      {"save_config", A, {{"path", K::Text}}},
      {"reset_settings_to_default", S, {}},
      {"set_versions", S, {{"versions", K::TextList}}},
      {"set_targets", S, {{"targets", K::TextList}}},
      {"get_installation_path", S, {}},
      {"set_installation_path", S, {{"path", K::Text}}},
      {"get_tarvik_versions", A, {{"includeUnstable", K::Boolean}}},
      {"get_available_targets", A, {}},
      {"is_path_tarvik_directory", A, {{"path", K::Text}}},
      {"is_path_empty_or_nonexistent_command", A, {{"path", K::Text}, {"versions", K::OptionalTextList}}},
      {"get_tarvik_mirror_urls", A, {}},
      {"get_tools_mirror_urls", A, {}},
      {"get_pypi_mirror_urls", A, {}},
      {"get_tarvik_mirror_latency_entries", A, {}},
      {"get_tools_mirror_latency_entries", A, {}},
      {"get_pypi_mirror_latency_entries", A, {}},
      {"set_tarvik_mirror", A, {{"mirror", K::Text}}},
      {"set_tools_mirror", A, {{"mirror", K::Text}}},
      {"set_pypi_mirror", A, {{"mirror", K::Text}}},
      {"get_tools_list_all_versions", A, {}},
      {"get_features_list_all_versions", A, {}},
      {"get_selected_tools_per_version", S, {}},
      {"set_selected_tools_per_version", S, {{"toolsMap", K::TextListMap}}},
      {"get_selected_features_per_version", S, {}},
      {"set_selected_features_per_version", S, {{"featuresMap", K::TextListMap}}},
      {"check_prequisites", A, {}},
      {"check_prerequisites_detailed", A, {}},
      {"install_prerequisites", A, {}},
      {"get_prequisites", A, {}},
      {"python_sanity_check", A, {{"python", K::OptionalText}}},
      {"python_install", A, {}},
      {"start_installation", A, {}},
      {"start_simple_setup", A, {}},
      {"start_offline_installation", A, {{"archives", K::TextList}, {"installPath", K::Text}}},
      {"fix_installation", A, {{"id", K::Text}}},
      {"is_installing", S, {}},
      {"scan_for_archives", A, {}},
      {"get_installed_versions", A, {}},
      {"rename_installation", A, {{"id", K::Text}, {"newName", K::Text}}},
      {"remove_installation", A, {{"id", K::Text}}},
      {"purge_all_installations", A, {}},
      {"get_app_info", S, {}},
      {"get_app_settings", S, {}},
      {"save_app_settings", A, {{"firstRun", K::Boolean}, {"skipWelcome", K::Boolean}, {"usageStatistics", K::Boolean}}},
      {"set_locale", S, {{"locale", K::Text}}},
      {"get_logs_folder", S, {}},
      {"show_in_folder", A, {{"path", K::Text}}},
      {"open_terminal_with_script", A, {{"scriptPath", K::Text}}},
      {"track_event_command", A, {{"name", K::Text}, {"additionalData", K::OptionalJson}}},
      {"fetch_json_from_url", A, {{"url", K::Text}}},
      {"install_drivers", A, {}},
      {"get_operating_system", S, {}},
      {"get_system_arch", S, {}},
      {"get_system_info", S, {}},
      {"cpu_count", S, {}},
      {"check_elevated_permissions", S, {}},
      {"quit_app", S, {}},
  };
  return table;
}

// The two size checks together with the lookup of each row show that the table holds exactly these
// commands: a missing one fails the lookup, and an extra one makes the size differ from 59. Adding
// a command therefore means adding a row and raising both counts.
TEST(CommandTable, RegistersTheFiftyNineCommandsWithTheirModesAndArguments) {
  const auto& table = rux::gui::command_table();
  ASSERT_EQ(expected_registrations().size(), 59u);
  EXPECT_EQ(table.size(), 59u);
  for (const auto& expected : expected_registrations()) {
    // Adds the command's name to any failure in this round of the loop, since the checks below do
    // not print it.
    SCOPED_TRACE(expected.name);
    const auto* command = table.find(expected.name);
    // Fatal, because the following lines dereference the pointer.
    ASSERT_NE(command, nullptr);
    EXPECT_EQ(command->mode, expected.mode);
    // Fatal as well, so that the loop below does not index past the end of the registered
    // arguments.
    ASSERT_EQ(command->args.size(), expected.args.size());
    for (std::size_t i = 0; i < expected.args.size(); ++i) {
      EXPECT_EQ(command->args[i].key, expected.args[i].first);
      EXPECT_EQ(command->args[i].kind, expected.args[i].second);
    }
  }
  // The registered name is check_prequisites, spelt that way; the other spelling must stay
  // unknown.
  EXPECT_EQ(table.find("check_prerequisites"), nullptr);
}

// Repeats the argument checks on the real table, with two asynchronous commands and a synchronous
// one. Each call has to end in the argument error and not in a result or error of the command's
// own work.
TEST(CommandTable, ArgumentsAreCheckedBeforeACommandRuns) {
  // Declared before the app, so it is set up first and, as locals are destroyed in reverse order,
  // outlives the app.
  rux::test::HermeticHome home;
  RecordingApp app;
  const auto& table = rux::gui::command_table();
  auto only_id = call(table, app, "rename_installation", {{"id", "abc"}});
  EXPECT_EQ(only_id.value, Json(rejection("newName", "rename_installation",
                                          "command rename_installation missing required key newName")));
  auto no_flag = call(table, app, "get_tarvik_versions");
  EXPECT_EQ(no_flag.value, Json(rejection("includeUnstable", "get_tarvik_versions",
                                          "command get_tarvik_versions missing required key includeUnstable")));
  // A null for a required text counts as present but mistyped, so the expected detail speaks of
  // the type and not of a missing key.
  auto null_path = call(table, app, "load_settings", {{"path", nullptr}});
  EXPECT_EQ(null_path.value,
            Json(rejection("path", "load_settings", "invalid type: null, expected a string")));
}

TEST(CommandTable, TheSystemCommandsAnswer) {
  rux::test::HermeticHome home;
  // The expected name linux-probeos comes from the ID line: quotes dropped, letters lowered and
  // "linux-" put in front. The NAME and ID_LIKE lines come first to show that neither is mistaken
  // for ID.
  rux::test::write_file(home / "etc/os-release", "NAME=\"Probe\"\nID_LIKE=debian\nID=\"ProbeOS\"\n");
  RecordingApp app;
  const auto& table = rux::gui::command_table();
  EXPECT_EQ(call(table, app, "get_operating_system").value, Json("linux-probeos"));
  auto info = call(table, app, "get_system_info").value.get<std::string>();
  // rfind with position 0 can match at the start alone, so this is a prefix test. The space after
  // the name makes sure the name ends there.
  EXPECT_EQ(info.rfind("OS: linux-probeos ", 0), 0u) << info;
  // Architecture and kernel depend on the machine running the test, so just their labels are
  // looked for.
  EXPECT_NE(info.find(" | Architecture: "), std::string::npos) << info;
  EXPECT_NE(info.find(" | Kernel: "), std::string::npos) << info;
  auto cpus = call(table, app, "cpu_count").value;
  // The library keeps signed and unsigned integers apart, so a count stored from a signed type
  // would fail here even if positive.
  ASSERT_TRUE(cpus.is_number_unsigned());
  EXPECT_GE(cpus.get<unsigned>(), 1u);
  // The expected value follows the user running the test, so it holds both as root and as an
  // ordinary user.
  EXPECT_EQ(call(table, app, "check_elevated_permissions").value, Json(::geteuid() == 0));
  auto names = call(table, app, "get_prequisites").value;
  const Json base = {"git", "wget", "flex", "bison", "gperf", "ccache", "dfu-util", "cmake"};
  ASSERT_TRUE(names.is_array());
  // Accepts the eight common names alone or with three more, since this test does not settle which
  // package manager is found. Being fatal, it also keeps the indexing below within range.
  ASSERT_TRUE(names.size() == 8 || names.size() == 11) << names.dump();
  for (std::size_t i = 0; i < 8; ++i) EXPECT_EQ(names[i], base[i]);
}

TEST(CommandTable, PrerequisiteNamesFollowTheDetectedPackageManager) {
  rux::test::HermeticHome home;
  RecordingApp app;
  const auto& table = rux::gui::command_table();
  rux::test::write_file(home / "etc/os-release", "ID=debian\n");
  auto apt = call(table, app, "get_prequisites").value;
  EXPECT_EQ(apt, Json({"git", "wget", "flex", "bison", "gperf", "ccache", "dfu-util", "cmake", "libffi-dev",
                       "libusb-1.0-0", "libssl-dev"}));
  // The file is replaced while the same app goes on running, so the second call has to read it
  // afresh; an answer remembered from the first call would fail.
  rux::test::write_file(home / "etc/os-release", "ID=fedora\n");
  auto dnf = call(table, app, "get_prequisites").value;
  EXPECT_EQ(dnf.size(), 11u);
  // Index 8 is the first name after the eight common ones, where the library packages start:
  // libffi-dev for Debian, libffi-devel for Fedora.
  EXPECT_EQ(dnf[8], "libffi-devel");
}

TEST(CommandTable, QuitAppEndsTheLoopWithStatusZeroAndAnswersNull) {
  RecordingApp app = RecordingApp::without_state();
  // The extra appHandle key is not an argument of quit_app and must not cause a rejection.
  auto answer = call(rux::gui::command_table(), app, "quit_app", {{"appHandle", 1}});
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.value.is_null());
  // The braces make a vector with one element, 0, and not an empty one: exactly one exit request
  // with status zero is expected. The request is recorded by the app, so the test process carries
  // on.
  EXPECT_EQ(app.exit_requests(), std::vector<int>{0});
}

}  // namespace
