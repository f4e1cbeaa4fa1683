#include "lib/fs/tree.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/fs/made_seal.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using rux::test::TempDir;

mode_t tree_mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

/// A folder of the user's outside the base: a file and its mode, compared
/// before and after.
struct UserFolder {
  fs::path folder;
  explicit UserFolder(const fs::path& at) : folder(at) {
    fs::create_directories(folder / "inner");
    rux::test::write_file(folder / "notes.txt", "the user's notes");
    rux::test::write_file(folder / "inner" / "deep.txt", "deep");
    fs::permissions(folder / "notes.txt", static_cast<fs::perms>(0600));
  }
  void expect_unchanged() const {
    EXPECT_EQ(rux::test::read_file(folder / "notes.txt"), "the user's notes");
    EXPECT_EQ(tree_mode_of(folder / "notes.txt"), 0600u);
    EXPECT_EQ(rux::test::read_file(folder / "inner" / "deep.txt"), "deep");
  }
};

TEST(FilesWrite, ReplacesALinkAtThePathAndSetsTheModeOnTheFile) {
  TempDir dir;
  fs::create_directories(dir / "base");
  UserFolder user(dir / "user");
  fs::create_symlink(user.folder / "notes.txt", dir / "base" / "script.sh");

  files::write_file(dir / "base", dir / "base" / "script.sh", "#!/bin/sh\n", 0755);

  user.expect_unchanged();
  EXPECT_FALSE(fs::is_symlink(dir / "base" / "script.sh"));
  EXPECT_EQ(rux::test::read_file(dir / "base" / "script.sh"), "#!/bin/sh\n");
  EXPECT_EQ(tree_mode_of(dir / "base" / "script.sh"), 0755u);
  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "base")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"script.sh"});
}

// A new file goes only where nothing is: a file, a link or a folder there
// stays as it is, and no temporary file is left beside it.
TEST(FilesWrite, ANewFileGoesOnlyWhereNothingIs) {
  TempDir dir;
  fs::create_directories(dir / "base" / "a-folder");
  UserFolder user(dir / "user");
  rux::test::write_file(dir / "base" / "a-file", "the user's bytes");
  fs::permissions(dir / "base" / "a-file", static_cast<fs::perms>(0600));
  fs::create_symlink(user.folder / "notes.txt", dir / "base" / "a-link");

  files::write_new_file(dir / "base", "new.txt", "new\n", 0640);
  EXPECT_EQ(rux::test::read_file(dir / "base" / "new.txt"), "new\n");
  EXPECT_EQ(tree_mode_of(dir / "base" / "new.txt"), 0640u);
  for (const char* name : {"a-file", "a-link", "a-folder", "new.txt"}) {
    SCOPED_TRACE(name);
    try {
      files::write_new_file(dir / "base", dir / "base" / name, "other\n");
      ADD_FAILURE() << "written over what was there";
    } catch (const IoError& e) {
      EXPECT_EQ(std::string(e.what()), (dir / "base" / name).string() + " is in the way");
    }
  }
  user.expect_unchanged();
  EXPECT_EQ(rux::test::read_file(dir / "base" / "a-file"), "the user's bytes");
  EXPECT_EQ(tree_mode_of(dir / "base" / "a-file"), 0600u);
  EXPECT_EQ(fs::read_symlink(dir / "base" / "a-link"), user.folder / "notes.txt");
  EXPECT_EQ(rux::test::read_file(dir / "base" / "new.txt"), "new\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "base")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a-file", "a-folder", "a-link", "new.txt"}));
}

TEST(FilesWrite, FollowsLinksAtOrAboveTheBaseButNeverBelowIt) {
  TempDir dir;
  fs::create_directories(dir / "disk" / "tools");
  fs::create_symlink(dir / "disk", dir / "home-link");  // the user's layout: followed
  files::write_file(dir / "home-link" / "tools", dir / "home-link" / "tools" / "a.txt", "a");
  EXPECT_EQ(rux::test::read_file(dir / "disk" / "tools" / "a.txt"), "a");

  UserFolder user(dir / "user");
  fs::create_symlink(user.folder, dir / "disk" / "tools" / "python");  // below the base: never followed
  EXPECT_THROW(files::write_file(dir / "disk" / "tools", dir / "disk" / "tools" / "python" / "notes.txt", "x"),
               files::LinkError);
  EXPECT_THROW(files::make_folders(dir / "disk" / "tools", "python/v5.4/venv"), files::LinkError);
  EXPECT_THROW(files::set_mode(dir / "disk" / "tools", "python/notes.txt", 0777), files::LinkError);
  EXPECT_THROW(files::set_mode(dir / "disk" / "tools", "python", 0777), files::LinkError);
  EXPECT_THROW(files::kind_of(dir / "disk" / "tools", "python/notes.txt"), files::LinkError);
  EXPECT_EQ(files::kind_of(dir / "disk" / "tools", "python"), files::Kind::link);
  user.expect_unchanged();
  EXPECT_FALSE(fs::exists(user.folder / "v5.4"));
}

TEST(FilesPaths, RefuseWhatIsNotStrictlyBelowTheBase) {
  TempDir dir;
  fs::create_directories(dir / "base" / "a");
  for (const fs::path& path : {fs::path(dir / "other" / "f"), fs::path(dir / "base"), fs::path("a/../../f"),
                               fs::path(dir / "base" / "a" / ".." / ".." / "f"), fs::path("")}) {
    SCOPED_TRACE(path);
    EXPECT_THROW(files::write_file(dir / "base", path, "x"), IoError);
  }
  EXPECT_FALSE(fs::exists(dir / "f"));
}

TEST(FilesRemove, TakesLinksAwayAsLinksAndNeverEmptiesTheirTargets) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "tree" / "sub");
  rux::test::write_file(dir / "base" / "tree" / "sub" / "f", "f");
  fs::create_symlink(user.folder, dir / "base" / "tree" / "to-user");
  fs::create_symlink(user.folder / "notes.txt", dir / "base" / "tree" / "sub" / "to-notes");
  fs::create_symlink(user.folder, dir / "base" / "venv");
  fs::create_symlink(user.folder, dir / "base" / "via");

  EXPECT_TRUE(files::remove_directory_all(dir / "base", "venv"));
  EXPECT_TRUE(files::remove_directory_all(dir / "base", "tree"));
  EXPECT_FALSE(files::remove_directory_all(dir / "base", "tree"));
  EXPECT_THROW(files::remove_directory_all(dir / "base", "via/inner"), files::LinkError);

  user.expect_unchanged();
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "base" / "venv")));
  EXPECT_FALSE(fs::exists(dir / "base" / "tree"));
}

TEST(FilesCopy, NeverReadsThroughALinkAndReplacesALinkAtTheDestination) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "archive");
  fs::create_directories(dir / "dist");
  rux::test::write_file(dir / "archive" / "tool.zip", "zip bytes");
  fs::permissions(dir / "archive" / "tool.zip", static_cast<fs::perms>(0640));
  fs::create_symlink(user.folder / "notes.txt", dir / "archive" / "secret.zip");
  fs::create_symlink(user.folder / "notes.txt", dir / "dist" / "tool.zip");

  files::copy_file(dir / "archive" / "tool.zip", dir / "dist", "tool.zip");
  EXPECT_THROW(files::copy_file(dir / "archive" / "secret.zip", dir / "dist", "secret.zip"), files::LinkError);
  EXPECT_THROW(files::copy_file(dir / "archive", dir / "dist", "folder"), IoError);

  user.expect_unchanged();
  EXPECT_EQ(rux::test::read_file(dir / "dist" / "tool.zip"), "zip bytes");
  EXPECT_EQ(tree_mode_of(dir / "dist" / "tool.zip"), 0640u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "dist" / "secret.zip")));
}

