/*
 * Answers the window's system commands by calling the core library or the operating system, and
 * keeps no state of its own.
 */
#include "gui/system_commands.hpp"

#include <unistd.h>

#include "lib/system/elevation.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/registry/telemetry.hpp"

namespace rux::gui::system_commands {

std::vector<std::string> get_prequisites() {
  // The qualification is needed: a plain get_prequisites() would name this function and recurse.
  auto names = rux::get_prequisites();
  for (auto& name : get_general_prerequisites_based_on_package_manager()) names.push_back(std::move(name));
  return names;
}

std::string get_operating_system() { return telemetry::get_linux_os_name(system_files().os_release); }

std::string get_system_info() { return telemetry::get_system_info(system_files().os_release); }

std::uint32_t cpu_count() {
  // sysconf gives -1 on failure, so the result falls back to 1 and is never 0.
  long online = ::sysconf(_SC_NPROCESSORS_ONLN);
  return online > 0 ? static_cast<std::uint32_t>(online) : 1;
}

bool check_elevated_permissions() { return is_running_elevated(); }

void quit_app(const AppHandle& app) { app.exit(0); }

}  // namespace rux::gui::system_commands
