#pragma once
// The window's commands that are nothing but calls into the core library:
// the prerequisite names, the system's description, the processor count,
// the elevated-rights check and leaving the application.

#include <cstdint>
#include <string>
#include <vector>

#include "gui/app_handle.hpp"

namespace rux::gui::system_commands {

/// The eight base tools, then the three libraries of the detected package
/// manager (none when none is detected); 8 or 11 names.
std::vector<std::string> get_prequisites();
/// "linux-{ID}" from the os-release file, or "linux".
std::string get_operating_system();
/// "OS: {} {} | Architecture: {} | Kernel: {}".
std::string get_system_info();
/// The number of logical processors online.
std::uint32_t cpu_count();
/// Whether the effective user id is 0.
bool check_elevated_permissions();
/// Ends the window's event loop with status 0.
void quit_app(const AppHandle& app);

}  // namespace rux::gui::system_commands
