/*
 * Finds the host's package manager, uses it to report missing packages and install them, and
 * copies a udev rules file into the system's rules folder once its contents pass a check. The
 * package side starts from determine_package_manager, whose answer selects the name list, the
 * query and the install command. Programs run through execute_command, so a non-zero exit arrives
 * as a status and a failed start as an exception, and the two are handled apart. On the rules side
 * the text is split into lines, joined into rules and read key by key before anything is written.
 * Apart from a constant table, nothing is kept between calls.
 */
#include "lib/system/system_dependencies.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "lib/system/command_executor.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/base/text_utils.hpp"
#include "lib/base/version_utils.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSystemDependenciesLog = "rux::system_dependencies";
// The file name at the destination. copy_openocd_rules spells out the same stem and extension when
// it searches for the source, so a new name has to be changed in both places.
constexpr std::string_view kRulesFile = "60-openocd.rules";

struct DistroEntry {
  PackageManager manager;
  std::vector<std::string_view> identifiers;
};

// Built on the first call and shared afterwards. Identifiers are compared whole and os-release
// values arrive in lower case, so an entry with a capital letter would match none of them.
const std::vector<DistroEntry>& distro_table() {
  static const std::vector<DistroEntry> table = {
      {PackageManager::Apt,
       {"pop", "kali", "neon", "zorin", "bodhi", "debian", "ubuntu", "deepin", "raspbian", "linuxmint", "elementary",
        "peppermint"}},
      {PackageManager::Dnf, {"ol", "rhel", "alma", "rocky", "fedora", "centos", "nobara", "mageia", "ultramarine"}},
      {PackageManager::Pacman, {"arch", "artix", "garuda", "manjaro", "cachyos", "endeavouros"}},
      {PackageManager::Zypper, {"sles", "sled", "opensuse", "opensuse-leap", "opensuse-tumbleweed"}},
  };
  return table;
}

/// The value of an os-release line: double quotes stripped from both ends, lower case.
std::string os_release_value(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  // Lower case is what the distro table holds: a line ID="Fedora" reaches here as Fedora and
  // leaves as fedora.
  return ascii_lower(std::string(value));
}

/// The package query, run as "sh -c"; the name is quoted for the shell.
std::string package_query(PackageManager manager, const std::string& name) {
  const std::string quoted = shell_quote(name);
  // Callers look only at the exit status. A pipeline ends with the status of its last command, so
  // in the three piped forms grep decides: 0 for a match, non-zero for none. The "--" keeps a name
  // that starts with a dash from being read as a grep option.
  switch (manager) {
    case PackageManager::Apt: return "apt list --installed | grep -- " + quoted;
    case PackageManager::Dnf: return "rpm -qa | grep -i -- " + quoted;
    case PackageManager::Pacman: return "pacman -Qs | grep -- " + quoted;
    case PackageManager::Zypper: return "zypper se --installed-only " + quoted;
  }
  return {};
}

// The words that follow "sudo", handed over one by one without a shell, so the name needs no
// quoting here. The -y and --noconfirm flags matter because a captured child has /dev/null as its
// standard input and could not be given an answer to a prompt.
std::vector<std::string> install_command(PackageManager manager, const std::string& name) {
  switch (manager) {
    case PackageManager::Apt: return {"apt", "install", "-y", name};
    case PackageManager::Dnf: return {"dnf", "install", "-y", name};
    case PackageManager::Pacman: return {"pacman", "-S", "--noconfirm", name};
    case PackageManager::Zypper: return {"zypper", "install", "-y", name};
  }
  return {};
}

// Guards the install command: a leading dash would make the package manager take the name for an
// option, and an empty name is no package. The ranges are spelled out so that the result does not
// depend on the locale. "libsdl2-2.0-0" passes, while "a b" fails on the blank.
bool is_valid_package_name(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("+._:~@-").find(c) != std::string_view::npos;
  });
}

