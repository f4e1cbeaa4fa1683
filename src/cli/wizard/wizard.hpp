#pragma once
// The terminal installation wizard: the whole installation sequence that the
// install, wizard and fix commands run (run_wizzard_run), and each of its
// steps. Every step that fails throws rux::Error whose what() is the text the
// run ends with; the run stops at the first one. A question is asked only in
// interactive mode (`non_interactive` set to false) and, unless its step says
// otherwise, when `wizard_all_questions` is true, the setting is unset or it
// still has its built-in value. Log targets "rux::cli::wizard" (the run and
// the per-version steps) and "rux::cli::prompts" (the questions and checks).
//
// Everything runs on the calling thread; the clone display and the tool
// downloads start threads of their own that end before their step returns
// (the download forwarding threads may outlive it, holding only the bar),
// and a non-interactive run checks Python on a thread of its own beside the
// steps up to the first clone (BackgroundPythonCheck).
// The run changes the process PATH (the framework and tool folders of each
// version are appended) and, through the Python environment, VIRTUAL_ENV.

#include <condition_variable>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cli/wizard/console.hpp"
#include "cli/wizard/services.hpp"
#include "lib/base/logging.hpp"
#include "lib/framework/tarvik_features.hpp"
#include "lib/framework/tool_selection.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/network/mirror_latency.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/first_installation.hpp"

namespace rux::cli::wizard {

class BackgroundPythonCheck;

/// What a run works with: the core services and the console.
struct Runtime {
  Services services;
  Console* console;
  /// The Python check while it runs beside the steps after it (see
  /// BackgroundPythonCheck); none otherwise.
  BackgroundPythonCheck* python_check = nullptr;
};

/// The runtime of a real run.
Runtime real_runtime();

/// The whole installation sequence from the settings. Throws rux::Error with
/// the text of the step that failed.
void run_wizzard_run(Settings config);
void run_wizzard_run(Settings config, Runtime& rt);

// ---- the run's rules --------------------------------------------------------

/// Whether questions that decide a setting may be asked: `non_interactive`
/// set to false.
bool asks_questions(const Settings& config);
/// Whether the confirmations treat the run as interactive: `non_interactive`
/// not set to true.
bool interactive_for_confirmations(const Settings& config);

/// Prints the closing lines of a run for the given versions, one at a time.
/// Throws what get_version_paths throws (the lines printed before stay).
void print_closing_text(const Settings& config, const std::vector<std::string>& versions, Console& console);

struct VersionTools;

/// The clean-up of the tool download folder after a version
/// (tool_downloads::clean_up): the archives this version's tool step
/// downloaded or copied there and the tool list names go, then the folder
/// itself only when it is then empty, rux made it and it is neither "/" nor
/// is or holds the home folder, the working folder, rux's own folders, a
/// recorded installation, the framework folder or the tool install folder.
/// Then the success line; a removal that fails is a warning only.
void clean_up_download_folder(const VersionTools& tools, const Settings& config, const VersionPaths& paths);

// ---- run-level steps --------------------------------------------------------

void check_and_install_prerequisites(bool non_interactive, Runtime& rt);
void check_and_install_python(bool non_interactive, bool offline, Runtime& rt);
/// The display routine of the Python check: prints the result lines.
void python_sanity_check(const std::optional<std::string>& interpreter, bool skip_network, Runtime& rt);
/// The Python check of a non-interactive run (check_and_install_python's
/// work), run on a thread of its own beside the steps that follow it, up to
/// the end of the first version's clone: the choices, the fetched lists and
/// the clone do not depend on it, and only what comes after them uses the
/// interpreter. What it shows comes at its place all the same: from the
/// start until the check's lines are out, the output of every other thread
/// is held back (log::OutputHold; the console's lines go through
/// log::in_order). When the check fails, what was held back and what the
/// other threads write until the run ends is dropped (a run one step after
/// another would not have come that far), a clone under way stops at once
/// (its folder removed), what the clone put in place is taken away (see
/// `take_away_on_failure`), and the run ends with the check's text at the
/// next of its stops (before the clone, after it, or when another step fails
/// first), before anything is installed or recorded. The log file keeps
/// every record of the run all the same. A thread that
/// cannot be started leaves the check to the caller's thread, as in an
/// interactive run. Neither copyable nor movable; destroying it waits for
/// the check.
class BackgroundPythonCheck {
 public:
  BackgroundPythonCheck(bool offline, Runtime& rt);
  ~BackgroundPythonCheck();
  BackgroundPythonCheck(const BackgroundPythonCheck&) = delete;
  BackgroundPythonCheck& operator=(const BackgroundPythonCheck&) = delete;