TEST(FilesMarks, OnlyAMarkedOrEmptyFolderIsRemovedWhole) {
  rux::test::HermeticHome home;
  TempDir dir;
  fs::create_directories(dir / "tools");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    files::Made kind;
    files::Removal expected;
    bool gone;
  };
  const std::vector<Case> cases = {
      {"marked environment",
       [](const fs::path& p) {
         fs::create_directories(p / "bin");
         rux::test::write_file(p / "pyvenv.cfg", "home = /usr/bin\n");
         files::mark_made(p.parent_path(), p, files::Made::environment);
       },
       files::Made::environment, files::Removal::removed, true},
      {"the user's environment",
       [](const fs::path& p) {
         fs::create_directories(p / "bin");
         rux::test::write_file(p / "pyvenv.cfg", "home = /usr/bin\n");
       },
       files::Made::environment, files::Removal::kept, false},
      {"empty", [](const fs::path& p) { fs::create_directories(p); }, files::Made::tool, files::Removal::removed, true},
      {"a mark of another kind",
       [](const fs::path& p) {
         fs::create_directories(p / "bin");
         files::mark_made(p.parent_path(), p, files::Made::tool);
       },
       files::Made::checkout, files::Removal::kept, false},
      {"the mark a link",
       [](const fs::path& p) {
         fs::create_directories(p);
         rux::test::write_file(p / "f", "f");
         fs::create_symlink(p / "f", p / ".rux-made");
       },
       files::Made::tool, files::Removal::kept, false},
      {"marked checkout",
       [](const fs::path& p) {
         fs::create_directories(p / ".git" / "objects");
         rux::test::write_file(p / "README.md", "readme");
         files::mark_made(p.parent_path(), p, files::Made::checkout);
       },
       files::Made::checkout, files::Removal::removed, true},
      {"missing", [](const fs::path&) {}, files::Made::tool, files::Removal::missing, true},
      {"a plain file", [](const fs::path& p) { rux::test::write_file(p, "f"); }, files::Made::tool,
       files::Removal::kept, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = dir / "tools" / c.name;
    c.make(place);
    EXPECT_EQ(files::remove_made_folder(dir / "tools", place, c.kind), c.expected);
    EXPECT_EQ(!fs::exists(fs::symlink_status(place)), c.gone);
  }
}

// An empty folder holds nothing to lose: it goes with rmdir whoever made it,
// but never through a link, never the home folder or a folder that holds
// it, and never a mount point.
TEST(FilesEmptyFolder, GoesWithRmdirButNeverThroughALinkTheHomeFolderOrAMountPoint) {
  TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base);
  struct Case {
    const char* name;
    std::function<fs::path()> make;  ///< makes the layout; the path to remove
    files::EmptyFolder result;
    bool stays;                      ///< the path is there afterwards
    const char* home = "elsewhere";  ///< HOME, relative to the base
  };
  const std::vector<Case> cases = {
      {"an empty folder nobody marked",
       [&] {
         fs::create_directories(base / "empty");
         return base / "empty";
       },
       files::EmptyFolder::removed, false},
      {"a folder holding a file",
       [&] {
         rux::test::write_file(base / "full/notes.txt", "theirs");
         return base / "full";
       },
       files::EmptyFolder::not_empty, true},
      {"a folder holding an empty folder",
       [&] {
         fs::create_directories(base / "nested/inner");
         return base / "nested";
       },
       files::EmptyFolder::not_empty, true},
      {"a link to an empty folder at the place",
       [&] {
         fs::create_directories(dir / "target");
         fs::create_directory_symlink(dir / "target", base / "link");
         return base / "link";
       },
       files::EmptyFolder::link, true},
      {"nothing at the place", [&] { return base / "nothing"; }, files::EmptyFolder::missing, false},
      {"an empty home folder",
       [&] {
         fs::create_directories(base / "home");
         return base / "home";
       },
       files::EmptyFolder::home, true, "home"},
      {"a folder that holds the home folder",
       [&] {
         fs::create_directories(base / "above/home");
         return base / "above";
       },
       files::EmptyFolder::home, true, "above/home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = c.make();
    rux::test::ScopedEnv home_env("HOME", (base / c.home).string());
    EXPECT_EQ(files::try_remove_empty_folder(base, path), c.result);
    EXPECT_EQ(fs::exists(fs::symlink_status(path)), c.stays);
  }
  EXPECT_TRUE(fs::is_directory(dir / "target")) << "a link's target is never removed";
  EXPECT_EQ(rux::test::read_file(base / "full/notes.txt"), "theirs");

  // A link on the way below the base is never followed.
  fs::create_directories(dir / "outside/empty");
  fs::create_directory_symlink(dir / "outside", base / "way");
  EXPECT_THROW(files::try_remove_empty_folder(base, base / "way/empty"), files::LinkError);
  EXPECT_TRUE(fs::is_directory(dir / "outside/empty"));
}

/// Runs `body` in a child process in a mount namespace of its own, with a
/// new file system mounted on the empty folder `at` (a tmpfs, or with `bind`
/// the folder `from` bound there). The child's exit status: what `body`
/// returns, or 77 when no private mount could be made.
int in_own_mount(const fs::path& at, bool bind, const fs::path& from, const std::function<int()>& body) {
  const pid_t child = ::fork();
  if (child == 0) {
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(77);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(77);
    const int mounted = bind ? ::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr)
                             : ::mount("rux-test", at.c_str(), "tmpfs", 0, "size=1m");
    if (mounted != 0) ::_exit(77);
    try {
      ::_exit(body());
    } catch (...) {
      ::_exit(99);
    }
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FilesEmptyFolder, AMountPointStaysAndKeepsItsMark) {
  rux::test::HermeticHome home;
  TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "mounted");
  fs::create_directories(base / "bound");
  fs::create_directories(dir / "source");
  for (const bool bind : {false, true}) {
    SCOPED_TRACE(bind ? "a bind mount of the same file system" : "a file system of its own");
    const fs::path at = base / (bind ? "bound" : "mounted");
    const int status = in_own_mount(at, bind, dir / "source", [&] {
      if (files::try_remove_empty_folder(base, at) != files::EmptyFolder::mount_point) return 1;
      // A marked empty mount point: the mark is not taken from a folder that stays.
      files::mark_made(base, at, files::Made::folder);
      if (files::remove_empty_made_folder(base, at, files::Made::folder)) return 2;
      if (!files::is_made(base, at, files::Made::folder)) return 3;
      if (files::remove_mark_leftover(base, at, files::Made::folder) != files::EmptyFolder::mount_point) return 4;
      return 0;
    });
    if (status == 77) GTEST_SKIP() << "no private mount namespace here (unshare or mount refused)";
    EXPECT_EQ(status, 0) << "1: the mount point was not told; 2 or 3: its mark went; 4: the leftover removal took it";
    EXPECT_TRUE(fs::is_directory(at));
  }
}

TEST(FilesMarks, AFolderMadeForWhatIsGoneIsRemovedOnlyWhenItHoldsNothingButItsMark) {
  rux::test::HermeticHome home;
  TempDir dir;
  fs::create_directories(dir / "base");
  UserFolder user(dir / "user");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    files::Made kind;
    bool removed;
  };
  const std::vector<Case> cases = {
      {"marked and empty",
       [](const fs::path& p) {
         files::make_folders(p.parent_path(), p);
         files::mark_made(p.parent_path(), p, files::Made::folder);
       },
       files::Made::folder, true},
      {"marked, with a file of the user's",
       [](const fs::path& p) {
         files::make_folders(p.parent_path(), p);
         files::mark_made(p.parent_path(), p, files::Made::folder);
         rux::test::write_file(p / "notes.txt", "theirs");
       },
       files::Made::folder, false},
      {"empty, not marked", [](const fs::path& p) { fs::create_directories(p); }, files::Made::folder, false},
      {"marked with another kind's mark",
       [](const fs::path& p) {
         fs::create_directories(p);
         rux::test::write_file(p / ".git/rux-made", "mark");
       },
       files::Made::folder, false},
      {"the mark a link",
       [&](const fs::path& p) {
         fs::create_directories(p);
         fs::create_symlink(user.folder / "notes.txt", p / ".rux-made");
       },
       files::Made::folder, false},
      {"a link to a marked empty folder",
       [&](const fs::path& p) {
         fs::create_directories(dir / "marked-elsewhere");
         files::mark_made(dir.path(), dir / "marked-elsewhere", files::Made::folder);
         fs::create_directory_symlink(dir / "marked-elsewhere", p);
       },
       files::Made::folder, false},
      {"a checkout",
       [](const fs::path& p) {
         fs::create_directories(p / ".git");
         files::mark_made(p.parent_path(), p, files::Made::checkout);
       },
       files::Made::checkout, false},
      {"missing", [](const fs::path&) {}, files::Made::folder, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path place = dir / "base" / c.name;
    c.make(place);
    const bool there = fs::exists(fs::symlink_status(place));
    std::vector<std::string> before;
    if (fs::is_directory(fs::symlink_status(place))) {
      for (const auto& e : fs::directory_iterator(place)) before.push_back(e.path().filename());
      std::sort(before.begin(), before.end());
    }
    EXPECT_EQ(files::remove_empty_made_folder(dir / "base", place, c.kind), c.removed);
    EXPECT_EQ(fs::exists(fs::symlink_status(place)), there && !c.removed);
    if (!c.removed && fs::is_directory(fs::symlink_status(place))) {
      std::vector<std::string> after;
      for (const auto& e : fs::directory_iterator(place)) after.push_back(e.path().filename());
      std::sort(after.begin(), after.end());
      EXPECT_EQ(after, before) << "the folder is as it was, its mark included";
    }
  }
  EXPECT_TRUE(fs::is_directory(dir / "marked-elsewhere"));
  user.expect_unchanged();
  // A link on the way is never followed.
  fs::create_directory_symlink(dir / "user", dir / "base" / "linked");
  EXPECT_THROW(files::remove_empty_made_folder(dir / "base", dir / "base/linked/inner", files::Made::folder),
               files::LinkError);
  user.expect_unchanged();
}

