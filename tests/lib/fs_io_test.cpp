#include "lib/fs/fs_io.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using rux::test::TempDir;

/// The names in the folder, to see that no temporary file was left behind.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReadFile, ReadsRegularFilesThroughLinksAndRefusesEverythingElse) {
  TempDir dir;
  rux::test::write_file(dir / "file", std::string("bytes\0with nul", 14));
  fs::create_symlink("file", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  EXPECT_EQ(rux::read_file(dir / "file"), std::string("bytes\0with nul", 14));
  EXPECT_EQ(rux::read_file(dir / "link"), std::string("bytes\0with nul", 14));
  EXPECT_EQ(rux::read_file(dir / "file", 14), std::string("bytes\0with nul", 14));

  struct Refusal {
    fs::path path;
    std::optional<std::uint64_t> cap;
    std::string text;
  };
  const Refusal refusals[] = {
      {dir / "missing", std::nullopt, "No such file or directory (os error 2)"},
      {dir / "folder", std::nullopt, "Is a directory (os error 21)"},
      // A pipe with no writer would block a reader forever.
      {dir / "pipe", std::nullopt, "Not a regular file"},
      {dir / "file", 13, "File is larger than 13 bytes"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.path.string());
    try {
      rux::read_file(refusal.path, refusal.cap);
      ADD_FAILURE() << "read";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), refusal.text);
    }
  }
}

// The one opener of a regular file that takes no link at its name: a link,
// a folder, a pipe and a file over the cap each give their own errno and
// nothing that a caller could read through.
TEST(OpenRegularFile, OpensOnlyARegularFileAtItsNameWithinTheCap) {
  TempDir dir;
  rux::test::write_file(dir / "file", "twelve bytes");
  fs::create_symlink("file", dir / "link");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder.valid());

  struct Case {
    const char* name;
    std::optional<std::uint64_t> cap;
    int error;  ///< 0: opened
  };
  const Case cases[] = {
      {"file", std::nullopt, 0},
      {"file", 12, 0},
      {"file", 11, EFBIG},
      {"link", std::nullopt, ELOOP},
      {"folder", std::nullopt, EISDIR},
      {"pipe", std::nullopt, EINVAL},
      {"missing", std::nullopt, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.cap ? " cap " + std::to_string(*c.cap) : ""));
    // Opened in the folder and by its path, with the same answer.
    for (const bool by_path : {false, true}) {
      struct stat info {};
      errno = 0;
      const std::string path = (dir / c.name).string();
      UniqueFd file = by_path ? open_regular_file(AT_FDCWD, path.c_str(), c.cap, &info)
                              : open_regular_file(folder.get(), c.name, c.cap, &info);
      if (c.error == 0) {
        ASSERT_TRUE(file.valid());
        EXPECT_EQ(info.st_size, 12);
        EXPECT_EQ(read_to_end(file.get()), "twelve bytes");
      } else {
        EXPECT_FALSE(file.valid());
        EXPECT_EQ(errno, c.error);
      }
    }
  }
}

// Reading to the end stops once the cap is passed, so a file that grows
// while it is read (here a pipe that never ends) stays within the limit.
TEST(ReadToEnd, ReadsEveryPieceAndStopsPastTheCap) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  const pid_t writer = ::fork();
  if (writer == 0) {
    read_end.reset();
    const std::string block(1000, 'x');
    for (int i = 0; i < 100000; ++i) {
      if (::write(write_end.get(), block.data(), block.size()) < 0) ::_exit(0);
    }
    ::_exit(0);
  }
  write_end.reset();
  EXPECT_EQ(read_to_end(read_end.get(), 4096), std::nullopt);
  read_end.reset();
  int status = 0;
  ::waitpid(writer, &status, 0);

  TempDir dir;
  std::string bytes(200000, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31);
  rux::test::write_file(dir / "file", bytes);
  UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
  std::string pieces;
  std::size_t count = 0;
  char buffer[4096];
  read_to_end(file.get(), buffer, [&](std::string_view piece) {
    pieces.append(piece);
    ++count;
  });
  EXPECT_EQ(pieces, bytes);
  EXPECT_GE(count, bytes.size() / sizeof buffer);
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_to_end(file.get(), bytes.size()), bytes) << "a file of exactly the cap is read whole";
  ASSERT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
  EXPECT_EQ(read_to_end(file.get(), bytes.size() - 1), std::nullopt);
  EXPECT_THROW(read_to_end(-1), IoError);
}

