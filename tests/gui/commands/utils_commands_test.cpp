#include "gui/commands/utils_commands.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/events.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/base/error.hpp"
#include "lib/network/http.hpp"
#include "lib/base/messages.hpp"
#include "rux/build_config.hpp"
#include "support/fake_programs.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::gui::commands::utils_commands {
namespace {

namespace fs = std::filesystem;
using test::FakePrograms;
using test::LogCapture;
using test::read_file;
using test::write_file;
using Level = log::Level;
using Args = std::vector<std::string>;

// --- the application settings store ----------------------------------------

struct StoreWorld {
  test::HermeticHome home;
  test::RecordingApp app;
  // Built from `home`, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  fs::path file = home / ".config/rux/rux.json";
};

// Reading creates the parent folder as a side effect but must not write the file. The texts are
// compared as dumped, so the order of the keys counts as well as their values.
TEST(AppSettings, WithoutAFileTheDefaultsComeAndOnlyTheFolderIsMade) {
  StoreWorld w;
  ASSERT_FALSE(fs::exists(w.file.parent_path()));
  EXPECT_EQ(get_app_settings(w.app.handle()).dump(),
            R"({"first_run":true,"skip_welcome":false,"usage_statistics":false})");
  EXPECT_TRUE(fs::is_directory(w.file.parent_path()));
  EXPECT_FALSE(fs::exists(w.file));
  EXPECT_EQ(app_settings_store_path(), w.file);
}

TEST(AppSettings, SavedValuesAreWrittenAndReadBack) {
  StoreWorld w;
  LogCapture capture;
  save_app_settings(w.app.handle(), false, true, true);
  // Both sides are parsed, so neither the layout nor the key order of the file matters here,
  // unlike in the dump compared below.
  EXPECT_EQ(nlohmann::json::parse(read_file(w.file)),
            nlohmann::json::parse(R"({"first_run":false,"skip_welcome":true,"usage_statistics":true})"));
  EXPECT_EQ(get_app_settings(w.app.handle()).dump(),
            R"({"first_run":false,"skip_welcome":true,"usage_statistics":true})");
  EXPECT_TRUE(capture.contains("App settings saved: first_run=false, skip_welcome=true, usage_statistics=true",
                               Level::Info));
}

// The getter hands on whatever JSON value is stored: the text "true" stays text and 0 stays a
// number, while the absent skip_welcome gets its default. Saving replaces the three known keys and
// must leave a foreign one such as "window" alone.
TEST(AppSettings, StoredValuesPassUnconvertedAndOtherKeysStay) {
  StoreWorld w;
  write_file(w.file, R"({"usage_statistics":"true","first_run":0,"window":{"w":3}})");
  EXPECT_EQ(get_app_settings(w.app.handle()).dump(), R"({"first_run":0,"skip_welcome":false,"usage_statistics":"true"})");
  save_app_settings(w.app.handle(), true, false, false);
  auto saved = nlohmann::json::parse(read_file(w.file));
  EXPECT_EQ(saved["window"], nlohmann::json::parse(R"({"w":3})"));
  // The stored text "true" has been replaced by a real boolean, not merged with it.
  EXPECT_EQ(saved["usage_statistics"], false);
}

// Without a store the answer lacks usage_statistics altogether, whereas a store without a file
// gives it as false. A caller therefore has to cope with the key being absent.
TEST(AppSettings, AStoreThatCannotBeReachedGivesTwoKeysAndSavesNothing) {
  // The configuration folder is a file, so the folder "rux" cannot be made;
  // or the host cannot open the store.
  for (bool folder_fails : {true, false}) {
    // A new HOME and application for each turn, so the failure set up in one does not reach the
    // other.
    StoreWorld w;
    // Held outside the `if` so that the changed variable lasts until the end of the turn; a
    // ScopedEnv local to the branch would be gone before the commands run.
    std::unique_ptr<test::ScopedEnv> config;
    if (folder_fails) {
      write_file(w.home / "not-a-folder", "x");
      config = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (w.home / "not-a-folder").string());
    } else {
      w.app.set_store_fails(true);
    }
    EXPECT_EQ(get_app_settings(w.app.handle()).dump(), R"({"first_run":true,"skip_welcome":false})");
    // Starts only after the read above, so the single error counted below is the one from saving.
    LogCapture capture;
    save_app_settings(w.app.handle(), false, false, true);
    auto errors = capture.messages(Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_TRUE(errors[0].starts_with("Failed to create/access store: ")) << errors[0];
    if (folder_fails) {
      // The exact text is checked for this case alone, where the system's error is known: a path
      // component that is a file gives ENOTDIR, 20 on Linux.
      EXPECT_EQ(errors[0], "Failed to create/access store: Not a directory (os error 20)");
    }
    EXPECT_FALSE(fs::exists(w.file));
  }
}

TEST(AppSettings, AFailedSaveIsLoggedAndNotThrown) {
  StoreWorld w;
  // A folder in this place makes the write fail whatever the user's permissions are, so the test
  // also holds when run as root.
  fs::create_directories(w.file);  // a folder where the file belongs
  LogCapture capture;
  EXPECT_NO_THROW(save_app_settings(w.app.handle(), false, true, true));
  auto errors = capture.messages(Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_TRUE(errors[0].starts_with("Failed to save store: ")) << errors[0];
  // No level is given, so the success line must be absent at every level.
  EXPECT_FALSE(capture.contains("App settings saved: first_run=false, skip_welcome=true, usage_statistics=true"));
}

// --- usage events -------------------------------------------------------------

class UsageEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the override below: the copy serves both as the base for the changed endpoints
    // and as what TearDown puts back.
    saved_ = endpoints();
    world_.set_rules(nlohmann::json::array({{{"path", "/v2/track"}, {"status", 200}, {"body", "{}"}}}));
    Endpoints e = saved_;
    // Points the event sender at the local server, whose one rule answers the path /v2/track;
    // posted() reads the requests to that same path.
    e.telemetry_connection_string = "InstrumentationKey=k;IngestionEndpoint=" + world_.base_url();
    set_endpoints_for_testing(e);
  }
  // GoogleTest also runs this after a failed ASSERT in the test body, so the override does not
  // leak into later tests.
  void TearDown() override { set_endpoints_for_testing(saved_); }

