// The questions and checks of a run, each step alone with a scripted console
// and recorded service calls: targets and versions, mirrors, the
// installation folder, the prerequisites and Python checks, the settings file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/wizard/wizard.hpp"
#include "lib/base/messages.hpp"
#include "support/scoped_locale.hpp"
#include "support/scripted_console.hpp"
#include "support/test_env.hpp"
#include "support/wizard_fakes.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
namespace wz = cli::wizard;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using List = std::vector<std::string>;

// Fixture for calling one wizard step at a time. Tests queue answers on console_, replace single
// functions in rt_.services where they need another outcome, call the step, and then read calls_,
// console_ and log_. The members calls_ and console_ must stay declared before rt_, which is built
// from them.
class Steps : public ::testing::Test {
 protected:
  // The wizard settings with questions switched on. The explicit false matters, since several
  // steps treat an unset value like true.
  Settings interactive() {
    Settings s = wizard_settings();
    s.non_interactive = false;
    return s;
  }
  HermeticHome home_;
  WizardCalls calls_;
  ScriptedConsole console_;
  wz::Runtime rt_{fake_services(calls_), &console_};
  LogCapture log_;
};

// ---- targets and versions ---------------------------------------------------

TEST_F(Steps, NonInteractiveTakesTheFirstReleaseWithoutPreReleases) {
  // The recorded call shows the lookup used the target just chosen and left pre-releases out
  // (pre=0), so the first name returned is a stable release.
  Settings s = wz::select_targets_and_versions(wizard_settings(), rt_);
  EXPECT_EQ(s.target, List{"all"});
  EXPECT_EQ(s.tarvik_versions, List{"v5.4"});
  EXPECT_THAT(console_.asked(), IsEmpty());
  EXPECT_TRUE(calls_.has("names all pre=0"));
  EXPECT_TRUE(log_.contains("Selected target: all", log::Level::Debug));
  EXPECT_TRUE(log_.contains("Selected TARVIK version: v5.4", log::Level::Debug));
}

TEST_F(Steps, WithoutAnyReleaseMasterIsTaken) {
  // An empty list stands for a lookup that succeeded but found nothing; the step falls back to the
  // development branch and does not fail.
  rt_.services.get_tarvik_names = [](std::string_view, bool) { return List{}; };
  EXPECT_EQ(wz::select_targets_and_versions(wizard_settings(), rt_).tarvik_versions, List{"master"});
}

TEST_F(Steps, AReleasesListThatNamesMasterOffersItOnceAndLast) {
  // The list names master first, while the step adds master itself. The expected options show it
  // taken out of its place and put at the end, so position 0 means v5.4.
  rt_.services.get_tarvik_names = [](std::string_view, bool) { return List{"master", "v5.4", "v5.3"}; };
  Settings settings = interactive();
  // A configured target removes the first question, which leaves the single answer below for the
  // version question.
  settings.target = List{"vt32"};
  console_.answer(ScriptedConsole::Positions{{0}});
  EXPECT_EQ(wz::select_targets_and_versions(settings, rt_).tarvik_versions, List{"v5.4"});
  ASSERT_EQ(console_.asked().size(), 1u);
  EXPECT_EQ(console_.asked()[0].options, (List{"v5.4", "v5.3", "master"}));
}

TEST_F(Steps, InteractiveOffersSortedTargetsThenEveryVersionWithMasterLast) {
  // Answers are used up in the order of the questions: position 0 of the targets is "all", then
  // positions 0 and 1 of the versions are v5.5-beta1 and v5.4.
  console_.answer(ScriptedConsole::Positions{{0}});
  console_.answer(ScriptedConsole::Positions{{0, 1}});
  Settings s = wz::select_targets_and_versions(interactive(), rt_);
  const auto asked = console_.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].prompt, "wizard.select_target.prompt");
  EXPECT_EQ(asked[0].options, (List{"all", "vt32", "vt32c3"}));
  EXPECT_EQ(asked[1].prompt, "wizard.select_tarvik_version.prompt");
  EXPECT_EQ(asked[1].options, (List{"v5.5-beta1", "v5.4", "v5.3", "master"})) << "no latest, no old versions";
  EXPECT_EQ(s.target, List{"all"});
  EXPECT_EQ(s.tarvik_versions, (List{"v5.5-beta1", "v5.4"}));
}

