/*
 * Tests for usage events, from the connection string through the properties and the JSON envelope
 * to the POST. The pure steps are checked with literal values; the sending tests put a connection
 * string into the endpoints, call track_event and look at what a local server received. Sending is
 * best effort: a missing key or a silent service must not disturb the caller. The last test reads
 * made-up os-release files for the system description that goes into the event.
 */
#include "lib/registry/telemetry.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/network/endpoints.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::telemetry {
namespace {

using Json = nlohmann::json;
using rux::test::LogCapture;
using rux::test::MakerWorld;

// Distinctive enough that finding it in a log line cannot be chance, which the posting test relies
// on.
const std::string kKey = "01234567-89ab-cdef-0123-456789abcdef";

// Saves the endpoints before each test and restores them afterwards, because use_connection_string
// replaces them for whatever code runs next.
class Telemetry : public ::testing::Test {
 protected:
  void SetUp() override { saved = endpoints(); }
  void TearDown() override { set_endpoints_for_testing(saved); }
  void use_connection_string(const std::string& text) {
    Endpoints e = saved;
    e.telemetry_connection_string = text;
    set_endpoints_for_testing(e);
  }
  Endpoints saved;
};

TEST(TelemetryConnectionString, Table) {
  // All trailing slashes of the endpoint are dropped, so that appending "/v2/track" does not give
  // a doubled slash.
  auto s = parse_connection_string("InstrumentationKey=" + kKey + ";IngestionEndpoint=https://west.in.example//");
  EXPECT_EQ(s.instrumentation_key, kKey);
  EXPECT_EQ(track_url(s), "https://west.in.example/v2/track");
  // Parts may come in either order, unknown names and parts without "=" are skipped, and the last
  // InstrumentationKey wins: "k2" replaces the earlier one.
  s = parse_connection_string("IngestionEndpoint=https://a.example/;Other=x;broken;InstrumentationKey=k=v;InstrumentationKey=k2");
  EXPECT_EQ(s.instrumentation_key, "k2");
  EXPECT_EQ(s.ingestion_endpoint, "https://a.example");
  s = parse_connection_string("InstrumentationKey=k");
  EXPECT_EQ(track_url(s), std::string(kDefaultIngestionEndpoint) + "/v2/track");
  EXPECT_EQ(parse_connection_string("").instrumentation_key, "");
}

TEST(TelemetryEnvelope, KeyOrderAndForm) {
  Json props = event_properties("CLI started", std::nullopt);
  // The value is the string "null", the JSON text of an absent value, and not a JSON null. Extra
  // data is likewise stored as text, with its keys sorted: "b" comes before "version".
  EXPECT_EQ(props["additional_data"], "null");
  EXPECT_EQ(props["event_name"], "CLI started");
  EXPECT_TRUE(props["system_info"].get<std::string>().starts_with("OS: linux"));
  Json extra = event_properties("x", Json{{"version", "v5.4"}, {"b", 1}});
  EXPECT_EQ(extra["additional_data"], R"({"b":1,"version":"v5.4"})");

  // A fixed time keeps the expected text exact: 1741093506123 ms after the epoch is 13:05:06.123
  // UTC on 4 March 2025, with the milliseconds kept.
  auto when = std::chrono::system_clock::time_point(std::chrono::milliseconds(1741093506123));
  std::string text = build_envelope("CLI event", Json{{"z", "1"}, {"a", "2"}}, "key", when);
  // The outer keys follow a set order that is not alphabetical, while the properties are sorted,
  // so "a" comes before "z" although "z" was given first.
  EXPECT_EQ(text,
            R"({"name":"Microsoft.ApplicationInsights.Event","time":"2025-03-04T13:05:06.123Z","iKey":"key",)"
            R"("tags":{"ai.cloud.role":"desktop-app"},)"
            R"("data":{"baseData":{"name":"CLI event","properties":{"a":"2","z":"1"}},"baseType":"EventData"}})");
}

TEST_F(Telemetry, PostsTheEnvelopeToTheIngestionEndpoint) {
  MakerWorld world;
  world.set_rules(Json::array({{{"path", "/v2/track"}, {"status", 200}, {"body", "{}"}}}));
  use_connection_string("InstrumentationKey=" + kKey + ";IngestionEndpoint=" + world.base_url() + "//");
  LogCapture capture;
  track_event("CLI event", event_properties("CLI started", std::nullopt));
  auto seen = world.requests_to("/v2/track");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-json-stream");
  EXPECT_FALSE(seen[0].header("user-agent"));
  // Parsed as ordered_json because plain nlohmann::json sorts its keys, which would hide the order
  // this test checks.
  auto envelope = nlohmann::ordered_json::parse(seen[0].body);
  std::vector<std::string> keys;
  for (const auto& item : envelope.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"name", "time", "iKey", "tags", "data"}));
  EXPECT_EQ(envelope["iKey"], kKey);
  // 2025-03-04T13:05:06.123Z
  std::string time = envelope["time"].get<std::string>();
  // Each 'd' stands for one digit and other characters must match as they are; the 'T' and 'Z' are
  // literal. The size is asserted first so that the loop cannot read past the end of time.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.dddZ";
  ASSERT_EQ(time.size(), shape.size()) << time;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd') {
      EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(time[i]))) << time;
    } else {
      EXPECT_EQ(time[i], shape[i]) << time;
    }
  }
  EXPECT_EQ(envelope["data"]["baseData"]["properties"]["event_name"], "CLI started");
  EXPECT_EQ(envelope["data"]["baseData"]["properties"]["additional_data"], "null");
  // The instrumentation key must not show up in a captured log message.
  for (const auto& m : capture.messages()) EXPECT_EQ(m.find(kKey), std::string::npos) << m;
}

