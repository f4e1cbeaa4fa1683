#pragma once
// The import of a tool-set file: installations that another installer made
// (framework folder, version, identifier and environment variables) are
// adopted by running the post-install steps of each one and adding one
// record per installation to the registry at its default place. Log target
// "rux::utils".

#include <cstdint>
#include <map>
#include <string>

#include "lib/json_reader.hpp"

namespace rux {

/// One installation of a tool-set file. JSON keys: "id", "tarvikLocation",
/// "tarvikVersion", "active", "systemGitExecutablePath",
/// "systemPythonExecutablePath", "envVars" (all required; an array of the
/// seven values in this order is accepted too).
struct TarvikToolsConfig {
  std::int64_t id = 0;
  std::string tarvik_location;
  std::string tarvik_version;
  bool active = false;
  std::string system_git_executable_path;
  std::string system_python_executable_path;
  std::map<std::string, std::string> env_vars;
};

void read_json(json::Reader& r, TarvikToolsConfig& config);

/// Imports the tool-set file (a JSON array of TarvikToolsConfig) into the
/// registry at its default place, creating the registry when it cannot be
/// read. Every entry is checked first: a version name must be displayable
/// (no control characters), and "tarvikLocation" and every value of
/// "envVars" hold no control characters ("Invalid path in {}: {}", named by
/// the key or the variable), the first no
/// ".." component either. An entry whose id the registry read holds, or an
/// earlier entry has, is skipped with the warning "Record {} not added: id
/// already present"; one that would take the framework folder or an
/// activation script (version_manager::activation_script_paths, compared as
/// normalised text or as the same file) of a recorded installation or an
/// earlier entry is skipped with the warning "import.not_added_framework_folder"
/// or "import.not_added_activation_script" of the catalogue. A skipped entry
/// writes nothing and the record there stays. For each other entry, in file
/// order: the tools folder is the parent of the nearest "python_env" folder
/// of its TARVIK_PYTHON_ENV_PATH; the post-install steps write the
/// activation scripts into the default script folder with the entry's
/// variables (all but PATH, whose whole value is the one export path, and
/// VESK_TARVIK_VERSION); one record is added, whose "python" is the
/// environment's "bin/python" when that exists. The records are appended to
/// the registry as it is then, read again under its RegistryLock, leaving
/// out (with the same warnings) those whose id, framework folder or scripts
/// it holds by then; no record there is replaced, so the selection keeps its
/// record. Nothing of the import is written when an entry cannot be used. An
/// entry whose activation scripts could not both be written is not recorded
/// and the one that was written is removed; the others are recorded, and the
/// import then throws "Entry {}: Failed to create activation shell script {}"
/// (joined by "; " for several). Throws rux::Error: "Failed to read config
/// file {}: {}", "Failed to parse config file: {}", "Failed to read the
/// registry {}: {}", "Entry {}: {}", "Failed to update config file: {}".
void parse_tool_set_config(const std::string& path);

}  // namespace rux