// The captured streams are raw bytes, so each goes through utf8_lossy before it is quoted for the
// log.
std::string output_debug_form(const ProcessOutput& output) {
  return fmt::format("Output {{ status: ExitStatus({}), stdout: {}, stderr: {} }}", output.status.describe(),
                     debug_quote(utf8_lossy(output.out)), debug_quote(utf8_lossy(output.err)));
}

std::string optional_debug(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

/// The names of the packages dpkg has installed (architecture qualifiers
/// dropped), from one dpkg-query run; none when it cannot run or fails.
std::optional<std::set<std::string>> dpkg_installed_packages() {
  ProcessOutput output;
  try {
    // No shell is involved, so the ${...} fields reach dpkg-query untouched and are filled in by
    // it. Each package then gives one line with its state first, such as "installed
    // libffi-dev:amd64".
    output = execute_command("dpkg-query", {"-W", "-f=${db:Status-Status} ${binary:Package}\n"});
  } catch (const Error& e) {
    log::debug(kSystemDependenciesLog, "dpkg-query could not run: {}", e.what());
    return std::nullopt;
  }
  if (!output.status.success()) {
    log::debug(kSystemDependenciesLog, "dpkg-query failed: {}", output_debug_form(output));
    return std::nullopt;
  }
  std::set<std::string> names;
  std::string_view rest = output.out;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // When the last line has no line feed, the rest becomes empty and the loop ends after this
    // line.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    constexpr std::string_view kInstalled = "installed ";
    // The state must stand at the very start of the line: "not-installed x" and "config-files x"
    // both fail here, so removed packages whose configuration remains are not counted.
    if (line.rfind(kInstalled, 0) != 0) continue;
    std::string_view name = line.substr(kInstalled.size());
    // "libffi-dev:amd64" becomes "libffi-dev", the form used in the name lists. The set folds the
    // same package installed for several architectures into one entry.
    if (const std::size_t colon = name.find(':'); colon != std::string_view::npos) name = name.substr(0, colon);
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

// The same libraries go by different names on each family, for example libffi-dev for apt and
// libffi-devel for dnf, so a new requirement needs an entry in all four branches. Without a
// manager the list is empty; the check functions then fail later, in
// check_tools_with_package_manager.
std::vector<std::string> names_for(std::optional<PackageManager> manager, bool qemu) {
  if (!manager) return {};
  switch (*manager) {
    case PackageManager::Apt:
      if (qemu) return {"libgcrypt20", "libglib2.0-0", "libpixman-1-0", "libsdl2-2.0-0", "libslirp0"};
      return {"libffi-dev", "libusb-1.0-0", "libssl-dev"};
    case PackageManager::Dnf:
      if (qemu) return {"libgcrypt", "glib2", "pixman", "SDL2", "libslirp"};
      return {"libffi-devel", "libusb", "openssl-devel"};
    case PackageManager::Pacman:
      if (qemu) return {"libgcrypt", "glib", "pixman", "sdl2", "libslirp"};
      return {"libusb", "libffi", "openssl"};
    case PackageManager::Zypper:
      if (qemu) return {"libgcrypt20", "glib2", "pixman-1", "libSDL2-2_0-0", "libslirp"};
      return {"libusb-1_0-0", "libffi-devel", "libopenssl-devel"};
  }
  return {};
}

}  // namespace

// The text is more than a label: determine_package_manager runs it as the program name when it
// probes for installed managers, so it must stay the name of the executable.
std::string_view package_manager_name(PackageManager manager) {
  switch (manager) {
    case PackageManager::Apt: return "apt";
    case PackageManager::Dnf: return "dnf";
    case PackageManager::Pacman: return "pacman";
    case PackageManager::Zypper: return "zypper";
  }
  return "";
}

SystemFiles system_files() {
  SystemFiles files{"/etc/os-release", "/etc/udev/rules.d"};
#ifdef RUX_TESTING
  // In builds with RUX_TESTING defined, the environment can point either path elsewhere, so tests
  // need not touch the real system files.
  if (auto value = get_process_env("RUX_TEST_OS_RELEASE")) files.os_release = *value;
  if (auto value = get_process_env("RUX_TEST_UDEV_RULES_DIR")) files.udev_rules_folder = *value;
#endif
  return files;
}

// Expects lower case and one single identifier; a list such as "ubuntu debian" matches nothing and
// has to be split by the caller first. Returns nullopt for an unknown one.
std::optional<PackageManager> map_distro_to_package_manager(std::string_view identifier) {
  for (const auto& entry : distro_table()) {
    if (std::find(entry.identifiers.begin(), entry.identifiers.end(), identifier) != entry.identifiers.end()) {
      return entry.manager;
    }
  }
  return std::nullopt;
}

// Tries three sources in order of precision: the distro's own ID, then the relatives named in
// ID_LIKE, then whichever manager's binary answers. An unreadable os-release file is only logged
// and leads straight to the last. The result is not cached, so each call reads the file again and
// may start processes.
std::optional<PackageManager> determine_package_manager() {
  const fs::path os_release = system_files().os_release;
  std::optional<std::string> text;
  try {
    text = read_file(os_release);
  } catch (const Error& e) {
    log::debug(kSystemDependenciesLog, "Could not read {}: {}", utf8_lossy(os_release.native()), e.what());
  }
  if (text) {
    std::optional<std::string> id;
    std::optional<std::string> id_like;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\n', start);
      if (end == std::string::npos) end = text->size();
      std::string_view line = std::string_view(*text).substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      // The prefix has to start the line, so VERSION_ID= is not mistaken for ID=. If a key occurs
      // twice, the later line wins.
      if (line.starts_with("ID=")) id = os_release_value(line.substr(3));
      if (line.starts_with("ID_LIKE=")) id_like = os_release_value(line.substr(8));
      // For a last line without a line feed, end is the text's size, so start moves past it and
      // the loop stops.
      start = end + 1;
    }
    std::optional<PackageManager> found;
    if (id) found = map_distro_to_package_manager(*id);
    // ID_LIKE is a blank-separated list and the first known word decides. With ID=foo and
    // ID_LIKE="bar ubuntu debian", foo and bar match nothing, ubuntu gives Apt, and debian is not
    // looked at.
    if (!found && id_like) {
      std::size_t pos = 0;
      const std::string& like = *id_like;
      while (!found && pos < like.size()) {
        std::size_t word_start = like.find_first_not_of(" \t\n\r\f\v", pos);
        if (word_start == std::string::npos) break;
        std::size_t word_end = like.find_first_of(" \t\n\r\f\v", word_start);
        if (word_end == std::string::npos) word_end = like.size();
        found = map_distro_to_package_manager(std::string_view(like).substr(word_start, word_end - word_start));
        pos = word_end;
      }
    }
    if (found) {
      log::debug(kSystemDependenciesLog, "Package manager detected via /etc/os-release: {}",
                 package_manager_name(*found));
      return found;
    }
    log::debug(kSystemDependenciesLog, "Unrecognized distro: ID={}, ID_LIKE={}", optional_debug(id),
               optional_debug(id_like));
  }
  // The order settles the answer on a host where several managers are installed: apt is taken
  // before dnf, dnf before pacman, pacman before zypper. A binary that starts but exits non-zero
  // is passed over like one that cannot start.
  for (PackageManager manager :
       {PackageManager::Apt, PackageManager::Dnf, PackageManager::Pacman, PackageManager::Zypper}) {
    try {
      if (execute_command(std::string(package_manager_name(manager)), {"--version"}).status.success()) {
        log::debug(kSystemDependenciesLog, "Package manager detected via binary probe: {}",
                   package_manager_name(manager));
        return manager;
      }
    } catch (const Error&) {
      // Not installed: try the next one.
    }
  }
  return std::nullopt;
}

