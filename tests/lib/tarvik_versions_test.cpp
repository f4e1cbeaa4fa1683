/*
 * Tests for reading the TARVIK releases list, grouping it by target, fetching it and choosing the
 * names offered. The parse and grouping tests work on literal text, while the fetch tests point
 * the download URL at a local server. Two entry points differ on failure: get_tarvik_versions logs
 * one warning and returns the built-in copy, whereas download_tarvik_versions lets the error out,
 * so several tests call both to see the fallback and its cause. Endpoints and HTTP limits outlive
 * a single call, so the fixture saves or resets them around each test.
 */
#include "lib/framework/tarvik_versions.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/debug_form.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/network/http.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::tarvik_versions {
namespace {

using Json = nlohmann::json;
using rux::test::LogCapture;
using rux::test::MakerWorld;

// Shared input, with entries that each hit a different rule: versions as objects and as positional
// arrays, a version with no targets, a target missing from TARVIK_TARGETS ("unlisted"), a target
// no version supports ("veskp4"), unknown keys, and "v5.4" twice under RELEASES. Entry order
// matters, because tests index into VERSIONS and compare names in list order.
const char* kList = R"({
  "VERSIONS": [
    {"name": "latest", "supported_targets": ["vesk32"]},
    {"name": "v6.0-rc1", "pre_release": true, "supported_targets": ["vesk32", "veskc3"]},
    {"name": "v5.4", "has_targets": true, "supported_targets": ["vesk32", "veskc3", "unlisted"], "note": {"x": 1}},
    {"name": "v5.1", "old": true, "supported_targets": ["vesk32"]},
    {"name": "v4.4", "end_of_life": true, "supported_targets": ["vesk32"]},
    {"name": "v5.3"},
    ["v5.2", false, false, false, true, ["veskc3"]],
    ["v5.0"]
  ],
  "TARVIK_TARGETS": [{"text": "VESK32", "value": "vesk32"}, ["VESK-C3", "veskc3"], {"text": "P4", "value": "veskp4"}],
  "RELEASES": {"v5.4": {"start_date": "a", "end_date": "b"}, "v5.4": ["c", "d"]},
  "$comment": "unknown keys are skipped"
})";

TEST(ReleasesParse, RecordsDefaultsAndArrayForms) {
  Releases r = parse_releases(kList);
  ASSERT_EQ(r.VERSIONS.size(), 8u);
  const Version& v53 = r.VERSIONS[5];
  EXPECT_EQ(v53.name, "v5.3");
  EXPECT_FALSE(v53.pre_release || v53.old || v53.end_of_life || v53.has_targets);
  EXPECT_TRUE(v53.supported_targets.empty());
  EXPECT_EQ(r.VERSIONS[6].name, "v5.2");
  // In the array form the position decides the field: the fifth element is has_targets and the
  // sixth supported_targets. Elements left off the end, as in ["v5.0"], take their defaults.
  EXPECT_TRUE(r.VERSIONS[6].has_targets);
  EXPECT_EQ(r.VERSIONS[6].supported_targets, std::vector<std::string>{"veskc3"});
  EXPECT_EQ(r.VERSIONS[7].name, "v5.0");
  EXPECT_EQ(r.TARVIK_TARGETS[1].value, "veskc3");
  EXPECT_EQ(r.TARVIK_TARGETS[1].text, "VESK-C3");
  // RELEASES is a map keyed by version, so the second "v5.4" replaces the first and "c" is kept
  // rather than "a".
  EXPECT_EQ(r.RELEASES.at("v5.4").start_date, "c");
}

