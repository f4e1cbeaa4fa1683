/*
 * Checks installing from an offline archive against real tar.zst files that the tests pack
 * themselves. Most tests write a tree in a temporary folder, pack it and unpack it with
 * use_offline_archive, then pass the unpacked folder and the settings it returns to
 * copy_tarvik_from_offline_archive; the components copy, the copy of tool archives and the merge
 * of requirement files take folders directly. The unpacking comes before the copies because they
 * read its folder, and the framework copy can move a version out of it, so a test that installs
 * twice unpacks twice. Refusals are judged by the error text, the captured log and the state of
 * the disk before and after.
 */
#include "lib/tools/offline_installer.hpp"

#include <stdlib.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/tree.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "lib/tools/tool_install.hpp"
#include "lib/framework/version_paths.hpp"
#include "support/offline_archive.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

// Runs a program and fails the test when its exit status is not 0. ASSERT_EQ can only be used in a
// function that returns void, and it leaves this function alone: the caller goes on after a
// failure, so later errors in the same test may merely follow from the first one printed.
void run(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt) {
  auto result = test::run_process(argv, {}, cwd);
  ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err;
}

// Sets access and modification time to the same whole second. utime follows links, so this is
// meant for regular files; a link given here would have its target's time changed.
void set_mtime(const fs::path& path, time_t when) {
  struct utimbuf times {
    when, when
  };
  ASSERT_EQ(::utime(path.c_str(), &times), 0);
}

// Uses lstat, so a link gives its own time and not that of its target. A function that returns a
// value cannot use ASSERT, so a failed call is recorded and the zeroed struct makes the result 0,
// which matches none of the times the tests set.
time_t mtime_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mtime;
}

/// tar | zstd of the folder's contents.
fs::path pack(const fs::path& tree, const fs::path& out) {
  // Packing "." from inside the tree gives the entries names that start with "./", such as
  // "./config.toml". The warnings about skipped entries quote them in that form, so a change here
  // changes the texts expected further down.
  run({"tar", "-cf", (out.string() + ".tar"), "-C", tree.string(), "."});
  // With --rm the plain .tar is deleted once it is compressed, so just the file at `out` is left,
  // and its path is returned for use as the archive setting.
  run({"zstd", "-q", "--rm", out.string() + ".tar", "-o", out.string()});
  return out;
}

// Fixture with a home folder, a temporary folder and settings of its own for each test. The
// settings point to an installation folder that does not exist at first, so a test can tell from
// its presence whether anything was installed.
class OfflineArchive : public ::testing::Test {
 protected:
  OfflineArchive() {
    // Members are built before the constructor body runs, so the defaults are asked for with home_
    // already in place, and dir_ can be used for the path on the next line.
    settings_ = Settings::defaults();
    settings_.path = dir_ / "install";
    // An address that no archive in these tests contains: finding it again after
    // use_offline_archive shows that the caller's mirror was kept and not taken from the archive.
    settings_.mirror = "https://mirror.example";
  }
  // Works on a copy, so settings_ itself stays without an archive. BrokenArchivesAndSettings
  // relies on this when it passes settings_ to get the "No local archive configured" error.
  Settings with_archive(const fs::path& archive) const {
    Settings s = settings_;
    s.use_local_archive = archive;
    return s;
  }
  // Turns the outcome of a call into a string, so that success and failure can be compared the
  // same way: "no error" when the call returns, the message when it throws an Error. Another type
  // of exception is not caught here and fails the test through gtest.
  std::string error_of(const std::function<void()>& call) {
    try {
      call();
    } catch (const Error& e) {
      return e.what();
    }
    return "no error";
  }

  // Declared first, so it is built before dir_ and settings_ and destroyed after them.
  test::HermeticHome home_;
  TempDir dir_;
  Settings settings_;
};

// The whole path once, with success at each step: unpack, move the framework, copy the components,
// merge the requirements, then install a tool from the archive's dist folder. Each step uses what
// the one before left on disk, so the order of the blocks matters.
TEST_F(OfflineArchive, BuiltArchiveInstallsWithoutTheNetwork) {
  // The archive: settings, one framework version, tool archives, components.
  fs::path tree = dir_ / "tree";
  // The archive's mirror and path differ from those of the fixture on purpose. After unpacking,
  // the versions list must come from this file and the other two values must not.
  test::write_file(tree / "config.toml",
                   "tarvik_versions = [\"v5.4\"]\nmirror = \"https://elsewhere.example\"\npath = \"/nowhere\"\n");
  // Written without a line feed at the end, while the docs file has one. The merge has to add the
  // missing one, or the two requirements would run together on one line.
  test::write_file(tree / "v5.4" / "tools" / "requirements" / "requirements.core.txt", "pip-core==1.0");
  test::write_file(tree / "v5.4" / "tools" / "requirements" / "requirements.docs.txt", "sphinx\n");
  test::write_file(tree / "v5.4" / "README.md", "framework");
  // A fixed time in the past: a file written anew during the installation would carry the current
  // time, so finding exactly this value shows that the time was kept.
  set_mtime(tree / "v5.4" / "README.md", 1600000000);
  test::write_file(tree / "components" / "vesk" / "led" / "manifest.yml", "name: led\n");
  fs::path tool_src = dir_ / "tool-src";
  test::write_file(tool_src / "bin" / "tool", "#!/bin/sh\necho tool 1.0\n");
  fs::create_directories(tree / "dist");
  // The tool's archive has "bin" at its top, so unpacked into tools/tool/1.0 it gives
  // tools/tool/1.0/bin/tool, the path checked at the end, and "bin" is also the export path given
  // to the tool below.
  run({"tar", "-czf", (tree / "dist" / "tool-1.0.tar.gz").string(), "-C", tool_src.string(), "bin"});
  fs::path archive = pack(tree, dir_ / "offline.tar.zst");

  fs::path unpacked = dir_ / "unpacked";
  fs::create_directories(unpacked);
  Settings settings = use_offline_archive(with_archive(archive), unpacked);
  // The list is optional in the settings. Comparing it with a plain vector also fails when it is
  // not set, so no separate check for a value is needed.
  EXPECT_EQ(settings.tarvik_versions, std::vector<std::string>{"v5.4"});
  EXPECT_EQ(settings.mirror, "https://mirror.example");
  EXPECT_EQ(settings.path, dir_ / "install");

  copy_tarvik_from_offline_archive(unpacked, settings);
  EXPECT_EQ(test::read_file(dir_ / "install" / "v5.4" / "README.md"), "framework");
  EXPECT_EQ(mtime_of(dir_ / "install" / "v5.4" / "README.md"), 1600000000);
  // The version is gone from the unpacked folder because it was moved and not copied. Code that
  // needs the framework after this step has to look in the installation folder.
  EXPECT_FALSE(fs::exists(unpacked / "v5.4"));

  copy_components_from_offline_archive(unpacked, (dir_ / "tools").string());
  EXPECT_EQ(test::read_file(dir_ / "tools" / "vesk" / "led" / "manifest.yml"), "name: led\n");

  fs::path requirements = dir_ / "install" / "v5.4" / "tools" / "requirements";
  merge_requirements_files(requirements);
  std::string merged = test::read_file(requirements / "requirements.merged.txt");
  // The merge follows the order in which the folder lists its files, which the file system
  // decides, so both orders are right.
  EXPECT_TRUE(merged == "pip-core==1.0\nsphinx\n" || merged == "sphinx\npip-core==1.0\n") << merged;

  // The tool loop finds the archive in the download folder; nothing listens
  // at the download address.
  copy_dir_contents(unpacked / "dist", dir_ / "downloads");
  tarvik_tools::Tool tool;
  tool.name = "tool";
  tool.export_paths = {{"bin"}};
  tarvik_tools::Version version;
  version.name = "1.0";
  version.status = "recommended";
  // The last part of the address, tool-1.0.tar.gz, equals the name of the file just copied to the
  // downloads folder. With another name there, the tool would have to be fetched from an address
  // where nothing answers.
  version.downloads["any"].url = "http://127.0.0.1:9/releases/tool-1.0.tar.gz";
  // sha256sum prints the digest, then the file's name. A SHA-256 digest has 64 hexadecimal digits,
  // so the first 64 characters are the digest alone. It is computed here because the packed file
  // holds times and so differs from run to run.
  version.downloads["any"].sha256 =
      test::run_process({"sha256sum", (dir_ / "downloads" / "tool-1.0.tar.gz").string()}).out.substr(0, 64);
  tool.versions = {version};
  tarvik_tools::ToolsFile tools;
  tools.tools = {tool};
  std::mutex mutex;
  std::vector<DownloadProgress::Kind> kinds;
  // The callback takes a lock around push_back, so the list stays whole even if progress is
  // reported from another thread.
  setup_tools(tools, {"all"}, dir_ / "downloads", dir_ / "tools", std::nullopt, [&](DownloadProgress p) {
    std::lock_guard lock(mutex);
    kinds.push_back(p.kind);
  });
  // The whole sequence is compared, so one more event of whatever kind between Start and Verified,
  // as a transfer might report, fails the test as surely as a missing one.
  EXPECT_EQ(kinds,
            (std::vector<DownloadProgress::Kind>{DownloadProgress::Kind::Start, DownloadProgress::Kind::Verified,
                                                 DownloadProgress::Kind::Extracted, DownloadProgress::Kind::Complete}));
  EXPECT_TRUE(fs::exists(dir_ / "tools" / "tool" / "1.0" / "bin" / "tool"));
}

