// The window's installation workflows: the percentages of a batch, the
// events of one version and of a batch in order (with a stand-in clone and
// Python where the order is the point), the repair's failures, and the whole
// installation and repair of a version of the loopback maker world, with
// what stays when a version fails.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/app_state.hpp"
#include "gui/commands/installation.hpp"
#include "gui/commands/version_management.hpp"
#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/fs/made_seal.hpp"
#include "lib/fs/tree.hpp"
#include "lib/network/download.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/registry/version_manager.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/tools/installation_lock.hpp"
#include "support/download_folder_cases.hpp"
#include "support/guarded_poison.hpp"
#include "support/installation_env.hpp"
#include "support/killed_clone.hpp"
#include "support/lock_holder.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/rux_made.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::gui::commands::installation {
namespace {

namespace fs = std::filesystem;
using test::error_of;

// One string per recorded event, which the expectations below compare as text. "P" lines read
// stage, percentage, message, then the detail after "|" and the version after "@". "L" lines read
// level and text, and "plan i/n" carries the zero-based index of the current version. A "-" takes
// the place of a value the event leaves out, as in "plan -/2" for a plan without a current
// version.
std::vector<std::string> lines(const test::RecordingApp& app) { return app.event_lines(); }

/// The lines of the workflow itself: those of the tool setup (its tools,
/// python and configure 95 events and its log lines) left out.
std::vector<std::string> workflow_lines(const test::RecordingApp& app) {
  // The prefixes are as long as they need to be to spare the workflow's own lines. "P configure 95
  // Configuring environment" goes, yet "P configure 90 Configuring environment..." of the batch
  // and "P configure 95 IDE configuration saved successfully" of the repair stay. Shortening it to
  // "P configure" would drop lines that the exact comparisons below expect. Lines dropped here,
  // such as "L warning bash: ", have to be looked for in lines() instead.
  const std::vector<std::string> tool_setup_prefixes = {
      "P tools ", "P python ", "P configure 95 Configuring environment", "L success Python environment installed",
      "L success Tools setup completed",
      "L info Starting download: ", "L info Downloading: ", "L info Downloaded: ", "L info Verifying: ",
      "L success Verified: ", "L success Installed tool: ", "L success Tools download folder cleaned up",
      // the activation script's own lines in the component sync
      "L info Added ", "L info Virtual environment ", "L info Activated virtual environment ",
      "L info Environment setup complete", "L info These changes will be lost", "L info You are now using TARVIK",
      "L warning Error: CMake version file", "L warning bash: "};
  std::vector<std::string> out;
  for (const auto& line : lines(app)) {
    // rfind with position 0 can match at the very start and nowhere else, so this is a starts-with
    // test. A prefix that turns up later in a message does not drop the line.
    bool tool_setup = std::any_of(tool_setup_prefixes.begin(), tool_setup_prefixes.end(),
                                  [&](const std::string& prefix) { return line.rfind(prefix, 0) == 0; });
    if (!tool_setup) out.push_back(line);
  }
  return out;
}

using test::poison;

// The starts are 90 * index / count, cut to whole numbers. For seven versions index 1 gives 12
// (12.86), index 2 gives 25 (25.7) and index 6 gives 77 (77.1). Adding a rounded share of 12 each
// time would drift to 72 at index 6. The ten points above 90 belong to the steps that follow the
// versions: saving, finalizing and completing.
TEST(VersionBands, EachVersionGetsItsShareOfNinety) {
  struct Case {
    std::size_t count;
    std::vector<std::uint32_t> starts;
    std::uint32_t last_end;
  };
  const std::vector<Case> cases = {
      {1, {0}, 90},
      {2, {0, 45}, 90},
      {3, {0, 30, 60}, 90},
      {7, {0, 12, 25, 38, 51, 64, 77}, 90},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.count; ++i) {
      VersionBand band = version_band(i, c.count);
      EXPECT_EQ(band.start, c.starts[i]) << c.count << " " << i;
      // A band ends exactly where the next one starts, so progress has neither gap nor overlap
      // between versions. The last band has no successor in the table, hence the separate last_end
      // of 90.
      EXPECT_EQ(band.end, i + 1 < c.count ? c.starts[i + 1] : c.last_end) << c.count << " " << i;
    }
  }
}

/// A machine whose clone and Python are stand-ins: the clone writes a
/// framework with an empty tool list (and records the versions it was asked
/// for), "python3" makes environments whose interpreter accepts everything,
/// and every address points at a closed loopback port.
struct QuickMachine {
  // Declaration order matters here: bin is computed from home and path from bin, and members are
  // initialized in the order they are declared. Moving home below either of them would read it
  // before it exists.
  test::HermeticHome home;
  fs::path bin = home / "bin";
  // The machine's own folder comes first, so its python3 is found before the system's. The system
  // folders stay behind it because the runs also need real programs: a repair without git on PATH
  // cannot write the registry, as a test further down shows.
  test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  test::ScopedEndpoints closed{test::ScopedEndpoints::closed()};
  // Filled together with mirrors, one entry in each per clone call, so equal indexes belong to the
  // same call. A failing clone is listed too, because it is recorded before its failure is looked
  // up. Tests read both lists once the workflow call has returned, without taking cloned_mutex.
  std::vector<std::string> cloned;
  std::vector<std::string> mirrors;
  std::mutex cloned_mutex;
  // Version name to the text its clone fails with. The value "panic" is special: it makes the
  // clone throw a plain std::runtime_error instead of the program's own Error, which the
  // installation reports differently. The clone reads this map without the mutex, so set it before
  // the run starts.
  std::map<std::string, std::string> clone_failures;

  QuickMachine() {
    test::write_accepting_python3(bin);
    rux::testing::set_download_retry_wait([](std::chrono::milliseconds) {});
    // The function holds this machine's address, so it must not outlive the machine; the
    // destructor takes it out again. The mutex member already keeps the machine from being copied
    // or moved, which would leave the captured address pointing at the wrong object. A test may
    // replace the function while the machine lives, and its calls are then no longer recorded in
    // cloned.
    testing::set_clone_function([this](const std::string& folder, const std::optional<std::string>&,
                                       const std::string& version, const std::optional<std::string>& mirror, bool,
                                       git::ProgressSender) {
      {
        std::lock_guard lock(cloned_mutex);
        cloned.push_back(version);
        mirrors.push_back(mirror.value_or("-"));
      }
      if (auto failure = clone_failures.find(version); failure != clone_failures.end()) {
        // A std::runtime_error stands for something the clone did not foresee, an Error for a
        // failure with a text meant for the user. The OneVersion test shows the difference: the
        // text of the former reaches the log, while the page gets a fixed sentence.
        if (failure->second == "panic") throw std::runtime_error("out of luck");
        throw Error(failure->second);
      }
      // This one file is what makes the folder count as a checkout. Its empty tool list lets the
      // tool setup run through with nothing to download, so the runs get to the Python environment
      // and the scripts without a server.
      test::write_file(fs::path(folder) / "tools/tools.json", R"({"tools": [], "version": 2})");
      return folder;
    });
  }
  ~QuickMachine() {
    // Both hooks are global to the process. Empty functions take them out, so that a later test
    // does not call into a machine that is gone.
    rux::testing::set_download_retry_wait({});
    testing::set_clone_function({});
  }

  Settings settings(const std::vector<std::string>& versions) const {
    Settings s = Settings::defaults();
    // Versions go below "inst" in the test's home, giving inst/v1/vesk-tarvik for v1. The tools
    // folder, the scripts and the registry keep their default place under .ombrix, so tests can
    // compare the two trees separately.
    s.path = home / "inst";
    s.tarvik_versions = versions;
    // Nothing is fetched from this address, since the clone is replaced. It is there to be
    // recognized in the "Cloning ... repository from" line and in the recorded mirrors.
    s.tarvik_mirror = "http://127.0.0.1:9/git";
    return s;
  }
  // The default place of the registry. A test that sets vesk_tarvik_json_path must not look here.
  fs::path registry() const { return home / ".ombrix/tools/rux_tarvik.json"; }

  /// A package manager that has every prerequisite but those named.
  void prerequisites_except(const std::vector<std::string>& absent) const {
    test::write_apt_with_prerequisites(home.home(), bin, absent);
  }
};

TEST(Batch, WithoutVersionsNothingIsInstalled) {
  QuickMachine m;
  // An absent list and an empty one are different values that must end the same way. settings()
  // always fills the optional, so the absent case has to be assigned afterwards.
  for (const auto& versions : {std::optional<std::vector<std::string>>(), std::optional(std::vector<std::string>{})}) {
    Settings settings = m.settings({});
    settings.tarvik_versions = versions;
    test::RecordingApp app(settings);
    EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), "No VESK-TARVIK versions selected for installation");
    // The whole stream is compared: no plan and no "checking" event goes out for a run that has
    // nothing to do, and the flag is free again afterwards.
    EXPECT_EQ(lines(app), (std::vector<std::string>{
                              "P error 0 No versions selected | Please select at least one version to install @-",
                              "L warning No VESK-TARVIK versions selected for installation"}));
    EXPECT_FALSE(installation::is_installing(app.handle()));
  }
}

