#include "gui/utils/mirrors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/network/mirror_latency.hpp"
#include "support/maker_world.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace {

using rux::Settings;
using rux::gui::LatencyCache;
using rux::gui::MirrorEntry;
using rux::gui::utils::choose_mirror;
using rux::gui::utils::get_mirror_to_use;
using rux::gui::utils::MirrorKind;
using rux::test::HermeticHome;
using rux::test::LogCapture;
using rux::test::RecordingApp;

// A measurer that records what it was asked and answers a fixed list.
struct FakeMeasurer {
  std::vector<MirrorEntry> answer;
  std::vector<std::vector<std::string>> calls;
  rux::gui::utils::LatencyMeasurer fn() {
    return [this](const std::vector<std::string>& candidates) {
      calls.push_back(candidates);
      return answer;
    };
  }
};

TEST(ChooseMirror, Table) {
  HermeticHome home;
  const Settings defaults = Settings::defaults();
  Settings changed = defaults;
  changed.pypi_mirror = "https://changed.test/simple";
  const std::vector<std::string> candidates = {"https://first.test", "https://second.test"};
  const std::vector<MirrorEntry> measured = {{"https://second.test", 5}, {"https://first.test", {}}};
  const std::vector<MirrorEntry> cached = {{"https://cached.test/simple", 9}, {"https://first.test", 20}};
  struct Case {
    const char* name;
    const Settings* settings;
    bool simple;
    LatencyCache cache;
    std::vector<MirrorEntry> measurement;
    std::string answer;
    bool measures;
    std::string record;
  };
  const std::string fallback = *defaults.pypi_mirror;
  const Case cases[] = {
      {"cached first entry", &defaults, true, cached, {}, "https://cached.test/simple", false,
       "Using cached mirror: https://cached.test/simple for pypi_mirror"},
      {"empty cache", &defaults, true, std::vector<MirrorEntry>{}, {}, fallback, false,
       "No cached mirror found for pypi_mirror, using fallback: " + fallback},
      {"no cache: measured", &defaults, true, std::nullopt, measured, "https://second.test", true,
       "Using calculated mirror: https://second.test for pypi_mirror"},
      {"no cache: nothing measured", &defaults, true, std::nullopt, {}, fallback, true,
       "No calculated mirror found for pypi_mirror, using fallback: " + fallback},
      {"user changed the setting", &changed, true, cached, {}, "https://changed.test/simple", false,
       "Not simple installation or user-overridden setting, using mirror: https://changed.test/simple for "
       "pypi_mirror"},
      {"not a simple installation", &defaults, false, cached, {}, fallback, false,
       "Not simple installation or user-overridden setting, using mirror: " + fallback + " for pypi_mirror"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMeasurer measurer{c.measurement, {}};
    LogCapture log;
    EXPECT_EQ(choose_mirror(c.settings->pypi_mirror, c.cache, "pypi_mirror", *c.settings, candidates, c.simple,
                            measurer.fn()),
              c.answer);
    EXPECT_EQ(measurer.calls.size(), c.measures ? 1u : 0u);
    if (c.measures) {
      EXPECT_EQ(measurer.calls[0], candidates);
    }
    auto records = log.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].message, c.record);
    EXPECT_EQ(records[0].level, rux::log::Level::Info);
    EXPECT_EQ(records[0].target, "rux::gui::utils");
  }
}

TEST(ChooseMirror, AnUnsetSettingGivesTheEmptyText) {
  HermeticHome home;
  Settings settings = Settings::defaults();
  settings.mirror.reset();
  FakeMeasurer measurer;
  EXPECT_EQ(choose_mirror(std::nullopt, std::nullopt, "mirror", settings, {"https://a.test"}, false, measurer.fn()),
            "");
}

TEST(ChooseMirror, PasswordsInAddressesAreHiddenInTheRecords) {
  HermeticHome home;
  Settings settings = Settings::defaults();
  settings.mirror = "https://me:hunter2@mirror.test/assets";
  LogCapture log;
  FakeMeasurer measurer;
  EXPECT_EQ(choose_mirror(settings.mirror, std::nullopt, "mirror", settings, {}, true, measurer.fn()),
            "https://me:hunter2@mirror.test/assets");
  for (const auto& message : log.messages()) EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
  EXPECT_TRUE(log.contains(
      "Not simple installation or user-overridden setting, using mirror: https://me:***@mirror.test/assets for mirror"));
}

TEST(GetMirrorToUse, EachKindReadsItsOwnSettingCacheAndCandidates) {
  HermeticHome home;
  RecordingApp app;
  auto handle = app.handle();
  const Settings settings = Settings::defaults();
  rux::gui::set_tarvik_mirror_latency_entries(handle, {{"https://tarvik-cached.test", 1}});
  rux::gui::set_tools_mirror_latency_entries(handle, {{"https://tools-cached.test", 1}});
  FakeMeasurer measurer{{{"https://measured.test", 3}}, {}};
  EXPECT_EQ(get_mirror_to_use(handle, settings, MirrorKind::Tarvik, true, measurer.fn()), "https://tarvik-cached.test");
  EXPECT_EQ(get_mirror_to_use(handle, settings, MirrorKind::Tools, true, measurer.fn()), "https://tools-cached.test");
  EXPECT_TRUE(measurer.calls.empty());
  // No Python package index cache yet: its candidates are measured, and the
  // result is not stored.
  EXPECT_EQ(get_mirror_to_use(handle, settings, MirrorKind::Pypi, true, measurer.fn()), "https://measured.test");
  ASSERT_EQ(measurer.calls.size(), 1u);
  EXPECT_EQ(measurer.calls[0], rux::mirror_latency::pypi_mirror_candidates());
  EXPECT_FALSE(rux::gui::get_pypi_mirror_latency_entries(handle).has_value());
  // Not a simple installation: the settings, whatever the caches hold.
  EXPECT_EQ(get_mirror_to_use(handle, settings, MirrorKind::Tarvik, false, measurer.fn()), *settings.tarvik_mirror);
  EXPECT_EQ(get_mirror_to_use(handle, settings, MirrorKind::Tools, false, measurer.fn()), *settings.mirror);
  EXPECT_EQ(get_mirror_to_use(handle, settings, MirrorKind::Pypi, false, measurer.fn()), *settings.pypi_mirror);
}

TEST(GetMirrorToUse, APoisonedCacheCountsAsAbsent) {
  HermeticHome home;
  RecordingApp app;
  auto handle = app.handle();
  rux::gui::set_tools_mirror_latency_entries(handle, {{"https://tools-cached.test", 1}});
  std::thread([&] {
    try {
      auto lock = app.state().tools_mirror_latency_entries.lock();
      throw std::runtime_error("failed");
    } catch (const std::runtime_error&) {
    }
  }).join();
  FakeMeasurer measurer{{{"https://measured.test", 3}}, {}};
  EXPECT_EQ(get_mirror_to_use(handle, Settings::defaults(), MirrorKind::Tools, true, measurer.fn()),
            "https://measured.test");
  EXPECT_EQ(measurer.calls.size(), 1u);
}

TEST(GetMirrorToUse, TheRealMeasurementTakesTheFirstCandidateWhenNoneAnswers) {
  HermeticHome home;
  RecordingApp app;
  // The test build's candidates are loopback addresses on which nothing listens.
  auto candidates = rux::mirror_latency::tarvik_mirror_candidates();
  EXPECT_EQ(get_mirror_to_use(app.handle(), Settings::defaults(), MirrorKind::Tarvik, true), candidates.front());
}

}  // namespace
