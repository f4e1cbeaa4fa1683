#pragma once
// The rux command line: global options, the fourteen subcommands, the
// installation options shared by install, wizard and gui, and their
// conversion into setting overrides. The definition is a table for the
// argument layer (arg_parser.hpp), which also renders help and completions.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/arg_parser.hpp"
#include "lib/settings/settings.hpp"

namespace rux::cli {

/// The shells a completion script can be written for, in their listed order.
enum class Shell { Bash, Elvish, Fish, PowerShell, Zsh };

/// "bash", "elvish", "fish", "powershell", "zsh".
std::string_view shell_name(Shell shell);

/// The installation options of install, wizard and gui. Every field is unset
/// unless its option was given, except verbose (0 when -v is absent).
struct InstallArgs {
  std::optional<std::string> path;  ///< absolute and normalised while parsing
  std::optional<std::string> vesk_tarvik_json_path;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> target;           ///< comma-separated, as typed
  std::optional<std::string> tarvik_versions;  ///< comma-separated, as typed
  std::optional<std::string> tool_download_folder_name;
  std::optional<std::string> tool_install_folder_name;
  std::optional<std::string> tools_json_file;
  std::optional<bool> non_interactive;
  std::optional<std::string> mirror;
  std::optional<std::string> tarvik_mirror;
  std::optional<std::string> pypi_mirror;
  std::uint8_t verbose = 0;              ///< equals Cli::verbose after parsing
  std::optional<std::string> locale;     ///< stored only; steers nothing
  std::optional<std::string> log_file;   ///< stored only; steers nothing
  std::optional<bool> recurse_submodules;
  std::optional<bool> install_all_prerequisites;
  std::optional<std::string> config_file_save_path;
  std::optional<std::string> tarvik_features;  ///< comma-separated, as typed
  std::optional<std::string> tarvik_tools;     ///< comma-separated, as typed
  std::optional<std::string> repo_stub;
  std::optional<bool> skip_prerequisites_check;
  std::optional<std::string> version_name;
  std::optional<bool> cleanup;
  std::optional<std::string> python_env_folder_name;
  std::optional<std::filesystem::path> use_local_archive;
  std::optional<std::string> activation_script_path_override;
  std::optional<std::string> python_version_override;  ///< "python" and digits
  std::optional<bool> create_bat_activation_script;

  /// A complete, independent copy.
  InstallArgs clone() const { return *this; }

  /// The 26 setting overrides, in their fixed order (non_interactive comes
  /// right after config; verbose, locale and log_file have none). The list
  /// options (target, tarvik_versions, tarvik_features, tarvik_tools) become
  /// lists split at every comma, pieces untrimmed and empty pieces kept; an
  /// empty text stays the text "". Consumes the record.
  std::vector<OverridePair> into_iter() &&;

  bool operator==(const InstallArgs&) const = default;
};

/// The parsed subcommand: one variant per subcommand, in the order of the help.
struct Commands {
  struct Install { InstallArgs args; bool operator==(const Install&) const = default; };
  struct List { bool operator==(const List&) const = default; };
  struct Select { std::optional<std::string> version; bool operator==(const Select&) const = default; };
  struct Discover { bool operator==(const Discover&) const = default; };
  struct Remove { std::optional<std::string> version; bool operator==(const Remove&) const = default; };
  struct Rename {
    std::optional<std::string> version;
    std::optional<std::string> new_name;
    bool operator==(const Rename&) const = default;
  };
  struct Run {
    std::string command;
    std::optional<std::string> tarvik;
    bool operator==(const Run&) const = default;
  };
  struct Import { std::optional<std::string> path; bool operator==(const Import&) const = default; };
  struct Purge { bool operator==(const Purge&) const = default; };
  struct Wizard { InstallArgs args; bool operator==(const Wizard&) const = default; };
  struct Gui { InstallArgs args; bool operator==(const Gui&) const = default; };
  struct Fix {
    std::optional<std::string> path;
    std::optional<bool> skip_prerequisites_check;
    bool operator==(const Fix&) const = default;
  };
  struct InstallDrivers { bool operator==(const InstallDrivers&) const = default; };
  struct Completions { Shell shell; bool operator==(const Completions&) const = default; };

  using Variant = std::variant<Install, List, Select, Discover, Remove, Rename, Run, Import, Purge, Wizard, Gui,
                               Fix, InstallDrivers, Completions>;
  Variant value;

  /// The subcommand name: "install", ..., "install-drivers", "completions".
  std::string_view name() const;

  bool operator==(const Commands&) const = default;
};

/// The parsed command line.
struct Cli {
  std::optional<Commands> command;  ///< absent: no subcommand given
  std::optional<std::string> locale;
  std::uint8_t verbose = 0;  ///< count of -v, wherever given (see definition())
  std::optional<std::string> log_file;
  bool do_not_track = false;

  /// A fresh definition of the whole command line (name "rux", its version,
  /// the global options and the fourteen subcommands).
  static args::Command definition();

  /// Parses the process arguments. Help and version are printed to standard
  /// output with exit status 0; a usage error goes to standard error with
  /// exit status 2. Both streams are flushed before the process ends.
  static Cli parse(int argc, char** argv);

  /// The same parse without ending the process: the record, or what parse
  /// would print and the exit status. argv[0] is the program path.
  static std::variant<Cli, args::Exit> try_parse(const std::vector<std::string>& argv);

  bool operator==(const Cli&) const = default;
};

/// The debug text of a parsed subcommand, as the usage events carry it:
/// "List", "Completions { shell: Zsh }", "Select { version: Some(\"v5\") }",
/// "Gui(InstallArgs { path: None, ..., verbose: 0, ... })" with all 29
/// fields. The password of any URL in it is replaced by "***", so a mirror
/// address with credentials does not leave the machine.
std::string debug_form(const Commands& command);
std::string debug_form(const InstallArgs& args);

/// The completion script of the whole command line for the program "rux".
std::string completion_script(Shell shell);

/// The value check of --path: the absolute, normalised path text. Throws
/// rux::IoError when the working folder is needed and cannot be read.
std::string parse_install_path(const std::string& value);

/// The value check of --python-version-override: "python" followed by one or
/// more numeric characters (any script), returned unchanged. Throws
/// rux::Error "Invalid Python version format: '{}'. Expected format is like
/// 'python313'." otherwise.
std::string parse_python_version(const std::string& value);

}  // namespace rux::cli
