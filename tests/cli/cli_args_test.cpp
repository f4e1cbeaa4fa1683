// The rux command line: command lines and what they parse into, the help and
// version texts, the usage errors, the value checks and the setting overrides.
#include "cli/cli_args.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "lib/network/endpoints.hpp"
#include "support/test_env.hpp"

namespace rux::cli {
namespace {

namespace fs = std::filesystem;
using C = Commands;

std::variant<Cli, args::Exit> run(std::vector<std::string> words) {
  words.insert(words.begin(), "rux");
  return Cli::try_parse(words);
}

Cli ok(const std::vector<std::string>& words) {
  auto result = run(words);
  if (auto* exit = std::get_if<args::Exit>(&result)) {
    ADD_FAILURE() << "rejected: " << args::strip_styles(exit->err);
    return {};
  }
  return std::get<Cli>(result);
}

args::Exit exit_of(const std::vector<std::string>& words) {
  auto result = run(words);
  if (!std::holds_alternative<args::Exit>(result)) {
    ADD_FAILURE() << "accepted: " << (words.empty() ? "" : words[0]);
    return {};
  }
  return std::get<args::Exit>(result);
}

/// The plain text of a usage error, checked to be one.
std::string error_of(const std::vector<std::string>& words) {
  args::Exit exit = exit_of(words);
  EXPECT_EQ(exit.status, 2);
  EXPECT_EQ(exit.out, "");
  return args::strip_styles(exit.err);
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

InstallArgs install_args(const std::vector<std::string>& words) {
  Cli cli = ok(words);
  if (!cli.command || !std::holds_alternative<C::Install>(cli.command->value)) {
    ADD_FAILURE() << "not an install command";
    return {};
  }
  return std::get<C::Install>(cli.command->value).args;
}

/// Changes the working folder for one test.
using test::ScopedCwd;

TEST(CliParse, NoArgumentsGiveAnEmptyRecord) {
  Cli cli = ok({});
  EXPECT_EQ(cli, Cli{});
  EXPECT_FALSE(cli.command);
  EXPECT_EQ(cli.verbose, 0);
  EXPECT_FALSE(cli.do_not_track);
}

TEST(CliParse, VerboseCountMergesAcrossTheSubcommand) {
  struct Case {
    std::vector<std::string> words;
    int verbose;
  };
  for (const Case& c : std::vector<Case>{
           {{"-vvv", "list"}, 3},
           {{"list", "-vvv"}, 3},
           {{"-v", "-v", "-v", "list"}, 3},
           {{"-v", "list", "-vv"}, 2},
           {{"-vvv", "list", "-v"}, 1},
           {{"--verbose", "list", "--verbose", "-v"}, 2},
           {{"install", "-vv"}, 2},
           {{"-v", "install", "-vv"}, 2},
           {{"-vvv", "install"}, 3},
           {{"-vv", "gui", "--verbose"}, 1},
       }) {
    Cli cli = ok(c.words);
    EXPECT_EQ(cli.verbose, c.verbose) << c.words[0] << " " << c.words[1];
    if (cli.command && std::holds_alternative<C::Install>(cli.command->value)) {
      EXPECT_EQ(std::get<C::Install>(cli.command->value).args.verbose, c.verbose) << c.words[0];
    }
    if (cli.command && std::holds_alternative<C::Gui>(cli.command->value)) {
      EXPECT_EQ(std::get<C::Gui>(cli.command->value).args.verbose, c.verbose) << c.words[0];
    }
  }
  std::vector<std::string> many(300, "-v");
  EXPECT_EQ(ok(many).verbose, 255);
}

TEST(CliParse, DoNotTrackTakesExactlyTrueOrFalse) {
  EXPECT_TRUE(ok({"--do-not-track", "true", "list"}).do_not_track);
  EXPECT_TRUE(ok({"list", "--do-not-track", "true"}).do_not_track);
  EXPECT_TRUE(ok({"--do-not-track=true"}).do_not_track);
  EXPECT_TRUE(ok({"install", "--do-not-track", "true"}).do_not_track);
  EXPECT_FALSE(ok({"--do-not-track", "true", "list", "--do-not-track", "false"}).do_not_track);
  EXPECT_FALSE(ok({"--do-not-track", "false"}).do_not_track);
  for (const auto& value : {"yes", "TRUE", "1", ""}) {
    std::string err = error_of({"--do-not-track", value, "list"});
    EXPECT_EQ(err, std::string("error: invalid value '") + value +
                       "' for '--do-not-track <DO_NOT_TRACK>'\n  [possible values: true, false]\n\n"
                       "Usage: rux [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n");
  }
  EXPECT_EQ(first_line(error_of({"list", "--do-not-track"})),
            "error: a value is required for '--do-not-track <DO_NOT_TRACK>' but none was supplied");
}

TEST(CliParse, TopLevelOnlyOptionsStandBeforeTheSubcommand) {
  Cli before = ok({"-l", "cn", "--log-file", "x.log", "list"});
  EXPECT_EQ(before.locale, "cn");
  EXPECT_EQ(before.log_file, "x.log");
  EXPECT_EQ(ok({"-lcn"}).locale, "cn");
  EXPECT_EQ(ok({"--locale=fr-x"}).locale, "fr-x");

  EXPECT_EQ(error_of({"list", "-l", "cn"}),
            "error: unexpected argument '-l' found\n\nUsage: rux list [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(first_line(error_of({"list", "--log-file", "x"})), "error: unexpected argument '--log-file' found");
  EXPECT_EQ(first_line(error_of({"-l", "a", "-l", "b", "list"})),
            "error: the argument '--locale <LOCALE>' cannot be used multiple times");

  Cli after = ok({"install", "-l", "cn", "--log-file", "f.log"});
  EXPECT_FALSE(after.locale);
  EXPECT_FALSE(after.log_file);
  const InstallArgs& args = std::get<C::Install>(after.command->value).args;
  EXPECT_EQ(args.locale, "cn");
  EXPECT_EQ(args.log_file, "f.log");
}

TEST(CliParse, VersionOnlyAtTheTop) {
  args::Exit version = exit_of({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "rux 0.11.1\n");
  EXPECT_EQ(version.err, "");
  EXPECT_EQ(exit_of({"--version"}).out, "rux 0.11.1\n");
  EXPECT_EQ(first_line(error_of({"list", "-V"})), "error: unexpected argument '-V' found");
}

TEST(CliParse, Subcommands) {
  struct Case {
    std::vector<std::string> words;
    Commands expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"install"}, {C::Install{}}},
           {{"list"}, {C::List{}}},
           {{"select"}, {C::Select{}}},
           {{"select", "v5.1"}, {C::Select{"v5.1"}}},
           {{"discover"}, {C::Discover{}}},
           {{"remove", "x"}, {C::Remove{"x"}}},
           {{"rename"}, {C::Rename{}}},
           {{"rename", "a"}, {C::Rename{"a", std::nullopt}}},
           {{"rename", "a", ""}, {C::Rename{"a", ""}}},
           {{"run", "echo hi"}, {C::Run{"echo hi", std::nullopt}}},
           {{"run", "echo hi", "v5"}, {C::Run{"echo hi", "v5"}}},
           {{"run", "--", "-x"}, {C::Run{"-x", std::nullopt}}},
           {{"run", "ls", "-v"}, {C::Run{"ls", std::nullopt}}},
           {{"import", "/tmp/tools_set_config.json"}, {C::Import{"/tmp/tools_set_config.json"}}},
           {{"purge"}, {C::Purge{}}},
           {{"wizard"}, {C::Wizard{}}},
           {{"gui"}, {C::Gui{}}},
           {{"fix", "~/x/"}, {C::Fix{"~/x/", std::nullopt}}},
           {{"fix", "--skip-prerequisites-check", "true", "~/x/"}, {C::Fix{"~/x/", true}}},
           {{"fix", "--skip-prerequisites-check", "false"}, {C::Fix{std::nullopt, false}}},
           {{"install-drivers"}, {C::InstallDrivers{}}},
           {{"completions", "bash"}, {C::Completions{Shell::Bash}}},
           {{"completions", "elvish"}, {C::Completions{Shell::Elvish}}},
           {{"completions", "fish"}, {C::Completions{Shell::Fish}}},
           {{"completions", "powershell"}, {C::Completions{Shell::PowerShell}}},
           {{"completions", "zsh"}, {C::Completions{Shell::Zsh}}},
       }) {
    Cli cli = ok(c.words);
    ASSERT_TRUE(cli.command) << c.words[0];
    EXPECT_EQ(*cli.command, c.expected) << c.words[0] << " " << (c.words.size() > 1 ? c.words[1] : "");
    EXPECT_EQ(cli.command->name(), c.words[0]);
  }
  EXPECT_EQ(shell_name(Shell::PowerShell), "powershell");
}

TEST(CliParse, SubcommandUsageErrors) {
  struct Case {
    std::vector<std::string> words;
    std::string message;  ///< every line before the usage line
    std::string usage;
  };
  for (const Case& c : std::vector<Case>{
           {{"bogus"}, "error: unrecognized subcommand 'bogus'", "rux [OPTIONS] [COMMAND]"},
           {{"lsit"}, "error: unrecognized subcommand 'lsit'\n\n  tip: a similar subcommand exists: 'list'",
            "rux [OPTIONS] [COMMAND]"},
           {{"list", "extra"}, "error: unexpected argument 'extra' found", "rux list [OPTIONS]"},
           {{"run"}, "error: the following required arguments were not provided:\n  <COMMAND>",
            "rux run [OPTIONS] <COMMAND> [TARVIK]"},
           {{"run", "a", "b", "c"}, "error: unexpected argument 'c' found", "rux run [OPTIONS] <COMMAND> [TARVIK]"},
           {{"run", "-x"}, "error: unexpected argument '-x' found", "rux run [OPTIONS] <COMMAND> [TARVIK]"},
           {{"completions"}, "error: the following required arguments were not provided:\n  <SHELL>",
            "rux completions [OPTIONS] <SHELL>"},
           {{"completions", "sh"},
            "error: invalid value 'sh' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"
            "\n\n  tip: a similar value exists: 'zsh'",
            "rux completions [OPTIONS] <SHELL>"},
           {{"completions", "Bash"},
            "error: invalid value 'Bash' for '<SHELL>'\n  [possible values: bash, elvish, fish, powershell, zsh]"
            "\n\n  tip: a similar value exists: 'bash'",
            "rux completions [OPTIONS] <SHELL>"},
           {{"help", "bogus"}, "error: unrecognized subcommand 'bogus'", "rux help [COMMAND]..."},
       }) {
    EXPECT_EQ(error_of(c.words),
              c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n")
        << c.words[0];
  }
}

TEST(CliParse, InstallOptionValues) {
  test::HermeticHome home;
  InstallArgs a = install_args({"install",
                                "--vesk-tarvik-json-path", "j",
                                "-c", "cfg.toml",
                                "-t", "vesk32,vesk32s3",
                                "-i", "v5.1, master",
                                "--tool-download-folder-name", "dl",
                                "--tool-install-folder-name", "tl",
                                "--tools-json-file", "tools/t.json",
                                "-n", "true",
                                "-m", "https://m",
                                "--tarvik-mirror", "https://tm",
                                "--pypi-mirror", "https://pm",
                                "-r", "false",
                                "-a", "true",
                                "--config-file-save-path", "save.toml",
                                "--tarvik-features", "ci,docs",
                                "--tarvik-tools", "a,b",
                                "--repo-stub", "me/fork",
                                "--skip-prerequisites-check", "false",
                                "--version-name", "",
                                "--cleanup", "true",
                                "--python-env-folder-name", "py",
                                "--use-local-archive", "~/a.zst",
                                "--activation-script-path-override", "act",
                                "--python-version-override", "python312",
                                "--create-bat-activation-script", "false"});
  EXPECT_FALSE(a.path);
  EXPECT_EQ(a.vesk_tarvik_json_path, "j");
  EXPECT_EQ(a.config, fs::path("cfg.toml"));
  EXPECT_EQ(a.target, "vesk32,vesk32s3");
  EXPECT_EQ(a.tarvik_versions, "v5.1, master");
  EXPECT_EQ(a.tool_download_folder_name, "dl");
  EXPECT_EQ(a.tool_install_folder_name, "tl");
  EXPECT_EQ(a.tools_json_file, "tools/t.json");
  EXPECT_EQ(a.non_interactive, true);
  EXPECT_EQ(a.mirror, "https://m");
  EXPECT_EQ(a.tarvik_mirror, "https://tm");
  EXPECT_EQ(a.pypi_mirror, "https://pm");
  EXPECT_EQ(a.recurse_submodules, false);
  EXPECT_EQ(a.install_all_prerequisites, true);
  EXPECT_EQ(a.config_file_save_path, "save.toml");
  EXPECT_EQ(a.tarvik_features, "ci,docs");
  EXPECT_EQ(a.tarvik_tools, "a,b");
  EXPECT_EQ(a.repo_stub, "me/fork");
  EXPECT_EQ(a.skip_prerequisites_check, false);
  EXPECT_EQ(a.version_name, "");
  EXPECT_EQ(a.cleanup, true);
  EXPECT_EQ(a.python_env_folder_name, "py");
  EXPECT_EQ(a.use_local_archive, fs::path("~/a.zst"));
  EXPECT_EQ(a.activation_script_path_override, "act");
  EXPECT_EQ(a.python_version_override, "python312");
  EXPECT_EQ(a.create_bat_activation_script, false);
  EXPECT_EQ(a.verbose, 0);

  EXPECT_EQ(install_args({"install"}), InstallArgs{});
  // wizard and gui carry the same set.
  Cli wizard = ok({"wizard", "-n", "false", "--cleanup=true"});
  EXPECT_EQ(std::get<C::Wizard>(wizard.command->value).args.non_interactive, false);
  EXPECT_EQ(std::get<C::Wizard>(wizard.command->value).args.cleanup, true);
  Cli gui = ok({"gui", "-t", "x"});
  EXPECT_EQ(std::get<C::Gui>(gui.command->value).args.target, "x");
}

TEST(CliParse, BooleanInstallOptions) {
  EXPECT_EQ(install_args({"install", "-n", "true"}).non_interactive, true);
  EXPECT_EQ(install_args({"install", "--non-interactive=false"}).non_interactive, false);
  EXPECT_EQ(install_args({"install", "-nfalse"}).non_interactive, false);
  for (const auto& value : {"TRUE", "yes", "1", "False"}) {
    EXPECT_EQ(first_line(error_of({"install", "-n", value})),
              std::string("error: invalid value '") + value + "' for '--non-interactive <NON_INTERACTIVE>'");
  }
  EXPECT_EQ(error_of({"install", "-n"}),
            "error: a value is required for '--non-interactive <NON_INTERACTIVE>' but none was supplied\n"
            "  [possible values: true, false]\n\nUsage: rux install [OPTIONS]\n\n"
            "For more information, try '--help'.\n");
  EXPECT_EQ(first_line(error_of({"install", "--cleanup"})),
            "error: a value is required for '--cleanup <CLEANUP>' but none was supplied");
  EXPECT_EQ(first_line(error_of({"install", "-n", "-v"})),
            "error: a value is required for '--non-interactive <NON_INTERACTIVE>' but none was supplied");
}

TEST(CliParse, ValueTakingOptionsAreGivenOnce) {
  EXPECT_EQ(first_line(error_of({"install", "-p", "/a", "--path", "/a"})),
            "error: the argument '--path <PATH>' cannot be used multiple times");
  EXPECT_EQ(first_line(error_of({"install", "-t", "a", "-t", "a"})),
            "error: the argument '--target <TARGET>' cannot be used multiple times");
  EXPECT_EQ(first_line(error_of({"wizard", "--cleanup", "true", "--cleanup=false"})),
            "error: the argument '--cleanup <CLEANUP>' cannot be used multiple times");
}

TEST(CliParse, PathIsMadeAbsoluteWhileParsing) {
  test::HermeticHome home;
  test::TempDir dir;
  fs::path cwd = fs::canonical(dir.path());
  ScopedCwd in(cwd);
  std::string h = home.home().string();
  std::string w = cwd.string();
  struct Case {
    std::vector<std::string> option;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{"-p", "~"}, h},
           {{"-p", "~/work"}, h + "/work"},
           {{"--path=~/work/"}, h + "/work"},
           {{"-p", "~other/work"}, w + "/~other/work"},
           {{"-p", ""}, w},
           {{"--path="}, w},
           {{"-p", "a/./b/../c/"}, w + "/a/c"},
           {{"-p", "/opt//x/./y/.."}, "/opt/x"},
           {{"-p", "/.."}, "/"},
           {{"-p", "/../a"}, "/a"},
       }) {
    std::vector<std::string> words{"install"};
    words.insert(words.end(), c.option.begin(), c.option.end());
    EXPECT_EQ(install_args(words).path, c.expected) << c.option.back();
  }
}

TEST(CliParse, PathFailsWhenTheWorkingFolderIsGone) {
  test::TempDir dir;
  fs::create_directory(dir / "gone");
  ScopedCwd in(dir / "gone");
  fs::remove(dir / "gone");
  std::string err = error_of({"install", "-p", "rel"});
  EXPECT_TRUE(err.starts_with("error: invalid value 'rel' for '--path <PATH>': ")) << err;
  EXPECT_NE(err.find("No such file or directory"), std::string::npos) << err;
  // An absolute path needs no working folder.
  EXPECT_EQ(install_args({"install", "-p", "/srv/x"}).path, "/srv/x");
}

TEST(CliParse, PythonVersionOverride) {
  for (const auto& good : {"python3", "python313", "python\u0663\u0661\u0663", "python\u216b", "python\u00b3"})
    EXPECT_EQ(install_args({"install", "--python-version-override", good}).python_version_override, good);
  for (const auto& bad : {"python", "Python313", "python3.13", "py313", "python 3", "python3\n", "python3a", ""}) {
    EXPECT_TRUE(error_of({"gui", "--python-version-override", bad})
                    .starts_with(std::string("error: invalid value '") + bad +
                                 "' for '--python-version-override <PYTHON_VERSION_OVERRIDE>': Invalid Python "
                                 "version format: '" +
                                 bad + "'. Expected format is like 'python313'.\n\nUsage: rux gui [OPTIONS]\n"))
        << bad;
  }
  EXPECT_EQ(parse_python_version("python313"), "python313");
  EXPECT_THROW(parse_python_version("python"), Error);
}

TEST(CliParse, InvalidUtf8IsRejectedEverywhere) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"install", "--config", "a\xff"},
           {"install", "--use-local-archive=\xc0\xaf"},
           {"-l", "\xed\xa0\x80"},
           {"select", "v\xfe"},
           {"\xff"},
       }) {
    EXPECT_EQ(error_of(words),
              "error: invalid UTF-8 was detected in one or more arguments\n\nUsage: rux [OPTIONS] [COMMAND]\n\n"
              "For more information, try '--help'.\n");
  }
  EXPECT_EQ(ok({"select", "v\u00e9\u4e2d"}).command->value, C::Variant{C::Select{"v\u00e9\u4e2d"}});
}