TEST_F(Steps, AConfiguredTargetIsNotAskedAndFiltersTheVersions) {
  Settings settings = interactive();
  // The upper-case spelling is deliberate: it must still match when versions are filtered, and it
  // comes back unchanged in the settings.
  settings.target = List{"VT32C3", "vt32"};
  console_.answer(ScriptedConsole::Positions{{0}});
  Settings s = wz::select_targets_and_versions(settings, rt_);
  ASSERT_EQ(console_.asked().size(), 1u);
  // Compared with the options for "all", v5.3 is gone. The lookup ran with pre=1, because a person
  // choosing may take a pre-release.
  EXPECT_EQ(console_.asked()[0].options, (List{"v5.5-beta1", "v5.4", "master"}));
  EXPECT_TRUE(calls_.has("names VT32C3 pre=1"));
  EXPECT_EQ(s.target, (List{"VT32C3", "vt32"}));
}

// One row of the version rules: the settings that go in, the versions that come out, and how many
// questions are asked on the way. An unset versions value and an empty list are different inputs
// with different outcomes.
struct VersionDecision {
  std::string name;
  std::optional<bool> non_interactive;
  bool all_questions;
  std::optional<List> versions;
  List expected;
  std::size_t questions;
};

// Adds the table's parameter to the Steps fixture, so each row starts with its own console, calls
// and log.
class VersionDecisions : public Steps, public ::testing::WithParamInterface<VersionDecision> {};

TEST_P(VersionDecisions, FollowTheRules) {
  const auto& c = GetParam();
  Settings settings = wizard_settings();
  settings.non_interactive = c.non_interactive;
  settings.wizard_all_questions = c.all_questions;
  settings.tarvik_versions = c.versions;
  settings.target = List{"vt32"};
  // Exactly as many answers are queued as the row expects questions, each taking the first option;
  // the count is compared again at the end.
  for (std::size_t i = 0; i < c.questions; ++i) console_.answer(ScriptedConsole::Positions{{0}});
  Settings s = wz::select_targets_and_versions(settings, rt_);
  EXPECT_EQ(s.tarvik_versions, c.expected);
  EXPECT_EQ(console_.asked().size(), c.questions);
}

// A configured v9 is kept unless all questions are wanted. In that case it is discarded: without a
// console the first stable release v5.4 is taken, and with one both questions are asked, where
// position 0 of the versions is v5.5-beta1. An empty list counts as configured and stays empty,
// while an unset one is filled in.
INSTANTIATE_TEST_SUITE_P(
    Table, VersionDecisions,
    ::testing::Values(VersionDecision{"configured_kept", true, false, List{"v9"}, List{"v9"}, 0},
                      VersionDecision{"configured_kept_interactive", false, false, List{"v9"}, List{"v9"}, 0},
                      VersionDecision{"all_questions_replace_non_interactive", true, true, List{"v9"}, List{"v5.4"}, 0},
                      VersionDecision{"all_questions_ask_interactive", false, true, List{"v9"}, List{"v5.5-beta1"}, 2},
                      VersionDecision{"unset_non_interactive", std::nullopt, false, std::nullopt, List{"v5.4"}, 0},
                      VersionDecision{"empty_list_stays", true, false, List{}, List{}, 0}),
    [](const auto& test_info) { return test_info.param.name; });

TEST_F(Steps, NothingTickedOrNoTerminalEndsTheStep) {
  // An answer with nothing ticked already ends the step at the target question, so one answer is
  // enough and no version question follows.
  console_.answer(ScriptedConsole::Positions{{}});
  EXPECT_EQ(error_of([&] { wz::select_targets_and_versions(interactive(), rt_); }),
            "You must select at least one option");
  console_.answer(ScriptedConsole::NoTerminal{});
  EXPECT_EQ(error_of([&] { wz::select_targets_and_versions(interactive(), rt_); }),
            "Failed to select: IO error: not a terminal");
}

// ---- mirrors ----------------------------------------------------------------

TEST_F(Steps, MirrorLabels) {
  // A measured mirror shows its time and an unanswered one the word timeout. The interactive
  // question uses these labels as its options.
  EXPECT_EQ(wz::mirror_labels({{"https://a", 12}, {"https://b", std::nullopt}}),
            (List{"https://a (12 ms)", "https://b (timeout)"}));
}

