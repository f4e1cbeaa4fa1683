/*
 * Exercises the ranking of download mirrors: reducing an address to its base, building the
 * candidate lists from the configured endpoints, measuring latencies and sorting the result. A
 * measurement probes the candidates one after another with HEAD; the first failure abandons that
 * pass and measures the whole list again with GET. Candidates without a result go to the end in
 * their original order. The network tests give local MakerWorld servers their rules before
 * measuring, then check the returned entries, the requests received and the captured log.
 */
#include "lib/network/mirror_latency.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "lib/network/endpoints.hpp"
#include "lib/base/error.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::mirror_latency {
namespace {

using Json = nlohmann::json;
using rux::test::LogCapture;
using rux::test::MakerWorld;

// Only scheme, host and a non-default port survive: port 443 is dropped for https and 80 for http,
// while 8080 stays. User info, path, query and fragment are removed, and scheme and host become
// lower case. Input without a scheme, such as "mirror", gives no base.
TEST(MirrorBaseUrl, Table) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://pypi.example.org/simple?x=1#f", "https://pypi.example.org"},
      {"https://user:pw@Host.Example:443/path", "https://host.example"},
      {"http://mirror.example:8080/a/b", "http://mirror.example:8080"},
      {"http://mirror.example:80/a", "http://mirror.example"},
      {"HTTPS://UPPER.EXAMPLE", "https://upper.example"},
      {"http://[::1]:9000/x", "http://[::1]:9000"},
      // Internationalised names in their ASCII form, case folded.
      {"https://bücher.example/simple", "https://xn--bcher-kva.example"},
      {"http://BÜCHER.Example:8080/a", "http://xn--bcher-kva.example:8080"},
      {"https://pypi.münchen.test:443/simple", "https://pypi.xn--mnchen-3ya.test"},
      {"https://镜像.example", "https://xn--o1q148n.example"},
      {"mirror", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(get_base_url(in), out) << in;
}

TEST(MirrorCandidates, BuiltFromTheAddresses) {
  // The endpoints are shared by the whole process, so the originals are kept here and put back in
  // the last line.
  Endpoints saved = endpoints();
  // Starts from the current values, so the fields not assigned below keep their settings.
  Endpoints e = saved;
  e.code_host_url = "https://code.example";
  e.mirror_code_host = "mirror.example";
  e.mirror_code_host_account = "vesk-mirror";
  e.download_server_url = "https://dl.example";
  e.download_server_cn_url = "https://dl-cn.example";
  e.pypi_url = "https://pypi.example/simple";
  set_endpoints_for_testing(e);
  EXPECT_EQ(tarvik_mirror_candidates(), (std::vector<std::string>{"https://code.example", "https://mirror.example/vesk-mirror"}));
  EXPECT_EQ(tools_mirror_candidates(), (std::vector<std::string>{"https://code.example", "https://dl.example/github_assets",
                                                                 "https://dl-cn.example/github_assets"}));
  auto pypi = pypi_mirror_candidates();
  // Asserted before indexing. Only the first of the four addresses comes from the endpoints set
  // above, so only that one is compared.
  ASSERT_EQ(pypi.size(), 4u);
  EXPECT_EQ(pypi[0], "https://pypi.example/simple");
  set_endpoints_for_testing(saved);
}

// Measured entries come first, by rising latency, and ties keep their input order: c and d, both
// 45, stay in that order ahead of a with 120. The unmeasured b and e follow, also in input order.
TEST(MirrorSort, StableMeasuredFirst) {
  std::vector<MirrorEntry> entries = {{"a", 120}, {"b", std::nullopt}, {"c", 45}, {"d", 45}, {"e", std::nullopt}};
  sort_entries(entries);
  EXPECT_EQ(entries, (std::vector<MirrorEntry>{{"c", 45}, {"d", 45}, {"a", 120}, {"b", std::nullopt}, {"e", std::nullopt}}));
  // A missing latency is written as null rather than left out. The url comes before the latency,
  // an order that nlohmann's default object type, which sorts its keys, would not give.
  EXPECT_EQ(to_json(entries).dump(),
            R"([{"url":"c","latency":45},{"url":"d","latency":45},{"url":"a","latency":120},{"url":"b","latency":null},{"url":"e","latency":null}])");
}

TEST(MirrorLatency, EmptyListMeasuresNothing) {
  LogCapture capture;
  EXPECT_TRUE(calculate_mirrors_latency({}).empty());
  EXPECT_TRUE(capture.contains("Starting mirror latency checks (0 candidates)...", log::Level::Info));
}

// Owns the local servers of one test. They are held through unique_ptr, so a reference returned by
// add() stays valid when a later add() makes the vector grow.
class MirrorWorlds : public ::testing::Test {
 protected:
  MakerWorld& add() {
    worlds.push_back(std::make_unique<MakerWorld>());
    worlds.back()->put_file("index.html", "<html>root</html>");
    return *worlds.back();
  }
  static std::size_t count(const MakerWorld& w, const std::string& method) {
    std::size_t n = 0;
    for (const auto& r : w.requests()) n += r.method == method ? 1 : 0;
    return n;
  }
  std::vector<std::unique_ptr<MakerWorld>> worlds;
};

TEST_F(MirrorWorlds, HeadPassOrdersByLatencyAndProbesTheBaseAddress) {
  MakerWorld& slow = add();
  MakerWorld& fast = add();
  // Half the measurement's 3 s limit: far more than a busy machine's delay
  // in answering the fast one, and as far below the limit.
  slow.set_rules(Json::array({{{"path", "/"}, {"delay", 1.5}}}));
  // The fast address is listed twice to show that duplicates are not merged: three entries come
  // back and its server sees two HEAD requests. The paths and the query must appear in the entries
  // but not in the probes.
  std::vector<std::string> candidates = {slow.url("/simple?x=1"), fast.url("/pypi/simple"), fast.url("/pypi/simple")};
  LogCapture capture;
  auto entries = calculate_mirrors_latency(candidates);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].url, candidates[1]);
  EXPECT_EQ(entries[1].url, candidates[2]);
  EXPECT_EQ(entries[2].url, candidates[0]);
  ASSERT_TRUE(entries[2].latency);
  // Latencies are in milliseconds: the 1.5 s delay means about 1500, and the bound leaves 50 for
  // timing differences.
  EXPECT_GE(*entries[2].latency, 1450u);
  EXPECT_EQ(count(fast, "HEAD"), 2u);
  // The GET pass must not run when every HEAD probe succeeded.
  EXPECT_EQ(count(fast, "GET"), 0u);
  for (const auto& r : fast.requests()) EXPECT_EQ(r.path, "/");
  EXPECT_TRUE(capture.contains("Starting mirror latency checks (3 candidates)...", log::Level::Info));
}