// The expected stream is put together from three parts: the opening, one block per version, and
// the closing steps from 90 to 100. Since it is compared as a whole, an extra, missing or swapped
// line fails the test, apart from the tool setup's lines that workflow_lines leaves out.
TEST(Batch, TwoVersionsInOrderAndRecorded) {
  QuickMachine m;
  test::RecordingApp app(m.settings({"v1", "v2"}));
  start_installation(app.handle());
  EXPECT_FALSE(installation::is_installing(app.handle()));
  EXPECT_EQ(m.cloned, (std::vector<std::string>{"v1", "v2"}));

  const std::string registry_folder = (m.home / ".ombrix/tools").string();
  // Builds the block of one version. The index is zero-based in the plan and one-based in the
  // texts, so v2 with index 1 and start 45 gives "plan 1/2", then "P download 45 ... Version 2 of
  // 2". The single version's own events do not use the batch's band: its download starts at 0 and
  // it is ready for tools at 70. The final "configure" line returns to the band with its end, 45
  // for v1 and 90 for v2.
  auto version = [&](const std::string& v, int index, int start, const std::string& end) {
    const fs::path folder = m.home / "inst" / v / "vesk-tarvik";
    return std::vector<std::string>{
        fmt::format("plan {}/2", index),
        fmt::format("P download {} Starting VESK-TARVIK {} installation | Version {} of 2 - {} @{}", start, v,
                    index + 1, v, v),
        fmt::format("L info Starting installation of VESK-TARVIK version {} ({}/2)", v, index + 1),
        fmt::format("P download 0 Starting VESK-TARVIK {} download... | Preparing download... @{}", v, v),
        fmt::format("L info Cloning VESK-TARVIK {} repository from http://127.0.0.1:9/git", v),
        fmt::format("P extract 70 VESK-TARVIK {} ready for tools installation | Location: {} @{}", v, folder.string(),
                    v),
        fmt::format("L success VESK-TARVIK {} downloaded successfully: {}", v, folder.string()),
        end,
        fmt::format("L success VESK-TARVIK version {} installed successfully ({}/2)", v, index + 1),
    };
  };
  std::vector<std::string> want = {
      "plan -/2",
      "P checking 0 Starting installation of 2 VESK-TARVIK versions | Versions: v1, v2 @-",
      "L info Starting batch installation of 2 version(s): v1, v2",
  };
  for (const auto& part :
       {version("v1", 0, 0,
                "P configure 45 VESK-TARVIK v1 installed successfully | Completed 1 of 2 versions, continuing... @v1"),
        version(
            "v2", 1, 45,
            "P configure 90 VESK-TARVIK v2 installed successfully | Completed 2 of 2 versions, continuing... @v2")}) {
    want.insert(want.end(), part.begin(), part.end());
  }
  // After the last version the percentages go 90, 93, 97 and 100, within the ten points the bands
  // leave free. These events carry no version, because they concern the batch as a whole.
  for (const std::string& tail : std::vector<std::string>{
           "P configure 90 Configuring environment... | Saving configuration... @-",
           "P configure 93 Configuration saved | Configuration saved to: " + registry_folder + " @-",
           "L success IDE JSON file saved to: " + registry_folder,
           "P configure 97 Finalizing installation... | Completing setup... @-",
           "P complete 100 All 2 VESK-TARVIK versions installed successfully! | Completed installation of: v1, v2 @-",
           "L success Batch installation completed successfully - 2 version(s) installed"}) {
    want.push_back(tail);
  }
  EXPECT_EQ(workflow_lines(app), want);
  // Half a second passes between "Finalizing installation..." and "complete".
  std::optional<std::chrono::steady_clock::time_point> finalizing, complete;
  // The two moments are picked out by what is particular to them, the percentage 97 and the stage
  // "complete", and timed by when each event was sent. The optionals are checked before they are
  // read, so a missing event fails the test instead of dereferencing nothing.
  for (const auto& event : app.events()) {
    if (event.name != "installation-progress") continue;
    const auto payload = gui::Json::parse(event.payload);
    if (payload["percentage"] == 97) finalizing = event.sent;
    if (payload["stage"] == "complete") complete = event.sent;
  }
  ASSERT_TRUE(finalizing && complete);
  EXPECT_GE(*complete - *finalizing, std::chrono::milliseconds(500));
  // Exactly one "complete", the last event: a page that takes the first one
  // as the end finds the versions recorded.
  std::vector<std::string> completes;
  // Counted in the unfiltered lines, so a "complete" sent by any step of the run would show up,
  // including one from the tool setup.
  for (const auto& line : lines(app)) {
    if (line.rfind("P complete ", 0) == 0) completes.push_back(line);
  }
  EXPECT_EQ(completes.size(), 1u);
  // The home folder differs from run to run, so its path is passed along with the fixed text to
  // put in its place. The last argument is how the call ends for the page: resolved with null
  // here, rejected with the error text in the unknown-id test.
  test::expect_page_stream(app, "install-two-versions", {{m.home.home().string(), "/home/user"}},
                           {{"resolved", nullptr}});
  // What the component sync printed (no component tool here) is in the
  // window's log, once per version.
  const std::vector<std::string> all_lines = lines(app);
  // workflow_lines drops these lines with its "L warning bash: " prefix, so the count has to run
  // over the unfiltered ones. Two versions ran their activation script, hence 2.
  EXPECT_EQ(std::count_if(all_lines.begin(), all_lines.end(),
                          [](const std::string& line) {
                            return line.rfind("L warning bash: ", 0) == 0 &&
                                   line.find("quillet: command not found") != std::string::npos;
                          }),
            2);

  // The plans carry the whole list, the first without an index.
  EXPECT_EQ(app.payloads("installation-plan"),
            (std::vector<std::string>{R"({"total_versions":2,"versions":["v1","v2"],"current_version_index":null})",
                                      R"({"total_versions":2,"versions":["v1","v2"],"current_version_index":0})",
                                      R"({"total_versions":2,"versions":["v1","v2"],"current_version_index":1})"}));
  // Read back from disk rather than from the app, so this checks what a later start would find.
  // The records stand in the order the versions were installed.
  TarvikConfig registry = TarvikConfig::from_file(m.registry());
  ASSERT_EQ(registry.tarvik_installed.size(), 2u);
  EXPECT_EQ(registry.tarvik_installed[0].name, "v1");
  EXPECT_EQ(registry.tarvik_installed[1].path, (m.home / "inst/v2/vesk-tarvik").string());
  EXPECT_TRUE(fs::exists(m.home / "inst/v1/activate_tarvik_v1.sh") ||
              fs::exists(registry.tarvik_installed[0].activation_script));
}

// The versions installed before the one that failed stay installed and
// are recorded; nothing of the failed one is.
TEST(Batch, AFailingVersionEndsTheRunWithTheVersionsBeforeItRecorded) {
  QuickMachine m;
  // The second of three versions fails, which shows both sides of the rule at once: v1 before it
  // is kept and recorded, v3 after it is not even tried, and v2 itself appears in cloned because
  // its clone was called.
  m.clone_failures["v2"] = "Failed to checkout reference: v2";
  test::RecordingApp app(m.settings({"v1", "v2", "v3"}));
  EXPECT_EQ(error_of([&] { start_installation(app.handle()); }),
            "Installation failed for version v2: Failed to checkout reference: v2");
  EXPECT_EQ(m.cloned, (std::vector<std::string>{"v1", "v2"}));
  ASSERT_TRUE(fs::exists(m.registry()));
  const TarvikConfig recorded = TarvikConfig::from_file(m.registry());
  ASSERT_EQ(recorded.tarvik_installed.size(), 1u);
  EXPECT_EQ(recorded.tarvik_installed[0].name, "v1");
  EXPECT_TRUE(fs::exists(m.home / "inst/v1/vesk-tarvik/tools/tools.json"));
  // What rux made for v1 (the stand-in clone's checkout carries no mark of
  // rux's): its scripts and its environment stay with its record.
  EXPECT_TRUE(fs::is_regular_file(recorded.tarvik_installed[0].activation_script));
  EXPECT_TRUE(fs::is_regular_file(recorded.tarvik_installed[0].python));
  // symlink_status looks at the entry itself. A plain exists() follows links, so a dangling link
  // left at inst/v2 would pass as absent.
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.home / "inst/v2"))) << "nothing made for the failed clone stays";
  EXPECT_FALSE(installation::is_installing(app.handle()));
  std::vector<std::string> got = workflow_lines(app);
  // Needed before end() - 8 is formed: stepping back past the beginning of a shorter vector is
  // undefined behaviour.
  ASSERT_GE(got.size(), 8u);
  // One failure is told twice to the page, first by the version's own download step and then by
  // the batch, and the log line closes the run. The 30 in "P download 30" is the start of the
  // second of three bands, 90 * 1 / 3.
  EXPECT_EQ(std::vector<std::string>(got.end() - 8, got.end()),
            (std::vector<std::string>{
                "plan 1/3",
                "P download 30 Starting VESK-TARVIK v2 installation | Version 2 of 3 - v2 @v2",
                "L info Starting installation of VESK-TARVIK version v2 (2/3)",
                "P download 0 Starting VESK-TARVIK v2 download... | Preparing download... @v2",
                "L info Cloning VESK-TARVIK v2 repository from http://127.0.0.1:9/git",
                "P error 0 Failed to download VESK-TARVIK v2 | Failed to checkout reference: v2 @v2",
                "P error 0 Failed to install VESK-TARVIK v2 | Failed to checkout reference: v2 @v2",
                "L error Failed to install version v2: Failed to checkout reference: v2",
            }));
  EXPECT_NE(
      std::find(got.begin(), got.end(),
                "P configure 30 VESK-TARVIK v1 installed successfully | Completed 1 of 3 versions, continuing... @v1"),
      got.end());
}

/// The places of the home folder the installation refuses for its tools
/// folder: the home folder, the folder of rux's key and a folder above it,
/// each with the text that refuses it.
std::vector<std::pair<fs::path, std::string>> refused_tools_folders(const fs::path& home) {
  // The key folder is found through the home folder, so the test home must be in force before this
  // is called. The result is dereferenced without a check, which relies on that.
  const fs::path keys = *files::seal::key_folder();
  // Shared by the key folder and its parent, because the sentence covers both relations: the tools
  // folder "is, holds or lies inside" it. The home folder holds the key folder as well, yet it is
  // refused with its own text, so the home check has to win over this one.
  const std::string key_text = ": it is, holds or lies inside \"" + keys.string() +
                               "\", the folder of rux's own key, which nothing downloaded or copied may be written "
                               "into; set a tools folder elsewhere and run again";
  return {
      {home, "Cannot install into the tools folder \"" + home.string() +
                 "\": it is the home folder or holds it, whose files are the user's; set a tools folder of its own and "
                 "run again"},
      {keys, "Cannot install into the tools folder \"" + keys.string() + "\"" + key_text},
      {keys.parent_path(), "Cannot install into the tools folder \"" + keys.parent_path().string() + "\"" + key_text}};
}

// One machine serves the three cases, which works because a refused run changes nothing: cloned
// stays empty and the home folder must equal its snapshot after each.
TEST(Batch, AToolsFolderAtTheHomeOrTheKeysFolderStopsTheRunBeforeAnythingIsWritten) {
  QuickMachine m;
  // Made up front, so that the folders exist when the first snapshot is taken and their appearance
  // cannot be mistaken for something the run wrote.
  fs::create_directories(*files::seal::key_folder());
  for (const auto& [folder, text] : refused_tools_folders(m.home.home())) {
    SCOPED_TRACE(folder.string());
    Settings settings = m.settings({"v1"});
    // The setting takes an absolute path here, and the refusal quotes exactly that path back.
    settings.tool_install_folder_name = folder.string();
    const std::vector<std::string> before = test::tree_snapshot({m.home.home()});
    test::RecordingApp app(settings);
    EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), text);
    EXPECT_TRUE(m.cloned.empty());
    EXPECT_EQ(test::tree_snapshot({m.home.home()}), before) << "nothing written";
    EXPECT_EQ(lines(app).back(), "L error " + text);
    EXPECT_FALSE(installation::is_installing(app.handle()));
  }
}

TEST(Batch, AFileOfTheUsersAtAnActivationScriptsPathStopsTheRunBeforeAnythingIsWritten) {
  QuickMachine m;
  // One name for the POSIX shells and one for fish: either file alone is enough to stop the run.
  // The script is removed at the end of each round, so the second round meets the fish file by
  // itself.
  for (const std::string name : {"activate_tarvik_v1.sh", "activate_tarvik_v1.fish"}) {
    SCOPED_TRACE(name);
    const fs::path script = m.home / ".ombrix/tools" / name;
    test::write_file(script, "echo the user's own\n");
    // Taken after the user's file is in place, so the comparison covers that file's survival as
    // well as the absence of anything new.
    const std::vector<std::string> before = test::tree_snapshot({m.home.home()});
    test::RecordingApp app(m.settings({"v1"}));
    EXPECT_EQ(error_of([&] { start_installation(app.handle()); }),
              "Cannot write the activation script " + script.string() +
                  ": a file of that name is there that is no activation script rux wrote, and it is kept as it is; "
                  "move it away and run again");
    EXPECT_TRUE(m.cloned.empty());
    EXPECT_EQ(test::tree_snapshot({m.home.home()}), before) << "nothing written, the file kept as it is";
    fs::remove(script);
  }
}

