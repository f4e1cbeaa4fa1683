#pragma once
// The one installation of a user at a time. Every run that writes into the
// tools, download and framework folders of installations (the command
// line's install, wizard and fix, the window's installation, one-click
// setup, offline installation and repair) holds it from before its first
// question, check and write to its end, and so does every removal of
// installations (the command line's remove and purge, the window's Remove
// and Purge All), so that two runs at once in one HOME (two terminals, or
// a terminal and the window) never build on, take away or remove each
// other's unfinished work. A run that finds it held is refused before it
// writes, with a text naming the process that holds it.
//
// The lock is a `flock` on "installation.lock" in rux's local data folder
// (user_dirs::local_data() / "rux"), which holds the holder's process id
// and command line (the passwords of its addresses redacted) while it is
// held and is removed when it is let go (also by an interruption, after
// every other take-away: interrupt.hpp), when it is still the file that
// was locked. Only a regular file of the user rux runs as, of mode 0600
// and of one name, is taken for the lock: anything else at its name is
// refused and left as it is. Held per process: a second hold of an
// installation in the same process (a repair that runs the installation's
// steps) only counts. Thread-safe.

#include <filesystem>

namespace rux::installation_lock {

/// What a hold is for.
enum class For {
  installation,  ///< an installation or repair: held again in its own process, it only counts
  removal,       ///< a removal: refused also while its own process holds the lock (the window installing)
};

/// Holds the lock for its life. Throws rux::Error before anything is
/// written: "install.another_running" (the holder's process id and command
/// line), "install.another_running_unknown" when the holder wrote neither
/// yet, "install.lock_not_rux" when what is at the lock's name is not a
/// lock file rux made (the entry named and why), or "install.lock_failed"
/// when the lock file cannot be opened. Without a local data folder
/// nothing is held.
class Hold {
 public:
  explicit Hold(For what = For::installation);
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

/// The lock file ("{local data}/rux/installation.lock"); empty without a
/// local data folder.
std::filesystem::path lock_file();

}  // namespace rux::installation_lock