  /// The properties of every event posted so far.
  std::vector<nlohmann::json> posted() {
    // Besides collecting the properties, this checks the envelope name of each request, so a test
    // that calls it also fails on an event with another name.
    std::vector<nlohmann::json> out;
    for (const auto& r : world_.requests_to("/v2/track")) {
      auto envelope = nlohmann::json::parse(r.body);
      EXPECT_EQ(envelope["data"]["baseData"]["name"], "GUI event");
      out.push_back(envelope["data"]["baseData"]["properties"]);
    }
    return out;
  }

  StoreWorld w_;
  test::MakerWorld world_;
  Endpoints saved_;
};

// Only the JSON boolean true counts as consent. A missing file, false, the text "true" and the
// number 1 all skip the event with the same debug line.
TEST_F(UsageEvents, SentOnlyWhenTheStoreHoldsTrue) {
  struct Case {
    // With nullopt no file is written. The HOME is shared by all cases and a written file stays,
    // so the case without one has to remain first in the table.
    std::optional<std::string> store;
    std::optional<std::string> log;  ///< the skip reason
  };
  const std::vector<Case> cases = {
      {std::nullopt, "Usage statistics not allowed, skipping event tracking."},
      {R"({"usage_statistics":false})", "Usage statistics not allowed, skipping event tracking."},
      {R"({"usage_statistics":"true"})", "Usage statistics not allowed, skipping event tracking."},
      {R"({"usage_statistics":1})", "Usage statistics not allowed, skipping event tracking."},
      {R"({"usage_statistics":true})", std::nullopt},
  };
  for (const auto& c : cases) {
    // The server keeps its requests across cases; without this, events of an earlier case would be
    // counted again.
    world_.clear_requests();
    if (c.store) write_file(w_.file, *c.store);
    test::RecordingApp app;  // a fresh store for each content
    LogCapture capture;
    track_event_command(app.handle(), "clicked", std::nullopt);
    if (c.log) {
      EXPECT_TRUE(posted().empty()) << c.store.value_or("<none>");
      EXPECT_TRUE(capture.contains(*c.log, Level::Debug)) << c.store.value_or("<none>");
      // The skip comes before the event is logged, so its name must not appear in the log either.
      EXPECT_FALSE(capture.contains("Track event called with name: clicked"));
    } else {
      auto events = posted();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0]["event_name"], "clicked");
      // No data at all is sent as the four-letter text null, not as an empty string or a missing
      // property.
      EXPECT_EQ(events[0]["additional_data"], "null");
      EXPECT_EQ(events[0]["rux_version"], build_config::version);
      EXPECT_TRUE(events[0]["system_info"].get<std::string>().starts_with("OS: linux")) << events[0];
      EXPECT_TRUE(capture.contains("Track event called with name: clicked", Level::Debug));
      EXPECT_TRUE(capture.contains("System info: " + events[0]["system_info"].get<std::string>(), Level::Debug));
    }
  }
}

