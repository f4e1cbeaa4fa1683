/*
 * Exercises the unpacking functions end to end: each test builds an archive in a fresh temporary
 * folder, hands it to decompress_archive, decompress_tar_xz or
 * extract_zst_archive_with_buffer_size, then checks the files on disk, the error text and the
 * captured log lines. Ordinary archives come from tar, zip, gzip, xz and zstd run as child
 * processes; odd or damaged ones come from short Python scripts or from bytes changed afterwards.
 * Cases that differ only in data are tables fed to parameterised tests. A LogCapture has to exist
 * before the unpacking whose lines it is asked about, and failure_of turns an expected exception
 * into a value to inspect. The outcomes on disk matter as much as the errors: several tests look
 * beside the destination to see that nothing landed there.
 */
#include "lib/archives/archive.hpp"

#include <lzma.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::TempDir;

/// Runs a Python snippet with `out` (the archive to write) and `src` (a folder)
/// as sys.argv[1] and sys.argv[2].
void python(const std::string& code, const fs::path& out, const fs::path& src = {}) {
  // With -c, Python puts its own "-c" in sys.argv[0], so the two paths land in argv[1] and
  // argv[2]; without a src the second is an empty string. The ASSERT below returns from this
  // helper only, so after a failed script the calling test is marked as failed but runs on.
  auto result = test::run_process({"python3", "-c", code, out.string(), src.string()});
  ASSERT_EQ(result.status, 0) << result.err;
}

// Passing the command as an argument list means no shell splits it, so paths need no quoting
// unless a caller starts sh itself. As in python(), a failed command ends only this helper and not
// the test that called it.
void run(const std::vector<std::string>& argv, const std::optional<fs::path>& cwd = std::nullopt) {
  auto result = test::run_process(argv, {}, cwd);
  ASSERT_EQ(result.status, 0) << argv[0] << ": " << result.err;
}

// Uses lstat, so for a symbolic link it gives the link's own mode and not that of its target. The
// mask 07777 keeps the set-user-ID, set-group-ID and sticky bits next to the nine permission bits,
// which lets a comparison with 0755 also prove that no special bit is left. If lstat fails, the
// failure is recorded and the zeroed struct makes the result 0.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// A folder "tree" with top/hello.txt and an executable top/run.sh.
fs::path make_tree(const TempDir& dir) {
  // The returned folder is the parent of "top", so archives made from it hold names that start
  // with "top/". The mode of run.sh is set outright because the one it gets on creation depends on
  // the umask, and later tests compare it with exactly 0755.
  fs::path src = dir / "src";
  test::write_file(src / "top" / "hello.txt", "hello\n");
  test::write_file(src / "top" / "run.sh", "#!/bin/sh\necho hi\n");
  fs::permissions(src / "top" / "run.sh", fs::perms(0755));
  return src;
}

// Builds an archive of the tree in the format a name implies (case ignored).
void build_archive(const fs::path& src, const fs::path& out) {
  // The content follows the name with case ignored, so a.TAR.GZ really is a gzip-compressed tar. A
  // refusal of that name therefore comes from its spelling and not from unreadable content. Names
  // that match no branch, such as a.bz2 or noextension, get a plain tar.
  std::string name = out.filename().string();
  std::string lower;
  for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The size test has to come first: for a name shorter than the suffix the subtraction would wrap
  // round and substr would throw. For "a.tar.gz" and ".tar.gz" the sizes are 8 and 7, so the tail
  // starts at 1 and matches.
  auto ends = [&](const std::string& s) { return lower.size() >= s.size() && lower.substr(lower.size() - s.size()) == s; };
  if (ends(".zip")) {
    // The command runs inside src so that stored names begin with "top/", which the tar branches
    // reach with -C. As the working folder changes, a relative out would be taken from src and not
    // from the caller's folder.
    run({"zip", "-q", "-r", out.string(), "top"}, src);
  } else if (ends(".tar.gz") || ends(".tgz")) {
    run({"tar", "-czf", out.string(), "-C", src.string(), "top"});
  } else if (ends(".tar.xz")) {
    run({"tar", "-cJf", out.string(), "-C", src.string(), "top"});
  } else {
    run({"tar", "-cf", out.string(), "-C", src.string(), "top"});
  }
}

struct FormatCase {
  std::string file_name;
  bool supported;
};

// GoogleTest finds this overload through the namespace of the parameter type and uses it in
// failure messages and test listings; without it a struct is shown as raw bytes. The other case
// structs below have one for the same reason.
void PrintTo(const FormatCase& c, std::ostream* os) { *os << c.file_name; }

class ArchiveFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ArchiveFormatTest, ChoosesFormatByExactExtension) {
  const auto& param = GetParam();
  TempDir dir;
  auto src = make_tree(dir);
  fs::path archive = dir / param.file_name;
  build_archive(src, archive);
  // Neither "out" nor "nested" exists yet, so a passing case also shows that the unpacking creates
  // its destination together with the parents.
  fs::path dest = dir / "out" / "nested";

  LogCapture logs;
  if (param.supported) {
    decompress_archive(archive.string(), dest.string());
    EXPECT_EQ(test::read_file(dest / "top" / "hello.txt"), "hello\n");
    EXPECT_TRUE(logs.contains("Decompression completed successfully.", log::Level::Info));
  } else {
    try {
      decompress_archive(archive.string(), dest.string());
      // FAIL returns from the test body and throws nothing, so the handler below never sees it;
      // the log and folder checks after the handler are then skipped.
      FAIL() << "expected UnsupportedFormat";
    } catch (const DecompressionError& e) {
      EXPECT_EQ(e.kind(), DecompressionError::Kind::UnsupportedFormat);
      EXPECT_STREQ(e.what(), "Unsupported archive format");
      EXPECT_EQ(e.debug_form(), "UnsupportedFormat");
    }
    EXPECT_TRUE(logs.contains("Unsupported archive format.", log::Level::Error));
    // The destination is expected to exist even though the format was refused, while nothing from
    // the archive may be in it. A change that picks the format before it creates the folder would
    // break this expectation.
    EXPECT_TRUE(fs::is_directory(dest));
    EXPECT_FALSE(fs::exists(dest / "top"));
  }
}

// The table fixes the rule for names: .zip and .tar count in lower or upper case, while the
// compressed tar endings count in lower case only, so a.tar.GZ and a.TGZ are refused. A bare
// compression ending such as plain.gz is refused as well, and so is ".zip", a name with nothing
// before the dot.
INSTANTIATE_TEST_SUITE_P(
    Extensions, ArchiveFormatTest,
    ::testing::Values(FormatCase{"a.zip", true}, FormatCase{"a.ZIP", true}, FormatCase{"a.tar", true},
                      FormatCase{"a.TAR", true}, FormatCase{"a.tgz", true}, FormatCase{"a.tar.gz", true},
                      FormatCase{"a.tar.xz", true}, FormatCase{"a.TGZ", false}, FormatCase{"a.GZ", false},
                      FormatCase{"a.TAR.GZ", false}, FormatCase{"a.tar.GZ", false}, FormatCase{"plain.gz", false},
                      FormatCase{"plain.xz", false}, FormatCase{"a.tar.XZ", false}, FormatCase{"a.bz2", false},
                      FormatCase{"a.zst", false}, FormatCase{"noextension", false}, FormatCase{".zip", false}),
    [](const auto& test_info) {
      std::string name;
      // GoogleTest accepts only letters, digits and underscores in a parameter's name, and names
      // must be unique within the suite. "a.tar.gz" becomes "a_tar_gz"; keeping the case is what
      // holds a.zip and a.ZIP apart.
      for (char c : test_info.param.file_name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// A tool archive brings no file of rux's own, in any format: an entry named
// like a mark, the git folder of a clone under way, the key of the marks, an
// activation script, the registry or its lock is left out,
// named in a warning, and the rest is unpacked.
TEST(Archives, EntriesNamedLikeRuxsOwnFilesAreLeftOut) {
  // Each pair is an entry's path and the reason the log must give for leaving it out; the reason
  // is compared as the tail of the warning text. The paths vary in depth and folder, so a check
  // that looked only at the top level of the archive would fail here.
  const std::vector<std::pair<std::string, std::string>> own = {
      {"top/.rux-made", "it would mark something as made by rux"},
      {"top/sub/.rux-made", "it would mark something as made by rux"},
      {"top/.git/rux-made", "it would mark something as made by rux"},
      {"top/.git/rux-clone-77-x/held", "it would mark something as made by rux"},
      {"top/.git.rux-clone-78-y/HEAD", "it would mark something as made by rux"},
      {"top/mark-key", "it would replace the key of rux's marks"},
      {"top/rux/mark-key", "it would replace the key of rux's marks"},
      {"top/activate_tarvik_v5.4.sh", "it would replace an activation script"},
      {"top/rux_tarvik.json", "it would replace the registry"},
      {"top/rux_tarvik.json.lock", "it would replace the registry"},
  };
  for (const std::string name : {"tool.zip", "tool.tar.gz", "tool.tar.xz", "tool.tar"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    const fs::path src = make_tree(dir);
    // These two are the counterexamples: an ordinary file in a .git folder, and the name rux-made
    // outside one. Both have to be unpacked, which shows that the rule for rux-made depends on the
    // folder around it and does not drop .git as a whole.
    test::write_file(src / "top/.git/config", "[core]\n");
    test::write_file(src / "top/docs/rux-made", "a name of its own outside a .git folder");
    for (const auto& [path, why] : own) test::write_file(src / path, "from the archive");
    build_archive(src, dir / name);
    LogCapture logs;
    decompress_archive((dir / name).string(), (dir / "out").string());
    EXPECT_EQ(test::read_file(dir / "out/top/hello.txt"), "hello\n");
    EXPECT_TRUE(fs::exists(dir / "out/top/.git/config"));
    EXPECT_TRUE(fs::exists(dir / "out/top/docs/rux-made"));
    for (const auto& [path, why] : own) {
      // symlink_status looks at the name itself, so even a dangling link left under it would count
      // as existing; a plain exists(path) follows the link and would report nothing there.
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "out" / path))) << path;
      EXPECT_TRUE(logs.contains("Skipping archive entry \"" + path + "\": " + why, log::Level::Warn)) << path;
    }
  }
}

TEST(Zip, UnpacksFoldersAndFilesAndKeepsEveryNameInside) {
  TempDir dir;
  fs::path archive = dir / "t.zip";
  // The upper 16 bits of external_attr carry a Unix mode: 0o100755 is a regular executable file
  // and 0o120777 a symbolic link, whose data is the link's target. The raw string hands the two
  // backslashes on to Python, which stores the name with a single one, win\path.txt.
  python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    z.writestr('folder/', '')
    z.writestr('folder/inner.txt', 'inner')
    z.writestr('../evil.txt', 'evil')
    z.writestr('a/../../evil2.txt', 'evil')
    z.writestr('/abs/x.txt', 'abs')
    z.writestr('a/../b.txt', 'b')
    z.writestr('win\\path.txt', 'win')
    z.writestr('C:/drive.txt', 'drive')
    exe = zipfile.ZipInfo('tool.sh'); exe.external_attr = 0o100755 << 16
    z.writestr(exe, '#!/bin/sh\n')
    link = zipfile.ZipInfo('link'); link.external_attr = 0o120777 << 16
    z.writestr(link, 'folder/inner.txt')
)",
         archive);
  fs::path dest = dir / "dest";
  decompress_archive(archive.string(), dest.string());

  // How the names map: a leading slash or a drive prefix is dropped, a backslash separates
  // folders, and ".." is worked out as long as it stays inside, so a/../b.txt gives b.txt. In
  // a/../../evil2.txt the depth goes 1, 0, -1, which climbs out of the destination, so the entry
  // is left out and the rest is still unpacked.
  EXPECT_TRUE(fs::is_directory(dest / "folder"));
  EXPECT_EQ(test::read_file(dest / "folder" / "inner.txt"), "inner");
  EXPECT_EQ(test::read_file(dest / "abs" / "x.txt"), "abs");
  EXPECT_EQ(test::read_file(dest / "b.txt"), "b");
  EXPECT_EQ(test::read_file(dest / "win" / "path.txt"), "win");
  EXPECT_EQ(test::read_file(dest / "drive.txt"), "drive");
  EXPECT_FALSE(fs::exists(dir / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir / "evil2.txt"));
  EXPECT_FALSE(fs::exists(dest / "evil.txt"));
  // No permission bits from a zip: the executable is an ordinary file.
  EXPECT_EQ(mode_of(dest / "tool.sh") & 0111, 0u);
  // A symbolic-link entry becomes a regular file holding the link's text.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest / "link")));
  EXPECT_EQ(test::read_file(dest / "link"), "folder/inner.txt");
}