/// What `cp -a` makes of a folder (a new folder, its files copied).
void copy_folder(const fs::path& from, const fs::path& to) {
  ASSERT_EQ(rux::test::run_process({"cp", "-a", from.string(), to.string()}).status, 0);
}

TEST(FilesMarks, AMarkCountsOnlyInTheFolderRuxWroteItFor) {
  rux::test::HermeticHome home;
  TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base);
  struct Case {
    const char* name;
    files::Made kind;
    /// Makes the folder at the place given and returns where to look.
    std::function<fs::path(const fs::path&)> make;
    bool counts;
  };
  auto marked = [](const fs::path& p, files::Made kind) {
    fs::create_directories(kind == files::Made::checkout ? p / ".git" : p);
    rux::test::write_file(p / "work.txt", "work");
    files::mark_made(p.parent_path(), p, kind);
  };
  const std::vector<Case> cases = {
      {"marked where it is", files::Made::tool,
       [&](const fs::path& p) {
         marked(p, files::Made::tool);
         rux::test::write_file(p / "later.txt", "added after the mark");
         return p;
       },
       true},
      {"a checkout marked where it is", files::Made::checkout,
       [&](const fs::path& p) {
         marked(p, files::Made::checkout);
         return p;
       },
       true},
      {"a copy (cp -a)", files::Made::tool,
       [&](const fs::path& p) {
         marked(p, files::Made::tool);
         copy_folder(p, p.string() + "-copy");
         return fs::path(p.string() + "-copy");
       },
       false},
      {"a copy of a checkout (cp -a)", files::Made::checkout,
       [&](const fs::path& p) {
         marked(p, files::Made::checkout);
         copy_folder(p, p.string() + "-copy");
         return fs::path(p.string() + "-copy");
       },
       false},
      {"moved to another name", files::Made::checkout,
       [&](const fs::path& p) {
         marked(p, files::Made::checkout);
         fs::rename(p, p.string() + "-moved");
         return fs::path(p.string() + "-moved");
       },
       false},
      {"moved into another folder under its name", files::Made::environment,
       [&](const fs::path& p) {
         marked(p, files::Made::environment);
         fs::create_directories(p.parent_path() / "elsewhere");
         fs::rename(p, p.parent_path() / "elsewhere" / p.filename());
         return p.parent_path() / "elsewhere" / p.filename();
       },
       false},
      {"restored in its place from a copy", files::Made::tool,
       [&](const fs::path& p) {
         marked(p, files::Made::tool);
         copy_folder(p, p.string() + "-backup");
         fs::remove_all(p);
         fs::rename(p.string() + "-backup", p);
         return p;
       },
       false},
      {"a mark copied in from another folder", files::Made::folder,
       [&](const fs::path& p) {
         marked(p.string() + "-origin", files::Made::folder);
         fs::create_directories(p);
         fs::copy_file(p.string() + "-origin/.rux-made", p / ".rux-made");
         return p;
       },
       false},
      {"a mark written by hand", files::Made::folder,
       [&](const fs::path& p) {
         fs::create_directories(p);
         rux::test::write_file(p / ".rux-made", "Made by rux: removed with the installation that recorded it.\n");
         return p;
       },
       false},
      {"a mark of another kind in its place", files::Made::environment,
       [&](const fs::path& p) {
         marked(p, files::Made::tool);
         return p;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path look = c.make(base / c.name);
    EXPECT_EQ(files::is_made(base, look, c.kind), c.counts);
    EXPECT_EQ(files::is_made_or_empty(base, look, c.kind), c.counts);
    if (!c.counts) {
      // Kept whole, as an unmarked folder is.
      EXPECT_EQ(files::remove_made_folder(base, look, c.kind), files::Removal::kept);
      EXPECT_TRUE(fs::is_directory(look));
    }
  }
}

// A checkout's mark tells how its folder came to hold it under its seal: a
// checkout moved by rux keeps it, a copy of the folder (cp -a) or a mark of
// one filling written over another's tells nothing of the folder.
TEST(FilesMarks, ACheckoutsMarkTellsHowItsFolderCameToHoldItOnlyWhereRuxWroteIt) {
  rux::test::HermeticHome home;
  TempDir dir;
  const fs::path base = dir / "base";
  using files::Filling;
  auto checkout = [&](const std::string& name, std::optional<Filling> filling) {
    const fs::path folder = base / name;
    rux::test::write_file(folder / ".git/HEAD", "ref: refs/heads/master\n");
    if (filling) {
      files::mark_checkout(base, folder, *filling);
    } else {
      files::mark_made(base, folder, files::Made::checkout);
    }
    return folder;
  };
  const fs::path whole = checkout("whole", Filling::whole);
  const fs::path in_place = checkout("in-place", Filling::in_place);
  const fs::path plain = checkout("plain", std::nullopt);
  EXPECT_EQ(files::checkout_filling(base, whole), Filling::whole);
  EXPECT_EQ(files::checkout_filling(base, in_place), Filling::in_place);
  EXPECT_EQ(files::checkout_filling(base, plain), Filling::unknown);
  for (const fs::path& folder : {whole, in_place, plain}) EXPECT_TRUE(files::is_made(base, folder, files::Made::checkout));

  files::rename_made(base, in_place, base / "moved", files::Made::checkout);
  EXPECT_EQ(files::checkout_filling(base, base / "moved"), Filling::in_place) << "rux's own move keeps it";
  copy_folder(whole, base / "copy");
  EXPECT_EQ(files::checkout_filling(base, base / "copy"), std::nullopt) << "a copy tells nothing";
  // The mark of a checkout filled in place, put into one made whole.
  fs::copy_file(base / "moved/.git/rux-made", whole / ".git/rux-made", fs::copy_options::overwrite_existing);
  EXPECT_EQ(files::checkout_filling(base, whole), std::nullopt);
  EXPECT_FALSE(files::is_made(base, whole, files::Made::checkout));
  EXPECT_EQ(files::checkout_filling(base, base / "missing"), std::nullopt);
}

// The record of a file rux wrote counts only for that very file, at its
// place, with the bytes it had when recorded, and as the kind recorded; the
// very file edited in place is told apart (changed) from every other.
TEST(FilesMarks, AFilesRecordCountsOnlyForTheFileRuxRecorded) {
  rux::test::HermeticHome home;
  TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "other");
  constexpr std::string_view kKind = "constraints file";
  auto recorded = [&](const fs::path& file) {
    rux::test::write_file(file, "pins==1\n");
    files::record_made_file(base, file, kKind);
    return file;
  };
  auto record_of = [](const fs::path& file) {
    return file.parent_path() / files::made_file_record_name(file.filename().string());
  };
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> make;  ///< makes the file at the place given; where to look
    files::MadeFile state;
  };
  using enum files::MadeFile;
  const std::vector<Case> cases = {
      {"recorded where it is", [&](const fs::path& p) { return recorded(p); }, made},
      {"recorded, then recorded again after rux replaced it",
       [&](const fs::path& p) {
         recorded(p);
         files::write_file(base, p, "pins==2\n");
         files::record_made_file(base, p, kKind);
         return p;
       },
       made},
      {"replaced after its record",
       [&](const fs::path& p) {
         recorded(p);
         files::write_file(base, p, "pins==2\n");
         return p;
       },
       none},
      {"edited in place",
       [&](const fs::path& p) {
         recorded(p);
         std::ofstream(p, std::ios::app) << "mine==3\n";
         return p;
       },
       changed},
      {"edited in place, then back to its recorded bytes",
       [&](const fs::path& p) {
         recorded(p);
         std::ofstream(p, std::ios::app) << "mine==3\n";
         std::ofstream(p, std::ios::trunc) << "pins==1\n";
         return p;
       },
       made},
      {"copied with its record",
       [&](const fs::path& p) {
         const fs::path origin = recorded(base / "other" / p.filename());
         fs::copy_file(origin, p);
         fs::copy_file(record_of(origin), record_of(p));
         return p;
       },
       none},
      {"moved with its record",
       [&](const fs::path& p) {
         const fs::path origin = recorded(base / "other" / (p.filename().string() + "-moved"));
         fs::rename(origin, p);
         fs::rename(record_of(origin), record_of(p));
         return p;
       },
       none},
      {"restored in its place from a copy",
       [&](const fs::path& p) {
         recorded(p);
         fs::copy_file(p, p.string() + "-backup");
         fs::remove(p);
         fs::rename(p.string() + "-backup", p);
         return p;
       },
       none},
      {"the record of another file beside it",
       [&](const fs::path& p) {
         const fs::path origin = recorded(base / "other" / (p.filename().string() + "-origin"));
         rux::test::write_file(p, "pins==1\n");
         fs::copy_file(record_of(origin), record_of(p));
         return p;
       },
       none},
      {"a record written by hand",
       [&](const fs::path& p) {
         rux::test::write_file(p, "pins==1\n");
         rux::test::write_file(record_of(p), "Made by rux: removed with the installation that recorded it.\n");
         return p;
       },
       none},
      {"a link to a recorded file",
       [&](const fs::path& p) {
         const fs::path origin = recorded(base / "other" / (p.filename().string() + "-target"));
         fs::create_symlink(origin, p);
         fs::copy_file(record_of(origin), record_of(p));
         return p;
       },
       none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path look = c.make(base / c.name);
    EXPECT_EQ(files::made_file_state(base, look, kKind), c.state);
    EXPECT_EQ(files::is_made_file(base, look, kKind), c.state == made);
    EXPECT_EQ(files::made_file_state(base, look, "another kind"), none);
  }
  EXPECT_EQ(files::made_file_state(base, base / "missing", kKind), none);
}

