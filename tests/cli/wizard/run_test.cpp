// The wizard run with a scripted console and recorded service calls: the
// order of the steps, what ends the run, offline runs, dropped versions, the
// registry and the closing text.

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/wizard/wizard.hpp"
#include "lib/fs/tree.hpp"
#include "support/maker_world.hpp"
#include "support/rux_made.hpp"
#include "support/scripted_console.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"
#include "support/wizard_fakes.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
namespace wz = cli::wizard;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

/// The first word of each call.
std::vector<std::string> steps(const WizardCalls& calls) {
  std::vector<std::string> out;
  // A call without arguments has no space; find then returns npos and substr keeps the whole word.
  // "clone v5.4 /x" becomes "clone" and "prerequisites" stays as it is.
  for (const auto& c : calls.all()) out.push_back(c.substr(0, c.find(' ')));
  return out;
}

/// The steps of the run's own thread: a non-interactive run checks Python
/// beside them. The check comes before anything is installed.
std::vector<std::string> main_steps(const WizardCalls& calls) {
  std::vector<std::string> all = steps(calls), out;
  // The Python check may land anywhere among the other steps, so its position cannot be part of a
  // fixed list. Its presence and its place before setup_tools are checked here, and then it is
  // taken out. A run without setup_tools passes, since the search then gives the end of the list.
  const auto check = std::find(all.begin(), all.end(), "python_check");
  EXPECT_NE(check, all.end()) << "Python was checked";
  EXPECT_LT(check - all.begin(), std::find(all.begin(), all.end(), "setup_tools") - all.begin())
      << "Python is checked before anything is installed";
  for (const auto& step : all) {
    if (step != "python_check") out.push_back(step);
  }
  return out;
}

