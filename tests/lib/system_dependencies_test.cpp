#include "lib/system_dependencies.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <iterator>

#include <gtest/gtest.h>

#include "lib/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::error_of;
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
  EXPECT_EQ(error_of([] { install_prerequisites({"git", "wget", "flex"}); }),
            "Failed to install wget: exit status 100: E: Unable to locate package wget");
  EXPECT_EQ(m.recorded(), "sudo apt install -y git\nsudo apt install -y wget\n");

  // Names that are not package names never reach sudo.
  fs::remove(m.record);
  for (const char* bad : {"-oDPkg::Pre-Invoke::=touch /tmp/x", "a b", "", "x;y", "name$(id)"}) {
    EXPECT_EQ(error_of([&] { install_prerequisites({"git", bad}); }),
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

TEST(OpenOcdRules, CopiedOnceFromTheToolsFolder) {
  StandInMachine m;
  const fs::path tools = m.home / "tools";
  const fs::path source = tools / "openocd-vesk/v0.12/share/openocd/contrib/60-openocd.rules";
  write_file(source, "ATTRS{idVendor}==\"303a\"\n");
  copy_openocd_rules(tools.string());
  EXPECT_EQ(read_file(m.rules / "60-openocd.rules"), "ATTRS{idVendor}==\"303a\"\n");

  // An installed file is never overwritten.
  write_file(source, "changed\n");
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
  const fs::path source = m.home / "tools/openocd/share/60-openocd.rules";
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
// can name) is copied only when it is a regular file in which nothing could
// start a program. udev's own reading is not redone: any NUL or carriage
// return, and the words RUN, PROGRAM and IMPORT anywhere, refuse the file.
TEST(OpenOcdRules, RulesThatCouldStartAProgramOrAreNoRegularFileAreNotCopied) {
  enum class Outcome { Copied, Word, Byte };
  struct Case {
    std::string name;
    std::string text;
    Outcome outcome;
  };
  const std::string plain = "ATTRS{idVendor}==\"303a\", MODE=\"0666\"\n";
  using namespace std::string_literals;
  const std::vector<Case> cases{
      {"plain", plain, Outcome::Copied},
      {"several rules", plain + "# a comment\n\nSUBSYSTEM==\"usb\", GROUP=\"plugdev\", TAG+=\"uaccess\"\n",
       Outcome::Copied},
      {"lower-case words", "# run the program, import it\n" + plain, Outcome::Copied},
      {"comment", "# RUN+=\"/bin/sh\"\n" + plain, Outcome::Word},
      {"key in a value", "ATTRS{product}==\"RUN, PROGRAM\", MODE=\"0666\"\n", Outcome::Word},
      {"run", plain + "ACTION==\"add\", RUN+=\"/tmp/hook\"\n", Outcome::Word},
      {"run assigned", "RUN=\"/tmp/hook\"\n", Outcome::Word},
      {"run builtin form", "ACTION==\"add\", RUN{program}+=\"/tmp/hook\"\n", Outcome::Word},
      {"program", "PROGRAM==\"/tmp/hook\", MODE=\"0666\"\n", Outcome::Word},
      {"import program", "IMPORT{program}=\"/tmp/hook\"\n", Outcome::Word},
      {"import program spaced", "ATTRS{idVendor}==\"303a\",  IMPORT{ program }=\"/tmp/hook\"\n", Outcome::Word},
      {"continued line", "ATTRS{idVendor}==\"303a\", \\\n  RUN+=\"/tmp/hook\"\n", Outcome::Word},
      {"keys apart by blanks", "ACTION==\"add\" RUN+=\"/tmp/hook\"\n", Outcome::Word},
      {"continued comment", "# a comment \\\nRUN+=\"/tmp/hook\"\n", Outcome::Word},
      {"escaped backslash at a string's end", "ENV{X}=e\"a\\\\\", RUN+=\"/tmp/hook\"\n", Outcome::Word},
      {"word inside another", "ATTRS{product}==\"XRUNX\", MODE=\"0666\"\n", Outcome::Word},
      {"comment ended by a carriage return", "# note\rRUN+=\"/tmp/hook\"\n", Outcome::Byte},
      {"comment ended by a NUL", "# note\0RUN+=\"/tmp/hook\"\n"s, Outcome::Byte},
      {"lone carriage return", plain + "\r", Outcome::Byte},
      {"windows line ends", "ATTRS{idVendor}==\"303a\", MODE=\"0666\"\r\n", Outcome::Byte},
      {"lone NUL", plain + "\0"s, Outcome::Byte},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInMachine m;
    const fs::path source = m.home / "tools/openocd/share/60-openocd.rules";
    write_file(source, c.text);
    test::LogCapture logs;
    EXPECT_EQ(copy_openocd_rules((m.home / "tools").string()), c.outcome == Outcome::Copied);
    if (c.outcome == Outcome::Copied) {
      EXPECT_EQ(read_file(m.rules / "60-openocd.rules"), c.text);
      continue;
    }
    EXPECT_FALSE(fs::exists(m.rules / "60-openocd.rules"));
    const std::string why = c.outcome == Outcome::Byte
                                ? "it holds a NUL or carriage-return byte"
                                : "it holds the word RUN, PROGRAM or IMPORT, with which udev could start a program "
                                  "as root";
    EXPECT_TRUE(logs.contains("Not copying the udev rules \"" + source.string() + "\": " + why, log::Level::Warn));
  }
  // A link, even to harmless rules, and a pipe are not copied.
  StandInMachine m;
  write_file(m.home / "elsewhere/rules", plain);
  const fs::path link = m.home / "tools/openocd/60-openocd.rules";
  fs::create_directories(link.parent_path());
  fs::create_symlink(m.home / "elsewhere/rules", link);
  test::LogCapture logs;
  EXPECT_FALSE(copy_openocd_rules((m.home / "tools").string()));
  EXPECT_TRUE(logs.contains("Not copying the udev rules \"" + link.string() + "\": it is a symbolic link",
                            log::Level::Warn));
  fs::remove(link);
  ASSERT_EQ(::mkfifo(link.c_str(), 0600), 0);
  EXPECT_FALSE(copy_openocd_rules((m.home / "tools").string()));
  EXPECT_TRUE(logs.contains("Not copying the udev rules \"" + link.string() + "\": it is not a regular file",
                            log::Level::Warn));
  EXPECT_FALSE(fs::exists(fs::symlink_status(m.rules / "60-openocd.rules")));
}

TEST(Drivers, NotSupportedOnThisPlatform) {
  EXPECT_EQ(error_of([] { install_driver_res("usb"); }), "Unix not supported");
}

}  // namespace
}  // namespace rux