// Tells two cases apart that look alike. Without a config file the given settings come back
// unchanged, with a warning. With a config file that names no versions the given list is cleared,
// so the file's silence overrides what the caller asked for.
TEST_F(OfflineArchive, ConfigFileDecidesOnlyTheVersionsList) {
  fs::path without = dir_ / "without";
  test::write_file(without / "v1" / "x", "x");
  fs::path no_config = pack(without, dir_ / "no-config.tar.zst");
  fs::path no_versions_tree = dir_ / "no-versions";
  test::write_file(no_versions_tree / "config.toml", "mirror = \"https://x.example\"\n");
  test::write_file(no_versions_tree / "v1" / "x", "x");
  fs::path no_versions = pack(no_versions_tree, dir_ / "no-versions.tar.zst");

  {
    LogCapture logs;
    Settings given = with_archive(no_config);
    // The archive holds v1 and not v9, yet v9 is kept: without a config file the list is passed on
    // without a look at which folders the archive has.
    given.tarvik_versions = std::vector<std::string>{"v9"};
    fs::create_directories(dir_ / "u1");
    Settings result = use_offline_archive(given, dir_ / "u1");
    EXPECT_EQ(result, given);
    EXPECT_TRUE(logs.contains("Config file not found in archive: " + (dir_ / "u1" / "config.toml").string() +
                                  ". Continuing with default config.",
                              log::Level::Warn));
  }
  Settings given = with_archive(no_versions);
  // The archive does hold a v1 folder, so the list is not dropped for lack of a match. It is
  // dropped because the config file that was read sets none.
  given.tarvik_versions = std::vector<std::string>{"v1"};
  fs::create_directories(dir_ / "u2");
  Settings result = use_offline_archive(given, dir_ / "u2");
  EXPECT_FALSE(result.tarvik_versions);
  EXPECT_EQ(result.mirror, "https://mirror.example");
  // A list that is not set is an error for the copy, not a request for whatever the archive holds.
  // The error comes before the installation folder is made, as the last check shows.
  EXPECT_EQ(error_of([&] { copy_tarvik_from_offline_archive(dir_ / "u2", result); }),
            "No TARVIK versions to copy: tarvik_versions is not set");
  EXPECT_FALSE(fs::exists(dir_ / "install"));
}

// Walks through the ways unpacking can fail, in the order they are met: no archive in the
// settings, a path that does not exist, content that cannot be unpacked, and a config file that
// cannot be parsed. Each has its own message.
TEST_F(OfflineArchive, BrokenArchivesAndSettings) {
  fs::create_directories(dir_ / "u");
  EXPECT_EQ(error_of([&] { use_offline_archive(settings_, dir_ / "u"); }), "No local archive configured");
  EXPECT_EQ(error_of([&] { use_offline_archive(with_archive(dir_ / "missing.zst"), dir_ / "u"); }),
            "Local archive path does not exist: " + (dir_ / "missing.zst").string());
  test::write_file(dir_ / "garbage.zst", std::string(500, 'g'));
  // rfind with position 0 looks at the start of the string and nowhere else, so a result of 0
  // means "starts with". The rest of the message describes the cause in detail and is left out of
  // the comparison.
  EXPECT_EQ(error_of([&] {
              use_offline_archive(with_archive(dir_ / "garbage.zst"), dir_ / "u");
            }).rfind("Failed to extract archive: ", 0),
            0u);
  fs::path bad_tree = dir_ / "bad";
  // An array that is opened and not closed: the file unpacks without trouble and fails when it is
  // parsed, which is why the message speaks of loading and not of extracting.
  test::write_file(bad_tree / "config.toml", "tarvik_versions = [\n");
  fs::path bad = pack(bad_tree, dir_ / "bad.tar.zst");
  fs::create_directories(dir_ / "u3");
  EXPECT_EQ(error_of([&] {
              use_offline_archive(with_archive(bad), dir_ / "u3");
            }).rfind("Failed to load config from archive: ", 0),
            0u);
}

TEST_F(OfflineArchive, ASettingsFileThatIsNoRegularFileOrTooLargeIsRefused) {
  // A link to an endless device.
  fs::path linked_tree = dir_ / "linked";
  fs::create_directories(linked_tree);
  // tar stores the link itself, so the archive stays small. Code that opened the unpacked
  // config.toml without looking at its type would read from the device without reaching an end.
  fs::create_symlink("/dev/zero", linked_tree / "config.toml");
  fs::path linked = pack(linked_tree, dir_ / "linked.tar.zst");
  EXPECT_EQ(error_of([&] { use_offline_archive(with_archive(linked), dir_ / "u1"); }),
            "Failed to load config from archive: Not a regular file");
  // Short comment lines past the settings file's cap.
  fs::path large_tree = dir_ / "large";
  // The loop stops at the first size above the cap. With lines of 38 bytes and a cap of 16777216
  // that takes 441506 lines, or 16777228 bytes, 12 more than allowed. The content is nothing but
  // TOML comments, so without the cap the file would parse and no error would come.
  std::string lines;
  while (lines.size() <= Settings::kMaxFileBytes) lines += "# a comment line of the settings file\n";
  test::write_file(large_tree / "config.toml", lines);
  fs::path large = pack(large_tree, dir_ / "large.tar.zst");
  EXPECT_EQ(error_of([&] { use_offline_archive(with_archive(large), dir_ / "u2"); }),
            "Failed to load config from archive: File is larger than 16777216 bytes");
}

// The archive's settings file is read only when it is the archive's own
// regular file: a link would have a file from outside read, its values used
// and its lines quoted in the error and the log.
TEST_F(OfflineArchive, ASettingsFileThatIsALinkIsNeitherReadNorQuoted) {
  // Made-up text with an easily recognised part, which is searched for in the log lines below. It
  // goes into both outside files, as a plain line in one and as a TOML comment in the other.
  const std::string secret = "root:$6$s3cr3tSaltAndHash:19000:0:99999:7:::";
  const fs::path shadow = dir_ / "etc-shadow";
  test::write_file(shadow, secret + "\ndaemon:*:19000:0:99999:7:::\n");
  ::chmod(shadow.c_str(), 0600);
  // Valid TOML, unlike the file above. If a link to it were followed there would be no parse error
  // to quote: the harm would show in the versions list instead, which is why the list is checked
  // as well as the messages.
  const fs::path outside_toml = dir_ / "outside.toml";
  test::write_file(outside_toml, "# " + secret + "\ntarvik_versions = [\"from-outside\"]\n");
  fs::create_directories(dir_ / "a-folder");
  struct Case {
    std::string what;
    fs::path target;
  };
  // Absolute and relative targets, a folder and a target that does not exist all have to give the
  // same error, so the message does not tell what lies behind the link. The relative one still
  // works after unpacking: from unpacked-2, "../etc-shadow" is the file in dir_.
  const std::vector<Case> links = {{"a file of secrets", shadow},
                                   {"a settings file outside", outside_toml},
                                   {"a relative way out", fs::path("..") / "etc-shadow"},
                                   {"a folder", dir_ / "a-folder"},
                                   {"nothing", dir_ / "gone.toml"}};
  int n = 0;
  for (const auto& c : links) {
    SCOPED_TRACE(c.what);
    const fs::path tree = dir_ / ("linked-" + std::to_string(n));
    fs::create_directories(tree);
    fs::create_symlink(c.target, tree / "config.toml");
    test::write_file(tree / "v5.4" / "x", "x");
    const fs::path archive = pack(tree, dir_ / ("linked-" + std::to_string(n) + ".tar.zst"));
    // The number is raised here, at its last use in the round, so tree, archive and unpacked
    // folder of one case share it and the next case starts with fresh names.
    const fs::path unpacked = dir_ / ("unpacked-" + std::to_string(n++));
    fs::create_directories(unpacked);
    // The list the caller asks for differs from the one in the outside settings file, so the check
    // after the call can tell which of them survived.
    Settings given = with_archive(archive);
    given.tarvik_versions = std::vector<std::string>{"v5.4"};
    LogCapture logs;
    // The result is assigned inside the lambda. If the call returned instead of throwing, `given`
    // would take over the loaded list and the check two lines on would show it.
    const std::string error = error_of([&] { given = use_offline_archive(given, unpacked); });
    EXPECT_EQ(error, "Failed to load config from archive: Not a regular file");
    EXPECT_EQ(given.tarvik_versions, std::vector<std::string>{"v5.4"}) << "no value from outside";
    // Messages of every level are searched, since a line quoted in a debug message would be just
    // as much of a leak as one in an error.
    for (const auto& line : logs.messages()) {
      EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
      EXPECT_EQ(line.find("from-outside"), std::string::npos) << line;
    }
  }
  // The archive's own file is read, with the line ends of another system too.
  const fs::path tree = dir_ / "regular";
  // Carriage returns before the line feeds, as files from Windows have them. This good case also
  // shows that the refusals above come from the links and not from the way the archives are made
  // here.
  test::write_file(tree / "config.toml", "# settings\r\ntarvik_versions = [\"v5.3\", \"v5.4\"]\r\n");
  const fs::path unpacked = dir_ / "unpacked-regular";
  fs::create_directories(unpacked);
  Settings loaded = use_offline_archive(with_archive(pack(tree, dir_ / "regular.tar.zst")), unpacked);
  EXPECT_EQ(loaded.tarvik_versions, (std::vector<std::string>{"v5.3", "v5.4"}));
}