// The files of a zip are written on a thread of their own while the next
// entries are read: what the entries do on disk still happens in their
// order, across entries far larger than what is held for writing at once.
TEST(Zip, EntriesTakeEffectInTheirOrderWhateverTheirSize) {
  TempDir dir;
  fs::path archive = dir / "order.zip";
  // Two names are met twice with different effects: dup is written as 3 MiB of random bytes and at
  // the end as "second", and x is first a file and then a folder with a file in it. If a slow
  // early write finished after a later one, dup would hold the wrong bytes or x/inner could not be
  // made. The fixed seed gives the same archive on each run, and the filter silences Python's
  // warning about the duplicate name.
  python(R"(
import random, sys, warnings, zipfile
warnings.simplefilter('ignore')
rng = random.Random(7)
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:
    z.writestr('dup', rng.randbytes(3 << 20))
    z.writestr('x', 'a file first')
    for i in range(200):
        z.writestr('many/%03d' % i, ('%03d' % i) * (i * 97))
    z.writestr('big', b''.join(bytes([i % 251]) * 4096 for i in range(1024)))
    z.writestr('x/', '')
    z.writestr('x/inner', 'inner')
    z.writestr('dup', 'second')
)",
         archive);
  fs::path dest = dir / "dest";
  decompress_archive(archive.string(), dest.string());

  EXPECT_EQ(test::read_file(dest / "dup"), "second");
  EXPECT_EQ(test::read_file(dest / "x" / "inner"), "inner");
  // Rebuilds what the script stored: entry i holds its three-digit number i * 97 times, so 000 is
  // an empty file and 199 has 19303 copies, or 57909 bytes. Since each file repeats its own name,
  // contents swapped between neighbours are noticed.
  for (int i = 0; i < 200; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, "%03d", i);
    std::string stem = number;
    std::string expected;
    for (int k = 0; k < i * 97; ++k) expected += stem;
    ASSERT_EQ(test::read_file(dest / "many" / stem), expected) << stem;
  }
  std::string big = test::read_file(dest / "big");
  ASSERT_EQ(big.size(), 4096u * 1024u);
  // Block n of 4096 bytes is filled with n % 251, so block 250 holds 250 and block 251 starts
  // again at 0. 251 is prime and shares no factor with power-of-two buffer sizes, so a repeated or
  // misplaced buffer breaks the sequence. Comparing the first and last byte of each block shows
  // data shifted by a few bytes.
  for (std::size_t at = 0; at < big.size(); at += 4096) {
    ASSERT_EQ(static_cast<unsigned char>(big[at]), (at / 4096) % 251) << at;
    ASSERT_EQ(big[at], big[at + 4095]) << at;
  }
}

TEST(Zip, MissingArchiveIsNotFound) {
  TempDir dir;
  LogCapture logs;
  try {
    decompress_archive((dir / "missing.zip").string(), (dir / "dest").string());
    FAIL() << "expected an error";
  } catch (const DecompressionError& e) {
    EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
    EXPECT_STREQ(e.what(), "IO error: Archive file not found");
    EXPECT_EQ(e.debug_form(), "Io(\"Archive file not found\")");
    // This must be an ASSERT because the next line dereferences the result, which is empty for
    // errors that do not come from I/O.
    ASSERT_TRUE(e.io_error());
    EXPECT_EQ(e.io_error()->code(), std::errc::no_such_file_or_directory);
  }
  // Comparing the whole list fixes the order of the two lines and also shows that no third error
  // was logged.
  EXPECT_EQ(logs.messages(log::Level::Error),
            (std::vector<std::string>{"File does not exist.", "I/O error: Archive file not found"}));
}

TEST(Zip, DamagedOrEncryptedArchiveIsAZipError) {
  TempDir dir;
  fs::path garbage = dir / "garbage.zip";
  // The first archive has no zip structure at all, while the second is well formed but its entries
  // need a password that decompress_archive is never given. Both have to end in the same kind of
  // error.
  test::write_file(garbage, std::string(4096, 'x'));

  auto src = make_tree(dir);
  fs::path encrypted = dir / "enc.zip";
  run({"zip", "-q", "-P", "secret", "-r", encrypted.string(), "top"}, src);

  for (const auto& archive : {garbage, encrypted}) {
    LogCapture logs;
    try {
      decompress_archive(archive.string(), (dir / "dest").string());
      FAIL() << "expected a zip error for " << archive;
    } catch (const DecompressionError& e) {
      EXPECT_EQ(e.kind(), DecompressionError::Kind::Zip) << e.what();
      // rfind with position 0 can match only at the very start, so this is a test for a prefix.
      // Note the two spellings: the exception says "Zip error: " and the log line "ZIP error: ".
      EXPECT_EQ(std::string(e.what()).rfind("Zip error: ", 0), 0u) << e.what();
    }
    auto errors = logs.messages(log::Level::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("ZIP error: ", 0), 0u) << errors[0];
  }
}

