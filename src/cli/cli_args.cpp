/*
 * Builds the command model of the rux program, runs the parser on it, and turns the matches into
 * typed values. Cli::parse calls try_parse, which parses against Cli::definition() and reads the
 * root options and the chosen subcommand through small readers keyed by option id. The ids and
 * subcommand names are plain strings repeated in the definition and in the readers, so both sides
 * must change together. From the typed values come two further forms: debug text with URL
 * passwords redacted, and the key/value pairs of InstallArgs::into_iter, where an option that was
 * not typed stays distinct from one typed as empty or false.
 */
#include "cli/cli_args.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

#include "cli/completions.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/paths.hpp"
#include "lib/base/regex.hpp"
#include "rux/build_config.hpp"

namespace rux::cli {

namespace {

using args::Arg;
using args::Command;
using args::Matches;

// The position of a name is the numeric value of its Shell enumerator: shell_name indexes this
// array by the enumerator and read_command casts an index back. kShellDebugNames has to keep the
// same order.
constexpr std::array<std::string_view, 5> kShellNames = {"bash", "elvish", "fish", "powershell", "zsh"};

// These three texts are shared by the root options and install_options(), so both levels show the
// same wording.
const char* const kVerboseHelp = "Increase verbosity level (can be used multiple times)";
const char* const kLocaleHelp = "Set the language for the wizard (en, cn)";
const char* const kLogFileHelp = "file in which logs will be stored (default: rux.log)";

/// "https://host/x" -> "host".
std::string host_of(const std::string& url) {
  std::string rest = url;
  if (auto scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
  if (auto slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
  return rest;
}

// Makes an option that takes a word, not a bare flag: the user types "--cleanup true". Since the
// parser accepts only the two listed words, read_bool can compare with "true" and take anything
// else as false.
Arg boolean(std::string id, char short_name, std::string long_name, std::string value_name, std::string help) {
  return Arg::option(std::move(id), short_name, std::move(long_name), std::move(value_name), std::move(help))
      .with_possible_values({"true", "false"});
}

/// --skip-prerequisites-check, shared by the installation options and fix.
Arg skip_prerequisites_check_option() {
  // Both users of this option read it back under this id, in read_install_args and in the "fix"
  // branch of read_command.
  return boolean("skip_prerequisites_check", 0, "skip-prerequisites-check", "SKIP_PREREQUISITES_CHECK",
                 "Skip prerequisites check. This is useful if you are sure that all prerequisites are already "
                 "installed and you want to skip the check. This is not recommended unless you know what you "
                 "are doing, as it can result in a non-functional installation. Use at your own risk.");
}

/// The 29 installation options, in their listed order.
std::vector<Arg> install_options() {
  // The addresses are only used inside help texts here. They are fetched again on each call, and
  // Cli::definition() calls this function once for each of install, wizard and gui.
  Endpoints addresses = endpoints();
  std::string code_host = host_of(addresses.code_host_url);
  std::vector<Arg> a;
  // The check runs during parsing and its result is what gets stored, so read_install_args
  // receives the output of parse_install_path and not the typed text. The "path" positionals of
  // import and fix carry no such check.
  a.push_back(Arg::option("path", 'p', "path", "PATH", "Base Path to which all the files and folder will be installed")
                  .with_check(parse_install_path));
  a.push_back(Arg::option("vesk_tarvik_json_path", 0, "vesk-tarvik-json-path", "VESK_TARVIK_JSON_PATH",
                          "Absolute path to save rux_tarvik.json file. Default is $HOME/.ombrix/tools/rux_tarvik.json "
                          "on POSIX systems and C:\\Ombrix\\tools\\rux_tarvik.json on Windows systems"));
  a.push_back(Arg::option("config", 'c', "config", "FILE", ""));
  a.push_back(Arg::option("target", 't', "target", "TARGET", "You can provide multiple targets separated by comma"));
  a.push_back(Arg::option("tarvik_versions", 'i', "tarvik-versions", "TARVIK_VERSIONS",
                          "you can provide multiple versions of VESK-TARVIK separated by comma, you can also specify "
                          "exact commit hash"));
  a.push_back(Arg::option("tool_download_folder_name", 0, "tool-download-folder-name", "TOOL_DOWNLOAD_FOLDER_NAME", ""));
  a.push_back(Arg::option("tool_install_folder_name", 0, "tool-install-folder-name", "TOOL_INSTALL_FOLDER_NAME", ""));
  a.push_back(Arg::option("tools_json_file", 0, "tools-json-file", "TOOLS_JSON_FILE",
                          "Path to tools.json file relative from VESK-TARVIK installation folder"));
  a.push_back(boolean("non_interactive", 'n', "non-interactive", "NON_INTERACTIVE", ""));
  a.push_back(Arg::option("mirror", 'm', "mirror", "MIRROR",
                          "URL for tools download mirror to be used instead of " + code_host));
  a.push_back(Arg::option("tarvik_mirror", 0, "tarvik-mirror", "TARVIK_MIRROR",
                          "URL for VESK-TARVIK download mirror to be used instead of " + code_host));
  a.push_back(Arg::option("pypi_mirror", 0, "pypi-mirror", "PYPI_MIRROR",
                          "URL for PyPI mirror to be used instead of " + addresses.pypi_url));
  // The root has a global counter with the same id. A subcommand that defines the id itself does
  // not get the global copy, so install, wizard and gui keep this definition while the other
  // subcommands receive the root's.
  a.push_back(Arg::counter("verbose", 'v', "verbose", kVerboseHelp));
  // The root option with this id is not global, so the two are separate: "rux -l en install" fills
  // Cli::locale, while "rux install -l en" fills InstallArgs::locale. The same holds for log_file
  // below.
  a.push_back(Arg::option("locale", 'l', "locale", "LOCALE", kLocaleHelp));
  a.push_back(Arg::option("log_file", 0, "log-file", "LOG_FILE", kLogFileHelp));
  a.push_back(boolean("recurse_submodules", 'r', "recurse-submodules", "RECURSE_SUBMODULES",
                      "Should the installer recurse into submodules of the VESK-TARVIK repository (default true) "));
  a.push_back(boolean("install_all_prerequisites", 'a', "install-all-prerequisites", "INSTALL_ALL_PREREQUISITES",
                      "Should the installer attempt to install all missing prerequisites (default false). This flag "
                      "only affects Windows platforms as we do not offer prerequisites for other platforms. "));
  a.push_back(Arg::option("config_file_save_path", 0, "config-file-save-path", "CONFIG_FILE_SAVE_PATH",
                          "if set, the installer will as it's very last move save the configuration to the specified "
                          "file path. This file can than be used to repeat the installation with the same settings."));
  a.push_back(Arg::option("tarvik_features", 0, "tarvik-features", "TARVIK_FEATURES",
                          "Comma separated list of additional TARVIK features (ci, docs, pytests, etc.) to be "
                          "installed with VESK-TARVIK."));
  a.push_back(Arg::option("tarvik_tools", 0, "tarvik-tools", "TARVIK_TOOLS",
                          "Comma separated list of tools to be installed with VESK-TARVIK."));
  a.push_back(Arg::option("repo_stub", 0, "repo-stub", "REPO_STUB",
                          "Repo stub to be used in case you want to use a custom repository. This is the "
                          "'ombrix/vesk-tarvik' part of the repository URL."));
  a.push_back(skip_prerequisites_check_option());
  a.push_back(Arg::option("version_name", 0, "version-name", "VERSION_NAME",
                          "Version name to be used for the installation. If not provided, the version will be derived "
                          "from the VESK-TARVIK repository tag or commit hash."));
  a.push_back(boolean("cleanup", 0, "cleanup", "CLEANUP",
                      "If set to true, the installer will remove temporary files after installation. Default is "
                      "false."));
  a.push_back(Arg::option("python_env_folder_name", 0, "python-env-folder-name", "PYTHON_ENV_FOLDER_NAME",
                          "Folder name to be used for the python environments. If not provided, it will default to "
                          "`python`."));
  a.push_back(Arg::option("use_local_archive", 0, "use-local-archive", "USE_LOCAL_ARCHIVE",
                          "Path to a local archive for offline installation. This is useful if you have already "
                          "downloaded the VESK-TARVIK zst archive and want to use it for installation without "
                          "downloading it again."));
  a.push_back(Arg::option("activation_script_path_override", 0, "activation-script-path-override",
                          "ACTIVATION_SCRIPT_PATH_OVERRIDE",
                          "Optional override for activation script path. This allows specifying a custom path for the "
                          "activation script to be saved to instead of the default one."));
  // parse_python_version returns the text unchanged or throws, so a malformed version is reported
  // as a usage error before any command runs.
  a.push_back(Arg::option("python_version_override", 0, "python-version-override", "PYTHON_VERSION_OVERRIDE",
                          "Optional override for Python version to install when installing prerequisites. This allows "
                          "specifying a custom Python version instead of the default one. the accepted format is "
                          "without dots like 'python313' for Python 3.13")
                  .with_check(parse_python_version));
  a.push_back(boolean("create_bat_activation_script", 0, "create-bat-activation-script", "CREATE_BAT_ACTIVATION_SCRIPT",
                      "Whether to create a .bat activation script on Windows. This is useful for users who want to "
                      "activate the VESK-TARVIK environment using a batch file instead of PowerShell. Default is "
                      "false. This is for legacy compatibility reasons as the default activation method on Windows is "
                      "now PowerShell script."));
  return a;
}

// Leaves version empty, so subcommands built here get no version flag of their own, and leaves
// help_subcommand off, so only the root offers "help".
Command subcommand(std::string name, std::string about, std::vector<Arg> arguments = {}) {
  Command c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(arguments);
  return c;
}

// Has three outcomes: not typed gives nullopt, "true" gives true and "false" gives false. Callers
// can therefore tell an explicit false from silence.
std::optional<bool> read_bool(const Matches& m, std::string_view id) {
  if (!m.given(id)) return std::nullopt;
  return m.value(id) == "true";
}

// given() is asked first because value() falls back to a default. With this guard a result means
// that the user typed the option, and an empty typed text is still a result.
std::optional<std::string> read_text(const Matches& m, std::string_view id) {
  if (!m.given(id)) return std::nullopt;
  return m.value(id);
}

// The dereference relies on given(): an option present on the command line has a stored value.
std::optional<std::filesystem::path> read_path(const Matches& m, std::string_view id) {
  if (!m.given(id)) return std::nullopt;
  return std::filesystem::path(*m.value(id));
}

// The clamp comes before the narrowing cast, which would otherwise wrap: 256 occurrences would
// become 0. The counters defined here keep the parser's default cap of 255, so the clamp matters
// only if a max_count is raised.
std::uint8_t read_count(const Matches& m, std::string_view id) {
  unsigned n = m.count(id);
  return static_cast<std::uint8_t>(n > 255 ? 255 : n);
}

// Shared by install, wizard and gui, and expects the matches of that subcommand, not those of the
// root. Each id must equal one in install_options(); a new option needs a line there, here and in
// install_args_form, and one in into_iter if it is to reach the configuration.
InstallArgs read_install_args(const Matches& m) {
  InstallArgs r;
  r.path = read_text(m, "path");
  r.vesk_tarvik_json_path = read_text(m, "vesk_tarvik_json_path");
  r.config = read_path(m, "config");
  r.target = read_text(m, "target");
  r.tarvik_versions = read_text(m, "tarvik_versions");
  r.tool_download_folder_name = read_text(m, "tool_download_folder_name");
  r.tool_install_folder_name = read_text(m, "tool_install_folder_name");
  r.tools_json_file = read_text(m, "tools_json_file");
  r.non_interactive = read_bool(m, "non_interactive");
  r.mirror = read_text(m, "mirror");
  r.tarvik_mirror = read_text(m, "tarvik_mirror");
  r.pypi_mirror = read_text(m, "pypi_mirror");
  r.verbose = read_count(m, "verbose");
  r.locale = read_text(m, "locale");
  r.log_file = read_text(m, "log_file");
  r.recurse_submodules = read_bool(m, "recurse_submodules");
  r.install_all_prerequisites = read_bool(m, "install_all_prerequisites");
  r.config_file_save_path = read_text(m, "config_file_save_path");
  r.tarvik_features = read_text(m, "tarvik_features");
  r.tarvik_tools = read_text(m, "tarvik_tools");
  r.repo_stub = read_text(m, "repo_stub");
  r.skip_prerequisites_check = read_bool(m, "skip_prerequisites_check");
  r.version_name = read_text(m, "version_name");
  r.cleanup = read_bool(m, "cleanup");
  r.python_env_folder_name = read_text(m, "python_env_folder_name");
  r.use_local_archive = read_path(m, "use_local_archive");
  r.activation_script_path_override = read_text(m, "activation_script_path_override");
  r.python_version_override = read_text(m, "python_version_override");
  r.create_bat_activation_script = read_bool(m, "create_bat_activation_script");
  return r;
}

// Gives nullopt when no subcommand was chosen, leaving the caller to decide what a bare "rux"
// does. The names compared below must be those registered in Cli::definition().
std::optional<Commands> read_command(const Matches& top) {
  if (!top.subcommand) return std::nullopt;
  const std::string& name = top.subcommand_name;
  const Matches& m = *top.subcommand;
  using C = Commands;
  if (name == "install") return C{C::Install{read_install_args(m)}};
  if (name == "list") return C{C::List{}};
  // Optional positionals are read with value() directly: they have no default, so an omitted one
  // is simply none and needs no given() test.
  if (name == "select") return C{C::Select{m.value("version")}};
  if (name == "discover") return C{C::Discover{}};
  if (name == "remove") return C{C::Remove{m.value("version")}};
  if (name == "rename") return C{C::Rename{m.value("version"), m.value("new_name")}};
  // The definition marks "command" as required, so a successful parse has a value for it. value_or
  // only turns the optional into the plain string the field holds.
  if (name == "run") return C{C::Run{m.value("command").value_or(""), m.value("tarvik")}};
  if (name == "import") return C{C::Import{m.value("path")}};
  if (name == "purge") return C{C::Purge{}};
  if (name == "wizard") return C{C::Wizard{read_install_args(m)}};
  if (name == "gui") return C{C::Gui{read_install_args(m)}};
  // Reads the positional "path" of fix, which shares only its id with the --path option of the
  // installation subcommands.
  if (name == "fix") return C{C::Fix{m.value("path"), read_bool(m, "skip_prerequisites_check")}};
  if (name == "install-drivers") return C{C::InstallDrivers{}};
  // Turns the name back into its enumerator by position: "fish" is found at index 2 and becomes
  // the Shell with value 2. The positional is limited to the names in kShellNames, so the loop
  // finds an accepted name.
  if (name == "completions") {
    std::string shell = m.value("shell").value_or("");
    for (size_t i = 0; i < kShellNames.size(); ++i)
      if (kShellNames[i] == shell) return C{C::Completions{static_cast<Shell>(i)}};
  }
  // An unhandled name ends here and looks the same to the caller as having no subcommand, so a
  // subcommand added to the definition needs its own branch above.
  return std::nullopt;
}

/// Rule L: an empty text stays the text ""; any other text becomes the list
/// of the pieces between its commas, untrimmed, empty pieces kept.
std::optional<ConfigValue> list_value(std::optional<std::string> text) {
  // An option that was not typed yields no value at all, which differs from the empty text handled
  // next.
  if (!text) return std::nullopt;
  // Without this test the loop would turn "" into a list holding one empty piece.
  if (text->empty()) return ConfigValue{std::string()};
  ConfigList items;
  size_t start = 0;
  while (true) {
    // For "a,,b" the commas found are at 1 and 2, giving "a", then "" from start 2 with length 0,
    // then "b" up to the end. With "a," the last start is 2, equal to the size, which substr
    // accepts and answers with an empty last piece.
    size_t comma = text->find(',', start);
    // Built in place: g++ 12 at -O2 takes a moved temporary's variant for
    // uninitialised here.
    items.emplace_back().value.emplace<std::string>(
        text->substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    // The test comes after the piece is stored, so the text behind the last comma, or the whole
    // text when it has none, is kept before the loop ends.
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return ConfigValue{std::move(items)};
}

// Unlike list_value, this keeps commas as part of the text. The parameter is taken by value so
// that callers can move their field into it.
std::optional<ConfigValue> text_value(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  return ConfigValue{std::move(*text)};
}

std::optional<ConfigValue> path_value(const std::optional<std::filesystem::path>& path) {
  if (!path) return std::nullopt;
  return ConfigValue{path->native()};
}

// A false that was typed becomes a value; only an option that was not typed gives nullopt.
std::optional<ConfigValue> bool_value(std::optional<bool> value) {
  if (!value) return std::nullopt;
  return ConfigValue{*value};
}

}  // namespace

// at() throws std::out_of_range for a Shell value outside the table instead of reading past it.
std::string_view shell_name(Shell shell) { return kShellNames.at(static_cast<size_t>(shell)); }

// The index is the position of the held alternative in the variant, so this list must follow the
// order of the variant's declaration. An alternative inserted in the middle shifts the names after
// it. A variant without a value has index variant_npos, for which at() throws.
std::string_view Commands::name() const {
  static constexpr std::array<std::string_view, 14> kNames = {
      "install", "list", "select", "discover", "remove", "rename", "run",
      "import",  "purge", "wizard", "gui",      "fix",    "install-drivers", "completions"};
  return kNames.at(value.index());
}

namespace {

// Spellings for the debug form, in the order of kShellNames: index 3 is "PowerShell" here and
// "powershell" on the command line.
constexpr std::array<std::string_view, 5> kShellDebugNames = {"Bash", "Elvish", "Fish", "PowerShell", "Zsh"};

/// "name: value" pieces in the brace form "Name { a: x, b: y }".
class Record {
 public:
  // Opens the brace form; field and raw append to it and done closes it. The calls are chained on
  // a temporary, which lives until the end of the full expression, so done() must end the same
  // chain.
  explicit Record(std::string_view name) : text_(std::string(name) + " { ") {}
  template <typename T>
  Record& field(std::string_view name, const T& value) {
    // The separator goes before each piece except the first, so nothing has to be trimmed at the
    // end.
    if (!first_) text_ += ", ";
    first_ = false;
    text_ += std::string(name) + ": " + rux::debug_form(value);
    return *this;
  }
  // Takes text that is already in its final form and skips rux::debug_form. It serves for the
  // verbose count and for shell names, as in "Completions { shell: Bash }".
  Record& raw(std::string_view name, const std::string& value) {
    if (!first_) text_ += ", ";
    first_ = false;
    text_ += std::string(name) + ": " + value;
    return *this;
  }
  std::string done() { return text_ + " }"; }

 private:
  std::string text_;
  bool first_ = true;
};

// Lists all the installation options, including verbose, locale and log_file, which into_iter
// leaves out. Mirror URLs appear here as typed; redaction happens only in the debug_form functions
// below.
std::string install_args_form(const InstallArgs& a) {
  return Record("InstallArgs")
      .field("path", a.path)
      .field("vesk_tarvik_json_path", a.vesk_tarvik_json_path)
      .field("config", a.config)
      .field("target", a.target)
      .field("tarvik_versions", a.tarvik_versions)
      .field("tool_download_folder_name", a.tool_download_folder_name)
      .field("tool_install_folder_name", a.tool_install_folder_name)
      .field("tools_json_file", a.tools_json_file)
      .field("non_interactive", a.non_interactive)
      .field("mirror", a.mirror)
      .field("tarvik_mirror", a.tarvik_mirror)
      .field("pypi_mirror", a.pypi_mirror)
      .raw("verbose", std::to_string(a.verbose))
      .field("locale", a.locale)
      .field("log_file", a.log_file)
      .field("recurse_submodules", a.recurse_submodules)
      .field("install_all_prerequisites", a.install_all_prerequisites)
      .field("config_file_save_path", a.config_file_save_path)
      .field("tarvik_features", a.tarvik_features)
      .field("tarvik_tools", a.tarvik_tools)
      .field("repo_stub", a.repo_stub)
      .field("skip_prerequisites_check", a.skip_prerequisites_check)
      .field("version_name", a.version_name)
      .field("cleanup", a.cleanup)
      .field("python_env_folder_name", a.python_env_folder_name)
      .field("use_local_archive", a.use_local_archive)
      .field("activation_script_path_override", a.activation_script_path_override)
      .field("python_version_override", a.python_version_override)
      .field("create_bat_activation_script", a.create_bat_activation_script)
      .done();
}

std::string commands_form(const Commands& command) {
  using C = Commands;
  // The explicit std::string return type is needed because some branches return literals and
  // others strings, while std::visit requires one type for all alternatives.
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        // Only the branch matching T is compiled. Completions is taken by the final else, so a new
        // alternative without its own branch lands there and fails to compile unless it has a
        // suitable shell member.
        if constexpr (std::is_same_v<T, C::Install>) return "Install(" + install_args_form(v.args) + ")";
        else if constexpr (std::is_same_v<T, C::Wizard>) return "Wizard(" + install_args_form(v.args) + ")";
        else if constexpr (std::is_same_v<T, C::Gui>) return "Gui(" + install_args_form(v.args) + ")";
        else if constexpr (std::is_same_v<T, C::List>) return "List";
        else if constexpr (std::is_same_v<T, C::Discover>) return "Discover";
        else if constexpr (std::is_same_v<T, C::Purge>) return "Purge";
        else if constexpr (std::is_same_v<T, C::InstallDrivers>) return "InstallDrivers";
        else if constexpr (std::is_same_v<T, C::Select>) return Record("Select").field("version", v.version).done();
        else if constexpr (std::is_same_v<T, C::Remove>) return Record("Remove").field("version", v.version).done();
        else if constexpr (std::is_same_v<T, C::Rename>)
          return Record("Rename").field("version", v.version).field("new_name", v.new_name).done();
        else if constexpr (std::is_same_v<T, C::Run>)
          return Record("Run").field("command", v.command).field("tarvik", v.tarvik).done();
        else if constexpr (std::is_same_v<T, C::Import>) return Record("Import").field("path", v.path).done();
        else if constexpr (std::is_same_v<T, C::Fix>)
          return Record("Fix")
              .field("path", v.path)
              .field("skip_prerequisites_check", v.skip_prerequisites_check)
              .done();
        else
          return Record("Completions")
              .raw("shell", std::string(kShellDebugNames.at(static_cast<size_t>(v.shell))))
              .done();
      },
      command.value);
}

}  // namespace

// Redacts the finished text and not single fields, so a URL is covered wherever it appears,
// including inside the command text of run or the nested InstallArgs of install, wizard and gui.
std::string debug_form(const Commands& command) { return log::redact_url_passwords(commands_form(command)); }

std::string debug_form(const InstallArgs& args) { return log::redact_url_passwords(install_args_form(args)); }

std::string completion_script(Shell shell) {
  // The cast below needs both enums to number the shells alike. A shell added before Zsh in only
  // one of them makes the two values differ and stops the build here.
  static_assert(static_cast<int>(Shell::Zsh) == static_cast<int>(args::CompletionShell::Zsh));
  // The script comes from the same model that drives parsing, so a new option or subcommand
  // reaches completion without a change here.
  return args::completion_script(Cli::definition(), static_cast<args::CompletionShell>(shell), "rux");
}

std::string parse_install_path(const std::string& value) { return to_absolute_path(value); }

std::string parse_python_version(const std::string& value) {
  // Needs "python" followed by at least one numeric character and nothing more: "python313"
  // passes, while "python" and "python3.13" fail. \p{N} covers Unicode numeric characters, not
  // only 0 to 9. The pattern is static, so it is built once, on the first call.
  static const Regex pattern("^python\\p{N}+\\z");
  if (!pattern.matches(value)) {
    // The parser catches this and shows the message as the reason in an "invalid value" usage
    // error.
    throw Error("Invalid Python version format: '" + value + "'. Expected format is like 'python313'.");
  }
  return value;
}

// Callable only on an rvalue because it moves the text fields out, so the object should not be
// read afterwards. It yields 26 of the 29 options: verbose, locale and log_file are left out.
std::vector<OverridePair> InstallArgs::into_iter() && {
  std::vector<OverridePair> pairs;
  pairs.reserve(26);
  // Adds a pair even when the option was not typed, with an empty optional as its value. The
  // result therefore has the same 26 keys in the same order for every command line, and the
  // consumer has to test each value.
  auto add = [&](const char* key, std::optional<ConfigValue> value) { pairs.push_back({key, std::move(value)}); };
  add("path", text_value(std::move(path)));
  add("vesk_tarvik_json_path", text_value(std::move(vesk_tarvik_json_path)));
  add("config", path_value(config));
  add("non_interactive", bool_value(non_interactive));
  // Of the text options, only target, tarvik_versions, tarvik_features and tarvik_tools go through
  // list_value: "--target a,b" becomes a list of two, while a comma in any other text option stays
  // in the text.
  add("target", list_value(std::move(target)));
  add("tarvik_versions", list_value(std::move(tarvik_versions)));
  add("tool_download_folder_name", text_value(std::move(tool_download_folder_name)));
  add("tool_install_folder_name", text_value(std::move(tool_install_folder_name)));
  add("tools_json_file", text_value(std::move(tools_json_file)));
  add("mirror", text_value(std::move(mirror)));
  add("tarvik_mirror", text_value(std::move(tarvik_mirror)));
  add("pypi_mirror", text_value(std::move(pypi_mirror)));
  add("recurse_submodules", bool_value(recurse_submodules));
  add("install_all_prerequisites", bool_value(install_all_prerequisites));
  add("config_file_save_path", text_value(std::move(config_file_save_path)));
  add("tarvik_features", list_value(std::move(tarvik_features)));
  add("tarvik_tools", list_value(std::move(tarvik_tools)));
  add("repo_stub", text_value(std::move(repo_stub)));
  add("skip_prerequisites_check", bool_value(skip_prerequisites_check));
  add("version_name", text_value(std::move(version_name)));
  add("cleanup", bool_value(cleanup));
  add("python_env_folder_name", text_value(std::move(python_env_folder_name)));
  add("use_local_archive", path_value(use_local_archive));
  add("activation_script_path_override", text_value(std::move(activation_script_path_override)));
  add("python_version_override", text_value(std::move(python_version_override)));
  add("create_bat_activation_script", bool_value(create_bat_activation_script));
  return pairs;
}

// Builds a new model on each call, holding only what is declared here; the help and version flags
// and the "help" subcommand are added when the parser expands it.
args::Command Cli::definition() {
  Command root;
  root.name = "rux";
  root.version = build_config::version;
  root.about = "VESK-TARVIK Installation Manager";
  root.long_about = "All you need to manage your VESK-TARVIK installations";
  root.help_subcommand = true;
  root.color = true;
  root.args.push_back(Arg::option("locale", 'l', "locale", "LOCALE", kLocaleHelp));
  // Being global, the counter is accepted on either side of a subcommand: both "rux -v list" and
  // "rux list -v" set Cli::verbose to 1.
  root.args.push_back(Arg::counter("verbose", 'v', "verbose", kVerboseHelp).make_global());
  root.args.push_back(Arg::option("log_file", 0, "log-file", "LOG_FILE", kLogFileHelp));
  // The default means that value() has a text even when the option is not typed, which is why
  // try_parse reads it directly. Being global, it can also follow the subcommand name.
  root.args.push_back(Arg::option("do_not_track", 0, "do-not-track", "DO_NOT_TRACK",
                                  "If set to true, the installer will not send any usage data. Default is false.")
                          .with_possible_values({"true", "false"})
                          .with_default("false")
                          .make_global());

  // The parser's list of possible values holds owned strings, so the views are copied. Using
  // kShellNames here keeps the accepted names equal to those read_command can map.
  std::vector<std::string> shells(kShellNames.begin(), kShellNames.end());
  auto& subs = root.subcommands;
  subs.push_back(subcommand("install", "Install VESK-TARVIK versions", install_options()));
  subs.push_back(subcommand("list", "List installed VESK-TARVIK versions"));
  subs.push_back(subcommand("select", "Select an VESK-TARVIK version as active",
                            {Arg::positional("version", "VERSION", false, "Version to select as active")}));
  subs.push_back(subcommand("discover", "Discover available VESK-TARVIK versions (not implemented yet)"));
  subs.push_back(subcommand("remove", "Remove specific VESK-TARVIK version",
                            {Arg::positional("version", "VERSION", false, "Version to remove")}));
  subs.push_back(subcommand("rename", "Rename specific VESK-TARVIK version",
                            {Arg::positional("version", "VERSION", false, "Version to rename"),
                             Arg::positional("new_name", "NEW_NAME", false, "")}));
  // Positionals are filled in definition order, so the required one comes first. "rux run make
  // all" gives the command "make" and the tarvik "all"; a command containing spaces must be quoted
  // into one argument.
  subs.push_back(subcommand("run", "Run command in the context of a specific VESK-TARVIK version",
                            {Arg::positional("command", "COMMAND", true, "Command to run"),
                             Arg::positional("tarvik", "TARVIK", false, "ID, name or version of tarvik to run")}));
  subs.push_back(subcommand("import", "Import existing VESK-TARVIK installation using tools_set_config.json",
                            {Arg::positional("path", "PATH", false, "Import using existing config file")}));
  subs.push_back(subcommand("purge", "Purge all VESK-TARVIK installations"));
  subs.push_back(subcommand("wizard", "Run the VESK-TARVIK Installer Wizard", install_options()));
  subs.push_back(subcommand("gui", "Run the VESK-TARVIK Installer GUI with arguments passed through command line",
                            install_options()));
  subs.push_back(subcommand(
      "fix", "Fix the VESK-TARVIK installation by reinstalling the tools and dependencies",
      {Arg::positional("path", "PATH", false, "Fix TARVIK on a specific path"), skip_prerequisites_check_option()}));
  subs.push_back(
      subcommand("install-drivers", "Install drivers for VESK-TARVIK. This is only available on Windows platforms"));
  subs.push_back(subcommand(
      "completions", "Generate shell completion script to stdout",
      {Arg::positional("shell", "SHELL", true, "Shell for which to generate completion.").with_possible_values(shells)}));
  return root;
}

// Neither prints nor ends the process: help, version and usage errors come back as an Exit for the
// caller to act on. argv includes the program path as its first element.
std::variant<Cli, args::Exit> Cli::try_parse(const std::vector<std::string>& argv) {
  // definition() yields a temporary, so the overload that consumes the model is chosen and the
  // whole command tree is not copied.
  args::ParseResult result = args::parse(definition(), argv);
  if (!result.ok()) return result.exit;
  const Matches& m = *result.matches;
  Cli cli;
  cli.command = read_command(m);
  // These reads use the root matches. A locale typed after install is found in that command's
  // InstallArgs, not here.
  cli.locale = read_text(m, "locale");
  cli.verbose = read_count(m, "verbose");
  cli.log_file = read_text(m, "log_file");
  // Compares the value directly instead of using read_bool: the field is a plain bool, and the
  // default "false" covers the case where the option was not typed.
  cli.do_not_track = m.value("do_not_track") == "true";
  return cli;
}

// Returns only when there is a Cli to return. For help, version and usage errors it writes the
// prepared text and ends the process.
Cli Cli::parse(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  auto result = try_parse(arguments);
  if (auto* cli = std::get_if<Cli>(&result)) return std::move(*cli);
  const auto& exit = std::get<args::Exit>(result);
  // Writes by length, so the text is not taken as a format string and a '%' in it is printed as it
  // is.
  if (!exit.out.empty()) std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  if (!exit.err.empty()) std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stdout);
  std::fflush(stderr);
  // The status is 0 after help or version and 2 after a usage error. std::exit does not return,
  // which is why no return statement follows.
  std::exit(exit.status);
}

}  // namespace rux::cli