TEST(CliDebugForm, OfEveryKindOfSubcommand) {
  struct Case {
    Commands command;
    std::string expected;
  };
  for (const Case& c : std::vector<Case>{
           {{C::List{}}, "List"},
           {{C::InstallDrivers{}}, "InstallDrivers"},
           {{C::Completions{Shell::Zsh}}, "Completions { shell: Zsh }"},
           {{C::Completions{Shell::PowerShell}}, "Completions { shell: PowerShell }"},
           {{C::Rename{}}, "Rename { version: None, new_name: None }"},
           {{C::Select{"v1"}}, "Select { version: Some(\"v1\") }"},
           {{C::Run{"echo \"hi\"\t$X", std::nullopt}}, "Run { command: \"echo \\\"hi\\\"\\t$X\", tarvik: None }"},
           {{C::Fix{"~/x", std::nullopt}}, "Fix { path: Some(\"~/x\"), skip_prerequisites_check: None }"},
           {{C::Fix{std::nullopt, true}}, "Fix { path: None, skip_prerequisites_check: Some(true) }"},
       }) {
    EXPECT_EQ(debug_form(c.command), c.expected);
  }
  std::string gui = debug_form(Commands{C::Gui{}});
  EXPECT_TRUE(gui.starts_with("Gui(InstallArgs { path: None, vesk_tarvik_json_path: None, config: None, ")) << gui;
  EXPECT_NE(gui.find(", pypi_mirror: None, verbose: 0, locale: None, "), std::string::npos) << gui;
  EXPECT_TRUE(gui.ends_with(", create_bat_activation_script: None })")) << gui;
  EXPECT_EQ(std::count(gui.begin(), gui.end(), ':'), 29);

  test::HermeticHome home;
  Cli cli = ok({"install", "-n", "false", "-vv", "-c", "a.toml", "-t", "a,b", "-m", "https://me:secret@m.example/x"});
  std::string install = debug_form(*cli.command);
  EXPECT_NE(install.find("config: Some(\"a.toml\"), target: Some(\"a,b\"), "), std::string::npos) << install;
  EXPECT_NE(install.find("non_interactive: Some(false), mirror: Some(\"https://me:***@m.example/x\")"),
            std::string::npos)
      << install;
  EXPECT_NE(install.find("verbose: 2"), std::string::npos);
  EXPECT_EQ(install.find("secret"), std::string::npos);
}

