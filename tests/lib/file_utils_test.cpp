/*
 * Runs the copy, link-rewriting, folder-search and path-normalising helpers on real files, built
 * in a temporary folder or a temporary home. A test lays out a small tree, calls a helper on it
 * and checks contents, link targets, times, error texts or the returned paths. The copy step can
 * be swapped for a function that throws, which gives the retry test failures on demand. That
 * replacement stays in force between calls, so the test that sets it must clear it before it ends.
 */
#include "lib/fs/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Drops order and duplicates, so the search tests show which paths were found, not in what order
// or how often.
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// With link set, the time read is that of the symlink itself; otherwise links are followed to
// their target.
struct timespec mtime_of(const fs::path& path, bool link = false) {
  struct stat info {};
  if (link) {
    ::lstat(path.c_str(), &info);
  } else {
    ::stat(path.c_str(), &info);
  }
  return info.st_mtim;
}

// Sets access and modification time together; with link set, the symlink itself is stamped and its
// target is left alone.
void set_mtime(const fs::path& path, time_t seconds, bool link = false) {
  struct timespec times[2];
  // utimensat takes the access time in the first slot and the modification time in the second.
  times[0].tv_sec = seconds;
  times[0].tv_nsec = 0;
  times[1].tv_sec = seconds;
  // A non-zero nanosecond part exposes a copy that keeps whole seconds only.
  times[1].tv_nsec = 123456789;
  ::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0);
}