// These names serve twice: check_tools_with_package_manager first looks for a command of that name
// and then for a package of that name, and they can also be passed to the install command.
std::vector<std::string> get_prequisites() {
  return {"git", "wget", "flex", "bison", "gperf", "ccache", "dfu-util", "cmake"};
}

std::vector<std::string> get_general_prerequisites_based_on_package_manager() {
  return names_for(determine_package_manager(), false);
}

std::vector<std::string> get_qemu_prerequisites_based_on_package_manager() {
  return names_for(determine_package_manager(), true);
}

// Narrows the list in stages: git by running it, the other names by looking for a command, and
// what is left by asking the package database. Libraries such as libssl-dev have no command of
// their own and so reach the last stage. The result keeps the order of the names, except that a
// missing git comes first.
std::vector<std::string> check_tools_with_package_manager(const std::vector<std::string>& names,
                                                          std::optional<PackageManager> manager) {
  std::vector<std::string> missing;
  try {
    // Git is probed whether or not the names contain it, so the result can hold "git" for a list
    // that never mentioned it. The loop below skips the name to avoid a second entry.
    ProcessOutput git = execute_command("git", {"--version"});
    if (git.status.success()) {
      log::debug(kSystemDependenciesLog, "git is already installed: {}", output_debug_form(git));
    } else {
      log::debug(kSystemDependenciesLog, "check for git failed: {}", output_debug_form(git));
      missing.push_back("git");
    }
  } catch (const Error&) {
    missing.push_back("git");
  }

  std::vector<std::string> remaining;
  for (const auto& name : names) {
    if (name == "git") continue;
    try {
      // "command" is built into the shell, hence the sh. It succeeds when the name resolves and
      // does not run the tool itself.
      ProcessOutput probe = execute_command("sh", {"-c", "command -v -- " + shell_quote(name)});
      if (probe.status.success()) {
        log::debug(kSystemDependenciesLog, "{} is already installed: {}", name, output_debug_form(probe));
        continue;
      }
      log::debug(kSystemDependenciesLog, "'command -v' check for {} failed: {}", name, output_debug_form(probe));
    } catch (const Error& e) {
      log::debug(kSystemDependenciesLog, "'command -v' check for {} failed with error: {}", name, e.what());
    }
    // Both a failed lookup and a shell that could not start end here: neither proves the package
    // absent, so the decision is left to the package manager.
    remaining.push_back(name);
  }

  log::debug(kSystemDependenciesLog, "Using package manager: {}",
             manager ? "Some(" + debug_quote(package_manager_name(*manager)) + ")" : std::string("None"));
  // Thrown even when every name was already found as a command, since the test comes after the
  // probes and does not look at what remains. check_prerequisites_with_result relies on catching
  // it.
  if (!manager) throw Error("Unsupported package manager");

  // On Debian's family one listing of the package database answers for
  // every name at once; only without it each name is asked for alone.
  std::optional<std::set<std::string>> installed;
  if (*manager == PackageManager::Apt && !remaining.empty()) installed = dpkg_installed_packages();
  for (const auto& name : remaining) {
    // An empty set is still an answer, namely that nothing is installed, and marks every remaining
    // name as missing. Only nullopt, meaning dpkg-query gave no usable listing, leads to the
    // single queries below.
    if (installed) {
      if (installed->count(name)) {
        log::debug(kSystemDependenciesLog, "{} is already installed (dpkg database)", name);
        continue;
      }
      log::debug(kSystemDependenciesLog, "check for {} failed: not installed according to dpkg-query", name);
      missing.push_back(name);
      continue;
    }
    try {
      ProcessOutput query = execute_command("sh", {"-c", package_query(*manager, name)});
      if (query.status.success()) {
        log::debug(kSystemDependenciesLog, "{} is already installed: {}", name, output_debug_form(query));
        continue;
      }
      if (*manager == PackageManager::Apt)
        log::debug(kSystemDependenciesLog, "check for {} failed: {}", name, output_debug_form(query));
    } catch (const Error& e) {
      if (*manager == PackageManager::Apt)
        log::debug(kSystemDependenciesLog, "check for {} failed: {}", name, e.what());
    }
    // Reached both when the query reports no match and when it could not be started, so a name
    // counts as missing unless something confirmed it.
    missing.push_back(name);
  }
  return missing;
}

