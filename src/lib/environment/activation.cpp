/*
 * Gathers the environment of an installed framework, writes activation scripts for POSIX shells
 * and fish, and runs commands under such a script. For a script, write_script packs the values
 * into ProfileParams, build_unix_shell_variables checks and escapes them, render_template fills
 * the shell's template, and create_executable_shell_script puts the text on disk. That last step
 * first checks whether the place is free or holds a script rux wrote, so a user's file is kept.
 * PATH is process-wide state here: it is read into the scripts and changed by add_path_to_path.
 */
#include "lib/environment/activation.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/paths.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/base/text_utils.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kActivationLog = "rux::activation";

// For text that becomes part of a file name: a slash would lead into another folder. The length 4
// is given so that the NUL counts as one of the refused characters.
bool is_plain_file_name_part(std::string_view text) {
  return !text.empty() && text.find_first_of(std::string_view("/\n\r\0", 4)) == std::string_view::npos;
}

// Throws instead of replacing bad bytes, since a replaced path would name a different folder; the
// lossy form appears in the error text alone.
std::string path_text(const fs::path& path) {
  if (!is_valid_utf8(path.native())) {
    throw Error(fmt::format("Path is not valid UTF-8: {}", debug_quote(utf8_lossy(path.native()))));
  }
  return path.native();
}

// ASCII letters, digits and "_", not starting with a digit: "A_1" passes, "1A" does not. The
// ranges are spelled out so the result does not depend on the locale.
bool is_shell_name(std::string_view name) {
  if (name.empty()) return false;
  auto word = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!word(name.front())) return false;
  return std::all_of(name.begin(), name.end(), [&](char c) { return word(c) || (c >= '0' && c <= '9'); });
}

/// Refuses a text that no quoting can carry through a script line.
void check_one_line(std::string_view what, std::string_view text) {
  if (text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    throw Error(fmt::format("{} holds a line break or NUL: {}", what, debug_quote(text)));
  }
}

// Stops at one character, so the root "/" stays "/" and does not become empty.
std::string trim_trailing_slashes(std::string_view entry) {
  while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
  return std::string(entry);
}

void write_script(ScriptShell shell, const std::string& script_folder, const std::string& tarvik_path,
                  const std::string& tools_path, const std::optional<std::string>& python_env_path,
                  const std::string& version, std::vector<std::string> export_paths, EnvPairs env_pairs,
                  const std::string& python_bin_path) {
  if (!is_plain_file_name_part(version)) {
    throw Error(fmt::format("Invalid version name for an activation script: {}", debug_quote(version)));
  }
  ProfileParams params{std::move(export_paths), std::move(env_pairs), tarvik_path, tools_path, version,
                       python_bin_path,         python_env_path};
  // Rendered before the folder is made, so a value that is refused leaves no new folder behind.
  std::string text = render_template(activation_template(shell), build_unix_shell_variables(params, shell));
  try {
    ensure_path(script_folder);
  } catch (const Error& e) {
    throw Error(e.what());
  }
  // These names must stay the same as those activation_script_paths builds.
  std::string name = fmt::format("activate_tarvik_{}.{}", version, shell == ScriptShell::Posix ? "sh" : "fish");
  create_executable_shell_script(fs::path(script_folder) / name, text);
}

}  // namespace