// The registry is written after the versions are installed, so this failure comes late. The stream
// reaches "configure 90", then turns to the error, and "complete" must not be sent although the
// version itself worked.
TEST(Batch, ARegistryThatCannotBeWrittenFailsTheRun) {
  QuickMachine m;
  Settings settings = m.settings({"v1"});
  test::write_file(m.home / "a-file", "");
  // "a-file" is a regular file, so a folder below it cannot be made. The system answers ENOTDIR,
  // number 20 on Linux, which is the "os error 20" in the expected texts.
  settings.vesk_tarvik_json_path = (m.home / "a-file/registry").string();
  test::RecordingApp app(settings);
  EXPECT_EQ(error_of([&] { start_installation(app.handle()); }),
            "Failed to save IDE JSON file: Not a directory (os error 20)");
  EXPECT_FALSE(installation::is_installing(app.handle()));
  std::vector<std::string> got = workflow_lines(app);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 3, got.end()),
            (std::vector<std::string>{
                "P configure 90 Configuring environment... | Saving configuration... @-",
                "P error 0 Failed to save configuration | Not a directory (os error 20) @-",
                "L error Failed to save IDE JSON file: Not a directory (os error 20)",
            }));
  for (const auto& line : got) EXPECT_EQ(line.rfind("P complete", 0), std::string::npos) << line;
}

// A registry that is a link to a file of the user's stops the run before
// anything is installed, the user's file as it was.
TEST(Batch, ARegistryLinkedToAnotherFileStopsTheRunBeforeAnythingIsInstalled) {
  QuickMachine m;
  const test::UserFile notes(m.home / "notes.txt", "my notes\n", 0600);
  fs::create_directories(m.registry().parent_path());
  fs::create_symlink(notes.path(), m.registry());
  test::RecordingApp app(m.settings({"v1"}));
  const std::string refusal = m.registry().string() + " is a link to " + notes.path().string() +
                              ", which is not an installation registry (expected value at line 1 column 1): it is "
                              "left as it is";
  EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), "Failed to save IDE JSON file: " + refusal);
  EXPECT_TRUE(m.cloned.empty()) << "nothing is installed";
  EXPECT_TRUE(notes.unchanged()) << notes.now();
  EXPECT_FALSE(installation::is_installing(app.handle()));
  std::vector<std::string> got = workflow_lines(app);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(got.end() - 2, got.end()),
            (std::vector<std::string>{"P error 0 Failed to save configuration | " + refusal + " @-",
                                      "L error Failed to save IDE JSON file: " + refusal}));
}

// The shared is_installing flag is tested from two sides: while it is held, installing and
// repairing are both refused, and when its lock breaks during a run the work is still finished
// before the error is returned.
TEST(Batch, OneInstallationAtATimeAndALostFlagLockIsReported) {
  QuickMachine m;
  test::RecordingApp app(m.settings({"v1"}));
  {
    // Holds the flag for the length of this block, in place of a real run. The closing brace gives
    // it back, without which the installation further down would be refused as well.
    InstallationRun running(app.handle());
    EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), "An installation is already in progress");
    EXPECT_EQ(error_of([&] { fix_installation(app.handle(), "x"); }), "An installation is already in progress");
    // The refusal comes before the first event. An event here would disturb the progress the page
    // shows for the run that is really under way.
    EXPECT_TRUE(app.events().empty());
    EXPECT_TRUE(installation::is_installing(app.handle()));
  }
  // The flag's lock is lost while the version installs: the run still
  // installs and records it, and answers "Lock error".
  m.clone_failures.clear();
  // Replaces the machine's clone, so nothing is added to cloned from here on. Being called in the
  // middle of the installation, it is the place to see the flag set and then to break its lock at
  // a moment when the run still has most of its work ahead.
  testing::set_clone_function([&](const std::string& folder, const std::optional<std::string>&, const std::string&,
                                  const std::optional<std::string>&, bool, git::ProgressSender) {
    EXPECT_TRUE(installation::is_installing(app.handle()));
    poison(app.state().is_installing);
    test::write_file(fs::path(folder) / "tools/tools.json", R"({"tools": [], "version": 2})");
    return folder;
  });
  // The error is about the flag, not about the installation: the last line reports success and the
  // registry exists. A caller who gets "Lock error" can therefore have a version installed and
  // recorded.
  EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), "Lock error");
  EXPECT_EQ(lines(app).back(), "L success Batch installation completed successfully - 1 version(s) installed");
  EXPECT_TRUE(fs::exists(m.registry()));
}

// An installation of another process of the user's (a terminal's
// `rux install`, another window) holds the installation lock: the window's
// installation and repair are refused before anything is written, with the
// text that names that process; once it has ended the window installs.
TEST(Batch, AnotherProcesssInstallationStopsTheRunBeforeAnythingIsWritten) {
  QuickMachine m;
  // Another process has to hold the lock, since the refusal names the holder by its process
  // number. The assertion on the number rules out a holder that failed to start, in which case the
  // refusal below would be waited for in vain.
  test::LockHeldElsewhere holder;
  const pid_t other = holder.pid();
  ASSERT_GT(other, 0);
  // Taken while the lock is already held, so whatever the holder left in the home folder is part
  // of the starting state and is not counted against the window.
  const std::vector<std::string> before = test::tree_snapshot({m.home.home()});
  test::RecordingApp app(m.settings({"v1"}));
  const std::string refused =
      "Another installation of rux is running for this user (process " + std::to_string(other) + ": ";
  // The text is checked up to the process number and the colon; what follows describes the other
  // process and is not fixed here. The repair must then give the identical text.
  const std::string text = error_of([&] { start_installation(app.handle()); });
  EXPECT_EQ(text.rfind(refused, 0), 0u) << text;
  EXPECT_EQ(lines(app).back(), "L error " + text);
  // "x" is no known installation, yet the answer is about the lock and not about a missing ID. So
  // the lock is taken before the record is looked up.
  EXPECT_EQ(error_of([&] { fix_installation(app.handle(), "x"); }), text);
  EXPECT_TRUE(m.cloned.empty());
  EXPECT_FALSE(installation::is_installing(app.handle()));
  EXPECT_EQ(test::tree_snapshot({m.home.home()}), before) << "nothing written";
  // The refusals must leave nothing behind that blocks a later run: with the same app and settings
  // the installation now goes through. "<no error>" is what error_of gives when the call throws
  // nothing.
  holder.release();
  EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), "<no error>");
  EXPECT_EQ(m.cloned, std::vector<std::string>{"v1"});
}

// Calls the installation of one version directly, without the batch around it: no plan events, no
// band percentages, and the settings come in as an argument instead of from the app. The steps
// share one machine and build on each other, so their order matters.
TEST(OneVersion, CloneFailuresAndFoldersThatCannotBeUsed) {
  QuickMachine m;
  test::RecordingApp app;

  // The clone ends by an unexpected exception.
  m.clone_failures["v1"] = "panic";
  test::LogCapture logs;
  // The page gets a fixed sentence for an unexpected exception. Its real text, "out of luck", goes
  // to the log instead, which is why the log is captured as well.
  EXPECT_EQ(error_of([&] { install_single_version(app.handle(), "v1", m.settings({"v1"})); }),
            "Installation thread panicked: Any { .. }");
  EXPECT_EQ(lines(app).back(),
            "P error 0 Failed to download VESK-TARVIK v1 | Installation thread panicked: Any { .. } @v1");
  EXPECT_TRUE(logs.contains("The clone of v1 ended unexpectedly: out of luck", log::Level::Error));
  app.clear_events();

  // No base path, and an installation folder that cannot be made: nothing sent.
  Settings no_base = m.settings({"v1"});
  // Both failures come before the clone and before the first event, which the empty event list and
  // the single entry in cloned confirm. The second one meets a regular file where the installation
  // folder should be and gets the system's ENOTDIR text.
  no_base.path.reset();
  EXPECT_EQ(error_of([&] { install_single_version(app.handle(), "v1", no_base); }), "Base path not set");
  Settings blocked = m.settings({"v1"});
  test::write_file(m.home / "a-file", "");
  blocked.path = m.home / "a-file";
  EXPECT_EQ(error_of([&] { install_single_version(app.handle(), "v1", blocked); }), "Not a directory (os error 20)");
  EXPECT_TRUE(app.events().empty());
  EXPECT_EQ(m.cloned, std::vector<std::string>{"v1"});

  // An installation path that is a checkout itself is used as it is.
  Settings reuse = m.settings({"v1"});
  // The path itself holds tools/tools.json, which is enough for it to be taken as a checkout. The
  // clone of v1 is still set to "panic" at this point, so the call could not succeed if it tried
  // to clone.
  reuse.path = m.home / "checkout";
  reuse.version_name = "mine";
  test::write_file(m.home / "checkout/tools/tools.json", R"({"tools": [], "version": 2})");
  install_single_version(app.handle(), "v1", reuse);
  std::vector<std::string> got = lines(app);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0], "L info Using existing TARVIK directory: " + (m.home / "checkout").string());
  // The event is labelled "mine", from version_name, and not "v1" from the call. The 65 is where
  // the tools begin, with 0 tools from the empty list.
  EXPECT_EQ(got[1], "P tools 65 Starting tools installation... | Preparing to install 0 tools @mine");
  EXPECT_EQ(m.cloned, std::vector<std::string>{"v1"});
}

// --- repair -----------------------------------------------------------------------

TEST(Repair, AnUnknownIdIsReported) {
  QuickMachine m;
  test::RecordingApp app;
  EXPECT_EQ(error_of([&] { fix_installation(app.handle(), "nope"); }), "Installation with ID nope not found");
  // Compared in full: after the failed lookup the repair ends with one error event and one log
  // line, and sends no "complete".
  EXPECT_EQ(lines(app), (std::vector<std::string>{
                            "P checking 0 Checking installation... | Looking up installation ID: nope @-",
                            "L info Starting repair process for installation: nope",
                            "P error 0 Installation not found | Installation with ID nope not found @-",
                            "L error Installation with ID nope not found",
                        }));
  EXPECT_FALSE(installation::is_installing(app.handle()));
  test::expect_page_stream(app, "repair-unknown-id", {}, {{"rejected", "Installation with ID nope not found"}});
}

/// A version installed by a quick batch, for the repair tests.
TarvikInstallation install_quickly(QuickMachine& m, const std::string& version) {
  // This app is used for the one run and then dropped, so a test that makes its own app afterwards
  // starts with an empty event list.
  test::RecordingApp app(m.settings({version}));
  start_installation(app.handle());
  auto records = version_management::get_installed_versions();
  // Expects a machine without earlier installations, as more than one record would make record 0 a
  // different version. The check does not stop the function; at(0) then throws on an empty list
  // instead of reading past it.
  EXPECT_EQ(records.size(), 1u);
  return records.at(0);
}