TEST_F(Steps, NonInteractiveMirrorsAtTheirDefaultsBecomeTheFastest) {
  // This measurement puts the last candidate first with 5 ms and gives the others no time, so the
  // test can tell "fastest" from "first candidate". The loop stops one short because the last
  // candidate is already in the list.
  rt_.services.calculate_mirrors_latency = [&](const List& candidates) {
    calls_.add("latency");
    std::vector<mirror_latency::MirrorEntry> out{{candidates.back(), 5}};
    for (std::size_t i = 0; i + 1 < candidates.size(); ++i) out.push_back({candidates[i], std::nullopt});
    return out;
  };
  Settings settings = Settings::defaults();
  settings.mirror = "https://tools.example";  // not at its default: left alone
  Settings s = wz::select_mirrors(settings, rt_);
  // Two measurements for three kinds of mirror: the tools mirror differs from its default, so it
  // is not even measured.
  EXPECT_EQ(calls_.starting("latency").size(), 2u);
  EXPECT_EQ(s.tarvik_mirror, mirror_latency::tarvik_mirror_candidates().back());
  EXPECT_EQ(s.mirror, "https://tools.example");
  EXPECT_EQ(s.pypi_mirror, mirror_latency::pypi_mirror_candidates().back());
  EXPECT_THAT(log_.messages(log::Level::Info),
              ::testing::Contains(HasSubstr("Selected TARVIK mirror: " +
                                            mirror_latency::tarvik_mirror_candidates().back() + " (5 ms)")));
}

TEST_F(Steps, NoAnsweringCandidateKeepsTheDefault) {
  // Every candidate is listed but none has a time, unlike the empty list of the next test. The
  // step then keeps the default and does not announce a selection.
  rt_.services.calculate_mirrors_latency = [](const List& candidates) {
    std::vector<mirror_latency::MirrorEntry> out;
    for (const auto& c : candidates) out.push_back({c, std::nullopt});
    return out;
  };
  Settings s = wz::select_mirrors(Settings::defaults(), rt_);
  EXPECT_EQ(s.tarvik_mirror, Settings::defaults().tarvik_mirror);
  EXPECT_THAT(log_.messages(log::Level::Info), ::testing::Not(::testing::Contains(HasSubstr("Selected"))));
}

TEST_F(Steps, AnEmptyMeasurementEndsTheRun) {
  // A measurement without any entry leaves nothing to fall back on within the step, so it throws,
  // and the text names the TARVIK mirror.
  rt_.services.calculate_mirrors_latency = [](const List&) { return std::vector<mirror_latency::MirrorEntry>{}; };
  EXPECT_EQ(error_of([&] { wz::select_mirrors(Settings::defaults(), rt_); }),
            "No good TARVIK mirrors found, please check your internet connection and try again");
}

TEST_F(Steps, InteractiveMirrorQuestionsInOrderTakeTheBareAddress) {
  Settings settings = interactive();
  // The wizard settings name a settings file, and a named file keeps mirrors from being measured.
  // It is cleared here so that the three questions come up.
  settings.config_file.reset();
  // One answer for each kind in the order TARVIK, tools, PyPI. The first takes position 1, so the
  // result cannot be mistaken for the default choice.
  console_.answer(ScriptedConsole::Positions{{1}});
  console_.answer(ScriptedConsole::Positions{{0}});
  console_.answer(ScriptedConsole::Positions{{0}});
  rt_.services.calculate_mirrors_latency = [](const List& candidates) {
    std::vector<mirror_latency::MirrorEntry> out;
    for (const auto& c : candidates) out.push_back({c, std::nullopt});
    return out;
  };
  Settings s = wz::select_mirrors(settings, rt_);
  EXPECT_EQ(console_.prompts(), (List{"wizard.tarvik.mirror", "wizard.tools.mirror", "wizard.pypi.mirror"}));
  // The option shown carries the label's suffix while the setting below does not: the step maps
  // the chosen position back to the candidate and does not store the shown text.
  EXPECT_EQ(console_.asked()[0].options[1], mirror_latency::tarvik_mirror_candidates()[1] + " (timeout)");
  EXPECT_EQ(s.tarvik_mirror, mirror_latency::tarvik_mirror_candidates()[1]);
}