// The property is a string holding JSON. The input has "version" before "b", yet "b" comes first
// in the result: the keys are sorted on the way. A plain string keeps its JSON quotes.
TEST_F(UsageEvents, TheDataGoesAsCompactJsonText) {
  write_file(w_.file, R"({"usage_statistics":true})");
  track_event_command(w_.app.handle(), "a", nlohmann::ordered_json::parse(R"({"version":"v5.4","b":[1,2]})"));
  track_event_command(w_.app.handle(), "b", nlohmann::ordered_json("text"));
  auto events = posted();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["additional_data"], R"({"b":[1,2],"version":"v5.4"})");
  EXPECT_EQ(events[1]["additional_data"], R"("text")");
}

// The file allows events, but the store fails to open, so the answer must be no. The log line
// differs from the one for a value that is not true, which tells the two reasons apart.
TEST_F(UsageEvents, AStoreThatCannotBeOpenedSendsNothing) {
  write_file(w_.file, R"({"usage_statistics":true})");
  w_.app.set_store_fails(true);
  LogCapture capture;
  track_event_command(w_.app.handle(), "clicked", std::nullopt);
  EXPECT_TRUE(posted().empty());
  EXPECT_TRUE(capture.contains("Usage statistics setting not found, skipping event tracking.", Level::Debug));
}

// --- small utilities ------------------------------------------------------------

TEST(Utilities, VersionArchitectureDriversAndLocale) {
  // The expected version is a literal, so a new version number means changing this line too.
  EXPECT_EQ(get_app_info().dump(), R"({"version":"0.11.1"})");
  struct utsname names {};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(get_system_arch(), names.machine);
  EXPECT_EQ(test::error_of([] { install_drivers(); }), "Driver installation is only supported on Windows.");

  LogCapture capture;
  set_locale("cn");
  EXPECT_EQ(messages::current_locale(), "cn");
  std::string chinese;
  // Looking the message up on another thread shows that the locale applies beyond the thread that
  // set it. The join makes the text ready before it is compared.
  std::thread([&] { chinese = messages::lookup_message("gui.system_dependencies.error_installing_python"); }).join();
  // An unknown locale is neither refused nor replaced: it becomes the current one as given.
  set_locale("xx");
  EXPECT_EQ(messages::current_locale(), "xx");
  // Needed for the comparison below, which looks up the English text, and so that later tests do
  // not run under "xx".
  set_locale("en");
  EXPECT_NE(chinese, messages::lookup_message("gui.system_dependencies.error_installing_python"));
  EXPECT_TRUE(capture.contains("Set locale to: cn", Level::Info));
  EXPECT_TRUE(capture.contains("Set locale to: xx", Level::Info));
}

TEST(Utilities, LogsFolderOrAnErrorToTheWindow) {
  test::HermeticHome home;
  test::RecordingApp app;
  EXPECT_EQ(get_logs_folder(app.handle()), (home / ".local/share/rux/logs").string());
  EXPECT_TRUE(fs::is_directory(home / ".local/share/rux/logs"));
  EXPECT_TRUE(app.events().empty());

  // A local data folder that cannot hold the log folder.
  write_file(home / "file", "x");
  // A regular file where the data folder should be makes creating rux/logs below it fail. The
  // command then returns an empty string, and the page and the log both get the error.
  test::ScopedEnv data("XDG_DATA_HOME", (home / "file").string());
  LogCapture capture;
  EXPECT_EQ(get_logs_folder(app.handle()), "");
  auto lines = app.json_payloads("log-message");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "error");
  EXPECT_EQ(lines[0]["message"], "Error getting log folder");
  EXPECT_TRUE(capture.contains("Error getting log folder", Level::Error));
}

// --- the file manager -----------------------------------------------------------

