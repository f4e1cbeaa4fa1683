// The steps of one version with a scripted console and recorded service
// calls: features, tools, the clone and its bars, the tool folders and the
// tool list, the download bar and the clean-up of the download folder.

#include <functional>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/git/repository.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "lib/framework/version_paths.hpp"
#include "support/rux_made.hpp"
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
using ::testing::Not;
using List = std::vector<std::string>;
using git::ProgressMessage;

// Every test gets a fresh home, recorded service calls, a scripted console and a log capture, all
// wired into one Runtime. A test then swaps single entries of rt_.services for its own lambdas and
// runs one wizard step against them. The order of the members below is part of the set-up, since
// rt_ is built from two of the others.
class VersionSteps : public ::testing::Test {
 protected:
  // The fakes' settings with non_interactive set to an explicit false, for the tests that expect a
  // question on the console.
  Settings interactive() {
    Settings s = wizard_settings();
    s.non_interactive = false;
    return s;
  }
  std::vector<std::string> names(const std::vector<tool_selection::ToolSelectionInfo>& tools) {
    return tool_selection::get_tool_names(tools);
  }
  // Declared first, so it is made before the other members and destroyed after them; they live
  // wholly inside this test's home.
  HermeticHome home_;
  WizardCalls calls_;
  ScriptedConsole console_;
  // Takes the recorder and the console's address, so calls_ and console_ must stay declared above
  // it. Tests that assign rt_.services anew have to pass calls_ again, or later calls would not be
  // recorded where they look.
  wz::Runtime rt_{fake_services(calls_), &console_};
  LogCapture log_;
};

// ---- features ---------------------------------------------------------------

TEST_F(VersionSteps, FeaturesNonInteractiveAreTheRequiredOnes) {
  Settings s = wizard_settings();
  auto choice = wz::choose_features(s, "v5.4", home_ / "fw", false, rt_);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->names, List{"core"});
  EXPECT_EQ(console_.printed(), "Non-interactive mode: selecting all required features by default\n");
  // The choice is returned and also written into the settings under its version. An entry there
  // answers for that version in a later call, which is why other tests reset the map before
  // choosing again.
  EXPECT_EQ(s.tarvik_features_per_version, (Settings::Map{{"v5.4", {"core"}}}));
}

// The plain list is matched against the requirements: "unknown" is dropped without an error, and
// "docs", "core" comes back as core, docs. No answer is scripted, so a question would show up in
// asked().
TEST_F(VersionSteps, FeaturesFromTheSettingsAreNeverAsked) {
  Settings s = interactive();
  s.tarvik_features = List{"docs", "unknown", "core"};
  auto choice = wz::choose_features(s, "v5.4", home_ / "fw", false, rt_);
  EXPECT_EQ(choice->names, (List{"core", "docs"})) << "in the order of the requirements";
  // The entry for the version outranks the plain list, which still names docs and core at this
  // point. An empty entry counts as a decision as well: the result is no features, not a fall back
  // to the plain list or to the required ones.
  s.tarvik_features_per_version = Settings::Map{{"v5.4", {}}};
  EXPECT_EQ(wz::choose_features(s, "v5.4", home_ / "fw", false, rt_)->names, List{});
  EXPECT_THAT(console_.asked(), IsEmpty());
}

TEST_F(VersionSteps, FeaturesAskedInteractively) {
  // Positions count from zero in the options as shown, so {1} is docs, the second of the two. Only
  // what is marked in the answer is taken, and core goes although it started out checked.
  console_.answer(ScriptedConsole::Positions{{1}});
  Settings s = interactive();
  auto choice = wz::choose_features(s, "v5.4", home_ / "fw", false, rt_);
  EXPECT_EQ(choice->names, List{"docs"}) << "a required feature may be unchecked";
  const auto asked = console_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prompt, "Select VESK-TARVIK features to install (Space to toggle, Enter to confirm)");
  EXPECT_EQ(asked[0].options, (List{"core - Core packages", "docs - No description"}));
  // One flag for each option in the same order: the required core starts checked, the optional
  // docs does not.
  EXPECT_EQ(asked[0].checked, (std::vector<bool>{true, false}));

  s.tarvik_features_per_version.reset();  // asked again
  // Confirming with nothing marked is an error here, while an empty list in the settings is
  // accepted as it is.
  console_.answer(ScriptedConsole::Positions{{}});
  EXPECT_EQ(error_of([&] { wz::choose_features(s, "v5.4", home_ / "fw", false, rt_); }),
            "No features selected. At least one feature must be selected.");
  // The failed call before this one left no entry for the version, so the question is put again
  // and this time the console itself fails. Its text is kept behind "Selection failed:".
  console_.answer(ScriptedConsole::NoTerminal{});
  EXPECT_EQ(error_of([&] { wz::choose_features(s, "v5.4", home_ / "fw", false, rt_); }),
            "Selection failed: IO error: not a terminal");
}

// The same failed fetch has two outcomes. A non-interactive run logs a warning and goes on with no
// features; an interactive one has nothing to offer and ends with an error.
TEST_F(VersionSteps, UnreachableRequirements) {
  rt_.services.fetch_requirements = [](const std::string&) -> tarvik_features::RequirementsMetadata {
    throw tarvik_features::ParseError(tarvik_features::ParseError::Kind::Http, "404");
  };
  Settings quiet = wizard_settings();
  EXPECT_EQ(wz::choose_features(quiet, "v5.4", home_ / "fw", false, rt_)->names, List{});
  EXPECT_TRUE(
      log_.contains("Failed to read requirements configuration: HTTP error: 404. "
                    "Feature selection will not be available for this version.",
                    log::Level::Warn));
  Settings asked = interactive();
  EXPECT_EQ(error_of([&] { wz::choose_features(asked, "v5.4", home_ / "fw", false, rt_); }),
            "No features available for selection");
}