TEST(Tar, KeepsTimesAndPermissionsWithoutSpecialBitsAndSkipsDotDot) {
  TempDir dir;
  fs::path archive = dir / "t.tar";
  // Two names climb out: ../escape.txt at once, and sub/../../escape2.txt after one step down. The
  // others stay inside once the leading slash or the "./" is dropped. The fixed mtime and modes
  // give the later checks known values to compare with.
  python(R"(
import io, sys, tarfile
def add(t, name, data=b'x', mode=0o644, mtime=1500000000):
    info = tarfile.TarInfo(name); info.size = len(data); info.mode = mode; info.mtime = mtime
    t.addfile(info, io.BytesIO(data))
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:
    add(t, 'bin/tool', b'#!/bin/sh\n', 0o755)
    add(t, 'bin/suid', b'x', 0o4755)
    add(t, '../escape.txt')
    add(t, 'sub/../../escape2.txt')
    add(t, '/abs/inside.txt', b'abs')
    add(t, './dot/file.txt', b'dot')
)",
         archive);
  fs::path dest = dir / "dest";
  decompress_archive(archive.string(), dest.string());

  EXPECT_EQ(mode_of(dest / "bin" / "tool"), 0755u);
  // The entry was stored as 04755. mode_of keeps the special bits, so equality with 0755 shows
  // that set-user-ID was removed while the ordinary permissions stayed.
  EXPECT_EQ(mode_of(dest / "bin" / "suid"), 0755u);
  struct stat st {};
  ASSERT_EQ(::stat((dest / "bin" / "tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, 1500000000);
  EXPECT_EQ(test::read_file(dest / "abs" / "inside.txt"), "abs");
  EXPECT_EQ(test::read_file(dest / "dot" / "file.txt"), "dot");
  EXPECT_FALSE(fs::exists(dir / "escape.txt"));
  EXPECT_FALSE(fs::exists(dir / "escape2.txt"));
  EXPECT_FALSE(fs::exists(dest / "escape2.txt"));
}

TEST(Tar, RestoresLinksAndOverwritesExistingFiles) {
  TempDir dir;
  fs::path archive = dir / "t.tar.gz";
  // The two link kinds name their target differently: a symbolic link's text is relative to the
  // link's own folder, hence libx.so.1, while a tar hard link gives the target's name from the
  // archive's root, hence lib/libx.so.1. The target comes first because a hard link can be made
  // only to a file that exists.
  python(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w:gz') as t:
    info = tarfile.TarInfo('lib/libx.so.1'); info.size = 3; t.addfile(info, io.BytesIO(b'elf'))
    info = tarfile.TarInfo('lib/libx.so'); info.type = tarfile.SYMTYPE; info.linkname = 'libx.so.1'; t.addfile(info)
    info = tarfile.TarInfo('lib/hard'); info.type = tarfile.LNKTYPE; info.linkname = 'lib/libx.so.1'; t.addfile(info)
)",
         archive);
  fs::path dest = dir / "dest";
  // The old text is longer than the new three bytes, so writing over it without cutting the file
  // would leave its tail behind and the comparison with "elf" would fail.
  test::write_file(dest / "lib" / "libx.so.1", "old contents that are longer");
  decompress_archive(archive.string(), dest.string());

  EXPECT_EQ(test::read_file(dest / "lib" / "libx.so.1"), "elf");
  EXPECT_EQ(fs::read_symlink(dest / "lib" / "libx.so"), "libx.so.1");
  EXPECT_TRUE(fs::equivalent(dest / "lib" / "hard", dest / "lib" / "libx.so.1"));
}

TEST(Tar, DestinationBelowASymbolicLinkWorks) {
  TempDir dir;
  auto src = make_tree(dir);
  fs::path archive = dir / "t.tar";
  build_archive(src, archive);
  fs::create_directories(dir / "real");
  // The link lies above the destination and is the caller's own choice, so it is followed. Links
  // met below the destination, on the way to an entry, are treated differently, as the
  // HostileTarTest cases show.
  fs::create_directory_symlink(dir / "real", dir / "via-link");
  decompress_archive(archive.string(), (dir / "via-link" / "dest").string());
  EXPECT_EQ(test::read_file(dir / "real" / "dest" / "top" / "hello.txt"), "hello\n");
}

TEST(Tar, RelativePathsAreTheCallersAndItsWorkingFolderStays) {
  TempDir dir;
  auto src = make_tree(dir);
  build_archive(src, dir / "t.tar.gz");
  // The working folder belongs to the whole process, so it has to be put back on the normal path
  // and when an exception leaves the call; otherwise later tests would run inside a temporary
  // folder that is gone. The check before the second restore is an EXPECT because an ASSERT would
  // return early and skip it.
  fs::path before = fs::current_path();
  fs::current_path(dir.path());
  try {
    decompress_archive("t.tar.gz", "out/nested");
  } catch (...) {
    fs::current_path(before);
    throw;
  }
  EXPECT_EQ(fs::current_path(), dir.path());
  fs::current_path(before);
  EXPECT_EQ(test::read_file(dir / "out" / "nested" / "top" / "hello.txt"), "hello\n");
  EXPECT_EQ(mode_of(dir / "out" / "nested" / "top" / "run.sh"), 0755u);
}

/// A tree of files large enough to fill many small xz blocks.
fs::path make_large_tree(const TempDir& dir) {
  // Each of the twelve files holds 40000 numbers of up to seven digits, a few hundred kilobytes,
  // spread over the folders d0 to d2. That is several times the 64 KiB block size used below. The
  // mode 0750 differs from what a common umask would produce, so finding it later means it was
  // restored.
  fs::path src = dir / "large";
  for (int i = 0; i < 12; ++i) {
    std::string data;
    for (int j = 0; j < 40000; ++j) data += std::to_string(i * 7919 + j * 31) + (j % 5 == 0 ? "\n" : " ");
    test::write_file(src / "top" / ("d" + std::to_string(i % 3)) / ("f" + std::to_string(i) + ".txt"), data);
  }
  test::write_file(src / "top" / "run.sh", "#!/bin/sh\n");
  fs::permissions(src / "top" / "run.sh", fs::perms(0750));
  return src;
}

TEST(TarXz, MultiBlockStreamUnpacksLikeASingleBlockOne) {
  TempDir dir;
  auto src = make_large_tree(dir);
  run({"tar", "-cf", (dir / "t.tar").string(), "-C", src.string(), "top"});
  // The paths are passed as $0 and $1, so the shell never parses them as part of its script. One
  // thread writes a single block. The second command cuts the data into 64 KiB blocks and, being
  // multi-threaded, records their sizes in the block headers, which a threaded decoder needs to
  // work on several blocks at once.
  run({"sh", "-c", "xz -T1 -c < \"$0\" > \"$1\"", (dir / "t.tar").string(), (dir / "single.tar.xz").string()});
  run({"sh", "-c", "xz -T2 --block-size=64KiB -c < \"$0\" > \"$1\"", (dir / "t.tar").string(),
       (dir / "multi.tar.xz").string()});

  for (const char* name : {"single.tar.xz", "multi.tar.xz"}) {
    fs::path dest = dir / (std::string(name) + ".out");
    LogCapture logs;
    decompress_archive((dir / name).string(), dest.string());
    bool threaded = false;
    for (const auto& line : logs.messages(log::Level::Debug)) {
      threaded = threaded || line.rfind("Decoding the xz stream on ", 0) == 0;
    }
    // Threads are expected only when the stream has several sized blocks and the machine offers
    // more than one processor. On a single processor both archives must take the plain decoder, so
    // the expectation is computed and not fixed to true.
    EXPECT_EQ(threaded, std::string(name) == "multi.tar.xz" && lzma_cputhreads() > 1) << name;
    // diff -r compares names and contents but not permissions, which is why the mode of run.sh is
    // checked separately.
    auto diff = test::run_process({"diff", "-r", src.string(), dest.string()});
    EXPECT_EQ(diff.status, 0) << name << ": " << diff.out;
    EXPECT_EQ(mode_of(dest / "top" / "run.sh"), 0750u) << name;
  }

  // A damaged block fails with the decoder's text, whichever decoder ran.
  std::string bytes = test::read_file(dir / "multi.tar.xz");
  // An exclusive or with a nonzero value always changes the byte, whatever it was, so the archive
  // is sure to differ from the good one.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  test::write_file(dir / "damaged.tar.xz", bytes);
  try {
    decompress_archive((dir / "damaged.tar.xz").string(), (dir / "damaged").string());
    FAIL() << "a damaged xz block was unpacked";
  } catch (const DecompressionError& e) {
    EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
    EXPECT_STREQ(e.what(), "IO error: Lzma library error: Corrupted input data");
  }
}

struct HostileCase {
  std::string name;
  std::string entries;  ///< Python statements adding entries to the tarfile `t`
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileTarTest : public ::testing::TestWithParam<HostileCase> {};

// Nothing lands outside the destination, and a refused entry fails the unpacking.
TEST_P(HostileTarTest, WritesNothingOutsideTheDestination) {
  TempDir dir;
  fs::path outside = dir / "outside";
  test::write_file(outside / "secret", "secret");
  fs::path archive = dir / "hostile.tar";
  // The script ends with an open "with" block and the case's entries become its body, so every
  // statement needs four leading spaces and a line break. The helper functions use t before it is
  // assigned in the text; that works because Python looks the name up when they are called.
  python(R"(
import io, os, sys, tarfile
outside = sys.argv[2]
def sym(name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.SYMTYPE; i.linkname = target; t.addfile(i)
def hard(name, target):
    i = tarfile.TarInfo(name); i.type = tarfile.LNKTYPE; i.linkname = target; t.addfile(i)
def file(name, data=b'pwned'):
    i = tarfile.TarInfo(name); i.size = len(data); t.addfile(i, io.BytesIO(data))
with tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT) as t:
)" + GetParam().entries,
         archive, outside);

  fs::path dest = dir / "dest";
  LogCapture logs;
  try {
    decompress_archive(archive.string(), dest.string());
    // ADD_FAILURE records the failure and goes on, unlike FAIL, so the checks of the outside
    // folder still run and show what was changed there.
    ADD_FAILURE() << "a refused entry must fail the unpacking";
  } catch (const DecompressionError& e) {
    EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
  }
  EXPECT_EQ(test::read_file(outside / "secret"), "secret");
  // An unchanged text is not enough: a hard link left inside the destination would share the file
  // with "secret", and a later write to it would change both. A count of 1 means no second name
  // exists.
  EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
  ASSERT_EQ(logs.messages(log::Level::Error).size(), 1u);
  EXPECT_EQ(logs.messages(log::Level::Error)[0].rfind("I/O error: ", 0), 0u);
}

// The cases combine a link with a later entry that would write through it. With up pointing to
// "..", the name up/outside/planted leads from dest to its parent and into the real outside
// folder. In HardLinkAbsolute a link made to the real secret would let the following file('h')
// overwrite it, since both names would share one file.
INSTANTIATE_TEST_SUITE_P(
    Archives, HostileTarTest,
    ::testing::Values(
        HostileCase{"SymlinkThenEntryThroughIt", "    sym('s', outside)\n    file('s/planted')\n"},
        HostileCase{"SymlinkThenOverwriteThroughIt", "    sym('s', outside)\n    file('s/secret')\n"},
        HostileCase{"RelativeSymlinkThenEntry", "    sym('up', '..')\n    file('up/outside/planted')\n"},
        HostileCase{"NestedSymlinkFolder", "    file('a/keep')\n    sym('a/b', outside)\n    file('a/b/planted')\n"},
        HostileCase{"HardLinkWithDotDot", "    hard('h', '../outside/secret')\n"},
        HostileCase{"HardLinkAbsolute", "    hard('h', os.path.join(outside, 'secret'))\n    file('h')\n"},
        HostileCase{"HardLinkThroughSymlink", "    sym('s', outside)\n    hard('h', 's/secret')\n    file('h')\n"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(Tar, AbsoluteHardLinkTargetStaysInsideTheDestination) {
  // An absolute hard-link target is read relative to the destination, like
  // an absolute entry name: it can only name something unpacked there.
  TempDir dir;
  fs::path archive = dir / "t.tar";
  python(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    i = tarfile.TarInfo('data/file'); i.size = 2; t.addfile(i, io.BytesIO(b'ok'))
    i = tarfile.TarInfo('copy'); i.type = tarfile.LNKTYPE; i.linkname = '/data/file'; t.addfile(i)
)",
         archive);
  fs::path dest = dir / "dest";
  decompress_archive(archive.string(), dest.string());
  // With its leading slash dropped, /data/file means dest/data/file, which the entry before it
  // created. Equivalence compares the file's identity and not its text, so a mere copy would not
  // pass.
  EXPECT_TRUE(fs::equivalent(dest / "copy", dest / "data" / "file"));
}

TEST(Tar, ConflictWithExistingTreeIsAnErrorNotASuccess) {
  TempDir dir;
  fs::path archive = dir / "t.tar";
  python(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    i = tarfile.TarInfo('first'); i.size = 1; t.addfile(i, io.BytesIO(b'1'))
    i = tarfile.TarInfo('busy'); i.size = 1; t.addfile(i, io.BytesIO(b'2'))
    i = tarfile.TarInfo('last'); i.size = 1; t.addfile(i, io.BytesIO(b'3'))
)",
         archive);
  fs::path dest = dir / "dest";
  // A non-empty folder stands where the archive holds a file.
  test::write_file(dest / "busy" / "keep", "keep");
  LogCapture logs;
  try {
    decompress_archive(archive.string(), dest.string());
    FAIL() << "a partly unpacked archive must not be reported as success";
  } catch (const DecompressionError& e) {
    EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
  }
  // Neither the success line nor a line calling the work already done may appear. The kept file
  // below shows that the folder in the way was not emptied to make room.
  EXPECT_FALSE(logs.contains("Decompression completed successfully."));
  EXPECT_FALSE(logs.contains("File already exists, skipping decompression."));
  EXPECT_EQ(test::read_file(dest / "busy" / "keep"), "keep");
}

TEST(Tar, MissingOrDamagedArchiveIsAnIoError) {
  TempDir dir;
  {
    LogCapture logs;
    try {
      decompress_archive((dir / "missing.tar.gz").string(), (dir / "dest").string());
      FAIL();
    } catch (const DecompressionError& e) {
      EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
      // For a tar a missing file is reported with the system's own text, while a missing zip gives
      // "Archive file not found" and an extra log line. Both texts are compared exactly, so the
      // two paths cannot be merged without changing a test.
      EXPECT_STREQ(e.what(), "IO error: No such file or directory (os error 2)");
    }
    EXPECT_EQ(logs.messages(log::Level::Error),
              std::vector<std::string>{"I/O error: No such file or directory (os error 2)"});
  }
  for (const char* name : {"bad.tar.xz", "bad.tar.gz", "bad.tar"}) {
    fs::path bad = dir / name;
    // The same 3000 bytes, the letter Z throughout, stand in for each format. None of them begins
    // like an xz or gzip stream or makes a tar header, so each name's own reader has to turn them
    // down.
    test::write_file(bad, std::string(3000, '\x5a'));
    try {
      decompress_archive(bad.string(), (dir / "dest").string());
      FAIL() << name;
    } catch (const DecompressionError& e) {
      EXPECT_EQ(e.kind(), DecompressionError::Kind::Io) << name;
    }
  }
  // Calls the xz function directly, past the choice by file name, to show that it reports failure
  // with the same exception type.
  EXPECT_THROW(decompress_tar_xz((dir / "bad.tar.xz").string(), (dir / "dest").string()), DecompressionError);
}

TEST(Zst, UnpacksIntoAMissingDestinationWithTheGivenBuffer) {
  TempDir dir;
  auto src = make_tree(dir);
  fs::path tar = dir / "offline.tar";
  build_archive(src, tar);
  run({"zstd", "-q", tar.string(), "-o", (dir / "offline.tar.zst").string()});
  fs::path dest = dir / "new" / "dest";

  LogCapture logs;
  extract_zst_archive_with_buffer_size((dir / "offline.tar.zst").string(), dest.string(), 65536);
  EXPECT_EQ(test::read_file(dest / "top" / "hello.txt"), "hello\n");
  EXPECT_EQ(mode_of(dest / "top" / "run.sh"), 0755u);
  auto infos = logs.messages(log::Level::Info);
  // The exact count must hold before the entries are indexed, and it also means that one more info
  // line in this function breaks the test.
  ASSERT_EQ(infos.size(), 4u);
  EXPECT_EQ(infos[0], "Extracting archive: \"" + (dir / "offline.tar.zst").string() + "\" to: \"" + dest.string() +
                          "\" with buffer size: 65536");
  EXPECT_EQ(infos[1], "Setting up zstd decoder with custom buffer size...");
  EXPECT_EQ(infos[2], "Extracting tar archive...");
  EXPECT_EQ(infos[3], "Archive extracted successfully to: \"" + dest.string() + "\"");
}

TEST(Zst, DamagedOrMissingArchiveFails) {
  TempDir dir;
  test::write_file(dir / "bad.tar.zst", std::string(1000, 'q'));
  // This function reports failures as IoError, so its messages lack the "IO error: " prefix that a
  // DecompressionError puts in front of the same text.
  EXPECT_THROW(extract_zst_archive_with_buffer_size((dir / "bad.tar.zst").string(), (dir / "d").string(), 65536),
               IoError);
  try {
    extract_zst_archive_with_buffer_size((dir / "missing.tar.zst").string(), (dir / "d").string(), 65536);
    FAIL();
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
  }
}

// --- broken archives are failures -----------------------------------------------

/// The error of an unpacking that must fail.
DecompressionError failure_of(const fs::path& archive, const fs::path& dest) {
  // Has to return something even when the unpacking wrongly succeeds: it records the failure and
  // gives back an UnsupportedFormat error, whose kind and text differ from what the callers
  // expect, so their checks fail too. An exception of another type is not caught and ends the
  // calling test.
  try {
    decompress_archive(archive.string(), dest.string());
  } catch (const DecompressionError& e) {
    return e;
  }
  ADD_FAILURE() << archive.filename() << " was reported as unpacked";
  return DecompressionError::unsupported_format();
}

TEST(Zip, EntryWhoseChecksumDoesNotMatchFailsTheUnpack) {
  TempDir dir;
  fs::path archive = dir / "flipped.zip";
  // The entry is stored without compression, so its 1024 bytes appear in the file as they are and
  // index finds their start. Flipping one bit 100 bytes further on leaves names, sizes and offsets
  // intact, so the stored CRC-32 is the one thing that no longer agrees.
  python(R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED) as z:
    z.writestr('tool/data.bin', b'0123456789abcdef' * 64)
data = open(sys.argv[1], 'rb').read()
at = data.index(b'0123456789abcdef') + 100
open(sys.argv[1], 'wb').write(data[:at] + bytes([data[at] ^ 1]) + data[at + 1:])
)",
         archive);
  LogCapture logs;
  auto e = failure_of(archive, dir / "dest");
  EXPECT_EQ(e.kind(), DecompressionError::Kind::Zip);
  EXPECT_NE(std::string(e.what()).find("CRC"), std::string::npos) << e.what();
  EXPECT_FALSE(logs.contains("Decompression completed successfully."));
}