/// Waits (at most 60 s) until `ready` holds; whether it did.
bool within_a_minute(const std::function<bool()>& ready) {
  // The steady clock is not moved by changes of the system time. The limit turns a run that never
  // reaches the awaited state into a failed expectation and not a hanging test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Fixture for whole runs. Tests change services_ or the settings first, call run() or failure(),
// and then read the recorded calls, the printed text and the log. The members calls_ and console_
// outlive each Runtime, so several runs in one test add to the same records.
class WizardRun : public ::testing::Test {
 protected:
  // The Runtime is built anew from services_ for each run, so functions replaced between two runs
  // take effect in the second.
  void run(Settings settings) {
    wz::Runtime rt{services_, &console_};
    wz::run_wizzard_run(std::move(settings), rt);
  }
  // Gives the text of the error that ended the run, or "<no error>" if it came to its end, so one
  // comparison covers both outcomes.
  std::string failure(Settings settings) {
    return error_of([&] { run(std::move(settings)); });
  }

  HermeticHome home_;
  // A short fixed PATH keeps tools installed elsewhere on the machine from being found by the run.
  ScopedEnv path_{"PATH", "/usr/bin:/bin"};
  WizardCalls calls_;
  ScriptedConsole console_;
  wz::Services services_ = fake_services(calls_);
  LogCapture log_;
};

// The settings file and the registry a run writes at its end are checked
// before it does anything: a link to a file of another kind stops it there,
// the file of the user's as it was.
TEST_F(WizardRun, ALinkedFileTheRunCouldNotSaveStopsItBeforeAnythingIsDone) {
  // One link to place before the run. Whether it must stop the run depends on whether the run
  // would write to that file.
  struct Case {
    std::string name;
    std::string link;  ///< relative to the working folder or the home folder
    bool save_path;    ///< the settings name a file to save
    bool stops;
  };
  // The third case uses the same link as the first but clears the save path. The run then has no
  // reason to touch the settings file and must go through to the registry.
  const std::vector<Case> cases = {
      {"the settings file", "work/rux_config.toml", true, true},
      {"the registry", ".ombrix/tools/rux_tarvik.json", true, true},
      {"a settings file the run does not save", "work/rux_config.toml", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has a home and a call list of its own, so links and calls from one cannot
    // influence the next.
    HermeticHome home;
    WizardCalls calls;
    services_ = fake_services(calls);
    // Only the check under test is real; the fakes around it record each step, which makes
    // "nothing is done" visible as an empty list.
    services_.check_saved_files = wz::Services::real().check_saved_files;
    fs::create_directories(home / "work");
    ScopedCwd cwd(home / "work");
    // A private file with known content and mode. It is compared after the run to show that
    // nothing was written through the link.
    const UserFile notes(home / "notes.txt", "my notes\n", 0600);
    fs::create_directories((home / c.link).parent_path());
    fs::create_symlink(notes.path(), home / c.link);
    Settings settings = wizard_settings();
    if (!c.save_path) settings.config_file_save_path.reset();
    const std::string error = error_of([&] {
      wz::Runtime rt{services_, &console_};
      wz::run_wizzard_run(settings, rt);
    });
    EXPECT_TRUE(notes.unchanged()) << notes.now();
    if (c.stops) {
      // The message names the settings file as the settings do, relative to the working folder, so
      // the five characters of "work/" are cut off. The registry is named by its full path.
      const std::string link = c.link.starts_with("work/") ? c.link.substr(5) : (home / c.link).string();
      const std::string kind = c.link.ends_with(".json") ? "an installation registry" : "a settings file";
      // Searching backwards from position 0 can only match at the start, so this compares the
      // beginning of the message and leaves the reason after the bracket open.
      EXPECT_EQ(error.rfind(link + " is a link to " + notes.path().string() + ", which is not " + kind + " (", 0), 0u)
          << error;
      EXPECT_THAT(calls.all(), IsEmpty()) << "nothing is done";
    } else {
      EXPECT_EQ(error, "<no error>");
      EXPECT_THAT(steps(calls), Contains("save_registry"));
    }
    // The functions set above write into a call list that ends with this pass of the loop, so
    // services_ must be tied to the fixture's list again.
    services_ = fake_services(calls_);  // the calls of this case end with it
  }
}

TEST_F(WizardRun, DefaultSettingsAskNothingAndRunEveryStepInOrder) {
  // Keeps the settings as they are when the file is saved, which shows what the run worked out on
  // the way: versions, paths, features and tools.
  std::optional<Settings> saved;
  services_.save_settings = [&](const Settings& s) {
    calls_.add("save_settings");
    saved = s;
    return fs::path("rux_config.toml");
  };
  run(Settings::defaults());
  EXPECT_THAT(console_.asked(), IsEmpty());
  EXPECT_EQ(console_.spinners(), 0u) << "no spinner in non-interactive mode";
  // The three latency calls belong to the three kinds of mirror. The requirements and tools lists
  // are fetched before the clone, so the choices are made first, and the tools file read after it
  // comes from the checkout.
  EXPECT_THAT(main_steps(calls_),
              ElementsAre("prerequisites", "names", "latency", "latency", "latency", "add_path", "requirements",
                          "tools_json", "clone", "add_path", "read_tools", "setup_tools", "python_env", "post_install",
                          "save_settings", "save_registry"));
  // The list above leaves the Python check out, so it could not show a check that ran too early.
  // The full list does.
  EXPECT_EQ(steps(calls_)[0], "prerequisites") << "the prerequisites come first";
  EXPECT_TRUE(calls_.has("python_check skip_network=0"));
  EXPECT_TRUE(calls_.has("names all pre=0"));
  EXPECT_TRUE(calls_.has("setup_tools gcc,gdb,clang-format")) << "qemu and never-tools are left out";
  EXPECT_TRUE(calls_.has("save_registry v5.4"));
  const fs::path framework = home_ / ".ombrix/v5.4/vesk-tarvik";
  EXPECT_TRUE(calls_.has("clone v5.4 " + framework.string()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tarvik_versions, std::vector<std::string>{"v5.4"});
  EXPECT_EQ(saved->tarvik_path, framework);
  // Features and tools are stored per version, keyed by the version's name, so several versions in
  // one run can differ.
  EXPECT_EQ(saved->tarvik_features_per_version, (Settings::Map{{"v5.4", {"core"}}}));
  EXPECT_EQ(saved->tarvik_tools_per_version, (Settings::Map{{"v5.4", {"gcc", "gdb", "clang-format"}}}));
  // The fastest candidate of each kind (the fakes answer the first one fastest).
  EXPECT_EQ(saved->pypi_mirror, Settings::defaults().pypi_mirror);
  // The label with its time goes into the log, while the settings above hold the bare address.
  EXPECT_TRUE(log_.contains("Selected TARVIK mirror: " + *Settings::defaults().tarvik_mirror + " (20 ms)"));
  EXPECT_TRUE(log_.contains("Selected PyPI mirror: " + *Settings::defaults().pypi_mirror + " (20 ms)"));

  const std::string script = (home_ / ".ombrix/tools/activate_tarvik_v5.4.sh").string();
  EXPECT_THAT(console_.printed(),
              HasSubstr("You have successfully installed VESK-TARVIK\n"
                        "for using the VESK-TARVIK tools inside the terminal, you will find activation scripts inside "
                        "the base install folder\n"
                        "sourcing the activation script will setup environment in the current terminal session\n"
                        "============================================\n"
                        "to activate the environment, run the following command in your terminal:\n"
                        "       source \"" +
                        script + "\"\n============================================\n"));
}

TEST_F(WizardRun, TwoVersionsOneAfterTheOther) {
  std::optional<Settings> saved;
  services_.save_settings = [&](const Settings& s) {
    saved = s;
    return fs::path("rux_config.toml");
  };
  Settings settings = wizard_settings();
  settings.tarvik_versions = std::vector<std::string>{"v5.3", "v5.4"};
  run(settings);
  // The versions keep the order in which the settings name them.
  EXPECT_THAT(calls_.starting("post_install"), ElementsAre("post_install v5.3", "post_install v5.4"));
  const auto all = steps(calls_);
  const auto first_post = std::find(all.begin(), all.end(), "post_install");
  // Counting the clones before the first post_install shows that a version is finished before the
  // next one starts: one clone if so, two if the downloads were done together.
  EXPECT_EQ(std::count(all.begin(), first_post, "clone"), 1) << "the second clone waits for the first version";
  ASSERT_TRUE(saved);
  // There is one path for the whole run, and after two versions it holds that of the last one. The
  // features map keeps an entry for both.
  EXPECT_EQ(saved->tarvik_path, home_ / ".ombrix/v5.4/vesk-tarvik");
  EXPECT_EQ(saved->tarvik_features_per_version->size(), 2u);
  EXPECT_TRUE(calls_.has("save_registry v5.3,v5.4"));
  const std::string printed = console_.printed();
  // Position of the first script against that of the second: the closing text follows the same
  // order.
  EXPECT_LT(printed.find("activate_tarvik_v5.3.sh"), printed.find("activate_tarvik_v5.4.sh"));
}

TEST_F(WizardRun, TheClosingCommandQuotesTheScriptPath) {
  Settings settings = wizard_settings();
  // The path holds the four characters that keep a meaning inside double quotes in a shell: the
  // quote, the dollar sign, the backtick and the backslash.
  settings.activation_script_path_override = "/opt/a\"b$c`d\\e";
  wz::print_closing_text(settings, {"v5.4"}, console_);
  // Each of the four gets one backslash, so the printed line reads a\"b\$c\`d\\e and can be pasted
  // into a shell as it is. The literal here looks longer because C++ needs its own escapes.
  EXPECT_THAT(console_.printed(), HasSubstr("       source \"/opt/a\\\"b\\$c\\`d\\\\e/activate_tarvik_v5.4.sh\"\n"));
}

// A repair's base folder is the record's path, which may hold a terminal
// command: every line of the run shows it escaped.
TEST_F(WizardRun, TheBaseFoldersControlCharactersReachNoLineRaw) {
  Settings settings = wizard_settings();
  // ESC, "]0;", a text and BEL together form the sequence that sets a terminal's title. Printed
  // raw, it would be carried out and not shown.
  settings.path = home_ / "base\x1b]0;owned\x07";
  run(settings);
  // What a reader sees instead: each control byte written as its code in braces, the rest of the
  // path unchanged.
  const std::string shown_framework = (home_ / "base\\u{1b}]0;owned\\u{7}/v5.4/vesk-tarvik").string();
  EXPECT_TRUE(log_.contains("Tools installed from the tool list: " + shown_framework + "/tools/tools.json"));
  EXPECT_TRUE(log_.contains("Tools json file: " + shown_framework + "/tools/tools.json"));
  // Console text and log records are searched together, so a raw byte fails the test wherever it
  // came out, not only in the two lines compared above.
  std::string everything = console_.printed();
  for (const auto& m : log_.messages()) everything += m + "\n";
  for (const char* raw : {"\x1b", "\x07"}) EXPECT_THAT(everything, Not(HasSubstr(raw)));
}

// The script folder given may hold a terminal command (a version name
// cannot: it is one plain folder name).
TEST_F(WizardRun, TheClosingCommandShowsTheScriptPathsControlCharactersEscaped) {
  Settings settings = wizard_settings();
  // The folder comes from the settings and not from the installation path, so it takes its own way
  // into the closing text and needs its own check.
  settings.activation_script_path_override = "/opt/s\x1b]0;owned\x07";
  wz::print_closing_text(settings, {"v5.4"}, console_);
  EXPECT_THAT(console_.printed(), HasSubstr("       source \"/opt/s\\u{1b}]0;owned\\u{7}/activate_tarvik_v5.4.sh\"\n"));
  // The escaped form alone would not rule out a second, raw copy in the same output.
  EXPECT_THAT(console_.printed(), Not(HasSubstr("\x1b")));
  EXPECT_THAT(console_.printed(), Not(HasSubstr("\x07")));
}

// One step made to fail: how to break it, the text the run must end with, and a step whose absence
// shows that the run stopped there.
struct FailureCase {
  std::string name;
  std::function<void(wz::Services&, WizardCalls&)> fault;
  std::string error;
  std::string not_called;  ///< a step that must not have run
};

// Runs the table on the WizardRun fixture, one fresh set of fakes for each row.
class WizardRunFailures : public WizardRun, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(WizardRunFailures, EndTheRunWithTheStepsText) {
  const auto& c = GetParam();
  // The fault replaces a function in services_ and must come before failure(), which builds its
  // Runtime from them.
  c.fault(services_, calls_);
  EXPECT_EQ(failure(wizard_settings()), c.error);
  EXPECT_THAT(steps(calls_), Not(Contains(c.not_called)));
}

// The rows follow the order of a run, and the last field names a step that would come later. The
// registry is the last step of all, so its row uses "none", a word that no call starts with.
INSTANTIATE_TEST_SUITE_P(
    Steps, WizardRunFailures,
    ::testing::Values(
        FailureCase{"prerequisites_missing",
                    [](wz::Services& s, WizardCalls&) {
                      s.check_prerequisites = [] { return PrerequisitesCheckResult{{"git", "cmake"}, true, false}; };
                    },
                    "Please install the missing prerequisites and try again. To install without this check, run the "
                    "command again with --skip-prerequisites-check true.",
                    "python_check"},
        FailureCase{"python",
                    [](wz::Services& s, WizardCalls&) {
                      // The result is a failed check and not an exception, so the text comes from
                      // the wizard. The clone may already be running by then, which is why the
                      // step to rule out is setup_tools.
                      s.python_sanity_check = [](const std::optional<std::string>&, bool) {
                        return std::vector<SanityCheckResult>{{SanityCheck::version, false, "2.7"}};
                      };
                    },
                    "Python sanity check failed. See the [FAIL] entries above for details.", "setup_tools"},
        FailureCase{"clone_network",
                    [](wz::Services& s, WizardCalls&) {
                      // The return type is spelled out because the body only throws. Otherwise it
                      // would be deduced as void, which does not fit a function that returns a
                      // string.
                      s.clone = [](const std::string&, const std::optional<std::string>&, const std::string&,
                                   const std::optional<std::string>&, bool, git::ProgressSender,
                                   std::stop_token) -> std::string {
                        throw Error("Failed to fetch: connection refused");
                      };
                    },
                    "Failed to fetch: connection refused", "read_tools"},
        FailureCase{"tools_json",
                    [](wz::Services& s, WizardCalls&) {
                      // This error gets a prefix naming the file, whereas the clone's text above
                      // passes through unchanged.
                      s.read_tools_file = [](const std::string&) -> tarvik_tools::ToolsFile {
                        throw IoError("No such file or directory (os error 2)");
                      };
                    },
                    "Failed to read tools.json file. Error:No such file or directory (os error 2)", "setup_tools"},
        FailureCase{"tools",
                    [](wz::Services& s, WizardCalls&) {
                      s.setup_tools = [](const tarvik_tools::ToolsFile&, std::vector<std::string>, const fs::path&,
                                         const fs::path&, const std::optional<std::string>&,
                                         const ToolProgressCallback&,
                                         std::vector<std::string>*) -> tarvik_tools::DownloadList {
                        throw Error("Downloaded file is corrupted");
                      };
                    },
                    "Downloaded file is corrupted", "python_env"},
        FailureCase{"python_env",
                    [](wz::Services& s, WizardCalls&) {
                      s.install_python_env = [](const VersionPaths&, const std::string&, const fs::path&,
                                                const std::vector<std::string>&, const std::optional<fs::path>&,
                                                const std::optional<std::string>&,
                                                bool) { throw Error("failed to create venv: no venv module"); };
                    },
                    "failed to create venv: no venv module", "post_install"},
        FailureCase{"settings_file",
                    [](wz::Services& s, WizardCalls&) {
                      // The registry is written after the settings file, so a failed save leaves
                      // no record of the installation.
                      s.save_settings = [](const Settings&) -> fs::path {
                        throw ConfigError("Permission denied (os error 13)");
                      };
                    },
                    "Configuration save failed Permission denied (os error 13)", "save_registry"},
        FailureCase{"registry",
                    [](wz::Services& s, WizardCalls&) {
                      s.save_registry = [](const Settings&) { throw Error("writing to file rux_tarvik.json failed"); };
                    },
                    "writing to file rux_tarvik.json failed", "none"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST_F(WizardRun, WithoutQuestionsPythonIsCheckedBesideTheCloneAndItsLinesKeepTheirPlace) {
  // The check answers only once the clone has begun.
  std::atomic<bool> saw_clone{false};
  services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    calls_.add("python_check");
    log::info("rux::python_utils", "Found python3");
    // If the check ran before the clone, the clone could not begin until this returned, the wait
    // would run out after a minute and saw_clone would stay false.
    saw_clone = within_a_minute([&] { return !calls_.starting("clone").empty(); });
    return std::vector<SanityCheckResult>{{SanityCheck::version, true, "Python 3.11.2"},
                                          {SanityCheck::pip, true, "pip 23.0.1"}};
  };
  run(Settings::defaults());
  EXPECT_TRUE(saw_clone) << "the clone ran while Python was checked";
  EXPECT_TRUE(calls_.has("save_registry v5.4"));

  // What a user reads comes in the order of a run done one step after another.
  const std::string printed = console_.printed();
  // The check's lines stand at position 0, although the check ended after the clone had begun:
  // what the later steps print is held back until the result is known.
  EXPECT_EQ(printed.find("  [PASS] Python Version\n  [PASS] pip\n"), 0u) << printed;
  EXPECT_LT(printed.find("[PASS] pip"), printed.find("Non-interactive mode: selecting all required features"));
  const auto messages = log_.messages();
  // Index of a message in the log, or the number of messages if it is absent. A missing text would
  // therefore pass as "later", so its presence is asserted before the order is compared.
  auto at = [&](const std::string& text) {
    return std::find(messages.begin(), messages.end(), text) - messages.begin();
  };
  ASSERT_LT(at("Your Python meets the requirements"), static_cast<long>(messages.size()));
  // The record made inside the check follows directly on the line that announces it, with nothing
  // from the steps running beside it in between.
  EXPECT_EQ(at("Running python sanity check") + 1, at("Found python3"));
  EXPECT_LT(at("Found python3"), at("Your Python meets the requirements"));
  for (const auto& later : {"Selected TARVIK version: v5.4", "Cloning VESK-TARVIK"}) {
    ASSERT_LT(at(later), static_cast<long>(messages.size())) << later;
    EXPECT_LT(at("Your Python meets the requirements"), at(later)) << later;
  }
}

TEST_F(WizardRun, APythonCheckThatFailsBesideTheCloneStopsTheRunBeforeAnythingIsInstalled) {
  bool saw_clone = false;
  services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    calls_.add("python_check");
    // Waiting for the clone makes sure the failure arrives while later steps are already under
    // way, which is the case that needs care.
    saw_clone = within_a_minute([&] { return !calls_.starting("clone").empty(); });
    return std::vector<SanityCheckResult>{{SanityCheck::version, true, "Python 3.11.2"},
                                          {SanityCheck::venv, false, "No module named venv"}};
  };
  EXPECT_EQ(failure(Settings::defaults()), "Python sanity check failed. See the [FAIL] entries above for details.");
  EXPECT_TRUE(saw_clone) << "the clone ran while Python was checked";
  // These steps change the installation or record it. The clone is not among them, as it is
  // allowed to have started.
  for (const auto* step : {"setup_tools", "python_env", "post_install", "save_settings", "save_registry"}) {
    EXPECT_THAT(steps(calls_), Not(Contains(step)));
  }
  const std::string printed = console_.printed();
  EXPECT_EQ(printed.find("  [PASS] Python Version\n  [FAIL] venv\n         Hint: "), 0u) << printed;
  EXPECT_THAT(printed, Not(HasSubstr("successfully installed")));
}

// A run one step after another would have ended at the check: the clone
// running beside it stops at once, and nothing of the later steps is shown.
TEST_F(WizardRun, APythonCheckThatFailsDuringTheCloneStopsItAndNothingOfTheLaterStepsIsShown) {
  // Set on the side of the clone and read after the run, to show that the stop request really
  // reached it.
  std::atomic<bool> stopped{false};
  services_.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                        const std::optional<std::string>&, bool, git::ProgressSender tx,
                        std::stop_token stop) -> std::string {
    calls_.add("clone " + path);
    log::info("rux::git_tools", "Cloning repository from the mirror");
    // Progress is reported before the stop, so there is output that must be held back and then
    // dropped.
    tx.send(git::ProgressMessage::update(50));
    // The clone ends only through its stop token. If the request did not come, the wait would run
    // out and the expectation on stopped would fail.
    stopped = within_a_minute([&] { return stop.stop_requested(); });
    // The clone logs its failure and throws, yet neither text may reach the user, whose run failed
    // because of Python.
    log::error("rux::git_tools", "Failed to fetch repository: The clone was stopped");
    throw Error("The clone was stopped");
  };
  services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    calls_.add("python_check");
    // The check waits for the clone to begin, so the failure falls into the middle of it on every
    // run.
    within_a_minute([&] { return !calls_.starting("clone").empty(); });
    return std::vector<SanityCheckResult>{{SanityCheck::version, true, "Python 3.11.2"},
                                          {SanityCheck::ssl, false, "HTTPS probe failed"}};
  };
  // A second capture that stands for the log file. It keeps the records that log_, which holds
  // what is shown, must not have.
  LogCapture file(true);
  EXPECT_EQ(failure(Settings::defaults()), "Python sanity check failed. See the [FAIL] entries above for details.");
  EXPECT_TRUE(stopped) << "the clone was told to stop when the check failed";
  for (const auto* step : {"setup_tools", "python_env", "post_install", "save_settings", "save_registry"}) {
    EXPECT_THAT(steps(calls_), Not(Contains(step)));
  }
  const std::string printed = console_.printed();
  EXPECT_EQ(printed.find("  [PASS] Python Version\n  [FAIL] SSL/HTTPS\n         Hint: "), 0u) << printed;
  // Three lines: one for the passed check, one for the failed one and one for its hint. Any
  // further line would come from a step that should have stayed silent.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 3) << "the check's lines alone: " << printed;
  const auto messages = log_.messages();
  EXPECT_THAT(messages, Contains("Running python sanity check"));
  const auto kept = file.messages();
  // The same four texts are looked for twice: absent from what is shown, present in the file.
  for (const auto* later :
       {"Selected TARVIK version: v5.4", "Cloning VESK-TARVIK", "Cloning repository from the mirror",
        "Failed to fetch repository: The clone was stopped"}) {
    EXPECT_THAT(messages, Not(Contains(later))) << "shown although a run one step after another ends before it";
    EXPECT_THAT(kept, Contains(later)) << "the log file keeps the records of the run";
  }
  EXPECT_FALSE(fs::exists(home_ / ".ombrix/v5.4/vesk-tarvik")) << "the folder the clone was made for goes too";
}

// The clone may finish before the check fails: what it put in place goes
// all the same, and only what it put there.
TEST_F(WizardRun, APythonCheckThatFailsAfterTheCloneFinishedTakesAwayWhatTheCloneMade) {
  LogCapture file(true);
  // What lies in the framework folder when the run starts. It decides whether the folder itself
  // may go or only its content.
  enum class Before { Nothing, EmptyFolder, AKilledRunsClone };
  struct Case {
    std::string name;
    Before before;
    bool marked;  ///< the checkout carries rux's mark, as the clone leaves it
  };
  for (const auto& [name, before, marked] :
       {Case{"a checkout without rux's mark", Before::Nothing, false},
        Case{"no folder before the run", Before::Nothing, true},
        Case{"an empty folder made before the run", Before::EmptyFolder, true},
        Case{"a folder that a killed run's clone was filling", Before::AKilledRunsClone, true}}) {
    SCOPED_TRACE(name);
    const bool made_before = before != Before::Nothing;
    WizardCalls calls;
    services_ = fake_services(calls);
    const fs::path framework = home_ / ".ombrix/v5.4/vesk-tarvik";
    // All cases use the same folder in the fixture's home, so what the case before left there is
    // cleared first.
    fs::remove_all(framework);
    if (made_before) fs::create_directories(framework);
    if (before == Before::AKilledRunsClone) {
      write_file(framework / "README.md", "half");
      // The folder name carries the number of a process that has ended, which is how a clone cut
      // off by a kill looks. The half-written README beside it is therefore the leftover of that
      // clone and not a file of the user's.
      fs::create_directories(framework / ".git" / ("rux-clone-" + std::to_string(ended_process_id()) + "-abcdef"));
    }
    std::atomic<bool> cloned{false};
    services_.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                          const std::optional<std::string>&, bool, git::ProgressSender tx,
                          std::stop_token) -> std::string {
      calls.add("clone " + path);
      log::info("rux::git_tools", "Moved the finished clone into {}", path);
      // The fake leaves a small checkout behind. With the mark it counts as made by rux, without
      // it nothing in the folder proves that.
      write_file(fs::path(path) / ".git/HEAD", "ref: refs/heads/master\n");
      write_file(fs::path(path) / "tools/tools.json", "{}");
      if (marked) test::mark_checkout(path);
      tx.send(git::ProgressMessage::finish());
      // Set last, after the files and the mark are in place, so that the check fails only once the
      // clone is complete.
      cloned = true;
      return path;
    };
    bool saw_clone = false;
    services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
      calls.add("python_check");
      // Waits for the end of the clone and not for its start, unlike the tests above.
      saw_clone = within_a_minute([&] { return cloned.load(); });
      return std::vector<SanityCheckResult>{{SanityCheck::version, true, "Python 3.11.2"},
                                            {SanityCheck::venv, false, "No module named venv"}};
    };
    EXPECT_EQ(failure(Settings::defaults()), "Python sanity check failed. See the [FAIL] entries above for details.");
    EXPECT_TRUE(saw_clone) << "the clone had finished when the check failed";
    EXPECT_THAT(steps(calls), Not(Contains("setup_tools")));
    // Three outcomes: an unmarked checkout is left alone, a folder that existed before is kept but
    // emptied, and a folder the run made is removed altogether.
    if (!marked) {
      EXPECT_EQ(read_file(framework / "tools/tools.json"), "{}") << "what rux did not mark stays";
      EXPECT_TRUE(fs::exists(framework / ".git/HEAD"));
    } else if (made_before) {
      ASSERT_TRUE(fs::is_directory(framework)) << "a folder that was there before stays";
      EXPECT_TRUE(fs::is_empty(framework)) << "emptied of the clone";
    } else {
      EXPECT_FALSE(fs::exists(framework));
    }
    // The first case leaves the version's folder behind and the clearing above takes only the
    // framework folder. In the later cases the parent is therefore older than the run and must
    // survive it.
    EXPECT_TRUE(fs::is_directory(framework.parent_path()));
    EXPECT_THAT(log_.messages(), Not(Contains("Moved the finished clone into " + framework.string())));
    EXPECT_THAT(file.messages(), Contains("Moved the finished clone into " + framework.string()));
    // The file mentions a removal exactly when there was one, so the unmarked case must not have
    // the line.
    EXPECT_EQ(file.contains("Removed the clone " + framework.string() + " made beside the failed Python check"),
              marked);
  }
}

