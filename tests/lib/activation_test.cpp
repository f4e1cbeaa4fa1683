#include "lib/environment/activation.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/rux_made.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

/// A text that runs code when a shell parses it anywhere but inside single
/// quotes or a quoted here-document.
const std::string kHostile = "a b'c\"d$(touch PWNED)e`touch PWNED2`f\\g$HOME;h";

std::map<std::string, std::string> parse_env0(const std::string& text) {
  std::map<std::string, std::string> env;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    std::string entry = text.substr(start, end - start);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    start = end + 1;
  }
  return env;
}

/// One installation laid out under a folder whose name is hostile: a
/// framework with its version file, a fake Python environment whose
/// activation sets a marker and whose "python" prints its arguments, a tool
/// folder and a recording "rux" on the caller's PATH.
struct Installation {
  test::HermeticHome home;
  fs::path base = home / kHostile;
  fs::path framework = base / "vesk tarvik";
  fs::path tools = base / "tools";
  fs::path venv = base / "python env" / "venv";
  fs::path tool_bin = tools / "vesk-elf-gcc" / "bin";
  fs::path scripts = base / "scripts";
  fs::path work = home / "work";
  fs::path rux_bin = home / "rux-bin";
  EnvPairs pairs = {{"PLAIN", "value"},
                    {"WITH_COLON", "file:///x:y"},
                    {"HOSTILE", kHostile},
                    {"LOOKS_LIKE_END", "EOF"},
                    {"EMPTY", ""}};

