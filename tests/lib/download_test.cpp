#include "lib/network/download.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "support/maker_world.hpp"
#include "support/printers.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {

namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::MakerWorld;
using test::TempDir;
using Kind = DownloadProgress::Kind;

/// Records the retry waits instead of sleeping.
class RecordedWaits {
 public:
  RecordedWaits() {
    testing::set_download_retry_wait([this](std::chrono::milliseconds d) {
      std::lock_guard lock(mutex_);
      waits_.push_back(d);
    });
  }
  ~RecordedWaits() { testing::set_download_retry_wait({}); }
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mutex_);
    return waits_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> waits_;
};

std::string payload(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return data;
}

/// The SHA-256 of the text, from sha256sum.
std::string sha256_of_text(const std::string& text) {
  TempDir dir;
  test::write_file(dir / "data", text);
  auto result = test::run_process({"sha256sum", (dir / "data").string()});
  EXPECT_EQ(result.status, 0);
  return result.out.substr(0, 64);
}

/// The names in the folder that are left-over part files of a download.
std::vector<std::string> part_files(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    std::string name = entry.path().filename().string();
    if (name.find(".part") != std::string::npos) names.push_back(name);
  }
  return names;
}

/// Downloads and returns every message sent.
std::vector<DownloadProgress> download_collecting(const std::string& url, const fs::path& folder,
                                                  std::optional<std::string> name = std::nullopt,
                                                  std::uint32_t attempts = 3) {
  auto [tx, rx] = make_channel<DownloadProgress>();
  std::vector<DownloadProgress> messages;
  std::exception_ptr failure;
  try {
    download_file_and_rename(url, folder.string(), std::move(tx), std::move(name), attempts);
  } catch (...) {
    failure = std::current_exception();
  }
  while (auto m = rx.try_recv()) messages.push_back(std::move(*m));
  if (failure) std::rethrow_exception(failure);
  return messages;
}

TEST(Download, DeclaredLengthGivesProgressWithTotalsThenComplete) {
  MakerWorld world;
  std::string data = payload(300 * 1024);
  world.put_file("tools/pkg.tar.gz", data);
  TempDir dir;

  LogCapture logs;
  auto messages = download_collecting(world.url("tools/pkg.tar.gz"), dir.path());
  EXPECT_EQ(test::read_file(dir / "pkg.tar.gz"), data);
  ASSERT_GE(messages.size(), 2u);
  EXPECT_EQ(messages.back(), DownloadProgress::complete());
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < messages.size(); ++i) {
    ASSERT_EQ(messages[i].kind, Kind::Progress) << messages[i].debug_form();
    EXPECT_EQ(messages[i].total, data.size());
    EXPECT_GT(messages[i].received, last);
    last = messages[i].received;
  }
  EXPECT_EQ(last, data.size());
  EXPECT_TRUE(logs.contains("Downloading " + world.url("tools/pkg.tar.gz") + " to " + (dir / "pkg.tar.gz").string(),
                            log::Level::Debug));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "pkg.tar.gz").c_str(), &st), 0);
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0666u & ~static_cast<unsigned>(mask));
}

TEST(Download, BodyWithoutLengthGivesOnlyProgressBytes) {
  MakerWorld world;
  std::string data = payload(50000);
  world.put_file("chunked.bin", data);
  world.put_file("closed.bin", data);
  world.set_rules(nlohmann::json::array({{{"path", "/chunked.bin"}, {"chunked", true}, {"chunk_size", 4096}},
                                         {{"path", "/closed.bin"}, {"close_delimited", true}}}));
  TempDir dir;
  for (const char* name : {"chunked.bin", "closed.bin"}) {
    LogCapture logs;
    auto messages = download_collecting(world.url(name), dir.path());
    EXPECT_EQ(test::read_file(dir / name), data);
    ASSERT_GE(messages.size(), 2u) << name;
    EXPECT_EQ(messages.back(), DownloadProgress::complete());
    messages.pop_back();
    for (const auto& m : messages) ASSERT_EQ(m.kind, Kind::ProgressBytes) << name << ": " << m.debug_form();
    EXPECT_EQ(messages.back().received, data.size());
    EXPECT_TRUE(logs.contains("No Content-Length header for " + world.url(name) + "; progress will be indeterminate",
                              log::Level::Debug));
  }
}

