// The progress callback of the tool setup: what the window sees for each
// message of the tool-installation loop.

#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "gui/commands/tarvik_tools.hpp"
#include "lib/base/messages.hpp"
#include "support/recording_app.hpp"
#include "support/test_env.hpp"

namespace rux::gui::commands::tarvik_tools {
namespace {

using P = DownloadProgress;

/// Each event as one line: "P {stage} {percentage} {message} | {detail} @{version}"
/// for progress and "L {level} {message}" for log lines.
std::vector<std::string> lines(const test::RecordingApp& app) {
  std::vector<std::string> out;
  for (const auto& event : app.events()) {
    auto payload = nlohmann::json::parse(event.payload);
    if (event.name == "installation-progress") {
      out.push_back("P " + payload["stage"].get<std::string>() + " " + std::to_string(payload["percentage"].get<int>()) +
                    " " + payload["message"].get<std::string>() + " | " + payload["detail"].get<std::string>() + " @" +
                    payload["version"].get<std::string>());
    } else {
      out.push_back("L " + payload["level"].get<std::string>() + " " + payload["message"].get<std::string>());
    }
  }
  return out;
}

const std::string kAlpha = "https://host/dl/alpha-beta-gamma-1.2.3-linux-amd64.tar.xz";
const std::string kTool = "https://host/dl/tool-linux.zip";

TEST(ToolName, FromTheArchiveAddress) {
  struct Case {
    std::string url;
    std::string name;
    std::string display;
  };
  const std::vector<Case> cases = {
      {kAlpha, "alpha-beta-gamma", "alpha beta gamma"},
      {kTool, "tool-linux", "tool linux"},
      {"https://host/a/b.tar-c.tar.gz", "b-c.gz", "b c.gz"},  // ".tar" anywhere in the name
      {"https://host/x/ninja-1.11.zip/", "ninja-1.11", "ninja 1.11"},
      {"https://host/x/..", "Unknown tool", "Unknown tool"},
      {"", "Unknown tool", "Unknown tool"},
      {"plain", "plain", "plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tool_name_from_url(c.url), c.name) << c.url;
    EXPECT_EQ(display_form(tool_name_from_url(c.url)), c.display) << c.url;
  }
}

TEST(ToolSetupProgressPercentages, SinglePrecisionTruncatedAndCapped) {
  struct Case {
    std::uint32_t done;
    float total;
    std::uint64_t received, bytes;
    std::uint32_t expected;
  };
  // (3, 12 %) gives 66 and (9, 36 %) gives 65 in double precision.
  const std::vector<Case> cases = {
      {1, 4, 50, 100, 74}, {0, 3, 100, 100, 73}, {0, 3, 12, 100, 65}, {0, 9, 36, 100, 66},
      {2, 7, 57, 100, 74}, {3, 3, 100, 100, 89}, {0, 0, 5, 10, 89},   {0, 2, 0, 10, 65},
      {0, 1, UINT64_MAX, UINT64_MAX, 89},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tools_download_percentage(c.done, c.total, c.received, c.bytes), c.expected)
        << c.done << "/" << c.total << " at " << c.received << " of " << c.bytes;
  }
  EXPECT_EQ(tools_band_percentage(1, 4), 71u);
  EXPECT_EQ(tools_band_percentage(3, 3), 89u);  // 90, capped
  EXPECT_EQ(tools_band_percentage(0, 0), 65u);  // 0/0 is NaN: no share
  EXPECT_EQ(tools_band_percentage(1, 0), 89u);  // infinite share, capped
}

TEST(ToolSetupProgress, EachMessageGivesItsEventThenItsLogLine) {
  test::HermeticHome home;
  test::RecordingApp app;
  ToolSetupProgress progress(app.handle(), "v5.4", 4);
  progress(P::start("https://host/dl/first-tool-1.0.zip"));
  progress(P::extracted("https://host/dl/first-tool-1.0.zip", "/x"));
  app.clear_events();

  progress(P::start(kAlpha));
  progress(P::progress(50, 100));
  progress(P::progress(5, 0));  // unknown total: nothing
  progress(P::downloaded(kAlpha));
  progress(P::verified(kAlpha));
  progress(P::extracted(kAlpha, "/tools/alpha"));
  progress(P::complete());
  progress(P::error("connection reset"));
  progress(P::progress_bytes(10));

  EXPECT_EQ(lines(app), (std::vector<std::string>{
                            "P tools 71 Preparing: alpha beta gamma | Starting tool 2/4 @v5.4",
                            "L info Starting download: alpha-beta-gamma",
                            "P tools 74 Downloading: alpha beta gamma | Tool 2/4 - 50% @v5.4",
                            // Each step at its own value, below the download's last one.
                            "P tools 72 Verifying: alpha beta gamma | Downloaded tool 2/4 @v5.4",
                            "L info Downloaded: alpha-beta-gamma",
                            "P tools 73 Extracting: alpha beta gamma | Verified tool 2/4 @v5.4",
                            "L success Verified: alpha-beta-gamma",
                            "P tools 77 Installed: alpha beta gamma | Completed 2 of 4 tools @v5.4",
                            "L success Installed tool: alpha-beta-gamma (2/4)",
                            // Complete: nothing (the count rose at Extracted).
                            "P error 0 Tool installation failed: alpha-beta-gamma | connection reset @v5.4",
                            "L error Tool installation error: connection reset",
                        }));
  EXPECT_EQ(progress.finished(), 2u);
  EXPECT_EQ(progress.current_tool(), "alpha-beta-gamma");
  app.clear_events();
  progress.finish();
  EXPECT_EQ(lines(app),
            std::vector<std::string>{"P tools 89 All tools downloaded | Completed 4 tools installation @v5.4"});
}

// Only an unpacked tool counts: one the loop finds installed (Verified and
// Complete without a Start) leaves the count, and its Verified reads as every
// Verified does.
TEST(ToolSetupProgress, ToolsFoundInstalledAreNamedButNotCounted) {
  test::HermeticHome home;
  test::RecordingApp app;
  ToolSetupProgress progress(app.handle(), "v1", 3);
  const std::string kOther = "https://host/dl/other-tool-linux-2.0.zip";
  // The loop's reports for: a tool already installed (Verified and Complete
  // without a Start), a tool downloaded and unpacked, another installed one.
  for (const auto& message : std::vector<P>{P::verified(kTool), P::complete(), P::start(kAlpha), P::progress(100, 100),
                                            P::downloaded(kAlpha), P::verified(kAlpha),
                                            P::extracted(kAlpha, "/x"), P::complete(), P::verified(kOther),
                                            P::complete()}) {
    progress(message);
  }
  EXPECT_EQ(progress.finished(), 1u);
  progress.finish();
  EXPECT_EQ(lines(app), (std::vector<std::string>{
                            "P tools 67 Extracting: tool linux | Verified tool 1/3 @v1",
                            "L success Verified: tool-linux",
                            // The count is still 0: back at the band's start.
                            "P tools 65 Preparing: alpha beta gamma | Starting tool 1/3 @v1",
                            "L info Starting download: alpha-beta-gamma",
                            "P tools 73 Downloading: alpha beta gamma | Tool 1/3 - 100% @v1",
                            "P tools 66 Verifying: alpha beta gamma | Downloaded tool 1/3 @v1",
                            "L info Downloaded: alpha-beta-gamma",
                            "P tools 67 Extracting: alpha beta gamma | Verified tool 1/3 @v1",
                            "L success Verified: alpha-beta-gamma",
                            "P tools 73 Installed: alpha beta gamma | Completed 1 of 3 tools @v1",
                            "L success Installed tool: alpha-beta-gamma (1/3)",
                            "P tools 75 Extracting: other tool linux | Verified tool 2/3 @v1",
                            "L success Verified: other-tool-linux",
                            "P tools 89 All tools downloaded | Completed 3 tools installation @v1",
                        }));
  EXPECT_EQ(progress.finished(), 1u);
}

TEST(ToolSetupProgress, StaysInTheToolsBand) {
  test::HermeticHome home;
  test::RecordingApp app;
  ToolSetupProgress progress(app.handle(), "v1", 3);
  for (int i = 0; i < 4; ++i) {
    progress(P::start(kTool));
    progress(P::extracted(kTool, "/x"));
    progress(P::complete());
  }
  progress(P::progress(100, 100));
  std::vector<std::string> got = lines(app);
  ASSERT_EQ(got.size(), 17u);
  EXPECT_EQ(got[10], "P tools 89 Installed: tool linux | Completed 3 of 3 tools @v1");
  EXPECT_EQ(got[14], "P tools 89 Installed: tool linux | Completed 4 of 3 tools @v1");
  EXPECT_EQ(got[16], "P tools 89 Downloading: tool linux | Tool 5/3 - 100% @v1");
  EXPECT_EQ(progress.finished(), 4u);
}

TEST(ToolSetupProgress, AnAddressWithoutNameBecomesTheUnknownToolInTheCurrentLocale) {
  test::HermeticHome home;
  test::RecordingApp app;
  ToolSetupProgress progress(app.handle(), "v1", 1);
  progress(P::start("https://host/dl/.."));
  EXPECT_EQ(progress.current_tool(), messages::lookup_message("gui.setup_tools.unknown_tool"));
  EXPECT_EQ(lines(app)[0], "P tools 65 Preparing: Unknown tool | Starting tool 1/1 @v1");
}

TEST(ToolSetupProgress, CopiesShareTheCountAcrossThreads) {
  test::HermeticHome home;
  test::RecordingApp app;
  ToolSetupProgress progress(app.handle(), "v1", 1000);
  constexpr int kRounds = 500;
  auto work = [copy = progress] {
    for (int i = 0; i < kRounds; ++i) {
      copy(P::start(kTool));
      copy(P::progress(static_cast<std::uint64_t>(i), kRounds));
      copy(P::downloaded(kTool));
      copy(P::verified(kTool));
      copy(P::extracted(kTool, "/x"));
      copy(P::error("e"));
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(progress.finished(), 2u * kRounds);
  // Every "n of total" report names a different n: the count is read where it is raised.
  std::set<std::string> installed;
  for (const auto& line : lines(app)) {
    if (line.rfind("L success Installed tool", 0) == 0) {
      EXPECT_TRUE(installed.insert(line).second) << line;
    }
  }
  EXPECT_EQ(installed.size(), 2u * kRounds);
}

}  // namespace
}  // namespace rux::gui::commands::tarvik_tools
