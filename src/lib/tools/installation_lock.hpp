#pragma once
// The one installation of a user at a time. Every run that writes into the
// tools, download and framework folders of installations (the command
// line's install, wizard and fix, the window's installation, one-click
// setup, offline installation and repair) holds it from before its first
// write to its end, so that two runs at once in one HOME (two terminals, or
// a terminal and the window) never build on, or take away, each other's
// unfinished work. A run that finds it held is refused before it writes,
// with a text naming the process that holds it.
//
// The lock is a `flock` on "installation.lock" in rux's local data folder
// (user_dirs::local_data() / "rux"), which holds the holder's process id
// and command line while it is held and is removed when it is let go (also
// by an interruption, after every other take-away: interrupt.hpp). Held
// per process: a second hold in the same process (a repair that runs the
// installation's steps) only counts. Thread-safe.

#include <filesystem>

namespace rux::installation_lock {

/// Holds the lock for its life. Throws rux::Error before anything is
/// written: "install.another_running" (the holder's process id and command
/// line), "install.another_running_unknown" when the holder wrote neither
/// yet, or "install.lock_failed" when the lock file cannot be opened.
/// Without a local data folder nothing is held.
class Hold {
 public:
  Hold();
  ~Hold();
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

/// The lock file ("{local data}/rux/installation.lock"); empty without a
/// local data folder.
std::filesystem::path lock_file();

}  // namespace rux::installation_lock
