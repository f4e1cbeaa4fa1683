#pragma once
// The table of the 59 commands the window's page may call, by name: how each
// runs (synchronously on the main thread or as a task), the arguments it
// takes and the body that runs it.

#include "gui/dispatcher.hpp"

namespace rux::gui {

/// The registered commands; built once, lives until the process ends.
const CommandTable& command_table();

/// The body of a command whose module is not built yet: rejects with
/// "The command {name} is not available yet".
CommandBody not_available_yet(std::string_view name);

}  // namespace rux::gui