/// A folder kept for its mark is told by what rux can see: no mark at all,
/// or a mark that is not this folder's (copied or moved there, or sealed
/// under a key since replaced), in both languages; never whose it is.
TEST(FilesMarks, AKeptFolderIsToldByTheMarkItCarriesOrLacks) {
  using test::Unmade;
  struct Case {
    Unmade how;
    files::Made kind;
    files::MarkState state;
    const char* en;
    const char* cn;
  };
  const char* none_en = "it carries no mark of rux's (no {} in it)";
  const char* none_cn = "其中没有 rux 的标记（没有 {}）";
  const char* foreign_en =
      "its mark {} does not belong to this folder: it was moved, copied or restored there, or sealed under another key";
  const char* foreign_cn = "其中的标记 {} 不属于此文件夹：它是被移动、复制或恢复到这里的，或是用另一个密钥封记的";
  const std::vector<Case> cases = {
      {Unmade::no_mark, files::Made::environment, files::MarkState::none, none_en, none_cn},
      {Unmade::copied_mark, files::Made::environment, files::MarkState::foreign, foreign_en, foreign_cn},
      {Unmade::moved_folder, files::Made::tool, files::MarkState::foreign, foreign_en, foreign_cn},
      {Unmade::other_key, files::Made::environment, files::MarkState::foreign, foreign_en, foreign_cn},
      {Unmade::no_mark, files::Made::checkout, files::MarkState::none, none_en, none_cn},
      {Unmade::copied_mark, files::Made::checkout, files::MarkState::foreign, foreign_en, foreign_cn},
      {Unmade::moved_folder, files::Made::checkout, files::MarkState::foreign, foreign_en, foreign_cn},
      {Unmade::other_key, files::Made::checkout, files::MarkState::foreign, foreign_en, foreign_cn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::to_text(c.how));
    SCOPED_TRACE(files::mark_name(c.kind).string());
    rux::test::HermeticHome home;
    TempDir dir;
    const fs::path folder = dir / "folder";
    fs::create_directories(c.kind == files::Made::checkout ? folder / ".git" : folder);
    rux::test::write_file(folder / "work.txt", "work");
    files::mark_made(dir.path(), folder, c.kind);
    ASSERT_EQ(files::mark_state(dir.path(), folder, c.kind), files::MarkState::made);
    test::unmake(folder, c.kind, c.how);
    EXPECT_EQ(files::mark_state(dir.path(), folder, c.kind), c.state);
    const std::string mark = files::mark_name(c.kind).string();
    for (const auto& [locale, reason, line] :
         {std::tuple{"en", fmt::format(fmt::runtime(c.en), mark),
                     "Not removing {} {}: {}; delete it yourself once you no longer need it"},
          std::tuple{"cn", fmt::format(fmt::runtime(c.cn), mark), "不删除{} {}：{}；不再需要时请自行删除"}}) {
      SCOPED_TRACE(locale);
      test::ScopedLocale in(locale);
      EXPECT_EQ(files::not_made_reason(dir.path(), folder, c.kind), reason);
      test::LogCapture capture;
      EXPECT_EQ(files::remove_made_folder(dir.path(), folder, c.kind, "X"), files::Removal::kept);
      EXPECT_EQ(capture.messages(log::Level::Warn),
                std::vector<std::string>{fmt::format(fmt::runtime(line), "X", folder.string(), reason)});
      EXPECT_EQ(rux::test::read_file(folder / "work.txt"), "work");
    }
  }
  // Nothing there, or a folder that cannot be opened, carries no mark.
  TempDir dir;
  EXPECT_EQ(files::mark_state(dir.path(), dir / "missing", files::Made::folder), files::MarkState::none);
}

// The releases before the seal wrote a plain mark into every folder they
// made. Met in its place, it is told for what it is (an unsealed mark of
// those releases), not as one moved, copied or restored there, and in the
// warning of the removal that keeps the folder, for every kind of folder.
TEST(FilesMarks, AnUnsealedMarkOfTheReleasesBeforeTheSealIsToldAsSuch) {
  for (const files::Made kind :
       {files::Made::environment, files::Made::tool, files::Made::folder, files::Made::checkout}) {
    const std::string mark = files::mark_name(kind).string();
    SCOPED_TRACE(mark);
    rux::test::HermeticHome home;
    TempDir dir;
    const fs::path folder = dir / "made-by-an-earlier-release";
    fs::create_directories(kind == files::Made::checkout ? folder / ".git" : folder);
    rux::test::write_file(folder / "work.txt", "work");
    test::write_earlier_mark(folder, kind, test::EarlierMark::unsealed);
    EXPECT_FALSE(files::is_made(dir.path(), folder, kind));
    EXPECT_EQ(files::mark_state(dir.path(), folder, kind), files::MarkState::unsealed);
    for (const auto& [locale, line] :
         {std::pair{"en", "Not removing X {}: {}; delete it yourself once you no longer need it"},
          std::pair{"cn", "不删除X {}：{}；不再需要时请自行删除"}}) {
      SCOPED_TRACE(locale);
      test::ScopedLocale in(locale);
      const std::string reason = test::earlier_mark_reason(test::EarlierMark::unsealed, mark, locale);
      EXPECT_EQ(files::not_made_reason(dir.path(), folder, kind), reason);
      test::LogCapture capture;
      EXPECT_EQ(files::remove_made_folder(dir.path(), folder, kind, "X"), files::Removal::kept);
      EXPECT_EQ(capture.messages(log::Level::Warn),
                std::vector<std::string>{fmt::format(fmt::runtime(line), folder.string(), reason)});
      EXPECT_EQ(rux::test::read_file(folder / "work.txt"), "work");
    }
  }
}

TEST(FilesMarks, AMarkMadeUnderAnotherUsersKeyCountsForNothing) {
  TempDir dir;
  const fs::path base = dir / "base";
  fs::create_directories(base / "made");
  {
    rux::test::HermeticHome other;
    files::mark_made(base, base / "made", files::Made::folder);
    EXPECT_TRUE(files::is_made(base, base / "made", files::Made::folder));
  }
  rux::test::HermeticHome home;
  EXPECT_FALSE(files::is_made(base, base / "made", files::Made::folder));
  EXPECT_FALSE(files::is_empty_but_mark(base, base / "made", files::Made::folder));
  EXPECT_FALSE(files::remove_empty_made_folder(base, base / "made", files::Made::folder));
  EXPECT_TRUE(fs::exists(base / "made" / ".rux-made"));
  // The key this HOME gets is its own, made once, readable by its user alone.
  files::mark_made(base, base / "made", files::Made::folder);
  const fs::path key = home.home() / ".local/share/rux/mark-key";
  ASSERT_TRUE(fs::is_regular_file(key));
  EXPECT_EQ(tree_mode_of(key), 0600u);
  const std::string first = rux::test::read_file(key);
  files::mark_made(base, base / "made", files::Made::folder);
  EXPECT_EQ(rux::test::read_file(key), first);
  EXPECT_TRUE(files::is_made(base, base / "made", files::Made::folder));
}

