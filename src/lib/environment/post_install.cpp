/*
 * Finishes an installed framework version in two halves that can also be called separately. The
 * first half settles the environment pairs and export paths, then writes a POSIX and a fish
 * activation script from the same data. The second half copies the udev rules and syncs the
 * component registry through the POSIX script, so it has to come after the first. The combined
 * entry point links them by script_failure: once that is set, the second half is not started.
 * Errors of type Error are logged here instead of being passed on.
 */
#include "lib/environment/post_install.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "lib/environment/activation.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/system/system_dependencies.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kPostInstallLog = "rux::post_install";

/// Step 4, its failure logged.
void copy_rules_logged(const std::string& tools_path) {
  try {
    // A false return means no rules were copied without that being an error, so nothing is logged
    // for it here.
    if (copy_openocd_rules(tools_path))
      log::info(kPostInstallLog, "{}", messages::lookup_message("environment.post_install.rules_copied"));
  } catch (const Error& e) {
    log::error(kPostInstallLog, "{}",
               messages::lookup_message("environment.post_install.rules_failed", {{"error", e.what()}}));
  }
}
}  // namespace

PostInstallResult single_version_post_install(const std::string& script_folder, const std::string& tarvik_path,
                                              const std::string& version, const std::string& tools_path,
                                              const std::vector<std::string>& export_paths,
                                              const std::optional<std::string>& python_env_path,
                                              std::optional<EnvPairs> env_pairs, const std::string& python_bin_path,
                                              bool /*create_bat_activation_script*/, const CommandExecutor& executor) {
  PostInstallResult result = write_activation_scripts(script_folder, tarvik_path, version, tools_path, export_paths,
                                                      python_env_path, std::move(env_pairs), python_bin_path);
  // Set by either script: if only the fish script fails, the POSIX one is on disk, yet the
  // remaining steps are still left out.
  if (result.script_failure) {
    // The installation has failed: the system's udev rules stay as they
    // are, and the component sync, which sources the POSIX script, would
    // source whatever is at that path.
    log::warn(kPostInstallLog, "{}", messages::lookup_message("environment.post_install.not_finished"));
    return result;
  }
  finish_post_install(script_folder, tarvik_path, version, tools_path, executor);
  return result;
}

PostInstallResult write_activation_scripts(const std::string& script_folder, const std::string& tarvik_path,
                                           const std::string& version, const std::string& tools_path,
                                           const std::vector<std::string>& export_paths,
                                           const std::optional<std::string>& python_env_path,
                                           std::optional<EnvPairs> env_pairs, const std::string& python_bin_path) {
  PostInstallResult result;
  EnvPairs pairs;
  // Given pairs are taken as they are, so TARVIK_PYTHON_ENV_PATH is in them only if the caller put
  // it there.
  if (env_pairs) {
    pairs = std::move(*env_pairs);
  } else {
    try {
      pairs = setup_environment_variables(tools_path, tarvik_path);
    } catch (const Error&) {
      pairs.clear();
    }
    // Appended after the catch, so this pair is present even when the setup failed and the list
    // was emptied.
    pairs.emplace_back("TARVIK_PYTHON_ENV_PATH", python_env_path.value_or(""));
  }

  std::vector<std::string> paths = export_paths;
  if (python_env_path) {
    const fs::path bin = fs::path(*python_env_path) / "bin";
    // With the error code, a folder that cannot be examined counts as absent instead of throwing
    // out of this function.
    std::error_code ec;
    if (fs::exists(bin, ec)) paths.push_back(utf8_lossy(bin.native()));
  }

  try {
    // Paths and pairs are passed without a move here because the fish script below needs them too;
    // only that last use may move them.
    create_activation_shell_script(script_folder, tarvik_path, tools_path, python_env_path, version, paths, pairs,
                                   python_bin_path);
    log::info(kPostInstallLog, "{}", messages::lookup_message("environment.post_install.bash_script_created"));
  } catch (const Error& e) {
    result.script_failure = fmt::format("Failed to create activation shell script {}", debug_quote(e.what()));
    log::error(kPostInstallLog, "{}", *result.script_failure);
  }
  // A separate try block, so the fish script is attempted even when the POSIX one failed.
  try {
    create_fish_script(script_folder, tarvik_path, tools_path, python_env_path, version, std::move(paths),
                       std::move(pairs), python_bin_path);
    log::info(kPostInstallLog, "{}", messages::lookup_message("environment.post_install.fish_script_created"));
  } catch (const Error& e) {
    std::string text = fmt::format("Failed to create fish shell script {}", debug_quote(e.what()));
    // Keeps the POSIX failure if there is one; the fish text then goes only to the log.
    if (!result.script_failure) result.script_failure = text;
    log::error(kPostInstallLog, "{}", text);
  }
  return result;
}

// Nothing here checks that the POSIX script was written, so a caller using the halves separately
// must look at script_failure first.
void finish_post_install(const std::string& script_folder, const std::string& tarvik_path, const std::string& version,
                         const std::string& tools_path, const CommandExecutor& executor) {
  copy_rules_logged(tools_path);

  // Must match the name the script was written under: folder "/opt/rux" and version "v5.1" give
  // "/opt/rux/activate_tarvik_v5.1.sh".
  const std::string script = script_folder + "/activate_tarvik_" + version + ".sh";
  // The command is shell text, so the folder is quoted to stay one argument even with spaces in
  // it.
  const std::string command = "quillet registry sync --resolution=latest --recursive " + shell_quote(tools_path);
  try {
    ExitStatus status = run_command_using_activation_script(script, command, tarvik_path, executor);
    // A sync that runs but exits unsuccessfully and one that throws Error both end in a warning,
    // and the caller gets no sign of either.
    if (status.success()) {
      log::info(kPostInstallLog, "{}", messages::lookup_message("environment.post_install.synced"));
    } else {
      log::warn(kPostInstallLog, "{}", messages::lookup_message("environment.post_install.sync_failed"));
    }
  } catch (const Error& e) {
    log::warn(kPostInstallLog, "{}",
              messages::lookup_message("environment.post_install.sync_error", {{"error", e.what()}}));
  }
}

}  // namespace rux
