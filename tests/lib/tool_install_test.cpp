/*
 * Tests the way of a tool from its entry in the tools file to an installed folder and its export
 * paths. A test builds a Tool with make_tool and set_download, puts a copy in a ToolsFile and runs
 * setup_tools, which fetches from a local MakerWorld server into a download folder and unpacks to
 * <install>/<tool>/<version>. A Recorder keeps the progress messages, and verify_tool_installation
 * tells afterwards what counts as installed. The steps after unpacking, stripping container
 * folders and setting modes, are also tested by direct calls. The retry wait and the strip move
 * function are process-wide hooks, so whoever sets one must reset it before the next test.
 */
#include "lib/tools/tool_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/archives/archive.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "support/download_folder_cases.hpp"
#include "support/maker_world.hpp"
#include "support/printers.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {

namespace {

namespace fs = std::filesystem;
using tarvik_tools::Download;
using tarvik_tools::Tool;
using tarvik_tools::ToolsFile;
using test::LogCapture;
using test::MakerWorld;
using test::TempDir;
using Kind = DownloadProgress::Kind;

// Uses lstat, so a link reports its own mode and not that of its target. The mask 07777 drops the
// file type and keeps the permission bits; after a failed lstat the zeroed struct gives 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The body runs under /bin/sh. The mode is set after writing because the installed check runs
// these files as programs.
void write_script(const fs::path& path, const std::string& body) {
  test::write_file(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms(0755));
}

// sha256sum prints 64 hex digits, then the file name; the first 64 characters are the digest.
std::string sha256_of(const fs::path& path) {
  auto result = test::run_process({"sha256sum", path.string()});
  EXPECT_EQ(result.status, 0);
  return result.out.substr(0, 64);
}

// The ASSERT returns from this helper only: a failed command marks the test as failed, but the
// caller goes on with its next line.
void run(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt) {
  auto result = test::run_process(argv, {}, cwd);
  ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err;
}

// Versions keep the order given here, which counts when none is "recommended". Without a
// version_cmd the installed check goes by the folders alone and the regex plays no part.
Tool make_tool(const std::string& name, const std::vector<std::pair<std::string, std::string>>& versions,
               std::vector<std::string> version_cmd = {}, std::string regex = "([0-9.]+)") {
  Tool tool;
  tool.name = name;
  tool.install = "always";
  tool.version_cmd = std::move(version_cmd);
  tool.version_regex = std::move(regex);
  for (const auto& [version, status] : versions) {
    tarvik_tools::Version v;
    v.name = version;
    v.status = status;
    tool.versions.push_back(v);
  }
  return tool;
}

/// Gives every version of the tool one download for every platform.
void set_download(Tool& tool, const std::string& url, const std::string& sha256) {
  Download d;
  d.url = url;
  d.sha256 = sha256;
  // Reaches only the versions the tool has now, so call it after make_tool has filled them in.
  // Every version gets the same address and digest.
  for (auto& version : tool.versions) version.downloads["any"] = d;
}

/// Thread-safe record of the callback's messages.
class Recorder {
 public:
  // The returned function holds a pointer to this Recorder, which must therefore outlive the
  // setup_tools call it is given to.
  ToolProgressCallback callback() {
    return [this](DownloadProgress p) {
      std::lock_guard lock(mutex_);
      messages_.push_back(std::move(p));
    };
  }
  // Returns a copy taken under the lock, so a caller can walk it while further messages arrive.
  std::vector<DownloadProgress> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  /// The messages with every run of Progress messages folded into one.
  std::vector<DownloadProgress> folded() const {
    // How many Progress messages arrive depends on how the data comes in, so exact comparisons
    // need them folded. For example start, progress(10, 100), progress(100, 100), downloaded
    // becomes start, progress(100, 100), downloaded.
    std::vector<DownloadProgress> out;
    for (const auto& m : messages()) {
      if (m.kind == Kind::Progress && !out.empty() && out.back().kind == Kind::Progress) {
        // The later message overwrites the earlier one, so a run is represented by its final
        // count.
        out.back() = m;
      } else {
        out.push_back(m);
      }
    }
    return out;
  }

 private:
  // Mutable because messages() is const and still has to take the lock.
  mutable std::mutex mutex_;
  std::vector<DownloadProgress> messages_;
};

// Scope guard that makes the waits between download attempts take no time. The destructor hands
// over an empty function so that later tests do not inherit the replacement; with two guards
// nested, the end of the inner one would end the effect of both.
class NoRetryWaits {
 public:
  NoRetryWaits() {
    testing::set_download_retry_wait([](std::chrono::milliseconds) {});
  }
  ~NoRetryWaits() { testing::set_download_retry_wait({}); }
};

// --- the installation loop ----------------------------------------------------

class SetupTools : public ::testing::Test {
 protected:
  // The folders are made with plain create_directories and so carry no mark of rux's. A test that
  // needs a file in the download folder replaced must make that folder anew through
  // make_download_folder.
  SetupTools() {
    fs::create_directories(downloads_);
    fs::create_directories(install_);
  }

  /// A tar.gz under the world's root holding one container folder
  /// "<name>-<version>/" with bin/<name>.
  std::string serve_container_archive(const std::string& name, const std::string& version, const std::string& file) {
    // The sources lie in a folder per tool name, with the container folder inside it: for "tool"
    // and "2.0" the script is src-tool/tool-2.0/bin/tool.
    fs::path src = dir_ / ("src-" + name) / (name + "-" + version) / "bin";
    write_script(src / name, "echo '" + name + " " + version + "'");
    fs::path out = world_.root() / "releases" / file;
    fs::create_directories(out.parent_path());
    // Through -C the names in the archive begin at the container folder, as in
    // "reused-1.0/bin/reused", so there is exactly one level to strip.
    run({"tar", "-czf", out.string(), "-C", (dir_ / ("src-" + name)).string(), name + "-" + version});
    // The digest is taken from the finished archive, ready to be passed to set_download.
    return sha256_of(out);
  }

  // The paths in the order the server recorded them, so a comparison shows extra, missing and
  // repeated requests alike.
  std::vector<std::string> world_paths() const {
    std::vector<std::string> paths;
    for (const auto& r : world_.requests()) paths.push_back(r.path);
    return paths;
  }

  // Must stay declared before downloads_ and install_: members are initialized in declaration
  // order and those two are built from it.
  TempDir dir_;
  MakerWorld world_;
  fs::path downloads_ = dir_ / "dist";
  fs::path install_ = dir_ / "tools";
};

// Three tools get past setup_tools by different routes: one from an archive already on disk, one
// because it is installed, one by a real download. The messages of all three are compared exactly.
TEST_F(SetupTools, ReusedInstalledAndFreshToolsWithTheirExactProgress) {
  // "reused": a good archive already waits in the download folder.
  std::string reused_sha = serve_container_archive("reused", "1.0", "reused-1.0.tar.gz");
  fs::copy_file(world_.root() / "releases" / "reused-1.0.tar.gz", downloads_ / "reused-1.0.tar.gz");
  // Taken off the server, so an attempt to download it would fail instead of passing unnoticed.
  fs::remove(world_.root() / "releases" / "reused-1.0.tar.gz");
  Tool reused = make_tool("reused", {{"1.0", "recommended"}});
  // With one level stripped, bin/reused lies directly in the version folder, where the export path
  // "bin" expects it.
  reused.strip_container_dirs = 1;
  reused.export_paths = {{"bin"}};
  set_download(reused, world_.url("releases/reused-1.0.tar.gz"), reused_sha);

  // "installed": its program answers with a matching version, but only when
  // it is given every argument of the version command.
  Tool installed = make_tool("installed", {{"1.9.0", ""}, {"2.0.1", "recommended"}},
                             {"installed", "--version", "--short"}, "installed ([0-9.]+)");
  installed.export_paths = {{"bin"}};
  // Neither the file nor a matching digest exists, so the test fails if this tool is fetched. The
  // address still turns up in its verified message.
  set_download(installed, world_.url("releases/never-fetched.zip"), std::string(64, '0'));
  // "$*" joins the arguments with spaces, so a lost or merged option gives 'usage', which the
  // regex does not match. The answer 2.0.7 is not the listed 2.0.1 but close enough to count as
  // installed.
  write_script(install_ / "installed" / "2.0.1" / "bin" / "installed",
               "[ \"$*\" = '--version --short' ] && echo 'installed 2.0.7' || echo 'usage'");

  // "ninja": a zip on the server (zip keeps no permission bits).
  fs::path ninja_src = dir_ / "src-ninja";
  write_script(ninja_src / "ninja", "echo 'fixture-ninja 1.11.1'");
  fs::create_directories(world_.root() / "releases");
  // Zipped from within ninja_src, so the archive holds a bare "ninja" with no folder around it and
  // needs no stripping.
  run({"zip", "-q", (world_.root() / "releases" / "ninja-linux.zip").string(), "ninja"}, ninja_src);
  // (A ninja of the host found through PATH does not answer like this one.)
  Tool ninja = make_tool("ninja", {{"1.11.1", "recommended"}}, {"ninja", "--version"}, "fixture-ninja ([0-9.]+)");
  // One export path without any parts stands for the version folder itself, which is why
  // ninja_dest is among the exports below.
  ninja.export_paths = {{}};
  set_download(ninja, world_.url("releases/ninja-linux.zip"), sha256_of(world_.root() / "releases" / "ninja-linux.zip"));
  // Read from the served file; the last Progress message must report this size both as received
  // and as total.
  auto ninja_size = fs::file_size(world_.root() / "releases" / "ninja-linux.zip");

  ToolsFile tools;
  tools.version = 2;
  // Listed out of alphabetical order on purpose of the comparison below: the messages come back
  // ordered by tool name, not by place in this list.
  tools.tools = {reused, installed, ninja};

  Recorder recorder;
  auto list = setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());