TEST(FileAddress, EncodesEverythingButUnreservedCharactersAndSlashes) {
  EXPECT_EQ(file_address("/a/b-c_d.e~f/G9"), "file:///a/b-c_d.e~f/G9");
  // Each byte outside the unreserved set becomes % and two uppercase hex digits: the comma is 2C,
  // the space 20, and a literal % becomes %25, so decoding gives the original back.
  EXPECT_EQ(file_address("/x/a,b c#d%e'f\"g?h&i$(j)"), "file:///x/a%2Cb%20c%23d%25e%27f%22g%3Fh%26i%24%28j%29");
  // Encoding goes byte by byte: the two UTF-8 bytes of the accented letter give %C3%A9, and the
  // newline keeps its leading zero as %0A.
  EXPECT_EQ(file_address("/caf\xc3\xa9\n"), "file:///caf%C3%A9%0A");
  // A relative path is first joined to the working directory. The expected text is not encoded, so
  // this holds only where that directory's path has no characters that need encoding.
  EXPECT_EQ(file_address("rel"), "file://" + (fs::current_path() / "rel").string());
}

// A path with a comma is replaced by its parent unless it is an existing folder; one without a
// comma is opened as given, even if it does not exist. "a,b" has an empty parent, which becomes
// ".".
TEST(ShowInFolder, ThePathOpenedFollowsTheCommaRule) {
  test::TempDir dir;
  write_file(dir / "with,comma/file.txt", "x");
  fs::create_directories(dir / "folder,comma");
  write_file(dir / "plain.txt", "x");
  struct Case {
    std::string path;
    std::string opened;
  };
  const std::vector<Case> cases = {
      {(dir / "with,comma/file.txt").string(), (dir / "with,comma").string()},
      {(dir / "folder,comma").string(), (dir / "folder,comma").string()},
      {(dir / "plain.txt").string(), (dir / "plain.txt").string()},
      {"/no/such/place", "/no/such/place"},
      {"/no/such/a,b/file", "/no/such/a,b"},
      {"a,b", "."},
  };
  for (const auto& c : cases) {
    FakePrograms fake;
    fake.add("xdg-open");
    fake.add("dbus-send");
    show_in_folder(c.path);
    // The opener is a separate process, so its record is waited for before the arguments are
    // compared.
    ASSERT_TRUE(fake.wait_for_calls("xdg-open", 1)) << c.path;
    EXPECT_EQ(fake.calls("xdg-open"), std::vector<Args>{{c.opened}}) << c.path;
    EXPECT_TRUE(fake.calls("dbus-send").empty());
  }
}

// The comma rule applies first and drops "/file"; the remaining folder is then encoded as an
// address, so its space, # and comma become %20, %23 and %2C.
TEST(ShowInFolder, WithoutAnOpenerTheFileManagerIsAskedOverTheBus) {
  FakePrograms fake;
  fake.add("dbus-send");
  show_in_folder("/no/such/dir with space#x,y/file");
  ASSERT_TRUE(fake.wait_for_calls("dbus-send", 1));
  EXPECT_EQ(fake.calls("dbus-send"),
            (std::vector<Args>{{"--session", "--dest=org.freedesktop.FileManager1", "--type=method_call",
                                "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems",
                                "array:string:file:///no/such/dir%20with%20space%23x%2Cy", "string:"}}));
}

// No program is added, so both attempts fail. The error names dbus-send because it is the last one
// tried, and nothing is thrown to the caller.
TEST(ShowInFolder, WithNeitherProgramOnlyALogLineTellsIt) {
  FakePrograms fake;
  LogCapture capture;
  EXPECT_NO_THROW(show_in_folder("/tmp"));
  EXPECT_TRUE(capture.contains("Failed to open file with dbus-send: No such file or directory (os error 2)", Level::Error));
}

// --- terminals ---------------------------------------------------------------------

const std::vector<std::pair<std::string, Args>> kTerminals = {
    {"gnome-terminal", {"--", "bash", "-c"}}, {"konsole", {"-e", "bash", "-c"}},
    {"xfce4-terminal", {"-x", "bash", "-c"}}, {"xterm", {"-e", "bash", "-c"}},
    {"alacritty", {"-e", "bash", "-c"}},      {"kitty", {"bash", "-c"}},
};

/// A terminal stand-in that runs its last argument with bash, the way a real
/// terminal runs "bash -c TEXT", in the records folder, output to "terminal.out".
const std::string kRunsItsCommand =
    "eval \"cmd=\\${$#}\"\n"
    "cd \"$FAKE_RECORDS\" && PATH=/usr/bin:/bin /bin/bash -c \"$cmd\" </dev/null >terminal.tmp 2>&1\n"
    "/bin/mv terminal.tmp terminal.out\n";