// Returns the pairs in a fixed order. A missing ROM or OpenOCD folder gives a warning, and its
// variable is still present: the ROM one falls back to the parent folder, the OpenOCD one to an
// empty text. Paths that are not UTF-8 and a ROM folder that cannot be listed throw.
EnvPairs setup_environment_variables(const fs::path& tools_folder, const fs::path& framework_folder) {
  std::string tools = path_text(tools_folder);
  EnvPairs pairs;
  pairs.emplace_back("TARVIK_TOOLS_PATH", tools);
  pairs.emplace_back("TARVIK_COMPONENT_LOCAL_STORAGE_URL", "file://" + tools);
  pairs.emplace_back("TARVIK_PATH", path_text(framework_folder));

  const fs::path rom_folder = tools_folder / "vesk-rom-elfs";
  std::string rom_value = path_text(rom_folder);
  std::error_code ec;
  fs::file_status status = fs::status(rom_folder, ec);
  if (ec || !fs::exists(status)) {
    log::warn(kActivationLog, "No ELF ROM directories found in {}", rom_value);
  } else {
    std::vector<fs::path> folders;
    fs::directory_iterator it(rom_folder, ec);
    if (ec) throw Error(fmt::format("Failed to read {}: {}", rom_value, os_error_text(ec)));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      // A separate error code, so an entry that cannot be examined is skipped without ending the
      // listing.
      std::error_code entry_ec;
      if (fs::is_directory(it->path(), entry_ec)) folders.push_back(it->path());
    }
    // A failed increment ends the loop as well; without this check a partly read folder would pass
    // for a complete one and the choice below could differ.
    if (ec) throw Error(fmt::format("Failed to read {}: {}", rom_value, os_error_text(ec)));
    // Directory order is unspecified, so the names are sorted and the last is taken. The order is
    // by bytes, not by number: "20240304" comes after "20230101", but "9" comes after "10".
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    if (folders.empty()) {
      log::warn(kActivationLog, "No ELF ROM directories found in {}", rom_value);
    } else {
      rom_value = path_text(folders.back());
      log::info(kActivationLog, "ELF ROM directory found: {}", rom_value);
    }
  }
  pairs.emplace_back("VESK_ROM_ELF_DIR", rom_value);

  const fs::path openocd_folder = tools_folder / kOpenOcdToolFolder;
  std::vector<std::string> scripts = find_directories_by_name(openocd_folder.native(), "scripts");
  std::string scripts_value;
  if (scripts.empty()) {
    log::warn(kActivationLog, "No OpenOCD scripts found in {}", utf8_lossy(openocd_folder.native()));
  } else {
    if (scripts.size() > 1) {
      log::warn(kActivationLog, "Multiple OpenOCD scripts found in {}, using the first one",
                utf8_lossy(openocd_folder.native()));
    }
    scripts_value = path_text(scripts.front());
  }
  pairs.emplace_back("OPENOCD_SCRIPTS", scripts_value);
  return pairs;
}

// Values named "_escaped", and others passed through in_quotes, are meant to stand between double
// quotes of the given shell; the plain ones go in as they are. Throws on a bad variable name or on
// a line break or NUL in a value.
TemplateVariables build_unix_shell_variables(const ProfileParams& params, ScriptShell shell) {
  // The check comes before the escaping, because escaping leaves line breaks and NUL as they are.
  auto in_quotes = [&](std::string_view what, std::string_view text) {
    check_one_line(what, text);
    return shell == ScriptShell::Posix ? posix_double_quote_escape(text) : fish_double_quote_escape(text);
  };

  std::vector<std::string> lines;
  std::vector<std::string> fish_elements;
  for (const auto& [name, value] : params.env_pairs) {
    if (!is_shell_name(name)) throw Error(fmt::format("Invalid environment variable name: {}", debug_quote(name)));
    // Each pair takes one line of the here-document, so a line break in a value would split it
    // into two entries.
    check_one_line(fmt::format("The value of {}", name), value);
    // The here-document is quoted: its lines are taken literally, and no line
    // can be its end marker, since every one holds a ":".
    lines.push_back(name + ":" + value);
    // Escaped for fish whatever `shell` is, since this list is fish syntax in both cases.
    fish_elements.push_back(fmt::format("\"{}\"", fish_double_quote_escape(name + ":" + value)));
  }
  std::vector<std::string> additions;
  for (const auto& folder : params.export_paths) {
    check_one_line("An export path", folder);
    additions.push_back(folder);
  }
  std::string env_path = params.tarvik_python_env_path.value_or(params.tarvik_tools_path + "/python");

  TemplateVariables variables;
  // Without pairs the here-document still holds one empty line, which the function prints.
  variables.emplace_back("env_var_pairs", "get_env_var_pairs() {\ncat << 'EOF'\n" + join(lines, "\n") + "\nEOF\n}");
  variables.emplace_back("fish_env_var_pairs", join(fish_elements, " "));
  // Goes in unescaped; the in_quotes call for the same text on the next line throws if it holds a
  // line break, before the list can be returned.
  variables.emplace_back("tarvik_path", params.tarvik_path);
  variables.emplace_back("tarvik_path_escaped", in_quotes("The framework folder", params.tarvik_path));
  variables.emplace_back("tarvik_tools_path", params.tarvik_tools_path);
  variables.emplace_back("tarvik_tools_path_escaped", in_quotes("The tools folder", params.tarvik_tools_path));
  variables.emplace_back("tarvik_version", in_quotes("The version name", params.tarvik_version));
  variables.emplace_back("addition_to_path", in_quotes("The export paths", join(additions, ":")));
  // The PATH of this process when the script is written, empty when unset.
  variables.emplace_back("current_system_path", in_quotes("PATH", get_process_env("PATH").value_or("")));
  variables.emplace_back("python_bin_path", in_quotes("The Python interpreter path", params.python_bin_path));
  variables.emplace_back("tarvik_python_env_path", env_path);
  variables.emplace_back("tarvik_python_env_path_escaped", in_quotes("The Python environment folder", env_path));
  return variables;
}