TEST(Download, EmptyBodyCreatesAnEmptyFileAndOnlyCompletes) {
  MakerWorld world;
  world.put_file("empty.txt", "");
  TempDir dir;
  auto messages = download_collecting(world.url("empty.txt"), dir.path());
  EXPECT_TRUE(fs::is_regular_file(dir / "empty.txt"));
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
  EXPECT_EQ(messages, std::vector<DownloadProgress>{DownloadProgress::complete()});
}

// The lines of the attempts and their retries are rux's own, told in the
// language chosen; the cause is the HTTP layer's, as it gives it.
TEST(Download, TheAttemptsAndRetriesAreToldInTheLanguageChosen) {
  test::ScopedLocale chinese("cn");
  MakerWorld world;
  TempDir dir;
  RecordedWaits waits;
  LogCapture logs;
  std::string url = world.url("missing/tool.zip");
  // The failure is rux's own text too; the status line's code and reason phrase stay the protocol's.
  EXPECT_EQ(test::error_of([&] { download_collecting(url, dir.path()); }), "HTTP 错误：404 Not Found");
  EXPECT_EQ(logs.messages(log::Level::Info),
            (std::vector<std::string>{"2.0 秒后第 2/3 次重试下载 " + url, "4.0 秒后第 3/3 次重试下载 " + url}));
  std::vector<std::string> warns;
  for (int i = 1; i <= 3; ++i) {
    warns.push_back("第 " + std::to_string(i) + "/3 次下载 " + url + " 失败：HTTP 错误：404 Not Found");
  }
  EXPECT_EQ(logs.messages(log::Level::Warn), warns);
}

TEST(Download, NotFoundIsRetriedWithGrowingWaitsAndCreatesNoFile) {
  MakerWorld world;
  TempDir dir;
  RecordedWaits waits;
  LogCapture logs;
  std::string url = world.url("missing/tool.zip");
  try {
    download_collecting(url, dir.path());
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "HTTP error: 404 Not Found");
    EXPECT_FALSE(e.code());
  }
  EXPECT_EQ(waits.waits(), (std::vector<std::chrono::milliseconds>{std::chrono::seconds(2), std::chrono::seconds(4)}));
  EXPECT_EQ(logs.messages(log::Level::Info),
            (std::vector<std::string>{"Retry 2/3 for " + url + " in 2.0s", "Retry 3/3 for " + url + " in 4.0s"}));
  std::vector<std::string> warns;
  for (int i = 1; i <= 3; ++i) {
    warns.push_back("Download attempt " + std::to_string(i) + "/3 failed for " + url + ": HTTP error: 404 Not Found");
  }
  EXPECT_EQ(logs.messages(log::Level::Warn), warns);
  EXPECT_EQ(world.requests_to("/missing/tool.zip").size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "tool.zip"));

  // The final message on the channel.
  auto [tx, rx] = make_channel<DownloadProgress>();
  EXPECT_THROW(download_file(url, dir.path().string(), std::move(tx)), IoError);
  auto message = rx.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, DownloadProgress::error("All 3 attempts failed for " + url + ": HTTP error: 404 Not Found"));
  EXPECT_FALSE(rx.try_recv());
}

