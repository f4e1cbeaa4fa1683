#pragma once
// What the window's page cannot do inside the web view: the application's
// own settings store ("rux.json": first run, skip the welcome screen, usage
// statistics allowed), usage events sent on the page's behalf, the language
// of the backend's messages, the program's version, the machine's
// architecture, the log folder, opening the file manager or a terminal,
// listing the offline archives beside the program and fetching a JSON
// document.
//
// Outside programs (the file manager opener, terminals) are started detached
// from an argument vector, never through a shell of ours; a program that
// cannot be started is told apart from one that started. Nothing waits for
// them. Log target "rux::gui::commands::utils_commands".

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/app_handle.hpp"

namespace rux::gui::commands::utils_commands {

// --- the application settings store ----------------------------------------

/// The store file: "rux.json" in the folder "rux" of the user's
/// configuration folder. Throws rux::Error("Failed to get config directory")
/// when there is no configuration folder.
std::filesystem::path app_settings_store_path();

/// {"first_run", "skip_welcome", "usage_statistics"} from the store, with
/// the defaults true, false, false for keys it lacks; values as stored (not
/// converted to booleans). When the folder cannot be created or the store
/// cannot be opened: {"first_run": true, "skip_welcome": false} only.
/// Creates the folder "rux"; writes no file.
Json get_app_settings(const AppHandle& app);

/// Sets the three keys and saves the store; failures are logged, never thrown.
void save_app_settings(const AppHandle& app, bool first_run, bool skip_welcome, bool usage_statistics);

/// Sends the usage event "GUI event" for the page (properties "event_name",
/// "system_info", "rux_version", "additional_data"), waiting for the send,
/// only when the store's "usage_statistics" is the JSON value true. Never fails.
void track_event_command(const AppHandle& app, const std::string& name, const std::optional<Json>& additional_data);

// --- utilities --------------------------------------------------------------

/// Makes `locale` the process-wide locale of the message catalogue.
void set_locale(const std::string& locale);

/// {"version": the program's version}.
Json get_app_info();

/// The machine's hardware name (uname), or "x86_64" when it cannot be read.
std::string get_system_arch();

/// The log folder's path; "" (after an error message to the window) when
/// there is none.
std::string get_logs_folder(const AppHandle& app);

/// The path the file manager is opened on: a path holding a comma is
/// examined, a folder kept and anything else (a file, or a path that cannot
/// be examined) replaced by its parent folder ("." when it has none); any
/// other path is kept unexamined.
std::string folder_to_show(const std::string& path);

/// "file://" followed by the path (made absolute when relative) with every
/// byte but the unreserved characters (letters, digits, "-", ".", "_", "~")
/// and "/" percent-encoded, the comma included.
std::string file_address(const std::string& path);

/// Opens the desktop's file manager on folder_to_show(path): "xdg-open" with
/// the path, or, when that cannot be started, the file manager's ShowItems
/// call over the session bus with "dbus-send" (the path as file_address).
/// Failures are logged only.
void show_in_folder(const std::string& path);

/// The text given to "bash -c": an interactive bash whose start-up file is
/// the user's ~/.bashrc followed by a line that sources the script when it
/// exists and otherwise prints "Script not found: " and its path. The path
/// stays one literal word at both shell levels.
std::string terminal_command_text(const std::string& script_path);

/// Opens the first terminal emulator that can be started (gnome-terminal,
/// konsole, xfce4-terminal, xterm, alacritty, kitty) running
/// terminal_command_text(script_path). True when one started; throws
/// rux::Error("No supported terminal found") when none could.
bool open_terminal_with_script(const std::string& script_path);

/// Whether a file name's extension (the text after its last dot, none when
/// it has no dot or its only dot is its first character) is exactly "zst".
bool has_zst_extension(const std::string& file_name);

/// The full paths of the entries of `folder` whose extension is "zst", in
/// listing order (not UTF-8 bytes replaced by U+FFFD). Throws rux::Error
/// with the system's text when the folder cannot be listed.
std::vector<std::string> scan_folder_for_archives(const std::filesystem::path& folder);

/// scan_folder_for_archives on the running program's folder. Throws
/// rux::Error("Failed to get current executable path") or
/// rux::Error("Could not get parent directory").
std::vector<std::string> scan_for_archives();

/// One GET of an http or https address (redirects only to http or https; 10 s
/// to connect, 30 s in all), the body parsed as JSON whatever the status.
/// Throws rux::Error with the transfer's or the parser's text.
Json fetch_json_from_url(const std::string& url);

#ifdef RUX_TESTING
/// Test builds only: replaces the 30 s limit of fetch_json_from_url (absent
/// restores it), so that a server that never answers can be tested quickly.
void set_fetch_total_timeout_for_testing(std::optional<std::chrono::milliseconds> limit);
#endif

/// Always throws rux::Error("Driver installation is only supported on Windows.").
[[noreturn]] void install_drivers();

}  // namespace rux::gui::commands::utils_commands
