// Writing a commit's files and the index, checked by the real git: stat
// data, entry order, modes, links, names that are not UTF-8, gitlinks.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "lib/git/checkout.hpp"
#include "lib/git/error.hpp"
#include "lib/git/index.hpp"
#include "lib/git/repository.hpp"
#include "support/git_repo.hpp"

namespace fs = std::filesystem;
using namespace rux::git;
using rux::test::git_ok;
using rux::test::run_git;

namespace {

// Builds small repositories with the real git, clones them so that the objects are there but no
// files, and runs the checkout on the clone. The result is then judged twice: by reading the files
// on disk and by asking git what it makes of the index. The fixture gives each test its own home
// and temporary folder, and its helpers only prepare repositories; the checkout itself is called
// in the tests. One test skips the repositories and takes the serialized index apart byte by byte.
class Checkout : public ::testing::Test {
 protected:
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
  // The hex escape ends at the dot, which is no hex digit. A lone 0xE9 opens a three-byte UTF-8
  // sequence that the dot cannot continue, so the name is invalid as UTF-8.
  const std::string odd_name = std::string("caf\xe9.txt");  // Latin-1, not UTF-8

  // Writes the content as an object only, with no file in the work tree, and returns its id for
  // use with `--cacheinfo`.
  std::string blob(const fs::path& repo, const std::string& content) {
    return git_ok(repo, {"hash-object", "-w", "--stdin"}, content);
  }

  /// A repository whose HEAD holds every kind of entry; returns its path.
  fs::path make_source() {
    fs::path src = tmp / "src";
    fs::create_directories(src / "a");
    git_ok(src, {"init", "-q", "-b", "main"});
    // "a/b" and "a-b" make the order matter: '-' is 0x2D and '/' is 0x2F, so "a-b" sorts first,
    // although the folder name "a" alone is shorter.
    rux::test::write_file(src / "a" / "b", "in a folder\n");
    rux::test::write_file(src / "a-b", "a dash\n");
    rux::test::write_file(src / "empty", "");
    rux::test::write_file(src / "run.sh", "#!/bin/sh\necho hi\n");
    fs::permissions(src / "run.sh", fs::perms(0755));
    rux::test::write_file(src / odd_name, "latin-1 name\n");
    rux::test::write_file(src / ".gitmodules", "[submodule \"sub\"]\n\tpath = sub\n\turl = ./sub.git\n");
    // Must run before the `update-index` calls: the link and the gitlink exist only in the index,
    // and a later `add -A` would stage them as deleted.
    git_ok(src, {"add", "-A"});
    std::string space = blob(src, "target ");
    git_ok(src, {"update-index", "--add", "--cacheinfo", "120000," + space + ",link-space"});
    // No object has this id. Git accepts that for a gitlink, since the commit belongs to another
    // repository.
    git_ok(src, {"update-index", "--add", "--cacheinfo", "160000," + std::string(40, '5') + ",sub"});
    git_ok(src, {"-c", "core.quotepath=false", "commit", "-q", "-m", "every kind"});
    return src;
  }

  /// A repository with the source's objects and no work tree files yet.
  Repository clone_without_checkout(const fs::path& src, const fs::path& dest) {
    git_ok(tmp.path(), {"clone", "-q", "-n", src.string(), dest.string()});
    return Repository::open(dest);
  }
};

}  // namespace

