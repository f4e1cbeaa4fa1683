#include "lib/system/system_dependencies.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <iterator>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::write_file;

/// A machine of our own: an os-release file, a udev rules folder and a PATH
/// that holds only the shell's basics and the stand-in programs the test
/// writes. Every stand-in appends its name and arguments to one record file.
struct StandInMachine {
  test::HermeticHome home;
  fs::path bin = home / "bin";
  fs::path os_release = home / "etc/os-release";
  fs::path rules = home / "etc/udev/rules.d";
  fs::path record = home / "record";
  test::ScopedEnv path{"PATH", bin.string()};
  test::ScopedEnv os_release_env{"RUX_TEST_OS_RELEASE", os_release.string()};
  test::ScopedEnv rules_env{"RUX_TEST_UDEV_RULES_DIR", rules.string()};
  test::ScopedEnv record_env{"RECORD", record.string()};

  StandInMachine() {
    fs::create_directories(bin);
    fs::create_directories(rules);
    for (const char* tool : {"sh", "grep", "cat", "printf", "readlink"}) {
      fs::create_symlink(fs::path("/bin") / tool, bin / tool);
    }
  }
  /// A program that records "name arg..." and runs `body`.
  void program(const std::string& name, const std::string& body = "exit 0") const {
    test::write_executable(bin / name, "#!/bin/sh\necho \"" + name + " $*\" >> \"$RECORD\"\n" + body + "\n");
  }
  void distro(const std::string& text) const { write_file(os_release, text); }
  std::string recorded() const { return fs::exists(record) ? read_file(record) : ""; }
};

