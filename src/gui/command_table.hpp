#pragma once
// The table of the 59 commands the window's page may call, by name: how each
// runs (synchronously on the main thread or as a task), the arguments it
// takes and the body that runs it.

#include "gui/dispatcher.hpp"

namespace rux::gui {

/// The registered commands; built once, lives until the process ends.
const CommandTable& command_table();

}  // namespace rux::gui
