#pragma once
// Logging of a command-line run: every record to the log file, the levels
// chosen with -v to the console (standard output, or standard error), the HTTP layer's records capped at warn
// on both. Each line is formatted once ("%Y-%m-%d %H:%M:%S - LEVEL - message")
// and written whole, under a lock, straight through to its output. Messages
// carry texts from files and servers (paths from the registry, errors of the
// layers below): a console that is a terminal writes them as shown_lines
// gives them, so that no control character in them reaches the terminal;
// the log file and a console that is no terminal get them unchanged, as
// the tools that read them expect.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/logging.hpp"

namespace rux::cli {

/// The console level of a -v count: 0 info, 1 debug, 2 or more trace.
log::Level console_level(std::uint8_t verbose);

/// "Info", "Debug", "Trace", ... as the set-up record names a level.
std::string_view level_title(log::Level level);

/// The log file of a run: `log_file` unchanged when given, else "rux.log" in
/// the per-user log folder (created when missing), else, when no local data
/// folder is known, "rux.log" in the working folder. Throws rux::IoError when
/// the per-user log folder cannot be created.
std::filesystem::path cli_log_file_path(const std::optional<std::string>& log_file);

/// The text as a log line or an error line shows it: each line feed and tab
/// as it is, everything between them as shown_text writes it (control
/// characters as \u{..}, invalid UTF-8 as U+FFFD). A text shown_text gave
/// comes back unchanged.
std::string shown_lines(std::string_view text);

/// The console route's sink: each record one line on `fd`; on a terminal
/// its message as shown_lines gives it, the line written above the progress
/// bars and spinners drawn there (their lines erased first and drawn again
/// after); elsewhere (a pipe, a file) the message unchanged.
std::shared_ptr<log::Sink> console_sink(int fd);

/// Installs the two routes once per process: the log file, and the console
/// on `console_fd` (standard output; standard error for a command whose
/// standard output carries data, such as `completions`), as console_sink
/// writes it. Throws
/// rux::IoError when the log file cannot be opened or created (the folder of
/// a --log-file is never created) or the per-user log folder cannot be
/// created, or rux::Error when this process installed them already;
/// then nothing has been installed.
void setup_cli(std::uint8_t verbose, const std::optional<std::string>& log_file, int console_fd = 1);

}  // namespace rux::cli
