#include "gui/host/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "gui/frontend_files.hpp"
#include "gui/host/log.hpp"

namespace {

using webhost::Asset;

std::string brotli(const std::string& data) {
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 16, '\0');
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A small table of files the way the build tool makes one, plus an entry
// whose stored bytes are not brotli and one that decodes to another size.
class AssetTable {
 public:
  void add(std::string path, const std::string& content, std::string mime) {
    add_raw(std::move(path), brotli(content), content.size(), std::move(mime));
  }
  void add_raw(std::string path, std::string stored, std::size_t decoded, std::string mime) {
    files_.push_back({std::move(path), std::move(stored), decoded, std::move(mime)});
  }
  std::vector<Asset> table() const {
    std::vector<Asset> assets;
    for (const auto& f : files_) {
      assets.push_back({f.path, reinterpret_cast<const unsigned char*>(f.stored.data()), f.stored.size(), f.decoded,
                        f.mime});
    }
    return assets;
  }

 private:
  struct File {
    std::string path, stored;
    std::size_t decoded;
    std::string mime;
  };
  std::vector<File> files_;
};

struct CapturedLog {
  CapturedLog() {
    webhost::set_log_output({[this](webhost::LogLevel level, std::string_view, std::string_view message) {
                               std::lock_guard lock(mutex);
                               if (level == webhost::LogLevel::Debug) debug.emplace_back(message);
                             },
                             nullptr});
  }
  ~CapturedLog() { webhost::set_log_output({}); }
  std::mutex mutex;
  std::vector<std::string> debug;
};

const std::string kIndex = "<!doctype html><title>index</title>";
const std::string kScript(300000, 'x');  // large enough to need a long decode

AssetTable fixture_table() {
  AssetTable files;
  files.add("/index.html", kIndex, "text/html");
  files.add("/assets/index-abc.js", kScript, "text/javascript");
  files.add("/assets/index-abc.css", "body{}", "text/css");
  files.add("/about.html", "about page", "text/html");
  files.add("/docs/index.html", "docs page", "text/html");
  files.add("/assets/a b.png", "\x89PNG", "image/png");
  files.add("/assets/ünï.svg", "<svg/>", "image/svg+xml");
  files.add_raw("/broken.js", "this is not brotli", 20, "text/javascript");
  files.add_raw("/short.js", brotli("four"), 5, "text/javascript");
  return files;
}

TEST(AssetResolver, ServesEachRequestPathFromTheEntryItNames) {
  auto files = fixture_table();
  auto table = files.table();
  struct Case {
    std::string request;
    std::string entry;
    std::string mime;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/assets/index-abc.js", "/assets/index-abc.js", "text/javascript"},
      {"/assets/index-abc.css", "/assets/index-abc.css", "text/css"},
      {"/assets/index-abc.css/", "/assets/index-abc.css", "text/css"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/assets/a%20b.png", "/assets/a b.png", "image/png"},
      {"/assets/%C3%BCn%C3%AF.svg", "/assets/ünï.svg", "image/svg+xml"},
      {"/welcome", "/index.html", "text/html"},
      {"/wizard/3", "/index.html", "text/html"},
      {"/broken.js", "/index.html", "text/html"},
      {"/short.js", "/index.html", "text/html"},
      {"/assets/%ff.js", "/index.html", "text/html"},
      {"/assets/%zz.js", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = webhost::serve_asset(table, c.request);
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, c.entry);
    EXPECT_EQ(served->mime, c.mime);
    EXPECT_EQ(served->bytes, *webhost::decode_asset(table, c.entry));
  }
  EXPECT_EQ(webhost::serve_asset(table, "/")->bytes, kIndex);
  EXPECT_EQ(webhost::serve_asset(table, "/assets/index-abc.js")->bytes, kScript);
}

TEST(AssetResolver, LogsEachFallbackThatMisses) {
  auto files = fixture_table();
  auto table = files.table();
  CapturedLog log;
  webhost::serve_asset(table, "/welcome");
  EXPECT_EQ(log.debug, (std::vector<std::string>{"Asset `welcome` not found; fallback to welcome.html",
                                                 "Asset `welcome` not found; fallback to welcome/index.html",
                                                 "Asset `welcome` not found; fallback to index.html"}));
  log.debug.clear();
  webhost::serve_asset(table, "/about");
  EXPECT_EQ(log.debug, (std::vector<std::string>{"Asset `about` not found; fallback to about.html"}));
}

TEST(AssetResolver, EveryRequestDecodesIntoItsOwnBuffer) {
  auto files = fixture_table();
  auto table = files.table();
  auto first = webhost::serve_asset(table, "/assets/index-abc.js");
  auto second = webhost::serve_asset(table, "/assets/index-abc.js");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->bytes.data(), second->bytes.data());
  first->bytes[0] = 'y';
  EXPECT_EQ(webhost::serve_asset(table, "/assets/index-abc.js")->bytes, kScript);
}

TEST(AssetResolver, NothingWhenEvenTheIndexIsMissingOrCorrupt) {
  AssetTable files;
  files.add("/app.js", "x", "text/javascript");
  EXPECT_FALSE(webhost::serve_asset(files.table(), "/welcome"));
  files.add_raw("/index.html", "garbage", 10, "text/html");
  EXPECT_FALSE(webhost::serve_asset(files.table(), "/"));
  EXPECT_TRUE(webhost::serve_asset(files.table(), "/app.js"));
}

TEST(PercentDecode, DecodesEscapesAndReplacesWhatIsNotUtf8) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},           {"a%20b", "a b"},       {"%41%42", "AB"},    {"%e5%ae%89", "安"},
      {"%ff", "\xEF\xBF\xBD"},      {"100%", "100%"},       {"%4", "%4"},        {"%g1", "%g1"},
      {"%2e%2e/x", "../x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(webhost::percent_decode(in), out) << in;
}

// The table generated at build time from the front end's dist folder.
TEST(EmbeddedFrontend, EveryFileDecodesAndTheIndexIsThere) {
  auto table = rux::gui::frontend_files();
  ASSERT_FALSE(table.empty());
  bool has_index = false;
  for (const auto& asset : table) {
    SCOPED_TRACE(std::string(asset.path));
    EXPECT_EQ(asset.path.front(), '/');
    auto bytes = webhost::decode_asset(table, asset.path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), asset.decoded_size);
    if (asset.path == "/index.html") {
      has_index = true;
      EXPECT_EQ(asset.mime, "text/html");
      EXPECT_NE(bytes->find("<html"), std::string::npos);
    }
    if (asset.path.ends_with(".js")) {
      EXPECT_EQ(asset.mime, "text/javascript");
    } else if (asset.path.ends_with(".css")) {
      EXPECT_EQ(asset.mime, "text/css");
    } else if (asset.path.ends_with(".svg")) {
      EXPECT_EQ(asset.mime, "image/svg+xml");
    }
  }
  EXPECT_TRUE(has_index);
  auto icon = rux::gui::window_icon();
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(icon.rgba.size(), 4096u);
}

}  // namespace