// Offline, nothing is fetched: the requirement files below the framework's tools/requirements are
// merged, and the merged file stands as the one feature. It is listed only when the settings ask
// for it, so the first call, which names nothing, returns no names.
TEST_F(VersionSteps, OfflineFeaturesComeFromTheMergedFile) {
  Settings s = wizard_settings();
  EXPECT_EQ(wz::choose_features(s, "v5.4", home_ / "fw", true, rt_)->names, List{}) << "nothing listed";
  EXPECT_TRUE(calls_.has("merge " + (home_ / "fw/tools/requirements").string()));
  s.tarvik_features = List{"merged", "docs"};
  // An entry for v5.4 would answer before the plain list just set is looked at, so the map is
  // cleared first.
  s.tarvik_features_per_version.reset();
  auto choice = wz::choose_features(s, "v5.4", home_ / "fw", true, rt_);
  ASSERT_EQ(choice->features.size(), 1u);
  EXPECT_EQ(choice->features[0].requirement_path, (home_ / "fw/tools/requirements/requirements.merged.txt").string());
  // A merge that throws IoError does not leave choose_features as an exception; it comes back as
  // an empty optional. That is different from a choice with no names, which the first call of this
  // test returned.
  rt_.services.merge_requirements_files = [](const fs::path&) { throw IoError("Folder not found: x"); };
  EXPECT_FALSE(wz::choose_features(s, "v5.4", home_ / "fw", true, rt_)) << "the version is dropped";
}

// ---- tools ------------------------------------------------------------------

TEST_F(VersionSteps, ToolsNonInteractiveTakeAllButQemuAndNever) {
  Settings s = wizard_settings();
  EXPECT_EQ(names(wz::choose_tools(s, "v5.4", false, rt_)), (List{"gcc", "gdb", "clang-format"}));
  EXPECT_EQ(s.tarvik_tools_per_version, (Settings::Map{{"v5.4", {"gcc", "gdb", "clang-format"}}}));
  EXPECT_TRUE(log_.contains("Modifying clang tool to always be installed: clang-format", log::Level::Debug));
  EXPECT_FALSE(calls_.has("qemu_check"));
}

TEST_F(VersionSteps, ToolsFromTheSettingsKeepTheAlwaysOnes) {
  Settings s = wizard_settings();
  s.tarvik_tools = List{"legacy", "nothing-like-it"};
  EXPECT_EQ(names(wz::choose_tools(s, "v5.4", false, rt_)), (List{"gcc", "clang-format"}));
}

// The check runs only once a QEMU tool is among the chosen ones, and it can fail in two ways: it
// returns the missing packages, or it throws. Both end in the same error for the caller; only the
// logged line tells them apart.
TEST_F(VersionSteps, AChosenQemuToolNeedsItsPrerequisites) {
  Settings s = wizard_settings();
  s.tarvik_tools = List{"qemu-riscv"};
  rt_.services.check_qemu_prerequisites = [] { return List{"libslirp0", "libsdl2-2.0-0"}; };
  EXPECT_EQ(error_of([&] { wz::choose_tools(s, "v5.4", false, rt_); }),
            "QEMU prerequisites are not satisfied and you selected QEMU for installation.");
  EXPECT_TRUE(log_.contains(
      "The following prerequisites for QEMU are not satisfied: [\"libslirp0\", \"libsdl2-2.0-0\"]", log::Level::Error));
  // The return type is spelled out because the body only throws; without it the lambda would
  // return void and could not be stored as a service that returns a List.
  rt_.services.check_qemu_prerequisites = []() -> List { throw Error("no package manager"); };
  EXPECT_EQ(error_of([&] { wz::choose_tools(s, "v5.4", false, rt_); }),
            "QEMU prerequisites are not satisfied and you selected QEMU for installation.");
  EXPECT_TRUE(log_.contains("Failed to check QEMU prerequisites. Error:no package manager", log::Level::Error));
}

TEST_F(VersionSteps, ToolsAskedInteractively) {
  console_.answer(ScriptedConsole::Positions{{1}});
  Settings s = interactive();
  EXPECT_EQ(names(wz::choose_tools(s, "v5.4", false, rt_)), (List{"gcc", "clang-format", "qemu-riscv"}));
  EXPECT_TRUE(calls_.has("qemu_check"));
  EXPECT_EQ(console_.printed(),
            "\nRequired tools (will be installed automatically):\n"
            "  [*] gcc - the gcc tool\n"
            "  [*] clang-format - the clang-format tool\n\n");
  const auto asked = console_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].prompt, "Select additional tools to install (Space to toggle, Enter to confirm)");
  EXPECT_EQ(asked[0].options, (List{"gdb - the gdb tool", "qemu-riscv - the qemu-riscv tool"}));
  EXPECT_EQ(asked[0].checked, (std::vector<bool>{false, false}));
}

// Three ways to end up without tools: a failed fetch gives a warning and an empty choice, a target
// that no tool serves is an error, and an offline run returns an empty choice without looking at a
// list.
TEST_F(VersionSteps, ToolsThatCannotBeReadOrChosen) {
  Settings s = wizard_settings();
  rt_.services.fetch_tools_file = [](const std::string&) -> tarvik_tools::ToolsFile {
    throw tool_selection::ToolSelectionError(tool_selection::ToolSelectionError::Kind::Http, "404");
  };
  EXPECT_THAT(wz::choose_tools(s, "v5.4", false, rt_), IsEmpty());
  EXPECT_FALSE(s.tarvik_tools_per_version) << "nothing chosen: the settings stay";
  EXPECT_TRUE(
      log_.contains("Failed to read tools configuration: HTTP error: 404. Tool selection will not be "
                    "available for this version.",
                    log::Level::Warn));
  // Drops the failing fetch from above. The same recorder is handed over, so calls_ goes on
  // collecting.
  rt_.services = fake_services(calls_);
  s.target = List{"nothing-serves-this"};
  auto tools = fake_tools();
  // Narrows every tool to vt32, so that the target in the settings filters all of them out. The
  // lambda below holds this list by reference, which works because both are used only within this
  // test.
  for (auto& t : tools.tools) t.supported_targets = List{"vt32"};
  rt_.services.fetch_tools_file = [&](const std::string&) { return tools; };
  EXPECT_EQ(error_of([&] { wz::choose_tools(s, "v5.4", false, rt_); }), "No tools available for selection");
  // The settings and the service are those that just caused the error. Only the offline flag
  // differs, so the empty result shows that the target filter is not reached.
  EXPECT_THAT(wz::choose_tools(s, "v5.4", true, rt_), IsEmpty()) << "offline: no tool list is fetched";
}

// ---- clone ------------------------------------------------------------------

wz::DownloadConfig clone_request(const fs::path& folder, std::optional<bool> non_interactive) {
  // The members are filled by position. The plain true asks for the submodules, which the stub in
  // the next test checks on arrival; the last member may be unset, which the table of clone
  // outcomes treats separately from true and false.
  return wz::DownloadConfig{folder.string(), "v5.4", std::nullopt, "https://mirror", true, non_interactive};
}

