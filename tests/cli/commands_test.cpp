// The rux binary run as a process in a temporary HOME: start-up, logging,
// the dispatcher and the commands on a registry of two installations.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include <nlohmann/json.hpp>

#include "lib/registry/tarvik_config.hpp"
#include "rux/build_config.hpp"
#include "support/installation_env.hpp"
#include "support/maker_world.hpp"
#include "support/rux_home.hpp"
#include "support/rux_made.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Runs the built binary as a child process and judges it from outside: by exit status, the two
// output streams, the log file, the registry file and what is left on disk. A test makes a
// RuxHome, often fills it with two recorded installations (id-v5.1, which is selected, and
// id-v5.2), changes the registry or the folders, runs a command and reads the results back.
// Changes to a registry object reach the binary through to_file, so they have to be saved before
// the run. Commands that ask something get a terminal from run_on_terminal, with pairs of a text
// on the screen and the keys that answer it.
constexpr const char* kDown = "\x1b[B";

// The option goes in front of the subcommand, so {"list"} becomes --do-not-track true list. The
// list is taken by value, which leaves the caller's arguments as they were for a second run.
std::vector<std::string> with_dnt(std::vector<std::string> args) {
  args.insert(args.begin(), {"--do-not-track", "true"});
  return args;
}

// ---- start-up -------------------------------------------------------------

TEST(StartUp, VersionHelpAndUsageErrorsCreateTheRegistryFirst) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // A new home for each case keeps the registry made by one run from answering for the next. The
  // unknown word ends with 2, the status for wrong usage, and not with the 1 that failing commands
  // give in the tests below.
  for (const Case& c : {Case{{"--version"}, 0}, Case{{"--help"}, 0}, Case{{"bogus"}, 2}}) {
    RuxHome home;
    auto r = home.run(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << r.err;
    // This stops the test when the file is missing, because registry() just below has to read it.
    ASSERT_TRUE(fs::exists(home.registry_path())) << c.args[0];
    auto registry = home.registry();
    EXPECT_TRUE(registry.tarvik_installed.empty());
    EXPECT_EQ(registry.tarvik_selected_id, "");
    EXPECT_FALSE(fs::exists(home.log_path())) << "no logging before a command runs";
  }
}

TEST(StartUp, WithoutAHomeFolderEvenHelpFails) {
  TempDir cwd;
  // HOME is taken out of the environment and the process runs under a uid that is expected to have
  // no account, so neither the environment nor the user database can name a home folder.
  auto r = run_process(
      {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "env", "-u", "HOME", RUX_BINARY_PATH, "--help"},
      {}, fs::path("/"));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("home folder"));
  EXPECT_EQ(r.out, "");
}