// A real clone beside a check that fails, stopped part way or finished
// first: nothing rux made for it stays, the version's folder it made with
// the checkout's folder included, and the log says the clone went. What was
// there before the run stays.
TEST_F(WizardRun, APythonCheckThatFailsLeavesNothingTheRealCloneMadeAndSaysSo) {
  // The world serves a real repository with submodules, so the real clone can be caught between
  // its main fetch and a submodule's.
  MakerWorld world({.framework = true});
  // Here the version's folder above the checkout matters too: it goes if the run made it and stays
  // if it was there or holds a file of the user's.
  enum class Before { Nothing, VersionFolderOfTheUsers, EmptyFrameworkFolder };
  // Each starting state is tried with a clone cut off part way and with one that finished.
  struct Case {
    std::string name;
    Before before;
    bool finished;  ///< the clone ends before the check fails; else it is held in a submodule's fetch
  };
  const std::vector<Case> cases = {
      {"stopped, nothing there before", Before::Nothing, false},
      {"finished, nothing there before", Before::Nothing, true},
      {"stopped, the version folder there with a file of the user's", Before::VersionFolderOfTheUsers, false},
      {"finished, the version folder there with a file of the user's", Before::VersionFolderOfTheUsers, true},
      {"stopped, the framework folder there and empty", Before::EmptyFrameworkFolder, false},
      {"finished, the framework folder there and empty", Before::EmptyFrameworkFolder, true},
  };
  const fs::path version_folder = home_ / ".ombrix/v5.4";
  const fs::path framework = version_folder / "vesk-tarvik";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(version_folder);
    fs::create_directories(version_folder.parent_path());
    std::optional<UserFile> notes;
    if (c.before == Before::VersionFolderOfTheUsers) notes.emplace(version_folder / "notes.txt", "mine\n");
    if (c.before == Before::EmptyFrameworkFolder) fs::create_directories(framework);
    // The wait below looks for a submodule request in the world's list. One left from the case
    // before would end it too early.
    world.clear_requests();
    // For a clone that is to be stopped, the answer to the submodule's first request is held until
    // it is released, which keeps the clone at a known point.
    if (!c.finished) {
      world.set_rules(nlohmann::json::array(
          {{{"path_regex", "/tarvik-common\\.git/info/refs"}, {"delay", 1}, {"until_released", true}}}));
    }
    WizardCalls calls;
    services_ = fake_services(calls);
    std::atomic<bool> returned{false};
    // Calls the real clone and notes when it has returned. The same note is made for an exception,
    // because a stopped clone leaves that way and the waiting threads must learn of both.
    services_.clone = [&](const std::string& path, const std::optional<std::string>& stub, const std::string& version,
                          const std::optional<std::string>& mirror, bool submodules, git::ProgressSender tx,
                          std::stop_token stop) -> std::string {
      calls.add("clone " + path);
      try {
        std::string done = wz::Services::real().clone(path, stub, version, mirror, submodules, std::move(tx), stop);
        returned = true;
        return done;
      } catch (...) {
        returned = true;
        throw;
      }
    };
    services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
      calls.add("python_check");
      // Picks the moment of the failure: after the clone has returned in the finished cases,
      // otherwise as soon as the submodule's request has reached the world.
      within_a_minute([&] {
        if (c.finished) return returned.load();
        for (const auto& r : world.requests())
          if (r.path.find("/tarvik-common.git/info/refs") != std::string::npos) return true;
        return false;
      });
      return std::vector<SanityCheckResult>{{SanityCheck::version, true, "Python 3.11.2"},
                                            {SanityCheck::venv, false, "No module named venv"}};
    };
    LogCapture file(true);
    // Settings for a real clone from the world, with submodules on; without them the held request
    // would not be made.
    Settings settings = Settings::defaults();
    settings.tarvik_mirror = world.url("/git");
    settings.recurse_submodules = true;
    // The held answer is released from a thread of its own, since the run occupies this one. It
    // waits for the clone to return first, so the clone has to react to the stop request while its
    // fetch is still blocked.
    std::thread release([&] {
      // The held fetch goes on once the clone was told to stop (or after a minute).
      within_a_minute([&] { return returned.load(); });
      world.release_held();
    });
    const std::string error = failure(settings);
    // Lets the releasing thread go on even if the run failed before the clone was called;
    // otherwise the join would wait out the full minute.
    returned = true;
    release.join();
    world.clear_rules();
    EXPECT_EQ(error, "Python sanity check failed. See the [FAIL] entries above for details.");
    // Makes sure the clone did start, as a run that failed earlier would leave the folders in the
    // expected state without showing anything.
    EXPECT_THAT(steps(calls), Contains("clone"));
    EXPECT_THAT(steps(calls), Not(Contains("setup_tools")));
    switch (c.before) {
      // Nothing was there, so both folders came from the run and both go, while the base folder
      // above them stays.
      case Before::Nothing:
        EXPECT_FALSE(fs::exists(version_folder)) << "the version's folder made for the clone goes too";
        EXPECT_TRUE(fs::is_directory(version_folder.parent_path()));
        break;
      case Before::VersionFolderOfTheUsers:
        EXPECT_FALSE(fs::exists(framework));
        EXPECT_TRUE(notes->unchanged()) << notes->now();
        // The user's version folder must not be entered as one made by rux, or a later removal
        // could take it along with the file in it.
        EXPECT_FALSE(files::is_made(version_folder.parent_path(), version_folder, files::Made::folder));
        // Counts the entries: one file and no leftover of the clone beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(version_folder), fs::directory_iterator()), 1)
            << "the user's file alone";
        break;
      // The folder existed and was empty, so it must end in the same state and be the only entry
      // of its parent.
      case Before::EmptyFrameworkFolder:
        EXPECT_TRUE(fs::is_directory(framework) && fs::is_empty(framework)) << "the folder that was there stays, empty";
        EXPECT_EQ(std::distance(fs::directory_iterator(version_folder), fs::directory_iterator()), 1);
        break;
    }
    // This line is expected in all six cases, in the file's capture, since something of the clone
    // was removed in each of them.
    EXPECT_TRUE(file.contains("Removed the clone " + framework.string() + " made beside the failed Python check",
                              log::Level::Info));
  }
}