// --- help -----------------------------------------------------------------

void replace_all(std::string& text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
}

/// The golden help text, with the build's default addresses filled in. With
/// RUX_UPDATE_GOLDEN set, `actual` is written as the new golden text first.
std::string golden(const std::string& name, const std::string& actual = {}) {
  fs::path file = fs::path(RUX_SOURCE_DIR) / "tests/cli/golden" / name;
  Endpoints e = endpoints();
  std::string host = e.code_host_url.substr(e.code_host_url.find("://") + 3);
  if (std::getenv("RUX_UPDATE_GOLDEN") && !actual.empty()) {
    std::string text = actual;
    replace_all(text, "instead of " + e.pypi_url, "instead of @PYPI_URL@");
    replace_all(text, "instead of " + host + "\n", "instead of @CODE_HOST@\n");
    test::write_file(file, text);
  }
  std::string text = test::read_file(file);
  replace_all(text, "@PYPI_URL@", e.pypi_url);
  replace_all(text, "@CODE_HOST@", host);
  return text;
}

TEST(CliHelp, MatchesTheGoldenTexts) {
  struct Case {
    std::vector<std::string> words;
    std::string file;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, "rux_h.txt"},
           {{"--help"}, "rux_help.txt"},
           {{"help"}, "rux_help.txt"},
           {{"install", "--help"}, "rux_install_help.txt"},
           {{"install", "-h"}, "rux_install_help.txt"},
           {{"help", "install"}, "rux_install_help.txt"},
       }) {
    args::Exit exit = exit_of(c.words);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    std::string plain = args::strip_styles(exit.out);
    EXPECT_EQ(plain, golden(c.file, plain)) << c.words[0];
  }
}