TEST(Download, StatusTextsAndAttemptCounts) {
  MakerWorld world;
  world.set_rules(nlohmann::json::array({{{"path", "/teapot"}, {"status", 418}},
                                         {{"path", "/odd"}, {"status", 599}},
                                         {{"path", "/busy"}, {"status", 503}}}));
  TempDir dir;
  RecordedWaits waits;
  auto error_of = [&](const std::string& path, std::uint32_t attempts) {
    try {
      download_file_and_rename(world.url(path), dir.path().string(), std::nullopt, std::nullopt, attempts);
    } catch (const IoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of("teapot", 1), "HTTP error: 418 I'm a teapot");
  EXPECT_EQ(error_of("odd", 1), "HTTP error: 599 <unknown status code>");
  EXPECT_EQ(error_of("busy", 0), "HTTP error: 503 Service Unavailable");
  EXPECT_TRUE(waits.waits().empty());
  EXPECT_EQ(world.requests_to("/busy").size(), 1u);
}

TEST(Download, DroppedConnectionThenGoodAttemptStartsTheFileAgain) {
  MakerWorld world;
  std::string data = payload(3 * 1024 * 1024);
  world.put_file("big.tar.xz", data);
  world.set_rules(
      nlohmann::json::array({{{"path", "/big.tar.xz"}, {"drop_after_bytes", 1536 * 1024}, {"times", 1}}}));
  TempDir dir;
  RecordedWaits waits;
  LogCapture logs;
  auto messages = download_collecting(world.url("big.tar.xz"), dir.path());
  EXPECT_EQ(test::read_file(dir / "big.tar.xz"), data);
  EXPECT_EQ(waits.waits().size(), 1u);
  EXPECT_EQ(logs.messages(log::Level::Warn).size(), 1u);
  EXPECT_EQ(messages.back(), DownloadProgress::complete());
  // The second attempt counts again from zero.
  bool restarted = false;
  for (std::size_t i = 1; i < messages.size(); ++i) {
    if (messages[i].kind == Kind::Progress && messages[i].received < messages[i - 1].received) restarted = true;
  }
  EXPECT_TRUE(restarted);
}

TEST(Download, StalledTransferFailsItsAttemptAndIsRetried) {
  // A limit of 2 s ends the first answer, which the server stalls after 30000
  // bytes for longer than the test runs. Should a busy machine hold another
  // attempt up as long, that one fails and is retried the same way: each
  // failed attempt is one more request, within the attempts given.
  struct StallLimit {
    StallLimit() { testing::set_download_stall_timeout(std::chrono::seconds(2)); }
    ~StallLimit() { testing::set_download_stall_timeout(std::chrono::seconds(0)); }
  } limit;
  MakerWorld world;
  std::string data = payload(100000);
  world.put_file("slow.zip", data);
  world.set_rules(nlohmann::json::array(
      {{{"path", "/slow.zip"}, {"stall_mid_body", 120}, {"stall_after_bytes", 30000}, {"times", 1}}}));
  TempDir dir;
  RecordedWaits waits;
  LogCapture logs;
  auto messages = download_collecting(world.url("slow.zip"), dir.path(), std::nullopt, 5);
  EXPECT_EQ(test::read_file(dir / "slow.zip"), data);
  EXPECT_EQ(messages.back(), DownloadProgress::complete());
  // The stalled attempt got as far as the stall and no further; the other
  // answers come in pieces of 4096 bytes.
  EXPECT_NE(std::find(messages.begin(), messages.end(), DownloadProgress::progress(30000, 100000)), messages.end())
      << ::testing::PrintToString(messages);
  const auto requests = world.requests_to("/slow.zip");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.front().rule, 0) << "the first answer is the stalled one";
  const auto warnings = logs.messages(log::Level::Warn);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.front().find("attempt 1/5"), std::string::npos) << warnings.front();
  EXPECT_EQ(requests.size(), warnings.size() + 1) << "each failed attempt is retried";
}

