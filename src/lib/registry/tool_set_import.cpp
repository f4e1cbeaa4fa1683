#include "lib/registry/tool_set_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/environment/post_install.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/settings/settings.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/base/text_utils.hpp"
#include "lib/registry/version_manager.hpp"
#include "lib/framework/version_paths.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolSetImportLog = "rux::utils";

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

/// Why a path of an entry cannot be used; none when it can. Paths reach the
/// terminal (list, run) and the scripts, so no control characters.
std::optional<std::string> path_refusal(std::string_view where, const std::string& path) {
  if (!has_no_control_characters(path)) return fmt::format("Invalid path in {}: {}", where, debug_quote(path));
  return std::nullopt;
}

/// The text saying why the new record would take what belongs to one of
/// `records` (its framework folder, or an activation script); none when it
/// takes nothing of theirs.
std::optional<std::string> taken_from(const TarvikInstallation& mine, const std::vector<TarvikInstallation>& records) {
  const auto my_scripts = version_manager::activation_script_paths(mine);
  for (const auto& other : records) {
    if (same_place(mine.path, other.path)) {
      return messages::lookup_message(
          "import.not_added_framework_folder",
          {{"id", mine.id}, {"path", shown_text(mine.path)}, {"version", shown_text(other.name)}});
    }
    for (const auto& theirs : version_manager::activation_script_paths(other)) {
      for (const auto& script : my_scripts) {
        if (same_place(script, theirs)) {
          return messages::lookup_message(
              "import.not_added_activation_script",
              {{"id", mine.id}, {"script", shown_text(script.native())}, {"version", shown_text(other.name)}});
        }
      }
    }
  }
  return std::nullopt;
}

/// An entry's activation scripts as they were before it wrote them, so
/// that a failed entry leaves them so: what it made goes, what was there
/// before comes back.
struct ScriptsBefore {
  std::vector<version_manager::KeptScript> kept;  ///< files and links that were there
  std::vector<fs::path> missing;                  ///< paths where nothing was
};

ScriptsBefore note_scripts(const TarvikInstallation& record) {
  ScriptsBefore before;
  for (const auto& script : version_manager::activation_script_paths(record)) {
    struct stat info {};
    if (::lstat(script.c_str(), &info) != 0 && errno == ENOENT) {
      before.missing.push_back(script);
    } else if (auto kept = version_manager::keep_activation_script(script.string())) {
      before.kept.push_back(std::move(*kept));
    }
    // Anything else there (a folder) is not written over, and stays.
  }
  return before;
}

void put_scripts_back(const ScriptsBefore& before) {
  for (const auto& script : before.missing) {
    // Only what the failed entry wrote where nothing was: an activation
    // script rux wrote, reached through no link in its folder.
    if (!version_manager::is_script_rux_wrote(script.parent_path(), script)) continue;
    try {
      files::remove_directory_all(script.parent_path(), script);
    } catch (const Error& e) {
      log::warn(kToolSetImportLog, "Failed to remove {}: {}", shown_text(script.native()), e.what());
    }
  }
  for (const auto& kept : before.kept) version_manager::put_activation_script_back(kept);
}