TEST_F(Steps, AMirrorOfOnesOwnIsAskedOnlyWithAllQuestions) {
  Settings settings = interactive();
  // One address for all three kinds, different from every default, so that none of them qualifies
  // for a question.
  settings.tarvik_mirror = settings.mirror = settings.pypi_mirror = "https://own.example";
  EXPECT_EQ(wz::select_mirrors(settings, rt_).tarvik_mirror, "https://own.example");
  EXPECT_THAT(console_.asked(), IsEmpty());
  // Asking for all questions overrides both the own addresses and the named settings file;
  // position 0 then replaces the address with the first candidate.
  settings.wizard_all_questions = true;
  for (int i = 0; i < 3; ++i) console_.answer(ScriptedConsole::Positions{{0}});
  EXPECT_EQ(wz::select_mirrors(settings, rt_).tarvik_mirror, mirror_latency::tarvik_mirror_candidates()[0]);
}

// ---- installation folder ----------------------------------------------------

TEST_F(Steps, TheInstallationFolderQuestion) {
  // Not asked in non-interactive mode, nor when unset counts as non-interactive.
  Settings quiet = wizard_settings();
  // The path must come back untouched in both quiet forms: non_interactive true here, and unset
  // just below.
  EXPECT_EQ(wz::select_installation_path(quiet, rt_).path, quiet.path);
  quiet.non_interactive.reset();
  EXPECT_EQ(wz::select_installation_path(quiet, rt_).path, quiet.path);
  EXPECT_THAT(console_.asked(), IsEmpty());

  // A typed folder is made absolute like --path.
  console_.answer(ScriptedConsole::Text{"~/fw/../frameworks/"});
  // The answer goes through three changes: the tilde becomes the home folder, "fw/.." cancels out,
  // and the closing slash goes, which leaves the folder frameworks in the home.
  Settings s = wz::select_installation_path(interactive(), rt_);
  EXPECT_EQ(s.path, home_ / "frameworks");
  ASSERT_EQ(console_.asked().size(), 1u);
  // For a text question the recorded options hold the label and then the default offered, here the
  // folder set before the question.
  EXPECT_EQ(console_.asked()[0].options, (List{"wizard.installation_path.unselected", (home_ / ".ombrix").string()}));

  // An empty answer to an empty default keeps the folder unset.
  Settings unset = interactive();
  // Without a path the default offered is empty too. An empty answer must then leave the value
  // unset and not turn it into an empty path.
  unset.path.reset();
  console_.answer(ScriptedConsole::Text{""});
  EXPECT_FALSE(wz::select_installation_path(unset, rt_).path);

  // A folder of one's own is asked only with all questions.
  Settings own = interactive();
  // This path differs from the default, so no question is added: the count stays at 2, from the
  // typed folder and the empty answer above.
  own.path = "/srv/fw";
  EXPECT_EQ(wz::select_installation_path(own, rt_).path, fs::path("/srv/fw"));
  EXPECT_EQ(console_.asked().size(), 2u);

  // A failed question keeps the folder and logs.
  console_.answer(ScriptedConsole::NoTerminal{});
  // A missing terminal is not fatal in this step, unlike in the version step: the earlier folder
  // is kept and an error record is the only trace.
  EXPECT_EQ(wz::select_installation_path(interactive(), rt_).path, home_ / ".ombrix");
  EXPECT_THAT(log_.messages(log::Level::Error),
              ElementsAre("Error: You really need to select some installation path :IO(NotConnected, \"not a terminal\")"));
}

// ---- prerequisites ----------------------------------------------------------

TEST_F(Steps, AllPrerequisitesPresent) {
  // The first argument is the non-interactive switch. The spinner count adds up over both calls,
  // so it is 0 after this one and 1 after the interactive one.
  wz::check_and_install_prerequisites(true, rt_);
  EXPECT_TRUE(log_.contains("All prerequisites are satisfied!", log::Level::Info));
  EXPECT_EQ(console_.spinners(), 0u);
  wz::check_and_install_prerequisites(false, rt_);
  EXPECT_EQ(console_.spinners(), 1u) << "the interactive check runs under the spinner";
}