// While the key of rux's marks is not used, the window's Repair and an
// installation over an installed version change nothing: the record, the
// checkout and the Python environment stay as they are (the environment not
// even moved aside and back), and the run fails with the key's text. Once the
// key is mended, both do their job.
TEST(Repair, WhileTheKeyOfTheMarksIsNotUsedNothingIsRepairedOrInstalledOver) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  // record.python names the interpreter inside the environment's bin folder, so two steps up lead
  // to the environment: .../venv/bin/python gives .../venv.
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  const fs::path key = m.home / ".local/share/rux/mark-key";
  ASSERT_TRUE(fs::is_regular_file(key));
  // Equal contents could also come from a folder rebuilt in the same way. The inode tells whether
  // the path still names the very same folder. lstat looks at the entry itself instead of
  // following a link.
  const auto inode = [](const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_ino;
  };
  const auto tree = test::tree_state(m.home / "inst");
  const auto venv_inode = inode(venv);
  const std::string registry = test::read_file(m.registry());
  // 0644 lets others read the key, which is enough for it not to be used. The same mode is quoted
  // in the expected text. fs::perms has the values of the POSIX mode bits, so the octal number can
  // be cast directly.
  fs::permissions(key, static_cast<fs::perms>(0644));
  const std::string text = "Not using " + key.string() +
                           " as the key of rux's marks: others may read or change it (mode 0644; it must be 0600). No "
                           "mark counts until this is mended";
  // The same two calls run twice, first while the key is refused and again once it is mended.
  // Since the inputs do not change, the key's mode is what makes the difference.
  const std::vector<std::pair<const char*, std::function<void(const gui::AppHandle&)>>> actions{
      {"repair", [&](const gui::AppHandle& app) { fix_installation(app, record.id); }},
      {"installation over it", [](const gui::AppHandle& app) { start_installation(app); }},
  };
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    test::RecordingApp app(m.settings({"v1"}));
    // action is a structured binding, which lambdas could not capture directly before C++20. The
    // init-capture gives the lambda an ordinary reference to it.
    const std::string failure = error_of([&, &action = action] { action(app.handle()); });
    EXPECT_EQ(failure.rfind(text, 0), 0u) << failure;
    EXPECT_EQ(lines(app).back(), "L error " + failure);
    EXPECT_EQ(test::tree_state(m.home / "inst"), tree);
    EXPECT_EQ(inode(venv), venv_inode);
    EXPECT_EQ(test::read_file(m.registry()), registry);
    // The one entry is the clone of install_quickly. Another would mean the run had begun to
    // download before it looked at the key.
    EXPECT_EQ(m.cloned, std::vector<std::string>{"v1"});
    EXPECT_FALSE(installation::is_installing(app.handle()));
  }
  fs::permissions(key, static_cast<fs::perms>(0600));
  for (const auto& [name, action] : actions) {
    SCOPED_TRACE(name);
    test::RecordingApp app(m.settings({"v1"}));
    EXPECT_EQ(error_of([&, &action = action] { action(app.handle()); }), "<no error>");
    EXPECT_TRUE(files::is_made(venv.parent_path(), venv, files::Made::environment));
  }
  // Installing v1 over itself replaces its record. After one repair and one installation there is
  // still a single entry, not two for the same version.
  EXPECT_EQ(version_management::get_installed_versions().size(), 1u);
}

// The failure is provoked in the Python step, late enough that the repair has already found the
// record and prepared its work. The record must equal the old one in every compared field and
// still be the selected one.
TEST(Repair, AFailedRepairPutsTheRecordAndTheSelectionBack) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  // A precondition: the first installation of a machine becomes the selected one. Without it, the
  // later check of the selection would prove nothing.
  ASSERT_EQ(TarvikConfig::from_file(m.registry()).tarvik_selected_id, record.id);
  // The Python environment cannot be made: the tool setup fails.
  test::write_executable(m.bin / "python3", "#!/bin/sh\nexit 1\n");
  test::write_executable(m.bin / "python", "#!/bin/sh\nexit 1\n");
  test::RecordingApp app;
  std::string failure = error_of([&] { fix_installation(app.handle(), record.id); });
  EXPECT_EQ(failure.rfind("Failed to repair installation: Failed to install Python environment: ", 0), 0u) << failure;
  TarvikConfig registry = TarvikConfig::from_file(m.registry());
  EXPECT_EQ(registry.tarvik_installed, std::vector<TarvikInstallation>{record});
  EXPECT_EQ(registry.tarvik_selected_id, record.id);
  EXPECT_FALSE(installation::is_installing(app.handle()));
  std::vector<std::string> got = lines(app);
  ASSERT_GE(got.size(), 2u);
  // The last two lines are the error event and the log line. The event has the reason alone after
  // "|", while the log repeats the thrown text with its "Failed to repair installation: " in
  // front.
  EXPECT_EQ(
      got[got.size() - 2].rfind("P error 0 VESK-TARVIK v1 repair failed | Failed to install Python environment: ", 0),
      0u)
      << got[got.size() - 2];
  EXPECT_EQ(got.back(), "L error " + failure);
  EXPECT_EQ(m.cloned, std::vector<std::string>{"v1"});  // the checkout is reused
}

// A python3 on the machine's PATH that makes an environment again, whose
// pip then fails.
void write_python_whose_pip_fails(const QuickMachine& m) {
  // The empty loop over "$@" leaves v at the last argument, the folder "-m venv" is asked to make.
  // Its bin/python then holds the text "new", so a test can tell it from the old interpreter by
  // content, while python3 is a copy of this script. Calls that mention pip end with 1 in the
  // second case, so the environment is made and its packages fail. "#!" must be the first two
  // bytes, hence no line break after the opening parenthesis.
  test::write_executable(m.bin / "python3", R"(#!/bin/sh
case "$1" in
  --version) echo "Python 3.11.2" ;;
  -m) if [ "$2" = venv ]; then for v in "$@"; do :; done; mkdir -p "$v/bin" && echo new > "$v/bin/python" && cp "$0" "$v/bin/python3"; fi ;;
esac
case "$*" in *pip*) exit 1 ;; esac
exit 0
)");
}

TEST(Repair, AFailedRepairPutsThePythonEnvironmentBack) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  // Planted after the installation, so neither the first build nor a rebuild would produce it.
  // Finding it afterwards means the old environment itself came back.
  test::write_file(venv / "lib/site-packages/wheel/__init__.py", "# wheel");
  const std::string interpreter = test::read_file(record.python);
  // The environment is made again, then its packages cannot be installed.
  write_python_whose_pip_fails(m);
  test::RecordingApp app;
  const std::string failure = error_of([&] { fix_installation(app.handle(), record.id); });
  EXPECT_EQ(failure.rfind("Failed to repair installation: Failed to install Python environment: ", 0), 0u) << failure;
  // The script that made the new environment wrote "new" into bin/python. The old content here
  // shows that the replacement was taken away again.
  EXPECT_EQ(test::read_file(record.python), interpreter);
  EXPECT_TRUE(fs::exists(venv / "lib/site-packages/wheel/__init__.py"));
  // Counts the entries of the folder that holds the environment. One means the environment alone:
  // neither the copy set aside nor a half-built one is left.
  EXPECT_EQ(std::distance(fs::directory_iterator(venv.parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";
  EXPECT_EQ(TarvikConfig::from_file(m.registry()).tarvik_installed, std::vector<TarvikInstallation>{record});
}

// An installation of a version that is installed keeps its environment
// aside: when the new one cannot be built, the old one comes back as it was.
TEST(OneVersion, AFailedInstallationOverAnInstalledVersionPutsItsEnvironmentBack) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  // The same proof as in the repair test above: a file no build would create, and the
  // interpreter's old content to compare with.
  test::write_file(venv / "lib/site-packages/wheel/__init__.py", "# wheel");
  const std::string interpreter = test::read_file(record.python);
  // The environment is made again, then its packages cannot be installed.
  write_python_whose_pip_fails(m);
  test::RecordingApp app(m.settings({"v1"}));
  const std::string failure = error_of([&] { start_installation(app.handle()); });
  // Searched for rather than expected at the start, because the batch puts its own words about the
  // failing version in front of the reason.
  EXPECT_NE(failure.find("Failed to install Python environment: "), std::string::npos) << failure;
  EXPECT_EQ(test::read_file(record.python), interpreter);
  EXPECT_TRUE(fs::exists(venv / "lib/site-packages/wheel/__init__.py"));
  EXPECT_EQ(std::distance(fs::directory_iterator(venv.parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";
  EXPECT_EQ(TarvikConfig::from_file(m.registry()).tarvik_installed, std::vector<TarvikInstallation>{record});
}

// A repair that finds a Python environment without its mark moves it aside,
// where it stays once the repair worked, and tells the page where it went and
// why (the line the command line prints) before the repair is complete.
TEST(Repair, AnEnvironmentWithoutItsMarkIsMovedAsideAndThePageIsTold) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  // A file of the user's inside the environment is the reason it may not be deleted. With the mark
  // taken away, rux cannot show that it made the folder, so the repair has to keep it.
  test::write_file(venv / "lib/mine.py", "the user's module");
  test::unmake(venv, files::Made::environment, test::Unmade::no_mark);
  test::RecordingApp app;
  fix_installation(app.handle(), record.id);
  // The first free number, as nothing was set aside here before. Unlike an environment with its
  // mark, this one remains after the repair.
  const fs::path aside = venv.parent_path() / "venv.rux-kept-1";
  EXPECT_EQ(test::read_file(aside / "lib/mine.py"), "the user's module");
  EXPECT_TRUE(files::is_made(venv.parent_path(), venv, files::Made::environment));
  const std::string line = "Moved the Python environment " + venv.string() + " aside to " + aside.string() +
                           ": it carries no mark of rux's (no .rux-made in it); the environment is built anew, and the "
                           "old one stays there: delete it yourself once you no longer need it";
  // The list is compared whole, so the notice must be sent once and carry nothing but its message.
  EXPECT_EQ(app.json_payloads("kept-notice"), (std::vector<Json>{Json{{"message", line}}}));
  // Told before the repair is complete.
  const std::vector<test::RecordedEvent> events = app.events();
  // Both positions start past the last event. If the notice is missing, its position stays there
  // and the comparison below fails, since no event can come after it.
  std::size_t notice = events.size(), complete = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].name == "kept-notice") notice = i;
    if (events[i].name == "installation-progress" && events[i].payload.find("\"complete\"") != std::string::npos)
      complete = i;
  }
  EXPECT_LT(notice, complete);
  // The record's ID is passed with a fixed text next to the home folder, because the recorded
  // stream names both and they belong to this run alone.
  test::expect_page_stream(app, "repair-moved-aside",
                           {{m.home.home().string(), "/home/user"}, {record.id, "v1-record"}}, {{"resolved", nullptr}});
}

// The environment a repair set aside while it worked is deleted before the
// page is told the repair is complete: a window closed once the summary shows
// leaves none of it half-deleted.
TEST(Repair, TheEnvironmentSetAsideIsGoneWhenTheRepairIsComplete) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  // A precondition of the whole test: an environment that carries its mark may be deleted after
  // the repair. Without the mark it would be kept aside, as in the test before, and the folder
  // would hold two entries at the end.
  ASSERT_TRUE(files::is_made(venv.parent_path(), venv, files::Made::environment));
  // The names of what lies next to the environment, itself included. They are sorted because a
  // directory is listed in no particular order, and the results are compared as lists.
  const auto beside = [&] {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(venv.parent_path())) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  };
  test::RecordingApp app;
  std::vector<std::vector<std::string>> at_complete;
  bool kept_while_working = false;
  // The callback looks at the disk while the repair is going on, at the moment an event is sent.
  // That is how the order of deleting and telling can be checked; after the call has returned,
  // both have happened and their order is lost.
  app.on_event([&](const test::RecordedEvent& event) {
    if (event.name != "installation-progress") return;
    if (event.payload.find("\"stage\":\"complete\"") != std::string::npos) {
      at_complete.push_back(beside());
    } else {
      // Joined with "|=" over the events, so it is enough that the folder was aside at one of
      // them. Early events come before the move and late ones may come after the deletion.
      for (const auto& name : beside()) kept_while_working |= name.find(".rux-kept-") != std::string::npos;
    }
  });
  fix_installation(app.handle(), record.id);
  EXPECT_TRUE(kept_while_working) << "the old environment waits aside while the repair works";
  // One inner list for one "complete" event, holding the environment's name alone. A second
  // "complete" or a leftover next to the environment would make the lists differ.
  EXPECT_EQ(at_complete, (std::vector<std::vector<std::string>>{{venv.filename()}}));
  EXPECT_EQ(beside(), std::vector<std::string>{venv.filename()});
}