TEST_F(Checkout, EveryEntryKindIsWrittenAndTheIndexIsGitsOwn) {
  fs::path src = make_source();
  fs::path dest = tmp / "dest";
  Repository repo = clone_without_checkout(src, dest);
  // Leftovers the checkout must clear, without following the link.
  fs::create_directories(tmp / "outside");
  rux::test::write_file(tmp / "outside" / "keep", "keep");
  fs::create_directories(dest / "stale" / "deeper");
  rux::test::write_file(dest / "stale" / "deeper" / "f", "x");
  rux::test::write_file(dest / "a-b", "old content");
  fs::create_directory_symlink(tmp / "outside", dest / "outside-link");

  // The mask is process-wide, so it is put back right after the checkout. With 077 a plain file
  // should come out as 0666 & ~077 = 0600.
  mode_t old_mask = ::umask(077);
  checkout_commit(repo, repo.refs().resolve("HEAD"));
  ::umask(old_mask);

  EXPECT_EQ(rux::test::read_file(tmp / "outside" / "keep"), "keep");
  EXPECT_FALSE(fs::exists(dest / "stale"));
  // `symlink_status` looks at the link itself, so even a link with a missing target would be
  // noticed.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dest / "outside-link")));
  EXPECT_EQ(rux::test::read_file(dest / "a-b"), "a dash\n");
  // Still 0755 under the mask 077, which would otherwise leave 0700: the mode of an executable is
  // set explicitly.
  EXPECT_EQ(fs::status(dest / "run.sh").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(fs::status(dest / "empty").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(fs::read_symlink(dest / "link-space"), "target ");
  EXPECT_TRUE(fs::is_directory(dest / "sub"));
  EXPECT_TRUE(fs::is_empty(dest / "sub"));
  EXPECT_EQ(rux::test::read_file(dest / odd_name), "latin-1 name\n");

  rux::test::expect_checkout_sound(dest, false, false);
  std::string files = git_ok(dest, {"-c", "core.quotepath=false", "ls-files", "-s"});
  EXPECT_NE(files.find("160000 " + std::string(40, '5') + " 0\tsub"), std::string::npos) << files;
  EXPECT_NE(files.find("100755 "), std::string::npos) << files;
  EXPECT_NE(files.find(odd_name), std::string::npos) << files;
  // Byte order: "a-b" before "a/b".
  EXPECT_LT(files.find("\ta-b"), files.find("\ta/b")) << files;
  // `--debug` prints the stat data cached in the index; zeros would mean that the entry was
  // written without the data of the file on disk.
  std::string debug = git_ok(dest, {"ls-files", "--debug", "run.sh"});
  EXPECT_EQ(debug.find("ctime: 0:0"), std::string::npos) << debug;
  EXPECT_EQ(debug.find("ino: 0\n"), std::string::npos) << debug;
}

TEST_F(Checkout, IndexBytes) {
  // An empty index: header and checksum only.
  std::string empty = serialize_index({});
  // 12 bytes of header and 20 of SHA-1.
  ASSERT_EQ(empty.size(), 32u);
  // The explicit length keeps the NULs; without it the string would end after "DIRC". The header
  // holds version 2 and an entry count of 0.
  EXPECT_EQ(empty.substr(0, 12), std::string("DIRC\0\0\0\2\0\0\0\0", 12));
  EXPECT_EQ(empty.substr(12), std::string(reinterpret_cast<const char*>(sha1_of(empty.substr(0, 12)).bytes.data()), 20));

  // Entries are sorted by their bytes and padded to 8 with 1 to 8 NULs.
  std::vector<IndexEntryData> entries;
  // Given out of order on purpose, so that the serializer has to sort.
  for (const std::string& path : std::vector<std::string>{"a/b", "a", "a-b", std::string(6, 'x')}) {
    IndexEntryData e;
    e.path = path;
    e.mode = 0100600;  // no owner-execute bit: a plain file
    entries.push_back(e);
  }
  std::string bytes = serialize_index(entries);
  std::vector<std::string> order;
  std::size_t at = 12;
  // The last 20 bytes are the checksum, so the walk ends when only they remain.
  while (at + 20 < bytes.size()) {
    EXPECT_EQ(at % 8, 4u);  // 12-byte header, then 8-byte aligned entries
    // The mode is big-endian at offset 24, after two 8-byte times, device and inode. The casts
    // stop sign extension: 0100644 is 0x81A4, and both of its bytes are negative as signed char.
    std::uint32_t mode = std::uint32_t(static_cast<unsigned char>(bytes[at + 24])) << 24 |
                         std::uint32_t(static_cast<unsigned char>(bytes[at + 25])) << 16 |
                         std::uint32_t(static_cast<unsigned char>(bytes[at + 26])) << 8 |
                         static_cast<unsigned char>(bytes[at + 27]);
    EXPECT_EQ(mode, 0100644u);
    // The 16-bit flags at offset 60 hold the name length in their low 12 bits. The upper bits are
    // zero here, so the whole value can be read as the length.
    std::size_t len = std::size_t(static_cast<unsigned char>(bytes[at + 60])) << 8 |
                      static_cast<unsigned char>(bytes[at + 61]);
    order.push_back(bytes.substr(at + 62, len));
    // Rounds up to a multiple of 8 with at least one NUL: "a" gives 63, padded to 64 with one NUL;
    // "a-b" gives 65, padded to 72 with seven.
    std::size_t padded = (62 + len + 8) / 8 * 8;
    EXPECT_EQ(bytes.substr(at + 62 + len, padded - 62 - len), std::string(padded - 62 - len, '\0'));
    at += padded;
  }
  EXPECT_EQ(order, (std::vector<std::string>{"a", "a-b", "a/b", std::string(6, 'x')}));
  EXPECT_EQ(index_mode(0100755), 0100755u);
  EXPECT_EQ(index_mode(0120000), 0120000u);
  EXPECT_EQ(index_mode(0160000), 0160000u);
}

TEST_F(Checkout, RefusesToWriteThroughALinkAndReportsBadLinkTargets) {
  fs::path src = tmp / "src";
  fs::create_directories(src / "d");
  git_ok(src, {"init", "-q", "-b", "main"});
  rux::test::write_file(src / "d" / "file", "payload\n");
  git_ok(src, {"add", "-A"});
  git_ok(src, {"commit", "-q", "-m", "one"});
  fs::path dest = tmp / "dest";
  Repository repo = clone_without_checkout(src, dest);
  ObjectId tree = repo.objects().read_commit(repo.refs().resolve("HEAD")).tree;

  // A folder name that is a link on disk is never followed.
  fs::create_directories(tmp / "outside");
  fs::path target = tmp / "target";
  fs::create_directories(target);
  fs::create_directory_symlink(tmp / "outside", target / "d");
  // The tree holds d/file, while target/d leads to the outside folder; writing through it would
  // put the file there.
  EXPECT_THROW(checkout_tree_recursive(repo, tree, target), rux::IoError);
  EXPECT_TRUE(fs::is_empty(tmp / "outside"));

  // A link whose target is not UTF-8 fails the checkout with its path.
  std::string bad = git_ok(src, {"hash-object", "-w", "--stdin"}, "bad\xff");
  git_ok(src, {"update-index", "--add", "--cacheinfo", "120000," + bad + ",bad-link"});
  git_ok(src, {"commit", "-q", "-m", "bad link"});
  // A fresh clone is needed, as the first one was made before the bad link was committed.
  fs::path dest2 = tmp / "dest2";
  Repository repo2 = clone_without_checkout(src, dest2);
  try {
    checkout_commit(repo2, repo2.refs().resolve("HEAD"));
    ADD_FAILURE() << "accepted";
  } catch (const GitError& e) {
    // Only the start is compared; the detail after the last colon is left open.
    std::string expected = "Invalid UTF-8 in symlink target for " + (dest2 / "bad-link").string() + ": ";
    EXPECT_EQ(std::string(e.what()).substr(0, expected.size()), expected) << e.what();
  }

  // A held index lock is reported, and the index is left as it was.
  rux::test::write_file(dest / ".git/index.lock", "");
  try {
    populate_index_from_tree(repo, tree);
    ADD_FAILURE() << "accepted";
  } catch (const GitError& e) {
    EXPECT_EQ(std::string(e.what()), "Unable to create '" + (dest / ".git/index.lock").string() + "': File exists.");
  }
  // The clone was made without a checkout and so had no index; the refused call must not have
  // created one.
  EXPECT_FALSE(fs::exists(dest / ".git/index"));
}

TEST_F(Checkout, EmptyTreeGivesAnEmptyIndex) {
  fs::path src = tmp / "src";
  fs::create_directories(src);
  git_ok(src, {"init", "-q", "-b", "main"});
  git_ok(src, {"commit", "-q", "--allow-empty", "-m", "nothing"});
  fs::path dest = tmp / "dest";
  Repository repo = clone_without_checkout(src, dest);
  checkout_commit(repo, repo.refs().resolve("HEAD"));
  EXPECT_EQ(rux::test::read_file(dest / ".git/index"), serialize_index({}));
  EXPECT_EQ(git_ok(dest, {"status", "--porcelain"}), "");
}

// The two links separate dropping line feeds from trimming white space in general: both line feeds
// go, while the spaces and the tab stay part of the target.
TEST_F(Checkout, LinkTargetsLoseTheirTrailingLineFeedsOnly) {
  fs::path src = tmp / "src";
  fs::create_directories(src);
  git_ok(src, {"init", "-q", "-b", "main"});
  git_ok(src, {"update-index", "--add", "--cacheinfo", "120000," + blob(src, "target\n\n") + ",link-lf"});
  git_ok(src, {"update-index", "--add", "--cacheinfo", "120000," + blob(src, " target \t") + ",link-space"});
  git_ok(src, {"commit", "-q", "-m", "links"});
  fs::path dest = tmp / "dest";
  Repository repo = clone_without_checkout(src, dest);
  checkout_commit(repo, repo.refs().resolve("HEAD"));
  EXPECT_EQ(fs::read_symlink(dest / "link-lf"), "target");
  EXPECT_EQ(fs::read_symlink(dest / "link-space"), " target \t");
}
