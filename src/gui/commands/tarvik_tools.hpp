#pragma once
// The window's tool work for framework versions: the tool setup of one
// version that every graphical installation runs (tool list, selection,
// QEMU check, the tool-installation loop with its progress reported to the
// window, clean-up, the Python environment), its progress callback, and the
// commands through which the window lists and chooses tools and features per
// version. Log target "rux::gui::commands::tarvik_tools".
//
// The tool setup and the two list commands block their worker thread while
// they download; the get/set commands are quick and run on the main thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/app_handle.hpp"
#include "lib/network/download.hpp"
#include "lib/settings/settings.hpp"
#include "lib/framework/tarvik_features.hpp"
#include "lib/framework/tarvik_tools.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "lib/framework/version_paths.hpp"

namespace rux::gui::commands::tarvik_tools {

inline constexpr std::string_view kTarget = "rux::gui::commands::tarvik_tools";

// --- progress of the tool setup ---------------------------------------------

/// The name of the tool an archive address stands for: the address's last
/// segment cut to its first three "-" pieces, without ".tar" and ".zip";
/// the translated `gui.setup_tools.unknown_tool` when it has no last segment.
std::string tool_name_from_url(const std::string& url);

/// The name as the window shows it: every "-" a blank.
std::string display_form(std::string_view name);

/// The overall percentage of `done` of `total` tools finished, in the band
/// from 65 of width 25 (single-precision arithmetic, truncated, at most 89).
std::uint32_t tools_band_percentage(std::uint32_t done, float total);

/// The percentage of a download at `received` of `bytes_total` bytes while
/// `done` of `total` tools are finished (at most 89; bytes_total must not be 0).
std::uint32_t tools_download_percentage(std::uint32_t done, float total, std::uint64_t received,
                                        std::uint64_t bytes_total);

/// The progress callback of one version's tool setup: turns each message of
/// the tool-installation loop into an "installation-progress" event (stage
/// tools, or error) and, for the steps a user follows, a "log-message". Every
/// event and line names its tool (from the message's address when it has
/// one); each percentage is that of its own step (a tool's Downloaded and
/// Verified one and two above its start, whatever its download reached);
/// only an unpacked tool (Extracted) counts as finished, so a tool the loop
/// finds already installed (Verified and Complete without a Start) leaves the
/// count as it is. "All tools downloaded" is sent once, by finish().
/// Copies share the count of finished tools and the tool in work; any copy
/// may be called from any thread, also at the same time.
class ToolSetupProgress {
 public:
  ToolSetupProgress(AppHandle app, std::string version, std::uint32_t total);

  void operator()(DownloadProgress message) const;

  /// The closing event of the tools stage (89, `gui.setup_tools.all_downloaded`),
  /// once the loop has returned.
  void finish() const;

  /// The tools finished so far and the tool in work (for tests).
  std::uint32_t finished() const;
  std::string current_tool() const;

 private:
  struct Shared {
    // Lock order: finished_mutex, then tool_mutex.
    mutable std::mutex finished_mutex;
    std::uint32_t finished = 0;
    mutable std::mutex tool_mutex;
    std::string current_tool;
  };

  /// The tool in work, replaced by the tool of `url` when it names one.
  std::string tool_for(const std::string& url) const;
  /// Sends a tools event at `percentage`.
  void emit_tools(std::uint32_t percentage, std::string message, std::string detail) const;

  AppHandle app_;
  std::string version_;
  std::shared_ptr<Shared> shared_;
  float total_;
};

/// Calls the callback with one message (the name the installation code uses).
inline void setup_tools_progress_handler(const ToolSetupProgress& progress, DownloadProgress message) {
  progress(std::move(message));
}

// --- tool setup of one version ----------------------------------------------

/// The three paths one tool setup works with.
struct ToolSetup {
  std::string download_dir;    ///< base folder / tool_download_folder_name
  std::string install_dir;     ///< base folder / tool_install_folder_name
  std::string tools_json_path;  ///< framework folder / tools_json_file

  /// The paths for a framework folder and its base folder (its parent). An
  /// absolute setting replaces what comes before it; an absent one adds
  /// nothing. The tool list is read from the framework folder itself, so a
  /// reused checkout of any folder name finds its own list. Throws
  /// rux::Error "path is not valid UTF-8: {}".
  static ToolSetup create(const Settings& settings, const std::filesystem::path& base_folder,
                          const std::filesystem::path& tarvik_folder);

