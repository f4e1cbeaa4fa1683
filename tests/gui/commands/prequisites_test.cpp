#include "gui/commands/prequisites.hpp"

#include <gtest/gtest.h>

#include "gui/app_state.hpp"
#include "lib/base/messages.hpp"
#include "support/debian_machine.hpp"
#include "support/fake_programs.hpp"
#include "support/installation_env.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::gui::commands::prequisites {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::write_file;
using Level = log::Level;
using Args = std::vector<std::string>;

// Carries the outcome of the installation task. The return value of install_prerequisites cannot
// serve for that: it is true as soon as the task is started, even if the installation then fails.
constexpr const char* kCompleteEvent = "prerequisites-install-complete";

/// The stand-in Debian machine with the changes the checks below make to it.
struct Machine : test::DebianMachine {
  // Both lines are needed to empty the list in kMissing: apt's output covers the two libraries but
  // does not name dfu-util, which is satisfied by the program being there. The fake apt prints the
  // same line whatever its arguments are.
  void nothing_missing() {
    fake.add("dfu-util");
    fake.add("apt", "echo 'libffi-dev libusb-1.0-0 libssl-dev'");
  }
  /// The check itself fails: no package manager is known.
  void unsupported() {
    // Takes away both clues to a package manager: the distribution's ID and the apt program
    // itself.
    write_file(home / "etc/os-release", "ID=plan9\n");
    fake.remove("apt");
  }
  /// Not even the shell runs.
  void no_shell() {
    // Builds on unsupported(), so both faults are present at once. The tests expect the shell
    // message here, which shows that a dead shell is reported in preference to an unsupported
    // package manager.
    unsupported();
    fake.remove("sh");
  }
  /// (level, message) of every "log-message" event.
  std::vector<std::pair<std::string, std::string>> window_lines() const {
    // Keeps the order in which the events were sent and leaves out events of other names, so a
    // test can compare the whole list at once.
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& p : app.json_payloads("log-message")) out.emplace_back(p["level"], p["message"]);
    return out;
  }
  // Each entry holds the arguments after the program name, for example {"apt", "install", "-y",
  // "dfu-util"}.
  std::vector<Args> sudo_calls() const { return fake.calls("sudo"); }
};

// What an unchanged Machine lacks, in the order the check reports it and the installation works
// through it.
const std::vector<std::string> kMissing = {"dfu-util", "libffi-dev", "libusb-1.0-0"};

// Goes through the same message lookup as the commands, so the expectation does not repeat the
// wording of the translation.
std::string verification_error(const std::string& error) {
  return messages::lookup_message("gui.system_dependencies.verification_error", {{"error", error}});
}
std::string shell_failed_text() { return messages::lookup_message("gui.system_dependencies.shell_verification_failed"); }

TEST(CheckPrerequisites, TheMissingNamesInOrder) {
  Machine m;
  EXPECT_EQ(check_prequisites(m.app.handle()), kMissing);
  EXPECT_EQ(check_prerequisites_detailed(m.app.handle()).dump(),
            R"({"all_ok":false,"can_verify":true,"missing":["dfu-util","libffi-dev","libusb-1.0-0"],"shell_failed":false})");
  m.nothing_missing();
  EXPECT_TRUE(check_prequisites(m.app.handle()).empty());
  // all_ok follows from the empty list; can_verify was true before as well, because finding
  // something missing is still a check that worked.
  EXPECT_EQ(check_prerequisites_detailed(m.app.handle()).dump(),
            R"({"all_ok":true,"can_verify":true,"missing":[],"shell_failed":false})");
  // Neither outcome of a working check tells the window anything; only a check that cannot be
  // carried out does.
  EXPECT_TRUE(m.app.events().empty());
}

TEST(CheckPrerequisites, AFailedCheckAndADeadShellAreWarningsToldApartOnlyByShellFailed) {
  struct Case {
    bool no_shell;
    std::string detailed;
    std::string message;
  };
  const std::vector<Case> cases = {
      {false, R"({"all_ok":false,"can_verify":false,"missing":[],"shell_failed":false})",
       verification_error("Unsupported package manager")},
      {true, R"({"all_ok":false,"can_verify":false,"missing":[],"shell_failed":true})", shell_failed_text()},
  };
  for (const auto& c : cases) {
    Machine m;
    c.no_shell ? m.no_shell() : m.unsupported();
    LogCapture capture;
    // Empty means unknown here, not complete. This call alone cannot tell the two apart; the
    // detailed answer can, through can_verify.
    EXPECT_TRUE(check_prequisites(m.app.handle()).empty());
    EXPECT_EQ(check_prerequisites_detailed(m.app.handle()).dump(), c.detailed);
    using Line = std::pair<std::string, std::string>;
    // Two equal lines, because each of the two calls above warns once for itself.
    EXPECT_EQ(m.window_lines(), (std::vector<Line>{{"warning", c.message}, {"warning", c.message}}));
    EXPECT_EQ(capture.messages(Level::Warn), (std::vector<std::string>{c.message, c.message}));
  }
}