TEST_F(Steps, MissingPrerequisitesEndTheRunInBothModes) {
  // The result holds the missing names, whether the check could verify anything, and whether the
  // shell itself failed. Here the check worked and found two names missing.
  rt_.services.check_prerequisites = [] { return PrerequisitesCheckResult{{"git", "cmake"}, true, false}; };
  for (bool non_interactive : {true, false}) {
    // Interactive mode gets the same error and no offer to skip: the skip question is kept for
    // checks that could not be carried out, not for those with a clear negative result.
    EXPECT_EQ(error_of([&] { wz::check_and_install_prerequisites(non_interactive, rt_); }),
              "Please install the missing prerequisites and try again. To install without this check, run the command "
              "again with --skip-prerequisites-check true.");
  }
  EXPECT_THAT(console_.asked(), IsEmpty());
  EXPECT_TRUE(log_.contains("The following prerequisites are not satisfied [\"git\", \"cmake\"]"));
  EXPECT_TRUE(log_.contains("Some prerequisites are not satisfied"));
}

TEST_F(Steps, TheWayPastAFailedCheckIsJoinedAsTheLocaleJoinsSentences) {
  // A locale, an outcome of the check and the whole error text expected for the two together.
  struct Case {
    std::string locale;
    std::function<PrerequisitesCheckResult()> check;
    std::string error;
  };
  // The two outcomes take different ways to the text: a missing package uses a translated
  // sentence, while a thrown error supplies its own untranslated words, to which the advice is
  // attached.
  auto missing = [] { return PrerequisitesCheckResult{{"git"}, true, false}; };
  auto failing = []() -> PrerequisitesCheckResult { throw Error("sh: apt: not found"); };
  // The joint between the sentences is what differs: Chinese closes with a full-width stop and no
  // space, English with a stop and a space, even where the first sentence is the same system
  // message.
  const std::vector<Case> cases = {
      {"cn", missing,
       "请安装缺少的依赖项后重试。如需跳过此检查，请加上 --skip-prerequisites-check true 重新运行命令。"},
      {"cn", failing, "sh: apt: not found。如需跳过此检查，请加上 --skip-prerequisites-check true 重新运行命令。"},
      {"en", failing,
       "sh: apt: not found. To install without this check, run the command again with --skip-prerequisites-check "
       "true."},
  };
  // The locale is shared state that outlives a case, so the value found here is put back after
  // every call, before the texts are compared.
  const std::string before = messages::current_locale();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale + ": " + c.error);
    messages::set_current_locale(c.locale);
    rt_.services.check_prerequisites = c.check;
    const std::string error = error_of([&] { wz::check_and_install_prerequisites(true, rt_); });
    messages::set_current_locale(before);
    EXPECT_EQ(error, c.error);
  }
}

// A check that gave no usable answer: how it came about, the line logged for it, and the error
// that ends a run without questions.
struct Unverifiable {
  std::string name;
  std::function<PrerequisitesCheckResult()> check;
  std::string logged;
  std::string non_interactive_error;
};

// Runs the rows below on the Steps fixture.
class UnverifiablePrerequisites : public Steps, public ::testing::WithParamInterface<Unverifiable> {};

TEST_P(UnverifiablePrerequisites, EndOrAskToSkip) {
  const auto& c = GetParam();
  rt_.services.check_prerequisites = c.check;
  // Without questions the run cannot go on past an unverifiable check, so it ends at once and
  // names the option that would skip it.
  EXPECT_EQ(error_of([&] { wz::check_and_install_prerequisites(true, rt_); }), c.non_interactive_error);
  EXPECT_TRUE(log_.contains(c.logged, log::Level::Info));

  // The rest of the test makes three interactive calls, each using one answer: no cancels, yes
  // goes on without an exception, and a missing terminal passes the console's own error through.
  console_.answer(ScriptedConsole::Yes{false});
  EXPECT_EQ(error_of([&] { wz::check_and_install_prerequisites(false, rt_); }),
            "Prerequisites check cancelled by user.");
  // One recorded question so far, although the step ran twice, shows that the non-interactive call
  // asked nothing.
  ASSERT_EQ(console_.asked().size(), 1u);
  EXPECT_EQ(console_.asked()[0].prompt, "prerequisites.skip_prompt");
  EXPECT_EQ(console_.asked()[0].checked, std::vector<bool>{false}) << "the default answer is no";
  console_.answer(ScriptedConsole::Yes{true});
  wz::check_and_install_prerequisites(false, rt_);
  EXPECT_TRUE(log_.contains("Skipping prerequisites check..."));
  console_.answer(ScriptedConsole::NoTerminal{});
  EXPECT_EQ(error_of([&] { wz::check_and_install_prerequisites(false, rt_); }), "IO error: not a terminal");
}