TEST(PackageManager, DetectedFromOsReleaseThenByProbingPrograms) {
  struct Case {
    std::optional<std::string> os_release;
    std::vector<std::string> programs;
    std::optional<PackageManager> expected;
  };
  const std::vector<Case> cases = {
      {"NAME=\"Ubuntu\"\nID=\"Ubuntu\"\n", {}, PackageManager::Apt},
      {"ID=linuxmint\r\nID_LIKE=\"ubuntu debian\"\r\n", {}, PackageManager::Apt},
      {"ID=someos\nID_LIKE=\"ubuntu debian\"\n", {}, PackageManager::Apt},
      {"ID=almalinux\nID_LIKE=\"rhel centos fedora\"\n", {}, PackageManager::Dnf},
      {"ID=arch\nID=opensuse-tumbleweed\n", {}, PackageManager::Zypper},
      {"ID='debian'\n", {}, std::nullopt},
      {std::nullopt, {"pacman", "zypper"}, PackageManager::Pacman},
      {"ID=unknown\n", {"zypper"}, PackageManager::Zypper},
      {std::nullopt, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    StandInMachine m;
    if (c.os_release) m.distro(*c.os_release);
    for (const auto& p : c.programs) m.program(p);
    EXPECT_EQ(determine_package_manager(), c.expected) << c.os_release.value_or("<none>");
    if (!c.os_release && !c.programs.empty()) {
      // Probed in the documented order, stopping at the first that runs.
      EXPECT_EQ(m.recorded(), "pacman --version\n");
    }
  }
  EXPECT_EQ(map_distro_to_package_manager("endeavouros"), PackageManager::Pacman);
  EXPECT_EQ(map_distro_to_package_manager("Ubuntu"), std::nullopt);
}

TEST(Prerequisites, DetailedCheckExaminesElevenNamesAndJudgesGitByItsProbe) {
  StandInMachine m;
  m.distro("ID=debian\n");
  m.program("git");
  for (const char* tool : {"wget", "flex", "bison", "gperf", "ccache", "cmake"}) m.program(tool);
  // "apt list --installed" knows libssl-dev only; dfu-util and the other libraries are missing.
  m.program("apt", "echo 'libssl-dev/stable,now 3.0.11 amd64 [installed]'");
  auto result = check_prerequisites_with_result();
  EXPECT_EQ(result, (PrerequisitesCheckResult{{"dfu-util", "libffi-dev", "libusb-1.0-0"}, true, false}));
  const std::string record = m.recorded();
  EXPECT_EQ(record.find("git --version\n"), 0u);
  EXPECT_EQ(record.find("git --version", 1), std::string::npos);  // git is asked once, by its own probe
  EXPECT_NE(record.find("apt list --installed"), std::string::npos);

  // Everything present.
  m.program("dfu-util");
  m.program("apt", "echo 'libffi-dev libusb-1.0-0 libssl-dev'");
  EXPECT_EQ(check_prerequisites_with_result(), (PrerequisitesCheckResult{{}, true, false}));

  // git that fails its probe is missing, whatever the list.
  m.program("git", "exit 1");
  EXPECT_EQ(check_tools_with_package_manager({"cmake"}, PackageManager::Apt), std::vector<std::string>{"git"});
  EXPECT_EQ(check_tools_with_package_manager({"git", "git"}, PackageManager::Apt), std::vector<std::string>{"git"});
}

TEST(Prerequisites, OnDebianOneDpkgListingAnswersForEveryPackage) {
  StandInMachine m;
  m.distro("ID=debian\n");
  m.program("git");
  for (const char* tool : {"wget", "flex", "bison", "gperf", "ccache", "cmake"}) m.program(tool);
  m.program("apt", "echo 'libffi-dev/stable,now 3.4 amd64 [installed]'");
  // Installed with an architecture, removed with its configuration left
  // behind, a longer name that merely begins with a wanted one.
  m.program("dpkg-query",
            "printf 'installed libssl-dev:amd64\\nconfig-files libffi-dev\\ninstalled libusb-1.0-0-dev\\n"
            "installed bash\\n'");
  auto result = check_prerequisites_with_result();
  EXPECT_EQ(result, (PrerequisitesCheckResult{{"dfu-util", "libffi-dev", "libusb-1.0-0"}, true, false}));
  const std::string record = m.recorded();
  std::size_t queries = 0;
  for (std::size_t at = record.find("dpkg-query"); at != std::string::npos; at = record.find("dpkg-query", at + 1)) {
    ++queries;
  }
  EXPECT_EQ(queries, 1u) << record;
  EXPECT_EQ(record.find("apt "), std::string::npos) << record;

  // Nothing left to ask the package manager about: no listing at all.
  fs::remove(m.record);
  EXPECT_EQ(check_tools_with_package_manager({"cmake"}, PackageManager::Apt), std::vector<std::string>{});
  EXPECT_EQ(m.recorded().find("dpkg-query"), std::string::npos);

  // A listing that fails: each name is asked for as before.
  m.program("dpkg-query", "exit 2");
  EXPECT_EQ(check_tools_with_package_manager({"libffi-dev", "libusb-1.0-0"}, PackageManager::Apt),
            std::vector<std::string>{"libusb-1.0-0"});
}

TEST(Prerequisites, PackageQueriesQuoteTheNames) {
  StandInMachine m;
  for (PackageManager manager :
       {PackageManager::Apt, PackageManager::Dnf, PackageManager::Pacman, PackageManager::Zypper}) {
    fs::remove(m.record);
    m.program("git");
    m.program("apt", "echo installed-list");
    m.program("rpm", "echo installed-list");
    m.program("pacman", "echo installed-list");
    m.program("zypper", "exit 104");
    auto missing = check_tools_with_package_manager({"x;touch PWNED", "-v"}, manager);
    EXPECT_EQ(missing, (std::vector<std::string>{"x;touch PWNED", "-v"})) << package_manager_name(manager);
    EXPECT_FALSE(fs::exists(fs::current_path() / "PWNED"));
    if (manager == PackageManager::Zypper) {
      EXPECT_NE(m.recorded().find("zypper se --installed-only x;touch PWNED\n"), std::string::npos) << m.recorded();
    }
  }
}

TEST(Prerequisites, WithoutAPackageManagerTheCheckFailsUnlessTheShellIsGone) {
  StandInMachine m;
  m.distro("ID=plan9\n");
  m.program("git");
  EXPECT_EQ(error_of([] { check_prerequisites_with_result(); }), "Unsupported package manager");
  EXPECT_EQ(error_of([] { check_qemu_prerequisites(); }), "Unsupported package manager");
  EXPECT_TRUE(get_general_prerequisites_based_on_package_manager().empty());

  fs::remove(m.bin / "sh");
  EXPECT_FALSE(verify_shell_execution());
  EXPECT_EQ(check_prerequisites_with_result(), (PrerequisitesCheckResult{{}, false, true}));
}

TEST(Prerequisites, QemuCheckUsesTheLibrariesOfTheDetectedManager) {
  StandInMachine m;
  m.distro("ID=fedora\n");
  m.program("git");
  m.program("rpm", "echo 'glib2-2.78 pixman-0.42 SDL2-2.28'");
  EXPECT_EQ(get_qemu_prerequisites_based_on_package_manager(),
            (std::vector<std::string>{"libgcrypt", "glib2", "pixman", "SDL2", "libslirp"}));
  EXPECT_EQ(check_qemu_prerequisites(), (std::vector<std::string>{"libgcrypt", "libslirp"}));
}

TEST(InstallPrerequisites, RunsSudoPerPackageAndReportsFailures) {
  StandInMachine m;
  m.distro("ID=ubuntu\n");
  // sudo never waits on a terminal: its standard input is the null device.
  m.program("sudo", "[ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] || exit 9");
  install_prerequisites({"git", "libusb-1.0-0", "python3.11"});
  EXPECT_EQ(m.recorded(),
            "sudo apt install -y git\nsudo apt install -y libusb-1.0-0\nsudo apt install -y python3.11\n");

  struct Case {
    std::string distro;
    std::string command;
  };
  for (const auto& c : std::vector<Case>{{"ID=rocky", "sudo dnf install -y cmake\n"},
                                         {"ID=manjaro", "sudo pacman -S --noconfirm cmake\n"},
                                         {"ID=sles", "sudo zypper install -y cmake\n"}}) {
    fs::remove(m.record);
    m.distro(c.distro);
    install_prerequisites({"cmake"});
    EXPECT_EQ(m.recorded(), c.command);
  }

  // An installation that fails ends the run with its status and error output.
  fs::remove(m.record);
  m.distro("ID=debian");
  m.program("sudo", "case \"$*\" in *wget*) echo 'E: Unable to locate package wget' >&2; exit 100;; esac");
  EXPECT_EQ(error_of([] {
              install_prerequisites({"git", "wget", "flex"});
            }),
            "Failed to install wget: exit status 100: E: Unable to locate package wget");
  EXPECT_EQ(m.recorded(), "sudo apt install -y git\nsudo apt install -y wget\n");

  // Names that are not package names never reach sudo.
  fs::remove(m.record);
  for (const char* bad : {"-oDPkg::Pre-Invoke::=touch /tmp/x", "a b", "", "x;y", "name$(id)"}) {
    EXPECT_EQ(error_of([&] {
                install_prerequisites({"git", bad});
              }),
              fmt::format("Failed to install {}: invalid package name", bad));
  }
  EXPECT_EQ(m.recorded(), "");

  // No sudo at all.
  fs::remove(m.bin / "sudo");
  EXPECT_EQ(error_of([] { install_prerequisites({"git"}); }),
            "Failed to install git: No such file or directory (os error 2)");
  install_prerequisites({});

  m.distro("ID=plan9");
  EXPECT_EQ(error_of([] { install_prerequisites({}); }), "Unsupported package manager");
}

/// The rules file inside the OpenOCD tool's folder of `tools`.
fs::path rules_source(const fs::path& tools) {
  return tools / "openocd-vesk32/v0.12/share/openocd/contrib/60-openocd.rules";
}

TEST(OpenOcdRules, CopiedOnceFromTheToolsFolder) {
  StandInMachine m;
  const fs::path tools = m.home / "tools";
  const fs::path source = rules_source(tools);
  write_file(source, "ATTRS{idVendor}==\"303a\"\n");
  copy_openocd_rules(tools.string());
  EXPECT_EQ(read_file(m.rules / "60-openocd.rules"), "ATTRS{idVendor}==\"303a\"\n");

  // An installed file is never overwritten.
  write_file(source, "ATTRS{idVendor}==\"0000\"\n");
  test::LogCapture logs;
  copy_openocd_rules(tools.string());
  EXPECT_EQ(read_file(m.rules / "60-openocd.rules"), "ATTRS{idVendor}==\"303a\"\n");
  EXPECT_TRUE(logs.contains("openocd rules file already exists"));

  fs::remove(m.rules / "60-openocd.rules");
  EXPECT_EQ(error_of([&] { copy_openocd_rules((m.home / "empty").string()); }),
            "60-openocd.rules file not found in " + (m.home / "empty").string());

  fs::remove_all(m.rules);
  EXPECT_EQ(error_of([&] { copy_openocd_rules(tools.string()); }),
            "Failed to copy " + source.string() + " to " + (m.rules / "60-openocd.rules").string() +
                " . Make sure you have the necessary permissions. Now you can copy it manually.\n"
                "Caused by: No such file or directory (os error 2)");
}

// A copy that fails part-way (here: writing more than the file-size limit)
// leaves no rules file behind, so the next run copies the rules whole rather
// than taking a cut-off file for an installed one.
TEST(OpenOcdRules, CopyThatFailsPartWayLeavesNoRulesFile) {
  StandInMachine m;
  const fs::path source = rules_source(m.home / "tools");
  std::string text;
  for (int i = 0; text.size() < 64 * 1024; ++i) {
    text += fmt::format("ATTRS{{idVendor}}==\"303a\", ATTRS{{idProduct}}==\"{:04x}\", MODE=\"0666\"\n", i);
  }
  write_file(source, text);
  const fs::path destination = m.rules / "60-openocd.rules";

  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string error = error_of([&] { copy_openocd_rules((m.home / "tools").string()); });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  EXPECT_EQ(error, "Failed to copy " + source.string() + " to " + destination.string() +
                       " . Make sure you have the necessary permissions. Now you can copy it manually.\n"
                       "Caused by: File too large (os error 27)");
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));
  EXPECT_EQ(std::distance(fs::directory_iterator(m.rules), fs::directory_iterator()), 0);

  EXPECT_TRUE(copy_openocd_rules((m.home / "tools").string()));
  const std::string copied = read_file(destination);
  EXPECT_EQ(copied.size(), text.size());
  EXPECT_TRUE(copied == text);
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(static_cast<mode_t>(fs::status(destination).permissions() & fs::perms::all), 0644 & ~mask);
}