TEST(CliHelp, SubcommandHelp) {
  std::string run = args::strip_styles(exit_of({"run", "-h"}).out);
  EXPECT_TRUE(run.starts_with("Run command in the context of a specific VESK-TARVIK version\n\n"
                              "Usage: rux run [OPTIONS] <COMMAND> [TARVIK]\n\n"
                              "Arguments:\n  <COMMAND>  Command to run\n  [TARVIK]   ID, name or version of tarvik "
                              "to run\n\nOptions:\n"))
      << run;
  EXPECT_NE(run.find("  -v, --verbose...\n"), std::string::npos);
  EXPECT_NE(run.find("  -h, --help\n          Print help\n"), std::string::npos);
  EXPECT_EQ(run.find("--locale"), std::string::npos);
  EXPECT_EQ(run, args::strip_styles(exit_of({"run", "--help"}).out));

  std::string rename = args::strip_styles(exit_of({"help", "rename"}).out);
  EXPECT_NE(rename.find("  [VERSION]   Version to rename\n  [NEW_NAME]\n"), std::string::npos) << rename;
  std::string completions = args::strip_styles(exit_of({"completions", "--help"}).out);
  EXPECT_NE(completions.find("<SHELL>  Shell for which to generate completion. [possible values: bash, elvish, "
                             "fish, powershell, zsh]\n"),
            std::string::npos)
      << completions;
  std::string list = args::strip_styles(exit_of({"list", "--help"}).out);
  EXPECT_TRUE(list.starts_with("List installed VESK-TARVIK versions\n\nUsage: rux list [OPTIONS]\n\nOptions:\n"));
}

