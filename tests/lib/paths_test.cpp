/*
 * Exercises path handling from raw text to folders on disk: tilde expansion, lexical absolute
 * paths, folder creation, the log folder, and paths made comparable by resolving links. The cases
 * build their inputs in temporary folders or a substitute home and compute the expected values
 * from those locations. Home, environment and working folder are process state, so each guard
 * object has to be alive before the call that depends on it.
 */
#include "lib/fs/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {
namespace fs = std::filesystem;

/// Runs a test body in a given working folder and restores the old one.
using test::ScopedCwd;

// Only a "~" that forms the whole first component is replaced. Doubled slashes and "." components
// vanish after expansion, but ".." is kept: "~/a/../b" becomes home + "/a/../b".
TEST(ExpandTilde, Cases) {
  test::HermeticHome home;
  const std::string h = home.home().native();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"~", h},
      {"~/", h + "/"},
      {"~/src/x", h + "/src/x"},
      {"~/./src/x/.", h + "/src/x"},
      {"~//src//", h + "/src"},
      {"~/a/../b", h + "/a/../b"},
      {"~name/x", "~name/x"},
      {"./~", "./~"},
      {"/~", "/~"},
      {"a/~/b", "a/~/b"},
      {"", ""},
  };
  // Comparing native strings is stricter than comparing fs::path values, which treat "a//b" and
  // "a/b" as equal.
  for (const auto& c : cases) EXPECT_EQ(expand_tilde(c.in).native(), c.out) << c.in;
}