/// The key of the marks in the HOME, and its folder.
fs::path key_folder_of(const rux::test::HermeticHome& home) { return home.home() / ".local/share/rux"; }

// A key that is not a regular file of the user's own, readable and writable
// by them alone, in a folder of theirs no one else may write into, is never
// used: what it sealed counts for nothing and no mark is made, with one
// warning that names the file and what to do. The key stays as it is, so a
// mode changed by mistake and mended makes the marks count again.
TEST(FilesMarks, AKeyThatIsNotTheUsersAloneIsNeverUsed) {
  struct Case {
    const char* name;
    bool folder;      ///< the key folder is spoiled, not the key
    std::string why;  ///< the reason the warning and the error give
    bool needs_root;  ///< the case gives a file to another user
    std::function<void(const fs::path& folder)> spoil;
    std::function<void(const fs::path& folder)> mend;
  };
  auto chmod = [](const char* name, mode_t mode) {
    return [name, mode](const fs::path& folder) {
      ASSERT_EQ(::chmod((name[0] != '\0' ? folder / name : folder).c_str(), mode), 0);
    };
  };
  auto chown = [](const char* name, uid_t uid) {
    return [name, uid](const fs::path& folder) {
      ASSERT_EQ(::lchown((name[0] != '\0' ? folder / name : folder).c_str(), uid, static_cast<gid_t>(-1)), 0);
    };
  };
  const std::vector<Case> cases = {
      {"the key readable by everyone (0644)", false, "others may read or change it (mode 0644; it must be 0600)", false,
       chmod("mark-key", 0644), chmod("mark-key", 0600)},
      {"the key readable by its group (0640)", false, "others may read or change it (mode 0640; it must be 0600)",
       false, chmod("mark-key", 0640), chmod("mark-key", 0600)},
      {"the key a link to a key file", false, "it is not a regular file (a symbolic link, a folder or a device)", false,
       [](const fs::path& folder) {
         fs::rename(folder / "mark-key", folder.parent_path() / "real-key");
         fs::create_symlink(folder.parent_path() / "real-key", folder / "mark-key");
       },
       [](const fs::path& folder) {
         fs::remove(folder / "mark-key");
         fs::rename(folder.parent_path() / "real-key", folder / "mark-key");
       }},
      {"the key another user's", false, "it belongs to another user (uid 4242)", true, chown("mark-key", 4242),
       chown("mark-key", ::geteuid())},
      {"the key folder writable by everyone (0777)", true, "others may write into it (mode 0777)", false,
       chmod("", 0777), chmod("", 0700)},
      {"the key folder writable by its group (0770)", true, "others may write into it (mode 0770)", false,
       chmod("", 0770), chmod("", 0700)},
      {"the key folder a link to a folder", true, "it is not a folder (a symbolic link or a file)", false,
       [](const fs::path& folder) {
         fs::rename(folder, folder.parent_path() / "real-rux");
         fs::create_symlink(folder.parent_path() / "real-rux", folder);
       },
       [](const fs::path& folder) {
         fs::remove(folder);
         fs::rename(folder.parent_path() / "real-rux", folder);
       }},
      {"the key folder another user's", true, "it belongs to another user (uid 4242)", true, chown("", 4242),
       chown("", ::geteuid())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root gives a file to another user
    rux::test::HermeticHome home;
    TempDir dir;
    const fs::path base = dir / "base";
    fs::create_directories(base / "made");
    fs::create_directories(base / "later");
    files::mark_made(base, base / "made", files::Made::folder);
    ASSERT_TRUE(files::is_made(base, base / "made", files::Made::folder));
    const fs::path folder = key_folder_of(home);
    const std::string key = rux::test::read_file(folder / "mark-key");

    c.spoil(folder);
    files::seal::testing::warn_again();
    rux::test::LogCapture logs;
    EXPECT_FALSE(files::is_made(base, base / "made", files::Made::folder));
    EXPECT_FALSE(files::is_made_or_empty(base, base / "made", files::Made::folder));
    // The mark is not told as one that does not belong: it cannot be checked.
    EXPECT_EQ(files::mark_state(base, base / "made", files::Made::folder), files::MarkState::key_unusable);
    const fs::path named = c.folder ? folder : folder / "mark-key";
    const std::string reason = "its mark .rux-made cannot be checked while the key of rux's marks " + named.string() +
                               " is not used: " + c.why;
    EXPECT_EQ(files::not_made_reason(base, base / "made", files::Made::folder), reason);
    EXPECT_EQ(files::remove_made_folder(base, base / "made", files::Made::folder), files::Removal::kept);
    EXPECT_TRUE(fs::exists(base / "made" / ".rux-made"));
    // Another user's key or folder (rux under sudo with the caller's HOME):
    // run rux as that user, and leave the key alone.
    const bool other_user = c.needs_root;
    const std::string uid = std::to_string(::geteuid());
    const std::string text =
        other_user && c.folder
            ? "Not using the key of rux's marks in " + named.string() + ": " + c.why + ", and rux runs as uid " + uid +
                  ". No mark counts in this run, so rux removes nothing as made by it and makes no new mark: run rux "
                  "as the user the folder belongs to (under sudo, -H gives rux the home folder of the user it runs "
                  "as), and leave the folder as it is: moved away or replaced, every mark made under its key would "
                  "count for nothing."
        : other_user
            ? "Not using " + named.string() + " as the key of rux's marks: " + c.why + ", and rux runs as uid " + uid +
                  ". No mark counts in this run, so rux removes nothing as made by it and makes no new mark: run rux "
                  "as the user the key belongs to (under sudo, -H gives rux the home folder of the user it runs as), "
                  "and leave the key as it is: moved away or replaced, every mark made under it would count for "
                  "nothing."
        : c.folder ? "Not using the key of rux's marks in " + named.string() + ": " + c.why +
                         ". No mark counts until this is mended, so rux removes nothing as made by it and makes no new "
                         "mark: if the folder is yours and only its mode changed, take the others' write permission "
                         "away (chmod go-w); if you did not make it, move it away and rux makes a new one (folders "
                         "marked under the old key are then kept, not removed)."
                   : "Not using " + named.string() + " as the key of rux's marks: " + c.why +
                         ". No mark counts until this is mended, so rux removes nothing as made by it and makes no new "
                         "mark: if rux made this file and only its mode changed, give it back mode 0600 (chmod 600); "
                         "if you did not make it, delete it and rux makes a new key (folders marked under the old key "
                         "are then kept, not removed).";
    EXPECT_EQ(rux::test::error_of([&] { files::mark_made(base, base / "later", files::Made::folder); }), text);
    EXPECT_FALSE(fs::exists(base / "later" / ".rux-made"));
    EXPECT_EQ(rux::test::error_of([] { files::check_key_usable(); }), text);
    // Said once, however often the key was looked at.
    const auto key_warnings = [](const rux::test::LogCapture& capture) {
      std::vector<std::string> said;
      for (const auto& message : capture.messages(log::Level::Warn)) {
        if (message.starts_with("Not using")) said.push_back(message);
      }
      return said;
    };
    EXPECT_EQ(key_warnings(logs), std::vector<std::string>{text});
    {
      // A command that refuses first says it by its refusal alone.
      files::seal::testing::warn_again();
      rux::test::LogCapture again;
      EXPECT_EQ(rux::test::error_of([] { files::check_key_usable(); }), text);
      EXPECT_FALSE(files::is_made(base, base / "made", files::Made::folder));
      EXPECT_EQ(key_warnings(again), std::vector<std::string>{});
    }
    if (other_user) {
      test::ScopedLocale in("cn");
      EXPECT_EQ(
          rux::test::error_of([] { files::check_key_usable(); }),
          c.folder
              ? "不使用 " + named.string() + " 中 rux 标记的密钥：它属于另一个用户（uid 4242），而 rux 正以 uid " +
                    uid +
                    " 运行。本次运行中任何标记都不算数，因此 rux 不会把任何东西当作它制作的来删除，也不会写新的"
                    "标记：请以该文件夹所属的用户运行 rux（使用 sudo 时，-H 会让 rux "
                    "使用其运行用户自己的主文件夹），并让该文件夹保持原样：一旦它被移走或替换，用其中密钥标记的所有"
                    "文件夹都将不再算数。"
              : "不把 " + named.string() + " 用作 rux 标记的密钥：它属于另一个用户（uid 4242），而 rux 正以 uid " +
                    uid +
                    " 运行。本次运行中任何标记都不算数，因此 rux 不会把任何东西当作它制作的来删除，也不会写新的"
                    "标记：请以该密钥所属的用户运行 rux（使用 sudo 时，-H 会让 rux "
                    "使用其运行用户自己的主文件夹），并让该密钥保持原样：一旦它被移走或替换，用它标记的所有文件夹"
                    "都将不再算数。");
      EXPECT_EQ(files::not_made_reason(base, base / "made", files::Made::folder),
                "在 rux 标记的密钥 " + named.string() +
                    " 不可用期间无法核验其中的标记 .rux-made：它属于另一个用户（uid 4242）");
    }

    // Nothing was moved aside or made anew: mended, the key is the old one
    // and what it sealed counts again.
    c.mend(folder);
    EXPECT_EQ(rux::test::read_file(folder / "mark-key"), key);
    EXPECT_TRUE(files::is_made(base, base / "made", files::Made::folder));
    files::mark_made(base, base / "later", files::Made::folder);
    EXPECT_TRUE(files::is_made(base, base / "later", files::Made::folder));
  }
}

// A key folder of another user's with no key in it yet: no key could be
// made there, so a command refuses before it starts, as it does for a key.
TEST(FilesMarks, AKeyFolderOfAnotherUsersWithoutAKeyIsRefusedBeforeAnything) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a folder to another user";
  rux::test::HermeticHome home;
  TempDir dir;
  const fs::path folder = key_folder_of(home);
  fs::create_directories(folder);
  ASSERT_EQ(::chown(folder.c_str(), 4242, static_cast<gid_t>(-1)), 0);
  fs::create_directories(dir / "made");
  EXPECT_TRUE(rux::test::error_of([] { files::check_key_usable(); })
                  .starts_with("Not using the key of rux's marks in " + folder.string() +
                               ": it belongs to another user (uid 4242), and rux runs as uid 0."));
  EXPECT_EQ(files::mark_state(dir.path(), dir / "made", files::Made::folder), files::MarkState::none);
  EXPECT_FALSE(fs::exists(folder / "mark-key"));
  ASSERT_EQ(::chown(folder.c_str(), 0, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(rux::test::error_of([] { files::check_key_usable(); }), "<no error>");
}

// A key folder the user's umask left open to the group (logs are written
// there too) is closed to others before rux makes the key in it; before
// that, with no key, nothing counts and nothing is said.
TEST(FilesMarks, TheKeyIsMadeOnlyInAFolderClosedToOthers) {
  rux::test::HermeticHome home;
  TempDir dir;
  const fs::path folder = key_folder_of(home);
  fs::create_directories(folder / "logs");
  ASSERT_EQ(::chmod(folder.c_str(), 0775), 0);
  fs::create_directories(dir / "made");
  files::seal::testing::warn_again();
  rux::test::LogCapture logs;
  EXPECT_FALSE(files::is_made(dir.path(), dir / "made", files::Made::folder));
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
  files::mark_made(dir.path(), dir / "made", files::Made::folder);
  EXPECT_TRUE(files::is_made(dir.path(), dir / "made", files::Made::folder));
  EXPECT_EQ(tree_mode_of(folder), 0755u);
  EXPECT_EQ(tree_mode_of(folder / "mark-key"), 0600u);
  EXPECT_TRUE(logs.messages(log::Level::Warn).empty());
}

// The key's first making, by many threads of one process at once in a
// fresh HOME: every mark is made, under the one key, and no temporary file
// is left beside it.
TEST(FilesMarks, ManyThreadsMakingTheFirstKeyAtOnceAgreeOnOne) {
  constexpr int kRounds = 20;
  constexpr int kThreads = 8;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    rux::test::HermeticHome home;
    TempDir dir;
    for (int i = 0; i < kThreads; ++i) fs::create_directories(dir / std::to_string(i));
    std::barrier start(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        try {
          files::mark_made(dir.path(), dir / std::to_string(i), files::Made::folder);
        } catch (const std::exception& e) {
          errors[static_cast<std::size_t>(i)] = e.what();
        }
      });
    }
    for (auto& thread : threads) thread.join();
    for (int i = 0; i < kThreads; ++i) {
      EXPECT_EQ(errors[static_cast<std::size_t>(i)], "") << i;
      EXPECT_TRUE(files::is_made(dir.path(), dir / std::to_string(i), files::Made::folder)) << i;
    }
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(key_folder_of(home))) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"mark-key"});
    if (HasFailure()) break;
  }
}