  /// Creates the download and install folders (an "error" message to the
  /// window when one cannot be made) and adds the install folder to the end
  /// of this process's PATH (add_path_to_path). Throws rux::Error with the
  /// system's text.
  void create_directories(const AppHandle& app) const;

  /// Throws rux::Error with the text of `gui.setup_tools.tools_json_not_found`
  /// when nothing can be found at the tool list's path.
  void validate_tools_json() const;
};

/// The tool list as the setup uses it: every tool whose name holds "clang" or
/// "ninja" is installed always, whatever the list says.
void force_required_tools(rux::tarvik_tools::ToolsFile& tools);

/// The tools one version installs: without a per-version selection the tools
/// installed always; with an entry for the version those and the entry's
/// tools; with a selection that has no entry for it every tool. Order kept.
std::vector<rux::tarvik_tools::Tool> select_tools(const std::vector<rux::tarvik_tools::Tool>& tools,
                                                  const Settings& settings, const std::string& version);

/// The folders the clean-up never removes, nor a folder holding one: those
/// of tool_downloads::kept_folders for the settings (the home and working
/// folders, rux's own folders, recorded installations, ...), the base
/// folder, the framework folder and the install folder. The command line
/// keeps the same ones (its base folder holds its framework folder).
std::vector<tool_downloads::KeptFolder> cleanup_kept_folders(const Settings& settings,
                                                             const std::filesystem::path& base_folder,
                                                             const std::filesystem::path& tarvik_folder,
                                                             const std::filesystem::path& install_dir);

/// Sets up the tools and the Python environment of one version whose
/// framework checkout is in place, reporting each step to the window
/// (percentages 65 to 95), and returns the export paths of the installed
/// tools. `version` is the version's actual name; `offline_folder` the
/// unpacked offline archive (none online). Throws rux::Error with the text
/// the caller shows; the install folder stays on PATH.
/// The download folder is made marked as rux's when nothing is there. With
/// `cleanup` set, the clean-up (tool_downloads::clean_up) removes the
/// archives this setup downloaded and those of `copied_archives` (the paths
/// the offline copy wrote into the version's tool download folder, relative
/// to it; counted only when that is the setup's download folder) that the
/// tool list names, then the folder itself when it is then empty, rux made it
/// and none of cleanup_kept_folders stands in its way.
std::vector<std::string> setup_tools(const AppHandle& app, const Settings& settings, const std::string& version,
                                     const VersionPaths& version_paths,
                                     const std::optional<std::filesystem::path>& offline_folder,
                                     const std::vector<std::string>& copied_archives = {});

// --- selection commands -------------------------------------------------------

/// The selectable features of one version.
struct VersionFeatureInfo {
  std::string version;
  std::vector<tarvik_features::FeatureInfo> features;
};
/// {"version": ..., "features": [...]}.
nlohmann::ordered_json to_json(const VersionFeatureInfo& info);

using SelectionMap = std::map<std::string, std::vector<std::string>>;

/// For each version of the settings, its tools that can be chosen, fetched
/// from the framework repository on the framework mirror; versions that fail
/// are left out. Throws rux::Error when the settings cannot be read, name no
/// version, or no version gives a list.
nlohmann::ordered_json get_tools_list_all_versions(const AppHandle& app);
/// The same for the features of each version.
nlohmann::ordered_json get_features_list_all_versions(const AppHandle& app);

/// The chosen tools (or features) per version; an empty object when none are
/// chosen. Throws rux::Error when the settings are busy.
nlohmann::ordered_json get_selected_tools_per_version(const AppHandle& app);
nlohmann::ordered_json get_selected_features_per_version(const AppHandle& app);

/// Replace the whole choice. Throw rux::Error when the settings lock is poisoned.
void set_selected_tools_per_version(const AppHandle& app, const SelectionMap& tools_map);
void set_selected_features_per_version(const AppHandle& app, const SelectionMap& features_map);

#ifdef RUX_TESTING
namespace testing {
/// Replaces the clean-up of the download folder after a setup (called with
/// the folder; it throws on failure); an empty function restores the real
/// one. Test builds only.
void set_cleanup_remove_function(std::function<void(const std::filesystem::path&)> remove);
}  // namespace testing
#endif

}  // namespace rux::gui::commands::tarvik_tools