TEST(Download, MissingFolderFailsEveryAttemptWithNotFound) {
  MakerWorld world;
  world.put_file("a.zip", "zip");
  TempDir dir;
  RecordedWaits waits;
  try {
    download_file(world.url("a.zip"), (dir / "missing").string(), std::nullopt);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
  EXPECT_EQ(waits.waits().size(), 2u);
}

TEST(Download, GoneReceiverFailsEveryAttemptAndKeepsThePartialFile) {
  MakerWorld world;
  world.put_file("a.tar", payload(100000));
  TempDir dir;
  RecordedWaits waits;
  LogCapture logs;
  auto [tx, rx] = make_channel<DownloadProgress>();
  { auto gone = std::move(rx); }
  try {
    download_file(world.url("a.tar"), dir.path().string(), std::move(tx));
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "Failed to send progress: sending on a closed channel");
  }
  EXPECT_EQ(logs.messages(log::Level::Warn).size(), 3u);
  EXPECT_TRUE(fs::exists(dir / "a.tar"));
  EXPECT_GT(fs::file_size(dir / "a.tar"), 0u);
  EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(Download, ReplacesALinkAtTheDestinationInsteadOfWritingThroughIt) {
  MakerWorld world;
  world.put_file("tool.zip", "new archive");
  TempDir dir;
  fs::path downloads = dir / "downloads";
  fs::create_directories(downloads);
  test::write_file(dir / "precious", "keep me");

  struct Case {
    const char* name;
    fs::path target;  ///< what the link points at, outside the download folder
  };
  for (const auto& [label, target] : {Case{"to a file", dir / "precious"}, Case{"dangling", dir / "created"}}) {
    fs::remove(downloads / "tool.zip");
    fs::create_symlink(target, downloads / "tool.zip");
    download_file(world.url("tool.zip"), downloads.string(), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(downloads / "tool.zip")) << label;
    EXPECT_EQ(test::read_file(downloads / "tool.zip"), "new archive") << label;
  }
  EXPECT_EQ(test::read_file(dir / "precious"), "keep me");
  EXPECT_FALSE(fs::exists(dir / "created"));
  EXPECT_TRUE(part_files(downloads).empty());
}

// A verified download takes its place only whole and with the expected
// digest, and over what is there only when it may: a file there stays as it
// was, bytes and mode, in every other case, and no partial file is left.
TEST(VerifiedDownload, TakesItsPlaceOnlyWholeCheckedAndWhereItMay) {
  MakerWorld world;
  const std::string data = payload(200000);
  world.put_file("tool.zip", data);
  world.put_file("dropping.zip", data);
  world.set_rules(nlohmann::json::array({{{"path", "/dropping.zip"}, {"drop_after_bytes", 5000}}}));
  const std::string good = sha256_of_text(data);
  RecordedWaits waits;
  struct Case {
    std::string name;
    std::string file;  ///< served name
    bool user_file;    ///< a file of the user's is at the place
    std::string digest;
    DownloadReplace replace;
    std::string error;  ///< none: the download is in place
  };
  const std::vector<Case> cases = {
      {"nothing there", "tool.zip", false, good, DownloadReplace::nothing, ""},
      {"a file there, replaced when it may be", "tool.zip", true, good, DownloadReplace::anything, ""},
      {"a file there that must stay", "tool.zip", true, good, DownloadReplace::nothing, "in the way"},
      {"another digest", "tool.zip", true, std::string(64, 'a'), DownloadReplace::anything,
       "Downloaded file is corrupted"},
      {"another digest, nothing there", "tool.zip", false, std::string(64, 'a'), DownloadReplace::anything,
       "Downloaded file is corrupted"},
      {"every attempt cut short", "dropping.zip", true, good, DownloadReplace::anything, "attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<test::UserFile> mine;
    if (c.user_file) mine.emplace(dir / c.file, "the user's own bytes", 0600);
    auto [tx, rx] = make_channel<DownloadProgress>();
    std::string error;
    try {
      download_file_verified(world.url(c.file), dir.path().string(), std::move(tx), c.digest, c.replace);
    } catch (const DownloadNotPlaced& e) {
      error = e.what();
      EXPECT_EQ(e.why(),
                c.error == "in the way" ? DownloadNotPlaced::Why::in_the_way : DownloadNotPlaced::Why::checksum);
    } catch (const IoError& e) {
      error = "attempts";
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(test::read_file(dir / c.file), data);
    } else if (c.error == "in the way") {
      EXPECT_EQ(error, (dir / c.file).string() + " is in the way");
    } else {
      EXPECT_EQ(error, c.error);
    }
    if (!c.error.empty()) {
      if (mine) {
        EXPECT_TRUE(mine->unchanged()) << mine->now();
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.file)));
      }
    }
    EXPECT_TRUE(part_files(dir.path()).empty());
    std::vector<DownloadProgress> messages;
    while (auto m = rx.try_recv()) messages.push_back(std::move(*m));
    if (c.error != "attempts") {
      ASSERT_FALSE(messages.empty());
      EXPECT_EQ(messages.back(), DownloadProgress::complete()) << "the body arrived whole";
    }
  }
}

