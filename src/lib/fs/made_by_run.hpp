#pragma once
// What an installation run makes, told as it makes it. The steps that make
// something a failed first installation must take away again (a tool's
// version folder, a constraints file, a Python environment, a download
// folder, an activation script, a checkout, a version folder, a folder on
// the way to one of those) or that moved a folder of the user's aside call
// `note` right after (folders on the way: `make_folders`, `note_folder`); a listener
// (installation_checks::FirstInstallation) keeps what it is told, so that
// its take-away removes only what its own run created, never what it
// merely did not see when it looked.
//
// What a step writes into a folder that holds the user's too (an archive
// in the download folder, an offline archive's component in the tools
// folder) it notes entry by entry as it writes it; a tool's version folder
// comes with the list of what its unpacking wrote there (`note_written`),
// so that what came into either since stays.
//
// Each note goes to one listener at most: the latest one that takes it
// (`Listener::take`), so that of the first installations one run holds at
// once (the versions it completed, which stay, and the one it installs),
// only the one installing gets what is made in the folders they share.
// A note that no listener takes is dropped (an installation over an
// installed version, a repair). Thread-safe: notes may come from any
// thread (the window clones on a thread of its own).

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "lib/fs/tree.hpp"

namespace rux::made_by_run {

/// What was made.
enum class What {
  tool,             ///< a tool's version folder, marked (files::Made::tool)
  tool_folder,      ///< a tool's folder above its version folders, made empty
  constraints,      ///< a constraints file added where none was, with its record
  environment,      ///< a Python environment's folder, made and marked
  download_folder,  ///< a download folder, made and marked
  script,           ///< an activation script written where none was
  checkout,         ///< a framework checkout, marked (files::Made::checkout)
  version_folder,   ///< a version's folder, made and marked (files::Made::folder)
  moved_aside,      ///< a folder found at `path` and moved aside to `aside`
  folder,           ///< a folder made empty on the way to `made_for` (make_folders)
  archive,          ///< a file or folder written into a download folder where nothing was (a tool archive)
  component,        ///< a file, link or folder an offline archive's copy wrote into the tools folder where nothing was
};

/// One thing made.
struct Made {
  What what = What::tool;
  std::filesystem::path path;   ///< absolute and lexically normal
  std::filesystem::path aside;  ///< moved_aside: where it went
  /// The file identity of what was made (moved_aside: of what went aside)
  /// when it was told, its last component not followed; none when it
  /// could not be read.
  std::optional<std::pair<dev_t, ino_t>> identity;
  /// folder: the place it was made on the way to (it is that place or holds it).
  std::filesystem::path made_for;
  /// tool: what its unpacking wrote into it (files::written_below), relative to `path`.
  std::vector<files::Written> written;

  /// Whether what is at `path` (moved_aside: at `aside`) now is the very
  /// entry that was told: another one made there since (a folder put back
  /// by someone else, another run's) is not.
  bool still_there() const noexcept;
};

/// Tells the listeners that the run has just made `path`.
void note(What what, const std::filesystem::path& path);

/// Tells the listeners that the run has just made the folder at `path`
/// (What::tool) and put `written` into it, nothing else.
void note_written(What what, const std::filesystem::path& path, std::vector<files::Written> written);

/// Tells the listeners that the run has just moved the folder at `place`
/// aside to `aside` (files::move_aside).
void note_moved_aside(const std::filesystem::path& place, const std::filesystem::path& aside);

/// Tells the listeners that the run has just made the empty folder at
/// `path` on the way to `made_for` (What::folder).
void note_folder(const std::filesystem::path& path, const std::filesystem::path& made_for);

/// Makes the folder at `path` and the folders missing above it, outermost
/// first, each with mkdir, and tells the listeners of each one it made
/// (What::folder, `made_for` the path): one that appeared meanwhile is not
/// the run's. A path with a ".." component is made as
/// std::filesystem::create_directories makes it, untold. Throws IoError as
/// create_directories' failure reads (something not a folder at the path:
/// "Not a directory"); nothing to do when a folder is there (a link to one
/// too).
void make_folders(const std::filesystem::path& path);

/// make_folders told to no listener, for rux's own folders that are no
/// run's take-away (its local data folder, where the installation lock
/// lives): the folders it made, outermost first, for their maker to remove
/// again. Throws as make_folders does.
std::vector<std::filesystem::path> make_folders_untold(const std::filesystem::path& path);

/// Keeps the notes it takes, from its making until it is destroyed or
/// `stop` is called. Not movable (held by pointer).
class Listener {
 public:
  /// `takes`: whether a note is this listener's; called under the notes'
  /// lock, so it must only read what it was given and never note.
  explicit Listener(std::function<bool(const Made&)> takes);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Makes it the first one asked (the latest), with `takes` in place of
  /// the function it had.
  void take(std::function<bool(const Made&)> takes);
  /// Takes no more notes.
  void stop();
  /// What it took, in the order it was made.
  std::vector<Made> taken() const;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace rux::made_by_run
