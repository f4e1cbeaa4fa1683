#pragma once
// What a first installation of one framework version takes away again when
// it fails or is interrupted. Both front ends hold a FirstInstallation per
// version from its checks (installation_checks.hpp) until the run is
// recorded.
//
// Blocking, on the caller's thread; a FirstInstallation's state is shared
// with the interruption's thread only (under its lock). Log target
// "rux::installation".

#include <functional>
#include <memory>

#include "lib/fs/interrupt.hpp"
#include "lib/tools/installation_checks.hpp"

namespace rux::installation_checks {

/// What a first installation of one version made, taken away when it fails
/// or the process is interrupted (interrupt.hpp) before it is kept.
/// A first installation is one whose framework folder was vacant when it
/// began (framework_folder_is_vacant); for any other the value takes
/// nothing away (what its tools step makes is told to it from
/// `look_at_tools` on, and so never taken for a first installation's of the
/// same run).
/// What it made it knows as it is made: the steps tell it (made_by_run.hpp)
/// its checkout, version folder, Python environment and activation scripts
/// and the folders made on the way to them, and an offline archive's
/// components copied into the tools folder, entry by entry, from the
/// value's making, and from `look_at_tools` on (before the version's tools
/// step, so that what an earlier version of the run made there is never
/// taken for this one's) the tools' version folders with what their
/// unpacking wrote and the tool folders made for them, the folders made on
/// the way to the tools and download folders, the constraints files added,
/// the download folder made, each archive written into the download folder,
/// and every tool folder of the user's moved aside. Unless
/// `keep` was called, its end takes away, each by the file layer's rules:
/// the activation scripts when they are scripts rux wrote; the Python
/// environment (files::Made::environment); the tools' version folders
/// (files::Made::tool), latest first, each only what its unpacking wrote
/// there (files::remove_written), then the folder once it holds nothing but
/// its mark, the mark last; each folder that its unpacking moved
/// aside then renamed back to its place ("install.first_install_put_back";
/// one whose place is taken again stays aside, "install.first_install_aside_kept"),
/// the emptied tool folders it made; each constraints file added that still
/// holds the bytes recorded, with its record (files::made_file_record_name);
/// the archives the run wrote into the download folder (whoever made it),
/// then the download folder it made by the clean-up's own rule
/// (tool_downloads::clean_up: only while it holds nothing but its mark);
/// the components' entries the run copied; the
/// checkout (the empty folder made for it, or filled in place, emptied);
/// the version's folder once it holds nothing but its mark; then the
/// folders the run made on the way to those places (made_by_run::What::folder:
/// the tools folder and the folders above it, above the version and
/// download folders, above the environment), innermost first, each only
/// while it is then empty (files::try_remove_empty_folder). What a record of the registries (the
/// plan's and the default one) names stays, as the removal's rule keeps it
/// until its last record goes ("install.first_install_kept_recorded"): a
/// record's folder, interpreter, script or tools folder, what holds one,
/// of the tools' folders and the components, what lies in a tools folder a
/// record names, and a constraints file a record uses, that very file
/// (using_constraints); while a registry cannot be read, the tools' folders,
/// components and constraints files stay too
/// ("install.first_install_kept_registry_unread").
/// Only the very entry the run made is taken (made_by_run::Made::still_there,
/// and each entry written into a folder by its identity): one that took its
/// place since (an environment put back by KeptPythonEnvironment, another
/// run's) stays. What came into a folder the run wrote into stays, with the
/// folders on the way to it, named ("install.first_install_kept_appeared";
/// a tool's version folder then without its mark). What cannot be removed
/// is warned and stays; the closing line then says not all went
/// ("install.first_install_partly_taken_away"). Move-only.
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
