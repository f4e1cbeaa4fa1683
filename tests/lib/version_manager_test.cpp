#include "lib/version_manager.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "lib/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using namespace version_manager;
using test::read_file;
using test::write_file;

/// Two installations recorded in the default registry of a temporary HOME.
struct Registry {
  test::HermeticHome home;
  fs::path file = home / ".ombrix/tools/rux_tarvik.json";
  fs::path tools = home / ".ombrix/tools";

  TarvikInstallation install(const std::string& id, const std::string& name, const std::string& folder) {
    fs::path base = home / ".ombrix" / folder;
    fs::create_directories(base / "vesk-tarvik");
    write_file(base / "vesk-tarvik/README", "framework");
    fs::path script = tools / ("activate_tarvik_" + name + ".sh");
    write_file(script, "export RUX_TEST_VAR=from-" + name + "\nalias rux_greet='echo hello-" + name + "'\n");
    write_file(tools / ("activate_tarvik_" + name + ".fish"), "set -gx RUX_TEST_VAR x\n");
    return {script.string(), id, tools.string(), name, (base / "vesk-tarvik").string(),
            (tools / "python" / name / "venv/bin/python").string()};
  }
  void write(std::vector<TarvikInstallation> records, std::string selected = "") {
    TarvikConfig config;
    config.git_path = "/usr/bin/git";
    config.tarvik_installed = std::move(records);
    config.tarvik_selected_id = std::move(selected);
    config.to_file(file, true, false);
  }
  TarvikConfig read() const { return TarvikConfig::from_file(file); }
};

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.what();
  }
  return "no error";
}

TEST(VersionManager, RecordListSelectRenameAcrossTwoInstallations) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  auto b = r.install("vesk-tarvik-bbbb", "5.3", "5.3");
  r.write({a, b}, a.id);
  EXPECT_EQ(get_default_config_path(), r.file);

  auto listed = list_installed_versions();
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[1], b);
  EXPECT_EQ(get_selected_version(), a);

  EXPECT_EQ(select_tarvik_version(b.id), "Version vesk-tarvik-bbbb selected");
  EXPECT_EQ(get_selected_version(), b);
  EXPECT_EQ(select_tarvik_version("5.4"), "Version 5.4 selected");
  EXPECT_EQ(r.read().tarvik_selected_id, a.id);
  EXPECT_EQ(select_tarvik_version("~/.ombrix/5.3/vesk-tarvik/"), "Version ~/.ombrix/5.3/vesk-tarvik/ selected");
  EXPECT_EQ(r.read().tarvik_selected_id, b.id);
  EXPECT_EQ(error_of([] { select_tarvik_version("9.9"); }), "Version 9.9 not installed");

  EXPECT_EQ(rename_tarvik_version("5.3", "stable"), "Version 5.3 renamed to stable");
  EXPECT_EQ(r.read().tarvik_installed[1].name, "stable");
  EXPECT_EQ(error_of([] { rename_tarvik_version("5.3", "x"); }), "Version 5.3 not installed");
}

TEST(VersionManager, OtherRegistryFolderInSettingsChangesNothingHere) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  r.write({a}, a.id);
  Settings custom = Settings::defaults();
  custom.vesk_tarvik_json_path = (r.home / "elsewhere").string();
  EXPECT_EQ(get_default_config_path(), r.file);
  EXPECT_EQ(list_installed_versions().size(), 1u);
}

TEST(VersionManager, MissingRegistry) {
  test::HermeticHome home;
  EXPECT_EQ(error_of([] { list_installed_versions(); }), "Config file not found");
  EXPECT_EQ(error_of([] { run_command_in_context("5.4", "true"); }),
            "Failed to list installed versions: Config file not found");
  EXPECT_EQ(error_of([] { select_tarvik_version("5.4"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of([] { rename_tarvik_version("5.4", "x"); }), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of([] { remove_single_tarvik_version("5.4", false); }), "No such file or directory (os error 2)");
  EXPECT_EQ(get_selected_version(), std::nullopt);
}

TEST(VersionManager, RunUsesTheVariableAndAliasOfTheActivationScript) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  r.write({a}, a.id);
  fs::path out = r.home / "out.txt";
  std::string command = "{ rux_greet; echo \"$RUX_TEST_VAR\"; } > '" + out.string() + "'\nexit 3";
  ExitStatus status = run_command_in_context("5.4", command);
  EXPECT_EQ(status.code, 3);
  EXPECT_EQ(read_file(out), "hello-5.4\nfrom-5.4\n");
  EXPECT_EQ(run_command_in_context(a.id, "true").code, 0);
  EXPECT_EQ(run_command_in_context("~/.ombrix/5.4/vesk-tarvik", "exit 4").code, 4);
  EXPECT_EQ(error_of([] { run_command_in_context("nope", "true"); }), "Version nope not installed");

  // A working folder, and a script path with characters the shell would expand.
  fs::path odd = r.home / "we\"ird $HOME `x` 'q'";
  write_file(odd / "act.sh", "export RUX_TEST_VAR=odd\n");
  fs::create_directories(r.home / "work");
  status = run_command_using_activation_script((odd / "act.sh").string(), "pwd > here.txt; echo $RUX_TEST_VAR >> here.txt",
                                               (r.home / "work").string());
  EXPECT_TRUE(status.success());
  EXPECT_EQ(read_file(r.home / "work/here.txt"), (r.home / "work").string() + "\nodd\n");

  test::ScopedEnv path("PATH", (r.home / "empty").string());
  EXPECT_EQ(error_of([&] { run_command_using_activation_script(a.activation_script, "true", std::nullopt); }),
            "Failed to execute command: No such file or directory (os error 2)");
}

TEST(VersionManager, RemoveKeepingTheFolderAndRemovingIt) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  auto b = r.install("vesk-tarvik-bbbb", "5.3", "5.3");
  write_file(r.home / ".ombrix/5.3/other-file", "keeps the parent");
  r.write({a, b}, a.id);

  EXPECT_EQ(remove_single_tarvik_version("5.4", true), "Version 5.4 removed");
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(a.activation_script));
  EXPECT_FALSE(fs::exists(r.tools / "activate_tarvik_5.4.fish"));
  auto after = r.read();
  ASSERT_EQ(after.tarvik_installed.size(), 1u);
  EXPECT_EQ(after.tarvik_selected_id, "");
  EXPECT_EQ(get_selected_version(), std::nullopt);

  EXPECT_EQ(remove_single_tarvik_version(b.id, false), "Version vesk-tarvik-bbbb removed");
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_TRUE(fs::exists(r.home / ".ombrix/5.3/other-file"));
  EXPECT_TRUE(r.read().tarvik_installed.empty());

  // An emptied parent folder goes too; a record whose files are already gone is removed with warnings only.
  auto c = r.install("vesk-tarvik-cccc", "5.2", "5.2");
  r.write({c});
  EXPECT_EQ(remove_single_tarvik_version("5.2", false), "Version 5.2 removed");
  EXPECT_FALSE(fs::exists(r.home / ".ombrix/5.2"));
  r.write({c});
  test::LogCapture logs;
  EXPECT_EQ(remove_single_tarvik_version("5.2", false), "Version 5.2 removed");
  EXPECT_FALSE(logs.messages(log::Level::Warn).empty());
  EXPECT_EQ(error_of([] { remove_single_tarvik_version("5.2", false); }), "Version 5.2 not installed");
}