/// The parent of the nearest folder named "python_env" on the path (the path itself included).
std::optional<fs::path> tools_folder_of(const fs::path& python_env) {
  for (fs::path p = python_env; !p.empty(); p = p.parent_path()) {
    if (p.filename() == "python_env") return p.parent_path();
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

void read_json(json::Reader& r, TarvikToolsConfig& config) {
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
    auto fail = [&](const std::string& why) { return Error(fmt::format("Entry {}: {}", id, why)); };
    if (!is_displayable_name(entry.tarvik_version)) {
      throw fail(fmt::format("Invalid version name: {}", debug_quote(entry.tarvik_version)));
    }
    if (auto refusal = path_refusal("tarvikLocation", entry.tarvik_location)) throw fail(*refusal);
    if (has_dot_dot_component(fs::path(entry.tarvik_location))) {
      // The kernel takes "link/.." to the folder above the link's target.
      throw fail(fmt::format("the framework folder {} has a '..' component", debug_quote(entry.tarvik_location)));
    }
    auto env_path = entry.env_vars.find("TARVIK_PYTHON_ENV_PATH");
    if (env_path == entry.env_vars.end()) throw fail("envVars holds no TARVIK_PYTHON_ENV_PATH");
    if (auto refusal = path_refusal("TARVIK_PYTHON_ENV_PATH", env_path->second)) throw fail(*refusal);
    std::optional<fs::path> tools = tools_folder_of(env_path->second);
    if (!tools) {
      throw fail(
          fmt::format("the Python environment path {} has no folder named python_env", debug_quote(env_path->second)));
    }
    auto path_var = entry.env_vars.find("PATH");
    if (path_var == entry.env_vars.end()) throw fail("envVars holds no PATH");
    if (auto refusal = path_refusal("PATH", path_var->second)) throw fail(*refusal);
    // Every other value is written into the scripts too, which print it
    // when they are sourced.
    for (const auto& [name, value] : entry.env_vars) {
      if (name == "TARVIK_PYTHON_ENV_PATH" || name == "PATH") continue;
      if (auto refusal = path_refusal(shown_text(name), value)) throw fail(*refusal);
    }
    VersionPaths paths;
    try {
      paths = get_version_paths(settings, entry.tarvik_version);
    } catch (const Error& e) {
      throw fail(e.what());
    }
    planned.push_back({&entry, id, *tools, env_path->second, path_var->second, std::move(paths)});
  }

  // Each entry is decided, its scripts written and its record added under
  // the registry's lock, against the registry as it is then: what others
  // recorded meanwhile (an earlier entry's component sync included) is
  // seen before anything of the entry is written. An entry whose id is
  // recorded already (or comes earlier in the file), or that would take the
  // framework folder or an activation script of a recorded installation (or
  // of an earlier entry), is not recorded: it writes nothing, and the record
  // there stays as it is. No record already there is ever replaced, so the
  // selection keeps naming the record it named. The steps after the scripts
  // (udev rules, component sync) run once the lock is free again.
  auto read_current = [&] {
    TarvikConfig current;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(registry, ec))) {
      current = TarvikConfig::from_file(registry);
    } else {
      current.git_path = config.git_path;
      current.rux_path = config.rux_path;
    }
    return current;
  };
  std::vector<TarvikInstallation> decided;  ///< this import's entries taken so far
  std::vector<std::string> failures;
  for (const auto& plan : planned) {
    const TarvikToolsConfig& entry = *plan.entry;
    // The imported environment's own interpreter, when it has one.
    fs::path python = plan.paths.python_executable;
    std::error_code ec;
    if (fs::exists(fs::path(plan.env_path) / "bin" / "python", ec)) python = fs::path(plan.env_path) / "bin" / "python";
    const TarvikInstallation record{text_of(plan.paths.activation_script),
                                    plan.id,
                                    text_of(plan.tools),
                                    entry.tarvik_version,
                                    entry.tarvik_location,
                                    text_of(python)};
    const std::string script_folder = plan.paths.activation_script_folder.value_or(std::string());
    bool recorded = false;
    try {
      RegistryLock lock(registry);
      TarvikConfig current = read_current();
      auto has_id = [&](const std::vector<TarvikInstallation>& records) {
        return std::any_of(records.begin(), records.end(),
                           [&](const TarvikInstallation& r) { return r.id == record.id; });
      };
      if (has_id(current.tarvik_installed) || has_id(decided)) {
        log::warn(kToolSetImportLog, "Record {} not added: id already present", plan.id);
        continue;
      }
      std::optional<std::string> why = taken_from(record, current.tarvik_installed);
      if (!why) why = taken_from(record, decided);
      if (why) {
        log::warn(kToolSetImportLog, "{}", *why);
        continue;
      }
      decided.push_back(record);

      EnvPairs pairs;
      for (const auto& [name, value] : entry.env_vars) {
        if (name != "PATH" && name != "VESK_TARVIK_VERSION") pairs.emplace_back(name, value);
      }
      const ScriptsBefore before = note_scripts(record);
      PostInstallResult done =
          write_activation_scripts(script_folder, entry.tarvik_location, entry.tarvik_version, text_of(plan.tools),
                                   {plan.path_var}, plan.env_path, std::move(pairs), text_of(python));
      if (done.script_failure) {
        // A record without its activation script would be a broken
        // installation; half of its scripts would be one too. The scripts
        // are as they were before the lock is let go, so the steps after
        // them, which run in the POSIX script's environment, do not run.
        put_scripts_back(before);
        failures.push_back(fmt::format("Entry {}: {}", plan.id, *done.script_failure));
      } else {
        current.tarvik_installed.push_back(record);
        try {
          current.to_file(registry, true, false);
        } catch (const Error&) {
          put_scripts_back(before);
          throw;
        }
        recorded = true;
      }
    } catch (const Error& e) {
      throw Error(fmt::format("Failed to update config file: {}", e.what()));
    }
    if (recorded) finish_post_install(script_folder, entry.tarvik_location, entry.tarvik_version, text_of(plan.tools));
  }

  // The registry is written back once the entries are done (created when
  // it went missing), as it is then.
  try {
    RegistryLock lock(registry);
    TarvikConfig current = read_current();
    current.to_file(registry, true, false);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to update config file: {}", e.what()));
  }
  log::debug(kToolSetImportLog, "Updated config file with new tool set");
  if (!failures.empty()) throw Error(join(failures, "; "));
}

}  // namespace rux