// Separates a host where the check failed from one where no shell can be run at all. The first is
// reported by an exception, the second by a result with an empty list whose flags are reversed
// from those of a completed check. An empty list therefore means "nothing missing" only together
// with the flags.
PrerequisitesCheckResult check_prerequisites_with_result() {
  std::vector<std::string> names = get_prequisites();
  std::optional<PackageManager> manager = determine_package_manager();
  for (auto& name : names_for(manager, false)) names.push_back(std::move(name));
  log::debug(kSystemDependenciesLog, "Checking for prerequisites with detailed result...");
  log::debug(kSystemDependenciesLog, "will be checking for : {}", debug_form(names));
  try {
    return {check_tools_with_package_manager(names, manager), true, false};
  } catch (const Error& e) {
    log::debug(kSystemDependenciesLog, "Prerequisites check encountered an error: {}", e.what());
    // verify_shell_execution handles its own exceptions before it returns, so this bare throw
    // passes on the original error, such as "Unsupported package manager".
    if (verify_shell_execution()) throw;
    log::debug(kSystemDependenciesLog, "Shell execution verification also failed");
    return {{}, false, true};
  }
}

// Unlike check_prerequisites_with_result, this lets errors from the check reach the caller,
// including the one for an unknown package manager.
std::vector<std::string> check_qemu_prerequisites() {
  std::optional<PackageManager> manager = determine_package_manager();
  std::vector<std::string> names = names_for(manager, true);
  log::debug(kSystemDependenciesLog, "Checking for QEMU prerequisites...");
  log::debug(kSystemDependenciesLog, "will be checking for : {}", debug_form(names));
  return check_tools_with_package_manager(names, manager);
}

