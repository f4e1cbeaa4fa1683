/*
 * Derives the paths of one framework version from the settings, in two layouts. A base path that
 * is itself a checkout serves as version folder and framework folder at once; otherwise a folder
 * named after the version goes below it. Both branches check the name before it enters a path, and
 * the remaining paths are then built the same way from the version folder.
 */
#include "lib/framework/version_paths.hpp"

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/framework/commit_hash.hpp"
#include "lib/base/logging.hpp"
#include "lib/framework/tarvik_directory.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVersionPathsLog = "rux::settings";

/// A version name is used as a folder name and inside a file name: it must
/// be one plain component of a path.
void check_version_name(const std::string& name) {
  if (!is_plain_version_name(name)) throw ConfigError(fmt::format("Invalid version name: {}", debug_quote(name)));
}

}  // namespace

bool is_plain_version_name(std::string_view name) {
  // Joined to a base path, "/x" would replace the base and ".." would step out of it. Dots within
  // a longer name, as in "v1.2", are fine.
  return is_displayable_name(name) && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

VersionPaths get_version_paths(const Settings& settings, const std::string& version) {
  // These checks come first because the optionals are dereferenced further down without another
  // test.
  if (!settings.path) throw ConfigError("Base path not set");
  if (!settings.tool_install_folder_name) throw ConfigError("Tool install folder name not set");
  if (!settings.tool_download_folder_name) throw ConfigError("Tool download folder name not set");

  VersionPaths paths;
  const fs::path& base = *settings.path;
  if (is_valid_tarvik_directory(base.string())) {
    paths.tarvik_folder = base;
    paths.version_folder = base;
    paths.using_existing_tarvik = true;
    // The configured name wins over the `version` argument in both layouts; the commit is read
    // just when no name is set.
    if (settings.version_name) {
      paths.actual_version = *settings.version_name;
    } else {
      try {
        paths.actual_version = get_commit_hash(base.string());
      } catch (const Error& e) {
        log::warn(kVersionPathsLog, "Failed to get commit hash: {}", e.what());
        paths.actual_version = version;
      }
    }
    // The folder keeps its own name in this layout, but the name still goes into the environment
    // path and the script's file name.
    check_version_name(paths.actual_version);
  } else {
    paths.actual_version = settings.version_name ? *settings.version_name : version;
    check_version_name(paths.actual_version);
    paths.version_folder = base / paths.actual_version;
    paths.tarvik_folder = paths.version_folder / "vesk-tarvik";
    paths.using_existing_tarvik = false;
  }
  paths.tool_download_folder = paths.version_folder / *settings.tool_download_folder_name;
  paths.tool_install_folder = paths.version_folder / *settings.tool_install_folder_name;
  paths.python_venv_folder = paths.tool_install_folder;
  if (settings.python_env_folder_name) paths.python_venv_folder /= *settings.python_env_folder_name;
  // The name is repeated here because a checkout's version folder does not carry it. With base /b,
  // name v1, install folder "tools" and environment folder "py" this gives /b/v1/tools/py/v1/venv;
  // without an environment folder, /b/v1/tools/v1/venv.
  paths.python_venv_folder = paths.python_venv_folder / paths.actual_version / "venv";
  paths.python_executable = paths.python_venv_folder / "bin" / "python";
  // Without an override the left side is empty, and the result is the bare relative name, such as
  // activate_tarvik_v1.sh.
  paths.activation_script = fs::path(settings.activation_script_path_override.value_or(std::string())) /
                            fmt::format("activate_tarvik_{}.sh", paths.actual_version);
  paths.activation_script_folder = settings.activation_script_path_override;
  return paths;
}

}  // namespace rux