  Installation() {
    fs::create_directories(work);
    write_file(framework / "tools/cmake/version.cmake",
               "set(TARVIK_VERSION_MAJOR 5)\n  set(TARVIK_VERSION_MINOR 4)\nset(TARVIK_VERSION_PATCH 1)");
    test::write_executable(venv / "bin/python", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n");
    write_file(venv / "bin/activate", "export FAKE_VENV_ACTIVE=posix\n");
    write_file(venv / "bin/activate.fish", "set -gx FAKE_VENV_ACTIVE fish\n");
    test::write_executable(tool_bin / "vesk-elf-gcc", "#!/bin/sh\necho gcc-ran\n");
    test::write_executable(rux_bin / "rux", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$RUX_RECORD\"\n");
    auto pairs_with_env = pairs;
    pairs_with_env.emplace_back("TARVIK_PYTHON_ENV_PATH", venv.string());
    create_activation_shell_script(scripts.string(), framework.string(), tools.string(), venv.string(), "v5.4",
                                   {tool_bin.string()}, pairs_with_env, (venv / "bin/python").string());
    create_fish_script(scripts.string(), framework.string(), tools.string(), venv.string(), "v5.4", {tool_bin.string()},
                       pairs_with_env, (venv / "bin/python").string());
  }

  fs::path sh_script() const { return scripts / "activate_tarvik_v5.4.sh"; }
  fs::path fish_script() const { return scripts / "activate_tarvik_v5.4.fish"; }

  std::map<std::string, std::string> shell_env() const {
    return {{"PATH", rux_bin.string() + ":/usr/bin:/bin"}, {"RUX_RECORD", (home / "record").string()}};
  }

  /// Sources the script in the shell, then runs `after`, in the work folder.
  /// fish sources it in each of the ways a user can: in an interactive
  /// session ("fish -i"), from a command ("fish -c") and from a script of
  /// their own ("fish script").
  test::ProcessResult source_in(const std::string& shell, const std::string& after) const {
    const std::string sourcing = "source $argv[1] >/dev/null\n" + after + "\n";
    if (shell == "fish -i" || shell == "fish -c") {
      std::vector<std::string> argv{"fish", "--no-config", "-c", sourcing, fish_script().string()};
      if (shell == "fish -i") argv.insert(argv.begin() + 2, "-i");
      return test::run_process(argv, shell_env(), work);
    }
    if (shell == "fish script") {
      const fs::path own = home / "own script.fish";
      write_file(own, sourcing);
      return test::run_process({"fish", "--no-config", own.string(), fish_script().string()}, shell_env(), work);
    }
    return test::run_process({shell, "-c", ". \"$1\" >/dev/null\n" + after, shell, sh_script().string()}, shell_env(),
                             work);
  }
};

class SourcedScript : public ::testing::TestWithParam<std::string> {};

TEST_P(SourcedScript, ExportsExactlyTheGivenTextsAndRunsNone) {
  Installation inst;
  auto result = inst.source_in(GetParam(), "env -0");
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  auto env = parse_env0(result.out);
  EXPECT_EQ(env["PLAIN"], "value");
  EXPECT_EQ(env["WITH_COLON"], "file:///x:y");
  EXPECT_EQ(env["HOSTILE"], kHostile);
  EXPECT_EQ(env["LOOKS_LIKE_END"], "EOF");
  EXPECT_TRUE(env.count("EMPTY"));
  EXPECT_EQ(env["EMPTY"], "");
  EXPECT_EQ(env["TARVIK_PYTHON_ENV_PATH"], inst.venv.string());
  EXPECT_EQ(env["VESK_TARVIK_VERSION"], "5.4");
  EXPECT_EQ(env["FAKE_VENV_ACTIVE"], GetParam().starts_with("fish") ? "fish" : "posix");
  EXPECT_EQ(env["PATH"].substr(0, inst.tool_bin.string().size() + 1), inst.tool_bin.string() + ":");
  EXPECT_NE(env["PATH"].find("/usr/bin"), std::string::npos);
  // Nothing in the texts ran: no file appeared anywhere the commands would write.
  EXPECT_FALSE(fs::exists(inst.work / "PWNED"));
  EXPECT_FALSE(fs::exists(inst.work / "PWNED2"));
  // The program was told to select this version, with the name as one argument.
  EXPECT_EQ(read_file(inst.home / "record"), "select\nv5.4\n");
}

TEST_P(SourcedScript, ShortCommandsRunTheEnvironmentsPythonOnTheFrameworksScripts) {
  Installation inst;
  const std::string shell = GetParam();
  std::string after = shell.starts_with("fish") ? "tarvik.py 'one arg'; vesk-elf-gcc"
                                                : "shopt -s expand_aliases 2>/dev/null\n"
                                                  "tarvik.py 'one arg'\nvesk-elf-gcc";
  if (shell == "dash") {
    // dash expands aliases in every shell; the alias must be defined before
    // the line that uses it is read.
    after = "tarvik.py 'one arg'\nvesk-elf-gcc";
  }
  auto result = inst.source_in(shell, after);
  ASSERT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_EQ(result.out, (inst.framework / "tools/tarvik.py").string() + "\none arg\ngcc-ran\n");
  EXPECT_FALSE(fs::exists(inst.work / "PWNED"));
}

INSTANTIATE_TEST_SUITE_P(Shells, SourcedScript, ::testing::Values("bash", "dash", "fish -i", "fish -c", "fish script"));

TEST(ActivationScript, RunWithoutSourcingPrintsTheHelpOrTheVariables) {
  Installation inst;
  auto env = inst.shell_env();

  auto run = test::run_process({"sh", inst.sh_script().string()}, env, inst.work);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out,
            "This script should be sourced, not executed.\n"
            "If you want to print environment variables, run it with the -e parameter.\n");

  auto print = test::run_process({"sh", inst.sh_script().string(), "-e"}, env, inst.work);
  EXPECT_EQ(print.status, 0) << print.err;
  std::string expected = "PATH=" + inst.tool_bin.string() + "\n";
  EXPECT_EQ(print.out.substr(0, expected.size()), expected);
  EXPECT_NE(print.out.find("\nVESK_TARVIK_VERSION=5.4\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\nWITH_COLON=file:///x:y\n"), std::string::npos) << print.out;
  EXPECT_NE(print.out.find("\nHOSTILE=" + kHostile + "\n"), std::string::npos) << print.out;

  // fish running the script as its own behaves the same way, also when the
  // fish is an interactive one.
  for (const std::vector<std::string>& fish :
       {std::vector<std::string>{"fish", "--no-config"}, std::vector<std::string>{"fish", "--no-config", "-i"}}) {
    const std::string shown = fish.back();
    auto fish_run = fish;
    fish_run.push_back(inst.fish_script().string());
    auto ran = test::run_process(fish_run, env, inst.work);
    EXPECT_EQ(ran.status, 1) << shown << ran.out;
    EXPECT_EQ(ran.out, run.out) << shown;
    fish_run.push_back("-e");
    auto printed = test::run_process(fish_run, env, inst.work);
    EXPECT_EQ(printed.status, 0) << shown << printed.err;
    EXPECT_EQ(printed.out, print.out) << shown;
  }
  EXPECT_FALSE(fs::exists(inst.home / "record")) << "a script run, not sourced, selects nothing";
  EXPECT_FALSE(fs::exists(inst.work / "PWNED"));
}

