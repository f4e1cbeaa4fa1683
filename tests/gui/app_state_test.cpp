#include "gui/app_state.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/guarded_poison.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace {

using namespace std::chrono_literals;
using rux::Settings;
using rux::gui::AppHandle;
using rux::gui::Guarded;
using rux::gui::MirrorEntry;
using rux::gui::StateError;
using rux::test::LogCapture;
using rux::test::RecordingApp;

Settings some_settings() {
  Settings settings;
  settings.path = "/opt/tarvik";
  settings.tarvik_versions = std::vector<std::string>{"v5.1"};
  return settings;
}

// A thread that fails while holding the lock poisons it, as any real failure
// inside a change would.
template <class T>
void poison(Guarded<T>& guarded) {
  rux::test::poison(guarded);
  ASSERT_TRUE(guarded.is_poisoned());
}

// Holds the settings lock on another thread until released (or destroyed:
// once destroyed, the lock is free).
class SettingsHolder {
 public:
  explicit SettingsHolder(RecordingApp& app) {
    thread_ = std::thread([&app, this] {
      auto lock = app.state().settings.lock();
      taken_ = true;
      const auto guard = std::chrono::steady_clock::now() + 60s;  // against a hang only
      while (!released_ && std::chrono::steady_clock::now() < guard) std::this_thread::sleep_for(1ms);
    });
    while (!taken_) std::this_thread::yield();
  }
  void release() { released_ = true; }
  ~SettingsHolder() {
    release();
    thread_.join();
  }

 private:
  std::atomic<bool> taken_{false};
  std::atomic<bool> released_{false};
  std::thread thread_;
};

std::string error_text(const std::function<void()>& action) {
  try {
    action();
  } catch (const StateError& error) {
    return error.what();
  }
  return "no error";
}

TEST(Guarded, ALockReleasedNormallyDoesNotPoisonAndAFailureWhileHoldingItDoes) {
  Guarded<int> value{1};
  { *value.lock() = 2; }
  EXPECT_FALSE(value.is_poisoned());
  EXPECT_FALSE(value.lock().poisoned());
  poison(value);
  auto lock = value.lock();
  EXPECT_TRUE(lock.poisoned());
  EXPECT_EQ(*lock, 2);
}

TEST(Guarded, AFailureCaughtInsideTheHoldingScopeDoesNotPoison) {
  Guarded<int> value;
  {
    auto lock = value.lock();
    try {
      throw std::runtime_error("handled");
    } catch (const std::runtime_error&) {
    }
  }
  EXPECT_FALSE(value.is_poisoned());
}

TEST(Guarded, TryLockFailsWhileAnotherThreadHoldsTheLock) {
  Guarded<int> value;
  auto lock = value.lock();
  std::thread([&] { EXPECT_FALSE(value.try_lock().has_value()); }).join();
  lock.unlock();
  std::thread([&] { EXPECT_TRUE(value.try_lock().has_value()); }).join();
}

TEST(AppState, StartsWithTheGivenSettingsAbsentCachesAndClearedFlags) {
  RecordingApp app(some_settings());
  auto handle = app.handle();
  EXPECT_EQ(rux::gui::get_locked_settings(handle), some_settings());
  EXPECT_FALSE(rux::gui::is_simple_installation(handle));
  EXPECT_FALSE(rux::gui::is_installing(handle));
  EXPECT_FALSE(rux::gui::get_tarvik_mirror_latency_entries(handle).has_value());
  EXPECT_FALSE(rux::gui::get_tools_mirror_latency_entries(handle).has_value());
  EXPECT_FALSE(rux::gui::get_pypi_mirror_latency_entries(handle).has_value());
}

TEST(AppState, UpdateSettingsAppliesTheChangeAndWritesOneDebugRecord) {
  RecordingApp app(some_settings());
  LogCapture log;
  rux::gui::update_settings(app.handle(), [](Settings& s) { s.mirror = "https://user:secret@mirror.test/x"; });
  EXPECT_EQ(rux::gui::get_locked_settings(app.handle()).mirror, "https://user:secret@mirror.test/x");
  auto records = log.records();
  int debug_records = 0;
  for (auto& record : records) {
    if (record.message.rfind("Settings after update: ", 0) == 0) {
      ++debug_records;
      EXPECT_EQ(record.level, rux::log::Level::Debug);
      EXPECT_EQ(record.target, "rux::gui::app_state");
      // The record shows the settings with URL passwords hidden.
      EXPECT_EQ(record.message.find("secret"), std::string::npos) << record.message;
      EXPECT_NE(record.message.find("user:***@mirror.test"), std::string::npos) << record.message;
    }
  }
  EXPECT_EQ(debug_records, 1);
}