// The stub plays a clone with two submodules and then looks at the bars left behind. A finished
// submodule closes the current bar and the next message gets a new one, so a and b take bars 0 and
// 1, the closing message takes bar 2, and bar 3 is the one opened after it.
TEST_F(VersionSteps, TheCloneDrawsOneBarPerSubmodule) {
  rt_.services.clone = [](const std::string&, const std::optional<std::string>&, const std::string&,
                          const std::optional<std::string>&, bool submodules, git::ProgressSender tx, std::stop_token) {
    EXPECT_TRUE(submodules);
    // Progress of the main repository, 50 and then 90. It gets no finished bar of its own: the
    // first bar on record ends up with a's message.
    tx.send(ProgressMessage::update(50));
    tx.send(ProgressMessage::update(90));
    for (const char* name : {"a", "b"}) {
      // The numbers stop at 70 on purpose. The "a: 100" expected below can therefore come only
      // from the finish message, not from the last update.
      for (int p : {0, 20, 30, 40, 70}) tx.send(ProgressMessage::submodule_update(name, p));
      tx.send(ProgressMessage::submodule_finish(name));
    }
    tx.send(ProgressMessage::finish());
    return std::string();
  };
  wz::download_tarvik(clone_request(home_ / "fw", true), rt_);
  const auto bars = console_.clone_bars();
  ASSERT_EQ(bars.size(), 4u) << "three completed bars and the last one discarded";
  EXPECT_TRUE(bars[0].is_finished());
  EXPECT_EQ(bars[0].message(), "a: 100");
  EXPECT_EQ(bars[1].message(), "b: 100");
  EXPECT_TRUE(bars[2].is_finished());
  EXPECT_EQ(bars[2].position(), 100u);
  EXPECT_FALSE(bars[3].is_finished());
  EXPECT_TRUE(log_.contains("TARVIK submodule correctly downloaded to:: a", log::Level::Info));
  EXPECT_TRUE(log_.contains("TARVIK submodule correctly downloaded to:: b", log::Level::Info));
  const auto messages = log_.messages();
  // Gives the index of the first logged line equal to m. A line that was not logged gets
  // messages.size(), which is past every real index.
  auto at = [&](const std::string& m) { return std::find(messages.begin(), messages.end(), m) - messages.begin(); };
  EXPECT_LT(at("Cloning VESK-TARVIK"), at("Download VESK-TARVIK successfully"));
  // The last submodule's line has to come before the display says it is finished, so messages sent
  // before the clone returns are still shown and not cut off.
  EXPECT_LT(at("TARVIK submodule correctly downloaded to:: b"), at("Download progress display finished"));
}

// One row of the table below: the error the clone throws, who is asked about it, and what
// download_tarvik makes of it. With no kind the clone's failure is turned into a success, because
// the folder already there is used.
struct CloneOutcome {
  std::string name;
  std::string clone_error;  ///< "{fw}" stands for the framework folder
  // Three states matter: true never asks, while false and unset both put the question, as the rows
  // "asked_no" and "unset_asks" show with the same outcome.
  std::optional<bool> non_interactive;
  std::vector<ScriptedConsole::Answer> answers;
  std::optional<wz::DownloadError::Kind> kind;  ///< none: success
  // The full expected error text, with "{fw}" replaced as in clone_error. It is not looked at when
  // kind is none.
  std::string text;
};

// The fixture is already a ::testing::Test, so only the parameter interface is added.
// TestWithParam would bring in Test a second time and make the base ambiguous.
class CloneOutcomes : public VersionSteps, public ::testing::WithParamInterface<CloneOutcome> {};

TEST_P(CloneOutcomes, AreDecided) {
  const auto& c = GetParam();
  const std::string fw = (home_ / "fw").string();
  // The home exists only once the test runs, while the rows are built earlier. The rows therefore
  // carry a placeholder, and the real folder is put in here.
  const std::string clone_error = replace_all(c.clone_error, "{fw}", fw);
  rt_.services.clone = [&](const std::string&, const std::optional<std::string>&, const std::string&,
                           const std::optional<std::string>&, bool, git::ProgressSender,
                           std::stop_token) -> std::string { throw Error(clone_error); };
  for (const auto& a : c.answers) console_.answer(a);
  try {
    wz::download_tarvik(clone_request(fw, c.non_interactive), rt_);
    EXPECT_FALSE(c.kind) << "the clone should have failed";
  } catch (const wz::DownloadError& e) {
    ASSERT_TRUE(c.kind) << e.what();
    EXPECT_EQ(e.kind(), *c.kind);
    EXPECT_EQ(std::string(e.what()), replace_all(c.text, "{fw}", fw));
  }
  // Comparing the optional with true leaves out both false and unset. Only the quiet run must log
  // that it uses the existing folder, and the line must quote the clone's own error.
  if (!c.kind && c.non_interactive == true) {
    EXPECT_TRUE(log_.contains("Using the framework already in " + fw + " without downloading it again: " + clone_error,
                              log::Level::Warn));
  }
  // Proves that the question was really put: a scripted answer nobody asked for would remain here
  // and fail the row.
  EXPECT_EQ(console_.unused_answers(), 0u);
  if (!c.answers.empty()) {
    EXPECT_EQ(console_.asked().at(0).prompt, "wizard.tarvik_path_exists.prompt");
    // The question starts on "no", so the existing folder is used only when the user says so
    // explicitly.
    EXPECT_EQ(console_.asked().at(0).checked, std::vector<bool>{false});
  }
}

