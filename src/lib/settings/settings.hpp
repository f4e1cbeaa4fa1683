#pragma once
// The settings record: the one configuration from which every installation
// is planned. Built from the defaults, a TOML settings file and command-line
// overrides (Settings::create), loaded from and saved to the settings file.
// The folders of one version are in version_paths.hpp, the registry records
// an installation writes in registry_records.hpp.
// A record is a plain value: each thread works on its own copy.

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.hpp"

namespace rux {

/// A failure to build, load or save settings; what() is the message text.
class ConfigError : public Error {
 public:
  using Error::Error;
};

/// No home folder is known, or its path is not valid UTF-8: no default
/// settings can be built. Start-up catches it and ends the process.
class HomeFolderError : public ConfigError {
 public:
  using ConfigError::ConfigError;
};

/// A value of a command-line override: a text, a boolean or a list of values.
struct ConfigValue;
using ConfigList = std::vector<ConfigValue>;
struct ConfigValue {
  std::variant<std::string, bool, ConfigList> value;
};

/// One override: a settings key and its value, absent when the option was not
/// given.
struct OverridePair {
  std::string key;
  std::optional<ConfigValue> value;
};

/// The text form of a value: a text itself, "true"/"false", and for a list
/// each element's text form followed by ", ", the whole in double quotes with
/// debug escapes (never empty).
std::string text_form(const ConfigValue& value);

struct Settings {
  using Path = std::filesystem::path;
  using Text = std::string;
  using List = std::vector<std::string>;
  using Map = std::map<std::string, std::vector<std::string>>;

  std::optional<Path> path;
  std::optional<Path> tarvik_path;
  std::optional<Text> vesk_tarvik_json_path;
  std::optional<Text> tool_download_folder_name;
  std::optional<Text> tool_install_folder_name;
  std::optional<List> target;
  std::optional<List> tarvik_versions;
  std::optional<Text> tools_json_file;
  std::optional<Path> config_file;
  std::optional<Path> config_file_save_path;
  std::optional<bool> non_interactive;
  std::optional<bool> wizard_all_questions;
  std::optional<Text> mirror;
  std::optional<Text> tarvik_mirror;
  std::optional<Text> pypi_mirror;
  std::optional<bool> recurse_submodules;
  std::optional<bool> install_all_prerequisites;
  std::optional<List> tarvik_features;
  std::optional<Map> tarvik_features_per_version;
  std::optional<List> tarvik_tools;
  std::optional<Map> tarvik_tools_per_version;
  std::optional<Text> repo_stub;
  std::optional<bool> skip_prerequisites_check;
  std::optional<Text> version_name;
  std::optional<bool> cleanup;
  std::optional<Text> python_env_folder_name;
  std::optional<Path> use_local_archive;
  std::optional<Text> activation_script_path_override;
  std::optional<Text> python_version_override;
  std::optional<bool> create_bat_activation_script;

  static constexpr std::size_t field_count = 30;

  /// The built-in defaults, computed afresh from the home folder at each call.
  /// Throws HomeFolderError when no home folder is known or it is not UTF-8.
  static Settings defaults();

  /// The settings of a command-line run: the defaults, then the settings file
  /// at `config_path` (used unchanged; a missing file only logs a warning),
  /// then the counted override pairs. Throws ConfigError when an override key
  /// is not a valid key path, or when an existing settings file cannot be
  /// read or parsed (with the load's error text).
  static Settings create(std::optional<std::filesystem::path> config_path, std::vector<OverridePair> overrides);

  /// The largest settings file read: 16 MiB.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{16} << 20;

  /// Reads the TOML settings file at `path` over this record: every field
  /// with a built-in default takes the file's value or its default, the other
  /// ten fields take the file's value or stay. Only a regular file of at most
  /// kMaxFileBytes is read ("Not a regular file", "File is larger than {}
  /// bytes"). All or nothing: on failure throws ConfigError (the system's or
  /// the TOML reader's text) and leaves the record unchanged.
  void load(const std::string& path);

  /// Writes the record as TOML to `config_file_save_path` (default
  /// "rux_config.toml"; a folder gets "rux_config.toml" inside), creating
  /// missing parent folders. The file is replaced whole through a temporary
  /// file in the same folder. A link there is written through only when it
  /// leads to a settings file (check_save_target); otherwise nothing is
  /// written. Returns the path of the file written. Throws ConfigError.
  std::filesystem::path save() const;

  /// Checks, before a run does any work, that save() will not write through
  /// a link to a file that is not a settings file: throws ConfigError
  /// "{file} is a link to {target}, which is not a settings file ({reason}):
  /// it is left as it is" (check_linked_file) when the file save() writes is
  /// a link that leads nowhere or to a file that does not parse as settings.
  void check_save_target() const;

  /// The TOML text save() writes. Throws ConfigError("path contains invalid
  /// UTF-8 characters").
  std::string to_toml() const;

  /// The compact JSON object with the 30 keys in field order, null for absent
  /// fields. Throws ConfigError("path contains invalid UTF-8 characters").
  std::string to_json() const;

  /// A read-only view of one field.
  using FieldView = std::variant<const std::optional<Path>*, const std::optional<Text>*,
                                 const std::optional<List>*, const std::optional<bool>*,
                                 const std::optional<Map>*>;
  struct Field {
    std::string_view name;
    FieldView value;
  };
  /// The 30 fields in order; the views live no longer than the record.
  std::array<Field, field_count> iter() const;

  /// Whether the field of that name (exact, case-sensitive) equals its
  /// built-in default; false for an unknown name and for the per-version maps.
  bool is_default(std::string_view name) const;

  /// The per-version entry of tarvik_features_per_version when present (also
  /// an empty list), else tarvik_features.
  std::optional<List> get_features_for_version_if_set(const std::string& version) const;
  /// The same with tarvik_tools_per_version and tarvik_tools.
  std::optional<List> get_tools_for_version_if_set(const std::string& version) const;
  /// get_features_for_version_if_set, or an empty list.
  List get_features_for_version(const std::string& version) const;

  bool operator==(const Settings&) const = default;
};

/// The debug form: Settings { path: Some("/home/u/.ombrix"), tarvik_path: None, ... }.
/// Exact values; log lines use log_form.
std::string debug_form(const Settings& settings);
/// The debug form with the passwords of URL user-info replaced by "***": the
/// form every log line that shows settings uses.
std::string log_form(const Settings& settings);

}  // namespace rux

/// Formats a record as its log form (passwords in URLs redacted).
template <>
struct fmt::formatter<rux::Settings> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const rux::Settings& settings, FormatContext& ctx) const {
    std::string text = rux::log_form(settings);
    return fmt::formatter<std::string_view>::format(std::string_view(text), ctx);
  }
};