// The rows separate a check that threw, whose own text is carried into the log and the error, from
// two results that only report failure through their flags and get a general text.
INSTANTIATE_TEST_SUITE_P(
    Table, UnverifiablePrerequisites,
    ::testing::Values(Unverifiable{"check_error",
                                   []() -> PrerequisitesCheckResult { throw Error("sh: apt: not found"); },
                                   "A system error occurred while checking prerequisites: sh: apt: not found",
                                   "sh: apt: not found. To install without this check, run the command again with "
                                   "--skip-prerequisites-check true."},
                      Unverifiable{"no_shell",
                                   [] {
                                     // Not verified, with the shell flag set: the log line blames
                                     // the shell.
                                     return PrerequisitesCheckResult{{}, false, true};
                                   },
                                   "Basic shell execution failed on this system. Unable to verify prerequisites.",
                                   "The installer is unable to verify the prerequisites. Please try again with the "
                                   "--skip-prerequisites-check flag."},
                      Unverifiable{"cannot_verify",
                                   [] {
                                     // Not verified and no shell failure either, so there is no
                                     // cause to report and the log line says "unknown".
                                     return PrerequisitesCheckResult{{}, false, false};
                                   },
                                   "A system error occurred while checking prerequisites: unknown",
                                   "The installer is unable to verify the prerequisites. Please try again with the "
                                   "--skip-prerequisites-check flag."}),
    [](const auto& test_info) { return test_info.param.name; });

// ---- Python check -----------------------------------------------------------

TEST_F(Steps, PythonCheckLinesAndHints) {
  // The fake also checks its inputs: no interpreter was configured, so none may be passed on, and
  // the network switch is recorded for the test to read.
  rt_.services.python_sanity_check = [&](const std::optional<std::string>& interpreter, bool skip) {
    EXPECT_FALSE(interpreter);
    calls_.add(std::string("python_check skip_network=") + (skip ? "1" : "0"));
    return std::vector<SanityCheckResult>{{SanityCheck::version, true, "3.11"},
                                          {SanityCheck::venv, false, "No module named venv"},
                                          {SanityCheck::ctypes, false, "no _ctypes"},
                                          {SanityCheck::ssl, true, "ok"}};
  };
  // The first argument turns questions off, the second asks the check to leave the network alone
  // and arrives in the fake as skip_network=1.
  EXPECT_EQ(error_of([&] { wz::check_and_install_python(true, true, rt_); }),
            "Python sanity check failed. See the [FAIL] entries above for details.");
  // A failed entry adds a hint chosen by the kind of check, a passed one only its name. The raw
  // reason, such as "No module named venv", is not printed and goes to the debug log.
  EXPECT_EQ(console_.printed(),
            "  [PASS] Python Version\n"
            "  [FAIL] venv\n"
            "         Hint: Run: sudo apt install python3-venv (Debian/Ubuntu) or the equivalent for your distro\n"
            "  [FAIL] ctypes\n"
            "         Hint: Install libffi development headers: sudo apt install libffi-dev (Debian/Ubuntu), then "
            "reinstall Python\n"
            "  [PASS] SSL/HTTPS\n");
  EXPECT_TRUE(calls_.has("python_check skip_network=1"));
  EXPECT_TRUE(log_.contains("[FAIL] venv: No module named venv", log::Level::Debug));
}

// Under -l cn the check's lines are Chinese, their marks included, and the
// failure names the marks the lines show.
TEST_F(Steps, PythonCheckLinesInChinese) {
  // The locale must be in place before the step runs, because the result lines and the error text
  // are put together during the call.
  test::ScopedLocale chinese("cn");
  rt_.services.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    return std::vector<SanityCheckResult>{{SanityCheck::version, true, "3.11"},
                                          {SanityCheck::venv, false, "No module named venv"}};
  };
  EXPECT_EQ(error_of([&] { wz::check_and_install_python(true, true, rt_); }),
            "Python 环境检查未通过。详情请查看上方的 [失败] 条目。");
  EXPECT_EQ(console_.printed(),
            "  [通过] Python 版本\n"
            "  [失败] venv\n"
            "         提示：请运行：sudo apt install python3-venv（Debian/Ubuntu），或使用您所用发行版的等效命令\n");
}