// Judges by the exit status alone; the echoed text is not compared. A shell that cannot be started
// gives false instead of an exception, which lets a caller use this inside a catch block.
bool verify_shell_execution() {
  try {
    ProcessOutput output = execute_command("sh", {"-c", "echo test"});
    if (output.status.success()) {
      log::debug(kSystemDependenciesLog, "Shell execution verification succeeded");
      return true;
    }
    log::debug(kSystemDependenciesLog, "Shell execution verification failed with non-zero exit code");
    return false;
  } catch (const Error& e) {
    log::debug(kSystemDependenciesLog, "Shell execution verification failed with error: {}", debug_quote(e.what()));
    return false;
  }
}

void install_prerequisites(const std::vector<std::string>& names) {
  std::optional<PackageManager> manager = determine_package_manager();
  if (!manager) throw Error("Unsupported package manager");
  // All names are checked before the first install, so one bad name in the list leaves the system
  // unchanged.
  for (const auto& name : names) {
    if (!is_valid_package_name(name)) throw Error(fmt::format("Failed to install {}: invalid package name", name));
  }
  // Packages are installed one at a time and the first failure throws: with a, b and c, a failure
  // at b leaves a installed and c untried.
  for (const auto& name : names) {
    ProcessOutput output;
    try {
      output = execute_command("sudo", install_command(*manager, name));
    } catch (const Error& e) {
      throw Error(fmt::format("Failed to install {}: {}", name, e.what()));
    }
    if (!output.status.success()) {
      // A child that ended by a signal has no exit code, so the signal number is reported in its
      // place.
      std::string detail = output.status.code ? fmt::format("exit status {}", *output.status.code)
                                              : fmt::format("signal {}", output.status.signal.value_or(0));
      std::string err = trim_whitespace(utf8_lossy(output.err));
      if (!err.empty()) detail += ": " + err;
      throw Error(fmt::format("Failed to install {}: {}", name, detail));
    }
    log::debug(kSystemDependenciesLog, "Successfully installed {}", name);
  }
}

