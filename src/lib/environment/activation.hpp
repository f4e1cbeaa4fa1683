#pragma once
// The environment of one installed framework version and the two activation
// scripts that bring it into a shell: "activate_tarvik_{version}.sh" for
// POSIX shells (sh, dash, bash, ksh, zsh) and "activate_tarvik_{version}.fish"
// for fish. Sourcing one exports the installation's variables, puts its tool
// folders in front of PATH, activates its Python environment, defines the
// framework's short commands (tarvik.py, vesktool.py, ...) and, when the rux
// program is found, marks this version as the selected one.
//
// Every value written into a script is quoted for its place: inside double
// quotes of the POSIX script \ " $ and ` are escaped, inside fish double
// quotes \ " $; the environment pairs sit in a quoted here-document (POSIX)
// or in double-quoted list elements (fish). Sourcing a script therefore sets
// exactly the texts given and runs none of them. Texts that no quoting can
// carry are refused before anything is written: a variable name that is not
// a shell name, and any value or path holding a line feed, a carriage return
// or NUL.
//
// Failures throw rux::Error with the text the caller logs. Log target
// "rux::activation".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/system/command_executor.hpp"

namespace rux {

/// The five environment pairs of an installation, in this order:
/// TARVIK_TOOLS_PATH (the tools folder), TARVIK_COMPONENT_LOCAL_STORAGE_URL
/// ("file://" and the tools folder, unconverted), TARVIK_PATH (the framework
/// folder), VESK_ROM_ELF_DIR (the subfolder of tools/"vesk-rom-elfs" whose
/// name sorts last byte-wise, or that folder itself with the warning "No ELF
/// ROM directories found in {}") and OPENOCD_SCRIPTS (the first folder named
/// "scripts" below tools/"openocd-vesk32", or "" with a warning). Throws
/// rux::Error when an existing ROM folder cannot be listed or a chosen path
/// is not UTF-8.
EnvPairs setup_environment_variables(const std::filesystem::path& tools_folder,
                                     const std::filesystem::path& framework_folder);

/// The inputs of both script templates.
struct ProfileParams {
  std::vector<std::string> export_paths;              ///< folders put in front of PATH, in order
  EnvPairs env_pairs;                                 ///< exported in list order
  std::string tarvik_path;                            ///< the framework folder
  std::string tarvik_tools_path;                      ///< the tools folder
  std::string tarvik_version;                         ///< the version name of the script names
  std::string python_bin_path;                        ///< the interpreter inside the environment
  std::optional<std::string> tarvik_python_env_path;  ///< the environment folder
};

/// The shell a script is written for.
enum class ScriptShell { Posix, Fish };

/// (variable name, value) pairs substituted into a template.
using TemplateVariables = std::vector<std::pair<std::string, std::string>>;

/// The twelve template variables, in this order: env_var_pairs,
/// fish_env_var_pairs, tarvik_path, tarvik_path_escaped, tarvik_tools_path,
/// tarvik_tools_path_escaped, tarvik_version, addition_to_path (the export
/// paths joined by ":"), current_system_path (PATH of this process now),
/// python_bin_path, tarvik_python_env_path (tools folder + "/python" when no
/// environment folder is given), tarvik_python_env_path_escaped. The plain
/// tarvik_path, tarvik_tools_path and tarvik_python_env_path are the texts
/// themselves; every other value is quoted for the place the `shell`'s
/// template gives it (see the file comment). Throws rux::Error for a bad
/// variable name or a text holding a line break or NUL.
TemplateVariables build_unix_shell_variables(const ProfileParams& params, ScriptShell shell);

/// The template with every "{{name}}" of a variable replaced by its value, in
/// one pass from left to right: text that a value brings in is never
/// replaced again, and a placeholder without a variable stays as it is.
std::string render_template(std::string_view text, const TemplateVariables& variables);

/// The template of the script for `shell`.
std::string_view activation_template(ScriptShell shell);

/// Whether `text` is an activation script rux wrote from one of the two
/// templates (also one an earlier run wrote): its first line and the lines
/// that find and call the rux program are the template's, each a whole line.
/// A file of the user's that merely carries a script's name holds none of
/// them.
bool is_rux_activation_script(std::string_view text);

/// Writes "activate_tarvik_{version}.sh" into the script folder (created
/// when nothing is there), replacing a script of that name, mode 0o755.
/// Throws rux::Error: the file system's text, the quoting refusals above, or
/// "Invalid version name for an activation script: {}" for a name that is
/// not a single file-name part.
void create_activation_shell_script(const std::string& script_folder, const std::string& tarvik_path,
                                    const std::string& tools_path, const std::optional<std::string>& python_env_path,
                                    const std::string& version, std::vector<std::string> export_paths,
                                    EnvPairs env_pairs, const std::string& python_bin_path);

/// The same for "activate_tarvik_{version}.fish" from the fish template.
void create_fish_script(const std::string& script_folder, const std::string& tarvik_path, const std::string& tools_path,
                        const std::optional<std::string>& python_env_path, const std::string& version,
                        std::vector<std::string> export_paths, EnvPairs env_pairs, const std::string& python_bin_path);

/// Why no activation script may be written at `path`: a regular file is
/// there that is no script rux wrote (is_rux_activation_script), kept as it
/// is: "Cannot write the activation script {path}: a file of that name is
/// there that is no activation script rux wrote, and it is kept as it is;
/// move it away and run again". None when nothing is there, a script rux
/// wrote is, or a link is (replaced as a link); what a script cannot
/// replace otherwise (a folder) is left to the writing. Throws rux::Error
/// for a path that is not UTF-8.
std::optional<std::string> activation_script_refusal(const std::filesystem::path& path);

/// Whether the path is a regular file (no link followed) that reads as an
/// activation script rux wrote (is_rux_activation_script). Throws what
/// opening and reading it throws.
bool holds_rux_activation_script(const std::filesystem::path& path);

/// The paths of the two scripts of `version` in the script folder: the
/// POSIX one ("activate_tarvik_{version}.sh"), then the fish one.
std::vector<std::filesystem::path> activation_script_paths(const std::string& script_folder,
                                                           const std::string& version);

/// Replaces the file at `path` with `content` (files::write_file with the
/// script's folder as the base: written whole beside it, then renamed) with
/// the permission bits exactly 0o755, set on the new file. A link at `path`
/// is replaced by the script, never written through. Throws rux::Error with
/// the file system's text.
void create_executable_shell_script(const std::filesystem::path& path, std::string_view content);

/// Appends the folder to the PATH of this process (and of every child started
/// later) unless it is empty or already one of PATH's ":"-separated entries
/// (a trailing "/" on either side ignored). An unset PATH becomes the folder.
void add_path_to_path(const std::string& folder);

/// Sources `activation_script` (quoted so every character is literal), turns
/// on alias expansion and runs `command`, in `folder` when given. The shell's
/// exit status; throws "Failed to execute command: {}" when it cannot run.
ExitStatus run_command_using_activation_script(const std::string& activation_script, const std::string& command,
                                               const std::optional<std::string>& folder,
                                               const CommandExecutor& executor = DefaultExecutor());

}  // namespace rux