TEST(VersionManager, RemovalRefusesDangerousRecordsBeforeRemovingAnything) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  write_file(r.home / "precious", "keep");
  const std::string before_text = [&] {
    auto folder_script = a;
    folder_script.activation_script = r.tools.string();
    r.write({folder_script});
    return read_file(r.file);
  }();
  // The activation script names a folder: nothing is removed, even with keep.
  EXPECT_EQ(error_of([] { remove_single_tarvik_version("5.4", true); }),
            "Failed to remove activation script: Is a directory (os error 21)");
  EXPECT_EQ(error_of([] { remove_single_tarvik_version("5.4", false); }),
            "Failed to remove activation script: Is a directory (os error 21)");
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_TRUE(fs::exists(r.tools / "activate_tarvik_5.4.fish"));
  EXPECT_EQ(read_file(r.file), before_text);

  for (std::string path : {r.home.home().string(), std::string("~"), std::string("~/"), r.home.home().parent_path().string(),
                           std::string("/tmp/.."), (r.home / "sub/..").string()}) {
    auto record = a;
    record.path = path;
    r.write({record});
    std::string message = error_of([] { remove_single_tarvik_version("5.4", false); });
    EXPECT_TRUE(message.find("not removing it") != std::string::npos ||
                message.find("has no parent directory") != std::string::npos)
        << path << ": " << message;
    EXPECT_EQ(read_file(r.home / "precious"), "keep");
    EXPECT_TRUE(fs::exists(a.activation_script));
  }
  for (std::string path : {std::string("/"), std::string("")}) {
    auto record = a;
    record.path = path;
    r.write({record});
    EXPECT_EQ(error_of([] { remove_single_tarvik_version("5.4", true); }),
              "Installation path '" + path + "' has no parent directory");
  }
  EXPECT_TRUE(fs::exists(a.activation_script));
}

TEST(VersionManager, RemovalDoesNotFollowLinksInTheTree) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  write_file(r.home / "outside/precious", "keep");
  fs::create_directory_symlink(r.home / "outside", fs::path(a.path) / "link");
  r.write({a});
  EXPECT_EQ(remove_single_tarvik_version("5.4", false), "Version 5.4 removed");
  EXPECT_EQ(read_file(r.home / "outside/precious"), "keep");
}

TEST(VersionManager, RepairPreparationRemovesExactlyTheRecordsAtThePath) {
  Registry r;
  auto a = r.install("id-a", "first", "5.4");
  auto b = a;
  b.id = "id-b";
  b.name = "second";
  // Another installation elsewhere that shares the later record's name.
  auto c = r.install("id-c", "second", "5.3");
  c.id = "id-c";
  std::vector<TarvikInstallation> records = {c, a, b};
  // c comes first, so a lookup by the name "second" alone would hit it.
  r.write(records);
  Settings s = prepare_settings_for_fix_tarvik_installation(a.path);
  EXPECT_EQ(s.path, fs::path(a.path));
  EXPECT_EQ(s.version_name, "second");
  EXPECT_EQ(s.non_interactive, true);
  EXPECT_EQ(s.install_all_prerequisites, true);
  EXPECT_EQ(s.config_file_save_path, std::nullopt);
  auto left = r.read().tarvik_installed;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "id-c");
  EXPECT_TRUE(fs::exists(a.path));

  Settings fresh = prepare_settings_for_fix_tarvik_installation((r.home / "nothing").string());
  Settings expected = Settings::defaults();
  expected.path = r.home / "nothing";
  expected.non_interactive = true;
  expected.install_all_prerequisites = true;
  expected.config_file_save_path.reset();
  EXPECT_EQ(fresh, expected);
}

}  // namespace
}  // namespace rux