// setup runs on an empty destination before the unpacking and check runs after it, whether it
// succeeded or failed, so check can also state what a failed unpack leaves behind.
struct ZipOnDiskCase {
  std::string name;
  /// Prepares the destination (`dest`) beside the folder `outside`.
  std::function<void(const fs::path& dest, const fs::path& outside)> setup;
  std::vector<std::string> entries;  ///< names; one ending in "/" is a folder, a file holds "new"
  std::string error;                 ///< part of the failure's text; empty: the unpack succeeds
  /// What must hold afterwards in the destination.
  std::function<void(const fs::path& dest)> check;
};

void PrintTo(const ZipOnDiskCase& c, std::ostream* os) { *os << c.name; }

class ZipOnDiskTest : public ::testing::TestWithParam<ZipOnDiskCase> {};

// The mask can be read only by setting it, so it is 0 for a moment and then put back. It is shared
// by the whole process: call this only when no other thread is creating files.
mode_t current_umask() {
  mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// What a zip meets on disk: links are never followed (not even to a folder
// inside the destination), what stands where an entry goes is replaced
// rather than written through, and a link or file in the way of an entry's
// folder, or a folder with contents where a file goes, fails the unpack.
// Nothing outside the destination changes.
TEST_P(ZipOnDiskTest, LinksAreNeverFollowedAndWhatIsInTheWayIsReplacedOrFails) {
  const auto& param = GetParam();
  TempDir dir;
  fs::path outside = dir / "outside";
  test::write_file(outside / "secret", "secret");
  fs::path dest = dir / "dest";
  fs::create_directories(dest);
  param.setup(dest, outside);
  fs::path archive = dir / "t.zip";
  // Builds one writestr line for each entry. Names are placed between single quotes without
  // escaping, so a case must not use a quote or a backslash in them, and back() needs a name that
  // is not empty.
  std::string code = "import sys, zipfile\nwith zipfile.ZipFile(sys.argv[1], 'w') as z:\n";
  for (const auto& entry : param.entries) {
    code += "    z.writestr('" + entry + "', '" + (entry.back() == '/' ? "" : "new") + "')\n";
  }
  python(code, archive);

  LogCapture logs;
  if (param.error.empty()) {
    EXPECT_NO_THROW(decompress_archive(archive.string(), dest.string()));
    EXPECT_TRUE(logs.contains("Decompression completed successfully."));
  } else {
    auto e = failure_of(archive, dest);
    EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
    EXPECT_NE(std::string(e.what()).find(param.error), std::string::npos) << e.what();
    EXPECT_FALSE(logs.contains("Decompression completed successfully."));
  }
  param.check(dest);
  EXPECT_EQ(test::read_file(outside / "secret"), "secret");
  EXPECT_EQ(fs::hard_link_count(outside / "secret"), 1u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(outside)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"secret"});
}