// A download of no known digest that must never be seen half: it takes its
// place only once whole, and where it may not replace, a file there stays;
// one holding exactly the downloaded bytes counts as the download.
TEST(WholeDownload, TakesItsPlaceOnlyWholeAndWhereItMay) {
  MakerWorld world;
  const std::string data = payload(200000);
  world.put_file("pins.txt", data);
  world.put_file("dropping.txt", data);
  world.set_rules(nlohmann::json::array({{{"path", "/dropping.txt"}, {"drop_after_bytes", 5000}}}));
  RecordedWaits waits;
  struct Case {
    std::string name;
    std::string file;                  ///< served name
    std::optional<std::string> there;  ///< a file of the user's at the place, its bytes
    DownloadReplace replace;
    std::string outcome;  ///< "placed", "same", "in the way", "attempts"
  };
  const std::vector<Case> cases = {
      {"nothing there", "pins.txt", std::nullopt, DownloadReplace::nothing, "placed"},
      {"a file there, replaced when it may be", "pins.txt", "the user's own bytes", DownloadReplace::anything,
       "placed"},
      {"a file there that must stay", "pins.txt", "the user's own bytes", DownloadReplace::nothing, "in the way"},
      {"a file there holding the bytes", "pins.txt", data, DownloadReplace::nothing, "same"},
      {"every attempt cut short, nothing there", "dropping.txt", std::nullopt, DownloadReplace::anything,
       "attempts"},
      {"every attempt cut short", "dropping.txt", "the user's own bytes", DownloadReplace::anything, "attempts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::optional<test::UserFile> mine;
    if (c.there) mine.emplace(dir / c.file, *c.there, 0600);
    std::string outcome;
    try {
      const WholeDownload done = download_file_whole(world.url(c.file), dir.path().string(), std::nullopt, c.replace);
      outcome = done == WholeDownload::placed ? "placed" : "same";
    } catch (const DownloadNotPlaced& e) {
      outcome = "in the way";
      EXPECT_EQ(e.why(), DownloadNotPlaced::Why::in_the_way);
      EXPECT_EQ(std::string(e.what()), (dir / c.file).string() + " is in the way");
    } catch (const IoError&) {
      outcome = "attempts";
    }
    EXPECT_EQ(outcome, c.outcome);
    if (outcome == "placed") {
      EXPECT_EQ(test::read_file(dir / c.file), data);
    } else if (mine) {
      EXPECT_TRUE(mine->unchanged()) << mine->now();
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.file))) << "no half file under the file's name";
    }
    EXPECT_TRUE(part_files(dir.path()).empty());
  }
}

