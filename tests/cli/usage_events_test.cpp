// Usage events of the command line, sent by the rux binary to the loopback
// capture server, and the debug texts they carry.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cli/usage_events.hpp"
#include "support/maker_world.hpp"
#include "support/rux_home.hpp"

namespace rux::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

// Checks which usage events the command line posts and the exact text they carry, then calls the
// duration formatter and the elapsed-time helper directly. The fixture answers /v2/track on a
// local server and points the connection string at it. Its tests run the program through home_ and
// then call events(), which parses what arrived and empties the server's record. Each call
// therefore returns only what came since the last one, so runs whose events must be told apart
// need a call between them.
class UsageEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.set_rules(Json::array({{{"path", "/v2/track"}, {"status", 200}, {"body", "{}"}}}));
    home_.set_endpoints_json(
        Json{{"telemetry_connection_string", "InstrumentationKey=cli-key;IngestionEndpoint=" + world_.base_url()}}
            .dump());
  }

  /// The properties of every event received so far, in order.
  std::vector<Json> events() {
    std::vector<Json> out;
    for (const auto& request : world_.requests_to("/v2/track")) {
      auto envelope = Json::parse(request.body);
      // EXPECT, because gtest's ASSERT macros need a function that returns void. This outer name
      // is the same for all events; event_name in the properties tells them apart.
      EXPECT_EQ(envelope["data"]["baseData"]["name"], "CLI event");
      out.push_back(envelope["data"]["baseData"]["properties"]);
    }
    world_.clear_requests();
    return out;
  }

  MakerWorld world_;
  RuxHome home_;
};

TEST_F(UsageEvents, EveryRunSendsCliStartedWithTheCommand) {
  auto r = home_.run({"list"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["event_name"], "CLI started");
  EXPECT_EQ(sent[0]["rux_version"], "0.11.1");
  EXPECT_THAT(sent[0]["system_info"].get<std::string>(), StartsWith("OS: linux"));
  // additional_data is a string holding JSON text, not a nested object, so key order and spacing
  // count in this comparison.
  EXPECT_EQ(sent[0]["additional_data"], R"({"command":"List"})");

  home_.run({"run", "echo \"hi\"", "nope"});
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  // Two layers of escaping: the typed "hi" becomes \"hi\" in the debug text, and JSON then escapes
  // each backslash and quote again, giving \\\"hi\\\".
  EXPECT_EQ(sent[0]["additional_data"], R"({"command":"Run { command: \"echo \\\"hi\\\"\", tarvik: Some(\"nope\") }"})");

  // A no-break space and a combining accent, which look like a blank and an
  // accented letter, are escaped so the text shows what was typed.
  home_.run({"select", "a\xC2\xA0" "b\xCC\x81"});
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["additional_data"], R"({"command":"Select { version: Some(\"a\\u{a0}b\\u{301}\") }"})");

  home_.run({});
  sent = events();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0]["additional_data"].get<std::string>(),
              StartsWith(R"({"command":"Gui(InstallArgs { path: None, vesk_tarvik_json_path: None)"));
}

TEST_F(UsageEvents, DoNotTrackAndAFailedLoggingSetUpSendNothing) {
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--do-not-track", "true", "list"},
           {"list", "--do-not-track", "true"},
           {"--log-file", "/nonexistent/dir/x.log", "list"}}) {
    home_.run(args);
    EXPECT_TRUE(events().empty()) << args[0];
  }
}

TEST_F(UsageEvents, InstallationEventsSurroundTheWizard) {
  auto records = home_.write_two_installations();
  home_.use_package_manager_stand_in({});  // the wizard fails at its first step
  auto recorded = home_.run({"install", "-p", records[0].path});
  EXPECT_EQ(recorded.status, 0) << recorded.err;
  auto sent = events();
  ASSERT_EQ(sent.size(), 1u) << "a recorded path sends only CLI started";

  auto fresh = home_.run({"install", "-p", (home_.home() / "new").string()});
  EXPECT_EQ(fresh.status, 1);
  sent = events();
  // Index 0 is the CLI started event that precedes the installation's own two.
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["event_name"], "CLI installation started");
  EXPECT_EQ(sent[1]["additional_data"], R"({"versions":"None"})");
  EXPECT_EQ(sent[2]["event_name"], "CLI installation failed");
  auto data = Json::parse(sent[2]["additional_data"].get<std::string>());
  // Parsing removes the JSON layer only; the quotes left around the message belong to its debug
  // text.
  EXPECT_EQ(data["error"],
            "\"Please install the missing prerequisites and try again. To install without this check, run the command "
            "again with --skip-prerequisites-check true.\"");
  // Checked on the raw string because nlohmann::json sorts object keys, so the parsed value cannot
  // show that duration comes first.
  EXPECT_THAT(sent[2]["additional_data"].get<std::string>(), StartsWith(R"({"duration":")"));

  home_.run({"wizard", "--tarvik-versions", "v5.1,v5.2"});
  sent = events();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[1]["event_name"], "CLI wizard started");
  EXPECT_EQ(sent[1]["additional_data"], "{}");
  EXPECT_EQ(sent[2]["event_name"], "CLI wizard failed");

  home_.run({"install", "--tarvik-versions", "v5.1,v5.2", "-p", (home_.home() / "new").string()});
  sent = events();
  ASSERT_EQ(sent.size(), 3u);
  // The x delimiter is needed because the text itself contains )" and would end a plain raw string
  // early.
  EXPECT_EQ(sent[1]["additional_data"], R"x({"versions":"Some([\"v5.1\", \"v5.2\"])"})x");
}

TEST(DebugText, Durations) {
  using std::chrono::nanoseconds;
  // The largest unit that gives at least 1 is used, up to seconds, and trailing zeros are dropped:
  // 1234567 gives 1.234567ms, 754500000000 gives 754.5s. A negative count gives 0ns.
  const std::vector<std::pair<long long, std::string>> cases{
      {0, "0ns"},          {999, "999ns"},          {1000, "1\u00b5s"},   {1500, "1.5\u00b5s"},
      {1000000, "1ms"},    {1234567, "1.234567ms"}, {12000000000, "12s"}, {754500000000, "754.5s"},
      {1000000001, "1.000000001s"}, {-5, "0ns"}};
  for (const auto& [count, text] : cases) EXPECT_EQ(cli::helpers::debug_text(nanoseconds(count)), text) << count;
}

TEST(DebugText, ElapsedTimeIsZeroWhenTheClockWentBack) {
  auto future = std::chrono::system_clock::now() + std::chrono::hours(1);
  EXPECT_EQ(cli::helpers::elapsed_since(future), std::chrono::nanoseconds(0));
}

}  // namespace
}  // namespace rux::test
