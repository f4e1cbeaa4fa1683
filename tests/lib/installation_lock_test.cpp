#include "lib/tools/installation_lock.hpp"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/download_folder_cases.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux::installation_lock {
namespace {

namespace fs = std::filesystem;

/// What is at the path, its last component not followed: kind, mode, owner,
/// names, inode and, for a regular file, its bytes.
std::string state_of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return "missing";
  std::string state = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + " " +
                      std::to_string(info.st_nlink) + " " + std::to_string(info.st_ino);
  if (S_ISREG(info.st_mode)) state += " " + test::read_file(path);
  return state;
}

std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const Error& e) {
    return e.what();
  }
  return "<no error>";
}

// Only a regular file of the user rux runs as, of mode 0600 and of one
// name, is taken for the lock: anything else at its name is refused before
// anything is written, named with why and what to do, and stays as it was
// (also what a link or another name leads to).
TEST(InstallationLock, AnEntryAtItsNameThatRuxDidNotMakeIsRefusedAndLeftAsItIs) {
  test::ScopedLocale locale("en");
  struct Case {
    std::string name;
    std::function<void(const fs::path& lock, const fs::path& users)> make;
    std::string why;
  };
  const std::vector<Case> cases{
      {"a symbolic link to a file of the user's",
       [](const fs::path& lock, const fs::path& users) { fs::create_symlink(users, lock); }, "it is a symbolic link"},
      {"a dangling symbolic link",
       [](const fs::path& lock, const fs::path& users) { fs::create_symlink(users.string() + ".none", lock); },
       "it is a symbolic link"},
      {"a named pipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); },
       "it is a named pipe"},
      {"a folder", [](const fs::path& lock, const fs::path&) { fs::create_directory(lock); }, "it is a folder"},
      {"a second name of the user's file",
       [](const fs::path& lock, const fs::path& users) { fs::create_hard_link(users, lock); },
       "it has 2 names (hard links), where rux's has one"},
      {"a file of no permissions",
       [](const fs::path& lock, const fs::path&) {
         test::write_file(lock, "the user's\n");
         fs::permissions(lock, fs::perms::none);
       },
       "its mode is 0000, not the 0600 rux gives it"},
      {"a file others may read",
       [](const fs::path& lock, const fs::path&) {
         test::write_file(lock, "the user's\n");
         fs::permissions(lock, static_cast<fs::perms>(0644));
       },
       "its mode is 0644, not the 0600 rux gives it"},
  };
  std::vector<Case> all = cases;
  if (::geteuid() == 0) {
    all.push_back({"a file of another user",
                   [](const fs::path& lock, const fs::path&) {
                     test::write_file(lock, "theirs\n");
                     fs::permissions(lock, static_cast<fs::perms>(0600));
                     ASSERT_EQ(::lchown(lock.c_str(), test::kUnprivilegedId, test::kUnprivilegedId), 0);
                   },
                   "it belongs to another user (uid " + std::to_string(test::kUnprivilegedId) +
                       "), and rux runs as uid 0"});
  }
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path lock = lock_file();
    ASSERT_EQ(lock, home / ".local/share/rux/installation.lock");
    fs::create_directories(lock.parent_path());
    const fs::path users = home / "notes.txt";
    test::write_file(users, "the user's notes\n");
    fs::permissions(users, static_cast<fs::perms>(0600));
    c.make(lock, users);
    const std::string before = state_of(lock);
    const std::string users_before = state_of(users);
    const auto folder_before = test::tree_snapshot({lock.parent_path()});
    EXPECT_EQ(error_of([] { Hold hold; }),
              "Not using " + lock.string() + " as rux's installation lock: " + c.why +
                  ", and rux uses only the file it makes there (a regular file of mode 0600 that the user rux runs "
                  "as owns). Nothing was changed: move it away if it is yours, or delete it, then run this again");
    EXPECT_EQ(state_of(lock), before);
    EXPECT_EQ(state_of(users), users_before);
    EXPECT_EQ(test::tree_snapshot({lock.parent_path()}), folder_before);
  }
}

// The lock rux makes is a file of mode 0600 whatever the umask, holds the
// holder's process id, and goes when it is let go; one an earlier run left
// (killed) is taken; a file put at its name meanwhile is not the lock and
// stays; the folders made for it go once empty.
TEST(InstallationLock, OnlyTheFileItLockedIsRemoved) {
  test::HermeticHome home;
  const fs::path lock = lock_file();
  {
    Hold hold;
    EXPECT_EQ(test::read_file(lock).rfind(std::to_string(::getpid()) + "\n", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock.parent_path()))) << "the folder made for it goes too";
  fs::create_directories(lock.parent_path());
  {
    const mode_t old = ::umask(0277);
    Hold hold;
    ::umask(old);
    struct stat info {};
    ASSERT_EQ(::lstat(lock.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0600u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  EXPECT_TRUE(fs::is_directory(lock.parent_path())) << "a folder that was there stays";
  // A lock file a killed run left: taken, rewritten, removed.
  fs::create_directories(lock.parent_path());
  test::write_file(lock, "999999999\nrux install\n");
  fs::permissions(lock, static_cast<fs::perms>(0600));
  {
    Hold hold;
    EXPECT_EQ(test::read_file(lock).rfind(std::to_string(::getpid()) + "\n", 0), 0u);
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock)));
  // Another file at its name while it is held (the user's): not removed.
  {
    Hold hold;
    const fs::path aside = lock.string() + ".moved";
    fs::rename(lock, aside);
    test::write_file(lock, "the user's\n");
    fs::remove(aside);
  }
  EXPECT_EQ(test::read_file(lock), "the user's\n");
}

// A removal runs alone: refused while another hold lives in this process
// (the window installing), naming this process; an installation's second
// hold in one process only counts.
TEST(InstallationLock, ARemovalIsRefusedWhileThisProcessHoldsIt) {
  test::ScopedLocale locale("en");
  test::HermeticHome home;
  {
    Hold installing;
    EXPECT_EQ(error_of([] { Hold again; }), "<no error>");
    const std::string text = error_of([] { Hold removal(For::removal); });
    EXPECT_EQ(text.rfind("Another installation of rux is running for this user (process " +
                             std::to_string(::getpid()) + ": ",
                         0),
              0u)
        << text;
    EXPECT_TRUE(fs::exists(lock_file())) << "the refusal lets the installation's hold be";
  }
  EXPECT_EQ(error_of([] { Hold removal(For::removal); }), "<no error>");
  EXPECT_FALSE(fs::exists(fs::symlink_status(lock_file())));
}

}  // namespace
}  // namespace rux::installation_lock
