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
/// read. Every entry is checked first (a version name must be displayable:
/// no control characters). An entry whose id the registry read holds, or an
/// earlier entry has, is skipped with the warning "Record {} not added: id
/// already present": it writes nothing and the record there stays. For each
/// other entry, in file order: the tools folder is the parent of the
/// nearest "python_env" folder of its TARVIK_PYTHON_ENV_PATH; the post-install
/// steps write the activation scripts into the default script folder with the
/// entry's variables (all but PATH, whose whole value is the one export path,
/// and VESK_TARVIK_VERSION); one record is added, whose "python" is the
/// environment's "bin/python" when that exists. The records are merged into
/// the registry under its lock (TarvikConfig::to_file): one whose id is
/// already there is left out with a warning. Nothing of the import is
/// written when an entry cannot be used. An entry whose activation scripts
/// could not be written is not recorded; the others are, and the import then
/// throws "Entry {}: Failed to create activation shell script {}" (joined by
/// "; " for several). Throws rux::Error: "Failed to read
/// config file {}: {}", "Failed to parse config file: {}", "Failed to read the
/// registry {}: {}", "Entry {}: {}", "Failed to update config file: {}".
void parse_tool_set_config(const std::string& path);

}  // namespace rux
