// The maker world's static files and fault switches, seen by the real curl.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

// All 36 characters differ, so a body that was cut short shows exactly where it ended.
const std::string kBody = "0123456789abcdefghijklmnopqrstuvwxyz";

// The caller's arguments come last, so a test can override the defaults: a later `--max-time`
// replaces the 20 seconds. The CA file is passed only when the world has one, which lets the same
// helper serve plain and TLS worlds.
ProcessResult curl(const MakerWorld& world, std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "--silent", "--show-error", "--noproxy", "*", "--max-time", "20"};
  if (auto ca = world.ca_file()) {
    argv.push_back("--cacert");
    argv.push_back(ca->string());
  }
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv, {{"CURL_HOME", "/nonexistent"}}, std::nullopt, {}, 60);
}

class StaticWorld : public ::testing::Test {
 protected:
  // Every test of the fixture starts with this file in place, so a test that sets no rule for it
  // gets `kBody` back.
  void SetUp() override { world.put_file("dl/vesk-tarvik/file.bin", kBody); }
  MakerWorld world;
};

TEST_F(StaticWorld, ServesFilesWithLengthAndTypeAndAnswers404WithHtml) {
  world.put_file("dl/vesk-tarvik/tarvik_versions.json", "{\"VERSIONS\":[]}");
  auto ok = curl(world, {"--include", world.url("/dl/vesk-tarvik/tarvik_versions.json")});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_NE(ok.out.find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(ok.out.find("Content-Type: application/json"), std::string::npos);
  // {"VERSIONS":[]} is 15 characters long.
  EXPECT_NE(ok.out.find("Content-Length: 15"), std::string::npos);
  // The blank line ends the headers, so this pins the first byte of the body as well as its text.
  EXPECT_NE(ok.out.find("\r\n\r\n{\"VERSIONS\":[]}"), std::string::npos);

  auto missing = curl(world, {"--write-out", "%{http_code} %{content_type}", world.url("/dl/none.json")});
  ASSERT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("<html>"), std::string::npos);
  EXPECT_NE(missing.out.find("404 text/html"), std::string::npos);

  // `--path-as-is` stops curl from resolving the ".." parts itself, so the server really sees them
  // and has to answer 400. The code is written after the body, hence the last three characters.
  auto escape = curl(world, {"--path-as-is", "--write-out", "%{http_code}", world.url("/dl/../../etc/passwd")});
  EXPECT_EQ(escape.out.substr(escape.out.size() - 3), "400");
}

TEST_F(StaticWorld, StatusRuleWithBodyAndHeaders) {
  // The file exists, so the 404 shows that a matching rule takes precedence over the stored file.
  // The answer is typed as HTML although the path ends in .bin.
  world.set_rules({{{"path", "/dl/vesk-tarvik/file.bin"},
                    {"status", 404},
                    {"body", "<html><body>Not here</body></html>"},
                    {"headers", {{"X-Test", "yes"}}}}});
  auto r = curl(world, {"--include", world.url("/dl/vesk-tarvik/file.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("HTTP/1.1 404"), std::string::npos);
  EXPECT_NE(r.out.find("Content-Type: text/html"), std::string::npos);
  EXPECT_NE(r.out.find("X-Test: yes"), std::string::npos);
  EXPECT_NE(r.out.find("<html><body>Not here</body></html>"), std::string::npos);
}

TEST_F(StaticWorld, FailsTheFirstRequestsThenServes) {
  world.set_rules({{{"path", "/dl/vesk-tarvik/file.bin"}, {"status", 503}, {"times", 2}}});
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(curl(world, {"--output", "/dev/null", "--write-out", "%{http_code}",
                                 world.url("/dl/vesk-tarvik/file.bin")})
                        .out);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"503", "503", "200"}));
  auto rules = world.rules();
  // Three requests came in but the count stays at 2: once `times` is used up, the rule no longer
  // counts a request as a hit.
  EXPECT_EQ(rules.at(0).at("hits"), 2);
}

