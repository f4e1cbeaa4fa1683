/*
 * Checks how settings become records in the JSON registry, and what stays on disk when that fails.
 * Each test works in its own HermeticHome, calls save_vesk_ide_json, initialize_vesk_ide_json or
 * PreparedRecords::write, then reads the file back or checks whether it exists. Saving needs a git
 * in PATH and an existing framework folder for each version, so the tests that expect success
 * create those folders first.
 */
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/settings/settings.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;

TEST(RegistryRecords, OneRecordPerVersionFirstSelected) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  // The repeated 5.4 is deliberate: duplicates are not folded, so three entries give three records
  // in the order listed.
  s.tarvik_versions = std::vector<std::string>{"5.4", "5.3", "5.4"};
  // As an installation leaves them: the framework folders are there.
  fs::create_directories(home / ".ombrix/5.4/vesk-tarvik");
  fs::create_directories(home / ".ombrix/5.3/vesk-tarvik");
  save_vesk_ide_json(s);
  auto config = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(config.tarvik_installed.size(), 3u);
  std::regex id("^vesk-tarvik-[0-9a-f]{32}$");
  for (const auto& r : config.tarvik_installed) EXPECT_TRUE(std::regex_match(r.id, id)) << r.id;
  // Both records are for 5.4, so an id cannot depend on the version name alone.
  EXPECT_NE(config.tarvik_installed[0].id, config.tarvik_installed[2].id);
  EXPECT_EQ(config.tarvik_selected_id, config.tarvik_installed[0].id);
  const auto& first = config.tarvik_installed[0];
  EXPECT_EQ(first.name, "5.4");
  EXPECT_EQ(first.path, (home / ".ombrix/5.4/vesk-tarvik").string());
  EXPECT_EQ(first.tarvik_tools_path, (home / ".ombrix/tools").string());
  EXPECT_EQ(first.activation_script, (home / ".ombrix/tools/activate_tarvik_5.4.sh").string());
  EXPECT_EQ(first.python, (home / ".ombrix/tools/python/5.4/venv/bin/python").string());
  EXPECT_EQ(config.tarvik_installed[1].name, "5.3");
  EXPECT_FALSE(config.git_path.empty());
  EXPECT_EQ(config.version, "1.0");

  // Installing 5.3 again replaces its record; the other records stay.
  Settings again = s;
  // The list goes from 5.4, 5.3, 5.4 to 5.4, 5.4, 5.3: the old 5.3 is dropped and its successor is
  // added last, with a fresh id and the selection. The size stays 3, which is why index 2 is
  // checked below.
  again.tarvik_versions = std::vector<std::string>{"5.3"};
  save_vesk_ide_json(again);
  auto second = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json");
  ASSERT_EQ(second.tarvik_installed.size(), 3u);
  EXPECT_EQ(second.tarvik_installed[2].name, "5.3");
  EXPECT_NE(second.tarvik_installed[2].id, config.tarvik_installed[1].id);
  EXPECT_EQ(second.tarvik_selected_id, second.tarvik_installed[2].id);

  // No versions: records kept, selection emptied.
  Settings none = Settings::defaults();
  // The defaults name no version, so this save adds nothing but still rewrites the selection.
  save_vesk_ide_json(none);
  auto third = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json");
  EXPECT_EQ(third.tarvik_installed.size(), 3u);
  EXPECT_EQ(third.tarvik_selected_id, "");
}

TEST(RegistryRecords, InitializeCreatesOnlyAMissingFile) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  initialize_vesk_ide_json(s);
  fs::path file = home / ".ombrix/tools/rux_tarvik.json";
  auto config = TarvikConfig::from_file(file);
  EXPECT_TRUE(config.tarvik_installed.empty());
  EXPECT_EQ(config.tarvik_selected_id, "");
  // Content that cannot be parsed shows that the second call goes by the file's existence alone
  // and neither repairs nor replaces it.
  test::write_file(file, "corrupt {");
  // Capturing starts after the first call, so the message must come from the second one.
  test::LogCapture logs;
  initialize_vesk_ide_json(s);
  EXPECT_EQ(test::read_file(file), "corrupt {");
  EXPECT_TRUE(logs.contains("VESK-TARVIK JSON file already exists at: \"" + file.string() + "\"", log::Level::Info));
}