// A folder the clone refuses (it holds something) is never the run's to take away.
TEST_F(WizardRun, APythonCheckThatFailsLeavesAFolderThatHeldSomethingBeforeTheRun) {
  const fs::path framework = home_ / ".ombrix/v5.4/vesk-tarvik";
  // A file in the folder before the run makes it the user's, whatever the run does afterwards.
  write_file(framework / "mine.txt", "the user's");
  std::atomic<bool> refused{false};
  services_.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                        const std::optional<std::string>&, bool, git::ProgressSender, std::stop_token) -> std::string {
    calls_.add("clone " + path);
    // Set just before the throw, so the check fails only after the clone has turned the folder
    // down.
    refused = true;
    throw Error("destination path '" + path + "' already exists and is not empty");
  };
  services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    calls_.add("python_check");
    within_a_minute([&] { return refused.load(); });
    return std::vector<SanityCheckResult>{{SanityCheck::version, false, "Python 2.7"}};
  };
  EXPECT_EQ(failure(Settings::defaults()), "Python sanity check failed. See the [FAIL] entries above for details.");
  // The clean-up after the failed check must tell a clone that refused from one that wrote
  // something, and leave the folder as it was.
  EXPECT_EQ(read_file(framework / "mine.txt"), "the user's");
}

TEST_F(WizardRun, AnotherFailureBesideAFailingPythonCheckEndsTheRunWithTheChecksText) {
  // Checked one step after another, the run would not have reached the releases list.
  bool saw_releases = false;
  services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    calls_.add("python_check");
    // Holds the check back until the other step has been called, so both failures exist and the
    // run has to choose between them.
    saw_releases = within_a_minute([&] { return calls_.has("releases"); });
    return std::vector<SanityCheckResult>{{SanityCheck::version, false, "Python 2.7"}};
  };
  // The list of versions can be asked for through either of two services. Both record the same
  // word and throw the same text, so the test does not depend on which one the run uses first.
  services_.get_tarvik_versions = [&]() -> tarvik_versions::Releases {
    calls_.add("releases");
    throw Error("Failed to fetch the releases list");
  };
  services_.get_tarvik_names = [&](std::string_view, bool) -> std::vector<std::string> {
    calls_.add("releases");
    throw Error("Failed to fetch the releases list");
  };
  // The check's text wins over the earlier failure, because a run done step by step would have
  // ended there.
  EXPECT_EQ(failure(Settings::defaults()), "Python sanity check failed. See the [FAIL] entries above for details.");
  EXPECT_TRUE(saw_releases) << "the releases step failed while Python was checked";
  for (const auto* step : {"clone", "setup_tools", "python_env", "save_registry"}) {
    EXPECT_THAT(steps(calls_), Not(Contains(step)));
  }
}