using Kind = wz::DownloadError::Kind;
// The clone's refusal of a framework folder that already holds something.
const char* kFull = "destination path '{fw}' already exists and is not empty";
// Contains both the framework folder's path and the word "exists", as the refusal does, but it
// means that the clone broke down. Matching on either of them alone would take a half-made folder
// for a usable one.
const char* kLock = "Unable to create '{fw}/.git/config.lock': File exists.";
// The folder is used again only when the whole text is the refusal for the framework folder
// itself. With {fw} as /h/fw, "destination path '/h/fw' already exists and is not empty" counts,
// while the same words about /h/fw/other, or behind "Submodule update failed:", do not. The row
// names become test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CloneOutcomes,
    ::testing::Values(
        CloneOutcome{"quiet_existing_reused", kFull, true, {}, std::nullopt, ""},
        CloneOutcome{
            "quiet_network_fails", "Failed to fetch: timeout", true, {}, Kind::CloneFailed, "Failed to fetch: timeout"},
        CloneOutcome{"asked_yes", kFull, false, {ScriptedConsole::Yes{true}}, std::nullopt, ""},
        CloneOutcome{"asked_no",
                     kFull,
                     false,
                     {ScriptedConsole::Yes{false}},
                     Kind::UserCancelled,
                     "User cancelled the operation"},
        CloneOutcome{"unset_asks",
                     kFull,
                     std::nullopt,
                     {ScriptedConsole::Yes{false}},
                     Kind::UserCancelled,
                     "User cancelled the operation"},
        CloneOutcome{"question_fails",
                     kFull,
                     false,
                     {ScriptedConsole::NoTerminal{}},
                     Kind::CloneFailed,
                     "IO error: not a terminal"},
        CloneOutcome{"capital_exists_is_no_refusal", "Exists", false, {}, Kind::CloneFailed, "Exists"},
        // Texts that only share a word with the refusal are failures, asked or not.
        CloneOutcome{"quiet_lock_file_fails", kLock, true, {}, Kind::CloneFailed, kLock},
        CloneOutcome{"asked_lock_file_fails_unasked", kLock, false, {}, Kind::CloneFailed, kLock},
        CloneOutcome{"quiet_file_in_the_way_fails",
                     "destination path '{fw}' already exists and is not a directory",
                     true,
                     {},
                     Kind::CloneFailed,
                     "destination path '{fw}' already exists and is not a directory"},
        CloneOutcome{"quiet_full_submodule_folder_fails",
                     "Submodule update failed: destination path '{fw}/components/x' already exists and is not empty",
                     true,
                     {},
                     Kind::CloneFailed,
                     "Submodule update failed: destination path '{fw}/components/x' already exists and is not empty"},
        CloneOutcome{"quiet_other_folder_fails",
                     "destination path '{fw}/other' already exists and is not empty",
                     true,
                     {},
                     Kind::CloneFailed,
                     "destination path '{fw}/other' already exists and is not empty"},
        CloneOutcome{
            "quiet_loose_words_fail", "folder is not empty", true, {}, Kind::CloneFailed, "folder is not empty"},
        CloneOutcome{"asked_loose_words_fail", "repository exists", false, {}, Kind::CloneFailed, "repository exists"}),
    [](const auto& test_info) { return test_info.param.name; });

// Puts the real clone behind the otherwise faked services. The table above works with a
// hand-written copy of the refusal; this test ties the wording that download_tarvik looks for to
// what the clone really throws, so changing one side alone fails here.
TEST_F(VersionSteps, TheRealClonesRefusalOfAFullFolderIsReused) {
  write_file(home_ / "fw" / "README", "already here");
  rt_.services.clone = wz::Services::real().clone;
  wz::download_tarvik(clone_request(home_ / "fw", true), rt_);
  EXPECT_TRUE(log_.contains("Using the framework already in " + (home_ / "fw").string() +
                                " without downloading it again: destination path '" + (home_ / "fw").string() +
                                "' already exists and is not empty",
                            log::Level::Warn));
  EXPECT_EQ(read_file(home_ / "fw" / "README"), "already here");
}

// One row for a framework folder that holds something but no finished checkout: what is in it,
// whether anyone can be asked, and whether its content may be removed.
struct IncompleteFolder {
  std::string name;
  std::optional<bool> non_interactive;
  bool git_folder;  ///< the folder holds a ".git"
  std::vector<ScriptedConsole::Answer> answers;
  std::optional<wz::DownloadError::Kind> kind;  ///< none: cloned afresh
  bool removed;                                 ///< the folder's old content is gone
  // Has an effect only together with git_folder, since the mark is set on a ".git". The default
  // spares the other rows from naming it.
  bool marked = true;                           ///< the ".git" carries rux's mark: rux cloned it
};

class IncompleteFolders : public VersionSteps, public ::testing::WithParamInterface<IncompleteFolder> {};

// The clone refuses the folder because it is not empty, but this time the content is not a whole
// checkout, so it must not pass as an existing framework. Either the folder is removed after a yes
// and cloned again, or the call fails and leaves it as it was.
TEST_P(IncompleteFolders, AreNeverUsed) {
  const auto& c = GetParam();
  const fs::path fw = home_ / "fw";
  write_file(fw / "left-over", "from a run that ended part way");
  if (c.git_folder) fs::create_directories(fw / ".git");
  if (c.git_folder && c.marked) test::mark_checkout(fw);
  // Tells the two paths apart: 1 when the first refusal is final, 2 when the folder was emptied
  // and the clone tried again.
  int clones = 0;
  rt_.services.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                           const std::optional<std::string>&, bool, git::ProgressSender,
                           std::stop_token) -> std::string {
    ++clones;
    // Refuses with the library's own message, so the text matches what download_tarvik recognises.
    // fs::is_empty throws for a path that does not exist, so the stub needs the folder to be there
    // at every call, including the second one after the removal.
    if (!fs::is_empty(path)) throw Error(git::destination_not_empty_message(path));
    write_file(fs::path(path) / "cloned", "fresh");
    return path;
  };
  rt_.services.incomplete_checkout = [&](const fs::path& folder, bool) -> std::optional<std::string> {
    // The file "cloned" is written only by a clone that went through, so the folder counts as
    // incomplete before the removal and as whole after the second clone.
    if (fs::exists(folder / "cloned")) return std::nullopt;
    return "the repository has no index";
  };
  for (const auto& a : c.answers) console_.answer(a);
  // The wording depends only on whether there is a ".git". A checkout without rux's mark gets the
  // first text too, even though nobody is asked about removing it.
  const std::string text =
      c.git_folder ? "The folder " + fw.string() +
                         " holds an incomplete VESK-TARVIK checkout (the repository has no index), so it is not "
                         "used. Remove the folder, or finish its checkout, and run the installation again."
                   : "The folder " + fw.string() +
                         " holds files but no git checkout of VESK-TARVIK, and they were not put there by this "
                         "installation, so the folder is neither used nor removed. Choose another installation "
                         "folder, or move those files away, and run the installation again.";
  try {
    wz::download_tarvik(clone_request(fw, c.non_interactive), rt_);
    EXPECT_FALSE(c.kind) << "the folder should have been refused";
    EXPECT_EQ(clones, 2) << "cloned again after the removal";
    EXPECT_TRUE(fs::exists(fw / "cloned"));
  } catch (const wz::DownloadError& e) {
    ASSERT_TRUE(c.kind) << e.what();
    EXPECT_EQ(e.kind(), *c.kind);
    // The row "question_fails" also ends as CloneFailed, but with the console's error as its text,
    // so the wording is compared only where no question was scripted.
    if (*c.kind == Kind::CloneFailed && c.answers.empty()) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    EXPECT_EQ(clones, 1);
  }
  EXPECT_EQ(fs::exists(fw / "left-over"), !c.removed);
  // Holds for all rows: the line that announces the use of an existing framework must not appear,
  // not even where the folder is left in place.
  EXPECT_FALSE(log_.contains("Using the framework already in " + fw.string() +
                             " without downloading it again: destination path '" + fw.string() +
                             "' already exists and is not empty"));
  EXPECT_EQ(console_.unused_answers(), 0u);
  if (!c.answers.empty()) {
    EXPECT_THAT(console_.asked().at(0).prompt, HasSubstr("Do you want to remove it and download VESK-TARVIK again?"));
    EXPECT_THAT(console_.asked().at(0).prompt, HasSubstr("(the repository has no index)"));
    EXPECT_EQ(console_.asked().at(0).checked, std::vector<bool>{false});
  }
}