TEST(CliHelp, FixOffersTheInstallationsWayPastThePrerequisitesCheck) {
  // The option's two help lines, as the installation commands show them.
  auto option_lines = [](const std::string& help) {
    const auto start = help.find("      --skip-prerequisites-check <SKIP_PREREQUISITES_CHECK>\n");
    if (start == std::string::npos) return std::string("<missing>");
    const auto help_line = help.find('\n', start) + 1;
    return help.substr(start, help.find('\n', help_line) + 1 - start);
  };
  const std::string install = option_lines(args::strip_styles(exit_of({"install", "--help"}).out));
  ASSERT_NE(install, "<missing>");
  EXPECT_NE(install.find("Skip prerequisites check."), std::string::npos) << install;
  EXPECT_EQ(option_lines(args::strip_styles(exit_of({"fix", "--help"}).out)), install);
  EXPECT_EQ(option_lines(args::strip_styles(exit_of({"help", "fix"}).out)), install);
}

TEST(CliHelp, CarriesColourSequences) {
  std::string help = exit_of({"-h"}).out;
  EXPECT_NE(help.find("\x1b[1m\x1b[4m\x1b[32mCommands:\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[1m\x1b[4m\x1b[32mOptions:\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[1m\x1b[32mUsage:\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[36minstall\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[36m-l\x1b[0m, \x1b[36m--locale\x1b[0m \x1b[34m<LOCALE>\x1b[0m"), std::string::npos);
  std::string err = exit_of({"bogus"}).err;
  EXPECT_TRUE(err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand '\x1b[33mbogus\x1b[0m'"));
}

// --- the process ends with the statuses -----------------------------------

struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

/// Runs Cli::parse in a child process with its output going to files.
ChildResult parse_in_child(std::vector<std::string> words) {
  test::TempDir dir;
  words.insert(words.begin(), "rux");
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    Cli cli = Cli::parse(static_cast<int>(words.size()), argv.data());
    std::printf("parsed %s %d\n", cli.command ? std::string(cli.command->name()).c_str() : "-", cli.verbose);
    std::fflush(stdout);
    _exit(42);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ChildResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = test::read_file(dir / "out");
  result.err = test::read_file(dir / "err");
  return result;
}

TEST(CliProcess, ExitStatusesAndStreams) {
  ChildResult help = parse_in_child({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(args::strip_styles(help.out), golden("rux_help.txt"));
  EXPECT_NE(help.out.find("\x1b["), std::string::npos);  // a file, still coloured
  EXPECT_EQ(help.err, "");

  ChildResult version = parse_in_child({"-V"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "rux 0.11.1\n");

  ChildResult error = parse_in_child({"list", "-V"});
  EXPECT_EQ(error.status, 2);
  EXPECT_EQ(error.out, "");
  EXPECT_TRUE(args::strip_styles(error.err).starts_with("error: unexpected argument '-V' found\n"));
  EXPECT_NE(error.err.find("\x1b["), std::string::npos);

  ChildResult parsed = parse_in_child({"-v", "list", "-vv"});
  EXPECT_EQ(parsed.status, 42);
  EXPECT_EQ(parsed.out, "parsed list 2\n");
}

// --- setting overrides ----------------------------------------------------

using Pairs = std::vector<OverridePair>;

ConfigValue text(std::string t) { return ConfigValue{std::move(t)}; }
ConfigValue list(std::vector<std::string> items) {
  ConfigList l;
  for (auto& i : items) l.push_back(ConfigValue{std::move(i)});
  return ConfigValue{std::move(l)};
}

bool same(const std::optional<ConfigValue>& a, const std::optional<ConfigValue>& b);
bool same(const ConfigValue& a, const ConfigValue& b) {
  if (a.value.index() != b.value.index()) return false;
  if (auto* la = std::get_if<ConfigList>(&a.value)) {
    const auto& lb = std::get<ConfigList>(b.value);
    if (la->size() != lb.size()) return false;
    for (size_t i = 0; i < la->size(); ++i)
      if (!same((*la)[i], lb[i])) return false;
    return true;
  }
  if (auto* sa = std::get_if<std::string>(&a.value)) return *sa == std::get<std::string>(b.value);
  return std::get<bool>(a.value) == std::get<bool>(b.value);
}
bool same(const std::optional<ConfigValue>& a, const std::optional<ConfigValue>& b) {
  return a.has_value() == b.has_value() && (!a || same(*a, *b));
}

std::optional<ConfigValue> pair_value(const Pairs& pairs, const std::string& key) {
  for (const auto& p : pairs)
    if (p.key == key) return p.value;
  ADD_FAILURE() << "no pair " << key;
  return std::nullopt;
}

TEST(InstallOverrides, AlwaysTheSameKeysInOrder) {
  Pairs pairs = InstallArgs{}.into_iter();
  std::vector<std::string> keys;
  for (const auto& p : pairs) {
    keys.push_back(p.key);
    EXPECT_FALSE(p.value) << p.key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "path", "vesk_tarvik_json_path", "config", "non_interactive", "target", "tarvik_versions",
                      "tool_download_folder_name", "tool_install_folder_name", "tools_json_file", "mirror",
                      "tarvik_mirror", "pypi_mirror", "recurse_submodules", "install_all_prerequisites",
                      "config_file_save_path", "tarvik_features", "tarvik_tools", "repo_stub",
                      "skip_prerequisites_check", "version_name", "cleanup", "python_env_folder_name",
                      "use_local_archive", "activation_script_path_override", "python_version_override",
                      "create_bat_activation_script"}));
}

TEST(InstallOverrides, ListOptionsSplitAtEveryComma) {
  struct Case {
    std::string typed;
    ConfigValue expected;
  };
  for (const Case& c : std::vector<Case>{
           {"", text("")},
           {"vesk32", list({"vesk32"})},
           {"vesk32,vesk32s3", list({"vesk32", "vesk32s3"})},
           {"a, b", list({"a", " b"})},
           {",", list({"", ""})},
           {"a,", list({"a", ""})},
           {",,a", list({"", "", "a"})},
       }) {
    for (const char* option : {"--target", "--tarvik-versions", "--tarvik-features", "--tarvik-tools"}) {
      Pairs pairs = install_args({"install", option, c.typed}).into_iter();
      std::string key = std::string(option + 2);
      std::replace(key.begin(), key.end(), '-', '_');
      EXPECT_TRUE(same(pair_value(pairs, key), c.expected)) << option << " '" << c.typed << "'";
    }
  }
}

TEST(InstallOverrides, ValuesKeepTheirKinds) {
  test::HermeticHome home;
  InstallArgs args = install_args({"install", "-p", "/srv/t", "-c", "/etc/x.toml", "-n", "false", "--version-name",
                                   "", "--use-local-archive", "~/off.zst", "--cleanup", "true", "-vv", "-l", "cn",
                                   "--log-file", "l.log", "-m", "https://user:tok@m.example/x"});
  InstallArgs copy = args.clone();
  Pairs pairs = std::move(args).into_iter();
  ASSERT_EQ(pairs.size(), 26u);
  EXPECT_TRUE(same(pair_value(pairs, "path"), text("/srv/t")));
  EXPECT_TRUE(same(pair_value(pairs, "config"), text("/etc/x.toml")));
  EXPECT_TRUE(same(pair_value(pairs, "non_interactive"), ConfigValue{false}));
  EXPECT_TRUE(same(pair_value(pairs, "version_name"), text("")));
  EXPECT_TRUE(same(pair_value(pairs, "use_local_archive"), text("~/off.zst")));
  EXPECT_TRUE(same(pair_value(pairs, "cleanup"), ConfigValue{true}));
  EXPECT_TRUE(same(pair_value(pairs, "mirror"), text("https://user:tok@m.example/x")));
  EXPECT_FALSE(pair_value(pairs, "recurse_submodules"));
  for (const auto& p : pairs) EXPECT_TRUE(p.key != "verbose" && p.key != "locale" && p.key != "log_file");
  // The copy is independent of the consumed record.
  EXPECT_EQ(copy.path, "/srv/t");
  EXPECT_EQ(copy.verbose, 2);
  EXPECT_EQ(std::move(copy).into_iter().size(), 26u);
}


/// The settings that the parsed installation options of `words` build.
Settings settings_from(const std::vector<std::string>& words) {
  InstallArgs args = install_args(words);
  std::optional<fs::path> config = args.config;
  return Settings::create(config, args.clone().into_iter());
}

TEST(InstallOverrides, ReachTheSettings) {
  test::HermeticHome home;
  Settings defaults = Settings::defaults();
  Settings none = settings_from({"install"});
  EXPECT_EQ(none.target, defaults.target);
  EXPECT_EQ(none.non_interactive, true);
  EXPECT_EQ(none.path, defaults.path);

  EXPECT_EQ(settings_from({"install", "--version-name", ""}).version_name, defaults.version_name);
  EXPECT_EQ(settings_from({"install", "-t", ""}).target, defaults.target);
  EXPECT_EQ(settings_from({"install", "-t", "vesk32,vesk32s3"}).target, (Settings::List{"vesk32", "vesk32s3"}));
  EXPECT_EQ(settings_from({"install", "-t", "vesk32, vesk32s3"}).target, (Settings::List{"vesk32", " vesk32s3"}));
  EXPECT_EQ(settings_from({"install", "-t", ","}).target, (Settings::List{"", ""}));
  EXPECT_EQ(settings_from({"install", "-n", "false"}).non_interactive, false);
  EXPECT_EQ(settings_from({"install", "--use-local-archive", "~/off.zst"}).use_local_archive, fs::path("~/off.zst"));

  // The file named by --config is read; the options override it.
  test::write_file(home / "rux.toml", "path = \"/from/file\"\ntarget = [\"vesk32c3\"]\nversion_name = \"filed\"\n");
  Settings layered = settings_from({"install", "-c", (home / "rux.toml").string(), "-p", "/from/cli",
                                    "--version-name", ""});
  EXPECT_EQ(layered.path, fs::path("/from/cli"));
  EXPECT_EQ(layered.target, (Settings::List{"vesk32c3"}));
  EXPECT_EQ(layered.version_name, "filed");
}

}  // namespace
}  // namespace rux::cli
