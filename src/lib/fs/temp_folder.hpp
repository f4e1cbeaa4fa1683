#pragma once
// A uniquely named folder in the system's temporary folder (mode 0700) that is removed with everything in it when the
// value goes away, on every way out, an interruption included (interrupt.hpp). The front ends unpack offline archives
// into one.
//
// The name holds the process id ("{prefix}{pid}-XXXXXX") and the folder is
// locked (flock) while its value lives, so that what a run ended by a signal
// that cannot be caught (kill -9) left behind is told apart: making a folder
// removes the earlier ones of the same prefix whose process is gone and
// whose lock is free (real folders of this user only).

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"

namespace rux {

/// The prefix of the names of the folders and marks a clone makes while it
/// runs (tarvik_clone.hpp), which outside content never brings in
/// (outside_content.hpp).
inline constexpr std::string_view kClonePrefix = "rux-clone-";

/// A folder made by make_locked_folder and the descriptor that holds its lock.
struct LockedFolder {
  std::filesystem::path path;
  UniqueFd lock;  ///< closing it lets the lock go
};

/// Makes the new empty folder "{base}/{prefix}{pid}-XXXXXX" (six letters and
/// digits chosen at random, another choice when the name is taken) with the
/// permission bits `mode` less the umask, and locks it (flock), so that
/// is_stale_temp_folder tells it from the leftovers of a run that is gone.
/// The one maker of such folders. Throws rux::IoError with the system's text;
/// a folder it made but could not open or lock is removed first.
LockedFolder make_locked_folder(const std::filesystem::path& base, const std::string& prefix, mode_t mode = 0700);

/// The process id in a name "{prefix}{pid}-XXXXXX" that make_locked_folder
/// gives (six letters or digits); none for any other name.
std::optional<pid_t> locked_folder_process(std::string_view name, std::string_view prefix);

class TempFolder {
 public:
  /// Makes "{temp}/{prefix}{pid}-XXXXXX" ("/tmp" when the system's temporary
  /// folder cannot be told), after removing the stale folders of the prefix.
  /// Throws rux::IoError with the system's text.
  explicit TempFolder(const std::string& prefix);
  /// Removes the folder; a failure is logged as a warning (target "rux::temp_folder").
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<interrupt::CleanupPath> cleanup_;
  UniqueFd lock_;
};

/// Whether `folder` is one that a run killed part way left: named
/// "{prefix}{pid}-XXXXXX", a real folder (not a link) of this user (of any
/// user with `of_any_owner`, for folders that take another folder's owner),
/// its process gone and its lock free. Never throws.
bool is_stale_temp_folder(const std::filesystem::path& folder, const std::string& prefix, bool of_any_owner = false);

/// Removes the stale folders of the prefix (is_stale_temp_folder) in `base`.
/// Never throws; removals are logged.
void remove_stale_temp_folders(const std::filesystem::path& base, const std::string& prefix);

}  // namespace rux
