#include "lib/base/logging.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/test_env.hpp"

namespace rux {
namespace {

TEST(LogLine, FormatsLocalTimeLevelAndMessage) {
  std::tm tm{};
  tm.tm_year = 2025 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 14;
  tm.tm_min = 5;
  tm.tm_sec = 6;
  tm.tm_isdst = -1;
  auto when = std::chrono::system_clock::from_time_t(std::mktime(&tm));
  EXPECT_EQ(log::format_line(log::Level::Info, "Config loaded successfully", when),
            "2025-03-04 14:05:06 - INFO - Config loaded successfully");
  EXPECT_EQ(log::format_line(log::Level::Warn, "a\nb", when), "2025-03-04 14:05:06 - WARN - a\nb");
}

TEST(LogLine, LevelNames) {
  EXPECT_EQ(log::level_name(log::Level::Error), "ERROR");
  EXPECT_EQ(log::level_name(log::Level::Warn), "WARN");
  EXPECT_EQ(log::level_name(log::Level::Info), "INFO");
  EXPECT_EQ(log::level_name(log::Level::Debug), "DEBUG");
  EXPECT_EQ(log::level_name(log::Level::Trace), "TRACE");
}

TEST(LogRoutes, FileSinkAppendsLinesAndTargetCapsApply) {
  test::TempDir dir;
  auto path = dir / "rux.log";
  log::add_route({log::file_sink(path), log::Level::Debug, {{"rux::http", log::Level::Warn}}});
  log::info("rux::settings", "hello {}", 1);
  log::trace("rux::settings", "not written");
  log::info("rux::http", "capped");
  log::warn("rux::http", "kept");
  log::clear_routes();
  std::string text = test::read_file(path);
  EXPECT_NE(text.find(" - INFO - hello 1\n"), std::string::npos);
  EXPECT_EQ(text.find("not written"), std::string::npos);
  EXPECT_EQ(text.find("capped"), std::string::npos);
  EXPECT_NE(text.find(" - WARN - kept\n"), std::string::npos);
}

/// What reached the routes and the deliveries, in the order it reached them.
struct Reached : log::Sink {
  std::mutex mutex;
  std::vector<std::string> items;
  std::vector<std::chrono::system_clock::time_point> times;
  void write(const log::Record& record) override {
    std::lock_guard lock(mutex);
    items.emplace_back(record.message);
    times.push_back(record.time);
  }
  void add(std::string item) {
    std::lock_guard lock(mutex);
    items.push_back(std::move(item));
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return items;
  }
};

TEST(OutputHold, HeldOutputWaitsInOrderBehindTheThreadLetThrough) {
  auto reached = std::make_shared<Reached>();
  log::add_route({reached, log::Level::Trace, {}});
  {
    log::OutputHold hold;
    log::info("rux::test", "held 1");
    log::in_order([&] { reached->add("printed while held"); });
    const auto before = std::chrono::system_clock::now();
    std::thread ahead([&] {
      hold.let_through_this_thread();
      log::info("rux::test", "let through");
      log::in_order([&] { reached->add("printed by the thread let through"); });
    });
    ahead.join();
    log::info("rux::test", "held 2");
    EXPECT_EQ(reached->all(), (std::vector<std::string>{"let through", "printed by the thread let through"}));
    const auto released_at = std::chrono::system_clock::now();
    hold.release();
    EXPECT_EQ(reached->all(), (std::vector<std::string>{"let through", "printed by the thread let through", "held 1",
                                                        "printed while held", "held 2"}));
    ASSERT_EQ(reached->times.size(), 3u);
    EXPECT_GE(reached->times[0], before);
    // A record that waited is stamped when it is written out: the times of
    // the lines never go back, although "held 1" was made before "let through".
    EXPECT_GE(reached->times[1], released_at);
    EXPECT_GE(reached->times[2], reached->times[1]);
    log::info("rux::test", "after");
    hold.release();  // again: nothing more happens
  }
  EXPECT_EQ(reached->all().back(), "after");
  log::clear_routes();
}

TEST(OutputHold, AThreadThatCannotWaitInLineWaitsForTheRelease) {
  auto reached = std::make_shared<Reached>();
  log::add_route({reached, log::Level::Trace, {}});
  std::optional<log::OutputHold> hold(std::in_place);
  log::info("rux::test", "held");
  std::thread bar([&] {
    log::wait_while_held();
    reached->add("bar drawn");
  });
  std::thread ahead([&] {
    hold->let_through_this_thread();
    log::wait_while_held();  // a thread let through does not wait
    log::info("rux::test", "the check's line");
    hold->release();
  });
  ahead.join();
  bar.join();
  EXPECT_EQ(reached->all(), (std::vector<std::string>{"the check's line", "held", "bar drawn"}));
  hold.reset();
  log::clear_routes();
}

TEST(OutputHold, AnInterruptionWritesWhatWaited) {
  auto reached = std::make_shared<Reached>();
  log::add_route({reached, log::Level::Trace, {}});
  log::OutputHold hold;
  log::info("rux::test", "waiting");
  log::release_held_output();
  EXPECT_EQ(reached->all(), std::vector<std::string>{"waiting"});
  log::info("rux::test", "flows");
  EXPECT_EQ(reached->all().size(), 2u);
  log::clear_routes();
}

TEST(OutputHold, ADiscardedHoldDropsWhatWaitedAndWhatFollowsUntilItEnds) {
  auto reached = std::make_shared<Reached>();
  log::add_route({reached, log::Level::Trace, {}});
  {
    log::OutputHold hold;
    log::info("rux::test", "held");
    log::in_order([&] { reached->add("printed while held"); });
    std::optional<bool> bar_wanted;
    std::thread bar([&] { bar_wanted = log::wait_while_held(); });
    std::thread ahead([&] {
      hold.let_through_this_thread();
      log::info("rux::test", "the check's line");
      hold.discard();
      log::info("rux::test", "the check's last line");
    });
    ahead.join();
    bar.join();
    EXPECT_EQ(bar_wanted, false) << "a thread waiting to draw learns that its output is not wanted";
    log::info("rux::test", "written after the discard");
    log::in_order([&] { reached->add("printed after the discard"); });
    EXPECT_EQ(reached->all(), (std::vector<std::string>{"the check's line", "the check's last line"}));
  }
  log::info("rux::test", "after the hold");
  log::in_order([&] { reached->add("printed after the hold"); });
  EXPECT_EQ(reached->all(), (std::vector<std::string>{"the check's line", "the check's last line", "after the hold",
                                                      "printed after the hold"}));
  log::clear_routes();
}

TEST(KeepRecords, AThreadsRecordsAreKeptUntilWrittenOutWithTheTimeOfTheirWriting) {
  auto reached = std::make_shared<Reached>();
  log::add_route({reached, log::Level::Debug, {}});
  std::vector<log::KeptRecord> kept;
  {
    log::KeepRecords keep([&](log::KeptRecord r) { kept.push_back(std::move(r)); });
    log::info("rux::test", "kept 1");
    {
      log::KeepRecords inner([&](log::KeptRecord r) { kept.push_back({r.level, r.target, "inner: " + r.message}); });
      log::warn("rux::test", "kept 2");
    }
    log::trace("rux::test", "no route takes it");
    std::thread other([] { log::info("rux::test", "another thread's"); });
    other.join();
  }
  log::info("rux::test", "written");
  EXPECT_EQ(reached->all(), (std::vector<std::string>{"another thread's", "written"}));
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[1].message, "inner: kept 2");
  EXPECT_EQ(kept[1].level, log::Level::Warn);
  const auto before = std::chrono::system_clock::now();
  log::KeepRecords again([&](log::KeptRecord r) { kept.push_back(std::move(r)); });
  for (const auto& record : kept) log::write_kept(record);  // past the keeping of this thread
  EXPECT_EQ(reached->all(), (std::vector<std::string>{"another thread's", "written", "kept 1", "inner: kept 2"}));
  EXPECT_GE(reached->times.back(), before);
  log::clear_routes();
}

TEST(ShownAs, RecordsNameTheFolderByItsPlaceWhileItLives) {
  auto reached = std::make_shared<Reached>();
  log::add_route({reached, log::Level::Trace, {}});
  {
    log::ShownAs shown("/t/.x.rux-clone-1-abc", "/t/x");
    log::info("rux::test", "Created /t/.x.rux-clone-1-abc/.git and /t/.x.rux-clone-1-abc/a");
    log::info("rux::test", "unrelated");
  }
  log::info("rux::test", "Removed /t/.x.rux-clone-1-abc");
  EXPECT_EQ(reached->all(),
            (std::vector<std::string>{"Created /t/x/.git and /t/x/a", "unrelated", "Removed /t/.x.rux-clone-1-abc"}));
  log::clear_routes();
}

TEST(Redaction, HidesUrlPasswordsOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"https://user:secret@host/x", "https://user:***@host/x"},
      {"clone https://u:p@h.example/r.git and http://a:b@c", "clone https://u:***@h.example/r.git and http://a:***@c"},
      {"https://user@host/x", "https://user@host/x"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"no url here: a:b@c", "no url here: a:b@c"},
      {"https://u:p%40x@host", "https://u:***@host"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(log::redact_url_passwords(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace rux
