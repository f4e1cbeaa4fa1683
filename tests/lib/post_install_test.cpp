#include "lib/environment/post_install.hpp"
#include "support/scoped_locale.hpp"

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

/// One installed version with a recording component manager ("quillet") on
/// PATH and the udev rules folder inside the temporary HOME.
struct Installed {
  test::HermeticHome home;
  fs::path framework = home / "v5.4/vesk-tarvik";
  fs::path tools = home / "tools with space";
  fs::path venv = tools / "python/v5.4/venv";
  fs::path scripts = home / "scripts";
  fs::path bin = home / "bin";
  fs::path rules = home / "etc/udev/rules.d";
  test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  test::ScopedEnv rules_env{"RUX_TEST_UDEV_RULES_DIR", rules.string()};
  test::ScopedEnv record{"QUILLET_RECORD", (home / "quillet").string()};

  explicit Installed(int quillet_status = 0) {
    fs::create_directories(framework);
    fs::create_directories(tools / "vesk-rom-elfs/20240305");
    fs::create_directories(tools / "openocd-vesk32/v0.12/share/openocd/scripts");
    write_file(tools / "openocd-vesk32/v0.12/share/openocd/contrib/60-openocd.rules", "TAG+=\"uaccess\"\n");
    write_file(venv / "bin/activate", "export FAKE_VENV=1\n");
    fs::create_directories(rules);
    test::write_executable(bin / "quillet",
                           "#!/bin/sh\n{ pwd; printf '%s\\n' \"$@\"; echo \"tools=$TARVIK_TOOLS_PATH\"; } > "
                           "\"$QUILLET_RECORD\"\nexit " + std::to_string(quillet_status) + "\n");
  }

  void run(std::optional<EnvPairs> pairs = std::nullopt, std::vector<std::string> exports = {"/opt/tool/bin"}) {
    single_version_post_install(scripts.string(), framework.string(), "v5.4", tools.string(), exports,
                                venv.string(), std::move(pairs), (venv / "bin/python").string());
  }
  /// The names of the pairs a script exports, in order, as its "-e" form prints them.
  std::vector<std::string> exported_names(const fs::path& script) const {
    std::string shell = script.extension() == ".fish" ? "fish" : "sh";
    auto printed = test::run_process({shell, script.string(), "-e"});
    EXPECT_EQ(printed.status, 0) << printed.err;
    std::vector<std::string> names;
    std::size_t start = 0;
    for (int line = 0; start < printed.out.size(); ++line) {
      std::size_t end = printed.out.find('\n', start);
      if (line >= 3) names.push_back(printed.out.substr(start, printed.out.find('=', start) - start));
      start = end + 1;
    }
    return names;
  }
};

TEST(PostInstall, WritesBothScriptsCopiesTheRulesAndSyncsInTheFrameworkFolder) {
  Installed inst;
  test::LogCapture logs;
  inst.run();
  const std::vector<std::string> six = {"TARVIK_TOOLS_PATH",   "TARVIK_COMPONENT_LOCAL_STORAGE_URL",
                                        "TARVIK_PATH",         "VESK_ROM_ELF_DIR",
                                        "OPENOCD_SCRIPTS",     "TARVIK_PYTHON_ENV_PATH"};
  EXPECT_EQ(inst.exported_names(inst.scripts / "activate_tarvik_v5.4.sh"), six);
  EXPECT_EQ(inst.exported_names(inst.scripts / "activate_tarvik_v5.4.fish"), six);
  // The environment's bin folder is the last PATH addition.
  EXPECT_NE(read_file(inst.scripts / "activate_tarvik_v5.4.sh")
                .find("_TARVIK_ADDITION_TO_PATH=\"/opt/tool/bin:" + (inst.venv / "bin").string() + "\""),
            std::string::npos);
  EXPECT_EQ(read_file(inst.rules / "60-openocd.rules"), "TAG+=\"uaccess\"\n");
  // The component manager ran in the framework folder, inside the script's
  // environment, with the tools folder as one argument.
  EXPECT_EQ(read_file(inst.home / "quillet"), inst.framework.string() +
                                                  "\nregistry\nsync\n--resolution=latest\n--recursive\n" +
                                                  inst.tools.string() + "\ntools=" + inst.tools.string() + "\n");
  for (const char* line :
       {"Bash activation script created successfully", "Fish shell activation script created successfully",
        "OpenOCD rules copied successfully", "Components registry synchronized successfully"}) {
    EXPECT_TRUE(logs.contains(line, log::Level::Info)) << line;
  }
}

