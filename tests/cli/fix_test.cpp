// The fix command with a wizard that succeeds or fails, in-process.

#include <gtest/gtest.h>

#include "cli/commands.hpp"
#include "lib/tarvik_directory.hpp"
#include "lib/tarvik_config.hpp"
#include "lib/version_manager.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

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
  EXPECT_EQ(wizard.received->version_name, "second");
  EXPECT_EQ(wizard.received->non_interactive, true);
  EXPECT_EQ(wizard.received->install_all_prerequisites, true);
  EXPECT_FALSE(wizard.received->config_file_save_path);
  EXPECT_EQ(ids(), std::vector<std::string>{"id-b"});
  EXPECT_TRUE(std::filesystem::exists(framework_)) << "the folder stays for the repair";
}

TEST_F(FixCommand, TheWayPastThePrerequisitesCheckReachesTheRepair) {
  for (const std::optional<bool> skip :
       {std::optional<bool>(), std::optional<bool>(true), std::optional<bool>(false)}) {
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
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], (TarvikInstallation{"new.sh", "id-a", "tools", "second", framework_, "py"}))
      << "the new record in the first dropped one's place, with its id";
  EXPECT_EQ(records[1].id, "id-b");
  EXPECT_EQ(version_manager::get_vesk_ide_config().tarvik_selected_id, "id-b");
}

}  // namespace
}  // namespace rux::test