TEST(Download, RemovesOnlyThePartFilesWhoseWriterIsGone) {
  MakerWorld world;
  world.put_file("tool.zip", "archive");
  TempDir dir;
  const fs::path downloads = dir / "downloads";
  fs::create_directories(downloads);
  // A process id that is gone: a child that has ended and been waited for.
  auto ended = test::run_process({"sh", "-c", "echo $$"});
  const std::string dead = std::to_string(std::stoi(ended.out));
  const std::string alive = std::to_string(::getppid());
  const std::map<std::string, bool> left = {
      {".rux-download-" + dead + "-0.part", false},    // killed run: removed
      {".rux-download-" + dead + "-1.part", true},     // locked by a writer elsewhere: kept
      {".rux-download-" + alive + "-0.part", true},    // its process runs: kept
      {".rux-download-" + dead + "-x.part", true},     // not our name: kept
      {".rux-download-" + dead + "-2.partial", true},  // not our name: kept
      {"rux-download-" + dead + "-3.part", true},      // not our name: kept
  };
  for (const auto& [name, stays] : left) test::write_file(downloads / name, "half");
  fs::create_directories(downloads / (".rux-download-" + dead + "-4.part"));  // a folder: kept
  UniqueFd held(::open((downloads / (".rux-download-" + dead + "-1.part")).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // Another open file description holds the lock, as a writer in another process would.
  ASSERT_EQ(::flock(held.get(), LOCK_EX | LOCK_NB), 0);

  download_file(world.url("tool.zip"), downloads.string(), std::nullopt);
  EXPECT_EQ(test::read_file(downloads / "tool.zip"), "archive");
  for (const auto& [name, stays] : left) EXPECT_EQ(fs::exists(downloads / name), stays) << name;
  EXPECT_TRUE(fs::is_directory(downloads / (".rux-download-" + dead + "-4.part")));
}

TEST(Download, DigestOfTheStoredFileComesWithTheDownload) {
  MakerWorld world;
  std::string data = payload(5 * 1024 * 1024 + 3);
  world.put_file("big.tar.xz", data);
  world.put_file("empty.zip", "");
  // The first attempt breaks off: the digest is the second attempt's alone.
  world.set_rules(
      nlohmann::json::array({{{"path", "/big.tar.xz"}, {"drop_after_bytes", 2 * 1024 * 1024}, {"times", 1}}}));
  TempDir dir;
  RecordedWaits waits;
  auto sha256sum = [](const fs::path& path) {
    auto result = test::run_process({"sha256sum", path.string()});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out.substr(0, 64);
  };
  std::string digest = download_file_with_digest(world.url("big.tar.xz"), dir.path().string(), std::nullopt);
  EXPECT_EQ(waits.waits().size(), 1u);
  EXPECT_EQ(test::read_file(dir / "big.tar.xz"), data);
  EXPECT_EQ(digest, sha256sum(dir / "big.tar.xz"));
  EXPECT_EQ(download_file_with_digest(world.url("empty.zip"), dir.path().string(), std::nullopt),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_TRUE(part_files(dir.path()).empty());
}

TEST(Download, FileNamesFromTheAddress) {
  struct Case {
    std::string url;
    std::optional<std::string> name;
  };
  for (const auto& c : std::vector<Case>{{"https://h/d/tool-1.2.tar.gz", "tool-1.2.tar.gz"},
                                         {"https://h/d/a.zip?token=1#x", "a.zip"},
                                         {"https://h/d/a.zip#part", "a.zip"},
                                         {"https://h/d/?next=/x/y.zip", "d"},
                                         {"https://h/d/dir/", "dir"},
                                         {"https://h/d//x//", "x"},
                                         {"https://h/d/./a/.", "a"},
                                         {"https://h/d/..", std::nullopt},
                                         {"", std::nullopt},
                                         {"https://host", "host"}}) {
    EXPECT_EQ(file_name_from_url(c.url), c.name) << c.url;
  }

  MakerWorld world;
  world.put_file("q.zip", "query");
  world.put_file("p/index.html", "index");
  world.put_file("index.html", "root");
  TempDir dir;
  RecordedWaits waits;
  download_file(world.url("q.zip?x=1"), dir.path().string(), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "q.zip"), "query");
  EXPECT_FALSE(fs::exists(dir / "q.zip?x=1"));
  download_file(world.url("p/"), dir.path().string(), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "p"), "index");
  download_file(world.url("p/.."), dir.path().string(), std::nullopt);
  EXPECT_TRUE(fs::exists(dir / "file"));
  download_file_and_rename(world.url("q.zip"), dir.path().string(), std::nullopt, "renamed.zip", 1);
  EXPECT_EQ(test::read_file(dir / "renamed.zip"), "query");
}

TEST(Download, FollowsRedirectsAndHidesPasswordsInLogs) {
  MakerWorld world;
  world.put_file("real/tool.tar.gz", "tool");
  world.set_rules(nlohmann::json::array(
      {{{"path", "/moved/tool.tar.gz"}, {"redirect_hops", 2}, {"redirect_to", "/real/tool.tar.gz"}}}));
  TempDir dir;
  download_file(world.url("moved/tool.tar.gz"), dir.path().string(), std::nullopt);
  EXPECT_EQ(test::read_file(dir / "tool.tar.gz"), "tool");

  RecordedWaits waits;
  LogCapture logs;
  std::string url = "http://user:hunter2@127.0.0.1:" + std::to_string(world.port()) + "/none.zip";
  auto [tx, rx] = make_channel<DownloadProgress>();
  EXPECT_THROW(download_file(url, dir.path().string(), std::move(tx)), IoError);
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("hunter2"), std::string::npos) << record.message;
  auto message = rx.try_recv();
  ASSERT_TRUE(message);
  EXPECT_EQ(message->message.find("hunter2"), std::string::npos);
}

