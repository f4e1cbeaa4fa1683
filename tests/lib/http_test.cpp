#include "lib/network/http.hpp"

#include <fcntl.h>

#include <gtest/gtest.h>

#include "lib/fs/fs_io.hpp"

#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::http {
namespace {

using rux::test::MakerWorld;
using nlohmann::json;

class HttpTest : public ::testing::Test {
 protected:
  MakerWorld world;
};

TEST_F(HttpTest, GetReturnsBodyStatusHeadersAndSendsUserAgent) {
  world.put_file("dl/list.json", R"({"a":1})");
  Request r;
  r.url = world.url("/dl/list.json");
  r.options.user_agent = "vesk-tarvik-installer";
  r.headers.push_back({"Accept", "application/json"});
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, R"({"a":1})");
  EXPECT_EQ(resp.effective_url, world.url("/dl/list.json"));
  EXPECT_EQ(resp.header("CONTENT-LENGTH"), "7");
  auto seen = world.requests_to("/dl/list.json");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("user-agent"), "vesk-tarvik-installer");
  EXPECT_EQ(seen[0].header("accept"), "application/json");
}

TEST_F(HttpTest, NoUserAgentUnlessAsked) {
  world.put_file("x", "y");
  get(world.url("/x"));
  auto seen = world.requests_to("/x");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header("user-agent"));
}

TEST_F(HttpTest, ErrorStatusIsAnAnswerNotAFailure) {
  Response resp = get(world.url("/missing.json"));
  EXPECT_EQ(resp.status, 404);
  EXPECT_NE(resp.body.find("<html"), std::string::npos);
}

TEST(Http, ClosedPortIsATransportError) {
  int port;
  {
    MakerWorld gone;
    port = gone.port();
  }
  try {
    get("http://127.0.0.1:" + std::to_string(port) + "/x");
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    EXPECT_NE(std::string(e.what()).find("Couldn't connect to server"), std::string::npos) << e.what();
  }
}

TEST_F(HttpTest, RedirectsFollowedUpToTheMaximum) {
  world.put_file("end", "done");
  world.set_rules(json::array({{{"path", "/five"}, {"redirect_hops", 5}, {"redirect_to", "/end"}},
                               {{"path", "/six"}, {"redirect_hops", 6}, {"redirect_to", "/end"}}}));
  Options o;
  o.max_redirects = 5;
  Response resp = get(world.url("/five"), o);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "done");
  EXPECT_EQ(resp.effective_url, world.url("/end"));
  try {
    get(world.url("/six"), o);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::TooManyRedirects) << e.what();
  }
  o.follow_redirects = false;
  resp = get(world.url("/five"), o);
  EXPECT_EQ(resp.status, 302);
  EXPECT_TRUE(resp.header("location"));
}

TEST_F(HttpTest, RedirectToAnotherProtocolIsRefused) {
  world.set_rules(json::array({{{"path", "/x"}, {"redirect_hops", 1}, {"redirect_to", "file:///etc/hostname"}}}));
  try {
    get(world.url("/x"));
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Transport);
    EXPECT_NE(std::string(e.what()).find("file"), std::string::npos) << e.what();
  }
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreSpoken) {
  EXPECT_THROW(get("file:///etc/hostname"), HttpError);
  EXPECT_THROW(get("ftp://127.0.0.1:" + std::to_string(world.port()) + "/"), HttpError);
}

TEST_F(HttpTest, HeadAndStopAfterHead) {
  world.put_file("big.bin", std::string(1 << 20, 'x'));
  Request r;
  r.method = Method::Head;
  r.url = world.url("/big.bin");
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.body.empty());
  EXPECT_EQ(resp.header("content-length"), std::to_string(1 << 20));

  // A GET that stops at the head does not wait for a body that stalls.
  world.set_rules(json::array({{{"path", "/big.bin"}, {"stall_mid_body", 60}, {"stall_after_bytes", 10}}}));
  r.method = Method::Get;
  r.stop_after_head = true;
  resp = perform(r);
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(resp.body.empty());

  world.set_rules(json::array({{{"path", "/big.bin"}, {"refuse_head", true}}}));
  r.method = Method::Head;
  EXPECT_EQ(perform(r).status, 405);
}

