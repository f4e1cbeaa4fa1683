/*
 * Visits a settings record field by field, handing the callback each field's name and a reference
 * to the field itself. The fields differ in type, so callers pass a generic lambda or overloads,
 * and they pair two records by running one visit inside another and comparing names. Loading,
 * saving, overrides, JSON and the debug form all run through this list, so a field missing here
 * would be skipped by each of them.
 */
#pragma once
// Internal to the settings files: the 30 fields of Settings with their names,
// in record order, for code that treats every field alike.

#include <string_view>

#include "lib/settings/settings.hpp"

namespace rux::settings_fields {

/// Calls f(name, field) for each field in record order; works for const and
/// mutable records.
template <typename S, typename F>
void for_each(S& s, F&& f) {
  // The string is at once the TOML key, the JSON key and the override key, so changing it changes
  // what existing settings files mean.
  f(std::string_view("path"), s.path);
  f(std::string_view("tarvik_path"), s.tarvik_path);
  f(std::string_view("vesk_tarvik_json_path"), s.vesk_tarvik_json_path);
  f(std::string_view("tool_download_folder_name"), s.tool_download_folder_name);
  f(std::string_view("tool_install_folder_name"), s.tool_install_folder_name);
  f(std::string_view("target"), s.target);
  f(std::string_view("tarvik_versions"), s.tarvik_versions);
  f(std::string_view("tools_json_file"), s.tools_json_file);
  f(std::string_view("config_file"), s.config_file);
  f(std::string_view("config_file_save_path"), s.config_file_save_path);
  f(std::string_view("non_interactive"), s.non_interactive);
  f(std::string_view("wizard_all_questions"), s.wizard_all_questions);
  f(std::string_view("mirror"), s.mirror);
  f(std::string_view("tarvik_mirror"), s.tarvik_mirror);
  f(std::string_view("pypi_mirror"), s.pypi_mirror);
  f(std::string_view("recurse_submodules"), s.recurse_submodules);
  f(std::string_view("install_all_prerequisites"), s.install_all_prerequisites);
  f(std::string_view("tarvik_features"), s.tarvik_features);
  f(std::string_view("tarvik_features_per_version"), s.tarvik_features_per_version);
  f(std::string_view("tarvik_tools"), s.tarvik_tools);
  f(std::string_view("tarvik_tools_per_version"), s.tarvik_tools_per_version);
  f(std::string_view("repo_stub"), s.repo_stub);
  f(std::string_view("skip_prerequisites_check"), s.skip_prerequisites_check);
  f(std::string_view("version_name"), s.version_name);
  f(std::string_view("cleanup"), s.cleanup);
  f(std::string_view("python_env_folder_name"), s.python_env_folder_name);
  f(std::string_view("use_local_archive"), s.use_local_archive);
  f(std::string_view("activation_script_path_override"), s.activation_script_path_override);
  f(std::string_view("python_version_override"), s.python_version_override);
  // Settings::iter stores one entry per call in an array of field_count elements without a bounds
  // check, so adding a field means adding a line here and raising field_count with it.
  f(std::string_view("create_bat_activation_script"), s.create_bat_activation_script);
}

}  // namespace rux::settings_fields