TEST(Checksum, ComparesTheLowerCaseHexDigest) {
  TempDir dir;
  test::write_file(dir / "abc", "abc");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_TRUE(verify_file_checksum(abc, (dir / "abc").string()));
  // Hexadecimal digits are compared without case; nothing else is forgiven.
  std::string upper;
  for (char c : abc) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(verify_file_checksum(upper, (dir / "abc").string()));
  EXPECT_TRUE(verify_file_checksum(upper.substr(0, 32) + abc.substr(32), (dir / "abc").string()));
  EXPECT_FALSE(verify_file_checksum(abc + "\n", (dir / "abc").string()));
  EXPECT_FALSE(verify_file_checksum(" " + abc.substr(1), (dir / "abc").string()));
  EXPECT_FALSE(verify_file_checksum("GA" + abc.substr(2), (dir / "abc").string()));
  EXPECT_FALSE(verify_file_checksum(abc, (dir / "missing").string()));
  EXPECT_THROW(verify_file_checksum(abc, dir.path().string()), IoError);

  // A file larger than one read block, against the system's tool.
  std::string data = payload(3 * 1024 * 1024 + 17);
  test::write_file(dir / "big", data);
  auto result = test::run_process({"sha256sum", (dir / "big").string()});
  ASSERT_EQ(result.status, 0);
  EXPECT_TRUE(verify_file_checksum(result.out.substr(0, 64), (dir / "big").string()));
}

TEST(DownloadProgressForms, DebugForms) {
  EXPECT_EQ(DownloadProgress::start("u").debug_form(), "Start(\"u\")");
  EXPECT_EQ(DownloadProgress::progress(1, 2).debug_form(), "Progress(1, 2)");
  EXPECT_EQ(DownloadProgress::extracted("u", "/d").debug_form(), "Extracted(\"u\", \"/d\")");
  EXPECT_EQ(DownloadProgress::progress_bytes(5).debug_form(), "ProgressBytes(5)");
  EXPECT_EQ(DownloadProgress::complete().debug_form(), "Complete");
  EXPECT_EQ(DownloadProgress::error("x").debug_form(), "Error(\"x\")");
}

}  // namespace
}  // namespace rux
