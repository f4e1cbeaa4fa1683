#pragma once
// What both programs of rux do first and last: the command line `rux` and the
// window's own program `rux-gui` (which `rux gui` starts in its place, so that
// the command line never loads a graphical library). Start-up: the default
// settings (which need the home folder), the registry file created when
// missing, the command line parsed, the locale applied. The process ends
// through an exit that runs no clean-up; output is flushed first.

#include <functional>

#include "cli/cli_args.hpp"

namespace rux::cli {

/// The start-up above. Ends the process with status 1 when there is no home
/// folder; parsing ends it for help, the version and usage errors.
Cli start_up(int argc, char** argv);

/// Flushes standard output, standard error and the log routes, then ends
/// the process with `status` without running any clean-up.
[[noreturn]] void finish(int status);

/// Runs `body` and ends the process: status 0, or status 1 after
/// "Error executing CLI: {what}" on standard error when it throws.
[[noreturn]] void run_and_finish(const std::function<void()>& body);

}  // namespace rux::cli
