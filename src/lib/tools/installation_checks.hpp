#pragma once
// What an installation of one framework version checks before it writes
// anything, and what an earlier run of it that did not end left. Both front
// ends (the command line's install and wizard, the window's installation,
// one-click setup and offline installation) run the checks of every version
// before the first clone or copy of the offline archive (what a first
// installation that fails takes away again: first_installation.hpp).
//
// Blocking, on the caller's thread. Log target "rux::installation".

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/framework/version_paths.hpp"

namespace rux::installation_checks {

/// Why the tools folder cannot take an installation, by the rules of an
/// offline archive's download folder: it is the home folder or holds it
/// (files::is_home_or_above: "Cannot install into the tools folder {path}:
/// it is the home folder or holds it, ..."), or it is, holds or lies inside
/// the folder of rux's key (files::near_key_folder: "Cannot install into the
/// tools folder {path}: it is, holds or lies inside {key folder}, ...").
/// None when it may.
std::optional<std::string> tools_folder_refusal(const std::filesystem::path& folder);

/// Why the download folder cannot take the tool archives: offline, the
/// offline copy's refusal (tool_downloads::offline_download_folder_refusal);
/// online, the folder of rux's key itself ("Cannot download tool archives
/// into {path}: it is {key folder}, ..."). None when it may.
std::optional<std::string> download_folder_refusal(const std::filesystem::path& folder, bool offline);

/// The places of one version the checks look at: its paths (the tools and
/// download folders among them) and whether an offline archive brings it.
struct VersionPlan {
  VersionPaths paths;
  bool offline = false;
  /// The run writes the merged requirements file into the framework folder
  /// (the command line's offline installation).
  bool merges_requirements = false;
  /// The registry the run records into (registry_file_path of its
  /// settings); empty: the default one alone.
  std::filesystem::path registry;
};

/// Every check of one version that can be made before anything is written;
/// throws rux::Error with the first refusal's text:
/// 1. the tools folder (tools_folder_refusal) and the download folder
///    (download_folder_refusal);
/// 2. offline, the version's folder that the archive's framework goes to
///    ("install.offline_version_key_folder"), and, when the run merges the
///    requirements files, the merged file of a framework folder that is
///    there already (check_merged_requirements_place: "Cannot merge the
///    framework's requirements files: {}");
/// 3. the two activation scripts' paths (activation_script_refusal): a file
///    of the user's there is kept, and the installation does not begin.
void check_version(const VersionPlan& plan);

/// check_version of every version of the settings, in their order (a
/// version whose paths cannot be told is left to its installation, which
/// reports it). The front ends call it before the first clone or copy.
void check_versions(const Settings& settings, bool offline, bool merges_requirements);

/// Takes away what a run of this version that did not end (kill -9) left
/// at its framework folder, when no record of the registries (the plan's
/// and the default one) names it (it is a record's folder or holds one's):
/// - a folder there (not empty) that carries rux's valid checkout mark
///   (files::checkout_filling, Made::checkout) is rux's own leftover. When
///   its mark says the folder was made for the checkout (Filling::whole)
///   and no clone's mark is in its `.git` (holds_clone_mark), it goes, its
///   mark last ("install.leftover_checkout_removed"), with its version
///   folder when that holds nothing but its mark. Otherwise (filled in
///   place, or not told) the folder may have been there before: it is
///   emptied, its mark last, and stays with its owner, mode, extended
///   attributes and mount ("install.leftover_checkout_emptied");
/// - a folder holding nothing but an empty `.git` (files::is_mark_leftover:
///   what a removal stopped after the mark went leaves) has that `.git`
///   taken away by the empty folder's rule, and stays
///   ("install.leftover_removal_emptied").
/// The version is then installed anew. Where it cannot go, throws
/// rux::Error "install.leftover_checkout_kept" (or
/// "install.leftover_removal_kept") naming it and what to do. A folder a
/// record names stays whole: only the mark a clone whose run is gone left
/// in a complete checkout rux marked goes (take_away_clone_mark). While a
/// registry cannot be read nothing is taken. Any other folder is left to
/// the installation's own rules. Call it after the
/// version's checks and while the installation lock is held
/// (installation_lock.hpp), before anything reads the framework folder.
void take_away_leftover_checkout(const VersionPlan& plan, const std::string& version);

}  // namespace rux::installation_checks