/// Runs a command; its error output when it fails.
std::optional<std::string> failure_of(const std::vector<std::string>& argv) {
  const auto result = rux::test::run_process(argv);
  if (result.status == 0) return std::nullopt;
  return result.err.empty() ? std::string("exit status ") + std::to_string(result.status) : result.err;
}

// On a file system that keeps no birth time (ext4 with 128-byte inodes), a
// folder made again at the same path over the same inode number, with the
// old mark restored into it, is not the folder the mark was made for: the
// inode's generation tells them apart. A mark of the first form, which has
// no generation, cannot tell them apart there and does not count, and the
// texts say it is an earlier release's (where the file system keeps birth
// times it counts). The file system is mounted from an image in a mount
// namespace of this thread's own.
TEST(FilesMarks, AFolderMadeAgainOverAReusedInodeIsNotTheOneMarked) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system image needs root (a loop device, CAP_SYS_ADMIN)";
  if (::unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "cannot make a mount namespace of the test's own: " << std::strerror(errno);
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "cannot make the mounts of the test's namespace private: " << std::strerror(errno);
  }
  TempDir dir;
  const fs::path image = dir / "ext4.img";
  const fs::path mount_point = dir / "mnt";
  fs::create_directories(mount_point);
  { std::ofstream(image.string()).close(); }
  fs::resize_file(image, 8u << 20);
  if (auto why = failure_of({"mkfs.ext4", "-q", "-F", "-I", "128", image.string()})) {
    GTEST_SKIP() << "cannot make an ext4 file system (mkfs.ext4 of e2fsprogs): " << *why;
  }
  if (auto why = failure_of({"mount", "-o", "loop", image.string(), mount_point.string()})) {
    GTEST_SKIP() << "cannot mount a file system image (no loop device?): " << *why;
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{mount_point};

  rux::test::HermeticHome home;
  const fs::path base = mount_point / "base";
  fs::create_directories(base / "made");
  struct statx st {};
  ASSERT_EQ(::statx(AT_FDCWD, (base / "made").c_str(), 0, STATX_INO | STATX_BTIME, &st), 0);
  ASSERT_EQ(st.stx_mask & STATX_BTIME, 0u) << "the file system keeps birth times: the case is not shown";
  const auto inode = st.stx_ino;
  files::mark_made(base, base / "made", files::Made::folder);
  ASSERT_TRUE(files::is_made(base, base / "made", files::Made::folder));
  const std::string mark = rux::test::read_file(base / "made" / ".rux-made");
  const std::string first_form = rux::test::first_form_mark(base / "made", files::Made::folder);

  // Where the file system keeps birth times (the test's temporary folder,
  // when it does), a mark of the first form counts.
  {
    TempDir here;
    fs::create_directories(here / "made");
    if (::statx(AT_FDCWD, (here / "made").c_str(), 0, STATX_BTIME, &st) == 0 && (st.stx_mask & STATX_BTIME) != 0) {
      rux::test::write_file(here / "made" / ".rux-made",
                            rux::test::first_form_mark(here / "made", files::Made::folder));
      EXPECT_TRUE(files::is_made(here.path(), here / "made", files::Made::folder));
    }
  }
  // Here it does not, not even in the very folder it was made for: it tells
  // no reused inode. Its texts say what it is.
  fs::create_directories(base / "earlier");
  rux::test::write_file(base / "earlier" / "work.txt", "work");
  rux::test::write_file(base / "earlier" / ".rux-made",
                        rux::test::first_form_mark(base / "earlier", files::Made::folder));
  EXPECT_FALSE(files::is_made(base, base / "earlier", files::Made::folder));
  EXPECT_EQ(files::mark_state(base, base / "earlier", files::Made::folder), files::MarkState::earlier_form);
  for (const auto& [locale, reason] :
       {std::pair{"en",
                  "its mark .rux-made was written by an earlier release of rux in a form this file system does not "
                  "let rux check (it keeps no birth time of folders), so it does not count here, though nothing says "
                  "the folder was moved or copied; if you know rux made it, you may delete it yourself: what rux "
                  "makes from now on carries a mark it can check"},
        std::pair{"cn",
                  "其中的标记 .rux-made 是 rux 的早期版本以一种此文件系统无法让 rux "
                  "核验的形式写下的（该文件系统不记录文件夹的创建时间），因此在这里不算数，尽管没有迹象表明该文件夹被"
                  "移动或复制过；如果你确知它是 rux 建的，可以自行删除：rux 今后建的文件夹都带有它能核验的标记"}}) {
    SCOPED_TRACE(locale);
    test::ScopedLocale in(locale);
    EXPECT_EQ(files::not_made_reason(base, base / "earlier", files::Made::folder), reason);
  }
  EXPECT_EQ(files::remove_made_folder(base, base / "earlier", files::Made::folder), files::Removal::kept);
  EXPECT_EQ(rux::test::read_file(base / "earlier" / "work.txt"), "work");

  // Deleted; a folder made until one gets the old inode number (the others
  // stay, so each try takes another number).
  fs::remove_all(base / "made");
  bool reused = false;
  for (int i = 0; i < 100 && !reused; ++i) {
    fs::create_directory(base / "made");
    reused = fs::status(base / "made").type() == fs::file_type::directory &&
             ::statx(AT_FDCWD, (base / "made").c_str(), 0, STATX_INO, &st) == 0 && st.stx_ino == inode;
    if (!reused) fs::rename(base / "made", base / ("other-" + std::to_string(i)));
  }
  ASSERT_TRUE(reused) << "no folder got the inode number " << inode << " again";
  rux::test::write_file(base / "made" / "work.txt", "the user's work");
  rux::test::write_file(base / "made" / ".rux-made", mark);  // restored from a backup

  EXPECT_FALSE(files::is_made(base, base / "made", files::Made::folder));
  EXPECT_EQ(files::remove_made_folder(base, base / "made", files::Made::folder), files::Removal::kept);
  EXPECT_EQ(rux::test::read_file(base / "made" / "work.txt"), "the user's work");
  // Nor does a mark of the first form restored there: it seals the old
  // folder and the new one alike.
  rux::test::write_file(base / "made" / ".rux-made", first_form);
  EXPECT_FALSE(files::is_made(base, base / "made", files::Made::folder));
  EXPECT_EQ(files::mark_state(base, base / "made", files::Made::folder), files::MarkState::earlier_form);
  EXPECT_EQ(files::remove_made_folder(base, base / "made", files::Made::folder), files::Removal::kept);
  EXPECT_EQ(rux::test::read_file(base / "made" / "work.txt"), "the user's work");
  // Marked where it is, it counts.
  files::mark_made(base, base / "made", files::Made::folder);
  EXPECT_TRUE(files::is_made(base, base / "made", files::Made::folder));
}