TEST(OpenTerminal, TheFirstTerminalThatStartsIsUsedWithItsArguments) {
  // With `present` at 2, for example, xfce4-terminal, xterm, alacritty and kitty exist. Only
  // xfce4-terminal may be started, which fixes the order of preference as that of the table.
  for (std::size_t present = 0; present < kTerminals.size(); ++present) {
    FakePrograms fake;
    // This one and every later one exist; the earlier ones do not.
    for (std::size_t i = present; i < kTerminals.size(); ++i) fake.add(kTerminals[i].first);
    EXPECT_TRUE(open_terminal_with_script("/x/activate.sh"));
    const auto& [name, args] = kTerminals[present];
    ASSERT_TRUE(fake.wait_for_calls(name, 1)) << name;
    Args expected = args;
    // Taken from the same function the command uses, so this test covers only the choice of
    // terminal and its leading arguments. The text itself is run by the tests below.
    expected.push_back(terminal_command_text("/x/activate.sh"));
    EXPECT_EQ(fake.calls(name), std::vector<Args>{expected});
    for (std::size_t i = present + 1; i < kTerminals.size(); ++i) {
      EXPECT_TRUE(fake.calls(kTerminals[i].first).empty()) << kTerminals[i].first;
    }
  }
  FakePrograms none;
  EXPECT_EQ(test::error_of([] { open_terminal_with_script("/x/activate.sh"); }), "No supported terminal found");
}

// Each name is used as a folder in the script's path and holds characters that bash treats
// specially, so the path has to be quoted to reach `source` unchanged.
TEST(OpenTerminal, TheShellSourcesExactlyThatScriptAfterTheUsersBashrc) {
  const std::vector<std::string> names = {
      "plain", "it's", "say \"hi\"", "$(touch pwned)", "`touch pwned2`", "a;touch pwned3", "new\nline",
      "back\\slash", "a,b #c", "$HOME",
  };
  for (const auto& name : names) {
    test::HermeticHome home;
    FakePrograms fake;
    fake.add("gnome-terminal", kRunsItsCommand);
    write_file(home / ".bashrc", "echo from-bashrc\n");
    const fs::path script = home / name / "activate.sh";
    // BASH_SOURCE is the path bash was given for the script, so the output shows whether it
    // arrived character for character.
    write_file(script, "echo \"sourced:$BASH_SOURCE\"\n");
    ASSERT_TRUE(open_terminal_with_script(script.string()));
    const fs::path out = fake.records() / "terminal.out";
    ASSERT_TRUE(test::wait_for_file(out)) << name;
    const std::string text = read_file(out);
    // Searching for both lines as one piece also checks their order: .bashrc first, the script
    // directly after it.
    EXPECT_NE(text.find("from-bashrc\nsourced:" + script.string() + "\n"), std::string::npos) << name << "\n" << text;
    EXPECT_EQ(text.find("Script not found"), std::string::npos) << text;
    for (const char* marker : {"pwned", "pwned2", "pwned3"}) {
      EXPECT_FALSE(fs::exists(fake.records() / marker)) << name;
    }
  }
}

TEST(OpenTerminal, AMissingScriptIsNamedInTheTerminal) {
  test::HermeticHome home;
  FakePrograms fake;
  fake.add("konsole", kRunsItsCommand);
  // The quotes and the space check that the message for a missing script prints the path literally
  // too.
  const std::string missing = (home / "no such 'dir'/activate.sh").string();
  ASSERT_TRUE(open_terminal_with_script(missing));
  const fs::path out = fake.records() / "terminal.out";
  ASSERT_TRUE(test::wait_for_file(out));
  EXPECT_NE(read_file(out).find("Script not found: " + missing + "\n"), std::string::npos) << read_file(out);
}

// --- archives beside the program ------------------------------------------------------

