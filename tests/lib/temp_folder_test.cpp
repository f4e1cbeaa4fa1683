/*
 * Checks that a temporary folder carries its process id and a lock, and that the sweep for
 * left-over folders goes by both. TMPDIR points at a private TempDir in each test, so a TempFolder
 * made there sees just the folders the test laid out. Making a TempFolder also runs the sweep,
 * while the last test calls remove_stale_temp_folders directly. Dead ids come from ended_process()
 * and a living one from getppid().
 */
#include "lib/fs/temp_folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using rux::test::TempDir;
using ::testing::StartsWith;

/// The id of a process that has ended and been waited for.
pid_t ended_process() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child has been reaped, so the id names no process, not even a zombie, until the system
  // hands the number out again.
  return pid;
}

TEST(TempFolder, IsNamedForItsProcessAndRemovedWithItsContents) {
  TempDir dir;
  rux::test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  fs::path made;
  {
    TempFolder folder("rux-offline-");
    made = folder.path();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_THAT(made.filename().string(), StartsWith("rux-offline-" + std::to_string(::getpid()) + "-"));
    rux::test::write_file(made / "a/b", "unpacked");
  }
  EXPECT_FALSE(fs::exists(made));
}

TEST(TempFolder, RemovesOnlyTheFoldersOfRunsThatAreGone) {
  TempDir dir;
  rux::test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  const std::string dead = std::to_string(ended_process());
  // The parent is alive and is not this process, so its folder must stay for its id alone.
  const std::string alive = std::to_string(::getppid());
  const fs::path stale = dir / ("rux-offline-" + dead + "-aB3xYz");
  const fs::path running = dir / ("rux-offline-" + alive + "-aB3xYz");
  // Its id is dead, so nothing but the lock taken below can keep it.
  const fs::path locked = dir / ("rux-offline-" + dead + "-lOcKed");
  const fs::path other_prefix = dir / ("rux-venv-check-" + dead + "-aB3xYz");
  const fs::path other_name = dir / ("rux-offline-" + dead + "-toolongname");
  const fs::path older_form = dir / "rux-offline-aB3xYz";
  const fs::path link = dir / ("rux-offline-" + dead + "-L1nkXx");
  const fs::path file = dir / ("rux-offline-" + dead + "-F1leXx");
  const fs::path outside = dir / "outside";
  for (const auto& folder : {stale, running, locked, other_prefix, other_name, older_form, outside}) {
    rux::test::write_file(folder / "wheels/x.whl", "3.5 MB of wheels");
  }
  fs::create_directory_symlink(outside, link);
  rux::test::write_file(file, "a file");
  // A folder whose lock is held: another process namespace's run that still works in it.
  const int held = ::open(locked.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A flock belongs to the open file description, so it also conflicts with a second open of the
  // folder in this same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  {
    TempFolder folder("rux-offline-");
    EXPECT_FALSE(fs::exists(stale)) << "its process is gone";
    for (const auto& kept : {running, locked, other_prefix, other_name, older_form, outside}) {
      EXPECT_TRUE(fs::exists(kept / "wheels/x.whl")) << kept;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(fs::is_regular_file(file));
  }
  ::close(held);
}

TEST(TempFolder, TheLockOfALivingFolderKeepsItFromAnotherRunsSweep) {
  TempDir dir;
  TempDir other;
  rux::test::ScopedEnv tmpdir("TMPDIR", dir.path().string());
  TempFolder mine("rux-offline-");
  rux::test::write_file(mine.path() / "unpacked", "x");
  // The same folder seen under a name whose process is gone (as from
  // another process namespace): its lock, held by `mine`, keeps it.
  const fs::path seen = other / ("rux-offline-" + std::to_string(ended_process()) + "-aB3xYz");
  // A rename leaves the inode as it is, so the lock goes along to the new name.
  fs::rename(mine.path(), seen);
  remove_stale_temp_folders(other.path(), "rux-offline-");
  EXPECT_TRUE(fs::exists(seen / "unpacked"));
  // Moved back before `mine` ends, so its destructor finds the folder at the path it knows.
  fs::rename(seen, mine.path());
}

}  // namespace
}  // namespace rux