TEST(ReleasesParse, ErrorTable) {
  // Absent and null are different: a version without "pre_release" gets false, but an explicit
  // null is an error. A repeated field of a record is refused too, unlike a repeated key inside
  // RELEASES. A version array may stop after its name, so only the empty one fails, while targets
  // and releases need both their elements.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"VERSIONS":[{"old":true}],"TARVIK_TARGETS":[],"RELEASES":{}})", "missing field `name`"},
      {R"({"VERSIONS":[],"TARVIK_TARGETS":[]})", "missing field `RELEASES`"},
      {R"({"VERSIONS":[{"name":"a","pre_release":null}],"TARVIK_TARGETS":[],"RELEASES":{}})",
       "invalid type: null, expected a boolean"},
      {R"({"VERSIONS":[{"name":"a","supported_targets":null}],"TARVIK_TARGETS":[],"RELEASES":{}})",
       "invalid type: null, expected a sequence"},
      {R"({"VERSIONS":[{"name":"a","old":"yes"}],"TARVIK_TARGETS":[],"RELEASES":{}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"VERSIONS":[[]],"TARVIK_TARGETS":[],"RELEASES":{}})",
       "invalid length 0, expected struct Version with 6 elements"},
      {R"({"VERSIONS":[],"TARVIK_TARGETS":[["a"]],"RELEASES":{}})",
       "invalid length 1, expected struct TARVIKTarget with 2 elements"},
      {R"({"VERSIONS":[],"TARVIK_TARGETS":[],"RELEASES":{"x":["a"]}})",
       "invalid length 1, expected struct Release with 2 elements"},
      {R"([[],[]])", "invalid length 2, expected struct Releases with 3 elements"},
      {R"({"VERSIONS":[],"VERSIONS":[],"TARVIK_TARGETS":[],"RELEASES":{}})", "duplicate field `VERSIONS`"},
      {R"({"VERSIONS":[{"name":"a","name":"b"}],"TARVIK_TARGETS":[],"RELEASES":{}})", "duplicate field `name`"},
      {R"({"VERSIONS":[],"TARVIK_TARGETS":[],"RELEASES":{}}x)", "trailing characters"},
      {"<html><body>404 Not Found</body></html>", "expected value"},
  };
  for (const auto& [text, message] : cases) {
    try {
      parse_releases(text);
      ADD_FAILURE() << "no error for " << text;
    } catch (const json::JsonError& e) {
      EXPECT_EQ(e.message(), message) << text;
    }
  }
}

// A version's name becomes a folder and part of file names: one that is not
// one plain folder name (a "/", "." or "..", empty, control characters)
// is left out of the list with a warning; the others keep their order.
TEST(ReleasesParse, VersionsWhoseNameIsNoPlainFolderNameAreSkipped) {
  const std::vector<std::string> bad{"a/b", "release/v5.4", "/v5.4", "v5.4/", ".",        "..",
                                     "",    "v\x1b[2J",     "v\t5",  "v\x7f", "v\xc2\x9b"};
  std::string text = R"({"VERSIONS":[{"name":"v5.4"})";
  for (const auto& name : bad) {
    std::string escaped;
    // The byte must be unsigned here: as a signed char, the bytes of "\xc2\x9b" would be negative,
    // pass the test for < 0x20 and be escaped wrongly. They go in raw, as the UTF-8 form of the
    // control character U+009B.
    for (unsigned char c : name) {
      escaped += c < 0x20 || c == 0x7f ? fmt::format("\\u{:04x}", c) : std::string(1, static_cast<char>(c));
    }
    text += R"(,{"name":")" + escaped + R"("})";
  }
  text += R"(,{"name":"v5.3-h\u00e9"},{"name":"..v5"}],"TARVIK_TARGETS":[],"RELEASES":{}})";
  LogCapture logs;
  Releases r = parse_releases(text);
  std::vector<std::string> names;
  for (const auto& v : r.VERSIONS) names.push_back(v.name);
  EXPECT_EQ(names, (std::vector<std::string>{"v5.4", "v5.3-h\u00e9", "..v5"}));
  for (const auto& name : bad) {
    EXPECT_TRUE(logs.contains(
        "Skipping the version " + debug_quote(name) + " of the releases list: its name is not one plain folder name",
        log::Level::Warn))
        << name;
  }
}