// Works in one pass from left to right: with x set to "1", "a {{x}} b" becomes "a 1 b". Inserted
// values are not scanned again, so braces inside a path stay as they are. Names must match
// exactly, spaces included.
std::string render_template(std::string_view text, const TemplateVariables& variables) {
  std::string out;
  out.reserve(text.size() + 1024);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) break;
    std::size_t close = text.find("}}", open + 2);
    // An unclosed "{{" ends the search, and the append after the loop copies the rest unchanged.
    if (close == std::string_view::npos) break;
    std::string_view name = text.substr(open + 2, close - open - 2);
    auto it = std::find_if(variables.begin(), variables.end(), [&](const auto& v) { return v.first == name; });
    if (it == variables.end()) {
      // Not a placeholder of ours: keep the braces and look further on.
      out.append(text.substr(pos, open + 2 - pos));
      // Steps past the opening braces alone, not past the closing ones, so a real placeholder
      // further in is still found: in "{{ {{x}}" the first try reads the name " {{x", the second
      // reads "x".
      pos = open + 2;
      continue;
    }
    out.append(text.substr(pos, open - pos));
    out += it->second;
    pos = close + 2;
  }
  out.append(text.substr(pos));
  return out;
}

void create_activation_shell_script(const std::string& script_folder, const std::string& tarvik_path,
                                    const std::string& tools_path, const std::optional<std::string>& python_env_path,
                                    const std::string& version, std::vector<std::string> export_paths,
                                    EnvPairs env_pairs, const std::string& python_bin_path) {
  write_script(ScriptShell::Posix, script_folder, tarvik_path, tools_path, python_env_path, version,
               std::move(export_paths), std::move(env_pairs), python_bin_path);
}

void create_fish_script(const std::string& script_folder, const std::string& tarvik_path,
                        const std::string& tools_path, const std::optional<std::string>& python_env_path,
                        const std::string& version, std::vector<std::string> export_paths, EnvPairs env_pairs,
                        const std::string& python_bin_path) {
  write_script(ScriptShell::Fish, script_folder, tarvik_path, tools_path, python_env_path, version,
               std::move(export_paths), std::move(env_pairs), python_bin_path);
}

/// A script rux may write is bigger than no activation script it wrote.
constexpr std::uint64_t kMaxScriptBytes = 1024 * 1024;

/// Whether what is at `path` may be replaced by a script: anything but a
/// regular file that is no script rux wrote (is_rux_activation_script): a
/// file of the user's of that name is kept. Nothing there and a link
/// (replaced, never written through) may; what the script cannot replace (a
/// folder, a place that cannot be reached) is left to the writing, which
/// gives the system's text.
bool script_place_is_free_or_ours(const fs::path& path) {
  struct stat info {};
  const UniqueFd file = open_regular_file(AT_FDCWD, path.c_str(), kMaxScriptBytes, &info);
  // EFBIG is the one failure to open that refuses the place: a file above kMaxScriptBytes is taken
  // for the user's. errno has to be read before another call can change it.
  if (!file.valid()) return errno != EFBIG;
  const std::optional<std::string> text = read_to_end(file.get(), kMaxScriptBytes);
  // When the read yields no text the answer is no, so a file that could not be identified is kept.
  return text && is_rux_activation_script(*text);
}

