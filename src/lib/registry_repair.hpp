#pragma once
// Keeping an installation's place in the default registry across a repair.
// Preparing a repair drops the records of the repaired folder from the
// registry (version_manager::prepare_settings_for_fix_tarvik_installation);
// a snapshot taken before lets a front end put them back when the repair
// fails, or give the new record the old one's place and id when it worked.
// Log target "rux::version_manager".

#include <string>
#include <vector>

#include "lib/tarvik_config.hpp"

namespace rux::version_manager {

/// The default registry before a repair: its records in order and its selection.
struct RegistrySnapshot {
  std::vector<TarvikInstallation> records;
  std::string selected;
};

/// The default registry as it is now; empty when it cannot be read.
RegistrySnapshot snapshot_registry();

/// After a repair of the folder `path`, puts the installation back where it
/// was in the default registry: a successful repair's new record (`repaired`)
/// takes the place and the id of the record it replaces; a failed repair puts
/// the dropped records back (unless one of that path was recorded again
/// meanwhile). The selection comes back when its record is there again.
/// Never throws: a registry that cannot be read, locked or written is only
/// logged as a warning.
void keep_registry_place(const RegistrySnapshot& before, const std::string& path, bool repaired);

}  // namespace rux::version_manager