TEST_F(WizardRun, WithQuestionsPythonIsCheckedBeforeAnythingElse) {
  Settings settings = wizard_settings();
  // With questions on, the check is not put beside other steps: nobody should answer questions for
  // a run that Python is going to stop.
  settings.non_interactive = false;
  settings.tarvik_versions = std::vector<std::string>{"v5.4"};
  settings.target = std::vector<std::string>{"vt32"};
  services_.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    calls_.add("python_check");
    return std::vector<SanityCheckResult>{{SanityCheck::version, false, "Python 2.7"}};
  };
  EXPECT_EQ(failure(settings), "Python sanity check failed. See the [FAIL] entries above for details.");
  // The whole list, with no step after the check. The version lookup and the clone have not even
  // begun.
  EXPECT_THAT(steps(calls_), ElementsAre("prerequisites", "python_check"));
  EXPECT_EQ(console_.spinners(), 2u) << "the prerequisites and the Python check under the spinner";
}

TEST_F(WizardRun, AFailedRegistryWriteIsLoggedAndNoClosingTextFollows) {
  services_.save_registry = [](const Settings&) { throw Error("writing to file rux_tarvik.json failed"); };
  EXPECT_EQ(failure(wizard_settings()), "writing to file rux_tarvik.json failed");
  // The log adds what was being done, while the error that ends the run keeps the bare text of the
  // service.
  EXPECT_TRUE(
      log_.contains("Failed to save IDE configuration: writing to file rux_tarvik.json failed", log::Level::Error));
  // The announcement must wait for the registry, since an installation that is not recorded would
  // not be found later.
  EXPECT_THAT(console_.printed(), Not(HasSubstr("successfully installed")));
}