// One failed version must not stop those after it. Of five versions two fail, each is logged as an
// error, and a single summary error is thrown at the end, when the others are already in place.
TEST_F(OfflineArchive, CopyGoesOnAfterAFailedVersion) {
  fs::path unpacked = dir_ / "unpacked";
  test::write_file(unpacked / "empty-dest" / "new", "new");
  test::write_file(unpacked / "full-dest" / "same", "from archive");
  test::write_file(unpacked / "full-dest" / "added", "added");
  test::write_file(unpacked / "later" / "file", "later");
  fs::create_directories(dir_ / "install" / "empty-dest");
  test::write_file(dir_ / "install" / "full-dest" / "same", "old");
  test::write_file(dir_ / "install" / "full-dest" / "kept", "kept");
  // Seen from the unpacked folder as well as from the installation folder, ".." is dir_, where
  // this file lies. It has to be unchanged after the version named ".." is refused.
  test::write_file(dir_ / "escape", "outside");

  Settings settings = settings_;
  // The two bad names stand between good ones, so "full-dest" and "later" being installed shows
  // that the loop went on. The errors are expected in the order of this list.
  settings.tarvik_versions = std::vector<std::string>{"empty-dest", "missing", "..", "full-dest", "later"};
  LogCapture logs;
  EXPECT_EQ(error_of([&] { copy_tarvik_from_offline_archive(unpacked, settings); }),
            "Failed to copy some TARVIK versions");
  // An empty folder at the destination counts as free: the version is moved there and the log says
  // "moved". For full-dest, which holds files, the log says "copied", since its files are merged
  // in one by one and existing ones are kept.
  EXPECT_EQ(test::read_file(dir_ / "install" / "empty-dest" / "new"), "new");
  EXPECT_EQ(test::read_file(dir_ / "install" / "full-dest" / "same"), "old") << "a folder of the user's: kept";
  EXPECT_EQ(test::read_file(dir_ / "install" / "full-dest" / "added"), "added");
  EXPECT_EQ(test::read_file(dir_ / "install" / "full-dest" / "kept"), "kept");
  EXPECT_EQ(test::read_file(dir_ / "install" / "later" / "file"), "later");
  EXPECT_EQ(test::read_file(dir_ / "escape"), "outside");
  auto errors = logs.messages(log::Level::Error);
  // ASSERT and not EXPECT, because the next lines index the vector and would read past its end if
  // there were fewer errors.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Failed to copy TARVIK version missing: ", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1], "Failed to copy TARVIK version \"..\": the version is not a plain folder name");
  EXPECT_TRUE(logs.contains("Successfully moved TARVIK version: empty-dest", log::Level::Info));
  EXPECT_TRUE(
      logs.contains("Successfully copied TARVIK version with preserved timestamps: full-dest", log::Level::Info));
}

// A rename cannot cross from one file system to another, so here the version has to be copied. The
// copy must give the same result as a move: same content, same file times, links kept as links.
TEST_F(OfflineArchive, CopyAcrossFileSystemsKeepsTimes) {
  struct stat tmp_st {
  }, shm_st{};
  // Skips when /dev/shm is missing, when either stat fails or when both folders are on one device,
  // as a plain rename would then work and the test would prove nothing about copying.
  if (::stat("/dev/shm", &shm_st) != 0 || ::stat(dir_.path().c_str(), &tmp_st) != 0 || shm_st.st_dev == tmp_st.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  // mkdtemp replaces the six X in place with the name it chose, so this must be a writable array,
  // and the path is taken from it after the call.
  char pattern[] = "/dev/shm/rux-downloads-test-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  fs::path other = pattern;
  test::write_file(other / "v1" / "sub" / "file", "f");
  set_mtime(other / "v1" / "sub" / "file", 1500000000);
  // The target is relative to the link's own folder, so in the copy the unchanged text "sub/file"
  // leads to the copied file and not back to /dev/shm.
  fs::create_symlink("sub/file", other / "v1" / "link");
  Settings settings = settings_;
  settings.tarvik_versions = std::vector<std::string>{"v1"};
  // The folder in /dev/shm takes the part of the unpacked archive; nothing is packed or unpacked
  // in this test.
  copy_tarvik_from_offline_archive(other, settings);
  fs::path copied = dir_ / "install" / "v1";
  EXPECT_EQ(test::read_file(copied / "sub" / "file"), "f");
  EXPECT_EQ(mtime_of(copied / "sub" / "file"), 1500000000);
  EXPECT_EQ(fs::read_symlink(copied / "link"), "sub/file");
  // This folder lies outside dir_ and so is not removed together with it.
  fs::remove_all(other);
}

// A version entry that is a link would put the installation (and what is
// later written into it, and its removal) wherever the link points.
TEST_F(OfflineArchive, AVersionEntryThatIsNoRealFolderIsRefused) {
  // Laid out like a proper version folder, so code that followed the link would find what it needs
  // and report success. The refusal has to come from the type of the entry itself.
  fs::path outside = dir_ / "outside";
  test::write_file(outside / "vesk-tarvik" / "tools" / "requirements" / "requirements.core.txt", "x==1\n");
  fs::path tree = dir_ / "tree";
  test::write_file(tree / "config.toml", "tarvik_versions = [\"v5.4\", \"v5.5\", \"v6.0\"]\n");
  fs::create_directory_symlink(outside, tree / "v5.4");
  test::write_file(tree / "v5.5", "a file");
  test::write_file(tree / "v6.0" / "vesk-tarvik" / "README", "framework");
  fs::path archive = pack(tree, dir_ / "offline.tar.zst");
  fs::path unpacked = dir_ / "unpacked";
  fs::create_directories(unpacked);
  Settings settings = use_offline_archive(with_archive(archive), unpacked);
  // The link must come through the unpacking, or the copy would find nothing at v5.4 and fail for
  // another reason than the one tested.
  ASSERT_TRUE(fs::is_symlink(unpacked / "v5.4"));

  LogCapture logs;
  EXPECT_EQ(error_of([&] { copy_tarvik_from_offline_archive(unpacked, settings); }),
            "Failed to copy some TARVIK versions");
  struct stat st {};
  // lstat fails when there is no entry at all. fs::exists would follow a link and also answer
  // false for one left there with a missing target, so it could not rule that out.
  EXPECT_NE(::lstat((dir_ / "install" / "v5.4").c_str(), &st), 0);
  EXPECT_NE(::lstat((dir_ / "install" / "v5.5").c_str(), &st), 0);
  EXPECT_EQ(test::read_file(dir_ / "install" / "v6.0" / "vesk-tarvik" / "README"), "framework");
  EXPECT_TRUE(
      logs.contains("Failed to copy TARVIK version v5.4: \"v5.4\" in the archive is not a folder", log::Level::Error));
  EXPECT_TRUE(
      logs.contains("Failed to copy TARVIK version v5.5: \"v5.5\" in the archive is not a folder", log::Level::Error));
  // find lists the whole tree, so an added file or folder would show. Each folder holds a single
  // entry, which leaves just one possible order for the output.
  EXPECT_EQ(test::run_process({"find", outside.string()}).out,
            outside.string() + "\n" + (outside / "vesk-tarvik").string() + "\n" +
                (outside / "vesk-tarvik" / "tools").string() + "\n" +
                (outside / "vesk-tarvik" / "tools" / "requirements").string() + "\n" +
                (outside / "vesk-tarvik" / "tools" / "requirements" / "requirements.core.txt").string() + "\n");
}

// A version's name from the archive becomes a folder and part of file names:
// one that is not one plain folder name is left out of the versions with a
// warning, before anything is copied; the others are installed.
TEST_F(OfflineArchive, VersionsWhoseNameIsNoPlainFolderNameAreSkipped) {
  // Five of the seven names are unfit for a folder: one with a slash, "..", two with control
  // characters and an empty one. They are dropped when the config is read, so the copy later sees
  // two good versions and does not fail, unlike the test above where ".." was put into the list
  // directly.
  fs::path tree = dir_ / "tree";
  test::write_file(tree / "config.toml",
                   "tarvik_versions = [\"v5.4\", \"a/b\", \"..\", \"v\\u001b[2J\", \"v\\t5\", \"\", \"v6.0\"]\n");
  // Folders for the names that can exist as entries; ".." and the empty name cannot be made. As
  // the folders are there, a skipped version is not skipped for being absent. Each README holds
  // its own folder's name, which identifies it after the copy.
  for (const char* folder : {"v5.4", "a/b", "v\x1b[2J", "v\t5", "v6.0"}) {
    test::write_file(tree / folder / "vesk-tarvik" / "README", folder);
  }
  fs::path archive = pack(tree, dir_ / "offline.tar.zst");
  fs::path unpacked = dir_ / "unpacked";
  fs::create_directories(unpacked);
  LogCapture logs;
  Settings settings = use_offline_archive(with_archive(archive), unpacked);
  EXPECT_EQ(settings.tarvik_versions, (std::vector<std::string>{"v5.4", "v6.0"}));
  // The expected text goes through debug_quote, so that the control characters appear in the
  // warning in the same quoted form the code uses.
  for (const std::string name : {"a/b", "..", "v\x1b[2J", "v\t5", ""}) {
    EXPECT_TRUE(logs.contains(
        "Skipping the version " + debug_quote(name) + " of the archive: its name is not one plain folder name",
        log::Level::Warn))
        << name;
  }
  copy_tarvik_from_offline_archive(unpacked, settings);
  std::set<std::string> installed;
  // The installation folder is listed in full and compared as a set, so a stray folder such as "a"
  // from "a/b" would show up too.
  for (const auto& entry : fs::directory_iterator(dir_ / "install")) installed.insert(entry.path().filename());
  EXPECT_EQ(installed, (std::set<std::string>{"v5.4", "v6.0"}));
  EXPECT_EQ(test::read_file(dir_ / "install" / "v6.0" / "vesk-tarvik" / "README"), "v6.0");
}

// The version goes where the rest of the installation looks for it: the
// folder named by version_name when one is given.
TEST_F(OfflineArchive, AVersionNameNamesTheFolderTheVersionIsMovedTo) {
  // Written straight into the folder that stands for the unpacked archive, since this test is
  // about the destination and needs no packing.
  fs::path unpacked = dir_ / "unpacked";
  test::write_file(unpacked / "v5.4" / "vesk-tarvik" / "README", "framework");
  Settings settings = settings_;
  settings.tarvik_versions = std::vector<std::string>{"v5.4"};
  settings.version_name = "mine";
  copy_tarvik_from_offline_archive(unpacked, settings);
  // Asks the function that works out a version's folders and does not just spell out the path, so
  // the test fails if the copy and the lookup ever disagree on where a named version lies.
  const VersionPaths paths = get_version_paths(settings, "v5.4");
  EXPECT_EQ(paths.tarvik_folder, dir_ / "install" / "mine" / "vesk-tarvik");
  EXPECT_EQ(test::read_file(paths.tarvik_folder / "README"), "framework");
  EXPECT_FALSE(fs::exists(dir_ / "install" / "v5.4"));
}

/// Every entry under `root` (links not followed): its path, and its content,
/// link target or "/" for a folder.
std::map<std::string, std::string> offline_tree_snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string rel = entry.path().lexically_relative(root).string();
    // This has to be asked first: is_directory follows links, so a link to a folder would
    // otherwise be recorded as a folder. The iterator does not go into linked folders by default,
    // which keeps the walk inside the root.
    if (entry.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(entry.path()).string();
    } else if (entry.is_directory()) {
      out[rel] = "/";
    } else {
      out[rel] = test::read_file(entry.path());
    }
  }
  return out;
}