TEST_F(HttpTest, TimeToHeadCoversTheServersDelay) {
  world.put_file("slow", "s");
  world.set_rules(json::array({{{"path", "/slow"}, {"delay", 0.3}}}));
  Response resp = get(world.url("/slow"));
  EXPECT_GE(resp.time_to_head, std::chrono::milliseconds(250));
}

TEST_F(HttpTest, PostSendsBodyAndHeaders) {
  world.set_rules(json::array({{{"path", "/v2/track"}, {"status", 200}, {"body", "{}"}}}));
  Request r;
  r.method = Method::Post;
  r.url = world.url("/v2/track");
  r.headers.push_back({"Content-Type", "application/x-json-stream"});
  r.body = std::string(300000, 'b');  // large enough for an Expect round trip
  Response resp = perform(r);
  EXPECT_EQ(resp.status, 200);
  auto seen = world.requests_to("/v2/track");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].header("content-type"), "application/x-json-stream");
  EXPECT_FALSE(seen[0].header("expect"));
  EXPECT_EQ(seen[0].body, r.body);
}

TEST_F(HttpTest, StreamedBodyAndCallbacksThatStop) {
  std::string content;
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  world.put_file("stream", content);
  world.set_rules(json::array({{{"path", "/stream"}, {"chunked", true}}}));
  Request r;
  r.url = world.url("/stream");
  std::string got;
  long head_status = 0;
  Handlers h;
  h.on_head = [&](const Response& head) {
    head_status = head.status;
    EXPECT_TRUE(got.empty());
    return true;
  };
  h.on_body = [&](std::string_view chunk) {
    got.append(chunk);
    return true;
  };
  Response resp = perform(r, h);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(got, content);
  EXPECT_TRUE(resp.body.empty());

  got.clear();
  h.on_body = [&](std::string_view) { return false; };
  try {
    perform(r, h);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Aborted);
  }
  h.on_body = {};
  h.on_head = [](const Response& head) { return head.status == 404; };
  try {
    perform(r, h);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Aborted);
  }
}

TEST_F(HttpTest, LowSpeedAbortEndsAStalledBody) {
  world.put_file("stall", std::string(100000, 'z'));
  world.set_rules(json::array({{{"path", "/stall"}, {"stall_mid_body", 60}, {"stall_after_bytes", 1}}}));
  Options o;
  o.low_speed = LowSpeedLimit{1, std::chrono::seconds(1)};
  try {
    get(world.url("/stall"), o);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
  }
}

// A server that sends nothing still lets the transfer ask whether to go on:
// asked again after the request has reached the server, a "no" ends it long
// before the server would answer.
TEST_F(HttpTest, ATransferThatReceivesNothingIsStillAskedWhetherToGoOn) {
  world.put_file("silent", "s");
  world.set_rules(json::array({{{"path", "/silent"}, {"stall_before_headers", 110}}}));
  Request r;
  r.url = world.url("/silent");
  int asked_after_arrival = 0;
  Handlers h;
  h.keep_going = [&] {
    if (!world.requests_to("/silent").empty()) ++asked_after_arrival;
    return asked_after_arrival < 2;
  };
  const auto started = std::chrono::steady_clock::now();
  try {
    perform(r, h);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Aborted) << e.what();
  }
  EXPECT_EQ(asked_after_arrival, 2);
  // Only a guard: the server would answer after 110 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
}

TEST_F(HttpTest, TotalTimeOut) {
  world.put_file("late", "l");
  world.set_rules(json::array({{{"path", "/late"}, {"stall_before_headers", 30}}}));
  Options o;
  o.total_timeout = std::chrono::milliseconds(300);
  try {
    get(world.url("/late"), o);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(e.kind(), HttpError::Kind::Timeout) << e.what();
  }
}