TEST(ActivationScript, ScriptsPassTheShellsSyntaxChecksAndAreReplacedWithMode755) {
  Installation inst;
  EXPECT_EQ(test::run_process({"sh", "-n", inst.sh_script().string()}).status, 0);
  EXPECT_EQ(test::run_process({"bash", "-n", inst.sh_script().string()}).status, 0);
  EXPECT_EQ(test::run_process({"fish", "--no-config", "-n", inst.fish_script().string()}).status, 0);

  fs::permissions(inst.sh_script(), static_cast<fs::perms>(0600));
  create_activation_shell_script(inst.scripts.string(), inst.framework.string(), "/plain tools", std::nullopt, "v5.4",
                                 {}, {{"ONLY", "this"}}, "/usr/bin/python3");
  EXPECT_EQ(fs::status(inst.sh_script()).permissions(), static_cast<fs::perms>(0755));
  std::string text = read_file(inst.sh_script());
  EXPECT_NE(text.find("ONLY:this"), std::string::npos);
  EXPECT_EQ(text.find("HOSTILE"), std::string::npos);
  // Without an environment folder the default is the tools folder's "python".
  EXPECT_NE(text.find("venv_default=\"/plain tools/python\""), std::string::npos);
}

// The removal takes away only scripts rux wrote: both written scripts (and
// the tests' stand-ins for them) read as rux's, a user's file of the same
// name, or one of rux's whose lines were changed, does not.
TEST(ActivationScript, RuxsOwnScriptsAreToldFromOtherFiles) {
  Installation inst;
  const std::string sh = read_file(inst.sh_script());
  const std::string fish = read_file(inst.fish_script());
  auto without = [](std::string text, const std::string& line) {
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << line;
    return text.erase(at, line.size());
  };
  struct Case {
    std::string name;
    std::string text;
    bool rux;
  };
  const std::vector<Case> cases{
      {"the sh script", sh, true},
      {"the fish script", fish, true},
      {"the tests' sh stand-in", test::rux_script_text("export A=1\n"), true},
      {"the tests' fish stand-in", test::rux_script_text("set -gx A 1\n", true), true},
      {"a file of the user's", "#!/bin/sh\nexport PATH=\"$HOME/bin:$PATH\"\nalias ll='ls -l'\n", false},
      {"empty", "", false},
      {"the sh script without its first line", without(sh, "#!/bin/sh\n"), false},
      {"the sh script without its call of rux",
       without(sh, "    if \"$_RUX_BIN\" select \"$_TARVIK_NAME\" >/dev/null 2>&1; then\n"), false},
      {"the fish script without the line finding rux",
       without(fish, "set -g _RUX_BIN (command -v rux 2>/dev/null; or true)\n"), false},
      {"the lines inside other lines",
       "#!/bin/sh\necho '# --- Capture absolute rux path early (before PATH changes) ---'\n"
       "echo '_RUX_BIN=\"$(command -v rux 2>/dev/null || true)\"'\n"
       "echo '# Sync selection with rux_tarvik.json for IDEs (silent on failure)'\n"
       "echo '    if \"$_RUX_BIN\" select \"$_TARVIK_NAME\" >/dev/null 2>&1; then'\n",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_rux_activation_script(c.text), c.rux) << c.name;
  // The stand-ins are scripts the shells read.
  test::TempDir dir;
  test::write_rux_script(dir / "activate_tarvik_x.sh", "export A=1\n");
  test::write_rux_script(dir / "activate_tarvik_x.fish", "set -gx A 1\n", true);
  EXPECT_EQ(test::run_process({"sh", "-n", (dir / "activate_tarvik_x.sh").string()}).status, 0);
  EXPECT_EQ(test::run_process({"fish", "--no-config", "-n", (dir / "activate_tarvik_x.fish").string()}).status, 0);
}

// A script's path that is a link to a file of the user's: the script takes
// the link's place, and the user's file keeps its bytes and its mode.
TEST(ActivationScript, ALinkAtTheScriptsPathIsReplacedAndTheUsersFileStaysAsItWas) {
  struct Case {
    std::string name;
    bool fish;
    std::string link_text;  ///< empty: to the user's file by its absolute path
  };
  const std::vector<Case> cases = {
      {"sh script, absolute link", false, ""},
      {"fish script, absolute link", true, ""},
      {"sh script, relative link", false, "../../user/.profile"},
      {"fish script, relative link", true, "../../user/.profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path scripts = home / ".ombrix" / "tools";
    fs::create_directories(scripts);
    const test::UserFile user(home / "user" / ".profile", "export MINE=1\n", 0640);
    const fs::path script = scripts / (c.fish ? "activate_tarvik_v5.4.fish" : "activate_tarvik_v5.4.sh");
    fs::create_symlink(c.link_text.empty() ? user.path() : fs::path(c.link_text), script);
    ASSERT_EQ(read_file(script), "export MINE=1\n");

    if (c.fish) {
      create_fish_script(scripts.string(), "/fw", "/tools", std::nullopt, "v5.4", {}, {{"ONLY", "this"}}, "/py");
    } else {
      create_activation_shell_script(scripts.string(), "/fw", "/tools", std::nullopt, "v5.4", {}, {{"ONLY", "this"}},
                                     "/py");
    }

    EXPECT_TRUE(user.unchanged()) << user.now();
    EXPECT_EQ(test::entry_state(script).rfind("file 755 ", 0), 0u) << test::entry_state(script);
    EXPECT_NE(read_file(script).find("ONLY:this"), std::string::npos);
  }
}

TEST(ActivationScript, AFileOfTheUsersOfTheScriptsNameStaysAndOnlyAScriptRuxWroteIsReplaced) {
  struct Case {
    std::string name;
    bool fish;
    std::string before;  ///< the file at the script's place; empty: a script rux wrote
  };
  const std::vector<Case> cases = {
      {"sh: the user's own file", false, "export MINE=1\n"},
      {"fish: the user's own file", true, "set -gx MINE 1\n"},
      {"sh: an empty file", false, "<empty>"},
      {"sh: a script rux wrote", false, ""},
      {"fish: a script rux wrote", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::HermeticHome home;
    const fs::path scripts = home / ".ombrix" / "tools";
    fs::create_directories(scripts);
    const fs::path script = scripts / (c.fish ? "activate_tarvik_v5.4.fish" : "activate_tarvik_v5.4.sh");
    auto write = [&] {
      if (c.fish) {
        create_fish_script(scripts.string(), "/fw", "/tools", std::nullopt, "v5.4", {}, {{"ONLY", "this"}}, "/py");
      } else {
        create_activation_shell_script(scripts.string(), "/fw", "/tools", std::nullopt, "v5.4", {},
                                       {{"ONLY", "this"}}, "/py");
      }
    };
    if (c.before.empty()) {
      create_activation_shell_script(scripts.string(), "/old", "/tools", std::nullopt, "v5.4", {}, {}, "/py");
      create_fish_script(scripts.string(), "/old", "/tools", std::nullopt, "v5.4", {}, {}, "/py");
      write();
      EXPECT_NE(read_file(script).find("ONLY:this"), std::string::npos);
      EXPECT_EQ(read_file(script).find("/old"), std::string::npos);
      continue;
    }
    const test::UserFile user(script, c.before == "<empty>" ? "" : c.before, 0600);
    try {
      write();
      ADD_FAILURE() << "the user's file was replaced";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()),
                "Cannot write the activation script " + script.string() +
                    ": a file of that name is there that is no activation script rux wrote, and it is kept as it is; "
                    "move it away and run again");
    }
    EXPECT_TRUE(user.unchanged()) << user.now();
  }
}

TEST(ActivationScript, TextsNoQuotingCanCarryAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::string version;
    EnvPairs pairs;
    std::string framework;
    std::vector<std::string> exports;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"name with a dash", "v1", {{"BAD-NAME", "x"}}, "/fw", {}, "Invalid environment variable name: \"BAD-NAME\""},
      {"name with a digit first", "v1", {{"1X", "x"}}, "/fw", {}, "Invalid environment variable name: \"1X\""},
      {"empty name", "v1", {{"", "x"}}, "/fw", {}, "Invalid environment variable name: \"\""},
      {"value with a line feed",
       "v1",
       {{"X", "a\nb"}},
       "/fw",
       {},
       "The value of X holds a line break or NUL: \"a\\nb\""},
      {"value with a carriage return",
       "v1",
       {{"X", "a\rb"}},
       "/fw",
       {},
       "The value of X holds a line break or NUL: \"a\\rb\""},
      {"framework folder with a line feed",
       "v1",
       {},
       "/f\nw",
       {},
       "The framework folder holds a line break or NUL: \"/f\\nw\""},
      {"export path with a line feed",
       "v1",
       {},
       "/fw",
       {"/b\nin"},
       "An export path holds a line break or NUL: \"/b\\nin\""},
      {"version with a slash", "a/b", {}, "/fw", {}, "Invalid version name for an activation script: \"a/b\""},
      {"empty version", "", {}, "/fw", {}, "Invalid version name for an activation script: \"\""},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    const fs::path folder = dir / "scripts";
    for (bool fish : {false, true}) {
      try {
        if (fish) {
          create_fish_script(folder.string(), c.framework, "/tools", std::nullopt, c.version, c.exports, c.pairs,
                             "/py");
        } else {
          create_activation_shell_script(folder.string(), c.framework, "/tools", std::nullopt, c.version, c.exports,
                                         c.pairs, "/py");
        }
        ADD_FAILURE() << c.name << ": no error";
      } catch (const Error& e) {
        EXPECT_EQ(e.what(), c.error) << c.name;
      }
    }
    EXPECT_FALSE(fs::exists(folder)) << c.name;
  }
}