TEST(FilesMarks, AMarkedCheckoutKeepsGitStatusClean) {
  TempDir dir;
  rux::test::HermeticHome home;
  const fs::path repo = dir / "repo";
  fs::create_directories(repo);
  auto git = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"git", "-C", repo.string()});
    return rux::test::run_process(args);
  };
  ASSERT_EQ(git({"init", "-q"}).status, 0);
  files::mark_made(dir.path(), repo, files::Made::checkout);
  EXPECT_TRUE(files::is_made(dir.path(), repo, files::Made::checkout));
  auto status = git({"status", "--porcelain", "--ignored"});
  EXPECT_EQ(status.status, 0);
  EXPECT_EQ(status.out, "");
}

TEST(FilesMode, SetsTheModeOfFilesAndFoldersWithoutFollowingLinks) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "bin");
  rux::test::write_file(dir / "base" / "bin" / "ninja", "elf");
  fs::create_symlink(user.folder / "notes.txt", dir / "base" / "bin" / "link");
  files::set_mode(dir / "base", "bin/ninja", 0755);
  files::set_mode(dir / "base", "bin", 0700);
  EXPECT_THROW(files::set_mode(dir / "base", "bin/link", 0755), files::LinkError);
  EXPECT_EQ(tree_mode_of(dir / "base" / "bin" / "ninja"), 0755u);
  EXPECT_EQ(tree_mode_of(dir / "base" / "bin"), 0700u);
  user.expect_unchanged();
}

TEST(FilesMakeFolder, TellsTheFolderItMadeFromOneItFound) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "found");
  fs::create_symlink(user.folder, dir / "base" / "linked");
  rux::test::write_file(dir / "base" / "file", "f");

  EXPECT_TRUE(files::make_folder(dir / "base", "made"));
  EXPECT_TRUE(fs::is_directory(dir / "base" / "made"));
  EXPECT_FALSE(files::make_folder(dir / "base", "made"));
  EXPECT_FALSE(files::make_folder(dir / "base", dir / "base" / "found"));
  EXPECT_THROW(files::make_folder(dir / "base", "linked"), files::LinkError);
  EXPECT_THROW(files::make_folder(dir / "base", "linked/made"), files::LinkError);
  EXPECT_THROW(files::make_folder(dir / "base", "file"), IoError);
  EXPECT_THROW(files::make_folder(dir / "base", "missing/inner"), IoError);
  user.expect_unchanged();
  EXPECT_FALSE(fs::exists(user.folder / "made"));
  EXPECT_FALSE(fs::exists(dir / "base" / "missing"));
}

TEST(FilesRename, MovesAnEntryAsItselfAndNeverOverAnything) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "staging" / "1.0" / "bin");
  rux::test::write_file(dir / "base" / "staging" / "1.0" / "bin" / "tool", "tool");
  fs::create_directories(dir / "base" / "empty");
  fs::create_symlink(user.folder, dir / "base" / "linked");
  fs::create_symlink(user.folder, dir / "base" / "staging" / "a-link");

  // Nothing there: moved, with what it holds.
  files::rename(dir / "base", "staging/1.0", "1.0", files::Overwrite::never);
  EXPECT_EQ(rux::test::read_file(dir / "base" / "1.0" / "bin" / "tool"), "tool");
  // A link moves as a link.
  files::rename(dir / "base", dir / "base" / "staging" / "a-link", dir / "base" / "moved-link",
                files::Overwrite::never);
  EXPECT_EQ(fs::read_symlink(dir / "base" / "moved-link"), user.folder);
  // Never over anything, an empty folder or a link included; never through a link.
  for (const char* to : {"empty", "linked", "moved-link"}) {
    SCOPED_TRACE(to);
    EXPECT_THROW(files::rename(dir / "base", "1.0", to, files::Overwrite::never), IoError);
  }
  EXPECT_THROW(files::rename(dir / "base", "1.0", "linked/1.0", files::Overwrite::never), files::LinkError);
  EXPECT_TRUE(fs::exists(dir / "base" / "1.0" / "bin" / "tool"));
  EXPECT_TRUE(fs::is_empty(dir / "base" / "empty"));
  user.expect_unchanged();
  EXPECT_FALSE(fs::exists(user.folder / "1.0"));
}

}  // namespace
}  // namespace rux

namespace rux {
namespace {

TEST(FilesRemoveContents, EmptiesTheFolderKeepsItAndNeverFollowsALink) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "clone" / ".git" / "objects");
  rux::test::write_file(dir / "base" / "clone" / "README", "r");
  fs::create_symlink(user.folder, dir / "base" / "clone" / "to-user");
  fs::create_symlink(user.folder, dir / "base" / "linked");

  files::remove_contents(dir / "base", dir / "base" / "clone", ".git");
  EXPECT_TRUE(fs::is_directory(dir / "base" / "clone"));
  EXPECT_TRUE(fs::is_empty(dir / "base" / "clone"));
  EXPECT_THROW(files::remove_contents(dir / "base", dir / "base" / "linked"), files::LinkError);
  EXPECT_NO_THROW(files::remove_contents(dir / "base", dir / "base" / "missing"));
  user.expect_unchanged();
}

TEST(FilesLink, PutsALinkInPlaceOfAFileOrLinkNeverThroughIt) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "folder");
  rux::test::write_file(dir / "base" / "script.sh", "written by rux");
  fs::create_symlink(user.folder / "notes.txt", dir / "base" / "old-link");
  fs::create_symlink(user.folder, dir / "base" / "via");

  files::make_link(dir / "base", "script.sh", user.folder / "notes.txt");
  files::make_link(dir / "base", "old-link", "../elsewhere");
  files::make_link(dir / "base", "new-link", "relative/target");
  EXPECT_THROW(files::make_link(dir / "base", "folder", "x"), IoError);
  EXPECT_THROW(files::make_link(dir / "base", "via/notes.txt", "x"), files::LinkError);

  user.expect_unchanged();
  EXPECT_EQ(fs::read_symlink(dir / "base" / "script.sh"), user.folder / "notes.txt");
  EXPECT_EQ(fs::read_symlink(dir / "base" / "old-link"), fs::path("../elsewhere"));
  EXPECT_EQ(fs::read_symlink(dir / "base" / "new-link"), fs::path("relative/target"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir / "base" / "folder")));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir / "base")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"folder", "new-link", "old-link", "script.sh", "via"}))
      << "no temporary link is left";
}