// An endpoint alone is not enough: without a key no request of any kind reaches the server, and
// the only trace checked is a debug message.
TEST_F(Telemetry, NothingIsSentWithoutAKey) {
  MakerWorld world;
  use_connection_string("IngestionEndpoint=" + world.base_url());
  LogCapture capture;
  track_event("CLI event", event_properties("CLI started", std::nullopt));
  EXPECT_TRUE(world.requests().empty());
  EXPECT_TRUE(capture.contains("Usage statistics are not configured in this build; event not sent.", log::Level::Debug));
}

TEST_F(Telemetry, AnUnansweringServiceCostsAtMostTheTimeOut) {
  MakerWorld world;
  world.set_rules(Json::array({{{"path", "/v2/track"}, {"stall_before_headers", 30}}}));
  use_connection_string("InstrumentationKey=k;IngestionEndpoint=" + world.base_url());
  auto started = std::chrono::steady_clock::now();
  EXPECT_NO_THROW(track_event("CLI event", Json::object()));
  auto elapsed = std::chrono::steady_clock::now() - started;
  // The request did arrive, so the short run time comes from giving up on the answer and not from
  // skipping the send.
  EXPECT_EQ(world.requests_to("/v2/track").size(), 1u);
  // The service stalls for 30 s; the 5 s time-out ends the wait. The bound
  // leaves room for a loaded machine and still fails without the time-out.
  EXPECT_LT(elapsed, std::chrono::seconds(25))
      << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << " ms";
}

TEST(TelemetrySystem, OsNameTable) {
  rux::test::TempDir dir;
  // The value loses its quotes and is lower-cased: ID="Debian" gives "linux-debian". Only a line
  // that starts with exactly "ID=" counts, so VERSION_ID, ID_LIKE and an indented ID do not. The
  // first ID wins, and a carriage return at the line end is dropped.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=\"Debian\"\n", "linux-debian"},
      {"ID_LIKE=debian\nVERSION_ID=1\n", "linux"},
      {"ID=ubuntu\r\nID=other\r\n", "linux-ubuntu"},
      {" ID=spaced\n", "linux"},
      {"", "linux"},
  };
  for (const auto& [content, name] : cases) {
    rux::test::write_file(dir / "os-release", content);
    EXPECT_EQ(get_linux_os_name(dir / "os-release"), name) << content;
  }
  // A missing file is no error: the name falls back to plain "linux", and the version in the
  // system description below becomes "Unknown".
  EXPECT_EQ(get_linux_os_name(dir / "missing"), "linux");
  rux::test::write_file(dir / "os-release", "ID=debian\nVERSION_ID=\"12\"\n");
  std::string info = get_system_info(dir / "os-release");
  EXPECT_TRUE(info.starts_with("OS: linux-debian 12 | Architecture: x86_64 | Kernel: ")) << info;
  EXPECT_TRUE(get_system_info(dir / "missing").starts_with("OS: linux Unknown | Architecture: ")) ;
}

}  // namespace
}  // namespace rux::telemetry