bool is_link(const fs::path& path) { return fs::is_symlink(fs::symlink_status(path)); }

// What decides is whether the thing in the way is the entry itself or one of its parents. With s a
// link, s/planted alone fails because s would have to be followed, but "s/" followed by s/inner
// succeeds: the folder entry first replaces the link by a real folder. A plain file a behaves
// alike, failing for a/b.txt alone and giving way to "a/".
INSTANTIATE_TEST_SUITE_P(
    Trees, ZipOnDiskTest,
    ::testing::Values(
        ZipOnDiskCase{"LinkOutAsAFolder", [](auto& d, auto& o) { fs::create_directory_symlink(o, d / "s"); },
                      {"s/planted"}, "Cannot extract through symlink s/planted",
                      [](auto& d) { EXPECT_TRUE(is_link(d / "s")); }},
        ZipOnDiskCase{"LinkOutDeepDown",
                      [](auto& d, auto& o) {
                        fs::create_directories(d / "a" / "b");
                        fs::create_directory_symlink(o, d / "a" / "b" / "c");
                      },
                      {"a/keep", "a/b/c/planted"}, "Cannot extract through symlink a/b/c/planted",
                      [](auto& d) { EXPECT_EQ(test::read_file(d / "a" / "keep"), "new"); }},
        ZipOnDiskCase{"LinkToAFolderInside",
                      [](auto& d, auto&) {
                        fs::create_directory(d / "real");
                        fs::create_directory_symlink("real", d / "s");
                      },
                      {"s/planted"}, "Cannot extract through symlink",
                      [](auto& d) { EXPECT_FALSE(fs::exists(d / "real" / "planted")); }},
        ZipOnDiskCase{"LinkWhereAFileGoes", [](auto& d, auto& o) { fs::create_symlink(o / "secret", d / "f"); },
                      {"f"}, "",
                      [](auto& d) {
                        EXPECT_FALSE(is_link(d / "f"));
                        EXPECT_EQ(test::read_file(d / "f"), "new");
                      }},
        ZipOnDiskCase{"LinkWhereAFolderGoes", [](auto& d, auto& o) { fs::create_directory_symlink(o, d / "s"); },
                      {"s/", "s/inner"}, "",
                      [](auto& d) {
                        EXPECT_FALSE(is_link(d / "s"));
                        EXPECT_EQ(test::read_file(d / "s" / "inner"), "new");
                      }},
        ZipOnDiskCase{"HardLinkWhereAFileGoes",
                      [](auto& d, auto& o) { fs::create_hard_link(o / "secret", d / "f"); }, {"f"}, "",
                      [](auto& d) {
                        // The new text together with a link count of 1 shows that a fresh file
                        // took over the name. Writing into the old one would have changed the
                        // outside secret, which shares its contents.
                        EXPECT_EQ(test::read_file(d / "f"), "new");
                        EXPECT_EQ(fs::hard_link_count(d / "f"), 1u);
                      }},
        ZipOnDiskCase{"ReadOnlyFileIsReplaced",
                      [](auto& d, auto&) {
                        test::write_file(d / "f", "old");
                        fs::permissions(d / "f", fs::perms(0444));
                      },
                      {"f", "new/folder/g"}, "",
                      [](auto& d) {
                        EXPECT_EQ(test::read_file(d / "f"), "new");
                        // The new file gets the default mode and not the 0444 of the one it
                        // replaces. With a umask of 022 that is 0644, and 0755 for the folders
                        // made on the way.
                        EXPECT_EQ(mode_of(d / "f"), 0666 & ~current_umask());
                        EXPECT_EQ(mode_of(d / "new" / "folder"), 0777 & ~current_umask());
                      }},
        ZipOnDiskCase{"FileInTheWayOfAFolder", [](auto& d, auto&) { test::write_file(d / "a", "old"); },
                      {"a/b.txt"}, "Not a directory", [](auto& d) { EXPECT_EQ(test::read_file(d / "a"), "old"); }},
        ZipOnDiskCase{"FileWhereAFolderEntryGoes", [](auto& d, auto&) { test::write_file(d / "a", "old"); },
                      {"a/", "a/b.txt"}, "", [](auto& d) { EXPECT_EQ(test::read_file(d / "a" / "b.txt"), "new"); }},
        ZipOnDiskCase{"EmptyFolderWhereAFileGoes", [](auto& d, auto&) { fs::create_directory(d / "a"); }, {"a"}, "",
                      [](auto& d) { EXPECT_EQ(test::read_file(d / "a"), "new"); }},
        ZipOnDiskCase{"FolderWithContentsWhereAFileGoes",
                      [](auto& d, auto&) { test::write_file(d / "a" / "keep", "keep"); }, {"first", "a", "last"},
                      "Can't replace existing directory with non-directory",
                      [](auto& d) {
                        EXPECT_EQ(test::read_file(d / "a" / "keep"), "keep");
                        // Entries take effect up to the one that fails: what was unpacked before
                        // stays on disk, and nothing after it is written.
                        EXPECT_EQ(test::read_file(d / "first"), "new");
                        EXPECT_FALSE(fs::exists(d / "last"));
                      }},
        ZipOnDiskCase{"FoldersAcrossEntriesInAnyOrder", [](auto&, auto&) {},
                      {"a/b/1", "a/c/2", "a/b/3", "x/", "a/", "a/b/d/4", "5"}, "",
                      [](auto& d) {
                        // The entry "a/" arrives when a already has contents. A real folder in its
                        // place must be kept, since replacing it as a link or file is replaced
                        // would lose a/b/1, a/c/2 and a/b/3.
                        for (auto name : {"a/b/1", "a/c/2", "a/b/3", "a/b/d/4", "5"}) {
                          EXPECT_EQ(test::read_file(d / name), "new") << name;
                        }
                        EXPECT_TRUE(fs::is_directory(d / "x"));
                      }}),
    [](const auto& test_info) { return test_info.param.name; });

struct LimitCase {
  std::string file_name;
  std::string command;  ///< shell command building the archive from folder "top"
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.file_name; }

class WriteFailureTest : public ::testing::TestWithParam<LimitCase> {};