  ASSERT_EQ(list.size(), 3u);
  // The recommended 2.0.1 is chosen although 1.9.0 stands first.
  EXPECT_EQ(list.at("installed").first, "2.0.1");
  fs::path ninja_dest = install_ / "ninja" / "1.11.1";
  fs::path reused_dest = install_ / "reused" / "1.0";
  std::string ninja_url = world_.url("releases/ninja-linux.zip");
  std::string reused_url = world_.url("releases/reused-1.0.tar.gz");
  std::string installed_url = world_.url("releases/never-fetched.zip");
  // The kinds of message show the route taken. An installed tool gives verified and complete; a
  // download adds start, progress, downloaded and extracted; a reused archive goes from start to
  // verified with no downloaded between them.
  EXPECT_EQ(recorder.folded(),
            (std::vector<DownloadProgress>{
                DownloadProgress::verified(installed_url), DownloadProgress::complete(),
                DownloadProgress::start(ninja_url), DownloadProgress::progress(ninja_size, ninja_size),
                DownloadProgress::downloaded(ninja_url), DownloadProgress::verified(ninja_url),
                DownloadProgress::extracted(ninja_url, ninja_dest.string()), DownloadProgress::complete(),
                DownloadProgress::start(reused_url), DownloadProgress::verified(reused_url),
                DownloadProgress::extracted(reused_url, reused_dest.string()), DownloadProgress::complete()}));
  EXPECT_EQ(world_paths(), std::vector<std::string>{"/releases/ninja-linux.zip"});

  // The container folder was stripped and ninja made executable.
  EXPECT_TRUE(fs::exists(reused_dest / "bin" / "reused"));
  // The stripping works through a temporary folder named after the version with its last extension
  // replaced, so "1.0" gives "1.tmp". None may remain.
  EXPECT_FALSE(fs::exists(install_ / "reused" / "1.tmp"));
  // The zip carried no mode for ninja, so the execute bits can only come from the step after
  // unpacking.
  EXPECT_EQ(mode_of(ninja_dest / "ninja"), 0755u);
  EXPECT_TRUE(fs::exists(downloads_ / "ninja-linux.zip"));

  // Takes the list that setup_tools returned, so the chosen versions are the ones exported. The
  // result is sorted by path.
  auto exports = get_tools_export_paths_from_list(tools, list, install_.string());
  EXPECT_EQ(exports, (std::vector<std::string>{(install_ / "installed" / "2.0.1" / "bin").string(),
                                               ninja_dest.string(), (reused_dest / "bin").string()}));

  // A second run finds everything installed and asks the server nothing.
  world_.clear_requests();
  Recorder again;
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, again.callback());
  // Compared unfolded, since an installed tool has no Progress messages to fold. "reused" has no
  // version command, so its existing bin folder is enough to count as installed.
  EXPECT_EQ(again.messages(),
            (std::vector<DownloadProgress>{DownloadProgress::verified(installed_url), DownloadProgress::complete(),
                                           DownloadProgress::verified(ninja_url), DownloadProgress::complete(),
                                           DownloadProgress::verified(reused_url), DownloadProgress::complete()}));
  EXPECT_TRUE(world_.requests().empty());
}

// The tool supports chip-x only and chip-y is asked for, so nothing is left to install. Not even a
// complete message is sent then.
TEST_F(SetupTools, EmptyListNeverCallsTheCallback) {
  Tool other = make_tool("other", {{"1.0", "recommended"}});
  other.supported_targets = std::vector<std::string>{"chip-x"};
  set_download(other, world_.url("x.zip"), std::string(64, '0'));
  ToolsFile tools;
  tools.tools = {other};
  Recorder recorder;
  auto list = setup_tools(tools, {"chip-y"}, downloads_, install_, std::nullopt, recorder.callback());
  EXPECT_TRUE(list.empty());
  EXPECT_TRUE(recorder.messages().empty());
}

// The file in the download folder has the archive's name but other bytes, so its digest does not
// match and it is fetched again.
TEST_F(SetupTools, BadLocalArchiveIsDownloadedAgainWithoutLengthGivesNoProgress) {
  std::string sha = serve_container_archive("tool", "3.1", "tool.tar.gz");
  // In a download folder rux made.
  fs::remove(downloads_);
  ASSERT_TRUE(tool_downloads::make_download_folder(downloads_));
  test::write_file(downloads_ / "tool.tar.gz", "stale partial archive");
  // A chunked reply has no Content-Length, so the total size is unknown to the downloader.
  world_.set_rules(nlohmann::json::array({{{"path", "/releases/tool.tar.gz"}, {"chunked", true}}}));
  Tool tool = make_tool("tool", {{"3.1", "recommended"}});
  set_download(tool, world_.url("releases/tool.tar.gz"), sha);
  ToolsFile tools;
  tools.tools = {tool};

  Recorder recorder;
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
  std::string url = world_.url("releases/tool.tar.gz");
  fs::path dest = install_ / "tool" / "3.1";
  // Uses messages() and not folded(), so that a single Progress message would break the
  // comparison.
  EXPECT_EQ(recorder.messages(),
            (std::vector<DownloadProgress>{DownloadProgress::start(url), DownloadProgress::downloaded(url),
                                           DownloadProgress::verified(url),
                                           DownloadProgress::extracted(url, dest.string()),
                                           DownloadProgress::complete()}));
  EXPECT_EQ(sha256_of(downloads_ / "tool.tar.gz"), sha);
  // No container level is stripped here, so the archive's tool-3.1 folder stays inside the version
  // folder.
  EXPECT_TRUE(fs::exists(dest / "tool-3.1" / "bin" / "tool"));
}

// The server sends a sound archive, but the list names another digest. The download must not be
// left behind and nothing may be unpacked.
TEST_F(SetupTools, CorruptDownloadIsDeleted) {
  serve_container_archive("tool", "1.0", "tool.tar.gz");
  Tool tool = make_tool("tool", {{"1.0", "recommended"}});
  // Sixty-four hex digits, so the value has the form of a digest and fails only in the comparison.
  set_download(tool, world_.url("releases/tool.tar.gz"), std::string(64, 'a'));
  ToolsFile tools;
  tools.tools = {tool};
  Recorder recorder;
  try {
    setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
    // Reached only when setup_tools did not throw, which would otherwise let the test pass without
    // checking anything.
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Downloaded file is corrupted");
  }
  EXPECT_FALSE(fs::exists(downloads_ / "tool.tar.gz"));
  EXPECT_FALSE(fs::exists(install_ / "tool"));
  // The run ends between downloaded and verified: the mismatch is told by the exception and not by
  // a progress message.
  EXPECT_EQ(recorder.messages().back(), DownloadProgress::downloaded(world_.url("releases/tool.tar.gz")));
}

// The callback gets one error that sums up the attempts and then one with the bare cause, while
// the exception puts "Download failed: " before that cause.
TEST_F(SetupTools, FailingDownloadReportsTwoErrors) {
  NoRetryWaits no_waits;
  Tool tool = make_tool("tool", {{"1.0", "recommended"}});
  std::string url = world_.url("releases/missing.tar.xz");
  set_download(tool, url, std::string(64, 'a'));
  ToolsFile tools;
  tools.tools = {tool};
  Recorder recorder;
  try {
    setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
    FAIL();
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Download failed: HTTP error: 404 Not Found");
  }
  // Start is sent once, although three attempts are made.
  EXPECT_EQ(recorder.messages(),
            (std::vector<DownloadProgress>{
                DownloadProgress::start(url),
                DownloadProgress::error("All 3 attempts failed for " + url + ": HTTP error: 404 Not Found"),
                DownloadProgress::error("HTTP error: 404 Not Found")}));
}

// The version folder 2.0 does not exist, so the check finds `tool` through PATH, reads 1.4 and
// lets the installation go ahead. Neither the copy on PATH nor the old version's folder is
// touched.
TEST_F(SetupTools, VersionMismatchInstallsBesideTheOldVersion) {
  std::string sha = serve_container_archive("tool", "2.0", "tool-2.0.tar.gz");
  Tool tool = make_tool("tool", {{"2.0", "recommended"}}, {"tool", "--version"}, "tool ([0-9.]+)");
  tool.strip_container_dirs = 1;
  tool.export_paths = {{"bin"}};
  set_download(tool, world_.url("releases/tool-2.0.tar.gz"), sha);
  // An old copy on PATH answers with the wrong version.
  fs::path elsewhere = dir_ / "elsewhere";
  write_script(elsewhere / "tool", "echo 'tool 1.4'");
  write_script(install_ / "tool" / "1.4" / "bin" / "tool", "echo 'tool 1.4'");
  // `elsewhere` leads, so its `tool` is the one found; the system folders stay for the programs
  // the test itself runs.
  test::ScopedEnv path("PATH", elsewhere.string() + ":/usr/bin:/bin");
  ToolsFile tools;
  tools.tools = {tool};

  LogCapture logs;
  Recorder recorder;
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
  EXPECT_TRUE(logs.contains("Tool 'tool' is installed with version '1.4', but expected '2.0'. Reinstalling...",
                            log::Level::Warn));
  EXPECT_TRUE(fs::exists(install_ / "tool" / "2.0" / "bin" / "tool"));
  EXPECT_TRUE(fs::exists(install_ / "tool" / "1.4" / "bin" / "tool"));
  EXPECT_TRUE(fs::exists(elsewhere / "tool"));
  // PATH still leads to the 1.4 copy, so this also shows that the tool's own folder is searched
  // first.
  EXPECT_EQ(verify_tool_installation("tool", tools, install_), ToolInstallStatus::installed("2.0"));
}

