/*
 * Adopts the installations listed in a JSON file: the entries are parsed, the registry is read (or
 * created when that fails), and each entry is turned into a plan before post-install runs for any
 * of them. Plans with a new id then get their activation scripts, and the resulting records go to
 * the registry in one merge at the end. A script failure drops only its own entry and is thrown
 * after that merge, whereas an unusable entry ends the import before any script is written.
 */
#include "lib/tool_set_import.hpp"

#include <filesystem>
#include <optional>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/display_text.hpp"
#include "lib/error.hpp"
#include "lib/file_utils.hpp"
#include "lib/fs_io.hpp"
#include "lib/logging.hpp"
#include "lib/post_install.hpp"
#include "lib/registry_records.hpp"
#include "lib/settings.hpp"
#include "lib/tarvik_config.hpp"
#include "lib/text_utils.hpp"
#include "lib/version_manager.hpp"
#include "lib/version_paths.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolSetImportLog = "rux::utils";

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

/// The parent of the nearest folder named "python_env" on the path (the path itself included).
std::optional<fs::path> tools_folder_of(const fs::path& python_env) {
  // Walks upwards, so the innermost match wins: "/a/python_env/b/python_env/c" gives
  // "/a/python_env/b".
  for (fs::path p = python_env; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "python_env") return p.parent_path();
    // The parent of a root folder is the root itself, so without this stop an absolute path with
    // no match would loop for ever; a relative one ends at the empty path.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

void read_json(json::Reader& r, TarvikToolsConfig& config) {
  // The order of these calls is also the order of the values in the array form, so a field must
  // not be moved. All seven are required, though the import uses only the id, location, version
  // and variables.
  json::RecordReader("struct TarvikToolsConfig")
      .accept_array_form()
      .required("id", config.id)
      .required("tarvikLocation", config.tarvik_location)
      .required("tarvikVersion", config.tarvik_version)
      .required("active", config.active)
      .required("systemGitExecutablePath", config.system_git_executable_path)
      .required("systemPythonExecutablePath", config.system_python_executable_path)
      .required("envVars", config.env_vars)
      .read(r);
}

void parse_tool_set_config(const std::string& path) {
  std::string text;
  try {
    text = read_file(path, TarvikConfig::kMaxFileBytes);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to read config file {}: {}", debug_quote(path), e.what()));
  }
  std::vector<TarvikToolsConfig> entries;
  try {
    entries = json::parse<std::vector<TarvikToolsConfig>>(text);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to parse config file: {}", e.what()));
  }

  // Script folders and the fallback interpreter are derived from the default settings, not from
  // the settings of an earlier run.
  Settings settings = Settings::defaults();
  const fs::path registry = version_manager::get_default_config_path();
  TarvikConfig config;
  try {
    config = TarvikConfig::from_file(registry);
  } catch (const Error&) {
    log::info(kToolSetImportLog, "Config file not found, creating a new one at: {}", text_of(registry));
    Settings empty = settings;
    empty.tarvik_versions = std::vector<std::string>{};
    try {
      save_vesk_ide_json(empty);
      log::info(kToolSetImportLog, "Created new config file at: {}", text_of(registry));
    } catch (const Error& e) {
      // Only logged, because the second read below decides: if the registry still cannot be read,
      // the import ends there.
      log::error(kToolSetImportLog, "Failed to create config file: {}", e.what());
    }
    try {
      config = TarvikConfig::from_file(registry);
    } catch (const Error& e) {
      throw Error(fmt::format("Failed to read the registry {}: {}", text_of(registry), e.what()));
    }
  }

  // Every entry is checked before anything is written.
  struct Planned {
    // Points into entries, which must therefore stay alive and unchanged until the plans have been
    // carried out.
    const TarvikToolsConfig* entry;
    std::string id;
    fs::path tools;
    std::string env_path;
    std::string path_var;
    VersionPaths paths;
  };
  std::vector<Planned> planned;
  for (const auto& entry : entries) {
    const std::string id = std::to_string(entry.id);
    // Builds the error without throwing it, so each check throws at its own place and the message
    // carries the entry's id.
    auto fail = [&](const std::string& why) { return Error(fmt::format("Entry {}: {}", id, why)); };
    if (!is_displayable_name(entry.tarvik_version)) {
      throw fail(fmt::format("Invalid version name: {}", debug_quote(entry.tarvik_version)));
    }
    auto env_path = entry.env_vars.find("TARVIK_PYTHON_ENV_PATH");
    if (env_path == entry.env_vars.end()) throw fail("envVars holds no TARVIK_PYTHON_ENV_PATH");
    std::optional<fs::path> tools = tools_folder_of(env_path->second);
    if (!tools) {
      throw fail(fmt::format("the Python environment path {} has no folder named python_env",
                             debug_quote(env_path->second)));
    }
    auto path_var = entry.env_vars.find("PATH");
    if (path_var == entry.env_vars.end()) throw fail("envVars holds no PATH");
    VersionPaths paths;
    try {
      paths = get_version_paths(settings, entry.tarvik_version);
    } catch (const Error& e) {
      throw fail(e.what());
    }
    planned.push_back({&entry, id, *tools, env_path->second, path_var->second, std::move(paths)});
  }

  // An entry whose id is recorded already (or comes earlier in the file)
  // would not be recorded: it writes nothing, and the record there stays.
  std::set<std::string> known;
  for (const auto& record : config.tarvik_installed) known.insert(record.id);
  std::vector<TarvikInstallation> records;
  std::vector<std::string> failures;
  for (const auto& plan : planned) {
    const TarvikToolsConfig& entry = *plan.entry;
    // The insert both tests and claims the id. With ids 7 and 7 in the file and no 7 in the
    // registry, the first goes ahead and the second is skipped, even if the first one's scripts
    // then fail.
    if (!known.insert(plan.id).second) {
      log::warn(kToolSetImportLog, "Record {} not added: id already present", plan.id);
      continue;
    }
    EnvPairs pairs;
    for (const auto& [name, value] : entry.env_vars) {
      // These two are left out because the call below passes the PATH value and the version as
      // arguments of their own.
      if (name != "PATH" && name != "VESK_TARVIK_VERSION") pairs.emplace_back(name, value);
    }
    // The imported environment's own interpreter, when it has one.
    fs::path python = plan.paths.python_executable;
    std::error_code ec;
    // With the error code a folder that cannot be examined does not throw; the interpreter from
    // the version's paths is then kept.
    if (fs::exists(fs::path(plan.env_path) / "bin" / "python", ec)) python = fs::path(plan.env_path) / "bin" / "python";

    // The PATH value goes in as a single list element, not split at its colons.
    PostInstallResult done = single_version_post_install(
        plan.paths.activation_script_folder.value_or(std::string()), entry.tarvik_location, entry.tarvik_version,
        text_of(plan.tools), {plan.path_var}, plan.env_path, std::move(pairs), text_of(python));
    if (done.script_failure) {
      // A record without its activation script would be a broken installation.
      failures.push_back(fmt::format("Entry {}: {}", plan.id, *done.script_failure));
      continue;
    }
    records.push_back({text_of(plan.paths.activation_script), plan.id, text_of(plan.tools), entry.tarvik_version,
                       entry.tarvik_location, text_of(python)});
  }

  // Only the new records go to the merge, which reads the registry again
  // under its lock: what others changed meanwhile stays, and a record whose
  // id is already there is left out with a warning.
  TarvikConfig update;
  // The settings outside the records are carried over from the registry as read above, so the
  // update does not present them as empty.
  update.git_path = config.git_path;
  update.tarvik_selected_id = config.tarvik_selected_id;
  update.rux_path = config.rux_path;
  update.tarvik_installed = std::move(records);
  try {
    update.to_file(registry, true, true);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to update config file: {}", e.what()));
  }
  log::debug(kToolSetImportLog, "Updated config file with new tool set");
  // Thrown last, so a caller that gets this error must expect the other entries to be recorded
  // already.
  if (!failures.empty()) throw Error(join(failures, "; "));
}

}  // namespace rux
