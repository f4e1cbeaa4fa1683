#pragma once
// The system packages a framework installation needs on Linux: finding the
// distribution's package manager, the lists of required names, checking which
// are missing, installing them with sudo, and copying the debug probe's udev
// rules into the system.
//
// Every outside program runs through the command executor, one after another
// on the caller's thread; nothing is cached between calls. Names handed to a
// package query are quoted for the shell; names handed to an installation are
// checked first, so an option-like text never reaches the package manager.
// The two system files read or written here ("/etc/os-release" and the udev
// rules folder "/etc/udev/rules.d") come from system_files(), which test
// builds point elsewhere. Log target "rux::system_dependencies".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rux {

enum class PackageManager { Apt, Dnf, Pacman, Zypper };

/// "apt", "dnf", "pacman" or "zypper".
std::string_view package_manager_name(PackageManager manager);

/// The system files the prerequisites read and write.
struct SystemFiles {
  std::filesystem::path os_release;         ///< "/etc/os-release"
  std::filesystem::path udev_rules_folder;  ///< "/etc/udev/rules.d"
};

/// The system files in force. Test builds take them from the environment
/// variables RUX_TEST_OS_RELEASE and RUX_TEST_UDEV_RULES_DIR when set.
SystemFiles system_files();

/// The package manager of a distribution identifier (exact, lower case), or
/// none for an identifier not in the table.
std::optional<PackageManager> map_distro_to_package_manager(std::string_view identifier);

/// The package manager from the os-release file's ID, then its ID_LIKE
/// entries, then the first of apt, dnf, pacman, zypper that runs with
/// "--version"; none when nothing is found.
std::optional<PackageManager> determine_package_manager();

/// The base tools, the same for every package manager: git, wget, flex,
/// bison, gperf, ccache, dfu-util, cmake.
std::vector<std::string> get_prequisites();
/// The three general libraries of the detected package manager (none when
/// none is detected).
std::vector<std::string> get_general_prerequisites_based_on_package_manager();
/// The five QEMU libraries of the detected package manager.
std::vector<std::string> get_qemu_prerequisites_based_on_package_manager();

/// The names found missing, in order: git is judged by running
/// "git --version" alone (and reported at most once); every other name that
/// "command -v" does not find is looked up with the package manager's query
/// (with apt: one "dpkg-query" listing for all of them, a package counting
/// when dpkg has it installed; each name's own query only when that listing
/// cannot be had).
/// Throws rux::Error("Unsupported package manager") without a package
/// manager, after the program probes.
std::vector<std::string> check_tools_with_package_manager(const std::vector<std::string>& names,
                                                          std::optional<PackageManager> manager);

/// The outcome of the detailed prerequisites check.
struct PrerequisitesCheckResult {
  std::vector<std::string> missing;
  bool can_verify = false;    ///< the check itself could run
  bool shell_failed = false;  ///< not even "sh" runs: nothing could be verified

  bool operator==(const PrerequisitesCheckResult&) const = default;
};

/// Checks the base tools and the general libraries. When the check fails and
/// "sh" does not run either, the result says so (shell_failed); when the
/// shell works the check's error is thrown.
PrerequisitesCheckResult check_prerequisites_with_result();

/// The missing QEMU libraries; the check's error as is.
std::vector<std::string> check_qemu_prerequisites();

/// Whether "sh -c 'echo test'" runs and exits with status 0.
bool verify_shell_execution();

/// Installs each package with the detected package manager through sudo
/// (standard input the null device, output captured), one at a time in
/// order. Throws rux::Error: "Unsupported package manager" before anything
/// runs; "Failed to install {}: invalid package name" for a name that is not
/// letters, digits and + . _ : ~ @ - or starts with "-" (before anything
/// runs); "Failed to install {}: {}" with the system's text when sudo cannot
/// be started, or with "exit status N" and the error output when the
/// installation fails. Packages installed before a failure stay installed.
void install_prerequisites(const std::vector<std::string>& names);

/// The OpenOCD tool's folder in a tools folder.
inline constexpr std::string_view kOpenOcdToolFolder = "openocd-vesk32";

/// Copies the first "60-openocd.rules" found inside the OpenOCD tool's folder
/// of the tools folder (kOpenOcdToolFolder; itself no link, and no link inside
/// it followed) into the udev rules folder, unless a file of that name is
/// already there (then it is left alone; true). The rules run as root: a file
/// that is no regular file (a link included) or whose text is refused
/// (rules_refusal) is not copied; a warning names it and the result is
/// false. Throws rux::Error: "{} is a symbolic link; the OpenOCD rules are
/// not written through it" when a link stands at the destination,
/// "60-openocd.rules file not found in {}" (the tools folder), or "Failed to
/// copy {} to {} . Make sure you have the necessary permissions. Now you can
/// copy it manually." followed by a line with the system's error.
bool copy_openocd_rules(const std::string& tools_folder);

/// Why udev rules text is not copied, empty when it may be. The text is read
/// as udev reads it (lines ended by a line feed, a carriage return or a NUL;
/// a line ending in a backslash joined with the next after that one's
/// leading blanks; comment lines skipped, also inside a continuation) and is
/// copied only when every key of every rule selects a device or sets its
/// access: ACTION, SUBSYSTEM, SUBSYSTEMS, KERNEL, KERNELS, DRIVER, DRIVERS,
/// ATTR{...}, ATTRS{...}, ENV{...}, TAG, TAGS, LABEL, GOTO, MODE, GROUP,
/// SYMLINK. Words in comments and values refuse nothing. The reason names
/// the line and the key ("the rule on line 3 holds the key "RUN", which
/// neither selects a device nor sets its access"), or the line that does
/// not parse ("line 3 does not parse as a udev rule").
std::string rules_refusal(std::string_view text);

/// The USB driver installation, which this platform does not have: always
/// throws rux::Error("Unix not supported").
[[noreturn]] void install_driver_res(const std::string& driver);

}  // namespace rux