TEST(StartUp, AnUnwritableRegistryFolderIsIgnored) {
  RuxHome home;
  fs::remove_all(home.home() / ".ombrix");
  // A plain file under the folder's name stops the registry from being written there for root as
  // well, whom permission bits would not hold back.
  write_file(home.home() / ".ombrix", "a file in the way");
  auto r = home.run(with_dnt({"list"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(log_messages(r.out, "INFO"), ::testing::Contains("Listing installed versions..."));
  // Root gets the notice twice, in different words: as a WARN record that mentions drivers, and as
  // a shorter line printed on its own. An ordinary user gets neither, so the check depends on who
  // runs the tests.
  if (geteuid() == 0) {
    EXPECT_THAT(log_messages(r.out, "WARN"),
                ::testing::Contains("Running as elevated user. This is not recommended but it is required if you "
                                    "want to install drivers."));
    EXPECT_THAT(r.out, HasSubstr("\nRunning as elevated user. This is not recommended.\n"));
  }
}

TEST(StartUp, LocaleChoosesTheCatalogueTextsWithFallback) {
  RuxHome home;
  home.write_two_installations();
  EXPECT_THAT(home.run(with_dnt({"-l", "cn", "list"})).out, Not(HasSubstr("Installed versions:")));
  // For fr the heading comes out in English, so a locale without texts of its own falls back and
  // is not refused.
  EXPECT_THAT(home.run(with_dnt({"-l", "fr", "list"})).out, HasSubstr("Installed versions:\n"));
  auto r = home.run(with_dnt({"-l", "cn", "discover"}));
  // This error keeps its English words under -l cn, so the choice of locale does not reach every
  // text.
  EXPECT_EQ(r.err, "Error executing CLI: not implemented: Version discovery not implemented yet\n");
}

// ---- logging --------------------------------------------------------------

TEST(Logging, ConsoleLevelFollowsVerboseAndTheFileGetsEverything) {
  RuxHome home;
  // The line that announces the two levels is itself a TRACE record. That is why a console at Info
  // does not show it while the log file, which stays at Trace, does.
  auto quiet = home.run(with_dnt({"list"}));
  EXPECT_TRUE(log_messages(quiet.out, "TRACE").empty());
  EXPECT_TRUE(log_messages(quiet.out, "DEBUG").empty());
  auto file = read_file(home.log_path());
  EXPECT_THAT(log_messages(file, "TRACE"), ::testing::Contains("CLI logging initialized. Console: Info, File: Trace"));

  auto verbose = home.run(with_dnt({"-vv", "list"}));
  EXPECT_THAT(log_messages(verbose.out, "TRACE"),
              ::testing::Contains("CLI logging initialized. Console: Trace, File: Trace"));
  // One -v, given here after the subcommand, raises the console to Debug. That is still one level
  // short of TRACE, so the announcement is missing from the output and the file has to be read to
  // see it.
  auto one = home.run(with_dnt({"list", "-v"}));
  EXPECT_TRUE(log_messages(one.out, "TRACE").empty());

  // Three runs, appended in order to the one file.
  auto all = log_messages(read_file(home.log_path()), "TRACE");
  // The exact list shows two things: no run emptied the file of the one before, and no other TRACE
  // record was written by these three commands.
  EXPECT_THAT(all, ElementsAre("CLI logging initialized. Console: Info, File: Trace",
                               "CLI logging initialized. Console: Trace, File: Trace",
                               "CLI logging initialized. Console: Debug, File: Trace"));
}

TEST(Logging, ALogFileThatCannotBeOpenedStopsTheCommand) {
  RuxHome home;
  home.write_two_installations();
  // The folder "missing" does not exist, so opening the file fails with error 2. A folder for a
  // log file named on the command line is therefore not made on the way.
  const std::string file = (home.home() / "missing/x.log").string();
  // purge is used because it would leave a visible trace: had it started before logging was set
  // up, the two records would be gone.
  auto r = home.run(with_dnt({"--log-file", file, "purge"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error executing CLI: Failed to setup logging: Cannot open the log file " + file +
                       ": No such file or directory (os error 2)\n");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(home.registry().tarvik_installed.size(), 2u) << "no command work is done";
  // In the Chinese text the leading "Error executing CLI: " and the system's own reason stay
  // English; the part between them is translated, with full-width punctuation.
  r = home.run(with_dnt({"-l", "cn", "--log-file", file, "purge"}));
  EXPECT_EQ(r.err, "Error executing CLI: 设置日志失败：无法打开日志文件 " + file +
                       "：No such file or directory (os error 2)\n");
}

TEST(Logging, ALogFolderThatCannotBeCreatedStopsTheCommandAndWritesNoLogElsewhere) {
  // The text names the log folder and what keeps it from being made: the
  // entry in its way, or the folder that cannot be made and why.
  struct Case {
    // Besides labelling the case, this text is compared further down to decide which case needs an
    // ordinary user, so both places have to be changed together.
    std::string name;
    // Called once the home holds its two installations and before the binary runs, to put the
    // obstacle in place.
    std::function<void(const RuxHome&)> block;
    std::string en;  ///< after "Cannot make the log folder {logs}: ", {data} the data folder
    std::string cn;
  };
  const std::vector<Case> cases{
      {"a file where the rux folder goes",
       [](const RuxHome& h) {
         fs::remove_all(h.home() / ".local/share/rux");  // the key of the marks goes with it
         write_file(h.home() / ".local/share/rux", "in the way");
       },
       "{data}/rux is not a folder", "{data}/rux 不是文件夹"},
      {"a file where the log folder goes",
       [](const RuxHome& h) { write_file(h.home() / ".local/share/rux/logs", "in the way"); },
       "{data}/rux/logs is not a folder", "{data}/rux/logs 不是文件夹"},
      {"a data folder nobody may write",
       [](const RuxHome& h) {
         fs::create_directories(h.home() / ".local/share/rux");  // it holds the key of the marks
         for (const char* folder : {".local/share/rux", ".local/share"}) {
           // Read and search permission stay, so the program can still look inside and find that
           // the logs folder is missing; making it is what fails, with error 13.
           fs::permissions(h.home() / folder, fs::perms::owner_read | fs::perms::owner_exec);
         }
       },
       "{data}/rux/logs cannot be made: Permission denied (os error 13)",
       "无法创建 {data}/rux/logs：Permission denied (os error 13)"},
  };
  // The search starts from the front after each replacement, until no placeholder is left. The
  // data folder's own path must not contain "{data}", or the loop would not end.
  auto with_data = [](std::string text, const std::string& data) {
    for (std::size_t at; (at = text.find("{data}")) != std::string::npos;) text.replace(at, 6, data);
    return text;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuxHome home;
    home.write_two_installations();
    TempDir cwd;
    c.block(home);
    // setsid runs the binary in a new session, which has no controlling terminal to ask on, and -w
    // makes it wait and hand back the binary's exit status.
    std::vector<std::string> argv{"setsid", "-w"};
    if (c.name == "a data folder nobody may write" && geteuid() == 0) {
      // Root writes anyway: the command runs as an ordinary user, who owns
      // the home and the working folder.
      for (const fs::path& owned : {home.home(), cwd.path()}) {
        ASSERT_EQ(run_process({"chown", "-R", "54321:54321", owned.string()}).status, 0);
      }
      argv.insert(argv.end(), {"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups"});
    }
    const std::string data = (home.home() / ".local/share").string();
    const std::string logs = data + "/rux/logs";
    // The copy is taken while argv holds just the launcher words, so both languages run behind the
    // same setsid and, where it is needed, the same setpriv.
    std::vector<std::string> cn_argv = argv;
    argv.insert(argv.end(), {RUX_BINARY_PATH, "--do-not-track", "true", "purge"});
    cn_argv.insert(cn_argv.end(), {RUX_BINARY_PATH, "--do-not-track", "true", "-l", "cn", "purge"});
    // Both runs use one home. That works because the first is expected to fail before it changes
    // anything, which the record count after the second run confirms for the two together.
    auto cn = run_process(cn_argv, home.env(), cwd.path());
    EXPECT_EQ(cn.status, 1);
    EXPECT_EQ(cn.err,
              "Error executing CLI: 设置日志失败：无法创建日志文件夹 " + logs + "：" + with_data(c.cn, data) + "\n");
    auto r = run_process(argv, home.env(), cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error executing CLI: Failed to setup logging: Cannot make the log folder " + logs + ": " +
                         with_data(c.en, data) + "\n");
    EXPECT_EQ(r.out, "");
    // The working folder is given to the ordinary user as well, so a log written there instead
    // would have succeeded and would be seen here.
    EXPECT_FALSE(fs::exists(cwd / "rux.log")) << "no log in the working folder instead";
    EXPECT_EQ(home.registry().tarvik_installed.size(), 2u) << "no command work is done";
    std::error_code ec;
    fs::permissions(home.home() / ".local/share", fs::perms::owner_all, ec);
  }
}

TEST(Logging, ARelativeLogFileIsTakenInTheWorkingFolder) {
  RuxHome home;
  TempDir cwd;
  // The second argument of run is the working folder of the process. It differs from the home, so
  // the file can be found in one place only if the relative name is resolved as expected.
  auto r = home.run(with_dnt({"--log-file", "run.log", "list"}), cwd.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(read_file(cwd / "run.log"), HasSubstr(" - INFO - Listing installed versions..."));
  // The named file takes the place of the usual one; the log is not written to both.
  EXPECT_FALSE(fs::exists(home.log_path()));
}

// ---- list -----------------------------------------------------------------

TEST(List, PrintsEveryRecordAndMarksTheSelectedOne) {
  RuxHome home;
  auto records = home.write_two_installations();
  auto r = home.run(with_dnt({"list"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // One connected text pins the heading, the order of the registry and the mark together. The
  // second record's line goes straight from name to path, so the mark cannot have been given to
  // both.
  EXPECT_THAT(r.out, HasSubstr("Installed versions:\n- v5.1 (selected) [" + records[0].path + "]\n- v5.2 [" +
                               records[1].path + "]\n"));
  EXPECT_THAT(log_messages(r.out, "INFO"), ::testing::Contains("Listing installed versions..."));
}

// Names come from a file IDEs and imports write as well: a control character
// in one reaches the terminal escaped, never as a command to it.
TEST(List, RecordNamesAreShownWithTheirControlCharactersEscaped) {
  RuxHome home;
  home.write_two_installations();
  auto config = home.registry();
  // ESC[31m turns a terminal's text red, and ESC]0; up to the BEL byte sets its window title;
  // printed raw, the name would do both.
  config.tarvik_installed[0].name = "\x1b[31mRED\x1b]0;title\x07";
  // The literal is split because a hex escape takes in every hex digit that follows: written in
  // one piece, "\x9b5" would be read as one escape and not as the byte 9b and the digit 5.
  config.tarvik_installed[1].name =
      "v\xc2\x9b"
      "5\x7f";
  config.to_file(home.registry_path(), true, false);
  const std::string first = "\\u{1b}[31mRED\\u{1b}]0;title\\u{7}";
  const std::string second = "v\\u{9b}5\\u{7f}";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const std::vector<Case> cases{
      {{"list"}, {"- " + first + " (selected) [", "- " + second + " ["}},
      {{"run", "true"}, {first}},
      {{"purge"}, {"Removing version: " + first, "Removed version: " + second}},
  };
  // The cases share one home, and purge empties its registry, so purge has to stay the last of
  // them.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto r = home.run(with_dnt(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto& text : c.shown) EXPECT_THAT(r.out, HasSubstr(text));
    // The last entry is U+009B, a control character that terminals may take as the start of a
    // sequence without any ESC byte. Both streams are searched together, so a raw byte on either
    // one fails the test.
    for (const char* raw : {"\x1b", "\x07", "\x7f", "\xc2\x9b"}) {
      EXPECT_THAT(r.out + r.err, Not(HasSubstr(raw)));
    }
  }
}

// Every field of a record that reaches the terminal (name, path, script),
// in the commands and in their menus, has its control characters escaped.
TEST(List, EveryShownRecordFieldHasItsControlCharactersEscaped) {
  // The split after \x07 keeps the digit 5 out of the hex escape, as with the names in the test
  // above.
  const std::string osc_name =
      "v\x1b]0;owned\x07"
      "5.1";
  const std::string shown_name = "v\\u{1b}]0;owned\\u{7}5.1";
  // One row is one command with what it must show. A row with keys runs on a terminal and its
  // texts must come in the order listed; a row without keys runs on plain streams and its texts
  // may stand anywhere.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> keys;  ///< none: no terminal
    std::vector<std::string> shown;  ///< "{path}" and "{script}" stand for the escaped path and script
    // Runs after the record has been saved, so a hook that changes a field has to save the
    // registry again, as plain_name does. It may be null when the row needs no further
    // arrangement.
    std::function<void(RuxHome&, TarvikInstallation&)> prepare;
  };
  std::optional<MakerWorld> world;  // made by the case that needs it
  // A Python that passes its checks against a download server that answers
  // (with no repository to clone): a repair gets as far as the clone.
  const auto repair_against_world = [&world](RuxHome& home) {
    // The server is started by the first row that needs it and then serves the later ones; it is
    // declared outside the loop over the rows, so it outlives each row's home.
    if (!world) world.emplace().put_file("index.html", "<html>the maker's download server</html>\n");
    write_accepting_python3(home.home() / "bin");
    home.prepend_path(home.home() / "bin");
    // The addresses of the hosts lead to the test's own server. The mirror gets a name under
    // .invalid, a top-level domain reserved for names that do not resolve.
    const nlohmann::json endpoints{{"code_host_url", world->base_url()},
                                   {"raw_content_url", world->base_url()},
                                   {"mirror_code_host", "mirror-code-host.invalid"},
                                   {"download_server_url", world->base_url()},
                                   {"download_server_cn_url", world->base_url()},
                                   {"pypi_url", world->url("/simple")}};
    home.set_endpoints_json(endpoints.dump());
  };
  // Where a repair of the first installation clones the framework: the
  // version's folder under the record's folder.
  const auto clone_parent = [](const TarvikInstallation& record) { return fs::path(record.path) / record.name; };
  // The record names the framework folder a repair makes again: the
  // version's "vesk-tarvik" folder there, gone.
  const auto record_framework_gone = [&](RuxHome& home, const TarvikInstallation& record) {
    fs::remove_all(record.path);
    auto config = home.registry();
    // The new path goes into the registry file alone, and the caller's record keeps the old one.
    // So clone_parent(record) still gives the same folder for the steps that follow in a hook.
    config.tarvik_installed.at(0).path = (clone_parent(record) / "vesk-tarvik").string();
    config.to_file(home.registry_path(), true, false);
  };
  // A repair installs the version under the record's name, which must be one
  // plain folder name: the repairs that go on carry a plain name.
  const auto plain_name = [](RuxHome& home, TarvikInstallation& record) {
    // The name is changed in the record as well as in the file because clone_parent builds its
    // path from record.name. A hook therefore calls this first: with path P the clone folder
    // becomes P/v5.1, and not one named with the control characters.
    record.name = "v5.1";
    auto config = home.registry();
    config.tarvik_installed.at(0).name = record.name;
    config.to_file(home.registry_path(), true, false);
  };
  const std::vector<Case> cases{
      {"list", {"list"}, {}, {"- " + shown_name + " (selected) [{path}]"}, nullptr},
      {"select", {"select", "id-v5.1"}, {}, {"Selected version: id-v5.1", "source {script}"}, nullptr},
      {"select by name", {"select", osc_name}, {}, {"Selected version: " + shown_name, "source {script}"}, nullptr},
      {"remove by name", {"remove", osc_name}, {}, {"Removed version: " + shown_name}, nullptr},
      {"select menu",
       {"select"},
       {{"Which version", "\r"}},
       {shown_name, "Selected version: " + shown_name, "source {script}"},
       nullptr},
      {"remove menu", {"remove"}, {{"Which version", "\r"}}, {shown_name, "Removed version: " + shown_name}, nullptr},
      {"remove keeping the folder",
       {"remove", "id-v5.1"},
       {},
       {"Removed the record of version id-v5.1; kept its folder {path}: it is not a framework checkout"},
       [](RuxHome&, const TarvikInstallation& record) {
         // No framework and no mark of rux's (a marked folder is rux's whatever is left of it).
         fs::remove(fs::path(record.path) / "tools/tools.json");
         fs::remove_all(fs::path(record.path) / ".git");
       }},
      {"rename menu", {"rename"}, {{"Which version", "\r"}, {"Enter new name:", "mine\r"}}, {shown_name}, nullptr},
      {"fix menu",
       {"fix"},
       {{"Which version do you want to fix?", "\r"}},
       {"{path}", "Fixing TARVIK installation at path: {path}"},
       [](RuxHome& home, const TarvikInstallation&) { home.use_package_manager_stand_in({}); }},
      {"fix of a name that is no folder name",
       {"fix", "--skip-prerequisites-check", "true"},
       {{"Which version do you want to fix?", "\r"}},
       {"ERROR - Failed to fix TARVIK installation: Invalid version name: \"" + shown_name + "\"",
        "Error executing CLI: Invalid version name: \"" + shown_name + "\""},
       [&](RuxHome& home, const TarvikInstallation&) { repair_against_world(home); }},
      {"fix repairing",
       {"fix", "--skip-prerequisites-check", "true"},
       {{"Which version do you want to fix?", "\r"}},
       {"ERROR - The folder {path} holds files but no git checkout of VESK-TARVIK",
        "Failed to fix TARVIK installation: The folder {path} holds", "Error executing CLI: The folder {path} holds"},
       [&](RuxHome& home, TarvikInstallation& record) {
         // The repair reaches the framework folder, which holds no checkout (no ".git").
         plain_name(home, record);
         fs::remove_all(fs::path(record.path) / ".git");
         repair_against_world(home);
       }},
      {"fix clearing a killed run's clone",
       {"fix", "--skip-prerequisites-check", "true"},
       {{"Which version do you want to fix?", "\r"}},
       {"INFO - Removed the unfinished clone {path}/v5.1/.vesk-tarvik.rux-clone-2147483646-abcdef of an earlier run"},
       [&](RuxHome& home, TarvikInstallation& record) {
         // The folder is gone, and a run killed part way (its process long
         // gone) left its clone where the repair clones: it clears that first.
         plain_name(home, record);
         // This deletes everything under the record's path, so the leftover clone can be put there
         // only afterwards.
         record_framework_gone(home, record);
         fs::create_directories(clone_parent(record) / ".vesk-tarvik.rux-clone-2147483646-abcdef");
         repair_against_world(home);
       }},
      {"fix with a file in the framework folder's place",
       {"fix", "--skip-prerequisites-check", "true"},
       {{"Which version do you want to fix?", "\r"}},
       {"ERROR - Failed to fix TARVIK installation: destination path '{path}/v5.1/vesk-tarvik' already exists and "
        "is not a directory",
        "Error executing CLI: destination path '{path}/v5.1/vesk-tarvik' already exists and is not a directory"},
       [&](RuxHome& home, TarvikInstallation& record) {
         plain_name(home, record);
         // As in the row above, the old folder is cleared first; the plain file written next then
         // stands exactly where the clone would go.
         record_framework_gone(home, record);
         write_file(clone_parent(record) / "vesk-tarvik", "not a folder");
         repair_against_world(home);
       }},
      {"run without its script",
       {"-l", "cn", "run", "true", "id-v5.1"},
       {},
       {shown_name + " 的激活脚本 \"{script}\" 不存在。请用以下命令修复该安装：rux fix '{path}'"},
       [](RuxHome&, const TarvikInstallation& record) { fs::remove(record.activation_script); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuxHome home;
    auto records = home.write_two_installations();
    // The first installation's folder and script, and its name, carry a terminal title command.
    auto& record = records[0];
    // The control characters are now in the folder, the script and the name, each with a different
    // title text, so a failed check tells which field was printed raw.
    const fs::path folder = home.home() / ".ombrix/v5.1\x1b]0;path\x07";
    // The version folder is renamed as a whole and takes its tarvik folder along, so the record's
    // path changes in the middle and keeps its last part.
    fs::rename(fs::path(record.path).parent_path(), folder);
    record.path = (folder / "tarvik").string();
    home.mark_installation(record.path);  // as rux makes them there
    const fs::path script = home.home() / ".ombrix/tools/activate_tarvik_\x1b]0;script\x07.sh";
    fs::rename(record.activation_script, script);
    record.activation_script = script.string();
    record.name = osc_name;
    auto config = home.registry();
    config.tarvik_installed = records;
    config.to_file(home.registry_path(), true, false);
    if (c.prepare) c.prepare(home, record);
    // The expected form is written out by hand, not produced by the escaping function, so a
    // mistake in that function cannot hide in the expectation.
    const std::string shown_path = (home.home() / ".ombrix/v5.1\\u{1b}]0;path\\u{7}/tarvik").string();
    const std::string shown_script = (home.home() / ".ombrix/tools/activate_tarvik_\\u{1b}]0;script\\u{7}.sh").string();

    auto r = c.keys.empty() ? home.run(with_dnt(c.args)) : home.run_on_terminal(with_dnt(c.args), c.keys);
    const std::string output = r.out + r.err;
    // On a terminal (one stream) the texts come in their order: a menu's
    // entry is seen in the menu, before the line that names the choice.
    std::size_t from = 0;
    for (std::string text : c.shown) {
      // The first occurrence of each placeholder is replaced, so one text can name {path} once and
      // {script} once.
      if (auto at = text.find("{path}"); at != std::string::npos) text.replace(at, 6, shown_path);
      if (auto at = text.find("{script}"); at != std::string::npos) text.replace(at, 8, shown_script);
      EXPECT_THAT(output, HasSubstr(text));
      // Without a terminal the two streams were captured apart and joined afterwards, so the order
      // between them says nothing and is not checked.
      if (c.keys.empty()) continue;
      const std::size_t at = output.find(text, from);
      EXPECT_NE(at, std::string::npos) << "after what came before it: " << text;
      if (at != std::string::npos) from = at + text.size();
    }
    // A menu draws itself with escape sequences of its own, so on a terminal just the start of a
    // title command and the BEL byte are searched for. Without a menu no ESC byte is expected at
    // all, which the stricter check below covers.
    for (const char* raw : {"\x1b]0;", "\x07"}) EXPECT_THAT(output, Not(HasSubstr(raw)));
    if (c.keys.empty()) {
      EXPECT_THAT(output, Not(HasSubstr("\x1b")));
    }
  }
}

TEST(List, AMissingRegistryIsNoVersionsButACorruptOneIsAnError) {
  RuxHome home;
  auto missing = home.run(with_dnt({"list"}));  // start-up creates an empty one
  EXPECT_EQ(missing.status, 0);
  fs::remove(home.registry_path());
  // Start-up recreates a missing registry, so a missing one cannot be seen here;
  // a corrupt one is kept as it is.
  write_file(home.registry_path(), "{\"gitPath\": \"\", \"tarvikInstalled\": [oops]}");
  auto corrupt = home.run(with_dnt({"list"}));
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_THAT(corrupt.err, HasSubstr("Error executing CLI: Failed to read the installation registry " +
                                     home.registry_path().string()));
  // The message gives the position of the damage after the file's path. The column is left open,
  // so the check does not depend on how the parser counts.
  EXPECT_THAT(corrupt.err, HasSubstr("line 1 column"));
  EXPECT_THAT(corrupt.out, Not(HasSubstr("No versions found")));
  // The damaged file stays byte for byte as it was: start-up does not put an empty registry over
  // it, and whatever it still holds can be saved by hand.
  EXPECT_EQ(read_file(home.registry_path()), "{\"gitPath\": \"\", \"tarvikInstalled\": [oops]}");
}

// ---- select ---------------------------------------------------------------

TEST(Select, ByNameOrPathLogsTheActivationCommand) {
  RuxHome home;
  auto records = home.write_two_installations();
  auto r = home.run(with_dnt({"select", "v5.2"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(log_messages(r.out, "INFO"),
              ::testing::IsSupersetOf(std::vector<std::string>{
                  "Selected version: v5.2", "To activate this environment, run the following command in your terminal:",
                  "source " + records[1].activation_script}));
  EXPECT_EQ(home.registry().tarvik_selected_id, "id-v5.2");

  // The trailing slash makes the argument differ from the recorded text, so paths are matched by
  // more than plain string comparison.
  auto by_path = home.run(with_dnt({"select", records[0].path + "/"}));
  EXPECT_EQ(by_path.status, 0) << by_path.err;
  EXPECT_EQ(home.registry().tarvik_selected_id, "id-v5.1");

  auto unknown = home.run(with_dnt({"select", "nope"}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error executing CLI: Version nope not installed\n");
  // The failed choice leaves the selection made by the run before it, id-v5.1, and does not clear
  // it.
  EXPECT_EQ(home.registry().tarvik_selected_id, "id-v5.1");
}

TEST(Select, WithoutATerminalTheChoiceFailsClearly) {
  RuxHome home;
  home.write_two_installations();
  // With no version given the command has to ask, and this run has no terminal to ask on. It must
  // then fail, and neither wait for keys nor fall back on the version that is already selected.
  auto r = home.run(with_dnt({"select"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error executing CLI: Failed to select: IO error: not a terminal"));
  EXPECT_EQ(home.registry().tarvik_selected_id, "id-v5.1");
}

TEST(Select, TheChosenLineIsActedOnEvenWhenNamesRepeat) {
  RuxHome home;
  auto records = home.write_two_installations(/*same_name=*/true);
  // Both records are called v5, so the two menu lines cannot be told apart by name. The down key
  // moves to the second line and Enter takes it; the id checked next shows which record was really
  // meant.
  auto r = home.run_on_terminal(with_dnt({"select"}), {{"Which version", kDown}, {"v5", "\r"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(home.registry().tarvik_selected_id, "id-v5.2");
  EXPECT_THAT(r.out, HasSubstr("Available versions:"));
  // Lines end in \r\n here because the run writes to a terminal; the runs through pipes in the
  // other tests end them in a bare \n.
  EXPECT_THAT(r.out, HasSubstr("Selected version: v5\r\n"));
  EXPECT_THAT(r.out, HasSubstr("source " + records[1].activation_script + "\r\n"));
}

// ---- remove ---------------------------------------------------------------

/// Every entry below the folder, as it is: its kind, inode and bytes (a
/// link's target), for comparing before and after.
std::map<std::string, std::string> tree_of(const fs::path& folder) {
  std::map<std::string, std::string> entries;
  // By default this iterator does not enter folders that are symbolic links, so the walk stays
  // below the given folder and a link counts as one entry.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    struct stat info {};
    EXPECT_EQ(::lstat(it->path().c_str(), &info), 0) << it->path();
    // The inode number shows when a file was replaced by an equal copy, which comparing bytes
    // alone would miss. st_mode carries the permissions together with the file type, so a changed
    // mode is noticed too.
    std::string what = std::to_string(info.st_ino) + " " + std::to_string(info.st_mode);
    if (S_ISREG(info.st_mode)) what += " " + read_file(it->path());
    if (S_ISLNK(info.st_mode)) what += " -> " + fs::read_symlink(it->path()).string();
    entries[it->path().lexically_relative(folder).string()] = what;
  }
  return entries;
}

// While the key of rux's marks is not used (a mode that is not the user's
// alone, or another user's key: rux under sudo with the caller's HOME), a
// command that would remove, move aside or rebuild what rux made changes
// nothing: every record, folder and script stays as it is, byte for byte,
// and the run ends in failure with the key's text, once (an installation
// and the wizard before they check the prerequisites). Mended as the text
// says, the same command does its job.
TEST(Remove, WhileTheKeyOfTheMarksIsNotUsedNothingChangesUntilItIsMended) {
  // A way to make the key unusable and the way back. mend has to undo spoil fully, because the
  // same command is run once more in the same home and must then get past the key.
  struct Spoil {
    const char* name;
    const char* start;  ///< how the key's text starts ("{key}" the key, "{folder}" its folder)
    std::function<void(const fs::path& folder)> spoil;
    std::function<void(const fs::path& folder)> mend;
  };
  const std::vector<Spoil> spoils{
      {"the key readable by everyone (0644)",
       "Not using {key} as the key of rux's marks: others may read or change it (mode 0644; it must be 0600). No "
       "mark counts until this is mended",
       [](const fs::path& folder) { fs::permissions(folder / "mark-key", static_cast<fs::perms>(0644)); },
       [](const fs::path& folder) { fs::permissions(folder / "mark-key", static_cast<fs::perms>(0600)); }},
      {"the key folder writable by its group (0775)",
       "Not using the key of rux's marks in {folder}: others may write into it (mode 0775). No mark counts until "
       "this is mended",
       [](const fs::path& folder) { fs::permissions(folder, static_cast<fs::perms>(0775)); },
       [](const fs::path& folder) { fs::permissions(folder, static_cast<fs::perms>(0755)); }},
      {"the key another user's",
       "Not using {key} as the key of rux's marks: it belongs to another user (uid 4242), and rux runs as uid 0. No "
       "mark counts in this run, so rux removes nothing as made by it and makes no new mark: run rux as the user the "
       "key belongs to",
       [](const fs::path& folder) { ASSERT_EQ(::chown((folder / "mark-key").c_str(), 4242, -1), 0); },
       [](const fs::path& folder) { ASSERT_EQ(::chown((folder / "mark-key").c_str(), ::geteuid(), -1), 0); }},
  };
  struct Command {
    const char* name;
    std::function<std::vector<std::string>(RuxHome&, const std::vector<TarvikInstallation>&)> args;
    /// Once the key is mended: what the run shows, and the ids recorded after it.
    std::string done;
    std::vector<std::string> left;
  };
  const std::vector<Command> commands{
      {"remove",
       [](RuxHome&, const auto&) {
         return std::vector<std::string>{"remove", "v5.1"};
       },
       "Removed version: v5.1",
       {"id-v5.2"}},
      {"purge",
       [](RuxHome&, const auto&) { return std::vector<std::string>{"purge"}; },
       "All versions removed successfully.",
       {}},
      {"fix",
       [](RuxHome&, const auto& records) {
         return std::vector<std::string>{"fix", records[0].path, "--skip-prerequisites-check", "true"};
       },
       // Past the key, the repair starts (and fails later: no framework host here).
       "Fixing TARVIK installation at path: ",
       {"id-v5.1", "id-v5.2"}},
      {"an installation",
       [](RuxHome& home, const auto&) {
         home.use_package_manager_stand_in({});
         return std::vector<std::string>{"install", "-p", (home.home() / ".ombrix").string()};
       },
       // Past the key, the installation starts (and stops at its prerequisites).
       "Please install the missing prerequisites",
       {"id-v5.1", "id-v5.2"}},
      {"the wizard",
       [](RuxHome& home, const auto&) {
         home.use_package_manager_stand_in({});
         return std::vector<std::string>{"wizard", "-p", (home.home() / ".ombrix").string()};
       },
       // Past the key, the wizard starts (and stops at its prerequisites).
       "Please install the missing prerequisites",
       {"id-v5.1", "id-v5.2"}},
  };
  for (const auto& spoil : spoils) {
    SCOPED_TRACE(spoil.name);
    if (std::string(spoil.name) == "the key another user's" && ::geteuid() != 0) continue;  // only root can chown
    for (const auto& command : commands) {
      SCOPED_TRACE(command.name);
      RuxHome home;
      const auto records = home.write_two_installations();
      // This comes before the snapshot below because building the arguments can change the home;
      // taken afterwards, such changes are not mistaken for the command's work.
      const std::vector<std::string> args = command.args(home, records);
      const fs::path folder = home.home() / ".local/share/rux";
      spoil.spoil(folder);
      // The snapshot covers the installations and their scripts. The key lies in another folder,
      // so its bytes are read separately on the next line.
      const auto before = tree_of(home.home() / ".ombrix");
      const std::string key = read_file(folder / "mark-key");

      auto r = home.run(with_dnt(args));
      const std::string output = r.out + r.err;
      EXPECT_EQ(r.status, 1) << output;
      std::string start = spoil.start;
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{key}", (folder / "mark-key").string()},
                                        {"{folder}", folder.string()}}) {
        if (auto at = start.find(mark); at != std::string::npos) start.replace(at, mark.size(), value);
      }
      EXPECT_THAT(r.err, ::testing::StartsWith("Error executing CLI: " + start)) << output;
      // Said once: not as a warning and a failure, nor by each record.
      std::size_t said = 0;
      // The phrase occurs once in each of the three key texts, so counting it counts how often the
      // text was given, over both streams. The command would be expected to say it once even
      // though two records are concerned.
      for (auto at = output.find("of rux's marks"); at != std::string::npos; at = output.find("of rux's marks", at + 1))
        ++said;
      EXPECT_EQ(said, 1u) << output;
      EXPECT_EQ(tree_of(home.home() / ".ombrix"), before);
      EXPECT_EQ(read_file(folder / "mark-key"), key);

      spoil.mend(folder);
      // The exit status of this second run is left out on purpose of the check: the repair, the
      // installation and the wizard get past the key and still fail at a later step, so the text
      // in done tells how far they came.
      r = home.run(with_dnt(args));
      EXPECT_THAT(r.out + r.err, HasSubstr(command.done));
      EXPECT_THAT(r.out + r.err, Not(HasSubstr("of rux's marks")));
      std::vector<std::string> left;
      for (const auto& record : home.registry().tarvik_installed) left.push_back(record.id);
      EXPECT_EQ(left, command.left);
      // Fewer than two ids left means the command was remove or purge, and both take the first
      // record away; the other commands leave both records in place.
      if (command.left.empty() || command.left.size() == 1) {
        EXPECT_FALSE(fs::exists(records[0].path)) << "the first record's checkout goes";
        EXPECT_FALSE(fs::exists(records[0].activation_script));
      }
    }
  }
}

TEST(Remove, ByNameRemovesTheFolderItsEmptyParentAndTheRecord) {
  RuxHome home;
  auto records = home.write_two_installations();
  auto r = home.run(with_dnt({"remove", "v5.1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  // The newline in front shows that the text is a printed line of its own and not the tail of a
  // log record, which would have the stamp and level before it.
  EXPECT_THAT(r.out, HasSubstr("\nRemoved version: v5.1\n"));
  // The record names .ombrix/v5.1/tarvik, and the check is on the folder above it: that one goes
  // too, since nothing else was left in it.
  EXPECT_FALSE(fs::exists(fs::path(records[0].path).parent_path()));
  EXPECT_FALSE(fs::exists(records[0].activation_script));
  EXPECT_TRUE(fs::exists(records[1].path));
  auto registry = home.registry();
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  EXPECT_EQ(registry.tarvik_installed[0].id, "id-v5.2");

  // The path belongs to a record that exists, yet it is reported as not installed: remove takes a
  // name or an id, while select in the test above takes a path as well.
  auto by_path = home.run(with_dnt({"remove", records[1].path}));
  EXPECT_EQ(by_path.status, 1);
  EXPECT_EQ(by_path.err, "Error executing CLI: Version " + records[1].path + " not installed\n");
}

TEST(Remove, TheChosenOfTwoSameNamedRecordsIsTheOneRemoved) {
  RuxHome home;
  auto records = home.write_two_installations(/*same_name=*/true);
  // The down key picks the second of two lines that read the same, so a removal that looked the
  // record up again by its name could take the first one.
  auto r = home.run_on_terminal(with_dnt({"remove"}), {{"Which version", kDown}, {"v5", "\r"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(records[0].path)) << "the other installation stays";
  EXPECT_FALSE(fs::exists(records[1].path));
  auto registry = home.registry();
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  EXPECT_EQ(registry.tarvik_installed[0].id, "id-v5.1");
  EXPECT_THAT(log_messages(r.out, "INFO"), ::testing::Contains("Removed version: v5"));
}

TEST(Remove, TheChosenRecordIsTheOneRemovedThoughAnotherIsNamedAfterItsId) {
  RuxHome home;
  auto records = home.write_two_installations();
  auto config = home.registry();
  // The first record is now named id-v5.2, which is also the id of the second. Looked up as text,
  // that word fits both records, so the choice in the menu has to carry the record itself.
  config.tarvik_installed[0].name = records[1].id;
  config.to_file(home.registry_path(), true, false);
  auto r = home.run_on_terminal(with_dnt({"remove"}), {{"Which version", kDown}, {"v5.2", "\r"}});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(fs::exists(records[0].path)) << "the other installation stays";
  EXPECT_FALSE(fs::exists(records[1].path));
  auto registry = home.registry();
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  // The id read before the run is compared, because the name of the surviving record no longer
  // tells which one it is.
  EXPECT_EQ(registry.tarvik_installed[0].id, records[0].id);
}

TEST(Remove, AFolderThatIsNoFrameworkCheckoutIsKeptAndTheResultSaysWhere) {
  struct Case {
    std::vector<std::string> args;
    std::string level;  ///< where the result goes: "" printed as a line, else the log level
    std::string text;   ///< with {} for the folder
  };
  const std::vector<Case> cases = {
      {{"remove", "v5.1"},
       "",
       "Removed the record of version v5.1; kept its folder {}: it is not a framework checkout"},
      {{"-l", "cn", "remove", "v5.1"}, "", "已移除版本 v5.1 的记录；保留了其文件夹 {}：它不是框架检出目录"},
      {{"purge"}, "INFO", "Removed the record of version v5.1; kept its folder {}: it is not a framework checkout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    RuxHome home;
    auto records = home.write_two_installations();
    // No framework and no mark of rux's (a marked folder is rux's whatever is left of it).
    fs::remove(fs::path(records[0].path) / "tools/tools.json");
    fs::remove_all(fs::path(records[0].path) / ".git");
    auto r = home.run(with_dnt(c.args));
    EXPECT_EQ(r.status, 0) << r.err;
    std::string text = c.text;
    // Each text has exactly one {} to fill. Without it, find would give npos and replace would
    // throw, so a new case has to contain the placeholder.
    text.replace(text.find("{}"), 2, records[0].path);
    if (c.level.empty()) {
      EXPECT_THAT(r.out, HasSubstr("\n" + text + "\n"));
    } else {
      EXPECT_THAT(log_messages(r.out, c.level), ::testing::Contains(text));
      EXPECT_THAT(log_messages(r.out, c.level), ::testing::Contains("Removed version: v5.2"));
    }
    // A kept folder must not be reported as a full removal next to the text that says it was kept.
    EXPECT_THAT(r.out, Not(HasSubstr("Removed version: v5.1")));
    EXPECT_TRUE(fs::exists(fs::path(records[0].path) / "marker"));
    // Keeping the folder does not save the script: the record goes, and its activation script goes
    // with it.
    EXPECT_FALSE(fs::exists(records[0].activation_script));
    auto registry = home.registry();
    // The loop serves both commands: after remove one record is left to check, after purge there
    // is none and the loop has nothing to do.
    for (const auto& record : registry.tarvik_installed) EXPECT_NE(record.id, "id-v5.1");
  }
}

// A checkout an earlier release installed and marked, met where it was made:
// its plain mark from before the seal, or a mark of the seal's first form on
// a file system that keeps no birth time (ext4 with 128-byte inodes, mounted
// from an image). `remove` and `purge` keep it and their closing lines give
// the reason the warning gave, in both languages.
TEST(Remove, ACheckoutWithAnEarlierReleasesMarkIsKeptForTheReasonTheWarningGives) {
  Ext4WithoutBirthTimes ext4;
  // The unsealed mark comes first so that its runs are done even where the image cannot be
  // mounted: the skip below ends the whole test, not just one turn of the loop.
  for (const EarlierMark how : {EarlierMark::unsealed, EarlierMark::first_form}) {
    const bool first_form = how == EarlierMark::first_form;
    SCOPED_TRACE(first_form ? "first form on ext4 -I 128" : "unsealed");
    if (first_form && ext4.failure()) GTEST_SKIP() << "the first form's case is not shown: " << *ext4.failure();
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"remove", "v5.1"}, {"-l", "cn", "remove", "v5.1"}, {"purge"}, {"-l", "cn", "purge"}}) {
      const std::string locale = args.front() == "-l" ? "cn" : "en";
      SCOPED_TRACE(args.back() + " " + locale);
      RuxHome home;
      auto records = home.write_two_installations();
      if (first_form) {
        // Installed there, as the earlier release did.
        const fs::path framework = ext4.path() / args.back() / locale / "v5.1/tarvik";
        // The one mounted image is shared by four runs, so command and language become part of the
        // path, for example purge/cn/v5.1/tarvik, and no run meets the folder another one kept.
        fs::create_directories(framework.parent_path());
        fs::copy(records[0].path, framework, fs::copy_options::recursive);
        fs::remove_all(records[0].path);
        home.mark_installation(framework);
        records[0].path = framework.string();
        auto config = home.registry();
        config.tarvik_installed[0].path = framework.string();
        config.to_file(home.registry_path(), true, false);
      }
      {
        // The mark is written by the test process, so its data folder is pointed at the one inside
        // this home, where the binary's key lies. The inner block ends the setting before the
        // binary is started.
        ScopedEnv data_home("XDG_DATA_HOME", (home.home() / ".local/share").string());
        write_earlier_mark(records[0].path, files::Made::checkout, how);
      }
      auto r = home.run(with_dnt(args));
      EXPECT_EQ(r.status, 0) << r.err;
      // One text serves for both the warning and the closing line, which makes the test fail when
      // the two give different reasons.
      const std::string reason = earlier_mark_reason(how, ".git/rux-made", locale);
      const std::string warning = locale == "en"
                                      ? "Not removing \"" + records[0].path + "\": " + reason +
                                            "; delete it yourself once you no longer need it"
                                      : "不删除 \"" + records[0].path + "\"：" + reason + "；不再需要时请自行删除";
      const std::string line =
          locale == "en"
              ? "Removed the record of version v5.1; kept its folder " + records[0].path + ": " + reason +
                    "; delete it yourself once you no longer need it"
              : "已移除版本 v5.1 的记录；保留了其文件夹 " + records[0].path + "：" + reason + "；不再需要时请自行删除";
      EXPECT_THAT(log_messages(r.out, "WARN"), ::testing::Contains(warning)) << r.out;
      // purge logs its closing line for a record at INFO, whereas remove prints it as a plain
      // line, so the same text is looked for in two places.
      if (args.back() == "purge") {
        EXPECT_THAT(log_messages(r.out, "INFO"), ::testing::Contains(line)) << r.out;
      } else {
        EXPECT_THAT(r.out, HasSubstr("\n" + line + "\n"));
      }
      EXPECT_TRUE(fs::exists(fs::path(records[0].path) / "marker"));
      for (const auto& record : home.registry().tarvik_installed) EXPECT_NE(record.id, "id-v5.1");
    }
  }
}

// "lnk/.." is the folder above the link's target to the kernel: a record
// path like that removes nothing, by remove or by purge.
TEST(Remove, ARecordPathThroughALinkAndDotDotRemovesNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  ///< on standard error, or in the log
  };
  const std::vector<Case> cases{
      {{"remove", "id-v5.1"},
       "Error executing CLI: Failed to remove installation folder: Installation path '{}' has a "
       "'..' component\n"},
      {{"purge"},
       "Failed to remove version v5.1: Failed to remove installation folder: Installation path '{}' has a "
       "'..' component"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RuxHome home;
    auto records = home.write_two_installations();
    const fs::path out = home.home() / "out";
    write_file(out / "tarvik/marker", "keep");
    // With a tool list this folder looks like a framework, so its contents would not be spared
    // merely for being something else.
    write_file(out / "tarvik/tools/tools.json", R"({"version": 2, "tools": []})");
    fs::create_directories(out / "target");
    const fs::path inst = fs::path(records[0].path).parent_path();
    // The link makes the path ambiguous. For the kernel, lnk/../tarvik leads through out/target up
    // to out/tarvik; shortened as text it becomes v5.1/tarvik, the real installation. Each of the
    // two has a marker file, and both must survive.
    fs::create_directory_symlink(out / "target", inst / "lnk");
    auto config = home.registry();
    config.tarvik_installed[0].path = (inst / "lnk/../tarvik").string();
    config.to_file(home.registry_path(), true, false);

    auto r = home.run(with_dnt(c.args));
    EXPECT_EQ(r.status, 1) << r.out;
    std::string error = c.error;
    error.replace(error.find("{}"), 2, config.tarvik_installed[0].path);
    // remove fails with the message as its whole standard error. purge logs the failure for the
    // record and goes on with the rest, so there the message is found among the ERROR records.
    if (c.args[0] == "remove") {
      EXPECT_EQ(r.err, error);
    } else {
      EXPECT_THAT(log_messages(r.out, "ERROR"), ::testing::Contains(error));
    }
    EXPECT_TRUE(fs::exists(out / "tarvik/marker"));
    EXPECT_TRUE(fs::exists(fs::path(records[0].path) / "marker"));
    // The refused record is first in both cases: remove stops with both records in place, and
    // purge leaves this one behind.
    EXPECT_EQ(home.registry().tarvik_installed.at(0).id, "id-v5.1");
  }
}

// A record renamed to the name of another keeps its hands off that record's
// scripts when it is removed; purge then removes both records' scripts.
TEST(Remove, ARecordRenamedToAnotherRecordsNameLeavesThatRecordsScripts) {
  struct Case {
    std::vector<std::string> removal;
    // Tells whether the second record is still installed after the removal, and so whether its
    // scripts must still be there.
    bool others_scripts_stay;
  };
  for (const Case& c : {Case{{"remove", "id-v5.1"}, true}, Case{{"purge"}, false}}) {
    SCOPED_TRACE(c.removal[0]);
    RuxHome home;
    auto records = home.write_two_installations();
    const fs::path tools = fs::path(records[1].activation_script).parent_path();
    // The script helper is used because a file that rux did not write is kept for that reason
    // alone; the test would then pass without showing anything about the names.
    test::write_rux_script(tools / "activate_tarvik_v5.2.sh", "export RUX_TEST_MARK=v5.2\n");
    test::write_rux_script(tools / "activate_tarvik_v5.2.fish", "set -gx RUX_TEST_MARK v5.2\n", true);
    auto config = home.registry();
    config.tarvik_installed[1].activation_script = (tools / "activate_tarvik_v5.2.sh").string();
    config.to_file(home.registry_path(), true, false);

    // After this both records are called v5.2, so script names built from the first record's name
    // would hit the second record's files. The first is addressed by its id from here on for the
    // same reason.
    auto renamed = home.run(with_dnt({"rename", "id-v5.1", "v5.2"}));
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    auto r = home.run(with_dnt(c.removal));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fs::exists(records[0].activation_script));
    EXPECT_EQ(fs::exists(tools / "activate_tarvik_v5.2.sh"), c.others_scripts_stay);
    EXPECT_EQ(fs::exists(tools / "activate_tarvik_v5.2.fish"), c.others_scripts_stay);
    EXPECT_EQ(home.registry().tarvik_installed.size(), c.others_scripts_stay ? 1u : 0u);
  }
}

/// What is at a path, to compare the user's files before and after.
std::string removal_state_of(const fs::path& path) {
  // symlink_status looks at a link itself and not at its target, and for a path that is not there
  // it reports that without throwing.
  const auto status = fs::symlink_status(path);
  if (!fs::exists(status)) return "missing";
  std::string state =
      std::to_string(static_cast<int>(status.type())) + " " + std::to_string(static_cast<int>(status.permissions()));
  // A folder is described by its type and permissions alone, so files inside it that matter have
  // to be listed as paths of their own.
  if (fs::is_regular_file(status)) state += " " + read_file(path);
  return state;
}

// Only what rux made goes, and the result says where and why the rest stays:
// a folder that two records name (its last record takes it along), one that
// holds another record's installation (by remove and by purge), the user's
// own checkout that `install -p` was given, and a file of the user's named
// like the record's script. The user's files are compared before and after.
TEST(Remove, WhatAnotherRecordNeedsOrTheUserMadeStaysAndTheResultSaysWhy) {
  struct Step {
    std::vector<std::string> args;
    std::vector<std::string> texts;  ///< printed or logged; "{0}"/"{1}" the records' paths, "{home}" HOME
    std::vector<std::string> kept;   ///< unchanged afterwards, the same way
    std::vector<std::string> gone;   ///< not there afterwards
    std::vector<std::string> left;   ///< the ids recorded afterwards
  };
  struct Case {
    std::string name;
    // Changes folders and the records in memory; the test loop saves the records afterwards, so a
    // case need not write the registry itself.
    std::function<void(RuxHome&, std::vector<TarvikInstallation>&)> arrange;
    std::vector<Step> steps;
  };
  // The second installation's checkout moved into the first one's folder.
  auto nest = [](RuxHome& home, std::vector<TarvikInstallation>& records) {
    // The second installation ends up at inner/tarvik below the first one's folder. Deleting the
    // first folder outright would therefore take the second installation and the user's file with
    // it.
    const fs::path inner = fs::path(records[0].path) / "inner/tarvik";
    fs::create_directories(inner.parent_path());
    fs::rename(records[1].path, inner);
    records[1].path = inner.string();
    write_file(inner / "work.c", "the user's work");
    // As rux marks a checkout it clones there, under the binary's key.
    ScopedEnv data_home("XDG_DATA_HOME", (home.home() / ".local/share").string());
    mark_checkout(inner);
  };
  const std::vector<Case> cases{
      {"two records of one folder",
       [](RuxHome&, std::vector<TarvikInstallation>& records) {
         // The second version's own folder stays on disk with no record naming it. The last step
         // lists it as kept, so a removal follows the path in the record and not the version's
         // name.
         records[1].path = records[0].path;
         write_file(fs::path(records[0].path) / "work.c", "the user's work");
       },
       {{{"remove", "v5.1"},
         {"Removed the record of version v5.1; kept its folder {0}: another installation still uses it",
          "WARN - Not removing \"{0}\": version v5.2 is installed there too"},
         {"{0}/work.c", "{0}/marker", "{home}/.ombrix/tools/activate_tarvik_v5.2_env.sh"},
         {"{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh"},
         {"id-v5.2"}},
        {{"remove", "v5.2"},
         {"Removed version: v5.2"},
         {"{home}/.ombrix/v5.2/tarvik/marker"},
         {"{home}/.ombrix/v5.1", "{home}/.ombrix/tools/activate_tarvik_v5.2_env.sh"},
         {}}}},
      {"a record whose folder holds another record's installation",
       nest,
       {{{"remove", "v5.1"},
         {"Removed the record of version v5.1; kept its folder {0}: another installation still uses it",
          "WARN - Not removing \"{0}\": it holds the installation of version v5.2 at \"{1}\""},
         {"{1}/work.c", "{1}/marker", "{1}/.git/rux-made", "{0}/marker"},
         {"{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh"},
         {"id-v5.2"}}}},
      {"a purge of a record whose folder holds another record's checkout, the outer record first",
       [&](RuxHome& home, std::vector<TarvikInstallation>& records) { nest(home, records); },
       {{{"purge"},
         {"INFO - Removed version: v5.2", "INFO - Removed version: v5.1", "INFO - All versions removed successfully."},
         {},
         {"{0}", "{home}/.ombrix/v5.1", "{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh",
          "{home}/.ombrix/tools/activate_tarvik_v5.2_env.sh"},
         {}}}},
      {"a purge of a record whose folder holds the user's own checkout",
       [&](RuxHome& home, std::vector<TarvikInstallation>& records) {
         nest(home, records);
         // nest has just marked the inner checkout, so the mark can be taken away only after it.
         // Without the mark the checkout counts as the user's, and the outer folder is then kept
         // too because it holds a folder that was kept.
         fs::remove(fs::path(records[1].path) / ".git/rux-made");
       },
       {{{"purge"},
         {"INFO - Removed the record of version v5.2; kept its folder {1}: it carries no mark of rux's (no "
          ".git/rux-made in it); delete it yourself once you no longer need it",
          "INFO - Removed the record of version v5.1; kept its folder {0}: it holds the folder of another "
          "installation that was kept; delete it yourself once you no longer need it",
          "INFO - All versions removed successfully."},
         {"{1}/work.c", "{1}/marker", "{1}/.git", "{0}/marker"},
         {"{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh", "{home}/.ombrix/tools/activate_tarvik_v5.2_env.sh"},
         {}}}},
      {"the user's own checkout that install -p was given",
       [](RuxHome& home, std::vector<TarvikInstallation>& records) {
         // The checkout looks like a framework, with its tool list and a .git folder. What it
         // lacks is the mark, so the case shows that looks alone do not make a folder rux's to
         // delete.
         const fs::path mine = home.home() / "src/fw";
         write_file(mine / "tools/tools.json", R"({"version": 2, "tools": []})");
         write_file(mine / "components/edited.c", "the user's edit");
         fs::create_directories(mine / ".git");
         records[0].path = mine.string();
       },
       {{{"remove", "v5.1"},
         {"Removed the record of version v5.1; kept its folder {0}: it carries no mark of rux's (no .git/rux-made in "
          "it); delete it yourself once you no longer need it",
          "WARN - Not removing \"{0}\": it carries no mark of rux's (no .git/rux-made in it); delete it yourself "
          "once you no longer need it"},
         {"{0}/components/edited.c", "{0}/tools/tools.json", "{0}/.git", "{home}/src"},
         {"{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh"},
         {"id-v5.2"}}}},
      {"a file of the user's named like the record's script",
       [](RuxHome&, std::vector<TarvikInstallation>& records) {
         // The user's file takes the place of the script under the very path the record names. Its
         // mode is part of the comparison, so a rewrite with other permissions would show as well.
         write_file(records[0].activation_script, "alias ll='ls -l'\n");
         fs::permissions(records[0].activation_script, static_cast<fs::perms>(0600));
       },
       {{{"remove", "v5.1"},
         {"Removed version: v5.1",
          "WARN - Not removing \"{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh\": it is not an activation script "
          "rux wrote"},
         {"{home}/.ombrix/tools/activate_tarvik_v5.1_env.sh"},
         {"{home}/.ombrix/v5.1"},
         {"id-v5.2"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuxHome home;
    auto records = home.write_two_installations();
    c.arrange(home, records);
    auto config = home.registry();
    config.tarvik_installed = records;
    config.to_file(home.registry_path(), true, false);
    // Works on a copy and fills in the paths as they are after arrange, since the records are
    // captured by reference. The search goes on behind each inserted value, so a path that
    // happened to contain a placeholder would not be filled in again and again.
    auto fill = [&](std::string text) {
      for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{0}", records[0].path},
                                        {"{1}", records[1].path},
                                        {"{home}", home.home().string()}}) {
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
          text.replace(at, mark.size(), value);
      }
      return text;
    };
    for (const auto& step : c.steps) {
      SCOPED_TRACE(step.args[0]);
      std::vector<std::string> before;
      // The state is taken anew before each step, so a later step is compared with what the step
      // before it left and not with the start of the case.
      for (const auto& path : step.kept) before.push_back(removal_state_of(fill(path)));
      auto r = home.run(with_dnt(step.args));
      EXPECT_EQ(r.status, 0) << r.out << r.err;
      // The texts are looked for one at a time in the whole output, so their order in the list
      // does not say in what order they must appear.
      for (const auto& text : step.texts) EXPECT_THAT(r.out, HasSubstr(fill(text)));
      for (std::size_t i = 0; i < step.kept.size(); ++i) {
        // Guards against a wrong path in the list: a path that was missing before and after would
        // compare equal and show nothing.
        EXPECT_NE(before[i], "missing") << step.kept[i];
        EXPECT_EQ(removal_state_of(fill(step.kept[i])), before[i]) << step.kept[i];
      }
      // The link itself is looked at, so a symbolic link that leads nowhere still counts as
      // something left behind.
      for (const auto& path : step.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(fill(path)))) << path;
      std::vector<std::string> ids;
      for (const auto& record : home.registry().tarvik_installed) ids.push_back(record.id);
      EXPECT_EQ(ids, step.left);
    }
  }
}

// ---- rename ---------------------------------------------------------------

TEST(Rename, WithBothArgumentsNeedsNoTerminal) {
  RuxHome home;
  home.write_two_installations();
  // The version and the new name leave nothing to ask, so the command works on plain streams. The
  // new name is already that of the other record.
  auto r = home.run(with_dnt({"rename", "id-v5.2", "v5.1"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nVersion renamed.\n"));
  EXPECT_EQ(home.registry().tarvik_installed[1].name, "v5.1") << "duplicate names are accepted";
}

TEST(Rename, WithoutATerminalToAskTheNewNameFailsAndRenamesNothing) {
  // Addressed by id the default name would be the id, by name the name itself:
  // neither is renamed, and neither reports success.
  for (const std::string version : {"id-v5.2", "v5.2"}) {
    RuxHome home;
    home.write_two_installations();
    const std::string before = read_file(home.registry_path());
    auto r = home.run(with_dnt({"rename", version}));
    EXPECT_EQ(r.status, 1) << version;
    // The log record gives the error in its debug form, with kind and quoted text, while standard
    // error has the readable form; the two are checked apart.
    EXPECT_THAT(
        log_messages(r.out, "ERROR"),
        ::testing::Contains(HasSubstr("Error: you need to enter a new name :IO(NotConnected, \"not a terminal\")")))
        << version;
    EXPECT_THAT(r.err, HasSubstr("Error executing CLI: you need to enter a new name")) << version;
    EXPECT_THAT(r.out, Not(HasSubstr("Version renamed.")));
    // The bytes of the file are compared, not just the names, so even rewriting the registry with
    // the same contents in another layout would be noticed.
    EXPECT_EQ(read_file(home.registry_path()), before) << version;
  }

  // Without VERSION the choice itself cannot be made: that fails too.
  RuxHome home;
  home.write_two_installations();
  auto choice = home.run(with_dnt({"rename"}));
  EXPECT_EQ(choice.status, 1);
  EXPECT_THAT(choice.err, HasSubstr("Error executing CLI: Failed to select: "));
  EXPECT_EQ(home.registry().tarvik_installed[0].name, "v5.1");
}

TEST(Rename, ChoosingAndTypingOnTheTerminal) {
  RuxHome home;
  home.write_two_installations(/*same_name=*/true);
  // ESC[A is the up key. Pressed on the first line of the menu it goes round to the last, which is
  // the second record here, and that one gets the new name.
  auto r = home.run_on_terminal(with_dnt({"rename"}),
                                {{"Which version", "\x1b[A"}, {"v5", "\r"}, {"Enter new name:", "fresh\r"}});
  EXPECT_EQ(r.status, 0) << r.out;
  auto registry = home.registry();
  EXPECT_EQ(registry.tarvik_installed[0].name, "v5");
  EXPECT_EQ(registry.tarvik_installed[1].name, "fresh") << "up marks the last line";

  // An empty answer takes the default, which is the version as it was written on the command line:
  // addressed as id-v5.1, the record ends up with that id as its name.
  auto empty = home.run_on_terminal(with_dnt({"rename", "id-v5.1"}), {{"Enter new name:", "\r"}});
  EXPECT_EQ(empty.status, 0) << empty.out;
  EXPECT_THAT(log_messages(empty.out, "WARN"), ::testing::Contains("No name provided, using default!"));
  EXPECT_EQ(home.registry().tarvik_installed[0].name, "id-v5.1");
}

// ---- run ------------------------------------------------------------------

TEST(Run, RunsInTheActivatedEnvironmentAndNeverHandsOnTheStatus) {
  RuxHome home;
  home.write_two_installations();
  // The variable is set by the activation script of the chosen version, so the printed value tells
  // which environment the command ran in. With v5.2 named, it differs from the version that is
  // selected.
  auto named = home.run(with_dnt({"run", "echo mark=$RUX_TEST_MARK", "v5.2"}));
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_THAT(named.out, HasSubstr("mark=v5.2\n"));

  // Without a version the selected one is used, and the value v5.1 confirms that the run before
  // did not change the selection.
  auto selected = home.run(with_dnt({"run", "echo mark=$RUX_TEST_MARK"}));
  EXPECT_EQ(selected.status, 0) << selected.err;
  EXPECT_THAT(selected.out, HasSubstr("mark=v5.1\n"));
  EXPECT_THAT(log_messages(selected.out, "INFO"), ::testing::Contains("Using selected TARVIK version: v5.1"));

  // The command ends with 3 and rux ends with 1: the number is not passed on, so a caller learns
  // that the command failed but not how. What it printed before it failed still comes through.
  auto failing = home.run(with_dnt({"run", "echo before; exit 3", "v5.1"}));
  EXPECT_EQ(failing.status, 1);
  EXPECT_THAT(failing.out, HasSubstr("before\n"));
  EXPECT_EQ(failing.err, "Error executing CLI: Command failed to execute\n");

  auto unknown = home.run(with_dnt({"run", "true", "nope"}));
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.err, "Error executing CLI: Version nope not installed\n");
}

TEST(Run, AMissingActivationScriptRunsNothingAndFails) {
  RuxHome home;
  TempDir cwd;
  auto records = home.write_two_installations();
  fs::remove(records[1].activation_script);
  // The command would leave a file in the working folder, which makes a run visible even where its
  // output and status are not enough to tell.
  auto r = home.run(with_dnt({"run", "touch ran", "v5.2"}), cwd.path());
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_EQ(r.err, "Error executing CLI: The activation script \"" + records[1].activation_script +
                       "\" of v5.2 is missing. Repair the installation with: rux fix '" + records[1].path + "'\n");
  EXPECT_FALSE(fs::exists(cwd / "ran")) << "nothing runs without the installation's environment";
  // A folder in the script's place is no script either.
  fs::create_directories(records[1].activation_script);
  // The path now exists but cannot be sourced, so a check for mere existence would let the command
  // run without its environment.
  EXPECT_EQ(home.run(with_dnt({"run", "touch ran", "v5.2"}), cwd.path()).status, 1);
  EXPECT_FALSE(fs::exists(cwd / "ran"));
}

TEST(Run, NoSelectionRunsNothing) {
  RuxHome home;
  home.write_two_installations();
  auto config = home.registry();
  // Both installations are still recorded, so the failure comes from the empty selection and not
  // from an empty registry; rux does not pick one by itself.
  config.tarvik_selected_id = "";
  config.to_file(home.registry_path(), true, false);
  TempDir cwd;
  auto r = home.run(with_dnt({"run", "touch ran"}), cwd.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error executing CLI: No TARVIK version specified and no version is selected."));
  EXPECT_THAT(log_messages(r.out, "WARN"), ::testing::Contains("No selected version found in config file"));
  EXPECT_FALSE(fs::exists(cwd / "ran"));
}

TEST(Run, AnActivationScriptPathIsSourcedLiterally) {
  RuxHome home;
  TempDir cwd;
  auto records = home.write_two_installations();
  // The name holds spaces, both kinds of quotes, backquotes and a command substitution. Put into a
  // shell line without proper quoting, $(touch pwned) would be carried out and leave a file in the
  // working folder, which is looked for at the end.
  const auto odd = home.home() / "odd $(touch pwned) \"q\" `x` 'y'.sh";
  write_file(odd, "export RUX_TEST_MARK=odd\n");
  auto config = home.registry();
  config.tarvik_installed[0].activation_script = odd.string();
  config.to_file(home.registry_path(), true, false);
  auto r = home.run(with_dnt({"run", "echo mark=$RUX_TEST_MARK", "v5.1"}), cwd.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("mark=odd\n"));
  EXPECT_FALSE(fs::exists(cwd / "pwned"));
}

// An installation or a repair killed outright left the version's
// environment aside: `run` (which still runs the command) and `list` say so,
// name the kind of run the kept folder's name tells, and what to run. A
// version without such a folder is told nothing.
TEST(Run, AnEnvironmentARunThatDidNotEndKeptAsideIsToldWithWhatToRun) {
  struct Case {
    // This part of the name decides the advice. With "installation" or "repair" in it the text
    // names that kind of run; without either, the text has to speak of both.
    std::string mark;  ///< after ".venv" in the kept folder's name
    std::vector<std::string> locale;
    std::string text;  ///< {env}, {kept} and {path} for the environment, the kept folder and the framework folder
  };
  const std::vector<Case> cases = {
      {".rux-kept-installation-",
       {},
       "The Python environment {env} of v5.2 may be unfinished: an earlier installation, which did not end, kept the "
       "environment that was there aside as {kept}. Run that installation again, or repair the installation with: rux "
       "fix '{path}'"},
      {".rux-kept-repair-",
       {},
       "The Python environment {env} of v5.2 may be unfinished: an earlier repair, which did not end, kept the "
       "environment that was there aside as {kept}. Run the repair again: rux fix '{path}'"},
      {".rux-kept-",
       {},
       "The Python environment {env} of v5.2 may be unfinished: an earlier run of rux (an installation or a repair), "
       "which did not end, kept the environment that was there aside as {kept}. Repair the installation with: rux "
       "fix '{path}'"},
      {".rux-kept-installation-",
       {"-l", "cn"},
       "v5.2 的 Python 环境 {env} 可能未完成：早先一次未完成的安装把原有的环境移到了一旁的 {kept}。请重新运行那次安装，"
       "或用以下命令修复该安装：rux fix '{path}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mark + (c.locale.empty() ? "" : " cn"));
    RuxHome home;
    auto records = home.write_two_installations();
    const fs::path venv = home.home() / ".ombrix/tools/python/v5.2/venv";
    auto config = home.registry();
    // The registry names the interpreter, and the environment is the folder two levels above it:
    // venv/bin/python belongs to venv, and the kept folder is looked for beside that.
    config.tarvik_installed[1].python = (venv / "bin/python").string();
    config.to_file(home.registry_path(), true, false);
    write_file(venv / "bin/python", "unfinished");
    // The kept folder is a hidden sibling of the environment, for example
    // .venv.rux-kept-repair-<pid>-aB3xYz next to venv. The process id is one that has ended, so
    // the folder cannot be taken for that of a run still at work.
    const fs::path kept = venv.parent_path() / (".venv" + c.mark + std::to_string(ended_process_id()) + "-aB3xYz");
    write_file(kept / "bin/python", "the one that worked");
    std::string text = c.text;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{env}", venv.string()},
                                   {"{kept}", kept.string()},
                                   {"{path}", records[1].path}}) {
      // Each text must name the environment, the kept folder and the framework folder; a missing
      // placeholder would make replace throw.
      text.replace(text.find(from), from.size(), to);
    }
    // The locale option goes before the subcommand, and with_dnt then puts its own option before
    // both. For an empty locale nothing is inserted.
    auto args = [&](std::vector<std::string> command) {
      command.insert(command.begin(), c.locale.begin(), c.locale.end());
      return with_dnt(command);
    };
    // The warnings that name an environment (not the one of running as root).
    auto notices = [&](const ProcessResult& r) {
      // The environments lie in a folder called python, and the warning about running as root has
      // no such path in it, so this filter gives the same list for root and for an ordinary user.
      std::vector<std::string> found;
      for (const auto& line : log_messages(r.out, "WARN")) {
        if (line.find("/python/") != std::string::npos) found.push_back(line);
      }
      return found;
    };
    auto run = home.run(args({"run", "echo mark=$RUX_TEST_MARK", "v5.2"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("mark=v5.2\n")) << "the command still runs";
    EXPECT_THAT(notices(run), ElementsAre(text));
    // The other version has no kept folder beside its environment, so the notice belongs to the
    // version that is run and not to the home as a whole.
    auto other = home.run(args({"run", "true", "v5.1"}));
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_THAT(notices(other), ::testing::IsEmpty());
    auto list = home.run(args({"list"}));
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_THAT(notices(list), ElementsAre(text));
    EXPECT_EQ(read_file(kept / "bin/python"), "the one that worked") << "nothing is changed";
  }
}

// Records whose environments are in one folder (two environments there, and
// a third record with the first one's interpreter): `list` tells each record
// of what was kept aside of its own environment, in the records' order.
TEST(List, EveryRecordOfEnvironmentsInOneFolderIsToldOfWhatWasKeptAsideOfItsOwn) {
  RuxHome home;
  auto records = home.write_two_installations();
  const fs::path python = home.home() / ".ombrix/tools/python";
  records[0].python = (python / "a/bin/python").string();
  records[1].python = (python / "b/bin/python").string();
  // The copy takes over the interpreter of the first record, so two records share environment a;
  // id, name and path are then made its own, so that the notices can be told apart.
  TarvikInstallation third = records[0];
  third.id = "id-v5.3";
  third.name = "v5.3";
  third.path = (home.home() / ".ombrix/v5.3/tarvik").string();
  records.push_back(third);
  auto config = home.registry();
  config.tarvik_installed = records;
  config.to_file(home.registry_path(), true, false);
  const std::string pid = std::to_string(ended_process_id());
  // Both kept folders lie in the same parent. Their names begin with .a. and .b., and that is how
  // each is matched to its environment; the parent folder alone would not tell them apart.
  const fs::path kept_a = python / (".a.rux-kept-installation-" + pid + "-aB3xYz");
  const fs::path kept_b = python / (".b.rux-kept-repair-" + pid + "-aB3xYz");
  for (const fs::path& environment : {python / "a", python / "b", kept_a, kept_b})
    write_file(environment / "bin/python", "an interpreter");
  auto installation = [&](const TarvikInstallation& record, const fs::path& environment, const fs::path& kept) {
    return "The Python environment " + environment.string() + " of " + record.name +
           " may be unfinished: an earlier installation, which did not end, kept the environment that was there "
           "aside as " +
           kept.string() + ". Run that installation again, or repair the installation with: rux fix '" + record.path +
           "'";
  };
  const std::string repair = "The Python environment " + (python / "b").string() + " of v5.2 may be unfinished: " +
                             "an earlier repair, which did not end, kept the environment that was there aside as " +
                             kept_b.string() + ". Run the repair again: rux fix '" + records[1].path + "'";
  auto list = home.run(with_dnt({"list"}));
  EXPECT_EQ(list.status, 0) << list.err;
  std::vector<std::string> notices;
  for (const auto& line : log_messages(list.out, "WARN")) {
    if (line.find("/python/") != std::string::npos) notices.push_back(line);
  }
  // The shared environment is reported twice, once for the first and once for the third record,
  // each time with that record's name and path. Notices merged by folder, or sorted by it, would
  // fail here.
  EXPECT_THAT(notices, ElementsAre(installation(records[0], python / "a", kept_a), repair,
                                   installation(records[2], python / "a", kept_a)));
}

// ---- import, purge ---------------------------------------------------------

TEST(Import, WithoutAPathNothingHappensAndAMissingFileIsAnError) {
  RuxHome home;
  home.write_two_installations();
  const auto before = read_file(home.registry_path());
  auto none = home.run(with_dnt({"import"}));
  EXPECT_EQ(none.status, 0);
  EXPECT_THAT(log_messages(none.out, "INFO"), ::testing::Contains("No config file specified, nothing to import."));
  // The quotes in the file name show how messages print it: in quotes, with the inner ones
  // escaped. The file does not exist, so the log line about starting is followed by the error.
  auto file = home.run(with_dnt({"import", "sets \"1\".json"}), home.home());
  EXPECT_EQ(file.status, 1);
  EXPECT_THAT(log_messages(file.out, "INFO"),
              ::testing::Contains("Importing using config file: \"sets \\\"1\\\".json\""));
  EXPECT_THAT(file.err, HasSubstr("Error executing CLI: Failed to read config file \"sets \\\"1\\\".json\": "
                                  "No such file or directory (os error 2)"));
  // The success line must be missing from the log as well, so that a failed import is not reported
  // both ways.
  EXPECT_THAT(log_messages(file.out, "INFO"), Not(::testing::Contains("Config file parsed. rux_tarvik.json updated.")));
  EXPECT_EQ(read_file(home.registry_path()), before);
}

TEST(Import, ImportedInstallationsAreListedAndRunLikeOurOwn) {
  RuxHome home;
  home.write_two_installations();
  const fs::path tools = home.home() / "other/tools";
  const fs::path venv = tools / "python_env/venv_7";
  fs::create_directories(home.home() / "other/framework");
  // An activate script with a variable of its own makes it visible later whether the imported
  // environment was really entered.
  write_file(venv / "bin/activate", "export IMPORTED_VENV=yes\n");
  // array() fixes the outer level as a list; with braces alone the JSON library decides between
  // list and object by the shape of what is inside. The value with an apostrophe and double quotes
  // tests how variables are quoted when they are handed to a shell.
  write_file(
      home.home() / "tools.json",
      nlohmann::json::array(
          {{{"id", 7},
            {"tarvikLocation", (home.home() / "other/framework").string()},
            {"tarvikVersion", "v4.4"},
            {"active", true},
            {"systemGitExecutablePath", "/usr/bin/git"},
            {"systemPythonExecutablePath", "/usr/bin/python3"},
            {"envVars",
             {{"TARVIK_PYTHON_ENV_PATH", venv.string()}, {"PATH", "/opt/other/bin"}, {"OTHER_SDK", "it's \"here\""}}}}})
          .dump());
  auto imported = home.run(with_dnt({"import", "tools.json"}), home.home());
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_THAT(log_messages(imported.out, "INFO"), ::testing::Contains("Config file parsed. rux_tarvik.json updated."));

  auto listed = home.run(with_dnt({"list"}));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("- v4.4 [" + (home.home() / "other/framework").string() + "]\n"));
  // The id was the number 7 in the imported file and is given here as text. The output proves two
  // things at once: the odd value came through unchanged, and the environment's own activate
  // script was sourced.
  auto ran = home.run(with_dnt({"run", "printf '%s|%s\\n' \"$OTHER_SDK\" \"$IMPORTED_VENV\"", "7"}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("it's \"here\"|yes\n"));
}

TEST(Purge, RemovesEveryInstallationAndItsFolders) {
  RuxHome home;
  auto records = home.write_two_installations(/*same_name=*/true);
  auto r = home.run(with_dnt({"purge"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("Purging all known TARVIK installations...\n"));
  EXPECT_THAT(log_messages(r.out, "INFO"),
              ::testing::IsSupersetOf(std::vector<std::string>{"Removing version: v5", "Removed version: v5",
                                                               "All versions removed successfully."}));
  // The folder above each checkout is tested, so the version folders are gone and not just what
  // was in them.
  for (const auto& record : records) EXPECT_FALSE(fs::exists(fs::path(record.path).parent_path()));
  EXPECT_TRUE(home.registry().tarvik_installed.empty());

  // A second purge finds nothing and still succeeds, so the command can be repeated without harm
  // to a script that calls it.
  auto empty = home.run(with_dnt({"purge"}));
  EXPECT_EQ(empty.status, 0);
  EXPECT_THAT(empty.out, HasSubstr("Purging all known TARVIK installations...\nNo versions installed\n"));
}

TEST(Purge, AFailedRemovalIsLoggedAndTheRestGoesOn) {
  RuxHome home;
  auto records = home.write_two_installations();
  auto config = home.registry();
  config.tarvik_installed[0].path = "/";  // no parent folder: refused
  config.to_file(home.registry_path(), true, false);
  auto r = home.run(with_dnt({"purge"}));
  // The status reports the one failure although the other version was removed; the details are in
  // the log and not in the final message.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error executing CLI: Some versions failed to remove. Check logs for details.\n");
  EXPECT_THAT(log_messages(r.out, "ERROR"),
              ::testing::Contains("Failed to remove version v5.1: Installation path '/' has no parent directory"));
  EXPECT_FALSE(fs::exists(records[1].path));
  auto left = home.registry();
  // The record that could not be removed stays, so that the user can still see it and try again.
  ASSERT_EQ(left.tarvik_installed.size(), 1u);
  EXPECT_EQ(left.tarvik_installed[0].id, "id-v5.1");
}

TEST(Purge, ANameEqualToAnotherRecordsIdDoesNotStandInForIt) {
  RuxHome home;
  auto records = home.write_two_installations();
  auto config = home.registry();
  // The first record, named after the second's id, cannot be removed.
  config.tarvik_installed[0].name = records[1].id;
  config.tarvik_installed[0].path = "/";
  config.to_file(home.registry_path(), true, false);
  // Removing by text would go wrong here: the word id-v5.2 is the first record's name and the
  // second one's id. The first fails because of its path, and the second must still be removed as
  // itself.
  auto r = home.run(with_dnt({"purge"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(fs::exists(records[1].path));
  auto left = home.registry();
  ASSERT_EQ(left.tarvik_installed.size(), 1u);
  EXPECT_EQ(left.tarvik_installed[0].id, records[0].id);
}

// ---- fix, install, wizard, gui ----------------------------------------------

// A path given to fix is repaired only when it is a framework folder, even
// when it is the folder of a recorded installation that is gone.
TEST(Fix, RefusesAFolderWithoutAToolList) {
  struct Case {
    std::string name;
    // May change the disk before it returns the path: the second case deletes the folder and names
    // it. It is therefore called after the home is filled and before the registry is read.
    std::function<std::string(const std::vector<TarvikInstallation>&)> path;
  };
  const std::vector<Case> cases{
      {"a folder of the system", [](const auto&) { return std::string("/tmp"); }},
      {"a recorded framework folder that is gone",
       [](const std::vector<TarvikInstallation>& records) {
         fs::remove_all(records[1].path);
         return records[1].path;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuxHome home;
    const auto records = home.write_two_installations();
    const std::string path = c.path(records);
    const auto before = read_file(home.registry_path());
    auto r = home.run(with_dnt({"fix", path}));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error executing CLI: Invalid TARVIK directory: " + path + "\n");
    EXPECT_THAT(log_messages(r.out, "ERROR"), ::testing::Contains("Invalid TARVIK directory: " + path));
    // The refusal comes before the line that announces a repair, so nothing of the repair has
    // begun by then.
    EXPECT_THAT(log_messages(r.out, "INFO"), Not(::testing::Contains(HasSubstr("Fixing"))));
    EXPECT_EQ(read_file(home.registry_path()), before);
    // /tmp exists in any case, so the check that nothing was made applies to the deleted folder.
    if (path != "/tmp") {
      EXPECT_FALSE(fs::exists(path)) << "nothing is made again there";
    }
  }
}

// A log record's message is written unchanged to the log file and to a
// console or standard error that is no terminal (what other tools read);
// only a terminal gets its control characters escaped.
TEST(Fix, TheLogFileAndAPipeGetTheMessageUnchangedATerminalEscaped) {
  RuxHome home;
  // The folder does not exist, so the command fails at once with a message that carries the path.
  // It contains a colour sequence and U+009B, one with an ESC byte and one without.
  const std::string path = (home.home() / "fw\x1b[31m\xc2\x9b").string();
  const std::string text = "Invalid TARVIK directory: " + path;
  const std::string shown = "Invalid TARVIK directory: " + (home.home() / "fw\\u{1b}[31m\\u{9b}").string();

  auto piped = home.run(with_dnt({"fix", path}));
  EXPECT_EQ(piped.status, 1);
  // The exact list shows that the error is logged once, with the raw bytes; standard error then
  // repeats the same text after its usual beginning.
  EXPECT_THAT(log_messages(piped.out, "ERROR"), ElementsAre(text));
  EXPECT_EQ(piped.err, "Error executing CLI: " + text + "\n");
  EXPECT_THAT(log_messages(read_file(home.log_path()), "ERROR"), ElementsAre(text));

  auto shown_run = home.run_on_terminal(with_dnt({"fix", path}), {});
  EXPECT_EQ(shown_run.status, 1);
  EXPECT_THAT(shown_run.out, HasSubstr(" - ERROR - " + shown + "\r\n"));
  EXPECT_THAT(shown_run.out, HasSubstr("Error executing CLI: " + shown + "\r\n"));
  EXPECT_THAT(shown_run.out, Not(HasSubstr(path)));
  // The file now has the records of both runs, and the two are the same raw text: escaping for the
  // terminal happens on the way to the terminal and does not change the record.
  EXPECT_THAT(log_messages(read_file(home.log_path()), "ERROR"), ElementsAre(text, text));
}

TEST(Fix, AnEmptyRegistryIsNothingToFix) {
  RuxHome home;
  // No menu is shown for an empty registry, which is why this works without a terminal where a
  // choice would fail.
  auto r = home.run(with_dnt({"fix"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(log_messages(r.out, "WARN"), ::testing::Contains("No versions installed"));
}

TEST(Fix, AFailedRepairKeepsTheRecordsInTheirPlace) {
  RuxHome home;
  const auto records = home.write_two_installations();
  // The repaired version's scripts: its own and the two named after it.
  const fs::path scripts = home.home() / ".ombrix/tools";
  write_file(scripts / "activate_tarvik_v5.2.sh", "export RUX_TEST_MARK=sh\n");
  write_file(scripts / "activate_tarvik_v5.2.fish", "set -gx RUX_TEST_MARK fish\n");
  // A mode that a newly written file would not normally have, so a script that was deleted and
  // written again during the failed repair gives itself away.
  fs::permissions(scripts / "activate_tarvik_v5.2.fish", fs::perms(0750));
  // The registry as rux itself writes it (with its own path in it).
  ASSERT_EQ(home.run(with_dnt({"select", "v5.1"})).status, 0);
  std::map<std::string, std::string> files_before;
  for (const auto& file : {home.registry_path(), fs::path(records[1].activation_script),
                           scripts / "activate_tarvik_v5.2.sh", scripts / "activate_tarvik_v5.2.fish"}) {
    // The contents are kept by path and compared after the repair. They are read after the select
    // above, so that a change in how the registry is laid out is not taken for damage.
    files_before[file.string()] = read_file(file);
  }
  home.use_package_manager_stand_in({});  // every library missing: the repair fails at its first step
  // The down key chooses the second installation, the one whose scripts were saved, while the
  // first stays selected; the checks at the end can then tell the repaired record from the
  // selected one.
  auto r = home.run_on_terminal(with_dnt({"fix"}), {{"Which version do you want to fix?", kDown}, {"tarvik", "\r"}});
  EXPECT_EQ(r.status, 1) << r.out;
  for (const auto& [file, bytes] : files_before) {
    ASSERT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(read_file(file), bytes) << file;
  }
  EXPECT_EQ(fs::status(scripts / "activate_tarvik_v5.2.fish").permissions(), fs::perms(0750));
  // Comparing files shows that they are the same; this run shows that they still work together
  // after the failed repair.
  auto ran = home.run(with_dnt({"run", "echo mark=$RUX_TEST_MARK", "v5.2"}));
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_THAT(ran.out, HasSubstr("mark=v5.2\n")) << "the installation still runs";
  EXPECT_THAT(r.out,
              HasSubstr("Error executing CLI: Please install the missing prerequisites and try again. To install "
                        "without this check, run the command again with --skip-prerequisites-check true."));
  const auto after = home.registry();
  // The whole list is compared, fields and order included, so a record taken out and appended
  // again at the end would be noticed.
  EXPECT_EQ(after.tarvik_installed, records);
  EXPECT_EQ(after.tarvik_selected_id, records[0].id);
}

TEST(Install, ARecordedPathIsAlreadyInstalledWrittenAnyWay) {
  RuxHome home;
  auto records = home.write_two_installations();
  fs::create_symlink(records[1].path, home.home() / "link");
  // Three spellings of one folder: with a trailing slash, through a symbolic link, and with a
  // tilde. The arguments do not pass through a shell, so the tilde has to be resolved by rux
  // itself.
  for (const std::string& path :
       {records[1].path + "/", (home.home() / "link").string(), std::string("~/.ombrix/v5.2/tarvik")}) {
    auto r = home.run(with_dnt({"install", "-p", path}));
    EXPECT_EQ(r.status, 0) << path << r.err;
    auto infos = log_messages(r.out, "INFO");
    // The last two entries are read by index next, so the test stops here when there are fewer.
    ASSERT_GE(infos.size(), 2u) << r.out;
    EXPECT_THAT(infos[infos.size() - 2], HasSubstr("' is already installed."));
    EXPECT_EQ(infos.back(), "To fix the installation, run: rux fix <path>");
  }
  // A path that is not recorded goes past that check and reaches the prerequisites, which are made
  // to fail. This shows that the early end above came from the path and not from installing in
  // general.
  home.use_package_manager_stand_in({});
  auto fresh = home.run(with_dnt({"install", "-p", (home.home() / "elsewhere").string()}));
  EXPECT_EQ(fresh.status, 1);
  EXPECT_EQ(fresh.err,
            "Error executing CLI: Please install the missing prerequisites and try again. To install without this "
            "check, run the command again with --skip-prerequisites-check true.\n");
  // The record is looked for in the log file because a console at its usual level, Info, does not
  // show DEBUG.
  EXPECT_THAT(log_messages(read_file(home.log_path()), "DEBUG"),
              ::testing::Contains(HasSubstr("Checking provided path against installed versions.")));
}

TEST(Wizard, ShowsItsTitleThenRunsTheWizard) {
  RuxHome home;
  home.use_package_manager_stand_in({});
  // The prerequisites are missing, so the wizard ends early with a known message; the test needs
  // no terminal and no download to see that it was started.
  auto r = home.run(with_dnt({"wizard"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(log_messages(r.out, "INFO"), ::testing::Contains("Running TARVIK Installer Wizard..."));
  EXPECT_EQ(r.err,
            "Error executing CLI: Please install the missing prerequisites and try again. To install without this "
            "check, run the command again with --skip-prerequisites-check true.\n");
}

TEST(Gui, NoSubcommandMeansGuiWhichNeverWritesTheCommandLineLog) {
  if constexpr (!build_config::window_built) GTEST_SKIP() << "this build has no window";
  RuxHome home;
  // Without a display the window cannot open: the graphical mode ends with
  // status 101 after writing its own log (the window itself is tested under
  // a virtual display in tests/gui/).
  rux::test::ScopedEnv no_display("DISPLAY", std::nullopt);
  rux::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
  // Leaving the subcommand out must give the same as naming gui, so both forms go through the same
  // checks.
  for (const auto& args : {with_dnt({}), with_dnt({"gui"})}) {
    auto r = home.run(args);
    EXPECT_EQ(r.status, 101);
    EXPECT_EQ(r.out, "Running GUI...\n") << "no elevated-rights lines for gui";
    // rfind with start 0 can match at the very beginning only, which makes this a test of how the
    // text starts; the system's reason after it is left open.
    EXPECT_EQ(r.err.rfind("error while running the application: ", 0), 0u) << r.err;
  }
  // Logging for the command line is not set up in this mode. The graphical mode has its own file,
  // read next, and the two must not be mixed.
  EXPECT_FALSE(fs::exists(home.log_path()));
  auto gui_log = read_file(home.home() / ".local/share/rux/logs/rux_gui.log");
  EXPECT_NE(gui_log.find(" - INFO - GUI logging initialized. File: "), std::string::npos);
}

// ---- discover, install-drivers, completions --------------------------------

TEST(Refused, DiscoverAndInstallDrivers) {
  RuxHome home;
  // The command is recognised and then fails with status 1; a word that rux does not know would
  // end with 2.
  auto d = home.run(with_dnt({"discover"}));
  EXPECT_EQ(d.status, 1);
  EXPECT_EQ(d.err, "Error executing CLI: not implemented: Version discovery not implemented yet\n");
  auto i = home.run(with_dnt({"install-drivers"}));
  EXPECT_EQ(i.status, 1);
  EXPECT_EQ(i.err, "Error executing CLI: Driver installation is only supported on Windows.\n");
}

TEST(Completions, WritesTheScriptOrFailsOnAFullDevice) {
  RuxHome home;
  auto ok = home.run(with_dnt({"completions", "bash"}));
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(ok.out, HasSubstr("rux"));
  EXPECT_THAT(ok.out, HasSubstr("complete"));
  // Writing to /dev/full fails with "no space left", as on a full disk. A shell is needed for the
  // redirection, and the script must not be reported as written when it was lost.
  auto full = run_process(
      {"sh", "-c", std::string("setsid -w ") + RUX_BINARY_PATH + " --do-not-track true completions zsh > /dev/full"},
      home.env());
  EXPECT_EQ(full.status, 1);
  EXPECT_THAT(full.err, HasSubstr("Error executing CLI: failed to write completion file"));
}

TEST(Output, APrintedLineThatCannotBeWrittenFailsTheCommand) {
  struct Case {
    std::string args;
    std::size_t records_left;  // what the command did before its first printed line
  };
  // The number of records left shows when the first line is printed. purge prints its heading
  // before it removes anything, so both stay; remove prints after its work, so one is gone
  // although the command fails. rename and list do not change the number.
  for (const Case& c :
       {Case{"list", 2}, Case{"purge", 2}, Case{"remove id-v5.1", 1}, Case{"rename id-v5.2 fresh", 2}}) {
    SCOPED_TRACE(c.args);
    RuxHome home;
    home.write_two_installations();
    // As root the elevated-rights notice would be the first printed line:
    // run as an ordinary user so the command's own line is the one that fails.
    std::string as_user;
    if (geteuid() == 0) {
      // The home was made by root, so it is handed over first; otherwise the command would fail on
      // its files and not on the output.
      ASSERT_EQ(run_process({"chown", "-R", "54321:54321", home.home().string()}).status, 0);
      as_user = "setpriv --reuid=54321 --regid=54321 --clear-groups ";
    }
    // The arguments are pasted into the shell line without quotes on purpose, so that "remove
    // id-v5.1" is split into two words.
    auto r = run_process(
        {"sh", "-c", "setsid -w " + as_user + RUX_BINARY_PATH + " --do-not-track true " + c.args + " > /dev/full"},
        home.env());
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error executing CLI: Failed to write to standard output: No space left on device "
                                 "(os error 28)\n"));
    EXPECT_EQ(home.registry().tarvik_installed.size(), c.records_left);
  }
}

TEST(Output, AsRootTheElevatedNoticeThatCannotBeWrittenStopsTheCommandFirst) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  RuxHome home;
  home.write_two_installations();
  auto r = run_process(
      {"sh", "-c", std::string("setsid -w ") + RUX_BINARY_PATH + " --do-not-track true purge > /dev/full"}, home.env());
  // The notice is the first thing printed for root, and losing it ends the run. Both records
  // remain, so no removal had started by then.
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error executing CLI: Failed to write to standard output: "));
  EXPECT_EQ(home.registry().tarvik_installed.size(), 2u);
}

TEST(Completions, StandardOutputCarriesTheScriptAloneAndItLoadsInBash) {
  RuxHome home;
  // -vv puts every console log line out; as root the elevated-rights notice
  // is written too. Both belong on standard error.
  auto r = home.run(with_dnt({"-vv", "completions", "bash"}));
  // The script in r.out is written to a file and loaded below, which has a meaning only if the
  // command succeeded.
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr(" - TRACE - ")));
  EXPECT_THAT(r.out, Not(HasSubstr("Running as elevated user")));
  // The log lines were not dropped: they moved to standard error, so -vv still helps with this
  // command while the script on standard output stays usable.
  EXPECT_THAT(r.err, HasSubstr("CLI logging initialized. Console: Trace, File: Trace"));
  if (geteuid() == 0) {
    EXPECT_THAT(r.err, HasSubstr("Running as elevated user. This is not recommended.\n"));
  }
  const fs::path script = home.home() / "rux.bash";
  write_file(script, r.out);
  // After the -c text the next word becomes $0 and the path becomes $1, so the path needs no
  // quoting inside the text. set -e ends the shell if loading fails, complete -p fails if nothing
  // was registered for rux, and the two options keep start-up files out of it.
  auto loaded = run_process(
      {"bash", "--norc", "--noprofile", "-c", "set -e; source \"$1\"; complete -p rux", "bash", script.string()},
      home.env());
  EXPECT_EQ(loaded.status, 0) << loaded.err;
  // An empty standard error is checked as well as the status, because bash can complain about a
  // line and still go on to succeed.
  EXPECT_EQ(loaded.err, "");
  EXPECT_THAT(loaded.out, HasSubstr(" rux"));
}

}  // namespace
}  // namespace rux::test