TEST(InstallPrerequisites, InstallsTheMissingNamesInATaskAndReportsSuccess) {
  Machine m;
  EXPECT_TRUE(install_prerequisites(m.app.handle()));
  ASSERT_TRUE(m.app.wait_for_events(kCompleteEvent, 1));
  EXPECT_EQ(m.app.payloads(kCompleteEvent), std::vector<std::string>{R"({"success":true})"});
  // One task handles all three packages; there is no task per package.
  EXPECT_EQ(m.app.blocking_tasks_started(), 1u);
  // Every package gets its own sudo call, in the order of kMissing, which is what lets a failure
  // name the single package it belongs to.
  EXPECT_EQ(m.sudo_calls(), (std::vector<Args>{{"apt", "install", "-y", "dfu-util"},
                                               {"apt", "install", "-y", "libffi-dev"},
                                               {"apt", "install", "-y", "libusb-1.0-0"}}));
  EXPECT_TRUE(m.window_lines().empty());
}

TEST(InstallPrerequisites, WithNothingMissingTheTaskStillRunsAndSucceeds) {
  Machine m;
  m.nothing_missing();
  // The task runs with an empty list so that the event still arrives for a page that waits for it.
  EXPECT_TRUE(install_prerequisites(m.app.handle()));
  ASSERT_TRUE(m.app.wait_for_events(kCompleteEvent, 1));
  EXPECT_EQ(m.app.payloads(kCompleteEvent), std::vector<std::string>{R"({"success":true})"});
  EXPECT_TRUE(m.sudo_calls().empty());
}