// Removal needs three things at once: a ".git", rux's mark on it, and a yes from the user. If the
// mark or the ".git" is missing, an interactive run fails without asking, and a quiet run fails
// even for a marked checkout.
INSTANTIATE_TEST_SUITE_P(
    Table, IncompleteFolders,
    ::testing::Values(
        IncompleteFolder{"quiet_fails_naming_the_folder", true, true, {}, Kind::CloneFailed, false},
        IncompleteFolder{"asked_yes_clones_afresh", false, true, {ScriptedConsole::Yes{true}}, std::nullopt, true},
        IncompleteFolder{"asked_no_cancels", false, true, {ScriptedConsole::Yes{false}}, Kind::UserCancelled, false},
        IncompleteFolder{"question_fails", false, true, {ScriptedConsole::NoTerminal{}}, Kind::CloneFailed, false},
        // A checkout rux did not make (the user's, or one made before rux marked its checkouts) is theirs.
        IncompleteFolder{"asked_unmarked_checkout_fails_unasked", false, true, {}, Kind::CloneFailed, false, false},
        // Something that is no git checkout at all is never removed, asked or not.
        IncompleteFolder{"asked_no_checkout_fails_unasked", false, false, {}, Kind::CloneFailed, false},
        IncompleteFolder{"quiet_no_checkout_fails_saying_what_it_is", true, false, {}, Kind::CloneFailed, false}),
    [](const auto& test_info) { return test_info.param.name; });