TEST_F(HttpTest, MetadataOptionsHaveNoTotalCap) {
  Options o = metadata_fetch_options();
  EXPECT_FALSE(o.total_timeout);
  ASSERT_TRUE(o.connect_timeout);
  ASSERT_TRUE(o.low_speed);
  EXPECT_EQ(o.max_body_bytes, std::uint64_t{64} << 20);
  // A trickled body that takes longer than any small cap still arrives.
  world.put_file("trickle", std::string(3000, 't'));
  world.set_rules(json::array({{{"path", "/trickle"}, {"rate_bytes_per_s", 3000}}}));
  EXPECT_EQ(get(world.url("/trickle"), o).body.size(), 3000u);
}

TEST_F(HttpTest, ABodyPastTheLimitIsAnErrorWhateverTheDelivery) {
  const std::string content(10000, 'b');
  world.put_file("doc", content);
  world.set_rules(json::array({{{"path", "/chunked"}, {"chunked", true}, {"chunk_size", 1000}, {"body", content}},
                               {{"path", "/close"}, {"close_delimited", true}, {"body", content}},
                               {{"path", "/moved"}, {"redirect_hops", 1}, {"redirect_to", "/doc"}}}));
  struct Case {
    std::string path;
    bool announced;  // the length is in the head: nothing of the body is read
  };
  const std::vector<Case> cases = {{"/doc", true}, {"/chunked", false}, {"/close", false}, {"/moved", true}};
  for (const auto& c : cases) {
    for (bool streamed : {false, true}) {
      SCOPED_TRACE(c.path + (streamed ? " streamed" : " collected"));
      Request r;
      r.url = world.url(c.path);
      std::string got;
      Handlers h;
      if (streamed) {
        h.on_body = [&](std::string_view chunk) {
          got.append(chunk);
          return true;
        };
      }
      r.options.max_body_bytes = content.size() - 1;
      try {
        perform(r, h);
        ADD_FAILURE() << "the body passed the limit";
      } catch (const HttpError& e) {
        EXPECT_EQ(e.kind(), HttpError::Kind::TooLarge);
        EXPECT_EQ(std::string(e.what()), "The answer from " + r.url + " is larger than 9999 bytes");
      }
      EXPECT_LE(got.size(), content.size() - 1);
      if (c.announced) {
        EXPECT_EQ(got, "");
      }
      got.clear();
      r.options.max_body_bytes = content.size();
      Response resp = perform(r, h);
      EXPECT_EQ(streamed ? got : resp.body, content);
    }
  }
}

TEST_F(HttpTest, TheBodyLimitLeavesHeadAnswersAloneAndHidesPasswords) {
  world.put_file("big", std::string(5000, 'g'));
  Request r;
  r.options.max_body_bytes = 10;
  r.url = world.url("/big");
  r.method = Method::Head;
  EXPECT_EQ(perform(r).status, 200);
  r.method = Method::Get;
  r.stop_after_head = true;
  EXPECT_EQ(perform(r).header("content-length"), "5000");
  r.stop_after_head = false;
  r.url = "http://user:s3cret@127.0.0.1:" + std::to_string(world.port()) + "/big";
  try {
    perform(r);
    FAIL();
  } catch (const HttpError& e) {
    EXPECT_EQ(std::string(e.what()), "The answer from http://user:***@127.0.0.1:" + std::to_string(world.port()) +
                                         "/big is larger than 10 bytes");
  }
}

