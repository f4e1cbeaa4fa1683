#pragma once
// The registry records of an installation run, written into the registry
// file the settings name.

#include <filesystem>

#include "lib/registry/tarvik_config.hpp"
#include "lib/settings/settings.hpp"

namespace rux {

/// The registry file: the settings' `vesk_tarvik_json_path` (empty when
/// absent) joined with "rux_tarvik.json".
std::filesystem::path registry_file_path(const Settings& settings);

/// Writes one registry record per configured version (with a new id each,
/// the first one selected) into registry_file_path, merged with the records
/// already there. Writes nothing when a version's framework folder is not
/// there any more (removed while it was installed): throws
/// "install.record_folder_gone" naming it. Throws "Failed to get git path:
/// {}", the version paths' ConfigError or the registry's writing error.
void save_vesk_ide_json(const Settings& settings);

/// The records save_vesk_ide_json writes, made now and written later by
/// `write` without running a program (the git program is looked for here,
/// without log lines), as an interruption's action does. Throws as
/// save_vesk_ide_json does before it writes.
class PreparedRecords {
 public:
  explicit PreparedRecords(const Settings& settings);
  /// Writes them as save_vesk_ide_json does. Throws "install.record_folder_gone"
  /// as it does, or the registry's writing error.
  void write() const;

 private:
  std::filesystem::path file_;
  TarvikConfig config_;
};

/// save_vesk_ide_json when nothing exists at registry_file_path; else an
/// information line and nothing written.
void initialize_vesk_ide_json(const Settings& settings);

}  // namespace rux