  /// Throws the check's failure when the check has already failed.
  void stop_if_failed();
  /// Waits for the check; throws its failure when it failed.
  void finish();
  /// Requested when the check fails: the work beside it (the clone) stops.
  std::stop_token stop_token() const { return stop_.get_token(); }
  /// The clone beside the check writes into `folder`, which this run made
  /// (`made`) or found empty, and the run made its parent, the version's
  /// folder, for it too (`parent_made`): when the check fails, the checkout
  /// the clone put there (it carries rux's mark) is taken away, the folder
  /// itself when this run made it (also when no checkout came and it is
  /// empty), and the version's folder when this run made it and it holds
  /// nothing else but its mark; "Removed the clone {} made beside the failed
  /// Python check" says so. Nothing is removed through a link put in its
  /// place. Called on the run's thread, where the failure is thrown, before
  /// the clone starts.
  void take_away_on_failure(const std::filesystem::path& folder, bool made, bool parent_made);

 private:
  void run(bool offline, Runtime& rt);
  void throw_failure();
  void take_away_clone();

  std::optional<log::OutputHold> hold_;
  std::stop_source stop_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::exception_ptr failure_;
  struct Cloned {
    std::filesystem::path folder;
    bool made;         ///< the folder was made by this run
    bool parent_made;  ///< and its parent too
  };
  std::optional<Cloned> cloned_;
};

Settings select_targets_and_versions(Settings config, Runtime& rt);
std::vector<std::string> select_target(Runtime& rt);
std::vector<std::string> select_tarvik_version(const std::string& target, bool non_interactive, Runtime& rt);
Settings select_mirrors(Settings config, Runtime& rt);
std::vector<std::string> mirror_labels(const std::vector<mirror_latency::MirrorEntry>& entries);
Settings select_installation_path(Settings config, Runtime& rt);
void save_config_if_desired(const Settings& config, Runtime& rt);

// ---- per-version steps ------------------------------------------------------

/// The features of one version, or none when the version is dropped (an
/// offline run whose requirement files cannot be merged).
struct FeatureChoice {
  std::vector<tarvik_features::FeatureInfo> features;
  std::vector<std::string> names;
};
/// Offline, the framework's requirement files are merged into
/// "tools/requirements/requirements.merged.txt" of the framework folder, the
/// one feature "merged", chosen only when the settings list it.
std::optional<FeatureChoice> choose_features(Settings& config, const std::string& version,
                                             const std::filesystem::path& framework_folder, bool offline, Runtime& rt);
std::vector<tarvik_features::FeatureInfo> select_features(const tarvik_features::RequirementsMetadata& metadata,
                                                          bool non_interactive, bool include_optional, Runtime& rt);

std::vector<tool_selection::ToolSelectionInfo> choose_tools(Settings& config, const std::string& version, bool offline,
                                                            Runtime& rt);
std::vector<tool_selection::ToolSelectionInfo> select_tools(const tarvik_tools::ToolsFile& tools, bool non_interactive,
                                                            bool include_optional,
                                                            const std::optional<std::vector<std::string>>& targets,
                                                            const std::optional<std::vector<std::string>>& preselected,
                                                            Runtime& rt);
/// Tools whose name holds "clang" or "ninja" become "always" (a debug line each).
void force_always_installed(tarvik_tools::ToolsFile& tools);
/// The QEMU check of a tool choice; throws the "unmet" text when it fails or finds packages missing.
void require_qemu_prerequisites(Runtime& rt);

/// The request of one clone.
struct DownloadConfig {
  std::string tarvik_path;
  std::string tarvik_version;
  std::optional<std::string> repo_stub;
  std::optional<std::string> tarvik_mirror;
  std::optional<bool> recurse_submodules;
  std::optional<bool> non_interactive;
  /// The framework came from an offline archive: a folder already there is
  /// used as the archive left it.
  bool offline = false;
};
/// Why download_tarvik failed.
class DownloadError : public Error {
 public:
  enum class Kind { PathCreationFailed, CloneFailed, UserCancelled };
  DownloadError(Kind kind, const std::string& text) : Error(text), kind_(kind) {}
  Kind kind() const noexcept { return kind_; }