// The repair must download into the folder the record names. Treating that path as a base folder
// for versions would put the checkout one level deeper, at .../vesk-tarvik/v1, and the record
// would no longer point to it.
TEST(Repair, AFrameworkFolderThatIsGoneIsMadeAgainInTheSameFolderKeepingIdPlaceAndSelection) {
  QuickMachine m;
  {
    test::RecordingApp batch(m.settings({"v1", "v2"}));
    start_installation(batch.handle());
  }
  const TarvikConfig before = TarvikConfig::from_file(m.registry());
  ASSERT_EQ(before.tarvik_installed.size(), 2u);
  const TarvikInstallation record = before.tarvik_installed[0];
  // The first version of a batch is the selected one. Repairing exactly that one shows that the
  // selection survives even when the selected record is written again.
  ASSERT_EQ(before.tarvik_selected_id, record.id);
  // Removes the checkout and nothing else; the record, the scripts and the environment stay. That
  // makes it a damaged installation rather than an unknown one.
  fs::remove_all(record.path);
  test::RecordingApp app;
  fix_installation(app.handle(), record.id);
  // The third call is the repair's. In the tests where the checkout still exists, cloned does not
  // grow.
  EXPECT_EQ(m.cloned, (std::vector<std::string>{"v1", "v2", "v1"})) << "downloaded again";
  EXPECT_TRUE(fs::exists(fs::path(record.path) / "tools/tools.json"));
  EXPECT_FALSE(fs::exists(fs::path(record.path) / "v1")) << "not inside the missing folder";
  const TarvikConfig after = TarvikConfig::from_file(m.registry());
  ASSERT_EQ(after.tarvik_installed.size(), 2u);
  EXPECT_EQ(after.tarvik_installed[0].id, record.id);
  EXPECT_EQ(after.tarvik_installed[0].path, record.path);
  EXPECT_EQ(after.tarvik_installed[0].name, record.name);
  // The neighbour is compared as a whole record, so a repair that rewrites other entries of the
  // registry would be noticed.
  EXPECT_EQ(after.tarvik_installed[1], before.tarvik_installed[1]);
  EXPECT_EQ(after.tarvik_selected_id, record.id);
}

TEST(Repair, ARecordThatCannotBeWrittenAgainIsAFailedRepairAndStaysAsItWas) {
  QuickMachine m;
  const TarvikInstallation record = install_quickly(m, "v1");
  // Without git on PATH the registry cannot be written.
  for (const char* program : {"sh", "bash", "mkdir", "cp"})
    fs::create_symlink(fs::path("/bin") / program, m.bin / program);
  // With this folder as the whole PATH, the runs find the programs linked above and what the
  // machine put there, but no git. The change is declared after the machine, so it is undone
  // before the machine's own PATH setting is.
  test::ScopedEnv no_git("PATH", m.bin.string());
  test::RecordingApp app;
  const std::string failure = error_of([&] { fix_installation(app.handle(), record.id); });
  // Writing the registry is the last step that can fail, after the environment has been built. The
  // run must still count as failed and leave the old record, because a version that is repaired
  // but not recorded is not what the user was promised.
  EXPECT_EQ(failure,
            "Failed to repair installation: Failed to save IDE JSON file: Failed to get git path: git not found: not "
            "installed or not in PATH");
  std::vector<std::string> got = lines(app);
  ASSERT_GE(got.size(), 2u);
  EXPECT_EQ(got[got.size() - 2],
            "P error 0 VESK-TARVIK v1 repair failed | Failed to get git path: git not found: not installed or not "
            "in PATH @v1");
  EXPECT_EQ(got.back(), "L error " + failure);
  for (const auto& line : got) EXPECT_EQ(line.rfind("P complete", 0), std::string::npos) << line;
  TarvikConfig registry = TarvikConfig::from_file(m.registry());
  EXPECT_EQ(registry.tarvik_installed, std::vector<TarvikInstallation>{record});
  EXPECT_EQ(registry.tarvik_selected_id, record.id);
  EXPECT_FALSE(installation::is_installing(app.handle()));
}

// Three records are needed to see that the place is kept: the one repaired is in the middle, so
// moving it to the front or to the end would both show. Another one is selected, so a repair that
// selects what it repaired would show too.
TEST(Repair, KeepsTheIdThePlaceAndTheSelectionAndUsesTheChosenPackageIndex) {
  QuickMachine m;
  const TarvikInstallation first = install_quickly(m, "v1");
  // Two more installations; the user selects the last one.
  Settings more = m.settings({"v2", "v3"});
  {
    test::RecordingApp batch(more);
    start_installation(batch.handle());
  }
  TarvikConfig registry = TarvikConfig::from_file(m.registry());
  ASSERT_EQ(registry.tarvik_installed.size(), 3u);
  // Copied before the selection is changed, as registry is read again from disk after the repair
  // and its old list would be lost.
  const std::vector<TarvikInstallation> before = registry.tarvik_installed;
  ASSERT_EQ(before[0].id, first.id);
  const std::string selected = before[2].id;
  registry.tarvik_selected_id = selected;
  registry.to_file(m.registry(), true, false);

  // The middle one is repaired in its checkout; its Python environment is
  // built from the package index the user chose in the window.
  test::write_executable(m.bin / "python3", R"(#!/bin/sh
echo "$*" >> "$HOME/python-calls"
case "$1" in
  --version) echo "Python 3.11.2" ;;
  -m) if [ "$2" = venv ]; then for v in "$@"; do :; done; mkdir -p "$v/bin" && cp "$0" "$v/bin/python" && cp "$0" "$v/bin/python3"; fi ;;
esac
exit 0
)");
  // Three addresses that differ in their last part, so the text found later can come from one
  // setting only. No path and no versions are set: the repair takes its place from the record, and
  // the files must not end up below the default folder.
  Settings chosen = Settings::defaults();
  chosen.tarvik_mirror = "http://127.0.0.1:9/chosen-git";
  chosen.mirror = "http://127.0.0.1:9/chosen-tools";
  chosen.pypi_mirror = "http://127.0.0.1:9/chosen-simple/";
  test::RecordingApp app(chosen);
  fix_installation(app.handle(), before[1].id);

  // The script above adds its arguments to this file on each call, and the environment's
  // interpreters are copies of it, so the pip calls made inside the environment are listed as
  // well.
  EXPECT_NE(test::read_file(m.home / "python-calls").find("http://127.0.0.1:9/chosen-simple/"), std::string::npos)
      << test::read_file(m.home / "python-calls");
  registry = TarvikConfig::from_file(m.registry());
  ASSERT_EQ(registry.tarvik_installed.size(), 3u);
  // The ID, name and path are compared for the three records in turn, by index, which checks their
  // order together with their content.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(registry.tarvik_installed[i].id, before[i].id) << i;
    EXPECT_EQ(registry.tarvik_installed[i].name, before[i].name) << i;
    EXPECT_EQ(registry.tarvik_installed[i].path, before[i].path) << i;
  }
  EXPECT_EQ(registry.tarvik_selected_id, selected);
  // The registry is in place before the run says it is complete.
  std::vector<std::string> got = lines(app);
  ASSERT_FALSE(got.empty());
  // The last line is the closing log line and the one before it the "complete" event. Nothing of
  // the work may be reported after them.
  EXPECT_EQ(got[got.size() - 2].rfind("P complete 100 ", 0), 0u) << got[got.size() - 2];
  // The shared settings are only read.
  EXPECT_EQ(get_settings_non_blocking(app.handle()).tarvik_mirror, chosen.tarvik_mirror);
}

// --- one-click setup ------------------------------------------------------------