TEST(ReadFile, IfExistsIsAbsentOnlyWhenNothingIsThere) {
  TempDir dir;
  rux::test::write_file(dir / "file", "x");
  EXPECT_EQ(read_file_if_exists(dir / "missing"), std::nullopt);
  EXPECT_EQ(read_file_if_exists(dir / "file" / "below"), std::nullopt);
  EXPECT_EQ(read_file_if_exists(dir / "file"), "x");
  fs::create_directory(dir / "folder");
  EXPECT_THROW(read_file_if_exists(dir / "folder"), IoError);
}

TEST(ReplaceFile, NewFileTakesTheModeLessTheUmaskAndLeavesNoTemporaryFile) {
  TempDir dir;
  mode_t old_mask = ::umask(022);
  replace_file(dir / "new", "one");
  replace_file(dir / "index", "two", 0444);
  ::umask(old_mask);
  struct stat info {};
  ASSERT_EQ(::stat((dir / "new").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((dir / "index").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0444u);
  EXPECT_EQ(rux::test::read_file(dir / "new"), "one");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"index", "new"}));
}

TEST(ReplaceFile, AFailedRenameKeepsTheOldContentsAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A folder in the way of the rename: the write happens, the rename fails.
  fs::create_directories(dir / "target" / "inside");
  try {
    replace_file(dir / "target", "new");
    FAIL();
  } catch (const FileWriteError& e) {
    EXPECT_EQ(std::string(e.what()), "Is a directory (os error 21)");
  }
  EXPECT_TRUE(fs::is_directory(dir / "target" / "inside"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"target"}));

  // No folder to create the temporary file in: IoError, not FileWriteError.
  try {
    replace_file(dir / "absent" / "file", "new");
    FAIL();
  } catch (const FileWriteError&) {
    FAIL() << "a write error before any temporary file existed";
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
}

// A write killed before its rename leaves its temporary file; the next write
// of that file removes it once its writer is gone, and nothing else.
TEST(ReplaceFile, TemporaryFilesOfAWriterThatIsGoneAreRemovedByTheNextWrite) {
  test::TempDir dir;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  const std::string gone = std::to_string(child);
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  struct Case {
    std::string name;
    bool removed;
  };
  const std::vector<Case> cases{
      {".rux_tarvik.json.tmp-" + gone + "-0123456789abcdef", true},
      {".rux_config.toml.tmp-" + gone + "-0123456789abcdef", false},  // another file's
      {".rux_tarvik.json.tmp-" + alive + "-0123456789abcdef", false},
      {".rux_tarvik.json.tmp-" + self + "-0123456789abcdef", false},
      {".rux_tarvik.json.tmp-0123456789abcdef", false},                 // no writer named
      {".rux_tarvik.json.tmp-" + gone + "-0123456789abcdef-x", false},
      {"rux_tarvik.json.tmp-" + gone + "-0123456789abcdef", false},
  };
  for (const auto& c : cases) test::write_file(dir / c.name, "half written");
  fs::create_directory(dir / (".rux_tarvik.json.tmp-" + gone + "-00000000000000ff"));
  replace_file(dir / "rux_tarvik.json", "{}");
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(dir / (".rux_tarvik.json.tmp-" + gone + "-00000000000000ff")));
  EXPECT_EQ(test::read_file(dir / "rux_tarvik.json"), "{}");

  // The settings file's leftovers go with its next write.
  replace_file(dir / "rux_config.toml", "");
  EXPECT_FALSE(fs::exists(dir / (".rux_config.toml.tmp-" + gone + "-0123456789abcdef")));
}

}  // namespace
}  // namespace rux