 private:
  Kind kind_;
};
/// Clones the framework with the progress display. Throws DownloadError.
/// Only the clone's refusal of the framework folder itself for holding
/// something already ("destination path '{folder}' already exists and is
/// not empty") counts as the framework being there, and only when it is a
/// complete checkout (or the run is offline): reused with a warning in a
/// non-interactive run, asked about otherwise. An incomplete one is never
/// used: a non-interactive run fails with unusable_framework_folder_text;
/// an interactive one asks whether to remove it and clone again (only a git
/// checkout; anything else fails with that text).
/// Any other failure is CloneFailed.
void download_tarvik(DownloadConfig config, Runtime& rt);

/// Why the framework folder is not used: "wizard.tarvik.not_a_checkout.failure"
/// when it holds no ".git" (files that are no checkout, not ours), else
/// "wizard.tarvik.incomplete.failure" with the reason.
std::string unusable_framework_folder_text(const std::string& folder, const std::string& reason);

/// A tool folder of the version (see setup_directory in the sources). The
/// download folder (`download_folder`) is made as
/// tool_downloads::make_download_folder makes it, marked as rux's.
std::filesystem::path setup_directory(bool ask_all, const std::filesystem::path& base,
                                      std::optional<std::string>& setting, std::string_view prompt_key,
                                      std::string_view default_name, Runtime& rt, bool download_folder = false);
std::filesystem::path get_tools_json_path(Settings& config, const std::filesystem::path& framework_folder, Runtime& rt);

/// The folders and the tool list of one version, ready for the tool installation.
struct VersionTools {
  std::filesystem::path download_folder;
  std::filesystem::path install_folder;
  std::string tools_json_path;
  tarvik_tools::ToolsFile tools;
  /// The archive names of the whole tool list, before the choice of tools.
  std::set<std::string> archive_names;
  /// What this run wrote into the download folder: the offline copy's paths,
  /// then the tool step's downloads. The clean-up removes only these.
  std::vector<std::string> written;
};
VersionTools prepare_version_tools(Settings& config, const VersionPaths& paths, const std::string& version,
                                   const std::vector<tool_selection::ToolSelectionInfo>& selected_tools, bool offline,
                                   const std::optional<std::filesystem::path>& archive_folder, Runtime& rt);

/// The tool installation of one version under the download bar; the names
/// of the archives it downloaded are added to `downloaded` when given.
tarvik_tools::DownloadList download_and_extract_tools(const Settings& config, const tarvik_tools::ToolsFile& tools,
                                                      const std::filesystem::path& download_folder,
                                                      const std::filesystem::path& install_folder, Runtime& rt,
                                                      std::vector<std::string>* downloaded = nullptr);
/// The download bar's reaction to one progress report.
void tool_progress(term::ProgressBar& bar, const DownloadProgress& progress);

/// Offline, before anything of the archive is written: each version's
/// framework folder that is there already (anything but an empty folder, or
/// the installation folder when it is a framework checkout) must be a
/// complete checkout, which is then used as it is; anything else ends the run
/// with unusable_framework_folder_text (an error line), as online, and stays
/// as it was.
void check_offline_framework_folders(const Settings& config, Runtime& rt);

/// What the run's first installations made, by version
/// (installation_checks::FirstInstallation): taken away for a version that
/// fails or is interrupted, and for every version when the run ends without
/// its record.
using FirstInstallations = std::vector<std::pair<std::string, installation_checks::FirstInstallation>>;

/// Before anything of the run is made (the archive's copies, a clone): each
/// version's constraints file must be able to take its place in the
/// version's tools folder (Services::check_constraints_file); otherwise the
/// run ends with its text (an error line).
void check_constraints_files(const Settings& config, const std::optional<std::filesystem::path>& archive_folder,
                             Runtime& rt);

/// Installs every version of `tarvik_versions`; returns the versions that
/// were completed (a dropped version is missing). What they made stays.
std::vector<std::string> install_versions(Settings& config, bool offline,
                                          const std::optional<std::filesystem::path>& archive_folder, Runtime& rt);

/// The same, each completed version added to `completed` as it completes
/// (they stay there when a later one fails) and what each first
/// installation made held in `made` (a version without an entry gets one
/// before its clone); the caller keeps them once the run is recorded.
/// `on_completed` runs each time a version has been added to `completed`.
void install_versions(Settings& config, bool offline, const std::optional<std::filesystem::path>& archive_folder,
                      Runtime& rt, FirstInstallations& made, std::vector<std::string>& completed,
                      const std::function<void()>& on_completed = {});

}  // namespace rux::cli::wizard