// Rules run as root: a rules file from a tools folder (which a tool-set file
// can name) is copied only when every key of every rule, read as udev reads
// the file, selects a device or sets its access. Words in comments and values
// refuse nothing; a key that udev puts together from continued lines, any
// other key, and a line that does not parse refuse the whole file.
TEST(OpenOcdRules, CopiedOnlyWhenEveryKeySelectsADeviceOrSetsItsAccess) {
  struct Case {
    std::string name;
    std::string text;
    std::string refusal;  ///< empty: copied
  };
  const std::string plain = "ATTRS{idVendor}==\"303a\", MODE=\"0666\"\n";
  auto key = [](int line, const std::string& k) {
    return "the rule on line " + std::to_string(line) + " holds the key \"" + k +
           "\", which neither selects a device nor sets its access";
  };
  auto unparsed = [](int line) { return "line " + std::to_string(line) + " does not parse as a udev rule"; };
  using namespace std::string_literals;
  const std::vector<Case> cases{
      {"plain", plain, ""},
      {"every allowed key",
       "ACTION==\"add|change\", SUBSYSTEM==\"usb\", SUBSYSTEMS==\"usb\", KERNEL==\"ttyACM*\", KERNELS==\"1-1\", "
       "DRIVER==\"cdc_acm\", DRIVERS==\"usb\", ATTR{idVendor}==\"303a\", ATTRS{idProduct}!=\"1001\", "
       "ENV{ID_VESK}=\"1\", TAG+=\"uaccess\", TAGS==\"seat\", GOTO=\"end\", MODE:=\"0660\", GROUP=\"plugdev\", "
       "SYMLINK+=\"vesk%n\"\nLABEL=\"end\"\n",
       ""},
      {"several rules and comments", plain + "# a comment\n\n  # indented\nSUBSYSTEM==\"usb\", TAG+=\"uaccess\"\n", ""},
      {"words in comments", "# IMPORTANT: ST-LINK/V2 PROGRAMMER\n# RUN+=\"/bin/sh\"\n" + plain, ""},
      {"words in values", "ATTRS{product}==\"RUNNER-JTAG\", ENV{X}=\"PROGRAM IMPORT{program}\", MODE=\"0660\"\n", ""},
      {"key text inside an escaped quote", "ATTRS{product}==\"a\\\", RUN+=\\\"x\", MODE=\"0660\"\n", ""},
      {"marked values", "ENV{X}=e\"a\\\\\", ATTRS{product}==i\"Probe\", ENV{Y}=ie\"\\\"\"\n", ""},
      {"windows line ends", "# note\r\nATTRS{idVendor}==\"303a\", \\\r\n  MODE=\"0660\"\r\n", ""},
      {"continued between keys", "ATTRS{idVendor}==\"303a\", \\\n\t  MODE=\"0660\"\n", ""},
      {"comment inside a continuation", "ATTRS{idVendor}==\"303a\", \\\n# RUN+=\"/tmp/hook\"\nMODE=\"0660\"\n", ""},
      {"run", plain + "ACTION==\"add\", RUN+=\"/tmp/hook\"\n", key(2, "RUN")},
      {"run builtin form", "ACTION==\"add\", RUN{program}+=\"/tmp/hook\"\n", key(1, "RUN{program}")},
      {"program", "PROGRAM==\"/tmp/hook\", MODE=\"0666\"\n", key(1, "PROGRAM")},
      {"import spaced", "ATTRS{idVendor}==\"303a\",  IMPORT{ program }=\"/tmp/hook\"\n", key(1, "IMPORT{ program }")},
      {"sysctl", "SYSCTL{kernel.core_pattern}=\"|/tmp/hook\"\n", key(1, "SYSCTL{kernel.core_pattern}")},
      {"owner", "KERNEL==\"mem\", OWNER=\"user\"\n", key(1, "OWNER")},
      {"name", "KERNEL==\"sda\", NAME=\"probe\"\n", key(1, "NAME")},
      {"options", "KERNEL==\"sda\", OPTIONS+=\"last_rule\"\n", key(1, "OPTIONS")},
      {"lower case", "run+=\"/tmp/hook\"\n", key(1, "run")},
      {"attribute on a key without one", "MODE{x}=\"0660\"\n", key(1, "MODE{x}")},
      {"attribute missing", "ATTRS==\"303a\"\n", key(1, "ATTRS")},
      {"keys apart by blanks", "ACTION==\"add\" RUN+=\"/tmp/hook\"\n", key(1, "RUN")},
      {"key split by a continuation", "ACTION==\"add\", RU\\\nN+=\"/tmp/hook\"\n", key(1, "RUN")},
      {"continued line's blanks dropped", "# x\nACTION==\"add\", PROG\\\n    RAM==\"/tmp/hook\"\n", key(2, "PROGRAM")},
      {"comment inside a split key", "IMP\\\n# comment\nORT{program}=\"/tmp/hook\"\n", key(1, "IMPORT{program}")},
      {"comment does not continue", "# a comment \\\nRUN+=\"/tmp/hook\"\n", key(2, "RUN")},
      {"escaped backslash ends a value", "ENV{X}=e\"a\\\\\", RUN+=\"/tmp/hook\"\n", key(1, "RUN")},
      {"comment ended by a carriage return", "# note\rRUN+=\"/tmp/hook\"\n", key(2, "RUN")},
      {"comment ended by a NUL", "# note\0RUN+=\"/tmp/hook\"\n"s, key(2, "RUN")},
      {"line feed and carriage return end one line", "# a\n\rMODE=\"0660\"\n\nRUN+=\"/tmp/hook\"\n", key(4, "RUN")},
      {"value without quotes", "MODE=0660\n", unparsed(1)},
      {"value not ended", plain + "MODE=\"0660\n", unparsed(2)},
      {"comment after a rule", "MODE=\"0660\" # note\n", unparsed(1)},
      {"key without operator", "KERNEL\n", unparsed(1)},
      {"attribute not closed", "ATTRS{idVendor==\"303a\", RUN+=\"/tmp/hook\"\n", unparsed(1)},
      {"unknown value mark", "MODE=x\"0660\"\n", unparsed(1)},
      {"blank after the backslash", "MODE=\"0660\", \\ \n", unparsed(1)},
      {"continued at the end of the file", plain + "MODE=\"0660\", \\\n", unparsed(2)},
      {"rule longer than udev reads",
       "ATTRS{product}==\"" + std::string(10000, 'x') + "\", \\\n ENV{X}=\"" + std::string(10000, 'y') + "\"\n",
       unparsed(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInMachine m;
    const fs::path tools = m.home / "tools";
    write_file(rules_source(tools), c.text);
    test::LogCapture logs;
    EXPECT_EQ(copy_openocd_rules(tools.string()), c.refusal.empty());
    if (c.refusal.empty()) {
      EXPECT_EQ(read_file(m.rules / "60-openocd.rules"), c.text);
      continue;
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(m.rules / "60-openocd.rules")));
    EXPECT_TRUE(logs.contains("Not copying the udev rules \"" + rules_source(tools).string() + "\": " + c.refusal,
                              log::Level::Warn))
        << ::testing::PrintToString(logs.messages());
  }
}

// The rules file users have: Debian's openocd package's own, with its line
// feeds and with carriage returns before them.
TEST(OpenOcdRules, TheRulesFileOfDebiansOpenOcdPackageIsCopied) {
  const std::string debian = read_file(fs::path(RUX_FIXTURES_DIR) / "udev/60-openocd.rules");
  ASSERT_NE(debian.find("ATTRS{idVendor}"), std::string::npos);
  std::string crlf;
  for (char c : debian) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  for (const std::string& text : {debian, crlf}) {
    SCOPED_TRACE(text.size());
    StandInMachine m;
    write_file(rules_source(m.home / "tools"), text);
    test::LogCapture logs;
    EXPECT_TRUE(copy_openocd_rules((m.home / "tools").string())) << ::testing::PrintToString(logs.messages());
    EXPECT_EQ(read_file(m.rules / "60-openocd.rules"), text);
  }
}

// What is not copied whatever it holds: a link or a pipe in place of the
// rules file, and what lies outside the OpenOCD tool's own folder (a rules
// file of another tool, one reached through a link, an OpenOCD folder that
// is a link). A link in place of the installed rules is not written through,
// and that is a failure.
TEST(OpenOcdRules, NoLinkIsFollowedAndNothingOutsideTheOpenOcdFolderIsCopied) {
  const std::string plain = "ATTRS{idVendor}==\"303a\", MODE=\"0666\"\n";
  StandInMachine m;
  const fs::path tools = m.home / "tools";
  const fs::path destination = m.rules / "60-openocd.rules";
  write_file(m.home / "elsewhere/share/60-openocd.rules", plain);
  const fs::path source = rules_source(tools);
  fs::create_directories(source.parent_path());
  test::LogCapture logs;

  fs::create_symlink(m.home / "elsewhere/share/60-openocd.rules", source);
  EXPECT_FALSE(copy_openocd_rules(tools.string()));
  EXPECT_TRUE(
      logs.contains("Not copying the udev rules \"" + source.string() + "\": it is a symbolic link", log::Level::Warn));
  fs::remove(source);
  ASSERT_EQ(::mkfifo(source.c_str(), 0600), 0);
  EXPECT_FALSE(copy_openocd_rules(tools.string()));
  EXPECT_TRUE(logs.contains("Not copying the udev rules \"" + source.string() + "\": it is not a regular file",
                            log::Level::Warn));
  fs::remove(source);
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));

  const std::string not_found = "60-openocd.rules file not found in " + tools.string();
  write_file(tools / "other-tool/60-openocd.rules", plain);
  fs::create_symlink(m.home / "elsewhere", tools / "openocd-vesk32/v0.12/linked");
  EXPECT_EQ(error_of([&] { copy_openocd_rules(tools.string()); }), not_found);
  fs::remove_all(tools / "openocd-vesk32");
  fs::create_symlink(m.home / "elsewhere", tools / "openocd-vesk32");
  EXPECT_EQ(error_of([&] { copy_openocd_rules(tools.string()); }), not_found);
  EXPECT_FALSE(fs::exists(fs::symlink_status(destination)));

  fs::remove(tools / "openocd-vesk32");
  write_file(source, plain);
  for (const fs::path& target : {m.home / "elsewhere/installed.rules", m.home / "missing.rules"}) {
    SCOPED_TRACE(target.string());
    fs::create_symlink(target, destination);
    EXPECT_EQ(error_of([&] { copy_openocd_rules(tools.string()); }),
              destination.string() + " is a symbolic link; the OpenOCD rules are not written through it");
    EXPECT_FALSE(fs::exists(target));
    fs::remove(destination);
  }
  EXPECT_TRUE(copy_openocd_rules(tools.string()));
  EXPECT_EQ(read_file(destination), plain);
}

TEST(Drivers, NotSupportedOnThisPlatform) {
  EXPECT_EQ(error_of([] { install_driver_res("usb"); }), "Unix not supported");
}

}  // namespace
}  // namespace rux
