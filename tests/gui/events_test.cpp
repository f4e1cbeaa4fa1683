#include "gui/events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "support/recording_app.hpp"

namespace {

using namespace std::chrono;
using rux::gui::InstallationPlan;
using rux::gui::InstallationProgress;
using rux::gui::InstallationStage;
using rux::gui::MessageLevel;
using rux::test::RecordingApp;

system_clock::time_point at(seconds whole, nanoseconds fraction = nanoseconds(0)) {
  return system_clock::time_point(duration_cast<system_clock::duration>(whole + fraction));
}

TEST(Events, TimestampsAreUtcWithTheShortestFractionAndANumericOffset) {
  // 2024-03-01T12:34:56 UTC
  const seconds base(1709296496);
  struct Case {
    nanoseconds fraction;
    const char* text;
  };
  const Case cases[] = {
      {nanoseconds(0), "2024-03-01T12:34:56+00:00"},
      {milliseconds(500), "2024-03-01T12:34:56.500+00:00"},
      {milliseconds(7), "2024-03-01T12:34:56.007+00:00"},
      {microseconds(500'001), "2024-03-01T12:34:56.500001+00:00"},
      {microseconds(120), "2024-03-01T12:34:56.000120+00:00"},
      {nanoseconds(500'000'001), "2024-03-01T12:34:56.500000001+00:00"},
      {nanoseconds(5), "2024-03-01T12:34:56.000000005+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(rux::gui::rfc3339_utc(at(base, c.fraction)), c.text);
  EXPECT_EQ(rux::gui::rfc3339_utc(at(seconds(0))), "1970-01-01T00:00:00+00:00");
}

TEST(Events, LogMessagePayloadHasItsThreeKeysInOrder) {
  auto payload = rux::gui::log_message_payload(MessageLevel::Warning, "Disk \"full\"\n", at(seconds(1709296496)));
  EXPECT_EQ(payload.dump(),
            R"({"level":"warning","message":"Disk \"full\"\n","timestamp":"2024-03-01T12:34:56+00:00"})");
}

TEST(Events, SendMessageMapsOnlyTheExactLevelWords) {
  struct Case {
    const char* text;
    const char* level;
  };
  const Case cases[] = {{"error", "error"},   {"warning", "warning"}, {"success", "success"}, {"info", "info"},
                        {"debug", "info"},    {"Error", "info"},      {"WARNING", "info"},    {"warn", "info"},
                        {"", "info"},         {"success ", "info"}};
  for (const auto& c : cases) {
    RecordingApp app = RecordingApp::without_state();
    rux::gui::send_message(app.handle(), "line", c.text);
    auto payloads = app.json_payloads("log-message");
    ASSERT_EQ(payloads.size(), 1u) << c.text;
    EXPECT_EQ(payloads[0]["level"], c.level) << c.text;
    EXPECT_EQ(payloads[0]["message"], "line");
  }
}

TEST(Events, EmittedLogMessagesCarryTheCurrentTimeAndHideUrlPasswords) {
  RecordingApp app = RecordingApp::without_state();
  auto before = system_clock::now();
  rux::gui::emit_log_message(app.handle(), MessageLevel::Info, "Using mirror https://me:hunter2@mirror.test/git");
  auto events = app.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "log-message");
  std::smatch match;
  std::regex form(
      R"(\{"level":"info","message":"Using mirror https://me:\*\*\*@mirror.test/git","timestamp":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00"\})");
  ASSERT_TRUE(std::regex_match(events[0].payload, match, form)) << events[0].payload;
  // The timestamp is this moment's (to the second, in UTC).
  auto seconds_now = floor<seconds>(before);
  auto expected = rux::gui::rfc3339_utc(seconds_now).substr(0, 19);
  auto later = rux::gui::rfc3339_utc(seconds_now + seconds(1)).substr(0, 19);
  EXPECT_TRUE(match[1] == expected || match[1] == later) << match[1];
}

TEST(Events, InstallationProgressKeepsItsKeysAndNulls) {
  RecordingApp app = RecordingApp::without_state();
  rux::gui::emit_installation_event(app.handle(), {InstallationStage::Tools, 150, "Installing tools", {}, {}});
  rux::gui::emit_installation_event(app.handle(),
                                    {InstallationStage::Error, 0, "Failed", std::string("no space"), "v5.1"});
  EXPECT_EQ(app.payloads("installation-progress"),
            (std::vector<std::string>{
                R"({"stage":"tools","percentage":150,"message":"Installing tools","detail":null,"version":null})",
                R"({"stage":"error","percentage":0,"message":"Failed","detail":"no space","version":"v5.1"})"}));
}

TEST(Events, EveryStageHasItsText) {
  const std::pair<InstallationStage, const char*> stages[] = {
      {InstallationStage::Checking, "checking"}, {InstallationStage::Prerequisites, "prerequisites"},
      {InstallationStage::Download, "download"}, {InstallationStage::Extract, "extract"},
      {InstallationStage::Tools, "tools"},       {InstallationStage::Python, "python"},
      {InstallationStage::Configure, "configure"}, {InstallationStage::Complete, "complete"},
      {InstallationStage::Error, "error"}};
  for (auto [stage, text] : stages) EXPECT_EQ(rux::gui::to_text(stage), text);
  const std::pair<MessageLevel, const char*> levels[] = {{MessageLevel::Info, "info"},
                                                         {MessageLevel::Warning, "warning"},
                                                         {MessageLevel::Error, "error"},
                                                         {MessageLevel::Success, "success"},
                                                         {MessageLevel::Debug, "debug"}};
  for (auto [level, text] : levels) EXPECT_EQ(rux::gui::to_text(level), text);
}

TEST(Events, InstallationPlanBeforeTheFirstVersionAndAtIt) {
  RecordingApp app = RecordingApp::without_state();
  rux::gui::emit_installation_plan(app.handle(), InstallationPlan{{"v5.1", "v5.0"}, std::nullopt});
  rux::gui::emit_installation_plan(app.handle(), InstallationPlan{{"v5.1", "v5.0"}, 0});
  EXPECT_EQ(app.payloads("installation-plan"),
            (std::vector<std::string>{R"({"total_versions":2,"versions":["v5.1","v5.0"],"current_version_index":null})",
                                      R"({"total_versions":2,"versions":["v5.1","v5.0"],"current_version_index":0})"}));
}

TEST(Events, PrerequisitesCompletionPayloadPutsTheErrorFirst) {
  EXPECT_EQ(rux::gui::prerequisites_install_complete_payload(std::nullopt).dump(), R"({"success":true})");
  EXPECT_EQ(rux::gui::prerequisites_install_complete_payload("apt failed").dump(),
            R"({"error":"apt failed","success":false})");
}

TEST(Events, AFailedSendIsIgnored) {
  RecordingApp app = RecordingApp::without_state();
  app.set_emit_fails(true);
  EXPECT_NO_THROW(rux::gui::send_message(app.handle(), "lost", "error"));
  EXPECT_NO_THROW(rux::gui::emit_installation_event(app.handle(), {}));
  app.set_emit_fails(false);
  rux::gui::send_message(app.handle(), "kept", "info");
  ASSERT_EQ(app.events().size(), 1u);
  EXPECT_NE(app.events()[0].payload.find("kept"), std::string::npos);
}

TEST(Events, SendsFromManyThreadsArriveWhole) {
  RecordingApp app = RecordingApp::without_state();
  auto handle = app.handle();
  for (int i = 0; i < 4; ++i) {
    handle.spawn([handle, i] {
      for (int j = 0; j < 50; ++j) rux::gui::send_message(handle, std::to_string(i * 100 + j), "info");
    });
  }
  ASSERT_TRUE(app.wait_for_tasks());
  auto payloads = app.json_payloads("log-message");
  ASSERT_EQ(payloads.size(), 200u);
  std::set<std::string> seen;
  for (auto& payload : payloads) seen.insert(payload["message"].get<std::string>());
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