TEST_F(StaticWorld, SkipLetsTheFirstRequestsThrough) {
  // The first request passes under `skip`, the second uses the single failure of `times`, and the
  // third finds the rule spent.
  world.set_rules({{{"path", "/dl/vesk-tarvik/file.bin"}, {"status", 500}, {"skip", 1}, {"times", 1}}});
  std::vector<std::string> codes;
  for (int i = 0; i < 3; ++i) {
    codes.push_back(curl(world, {"--output", "/dev/null", "--write-out", "%{http_code}",
                                 world.url("/dl/vesk-tarvik/file.bin")})
                        .out);
  }
  EXPECT_EQ(codes, (std::vector<std::string>{"200", "500", "200"}));
}

TEST_F(StaticWorld, RedirectChainOfNHops) {
  world.set_rules({{{"path", "/start"}, {"redirect_hops", 4}, {"redirect_to", "/dl/vesk-tarvik/file.bin"}}});
  auto followed = curl(world, {"--location", "--write-out", "\n%{num_redirects} %{url_effective}", world.url("/start")});
  ASSERT_EQ(followed.status, 0) << followed.err;
  // Four hops mean four redirect answers before the file, and the effective address is that of the
  // file itself.
  EXPECT_EQ(followed.out, kBody + "\n4 " + world.url("/dl/vesk-tarvik/file.bin"));

  // With a limit of three, the fourth redirect is one too many and curl gives up with exit code
  // 47.
  auto limited = curl(world, {"--location", "--max-redirs", "3", "--output", "/dev/null", world.url("/start")});
  EXPECT_EQ(limited.status, 47) << limited.err;  // too many redirects
}