TEST(ReleasesParse, TheBuiltInCopyReads) {
  Releases r = builtin_tarvik_versions();
  EXPECT_FALSE(r.VERSIONS.empty());
  EXPECT_FALSE(r.TARVIK_TARGETS.empty());
}

// Grouping does not filter: pre-release, old and end-of-life versions stay in. The keys come from
// TARVIK_TARGETS, so "veskp4" gets an empty list and "unlisted" gets no entry. v5.3 and v5.0 name
// no target and so appear in no group.
TEST(ReleasesByTarget, GroupsInListOrder) {
  auto by = get_tarvik_versions_by_target(parse_releases(kList));
  ASSERT_EQ(by.size(), 3u);
  auto names = [](const std::vector<Version>& vs) {
    std::vector<std::string> out;
    for (const auto& v : vs) out.push_back(v.name);
    return out;
  };
  EXPECT_EQ(names(by.at("vesk32")), (std::vector<std::string>{"latest", "v6.0-rc1", "v5.4", "v5.1", "v4.4"}));
  EXPECT_EQ(names(by.at("veskc3")), (std::vector<std::string>{"v6.0-rc1", "v5.4", "v5.2"}));
  EXPECT_TRUE(by.at("veskp4").empty());
  EXPECT_EQ(by.count("unlisted"), 0u);
  // Two targets share the value "x"; the version must still be listed once under it, not once per
  // target.
  Releases dup;
  dup.TARVIK_TARGETS = {{"A", "x"}, {"B", "x"}};
  dup.VERSIONS = {Version{"v1", false, false, false, true, {"x"}}};
  EXPECT_EQ(get_tarvik_versions_by_target(dup).at("x").size(), 1u);
}

// Gives each test its own server and points the download URL at it. TearDown puts back the saved
// endpoints and clears both HTTP limits, even those a test never set, so that a limit of one test
// cannot fail the next.
class ReleasesFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = endpoints();
    point_at(world_.base_url());
  }
  void TearDown() override {
    set_endpoints_for_testing(saved_);
    http::set_metadata_low_speed_for_testing(std::nullopt);
    http::set_metadata_max_body_for_testing(std::nullopt);
  }
  // Starts from the saved endpoints rather than the current ones, so a second call replaces the
  // first and only the download URL differs from the original.
  void point_at(const std::string& base) {
    Endpoints e = saved_;
    e.download_server_url = base;
    set_endpoints_for_testing(e);
  }
  void serve_list() { world_.put_file("dl/vesk-tarvik/tarvik_versions.json", kList); }
  // Matches only the start and end of the warning, since the reason in between depends on the
  // failure. The URL is asked for at the time of the call, so point_at must already have run.
  bool warned_and_fell_back(const LogCapture& capture) {
    for (const auto& m : capture.messages(log::Level::Warn)) {
      if (m.starts_with("Error downloading TARVIK versions from " + tarvik_versions_url() + ": ") &&
          m.ends_with(". Using cached versions.")) {
        return true;
      }
    }
    return false;
  }
  MakerWorld world_;
  Endpoints saved_;
};