TEST(SimpleSetup, PrerequisitesThatStopTheSetup) {
  struct Case {
    PrerequisitesOutcome outcome;
    std::optional<PrerequisitesFailure> failure;
  };
  const std::string unverified =
      "Unable to verify prerequisites: {}. You can skip this check if you are certain the required tools are "
      "installed.";
  // The rows are in order of precedence. A check that itself failed wins even with "git" listed as
  // missing, and gives its error text. The shell flag comes with its own message. A check that did
  // not verify and has no error says "unknown", again without naming "git". The list of names is
  // trusted in the fourth row alone, where the result is verified, and that is the one failure
  // whose flag is true. Verified with nothing missing is no failure.
  const std::vector<Case> cases = {
      {{{{"git"}, true, false}, "apt exploded"},
       PrerequisitesFailure{false, fmt::format(fmt::runtime(unverified), "apt exploded")}},
      {{{{}, false, true}, std::nullopt},
       PrerequisitesFailure{false, messages::lookup_message("gui.system_dependencies.shell_verification_failed")}},
      {{{{"git"}, false, false}, std::nullopt},
       PrerequisitesFailure{false, fmt::format(fmt::runtime(unverified), "unknown")}},
      {{{{"git", "cmake"}, true, false}, std::nullopt}, PrerequisitesFailure{true, "git, cmake"}},
      {{{{}, true, false}, std::nullopt}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(prerequisites_failure(c.outcome), c.failure);
}

/// The one-click setup's own events (before the batch's plan) and the rest.
std::vector<std::string> before_plan(const std::vector<std::string>& got) {
  // Works for batches of one or two versions, the sizes used here. If neither plan is found, the
  // position is the end and the whole list is returned, so a setup that did not reach the batch
  // shows up as a difference in the comparison.
  auto plan = std::find(got.begin(), got.end(), "plan -/2");
  if (plan == got.end()) plan = std::find(got.begin(), got.end(), "plan -/1");
  return std::vector<std::string>(got.begin(), plan);
}

// With the versions already chosen, the setup skips the steps at 25 and 30 that look one up, going
// from 20 straight to 35. Its own events end where the batch's plan begins.
TEST(SimpleSetup, ChosenVersionsAreInstalledWithTheFastestMirror) {
  QuickMachine m;
  m.prerequisites_except({});
  test::MakerWorld world;  // the Python check's network probe reaches it
  test::ScopedEndpoints probe(test::ScopedEndpoints::at_world(world));
  Settings settings = m.settings({"A", "B"});
  // Puts the default mirror back in place of the machine's address. The clone must then use the
  // address with the measured latency given below, which is what mirrors is checked for.
  settings.tarvik_mirror = Settings::defaults().tarvik_mirror;
  settings.tarvik_features = std::vector<std::string>{"x"};
  test::RecordingApp app(settings);
  set_tarvik_mirror_latency_entries(app.handle(), {{"http://127.0.0.1:9/fast", 3}});
  start_simple_setup(app.handle());
  EXPECT_EQ(before_plan(lines(app)), (std::vector<std::string>{
                                         "P checking 0 Starting setup... | - @-",
                                         "P prerequisites 10 Prerequisites verified | - @-",
                                         "P python 20 Python is ready | - @-",
                                         "L info IDE feature added",
                                         "P configure 35 IDE feature configured | - @-",
                                         "P download 35 Starting installation... | - @A",
                                     }));
  EXPECT_EQ(lines(app).back(), "L success Batch installation completed successfully - 2 version(s) installed");
  EXPECT_EQ(m.cloned, (std::vector<std::string>{"A", "B"}));
  // Both versions are cloned from the measured mirror, so the choice is made for the batch and not
  // for its first version alone.
  EXPECT_EQ(m.mirrors, (std::vector<std::string>{"http://127.0.0.1:9/fast", "http://127.0.0.1:9/fast"}));
  // Read from the app, not from the local copy: the setup writes the added feature into the shared
  // settings and keeps the "x" that was there.
  EXPECT_EQ(get_locked_settings(app.handle()).tarvik_features, (std::vector<std::string>{"x", "ide"}));
  EXPECT_FALSE(is_simple_installation(app.handle()));
  EXPECT_FALSE(installation::is_installing(app.handle()));
}

// The counterpart of the test before: without versions the setup asks the maker world for the
// releases, so its steps at 25 and 30 appear, and its last event carries no version. The clone is
// still the machine's own; the world answers the other requests.
TEST(SimpleSetup, TheNewestReleaseIsChosenWhenNoneIsSet) {
  QuickMachine m;
  m.prerequisites_except({});
  test::MakerWorld world({.framework = true});
  test::ScopedEndpoints at_world(test::ScopedEndpoints::at_world(world));
  Settings settings = m.settings({});
  // settings({}) sets an empty list, and this makes it absent, the state of a user who has chosen
  // nothing yet.
  settings.tarvik_versions.reset();
  // "ide" is there from the start. The events still say it was added, but the list must not hold
  // it twice, which the check of the settings below covers.
  settings.tarvik_features = std::vector<std::string>{"ide"};
  test::RecordingApp app(settings);
  start_simple_setup(app.handle());
  EXPECT_EQ(before_plan(lines(app)), (std::vector<std::string>{
                                         "P checking 0 Starting setup... | - @-",
                                         "P prerequisites 10 Prerequisites verified | - @-",
                                         "P python 20 Python is ready | - @-",
                                         "P configure 25 Fetching available versions... | - @-",
                                         "L info Selected VESK-TARVIK version: v5.4",
                                         "P configure 30 VESK-TARVIK v5.4 selected | - @v5.4",
                                         "L info IDE feature added",
                                         "P configure 35 IDE feature configured | - @-",
                                         "P download 35 Starting installation... | - @-",
                                     }));
  EXPECT_EQ(m.cloned, std::vector<std::string>{"v5.4"});
  Settings now = get_locked_settings(app.handle());
  // The chosen release is stored in the shared settings, so the page and the batch that follows
  // see the same version.
  EXPECT_EQ(now.tarvik_versions, std::vector<std::string>{"v5.4"});
  EXPECT_EQ(now.tarvik_features, std::vector<std::string>{"ide"});
  ASSERT_EQ(TarvikConfig::from_file(m.registry()).tarvik_installed.size(), 1u);

  EXPECT_FALSE(is_simple_installation(app.handle()));
}

// Two halves on one machine, in the order the setup checks: first packages are missing, then they
// are there and Python does not work. In both the setup has to end before it changes the settings
// or clones.
TEST(SimpleSetup, MissingPrerequisitesOrPythonStopTheSetupBeforeAnyChange) {
  QuickMachine m;
  m.prerequisites_except({"libffi-dev", "libssl-dev"});
  test::RecordingApp app(m.settings({"A"}));
  EXPECT_EQ(error_of([&] { start_simple_setup(app.handle()); }), "Some prerequisites are missing");
  // The whole stream, so no Python step follows a failed check. The missing names are joined with
  // a comma in the order they were given.
  EXPECT_EQ(lines(app), (std::vector<std::string>{
                            "P checking 0 Starting setup... | - @-",
                            "P error 0 Some prerequisites are missing | Please install: libffi-dev, libssl-dev @-",
                        }));
  EXPECT_FALSE(is_simple_installation(app.handle()));
  EXPECT_FALSE(installation::is_installing(app.handle()));

  m.prerequisites_except({});
  // Both names are replaced, because a working "python" further along the PATH could otherwise be
  // taken when "python3" fails.
  test::write_executable(m.bin / "python3", "#!/bin/sh\nexit 1\n");
  test::write_executable(m.bin / "python", "#!/bin/sh\nexit 1\n");
  app.clear_events();
  EXPECT_EQ(error_of([&] { start_simple_setup(app.handle()); }), "No compatible Python found");
  std::vector<std::string> got = lines(app);
  EXPECT_EQ(got.back(),
            "P error 0 No compatible Python found | Automatic installation of Python failed. Please install compatible "
            "Python manually. @-");
  // The IDE feature is added after the Python check. An absent list here shows that the setup
  // stopped before that step and left the settings as they were.
  EXPECT_EQ(get_locked_settings(app.handle()).tarvik_features, std::nullopt);
  EXPECT_TRUE(m.cloned.empty());
  EXPECT_FALSE(is_simple_installation(app.handle()));
}

// --- end to end -------------------------------------------------------------------

/// v5.4 of the maker world installed by the batch, then repaired in place.
TEST(InstallationEndToEnd, InstallsAVersionThenRepairsIt) {
  test::HermeticHome home;
  test::MakerWorld world({.framework = true, .python_index = true});
  test::QuietPip pip;
  // The machine's own ninja must not count as the installed tool.
  test::write_executable(home / "bin/ninja", "#!/bin/sh\nexit 1\n");
  test::ScopedEnv path("PATH", (home / "bin").string() + ":/usr/bin:/bin");
  test::ScopedEndpoints at_world(test::ScopedEndpoints::at_world(world));

  // No path is set, so the version goes to its default place, .ombrix/v5.4 in the test's home,
  // next to the tools folder.
  Settings settings = Settings::defaults();
  settings.tarvik_versions = std::vector<std::string>{"v5.4"};
  settings.tarvik_mirror = world.url("/git");
  settings.mirror = world.base_url();
  settings.pypi_mirror = world.url("/simple/");
  test::RecordingApp app(settings);
  start_installation(app.handle());
  EXPECT_FALSE(installation::is_installing(app.handle()));

  // One record, selected, naming the clone, its scripts and its environment.
  const fs::path version_folder = home / ".ombrix/v5.4";
  const fs::path checkout = version_folder / "vesk-tarvik";
  TarvikConfig registry = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  const TarvikInstallation record = registry.tarvik_installed[0];
  EXPECT_EQ(registry.tarvik_selected_id, record.id);
  EXPECT_EQ(record.name, "v5.4");
  EXPECT_EQ(record.path, checkout.string());
  // An empty "status --porcelain" means that git sees neither changed nor untracked files: what
  // the installation adds to the checkout does not disturb it.
  EXPECT_EQ(test::run_process({"git", "-C", checkout.string(), "status", "--porcelain"}).out, "");
  // The script is handed over as "$1"; the extra "sh" fills "$0". It is sourced, not run, because
  // variables set by a child process would be lost, and its own output is thrown away so that the
  // echo alone is compared.
  auto sourced = test::run_process(
      {"sh", "-c", ". \"$1\" >/dev/null 2>&1; echo \"$TARVIK_PATH\"", "sh", record.activation_script});
  EXPECT_EQ(sourced.out, checkout.string() + "\n") << sourced.err;
  EXPECT_TRUE(fs::exists(fs::path(record.activation_script).replace_extension(".fish")));
  // Imports the package with the environment's interpreter, which shows that pip really installed
  // it there. An interpreter that merely exists would not be enough.
  auto imported = test::run_process({record.python, "-c", "import tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;

  // The batch's own events around the version's work, in order.
  std::vector<std::string> got = workflow_lines(app);
  const std::vector<std::string> head = {
      "plan -/1",
      "P checking 0 Starting installation of 1 VESK-TARVIK version | Versions: v5.4 @-",
      "L info Starting batch installation of 1 version(s): v5.4",
      "plan 0/1",
      "P download 0 Starting VESK-TARVIK v5.4 installation | Version 1 of 1 - v5.4 @v5.4",
      "L info Starting installation of VESK-TARVIK version v5.4 (1/1)",
      "P download 0 Starting VESK-TARVIK v5.4 download... | Preparing download... @v5.4",
      "L info Cloning VESK-TARVIK v5.4 repository from " + world.url("/git"),
      "P extract 70 VESK-TARVIK v5.4 ready for tools installation | Location: " + checkout.string() + " @v5.4",
      "L success VESK-TARVIK v5.4 downloaded successfully: " + checkout.string(),
  };
  // Room for the head and for the six closing lines, so that the two do not overlap and neither
  // begin() + 10 nor size() - 6 leaves the vector. The lines between them are not compared here.
  ASSERT_GE(got.size(), head.size() + 6);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + static_cast<long>(head.size())), head);
  // The six closing lines are the same steps as in the quick batch: 90, 93, the saved log line,
  // 97, "complete" and the final log line.
  EXPECT_EQ(got[got.size() - 6], "P configure 90 Configuring environment... | Saving configuration... @-");
  EXPECT_EQ(got.back(), "L success Batch installation completed successfully - 1 version(s) installed");
  const std::vector<std::pair<std::string, std::string>> anywhere = {{home.home().string(), "/home/user"},
                                                                     {world.base_url(), "http://127.0.0.1:8080"}};
  test::expect_page_stream(app, "install-one-version", anywhere, {{"resolved", nullptr}});

  // The repair reuses the checkout (no git request), finds the tools
  // installed, builds the environment anew and records the version again.
  const fs::path marker = fs::path(record.python).parent_path().parent_path() / "marker";
  // An empty file no build would create. If it is gone after the repair, the environment was built
  // anew and not just updated in place.
  test::write_file(marker, "");
  // Forgets the installation's requests, so that the loop after the repair judges the repair
  // alone.
  world.clear_requests();
  app.clear_events();
  fix_installation(app.handle(), record.id);
  for (const auto& request : world.requests()) {
    EXPECT_EQ(request.path.find("/git/"), std::string::npos) << request.path;
    EXPECT_EQ(request.path.find("tarvik-tools/releases/download"), std::string::npos) << request.path;
  }
  EXPECT_FALSE(fs::exists(marker));
  imported = test::run_process({record.python, "-c", "import tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  registry = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  EXPECT_EQ(registry.tarvik_installed[0].id, record.id);
  EXPECT_EQ(registry.tarvik_installed[0].name, record.name);
  EXPECT_EQ(registry.tarvik_installed[0].path, record.path);
  EXPECT_FALSE(installation::is_installing(app.handle()));

  got = workflow_lines(app);
  const std::string registry_folder = (home / ".ombrix/tools").string();
  // The full stream of a repair that works, going 0, 10, 20, 30, 35, 90, 95 and 100. The jump from
  // 35 to 90 is the tool setup, whose lines are left out. Unlike the batch, the events from "Found
  // installation" on carry the version, as a repair concerns a single one.
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          "P checking 0 Checking installation... | Looking up installation ID: " + record.id + " @-",
          "L info Starting repair process for installation: " + record.id,
          "P checking 10 Found installation: VESK-TARVIK v5.4 | Path: " + checkout.string() + " @v5.4",
          "L info Found installation v5.4 at: " + checkout.string(),
          "P checking 20 Preparing repair configuration... | Setting up the repair... @v5.4",
          "P prerequisites 30 Repair configuration prepared | Ready to repair the installation @v5.4",
          "L success Repair configuration prepared successfully",
          "P download 35 Starting VESK-TARVIK v5.4 repair... | Beginning reinstallation... @v5.4",
          "L info Starting repair installation for VESK-TARVIK v5.4",
          "L info Using existing TARVIK directory: " + checkout.string(),
          "L success Successfully repaired VESK-TARVIK v5.4 installation",
          "P configure 90 Updating IDE configuration... | Saving installation information... @v5.4",
          "P configure 95 IDE configuration saved successfully | Configuration saved to: " + registry_folder + " @v5.4",
          "L success IDE JSON file updated at: " + registry_folder,
          "P complete 100 VESK-TARVIK v5.4 repair completed successfully! | Installation repaired at: " +
              checkout.string() + " @v5.4",
          "L success Repair process completed successfully for VESK-TARVIK v5.4",
      }));
  auto with_id = anywhere;
  with_id.emplace_back(record.id, "v5-4-record");
  test::expect_page_stream(app, "repair", with_id, {{"resolved", nullptr}});
}

/// A machine whose versions come from the loopback maker world: framework,
/// tools, Python index, a package manager that has every prerequisite.
struct WorldMachine {
  // home comes first because path is computed from it, and world before at_world, which is
  // initialized from it. Members are destroyed in reverse, so the addresses are put back before
  // the server goes away.
  test::HermeticHome home;
  test::MakerWorld world{{.framework = true, .python_index = true}};
  test::QuietPip pip;
  test::ScopedEnv path{"PATH", (home / "bin").string() + ":/usr/bin:/bin"};
  test::ScopedEndpoints at_world{test::ScopedEndpoints::at_world(world)};

  WorldMachine() {
    // The machine's own ninja must not count as the installed tool.
    test::write_executable(home / "bin/ninja", "#!/bin/sh\nexit 1\n");
    test::write_apt_with_prerequisites(home.home(), home / "bin");
    // The Python check's request to the download server gets a page.
    world.put_file("index.html", "<html></html>");
  }
  // No path is set, so versions, tools and registry share .ombrix in the test's home. Tests can
  // therefore compare that one folder to see everything a run did.
  Settings settings(const std::vector<std::string>& versions) const {
    Settings s = Settings::defaults();
    s.tarvik_versions = versions;
    s.tarvik_mirror = world.url("/git");
    s.mirror = world.base_url();
    s.pypi_mirror = world.url("/simple/");
    return s;
  }
  /// The texts of a recording that differ from machine to machine.
  std::vector<std::pair<std::string, std::string>> anywhere() const {
    return {{home.home().string(), "/home/user"}, {world.base_url(), "http://127.0.0.1:8080"}};
  }
  std::vector<TarvikInstallation> records() const {
    // Reads the file on each call. A record that must be compared across a run has to be copied
    // before it.
    return TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json").tarvik_installed;
  }
};

// A constraints file in the tools folder that rux did not place and that
// does not hold the maker's bytes stops the installation before the clone:
// the run makes nothing.
TEST(InstallationEndToEnd, AConstraintsFileOfTheUsersStopsTheInstallationBeforeTheClone) {
  WorldMachine m;
  const Settings settings = m.settings({"v5.4"});
  // Asks the program for the folder instead of spelling it out, so the user's file lies exactly
  // where the installation will look for its constraints file.
  const fs::path tools = get_version_paths(settings, "v5.4").tool_install_folder;
  const test::UserFile mine(tools / "vesktarvik.constraints.v5.4.txt", "my-own-pins==0.1\n", 0600);
  const auto before = test::tree_state(m.home / ".ombrix");
  test::RecordingApp app(settings);
  const std::string failure = error_of([&] { start_installation(app.handle()); });
  EXPECT_NE(failure.find(mine.path().string() + " is kept as it is: rux has no record of placing this constraints file there"),
            std::string::npos)
      << failure;
  // A failure in the Python step would mean that the clone and the tools had been made first. The
  // file has to be noticed before that.
  EXPECT_EQ(failure.find("Failed to install Python environment"), std::string::npos) << "nothing was installed";
  EXPECT_TRUE(mine.unchanged()) << mine.now();
  EXPECT_EQ(test::tree_state(m.home / ".ombrix"), before) << "no checkout, no tools, no environment";
  for (const auto& request : m.world.requests()) {
    EXPECT_EQ(request.path.find("/git/"), std::string::npos) << "no clone: " << request.path;
  }
  EXPECT_FALSE(installation::is_installing(app.handle()));
}

// The window's Repair of an installed version whose constraints file was
// replaced by one of the user's stops before the environment is touched.
TEST(InstallationEndToEnd, ARepairStopsAtAConstraintsFileOfTheUsersBeforeTheEnvironmentIsTouched) {
  WorldMachine m;
  test::RecordingApp app(m.settings({"v5.4"}));
  start_installation(app.handle());
  ASSERT_EQ(m.records().size(), 1u);
  const TarvikInstallation record = m.records().at(0);
  const fs::path venv = fs::path(record.python).parent_path().parent_path();
  const fs::path file =
      get_version_paths(m.settings({"v5.4"}), "v5.4").tool_install_folder / "vesktarvik.constraints.v5.4.txt";
  // Takes away the file that rux placed and puts one of the user's at the same path. rux may still
  // have a record of its own file, so the repair has to judge by the file that is there now.
  fs::remove(file);
  const test::UserFile mine(file, "my-own-pins==0.1\n", 0600);
  // The folder above the environment is compared, not just the environment, so something set aside
  // next to it would be seen as well.
  const auto environment = test::tree_state(venv.parent_path());
  // Moved aside and back, the environment would be marked anew: another mark file.
  auto mark_inode = [&] {
    struct stat info {};
    return ::lstat((venv / ".rux-made").c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto mark_before = mark_inode();
  app.clear_events();
  const std::string failure = error_of([&] { fix_installation(app.handle(), record.id); });
  EXPECT_NE(failure.find(file.string() + " is kept as it is: rux has no record of placing this constraints file there"),
            std::string::npos)
      << failure;
  EXPECT_TRUE(mine.unchanged()) << mine.now();
  EXPECT_EQ(test::tree_state(venv.parent_path()), environment) << "the environment is not touched";
  EXPECT_EQ(mark_inode(), mark_before) << "the environment was not moved";
  // The environment still works after the failed repair, so the user keeps a usable installation
  // while sorting out the file.
  EXPECT_EQ(test::run_process({record.python, "-c", "import tarvik_demo_tool"}).status, 0);
  EXPECT_EQ(m.records(), std::vector<TarvikInstallation>{record});
}

/// The tools events of one version, as "percentage message".
std::vector<std::string> tool_steps(const test::RecordingApp& app, const std::string& version) {
  std::vector<std::string> out;
  for (const auto& payload : app.json_payloads("installation-progress")) {
    // The version has to match as well, since a batch sends the events of several versions through
    // the same app. Events of other stages, such as "python", are skipped.
    if (payload["stage"] != "tools" || payload["version"] != version) continue;
    const std::string detail = payload["detail"].get<std::string>();
    const bool downloading = !detail.empty() && detail.back() == '%';
    // " - 100%" is seven characters, which is the 7 in the comparison. The final event of a
    // download is thus kept and the ones with a smaller percentage are dropped, leaving one
    // "Downloading" step for a tool however its bytes arrived.
    const bool downloaded = detail.size() >= 7 && detail.compare(detail.size() - 7, 7, " - 100%") == 0;
    if (downloading && !downloaded) continue;  // how far a download got depends on how its bytes arrive
    out.push_back(std::to_string(payload["percentage"].get<int>()) + " " + payload["message"].get<std::string>());
  }
  return out;
}

/// A first installation that fails after its clone leaves nothing it made,
/// and nothing is recorded. It fails at pip (which finds none of the
/// framework's packages), or at the activation scripts (their folder cannot
/// be made: a file of the user's is in the way), where the run has failed
/// though everything else of the version worked.
TEST(InstallationEndToEnd, AFirstInstallationThatFailsAfterTheCloneLeavesNothingItMade) {
  // A row names the failure and how to provoke it. The function may fill the optional endpoints,
  // which belong to the test's loop: they must stay in force during the run, longer than the call
  // of the function.
  struct Case {
    const char* name;
    /// Makes the version fail: its settings, the addresses in force.
    std::function<void(WorldMachine&, Settings&, std::optional<test::ScopedEndpoints>&)> fail;
    std::string text;  ///< in the run's failure
    /// A file of the user's in the tools folder before; without it nothing
    /// of rux's is there (no `~/.ombrix`), and the folders the run made
    /// above its places go too.
    bool users_notes = true;
  };
  // Cuts off both sources of Python packages: the download server, where the constraints file
  // would come from, and the package index. The git and tool addresses still lead to the world, so
  // the clone and the tools succeed first.
  const auto at_pip = [](WorldMachine& m, Settings& settings, std::optional<test::ScopedEndpoints>& endpoints) {
    Endpoints nowhere = test::ScopedEndpoints::at_world(m.world);
    nowhere.download_server_url = m.world.url("/no-such-server");
    endpoints.emplace(nowhere);
    settings.pypi_mirror = m.world.url("/no-such-index/");
  };
  const std::string pip_text = "Failed to install Python environment: failed to install requirements from file";
  const std::vector<Case> cases{
      {"pip", at_pip, pip_text},
      {"activation scripts",
       [](WorldMachine& m, Settings& settings, std::optional<test::ScopedEndpoints>&) {
         // "scripts" becomes a regular file and the scripts are wanted in "scripts/rux", a folder
         // that cannot be made below it. The path is set by the override, so the rest of the
         // version keeps its default places.
         test::write_file(m.home / "scripts", "the user's file\n");
         settings.activation_script_path_override = (m.home / "scripts/rux").string();
       },
       "Installation failed for version v5.4: Failed to create activation shell script"},
      {"pip, no ~/.ombrix before", at_pip, pip_text, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new machine for each case, since the tools or folders of one run would change what the
    // next one finds.
    WorldMachine m;
    // A constraints file from a missing server is tried as often as ever,
    // without the waits.
    test::NoDownloadRetryWaits no_retry_waits;
    Settings settings = m.settings({"v5.4"});
    std::optional<test::ScopedEndpoints> endpoints;
    c.fail(m, settings, endpoints);
    if (c.users_notes) test::write_file(m.home / ".ombrix/tools/notes.txt", "the user's notes\n");
    // Makes sure the case starts as it claims to. In the last row a .ombrix that already exists
    // would hide whether the run removes the folder it made.
    ASSERT_EQ(fs::exists(m.home / ".ombrix"), c.users_notes);
    // The key of rux's marks is made once for good, not for this installation.
    const std::vector<fs::path> key{*files::seal::key_folder()};
    // The snapshots leave out the key folder itself but not the folders above it. Making them
    // beforehand puts those into the first snapshot; otherwise they would look like something the
    // run left behind.
    fs::create_directories(key.front());
    const std::vector<std::string> before = test::tree_snapshot_without(m.home.home(), key);
    test::RecordingApp app(settings);
    const std::string error = error_of([&] { start_installation(app.handle()); });
    EXPECT_NE(error.find(c.text), std::string::npos) << error;
    EXPECT_EQ(test::tree_snapshot_without(m.home.home(), key), before)
        << "what the run made is gone, nothing is recorded, the user's files stay";
    const std::vector<std::string> got = lines(app);
    // Without this, a run that stopped before the clone would pass too, and taking away a finished
    // checkout would not have been tested.
    EXPECT_NE(std::find_if(
                  got.begin(), got.end(),
                  [](const std::string& line) { return line.rfind("L success VESK-TARVIK v5.4 downloaded", 0) == 0; }),
              got.end())
        << "the clone was in place";
    EXPECT_TRUE(std::none_of(got.begin(), got.end(), [](const std::string& line) {
      return line.rfind("P complete ", 0) == 0;
    })) << "no complete event";
    EXPECT_FALSE(installation::is_installing(app.handle()));
  }
}

// A batch whose second version fails after its clone and its tools (pip
// finds no release of the package its constraints file pins) keeps the
// first as it was when it completed: its checkout, scripts, environment,
// tools and constraints file, every byte, and its record; nothing of the
// failed one stays.
TEST(InstallationEndToEnd, AVersionThatFailsKeepsTheVersionsTheBatchCompletedBeforeIt) {
  WorldMachine m;
  // The constraints file of v5.3 now pins a release the index does not have, so pip fails for the
  // second version while v5.4, with its own file, installs normally.
  m.world.put_file("dl/vesk-tarvik/vesktarvik.constraints.v5.3.txt", "tarvik-demo-base==9.9.9\n");
  const fs::path ombrix = m.home / ".ombrix";
  test::RecordingApp app(m.settings({"v5.4", "v5.3"}));
  std::map<std::string, std::string> completed;
  // Takes the state of the folder at the moment the page is told that v5.4 is installed, before
  // v5.3 begins. After the run it would be too late, as v5.3 would already have been at work.
  app.on_event([&](const test::RecordedEvent& event) {
    if (event.name == "installation-progress" &&
        event.payload.find("VESK-TARVIK v5.4 installed successfully") != std::string::npos) {
      completed = test::tree_state(ombrix);
    }
  });
  const std::string failure = error_of([&] { start_installation(app.handle()); });
  EXPECT_EQ(failure.rfind("Installation failed for version v5.3: Failed to install Python environment: ", 0), 0u)
      << failure;
  ASSERT_FALSE(completed.empty()) << "v5.4 completed";
  // The keys are paths relative to the folder that was read. These two checks make sure that the
  // snapshot holds a checkout and a tool, so that comparing it means something.
  ASSERT_TRUE(completed.count("v5.4/vesk-tarvik/.git")) << "a real checkout";
  ASSERT_TRUE(completed.count("tools/ninja/1.11.1")) << "with its tools";

  const std::map<std::string, std::string> after = test::tree_state(ombrix);
  std::vector<std::string> changed;
  // Goes through what existed then and looks it up in the state now. Entries that are new are not
  // reported, as v5.3 may have added tools of its own. The names are collected so that a failure
  // lists what was changed.
  for (const auto& [entry, state] : completed) {
    const auto now = after.find(entry);
    if (now == after.end() || now->second != state) changed.push_back(entry);
  }
  EXPECT_EQ(changed, std::vector<std::string>{}) << "what v5.4 had when it completed stays, byte for byte";
  const std::vector<TarvikInstallation> records = m.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "v5.4");
  // The bytes being equal is not enough: the mark must also still count, as later runs decide by
  // it what rux may take away.
  EXPECT_TRUE(files::is_made(ombrix / "v5.4", records[0].path, files::Made::checkout));
  auto imported = test::run_process({records[0].python, "-c", "import tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  auto sourced = test::run_process(
      {"sh", "-c", ". \"$1\" >/dev/null 2>&1; echo \"$TARVIK_PATH\"", "sh", records[0].activation_script});
  EXPECT_EQ(sourced.out, records[0].path + "\n") << sourced.err;
  const std::vector<std::string> got = lines(app);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "L success VESK-TARVIK v5.3 downloaded successfully: " + (ombrix / "v5.3/vesk-tarvik").string()),
            got.end())
      << "v5.3 failed after its clone";
  // The link itself is looked at, so a dangling one would also count as left behind.
  EXPECT_FALSE(fs::exists(fs::symlink_status(ombrix / "v5.3"))) << "nothing of the failed checkout stays";
  EXPECT_FALSE(installation::is_installing(app.handle()));
}

// A run killed with kill -9 once its clone was complete and marked, before
// it recorded anything, left its checkout at the version's folder: the
// window's batch takes it away and installs the version anew.
TEST(InstallationEndToEnd, ABatchTakesAwayTheCheckoutAKilledRunLeft) {
  WorldMachine m;
  const Settings settings = m.settings({"v5.4"});
  const fs::path framework = get_version_paths(settings, "v5.4").tarvik_folder;
  // The helper runs the clone in a process of its own and kills it as soon as the mark is written;
  // signal 9 cannot be caught, so nothing of the process could tidy up. Both assertions check the
  // starting point: a checkout with its mark that no record names.
  ASSERT_EQ(test::clone_killed_once_marked(framework, m.world.url("/git")), "killed by signal 9");
  ASSERT_TRUE(files::is_made(framework.parent_path(), framework, files::Made::checkout));
  test::LogCapture logs;
  test::RecordingApp app(settings);
  EXPECT_EQ(error_of([&] { start_installation(app.handle()); }), "<no error>");
  // The two reasons in this line are both needed for removal. A checkout without the mark could be
  // the user's, and one named by a record belongs to an installation.
  EXPECT_TRUE(logs.contains("Took away \"" + framework.string() +
                                "\": an earlier installation of v5.4 that did not end left it (it carries rux's mark "
                                "and no record names it); installing it anew",
                            log::Level::Info));
  const std::vector<TarvikInstallation> records = m.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].path, framework.string());
  EXPECT_TRUE(files::is_made(framework.parent_path(), framework, files::Made::checkout));
  EXPECT_EQ(test::run_process({records[0].python, "-c", "import tarvik_demo_tool"}).status, 0);
}