TEST_F(WizardRun, ARegistryFolderThatCannotBeMadeEndsTheRunAfterTheSettingsFile) {
  // A plain file stands where a folder of the registry's path would have to be, so creating the
  // path fails with the system's "Not a directory".
  write_file(home_ / "blocker", "a file");
  Settings settings = wizard_settings();
  settings.vesk_tarvik_json_path = (home_ / "blocker/registry").string();
  const std::string error = failure(settings);
  EXPECT_THAT(error, HasSubstr("Not a directory"));
  // The settings file is saved before the registry's folder is made, so it exists although the run
  // fails, and the registry itself is not attempted.
  EXPECT_TRUE(calls_.has("save_settings"));
  EXPECT_FALSE(calls_.has("save_registry v5.4"));
  EXPECT_TRUE(log_.contains("Failed to create IDE configuration directory: " + error, log::Level::Error));
  EXPECT_THAT(console_.printed(), Not(HasSubstr("============")));
}

TEST_F(WizardRun, AFolderThatAlreadyHoldsTheFrameworkIsReusedWithAWarning) {
  services_.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                        const std::optional<std::string>&, bool, git::ProgressSender, std::stop_token) -> std::string {
    calls_.add("clone");
    // The wording matters: the run takes this text as a sign that the folder is already filled and
    // goes on with what is there. Other clone errors, such as the refused connection in the table
    // above, end the run.
    throw Error("destination path '" + path + "' already exists and is not empty");
  };
  run(wizard_settings());
  EXPECT_TRUE(calls_.has("save_registry v5.4"));
  // The warning repeats the clone's own reason, so a user who expected a fresh download can see
  // why there was none.
  EXPECT_TRUE(log_.contains("Using the framework already in " + (home_ / ".ombrix/v5.4/vesk-tarvik").string() +
                                " without downloading it again: destination path '" +
                                (home_ / ".ombrix/v5.4/vesk-tarvik").string() + "' already exists and is not empty",
                            log::Level::Warn));
}

TEST_F(WizardRun, AFolderLeftIncompleteIsNeverRecorded) {
  const std::string folder = (home_ / ".ombrix/v5.4/vesk-tarvik").string();
  // A checkout an earlier run left part way (an empty .git alone is what a
  // removal stopped after its mark went leaves, which the run takes).
  write_file(fs::path(folder) / ".git/HEAD", "ref: refs/heads/master\n");
  services_.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                        const std::optional<std::string>&, bool, git::ProgressSender, std::stop_token) -> std::string {
    throw Error("destination path '" + path + "' already exists and is not empty");
  };
  // Once the clone has refused, the folder is examined before it is used. An answer with a text
  // means incomplete, and the text goes into the message; an empty optional means whole.
  services_.incomplete_checkout = [&](const fs::path& checked, bool submodules) -> std::optional<std::string> {
    calls_.add("checkout_check " + checked.string() + (submodules ? " submodules" : ""));
    return "the submodule components/x has no commit checked out";
  };
  EXPECT_EQ(failure(wizard_settings()),
            "The folder " + folder +
                " holds an incomplete VESK-TARVIK checkout (the submodule components/x has no commit checked out), so "
                "it is not used. Remove the folder, or finish its checkout, and run the installation again.");
  // The check was told to look at submodules too, which is how the missing commit in this case
  // comes to light.
  EXPECT_TRUE(calls_.has("checkout_check " + folder + " submodules"));
  EXPECT_FALSE(calls_.has("setup_tools gcc,gdb,clang-format")) << "nothing is installed into it";
  EXPECT_THAT(steps(calls_), Not(Contains("save_registry")));
}

TEST_F(WizardRun, AnInstallationFolderWithoutAGitCheckoutIsCalledWhatItIs) {
  const fs::path folder = home_ / "mine";
  // A tools list without a .git folder: the folder looks like the framework but there is no
  // checkout to judge as complete or not.
  write_file(folder / "tools/tools.json", R"({"version": 2, "tools": []})");
  Settings settings = wizard_settings();
  settings.path = folder;
  services_.incomplete_checkout = [](const fs::path&, bool) -> std::optional<std::string> {
    return "the repository is no git repository";
  };
  const std::string error = failure(settings);
  // The advice differs from that for an incomplete checkout, because here the files may be the
  // user's: it suggests moving them and does not tell anyone to remove the folder.
  EXPECT_EQ(error, "The folder " + folder.string() +
                       " holds files but no git checkout of VESK-TARVIK, and they were not put there by this "
                       "installation, so the folder is neither used nor removed. Choose another installation folder, "
                       "or move those files away, and run the installation again.");
  EXPECT_THAT(error, Not(HasSubstr("incomplete")));
  EXPECT_TRUE(fs::exists(folder / "tools/tools.json"));
  EXPECT_THAT(steps(calls_), Not(Contains("save_registry")));
}

TEST_F(WizardRun, AnInstallationFolderThatIsAnIncompleteCheckoutEndsTheRun) {
  // -p names a framework checkout itself: used as it is only when it is whole.
  const fs::path checkout = home_ / "mine";
  write_file(checkout / "tools/tools.json", R"({"version": 2, "tools": []})");
  // The .git folder is what sets this case apart from the one before and leads to the "incomplete"
  // text.
  fs::create_directories(checkout / ".git");
  Settings settings = wizard_settings();
  settings.path = checkout;
  // Captured by reference, so clearing it further down changes the answer for the second run
  // without replacing the service.
  std::optional<std::string> answer = "the repository has no index";
  services_.incomplete_checkout = [&](const fs::path& checked, bool) {
    calls_.add("checkout_check " + checked.string());
    return answer;
  };
  EXPECT_THAT(failure(settings), HasSubstr("The folder " + checkout.string() +
                                           " holds an incomplete VESK-TARVIK checkout (the repository has no index)"));
  EXPECT_THAT(steps(calls_), Not(Contains("save_registry")));
  EXPECT_THAT(steps(calls_), Not(Contains("clone")));

  answer.reset();
  run(settings);
  // One check for each of the two runs. The call list covers both, so the missing clone below also
  // holds for both: a folder that is itself a checkout is not cloned into.
  EXPECT_EQ(calls_.starting("checkout_check").size(), 2u);
  EXPECT_THAT(steps(calls_), Not(Contains("clone")));
  EXPECT_THAT(steps(calls_), Contains("save_registry")) << "a whole checkout is used";
}

TEST_F(WizardRun, SkippingThePrerequisitesStillChecksPython) {
  Settings settings = wizard_settings();
  // The option covers the system packages alone; the Python check still runs and still uses the
  // network.
  settings.skip_prerequisites_check = true;
  run(settings);
  EXPECT_FALSE(calls_.has("prerequisites"));
  EXPECT_TRUE(calls_.has("python_check skip_network=0"));
  EXPECT_TRUE(log_.contains("Skipping prerequisites check as per user request", log::Level::Info));
}

TEST_F(WizardRun, ASettingsFileNamedMeansNoMirrorIsMeasured) {
  // The wizard settings name a settings file, and its mirrors are taken as decided. The run from
  // plain defaults further up measures three times.
  run(wizard_settings());
  EXPECT_THAT(calls_.starting("latency"), IsEmpty());
}

// ---- offline ----------------------------------------------------------------

