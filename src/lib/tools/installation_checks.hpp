#pragma once
// What an installation of one framework version checks before it writes
// anything, and what a first installation that fails takes away again. Both
// front ends (the command line's install and wizard, the window's
// installation, one-click setup and offline installation) run the checks of
// every version before the first clone or copy of the offline archive, and
// hold a FirstInstallation per version until the run is recorded.
//
// Blocking, on the caller's thread; a FirstInstallation's state is shared
// with the interruption's thread only (under its lock). Log target
// "rux::installation".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/framework/version_paths.hpp"
#include "lib/fs/interrupt.hpp"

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
/// at its framework folder: a folder there (not empty) that carries rux's
/// valid checkout mark (files::is_made, Made::checkout) and that no record
/// of the registries (the plan's and the default one) names
/// (it is a record's folder or holds one's), is rux's own leftover: it goes,
/// its mark last ("install.leftover_checkout_removed"), with its version
/// folder when that holds nothing but its mark, and the version is
/// installed anew. Where it cannot go, throws rux::Error
/// "install.leftover_checkout_kept" naming it and what to do. Any other
/// folder is left to the installation's own rules. Call it after the
/// version's checks and while the installation lock is held
/// (installation_lock.hpp), before anything reads the framework folder.
void take_away_leftover_checkout(const VersionPlan& plan, const std::string& version);

/// What a first installation of one version made, taken away when it fails
/// or the process is interrupted (interrupt.hpp) before it is kept.
/// A first installation is one whose framework folder was vacant when it
/// began (framework_folder_is_vacant); for any other the value takes
/// nothing away (what its tools step makes is told to it from
/// `look_at_tools` on, and so never taken for a first installation's of the
/// same run).
/// What it made it knows as it is made: the steps tell it (made_by_run.hpp)
/// its checkout, version folder, Python environment and activation scripts
/// and the folders made on the way to them from the value's making, and
/// from `look_at_tools` on (before the version's tools step, so that what an earlier version of the run made
/// there is never taken for this one's) the tools' version folders and the
/// tool folders made for them, the folders made on the way to the tools
/// and download folders, the constraints files added, the download
/// folder made, and every tool folder of the user's moved aside. Unless
/// `keep` was called, its end takes away, each by the file layer's rules:
/// the activation scripts when they are scripts rux wrote; the Python
/// environment (files::Made::environment); the tools' version folders
/// (files::Made::tool), latest first, each folder that its unpacking moved
/// aside then renamed back to its place ("install.first_install_put_back";
/// one whose place is taken again stays aside, "install.first_install_aside_kept"),
/// the emptied tool folders it made; each constraints file added that still
/// holds the bytes recorded, with its record (files::made_file_record_name);
/// the download folder when it made it and it carries its mark; the
/// checkout (the empty folder made for it, or filled in place, emptied);
/// the version's folder once it holds nothing but its mark; then the
/// folders the run made on the way to those places (made_by_run::What::folder:
/// the tools folder and the folders above it, above the version and
/// download folders, above the environment), innermost first, each only
/// while it is then empty (files::try_remove_empty_folder). What a record of the registries (the
/// plan's and the default one) names stays, as the removal's rule keeps it
/// until its last record goes ("install.first_install_kept_recorded"): a
/// record's folder, interpreter, script or tools folder, what holds one,
/// and of the tools' folders and constraints files, what lies in a tools
/// folder a record names; while a registry cannot be read, those stay too.
/// Only the very entry the run made is taken (made_by_run::Made::still_there):
/// one that took its place since (an environment put back by
/// KeptPythonEnvironment, another run's) stays. What cannot be removed is
/// warned and stays. Move-only.
class FirstInstallation {
 public:
  FirstInstallation() = default;
  /// Looks at the version's places before anything is written.
  explicit FirstInstallation(const VersionPlan& plan);
  ~FirstInstallation();
  FirstInstallation(FirstInstallation&& other) noexcept;
  FirstInstallation& operator=(FirstInstallation&& other) noexcept;
  FirstInstallation(const FirstInstallation&) = delete;
  FirstInstallation& operator=(const FirstInstallation&) = delete;

  /// Looks at the tools and download folders, before the version's tools
  /// step writes there.
  void look_at_tools();
  /// The version is installed and recorded: what it made stays.
  void keep();
  /// Takes away now what it made (see above).
  void take_away();
  /// The user ended the installation (a question answered no): takes away
  /// now what it made, as `take_away`, its lines saying it was cancelled,
  /// not that it failed.
  void cancel();
  /// Whether this is a first installation.
  bool first() const;
  /// `keep` for later, from any thread: what an interruption runs once the
  /// version is recorded (it holds the value's state, not the value).
  std::function<void()> keeper() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  /// While the value is a first installation, an interruption takes away
  /// what it made, as its end would (interrupt::OnInterrupt: after the
  /// running programs were ended, the installing thread's interrupt::Work
  /// stopped and the unfinished paths went; at most once, whichever comes
  /// first). A failure once an interruption has begun stops the thread in
  /// `take_away` (interrupt::hold_if_interrupted), leaving it to the action.
  std::unique_ptr<interrupt::OnInterrupt> on_interrupt_;
};

}  // namespace rux::installation_checks