TEST(InstallPrerequisites, AFailedInstallationIsReportedAsAFailure) {
  struct Case {
    std::optional<std::string> sudo;  ///< body; none: no sudo at all
    std::string error;
  };
  // In the first case only a call whose arguments contain libffi fails, so dfu-util goes through
  // and the second package is reported with exit status 100 and its stderr text. In the second
  // case nothing is written to stderr, so the text ends at the status; sudo would fail for all
  // packages, yet the error names the first, dfu-util. In the third there is no program to start,
  // so the system's error takes the place of an exit status.
  const std::vector<Case> cases = {
      {"case \"$*\" in *libffi*) echo 'E: Unable to locate package libffi-dev' >&2; exit 100;; esac",
       "Failed to install libffi-dev: exit status 100: E: Unable to locate package libffi-dev"},
      {"exit 1", "Failed to install dfu-util: exit status 1"},
      {std::nullopt, "Failed to install dfu-util: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    Machine m;
    c.sudo ? m.fake.add("sudo", *c.sudo) : m.fake.remove("sudo");
    LogCapture capture;
    // Still true: the failure shows up only later, in the task.
    EXPECT_TRUE(install_prerequisites(m.app.handle()));
    ASSERT_TRUE(m.app.wait_for_events(kCompleteEvent, 1));
    // The event may be seen while the task is still finishing. Waiting for its end keeps the
    // checks below, and the teardown at the end of the loop body, from racing with it.
    ASSERT_TRUE(m.app.wait_for_tasks());
    // The payload carries the raw text, the window line the translated one.
    EXPECT_EQ(m.app.payloads(kCompleteEvent),
              std::vector<std::string>{nlohmann::ordered_json({{"error", c.error}, {"success", false}}).dump()});
    const std::string text =
        messages::lookup_message("gui.system_dependencies.error_installing_prerequisites", {{"error", c.error}});
    using Line = std::pair<std::string, std::string>;
    EXPECT_EQ(m.window_lines(), (std::vector<Line>{{"error", text}}));
    EXPECT_TRUE(capture.contains(text, Level::Error));
    // The message comes before the event.
    auto events = m.app.events();
    // Guards the two index accesses below, and shows that nothing else was sent.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].name, "log-message");
    EXPECT_EQ(events[1].name, kCompleteEvent);
  }
}

TEST(InstallPrerequisites, AFailedCheckStartsNothingAndIsAnError) {
  for (bool no_shell : {false, true}) {
    Machine m;
    no_shell ? m.no_shell() : m.unsupported();
    LogCapture capture;
    // False means that no task was started and no complete event will follow, so a caller must not
    // wait for one.
    EXPECT_FALSE(install_prerequisites(m.app.handle()));
    const std::string text = no_shell ? shell_failed_text() : verification_error("Unsupported package manager");
    using Line = std::pair<std::string, std::string>;
    // The same texts that the check commands send as warnings are errors here, because the failed
    // check stops the installation the user asked for.
    EXPECT_EQ(m.window_lines(), (std::vector<Line>{{"error", text}}));
    EXPECT_TRUE(capture.contains(text, Level::Error));
    EXPECT_EQ(m.app.tasks_started(), 0u);
    EXPECT_TRUE(m.app.payloads(kCompleteEvent).empty());
  }
}

TEST(PythonInstall, InstallsTheConfiguredPackageOnTheCallingThread) {
  struct Case {
    std::optional<std::string> override_name;
    std::string package;
  };
  // Without an override the package is python313; an override is passed to apt exactly as it is
  // written.
  for (const auto& c : std::vector<Case>{{std::nullopt, "python313"}, {"python3.12", "python3.12"}}) {
    Machine m;
    update_settings(m.app.handle(), [&](Settings& s) { s.python_version_override = c.override_name; });
    EXPECT_TRUE(python_install(m.app.handle()));
    EXPECT_EQ(m.sudo_calls(), (std::vector<Args>{{"apt", "install", "-y", c.package}}));
    // With no task and no event, the return value is the only report of success.
    EXPECT_EQ(m.app.tasks_started(), 0u);
    EXPECT_TRUE(m.app.events().empty());
  }
}

TEST(PythonInstall, FailuresAreErrorsAndFalse) {
  struct Case {
    std::optional<std::string> override_name;
    std::optional<std::string> sudo;
    std::string error;
    // Whether sudo is started at all; it is not when the name is refused or the program is absent.
    bool sudo_runs;
  };
  // The second name begins with a dash, so apt would read it as an option. The fake sudo would
  // succeed with exit 0 there, so the expected error can only come from the check of the name,
  // before anything is run.
  const std::vector<Case> cases = {
      {std::nullopt, "echo denied >&2; exit 1", "Failed to install python313: exit status 1: denied", true},
      {"-oDPkg::Pre-Invoke::=touch /tmp/x", "exit 0",
       "Failed to install -oDPkg::Pre-Invoke::=touch /tmp/x: invalid package name", false},
      {std::nullopt, std::nullopt, "Failed to install python313: No such file or directory (os error 2)", false},
  };
  for (const auto& c : cases) {
    Machine m;
    update_settings(m.app.handle(), [&](Settings& s) { s.python_version_override = c.override_name; });
    c.sudo ? m.fake.add("sudo", *c.sudo) : m.fake.remove("sudo");
    LogCapture capture;
    EXPECT_FALSE(python_install(m.app.handle()));
    const std::string text =
        messages::lookup_message("gui.system_dependencies.error_installing_python", {{"error", c.error}});
    using Line = std::pair<std::string, std::string>;
    EXPECT_EQ(m.window_lines(), (std::vector<Line>{{"error", text}}));
    EXPECT_TRUE(capture.contains(text, Level::Error));
    EXPECT_EQ(m.sudo_calls().size(), c.sudo_runs ? 1u : 0u);
  }
}

TEST(PythonInstall, UnreadableSettingsShowTheKeyItself) {
  Machine m;
  // An exception that unwinds through the held guard leaves the settings lock poisoned. The guard
  // itself is gone by the time python_install runs, so the command gets an error instead of
  // waiting for the lock.
  try {
    auto held = m.app.state().settings.lock();
    throw std::runtime_error("poison");
  } catch (const std::runtime_error&) {
  }
  LogCapture capture;
  EXPECT_FALSE(python_install(m.app.handle()));
  using Line = std::pair<std::string, std::string>;
  // Spelled out rather than looked up, and not wrapped in the error_installing_python message that
  // the other failures use.
  const std::string text = "Unable to read the settings: Settings are currently locked. Try again later.";
  EXPECT_EQ(m.window_lines(), (std::vector<Line>{{"error", text}}));
  EXPECT_TRUE(capture.contains(text, Level::Error));
  EXPECT_TRUE(m.sudo_calls().empty());
}

/// An interpreter stand-in: a supported version with pip, stdlib and
/// ctypes working, venv missing, and no way to the network.
const std::string kPython =
    "case \"$1\" in\n"
    "  --version) echo 'Python 3.11.4';;\n"
    "  -m) [ \"$2\" = pip ] || { echo 'No module named venv' >&2; exit 1; };;\n"
    "  -c) case \"$2\" in *urllib*) exit 1;; esac;;\n"
    "esac\n";

TEST(PythonSanityCheck, EachCheckBecomesAnItemAndEachFailureAWarning) {
  Machine m;
  // The download server answers; the interpreter's own HTTPS request fails.
  test::MakerWorld world;
  // Declared after world, so it is destroyed first and the endpoints stop pointing at the server
  // before the server goes away.
  test::ScopedEndpoints at_world(test::ScopedEndpoints::at_world(world));
  m.fake.add("fake-python", kPython);
  LogCapture capture;
  auto items = python_sanity_check(m.app.handle(), (m.fake.bin() / "fake-python").string());
  auto name = [](const char* check) { return messages::lookup_message(std::string("python.sanitycheck.check.") + check); };
  auto hint = [](const char* key) { return messages::lookup_message(std::string("python.sanitycheck.hint.") + key); };
  // Follows from kPython: "-m pip" exits 0 and "-m venv" exits 1, while "-c" fails only for code
  // that mentions urllib, so stdlib and ctypes pass and ssl does not.
  const std::vector<CheckResultItem> expected = {
      {name("version"), true, std::nullopt}, {name("pip"), true, std::nullopt},
      {name("venv"), false, hint("venv.linux")}, {name("stdlib"), true, std::nullopt},
      {name("ctypes"), true, std::nullopt},     {name("ssl"), false, hint("ssl.linux")},
  };
  EXPECT_EQ(items, expected);
  // The ordered JSON pins the order of the keys, and a passed check must carry a null hint rather
  // than leave the key out.
  EXPECT_EQ(to_json(items[0]).dump(), nlohmann::ordered_json({{"display_name", name("version")},
                                                              {"passed", true},
                                                              {"hint", nullptr}})
                                          .dump());
  EXPECT_EQ(to_json(items)[2].dump(), nlohmann::ordered_json({{"display_name", name("venv")},
                                                              {"passed", false},
                                                              {"hint", hint("venv.linux")}})
                                          .dump());
  using Line = std::pair<std::string, std::string>;
  // The window line pairs the name with the hint; the log line checked below has the interpreter's
  // own output instead.
  EXPECT_EQ(m.window_lines(), (std::vector<Line>{{"warning", name("venv") + " \u2014 " + hint("venv.linux")},
                                                 {"warning", name("ssl") + " \u2014 " + hint("ssl.linux")}}));
  auto warnings = capture.messages(Level::Warn);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(warnings[0].starts_with("[FAIL] " + name("venv") + ": ")) << warnings[0];
  EXPECT_NE(warnings[0].find("No module named venv"), std::string::npos) << warnings[0];
  EXPECT_TRUE(warnings[1].starts_with("[FAIL] " + name("ssl") + ": ")) << warnings[1];
}

TEST(PythonSanityCheck, AServerThatCannotBeReachedIsNetworkAdviceNotOpenSsl) {
  Machine m;
  // The interpreter is the same as in the test above and fails its HTTPS request the same way.
  // Only the unreachable server differs, and that alone changes the hint.
  test::ScopedEndpoints closed(test::ScopedEndpoints::closed());
  m.fake.add("fake-python", kPython);
  auto items = python_sanity_check(m.app.handle(), (m.fake.bin() / "fake-python").string());
  ASSERT_EQ(items.size(), 6u);
  const std::string advice = messages::lookup_message("python.sanitycheck.hint.ssl.unreachable");
  EXPECT_EQ(items[5], (CheckResultItem{messages::lookup_message("python.sanitycheck.check.ssl"), false, advice}));
  // The last line is the one for ssl, since the venv failure has already put a warning before it.
  EXPECT_EQ(m.window_lines().back(),
            (std::pair<std::string, std::string>{"warning", items[5].display_name + " \u2014 " + advice}));
}

TEST(PythonSanityCheck, WithoutAnInterpreterTheLibraryChoosesOne) {
  Machine m;
  m.fake.add("python3", kPython);
  auto items = python_sanity_check(m.app.handle(), std::nullopt);
  ASSERT_EQ(items.size(), 6u);
  EXPECT_TRUE(items[0].passed);
  EXPECT_FALSE(m.fake.calls("python3").empty());
  // The version is asked for first; the last part of this test shows that the other checks depend
  // on it.
  EXPECT_EQ(m.fake.calls("python3").front(), Args{"--version"});

  // An interpreter that is not there: one failed version item.
  auto missing = python_sanity_check(m.app.handle(), (m.home / "no-python").string());
  // A failed version check ends the run, so callers must not count on six items.
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0].display_name, messages::lookup_message("python.sanitycheck.check.version"));
  EXPECT_FALSE(missing[0].passed);
  EXPECT_EQ(missing[0].hint, messages::lookup_message("python.sanitycheck.hint.version"));
}

}  // namespace
}  // namespace rux::gui::commands::prequisites