TEST_F(StaticWorld, BodyFramings) {
  world.set_rules({{{"path", "/chunked"}, {"chunked", true}, {"chunk_size", 10}, {"body", kBody}},
                   {{"path", "/close"}, {"close_delimited", true}, {"body", kBody}}});
  // `--raw` leaves the chunk framing in the output, where curl would normally decode it.
  auto raw = curl(world, {"--include", "--raw", world.url("/chunked")});
  ASSERT_EQ(raw.status, 0) << raw.err;
  EXPECT_NE(raw.out.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_EQ(raw.out.find("Content-Length"), std::string::npos);
  // Chunk sizes are hexadecimal, so ten bytes are announced as "a". The 36 bytes make three chunks
  // of ten and one of six, followed by the closing chunk of size 0.
  EXPECT_NE(raw.out.find("\r\n\r\na\r\n0123456789\r\n"), std::string::npos);
  EXPECT_NE(raw.out.find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_EQ(curl(world, {world.url("/chunked")}).out, kBody);

  // With neither a length nor chunks, the end of the connection is the end of the body, so curl
  // counts this as a complete answer and exits with 0.
  auto closed = curl(world, {"--include", world.url("/close")});
  ASSERT_EQ(closed.status, 0) << closed.err;
  EXPECT_EQ(closed.out.find("Content-Length"), std::string::npos);
  EXPECT_NE(closed.out.find("Connection: close"), std::string::npos);
  EXPECT_EQ(closed.out.substr(closed.out.size() - kBody.size()), kBody);
}

TEST_F(StaticWorld, DropsTheConnectionAfterNBytes) {
  for (bool reset : {false, true}) {
    world.set_rules({{{"path", "/dl/vesk-tarvik/file.bin"}, {"drop_after_bytes", 10}, {"drop_reset", reset}}});
    auto r = curl(world, {world.url("/dl/vesk-tarvik/file.bin")});
    EXPECT_NE(r.status, 0) << "reset=" << reset;
    // After a reset the receiving side may lose bytes it has not read yet, so the exact error and
    // output are checked for the orderly close alone.
    if (!reset) {
      EXPECT_EQ(r.status, 18) << r.err;  // partial file
      EXPECT_EQ(r.out, kBody.substr(0, 10));
    }
  }
}

TEST_F(StaticWorld, StallsBeforeHeadersAndMidBody) {
  world.set_rules({{{"path", "/head-stall"}, {"stall_before_headers", 30}, {"body", kBody}},
                   {{"path", "/body-stall"}, {"stall_mid_body", 30}, {"stall_after_bytes", 5}, {"body", kBody}}});
  // The limit of one second replaces the helper's default and runs out long before the stall of 30
  // ends.
  auto before = curl(world, {"--max-time", "1", "--write-out", "%{http_code}", world.url("/head-stall")});
  EXPECT_EQ(before.status, 28);  // timed out
  // curl prints 000 when it has no response code to report.
  EXPECT_EQ(before.out, "000");  // no status line came

  // Time enough for the first bytes on a busy machine, far less than the stall.
  auto mid = curl(world, {"--max-time", "5", world.url("/body-stall")});
  EXPECT_EQ(mid.status, 28);
  EXPECT_EQ(mid.out, kBody.substr(0, 5));

  // A short stall is waited out and the whole body arrives.
  world.set_rules({{{"path", "/body-stall"}, {"stall_mid_body", 0.2}, {"body", kBody}}, {{"path", "/late"}, {"delay", 0.2}}});
  // No `stall_after_bytes` is given here; wherever the pause falls, the body must come through
  // whole.
  EXPECT_EQ(curl(world, {world.url("/body-stall")}).out, kBody);
  // The rule for /late sets nothing but a delay, so the request is afterwards answered as usual,
  // and no file is stored at that path.
  EXPECT_EQ(curl(world, {"--write-out", "%{http_code}", "--output", "/dev/null", world.url("/late")}).out, "404");
}

TEST_F(StaticWorld, WaitsUntilReleasedLastPastTheirSecondsAndEndOnTheRelease) {
  world.set_rules({{{"path", "/held"},
                    {"stall_mid_body", 0.2},
                    {"stall_after_bytes", 5},
                    {"until_released", true},
                    {"body", kBody}},
                   {{"path", "/late"}, {"delay", 0.2}, {"until_released", true}, {"body", kBody}}});
  // Held far past the seconds the rule names.
  auto cut = curl(world, {"--max-time", "5", world.url("/held")});
  // A stall of 0.2 seconds would have ended well within the limit of five, so the timeout shows
  // that `until_released` keeps holding.
  EXPECT_EQ(cut.status, 28);
  EXPECT_EQ(cut.out, kBody.substr(0, 5));

  // Requests held when the release comes go on to the end.
  auto held = std::async(std::launch::async, [&] { return curl(world, {world.url("/held")}); });
  // Both requests need threads of their own. With the launch policy left open they could be
  // deferred until `get`, and the loop below would wait for requests that had not started.
  auto late = std::async(std::launch::async, [&] { return curl(world, {world.url("/late")}); });
  // Polls for up to 30 seconds, 600 times 50 milliseconds, until the log shows both requests.
  // /held must appear twice because the request that timed out above is logged too.
  for (int i = 0; i < 600 && (world.requests_to("/held").size() < 2 || world.requests_to("/late").empty()); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Checked before the release, so that the release is known to meet requests that have already
  // arrived. On failure the test still waits for both curl runs, since the future of an async call
  // blocks in its destructor, but their own time limit ends them.
  ASSERT_EQ(world.requests_to("/held").size(), 2u);
  ASSERT_EQ(world.requests_to("/late").size(), 1u);
  world.release_held();
  EXPECT_EQ(held.get().out, kBody);
  EXPECT_EQ(late.get().out, kBody);
}

TEST_F(StaticWorld, RefusesHead) {
  world.set_rules({{{"path", "/dl/vesk-tarvik/file.bin"}, {"refuse_head", true}}});
  auto head = curl(world, {"--head", "--write-out", "%{http_code}", "--output", "/dev/null",
                           world.url("/dl/vesk-tarvik/file.bin")});
  EXPECT_EQ(head.out, "405");
  // The rule turns away HEAD alone; a GET on the same path still gets the file.
  EXPECT_EQ(curl(world, {world.url("/dl/vesk-tarvik/file.bin")}).out, kBody);
}

TEST_F(StaticWorld, HeadWithoutRuleGivesTheLength) {
  auto head = curl(world, {"--head", world.url("/dl/vesk-tarvik/file.bin")});
  ASSERT_EQ(head.status, 0) << head.err;
  // A HEAD answer has no body, so the length header is the only trace of the file's 36 bytes.
  EXPECT_NE(head.out.find("Content-Length: " + std::to_string(kBody.size())), std::string::npos);
}

TEST_F(StaticWorld, RequestLogCapturesMethodPathHeadersAndBody) {
  // The rule names the path without a query, yet it has to match "/v2/track?x=1". The log keeps
  // the query, while `requests_to` finds the entry without it.
  world.set_rules({{{"path", "/v2/track"}, {"method", "POST"}, {"status", 200}, {"body", "{\"itemsReceived\":1}"}}});
  const std::string envelope = "{\"name\":\"event\"}\n{\"name\":\"second\"}";
  auto r = curl(world, {"--header", "Content-Type: application/x-json-stream", "--data-binary", envelope,
                        world.url("/v2/track?x=1")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "{\"itemsReceived\":1}");
  curl(world, {"--user-agent", "vesk-tarvik-installer", world.url("/dl/vesk-tarvik/file.bin")});

  auto log = world.requests();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/v2/track?x=1");
  // The lower-case name shows that header lookup ignores case, as curl was told to send
  // "Content-Type".
  EXPECT_EQ(log[0].header("content-type"), "application/x-json-stream");
  EXPECT_EQ(log[0].body, envelope);
  EXPECT_EQ(log[0].status, 200);
  // `rule` is the position of the rule that answered, counted from 0, and stays empty when none
  // matched, as for the second request.
  EXPECT_EQ(log[0].rule, 0);
  EXPECT_EQ(log[1].header("User-Agent"), "vesk-tarvik-installer");
  EXPECT_FALSE(log[1].rule.has_value());
  EXPECT_EQ(world.requests_to("/v2/track").size(), 1u);

  world.clear_requests();
  EXPECT_TRUE(world.requests().empty());
}

TEST_F(StaticWorld, RejectsMalformedRules) {
  // `set_rules` expects an array and `add_rule` an object, so each is handed the other shape here.
  EXPECT_THROW(world.set_rules(nlohmann::json::object({{"rules", 3}})), std::runtime_error);
  EXPECT_THROW(world.add_rule(nlohmann::json::array()), std::runtime_error);
}

TEST(TlsWorld, ServesHttpsWithTheTestCa) {
  MakerWorld world({.tls = true});
  world.put_file("dl/vesk-tarvik/tarvik_versions.json", "{}");
  ASSERT_TRUE(world.ca_file().has_value());
  // The search can match only at position 0, so this checks how the address begins and leaves the
  // port open.
  EXPECT_EQ(world.base_url().rfind("https://127.0.0.1:", 0), 0u);
  auto ok = curl(world, {world.url("/dl/vesk-tarvik/tarvik_versions.json")});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out, "{}");
  // `--resolve` ties localhost to the loopback address without a name lookup, so the certificate
  // has to be valid for the name as well as for the IP address used above.
  auto by_name = curl(world, {"--resolve", "localhost:" + std::to_string(world.port()) + ":127.0.0.1",
                              "https://localhost:" + std::to_string(world.port()) + "/dl/vesk-tarvik/tarvik_versions.json"});
  EXPECT_EQ(by_name.status, 0) << by_name.err;
  // Without the CA the certificate is not trusted.
  auto untrusted = run_process({"curl", "--silent", "--noproxy", "*", "--max-time", "20",
                                "--cacert", "/dev/null", world.url("/dl/vesk-tarvik/tarvik_versions.json")});
  // The empty file takes the place of the CA list, so no issuer is accepted and the handshake
  // fails.
  EXPECT_NE(untrusted.status, 0);
  auto plain = run_process({"curl", "--silent", "--noproxy", "*", "--max-time", "20",
                            "http://127.0.0.1:" + std::to_string(world.port()) + "/"});
  // Plain HTTP sent to the TLS port must not get an answer either.
  EXPECT_NE(plain.status, 0);
  // The failed handshakes leave the server serving.
  EXPECT_EQ(curl(world, {world.url("/dl/vesk-tarvik/tarvik_versions.json")}).out, "{}");
}

TEST(WorldLifetime, StopsWithItsOwner) {
  int port = 0;
  {
    MakerWorld world;
    // The port is copied out because the world is destroyed at the end of the inner block. The
    // request that follows proves the server was answering there, without which the refused
    // connection afterwards would mean nothing.
    port = world.port();
    EXPECT_EQ(curl(world, {"--output", "/dev/null", "--write-out", "%{http_code}", world.url("/x")}).out, "404");
  }
  auto after = run_process({"curl", "--silent", "--noproxy", "*", "--max-time", "5",
                            "http://127.0.0.1:" + std::to_string(port) + "/x"});
  EXPECT_EQ(after.status, 7);  // could not connect
}

}  // namespace
}  // namespace rux::test