// The archive's name comes from the path of the address alone, so "?token=abc#top" is not part of
// it, and the digest is compared without regard to case.
TEST_F(SetupTools, AddressWithAQueryAndAnUpperCaseDigestInstall) {
  std::string sha = serve_container_archive("tool", "1.0", "tool.tar.gz");
  std::string upper;
  // std::toupper is undefined for negative values, hence the cast to unsigned char first.
  for (char c : sha) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Tool tool = make_tool("tool", {{"1.0", "recommended"}});
  std::string url = world_.url("releases/tool.tar.gz?token=abc#top");
  set_download(tool, url, upper);
  ToolsFile tools;
  tools.tools = {tool};

  Recorder recorder;
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
  EXPECT_EQ(sha256_of(downloads_ / "tool.tar.gz"), sha);
  EXPECT_TRUE(fs::exists(install_ / "tool" / "1.0" / "tool-1.0" / "bin" / "tool"));
  EXPECT_EQ(recorder.messages().back(), DownloadProgress::complete());

  // The archive kept under its path's name is found and reused.
  fs::remove_all(install_ / "tool");
  world_.clear_requests();
  Recorder again;
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, again.callback());
  EXPECT_TRUE(world_paths().empty());
  // Message 0 is start. Verified follows it at once, with no downloaded between, and carries the
  // whole address including its query.
  EXPECT_EQ(again.messages().at(1), DownloadProgress::verified(url));
  EXPECT_TRUE(fs::exists(install_ / "tool" / "1.0" / "tool-1.0" / "bin" / "tool"));
}

// Both the installed check and the installation must use the same entry; mixing the two could skip
// a version that is missing.
TEST_F(SetupTools, ToolListedTwiceIsCheckedAndInstalledFromItsLastEntry) {
  std::string sha = serve_container_archive("tool", "2.0", "tool-2.0.tar.gz");
  Tool first = make_tool("tool", {{"1.0", "recommended"}});
  // This address is not served and its digest cannot match, so installing from the first entry
  // would fail.
  set_download(first, world_.url("releases/tool-1.0.tar.gz"), std::string(64, 'a'));
  Tool last = make_tool("tool", {{"2.0", "recommended"}});
  last.strip_container_dirs = 1;
  set_download(last, world_.url("releases/tool-2.0.tar.gz"), sha);
  // The first entry's version is installed; the last entry's is not.
  fs::create_directories(install_ / "tool" / "1.0");
  ToolsFile tools;
  tools.tools = {first, last};

  LogCapture logs;
  Recorder recorder;
  auto list = setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
  EXPECT_EQ(list.at("tool").first, "2.0");
  EXPECT_TRUE(logs.contains("Tool 'tool' is listed more than once in the tools file; using its last entry",
                            log::Level::Warn));
  // Installed from the last entry, its container folder stripped as that entry says.
  EXPECT_TRUE(fs::exists(install_ / "tool" / "2.0" / "bin" / "tool"));
  EXPECT_EQ(recorder.folded().back(), DownloadProgress::complete());
  // One request in all: the first entry's archive is not asked for.
  EXPECT_EQ(world_paths(), std::vector<std::string>{"/releases/tool-2.0.tar.gz"});
}

// A run killed outright (kill -9) while it unpacked left its folder beside
// the tool's version folder: the next unpacking of that version removes it,
// whatever process id the killed run had, and leaves the folder of a run
// that still unpacks.
TEST_F(SetupTools, TheUnpackingFolderOfAKilledRunGoesWithTheNextUnpacking) {
  std::string sha = serve_container_archive("tool", "1.0", "tool-1.0.tar.gz");
  Tool tool = make_tool("tool", {{"1.0", "recommended"}});
  tool.strip_container_dirs = 1;
  set_download(tool, world_.url("releases/tool-1.0.tar.gz"), sha);
  ToolsFile tools;
  tools.tools = {tool};
  // The folder name holds the version, the process id and a random-looking end. With the id of an
  // ended process it counts as left behind.
  const fs::path left = install_ / "tool" / (".1.0.unpacking-" + std::to_string(test::ended_process_id()) + "-aB3xYz");
  test::write_file(left / "tool-1.0/bin/tool", "half unpacked");
  // The parent process is alive, so this folder must be taken for one still in use.
  const fs::path working = install_ / "tool" / (".1.0.unpacking-" + std::to_string(::getppid()) + "-aB3xYz");
  test::write_file(working / "bin/tool", "being unpacked");

  Recorder recorder;
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
  EXPECT_TRUE(fs::exists(install_ / "tool/1.0/bin/tool"));
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(install_ / "tool")) names.push_back(entry.path().filename().string());
  // directory_iterator gives no fixed order. After sorting, the hidden folder comes first because
  // '.' sorts before '1'.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{working.filename().string(), "1.0"}));
}

TEST_F(SetupTools, ArchiveDamagedAfterItsFilesLeavesNothingInstalled) {
  // The damage lies after every file of the archive: the unpacking writes
  // them all before it finds it. A single-block xz holds a flipped byte in
  // its stored (incompressible) data, found by the block's check; the gzip
  // member has a wrong CRC in its trailer.
  struct Case {
    std::string name;
    std::string file;
    // The command line that packs the tar and writes to standard output; the tar's path is added
    // as its last argument.
    std::vector<std::string> compress;
    // Changes the packed bytes in place, before they are served and their digest is taken.
    std::function<void(std::string&)> damage;
  };
  // The offsets count from the end. The xz check begins at size - 32, which is 12 + 12 + 8 bytes
  // back. A gzip trailer is 4 bytes of CRC and 4 of length, so size - 8 is the first byte of the
  // CRC.
  const std::vector<Case> cases{
      {"xz data", "tool.tar.xz", {"xz", "-T1", "-c"}, [](std::string& b) { b[b.size() / 2] ^= 0x01; }},
      {"xz check",
       "tool.tar.xz",
       {"xz", "-T1", "--check=crc64", "-c"},
       [](std::string& b) { b[b.size() - 12 - 12 - 8] ^= 0x01; }},  // footer 12, index 12, then the check
      {"gzip trailer", "tool.tar.gz", {"gzip", "-c"}, [](std::string& b) { b[b.size() - 8] ^= 0x01; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    const fs::path tree = work / "tree";
    write_script(tree / "bin" / "tool", "echo 'tool 1.0'");
    // The fixed seed gives the same bytes on each run. Random bytes do not compress, so this blob
    // makes up nearly the whole archive and its middle byte falls inside stored data.
    std::mt19937 random(7);
    std::string blob(300000, '\0');
    // The cast keeps the low 8 bits of each 32-bit number.
    for (auto& byte : blob) byte = static_cast<char>(random());
    test::write_file(tree / "bin" / "data", blob);
    run({"tar", "-cf", (work / "tool.tar").string(), "-C", tree.string(), "bin"});
    std::vector<std::string> argv = c.compress;
    argv.push_back((work / "tool.tar").string());
    auto packed = test::run_process(argv);
    ASSERT_EQ(packed.status, 0) << packed.err;
    std::string bytes = packed.out;
    c.damage(bytes);
    const fs::path served = world_.root() / "releases" / c.file;
    test::write_file(served, bytes);
    // Confirms with the packer's own test mode that the damage can be detected; otherwise the case
    // would prove nothing.
    ASSERT_NE(test::run_process({c.compress[0], "-t", served.string()}).status, 0);

    Tool tool = make_tool("tool", {{"1.0", "recommended"}}, {"tool", "--version"}, "tool ([0-9.]+)");
    tool.export_paths = {{"bin"}};
    // The digest is that of the damaged file, so the checksum passes and the unpacking is what has
    // to find the fault.
    set_download(tool, world_.url("releases/" + c.file), sha256_of(served));
    ToolsFile tools;
    tools.tools = {tool};
    const fs::path install = work / "tools";
    fs::create_directories(work / "dist");
    // Limits the lookup to the system folders, so a program named `tool` elsewhere on the machine
    // cannot answer the check.
    test::ScopedEnv path("PATH", "/usr/bin:/bin");
    Recorder recorder;
    EXPECT_THROW(setup_tools(tools, {"all"}, work / "dist", install, std::nullopt, recorder.callback()),
                 DecompressionError);
    EXPECT_EQ(verify_tool_installation("tool", tools, install), ToolInstallStatus::not_installed());
    std::vector<fs::path> left;
    std::error_code ec;
    // The error_code forms end the walk quietly when the install folder is missing, where the
    // plain ones would throw.
    for (fs::recursive_directory_iterator it(install, ec), end; !ec && it != end; it.increment(ec)) {
      left.push_back(it->path());
    }
    // The tool's own folder may stay, but it must be empty: no version folder and no half-unpacked
    // one.
    EXPECT_EQ(left, (std::vector<fs::path>{install / "tool"}));
  }
}

TEST_F(SetupTools, ReinstallReplacesTheVersionFolderOnlyOnceUnpacked) {
  NoRetryWaits no_waits;
  // What a version's folder held stays while its new archive fails, and is
  // replaced whole by one that unpacks.
  Tool tool = make_tool("tool", {{"1.0", "recommended"}}, {"tool", "--version"}, "tool ([0-9.]+)");
  tool.export_paths = {{"bin"}};
  const fs::path version = install_ / "tool" / "1.0";
  // The folder is named 1.0 while its program answers 0.9, so the check reports a mismatch and
  // setup_tools goes on to reinstall.
  write_script(version / "bin" / "tool", "echo 'tool 0.9'");
  test::write_file(version / "old-only", "x");
  // Without the mark the folder would be moved aside as the user's instead of being replaced.
  files::mark_made(install_, version, files::Made::tool);  // unpacked by rux earlier
  test::write_file(world_.root() / "releases" / "bad.tar.gz", "not an archive");
  // The digest fits these bytes, so the download succeeds and the failure comes from the
  // unpacking, the moment at which the old folder could be lost.
  set_download(tool, world_.url("releases/bad.tar.gz"), sha256_of(world_.root() / "releases" / "bad.tar.gz"));
  ToolsFile tools;
  tools.tools = {tool};
  test::ScopedEnv path("PATH", "/usr/bin:/bin");
  Recorder recorder;
  EXPECT_THROW(setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback()),
               DecompressionError);
  EXPECT_TRUE(fs::exists(version / "old-only"));
  // The old program still runs and still answers 0.9, so the failed attempt left it usable.
  EXPECT_EQ(verify_tool_installation("tool", tools, install_), ToolInstallStatus::version_mismatch("0.9", "1.0"));

  fs::path tree = dir_ / "good";
  write_script(tree / "bin" / "tool", "echo 'tool 1.0'");
  run({"tar", "-czf", (world_.root() / "releases" / "good.tar.gz").string(), "-C", tree.string(), "bin"});
  set_download(tool, world_.url("releases/good.tar.gz"), sha256_of(world_.root() / "releases" / "good.tar.gz"));
  // The ToolsFile holds a copy of the tool, so the new download takes effect only once it is
  // assigned again.
  tools.tools = {tool};
  setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
  EXPECT_EQ(verify_tool_installation("tool", tools, install_), ToolInstallStatus::installed("1.0"));
  EXPECT_FALSE(fs::exists(version / "old-only"));
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(install_ / "tool")) entries.push_back(entry.path());
  // Just the version folder remains: no unpacking folder, and no old one set aside.
  EXPECT_EQ(entries, (std::vector<fs::path>{version}));
}