namespace {

/// The largest rules file read.
constexpr std::uint64_t kMaxRulesBytes = 1 << 20;
/// The longest line udev reads, and the longest rule once its continued
/// lines are joined (a longer one it skips or stops at).
constexpr std::size_t kMaxRulesLine = 16384;

/// The lines of a rules file as udev reads them: a line ends at a line feed,
/// a carriage return or a NUL; a line feed and a carriage return next to each
/// other (either order) end one line.
std::vector<std::string_view> rules_file_lines(std::string_view text) {
  // The views point into the caller's text, which must outlive them. Empty lines are kept because
  // rules_refusal derives its line numbers from the position in this list.
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = at;
    while (at < text.size() && text[at] != '\n' && text[at] != '\r' && text[at] != '\0') ++at;
    lines.push_back(text.substr(start, at - start));
    // A text that ends with a line end gives no extra empty line: "a\n" is one line, while "a\n\n"
    // is two.
    if (at == text.size()) break;
    const char end = text[at++];
    // Only two different characters are merged. "a\r\nb" gives a and b, while "a\n\nb" keeps the
    // empty line between them. A NUL ends its line alone.
    if (end != '\0' && at < text.size() && (text[at] == '\n' || text[at] == '\r') && text[at] != end) ++at;
  }
  return lines;
}

constexpr std::string_view kRulesBlanks = " \t\n\r";

bool is_rules_blank(char c) { return kRulesBlanks.find(c) != std::string_view::npos; }

/// Whether a key selects a device or sets its access; `attribute` tells
/// whether it was written with one ("ATTR{idVendor}").
bool is_device_or_access_key(std::string_view key, bool attribute) {
  static constexpr std::string_view kWithAttribute[] = {"ATTR", "ATTRS", "ENV"};
  static constexpr std::string_view kPlain[] = {"ACTION", "SUBSYSTEM", "SUBSYSTEMS", "KERNEL", "KERNELS",
                                                "DRIVER", "DRIVERS",   "TAG",        "TAGS",   "LABEL",
                                                "GOTO",   "MODE",      "GROUP",      "SYMLINK"};
  if (attribute) {
    return std::find(std::begin(kWithAttribute), std::end(kWithAttribute), key) != std::end(kWithAttribute);
  }
  return std::find(std::begin(kPlain), std::end(kPlain), key) != std::end(kPlain);
}

