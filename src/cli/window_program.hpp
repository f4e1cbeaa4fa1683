#pragma once
// The window is a program of its own, `rux-gui`, installed beside `rux`:
// `rux gui` (and `rux` alone) replaces itself by it with the same arguments
// and environment, so that the command line never loads GTK or WebKit.

#include <filesystem>
#include <string_view>

namespace rux::cli {

/// The file name of the window's program.
inline constexpr std::string_view kWindowProgramName = "rux-gui";

/// The window's program in the folder of this process's executable (the
/// file itself, links resolved); empty when that cannot be read.
std::filesystem::path window_program_path();

/// Replaces this process by the program at `path` with the arguments `argv`
/// (null-terminated, unchanged) and the environment, after flushing the
/// output streams and the log. Returns only by throwing rux::Error
/// "Cannot open the window: ..." naming the file and why it cannot run.
[[noreturn]] void exec_window_program(const std::filesystem::path& path, char** argv);

}  // namespace rux::cli