TEST(RegistryRecords, FailuresWriteNothing) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  s.tarvik_versions = std::vector<std::string>{"5.4"};
  {
    // PATH names only a folder this test never creates, so git cannot be found. The override ends
    // with the block, before the next save.
    test::ScopedEnv path("PATH", (home / "empty").string());
    try {
      save_vesk_ide_json(s);
      // FAIL leaves the whole test at once, unlike ADD_FAILURE, which records the failure and
      // carries on.
      FAIL() << "expected an error";
    } catch (const Error& e) {
      EXPECT_STREQ(e.what(), "Failed to get git path: git not found: not installed or not in PATH");
    }
  }
  EXPECT_FALSE(fs::exists(home / ".ombrix/tools/rux_tarvik.json"));
  s.tarvik_versions = std::vector<std::string>{"5.4", "../escape"};
  EXPECT_THROW(save_vesk_ide_json(s), Error);
  EXPECT_FALSE(fs::exists(home / ".ombrix/tools/rux_tarvik.json"));
  // Without a registry folder the file is in the working folder.
  fs::create_directories(home / "cwd");
  {
    test::ScopedCwd in(home / "cwd");
    Settings relative = Settings::defaults();
    // With no path set, the file name is resolved against the current folder, so the working
    // folder is switched first to keep the file inside the test home.
    relative.vesk_tarvik_json_path.reset();
    save_vesk_ide_json(relative);
  }
  EXPECT_TRUE(fs::exists(home / "cwd/rux_tarvik.json"));
}

// An installation never records a version whose framework folder is gone
// (removed while it was installed): nothing is written, the text names it.
TEST(RegistryRecords, AVersionWhoseFrameworkFolderIsGoneIsNotRecorded) {
  test::HermeticHome home;
  // The error text is compared word for word in English, so the language is fixed here.
  test::ScopedLocale locale("en");
  const fs::path registry = home / ".ombrix/tools/rux_tarvik.json";
  Settings s = Settings::defaults();
  s.tarvik_versions = std::vector<std::string>{"5.4", "5.3"};
  fs::create_directories(home / ".ombrix/5.4/vesk-tarvik");
  const std::string gone = "Not recording 5.3: its framework folder " + (home / ".ombrix/5.3/vesk-tarvik").string() +
                           " is not there any more (it was removed while it was being installed); install it again";
  // Preparing succeeds although the 5.3 folder is already missing; the error is expected only from
  // write().
  const PreparedRecords prepared(s);
  // Both ways of writing must refuse with the same text, so they run through one loop. The lambdas
  // hold references to s and prepared, which outlive it.
  for (const auto& [name, write] : std::vector<std::pair<std::string, std::function<void()>>>{
           {"saved", [&] { save_vesk_ide_json(s); }}, {"prepared", [&] { prepared.write(); }}}) {
    SCOPED_TRACE(name);
    try {
      write();
      ADD_FAILURE() << "recorded";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), gone);
    }
    // 5.4 has its folder, yet it is not recorded either: one missing folder stops the whole write.
    EXPECT_FALSE(fs::exists(registry));
  }
  // A file in its place is no framework folder either.
  test::write_file(home / ".ombrix/5.3/vesk-tarvik", "");
  EXPECT_THROW(save_vesk_ide_json(s), Error);
  EXPECT_FALSE(fs::exists(registry));
  // The plain file has to go first, because a directory cannot be created at a path a file
  // occupies.
  fs::remove(home / ".ombrix/5.3/vesk-tarvik");
  fs::create_directories(home / ".ombrix/5.3/vesk-tarvik");
  save_vesk_ide_json(s);
  // The same settings now succeed with exactly two records, so the refused attempts left nothing
  // behind.
  EXPECT_EQ(TarvikConfig::from_file(registry).tarvik_installed.size(), 2u);
}

}  // namespace
}  // namespace rux