TEST(CopyDirContents, CreatesMissingDestinationAndMergesIntoExistingOne) {
  test::TempDir dir;
  write_file(dir / "src/a.txt", "new a");
  write_file(dir / "src/sub/b.txt", "b");
  write_file(dir / "src/run.sh", "#!/bin/sh\n");
  fs::permissions(dir / "src/run.sh", fs::perms::owner_all);
  // The plain copy follows links, so this one must arrive as a regular file holding the text of
  // a.txt.
  fs::create_symlink("a.txt", dir / "src/link-to-a");

  copy_dir_contents(dir / "src", dir / "dst/deep/er");
  EXPECT_EQ(read_file(dir / "dst/deep/er/a.txt"), "new a");
  EXPECT_EQ(read_file(dir / "dst/deep/er/sub/b.txt"), "b");
  EXPECT_TRUE((fs::status(dir / "dst/deep/er/run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_FALSE(fs::is_symlink(dir / "dst/deep/er/link-to-a"));
  EXPECT_EQ(read_file(dir / "dst/deep/er/link-to-a"), "new a");

  // In the second copy a.txt exists on both sides and is overwritten, while keep.txt, unknown to
  // the source, must survive.
  write_file(dir / "existing/a.txt", "old a");
  write_file(dir / "existing/keep.txt", "keep");
  copy_dir_contents(dir / "src", dir / "existing");
  EXPECT_EQ(read_file(dir / "existing/a.txt"), "new a");
  EXPECT_EQ(read_file(dir / "existing/keep.txt"), "keep");
}

TEST(CopyDirContents, DanglingLinkFailsAtOnce) {
  test::TempDir dir;
  fs::create_directories(dir / "src");
  // Following this link finds nothing, so the copy fails with ENOENT, which is not retried: one
  // attempt in all.
  fs::create_symlink(dir / "nowhere", dir / "src/dangling");
  try {
    copy_dir_contents(dir / "src", dir / "dst");
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    // The message names the link, not the target it lacks, and says "attempts" even for one.
    EXPECT_EQ(std::string(e.what()), "Failed to copy \"" + (dir / "src/dangling").string() + "\" to \"" +
                                         (dir / "dst/dangling").string() +
                                         "\" after 1 attempts: No such file or directory (os error 2)");
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(CopyDirContents, RetriesOnlyInputOutputKindsOfFailure) {
  test::TempDir dir;
  write_file(dir / "src/f", "data");
  int calls = 0;
  testing::set_copy_file_function([&](const fs::path& from, const fs::path& to) {
    // Calls 1 and 2 throw EIO; call 3 makes the count 3, so the test 3 < 3 fails and the file is
    // really copied.
    if (++calls < 3) throw fs::filesystem_error("copy", from, to, std::error_code(EIO, std::system_category()));
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  });
  ::testing::internal::CaptureStderr();
  // The 3 counts retries after the first try, so up to four calls are possible; the 1 ms wait
  // keeps the test quick.
  copy_dir_contents_with_retries(dir / "src", dir / "dst", 3, std::chrono::milliseconds(1));
  std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(read_file(dir / "dst/f"), "data");
  std::string src = "\"" + (dir / "src/f").string() + "\"";
  std::string dst = "\"" + (dir / "dst/f").string() + "\"";
  EXPECT_EQ(warnings, "Warning: Failed to copy " + src + " to " + dst +
                          " (attempt 1/3): Input/output error (os error 5). Retrying...\n"
                          "Warning: Failed to copy " +
                          src + " to " + dst + " (attempt 2/3): Input/output error (os error 5). Retrying...\n");

  calls = 0;
  // EPIPE on every call uses up all retries: one try plus three retries make 4 calls. The first
  // three failures give warnings, the last of them "(attempt 3/3)", and the fourth becomes the
  // exception.
  testing::set_copy_file_function([&](const fs::path& from, const fs::path& to) {
    ++calls;
    throw fs::filesystem_error("copy", from, to, std::error_code(EPIPE, std::system_category()));
  });
  ::testing::internal::CaptureStderr();
  try {
    copy_dir_contents_with_retries(dir / "src", dir / "dst", 3, std::chrono::milliseconds(1));
    // Unlike FAIL, this does not return from the test, so the captured stderr is still collected
    // and the copy function still reset below.
    ADD_FAILURE() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to copy " + src + " to " + dst + " after 4 attempts: Broken pipe (os error 32)");
  }
  std::string three = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(calls, 4);
  EXPECT_NE(three.find("(attempt 3/3)"), std::string::npos);

  calls = 0;
  // EACCES is not among the retried kinds, so a single call must end in the error.
  testing::set_copy_file_function([&](const fs::path& from, const fs::path& to) {
    ++calls;
    throw fs::filesystem_error("copy", from, to, std::error_code(EACCES, std::system_category()));
  });
  EXPECT_THROW(copy_dir_contents_with_retries(dir / "src", dir / "dst", 3, std::chrono::milliseconds(1)), IoError);
  EXPECT_EQ(calls, 1);
  // The replacement holds a reference to the local calls counter, so it must not outlive this
  // test; the later tests also need real copying.
  testing::set_copy_file_function({});
}

TEST(CopyDirContents, LinkCycleInTheSourceIsAnError) {
  test::TempDir dir;
  write_file(dir / "src/a/file", "x");
  // The ".." is resolved from src/a and so leads back to src; following it would descend through
  // a/up/a/up without end.
  fs::create_directory_symlink("..", dir / "src/a/up");
  try {
    copy_dir_contents(dir / "src", dir / "dst");
    FAIL() << "expected an error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("Symbolic link loop at"), std::string::npos) << e.what();
    EXPECT_EQ(e.code(), std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  // A link to a folder outside the copy is copied as a real folder.
  write_file(dir / "other/inside", "y");
  // The cycle has to go before the next copy can succeed, and dst2 is a fresh destination,
  // untouched by the failed one.
  fs::remove(dir / "src/a/up");
  fs::create_directory_symlink(dir / "other", dir / "src/a/other");
  copy_dir_contents(dir / "src", dir / "dst2");
  EXPECT_FALSE(fs::is_symlink(dir / "dst2/a/other"));
  EXPECT_EQ(read_file(dir / "dst2/a/other/inside"), "y");
}

TEST(CopyPreservingMtime, KeepsTimesAndRewritesLinksIntoTheCopy) {
  test::TempDir dir;
  // A time far in the past cannot be confused with the moment the copy was made.
  time_t year_ago = ::time(nullptr) - 365 * 24 * 3600;
  write_file(dir / "src/old.txt", "old");
  set_mtime(dir / "src/old.txt", year_ago);
  write_file(dir / "src/sub/target.txt", "t");
  fs::create_symlink("sub/target.txt", dir / "src/relative");
  fs::create_symlink(dir / "src/old.txt", dir / "src/absolute-inside");
  fs::create_symlink("/usr/bin/env", dir / "src/absolute-elsewhere");
  // Stamps the link itself, 100 seconds earlier than old.txt, to show that links keep their own
  // time.
  set_mtime(dir / "src/relative", year_ago - 100, true);
  fs::create_symlink(dir / "src/sub/target.txt", dir / "src/sub/abs-in-sub");

  copy_dir_contents_preserving_mtime(dir / "src", dir / "dst");
  EXPECT_EQ(read_file(dir / "dst/old.txt"), "old");
  EXPECT_EQ(mtime_of(dir / "dst/old.txt").tv_sec, year_ago);
  EXPECT_EQ(mtime_of(dir / "dst/old.txt").tv_nsec, 123456789);
  // A relative target is carried over as it is; here links stay links, unlike in the plain copy.
  EXPECT_EQ(fs::read_symlink(dir / "dst/relative"), "sub/target.txt");
  EXPECT_EQ(mtime_of(dir / "dst/relative", true).tv_sec, year_ago - 100);
  // An absolute target below the source loses that prefix: src/old.txt becomes "old.txt", which
  // then resolves inside the copy. A target outside the source stays absolute.
  EXPECT_EQ(fs::read_symlink(dir / "dst/absolute-inside"), "old.txt");
  EXPECT_EQ(fs::read_symlink(dir / "dst/absolute-elsewhere"), "/usr/bin/env");
  // The roots of a link are the folders of its own level.
  EXPECT_EQ(fs::read_symlink(dir / "dst/sub/abs-in-sub"), "target.txt");
  // Reading through the link proves that the shortened target resolves from dst/sub.
  EXPECT_EQ(read_file(dir / "dst/sub/abs-in-sub"), "t");
}

TEST(CreateSymlinkRewritten, ReplacesWhatIsAtTheDestination) {
  test::TempDir dir;
  fs::create_directories(dir / "src");
  // The target src/x/y does not exist; rewriting works on the link's text alone, so "x/y" is still
  // the result.
  fs::create_symlink(dir / "src/x/y", dir / "src/link");
  // This puts a non-empty folder where the link has to go, so its contents must be removed with
  // it.
  write_file(dir / "dst/link/inside", "folder in the way");
  create_symlink_rewritten(dir / "src/link", dir / "dst/link", dir / "src", dir / "dst");
  EXPECT_EQ(fs::read_symlink(dir / "dst/link"), "x/y");
  write_file(dir / "dst/file", "file in the way");
  create_symlink_rewritten(dir / "src/link", dir / "dst/file", dir / "src", dir / "dst");
  EXPECT_EQ(fs::read_symlink(dir / "dst/file"), "x/y");
}

TEST(FindDirectoriesByName, DropsNestedMatchesAndMatchesNameEnds) {
  test::TempDir dir;
  // The inner scripts folder lies below a match and is left out of the result.
  fs::create_directories(dir / "a/scripts/b/scripts");
  // Case and trailing dots do not prevent a match, so "Scripts.." counts as "scripts".
  fs::create_directories(dir / "c/Scripts..");
  write_file(dir / "d/scripts", "a file, not a folder");
  auto found = find_directories_by_name(dir.path().string(), "scripts");
  EXPECT_EQ(as_set(found), (std::set<std::string>{(dir / "a/scripts").string(), (dir / "c/Scripts..").string()}));

  fs::create_directories(dir / "t/bin");
  fs::create_directories(dir / "t/sbin");
  fs::create_directories(dir / "t/BIN");
  fs::create_directories(dir / "t/binbin");
  fs::create_directories(dir / "t/bins");
  auto bins = find_directories_by_name((dir / "t").string(), "bin");
  // "t/bin" hides "t/binbin" (a plain text prefix), "bins" does not end with "bin".
  EXPECT_EQ(as_set(bins), (std::set<std::string>{(dir / "t/bin").string(), (dir / "t/sbin").string(),
                                                 (dir / "t/BIN").string()}));
  // A root that does not exist gives an empty list, not an error.
  EXPECT_TRUE(find_directories_by_name((dir / "missing").string(), "bin").empty());
}

TEST(FindDirectoriesByName, VisitsHiddenEntriesButNotLinksOrIgnoredFolders) {
  test::TempDir dir;
  fs::create_directories(dir / "root/.hidden/bin");
  fs::create_directories(dir / "elsewhere/bin");
  // The bin folder behind this link must not be reported, as the search does not enter links.
  fs::create_directory_symlink(dir / "elsewhere", dir / "root/link");
  // .ignore applies everywhere; .gitignore only inside a git working tree.
  fs::create_directories(dir / "root/skipped/bin");
  write_file(dir / "root/.ignore", "skipped/\n");
  fs::create_directories(dir / "root/plain/build/bin");
  write_file(dir / "root/plain/.gitignore", "build\n");
  // An empty .git folder is enough to make repo count as a working tree, so its .gitignore
  // applies.
  fs::create_directories(dir / "root/repo/.git");
  fs::create_directories(dir / "root/repo/out/bin");
  fs::create_directories(dir / "root/repo/src/bin");
  fs::create_directories(dir / "root/repo/keep/bin");
  // Here out/ and /src hide their folders, while the later !keep cancels keep, so only keep/bin is
  // found in repo.
  write_file(dir / "root/repo/.gitignore", "# comment\nout/\n/src\nkeep\n!keep\n");
  auto found = find_directories_by_name((dir / "root").string(), "bin");
  EXPECT_EQ(as_set(found), (std::set<std::string>{(dir / "root/.hidden/bin").string(),
                                                  (dir / "root/plain/build/bin").string(),
                                                  (dir / "root/repo/keep/bin").string()}));
}

TEST(FindByNameAndExtension, MatchesNameDotExtensionAtTheEnd) {
  test::HermeticHome home;
  write_file(home / "tools/x/60-openocd.rules", "");
  write_file(home / "tools/y/X60-OPENOCD.RULES", "");
  write_file(home / "tools/y/60-openocd.rules.bak", "");
  write_file(home / "tools/ninja", "");
  write_file(home / "tools/sub/ninja.", "");
  // The "~" stands for the temporary home. Case is ignored and only the end of the name has to
  // fit, so X60-OPENOCD.RULES matches and the .bak file does not.
  auto rules = find_by_name_and_extension("~/tools", "60-openocd", ".rules");
  EXPECT_EQ(as_set(rules), (std::set<std::string>{(home / "tools/x/60-openocd.rules").string(),
                                                   (home / "tools/y/X60-OPENOCD.RULES").string()}));
  // With an empty extension the dot is still required: "ninja." matches and plain "ninja" does
  // not.
  auto ninja = find_by_name_and_extension((home / "tools").string(), "ninja", "");
  EXPECT_EQ(ninja, (std::vector<std::string>{(home / "tools/sub/ninja.").string()}));
}

TEST(NormalizePathForComparison, Cases) {
  test::HermeticHome home;
  fs::create_directories(home / "real");
  fs::create_directory_symlink(home / "real", home / "link");
  // The temporary home may itself be reached through a link, so expected values start from its
  // resolved path.
  std::string canonical_home = fs::canonical(home.home()).string();
  EXPECT_EQ(normalize_path_for_comparison("~"), canonical_home);
  EXPECT_EQ(normalize_path_for_comparison("~/link/"), canonical_home + "/real");
  EXPECT_EQ(normalize_path_for_comparison((home / "link/../real/.").string()), canonical_home + "/real");
  // Trailing separators are stripped, which leaves nothing of the root; this empty string differs
  // from the nullopt given for a missing path.
  EXPECT_EQ(normalize_path_for_comparison("/"), "");
  EXPECT_EQ(normalize_path_for_comparison((home / "missing").string()), std::nullopt);
  // The name ends in one real backslash. The folder must exist to be resolved, and the backslash
  // is then stripped like a slash, so the result serves for comparing and need not name an
  // existing folder.
  fs::create_directories(home / "back\\");
  EXPECT_EQ(normalize_path_for_comparison((home / "back\\").string()), canonical_home + "/back");
}

}  // namespace
}  // namespace rux
