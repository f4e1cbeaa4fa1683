#pragma once
// The window's installation workflows: the installation of every chosen
// version (batch), the installation of one version that the batch and the
// repair run, the one-click setup, the repair of a recorded installation and
// the installation from offline archives. They report to the window through
// "installation-plan", "installation-progress" and "log-message" events; a
// failure also rejects the call with its text. Log target
// "rux::gui::commands::installation".
//
// Percentages are absolute values chosen by each step, not rescaled into the
// caller's range, so the bar the window shows may move backwards in one run.
//
// Each workflow holds an InstallationRun for its whole run: a second one
// started meanwhile is refused with "An installation is already in progress"
// and sends nothing. A failure to clear the flag at the end answers "Lock
// error" in place of the run's own result. The workflows block the worker
// thread they run on.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_handle.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/git/clone.hpp"
#include "lib/settings/settings.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/tools/first_installation.hpp"

namespace rux::gui::commands::installation {

inline constexpr std::string_view kTarget = "rux::gui::commands::installation";

// --- one version -------------------------------------------------------------

/// Installs one version with the caller's settings: the clone (or the
/// installation path's own checkout, reused), the tool setup and the Python
/// environment, then the activation scripts and the other last steps.
/// `version` is the reference the clone checks out. Throws rux::Error with
/// the text the caller shows (the version paths', the clone's, the tool
/// setup's, or the activation script's that could not be written); the other
/// last steps only log their failures. `first`, when given, looks at the
/// tools folders before the tools step (FirstInstallation::look_at_tools).
void install_single_version(const AppHandle& app, const std::string& version, const Settings& settings,
                            installation_checks::FirstInstallation* first = nullptr);

/// Clones the framework at `version` into the version's framework folder on
/// a thread of its own, through the framework mirror the installation uses,
/// reporting the start (download 0), the success (extract 70) or the failure
/// (error 0, its text as detail). Throws rux::Error with the clone's text, the
/// system's text when the folder cannot be made (nothing sent), or "Installation
/// thread panicked: Any { .. }" when the clone ended by an unexpected exception.
void download_tarvik(const AppHandle& app, const Settings& settings, const std::string& version,
                     const VersionPaths& paths);

// --- batch --------------------------------------------------------------------

/// The percentages a batch of `count` versions gives version `index`: it
/// starts at floor(90 * index / count) and ends at floor(90 * (index + 1) / count).
struct VersionBand {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  bool operator==(const VersionBand&) const = default;
};
VersionBand version_band(std::size_t index, std::size_t count);

/// Installs every version of the shared settings' version list in order (a
/// copy of the settings taken at the start), then records them in the
/// registry; only then is the run "complete" (100). The first failing version
/// ends the run; nothing of the run is recorded then. A registry that cannot
/// be written fails the run (an error event). Throws rux::Error with the text
/// of `gui.installation.no_versions_warning`,
/// `gui.installation.failed_for_version` or `gui.installation.ide_json_failed`,
/// or the shared state's lock texts.
void start_installation(const AppHandle& app);

/// Whether an installation is running (false, logged, for a poisoned lock).
bool is_installing(const AppHandle& app);

// --- repair -------------------------------------------------------------------

/// Repairs the recorded installation with this id in place, as `rux fix`
/// does: its records are dropped from the registry, the version is installed
/// again in its folder under its name (a checkout there is reused) through
/// the mirrors and package index of the shared settings, and recorded anew
/// with the old record's id and place; the IDE selection stays as it was. A
/// Python environment without its mark that the repair moved aside (and
/// leaves there) is told in a "kept-notice" once the version is installed. A
/// failed repair (a registry that cannot be written included) puts the
/// dropped records, and the selection, back. Throws rux::Error with the text
/// of `gui.fix.not_found_detail`, `gui.fix.prepare_failed_detail` or
/// `gui.fix.repair_failed_detail`.
void fix_installation(const AppHandle& app, const std::string& id);

// --- one-click setup ------------------------------------------------------------

/// The prerequisites check as the one-click setup and the offline
/// installation read it: its result, or the text of the check's own error.
struct PrerequisitesOutcome {
  PrerequisitesCheckResult result;
  std::optional<std::string> check_error;
};

/// Runs check_prerequisites_with_result.
PrerequisitesOutcome check_prerequisites_outcome();

/// Why the prerequisites stop an installation: `missing` with the missing
/// names joined by ", ", or the text of a check that could not verify.
struct PrerequisitesFailure {
  bool missing = false;
  std::string text;
  bool operator==(const PrerequisitesFailure&) const = default;
};

/// In this order: the check's error (`gui.system_dependencies.verification_error`
/// with it), a shell that does not run (`...shell_verification_failed`), a
/// check that could not verify (verification_error with "unknown"), missing
/// names; none when everything is there.
std::optional<PrerequisitesFailure> prerequisites_failure(const PrerequisitesOutcome& outcome);

/// The window's one-click setup: checks the prerequisites and Python (nothing
/// is installed), chooses the newest release when the shared settings name no
/// version list, adds the feature "ide" to the shared settings, then runs the
/// batch installation while the one-click flag makes it take the fastest
/// mirror of each kind left at its default. The flag is cleared on every way
/// out. Throws rux::Error with the text of the failed step.
void start_simple_setup(const AppHandle& app);

// --- offline --------------------------------------------------------------------

/// The percentages of the offline installation of archive `index` of `count`.
struct OfflinePercentages {
  std::uint32_t archive_check, workspace, settings, unpacking, prerequisites, framework_copy, registry;
  std::uint32_t span_start, span_end;  ///< the span the archive's versions share

  /// Of version `version` of `versions` in the span.
  std::uint32_t version_start(std::size_t version, std::size_t versions) const;
  std::uint32_t tool_copy(std::size_t version, std::size_t versions) const;
  std::uint32_t tool_setup(std::size_t version, std::size_t versions) const;
  /// span_end - 5, but 0 when span_end is below 5.
  std::uint32_t version_finish() const;
};
OfflinePercentages offline_percentages(std::size_t index, std::size_t count);

/// Installs from each offline archive in turn: unpacks it into a temporary
/// folder (removed on every way out), takes its version list, checks the
/// prerequisites and Python (without the network), places the framework
/// folders under the installation path (`install_path` when it is not empty
/// and names a missing path or a readable folder), sets up each version's
/// tools from the archive's "dist" and its Python environment from its
/// wheels, and records the archive's versions. The first failure ends the
/// run. A version name that is not one plain folder name fails the archive
/// before anything is copied. Throws rux::Error with the failure's text.
void start_offline_installation(const AppHandle& app, const std::vector<std::string>& archives,
                                const std::string& install_path);

#ifdef RUX_TESTING
namespace testing {
/// Replaces the clone that download_tarvik runs on its worker thread; an
/// empty function restores the real one. Test builds only.
using CloneFunction = std::function<std::string(const std::string& path, const std::optional<std::string>& repo_stub,
                                                const std::string& version, const std::optional<std::string>& mirror,
                                                bool with_submodules, git::ProgressSender tx)>;
void set_clone_function(CloneFunction clone);
}  // namespace testing
#endif

}  // namespace rux::gui::commands::installation