TEST(ScanForArchives, KeepsEntriesWhoseExtensionIsExactlyZst) {
  test::TempDir dir;
  // The extension is what std::filesystem takes it to be: ".zst" is a name without one, while
  // "..zst" has the stem "." and the extension ".zst" and so is kept. The comparison is
  // case-sensitive, which drops "d.ZST".
  for (const char* name : {"a.zst", "b.tar.zst", "c.", "d.ZST", "e.zst.bak", ".zst", "zst", "f.zstd", "..zst"}) {
    write_file(dir / name, "x");
  }
  // Entries are chosen by name alone, so a folder with the right extension is listed as well.
  fs::create_directories(dir / "folder.zst");
  write_file(dir / "folder.zst/inner.zst", "x");  // not listed: only the folder itself
  auto found = scan_folder_for_archives(dir.path());
  // Directory order is unspecified. The expected list is in byte order, where "." comes before the
  // letters.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{(dir / "..zst").string(), (dir / "a.zst").string(),
                                              (dir / "b.tar.zst").string(), (dir / "folder.zst").string()}));
  // The same folder by another spelling; only the count is compared, since the returned paths may
  // carry that spelling.
  EXPECT_TRUE(scan_folder_for_archives(dir / "folder.zst/..").size() == 4u);

  test::TempDir empty;
  EXPECT_TRUE(scan_folder_for_archives(empty.path()).empty());
  EXPECT_EQ(test::error_of([&] { scan_folder_for_archives(empty / "missing"); }),
            "No such file or directory (os error 2)");
}

TEST(ScanForArchives, LooksBesideTheRunningProgram) {
  const fs::path folder = fs::read_symlink("/proc/self/exe").parent_path();
  // Both calls read the same folder, and the lists are compared unsorted. Nothing has to be found:
  // two empty lists are equal as well.
  EXPECT_EQ(scan_for_archives(), scan_folder_for_archives(folder));
}

// --- fetching JSON ------------------------------------------------------------------------

TEST(FetchJson, AnswersTheDocumentWhateverTheStatus) {
  test::MakerWorld world;
  world.set_rules(nlohmann::json::array({
      {{"path", "/doc"}, {"status", 200}, {"body", R"({"z":1,"a":[true,null]})"}},
      {{"path", "/missing"}, {"status", 404}, {"body", R"({"error":"not here"})"}},
      {{"path", "/page"}, {"status", 200}, {"body", "<html>hi</html>"}, {"content_type", "text/html"}},
      {{"path", "/moved"}, {"redirect_hops", 1}, {"redirect_to", "/doc"}},
      {{"path", "/to-file"}, {"status", 302}, {"headers", {{"Location", "file:///etc/passwd"}}}},
  }));
  // The dump keeps "z" before "a", so the document's own key order survives the fetch.
  EXPECT_EQ(fetch_json_from_url(world.base_url() + "/doc").dump(), R"({"z":1,"a":[true,null]})");
  // The status is not turned into an error: the JSON body of a 404 is returned like any other.
  EXPECT_EQ(fetch_json_from_url(world.base_url() + "/missing").dump(), R"({"error":"not here"})");
  EXPECT_EQ(fetch_json_from_url(world.base_url() + "/moved").dump(), R"({"z":1,"a":[true,null]})");
  EXPECT_EQ(test::error_of([&] { fetch_json_from_url(world.base_url() + "/page"); }),
            "expected value at line 1 column 1");
  // Only http and https are spoken, also after a redirect.
  for (const auto& url : {std::string("file:///etc/passwd"), world.base_url() + "/to-file"}) {
    std::string error = test::error_of([&] { fetch_json_from_url(url); });
    EXPECT_NE(error, "<no error>") << url;
    // Nor may the message quote the local file, where the entry for root begins this way.
    EXPECT_EQ(error.find("root:"), std::string::npos) << error;
  }
}

TEST(FetchJson, ADocumentLargerThanTheMetadataLimitIsRefused) {
  test::MakerWorld world;
  // One byte over the limit. Spaces alone are not a JSON document either, so the error expected
  // below shows that the size is checked before any parsing.
  world.put_file("huge.json", std::string(http::kMetadataMaxBodyBytes + 1, ' '));
  const std::string url = world.base_url() + "/huge.json";
  EXPECT_EQ(test::error_of([&] { fetch_json_from_url(url); }),
            fmt::format("The answer from {} is larger than {} bytes", url, http::kMetadataMaxBodyBytes));
}

TEST(FetchJson, AServerThatNeverAnswersEndsInATimeOut) {
  test::MakerWorld world;
  world.set_rules(nlohmann::json::array({{{"path", "/stall"}, {"stall_before_headers", 60}}}));
  set_fetch_total_timeout_for_testing(std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  std::string error = test::error_of([&] { fetch_json_from_url(world.base_url() + "/stall"); });
  // Put back before the checks, so the short limit does not carry over into later fetches whatever
  // their result.
  set_fetch_total_timeout_for_testing(std::nullopt);
  EXPECT_NE(error, "<no error>");
  // Ended by the time-out, long before the server's stall of a minute would
  // have ended it, however busy the machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

}  // namespace
}  // namespace rux::gui::commands::utils_commands