// A framework folder whose path holds a terminal title command (as a
// record's path may in a repair) reaches the questions and lines escaped.
TEST_F(VersionSteps, TheFrameworkFoldersPathIsShownWithItsControlCharactersEscaped) {
  // The folder's name holds two control characters, 0x1b and 0x07. The file system gets them raw,
  // while everything shown to the user must have them escaped.
  const fs::path fw = home_ / "v\x1b]0;owned\x07" / "fw";
  const std::string shown = (home_ / "v\\u{1b}]0;owned\\u{7}" / "fw").string();
  struct Case {
    std::string name;
    bool checkout_complete;  ///< what is in the folder is a whole checkout
    std::optional<bool> non_interactive;
    std::vector<ScriptedConsole::Answer> answers;
    std::string line;  ///< the line logged, or the error's text
  };
  const std::vector<Case> cases{
      {"quiet incomplete", false, true, {}, "The folder " + shown + " holds an incomplete VESK-TARVIK checkout"},
      {"asked incomplete",
       false,
       false,
       {ScriptedConsole::Yes{true}},
       "Removed the incomplete checkout " + shown + "; downloading VESK-TARVIK again"},
      {"quiet whole",
       true,
       true,
       {},
       "Using the framework already in " + shown + " without downloading it again: destination path '" + shown +
           "' already exists and is not empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the round before left, as one of the cases removes the folder's content and the
    // next needs a full folder again.
    fs::remove_all(home_ / "v\x1b]0;owned\x07");
    write_file(fw / "left-over", "from a run that ended part way");
    test::mark_checkout(fw);
    rt_.services.clone = [&](const std::string& path, const std::optional<std::string>&, const std::string&,
                             const std::optional<std::string>&, bool, git::ProgressSender,
                             std::stop_token) -> std::string {
      if (!fs::is_empty(path)) throw Error(git::destination_not_empty_message(path));
      return path;
    };
    rt_.services.incomplete_checkout = [&](const fs::path&, bool) -> std::optional<std::string> {
      if (c.checkout_complete) return std::nullopt;
      // The reason itself carries the raw path, so the escaping has to cover texts that come from
      // a service and not only the path download_tarvik formats itself.
      return std::string("the repository at ") + fw.string() + " has no index";
    };
    // A console for each round, so that asked() holds this round's questions alone. rt_ has to
    // point to it before download_tarvik runs.
    ScriptedConsole console;
    rt_.console = &console;
    for (const auto& a : c.answers) console.answer(a);
    // log_ collects over all rounds. The count taken here marks where this round's lines begin.
    const std::size_t logged_before = log_.messages().size();
    std::string text;
    try {
      wz::download_tarvik(clone_request(fw, c.non_interactive), rt_);
    } catch (const wz::DownloadError& e) {
      text = e.what();
    }
    const auto logged = log_.messages();
    // Gathers everything a user would see, the error text, the new log lines and the prompts, into
    // one string, so that the two checks below cover all three ways out.
    for (std::size_t i = logged_before; i < logged.size(); ++i) text += "\n" + logged[i];
    for (const auto& q : console.asked()) text += "\n" + q.prompt;
    EXPECT_THAT(text, HasSubstr(c.line));
    if (!c.answers.empty()) {
      ASSERT_EQ(console.asked().size(), 1u);
      EXPECT_THAT(console.asked()[0].prompt,
                  HasSubstr("The folder " + shown + " holds an incomplete VESK-TARVIK checkout (the repository at " +
                            shown + " has no index). Do you want to remove it"));
    }
    for (const char* raw : {"\x1b", "\x07"}) EXPECT_THAT(text, Not(HasSubstr(raw)));
  }

  // The clean-up of a download folder inside such a folder.
  Settings s = wizard_settings();
  const VersionPaths paths = get_version_paths(s, "v5.4");
  // Filled by hand in place of prepare_version_tools, as the clean-up works from this record: the
  // two folders, the version's archive names and those written by this run.
  wz::VersionTools tools;
  tools.download_folder = home_ / "v\x1b]0;owned\x07/dist";
  tools.install_folder = home_ / ".ombrix/tools";
  tools.archive_names = {"gcc.tar.gz"};
  tools.written = {"gcc.tar.gz"};
  // Makes the folder and leaves rux's mark in it. With a plain directory the clean-up would keep
  // the folder, and the check that it is gone would fail.
  ASSERT_TRUE(tool_downloads::make_download_folder(tools.download_folder));
  write_file(tools.download_folder / "gcc.tar.gz", "archive");
  wz::clean_up_download_folder(tools, s, paths);
  EXPECT_FALSE(fs::exists(home_ / "v\x1b]0;owned\x07/dist"));
  EXPECT_TRUE(log_.contains("tools installation artifacts cleaned up successfully: " +
                            (home_ / "v\\u{1b}]0;owned\\u{7}/dist").string()));
  for (const auto& m : log_.messages()) EXPECT_THAT(m, Not(HasSubstr("\x1b")));
}

// The clean-up's closing line says it cleaned up only when it did: a
// download folder that is a file of the user's (or a folder rux did not make
// holding none of the run's archives) is kept, nothing is removed, and the
// line that keeps it is all that is said.
TEST_F(VersionSteps, TheCleanUpSaysItCleanedUpOnlyWhenItRemovedSomething) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> prepare;
    // Decides two checks at once: whether the closing line is logged, and whether the folder is
    // gone afterwards.
    bool cleaned;
    std::string kept;  ///< why the folder stays, "" when it goes
  };
  const std::vector<Case> cases = {
      {"a file of the user's at the download folder's path",
       [](const fs::path& folder) { write_file(folder, "the user's notes\n"); }, false, "it is not a folder"},
      {"a folder of the user's without the run's archives",
       [](const fs::path& folder) { write_file(folder / "notes.txt", "the user's notes\n"); }, false,
       "it carries no mark of rux's (no .rux-made in it)"},
      {"a folder rux made with the run's archive",
       [](const fs::path& folder) {
         // ASSERT_TRUE returns from the function it stands in, which must return void. Here it
         // leaves only the lambda, and the test itself goes on with the failure recorded.
         ASSERT_TRUE(tool_downloads::make_download_folder(folder));
         write_file(folder / "gcc.tar.gz", "archive");
       },
       true, ""},
  };
  Settings s = wizard_settings();
  const VersionPaths paths = get_version_paths(s, "v5.4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wz::VersionTools tools;
    // Each case gets a path of its own from its index in the vector: "dist 0", "dist 1", "dist 2".
    // The subtraction works only while c is a reference into cases, not a copy.
    tools.download_folder = home_ / ("dist " + std::to_string(&c - cases.data()));
    tools.install_folder = home_ / ".ombrix/tools";
    tools.archive_names = {"gcc.tar.gz"};
    tools.written = {"gcc.tar.gz"};
    c.prepare(tools.download_folder);
    // A capture for each case, so that a closing line from one case cannot count for another.
    LogCapture log;
    wz::clean_up_download_folder(tools, s, paths);
    const std::string shown = tools.download_folder.string();
    EXPECT_EQ(log.contains("tools installation artifacts cleaned up successfully: " + shown), c.cleaned);
    if (!c.kept.empty()) {
      EXPECT_TRUE(log.contains("Keeping the tool download folder " + shown + ": " + c.kept, log::Level::Info));
    }
    // symlink_status looks at the path itself and does not follow a link, so anything left under
    // that name counts as still there.
    EXPECT_EQ(fs::exists(fs::symlink_status(tools.download_folder)), !c.cleaned);
  }
}

// An installation the user ends at the question of the framework folder
// (the offline wizard finds the folder the archive filled) is cancelled, not
// failed: what it made goes, and its line says so.
TEST_F(VersionSteps, AnInstallationTheUserCancelsIsToldAsCancelledNotFailed) {
  // Versions and features are set beforehand and the run is offline, so no tools are chosen
  // either. The question about the framework folder is then the first one the console gets, and it
  // takes the single scripted "no".
  Settings s = interactive();
  s.tarvik_versions = List{"v5.4"};
  s.tarvik_features = List{"core"};
  const VersionPaths paths = get_version_paths(s, "v5.4");
  const std::string fw = paths.tarvik_folder.string();
  rt_.services.clone = [&](const std::string&, const std::optional<std::string>&, const std::string&,
                           const std::optional<std::string>&, bool, git::ProgressSender,
                           std::stop_token) -> std::string {
    throw Error("destination path '" + fw + "' already exists and is not empty");
  };
  console_.answer(ScriptedConsole::Yes{false});
  // The call ends with an exception and returns nothing, so the versions completed before it can
  // be read only from the vector passed in. It must stay empty here.
  wz::FirstInstallations made;
  std::vector<std::string> completed;
  EXPECT_EQ(error_of([&] { wz::install_versions(s, true, std::nullopt, rt_, made, completed); }),
            "User cancelled the operation");
  EXPECT_EQ(console_.asked().at(0).prompt, "wizard.tarvik_path_exists.prompt");
  std::vector<std::string> said;
  for (const auto& m : log_.messages()) {
    // Picks out the lines that report the removal. ElementsAre then demands exactly one, and it
    // must speak of a cancelled installation.
    if (m.find("was taken away again") != std::string::npos) said.push_back(m);
  }
  EXPECT_THAT(said, ElementsAre(HasSubstr("The installation was cancelled: what it made for ")));
  // Looks at the parent of the framework folder, so the whole version folder has to be gone and
  // not only the checkout inside it.
  EXPECT_FALSE(fs::exists(fs::symlink_status(paths.tarvik_folder.parent_path()))) << "what it made is gone";
  EXPECT_TRUE(completed.empty());
}

