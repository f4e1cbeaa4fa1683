#pragma once
// The window's management of recorded installations: list, rename and remove
// the installations of the registry at its default place (whatever the
// current settings name as the registry folder), and remove all of them.
//
// Thin adapters over rux::version_manager: a failure comes back as false or
// as an empty list, its details go to the log (target
// "rux::gui::commands::version_management"); only the removals fail, while
// the key of rux's marks is not usable (files::check_key_usable): before
// anything is read or changed, with the key's text. The removals send one
// "kept-notice" for each folder they keep (the line the command line prints
// for it). Each call reads the registry afresh. Synchronous: they run on the
// caller's thread.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/app_handle.hpp"
#include "lib/registry/tarvik_config.hpp"

namespace rux::gui::commands::version_management {

/// The records of the default registry in file order; empty when there are
/// none or the registry cannot be read (then logged at debug).
std::vector<TarvikInstallation> get_installed_versions();

/// The records in the registry's own JSON form: one object per record with
/// "activationScript", "id", "tarvikToolsPath", "name", "path", "python".
nlohmann::ordered_json get_installed_versions_command();

/// Removes the first record whose id or name equals `id`, with its folder and
/// activation scripts. Whether it was removed; throws the key's text while
/// the key of rux's marks is not usable (nothing removed). When its folder stays
/// (version_manager::kept_folder_text), that line goes to the page as a
/// "kept-notice" before the answer.
bool remove_installation(const AppHandle& app, const std::string& id);

/// Renames the first record whose id or name equals `id`. Whether it was renamed.
bool rename_installation(const std::string& id, const std::string& new_name);

/// Removes every record (each by its name, going on after a failure). True
/// when every removal succeeded or there was nothing to remove; false when
/// the registry cannot be listed or any removal failed. What was removed
/// before or after a failure stays removed. While the key of rux's marks is
/// not usable, throws the key's text before any record is tried (nothing
/// removed). Each folder a removal keeps is
/// told as remove_installation tells it.
bool purge_all_installations(const AppHandle& app);

}  // namespace rux::gui::commands::version_management