/// The maker world's ninja 1.11.1 (a zip) as the one tool of a list.
ToolsFile world_ninja(const MakerWorld& world) {
  // This regex takes any number, so a ninja of the host could pass for the tool. The tests that
  // use this list put a failing `ninja` first on PATH for that reason.
  Tool ninja = make_tool("ninja", {{"1.11.1", "recommended"}}, {"ninja", "--version"}, "([0-9.]+)");
  ninja.export_paths = {{""}};
  // Takes the address and digest from the server's own list. Without a matching entry the tool
  // would be left with no download.
  for (const auto& entry : world.framework().at("tools")) {
    if (entry.at("tool") == "ninja" && entry.at("version") == "1.11.1") {
      set_download(ninja, world.url(entry.at("path").get<std::string>()), entry.at("sha256").get<std::string>());
    }
  }
  ToolsFile tools;
  tools.tools = {ninja};
  return tools;
}

// What is at a tool's version folder before it is unpacked there, with the
// tool install folder the home folder itself: only a folder rux made (or an
// empty one, or a link, taken away as a link) is replaced; a folder rux did
// not make is moved aside whole beside itself, named in a line; anything
// else of the user's stays as it was and the tool's step fails before the
// download.
TEST(VersionFolder, OnlyAFolderRuxMadeIsReplaced) {
  MakerWorld world({.framework = true});
  const ToolsFile tools = world_ninja(world);
  struct Case {
    std::string name;
    /// Lays out the version folder below the home folder; returns the user's paths.
    std::function<std::vector<fs::path>(const fs::path& home)> prepare;
    std::string error;    ///< empty: installed; "{H}" stands for the home folder
    std::string warning;  ///< the warning logged
    std::string moved = {};  ///< the line that names where the version folder went, the same way
    std::vector<std::pair<std::string, std::string>> aside = {};  ///< below the home folder: a file's state there
  };
  // The rows with an empty error must end with the tool installed in a marked folder. The last two
  // rows must fail before any request is made.
  const std::vector<Case> cases = {
      {"nothing there", [](const fs::path&) { return std::vector<fs::path>{}; }, "", ""},
      {"the user's notes in the version folder",
       [](const fs::path& home) {
         test::write_file(home / "ninja/1.11.1/notes.txt", "the user's notes\n");
         fs::permissions(home / "ninja/1.11.1/notes.txt", fs::perms(0600));
         // The notes change their place, so a snapshot of them here would differ. The `aside`
         // column checks them where they went, with mode and bytes.
         return std::vector<fs::path>{};
       },
       "",
       "",
       "Moved the tool version folder {H}/ninja/1.11.1 aside to {H}/ninja/1.11.1.rux-kept-1: it carries no mark of "
       "rux's (no .rux-made in it); the tool is installed anew, and the old folder stays there: delete it "
       "yourself once you no longer need it",
       {{"ninja/1.11.1.rux-kept-1/notes.txt", "file 600 the user's notes\n"}}},
      {"a folder rux unpacked earlier",
       [](const fs::path& home) {
         test::write_file(home / "ninja/1.11.1/old-only", "from the earlier unpacking");
         // The mark is what separates this row from the one before: the folder is replaced
         // together with its contents and not moved aside.
         files::mark_made(home, home / "ninja/1.11.1", files::Made::tool);
         return std::vector<fs::path>{};
       },
       "", ""},
      {"an empty folder",
       [](const fs::path& home) {
         fs::create_directories(home / "ninja/1.11.1");
         return std::vector<fs::path>{};
       },
       "", ""},
      {"a link to a folder of the user's",
       [](const fs::path& home) {
         test::write_file(home / "mine/notes.txt", "the user's notes\n");
         fs::create_directories(home / "ninja");
         fs::create_symlink(home / "mine", home / "ninja/1.11.1");
         // The folder behind the link is watched: taking the link away must not reach through it.
         return std::vector<fs::path>{home / "mine"};
       },
       "", ""},
      {"a file of the user's",
       [](const fs::path& home) {
         test::write_file(home / "ninja/1.11.1", "a file named like the version");
         // Names the parent folder, so a file added beside the user's would show in the snapshot
         // as well.
         return std::vector<fs::path>{home / "ninja"};
       },
       "Cannot install tool 'ninja' version '1.11.1': {H}/ninja/1.11.1 is kept: it is not a folder; move it "
       "away and run again",
       "Not removing {H}/ninja/1.11.1: it is not a folder"},
      {"the tool's folder a link to the user's",
       [](const fs::path& home) {
         test::write_file(home / "mine/notes.txt", "the user's notes\n");
         fs::create_symlink(home / "mine", home / "ninja");
         // Both the link and the folder it leads to are watched, since unpacking through the link
         // would write into the user's folder.
         return std::vector<fs::path>{home / "mine", home / "ninja"};
       },
       "Cannot install tool 'ninja' version '1.11.1': {H}/ninja/1.11.1: {H}/ninja is a symbolic link", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path h = home.home();
    write_script(h / "bin/ninja", "exit 1");  // the machine's own ninja never counts
    // The stub in bin comes before the system folders. It prints nothing, so no version can be
    // read from it and the tool does not count as installed.
    test::ScopedEnv path("PATH", (h / "bin").string() + ":/usr/bin:/bin");
    fs::create_directories(h / "dist");
    auto with_home = [&](std::string text) {
      // Replaces each "{H}" in turn, 3 being its length. It ends because the home path put in its
      // place does not contain "{H}".
      for (std::size_t at; (at = text.find("{H}")) != std::string::npos;) text.replace(at, 3, h.string());
      return text;
    };
    const std::vector<fs::path> users = c.prepare(h);
    const auto before = test::tree_snapshot(users);
    // The server is shared by all rows, so earlier requests must be forgotten before this row's
    // are judged.
    world.clear_requests();
    LogCapture logs;
    Recorder recorder;
    // Stays empty when nothing is thrown, so one comparison covers the rows that succeed and those
    // that fail.
    std::string error;
    try {
      // The home folder itself is passed as the install folder, so the version folder is
      // {H}/ninja/1.11.1.
      setup_tools(tools, {"all"}, h / "dist", h, std::nullopt, recorder.callback());
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, with_home(c.error));
    EXPECT_EQ(test::tree_snapshot(users), before) << "nothing of the user's changed";
    if (!c.warning.empty()) {
      EXPECT_TRUE(logs.contains(with_home(c.warning), log::Level::Warn));
    }
    if (!c.moved.empty()) {
      EXPECT_TRUE(logs.contains(with_home(c.moved), log::Level::Info)) << with_home(c.moved);
    }
    for (const auto& [kept, state] : c.aside) EXPECT_EQ(test::entry_state(h / kept), state) << kept;
    if (c.error.empty()) {
      EXPECT_EQ(verify_tool_installation("ninja", tools, h), ToolInstallStatus::installed("1.11.1"));
      EXPECT_TRUE(files::is_made(h, h / "ninja/1.11.1", files::Made::tool));
      // Matters for the row that laid out old-only: files of the earlier unpacking must not be
      // mixed with the new ones.
      EXPECT_FALSE(fs::exists(h / "ninja/1.11.1/old-only"));
    } else {
      EXPECT_TRUE(world.requests().empty()) << "nothing downloaded for a step that cannot end well";
      // No start message either, so the refusal comes before the tool's step is announced.
      EXPECT_TRUE(recorder.messages().empty());
    }
  }
}

// A tool version folder whose mark is gone or is not this folder's goes
// aside whole; the line says which, in both languages, and that it stays.
TEST(VersionFolder, AFolderWithoutItsMarkGoesAsideWithALineThatSaysWhy) {
  using test::Unmade;
  MakerWorld world({.framework = true});
  const ToolsFile tools = world_ninja(world);
  for (const Unmade how : test::kEveryUnmade) {
    // Each way of losing the mark is run in both languages, because the reason is part of the
    // logged line.
    for (const std::string locale : {"en", "cn"}) {
      SCOPED_TRACE(std::string(test::to_text(how)) + ", " + locale);
      test::HermeticHome home;
      const fs::path h = home.home();
      write_script(h / "bin/ninja", "exit 1");  // the machine's own ninja never counts
      test::ScopedEnv path("PATH", (h / "bin").string() + ":/usr/bin:/bin");
      fs::create_directories(h / "dist");
      const fs::path version = h / "tools/ninja/1.11.1";
      test::write_file(version / "notes.txt", "the user's notes\n");
      // Marked first and then unmade, so the folder differs from a sound one only in the way under
      // test.
      files::mark_made(h / "tools", version, files::Made::tool);
      test::unmake(version, files::Made::tool, how);
      // The number is 1 because nothing has been set aside for this version before.
      const fs::path aside = h / "tools/ninja/1.11.1.rux-kept-1";
      test::ScopedLocale in(locale);
      LogCapture logs;
      Recorder recorder;
      setup_tools(tools, {"all"}, h / "dist", h / "tools", std::nullopt, recorder.callback());
      const std::string line =
          locale == "en"
              ? "Moved the tool version folder " + version.string() + " aside to " + aside.string() + ": " +
                    test::unmade_reason(how, "en") + "; the tool is installed anew, and the old folder stays there: delete it "
                    "yourself once you no longer need it"
              : "已将工具版本文件夹 " + version.string() + " 移到一旁的 " + aside.string() + "：" +
                    test::unmade_reason(how, "cn") + "；工具将重新安装，旧文件夹会保留在那里：不再需要时请自行删除";
      EXPECT_TRUE(logs.contains(line, log::Level::Info)) << line;
      EXPECT_EQ(test::read_file(aside / "notes.txt"), "the user's notes\n");
      // The new folder under the old name carries a mark of its own, so the next reinstall may
      // replace it.
      EXPECT_TRUE(files::is_made(h / "tools", version, files::Made::tool));
    }
  }
}

// A download never replaces a file of the user's: the archive goes into
// place only once its checksum matches, over a file of its name only in a
// download folder rux made; elsewhere that file stays, bytes and mode, and
// the step fails before the download with a text that names it and says
// what to do.
TEST(ArchivePlace, ADownloadReplacesAFileOnlyInAFolderRuxMade) {
  MakerWorld world({.framework = true});
  ToolsFile tools = world_ninja(world);
  // The archive is copied to the server's root under this name, so the last part of the address is
  // the name expected in the download folder.
  const std::string name = "ninja-1.11.1-linux-amd64.zip";
  std::string good;
  for (const auto& entry : world.framework().at("tools")) {
    if (entry.at("tool") == "ninja" && entry.at("version") == "1.11.1") {
      // substr(1) drops the leading slash. Joining an absolute path with operator/ would discard
      // world.root() altogether.
      fs::copy_file(world.root() / entry.at("path").get<std::string>().substr(1), world.root() / name);
      good = entry.at("sha256").get<std::string>();
    }
  }
  // An empty digest means that the list had no such ninja; the rows below would then compare
  // against nothing.
  ASSERT_FALSE(good.empty());
  // Only the address changes; the digest set by world_ninja still fits, since the bytes are the
  // same.
  for (auto& [platform, d] : tools.tools[0].versions[0].downloads) d.url = world.url(name);

  struct Case {
    std::string name;
    std::string folder;  ///< the download folder below the home folder
    bool made;           ///< made by rux (make_download_folder)
    /// What is at the archive's place: "" nothing, "file", "link" (to a
    /// file of the user's elsewhere), "archive" (the right bytes).
    std::string there;
    bool corrupt;       ///< the list names another digest
    std::string error;  ///< empty: installed; "{F}" the download folder
  };
  // Shared by two rows, and also used further down to tell a refusal before the download from a
  // corrupt download.
  const std::string kept =
      "Cannot install tool 'ninja' version '1.11.1': {F}/" + name +
      " does not match the archive's checksum and is kept: rux replaces a file only in a download folder that carries "
      "its mark, and the download folder {F} does not: it carries no mark of rux's (no .rux-made in it); move it away "
      "and run again";
  // The rows vary three things: whether the folder is marked, what lies at the archive's place,
  // and whether the digest fits. A file with the right bytes is accepted in an unmarked folder
  // because nothing has to be replaced.
  const std::vector<Case> cases = {
      {"~/Downloads holding a file of the archive's name", "Downloads", false, "file", false, kept},
      {"~/Downloads holding a link of that name", "Downloads", false, "link", false, kept},
      {"~/Downloads holding nothing of that name", "Downloads", false, "", false, ""},
      {"~/Downloads holding the archive itself", "Downloads", false, "archive", false, ""},
      {"~/Downloads, the download corrupt", "Downloads", false, "", true, "Downloaded file is corrupted"},
      {"a download folder rux made holding a stale file", ".ombrix/v5.4/dist", true, "file", false, ""},
      {"a download folder rux made, the download corrupt", ".ombrix/v5.4/dist", true, "file", true,
       "Downloaded file is corrupted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path h = home.home();
    write_script(h / "bin/ninja", "exit 1");  // the machine's own ninja never counts
    test::ScopedEnv path("PATH", (h / "bin").string() + ":/usr/bin:/bin");
    const fs::path folder = h / c.folder;
    if (c.made) {
      ASSERT_TRUE(tool_downloads::make_download_folder(folder));
    } else {
      fs::create_directories(folder);
    }
    test::write_file(folder / "notes.txt", "the user's notes\n");
    fs::permissions(folder / "notes.txt", fs::perms(0600));
    // notes.txt is watched in each row, as a file that has nothing to do with the archive.
    std::vector<fs::path> users{folder / "notes.txt"};
    if (c.there == "file") {
      test::write_file(folder / name, "other bytes of the user's");
      fs::permissions(folder / name, fs::perms(0600));
      // In a folder rux made the file may be replaced, so it is watched only in an unmarked one.
      if (!c.made) users.push_back(folder / name);
    } else if (c.there == "link") {
      test::write_file(h / "mine/ninja.zip", "the user's own file");
      fs::permissions(h / "mine/ninja.zip", fs::perms(0600));
      fs::create_symlink(h / "mine/ninja.zip", folder / name);
      // The link itself is watched as well as its target: neither may be replaced or written
      // through.
      users.push_back(folder / name);
      users.push_back(h / "mine");
    } else if (c.there == "archive") {
      fs::copy_file(world.root() / name, folder / name);
      // Mode 0600 makes a rewrite visible: putting the same bytes in place again with another mode
      // would change the snapshot.
      fs::permissions(folder / name, fs::perms(0600));
      users.push_back(folder / name);
    }
    const auto before = test::tree_snapshot(users);
    // A copy, so the wrong digest of one row does not carry over to the next.
    ToolsFile listed = tools;
    if (c.corrupt) {
      for (auto& [platform, d] : listed.tools[0].versions[0].downloads) d.sha256 = std::string(64, 'a');
    }
    world.clear_requests();
    std::string error;
    try {
      setup_tools(listed, {"all"}, folder, h / "tools", std::nullopt, [](DownloadProgress) {});
    } catch (const Error& e) {
      error = e.what();
    }
    std::string expected = c.error;
    // The refusal text names the folder twice, so the replacing goes on until no "{F}" is left.
    for (std::size_t at; (at = expected.find("{F}")) != std::string::npos;) expected.replace(at, 3, folder.string());
    EXPECT_EQ(error, expected);
    EXPECT_EQ(test::tree_snapshot(users), before) << "nothing of the user's changed";
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string entry_name = entry.path().filename().string();
      // The archive, the notes and the mark are expected. Any other name would be a partial or
      // temporary file.
      if (entry_name != name && entry_name != "notes.txt" && entry_name != ".rux-made") left.push_back(entry_name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "no partial or temporary file is left";
    if (c.error.empty()) {
      EXPECT_EQ(sha256_of(folder / name), good);
      EXPECT_EQ(verify_tool_installation("ninja", tools, h / "tools"), ToolInstallStatus::installed("1.11.1"));
    } else if (c.error == kept) {
      // The mismatch is seen from the file on disk, so the refusal needs no request at all.
      EXPECT_TRUE(world.requests().empty()) << "nothing downloaded for a step that cannot end well";
    } else if (c.there.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << "a corrupt download is not put in place";
    } else {
      // The old bytes survive even in a marked folder, which shows that the checksum is compared
      // before the new file takes the place.
      EXPECT_EQ(test::read_file(folder / name), "other bytes of the user's") << "a corrupt download replaces nothing";
    }
  }
}

// The three tools are handled one after the other. The error of b-tool ends the run, keeps what
// a-tool installed and leaves c-tool without so much as a download.
TEST_F(SetupTools, FailureOnTheSecondToolKeepsTheFirstAndSkipsTheThird) {
  NoRetryWaits no_waits;
  std::string sha_a = serve_container_archive("a-tool", "1.0", "a.tar.gz");
  std::string sha_c = serve_container_archive("c-tool", "1.0", "c.tar.gz");
  Tool a = make_tool("a-tool", {{"1.0", "recommended"}});
  set_download(a, world_.url("releases/a.tar.gz"), sha_a);
  Tool b = make_tool("b-tool", {{"1.0", "recommended"}});
  test::write_file(world_.root() / "releases" / "b.tar.gz", "not an archive");
  // The digest fits the bogus file, so it gets past the checksum and fails in the unpacking.
  set_download(b, world_.url("releases/b.tar.gz"), sha256_of(world_.root() / "releases" / "b.tar.gz"));
  Tool c = make_tool("c-tool", {{"1.0", "recommended"}});
  set_download(c, world_.url("releases/c.tar.gz"), sha_c);
  ToolsFile tools;
  tools.tools = {a, b, c};

  Recorder recorder;
  try {
    setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
    FAIL();
  } catch (const DecompressionError& e) {
    // Bytes that are not a gzip stream are reported as the Io kind of decompression error.
    EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
  }
  EXPECT_TRUE(fs::exists(install_ / "a-tool" / "1.0" / "a-tool-1.0" / "bin" / "a-tool"));
  EXPECT_FALSE(fs::exists(install_ / "c-tool"));
  // The archive is missing too, so downloads are not all made ahead of the unpacking.
  EXPECT_FALSE(fs::exists(downloads_ / "c.tar.gz"));
}

TEST_F(SetupTools, NamesThatAreNotOneFolderAreRefused) {
  struct Case {
    std::string tool;
    std::string version;
    std::string url;
    std::string error;
  };
  // Tool and version names become folders and the last part of the address becomes a file name, so
  // each must be one plain name. The byte 0xff does not occur in UTF-8, and the escape ends at the
  // dot because that is not a hex digit.
  for (const auto& c : std::vector<Case>{
           {"../escape", "1.0", world_.url("t.zip"), "Tool name \"../escape\" is not a plain folder name"},
           {"tool", "..", world_.url("t.zip"), "Version name \"..\" of tool 'tool' is not a plain folder name"},
           {"tool", "a/b", world_.url("t.zip"), "Version name \"a/b\" of tool 'tool' is not a plain folder name"},
           {"tool", "1.0", world_.url("x/.."), "Invalid filename in URL"},
           {"tool", "1.0", world_.url("bad\xff.zip"), "Invalid UTF-8 in filename"}}) {
    Tool tool = make_tool(c.tool, {{c.version, "recommended"}});
    set_download(tool, c.url, std::string(64, '0'));
    ToolsFile tools;
    tools.tools = {tool};
    Recorder recorder;
    try {
      setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
      // Records the failure and goes on with the next row, where FAIL would leave the test.
      ADD_FAILURE() << c.tool << " " << c.version;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    EXPECT_TRUE(recorder.messages().empty());
  }
  // This is where "../escape" would lead from the install folder.
  EXPECT_FALSE(fs::exists(dir_ / "escape"));
  EXPECT_TRUE(world_.requests().empty());
}

// The regex lacks its closing parenthesis. Such an error must end the run with its text and must
// not be taken for "not installed", which would start a download.
TEST_F(SetupTools, InstalledCheckErrorsStopTheLoop) {
  Tool tool = make_tool("tool", {{"1.0", "recommended"}}, {"tool"}, "([0-9]+");
  set_download(tool, world_.url("t.zip"), std::string(64, '0'));
  // The program has to exist: when it is not found, the check answers "not installed" before it
  // looks at the regex.
  write_script(install_ / "tool" / "1.0" / "tool", "echo 1.0");
  ToolsFile tools;
  tools.tools = {tool};
  LogCapture logs;
  Recorder recorder;
  try {
    setup_tools(tools, {"all"}, downloads_, install_, std::nullopt, recorder.callback());
    FAIL();
  } catch (const Error& e) {
    // rfind with position 0 matches only at the start. What follows this prefix is the regex
    // library's own wording and is not compared.
    EXPECT_EQ(std::string(e.what()).rfind("Error verifying tool 'tool': Invalid regex '([0-9]+': ", 0), 0u)
        << e.what();
    EXPECT_TRUE(logs.contains(e.what(), log::Level::Error));
  }
  EXPECT_TRUE(recorder.messages().empty());
}

// --- the installed-tool check ---------------------------------------------------

class InstalledCheck : public ::testing::Test {
 protected:
  // Wraps the tool in a list of its own. The install folder is not created here, so without
  // further set-up the check meets a missing folder.
  ToolInstallStatus check(const Tool& tool) {
    ToolsFile tools;
    tools.tools = {tool};
    return verify_tool_installation(tool.name, tools, install_);
  }
  // The layout <install>/<tool>/<version> that the check looks in; this only builds the path and
  // creates nothing.
  fs::path folder(const std::string& tool, const std::string& version) { return install_ / tool / version; }
  // Declared before install_, whose initializer uses it.
  TempDir dir_;
  fs::path install_ = dir_ / "tools";
};

TEST_F(InstalledCheck, WithoutVersionCommandTheFolderDecides) {
  Tool tool = make_tool("t", {{"1.0", "recommended"}});
  // An empty part adds nothing, so this is the one path t/1.0/bin. The version folder alone is
  // therefore not enough, as the second check shows.
  tool.export_paths = {{"", "bin"}};
  EXPECT_EQ(check(tool), ToolInstallStatus::not_installed());
  fs::create_directories(folder("t", "1.0"));
  EXPECT_EQ(check(tool), ToolInstallStatus::not_installed());
  fs::create_directories(folder("t", "1.0") / "bin");
  EXPECT_EQ(check(tool), ToolInstallStatus::installed("1.0"));
}

// Shows where the version is read from and how near it must be to the recommended 5.1.2. The exit
// status does not matter, and standard error serves when standard output is empty.
TEST_F(InstalledCheck, VersionFromTheProgramsOutput) {
  struct Case {
    std::string name;
    std::string script;
    std::string regex;
    ToolInstallStatus status;
  };
  // Against 5.1.2 the answer 5.1.7 passes and 5.2.0 does not. In "nomatch" the status quotes
  // standard output, trimmed. In "nogroup" the regex matches through its first alternative, so
  // group 1 is unset and no version is read.
  std::vector<Case> cases{
      {"stdout", "echo 'tool version 5.1.2'", "version ([0-9.]+)", ToolInstallStatus::installed("5.1.2")},
      {"stderr", "echo 'v5.1.2' >&2", "v([0-9.]+)", ToolInstallStatus::installed("5.1.2")},
      {"failing", "echo 'v5.1.2'; exit 3", "v([0-9.]+)", ToolInstallStatus::installed("5.1.2")},
      {"close", "echo 'v5.1.7'", "v([0-9.]+)", ToolInstallStatus::installed("5.1.7")},
      {"other", "echo 'v5.2.0'", "v([0-9.]+)", ToolInstallStatus::version_mismatch("5.2.0", "5.1.2")},
      {"nomatch", "echo '  garbage out  '; echo 'v5.1.2 on stderr' >&2", "version ([0-9.]+)",
       ToolInstallStatus::version_mismatch("Unknown version from output: garbage out", "5.1.2")},
      {"nogroup", "echo 'v5.1.2'", "v[0-9.]+|(x)", ToolInstallStatus::version_mismatch(
                                                       "Unknown version from output: v5.1.2", "5.1.2")},
  };
  for (const auto& c : cases) {
    // The row's name is also the tool's name, so each row gets a folder of its own. The 5.0 listed
    // first must not be the version compared with.
    Tool tool = make_tool(c.name, {{"5.0", ""}, {"5.1.2", "recommended"}}, {"prog", "--version"}, c.regex);
    tool.export_paths = {{"bin"}};
    write_script(folder(c.name, "5.1.2") / "bin" / "prog", c.script);
    EXPECT_EQ(check(tool), c.status) << c.name;
  }
}

TEST_F(InstalledCheck, ArgumentsPathAndProgramLookup) {
  // Every text after the program is an argument; the tool folder leads PATH.
  Tool args = make_tool("args", {{"1.0", "recommended"}}, {"prog", "a b", "c"}, "\\[(.*)\\]");
  // Prints both arguments and the first entry of PATH; "%%:*" cuts everything from the first colon
  // on. The regex captures the whole text, so the mismatch status shows what the program was
  // given.
  write_script(folder("args", "1.0") / "prog", "printf '[%s|%s|%s]' \"$1\" \"$2\" \"${PATH%%:*}\"");
  EXPECT_EQ(check(args), ToolInstallStatus::version_mismatch("a b|c|" + folder("args", "1.0").string(), "1.0"));

  {
    // PATH unset: the child's PATH is the folder and a colon.
    test::ScopedEnv unset("PATH", std::nullopt);
    Tool path = make_tool("path", {{"1.0", "recommended"}}, {"prog"}, "\\[(.*)\\]");
    // Works without a useful PATH because the script names /bin/sh in full and printf is built
    // into the shell.
    write_script(folder("path", "1.0") / "prog", "printf '[%s]' \"$PATH\"");
    // The text ends in a colon: the folder is put before the old PATH, which is empty here.
    EXPECT_EQ(check(path), ToolInstallStatus::version_mismatch(folder("path", "1.0").string() + ":", "1.0"));
  }

  // Not in the folder: found through PATH.
  fs::path elsewhere = dir_ / "bin";
  write_script(elsewhere / "global-prog", "echo 'v2.3.4'");
  test::ScopedEnv path("PATH", elsewhere.string() + ":/usr/bin:/bin");
  Tool global = make_tool("global", {{"2.3", "recommended"}}, {"global-prog"}, "v([0-9.]+)");
  // No folder of this tool exists. The program on PATH answers 2.3.4, which is near enough to 2.3.
  EXPECT_EQ(check(global), ToolInstallStatus::installed("2.3.4"));

  // Nowhere to be found, or not executable: not installed (even with a bad regex).
  Tool missing = make_tool("missing", {{"1.0", "recommended"}}, {"no-such-program-here"}, "(");
  // "(" is not a valid regex, so the missing error shows that the program is looked up before the
  // regex is compiled.
  EXPECT_EQ(check(missing), ToolInstallStatus::not_installed());
  Tool plain = make_tool("plain", {{"1.0", "recommended"}}, {"prog"}, "(.*)");
  test::write_file(folder("plain", "1.0") / "prog", "echo 1.0\n");
  // Sets the mode outright, so the file surely has no execute bit.
  fs::permissions(folder("plain", "1.0") / "prog", fs::perms(0644));
  EXPECT_EQ(check(plain), ToolInstallStatus::not_installed());
}

TEST_F(InstalledCheck, SeveralExportPathsUseTheOneHoldingTheProgram) {
  Tool tool = make_tool("multi", {{"1.0", "recommended"}}, {"prog"}, "v([0-9.]+)");
  // Two paths: "lib", which does not exist here, and "tools/bin", given in two parts. The program
  // is in the second, so the search may not stop at the first.
  tool.export_paths = {{"lib"}, {"tools", "bin"}};
  write_script(folder("multi", "1.0") / "tools" / "bin" / "prog", "echo v1.0.3");
  EXPECT_EQ(check(tool), ToolInstallStatus::installed("1.0.3"));
}

TEST_F(InstalledCheck, Errors) {
  ToolsFile tools;
  // "empty" has no versions to choose from and "bad" an invalid regex. "absent" below is not in
  // the list at all.
  tools.tools = {make_tool("empty", {}), make_tool("bad", {{"1.0", "recommended"}}, {"prog"}, "([")};
  write_script(folder("bad", "1.0") / "prog", "echo 1.0");
  // Returns a fixed text when nothing is thrown, so a missing error fails the comparison with a
  // readable message.
  auto error_of = [&](const std::string& name) {
    try {
      verify_tool_installation(name, tools, install_);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(error_of("absent"), "Tool 'absent' not found in tools file");
  EXPECT_EQ(error_of("empty"), "No version found for tool 'empty'");
  EXPECT_EQ(error_of("bad").rfind("Invalid regex '([': ", 0), 0u) << error_of("bad");
}

TEST_F(InstalledCheck, FirstVersionWhenNoneIsRecommended) {
  // No status is "recommended", so the first entry counts, even though it is deprecated and 1.0
  // stands after it.
  Tool tool = make_tool("t", {{"0.9", "deprecated"}, {"1.0", ""}});
  fs::create_directories(folder("t", "0.9"));
  EXPECT_EQ(check(tool), ToolInstallStatus::installed("0.9"));
}

// --- post-unpacking steps -------------------------------------------------------

class StripContainers : public ::testing::Test {
 protected:
  // The replaced move function is global. Resetting it here also covers a test that left early
  // through a failed ASSERT.
  ~StripContainers() override { testing::set_strip_move_function({}); }
  /// Every file below the folder with its content, relative paths.
  static std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      std::string rel = fs::relative(e.path(), root).string();
      // Folders get a trailing "/", so an empty one counts in a comparison too; a file looks like
      // "bin/t=t".
      out.push_back(e.is_regular_file() ? rel + "=" + test::read_file(e.path()) : rel + "/");
    }
    // The directory walk has no fixed order, so two listings can be compared only after sorting.
    std::sort(out.begin(), out.end());
    return out;
  }
  TempDir dir_;
  // With this name the temporary folder is "1.2.tmp": only the part after the last dot is
  // replaced.
  fs::path dest_ = dir_ / "tool" / "1.2.3";
};

TEST_F(StripContainers, LiftsTheSingleFolderAndRemovesTheTemporaryOne) {
  test::write_file(dest_ / "tool-1.2.3" / "bin" / "t", "t");
  test::write_file(dest_ / "tool-1.2.3" / "README", "r");
  // Left-overs at the temporary place must neither stop the stripping nor end up in the result.
  test::write_file(dir_ / "tool" / "1.2.tmp" / "stale", "left from an earlier run");
  do_strip_container_dirs(dest_, 1);
  EXPECT_EQ(listing(dest_), (std::vector<std::string>{"README=r", "bin/", "bin/t=t"}));
  EXPECT_FALSE(fs::exists(dir_ / "tool" / "1.2.tmp"));

  // A link at the temporary place goes as a link; what it leads to stays.
  fs::path latest = dir_ / "other" / "latest";
  // "latest" has no extension, so its temporary place is "latest.tmp". Two levels are stripped,
  // which lifts the contents of a/b.
  test::write_file(latest / "a" / "b" / "file", "f");
  test::write_file(dir_ / "mine" / "notes.txt", "the user's notes");
  fs::create_symlink(dir_ / "mine", dir_ / "other" / "latest.tmp");
  do_strip_container_dirs(latest, 2);
  EXPECT_EQ(listing(latest), std::vector<std::string>{"file=f"});
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / "other" / "latest.tmp")));
  // Deleting through the link would have emptied this folder.
  EXPECT_EQ(listing(dir_ / "mine"), std::vector<std::string>{"notes.txt=the user's notes"});
}

TEST_F(StripContainers, ShapesThatDoNotFitAreRolledBack) {
  struct Case {
    std::vector<std::string> files;  ///< relative paths; a trailing "/" makes a folder
    unsigned levels;
    std::string error;
  };
  // Levels count from 0. With "a/file" and 3 levels, level 0 passes into a, and level 1 then meets
  // a file where a folder is needed.
  for (const auto& c : std::vector<Case>{{{"a/x", "b/y"}, 1, "at level 0, expected 1 entry, found multiple"},
                                         {{"a/file"}, 3, "at level 1, 'file' is not a directory"},
                                         {{}, 1, "at level 0, directory is empty"},
                                         {{"a/b/", "a/c"}, 2, "at level 1, expected 1 entry, found multiple"}}) {
    // Each row starts from a fresh folder, so the files of the row before do not add entries.
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    for (const auto& f : c.files) {
      if (f.back() == '/') {
        fs::create_directories(dest_ / f);
      } else {
        // The content is the file's own path, so a file put back in the wrong place shows in the
        // listing.
        test::write_file(dest_ / f, f);
      }
    }
    auto before = listing(dest_);
    try {
      do_strip_container_dirs(dest_, c.levels);
      ADD_FAILURE() << c.error;
    } catch (const Error& e) {
      EXPECT_EQ(e.what(), c.error);
    }
    // The folder must look as it did before the call, even when an upper level had already passed
    // the test.
    EXPECT_EQ(listing(dest_), before) << c.error;
    EXPECT_FALSE(fs::exists(dir_ / "tool" / "1.2.tmp"));
  }
}

TEST_F(StripContainers, AFailedMovePutsEveryEntryBack) {
  // Together with `sub` the container holds six entries, enough for the stripping to reach a
  // fourth move.
  for (int i = 0; i < 5; ++i) test::write_file(dest_ / "top" / ("f" + std::to_string(i)), std::to_string(i));
  test::write_file(dest_ / "top" / "sub" / "deep", "deep");
  auto before = listing(dest_);
  int moves = 0;
  testing::set_strip_move_function([&](const fs::path& from, const fs::path& to) {
    // Only the fourth move fails. The later ones, which put the entries back, go through to
    // fs::rename.
    if (++moves == 4) throw fs::filesystem_error("move", from, to, std::make_error_code(std::errc::io_error));
    fs::rename(from, to);
  });
  LogCapture logs;
  try {
    do_strip_container_dirs(dest_, 1);
    FAIL();
  } catch (const IoError& e) {
    // The cause of the failed move reaches the caller; putting the entries back does not hide it.
    EXPECT_EQ(e.code(), std::errc::io_error);
  }
  EXPECT_EQ(listing(dest_), before);
  EXPECT_FALSE(fs::exists(dir_ / "tool" / "1.2.tmp"));
  // No error line is logged when the entries could all be put back.
  EXPECT_TRUE(logs.messages(log::Level::Error).empty());
}

// Two folders at the top do not fit one container level. That costs only a warning, and the step
// that makes ninja executable still runs on the layout as it is.
TEST_F(StripContainers, PostExtractWarnsAndGoesOn) {
  test::write_file(dest_ / "a" / "ninja", "#!/bin/sh\n");
  test::write_file(dest_ / "b" / "x", "x");
  Tool tool = make_tool("ninja", {{"1.2.3", "recommended"}});
  tool.strip_container_dirs = 1;
  LogCapture logs;
  post_extract_operations("ninja", tool, dest_);
  EXPECT_TRUE(logs.contains("Failed to strip container directories for 'ninja': at level 0, expected 1 entry, found "
                            "multiple. Continuing anyway.",
                            log::Level::Warn));
  EXPECT_EQ(mode_of(dest_ / "a" / "ninja"), 0755u);
  EXPECT_TRUE(logs.contains("Set executable permissions for ninja in " + dest_.string(), log::Level::Info));
}

TEST(PostExtract, NinjaProgramsBecomeExecutableAndLinksAreLeftAlone) {
  TempDir dir;
  fs::path dest = dir / "ninja" / "1.11";
  test::write_file(dest / "ninja", "top");
  test::write_file(dest / "bin" / "ninja", "nested");
  test::write_file(dest / "notninja", "other");
  test::write_file(dir / "outside", "outside");
  fs::permissions(dir / "outside", fs::perms(0600));
  // A link named `ninja` below the version folder: changing its mode would follow it and alter the
  // file outside.
  fs::create_directories(dest / "link");
  fs::create_symlink(dir / "outside", dest / "link" / "ninja");
  // Sets a known mode without execute bits, so the 0755 found later can come only from the call.
  for (const auto& p : {dest / "ninja", dest / "bin" / "ninja", dest / "notninja"}) fs::permissions(p, fs::perms(0644));

  post_extract_operations("ninja", make_tool("ninja", {{"1.11", "recommended"}}), dest);
  EXPECT_EQ(mode_of(dest / "ninja"), 0755u);
  EXPECT_EQ(mode_of(dest / "bin" / "ninja"), 0755u);
  // The whole file name must be "ninja"; one that merely ends in it is left alone.
  EXPECT_EQ(mode_of(dest / "notninja"), 0644u);
  EXPECT_EQ(mode_of(dir / "outside"), 0600u);

  // A tool without "ninja" in its name: nothing changes, nothing is stripped.
  fs::permissions(dest / "ninja", fs::perms(0644));
  // The folder still holds files named ninja, so it is the tool's name that decides whether modes
  // are changed.
  Tool cmake = make_tool("cmake", {{"1.11", "recommended"}});
  cmake.strip_container_dirs = 0;
  post_extract_operations("cmake", cmake, dest);
  EXPECT_EQ(mode_of(dest / "ninja"), 0644u);
}

// --- export paths ---------------------------------------------------------------

// A tool's archive is neither downloaded nor unpacked straight into the
// folder of rux's own key (links followed), nor over a folder that holds it,
// and none named like a file of rux's own is downloaded: the step fails
// before anything is fetched (the server's address takes no connection) or
// written. (A folder inside it, the log folder, is one of the download
// folder cases.)
TEST(ToolInstallOwnPlaces, NothingIsDownloadedOrUnpackedIntoTheKeyFolderNorNamedLikeRuxsFiles) {
  struct Case {
    std::string name;
    std::string downloads;  ///< below the home folder
    std::string install;    ///< below the home folder
    std::string tool;
    std::string version;
    std::string archive;
    std::string text;  ///< "{K}" the key folder, "{H}" the home folder
  };
  // The common end of the first five texts. "{K}" is the real key folder, also where the row goes
  // through a link.
  const std::string near =
      " is or holds \"{K}\", the folder of rux's own key, which nothing downloaded may be written into; set the "
      "tools and download folders elsewhere";
  // The refused place is worked out from all the parts. In the third row an archive named "rux" in
  // .local/share would itself be the key folder; in the fifth the install folder is the home
  // folder, and .local/share as version folder holds the key folder.
  const std::vector<Case> cases = {
      {"downloaded into the key folder", ".local/share/rux", "tools", "zstd", "1.0", "zstd.tar.gz",
       "Cannot install tool 'zstd': \"{H}/.local/share/rux\"" + near},
      {"downloaded into a link to it", "linked", "tools", "zstd", "1.0", "zstd.tar.gz",
       "Cannot install tool 'zstd': \"{H}/linked\"" + near},
      {"downloaded as the key folder", ".local/share", "tools", "zstd", "1.0", "rux",
       "Cannot install tool 'zstd': \"{H}/.local/share/rux\"" + near},
      {"unpacked into it", "downloads", ".local/share", "rux", "1.0", "rux.tar.gz",
       "Cannot install tool 'rux': \"{H}/.local/share/rux\"" + near},
      {"unpacked over a folder that holds it", "downloads", "", ".local", "share", ".local.tar.gz",
       "Cannot install tool '.local': \"{H}/.local/share\"" + near},
      {"an archive named like the key", "downloads", "tools", "zstd", "1.0", "mark-key",
       "Cannot install tool 'zstd': its archive's name \"mark-key\" is the name of one of rux's own files; nothing was "
       "downloaded"},
      {"an archive named like the registry", "downloads", "tools", "zstd", "1.0", "rux_tarvik.json",
       "Cannot install tool 'zstd': its archive's name \"rux_tarvik.json\" is the name of one of rux's own files; "
       "nothing was downloaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    fs::create_directories(home / "made");
    files::mark_made(home.home(), home / "made", files::Made::folder);
    // fs::canonical throws on a missing path, so the key folder has to exist by this point.
    const fs::path keys = fs::canonical(home / ".local/share/rux");
    fs::create_symlink(keys, home / "linked");
    // Its program is nowhere: the tool is not installed.
    Tool tool = make_tool(c.tool, {{c.version, "recommended"}}, {"rux-test-no-such-program", "--version"});
    set_download(tool, "http://127.0.0.1:9/releases/" + c.archive, std::string(64, '0'));
    ToolsFile tools;
    tools.version = 2;
    tools.tools = {tool};
    // Taken after all set-up, so the comparison at the end covers just what setup_tools did.
    const auto before = test::tree_state(home.home());
    Recorder recorder;
    std::string text = c.text;
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"{K}", keys.string()}, {"{H}", home.home().string()}}) {
      // Replaces one occurrence of each placeholder, which is enough because no text holds the
      // same one twice.
      if (auto at = text.find(from); at != std::string::npos) text.replace(at, from.size(), to);
    }
    EXPECT_EQ(test::error_of([&] {
                setup_tools(tools, {"all"}, home / c.downloads, home / c.install, std::nullopt, recorder.callback());
              }),
              text);
    EXPECT_TRUE(recorder.messages().empty());
    EXPECT_EQ(test::tree_state(home.home()), before);
  }
}