TEST_F(ReleasesFetch, FetchesWithTheUserAgent) {
  serve_list();
  LogCapture capture;
  Releases r = get_tarvik_versions();
  EXPECT_EQ(r, parse_releases(kList));
  // An empty warning list shows that the result came from the server and not from the fallback.
  EXPECT_TRUE(capture.messages(log::Level::Warn).empty());
  auto seen = world_.requests_to("/dl/vesk-tarvik/tarvik_versions.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("user-agent"), "vesk-tarvik-installer");
}

// The list is not put on the server, so the request gets its not-found page. The error is a
// JsonError and not an HttpError: the body of that page is handed to the parser, which rejects it.
TEST_F(ReleasesFetch, NotFoundPageFallsBackToTheBuiltInCopy) {
  LogCapture capture;
  Releases r = get_tarvik_versions();
  EXPECT_EQ(r, builtin_tarvik_versions());
  EXPECT_TRUE(warned_and_fell_back(capture));
  EXPECT_EQ(capture.messages(log::Level::Warn).size(), 1u);
  EXPECT_THROW(download_tarvik_versions(), json::JsonError);
}

TEST_F(ReleasesFetch, ClosedPortFallsBackToTheBuiltInCopy) {
  // The inner scope destroys the server after its port is read, which leaves a port number where
  // nothing listens any more.
  int port;
  {
    MakerWorld gone;
    port = gone.port();
  }
  point_at("http://127.0.0.1:" + std::to_string(port));
  LogCapture capture;
  EXPECT_EQ(get_tarvik_versions(), builtin_tarvik_versions());
  EXPECT_TRUE(warned_and_fell_back(capture));
  EXPECT_THROW(download_tarvik_versions(), HttpError);
}

TEST_F(ReleasesFetch, StalledServerFallsBackToTheBuiltInCopy) {
  serve_list();
  // The server sends 5 bytes and then stalls for 60 s. The low-speed limit set below makes the
  // client give up after about a second, so the test does not wait out the stall.
  world_.set_rules(Json::array({{{"path", "/dl/vesk-tarvik/tarvik_versions.json"},
                                 {"stall_mid_body", 60},
                                 {"stall_after_bytes", 5}}}));
  http::set_metadata_low_speed_for_testing(http::LowSpeedLimit{1, std::chrono::seconds(1)});
  LogCapture capture;
  EXPECT_EQ(get_tarvik_versions(), builtin_tarvik_versions());
  EXPECT_TRUE(warned_and_fell_back(capture));
}

TEST_F(ReleasesFetch, ListLargerThanTheLimitFallsBackToTheBuiltInCopy) {
  serve_list();
  // The limit is inclusive: with size - 1 the download fails as TooLarge, and with exactly size,
  // set further down, the same list is accepted.
  const std::uint64_t size = std::string_view(kList).size();
  http::set_metadata_max_body_for_testing(size - 1);
  LogCapture capture;
  EXPECT_EQ(get_tarvik_versions(), builtin_tarvik_versions());
  EXPECT_TRUE(warned_and_fell_back(capture));
  try {
    download_tarvik_versions();
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
    EXPECT_EQ(std::string(e.what()),
              fmt::format("The answer from {} is larger than {} bytes", tarvik_versions_url(), size - 1));
  }
  http::set_metadata_max_body_for_testing(size);
  EXPECT_EQ(download_tarvik_versions(), parse_releases(kList));
}

// With "all", v5.3 and v5.0 are offered although they name no target. "latest", the old v5.1 and
// the end-of-life v4.4 are left out in each case, and the flag adds only v6.0-rc1.
TEST_F(ReleasesFetch, OfferedNamesTable) {
  serve_list();
  struct Case {
    std::string target;
    bool pre;
    std::vector<std::string> names;
  };
  const std::vector<Case> cases = {
      {"all", false, {"v5.4", "v5.3", "v5.2", "v5.0"}},
      {"all", true, {"v6.0-rc1", "v5.4", "v5.3", "v5.2", "v5.0"}},
      {"vesk32", false, {"v5.4"}},
      {"VESK32", true, {"v6.0-rc1", "v5.4"}},
      {"veskc3", false, {"v5.4", "v5.2"}},
      {"ALL", false, {}},
      {"veskp4", true, {}},
      {"nosuch", true, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(get_tarvik_names(c.target, c.pre), c.names) << c.target << " " << c.pre;
  EXPECT_EQ(get_tarvik_names(false), cases[0].names);
  // Unlike get_tarvik_names, this function compares the target exactly, so the upper-case spelling
  // finds nothing.
  EXPECT_EQ(get_tarvik_names_by_target("VESK32", false), std::vector<std::string>{});
  EXPECT_EQ(get_tarvik_names_by_target("vesk32", true), (std::vector<std::string>{"v6.0-rc1", "v5.4"}));
}

}  // namespace
}  // namespace rux::tarvik_versions