TEST(ActivationScript, AnUnwritableFolderGivesTheSystemsText) {
  test::TempDir dir;
  write_file(dir / "file", "x");
  try {
    create_activation_shell_script((dir / "file").string(), "/fw", "/tools", std::nullopt, "v1", {}, {}, "/py");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("Not a directory"), std::string::npos) << e.what();
  }
}

TEST(RenderTemplate, ReplacesEachPlaceholderOnceAndLeavesUnknownOnes) {
  const TemplateVariables vars = {{"a", "{{b}}"}, {"b", "B"}, {"c", ""}};
  EXPECT_EQ(render_template("x{{a}}y{{b}}z{{c}}{{missing}}{{a}}", vars), "x{{b}}yBz{{missing}}{{b}}");
  EXPECT_EQ(render_template("{{", vars), "{{");
  EXPECT_EQ(render_template("{{{b}}}", vars), "{{{b}}}");
  EXPECT_EQ(render_template("{ {b}} {{b}", vars), "{ {b}} {{b}");
}

TEST(ShellVariables, TwelveInOrderWithTheValuesQuotedForEachShell) {
  test::ScopedEnv path("PATH", "/usr/bin:/b$in");
  ProfileParams params{{"/t/a", "/t/b"}, {{"A", "1"}, {"B", "x\"y"}}, "/fw `x`", "/tools $x", "v5.4", "/py\\bin",
                       std::nullopt};
  auto posix = build_unix_shell_variables(params, ScriptShell::Posix);
  auto fish = build_unix_shell_variables(params, ScriptShell::Fish);
  std::vector<std::string> names;
  for (const auto& [name, _] : posix) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "env_var_pairs", "fish_env_var_pairs", "tarvik_path", "tarvik_path_escaped", "tarvik_tools_path",
                       "tarvik_tools_path_escaped", "tarvik_version", "addition_to_path", "current_system_path",
                       "python_bin_path", "tarvik_python_env_path", "tarvik_python_env_path_escaped"}));
  auto value = [](const TemplateVariables& vars, const std::string& name) {
    for (const auto& [n, v] : vars) {
      if (n == name) return v;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(value(posix, "env_var_pairs"), "get_env_var_pairs() {\ncat << 'EOF'\nA:1\nB:x\"y\nEOF\n}");
  EXPECT_EQ(value(posix, "fish_env_var_pairs"), "\"A:1\" \"B:x\\\"y\"");
  EXPECT_EQ(value(posix, "tarvik_path"), "/fw `x`");
  EXPECT_EQ(value(posix, "tarvik_path_escaped"), "/fw \\`x\\`");
  EXPECT_EQ(value(fish, "tarvik_path_escaped"), "/fw `x`");
  EXPECT_EQ(value(posix, "tarvik_tools_path_escaped"), "/tools \\$x");
  EXPECT_EQ(value(fish, "tarvik_tools_path_escaped"), "/tools \\$x");
  EXPECT_EQ(value(posix, "addition_to_path"), "/t/a:/t/b");
  EXPECT_EQ(value(posix, "current_system_path"), "/usr/bin:/b\\$in");
  EXPECT_EQ(value(posix, "python_bin_path"), "/py\\\\bin");
  EXPECT_EQ(value(posix, "tarvik_python_env_path"), "/tools $x/python");
  EXPECT_EQ(value(posix, "tarvik_python_env_path_escaped"), "/tools \\$x/python");
}

TEST(EnvironmentVariables, PairsOfAnInstallationInOrder) {
  test::TempDir dir;
  const fs::path tools = dir / "tools with space";
  fs::create_directories(tools / "vesk-rom-elfs/10");
  fs::create_directories(tools / "vesk-rom-elfs/9");
  write_file(tools / "vesk-rom-elfs/zz-file", "not a folder");
  fs::create_directories(tools / "openocd-vesk32/v0.12/share/openocd/scripts/board");
  test::LogCapture logs;
  EnvPairs pairs = setup_environment_variables(tools, dir / "fw");
  EnvPairs expected = {{"TARVIK_TOOLS_PATH", tools.string()},
                       {"TARVIK_COMPONENT_LOCAL_STORAGE_URL", "file://" + tools.string()},
                       {"TARVIK_PATH", (dir / "fw").string()},
                       {"VESK_ROM_ELF_DIR", (tools / "vesk-rom-elfs/9").string()},
                       {"OPENOCD_SCRIPTS", (tools / "openocd-vesk32/v0.12/share/openocd/scripts").string()}};
  EXPECT_EQ(pairs, expected);
  EXPECT_TRUE(logs.contains("ELF ROM directory found: " + (tools / "vesk-rom-elfs/9").string(), log::Level::Info));
}

TEST(EnvironmentVariables, MissingOrEmptyFoldersGiveFallbacksAndWarnings) {
  for (bool rom_with_files_only : {false, true}) {
    test::TempDir dir;
    const fs::path tools = dir / "tools";
    fs::create_directories(tools);
    if (rom_with_files_only) write_file(tools / "vesk-rom-elfs/rom.elf", "x");
    test::LogCapture logs;
    EnvPairs pairs = setup_environment_variables(tools, dir / "fw");
    ASSERT_EQ(pairs.size(), 5u);
    EXPECT_EQ(pairs[3], (std::pair<std::string, std::string>{"VESK_ROM_ELF_DIR", (tools / "vesk-rom-elfs").string()}));
    EXPECT_EQ(pairs[4], (std::pair<std::string, std::string>{"OPENOCD_SCRIPTS", ""}));
    EXPECT_TRUE(
        logs.contains("No ELF ROM directories found in " + (tools / "vesk-rom-elfs").string(), log::Level::Warn));
    EXPECT_TRUE(logs.contains("No OpenOCD scripts found in " + (tools / "openocd-vesk32").string(), log::Level::Warn));
  }
}

TEST(AddPathToPath, ComparesWholeEntries) {
  struct Case {
    std::optional<std::string> before;
    std::string folder;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"/usr/bin", "/opt/x", "/usr/bin:/opt/x"},
      {"/usr/bin:/opt/x", "/opt/x", "/usr/bin:/opt/x"},
      {"/usr/bin:/opt/x", "/opt", "/usr/bin:/opt/x:/opt"},
      {"/usr/bin:/opt/x/", "/opt/x", "/usr/bin:/opt/x/"},
      {"/usr/bin:/opt/x", "/opt/x/", "/usr/bin:/opt/x"},
      {"/opt/xy", "/opt/x", "/opt/xy:/opt/x"},
      {"/usr/bin", "", "/usr/bin"},
      {std::nullopt, "/opt/x", "/opt/x"},
      {"", "/opt/x", "/opt/x"},
  };
  for (const auto& c : cases) {
    test::ScopedEnv path("PATH", c.before);
    add_path_to_path(c.folder);
    EXPECT_EQ(get_process_env("PATH").value_or("<unset>"), c.after)
        << c.before.value_or("<unset>") << " + " << c.folder;
  }
}

}  // namespace
}  // namespace rux
