#pragma once
// The last steps of one installed framework version, once its repository,
// tools and Python environment are in place: the environment pairs, the
// POSIX and the fish activation script, the debug probe's udev rules and the
// sync of the framework's component registry. Log target "rux::post_install".

#include <optional>
#include <string>
#include <vector>

#include "lib/system/command_executor.hpp"

namespace rux {

/// What single_version_post_install could not do that its caller must know.
struct PostInstallResult {
  /// The text of the first activation script that could not be written
  /// ("Failed to create activation shell script {}"); none when both were.
  std::optional<std::string> script_failure;
};

/// Finishes one version; never fails (each failing step is logged at error
/// or warning level and the next step still runs, but steps 4 and 5 are
/// left out, with the warning "Not copying the udev rules nor synchronizing
/// the components: the activation scripts were not written", when an
/// activation script could not be written: the callers fail the
/// installation on script_failure, and the sync would source what is at the
/// POSIX script's path):
/// 1. the pairs: the given ones unchanged, or setup_environment_variables of
///    the tools and framework folders (none when it fails) followed by
///    TARVIK_PYTHON_ENV_PATH with the environment folder ("" without one);
/// 2. the export paths, with the environment's "bin" folder last when it exists;
/// 3. "activate_tarvik_{version}.sh" and ".fish" in the script folder;
/// 4. copy_openocd_rules from the tools folder;
/// 5. "quillet registry sync --resolution=latest --recursive {tools folder}"
///    run in the framework folder inside the POSIX script's environment,
///    through `executor` (the default one shares the terminal).
/// `create_bat_activation_script` is accepted for the callers that pass it
/// and not used on this platform.
PostInstallResult single_version_post_install(const std::string& script_folder, const std::string& tarvik_path,
                                 const std::string& version, const std::string& tools_path,
                                 const std::vector<std::string>& export_paths,
                                 const std::optional<std::string>& python_env_path,
                                 std::optional<EnvPairs> env_pairs, const std::string& python_bin_path,
                                 bool create_bat_activation_script = false,
                                 const CommandExecutor& executor = DefaultExecutor());

/// Steps 1 to 3 of single_version_post_install: the pairs, the export paths
/// and the two activation scripts (each failure logged as there).
PostInstallResult write_activation_scripts(const std::string& script_folder, const std::string& tarvik_path,
                                           const std::string& version, const std::string& tools_path,
                                           const std::vector<std::string>& export_paths,
                                           const std::optional<std::string>& python_env_path,
                                           std::optional<EnvPairs> env_pairs, const std::string& python_bin_path);

/// Steps 4 and 5 of single_version_post_install: the udev rules and the
/// component-registry sync through the POSIX script of the version.
void finish_post_install(const std::string& script_folder, const std::string& tarvik_path, const std::string& version,
                         const std::string& tools_path, const CommandExecutor& executor = DefaultExecutor());

}  // namespace rux
