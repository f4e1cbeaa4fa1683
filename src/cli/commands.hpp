#pragma once
// The handlers of the subcommands. Each returns normally on success or
// throws rux::Error with the message the process shows; each text a handler
// shows is printed (a plain line on standard output) or logged (target
// "rux::cli"), as its subcommand's help describes.

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/cli_args.hpp"
#include "cli/frontends.hpp"

namespace rux::cli::commands {

void install(const InstallArgs& args, bool do_not_track, Frontends& frontends);
void wizard(const InstallArgs& args, bool do_not_track, Frontends& frontends);
void gui(const InstallArgs& args, std::uint8_t verbose, bool do_not_track, Frontends& frontends);
void list();
void select(const std::optional<std::string>& version);
void discover();
void remove(const std::optional<std::string>& version);
void rename(const std::optional<std::string>& version, const std::optional<std::string>& new_name);
void run(const std::string& command, const std::optional<std::string>& tarvik);
void import(const std::optional<std::string>& path);
void purge();
void fix(const std::optional<std::string>& path, Frontends& frontends,
         std::optional<bool> skip_prerequisites_check = std::nullopt);
void install_drivers();
void completions(Shell shell);

/// Writes the bytes to standard output and flushes it. Throws rux::IoError
/// ("{failure}: {system's text}") when they cannot all be written.
void write_standard_output(std::string_view bytes, const std::string& failure);
/// Writes the text and a line end to standard output, flushed; throws
/// rux::IoError ("Failed to write to standard output: ...") when it cannot.
void print_line(const std::string& text);
/// The same for a notice whose loss must not stop the run (the window's
/// start): a failed write is ignored.
void print_notice_line(const std::string& text);
/// The same on standard error.
void print_error_line(const std::string& text);

}  // namespace rux::cli::commands