TEST_F(VersionSteps, AFrameworkFolderThatCannotBeMadeDrawsNoBar) {
  // A plain file where the parent folder should be makes creating "file/fw" fail. This happens
  // before the clone starts, so the test expects no bar and no clone call.
  write_file(home_ / "file", "x");
  try {
    wz::download_tarvik(clone_request(home_ / "file/fw", true), rt_);
    FAIL();
  } catch (const wz::DownloadError& e) {
    EXPECT_EQ(e.kind(), Kind::PathCreationFailed);
    EXPECT_THAT(e.what(), HasSubstr("Not a directory"));
  }
  EXPECT_THAT(console_.clone_bars(), IsEmpty());
  EXPECT_THAT(calls_.starting("clone"), IsEmpty());
}

// ---- tool folders and list --------------------------------------------------

VersionPaths paths_of(const Settings& s) { return get_version_paths(s, "v5.4"); }

TEST_F(VersionSteps, DefaultFoldersAndTheToolFilter) {
  // A fixed PATH, so that the result does not depend on the machine the test runs on.
  ScopedEnv path("PATH", "/usr/bin:/bin");
  Settings s = wizard_settings();
  s.tarvik_tools_per_version = Settings::Map{{"v5.4", {"gdb"}}};
  auto tools = wz::prepare_version_tools(s, paths_of(s), "v5.4", {}, false, std::nullopt, rt_);
  EXPECT_EQ(tools.download_folder, home_ / ".ombrix/dist");
  EXPECT_EQ(tools.install_folder, home_ / ".ombrix/tools");
  EXPECT_TRUE(fs::is_directory(tools.install_folder));
  EXPECT_EQ(tools.tools_json_path, (home_ / ".ombrix/v5.4/vesk-tarvik/tools/tools.json").string());
  std::vector<std::string> kept;
  for (const auto& t : tools.tools.tools) kept.push_back(t.name);
  EXPECT_EQ(kept, (List{"gcc", "gdb", "clang-format"}));
  EXPECT_TRUE(calls_.has("add_path " + (home_ / ".ombrix/tools").string()));
  EXPECT_TRUE(log_.contains("Filtered to 3 tools based on user selection for v5.4", log::Level::Info));
}

struct FilterCase {
  std::string name;
  // Three states: unset falls back to the tools passed in as selected; a map with an entry for
  // v5.4 uses that entry, even an empty one; a map without such an entry turns the filter off and
  // keeps every tool.
  std::optional<Settings::Map> per_version;
  // Counts only when per_version is unset. The row with the empty map passes gdb here and still
  // keeps all five tools.
  List selected;
  List kept;
  // Follows from kept: the check is expected exactly in the rows where qemu-riscv stays in the
  // list, whether it was chosen or came in because nothing was filtered.
  bool qemu_checked;
};

class ToolFilter : public VersionSteps, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(ToolFilter, KeepsWhatWasChosen) {
  const auto& c = GetParam();
  Settings s = wizard_settings();
  s.tarvik_tools_per_version = c.per_version;
  std::vector<tool_selection::ToolSelectionInfo> selected;
  for (const auto& n : c.selected) selected.push_back({n, std::nullopt, "on_request", true, std::nullopt});
  auto tools = wz::prepare_version_tools(s, paths_of(s), "v5.4", selected, false, std::nullopt, rt_);
  List kept;
  for (const auto& t : tools.tools.tools) kept.push_back(t.name);
  EXPECT_EQ(kept, c.kept);
  EXPECT_EQ(calls_.has("qemu_check"), c.qemu_checked);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ToolFilter,
    ::testing::Values(
        FilterCase{"unset_keeps_always_and_selected", std::nullopt, {"gdb"}, {"gcc", "gdb", "clang-format"}, false},
        FilterCase{"unset_nothing_selected", std::nullopt, {}, {"gcc", "clang-format"}, false},
        FilterCase{"entry_for_version",
                   Settings::Map{{"v5.4", {"qemu-riscv"}}},
                   {},
                   {"gcc", "clang-format", "qemu-riscv"},
                   true},
        FilterCase{"empty_entry", Settings::Map{{"v5.4", {}}}, {}, {"gcc", "clang-format"}, false},
        FilterCase{"other_version_only_keeps_every_tool",
                   Settings::Map{{"v5.3", {"gdb"}}},
                   {},
                   {"gcc", "gdb", "clang-format", "qemu-riscv", "legacy"},
                   true},
        FilterCase{"empty_map_keeps_every_tool",
                   Settings::Map{},
                   {"gdb"},
                   {"gcc", "gdb", "clang-format", "qemu-riscv", "legacy"},
                   true}),
    [](const auto& test_info) { return test_info.param.name; });

TEST_F(VersionSteps, TheFilteredCountIsWhatTheInstallationWillInstall) {
  // Kept but not installed: a tool for another target, one without a download
  // for this host; a name listed twice is installed once.
  rt_.services.read_tools_file = [](const std::string&) {
    // The copies below are made from the first tool, gcc, and take over its "always" setting. That
    // is why they pass the filter although only gdb is chosen.
    tarvik_tools::ToolsFile f = fake_tools();
    tarvik_tools::Tool other_target = f.tools[0];
    other_target.name = "vt32-rom";
    other_target.supported_targets = List{"vt32"};
    tarvik_tools::Tool other_host = f.tools[0];
    other_host.name = "win-driver";
    // The right side, with its copy of the first download, is built in full before the assignment
    // replaces the map, so begin() still refers to the old content.
    other_host.versions[0].downloads = {{"win64", other_host.versions[0].downloads.begin()->second}};
    tarvik_tools::Tool any_host = f.tools[0];
    any_host.name = "roms";
    // A download under "any" serves every host, so this copy counts where the one for win64 alone
    // does not.
    any_host.versions[0].downloads = {{"any", any_host.versions[0].downloads.begin()->second}};
    f.tools.push_back(other_target);
    f.tools.push_back(other_host);
    f.tools.push_back(any_host);
    f.tools.push_back(f.tools[1]);  // gdb again
    return f;
  };
  Settings s = wizard_settings();
  s.target = List{"vt32c3"};
  s.tarvik_tools_per_version = Settings::Map{{"v5.4", {"gdb"}}};
  auto tools = wz::prepare_version_tools(s, paths_of(s), "v5.4", {}, false, std::nullopt, rt_);
  // From nine entries the filter drops qemu-riscv and legacy, which leaves seven. The logged count
  // also leaves out vt32-rom (another target), win-driver (another host) and the second gdb, which
  // gives 4.
  EXPECT_EQ(tools.tools.tools.size(), 7u) << "the list itself keeps them all for the installation to judge";
  EXPECT_TRUE(log_.contains("Filtered to 4 tools based on user selection for v5.4", log::Level::Info))
      << "gcc, gdb, clang-format and roms";
}