class OfflineRun : public WizardRun {
 protected:
  // The archive is an ordinary text file, which is enough because the unpacking service is
  // replaced. The replacement notes the folder it was given, checks it, and names v5.4 as the
  // archive's version.
  void SetUp() override {
    write_file(home_ / "offline.tar.zst", "archive");
    services_.use_offline_archive = [&](Settings s, const fs::path& folder) {
      calls_.add("offline_archive");
      archive_folder_ = folder;
      EXPECT_TRUE(fs::is_directory(folder));
      // Mode 0700, so other users of the machine cannot read or change what is unpacked there.
      EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all) << "mkdtemp's mode";
      s.tarvik_versions = std::vector<std::string>{"v5.4"};
      return s;
    };
  }
  // The wizard settings with an archive named, which is what turns a run into an offline one.
  Settings offline_settings() {
    Settings s = wizard_settings();
    s.use_local_archive = home_ / "offline.tar.zst";
    return s;
  }
  // Filled by the fake in SetUp and read after the run, to see whether the temporary folder is
  // gone.
  fs::path archive_folder_;
};

TEST_F(OfflineRun, UsesTheArchiveOnlyAndRemovesItsFolder) {
  run(offline_settings());
  // Compared with an online run, the lookup of names, the mirror measurements and the two
  // downloads of lists are missing. The archive comes before the prerequisites, and its parts are
  // copied before the clone and the Python packages after it.
  EXPECT_THAT(main_steps(calls_),
              ElementsAre("offline_archive", "prerequisites", "copy_tarvik", "copy_components", "add_path", "merge",
                          "clone", "copy_dist", "add_path", "read_tools", "setup_tools", "python_env", "post_install",
                          "save_settings", "save_registry"));
  EXPECT_TRUE(calls_.has("python_check skip_network=1"));
  // An online run with defaults also takes gdb. Offline it is left out, since it is offered but
  // not required.
  EXPECT_TRUE(calls_.has("setup_tools gcc,clang-format")) << "only the tools always installed";
  EXPECT_TRUE(calls_.has("python_env v5.4 features= offline=1 mirror=" + *Settings::defaults().pypi_mirror));
  // An empty path does not exist either, so without this line the next one would pass even if the
  // archive had not been opened.
  EXPECT_FALSE(archive_folder_.empty());
  EXPECT_FALSE(fs::exists(archive_folder_));
}

TEST_F(OfflineRun, TheArchiveFolderGoesAlsoWhenTheRunFails) {
  // The failure comes after the archive was opened, so the folder exists at that point and has to
  // be removed on the way out of a failed run.
  services_.python_sanity_check = [](const std::optional<std::string>&, bool) {
    return std::vector<SanityCheckResult>{{SanityCheck::pip, false, "no pip"}};
  };
  EXPECT_EQ(failure(offline_settings()), "Python sanity check failed. See the [FAIL] entries above for details.");
  EXPECT_FALSE(archive_folder_.empty());
  EXPECT_FALSE(fs::exists(archive_folder_));
}

TEST_F(OfflineRun, TheFolderIsAskedBeforeTheArchiveIsCopiedThere) {
  Settings settings = offline_settings();
  settings.non_interactive = false;
  settings.target = std::vector<std::string>{"vt32"};
  // Holds the installation folder as it stood when the copy began; if the question came later,
  // this would still be the old path.
  std::optional<fs::path> copied_to;
  services_.copy_tarvik_from_offline_archive = [&](const fs::path&, const Settings& s) { copied_to = s.path; };
  // The answers are used in the order of the questions, so their order here is part of what is
  // tested. The third is needed because the clone below finds the folder filled.
  console_.answer(ScriptedConsole::Texts{{"v5.4"}});      // versions (the archive named them, but asked)
  console_.answer(ScriptedConsole::Text{"~/elsewhere"});  // installation folder
  console_.answer(ScriptedConsole::Yes{true});            // the framework is already there
  console_.answer(ScriptedConsole::Yes{false});           // no settings file
  services_.clone = [](const std::string& path, const std::optional<std::string>&, const std::string&,
                       const std::optional<std::string>&, bool, git::ProgressSender, std::stop_token) -> std::string {
    throw Error("destination path '" + path + "' already exists and is not empty");
  };
  // Both this line and the replaced archive service are needed to leave the versions open: the
  // fake from SetUp would set v5.4 again and the version question would not come.
  settings.tarvik_versions.reset();
  services_.use_offline_archive = [&](Settings s, const fs::path&) { return s; };
  run(settings);
  ASSERT_TRUE(copied_to);
  EXPECT_EQ(*copied_to, home_ / "elsewhere") << "the answer, made absolute";
  // No answer left over means that all four questions were asked.
  EXPECT_EQ(console_.unused_answers(), 0u);
}

TEST_F(OfflineRun, TheFrameworkFromTheArchiveIsUsedAsItIs) {
  // The archive's copy has filled the folder before the clone is tried, so the refusal is the
  // normal course of an offline run.
  services_.clone = [](const std::string& path, const std::optional<std::string>&, const std::string&,
                       const std::optional<std::string>&, bool, git::ProgressSender, std::stop_token) -> std::string {
    throw Error("destination path '" + path + "' already exists and is not empty");
  };
  // This answer would end the run if anyone asked for it. The framework just copied from the
  // archive need not be a git repository, so it must not be examined.
  services_.incomplete_checkout = [&](const fs::path& checked, bool) -> std::optional<std::string> {
    calls_.add("checkout_check " + checked.string());
    return "the repository is no git repository";
  };
  run(offline_settings());
  EXPECT_THAT(steps(calls_), Not(Contains("checkout_check")));
  EXPECT_TRUE(calls_.has("save_registry v5.4"));
}

// A version's framework folder that is there already follows the online
// rules before anything of the archive is written: a complete checkout goes
// on to be used as it is, anything else ends the run with the online texts.
TEST_F(OfflineRun, AFrameworkFolderThatIsThereIsCheckedBeforeAnythingIsWritten) {
  const fs::path framework = home_ / ".ombrix/v5.4/vesk-tarvik";
  // What is in the folder, what the check says about it, and the error expected; an empty error
  // means that the run goes on.
  struct Case {
    std::string what;
    bool git_folder;
    std::optional<std::string> incomplete;  ///< the checkout check's answer
    std::string error;                      ///< empty: the run goes on
  };
  const std::vector<Case> cases = {
      {"the user's own files", false, "the repository is no git repository",
       "The folder " + framework.string() +
           " holds files but no git checkout of VESK-TARVIK, and they were not put there by this installation, so "
           "the folder is neither used nor removed. Choose another installation folder, or move those files away, "
           "and run the installation again."},
      {"an incomplete checkout", true, "the submodule components/x has no commit checked out",
       "The folder " + framework.string() +
           " holds an incomplete VESK-TARVIK checkout (the submodule components/x has no commit checked out), so it "
           "is not used. Remove the folder, or finish its checkout, and run the installation again."},
      {"a complete checkout", true, std::nullopt, ""},
  };
  services_.clone = [](const std::string& path, const std::optional<std::string>&, const std::string&,
                       const std::optional<std::string>&, bool, git::ProgressSender, std::stop_token) -> std::string {
    throw Error("destination path '" + path + "' already exists and is not empty");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(framework);
    // The same file in every case: it shows at the end that neither the archive nor the clean-up
    // touched the folder.
    write_file(framework / "README.md", "mine\n");
    if (c.git_folder) fs::create_directories(framework / ".git");
    std::vector<std::string> checked;
    services_.incomplete_checkout = [&](const fs::path& folder, bool) {
      checked.push_back(folder.string());
      return c.incomplete;
    };
    // A call list for this case alone. The three services that write are bound to it below, so an
    // empty list means that nothing was written.
    WizardCalls calls;
    services_.copy_tarvik_from_offline_archive = [&](const fs::path&, const Settings&) { calls.add("copy_tarvik"); };
    services_.copy_components_from_offline_archive = [&](const fs::path&, const std::string&) {
      calls.add("copy_components");
    };
    services_.save_registry = [&](const Settings&) { calls.add("save_registry"); };
    const std::string error = failure(offline_settings());
    // Guards the front() on the next line, which shows that the first folder examined was the
    // version's own.
    ASSERT_FALSE(checked.empty());
    EXPECT_EQ(checked.front(), framework.string());
    EXPECT_EQ(read_file(framework / "README.md"), "mine\n");
    if (c.error.empty()) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_TRUE(calls.has("save_registry"));
      // The rest applies to runs that end with an error, so the complete checkout leaves the
      // loop's body here.
      continue;
    }
    EXPECT_EQ(error, c.error);
    EXPECT_TRUE(log_.contains(c.error, log::Level::Error));
    EXPECT_THAT(calls.all(), IsEmpty()) << "nothing of the archive is written";
  }
}