/// Unpacks the archive in a child process onto a 1 MiB file system mounted
/// at `dest` in a mount namespace of its own. The child's exit status: 0
/// unpacked, 1 failed naming a full disk, 2 failed otherwise, 77 no private
/// mount could be made.
int unpack_onto_small_file_system(const fs::path& archive, const fs::path& dest) {
  // The destination is made before the fork because it is the mount point. The work needs a child
  // since the new mount namespace then ends with it, and the parent never sees the small file
  // system.
  fs::create_directories(dest);
  pid_t child = ::fork();
  if (child == 0) {
    // A private mount namespace normally needs privileges, so the second attempt adds a user
    // namespace, which many systems allow to ordinary users. If both are refused, the result is 77
    // and the test is skipped. _exit is used throughout the child so that it neither runs the exit
    // handlers nor removes the temporary folder, both of which belong to the parent.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    // Makes every mount private first; on systems where mounts are shared, the tmpfs mounted next
    // could otherwise spread back to the parent's namespace.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    if (::mount("tmpfs", dest.c_str(), "tmpfs", 0, "size=1m") != 0) ::_exit(77);
    try {
      decompress_archive(archive.string(), dest.string());
    } catch (const DecompressionError& e) {
      ::_exit(std::string(e.what()).find("No space left on device") != std::string::npos ? 1 : 2);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal gives 128 plus its number, for example 139 for signal 11, which
  // cannot be mistaken for the four statuses above.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file the disk cannot take is a failed unpack in every format, not a
// truncated file reported as success.
TEST_P(WriteFailureTest, FullDiskFailsTheUnpack) {
  TempDir dir;
  // The file is 3 MiB when unpacked, three times what the target can hold, so the space runs out
  // however small the archive itself is. The archive lies outside the small file system and takes
  // nothing from it.
  std::string big(3 << 20, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 5);
  test::write_file(dir / "src" / "top" / "big.bin", big);
  fs::path archive = dir / GetParam().file_name;
  run({"sh", "-c", GetParam().command + " " + archive.string() + " top"}, dir / "src");

  int status = unpack_onto_small_file_system(archive, dir / "dest");
  if (status == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(status, 1) << (status == 0 ? "a truncated file was reported as unpacked" : "another error");
}

INSTANTIATE_TEST_SUITE_P(Formats, WriteFailureTest,
                         ::testing::Values(LimitCase{"a.tar", "tar -cf"}, LimitCase{"a.tar.gz", "tar -czf"},
                                           LimitCase{"a.tar.xz", "tar -cJf"}, LimitCase{"a.zip", "zip -q -r"}),
                         [](const auto& test_info) {
                           std::string name;
                           for (char c : test_info.param.file_name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

TEST(Tar, DamagedEntryHeaderFailsWithAClearText) {
  TempDir dir;
  fs::path archive = dir / "t.tar";
  // Each member takes a 512-byte header and its five bytes padded to 512, so the second header
  // starts at 1024. The checksum field lies 148 bytes into a header; changing one bit of a digit
  // there makes the stored sum disagree with an otherwise intact header.
  python(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.USTAR_FORMAT) as t:
    for name in ('first.txt', 'second.txt'):
        i = tarfile.TarInfo(name); i.size = 5; t.addfile(i, io.BytesIO(b'12345'))
data = bytearray(open(sys.argv[1], 'rb').read())
data[1024 + 148] ^= 0x01   # the second header's checksum
open(sys.argv[1], 'wb').write(bytes(data))
)",
         archive);
  auto e = failure_of(archive, dir / "dest");
  EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
  EXPECT_EQ(std::string(e.what()).rfind("IO error: Damaged archive entry header: ", 0), 0u) << e.what();
  EXPECT_EQ(std::string(e.what()).find("INTERNAL ERROR"), std::string::npos) << e.what();
}

// Every gzip member is read to its end and its trailer checked, also the
// part after the tar's end-of-archive marker; an archive that `gzip -t`
// calls damaged is no success with other file contents.
TEST(TarGz, EveryTrailerIsCheckedToTheEndOfTheFile) {
  TempDir dir;
  auto src = make_tree(dir);
  run({"tar", "-cf", (dir / "t.tar").string(), "-C", src.string(), "top"});
  struct Case {
    std::string name;
    std::string command;  ///< shell command turning t.tar into name
    std::string error;    ///< empty when it unpacks
  };
  // Byte offsets from the end: the CRC-32 is at -8, the length at -4.
  const std::string flip = "python3 -c \"import sys; d = bytearray(open(sys.argv[1], 'rb').read()); "
                           "d[int(sys.argv[2])] ^= 1; open(sys.argv[1], 'wb').write(bytes(d))\" ";
  // In members the tar is cut after 3000 bytes, in the middle of a 512-byte block, so the two
  // members make sense only when joined. short loses 6 of the 8 trailer bytes. After the last
  // member, the byte 037 followed by x cannot begin a gzip header and is ignored, but 037 alone at
  // the end may be the start of one and counts as cut off.
  const std::vector<Case> cases{
      {"good.tar.gz", "gzip -c t.tar > good.tar.gz", ""},
      {"members.tar.gz",
       "head -c 3000 t.tar | gzip -c > members.tar.gz && tail -c +3001 t.tar | gzip -c >> members.tar.gz", ""},
      {"padded.tar.gz", "gzip -c t.tar > padded.tar.gz && head -c 512 /dev/zero >> padded.tar.gz", ""},
      {"crc.tar.gz", "gzip -c t.tar > crc.tar.gz && " + flip + "crc.tar.gz -8",
       "IO error: Damaged gzip stream: incorrect data check"},
      {"length.tar.gz", "gzip -c t.tar > length.tar.gz && " + flip + "length.tar.gz -2",
       "IO error: Damaged gzip stream: incorrect length check"},
      {"short.tar.gz", "gzip -c t.tar | head -c -6 > short.tar.gz",
       "IO error: Damaged gzip stream: unexpected end of file"},
      {"second-crc.tar.gz",
       "gzip -c t.tar > second-crc.tar.gz && echo extra | gzip -c >> second-crc.tar.gz && " + flip +
           "second-crc.tar.gz -8",
       "IO error: Damaged gzip stream: incorrect data check"},
      // What follows the last member is ignored, as gzip and bsdtar ignore it;
      // the members before it keep their checks.
      {"garbage.tar.gz", "gzip -c t.tar > garbage.tar.gz && echo garbage >> garbage.tar.gz", ""},
      {"garbage-magic.tar.gz", "gzip -c t.tar > garbage-magic.tar.gz && printf '\\037x' >> garbage-magic.tar.gz", ""},
      {"cut-member.tar.gz", "gzip -c t.tar > cut-member.tar.gz && printf '\\037' >> cut-member.tar.gz",
       "IO error: Damaged gzip stream: unexpected end of file"},
      {"members-garbage.tar.gz",
       "head -c 3000 t.tar | gzip -c > members-garbage.tar.gz && tail -c +3001 t.tar | gzip -c >> "
       "members-garbage.tar.gz && echo garbage >> members-garbage.tar.gz",
       ""},
      {"crc-garbage.tar.gz",
       "gzip -c t.tar > crc-garbage.tar.gz && echo extra | gzip -c >> crc-garbage.tar.gz && " + flip +
           "crc-garbage.tar.gz -8 && echo garbage >> crc-garbage.tar.gz",
       "IO error: Damaged gzip stream: incorrect data check"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run({"sh", "-c", c.command}, dir.path());
    const fs::path dest = dir / ("dest-" + c.name);
    if (c.error.empty()) {
      test::LogCapture logs;
      decompress_archive((dir / c.name).string(), dest.string());
      EXPECT_EQ(test::read_file(dest / "top" / "hello.txt"), "hello\n");
      // The warning must appear exactly for the cases with "garbage" in their name. The zero
      // padding in padded.tar.gz is accepted without one.
      EXPECT_EQ(logs.contains("Ignoring the bytes after the last member of a gzip stream", log::Level::Warn),
                c.name.find("garbage") != std::string::npos);
      // gzip -t exits with 1 for an error and with 2 for a mere warning such as trailing garbage,
      // so 2 is accepted here.
      EXPECT_NE(test::run_process({"gzip", "-t", (dir / c.name).string()}).status, 1) << "gzip finds no error";
    } else {
      EXPECT_EQ(std::string(failure_of(dir / c.name, dest).what()), c.error);
      EXPECT_NE(test::run_process({"gzip", "-t", (dir / c.name).string()}).status, 0) << "gzip sees it damaged too";
    }
  }
}

/// Runs `body` on a thread of its own, which may run on one processor only
/// when `one` is set (the unpacking's threads inherit that), else on every
/// processor this one may use. A failure there names the case `trace` (a
/// trace set on the calling thread does not reach that thread).
void on_processors(bool one, const std::string& trace, const std::function<void()>& body) {
  // The processor limit belongs to a thread, so setting it on a new one leaves the test's own
  // thread as it was. The lambda holds references to trace and body, which stay valid because the
  // join comes before the return.
  std::thread thread([&] {
    SCOPED_TRACE(trace);
    if (one) {
      cpu_set_t set;
      CPU_ZERO(&set);
      ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
      int first = 0;
      while (!CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      ASSERT_EQ(::sched_setaffinity(0, sizeof set, &set), 0);
      // The decoder's choice rests on this count, so the limit is confirmed before body runs. An
      // ASSERT here leaves only the lambda; body is then not run and the failure is recorded.
      ASSERT_EQ(lzma_cputhreads(), 1u);
    }
    body();
  });
  thread.join();
}

/// Where the parts of a single-block .xz file are: the compressed data of
/// its block, the block's check and the index (read from the footer and the
/// index, as the format lays them out).
struct XzParts {
  // data_end is one past the last compressed byte, so that byte is at data_end - 1. Up to three
  // padding bytes may lie between data_end and check, which is why the two are kept apart.
  std::size_t data_start = 0;
  std::size_t data_end = 0;
  std::size_t check = 0;
  std::size_t index = 0;
};

XzParts single_block_parts(const std::string& xz) {
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(xz.at(at)); };
  // Reads a number stored seven bits to a byte, lowest first, with the top bit set while more
  // follow: 0xAC 0x02 gives 44 + 2 * 128 = 300. It moves at past what it read, so consecutive
  // calls return consecutive fields.
  auto varint = [&](std::size_t& at) {
    std::uint64_t value = 0;
    for (int shift = 0;; shift += 7) {
      std::uint8_t b = byte(at++);
      value |= std::uint64_t(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return value;
    }
  };
  // The footer is the last 12 bytes: a 4-byte CRC, then the index size as a little-endian number
  // in units of four bytes, less one. A stored 2 means an index of (2 + 1) * 4 = 12 bytes, which
  // starts 24 bytes before the end of the file.
  const std::size_t footer = xz.size() - 12;
  std::uint32_t stored = 0;
  for (int i = 0; i < 4; ++i) stored |= std::uint32_t(byte(footer + 4 + i)) << (8 * i);
  XzParts parts;
  parts.index = footer - (std::size_t(stored) + 1) * 4;
  // Skips the zero byte that marks the index. Next come the number of blocks, which must be 1 for
  // the arithmetic below to hold, and the block's size without padding.
  std::size_t at = parts.index + 1;
  EXPECT_EQ(varint(at), 1u) << "one block";
  const std::uint64_t unpadded = varint(at);
  const std::size_t check_size = 8;  // xz's default check, CRC64
  // The stream header takes 12 bytes and the first byte of the block header gives that header's
  // size: a value of 2 means (2 + 1) * 4 = 12 bytes, so the data starts at 24. The unpadded size
  // covers block header, data and check, so taking off the check leaves the end of the data. The
  // check itself is found from the index backwards, which steps over the padding.
  parts.data_start = 12 + (std::size_t(byte(12)) + 1) * 4;
  parts.data_end = 12 + unpadded - check_size;
  parts.check = parts.index - check_size;
  return parts;
}

// A single-block .tar.xz is read to the end of its file whichever decoder
// runs (one processor, or several), also past the tar's end: a damage that
// `xz -t` sees fails the unpack, whether it is in the compressed data, the
// block's check or the footer, and whether or not the decoded tar ends on a
// decoder's output block.
TEST(TarXz, EveryCheckIndexAndFooterIsReadToTheEndOfTheFile) {
  TempDir dir;
  fs::path src = dir / "src";
  std::string text;
  for (int i = 0; text.size() < 150000; ++i) text += "line " + std::to_string(i * 7919 % 100003) + "\n";
  test::write_file(src / "top" / "notes.txt", text);
  test::write_file(src / "top" / "hello.txt", "hello\n");
  const std::string kCorrupt = "IO error: Lzma library error: Corrupted input data";
  const std::string kTruncated = "IO error: Lzma library error: Truncated input data";
  struct Damage {
    std::string name;
    std::function<void(std::string&, const XzParts&)> apply;
    std::string error;  ///< the decoder's text; empty when it may tell damaged or truncated data
  };
  // Offset 2 in the index is the first byte of the recorded block size, after the marker byte and
  // the block count, so that flip makes the index contradict the block just decoded. Damage to the
  // last data byte may look like bad data or like data that ends too soon, hence its empty error
  // text.
  const std::vector<Damage> damages{
      {"none", [](std::string&, const XzParts&) {}, ""},
      {"last data byte flipped", [](std::string& x, const XzParts& p) { x[p.data_end - 1] ^= 0x01; }, ""},
      {"middle data byte flipped", [](std::string& x, const XzParts& p) { x[(p.data_start + p.data_end) / 2] ^= 0x01; },
       kCorrupt},
      {"check flipped", [](std::string& x, const XzParts& p) { x[p.check] ^= 0x01; }, kCorrupt},
      {"index flipped", [](std::string& x, const XzParts& p) { x[p.index + 2] ^= 0x01; }, kCorrupt},
      {"footer cut by one byte", [](std::string& x, const XzParts&) { x.pop_back(); }, kTruncated},
  };
  // Records of 10 KiB (tar's own), of 64 KiB, which end the decoded tar on a
  // 64 KiB boundary, and of 1 MiB, which make it exactly one output block of
  // the decoder: the tar's end then comes before the decoder has read the
  // block's check, the index and the footer, which only the read to the end
  // of the file meets.
  for (const char* blocking : {"20", "128", "2048"}) {
    const fs::path tar = dir / ("t" + std::string(blocking) + ".tar");
    run({"tar", "-b", blocking, "-cf", tar.string(), "-C", src.string(), "top"});
    if (std::string(blocking) == "2048") {
      // tar counts -b in units of 512 bytes, so 2048 means records of 1 MiB. The test data fills
      // less than one record and is padded to exactly one; if it grew past that, the case
      // described above would no longer be tested.
      ASSERT_EQ(fs::file_size(tar), 1024u * 1024u);
    }
    const fs::path good = dir / ("t" + std::string(blocking) + ".tar.xz");
    run({"sh", "-c", "xz -T1 -c < \"$0\" > \"$1\"", tar.string(), good.string()});
    const std::string original = test::read_file(good);
    const XzParts parts = single_block_parts(original);
    ASSERT_LT(parts.data_start, parts.data_end);
    ASSERT_LE(parts.data_end, parts.check);
    for (const auto& damage : damages) {
      std::string bytes = original;
      damage.apply(bytes, parts);
      const fs::path archive = dir / (std::string(blocking) + "-" + damage.name + ".tar.xz");
      test::write_file(archive, bytes);
      // Asks xz itself first, so that a damage which by chance changed nothing would stop the test
      // here and not count as a wrongly accepted archive.
      const bool damaged = test::run_process({"xz", "-t", archive.string()}).status != 0;
      ASSERT_EQ(damaged, damage.name != "none") << damage.name;
      for (bool one : {true, false}) {
        // With a single processor the second round would only repeat the first, so it is left out.
        if (!one && lzma_cputhreads() < 2) continue;
        const std::string trace =
            std::string(blocking) + " blocks a record, " + damage.name + (one ? ", one processor" : "");
        // Each combination has a destination of its own, so files left by one cannot make another
        // pass.
        const fs::path dest = dir / ("out-" + archive.stem().string() + (one ? "-1" : "-n"));
        on_processors(one, trace, [&] {
          if (!damaged) {
            decompress_archive(archive.string(), dest.string());
            EXPECT_EQ(test::read_file(dest / "top" / "notes.txt"), text);
            return;
          }
          auto e = failure_of(archive, dest);
          EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
          if (damage.error.empty()) {
            EXPECT_TRUE(e.what() == kCorrupt || e.what() == kTruncated) << e.what();
          } else {
            EXPECT_EQ(e.what(), damage.error);
          }
        });
      }
    }
  }
}

// A header warning that means the entry may be other than the archive holds
// fails the unpack.
TEST(Tar, AMalformedPaxAttributeFailsTheUnpack) {
  TempDir dir;
  fs::path archive = dir / "pax.tar";
  // The "=" is replaced by one other byte, so the record's stated length and all offsets still
  // fit, and the header checksum does not cover the record's text. The missing "=" is then the
  // only thing wrong with the attribute.
  python(R"(
import io, sys, tarfile
with tarfile.open(sys.argv[1], 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('first.txt'); i.size = 5; i.pax_headers = {'comment': 'abc'}
    t.addfile(i, io.BytesIO(b'12345'))
data = open(sys.argv[1], 'rb').read()
assert b'comment=abc' in data
open(sys.argv[1], 'wb').write(data.replace(b'comment=abc', b'commentXabc'))
)",
         archive);
  auto e = failure_of(archive, dir / "dest");
  EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
  EXPECT_EQ(std::string(e.what()), "IO error: Archive entry header: Invalid pax extended attributes");
  EXPECT_FALSE(fs::exists(dir / "dest" / "first.txt"));
}

struct NodeCase {
  std::string name;
  std::string file_name;
  std::string code;  ///< Python writing sys.argv[1]
  std::string text;  ///< what the error names
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.name; }

class SpecialNodeTest : public ::testing::TestWithParam<NodeCase> {};

TEST_P(SpecialNodeTest, DeviceFifoAndSocketEntriesAreRefused) {
  TempDir dir;
  fs::path archive = dir / GetParam().file_name;
  python(GetParam().code, archive);
  fs::path dest = dir / "dest";
  auto e = failure_of(archive, dest);
  EXPECT_EQ(e.kind(), DecompressionError::Kind::Io);
  EXPECT_NE(std::string(e.what()).find(GetParam().text), std::string::npos) << e.what();
  struct stat st {};
  // A failing lstat is the wanted result. It looks at the name without opening it, so a FIFO
  // created by mistake would be reported and could not block the test.
  EXPECT_NE(::lstat((dest / "node").c_str(), &st), 0) << "the node was created";
}

const std::string kTarNode = R"(
import sys, tarfile
with tarfile.open(sys.argv[1], 'w') as t:
    i = tarfile.TarInfo('node'); i.type = KIND; i.mode = 0o666; i.devmajor = 1; i.devminor = 1
    t.addfile(i)
)";

// kind is a Python expression, not a quoted text, and takes the place of the single KIND in the
// template; 4 is the length of that word. If the template lost it, find would return npos and
// replace would throw.
std::string tar_node(const std::string& kind) {
  std::string code = kTarNode;
  code.replace(code.find("KIND"), 4, kind);
  return code;
}

// The zip case needs create_system 3, which says the entry was made on Unix, so that the upper
// half of external_attr is read as a mode; 0o140666 is the type of a socket. The tar cases give
// the type directly.
INSTANTIATE_TEST_SUITE_P(
    Entries, SpecialNodeTest,
    ::testing::Values(NodeCase{"CharacterDevice", "c.tar", tar_node("tarfile.CHRTYPE"), "a character device"},
                      NodeCase{"BlockDevice", "b.tar", tar_node("tarfile.BLKTYPE"), "a block device"},
                      NodeCase{"Fifo", "f.tar", tar_node("tarfile.FIFOTYPE"), "a FIFO"},
                      NodeCase{"ZipSocket", "s.zip", R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], 'w') as z:
    i = zipfile.ZipInfo('node'); i.create_system = 3; i.external_attr = 0o140666 << 16
    z.writestr(i, '')
)",
                               "a socket"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(Names, Utf8EntryNamesAreUnpackedAndAnUnreadableNameFails) {
  TempDir dir;
  // Here argv[1] is a folder that receives three archives. For bad.zip the two bytes of the
  // accented letter, C3 A9, become C3 28, which is no valid UTF-8 because 28 cannot continue a
  // sequence. The length stays the same, so every offset in the zip remains right and the name
  // alone is unreadable.
  python(R"(
import io, sys, tarfile, zipfile
out = sys.argv[1]
with zipfile.ZipFile(out + '/names.zip', 'w') as z:
    z.writestr('h\u00e9llo/w\u00f6rld.txt', 'zip')
with tarfile.open(out + '/names.tar', 'w', format=tarfile.PAX_FORMAT) as t:
    i = tarfile.TarInfo('h\u00e9llo/w\u00f6rld.txt'); i.size = 3; t.addfile(i, io.BytesIO(b'tar'))
with zipfile.ZipFile(out + '/bad.zip', 'w') as z:
    z.writestr('\u00e9.txt', 'x')
data = open(out + '/bad.zip', 'rb').read().replace('\u00e9'.encode(), b'\xc3\x28')
open(out + '/bad.zip', 'wb').write(data)
)",
         dir.path());
  for (const char* name : {"names.zip", "names.tar"}) {
    fs::path dest = dir / (std::string("dest-") + name);
    decompress_archive((dir / name).string(), dest.string());
    // substr(6) of names.zip is "zip" and of names.tar is "tar", which is just what the script
    // stored in each archive.
    EXPECT_EQ(test::read_file(dest / "h\u00e9llo" / "w\u00f6rld.txt"), std::string(name).substr(6)) << name;
  }
  auto e = failure_of(dir / "bad.zip", dir / "dest-bad");
  EXPECT_EQ(e.kind(), DecompressionError::Kind::Zip);
  EXPECT_EQ(std::string(e.what()),
            "Zip error: Archive entry header: Pathname cannot be converted from UTF-8 to current locale.");
}

// A zip entry whose stored name holds a NUL is skipped: the zip reader reads
// names only up to a NUL, so the entry would be written under the cut name
// (over a file of the archive's own, a tool's program). The name may hold it
// in the local and central headers, or in the Unicode path field. The entry
// whose whole name is the cut name cannot be told from it and goes too; the
// rest of the archive is unpacked.
TEST(Zip, AnEntryWhoseStoredNameHoldsANulIsSkipped) {
  struct Case {
    std::string name;
    std::string entries;  ///< Python lines adding entries to the zip `z`; "~NUL~" starts with a NUL
    std::vector<std::string> absent;
  };
  const std::vector<Case> cases{
      {"file over a program",
       "z.writestr('bin/tool', 'real')\nz.writestr('bin/tool~NUL~.sh', 'planted')\n",
       {"bin/tool"}},
      {"folder", "z.writestr('top~NUL~/inner', 'planted')\n", {"top"}},
      {"unicode path field",
       "i = zipfile.ZipInfo('plain.txt')\n"
       "upath = b'\\x01' + struct.pack('<I', zlib.crc32(b'plain.txt')) + b'evil~NUL~.txt'\n"
       "i.extra = struct.pack('<HH', 0x7075, len(upath)) + upath\n"
       "z.writestr(i, 'planted')\n",
       {"evil", "plain.txt"}},
      // The names are read in blocks of 1 MiB: these headers stand in the
      // last part of the file, after the first block.
      {"after the first read block",
       "z.writestr('pad.bin', b'x' * (1 << 20))\nz.writestr('bin/tool', 'real')\n"
       "z.writestr('bin/tool~NUL~.sh', 'planted')\n",
       {"bin/tool"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path archive = dir / "n.zip";
    // Python cuts a name at a NUL when it writes a zip, so the names are stored with the marker
    // ~NUL~ and patched afterwards. Marker and replacement are both five bytes long, so sizes and
    // offsets stay valid, and the replacement reaches the local and the central headers alike. The
    // CRC in the Unicode path field covers the ordinary name plain.txt, so the patch does not
    // upset it.
    python(
        "import struct, sys, zipfile, zlib\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr('keep.txt', 'keep')\n" +
            [&] {
              // Gives each line of the case the four spaces it needs to belong to the "with"
              // block, so the table can hold its statements without indentation.
              std::string indented;
              std::istringstream lines(c.entries);
              for (std::string line; std::getline(lines, line);) indented += "    " + line + "\n";
              return indented;
            }() +
            "data = open(sys.argv[1], 'rb').read().replace(b'~NUL~', b'\\0NUL~')\n"
            "open(sys.argv[1], 'wb').write(data)\n",
        archive.string());
    const fs::path dest = dir / "dest";
    decompress_archive(archive.string(), dest.string());
    EXPECT_EQ(test::read_file(dest / "keep.txt"), "keep");
    for (const auto& path : c.absent) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(dest / path))) << path;
    }
    // Goes through the whole tree and not just the listed names, so a planted file is also noticed
    // when it was written under a name no case thought of.
    for (const auto& entry : fs::recursive_directory_iterator(dest)) {
      if (entry.is_regular_file()) {
        EXPECT_NE(test::read_file(entry.path()), "planted") << entry.path();
      }
    }
  }
}

struct LayerCase {
  std::string file_name;
  std::string command;  ///< shell command turning t.tar into the archive
};

void PrintTo(const LayerCase& c, std::ostream* os) { *os << c.file_name; }

class LayerTest : public ::testing::TestWithParam<LayerCase> {};

// A ".tar.gz" is decoded by exactly one gzip layer: a file that decodes into
// another compressed file is not followed down (a self-reproducing gzip
// would otherwise never end).
TEST_P(LayerTest, OneDecompressionLayerPerNamedCompression) {
  TempDir dir;
  auto src = make_tree(dir);
  run({"tar", "-cf", (dir / "t.tar").string(), "-C", src.string(), "top"});
  run({"sh", "-c", GetParam().command}, dir.path());
  fs::path archive = dir / GetParam().file_name;
  fs::path dest = dir / "dest";
  // A .zst archive goes through its own function, which throws IoError and not DecompressionError,
  // so the two kinds need separate expectations.
  if (GetParam().file_name.find(".zst") != std::string::npos) {
    EXPECT_THROW(extract_zst_archive_with_buffer_size(archive.string(), dest.string(), 65536), IoError);
  } else {
    EXPECT_EQ(failure_of(archive, dest).kind(), DecompressionError::Kind::Io);
  }
  EXPECT_FALSE(fs::exists(dest / "top"));
}

// gzip.tar names no compression at all, so even a single gzip layer is one too many there. In
// gz-in-xz the named xz layer is taken off and the gzip data beneath it is refused as not being a
// tar.
INSTANTIATE_TEST_SUITE_P(
    Layers, LayerTest,
    ::testing::Values(LayerCase{"twice.tar.gz", "gzip -c t.tar | gzip -c > twice.tar.gz"},
                      LayerCase{"gz-in-xz.tar.xz", "gzip -c t.tar | xz -c > gz-in-xz.tar.xz"},
                      LayerCase{"twice.tar.xz", "xz -c t.tar | xz -c > twice.tar.xz"},
                      LayerCase{"gzip.tar", "gzip -c t.tar > gzip.tar"},
                      LayerCase{"twice.tar.zst", "zstd -q -c t.tar | zstd -q -c > twice.tar.zst"}),
    [](const auto& test_info) {
      std::string name;
      for (char c : test_info.param.file_name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST(Empty, ArchiveWithNothingToUnpackFails) {
  TempDir dir;
  // The two escaping archives do hold an entry, but its name leads out of the destination and it
  // is skipped. Nothing is left to unpack, so the result has to be the same error as for an empty
  // archive and not a success.
  python(R"(
import io, sys, tarfile, zipfile
out = sys.argv[1]
for name, mode in (('empty.tar', 'w'), ('empty.tar.gz', 'w:gz'), ('empty.tar.xz', 'w:xz')):
    tarfile.open(out + '/' + name, mode).close()
with tarfile.open(out + '/escaping.tar', 'w') as t:
    i = tarfile.TarInfo('../outside.txt'); i.size = 1; t.addfile(i, io.BytesIO(b'x'))
zipfile.ZipFile(out + '/empty.zip', 'w').close()
with zipfile.ZipFile(out + '/escaping.zip', 'w') as z:
    z.writestr('../outside.txt', 'x')
)",
         dir.path());
  for (const char* name : {"empty.tar", "empty.tar.gz", "empty.tar.xz", "escaping.tar"}) {
    auto e = failure_of(dir / name, dir / "dest");
    EXPECT_STREQ(e.what(), "IO error: The archive holds no entry to unpack") << name;
  }
  auto zip_failure = failure_of(dir / "escaping.zip", dir / "dest");
  EXPECT_STREQ(zip_failure.what(), "Zip error: The archive holds no entry to unpack");
  // A file of no bytes and a zip of no entries are no archive at all.
  test::write_file(dir / "zero.tar", "");
  EXPECT_STREQ(failure_of(dir / "zero.tar", dir / "dest").what(), "IO error: Unrecognized archive format");
  EXPECT_STREQ(failure_of(dir / "empty.zip", dir / "dest").what(), "Zip error: Unrecognized archive format");
  run({"zstd", "-q", (dir / "empty.tar").string(), "-o", (dir / "empty.tar.zst").string()});
  try {
    extract_zst_archive_with_buffer_size((dir / "empty.tar.zst").string(), (dir / "dest").string(), 65536);
    FAIL() << "an empty offline archive was reported as unpacked";
  } catch (const IoError& e) {
    EXPECT_STREQ(e.what(), "The archive holds no entry to unpack");
  }
  // ../outside.txt taken from dir/dest would be this path, so it shows that the skipped entries
  // were not written beside the destination.
  EXPECT_FALSE(fs::exists(dir / "outside.txt"));
}

TEST(DecompressionErrorForms, DisplayAndDebugTexts) {
  auto io = DecompressionError::io(IoError("disk full"));
  EXPECT_STREQ(io.what(), "IO error: disk full");
  EXPECT_EQ(io.debug_form(), "Io(\"disk full\")");
  auto zip = DecompressionError::zip("invalid Zip archive");
  EXPECT_STREQ(zip.what(), "Zip error: invalid Zip archive");
  EXPECT_EQ(zip.debug_form(), "Zip(\"invalid Zip archive\")");
  // Only an error made from an IoError carries one, so callers have to test io_error() before they
  // use it.
  EXPECT_FALSE(zip.io_error());
}

}  // namespace
}  // namespace rux
