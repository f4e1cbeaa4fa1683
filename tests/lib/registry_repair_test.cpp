// Keeping an installation's registry place and its activation scripts
// across a repair that fails or succeeds.

#include "lib/registry_repair.hpp"

#include <gtest/gtest.h>

#include "lib/version_manager.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using namespace version_manager;
using test::read_file;
using test::write_file;

class RegistryRepair : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tools_);
    for (const char* name : {"v1", "v2"}) {
      const fs::path framework = home_ / ".ombrix" / name / "vesk-tarvik";
      write_file(framework / "tools/tools.json", R"({"version": 2, "tools": []})");
      const fs::path script = tools_ / (std::string("activate_tarvik_") + name + ".sh");
      write_file(script, std::string("export MARK=") + name + "\n");
      write_file(tools_ / (std::string("activate_tarvik_") + name + ".fish"), std::string("set -gx MARK ") + name);
      records_.push_back({script.string(), std::string("id-") + name, tools_.string(), name, framework.string(), "py"});
    }
    // The repaired version's fish script is a link, its sh script private.
    fs::remove(tools_ / "activate_tarvik_v2.fish");
    write_file(home_ / "elsewhere.fish", "set -gx MARK linked");
    fs::create_symlink(home_ / "elsewhere.fish", tools_ / "activate_tarvik_v2.fish");
    fs::permissions(tools_ / "activate_tarvik_v2.sh", fs::perms(0700));
    TarvikConfig config;
    config.tarvik_installed = records_;
    config.tarvik_selected_id = "id-v2";
    config.to_file(get_default_config_path(), true, false);
  }

  /// Every file the repair of v2 may touch, as bytes (a link as "-> target").
  std::map<std::string, std::string> disk() const {
    std::map<std::string, std::string> out;
    out["registry"] = read_file(get_default_config_path());
    for (const auto& entry : fs::directory_iterator(tools_)) {
      if (entry.path().filename() == "rux_tarvik.json" || entry.path().filename() == "rux_tarvik.json.lock") continue;
      out[entry.path().filename().string()] =
          fs::is_symlink(entry.symlink_status())
              ? "-> " + fs::read_symlink(entry.path()).string()
              : read_file(entry.path()) + " mode " + std::to_string(static_cast<int>(entry.status().permissions()));
    }
    return out;
  }

  test::HermeticHome home_;
  fs::path tools_ = home_ / ".ombrix/tools";
  std::vector<TarvikInstallation> records_;
};

TEST_F(RegistryRepair, AFailedRepairLeavesTheRegistryAndTheScriptsAsTheyWere) {
  const auto before_disk = disk();
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  ASSERT_FALSE(fs::exists(fs::symlink_status(tools_ / "activate_tarvik_v2.sh"))) << "the preparation removes them";
  ASSERT_FALSE(fs::exists(fs::symlink_status(tools_ / "activate_tarvik_v2.fish")));
  // The repair got as far as writing a new sh script before it failed.
  write_file(tools_ / "activate_tarvik_v2.sh", "half-written");
  keep_registry_place(before, records_[1].path, false);
  EXPECT_EQ(disk(), before_disk);
  EXPECT_EQ(read_file(home_ / "elsewhere.fish"), "set -gx MARK linked") << "a link's target is never written";
}

TEST_F(RegistryRepair, ASuccessfulRepairKeepsTheScriptsItWrote) {
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  write_file(tools_ / "activate_tarvik_v2.sh", "export MARK=repaired\n");
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_installed.push_back(
      {records_[1].activation_script, "id-new", tools_.string(), "v2", records_[1].path, "py"});
  config.to_file(get_default_config_path(), true, false);
  keep_registry_place(before, records_[1].path, true);
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), "export MARK=repaired\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools_ / "activate_tarvik_v2.fish")));
  EXPECT_EQ(list_installed_versions().at(1).id, "id-v2") << "the new record takes the old one's place and id";
}

TEST_F(RegistryRepair, AFailedRepairLeavesAFolderRecordedAgainMeanwhileAlone) {
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  // Another run installed into the folder meanwhile, with scripts of its own.
  write_file(tools_ / "activate_tarvik_v2.sh", "export MARK=other-run\n");
  TarvikConfig config = get_vesk_ide_config();
  config.tarvik_installed.push_back(
      {records_[1].activation_script, "id-other", tools_.string(), "v2", records_[1].path, "py"});
  config.to_file(get_default_config_path(), true, false);
  const std::string registry = read_file(get_default_config_path());
  keep_registry_place(before, records_[1].path, false);
  EXPECT_EQ(read_file(tools_ / "activate_tarvik_v2.sh"), "export MARK=other-run\n");
  EXPECT_EQ(read_file(get_default_config_path()), registry);
}

TEST_F(RegistryRepair, TheOtherInstallationsScriptsAreNeverTouched) {
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[1].path);
  fs::remove(tools_ / "activate_tarvik_v1.fish");  // removed by the user meanwhile
  keep_registry_place(before, records_[1].path, false);
  EXPECT_FALSE(fs::exists(tools_ / "activate_tarvik_v1.fish"));
  EXPECT_TRUE(fs::exists(tools_ / "activate_tarvik_v2.sh"));
}

// A renamed record's scripts are those of its old name: a failed repair
// puts both back, the fish one included.
TEST_F(RegistryRepair, AFailedRepairOfARenamedRecordPutsBothOldScriptsBack) {
  rename_tarvik_version("v1", "mine");
  const auto before_disk = disk();
  const RegistrySnapshot before = snapshot_registry();
  prepare_settings_for_fix_tarvik_installation(records_[0].path);
  ASSERT_FALSE(fs::exists(tools_ / "activate_tarvik_v1.fish")) << "the preparation removes it";
  keep_registry_place(before, records_[0].path, false);
  EXPECT_EQ(disk(), before_disk);
}

}  // namespace
}  // namespace rux
