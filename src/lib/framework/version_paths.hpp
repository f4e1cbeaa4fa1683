#pragma once
// The folders and files of one framework version, from the settings record.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "lib/settings/settings.hpp"

namespace rux {

/// The folders and files of one framework version.
struct VersionPaths {
  std::filesystem::path tarvik_folder;
  std::filesystem::path version_folder;
  std::filesystem::path tool_download_folder;
  std::filesystem::path tool_install_folder;
  std::filesystem::path python_venv_folder;
  std::filesystem::path python_executable;
  std::filesystem::path activation_script;
  std::optional<std::string> activation_script_folder;
  std::string actual_version;
  bool using_existing_tarvik = false;
};

/// Whether a version name can name one folder and be part of a file name:
/// one plain path component (not empty, ".", ".." or holding "/"), valid
/// UTF-8 without control characters.
bool is_plain_version_name(std::string_view name);

/// The folders of `version` under the settings' base path. When the base path
/// is itself a framework checkout it is used as it is, named by
/// `version_name`, else by its commit, else by `version`. Throws ConfigError
/// when the base path or a tool folder name is not set, or "Invalid version
/// name: {}" (quoted with escapes) when the name is not a plain version name.
VersionPaths get_version_paths(const Settings& settings, const std::string& version);

}  // namespace rux
