#pragma once
// The registry records of an installation run, written into the registry
// file the settings name.

#include <filesystem>

#include "lib/settings/settings.hpp"

namespace rux {

/// The registry file: the settings' `vesk_tarvik_json_path` (empty when
/// absent) joined with "rux_tarvik.json".
std::filesystem::path registry_file_path(const Settings& settings);

/// Writes one registry record per configured version (with a new id each,
/// the first one selected) into registry_file_path, merged with the records
/// already there. Throws "Failed to get git path: {}", the version paths'
/// ConfigError or the registry's writing error.
void save_vesk_ide_json(const Settings& settings);

/// save_vesk_ide_json when nothing exists at registry_file_path; else an
/// information line and nothing written.
void initialize_vesk_ide_json(const Settings& settings);

}  // namespace rux