/// Two versions of the maker world in one batch, each with its own tools:
/// the second finds the tools it shares with the first installed.
TEST(InstallationEndToEnd, InstallsTwoVersionsWithTheirToolsInOneBatch) {
  WorldMachine m;
  test::RecordingApp app(m.settings({"v5.4", "v5.3"}));
  start_installation(app.handle());
  EXPECT_FALSE(installation::is_installing(app.handle()));
  const std::vector<TarvikInstallation> records = m.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].name, "v5.4");
  EXPECT_EQ(records[1].name, "v5.3");
  for (const auto& record : records) {
    auto imported = test::run_process({record.python, "-c", "import tarvik_demo_base"});
    EXPECT_EQ(imported.status, 0) << record.name << ": " << imported.err;
  }
  // The two versions want different releases of the compiler, which lie next to each other below
  // the same tool folder. Installing the second must not replace the first.
  EXPECT_TRUE(fs::exists(m.home / ".ombrix/tools/vesk-elf-gcc/12.2.0"));
  EXPECT_TRUE(fs::exists(m.home / ".ombrix/tools/vesk-elf-gcc/13.2.0"));

  // Each tool step at its own percentage in the tools band of its version.
  auto steps_of_tool = [](int start, int end, const std::string& tool) {
    // For ninja, with start 65 and end 71, this gives 65 Preparing, 71 Downloading, 66 Verifying,
    // 67 Extracting and 71 Installed. The percentage really goes back after the download:
    // tool_steps keeps the download's last event, which stands at the end of the tool's share, and
    // the next steps count from its start again.
    return std::vector<std::string>{
        fmt::format("{} Preparing: {}", start, tool),     fmt::format("{} Downloading: {}", end, tool),
        fmt::format("{} Verifying: {}", start + 1, tool), fmt::format("{} Extracting: {}", start + 2, tool),
        fmt::format("{} Installed: {}", end, tool),
    };
  };
  std::vector<std::string> first = {"65 Starting tools installation..."};
  // Four tools share the points from 65 to 89, which makes (89 - 65) / 4 = 6 for each. The starts
  // are thus 65, 71, 77 and 83, and the end of one tool is the start of the next.
  for (const auto& part : {steps_of_tool(65, 71, "ninja linux 1.11.1"), steps_of_tool(71, 77, "openocd vesk linux"),
                           steps_of_tool(77, 83, "vesk elf gcc"), steps_of_tool(83, 89, "vesk rom elfs")}) {
    first.insert(first.end(), part.begin(), part.end());
  }
  first.push_back("89 All tools downloaded");
  EXPECT_EQ(tool_steps(app, "v5.4"), first);
  const std::vector<std::string> second = tool_steps(app, "v5.3");
  // The second version is compared more loosely than the first: its frame from 65 to 89 and the
  // compiler it has to fetch itself. Which of its other steps appear depends on what the first
  // version had already installed.
  ASSERT_GE(second.size(), 2u);
  EXPECT_EQ(second.front(), "65 Starting tools installation...");
  EXPECT_EQ(second.back(), "89 All tools downloaded");
  EXPECT_NE(std::find(second.begin(), second.end(), "65 Preparing: vesk elf gcc"), second.end());

  const std::vector<std::string> got = workflow_lines(app);
  EXPECT_NE(std::find(got.begin(), got.end(),
                      "P configure 45 VESK-TARVIK v5.4 installed successfully | Completed 1 of 2 versions, "
                      "continuing... @v5.4"),
            got.end());
  EXPECT_EQ(got.back(), "L success Batch installation completed successfully - 2 version(s) installed");
  test::expect_page_stream(app, "install-two-versions-with-tools", m.anywhere(), {{"resolved", nullptr}});
}