// What is at a version's framework folder is never copied over: a complete
// checkout is used as it is, a folder of other files or an incomplete
// checkout fails the version and stays as it was. On real archives of the
// maker world's framework, over real checkouts.
TEST_F(OfflineArchive, AFrameworkFolderThatIsThereIsNeverCopiedOver) {
  const fs::path archive = test::make_offline_archive(dir_ / "made", home_ / ".gitconfig");
  // Unpacks the same archive into a new folder on each call and returns that folder with the
  // loaded settings. A fresh folder is needed after an installation, because the framework is
  // moved out of the unpacked one.
  auto unpack = [&](const std::string& name) {
    const fs::path unpacked = dir_ / name;
    fs::create_directories(unpacked);
    return std::pair{unpacked, use_offline_archive(with_archive(archive), unpacked)};
  };
  // A first installation puts the archive's checkout in place; a line is
  // added to it, and the same archive is installed again.
  auto [first, settings] = unpack("first");
  copy_tarvik_from_offline_archive(first, settings);
  const fs::path framework = dir_ / "install" / "v5.4" / "vesk-tarvik";
  const std::string readme = test::read_file(framework / "README.md");
  // The added line makes the checkout differ from the archive's copy. Without it, copying the
  // archive over the checkout would leave the same bytes and go unnoticed.
  test::write_file(framework / "README.md", readme + "my own line\n");
  const auto installed = offline_tree_snapshot(framework);
  // What is refused takes nothing out of the unpacked archive: one serves every case.
  auto [again, from_archive] = unpack("again");
  {
    LogCapture logs;
    // Called without error_of: using the checkout that is there counts as success, so an exception
    // here would fail the test.
    copy_tarvik_from_offline_archive(again, from_archive);
    EXPECT_EQ(test::read_file(framework / "README.md"), readme + "my own line\n");
    // The maps are compared inside EXPECT_TRUE, so a failure prints the short note and not the
    // contents of two whole checkouts.
    EXPECT_TRUE(offline_tree_snapshot(framework) == installed) << "nothing copied into it";
    EXPECT_TRUE(logs.contains(
        "Using the framework checkout " + framework.string() + " for version v5.4; nothing copied into it",
        log::Level::Info));
    // The moved and copied messages both start with "Successfully". Neither may appear, as the log
    // would then claim an installation that did not take place.
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("Successfully"), std::string::npos) << line;
    EXPECT_TRUE(fs::exists(again / "v5.4" / "vesk-tarvik" / "README.md")) << "the archive's copy stays unused";
  }

  // The other states of the framework folder, each in an installation folder of its own.
  const fs::path submodule_head = ".git/modules/components/tarvik-common/HEAD";
  // One state of the framework folder: `make` builds it at the path it is given, and `reason` is a
  // part of the text expected in the parentheses of the error.
  struct Case {
    std::string what;
    bool as_installation_path;  ///< -p names the framework folder itself
    std::function<void(const fs::path&)> make;
    std::string reason;  ///< why it is refused; empty: the archive's copy goes in
  };
  const std::vector<Case> cases = {
      {"the user's own files, no checkout", false,
       [](const fs::path& f) {
         test::write_file(f / "README.md", "my notes\n");
         test::write_file(f / "plan.txt", "plan\n");
       },
       "is no git repository"},
      {"an incomplete checkout", false,
       [&](const fs::path& f) {
         fs::copy(framework, f, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         // Points the submodule's HEAD at a branch that has no commit. The main repository is
         // still in order, so the check has to look into the submodules to see that the checkout
         // is incomplete, and the reason names the submodule.
         test::write_file(f / submodule_head, "ref: refs/heads/unborn\n");
       },
       "components/tarvik-common"},
      {"an incomplete checkout named as the installation folder", true,
       [&](const fs::path& f) {
         // The same broken checkout as in the case before, this time as the installation folder
         // itself, which reaches the check by a different path.
         fs::copy(framework, f, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
         test::write_file(f / submodule_head, "ref: refs/heads/unborn\n");
       },
       "components/tarvik-common"},
      {"the tool list of a framework without its checkout, named as the installation folder", true,
       [](const fs::path& f) { test::write_file(f / "tools" / "tools.json", R"({"version": 2, "tools": []})"); },
       "is no git repository"},
      {"a plain file", false, [](const fs::path& f) { test::write_file(f, "a file\n"); }, "is no git repository"},
      // Last: the archive's folder is moved out of the unpacked archive.
      {"an empty folder", false, [](const fs::path& f) { fs::create_directories(f); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    Settings settings_here = settings_;
    // Where the framework is looked for depends on the case. If the installation folder is the
    // framework folder itself, it is place/checkout; otherwise it lies two levels down, at
    // place/v5.4/vesk-tarvik.
    const fs::path folder = c.as_installation_path ? place / "checkout" : place / "v5.4" / "vesk-tarvik";
    settings_here.path = c.as_installation_path ? folder : place.path();
    // Just the parent is created. The folder itself is left to `make`, since one of the cases puts
    // a plain file at that path.
    fs::create_directories(folder.parent_path());
    c.make(folder);
    // Two records are needed because the path may be a folder or a plain file; the one that does
    // not apply stays empty. Both are taken before the call.
    const auto before = fs::is_directory(folder) ? offline_tree_snapshot(folder) : std::map<std::string, std::string>{};
    const std::string file_before = fs::is_regular_file(folder) ? test::read_file(folder) : "";
    settings_here.tarvik_versions = from_archive.tarvik_versions;
    LogCapture logs;
    // Uses the folder `again` in every round. This works because a refused version is left in the
    // unpacked folder, so the last case still finds the archive's copy to move.
    const std::string error = error_of([&] { copy_tarvik_from_offline_archive(again, settings_here); });
    if (c.reason.empty()) {
      EXPECT_EQ(error, "no error");
      EXPECT_EQ(test::read_file(folder / "README.md"), readme);
      continue;
    }
    EXPECT_EQ(error, "Failed to copy some TARVIK versions");
    if (fs::is_directory(folder)) {
      EXPECT_TRUE(offline_tree_snapshot(folder) == before) << "neither used nor changed";
    } else {
      EXPECT_EQ(test::read_file(folder), file_before);
    }
    // When the installation folder is the checkout itself, a framework put one level further down
    // would be a second one inside the first; this rules that out.
    EXPECT_FALSE(fs::exists(folder / "vesk-tarvik"));
    const auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Failed to copy TARVIK version v5.4: \"" + folder.string() +
                                  "\" already holds files that are no complete framework checkout (",
                              0),
              0u)
        << errors[0];
    EXPECT_NE(errors[0].find(c.reason), std::string::npos) << errors[0];
    for (const auto& line : logs.messages()) EXPECT_EQ(line.find("Successfully"), std::string::npos) << line;
  }
}

// The framework an archive puts in place is rux's: its checkout carries the
// mark (git sees nothing of it), and so does its version folder when rux
// made it. A folder that was there, and a checkout of the user's that `-p`
// names, get no mark: a removal keeps them.
TEST_F(OfflineArchive, TheFrameworkAnArchivePutsInPlaceCarriesRuxsMark) {
  // Two marks are looked at separately: the one on the checkout, and the one on the version folder
  // around it. The second depends on whether the folder was there before the copy.
  const fs::path archive = test::make_offline_archive(dir_ / "made", home_ / ".gitconfig");
  auto unpack = [&](const std::string& name) {
    const fs::path unpacked = dir_ / name;
    fs::create_directories(unpacked);
    return std::pair{unpacked, use_offline_archive(with_archive(archive), unpacked)};
  };
  // `before` prepares the installation folder, and the flag tells whether the version folder
  // should carry a mark afterwards. It should just in the case where the copy had to create that
  // folder.
  struct Case {
    std::string what;
    std::function<void(const fs::path& base)> before;
    bool version_folder_marked;
  };
  const std::vector<Case> cases{
      {"a new version folder", [](const fs::path&) {}, true},
      {"a version folder of the user's, empty", [](const fs::path& base) { fs::create_directories(base / "v5.4"); },
       false},
      {"an empty framework folder in it",
       [](const fs::path& base) { fs::create_directories(base / "v5.4" / "vesk-tarvik"); }, false},
  };
  fs::path copied;  ///< a framework the archive put in place
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir place;
    c.before(place.path());
    // The position of the case in the vector, found by subtracting addresses, gives the names u-0,
    // u-1 and u-2. It works because the loop variable is a reference into the vector; with a copy
    // the subtraction would have no meaning.
    auto [unpacked, settings] = unpack("u-" + std::to_string(&c - cases.data()));
    settings.path = place.path();
    copy_tarvik_from_offline_archive(unpacked, settings);
    const fs::path framework = place / "v5.4" / "vesk-tarvik";
    // The first argument is the folder that holds the marked one: the version folder for the
    // checkout, and on the next line the installation folder for the version folder.
    EXPECT_TRUE(files::is_made(place / "v5.4", framework, files::Made::checkout));
    EXPECT_EQ(files::is_made(place.path(), place / "v5.4", files::Made::folder), c.version_folder_marked);
    // With --ignored, git also lists files hidden by an ignore rule. An empty output therefore
    // means that the mark does not show up even as an ignored file.
    const auto status = test::run_process({"git", "-C", framework.string(), "status", "--porcelain", "--ignored"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "");
    // Keeps one installed framework for the part after the loop, since `place` lasts for a single
    // round. The copy is made in the first round alone.
    if (copied.empty()) {
      copied = dir_ / "copied";
      fs::copy(framework, copied, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }
  // The user's own checkout given as the installation folder: used, never marked.
  const fs::path mine = dir_ / "mine";
  fs::copy(copied, mine, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  // The copy brought the mark along. Without it the folder stands for a checkout the user made,
  // and the test can see whether using it puts a mark back.
  fs::remove(mine / files::mark_name(files::Made::checkout));
  auto [unpacked, settings] = unpack("u-mine");
  settings.path = mine;
  copy_tarvik_from_offline_archive(unpacked, settings);
  EXPECT_FALSE(fs::exists(mine / files::mark_name(files::Made::checkout)));
  EXPECT_FALSE(fs::exists(mine / files::mark_name(files::Made::folder)));
  // The user's folder is used as the framework itself, so no version folder may appear inside it.
  EXPECT_FALSE(fs::exists(mine / "v5.4"));
}

// Links among the components are copied as links, never followed; one that
// leads out of the components folder refuses the copy before anything is
// copied.
TEST_F(OfflineArchive, ComponentLinksStayLinksAndNoneMayLeadOutside) {
  // Three links that stay inside: a relative one that goes up and down again, one to a folder, and
  // an absolute one. The part after them covers targets that lead out.
  fs::path components = dir_ / "unpacked" / "components";
  test::write_file(components / "vesk" / "led" / "manifest.yml", "name: led\n");
  fs::create_symlink("../led/manifest.yml", components / "vesk" / "alias.yml");
  fs::create_directory_symlink("vesk/led", components / "led");
  fs::create_symlink(components / "vesk" / "led" / "manifest.yml", components / "absolute.yml");
  copy_components_from_offline_archive(dir_ / "unpacked", (dir_ / "tools").string());
  const fs::path tools = dir_ / "tools";
  EXPECT_EQ(fs::read_symlink(tools / "vesk" / "alias.yml"), "../led/manifest.yml");
  EXPECT_EQ(fs::read_symlink(tools / "led"), "vesk/led");
  // The absolute link named a file in the unpacked folder and would still lead there after a plain
  // copy. It is rewritten relative to its own place, so it leads to the copied manifest in the
  // tools folder.
  EXPECT_EQ(fs::read_symlink(tools / "absolute.yml"), "vesk/led/manifest.yml");
  EXPECT_EQ(test::read_file(tools / "vesk" / "alias.yml"), "name: led\n");

  test::write_file(dir_ / "secret" / "key", "secret");
  // Several ways out: absolute targets, plain "..", and ".." behind a folder or a dot. From
  // components/vesk, "../../secret" is unpacked/secret, one level above the components. In the
  // relative cases nothing exists at the target, so the refusal rests on where the path leads and
  // not on what is found there.
  const std::vector<std::pair<std::string, fs::path>> outside{
      {"leak", dir_ / "secret"},   {"proc", "/proc/self"},           {"up", "../../secret"},
      {"vesk/up", "../../secret"}, {"down-up", "vesk/../../secret"}, {"dot-up", "./../secret"},
  };
  for (const auto& [name, target] : outside) {
    SCOPED_TRACE(name);
    TempDir case_dir;
    fs::path source = case_dir / "unpacked" / "components";
    // Ordinary files beside the link. If links were checked one by one during the copy, such a
    // file could already be in the tools folder when the bad link is met.
    test::write_file(source / "a-first" / "file", "copied?");
    test::write_file(source / "vesk" / "file", "copied?");
    fs::create_symlink(target, source / name);
    std::string error =
        error_of([&] { copy_components_from_offline_archive(case_dir / "unpacked", (case_dir / "tools").string()); });
    EXPECT_EQ(error, "Failed to copy components from offline archive: \"" + (source / name).string() +
                         "\" points outside \"" + source.string() + "\"");
    EXPECT_FALSE(fs::exists(case_dir / "tools" / "a-first")) << "nothing is copied";
  }
  // A components folder that is itself a link is no folder of the archive.
  TempDir linked;
  fs::create_directories(linked / "unpacked");
  // The link leads to a real folder with a file in it, so following it would copy "key" into the
  // tools folder. The last check looks for exactly that.
  fs::create_directory_symlink(dir_ / "secret", linked / "unpacked" / "components");
  EXPECT_EQ(error_of([&] { copy_components_from_offline_archive(linked / "unpacked", (linked / "tools").string()); }),
            "Failed to copy components from offline archive: \"" + (linked / "unpacked" / "components").string() +
                "\" is no folder");
  EXPECT_FALSE(fs::exists(linked / "tools" / "key"));
}

// The tool install folder holds the registry, the activation scripts and
// what rux built (tool version folders, Python environments): the archive's
// components replace none of it, and none of its entries marks anything as
// made by rux. The rest is copied.
TEST_F(OfflineArchive, ComponentsNeverReplaceTheRegistryTheScriptsOrWhatRuxBuilt) {
  const fs::path tools = dir_ / "tools";
  test::write_file(tools / "rux_tarvik.json", "{\"the\": \"registry\"}");
  test::write_file(tools / "activate_tarvik_v5.3.sh", "# v5.3's script\n");
  test::write_file(tools / "python/v5.3/venv/bin/python", "v5.3's interpreter");
  // Environment and tool folder get their marks here. The last two refusals in the list below
  // depend on these marks, while the others are decided by the entry's name.
  files::mark_made(tools, tools / "python/v5.3/venv", files::Made::environment);
  test::write_file(tools / "ninja/1.11.1/ninja", "the tool");
  files::mark_made(tools, tools / "ninja/1.11.1", files::Made::tool);
  // Taken when the tools folder is complete but before the copy, so whatever differs afterwards
  // was done by the copy.
  const auto before = test::tree_state(tools);

  const fs::path components = dir_ / "unpacked" / "components";
  struct Entry {
    std::string path;
    std::string why;  ///< the refusal in the warning
  };
  // The refusals by name do not need anything at the destination: the lock, the .fish script and
  // vesk/activate_tarvik_x.sh have no counterpart in the tools folder and are refused all the
  // same, also in subfolders.
  const std::vector<Entry> refused = {
      {"rux_tarvik.json", "it would replace the registry"},
      {"rux_tarvik.json.lock", "it would replace the registry"},
      {"activate_tarvik_v5.3.sh", "it would replace an activation script"},
      {"activate_tarvik_v5.3.fish", "it would replace an activation script"},
      {"vesk/activate_tarvik_x.sh", "it would replace an activation script"},
      {"vesk/.rux-made", "it would mark something as made by rux"},
      {".vesktarvik.constraints.v5.3.txt.rux-made", "it would mark something as made by rux"},
      {"repo/.git/rux-made", "it would mark something as made by rux"},
      {".git.rux-clone-4194304-a1b2c3", "it would mark something as made by rux"},
      {"mark-key", "it would replace the key of rux's marks"},
      {"rux/mark-key", "it would replace the key of rux's marks"},
      {"python/v5.3/venv", "\"" + (tools / "python/v5.3/venv").string() + "\" is a folder rux made"},
      {"ninja/1.11.1", "\"" + (tools / "ninja/1.11.1").string() + "\" is a folder rux made"},
  };
  for (const auto& entry : refused) {
    // A refused folder with a file of the archive in it.
    const bool folder = entry.why.ends_with("is a folder rux made");
    // For a folder rux made, the archive gets a file below it, bin/python, so that the entry
    // itself is a folder. The warning is expected for that folder and not for the file inside.
    test::write_file(folder ? components / entry.path / "bin/python" : components / entry.path, "from the archive");
  }
  test::write_file(components / "vesk/led/manifest.yml", "name: led\n");

  LogCapture logs;
  copy_components_from_offline_archive(dir_ / "unpacked", tools.string());

  auto after = test::tree_state(tools);
  EXPECT_EQ(after["vesk/led/manifest.yml"], "file 644 name: led\n");
  // Removes what the copy may add. repo, repo/.git and rux are in the list because the folders are
  // created although the file in each of them is refused. What is left must equal the state from
  // before.
  for (const auto& key : {"vesk", "vesk/led", "vesk/led/manifest.yml", "repo", "repo/.git", "rux"}) after.erase(key);
  EXPECT_EQ(after, before) << "nothing of rux's is replaced, nothing added beside the components";
  for (const auto& entry : refused) {
    EXPECT_TRUE(logs.contains(
        "Not copying \"" + (components / entry.path).string() + "\" of the offline archive's components: " + entry.why,
        log::Level::Warn))
        << entry.path;
  }
}

// A version folder that is there already and holds files gets the
// archive's version copied into it: new files are added, and one of the
// user's there (or a link of theirs, never written through) stays as it
// was unless rux made the folder.
TEST_F(OfflineArchive, AVersionCopiedOntoAFolderThatHoldsFilesReplacesOnlyInAFolderRuxMade) {
  // The same archive is installed twice, onto a folder of the user's and onto one that carries
  // rux's mark. New files arrive in both; files that are there already are replaced only in the
  // marked one.
  const fs::path tree = dir_ / "tree";
  test::write_file(tree / "config.toml", "tarvik_versions = [\"v5.4\"]\n");
  test::write_file(tree / "v5.4/vesk-tarvik/README.md", "framework");
  test::write_file(tree / "v5.4/notes.txt", "the archive's notes");
  test::write_file(tree / "v5.4/linked.txt", "the archive's file");
  const fs::path archive = pack(tree, dir_ / "offline.tar.zst");
  for (const bool made : {false, true}) {
    SCOPED_TRACE(made ? "a version folder rux made" : "a version folder of the user's");
    TempDir place;
    const fs::path version = place / "v5.4";
    fs::create_directories(version);
    // The mark is the one difference between the two rounds; the files in the folder are the same.
    if (made) files::mark_made(place.path(), version, files::Made::folder);
    test::UserFile notes(version / "notes.txt", "the user's notes", 0600);
    test::UserFile target(place / "mine/target.txt", "the user's target", 0600);
    // The link leads out of the version folder to a file of the user's. Writing to linked.txt in
    // the ordinary way would follow it and change that file, so both the link and its target are
    // watched.
    fs::create_symlink(target.path(), version / "linked.txt");
    const std::string link_before = test::entry_state(version / "linked.txt");

    const fs::path unpacked = dir_ / (made ? "u-made" : "u-user");
    fs::create_directories(unpacked);
    Settings settings = use_offline_archive(with_archive(archive), unpacked);
    settings.path = place.path();
    // A mark put among the unpacked files is not copied either.
    test::write_file(unpacked / "v5.4/sub/.rux-made", "not the unpacking's");
    LogCapture logs;
    copy_tarvik_from_offline_archive(unpacked, settings);
    EXPECT_EQ(test::read_file(version / "vesk-tarvik/README.md"), "framework") << "new files are added";
    // The mark had to be put there after the unpacking, which leaves such names out by itself. So
    // this tests the check that the copy makes on its own.
    EXPECT_FALSE(fs::exists(version / "sub/.rux-made"));
    EXPECT_TRUE(logs.contains("Not copying \"" + (unpacked / "v5.4/sub/.rux-made").string() +
                                  "\" of the offline archive: it would mark something as made by rux",
                              log::Level::Warn));
    EXPECT_TRUE(target.unchanged()) << "never written through the link";
    if (made) {
      EXPECT_EQ(test::read_file(version / "notes.txt"), "the archive's notes");
      // The entry's state now starts with "file ": the link was taken away and a regular file put
      // in its place, while the user's target stayed as it was.
      EXPECT_EQ(test::entry_state(version / "linked.txt").rfind("file ", 0), 0u) << "the link replaced as itself";
    } else {
      // Content and mode are both compared through UserFile, and the link's state is compared as
      // text, so a link replaced by another one would also show.
      EXPECT_TRUE(notes.unchanged()) << notes.now();
      EXPECT_EQ(test::entry_state(version / "linked.txt"), link_before);
      EXPECT_TRUE(logs.contains("Not copying \"" + (unpacked / "v5.4/notes.txt").string() +
                                    "\" of the offline archive: \"" + (version / "notes.txt").string() +
                                    "\" is there already and is not rux's",
                                log::Level::Warn));
    }
  }
}

// An offline archive brings no file of rux's own: its unpacking leaves out
// every entry named like a mark, an activation script, the registry or its
// lock, wherever it lies (dist, components, a framework folder, its
// requirement files, the wheels), naming each in a warning. Copied on into
// folders of the user's, nothing there gets a mark and nothing of theirs
// changes: their tool folder and Python environment stay unmarked, so nothing
// later takes them for rux's.
TEST_F(OfflineArchive, ItsContentWritesNoFileOfRuxsOwn) {
  const fs::path tree = dir_ / "tree";
  test::write_file(tree / "config.toml", "tarvik_versions = [\"v5.4\"]\n");
  test::write_file(tree / "v5.4/README.md", "framework");
  test::write_file(tree / "v5.4/tools/requirements/requirements.core.txt", "pip-core==1.0\n");
  test::write_file(tree / "dist/tool-1.0.zip", "zip bytes");
  test::write_file(tree / "components/vesk/led/manifest.yml", "name: led\n");
  test::write_file(tree / "wheels_py311/pkg-1.0-py3-none-any.whl", "wheel bytes");
  struct Own {
    std::string path;
    std::string why;
  };
  const std::string mark = "it would mark something as made by rux";
  // The names are spread over the root, dist, the components, the version folder, its requirements
  // and the wheels, at different depths, since the rule goes by the name and not by the place.
  const std::vector<Own> own = {
      {"dist/.rux-made", mark},
      {"dist/zstd/1.5.4/.rux-made", mark},
      {"dist/python/v5.4/venv/.rux-made", mark},
      {"dist/rux_tarvik.json.lock", "it would replace the registry"},
      {"components/.rux-made", mark},
      {"components/zstd/1.5.4/.rux-made", mark},
      {"components/python/v5.4/venv/.rux-made", mark},
      {"components/activate_tarvik_v5.4.sh", "it would replace an activation script"},
      {"components/rux_tarvik.json", "it would replace the registry"},
      {"v5.4/.rux-made", mark},
      {"v5.4/vesk-tarvik/.git/rux-made", mark},
      {"v5.4/vesk-tarvik/.git/rux-clone-4194304-a1b2c3/held", mark},
      {"v5.4/vesk-tarvik/.git.rux-clone-4194304-d4e5f6/HEAD", mark},
      {".git.rux-clone-4194304-a7b8c9/HEAD", mark},
      {"dist/mark-key", "it would replace the key of rux's marks"},
      {"components/mark-key", "it would replace the key of rux's marks"},
      {"components/rux/mark-key", "it would replace the key of rux's marks"},
      {"v5.4/tools/requirements/.rux-made", mark},
      {"wheels_py311/.rux-made", mark},
  };
  for (const auto& entry : own) test::write_file(tree / entry.path, "from the archive");
  const fs::path archive = pack(tree, dir_ / "offline.tar.zst");

  const fs::path unpacked = dir_ / "unpacked";
  fs::create_directories(unpacked);
  LogCapture logs;
  use_offline_archive(with_archive(archive), unpacked);
  for (const auto& entry : own) {
    // symlink_status does not follow links, so an entry left behind as a link without a target
    // would count as present too.
    EXPECT_FALSE(fs::exists(fs::symlink_status(unpacked / entry.path))) << entry.path;
    EXPECT_TRUE(logs.contains("Skipping archive entry \"./" + entry.path + "\": " + entry.why, log::Level::Warn))
        << entry.path;
  }
  // Here the folder has the reserved name and the file in it does not. The folder must be gone as
  // well, not just emptied.
  EXPECT_FALSE(fs::exists(unpacked / "v5.4/vesk-tarvik/.git/rux-clone-4194304-a1b2c3"));
  // These lie in the same folders as the entries left out, so they show that a bad entry does not
  // take its neighbours with it.
  for (const auto& kept : {"v5.4/README.md", "v5.4/tools/requirements/requirements.core.txt", "dist/tool-1.0.zip",
                           "components/vesk/led/manifest.yml", "wheels_py311/pkg-1.0-py3-none-any.whl"}) {
    EXPECT_TRUE(fs::exists(unpacked / kept)) << kept;
  }

  // Copied on into ~/Downloads and a tools folder holding the user's own
  // tool folder and Python environment.
  const fs::path downloads = home_ / "Downloads";
  const fs::path tools = home_ / "tools";
  // The user's own tool folder and environment have the very paths at which the archive carried
  // marks. Had a mark come through, the copy would have put it into these folders.
  test::write_file(tools / "zstd/1.5.4/zstd-wrapper.sh", "#!/bin/sh\nexec zstd \"$@\"\n");
  test::write_file(tools / "python/v5.4/venv/pyvenv.cfg", "home = /usr/bin\n");
  test::write_file(tools / "python/v5.4/venv/lib/mymodule.py", "print('mine')\n");
  fs::create_directories(downloads);
  const auto before = test::tree_state(home_.home());
  tool_downloads::copy_offline_archives(unpacked / "dist", downloads);
  copy_components_from_offline_archive(unpacked, tools.string());
  auto after = test::tree_state(home_.home());
  // Downloads/zstd/1.5.4 and the other folders are expected although they hold nothing: the file
  // in each was left out at unpacking, but the folders were created and then copied.
  for (const auto& added : {"Downloads/tool-1.0.zip", "Downloads/zstd", "Downloads/zstd/1.5.4", "Downloads/python",
                            "Downloads/python/v5.4", "Downloads/python/v5.4/venv", "tools/vesk", "tools/vesk/led",
                            "tools/vesk/led/manifest.yml", "tools/python/v5.4/venv/.rux-made", "tools/rux"}) {
    after.erase(added);
  }
  EXPECT_EQ(after, before) << "only new files were added, no mark among them";
  // Asks in the same way other code does whether something is rux's, which covers more than
  // looking for a file with a certain name.
  EXPECT_FALSE(files::is_made(tools, tools / "zstd/1.5.4", files::Made::tool));
  EXPECT_FALSE(files::is_made(tools, tools / "python/v5.4/venv", files::Made::environment));
  EXPECT_FALSE(files::is_made(home_.home(), downloads, files::Made::folder));
}

// Nothing of an offline archive goes into the folder that holds rux's own
// key ({local data}/rux), a folder that holds it or one inside it (links
// followed): a key brought there would make the marks it sealed count. The
// copy fails before anything is written, naming both folders.
TEST_F(OfflineArchive, NothingOfItGoesNearTheFolderOfRuxsKey) {
  // Each case places the tools, download and installation folder at one path and the local data
  // folder at another. The key folder is the "rux" folder in the local data folder, so the pair
  // decides how the two lie to each other.
  struct Case {
    std::string name;
    std::string folder;  ///< the tools, download and installation folder below the home folder
    std::string data;    ///< XDG_DATA_HOME below the home folder
    bool version_inside;  ///< the version's folder lies inside the key folder (one that holds it does not)
  };
  const std::vector<Case> cases = {
      {"the key folder itself", ".local/share/rux", ".local/share", true},
      {"the local data folder, which holds it", ".local/share", ".local/share", false},
      {"a folder inside it", ".local/share/rux/tools", ".local/share", true},
      {"a folder the local data folder lies inside", "mytools", "mytools/data", false},
      {"a link to the key folder", "linked", ".local/share", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    TempDir work;
    // Decides where the key folder lies for this round. It has to be set before the first mark is
    // made, because that is when the key folder comes into being.
    test::ScopedEnv data("XDG_DATA_HOME", (home / c.data).string());
    fs::create_directories(home / "made");
    // Making a mark first makes sure that the key folder exists. fs::canonical on the next line
    // throws for a path that does not exist, and the mark is checked again at the end.
    files::mark_made(home.home(), home / "made", files::Made::folder);
    const fs::path keys = fs::canonical(home / c.data / "rux");
    // The link can be made only now that its target is known. The messages name the folder as it
    // was given and the key folder by its real path, so following links matters for the check but
    // not for the text.
    if (c.folder == "linked") fs::create_symlink(keys, home / "linked");
    const fs::path folder = home / c.folder;
    const fs::path unpacked = work / "unpacked";
    test::write_file(unpacked / "components/vesk/led/manifest.yml", "name: led\n");
    // A key file in the components and another in dist. If either were copied into the key folder,
    // it would take the place of the real key.
    test::write_file(unpacked / "components/mark-key", "00\n");
    test::write_file(unpacked / "dist/tool-1.0.zip", "zip bytes");
    test::write_file(unpacked / "dist/mark-key", "00\n");
    test::write_file(unpacked / "v5.4/README.md", "framework");
    const auto before = test::tree_state(home.home());
    const std::string refusal = " is, holds or lies inside ";
    const std::string why = ", the folder of rux's own key, which nothing from outside may write into; ";

    EXPECT_EQ(error_of([&] { copy_components_from_offline_archive(unpacked, folder.string()); }),
              "Failed to copy components from offline archive: " + folder.string() + refusal + keys.string() + why +
                  "set a tools folder of its own to take them");
    EXPECT_EQ(error_of([&] { tool_downloads::copy_offline_archives(unpacked / "dist", folder); }),
              "\"" + folder.string() + "\"" + refusal + "\"" + keys.string() + "\"" + why +
                  "set a download folder of its own to take the offline archive's tool archives");
    // Left out where the version's folder lies beside the key folder: with .local/share as
    // installation folder the version goes to .local/share/v5.4 and the key stays in
    // .local/share/rux, so the copy would be allowed.
    if (c.version_inside) {
      Settings settings = settings_;
      settings.path = folder;
      settings.tarvik_versions = std::vector<std::string>{"v5.4"};
      LogCapture logs;
      EXPECT_EQ(error_of([&] { copy_tarvik_from_offline_archive(unpacked, settings); }),
                "Failed to copy some TARVIK versions");
      EXPECT_TRUE(logs.contains("Failed to copy TARVIK version v5.4: \"" + (folder / "v5.4").string() + "\"" +
                                    refusal + "\"" + keys.string() + "\"" + why + "set an installation folder elsewhere",
                                log::Level::Error));
    }
    // The state of the whole home folder is compared, key included, so neither a new file nor a
    // changed key could go unnoticed.
    EXPECT_EQ(test::tree_state(home.home()), before);
    // The mark made at the start still counts, which it would not do with another key.
    EXPECT_TRUE(files::is_made(home.home(), home / "made", files::Made::folder));
  }
}

// The components copy adds new files; what is there already it replaces
// only inside a folder rux made, and it writes nothing into a Python
// environment nor into the home folder: the user's files keep their bytes and
// modes.
TEST_F(OfflineArchive, ComponentsAddNewFilesAndReplaceOnlyInAFolderRuxMade) {
  // One user file per case decides what is tested, and `replaced` says whose bytes must be in it
  // afterwards. With `home` set, the copy has to fail as a whole.
  struct Case {
    std::string name;
    std::string tools;    ///< the tools folder below the home folder, "" the home folder itself
    std::string file;     ///< a file of the user's there, below the tools folder
    std::string warning;  ///< "{T}" the tools folder, "{C}" the components folder
    bool replaced;
    bool home = false;  ///< nothing at all is copied: the copy fails
  };
  const std::string home_refused =
      "Failed to copy components from offline archive: {T} is the home folder or holds it, whose files are the user's; set a "
      "tools folder of its own to take them";
  const std::vector<Case> cases = {
      {"the home folder as tools folder, the user's .bashrc", "", ".bashrc", home_refused, false, true},
      {"the home folder as tools folder, a .profile it has not", "", ".profile", home_refused, false, true},
      {"a tools folder of the user's, a file of theirs", "mytools", "notes.txt",
       "Not copying \"{C}/notes.txt\" of the offline archive's components: \"{T}/notes.txt\" is there already and "
       "is not rux's",
       false},
      {"an environment rux did not build", ".ombrix/tools", "python/v5.4/venv/lib/mymodule.py",
       "Not copying \"{C}/python/v5.4/venv\" of the offline archive's components: \"{T}/python/v5.4/venv\" is a "
       "Python environment that does not carry rux's mark for it",
       false},
      {"a file in a tools folder rux made", ".ombrix/tools", "cache/index.json", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    TempDir work;
    const fs::path tools = c.tools.empty() ? home.home() : home / c.tools;
    const fs::path components = work / "unpacked/components";
    test::write_file(components / c.file, "the archive's bytes");
    // In each case the archive also tries to add a new file to the environment, so this is tested
    // next to whatever else the case is about.
    test::write_file(components / "python/v5.4/venv/lib/new.py", "new in the environment");
    test::write_file(components / "vesk/led/manifest.yml", "name: led\n");
    // The pyvenv.cfg file makes the folder a Python environment. It gets no mark, not even where
    // the tools folder around it has one.
    test::write_file(tools / "python/v5.4/venv/pyvenv.cfg", "home = /usr/bin\n");
    fs::create_directories(tools / "cache");
    if (c.replaced) files::mark_made(tools.parent_path(), tools, files::Made::folder);
    std::optional<test::UserFile> mine;
    // In the .profile case the user has no such file, so nothing is created and `mine` stays
    // empty. That case checks that the file is not added either.
    if (c.file != ".profile") mine.emplace(tools / c.file, "the user's own bytes", 0600);
    // Fills in the paths, which are known only once the temporary folders exist. Each pass
    // replaces one placeholder of 3 characters and searches again from the start, until none is
    // left.
    auto with = [&](std::string text) {
      for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, tools.string());
      for (std::size_t at; (at = text.find("{C}")) != std::string::npos;) text.replace(at, 3, components.string());
      return text;
    };

    LogCapture logs;
    if (c.home) {
      EXPECT_EQ(error_of([&] { copy_components_from_offline_archive(work / "unpacked", tools.string()); }),
                with(c.warning));
      EXPECT_FALSE(fs::exists(tools / "vesk")) << "nothing is added to the home folder";
      EXPECT_FALSE(fs::exists(tools / ".profile"));
      EXPECT_FALSE(fs::exists(tools / "python/v5.4/venv/lib/new.py"));
      if (mine) {
        EXPECT_TRUE(mine->unchanged()) << mine->now();
      }
      continue;
    }
    copy_components_from_offline_archive(work / "unpacked", tools.string());
    EXPECT_EQ(test::read_file(tools / "vesk/led/manifest.yml"), "name: led\n") << "new files are added";
    // This holds in the marked tools folder too: the mark on the outer folder allows files to be
    // replaced, but does not extend to an environment without a mark of its own.
    EXPECT_FALSE(fs::exists(tools / "python/v5.4/venv/lib/new.py")) << "nothing goes into an environment";
    if (c.replaced) {
      EXPECT_EQ(test::read_file(tools / c.file), "the archive's bytes");
    } else {
      EXPECT_TRUE(mine->unchanged()) << mine->now();
      EXPECT_TRUE(logs.contains(with(c.warning), log::Level::Warn)) << with(c.warning);
    }
  }
}

// An unpacked archive without a components folder makes the copy fail; it is not taken for an
// empty set of components.
TEST_F(OfflineArchive, ComponentsMissing) {
  fs::create_directories(dir_ / "unpacked");
  EXPECT_EQ(error_of([&] {
              copy_components_from_offline_archive(dir_ / "unpacked", (dir_ / "t").string());
            }).rfind("Failed to copy components from offline archive: ", 0),
            0u);
}

// Fixture for merge_requirements_files alone, with no archive involved. The folder is not created
// here: each test makes it with or without a mark, since the mark decides whether an existing
// merged file may be replaced.
class MergeRequirements : public ::testing::Test {
 protected:
  /// The requirements folder as one rux made: a merged file there is rux's.
  void make_folder_rux_made() {
    fs::create_directories(folder_);
    files::mark_made(dir_.path(), "requirements", files::Made::folder);
  }

  test::HermeticHome home_;
  TempDir dir_;
  // Built from dir_, so it must stay declared after it: members are initialised in the order of
  // their declaration.
  fs::path folder_ = dir_ / "requirements";
};

// Covers which files take part and how they are joined. A file without a final line feed gets one,
// the bare name "requirements." counts, and a folder or a file of another name does not.
TEST_F(MergeRequirements, JoinsFilesInListingOrderEachEndingWithALineFeed) {
  make_folder_rux_made();
  test::write_file(folder_ / "requirements.core.txt", "core==1");
  test::write_file(folder_ / "requirements.ci.txt", "ci==2\n");
  test::write_file(folder_ / "requirements.", "bare\n");
  // The result of an earlier merge matches the same name pattern. If it were read as input, the
  // output would repeat its old content with every run.
  test::write_file(folder_ / "requirements.merged.txt", "old merged\n");
  test::write_file(folder_ / "other.txt", "not merged\n");
  fs::create_directories(folder_ / "requirements.folder");
  std::string expected;
  // The listing has no fixed order, so the expected text is put together from a listing of the
  // same folder and not written down. The final line feed of "core==1" is added here because the
  // merge adds it.
  for (const auto& entry : fs::directory_iterator(folder_)) {
    std::string name = entry.path().filename().string();
    if (name == "requirements.core.txt") expected += "core==1\n";
    if (name == "requirements.ci.txt") expected += "ci==2\n";
    if (name == "requirements.") expected += "bare\n";
  }
  LogCapture logs;
  merge_requirements_files(folder_);
  EXPECT_EQ(test::read_file(folder_ / "requirements.merged.txt"), expected);
  EXPECT_TRUE(
      logs.contains("Successfully merged requirements files to: " + (folder_ / "requirements.merged.txt").string(),
                    log::Level::Info));
}

// The requirement files came with the archive's checkout: one that is a
// link is not read (it could lead anywhere), and the merged file is written
// in its place, never through a link there. The folder is reached without
// following a link below the framework folder.
TEST_F(MergeRequirements, NeverReadsOrWritesThroughALink) {
  // A private file as the target of an input and an ordinary one as the target of the output: the
  // first must not be read into the merge, the second must not be written to.
  const test::UserFile secret(dir_ / "home/.ssh/id_rsa", "PRIVATE KEY\n", 0600);
  const test::UserFile notes(dir_ / "home/notes.txt", "my notes\n", 0644);
  make_folder_rux_made();
  test::write_file(folder_ / "requirements.core.txt", "core==1\n");
  fs::create_symlink(secret.path(), folder_ / "requirements.ci.txt");
  fs::create_symlink(notes.path(), folder_ / "requirements.merged.txt");
  LogCapture logs;
  merge_requirements_files(folder_);
  EXPECT_TRUE(secret.unchanged());
  EXPECT_TRUE(notes.unchanged()) << notes.now();
  // A regular file of mode 644 has taken the place of the link, and it holds the core line alone,
  // so nothing came in through the linked requirements.ci.txt.
  EXPECT_EQ(test::entry_state(folder_ / "requirements.merged.txt"), "file 644 core==1\n");
  EXPECT_TRUE(logs.contains(
      "Skipping the requirements file " + (folder_ / "requirements.ci.txt").string() + ": it is a symbolic link",
      log::Level::Warn));

  // "tools" of the framework folder a link to a folder of the user's.
  const fs::path framework = dir_ / "framework";
  fs::create_directories(framework);
  fs::create_directory_symlink(dir_ / "home", framework / "tools");
  fs::create_directories(dir_ / "home/requirements");
  const test::UserFile theirs(dir_ / "home/requirements/requirements.core.txt", "theirs\n", 0640);
  const auto home_before = test::tree_state(dir_ / "home");
  // The second argument is the folder from which the path is followed without links. "tools" below
  // it is a link, so the call throws before it reads the user's requirements or writes a merged
  // file next to them.
  EXPECT_THROW(merge_requirements_files(framework / "tools/requirements", framework), files::LinkError);
  EXPECT_EQ(test::tree_state(dir_ / "home"), home_before) << "nothing written into the user's folder";
}

// The merged file goes where none is; one there is replaced only inside a
// folder rux made (the framework checkout it made included). Elsewhere (the
// user's own checkout) it is kept with its bytes and mode and the merge
// fails naming it, unless it holds the very bytes of the merge.
TEST_F(MergeRequirements, AMergedFileIsReplacedOnlyInAFolderRuxMade) {
  // A local enum that hides files::Made within this test, with a value for "no mark". The real
  // kinds therefore have to be written with files:: in front.
  enum class Made { none, folder, checkout };
  struct Case {
    std::string name;
    Made made;
    std::string there;  ///< the merged file's bytes before; empty: none, "->" a link
    bool replaced;      ///< else it stays; the merge fails unless it holds the merge
  };
  const std::string merge = "core==1\n";
  // The fourth case stands apart: the file stays as it is, yet the merge succeeds, because the
  // file already holds exactly what would be written.
  const std::vector<Case> cases = {
      {"nothing there", Made::none, "", true},
      {"a file of the user's", Made::none, "my merged pins\n", false},
      {"a link of the user's", Made::none, "->", false},
      {"a file holding the merge", Made::none, merge, false},
      {"in a folder rux made", Made::folder, "an earlier merge\n", true},
      {"a link in a folder rux made", Made::folder, "->", true},
      {"in a checkout rux made", Made::checkout, "an earlier merge\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path framework = dir / "framework";
    const fs::path folder = framework / "tools" / "requirements";
    const fs::path merged = folder / "requirements.merged.txt";
    test::write_file(folder / "requirements.core.txt", merge);
    if (c.made == Made::checkout) {
      // The checkout gets a .git folder before it is marked. The requirements folder lies two
      // levels below and has no mark of its own, so the mark of the checkout has to be found from
      // there.
      fs::create_directories(framework / ".git");
      files::mark_made(dir.path(), "framework", files::Made::checkout);
    } else if (c.made == Made::folder) {
      files::mark_made(framework / "tools", "requirements", files::Made::folder);
    }
    const test::UserFile other(dir / "notes.txt", "my notes\n", 0600);
    std::optional<test::UserFile> mine;
    if (c.there == "->") {
      fs::create_symlink(other.path(), merged);
    } else if (!c.there.empty()) {
      // Mode 600, while a merged file written by rux has 644. A rewrite with the same bytes would
      // therefore still show in the state compared below.
      mine.emplace(merged, c.there, 0600);
    }
    const std::string before = test::entry_state(merged);
    // This is the helper from the test support code, which answers "<no error>" on success, not
    // the method of the other fixture with its "no error".
    const std::string error = test::error_of([&] { merge_requirements_files(folder, framework); });
    EXPECT_TRUE(other.unchanged());
    if (c.replaced) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(test::entry_state(merged), "file 644 " + merge);
      continue;
    }
    EXPECT_EQ(test::entry_state(merged), before);
    // Same bytes as the merge: success without a write, which the unchanged state, still with mode
    // 600, has just shown.
    if (c.there == merge) {
      EXPECT_EQ(error, "<no error>");
    } else {
      EXPECT_EQ(error, merged.string() +
                           " is there already and is kept as it is: it does not hold the merged requirements, and rux "
                           "replaces a file only in a folder that carries its mark, which " +
                           folder.string() + " does not; move it away and run again");
    }
    // Looks for leftovers whose names are the merged file's with a dot in front. A refused merge
    // has to leave the user's folder without such files.
    for (const auto& entry : fs::directory_iterator(folder)) {
      EXPECT_FALSE(entry.path().filename().string().starts_with(".requirements.merged.txt")) << entry.path();
    }
  }
}

TEST_F(MergeRequirements, NothingToMergeOrBadInput) {
  fs::create_directories(folder_);
  {
    LogCapture logs;
    // An empty folder is no error: a warning is logged and no merged file is made, so a caller
    // cannot count on the file being there after a call that returned.
    merge_requirements_files(folder_);
    EXPECT_FALSE(fs::exists(folder_ / "requirements.merged.txt"));
    EXPECT_TRUE(logs.contains("No 'requirements.*' files found in " + folder_.string(), log::Level::Warn));
  }
  test::write_file(folder_ / "requirements.merged.txt", "old merged\n");
  test::write_file(folder_ / "requirements.core.txt", "ok\n");
  // In UTF-8 the byte e9 opens a sequence of three bytes, and a line feed cannot continue it, so
  // this file is not valid UTF-8.
  test::write_file(folder_ / "requirements.bad.txt", "caf\xe9\n");
  EXPECT_THROW(merge_requirements_files(folder_), IoError);
  EXPECT_EQ(test::read_file(folder_ / "requirements.merged.txt"), "old merged\n");

  // Written out as try and catch because both the text and the error code are checked. FAIL ends
  // the test when nothing is thrown, so a call that returns cannot pass unnoticed.
  try {
    merge_requirements_files(dir_ / "missing");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.what(), "Folder not found: " + (dir_ / "missing").string());
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  try {
    // The path exists but is a file. That gives a message and code of its own, so callers can tell
    // it from a folder that is missing.
    merge_requirements_files(folder_ / "requirements.core.txt");
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(e.what(), "Path is not a directory: " + (folder_ / "requirements.core.txt").string());
    EXPECT_EQ(e.code(), std::errc::invalid_argument);
  }
}

}  // namespace
}  // namespace rux