/// Why one rule (its continued lines joined) is refused, read key by key as
/// udev reads it: blanks and commas between pairs; a key ends at a blank, at
/// "=" or "{", or before "+=", "-=", "!=" or ":="; an attribute in braces;
/// the operator "==", "!=", "+=", "-=", "=" or ":="; a value in double quotes,
/// maybe marked "e" (escapes) and "i" (any case), inside which a backslash
/// takes the quote after it ("e" values: any character after it). Empty when
/// every key is allowed; nullopt when the rule does not parse.
std::optional<std::string> rule_key_refusal(std::string_view rule) {
  std::size_t at = 0;
  const std::size_t end = rule.size();
  // Each turn consumes one whole pair and stops at the first one refused or malformed. For
  // SUBSYSTEM=="usb", RUN+="x" the first turn passes SUBSYSTEM and the second returns "RUN".
  for (;;) {
    while (at < end && (is_rules_blank(rule[at]) || rule[at] == ',')) ++at;
    if (at == end) return std::string();
    const std::size_t key_start = at;
    for (;; ++at) {
      // The text ran out before an operator, so a lone word such as MODE does not parse.
      if (at == end) return std::nullopt;
      const char c = rule[at];
      if (is_rules_blank(c) || c == '=' || c == '{') break;
      // These characters end the key only as the first half of an operator; in A-B=="x" the dash
      // stays part of the key.
      if ((c == '+' || c == '-' || c == '!' || c == ':') && at + 1 < end && rule[at + 1] == '=') break;
    }
    const std::string_view key = rule.substr(key_start, at - key_start);
    bool attribute = false;
    if (rule[at] == '{') {
      const std::size_t close = rule.find('}', at + 1);
      if (close == std::string_view::npos) return std::nullopt;
      attribute = true;
      at = close + 1;
    }
    // Keeps the braces for the message, as in "IMPORT{program}", whereas the lookup uses the key
    // without them.
    const std::string_view written = rule.substr(key_start, at - key_start);
    while (at < end && is_rules_blank(rule[at])) ++at;
    const std::string_view rest = rule.substr(at);
    bool two = false;
    // The two-character operators are tried first: taking "==" for "=" would leave a second "="
    // where the value should start.
    for (std::string_view op : {"==", "!=", "+=", "-=", ":="}) two = two || rest.substr(0, 2) == op;
    if (two) {
      at += 2;
    } else if (!rest.empty() && rest.front() == '=') {
      at += 1;
    } else {
      return std::nullopt;
    }
    while (at < end && is_rules_blank(rule[at])) ++at;
    bool escaped = false;
    bool any_case = false;
    // Accepts e, i, ei or ie before the quote, and fails on a repeated or different letter. At
    // most two characters are examined here; a third one is caught by the test for the quote that
    // follows.
    for (std::size_t k = at; k < end && rule[k] != '"' && k < at + 2; ++k) {
      if (rule[k] == 'e' && !escaped) {
        escaped = true;
      } else if (rule[k] == 'i' && !any_case) {
        any_case = true;
      } else {
        return std::nullopt;
      }
    }
    at += (escaped ? 1 : 0) + (any_case ? 1 : 0);
    if (at >= end || rule[at] != '"') return std::nullopt;
    for (++at;; ++at) {
      if (at >= end) return std::nullopt;
      if (rule[at] == '"') break;
      // Steps over the escaped character so that its quote does not end the value. In "a\"b" the
      // value runs to the last quote; without the skip, b would be read as the start of a new key.
      // A skip past the end is caught by the bound at the top of the loop.
      if (rule[at] == '\\' && (escaped || (at + 1 < end && rule[at + 1] == '"'))) ++at;
    }
    ++at;
    // Tested after the value has been read, so a refused key is reported only when its own pair is
    // well formed; otherwise the rule counts as unparsable.
    if (!is_device_or_access_key(key, attribute)) return std::string(written);
  }
}

}  // namespace

// Returns an empty string when every rule is accepted, otherwise the reason for the first that is
// not, worded to follow a colon in a log line. The file is accepted or refused as a whole.
std::string rules_refusal(std::string_view text) {
  // Read as udev reads the file: the leading blanks of every line dropped,
  // comment lines skipped (also between continued lines), a line ending in
  // a backslash joined with the next.
  std::string rule;
  bool continued = false;
  std::size_t rule_line = 0;
  auto unreadable = [&](std::size_t number) { return fmt::format("line {} does not parse as a udev rule", number); };
  const std::vector<std::string_view> lines = rules_file_lines(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Lines are counted from 1, comments and empty lines included, so the number matches what an
    // editor shows.
    const std::size_t number = i + 1;
    std::string_view line = lines[i];
    if (line.size() >= kMaxRulesLine) return unreadable(number);
    while (!line.empty() && is_rules_blank(line.front())) line.remove_prefix(1);
    if (!line.empty() && line.front() == '#') continue;
    if (!continued) {
      rule.clear();
      rule_line = number;
    }
    rule += line;
    // The joined length is tested as well, since several lines below the limit can together exceed
    // it.
    if (rule.size() >= kMaxRulesLine) return unreadable(rule_line);
    // The backslash must be the very last character; one followed by a blank does not continue the
    // rule and is left for the key reader.
    if (!rule.empty() && rule.back() == '\\') {
      rule.pop_back();
      continued = true;
      continue;
    }
    continued = false;
    // A blank line arrives here as an empty rule, which holds no pairs and is accepted.
    std::optional<std::string> key = rule_key_refusal(rule);
    if (!key) return unreadable(rule_line);
    if (!key->empty()) {
      return fmt::format("the rule on line {} holds the key {}, which neither selects a device nor sets its access",
                         rule_line, debug_quote(*key));
    }
  }
  // The text ended while a rule was still waiting for its next line, so that rule was never
  // checked.
  if (continued) return unreadable(rule_line);
  return {};
}