TEST(AppState, AChangeFailingWithItsOwnErrorLeavesTheLockSoundAndWritesNoRecord) {
  RecordingApp app(some_settings());
  LogCapture log;
  EXPECT_THROW(rux::gui::update_settings(app.handle(), [](Settings&) { throw rux::Error("cannot load"); }), rux::Error);
  EXPECT_FALSE(app.state().settings.is_poisoned());
  EXPECT_TRUE(log.messages(rux::log::Level::Debug).empty());
  EXPECT_EQ(rux::gui::get_locked_settings(app.handle()), some_settings());
}

TEST(AppState, APoisonedSettingsLockRefusesEverySettingsOperationWhileFlagsStillWork) {
  RecordingApp app(some_settings());
  auto handle = app.handle();
  // A change that fails in an unforeseen way poisons the lock.
  EXPECT_THROW(rux::gui::update_settings(handle,
                                         [](Settings& s) {
                                           s.path = "/half/changed";
                                           throw std::logic_error("unforeseen");
                                         }),
               std::logic_error);
  ASSERT_TRUE(app.state().settings.is_poisoned());

  LogCapture log;
  bool ran = false;
  EXPECT_EQ(error_text([&] { rux::gui::update_settings(handle, [&](Settings&) { ran = true; }); }),
            "Failed to obtain lock on AppState. Please retry the last action later.");
  EXPECT_FALSE(ran);
  EXPECT_EQ(error_text([&] { rux::gui::get_locked_settings(handle); }),
            "Failed to obtain lock on AppState. Please retry the last action later.");
  EXPECT_EQ(error_text([&] { rux::gui::get_settings_non_blocking(handle); }),
            "Settings are currently locked. Try again later.");
  EXPECT_TRUE(log.messages(rux::log::Level::Debug).empty());

  rux::gui::set_is_simple_installation(handle, true);
  EXPECT_TRUE(rux::gui::is_simple_installation(handle));
  rux::gui::set_installation_status(handle, true);
  EXPECT_TRUE(rux::gui::is_installing(handle));
}

TEST(AppState, NonBlockingReadGivesUpAfterSixAttemptsWhileTheLockIsHeld) {
  RecordingApp app(some_settings());
  auto handle = app.handle();
  SettingsHolder holder(app);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_text([&] { rux::gui::get_settings_non_blocking(handle); }),
            "Settings are currently locked. Try again later.");
  auto waited = std::chrono::steady_clock::now() - start;
  // Five pauses of 10 ms, while the holder still holds the lock.
  EXPECT_GE(waited, 50ms);
  // The waiting read gets the settings once the holder lets go.
  holder.release();
  EXPECT_EQ(rux::gui::get_locked_settings(handle), some_settings());
}

TEST(AppState, NonBlockingReadSucceedsWhenTheLockIsFreedWithinItsAttempts) {
  // The holder lets go during the read's pause number `freed_at` (0: never);
  // the pause ends only once the lock is free, so the next attempt finds it so.
  for (int freed_at : {1, 2, 5, 0}) {
    SCOPED_TRACE(freed_at);
    RecordingApp app(some_settings());
    std::optional<SettingsHolder> holder(std::in_place, app);
    int pauses = 0;
    const auto pause = [&] {
      if (++pauses == freed_at) holder.reset();
    };
    if (freed_at == 0) {
      EXPECT_EQ(error_text([&] { rux::gui::get_settings_non_blocking(app.handle(), pause); }),
                "Settings are currently locked. Try again later.");
      EXPECT_EQ(pauses, 5) << "six attempts, with a pause between two";
    } else {
      EXPECT_EQ(rux::gui::get_settings_non_blocking(app.handle(), pause), some_settings());
      EXPECT_EQ(pauses, freed_at) << "the first attempt after the lock was freed succeeds";
    }
  }
}