// A relative name is placed in the version folder, so "tools" becomes .ombrix/v5.4/tools. An
// answer that starts with "~/" is expanded first, and the expanded path is also what goes into the
// settings.
TEST_F(VersionSteps, RelativeFoldersLieInTheVersionFolderAndAnswersExpandTheHome) {
  Settings s = wizard_settings();
  s.tool_install_folder_name = "tools";
  const VersionPaths paths = paths_of(s);
  s.tool_download_folder_name.reset();
  s.tools_json_file.reset();
  // Together with the two values cleared above, this makes the wizard ask for both. The answers
  // are used up in the order they are queued, so the download folder's must come before the tool
  // list's.
  s.wizard_all_questions = true;
  console_.answer(ScriptedConsole::Text{"~/downloads"});
  console_.answer(ScriptedConsole::Text{""});  // the tool list: its default
  auto tools = wz::prepare_version_tools(s, paths, "v5.4", {}, false, std::nullopt, rt_);
  EXPECT_EQ(tools.download_folder, home_ / "downloads");
  EXPECT_EQ(s.tool_download_folder_name, (home_ / "downloads").string());
  EXPECT_EQ(tools.install_folder, home_ / ".ombrix/v5.4/tools");
  EXPECT_EQ(s.tools_json_file, "tools/tools.json");
  EXPECT_EQ(console_.prompts(), (List{"wizard.tools.download.prompt", "wizard.tools_json.prompt"}));
  // For a text question the record holds the message for a failed entry and then the default, here
  // "dist".
  EXPECT_EQ(console_.asked()[0].options, (List{"wizard.tools.download.prompt.failure", "dist"}));
}

// Both failures keep the cause behind a text that names the step. In the second half
// read_tools_file still throws as well, yet the error about the copy comes out, so the offline
// archives are copied before the tool list is read.
TEST_F(VersionSteps, ToolListFailures) {
  Settings s = wizard_settings();
  rt_.services.read_tools_file = [](const std::string&) -> tarvik_tools::ToolsFile {
    throw Error("Unsupported platform: linux-sparc");
  };
  EXPECT_EQ(error_of([&] { wz::prepare_version_tools(s, paths_of(s), "v5.4", {}, false, std::nullopt, rt_); }),
            "Failed to read tools.json file. Error:Unsupported platform: linux-sparc");
  rt_.services.copy_offline_archives = [](const fs::path&, const fs::path&) -> std::vector<std::string> {
    throw IoError("No such file (os error 2)");
  };
  EXPECT_EQ(error_of([&] {
              wz::prepare_version_tools(s, paths_of(s), "v5.4", {}, true, home_ / "archive", rt_);
            }),
            "Failed to copy dist directory from offline archive: No such file (os error 2)");
}

// ---- download bar -----------------------------------------------------------

TEST_F(VersionSteps, TheDownloadBarFollowsEachTool) {
  term::ProgressBar bar(0, -1);
  wz::tool_progress(bar, DownloadProgress::start("https://h/x/gcc.tar.gz"));
  // Sets both the position and the length, here 30 of 120.
  wz::tool_progress(bar, DownloadProgress::progress(30, 120));
  EXPECT_EQ(bar.length(), 120u);
  EXPECT_EQ(bar.position(), 30u);
  // A report without a total moves the bar to a length of 100, in place of the 120 set just
  // before.
  wz::tool_progress(bar, DownloadProgress::progress_bytes(50));
  EXPECT_EQ(bar.length(), 100u);
  // The file name is the last part of the address without its query, so "gcc.tar.gz?sig=1" is
  // logged as gcc.tar.gz.
  wz::tool_progress(bar, DownloadProgress::downloaded("https://h/x/gcc.tar.gz?sig=1"));
  wz::tool_progress(bar, DownloadProgress::verified("https://h/x/gcc.tar.gz"));
  wz::tool_progress(bar, DownloadProgress::extracted("https://h/x/gcc.tar.gz", "/t/gcc/1.0"));
  wz::tool_progress(bar, DownloadProgress::verified("https://h/x/"));  // no file name: no line
  wz::tool_progress(bar, DownloadProgress::complete());
  EXPECT_TRUE(bar.is_finished());
  // One bar serves all tools in turn: after being finished, it is set back to 0 for the next one.
  wz::tool_progress(bar, DownloadProgress::start("https://h/x/gdb.zip"));
  EXPECT_EQ(bar.position(), 0u);
  wz::tool_progress(bar, DownloadProgress::error("All 3 attempts failed"));
  EXPECT_EQ(bar.message(), "Error: All 3 attempts failed");
  // An exact list, so the start, progress, completion and error reports must not log an Info line;
  // the error is shown on the bar only.
  EXPECT_EQ(log_.messages(log::Level::Info), (List{"gcc.tar.gz successfully downloaded", "gcc.tar.gz verified",
                                                   "Successfully extracted gcc.tar.gz to /t/gcc/1.0"}));
}

// The stub stands in for the installation, checks what reaches it, and reports progress once. The
// bar it moves belongs to download_and_extract_tools, so the position 5 shows that the callback is
// connected to the console's bar.
TEST_F(VersionSteps, TheToolInstallationGetsTheTargetsAndTheMirror) {
  Settings s = wizard_settings();
  s.target = List{"vt32"};
  s.mirror = "https://tools.mirror";
  rt_.services.setup_tools = [&](const tarvik_tools::ToolsFile&, List targets, const fs::path& download,
                                 const fs::path& install, const std::optional<std::string>& mirror,
                                 const ToolProgressCallback& progress, std::vector<std::string>*) {
    EXPECT_EQ(targets, List{"vt32"});
    EXPECT_EQ(mirror, "https://tools.mirror");
    EXPECT_EQ(download, home_ / "d");
    EXPECT_EQ(install, home_ / "i");
    progress(DownloadProgress::progress(5, 10));
    return tarvik_tools::DownloadList{};
  };
  wz::download_and_extract_tools(s, fake_tools(), home_ / "d", home_ / "i", rt_);
  ASSERT_EQ(console_.download_bars().size(), 1u);
  EXPECT_EQ(console_.download_bars()[0].position(), 5u);
  EXPECT_TRUE(log_.contains("Downloading tools to: \"" + (home_ / "d").string() + "\"", log::Level::Info));
}

}  // namespace
}  // namespace rux::test
