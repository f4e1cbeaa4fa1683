#pragma once
// Operations on the installed versions recorded in the registry at its
// default place (whatever the settings in use say): list them, tell the
// selected one, select, rename and remove one, run a command inside one's
// activated environment, and prepare the settings that repair one in place.
//
// Every operation reads the registry file afresh and, when it changes it,
// writes it back whole before returning, holding the RegistryLock from the
// read to the write. Failures throw rux::Error with the
// message the front ends show. Log target "rux::version_manager".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/registry/tarvik_config.hpp"
#include "lib/settings/settings.hpp"
#include "lib/system/command_executor.hpp"

namespace rux::version_manager {

/// The registry file: the default settings' `vesk_tarvik_json_path` joined
/// with "rux_tarvik.json" (computed afresh). Throws HomeFolderError.
std::filesystem::path get_default_config_path();

/// The whole default registry document. Throws HomeFolderError, or the
/// registry's reading (rux::IoError) or parsing (json::JsonError) error.
TarvikConfig get_vesk_ide_config();

/// The records of a registry file in file order. Throws "Config file not
/// found" when the path is not a regular file, else the reading error.
std::vector<TarvikInstallation> get_installed_versions_from_config_file(const std::filesystem::path& path);

/// get_installed_versions_from_config_file on the default registry; throws
/// what it throws, or HomeFolderError.
std::vector<TarvikInstallation> list_installed_versions();

/// A copy of the record whose id is the document's selection. None when the
/// registry cannot be read (no message) or, after the warning "No selected
/// version found in config file", when no record carries the selected id.
std::optional<TarvikInstallation> get_selected_version();

/// Selects the first record whose id or name equals the identifier, or whose
/// path normalises to the identifier's normalised form. "Version {} selected";
/// throws "Version {} not installed", the RegistryLock's "Cannot lock the
/// registry {}: {}", or the registry's reading, parsing or writing error.
std::string select_tarvik_version(const std::string& identifier);

/// Renames the first record whose id or name equals the identifier.
/// "Version {} renamed to {}"; throws "Invalid version name: {}" (the name
/// quoted with escapes) for an empty name, one that is not UTF-8 or one that
/// holds a control character, "Version {} not installed", the RegistryLock's
/// error, or the registry's reading, parsing or writing error.
std::string rename_tarvik_version(const std::string& identifier, const std::string& new_name);

/// Whether a file name is that of an activation script: "activate_tarvik_"
/// followed by a record's name (any, the empty one included) and ".sh" or
/// ".fish".
bool is_activation_script_name(const std::string& name);

/// Whether the file at `script` is an activation script rux wrote
/// (is_rux_activation_script): a regular file of at most 1 MiB, read without
/// following a link at it or between `folder` (the script's folder or one
/// above it) and it. Never throws: what cannot be read is none of rux's.
bool is_script_rux_wrote(const std::filesystem::path& folder, const std::filesystem::path& script) noexcept;

/// The activation scripts that belong to a record, its own first: its
/// "activationScript" (with "~" expanded), "activate_tarvik_{name}.sh" and
/// ".fish" beside it (when the name is a file name: no "/", NUL or line
/// break, not "." or ".."), and the ".fish" script of the same name as an
/// "activate_tarvik_*.sh" script (a renamed record keeps both of its old
/// name). None when the script path cannot be ours: empty, relative, with a
/// NUL or line break, or with a ".." component.
std::vector<std::filesystem::path> activation_script_paths(const TarvikInstallation& record);

/// Removes the first record the identifier names (`match`: by default its id
/// or name equals the identifier; IdentifierMatch::id for a record's own id),
/// its installation folder (unless `keep`) and a parent folder rux made for
/// it (the folder mark) once nothing else is in it and no other record needs
/// it (also when nothing was at the record path; never a link or the home
/// folder), and its activation
/// scripts (activation_script_paths) that rux wrote and no other record
/// names. "Version {} removed". Throws "Version {} not
/// installed"; "Installation path '{}' has no parent directory"; "Failed to
/// remove installation folder: {}" (a refused record path or a removal
/// failure); "Installation path '{}' is the home folder, the root folder or
/// a parent of the home folder; not removing it"; "Failed to remove
/// activation script: {}"; "Failed to remove installation from config
/// file"; or the RegistryLock's or the registry's error. Steps done before a
/// failure stay done.
///
/// A record is outside input (IDEs and imports write the registry too), so
/// before anything is removed a folder path that is not absolute, holds a
/// NUL, CR or line break, is the root, the home folder or one of its
/// parents, or has a ".." component ("Installation path '{}' has a '..'
/// component": the kernel takes "link/.." to the folder above the link's
/// target) is refused. "~" in the record's paths is expanded once, and every
/// check and removal uses that path. A symbolic link at the path is removed
/// as a link; nothing is removed through a linked folder above the path and
/// below the layout folders (the home folder, `~/.ombrix` and
/// `~/.ombrix/tools`, whose links and those above them are the user's
/// layout, followed): everything stays, warned, and no link above the path
/// is removed. A folder carrying the files::Made::checkout mark is removed
/// whatever is left in it, its mark last, so that a removal stopped part way
/// (kill -9) is finished by the next one; so is a folder that holds nothing
/// but an empty `.git`. A folder that is not a framework checkout
/// (is_valid_tarvik_directory), or a checkout without the mark (none at
/// all, or one that does not seal it: files::mark_state), is left in place
/// with a warning that says which, while the record and its scripts still go. So is
/// a folder another record still needs: one it names too, or one that holds
/// its folder, tools folder, interpreter or activation script; the last
/// record of a folder takes it along.
/// An activation script is removed only when it is a regular file named
/// "activate_tarvik_*.sh" (or ".fish") on a path without ".." and without a
/// linked folder below the layout folders, rux wrote it (is_script_rux_wrote) and no other record
/// names it (by its recorded script or its name); anything else (a link, a
/// file of the user's) stays, warned. Record fields in the texts have their
/// control characters escaped (shown_text).
std::string remove_single_tarvik_version(const std::string& identifier, bool keep,
                                         IdentifierMatch match = IdentifierMatch::id_or_name);

/// Why remove_tarvik_version left the installation folder in place.
enum class KeptBecause {
  not_a_checkout,     ///< it holds no framework checkout
  behind_link,        ///< a folder above it is a symbolic link
  not_made,           ///< a checkout with no mark of rux's at all
  foreign_mark,       ///< a checkout whose mark does not seal it (moved, copied, restored, another key)
  earlier_form_mark,  ///< a checkout whose mark an earlier release wrote in a form this file system
                      ///< does not let rux check (files::MarkState::earlier_form)
  unsealed_mark,      ///< a checkout whose mark is the plain one of the releases before the seal
                      ///< (files::MarkState::unsealed)
  unchecked_mark,     ///< a checkout whose mark could not be checked: the key of the marks is not used
  in_use,             ///< another record names it or lies inside it
  holds_kept,         ///< it holds a folder that an earlier removal of the same purge kept
};

/// What remove_tarvik_version did.
struct Removal {
  std::string message;                      ///< "Version {} removed"
  std::optional<std::string> kept_folder;   ///< the folder left in place
  std::optional<KeptBecause> kept_because;  ///< why, when it was left in place
};
/// The line that says which folder the removal of `version` (its name as
/// shown) kept and why, in the current locale ("Removed the record of version
/// {}; kept its folder {}: ..."); none when it kept no folder. A checkout
/// kept for its mark is told by the reason the removal's warning gave
/// (files::not_made_reason of the mark it found).
std::optional<std::string> kept_folder_text(const Removal& removal, const std::string& version);

/// remove_single_tarvik_version, telling also which folder it kept. `kept`:
/// the folders that earlier removals of the same purge kept; a folder that
/// holds one of them stays (KeptBecause::holds_kept), so that what a removal
/// kept is not taken away by the next one.
Removal remove_tarvik_version(const std::string& identifier, bool keep,
                              IdentifierMatch match = IdentifierMatch::id_or_name,
                              const std::vector<std::filesystem::path>& kept = {});

/// The order in which a purge removes the records (indices into `records`):
/// file order, except that a record whose folder holds something of
/// another record's installation (its folder, tools folder, interpreter or
/// activation script, as written or through links) comes after that
/// record, so that the last record that needs a folder takes it along and
/// no folder is kept for a record the purge removes. Records that wait for
/// each other both ways keep their file order.
std::vector<std::size_t> purge_order(const std::vector<TarvikInstallation>& records);

/// Runs `command` in bash after sourcing the activation script of the first
/// record whose id, name or normalised path matches the identifier; the
/// shell shares the terminal. The shell's exit status; throws "Failed to
/// list installed versions: {}", "Version {} not installed", the catalogue
/// text "run.activation_script_missing" (the script quoted with escapes, the
/// name and the quoted path with their control characters escaped; nothing
/// is run when the script is not a regular file) or "Failed to execute
/// command: {}".
ExitStatus run_command_in_context(const std::string& identifier, const std::string& command,
                                  const CommandExecutor& executor = DefaultExecutor());

/// The settings that repair the installation at `path`: the defaults with
/// path, version_name (the last record's name of that path, byte for byte),
/// non_interactive and install_all_prerequisites true and no save path. The
/// records are left in the registry: the repair's own record replaces them
/// when it is written (keep_registry_place). When a recorded folder holds no
/// framework (is_valid_tarvik_directory; deleted, say), the repair makes it
/// again in the same folder: path is then the base folder two levels up and
/// tarvik_versions the name, which needs the folder to be
/// "{base}/{name}/vesk-tarvik"; else it throws "The framework folder {}
/// holds no VESK-TARVIK framework, …". Throws HomeFolderError too. The mark
/// a clone whose run is gone left in the folder's checkout, when rux marked
/// it (take_away_clone_mark), goes first: the folder is to be recorded, and
/// a later clone must not take it for an unfinished one.
Settings prepare_settings_for_fix_tarvik_installation(const std::string& path);

}  // namespace rux::version_manager
