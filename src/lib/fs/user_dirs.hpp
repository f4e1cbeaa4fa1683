#pragma once
// The user's folders: home, local data and configuration. Read afresh at each
// call (tests change HOME); nothing is cached.

#include <filesystem>
#include <optional>

namespace rux::user_dirs {

/// The home folder: $HOME when set and not empty, else the user database's
/// entry for the process's user; absent when neither is known.
std::optional<std::filesystem::path> home();

/// The local data folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
std::optional<std::filesystem::path> local_data();

/// The configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
std::optional<std::filesystem::path> config();

}  // namespace rux::user_dirs