TEST_F(MirrorWorlds, InternationalisedHostIsMeasuredUnderItsAsciiName) {
  // The name resolves nowhere here: every request goes through the world as
  // its proxy, which answers for that one name.
  MakerWorld& proxy = add();
  // A client sends a plain http proxy the full URL in the request line, so the rule matches the
  // whole address and not just a path.
  proxy.set_rules(Json::array({{{"path_regex", "^http://xn--bcher-kva\\.example/$"}, {"status", 200}}}));
  rux::test::ScopedEnv http_proxy("http_proxy", proxy.url(""));
  // These variables are unset so that settings of the machine running the test can neither choose
  // another proxy nor bypass this one.
  rux::test::ScopedEnv all_proxy("ALL_PROXY", std::nullopt);
  rux::test::ScopedEnv no_proxy("no_proxy", std::nullopt);
  rux::test::ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string candidate = "http://bücher.example/simple";
  auto entries = calculate_mirrors_latency({candidate});
  ASSERT_EQ(entries.size(), 1u);
  // The entry keeps the candidate as it was written; the ASCII form is used only for the request.
  EXPECT_EQ(entries[0].url, candidate);
  EXPECT_TRUE(entries[0].latency.has_value());
  auto requests = proxy.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "HEAD");
  EXPECT_EQ(requests[0].path, "http://xn--bcher-kva.example/");
  EXPECT_EQ(requests[0].header("Host"), "xn--bcher-kva.example");
}

TEST_F(MirrorWorlds, HeadFailureSendsEveryCandidateToTheGetPass) {
  MakerWorld& first = add();
  MakerWorld& refuses = add();
  MakerWorld& third = add();
  // This server answers GET but not HEAD, which forces the second pass.
  refuses.set_rules(Json::array({{{"path", "/"}, {"refuse_head", true}}}));
  std::vector<std::string> candidates = {first.base_url(), refuses.base_url(), third.base_url()};
  LogCapture capture;
  auto entries = calculate_mirrors_latency(candidates);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) EXPECT_TRUE(e.latency) << e.url;
  // The third server sees no HEAD because the pass stops at the second. The first is measured
  // again with GET although its HEAD succeeded, so that one method ranks all three.
  EXPECT_EQ(count(third, "HEAD"), 0u);
  EXPECT_EQ(count(third, "GET"), 1u);
  EXPECT_EQ(count(refuses, "GET"), 1u);
  EXPECT_TRUE(capture.contains("Mirror ping failed with HEAD for " + refuses.base_url(), log::Level::Warn));
  EXPECT_EQ(capture.messages(log::Level::Info).size(), 1u + 1u + 3u);  // start, first HEAD score, three GET scores
}