// Tests that paths are looked for anywhere below the version folder, come out sorted and appear
// once each.
TEST(ExportPaths, ExistingFoldersSortedWithoutDuplicates) {
  TempDir dir;
  fs::path install = dir / "tools";
  fs::create_directories(install / "zeta" / "1" / "bin");
  // "bin" is listed for zeta only once, yet this deeper folder is exported as well because its
  // path ends in the same part.
  fs::create_directories(install / "zeta" / "1" / "sub" / "bin");
  fs::create_directories(install / "alpha" / "2" / "share" / "x");
  fs::create_directories(install / "twin" / "2" / "share" / "x");

  Tool zeta = make_tool("zeta", {{"1", "recommended"}});
  zeta.export_paths = {{"bin"}};
  Tool alpha = make_tool("alpha", {{"2", "recommended"}});
  // The repeated path must appear once, "missing" gives a warning, and the path through ".." must
  // not be exported.
  alpha.export_paths = {{"share", "x"}, {"share", "x"}, {"missing"}, {"..", "escape"}};
  Tool twin = make_tool("twin", {{"2", "recommended"}});
  // The empty part in the middle is skipped, so this equals share/x.
  twin.export_paths = {{"share", "", "x"}};
  ToolsFile tools;
  tools.tools = {zeta, alpha, twin};

  // The versions come from this list and not from the recommended status. "unknown" has no entry
  // in the tools file and adds no path.
  tarvik_tools::DownloadList list{{"zeta", {"1", {}}}, {"alpha", {"2", {}}}, {"twin", {"2", {}}},
                                  {"unknown", {"1", {}}}};
  LogCapture logs;
  auto paths = get_tools_export_paths_from_list(tools, list, install.string());
  // Sorted by the whole path, so alpha leads although zeta stands first in the tools file.
  EXPECT_EQ(paths, (std::vector<std::string>{(install / "alpha" / "2" / "share" / "x").string(),
                                             (install / "twin" / "2" / "share" / "x").string(),
                                             (install / "zeta" / "1" / "bin").string(),
                                             (install / "zeta" / "1" / "sub" / "bin").string()}));
  EXPECT_TRUE(logs.contains("Export path does not exist: " + (install / "alpha" / "2" / "missing").string(),
                            log::Level::Warn));
  EXPECT_TRUE(logs.contains("Export paths from list: [\"" + paths[0] + "\", \"" + paths[1] + "\", \"" + paths[2] +
                                "\", \"" + paths[3] + "\"]",
                            log::Level::Debug));
  // Two warnings in all, so neither the duplicates nor the empty part is reported.
  EXPECT_EQ(logs.messages(log::Level::Warn).size(), 2u);
}

}  // namespace
}  // namespace rux
