// The fix command with a wizard that succeeds or fails, in-process.

#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/framework/tarvik_directory.hpp"
#include "lib/registry/version_manager.hpp"
#include "lib/framework/version_paths.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

// Stands in for the front end that does the repair. It keeps the settings it is handed, then
// returns, which counts as a successful repair, or throws the given message. An empty `received`
// means that `run_wizard` was never called.
class RecordingWizard : public cli::Frontends {
 public:
  explicit RecordingWizard(std::optional<std::string> failure) : failure_(std::move(failure)) {}
  bool has_wizard() const override { return true; }
  void run_wizard(Settings settings) override {
    received = std::move(settings);
    if (failure_) throw Error(*failure_);
  }
  std::optional<Settings> received;

 private:
  std::optional<std::string> failure_;
};

// Each test starts from a home of its own with a valid framework folder and three records. The
// first and third record point at that folder and the second one elsewhere, so a test can tell the
// records a repair concerns from the one it must leave alone.
class FixCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    framework_ = (home_ / "fw").string();
    write_file(home_ / "fw/tools/tools.json", R"({"version": 2, "tools": []})");
    ASSERT_TRUE(is_valid_tarvik_directory(framework_));
    TarvikConfig config;
    config.tarvik_installed = {
        {(home_ / "a.sh").string(), "id-a", "", "first", framework_, ""},
        {(home_ / "b.sh").string(), "id-b", "", "other", (home_ / "elsewhere").string(), ""},
        {(home_ / "c.sh").string(), "id-c", "", "second", framework_, ""},
    };
    config.to_file(version_manager::get_default_config_path(), true, false);
  }
  // Reads the registry afresh on each call and keeps its order, so comparing the result checks the
  // places of the records as well as their presence.
  std::vector<std::string> ids() {
    std::vector<std::string> out;
    for (const auto& r : version_manager::list_installed_versions()) out.push_back(r.id);
    return out;
  }

  HermeticHome home_;
  std::string framework_;
};

TEST_F(FixCommand, TheRepairSettingsCarryTheLastRemovedName) {
  RecordingWizard wizard(std::nullopt);
  cli::commands::fix(framework_, wizard);
  ASSERT_TRUE(wizard.received);
  EXPECT_EQ(wizard.received->path, std::filesystem::path(framework_));
  // Two records have this folder as their path, "first" and "second"; the later one gives the
  // name. "other" belongs to a different folder and plays no part.
  EXPECT_EQ(wizard.received->version_name, "second");
  EXPECT_EQ(wizard.received->non_interactive, true);
  EXPECT_EQ(wizard.received->install_all_prerequisites, true);
  EXPECT_FALSE(wizard.received->config_file_save_path);
  EXPECT_EQ(ids(), (std::vector<std::string>{"id-a", "id-b", "id-c"}))
      << "the records stay until the repair records the installation anew";
  EXPECT_TRUE(std::filesystem::exists(framework_)) << "the folder stays for the repair";
}

TEST_F(FixCommand, TheWayPastThePrerequisitesCheckReachesTheRepair) {
  // The three passes expect false, true and false: a choice that was not given counts as not
  // skipping the check.
  for (const std::optional<bool> skip :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
    // Writes the registry and the folder again, so that every pass starts from the same three
    // records.
    SetUp();
    RecordingWizard wizard(std::nullopt);
    cli::commands::fix(framework_, wizard, skip);
    ASSERT_TRUE(wizard.received);
    EXPECT_EQ(wizard.received->skip_prerequisites_check, skip.value_or(false));
  }
}

TEST_F(FixCommand, AFailedRepairKeepsTheInstallationListed) {
  RecordingWizard wizard(std::string("download failed"));
  try {
    cli::commands::fix(framework_, wizard);
    FAIL() << "the wizard's error ends the command";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "download failed");
  }
  EXPECT_EQ(ids(), (std::vector<std::string>{"id-a", "id-b", "id-c"})) << "each in its place";
}

TEST_F(FixCommand, ARepairedInstallationKeepsItsPlaceItsIdAndTheSelection) {
  // The selection is put on the record the repair does not concern, so that any change to it comes
  // from the command.
  TarvikConfig selected = TarvikConfig::from_file(version_manager::get_default_config_path());
  selected.tarvik_selected_id = "id-b";
  selected.to_file(version_manager::get_default_config_path(), true, false);
  // The repair records the installation anew, at the end and selected, as an installation does.
  class RecordingRepair : public cli::Frontends {
   public:
    bool has_wizard() const override { return true; }
    void run_wizard(Settings settings) override {
      TarvikConfig config;
      config.tarvik_installed = {{"new.sh", "id-new", "tools", "second", settings.path->string(), "py"}};
      config.tarvik_selected_id = "id-new";
      config.to_file(version_manager::get_default_config_path(), true, true);
    }
  } wizard;
  cli::commands::fix(framework_, wizard);
  const auto records = version_manager::list_installed_versions();
  // Three records and a new one end as two: `id-a` and `id-c` shared the repaired folder and give
  // way to the single new record, while `id-b` stays.
  ASSERT_EQ(records.size(), 2u);
  // Everything but the id comes from the record the repair wrote; `id-new` is replaced by `id-a`,
  // so whatever refers to the old id still finds the installation.
  EXPECT_EQ(records[0], (TarvikInstallation{"new.sh", "id-a", "tools", "second", framework_, "py"}))
      << "the new record in the first dropped one's place, with its id";
  EXPECT_EQ(records[1].id, "id-b");
  // The repair had selected `id-new`; the command brings the earlier selection back.
  EXPECT_EQ(version_manager::get_vesk_ide_config().tarvik_selected_id, "id-b");
}