TEST_F(HttpTest, TextDecodesTheNamedCharset) {
  world.set_rules(json::array(
      {{{"path", "/latin"}, {"status", 200}, {"body_base64", "ImNhZukiCg=="}, {"content_type", "application/json; charset=ISO-8859-1"}},
       {{"path", "/bad"}, {"status", 200}, {"body_base64", "ImNhZukiCg=="}, {"content_type", "application/json; charset=no-such-set"}}}));
  EXPECT_EQ(get(world.url("/latin")).text(), "\"caf\xC3\xA9\"\n");
  EXPECT_EQ(get(world.url("/bad")).text(), "\"caf\xE9\"\n");
}

TEST_F(HttpTest, StreamedBodyWithProgressIntoAFile) {
  std::string content(300000, 'd');
  world.put_file("tool.tar.gz", content);
  rux::test::TempDir dir;
  Request r;
  r.url = world.url("/tool.tar.gz");
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  bool monotonic = true;
  UniqueFd file = open_file(dir / "tool.tar.gz", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  Handlers h;
  h.on_body = [&](std::string_view chunk) {
    write_all(file.get(), chunk);
    return true;
  };
  h.on_progress = [&](std::uint64_t now, std::optional<std::uint64_t> t) {
    if (now < last) monotonic = false;
    last = now;
    total = t;
    return true;
  };
  Response resp = perform(r, h);
  file.close();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(rux::test::read_file(dir / "tool.tar.gz"), content);
  EXPECT_TRUE(monotonic);
  EXPECT_EQ(last, content.size());
  EXPECT_EQ(total, content.size());
}

TEST_F(HttpTest, AHandlerThatThrowsEndsTheTransferAndItsErrorComesOut) {
  world.put_file("tool.tar.gz", std::string(300000, 'd'));
  rux::test::TempDir dir;
  Request r;
  r.url = world.url("/tool.tar.gz");
  // Each handler in turn fails as a file write would: the caller sees that
  // error, not a transfer error, and the handler is not called again.
  auto fail = [&] { (void)open_file(dir / "no" / "such" / "folder", O_WRONLY | O_CREAT, 0666); };
  for (const char* which : {"head", "body", "progress"}) {
    SCOPED_TRACE(which);
    int calls = 0;
    auto fail_in = [&](std::string_view handler) {
      if (handler != which) return true;
      ++calls;
      fail();
      return true;
    };
    Handlers h;
    h.on_head = [&](const Response&) { return fail_in("head"); };
    h.on_body = [&](std::string_view) { return fail_in("body"); };
    h.on_progress = [&](std::uint64_t, std::optional<std::uint64_t>) { return fail_in("progress"); };
    try {
      perform(r, h);
      FAIL();
    } catch (const HttpError& e) {
      FAIL() << "a transfer error in place of the handler's: " << e.what();
    } catch (const IoError& e) {
      EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos) << e.what();
    }
    EXPECT_EQ(calls, 1);
  }
}

TEST_F(HttpTest, UrlPasswordsNeverReachTheLog) {
  rux::test::LogCapture capture;
  world.put_file("p", "p");
  std::string url = "http://user:s3cret@127.0.0.1:" + std::to_string(world.port()) + "/p";
  EXPECT_EQ(get(url).status, 200);
  EXPECT_THROW(get("http://user:s3cret@127.0.0.1:1/p"), HttpError);
  auto messages = capture.messages();
  EXPECT_FALSE(messages.empty());
  for (const auto& m : messages) EXPECT_EQ(m.find("s3cret"), std::string::npos) << m;
}

TEST(HttpTls, VerifiesThePeerAgainstTheTestCa) {
  MakerWorld world(MakerWorld::Options{.tls = true});
  world.put_file("secure", "ok");
  ASSERT_EQ(world.base_url().rfind("https://", 0), 0u);
  // Not signed by a CA the system trusts: refused.
  EXPECT_THROW(get(world.url("/secure")), HttpError);
  set_test_ca_file(*world.ca_file());
  Response resp = get(world.url("/secure"));
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ok");
  set_test_ca_file({});
  EXPECT_THROW(get(world.url("/secure")), HttpError);
}

}  // namespace
}  // namespace rux::http
