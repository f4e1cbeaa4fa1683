#pragma once
// The entry of the graphical mode: the log file, the renderer setting for
// NVIDIA drivers, the window host with its facilities, setup hook and
// command dispatcher, the application context built on a thread with a
// large stack, then the event loop until the window closes. Also the parts
// of it that tests run alone.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gui/app_handle.hpp"
#include "lib/base/logging.hpp"
#include "lib/settings/settings.hpp"

namespace rux::gui {

/// Runs the graphical mode and ends the process: with the loop's status (0
/// when the window is closed or the page quits), or 101 when the window
/// host or the application context cannot be built. Never returns.
[[noreturn]] void run(std::optional<Settings> settings, std::optional<log::Level> level, bool do_not_track);

/// The log folder: the local data folder's "rux/logs", or "logs" below the
/// working folder when there is none or it cannot be made (then with a line
/// on standard error).
std::filesystem::path gui_log_folder();

/// Installs the log route to "rux_gui.log" in `folder` (every level, one
/// flushed line per record, appended, nothing to the console) and writes its
/// first record "GUI logging initialized. File: \"{}\", Console: {}". The
/// host's and the libraries' records go to the same route. False, with no
/// log at all, when the file cannot be opened.
bool init_gui_logging(const std::filesystem::path& folder, log::Level level);

/// The file whose presence tells that NVIDIA's driver runs:
/// "/proc/driver/nvidia/version" (test builds: $RUX_TEST_NVIDIA_PROBE when set).
std::filesystem::path nvidia_probe_path();

/// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 (with an info record) when it is
/// not in the environment at all and `probe` exists; true when it did.
bool apply_nvidia_renderer_workaround(const std::filesystem::path& probe);

/// The folder of the GPU's device nodes: "/dev/dri" (test builds:
/// $RUX_TEST_DRI_DIR when set).
std::filesystem::path render_node_folder();

/// Whether a render node ("renderD*") in `folder` can be opened for reading
/// and writing.
bool can_open_render_node(const std::filesystem::path& folder);

/// Sets WEBKIT_DISABLE_DMABUF_RENDERER=1 (with an info record) when it is not
/// in the environment at all and no render node in `folder` can be opened
/// (a virtual or remote display); true when it did.
bool apply_render_node_workaround(const std::filesystem::path& folder);

/// The setup hook's work: registers AppState (settings given or the
/// built-in defaults; a registered state stays) and records the
/// usage-statistics choice in "rux/rux.json" under the configuration folder:
/// false with do-not-track, otherwise true only when no choice is stored.
/// Throws rux::Error("Failed to get config directory") without a
/// configuration folder; the other failures are only logged.
void setup_app(const AppHandle& app, std::optional<Settings> settings, bool do_not_track);

/// Replaces the window's settings store file whole (replace_file): a link
/// at `path` is written through only when the file it leads to is a store (a
/// JSON object); otherwise nothing is written and rux::LinkedFileError
/// "{path} is a link to {target}, which is not a settings store ({reason}):
/// it is left as it is" is thrown.
void replace_store_file(const std::filesystem::path& path, std::string_view text);

/// The application settings store: "rux.json" in the folder "rux" of the
/// configuration folder (none when that is unknown).
std::optional<std::filesystem::path> app_settings_store_path();

}  // namespace rux::gui