/// The one-click setup as the window starts it (its one version set first):
/// its own checks and steps, then the batch installation of that version.
TEST(InstallationEndToEnd, OneClickSetupOfTheVersionThePageSets) {
  WorldMachine m;
  test::RecordingApp app(m.settings({"v5.4"}));
  // The recorded lines are printed if the setup throws, because the error text alone would not
  // tell which step it had reached.
  ASSERT_NO_THROW(start_simple_setup(app.handle())) << ::testing::PrintToString(lines(app));
  EXPECT_FALSE(installation::is_installing(app.handle()));
  EXPECT_FALSE(is_simple_installation(app.handle()));
  const std::vector<TarvikInstallation> records = m.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].name, "v5.4");
  auto imported = test::run_process({records[0].python, "-c", "import tarvik_demo_tool"});
  EXPECT_EQ(imported.status, 0) << imported.err;
  const std::vector<std::string> got = lines(app);
  // The version comes from the page, so there is no step at 25 or 30, and the last event of the
  // setup already names v5.4. With no features set beforehand, the setup adds the IDE feature
  // itself.
  EXPECT_EQ(before_plan(got), (std::vector<std::string>{
                                  "P checking 0 Starting setup... | - @-",
                                  "P prerequisites 10 Prerequisites verified | - @-",
                                  "P python 20 Python is ready | - @-",
                                  "L info IDE feature added",
                                  "P configure 35 IDE feature configured | - @-",
                                  "P download 35 Starting installation... | - @v5.4",
                              }));
  EXPECT_EQ(got.back(), "L success Batch installation completed successfully - 1 version(s) installed");
  test::expect_page_stream(app, "simple-setup", m.anywhere(), {{"resolved", nullptr}});
}

}  // namespace
}  // namespace rux::gui::commands::installation