// Here ".." is folded as text and stops at the root, so "/a/../.." gives "/". The tilde is
// expanded before folding, which puts "~/../x" beside the home folder. An invalid UTF-8 byte comes
// out as the three-byte replacement character.
TEST(ToAbsolutePath, LexicalNormalisation) {
  test::HermeticHome home;
  test::TempDir work;
  ScopedCwd cwd(work.path());
  const std::string w = work.path().native();
  const std::string h = home.home().native();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {".", w},
      {"", w},
      {"a/./b/../c", w + "/a/c"},
      {"/a//b/", "/a/b"},
      {"/..", "/"},
      {"/a/../..", "/"},
      {"/", "/"},
      {"~", h},
      {"~/../x", home.home().parent_path().native() + "/x"},
      {"/a/b/../../../c", "/c"},
      {"/x/\xff", "/x/\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_absolute_path(c.in), c.out) << c.in;
}

TEST(ToAbsolutePath, DoesNotResolveLinks) {
  test::TempDir dir;
  fs::create_directory(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(to_absolute_path((dir / "link/../x").native()), (dir / "x").native());
}

TEST(ToAbsolutePath, RemovedWorkingFolderIsAnError) {
  test::TempDir dir;
  fs::create_directory(dir / "gone");
  ScopedCwd cwd(dir / "gone");
  // With the working folder deleted, a relative path has no base to build on, while an absolute
  // one never needs it.
  fs::remove(dir / "gone");
  EXPECT_THROW(to_absolute_path("x"), IoError);
  EXPECT_EQ(to_absolute_path("/abs/./y"), "/abs/y");
}

TEST(EnsurePath, CreatesMissingFoldersAndLeavesExistingEntries) {
  test::TempDir dir;
  ensure_path((dir / "a/b/c").native());
  EXPECT_TRUE(fs::is_directory(dir / "a/b/c"));
  test::write_file(dir / "file", "keep");
  ensure_path((dir / "file").native());
  EXPECT_TRUE(fs::is_regular_file(dir / "file"));
  EXPECT_EQ(test::read_file(dir / "file"), "keep");
  // Repeating the call on an existing folder must simply not throw.
  ensure_path((dir / "a").native());
}

TEST(EnsurePath, FailuresCarryTheSystemText) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  try {
    ensure_path((dir / "file/sub").native());
    FAIL() << "no error";
  } catch (const IoError& e) {
    EXPECT_NE(std::string(e.what()).find("os error"), std::string::npos) << e.what();
  }
  // A dangling link counts as missing; creating the folder there fails.
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_THROW(ensure_path((dir / "dangling").native()), IoError);
}

TEST(EnsurePath, NewFoldersFollowTheUmask) {
  test::TempDir dir;
  // Fixing the mask makes the result predictable: 0777 without 022 is 0755. The mask belongs to
  // the whole process, so it is put back before the check.
  mode_t old = umask(022);
  ensure_path((dir / "m").native());
  umask(old);
  // Masking with perms::all drops special bits such as set-group-ID, which a new folder can
  // inherit from its parent.
  EXPECT_EQ(fs::status(dir / "m").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
}

TEST(LogDirectory, CreatedOnceUnderLocalData) {
  test::HermeticHome home;
  auto first = get_log_directory();
  // Stops the test here if the result is empty, since the next lines dereference it.
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, home / ".local/share/rux/logs");
  EXPECT_TRUE(fs::is_directory(*first));
  EXPECT_EQ(get_log_directory(), first);
}

TEST(LogDirectory, AbsentWhenItCannotBeCreated) {
  test::HermeticHome home;
  test::write_file(home / "blocker", "x");
  // Nothing can be created beneath a regular file, and this form reports that as an empty result
  // instead of throwing.
  test::ScopedEnv data("XDG_DATA_HOME", (home / "blocker").native());
  EXPECT_FALSE(get_log_directory());
}

TEST(LogDirectory, TheCheckedFormNamesWhyTheFolderCannotBeCreated) {
  test::HermeticHome home;
  test::write_file(home / "blocker", "x");
  {
    test::ScopedEnv data("XDG_DATA_HOME", (home / "blocker").native());
    try {
      log_directory();
      FAIL() << "a file in the way is no log folder";
    } catch (const IoError& e) {
      // The message names both the wanted folder and the ancestor that blocks it.
      EXPECT_EQ(std::string(e.what()), "Cannot make the log folder " + (home / "blocker/rux/logs").string() + ": " +
                                           (home / "blocker").string() + " is not a folder");
    }
  }
  // Now the last component itself is the obstacle. Unlike ensure_path, which accepts an existing
  // file, the log folder must really be a folder.
  test::write_file(home / "data/rux/logs", "a file, not a folder");
  test::ScopedEnv data("XDG_DATA_HOME", (home / "data").native());
  EXPECT_THROW(log_directory(), IoError);
  EXPECT_FALSE(get_log_directory());
}

TEST(ComparablePath, AbsoluteNormalAndLinksResolved) {
  test::TempDir dir;
  fs::create_directories(dir / "real/sub");
  fs::create_symlink(dir / "real", dir / "link");
  // The temporary folder may itself lie behind a link, so expectations start from its canonical
  // form.
  const fs::path real = fs::canonical(dir / "real");
  EXPECT_EQ(comparable_path(dir / "link/sub/"), real / "sub");
  EXPECT_EQ(comparable_path(dir / "real/./sub/.."), real);
  // The existing prefix has its link resolved even though the rest is missing; "missing/x/.." then
  // folds to "missing".
  EXPECT_EQ(comparable_path(dir / "link/missing/x/.."), real / "missing");
  EXPECT_EQ(comparable_path("/"), fs::path("/"));
  EXPECT_EQ(comparable_path("rel"), fs::weakly_canonical(fs::current_path() / "rel"));

  // The possible parent comes first, and a folder counts as containing itself.
  EXPECT_TRUE(is_same_or_parent_folder("/a/b", "/a/b"));
  EXPECT_TRUE(is_same_or_parent_folder("/a", "/a/b/c"));
  EXPECT_TRUE(is_same_or_parent_folder("/", "/a"));
  EXPECT_FALSE(is_same_or_parent_folder("/a/b", "/a"));
  EXPECT_FALSE(is_same_or_parent_folder("/a/b", "/a/bc"));  // whole components only
}

}  // namespace
}  // namespace rux
