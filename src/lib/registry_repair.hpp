#pragma once
// Keeping an installation's place in the default registry across a repair.
// Preparing a repair drops the records of the repaired folder from the
// registry (version_manager::prepare_settings_for_fix_tarvik_installation);
// a snapshot taken before lets a front end put them back when the repair
// fails, or give the new record the old one's place and id when it worked.
// Log target "rux::version_manager".

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "lib/tarvik_config.hpp"

namespace rux::version_manager {

/// An activation script as it was before a repair: a file's bytes and
/// permission bits, or a symbolic link's target.
struct KeptScript {
  std::string path;
  std::string contents;
  mode_t mode = 0644;
  std::optional<std::string> link_target;
};

/// The default registry before a repair: its records in order, its
/// selection, and the activation scripts the repair's preparation removes
/// (version_manager::activation_script_paths of each record, those that are
/// there).
struct RegistrySnapshot {
  std::vector<TarvikInstallation> records;
  std::string selected;
  std::vector<KeptScript> scripts;
};

/// The default registry and the records' activation scripts as they are now;
/// empty when the registry cannot be read (a script that cannot be read, or
/// is larger than 1 MiB, is left out).
RegistrySnapshot snapshot_registry();

/// After a repair of the folder `path`, puts the installation back where it
/// was in the default registry: a successful repair's new record (`repaired`)
/// takes the place and the id of the record it replaces; a failed repair puts
/// the dropped records back (unless one of that path was recorded again
/// meanwhile). The selection comes back when its record is there again. A failed repair
/// also puts the dropped records' activation scripts back as they were (a
/// file with its bytes and mode, a link as a link), so the registry and the
/// disk are as before the repair.
/// Never throws: a registry that cannot be read, locked or written, or a
/// script that cannot be written, is only logged as a warning.
void keep_registry_place(const RegistrySnapshot& before, const std::string& path, bool repaired);

}  // namespace rux::version_manager