// The steps' lines are rux's own, told in the language chosen.
TEST(PostInstall, ItsLinesAreInTheLanguageChosen) {
  test::ScopedLocale chinese("cn");
  Installed inst;
  test::LogCapture logs;
  inst.run();
  for (const char* line :
       {"已创建 Bash 激活脚本", "已创建 Fish shell 激活脚本", "已复制 OpenOCD 规则", "组件注册表已同步"}) {
    EXPECT_TRUE(logs.contains(line, log::Level::Info)) << line;
  }
}

TEST(PostInstall, PairsGivenByTheCallerAreWrittenAsTheyAre) {
  Installed inst;
  fs::remove_all(inst.venv / "bin");
  inst.run(EnvPairs{{"CUSTOM", "1"}, {"TARVIK_PATH", "/elsewhere"}}, {});
  EXPECT_EQ(inst.exported_names(inst.scripts / "activate_tarvik_v5.4.sh"),
            (std::vector<std::string>{"CUSTOM", "TARVIK_PATH"}));
  std::string text = read_file(inst.scripts / "activate_tarvik_v5.4.sh");
  EXPECT_NE(text.find("CUSTOM:1\nTARVIK_PATH:/elsewhere\nEOF"), std::string::npos);
  // No bin folder in the environment: nothing is added to PATH.
  EXPECT_NE(text.find("_TARVIK_ADDITION_TO_PATH=\"\""), std::string::npos);
}

// Scripts that cannot be written are failure lines; the installation has
// failed, so the system's udev rules stay as they are and the sync, which
// sources the POSIX script, is left out.
TEST(PostInstall, ScriptsThatCannotBeWrittenAreLoggedAndTheLastStepsLeftOut) {
  Installed inst(1);
  write_file(inst.scripts, "a file where the script folder should be");
  write_file(inst.rules / "60-openocd.rules", "already installed\n");
  test::LogCapture logs;
  inst.run();
  auto errors = logs.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].rfind("Failed to create activation shell script \"", 0), 0u) << errors[0];
  EXPECT_EQ(errors[1].rfind("Failed to create fish shell script \"", 0), 0u) << errors[1];
  EXPECT_EQ(read_file(inst.rules / "60-openocd.rules"), "already installed\n");
  EXPECT_FALSE(logs.contains("OpenOCD rules copied successfully", log::Level::Info));
  EXPECT_FALSE(fs::exists(inst.home / "quillet"));
  EXPECT_EQ(logs.messages(log::Level::Warn),
            std::vector<std::string>{"Not copying the udev rules nor synchronizing the components: the activation "
                                     "scripts were not written"});
}

// A file of the user's at the POSIX script's path is kept, and never
// sourced by the sync as if it were the installation's environment.
TEST(PostInstall, AFileOfTheUsersAtTheScriptsPathIsNeverSourced) {
  Installed inst;
  const fs::path mine = inst.scripts / "activate_tarvik_v5.4.sh";
  write_file(mine, "touch \"$HOME/sourced\"\n");
  test::LogCapture logs;
  inst.run();
  const auto errors = logs.messages(log::Level::Error);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].rfind("Failed to create activation shell script \"Cannot write the activation script ", 0), 0u)
      << errors[0];
  EXPECT_EQ(read_file(mine), "touch \"$HOME/sourced\"\n");
  EXPECT_FALSE(fs::exists(inst.home / "sourced"));
  EXPECT_FALSE(fs::exists(inst.home / "quillet"));
}

// A link where the rules go is not written through, and the log says so.
TEST(PostInstall, ALinkWhereTheRulesGoIsAFailureLine) {
  Installed inst;
  fs::create_symlink(inst.home / "elsewhere.rules", inst.rules / "60-openocd.rules");
  test::LogCapture logs;
  inst.run();
  EXPECT_TRUE(logs.contains("Failed to copy OpenOCD rules: " + (inst.rules / "60-openocd.rules").string() +
                                " is a symbolic link; the OpenOCD rules are not written through it",
                            log::Level::Error));
  EXPECT_FALSE(logs.contains("OpenOCD rules copied successfully"));
  EXPECT_FALSE(fs::exists(inst.home / "elsewhere.rules"));
  EXPECT_TRUE(logs.contains("Components registry synchronized successfully"));
}

TEST(PostInstall, NoRulesFileIsAnErrorLineOnly) {
  Installed inst;
  fs::remove_all(inst.tools / "openocd-vesk32");
  test::LogCapture logs;
  inst.run();
  EXPECT_TRUE(logs.contains("Failed to copy OpenOCD rules: 60-openocd.rules file not found in " + inst.tools.string(),
                            log::Level::Error));
  EXPECT_TRUE(logs.contains("Components registry synchronized successfully"));
}

}  // namespace
}  // namespace rux