TEST_F(Steps, AnUnreachableDownloadServerIsNetworkAdvice) {
  rt_.services.python_sanity_check = [&](const std::optional<std::string>&, bool) {
    // The check that failed is the SSL one, but its text says the server was not reached. The hint
    // therefore speaks of the connection and the proxy, since reinstalling Python would not help.
    return std::vector<SanityCheckResult>{
        {SanityCheck::version, true, "3.11"},
        {SanityCheck::ssl, false,
         "Failed: cannot reach dl.example (connection refused or DNS resolution failed)"}};
  };
  EXPECT_EQ(error_of([&] { wz::check_and_install_python(true, false, rt_); }),
            "Python sanity check failed. See the [FAIL] entries above for details.");
  EXPECT_EQ(console_.printed(),
            "  [PASS] Python Version\n"
            "  [FAIL] SSL/HTTPS\n"
            "         Hint: The maker's download server could not be reached: check your network connection and "
            "proxy settings, then run the check again\n");
}

TEST_F(Steps, APassingPythonCheck) {
  // With questions allowed the check runs under a spinner; a success prints its lines, logs a
  // confirmation and returns without an exception.
  wz::check_and_install_python(false, false, rt_);
  EXPECT_EQ(console_.printed(), "  [PASS] Python Version\n");
  EXPECT_EQ(console_.spinners(), 1u);
  EXPECT_TRUE(log_.contains("Your Python meets the requirements", log::Level::Info));
}

// ---- settings file ----------------------------------------------------------

TEST_F(Steps, TheSettingsFile) {
  // Non-interactive: saved without asking; without a save path nothing happens.
  wz::save_config_if_desired(wizard_settings(), rt_);
  EXPECT_TRUE(calls_.has("save_settings"));
  EXPECT_EQ(console_.printed(), "Configuration saved successfully to rux_config.toml\n");
  Settings no_path = wizard_settings();
  // Without a save path the step returns without saving or printing, which is why the number of
  // saves is still 1 afterwards.
  no_path.config_file_save_path.reset();
  wz::save_config_if_desired(no_path, rt_);
  EXPECT_EQ(calls_.starting("save_settings").size(), 1u);

  // Interactive: asked with yes as the default; no, or no terminal, saves nothing.
  console_.answer(ScriptedConsole::Yes{false});
  console_.answer(ScriptedConsole::NoTerminal{});
  wz::save_config_if_desired(interactive(), rt_);
  Settings unset = wizard_settings();
  unset.non_interactive.reset();
  wz::save_config_if_desired(unset, rt_);
  EXPECT_EQ(calls_.starting("save_settings").size(), 1u);
  EXPECT_EQ(console_.asked().at(0).checked, std::vector<bool>{true});

  // The service's error comes out with a prefix of the step's own, so the user learns which part
  // of the run failed.
  rt_.services.save_settings = [](const Settings&) -> fs::path { throw ConfigError("Permission denied (os error 13)"); };
  EXPECT_EQ(error_of([&] { wz::save_config_if_desired(wizard_settings(), rt_); }),
            "Configuration save failed Permission denied (os error 13)");
}

TEST_F(Steps, TheRealSaveWritesIntoANamedFolder) {
  // The real services replace the fakes, so this test covers the writing of the file as well as
  // the step around it.
  rt_.services = wz::Services::real();
  Settings settings = wizard_settings();
  fs::create_directories(home_ / "saved");
  // The save path names an existing folder and not a file; the settings must then land in a file
  // called rux_config.toml inside it.
  settings.config_file_save_path = home_ / "saved";
  wz::save_config_if_desired(settings, rt_);
  Settings loaded = Settings::defaults();
  // Reading the file back shows that what was written can be loaded again, not only that a file
  // exists.
  loaded.load((home_ / "saved/rux_config.toml").string());
  EXPECT_EQ(loaded.path, settings.path);
  EXPECT_EQ(console_.printed(), "Configuration saved successfully to " + (home_ / "saved/rux_config.toml").string() + "\n")
      << "the line names the file written, not the folder asked for";

  // The default: the file in the working folder, named as written.
  ScopedCwd cwd(home_.home());
  Settings plain = wizard_settings();
  // The console keeps everything printed so far, so the earlier text is cut off before the new
  // line is compared.
  const std::string before = console_.printed();
  wz::save_config_if_desired(plain, rt_);
  EXPECT_TRUE(fs::is_regular_file(home_ / "rux_config.toml"));
  EXPECT_EQ(console_.printed().substr(before.size()), "Configuration saved successfully to rux_config.toml\n");
}

}  // namespace
}  // namespace rux::test