TEST_F(OfflineRun, AnInstallationFolderThatIsACheckoutIsCheckedAsOnlineBeforeAnythingIsWrittenIntoIt) {
  const fs::path checkout = home_ / "mine";
  write_file(checkout / "tools/tools.json", R"({"version": 2, "tools": []})");
  fs::create_directories(checkout / ".git");
  Settings settings = offline_settings();
  // The installation folder is itself the checkout, so there is no version folder below it and the
  // archive would be written straight into the user's files.
  settings.path = checkout;
  std::optional<std::string> answer = "the repository has no index";
  services_.incomplete_checkout = [&](const fs::path& checked, bool submodules) {
    calls_.add("checkout_check " + checked.string() + (submodules ? " submodules" : ""));
    return answer;
  };
  EXPECT_THAT(failure(settings), HasSubstr("The folder " + checkout.string() +
                                           " holds an incomplete VESK-TARVIK checkout (the repository has no index)"));
  EXPECT_TRUE(calls_.has("checkout_check " + checkout.string() + " submodules"));
  // All three steps that could write into the folder are ruled out one by one, then the registry.
  EXPECT_THAT(steps(calls_), Not(Contains("copy_tarvik")));
  EXPECT_THAT(steps(calls_), Not(Contains("copy_components"))) << "checked before anything is written";
  EXPECT_THAT(steps(calls_), Not(Contains("merge"))) << "nothing is merged into it";
  EXPECT_THAT(steps(calls_), Not(Contains("save_registry")));

  // The second run uses the same folder with a clean answer and must go through, still without a
  // clone.
  answer.reset();
  run(settings);
  EXPECT_THAT(steps(calls_), Contains("save_registry")) << "a whole checkout is used";
  EXPECT_THAT(steps(calls_), Not(Contains("clone")));
}

// Offline, the one feature is the merged file of the framework's requirement
// files, chosen only when the settings list "merged", also for a framework
// checkout named as the installation folder.
TEST_F(OfflineRun, TheOneFeatureIsTheMergedFileChosenWhenListed) {
  const fs::path checkout = home_ / "mine";
  write_file(checkout / "tools/tools.json", R"({"version": 2, "tools": []})");
  // Requirement files for two features exist, so a feature named "ci" could be found on disk.
  // Offline it must still not be chosen.
  write_file(checkout / "tools/requirements/requirements.core.txt", "core\n");
  write_file(checkout / "tools/requirements/requirements.ci.txt", "ci\n");
  fs::create_directories(checkout / ".git");
  // The features the settings list and the part of them that reaches the Python environment.
  struct Case {
    std::optional<std::vector<std::string>> listed;
    std::string installed;
  };
  // Only "merged" passes the filter: the list ci, merged gives merged, ci alone gives nothing, and
  // an unset list gives nothing as well.
  for (const Case& c : {Case{std::vector<std::string>{"merged"}, "merged"}, Case{std::vector<std::string>{"ci"}, ""},
                        Case{std::vector<std::string>{"ci", "merged"}, "merged"}, Case{std::nullopt, ""}}) {
    // The same rule is tried for a checkout named directly and for a plain base folder, where the
    // framework lies two levels further down.
    for (const fs::path& base : {checkout, home_ / "inst"}) {
      SCOPED_TRACE(base.string() + " " + c.installed);
      Settings settings = offline_settings();
      settings.path = base;
      settings.tarvik_features = c.listed;
      run(settings);
      const fs::path framework = base == checkout ? checkout : base / "v5.4/vesk-tarvik";
      // The call list grows over all eight runs, so the last entry belongs to this one; the two
      // assertions guard the back() calls.
      ASSERT_FALSE(calls_.starting("python_env").empty());
      ASSERT_FALSE(calls_.starting("merge").empty());
      EXPECT_EQ(calls_.starting("merge").back(), "merge " + (framework / "tools/requirements").string());
      EXPECT_EQ(calls_.starting("python_env").back(),
                "python_env v5.4 features=" + c.installed + " offline=1 mirror=" + *Settings::defaults().pypi_mirror);
    }
  }
}

TEST_F(OfflineRun, AComponentsCopyThatFailsIsOnlyAWarning) {
  // The components are an addition to the framework, so a failed copy is logged as a warning and
  // the version is still installed and recorded.
  services_.copy_components_from_offline_archive = [](const fs::path&, const std::string&) {
    throw Error("Failed to copy components from offline archive: gone");
  };
  run(offline_settings());
  EXPECT_TRUE(
      log_.contains("Failed to copy the components of the offline archive: Failed to copy components from offline "
                    "archive: gone",
                    log::Level::Warn));
  EXPECT_TRUE(calls_.has("save_registry v5.4"));
}

TEST_F(OfflineRun, WithoutAToolFolderNothingIsInstalled) {
  Settings settings = offline_settings();
  // The tools folder name is needed to work out the paths. The missing value is noticed before the
  // components are copied, so no half-finished installation results.
  settings.tool_install_folder_name.reset();
  EXPECT_EQ(failure(settings), "Tools install folder not defined");
  EXPECT_THAT(calls_.starting("copy_components"), IsEmpty());
  EXPECT_THAT(calls_.starting("clone"), IsEmpty());
}

TEST_F(OfflineRun, ADroppedVersionIsNeitherRecordedNorAnnounced) {
  services_.use_offline_archive = [&](Settings s, const fs::path&) {
    // Two versions are requested, and the failing merge below removes the first of them from the
    // run.
    s.tarvik_versions = std::vector<std::string>{"v5.3", "v5.4"};
    return s;
  };
  services_.merge_requirements_files = [&](const fs::path& folder) {
    calls_.add("merge " + folder.string());
    // Only the path of v5.3 fails. The error drops that version and the loop over versions goes on
    // with v5.4.
    if (folder.string().find("v5.3") != std::string::npos) throw IoError("Folder not found: " + folder.string());
  };
  std::optional<Settings> saved;
  services_.save_settings = [&](const Settings& s) {
    saved = s;
    return fs::path("rux_config.toml");
  };
  run(offline_settings());
  EXPECT_THAT(calls_.starting("post_install"), ElementsAre("post_install v5.4"));
  // The merge comes before the clone, so the dropped version does not reach the clone at all.
  EXPECT_THAT(calls_.starting("clone"), ElementsAre(HasSubstr("v5.4")));
  // The registry gets the versions that were completed, while the saved settings below keep both,
  // so that a later run with that file asks for both again.
  EXPECT_TRUE(calls_.has("save_registry v5.4"));
  EXPECT_THAT(console_.printed(), Not(HasSubstr("activate_tarvik_v5.3")));
  EXPECT_TRUE(log_.contains("Failed to merge requirements: Folder not found: " +
                                (home_ / ".ombrix/v5.3/vesk-tarvik/tools/requirements").string(),
                            log::Level::Error));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->tarvik_versions, (std::vector<std::string>{"v5.3", "v5.4"})) << "the settings keep the request";
}

TEST_F(OfflineRun, NoVersionCompletedIsAnError) {
  // The merge fails for whatever version is asked, so none is left at the end. That is an error
  // and not an empty success.
  services_.merge_requirements_files = [](const fs::path&) { throw IoError("Folder not found: x"); };
  EXPECT_EQ(failure(offline_settings()), "No VESK-TARVIK version could be installed");
  // The prefix covers both save_settings and save_registry: a run without a result writes neither
  // file.
  EXPECT_THAT(calls_.starting("save_"), IsEmpty());
}

}  // namespace
}  // namespace rux::test