// Unlike script_place_is_free_or_ours, this answers no when nothing is there or the file cannot be
// opened: it asks for an existing script, not for a usable place.
bool holds_rux_activation_script(const fs::path& path) {
  const UniqueFd file = open_regular_file(AT_FDCWD, path.c_str(), kMaxScriptBytes);
  if (!file.valid()) return false;
  const std::optional<std::string> text = read_to_end(file.get(), kMaxScriptBytes);
  return text && is_rux_activation_script(*text);
}

// Returns the refusal as text and changes nothing on disk, so a caller can ask before starting
// work; create_executable_shell_script throws the same text.
std::optional<std::string> activation_script_refusal(const fs::path& path) {
  if (script_place_is_free_or_ours(path)) return std::nullopt;
  return fmt::format(
      "Cannot write the activation script {}: a file of that name is there that is no activation "
      "script rux wrote, and it is kept as it is; move it away and run again",
      path_text(path));
}

std::vector<fs::path> activation_script_paths(const std::string& script_folder, const std::string& version) {
  return {fs::path(script_folder) / fmt::format("activate_tarvik_{}.sh", version),
          fs::path(script_folder) / fmt::format("activate_tarvik_{}.fish", version)};
}

void create_executable_shell_script(const fs::path& path, std::string_view content) {
  // The script's folder is the base: a link at the script's own path (to a
  // file of the user's, say) is replaced by the script, never written
  // through, and the mode is set on the new file. A file of that name that
  // rux did not write stays, and the script is not written.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // No script is written once an interruption has begun.
  interrupt::hold_if_interrupted();
  try {
    if (auto refusal = activation_script_refusal(path)) throw Error(*refusal);
    // Has to be asked before the write, after which the file exists either way. A script that
    // replaces an earlier one is not noted as made by this run.
    const bool added = files::kind_of(folder, path.filename()) == files::Kind::missing;
    files::write_file(folder, path.filename(), content, 0755);
    if (added) made_by_run::note(made_by_run::What::script, path);
  } catch (const IoError& e) {
    // Turns the I/O error into a plain Error with the same text.
    throw Error(e.what());
  }
}

// Appends to the end, so folders already in PATH keep precedence. Does nothing for an empty folder
// or one that is already listed.
void add_path_to_path(const std::string& folder) {
  if (folder.empty()) return;
  std::string path = get_process_env("PATH").value_or("");
  if (!is_valid_utf8(path)) path.clear();
  // Both sides are compared without trailing slashes, so "/opt/bin/" counts as present when PATH
  // has "/opt/bin"; the folder itself is appended as given.
  const std::string wanted = trim_trailing_slashes(folder);
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop: "/a:/b" has size 5 and is read
  // from 0 and 3, then start is 6.
  while (!path.empty() && start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    if (trim_trailing_slashes(std::string_view(path).substr(start, end - start)) == wanted) return;
    start = end + 1;
  }
  set_process_env("PATH", path.empty() ? folder : path + ":" + folder);
}

ExitStatus run_command_using_activation_script(const std::string& activation_script, const std::string& command,
                                               const std::optional<std::string>& folder,
                                               const CommandExecutor& executor) {
  // The activation path is quoted as one word, while the command goes in as shell code. The shopt
  // needs a line of its own before the command, because bash expands aliases when it reads a line
  // and has them off in non-interactive shells.
  const std::string script = "source " + shell_quote(activation_script) + "\nshopt -s expand_aliases\n" + command;
  log::debug(kActivationLog, "Running command using activation script {}", activation_script);
  try {
    if (folder) {
      log::debug(kActivationLog, "Running command in directory {}", *folder);
      return executor.run_script_from_string_streaming_with_dir(script, *folder);
    }
    return executor.run_script_from_string_streaming(script);
  } catch (const Error& e) {
    // Adds context to errors the executor throws; the exit status it returns is passed on
    // unchanged.
    throw Error(fmt::format("Failed to execute command: {}", e.what()));
  }
}

}  // namespace rux
