#pragma once
// The window's commands on the shared settings: read, change, load, save
// and reset them; check a folder chosen for an installation; list the
// framework versions and chip targets of the maker's releases list; list,
// measure and choose the three download mirrors. Every change stays in
// memory until save_config writes a settings file. Log target
// "rux::gui::commands::settings".
//
// The synchronous commands run on the main thread and only copy or change
// the settings; the others block their worker thread on the network or the
// file system and hold no lock while they wait.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/app_handle.hpp"
#include "lib/framework/tarvik_versions.hpp"

namespace rux::gui::commands::settings {

inline constexpr std::string_view kTarget = "rux::gui::commands::settings";

// --- settings and installation path --------------------------------------------

/// The shared settings as their JSON object (30 keys in field order); the
/// built-in defaults when the settings are busy.
nlohmann::ordered_json get_settings(const AppHandle& app);

/// The base installation folder, or "" (with an "error" message when the
/// settings are busy).
std::string get_installation_path(const AppHandle& app);

/// Stores the path made absolute. Throws rux::Error with the lock text.
void set_installation_path(const AppHandle& app, const std::string& path);
void set_versions(const AppHandle& app, const std::vector<std::string>& versions);
void set_targets(const AppHandle& app, const std::vector<std::string>& targets);

/// Loads the settings file at `path` (as given) over the shared settings.
/// Throws rux::Error with the load's text, or "Failed to update settings: "
/// and the lock text.
void load_settings(const AppHandle& app, const std::string& path);

/// Writes a copy of the settings to `path` (a folder gets "rux_config.toml").
/// A failure is logged, sent as an error line and thrown as rux::Error
/// "Failed to save configuration: {reason}", so the call is rejected.
void save_config(const AppHandle& app, const std::string& path);

/// Replaces the shared settings with the built-in defaults. Throws
/// rux::Error with the lock text.
void reset_settings_to_default(const AppHandle& app);

/// Whether the folder holds a framework checkout ("tools/tools.json" readable).
bool is_path_tarvik_directory(const AppHandle& app, const std::string& path);

/// Whether the folder can take a new installation of the given versions (or
/// the settings' versions when none are given).
bool is_path_empty_or_nonexistent_command(const AppHandle& app, const std::string& path,
                                          const std::optional<std::vector<std::string>>& versions);

// --- releases and targets ---------------------------------------------------------

/// The version entries the window offers for a releases list and the
/// settings' chosen versions and targets (see get_tarvik_versions).
nlohmann::ordered_json version_entries(const tarvik_versions::Releases& releases,
                                       const std::vector<std::string>& chosen_versions,
                                       const std::vector<std::string>& chosen_targets, bool include_unstable);

/// The installable framework versions of the releases list, marked as chosen
/// or not, the development version "master" last; [] on any failure (with an
/// "error" message).
nlohmann::ordered_json get_tarvik_versions(const AppHandle& app, bool include_unstable);

/// The chip targets of the releases list, sorted, marked as chosen or not.
nlohmann::ordered_json get_available_targets(const AppHandle& app);

// --- mirrors --------------------------------------------------------------------------

/// The candidates of a mirror kind with the current choice:
/// {"mirrors": [...], "selected": "..."}.
nlohmann::ordered_json get_tarvik_mirror_urls(const AppHandle& app);
nlohmann::ordered_json get_tools_mirror_urls(const AppHandle& app);
nlohmann::ordered_json get_pypi_mirror_urls(const AppHandle& app);

/// The candidates (and the current choice) measured, fastest first:
/// {"entries": [{"latency": ..., "url": ...}, ...]}; also kept as the kind's
/// latency cache.
nlohmann::ordered_json get_tarvik_mirror_latency_entries(const AppHandle& app);
nlohmann::ordered_json get_tools_mirror_latency_entries(const AppHandle& app);
nlohmann::ordered_json get_pypi_mirror_latency_entries(const AppHandle& app);

/// Store a new choice (not checked). Throw rux::Error with the lock text.
void set_tarvik_mirror(const AppHandle& app, const std::string& mirror);
void set_tools_mirror(const AppHandle& app, const std::string& mirror);
void set_pypi_mirror(const AppHandle& app, const std::string& mirror);

/// The candidate list of the list commands: the built-in candidates, with a
/// selection that is not one of them (byte for byte) in front; an empty
/// selection goes in front only when `keep_empty`.
std::vector<std::string> mirror_list(const std::vector<std::string>& candidates, const std::string& selection,
                                     bool keep_empty);

}  // namespace rux::gui::commands::settings