// An error status counts as a failed measurement even though the server answered. The three
// failures keep their candidate order behind the good one: missing, broken, then the bare word.
TEST_F(MirrorWorlds, GetFailuresStayLastInCandidateOrder) {
  MakerWorld& missing = add();
  MakerWorld& good = add();
  MakerWorld& broken = add();
  missing.set_rules(Json::array({{{"path", "/"}, {"status", 404}}}));
  broken.set_rules(Json::array({{{"path", "/"}, {"status", 500}}}));
  std::vector<std::string> candidates = {missing.base_url(), good.base_url(), broken.base_url(), "mirror"};
  LogCapture capture;
  auto entries = calculate_mirrors_latency(candidates);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].url, good.base_url());
  EXPECT_TRUE(entries[0].latency);
  EXPECT_EQ(entries[1], (MirrorEntry{missing.base_url(), std::nullopt}));
  EXPECT_EQ(entries[2], (MirrorEntry{broken.base_url(), std::nullopt}));
  EXPECT_EQ(entries[3], (MirrorEntry{"mirror", std::nullopt}));
  EXPECT_TRUE(capture.contains("Mirror ping failed for " + missing.base_url() + ": 404", log::Level::Warn));
  EXPECT_TRUE(capture.contains("Mirror ping failed for " + broken.base_url() + ": 500", log::Level::Warn));
  // The "3s" in this message is the time limit, not a measured duration: a bare word has no base
  // address to contact.
  EXPECT_TRUE(capture.contains("Unable to measure get latency for mirror: 3s", log::Level::Info));
  EXPECT_TRUE(capture.contains("Unable to measure get latency for " + missing.base_url() + ": 3s", log::Level::Info));
}

TEST_F(MirrorWorlds, BareWordFailsItsHeadProbe) {
  LogCapture capture;
  auto entries = calculate_mirrors_latency({"mirror"});
  EXPECT_EQ(entries, (std::vector<MirrorEntry>{{"mirror", std::nullopt}}));
  EXPECT_TRUE(capture.contains("Invalid base URL: mirror", log::Level::Warn));
  // Called directly, the HEAD measurement throws for an address without a base.
  // calculate_mirrors_latency turns the same failure into an entry without latency.
  EXPECT_THROW(measure_url_score_head("mirror", std::chrono::seconds(60)), rux::Error);
}

// Checks both sides of the redirect limit for both methods. They fail differently: the HEAD
// measurement throws, while the GET one returns an empty result. The 60 s limit is generous, so it
// is the number of hops that decides and not the time.
TEST_F(MirrorWorlds, FiveRedirectsAreFollowedSixAreNot) {
  MakerWorld& five = add();
  MakerWorld& six = add();
  five.put_file("end.html", "end");
  six.put_file("end.html", "end");
  five.set_rules(Json::array({{{"path", "/"}, {"redirect_hops", 5}, {"redirect_to", "/end.html"}}}));
  six.set_rules(Json::array({{{"path", "/"}, {"redirect_hops", 6}, {"redirect_to", "/end.html"}}}));
  EXPECT_NO_THROW(measure_url_score_head(five.base_url(), std::chrono::seconds(60)));
  EXPECT_TRUE(measure_url_score_get(five.base_url(), std::chrono::seconds(60)));
  EXPECT_THROW(measure_url_score_head(six.base_url(), std::chrono::seconds(60)), rux::Error);
  EXPECT_FALSE(measure_url_score_get(six.base_url(), std::chrono::seconds(60)));
}

TEST_F(MirrorWorlds, SlowHeadCountsAsFailedAfterThreeSeconds) {
  MakerWorld& slow_head = add();
  // The stall applies to HEAD only and is far longer than the 3 s limit, so the HEAD probe times
  // out while the GET that follows is answered normally.
  slow_head.set_rules(Json::array({{{"path", "/"}, {"method", "HEAD"}, {"stall_before_headers", 20}}}));
  auto entries = calculate_mirrors_latency({slow_head.base_url()});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].latency);  // measured by the GET pass
  EXPECT_EQ(count(slow_head, "GET"), 1u);
}

}  // namespace
}  // namespace rux::mirror_latency