TEST(AppState, PoisonedFlagsReadFalseWithARecordAndRefuseWrites) {
  struct Case {
    const char* name;
    Guarded<bool> rux::gui::AppState::*flag;
    bool (*read)(const AppHandle&);
    void (*write)(const AppHandle&, bool);
    const char* record;
  };
  const Case cases[] = {
      {"simple", &rux::gui::AppState::is_simple_installation, rux::gui::is_simple_installation,
       rux::gui::set_is_simple_installation, "Failed to acquire is_simple_installation lock, assuming false"},
      {"installing", &rux::gui::AppState::is_installing, rux::gui::is_installing, rux::gui::set_installation_status,
       "Failed to acquire is_installing lock, assuming not installing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app(some_settings());
    auto handle = app.handle();
    c.write(handle, true);
    poison(app.state().*c.flag);
    LogCapture log;
    EXPECT_FALSE(c.read(handle));
    EXPECT_TRUE(log.contains(c.record, rux::log::Level::Error));
    EXPECT_EQ(log.records().at(0).target, "rux::gui::app_state");
    EXPECT_EQ(error_text([&] { c.write(handle, false); }), "Lock error");
    EXPECT_TRUE(*(app.state().*c.flag).lock());
  }
}

TEST(AppState, LatencyCachesKeepTheListEntryForEntryAndAreReplacedWhole) {
  struct Case {
    const char* name;
    Guarded<rux::gui::LatencyCache> rux::gui::AppState::*cache;
    rux::gui::LatencyCache (*read)(const AppHandle&);
    void (*write)(const AppHandle&, const std::vector<MirrorEntry>&);
    const char* record;
  };
  const Case cases[] = {
      {"tarvik", &rux::gui::AppState::tarvik_mirror_latency_entries, rux::gui::get_tarvik_mirror_latency_entries,
       rux::gui::set_tarvik_mirror_latency_entries,
       "Failed to acquire tarvik_mirror_latency_entries lock, returning None"},
      {"tools", &rux::gui::AppState::tools_mirror_latency_entries, rux::gui::get_tools_mirror_latency_entries,
       rux::gui::set_tools_mirror_latency_entries,
       "Failed to acquire tools_mirror_latency_entries lock, returning None"},
      {"pypi", &rux::gui::AppState::pypi_mirror_latency_entries, rux::gui::get_pypi_mirror_latency_entries,
       rux::gui::set_pypi_mirror_latency_entries, "Failed to acquire pypi_mirror_latency_entries lock, returning None"},
  };
  const std::vector<MirrorEntry> first = {{"https://b.test", 12}, {"https://a.test", 40}, {"https://c.test", {}}};
  const std::vector<MirrorEntry> second = {{"https://c.test", 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingApp app(some_settings());
    auto handle = app.handle();
    c.write(handle, first);
    EXPECT_EQ(c.read(handle), first);
    c.write(handle, second);
    EXPECT_EQ(c.read(handle), second);
    c.write(handle, {});
    ASSERT_TRUE(c.read(handle).has_value());
    EXPECT_TRUE(c.read(handle)->empty());
    // A settings reset leaves the caches alone.
    rux::gui::update_settings(handle, [](Settings& s) { s = Settings{}; });
    EXPECT_TRUE(c.read(handle).has_value());

    poison(app.state().*c.cache);
    LogCapture log;
    EXPECT_FALSE(c.read(handle).has_value());
    EXPECT_TRUE(log.contains(c.record, rux::log::Level::Error));
    EXPECT_EQ(error_text([&] { c.write(handle, first); }), "Lock error");
  }
}

TEST(AppState, OnlyOneInstallationRunsAtATime) {
  RecordingApp app(some_settings());
  auto handle = app.handle();
  {
    rux::gui::InstallationRun run(handle);
    EXPECT_TRUE(rux::gui::is_installing(handle));
    EXPECT_EQ(error_text([&] { rux::gui::InstallationRun second(handle); }), "An installation is already in progress");
    // The refused start does not clear the running one's flag.
    EXPECT_TRUE(rux::gui::is_installing(handle));
  }
  EXPECT_FALSE(rux::gui::is_installing(handle));
  // The flag is cleared also when the installation fails.
  try {
    rux::gui::InstallationRun run(handle);
    throw rux::Error("installation failed");
  } catch (const rux::Error&) {
  }
  EXPECT_FALSE(rux::gui::is_installing(handle));
}

TEST(AppState, ConcurrentInstallationStartsLetExactlyOneThrough) {
  RecordingApp app(some_settings());
  auto handle = app.handle();
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::atomic<bool> release{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        rux::gui::InstallationRun run(handle);
        ++started;
        while (!release) std::this_thread::sleep_for(1ms);
      } catch (const StateError&) {
        ++refused;
      }
    });
  }
  auto deadline = std::chrono::steady_clock::now() + rux::test::patient(60s);
  // The one that got through waits for the release, so the others are refused meanwhile.
  while (refused < 7 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  release = true;
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(started, 1);
  EXPECT_EQ(refused, 7);
}

TEST(AppState, TheStateIsRegisteredOnceAndTheFirstStays) {
  auto app = RecordingApp::without_state();
  auto handle = app.handle();
  EXPECT_EQ(handle.try_state(), nullptr);
  EXPECT_THROW(handle.state(), std::logic_error);
  EXPECT_TRUE(handle.manage(std::make_shared<rux::gui::AppState>(some_settings())));
  EXPECT_FALSE(handle.manage(std::make_shared<rux::gui::AppState>(Settings{})));
  EXPECT_EQ(rux::gui::get_locked_settings(handle), some_settings());
}

}  // namespace