// Returns true when the rules file is in place, whether it was there before or has just been
// written, and false when the source is refused, which is logged as a warning. A link at the
// destination, a missing source and a failed read or write throw.
bool copy_openocd_rules(const std::string& tools_folder) {
  const fs::path destination = system_files().udev_rules_folder / kRulesFile;
  struct stat destination_info {};
  // lstat looks at the entry itself, so even a dangling link is noticed. An existing entry of
  // another kind ends the function at once, without comparing its contents or looking for a
  // source. If lstat fails, the copy is attempted.
  if (::lstat(destination.c_str(), &destination_info) == 0) {
    if (S_ISLNK(destination_info.st_mode)) {
      throw Error(fmt::format("{} is a symbolic link; the OpenOCD rules are not written through it",
                              utf8_lossy(destination.native())));
    }
    log::debug(kSystemDependenciesLog, "openocd rules file already exists");
    return true;
  }
  // Only the OpenOCD tool's own folder, itself no link, is searched (the
  // search follows no link inside it).
  const fs::path openocd_folder = fs::path(tools_folder) / kOpenOcdToolFolder;
  struct stat folder_info {};
  std::vector<std::string> found;
  if (::lstat(openocd_folder.c_str(), &folder_info) == 0 && S_ISDIR(folder_info.st_mode)) {
    found = find_by_name_and_extension(openocd_folder.native(), "60-openocd", "rules");
  }
  if (found.empty()) throw Error(fmt::format("60-openocd.rules file not found in {}", tools_folder));
  const std::string& source = found.front();
  auto copy_failed = [&](const std::string& cause) {
    return Error(fmt::format(
        "Failed to copy {} to {} . Make sure you have the necessary permissions. Now you can copy it manually.\n"
        "Caused by: {}",
        source, utf8_lossy(destination.native()), cause));
  };
  // What is checked is what is copied: the file is read once, through a
  // descriptor that no link leads to.
  std::string text;
  try {
    // O_NOFOLLOW makes the open fail when the last path component is a link, which the handler
    // below turns into a warning. O_NONBLOCK keeps the open from waiting on a FIFO until the file
    // type has been tested.
    UniqueFd fd = open_file(source, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throw IoError::from_errno();
    if (!S_ISREG(info.st_mode)) {
      log::warn(kSystemDependenciesLog, "Not copying the udev rules {}: it is not a regular file", debug_quote(source));
      return false;
    }
    // The path under /proc/self/fd leads to the file already open, even if its name has since been
    // given to another. The descriptor must therefore stay open until the read is done.
    text = read_file(fs::path("/proc/self/fd") / std::to_string(fd.get()), kMaxRulesBytes);
  } catch (const IoError& e) {
    if (e.code() == std::errc::too_many_symbolic_link_levels) {
      log::warn(kSystemDependenciesLog, "Not copying the udev rules {}: it is a symbolic link", debug_quote(source));
      return false;
    }
    throw copy_failed(e.what());
  }
  // Runs before the destination is touched, so a refused file leaves the rules folder as it was.
  if (std::string refusal = rules_refusal(text); !refusal.empty()) {
    log::warn(kSystemDependenciesLog, "Not copying the udev rules {}: {}", debug_quote(source), refusal);
    return false;
  }
  // Through a temporary file renamed into place: a copy cut off part-way
  // leaves no rules file that the next run would take for an installed one.
  try {
    replace_file(destination, text, 0644);
  } catch (const IoError& e) {
    throw copy_failed(e.what());
  }
  return true;
}

// Throws on every call, whatever the driver's name.
void install_driver_res(const std::string& /*driver*/) { throw Error("Unix not supported"); }

}  // namespace rux