TEST(FilesRename, MovesEntriesAsTheyAreAndNeverThroughALinkOnTheWay) {
  TempDir dir;
  UserFolder user(dir / "user");
  fs::create_directories(dir / "base" / "python" / "v5.4" / "venv" / "bin");
  fs::create_directories(dir / "base" / "python" / "v5.4" / ".aside");
  fs::create_symlink(user.folder, dir / "base" / "python" / "v5.3");
  fs::create_symlink(user.folder, dir / "base" / "python" / "v5.4" / "linked");

  files::rename(dir / "base", "python/v5.4/venv", "python/v5.4/.aside");
  EXPECT_TRUE(fs::is_directory(dir / "base" / "python" / "v5.4" / ".aside" / "bin"));
  files::rename(dir / "base", "python/v5.4/linked", "python/v5.4/moved");
  EXPECT_EQ(fs::read_symlink(dir / "base" / "python" / "v5.4" / "moved"), user.folder);
  EXPECT_THROW(files::rename(dir / "base", "python/v5.3/notes.txt", "python/v5.4/notes.txt"), files::LinkError);
  EXPECT_THROW(files::rename(dir / "base", "python/v5.4/.aside", "python/v5.3/venv"), files::LinkError);
  EXPECT_THROW(files::rename(dir / "base", "python/v5.4/missing", "python/v5.4/venv"), IoError);
  user.expect_unchanged();
  EXPECT_FALSE(fs::exists(user.folder / "venv"));
}

}  // namespace
}  // namespace rux

namespace rux {
namespace {

TEST(FilesPaths, ARelativeBaseAndAPathStartingWithItOrSplitApartNameOnePlace) {
  TempDir dir;
  rux::test::ScopedCwd cwd(dir.path());
  fs::create_directories("t1/.git");
  files::write_file("t1/.git", "t1/.git/HEAD", "ref\n");
  EXPECT_EQ(rux::test::read_file(dir / "t1/.git/HEAD"), "ref\n");
  const files::Split split = files::split("t1/.git/");
  EXPECT_EQ(split.base, fs::path("t1"));
  EXPECT_EQ(split.name, fs::path(".git"));
  files::write_file(split.base / split.name, "config", "c");
  EXPECT_EQ(rux::test::read_file(dir / "t1/.git/config"), "c");
  EXPECT_TRUE(files::remove_directory_all(files::split("t1/").base, files::split("t1/").name));
  EXPECT_FALSE(fs::exists(dir / "t1"));
}

// A removal cut short anywhere leaves the folder marked: the mark is the
// last thing removed, inside `.git` too. Here it is cut short by a chain of
// folders nested deeper than the removal goes, put before or after the
// mark, in the checkout or in its `.git`; what is left is then removed by
// the next removal, and what holds nothing but an empty `.git` is told
// apart as what a removal stopped after its mark left.
TEST(FilesMarks, ARemovalCutShortAnywhereLeavesTheMark) {
  struct Case {
    std::string name;
    std::string deep;       ///< where the too deep chain starts, below the checkout
    bool deep_before_mark;  ///< made before the mark is written
    files::Made kind;
  };
  const std::vector<Case> cases = {
      {"in the checkout, before the mark", "aaa", true, files::Made::checkout},
      {"in the checkout, after the mark", "zzz", false, files::Made::checkout},
      {"in .git, before the mark", ".git/aaa", true, files::Made::checkout},
      {"in .git, after the mark", ".git/zzz", false, files::Made::checkout},
      {"in .git, named before the mark", ".git/rux-made-not", false, files::Made::checkout},
      {"in an environment, before the mark", "lib", true, files::Made::environment},
      {"in an environment, after the mark", "share", false, files::Made::environment},
  };
  for (bool contents_only : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (contents_only ? ", contents" : ""));
      TempDir dir;
      const fs::path folder = dir.path() / "vesk-tarvik";
      for (const char* file : {"README.md", "tools/tools.json", ".git/HEAD", ".git/objects/ab/cdef", "b/c/d.txt"})
        test::write_file(folder / file, "x");
      auto make_deep = [&] {
        fs::path chain = folder / c.deep;
        for (int i = 0; i < 520; ++i) chain /= "d";
        fs::create_directories(chain);
      };
      if (c.deep_before_mark) make_deep();
      files::mark_made(dir.path(), folder, c.kind);
      if (!c.deep_before_mark) make_deep();
      if (contents_only) {
        EXPECT_THROW(files::remove_contents_mark_last(dir.path(), folder, c.kind), IoError);
      } else {
        EXPECT_THROW(files::remove_mark_last(dir.path(), folder, c.kind), IoError);
      }
      EXPECT_TRUE(files::is_made(dir.path(), folder, c.kind)) << "the mark is still there";
      EXPECT_FALSE(files::is_mark_leftover(dir.path(), folder, c.kind));
      // The chain made shallow enough, the next removal finishes.
      fs::path chain = folder / c.deep;
      for (int i = 0; i < 100; ++i) chain /= "d";
      fs::remove_all(chain);
      if (contents_only) {
        files::remove_contents_mark_last(dir.path(), folder, c.kind);
        EXPECT_TRUE(fs::is_empty(folder));
      } else {
        EXPECT_TRUE(files::remove_mark_last(dir.path(), folder, c.kind));
        EXPECT_FALSE(fs::exists(folder));
      }
    }
  }
  // What a removal stopped between the mark and the folders holding it leaves.
  TempDir dir;
  const fs::path folder = dir.path() / "vesk-tarvik";
  fs::create_directories(folder / ".git");
  EXPECT_TRUE(files::is_mark_leftover(dir.path(), folder, files::Made::checkout));
  EXPECT_FALSE(files::is_mark_leftover(dir.path(), folder, files::Made::environment));
  test::write_file(folder / ".git/HEAD", "x");
  EXPECT_FALSE(files::is_mark_leftover(dir.path(), folder, files::Made::checkout));
  EXPECT_EQ(files::remove_mark_leftover(dir.path(), folder, files::Made::checkout), files::EmptyFolder::not_empty);
  EXPECT_EQ(test::read_file(folder / ".git/HEAD"), "x") << "nothing that arrived is removed";
  fs::remove(folder / ".git/HEAD");
  EXPECT_EQ(files::remove_mark_leftover(dir.path(), folder, files::Made::checkout), files::EmptyFolder::removed);
  EXPECT_FALSE(fs::exists(folder));
}

// A folder rux did not make is moved aside beside itself under the first
// free "{name}.rux-kept-{n}", whole, never over anything and never through
// a link on the way.
TEST(FilesMoveAside, RenamesBesideItselfUnderTheFirstFreeName) {
  TempDir dir;
  const fs::path base = dir.path();
  const fs::path venv = base / "python/v5.4/venv";
  test::write_file(venv / "mine.py", "mine");
  fs::permissions(venv / "mine.py", static_cast<fs::perms>(0640));
  test::write_file(base / "python/v5.4/venv.rux-kept-1/older.py", "older");
  EXPECT_EQ(files::move_aside(base, venv), base / "python/v5.4/venv.rux-kept-2");
  EXPECT_EQ(test::read_file(base / "python/v5.4/venv.rux-kept-2/mine.py"), "mine");
  EXPECT_EQ(tree_mode_of(base / "python/v5.4/venv.rux-kept-2/mine.py"), 0640u);
  EXPECT_EQ(test::read_file(base / "python/v5.4/venv.rux-kept-1/older.py"), "older");
  EXPECT_FALSE(fs::exists(venv));
  // A link on the way below the base is never followed.
  UserFolder user(dir.path() / "user");
  fs::create_directories(base / "linked");
  fs::create_directory_symlink(user.folder, base / "linked/v5.4");
  EXPECT_THROW(files::move_aside(base, base / "linked/v5.4/inner"), files::LinkError);
  user.expect_unchanged();
  EXPECT_TRUE(fs::exists(user.folder / "inner"));
}

}  // namespace
}  // namespace rux
