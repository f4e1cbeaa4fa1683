#include "gui/host/kv_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_env.hpp"

namespace {

namespace fs = std::filesystem;
using Json = webhost::KvStore::Json;
using rux::test::read_file;
using rux::test::TempDir;
using rux::test::write_file;

TEST(KvStore, LoadsAnEmptyStoreFromWhatIsNotAJsonObject) {
  TempDir dir;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"missing", std::nullopt}, {"empty", ""},           {"garbage", "{not json"}, {"array", "[1, 2]"},
      {"number", "17"},          {"text", "\"first_run\""}, {"binary", std::string("\0\xff\xfe", 3)},
  };
  for (const auto& [name, content] : cases) {
    auto path = dir / (std::string(name) + ".json");
    if (content) write_file(path, *content);
    webhost::KvStore store(path);
    EXPECT_TRUE(store.keys().empty()) << name;
    EXPECT_EQ(store.entries(), Json::object()) << name;
    EXPECT_FALSE(store.get("first_run")) << name;
  }
  auto folder = dir / "folder.json";
  fs::create_directory(folder);
  EXPECT_TRUE(webhost::KvStore(folder).keys().empty());
}

TEST(KvStore, SavesAndReloadsKeysInTheirOrder) {
  TempDir dir;
  auto path = dir / "rux.json";
  write_file(path, R"({"first_run": true, "other": {"kept": [1, 2]}})");
  {
    webhost::KvStore store(path);
    EXPECT_EQ(*store.get("first_run"), true);
    store.set("usage_statistics", false);
    store.set("first_run", false);
    store.set("skip_welcome", "yes");
    EXPECT_TRUE(store.remove("skip_welcome"));
    EXPECT_FALSE(store.remove("never_there"));
    store.save();
  }
  auto saved = Json::parse(read_file(path));
  EXPECT_EQ(saved.dump(), R"({"first_run":false,"other":{"kept":[1,2]},"usage_statistics":false})");
  webhost::KvStore reloaded(path);
  EXPECT_EQ(reloaded.keys(), (std::vector<std::string>{"first_run", "other", "usage_statistics"}));
  EXPECT_EQ(*reloaded.get("usage_statistics"), false);
  EXPECT_FALSE(fs::exists(dir / "rux.json.tmp"));
}

TEST(KvStore, SavingKeepsKeysAnotherWriterSavedMeanwhile) {
  TempDir dir;
  auto path = dir / "rux.json";
  webhost::KvStore window(path);
  webhost::KvStore other_run(path);
  other_run.set("skip_welcome", true);
  other_run.save();
  window.set("usage_statistics", true);
  window.save();
  auto saved = Json::parse(read_file(path));
  EXPECT_EQ(saved["skip_welcome"], true);
  EXPECT_EQ(saved["usage_statistics"], true);
  EXPECT_EQ(*window.get("skip_welcome"), true);  // the merged file is the store's content now
  other_run.remove("skip_welcome");
  other_run.save();
  EXPECT_FALSE(Json::parse(read_file(path)).contains("skip_welcome"));
  EXPECT_TRUE(Json::parse(read_file(path)).contains("usage_statistics"));
}

TEST(KvStore, AFailedSaveReportsAndLeavesTheFileAsItWas) {
  TempDir dir;
  auto path = dir / "rux.json";
  write_file(path, R"({"first_run": true})");
  webhost::KvStore store(path, {[](const fs::path&, std::string_view) { throw std::runtime_error("disk full"); }});
  store.set("first_run", false);
  try {
    store.save();
    FAIL() << "the save did not fail";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk full");
  }
  EXPECT_EQ(read_file(path), R"({"first_run": true})");
  EXPECT_EQ(*store.get("first_run"), false);  // the change stays, to be saved again

  webhost::KvStore nowhere(dir / "no" / "such" / "folder" / "rux.json");
  nowhere.set("usage_statistics", true);
  EXPECT_THROW(nowhere.save(), std::runtime_error);
}

TEST(KvStore, ANewFileGetsTheUsualPermissions) {
  TempDir dir;
  auto path = dir / "rux.json";
  auto old_mask = ::umask(022);
  webhost::KvStore store(path);
  store.set("usage_statistics", true);
  store.save();
  ::umask(old_mask);
  auto perms = fs::status(path).permissions();
  EXPECT_EQ(perms & fs::perms::all, fs::perms(0644));
}

TEST(KvStore, TheLockFileIsNeverMadeOrOpenedThroughALink) {
  TempDir dir;
  const auto path = dir / "rux.json";
  fs::create_symlink(dir / "made-elsewhere", dir / "rux.json.lock");
  webhost::KvStore store(path);
  store.set("first_run", false);
  EXPECT_THROW(store.save(), std::runtime_error);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "made-elsewhere"))) << "nothing made where the link leads";
}

}  // namespace
