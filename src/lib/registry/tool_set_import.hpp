#pragma once
// The import of a tool-set file: installations that another installer made
// (framework folder, version, identifier and environment variables) are
// adopted by running the post-install steps of each one and adding one
// record per installation to the registry at its default place. Log target
// "rux::utils".

#include <cstdint>
#include <map>
#include <string>

#include "lib/base/json_reader.hpp"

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
/// ".." component either; nothing of the import is written when an entry
/// cannot be used. Then, for each entry in file order, under the registry's
/// RegistryLock and against the registry as it is then (so that a record
/// another program added meanwhile, an earlier entry's component sync
/// included, is seen before anything of the entry is written): an entry
/// whose id the registry holds, or an earlier entry has, is skipped with the
/// warning "Record {} not added: id already present"; one that would take
/// the framework folder or an activation script
/// (version_manager::activation_script_paths, compared as normalised text or
/// as the same file) of a recorded installation or an earlier entry is
/// skipped with the warning "import.not_added_framework_folder" or
/// "import.not_added_activation_script" of the catalogue. A skipped entry
/// writes nothing and the record there stays. Any other entry gets its
/// activation scripts in the default script folder, with the entry's
/// variables (all but PATH, whose whole value is the one export path, and
/// VESK_TARVIK_VERSION), and its record appended to the registry; the tools
/// folder is the parent of the nearest "python_env" folder of its
/// TARVIK_PYTHON_ENV_PATH and the record's "python" the environment's
/// "bin/python" when that exists. The udev rules and the component sync
/// follow once the lock is free. No record there is replaced, so the
/// selection keeps its record. An entry whose activation scripts could not
/// both be written is not recorded and runs no further step: a script it
/// made goes, one that was there before is put back as it was. The others
/// are recorded, and the import then throws "Entry {}: Failed to create
/// activation shell script {}"
/// (joined by "; " for several). The registry is written back at the end as
/// it is then (created when it went missing); when a write fails, the records
/// of the entries before stay. Throws rux::Error: "Failed to read config
/// file {}: {}", "Failed to parse config file: {}", "Failed to read the
/// registry {}: {}", "Entry {}: {}", "Failed to update config file: {}".
void parse_tool_set_config(const std::string& path);

}  // namespace rux