TEST_F(FixCommand, TheRecordsAndScriptsAreThereWhileTheRepairRuns) {
  // What a kill at any moment of the repair finds: the old records and scripts.
  write_file(home_ / "c.sh", "export MARK=second\n");
  const std::string registry = read_file(version_manager::get_default_config_path());
  // Looks at the files from inside the repair, the only moment that matters here, and keeps what
  // it saw in members for the checks afterwards. The throw comes last, once both files are read.
  class Looking : public cli::Frontends {
   public:
    explicit Looking(HermeticHome& home) : home_(home) {}
    bool has_wizard() const override { return true; }
    void run_wizard(Settings) override {
      registry = read_file(version_manager::get_default_config_path());
      script = read_file(home_ / "c.sh");
      throw Error("killed");
    }
    std::string registry, script;

   private:
    HermeticHome& home_;
  } wizard(home_);
  EXPECT_THROW(cli::commands::fix(framework_, wizard), Error);
  EXPECT_EQ(wizard.registry, registry);
  EXPECT_EQ(wizard.script, "export MARK=second\n");
}

TEST_F(FixCommand, AFailedRepairPutsThePythonEnvironmentBack) {
  namespace fs = std::filesystem;
  // The folder is named after "second", the version name the command hands to the repair; the
  // wizard below checks that the settings really lead to this path.
  const fs::path venv = home_ / ".ombrix/tools/python/second/venv";
  write_file(venv / "bin/python", "the interpreter");
  write_file(venv / "lib/python3/site-packages/wheel/__init__.py", "# wheel");
  // Marks the environment as one the program made. Going up twice from `second/venv` gives
  // `.ombrix/tools/python`, the root passed along with it.
  files::mark_made(venv.parent_path().parent_path(), venv, files::Made::environment);
  // Plays an installation that replaces the environment and then fails or succeeds, depending on
  // `fail`, so one object serves both halves of the test.
  class Rebuilding : public cli::Frontends {
   public:
    explicit Rebuilding(fs::path venv) : venv_(std::move(venv)) {}
    bool has_wizard() const override { return true; }
    void run_wizard(Settings settings) override {
      // As the installation does: the environment is removed, made again, and pip fails.
      EXPECT_EQ(get_version_paths(settings, "latest").python_venv_folder, venv_);
      fs::remove_all(venv_);
      write_file(venv_ / "bin/python", "made again, without packages");
      files::mark_made(venv_.parent_path().parent_path(), venv_, files::Made::environment);
      if (fail) throw Error("failed to install requirements from file \"requirements.core.txt\": index gone");
    }
    bool fail = true;

   private:
    fs::path venv_;
  } wizard(venv);
  EXPECT_THROW(cli::commands::fix(framework_, wizard), Error);
  // The rebuilt environment has other text in `bin/python` and no `wheel` package, so these two
  // checks tell the old one from the new one.
  EXPECT_EQ(read_file(venv / "bin/python"), "the interpreter");
  EXPECT_TRUE(fs::exists(venv / "lib/python3/site-packages/wheel/__init__.py"));
  // Counts the entries of the `second` folder: 1 is `venv` alone, and a copy of the old
  // environment left there would make it 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(venv.parent_path()), fs::directory_iterator()), 1)
      << "nothing left beside it";

  // The second run starts from the environment just put back. This time the repair succeeds, so
  // the rebuilt one stays and the old one must be gone.
  wizard.fail = false;
  cli::commands::fix(framework_, wizard);
  EXPECT_EQ(read_file(venv / "bin/python"), "made again, without packages");
  EXPECT_EQ(std::distance(fs::directory_iterator(venv.parent_path()), fs::directory_iterator()), 1);
}

// A path given on the command line is repaired only when it is a framework
// folder: the recorded folder of an installation that is gone is refused,
// and its record, place and selection stay (the menu repairs it).
TEST_F(FixCommand, ARecordedFolderThatIsGoneGivenAsThePathIsRefusedAndItsRecordKept) {
  namespace fs = std::filesystem;
  // This folder is never created; only the record below mentions it.
  const fs::path gone = home_ / ".ombrix/v5.4/vesk-tarvik";
  TarvikConfig config = TarvikConfig::from_file(version_manager::get_default_config_path());
  // Goes in as the second of four records, between `id-a` and `id-b`, so that a move to either end
  // would show.
  config.tarvik_installed.insert(config.tarvik_installed.begin() + 1,
                                 {(home_ / ".ombrix/tools/activate_tarvik_v5.4.sh").string(), "id-v54",
                                  (home_ / ".ombrix/tools").string(), "v5.4", gone.string(), "py"});
  config.tarvik_selected_id = "id-v54";
  config.to_file(version_manager::get_default_config_path(), true, false);
  const std::string before = read_file(version_manager::get_default_config_path());
  RecordingWizard wizard(std::nullopt);
  EXPECT_EQ(error_of([&] { cli::commands::fix(gone.string(), wizard); }), "Invalid TARVIK directory: " + gone.string());
  EXPECT_FALSE(wizard.received) << "nothing is repaired";
  // Comparing the whole text covers the record, its place and the selection at once.
  EXPECT_EQ(read_file(version_manager::get_default_config_path()), before);
  EXPECT_FALSE(fs::exists(gone));
}

}  // namespace
}  // namespace rux::test
