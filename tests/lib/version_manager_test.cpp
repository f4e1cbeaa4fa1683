#include "lib/registry/version_manager.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/environment/activation.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/registry/registry_records.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using namespace version_manager;
using test::error_of;
using test::read_file;
using test::write_file;

/// Two installations recorded in the default registry of a temporary HOME.
struct Registry {
  test::HermeticHome home;
  fs::path file = home / ".ombrix/tools/rux_tarvik.json";
  fs::path tools = home / ".ombrix/tools";

  /// `under`: the folder the version folder goes into (the HOME's .ombrix when empty).
  TarvikInstallation install(const std::string& id, const std::string& name, const std::string& folder,
                             const fs::path& under = {}) {
    // As rux installs it: the version folder and the checkout carry its marks.
    fs::path base = (under.empty() ? home / ".ombrix" : under) / folder;
    test::mark_made_folder(base);
    fs::create_directories(base / "vesk-tarvik");
    write_file(base / "vesk-tarvik/README", "framework");
    write_file(base / "vesk-tarvik/tools/tools.json", R"({"version": 2, "tools": []})");
    test::mark_checkout(base / "vesk-tarvik");
    fs::path script = tools / ("activate_tarvik_" + name + ".sh");
    test::write_rux_script(script,
                           "export RUX_TEST_VAR=from-" + name + "\nalias rux_greet='echo hello-" + name + "'\n");
    test::write_rux_script(tools / ("activate_tarvik_" + name + ".fish"), "set -gx RUX_TEST_VAR x\n", true);
    return {script.string(),
            id,
            tools.string(),
            name,
            (base / "vesk-tarvik").string(),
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
  // A run's settings file names another registry folder, and a registry
  // with a record and a selection of its own is there.
  fs::path elsewhere = r.home / "elsewhere";
  Settings custom = Settings::defaults();
  custom.vesk_tarvik_json_path = elsewhere.string();
  custom.config_file_save_path = r.home / "run.toml";
  custom.save();
  Settings in_use = Settings::create(r.home / "run.toml", {});
  ASSERT_EQ(registry_file_path(in_use), elsewhere / "rux_tarvik.json");
  auto other = r.install("vesk-tarvik-cccc", "6.0", "6.0");
  TarvikConfig other_registry;
  other_registry.tarvik_installed = {other};
  other_registry.tarvik_selected_id = other.id;
  other_registry.to_file(elsewhere / "rux_tarvik.json", true, false);
  const std::string other_text = read_file(elsewhere / "rux_tarvik.json");

  EXPECT_EQ(get_default_config_path(), r.file);
  EXPECT_EQ(list_installed_versions().size(), 1u);
  EXPECT_EQ(get_selected_version(), a);
  EXPECT_EQ(error_of([] { select_tarvik_version("6.0"); }), "Version 6.0 not installed");
  EXPECT_EQ(rename_tarvik_version("5.4", "stable"), "Version 5.4 renamed to stable");
  EXPECT_EQ(r.read().tarvik_installed.at(0).name, "stable");
  EXPECT_EQ(read_file(elsewhere / "rux_tarvik.json"), other_text);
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
  status = run_command_using_activation_script(
      (odd / "act.sh").string(), "pwd > here.txt; echo $RUX_TEST_VAR >> here.txt", (r.home / "work").string());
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

  const Removal kept = remove_tarvik_version("5.4", true);
  EXPECT_EQ(kept.message, "Version 5.4 removed");
  EXPECT_EQ(kept.kept_folder, std::nullopt) << "kept on request, not for being no checkout";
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

TEST(VersionManager, RemovalByIdAloneIgnoresANameEqualToTheId) {
  Registry r;
  auto a = r.install("rec-a", "rec-b", "one");
  auto b = r.install("rec-b", "other", "two");
  r.write({a, b}, a.id);
  // By id or name the first record named "rec-b" is meant; by id alone the record of that id.
  EXPECT_EQ(remove_tarvik_version("rec-b", false, IdentifierMatch::id).message, "Version rec-b removed");
  EXPECT_TRUE(fs::exists(a.path));
  EXPECT_FALSE(fs::exists(b.path));
  EXPECT_EQ(r.read().tarvik_installed, std::vector<TarvikInstallation>{a});
  EXPECT_EQ(r.read().tarvik_selected_id, a.id);
  EXPECT_EQ(error_of([] { remove_tarvik_version("rec-b", false, IdentifierMatch::id); }),
            "Version rec-b not installed");
  EXPECT_EQ(remove_single_tarvik_version("rec-b", false), "Version rec-b removed");
  EXPECT_FALSE(fs::exists(a.path));
  EXPECT_TRUE(r.read().tarvik_installed.empty());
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

  for (std::string path :
       {r.home.home().string(), std::string("~"), std::string("~/"), r.home.home().parent_path().string(),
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

/// Names every file and folder below a folder, for before/after comparison.
std::vector<std::string> tree_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    names.push_back(fs::relative(entry.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

struct UnsafePathCase {
  std::string name;
  std::string path;  ///< record path; "{home}" stands for the temporary HOME
  std::string message;
};

void PrintTo(const UnsafePathCase& c, std::ostream* os) { *os << c.name; }

class UnsafeRecordPathTest : public ::testing::TestWithParam<UnsafePathCase> {};

// A record path that is not absolute or carries a NUL, CR or line break is
// refused before anything is removed (the working folder and the folder in
// front of a NUL were removed before).
TEST_P(UnsafeRecordPathTest, IsRefusedBeforeAnythingIsRemoved) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  std::string path = GetParam().path;
  for (auto at = path.find("{home}"); at != std::string::npos; at = path.find("{home}")) {
    path.replace(at, 6, r.home.home().string());
  }
  auto record = a;
  record.path = path;
  r.write({record});
  { RegistryLock lock(r.file); }  // the lock file is no change
  const auto before = tree_of(r.home.home());
  const auto registry_before = read_file(r.file);

  // The relative path names the installation from the HOME folder.
  const fs::path previous = fs::current_path();
  fs::current_path(r.home / ".ombrix");
  std::string message = error_of([] { remove_single_tarvik_version("5.4", false); });
  fs::current_path(previous);

  std::string expected = GetParam().message;
  if (auto at = expected.find("{home}"); at != std::string::npos) expected.replace(at, 6, r.home.home().string());
  EXPECT_EQ(message, expected);
  EXPECT_EQ(tree_of(r.home.home()), before);
  EXPECT_EQ(read_file(r.file), registry_before);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnsafeRecordPathTest,
    ::testing::Values(
        UnsafePathCase{"Relative", "5.4/vesk-tarvik",
                       "Failed to remove installation folder: Installation path '5.4/vesk-tarvik' is not absolute"},
        UnsafePathCase{"DotRelative", "./5.4",
                       "Failed to remove installation folder: Installation path './5.4' is not absolute"},
        UnsafePathCase{
            "Nul", std::string("{home}/.ombrix/5.4/vesk-tarvik\0/x", 33),
            "Failed to remove installation folder: Installation path \"{home}/.ombrix/5.4/vesk-tarvik\\0/x\" "
            "holds a NUL, carriage return or line break character"},
        UnsafePathCase{"LineBreak", "{home}/.ombrix/5.4/vesk-tarvik\n",
                       "Failed to remove installation folder: Installation path \"{home}/.ombrix/5.4/vesk-tarvik\\n\" "
                       "holds a NUL, carriage return or line break character"},
        UnsafePathCase{"CarriageReturn", "{home}/.ombrix/5.4\r/vesk-tarvik",
                       "Failed to remove installation folder: Installation path \"{home}/.ombrix/5.4\\r/vesk-tarvik\" "
                       "holds a NUL, carriage return or line break character"}),
    [](const auto& test_info) { return test_info.param.name; });

TEST(VersionManager, LinkAtTheRecordPathIsRemovedAsALink) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  write_file(r.home / "Documents/letter.txt", "keep");
  for (const fs::path& target : {r.home / "Documents", fs::path(a.path)}) {
    fs::path link = r.home / ".ombrix/linked/vesk-tarvik";
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(target, link);
    auto record = a;
    record.path = link.string();
    r.write({record});
    EXPECT_EQ(remove_single_tarvik_version("5.4", false), "Version 5.4 removed");
    EXPECT_FALSE(fs::exists(fs::symlink_status(link))) << target;
    EXPECT_TRUE(r.read().tarvik_installed.empty());
    r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  }
  EXPECT_EQ(read_file(r.home / "Documents/letter.txt"), "keep");
  EXPECT_TRUE(fs::exists(fs::path(a.path) / "tools/tools.json"));
}

// A version folder that is a link (one an archive brought along) leads the
// removal nowhere: the link and the checkout it points to stay, and so does
// everything below a link further up.
TEST(VersionManager, NothingIsRemovedThroughALinkAboveTheRecordPath) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  fs::path outside = r.home / "elsewhere";
  write_file(outside / "vesk-tarvik/README", "framework");
  write_file(outside / "vesk-tarvik/tools/tools.json", R"({"version": 2, "tools": []})");
  struct Case {
    fs::path link;    ///< made a link to `outside`
    fs::path record;  ///< the record's path, through the link
  };
  const std::vector<Case> cases{
      {r.home / ".ombrix/v5.4", r.home / ".ombrix/v5.4/vesk-tarvik"},
      {r.home / ".ombrix/group", r.home / ".ombrix/group/v5.4/vesk-tarvik"},
  };
  write_file(outside / "v5.4/vesk-tarvik/README", "framework");
  write_file(outside / "v5.4/vesk-tarvik/tools/tools.json", R"({"version": 2, "tools": []})");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.record.string());
    fs::create_directory_symlink(outside, c.link);
    auto record = a;
    record.path = c.record.string();
    r.write({record});
    test::LogCapture logs;
    EXPECT_EQ(remove_single_tarvik_version("5.4", false), "Version 5.4 removed");
    EXPECT_EQ(read_file(outside / "vesk-tarvik/README"), "framework");
    EXPECT_EQ(read_file(outside / "v5.4/vesk-tarvik/README"), "framework");
    EXPECT_TRUE(fs::is_symlink(c.link));
    EXPECT_TRUE(logs.contains("Not removing \"" + c.record.string() + "\": the folder \"" + c.link.string() +
                                  "\" above it is a symbolic link",
                              log::Level::Warn));
    fs::remove(c.link);
    EXPECT_TRUE(r.read().tarvik_installed.empty());
    r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  }
  EXPECT_TRUE(fs::exists(fs::path(a.path) / "README"));
}

/// A framework checkout rux cloned at the folder (it carries the mark).
void make_checkout(const fs::path& folder) {
  write_file(folder / "README", "framework");
  write_file(folder / "tools/tools.json", R"({"version": 2, "tools": []})");
  test::mark_checkout(folder);
}

/// Another record in the registry beside the removed one.
struct OtherRecord {
  std::string name;
  std::string path;    ///< "{d}" and "{home}" as in RemovalLayoutCase
  std::string script;  ///< the same way
};

/// One removal on real folders and links under the temporary folder D.
struct RemovalLayoutCase {
  std::string name;
  std::string home;  ///< HOME, relative to D
  std::function<void(const fs::path& d)> build;
  std::string record_path;        ///< "{d}" stands for D, "{home}" for HOME
  std::string script;             ///< the record's activation script, the same way
  std::string working_folder;     ///< relative to D
  std::vector<std::string> kept;  ///< relative to D: there afterwards, as what it was (a link as a link; a file's
                                  ///< bytes and mode)
  std::vector<std::string> gone;  ///< relative to D: not there afterwards
  std::vector<OtherRecord> others = {};  ///< recorded after the record, in this order
  std::string warning = {};              ///< a warning the removal logs, the same way; empty: none checked
  bool purge = false;                    ///< every record is removed in turn (by its id), not the record alone
};

void PrintTo(const RemovalLayoutCase& c, std::ostream* os) { *os << c.name; }

class RemovalLayoutTest : public ::testing::TestWithParam<RemovalLayoutCase> {};

/// What is at a path, to compare before and after.
struct PathState {
  fs::file_type type = fs::file_type::not_found;
  std::string bytes;
  fs::perms mode = fs::perms::none;
  bool operator==(const PathState&) const = default;
};

PathState state_of(const fs::path& path) {
  PathState state;
  const auto status = fs::symlink_status(path);
  state.type = status.type();
  state.mode = status.permissions();
  if (state.type == fs::file_type::regular) state.bytes = read_file(path);
  return state;
}

// "~" in a record path is expanded once and that one path is checked and
// removed; no link above the record path is removed or removed through, and
// no script either; the folder above the record path goes once it is empty
// or holds nothing but rux's mark, also when nothing was at the record path,
// unless it is a link, the home folder or another record's. Only what rux made goes: a
// checkout without its mark, a file of the user's named like a script and
// a folder another record still needs stay as they were.
TEST_P(RemovalLayoutTest, RemovesOnlyWhatTheRecordPathNames) {
  const RemovalLayoutCase& c = GetParam();
  test::HermeticHome hermetic;
  const fs::path d = hermetic.home();
  c.build(d);
  const fs::path home = d / c.home;
  test::ScopedEnv home_env("HOME", home.string());
  auto fill = [&](std::string text) {
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{d}", d.string()}, {"{home}", home.string()}}) {
      for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark))
        text.replace(at, mark.size(), value);
    }
    return text;
  };
  auto record_of = [&](const std::string& id, const std::string& name, const std::string& path,
                       const std::string& script) {
    return TarvikInstallation{
        fill(script), id,         (home / ".ombrix/tools").string(),
        name,         fill(path), (home / ".ombrix/tools/python" / name / "venv/bin/python").string()};
  };
  fs::create_directories(home / ".ombrix/tools");
  TarvikConfig config;
  config.tarvik_installed = {record_of("id-x", "x", c.record_path, c.script)};
  for (const auto& other : c.others) {
    config.tarvik_installed.push_back(record_of("id-" + other.name, other.name, other.path, other.script));
  }
  const std::vector<TarvikInstallation> records = config.tarvik_installed;
  config.to_file(home / ".ombrix/tools/rux_tarvik.json", true, false);

  std::vector<PathState> kept_states;
  for (const auto& path : c.kept) kept_states.push_back(state_of(d / path));
  test::LogCapture logs;
  {
    test::ScopedCwd cwd(d / c.working_folder);
    if (c.purge) {
      // As the front ends purge: in purge_order, each removal told what the earlier ones kept.
      std::vector<fs::path> kept;
      for (const std::size_t index : purge_order(records)) {
        const Removal removal = remove_tarvik_version(records[index].id, false, IdentifierMatch::id, kept);
        EXPECT_EQ(removal.message, "Version " + records[index].id + " removed");
        if (removal.kept_folder && removal.kept_because != KeptBecause::in_use) kept.emplace_back(*removal.kept_folder);
      }
    } else {
      EXPECT_EQ(remove_single_tarvik_version("id-x", false, IdentifierMatch::id), "Version id-x removed");
    }
  }
  const auto left = TarvikConfig::from_file(home / ".ombrix/tools/rux_tarvik.json").tarvik_installed;
  EXPECT_EQ(left, c.purge ? std::vector<TarvikInstallation>{}
                          : std::vector<TarvikInstallation>(records.begin() + 1, records.end()));
  for (std::size_t i = 0; i < c.kept.size(); ++i) {
    EXPECT_NE(kept_states[i].type, fs::file_type::not_found) << c.kept[i] << " was not there to begin with";
    EXPECT_EQ(state_of(d / c.kept[i]), kept_states[i]) << c.kept[i] << " is gone or changed";
  }
  for (const auto& path : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(d / path))) << path << " is there";
  if (!c.warning.empty()) {
    EXPECT_TRUE(logs.contains(fill(c.warning), log::Level::Warn)) << fill(c.warning);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, RemovalLayoutTest,
    ::testing::Values(
        // The working folder holds an empty "~/x": the parent of "~/x/vesk-tarvik" is the home folder's "x".
        RemovalLayoutCase{"TildeParentThatStillHoldsFiles",
                          "home",
                          [](const fs::path& d) {
                            make_checkout(d / "home/x/vesk-tarvik");
                            write_file(d / "home/x/notes.txt", "keep");
                            test::write_rux_script(d / "home/.ombrix/tools/activate_tarvik_x.sh", "");
                            fs::create_directories(d / "work/~/x");
                          },
                          "~/x/vesk-tarvik",
                          "~/.ombrix/tools/activate_tarvik_x.sh",
                          "work",
                          {"home/x/notes.txt", "work/~/x"},
                          {"home/x/vesk-tarvik", "home/.ombrix/tools/activate_tarvik_x.sh"}},
        RemovalLayoutCase{"TildeParentLeftEmpty",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/x");
                            make_checkout(d / "home/x/vesk-tarvik");
                            write_file(d / "work/~/x/file", "theirs");
                          },
                          "~/x/vesk-tarvik",
                          "~/.ombrix/tools/activate_tarvik_x.sh",
                          "work",
                          {"work/~/x/file", "home/.ombrix"},
                          {"home/x"}},
        RemovalLayoutCase{"HomeFolderALink",
                          "homelink",
                          [](const fs::path& d) {
                            make_checkout(d / "realhome/vesk-tarvik");
                            test::write_rux_script(d / "realhome/.ombrix/tools/activate_tarvik_x.sh", "");
                            test::write_rux_script(d / "realhome/.ombrix/tools/activate_tarvik_x.fish", "", true);
                            fs::create_directory_symlink(d / "realhome", d / "homelink");
                          },
                          "{home}/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"homelink", "realhome/.ombrix/tools"},
                          {"realhome/vesk-tarvik", "realhome/.ombrix/tools/activate_tarvik_x.sh",
                           "realhome/.ombrix/tools/activate_tarvik_x.fish"}},
        RemovalLayoutCase{"ScriptsInALinkedFolder",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/.ombrix/x");
                            make_checkout(d / "home/.ombrix/x/vesk-tarvik");
                            test::write_rux_script(d / "outside/activate_tarvik_x.sh", "");
                            test::write_rux_script(d / "outside/activate_tarvik_x.fish", "", true);
                            fs::create_directories(d / "inst");
                            fs::create_directory_symlink(d / "outside", d / "inst/slnk");
                          },
                          "{home}/.ombrix/x/vesk-tarvik",
                          "{d}/inst/slnk/activate_tarvik_x.sh",
                          "",
                          {"inst/slnk", "outside/activate_tarvik_x.sh", "outside/activate_tarvik_x.fish"},
                          {"home/.ombrix/x"}},
        RemovalLayoutCase{"MissingRecordPathWithAnEmptyParent",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/.ombrix/inst/v2");
                            write_file(d / "home/.ombrix/inst/v1/keep", "keep");
                          },
                          "{home}/.ombrix/inst/v2/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/inst/v1/keep"},
                          {"home/.ombrix/inst/v2"}},
        RemovalLayoutCase{"MissingRecordPathInAnEmptyLinkedFolder",
                          "home",
                          [](const fs::path& d) {
                            fs::create_directories(d / "empty");
                            fs::create_directories(d / "home");
                            fs::create_directory_symlink(d / "empty", d / "home/elink");
                          },
                          "{home}/elink/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/elink", "empty"},
                          {}},
        RemovalLayoutCase{"RecordPathALinkInAFolderItLeavesEmpty",
                          "home",
                          [](const fs::path& d) {
                            make_checkout(d / "outside/vesk-tarvik");
                            test::mark_made_folder(d / "home/.ombrix/v3");
                            fs::create_directory_symlink(d / "outside/vesk-tarvik", d / "home/.ombrix/v3/vesk-tarvik");
                          },
                          "{home}/.ombrix/v3/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"outside/vesk-tarvik/README"},
                          {"home/.ombrix/v3"}},
        // Two records of one folder: the first one's removal leaves the folder to the other.
        RemovalLayoutCase{"TwoRecordsOfOneFolder",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/.ombrix/v5");
                            make_checkout(d / "home/.ombrix/v5/vesk-tarvik");
                            write_file(d / "home/.ombrix/v5/vesk-tarvik/work.c", "the user's work");
                            test::write_rux_script(d / "home/.ombrix/tools/activate_tarvik_x.sh", "");
                            test::write_rux_script(d / "home/.ombrix/tools/activate_tarvik_y.sh", "");
                          },
                          "{home}/.ombrix/v5/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/v5/vesk-tarvik/work.c", "home/.ombrix/v5/vesk-tarvik/README",
                           "home/.ombrix/v5/vesk-tarvik/.git/rux-made", "home/.ombrix/v5/.rux-made",
                           "home/.ombrix/tools/activate_tarvik_y.sh"},
                          {"home/.ombrix/tools/activate_tarvik_x.sh"},
                          {{"y", "{home}/.ombrix/v5/vesk-tarvik/", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
                          "Not removing \"{home}/.ombrix/v5/vesk-tarvik\": version y is installed there too"},
        // The same folder reached through a link: still one folder.
        RemovalLayoutCase{"TwoRecordsOfOneFolderOneThroughALink",
                          "home",
                          [](const fs::path& d) {
                            make_checkout(d / "home/.ombrix/v5/vesk-tarvik");
                            fs::create_directory_symlink(d / "home/.ombrix/v5", d / "home/v5-link");
                          },
                          "{home}/.ombrix/v5/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/v5/vesk-tarvik/README", "home/v5-link"},
                          {},
                          {{"y", "{home}/v5-link/vesk-tarvik", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
                          "Not removing \"{home}/.ombrix/v5/vesk-tarvik\": version y is installed there too"},
        // A record whose folder holds another record's installation leaves it, and so itself stays.
        RemovalLayoutCase{
            "RecordFolderHoldingAnotherInstallation",
            "home",
            [](const fs::path& d) {
              make_checkout(d / "home/.ombrix/outer");
              test::mark_made_folder(d / "home/.ombrix/outer/inner");
              make_checkout(d / "home/.ombrix/outer/inner/vesk-tarvik");
              write_file(d / "home/.ombrix/outer/inner/vesk-tarvik/work.c", "the user's work");
            },
            "{home}/.ombrix/outer",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/.ombrix/outer/README", "home/.ombrix/outer/inner/vesk-tarvik/work.c",
             "home/.ombrix/outer/inner/vesk-tarvik/.git/rux-made"},
            {},
            {{"y", "{home}/.ombrix/outer/inner/vesk-tarvik", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
            "Not removing \"{home}/.ombrix/outer\": it holds the installation of version y at "
            "\"{home}/.ombrix/outer/inner/vesk-tarvik\""},
        // Purged outer record first: the inner checkout (the user's own, `install -p`) stays with the outer one.
        RemovalLayoutCase{
            "PurgeOfARecordFolderHoldingTheUsersCheckout",
            "home",
            [](const fs::path& d) {
              make_checkout(d / "home/.ombrix/outer");
              write_file(d / "home/.ombrix/outer/mine/README", "framework");
              write_file(d / "home/.ombrix/outer/mine/tools/tools.json", R"({"version": 2, "tools": []})");
              write_file(d / "home/.ombrix/outer/mine/work.c", "the user's work");
            },
            "{home}/.ombrix/outer",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/.ombrix/outer/README", "home/.ombrix/outer/mine/work.c", "home/.ombrix/outer/mine/README"},
            {},
            {{"y", "{home}/.ombrix/outer/mine", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
            "Not removing \"{home}/.ombrix/outer/mine\": it carries no mark of rux's (no .git/rux-made in it); delete "
            "it yourself once you no longer need it",
            true},
        // Purged inner record first: once nothing needs the outer folder, its record takes it along.
        RemovalLayoutCase{"PurgeOfNestedInstallationsInnerFirst",
                          "home",
                          [](const fs::path& d) {
                            make_checkout(d / "home/.ombrix/outer");
                            test::mark_made_folder(d / "home/.ombrix/outer/inner");
                            make_checkout(d / "home/.ombrix/outer/inner/vesk-tarvik");
                          },
                          "{home}/.ombrix/outer/inner/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/tools"},
                          {"home/.ombrix/outer"},
                          {{"y", "{home}/.ombrix/outer", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
                          "",
                          true},
        // Purged outer record first: the inner one goes first all the same, and the outer one then takes its
        // folder along; nothing is left without a record.
        RemovalLayoutCase{
            "PurgeOfNestedInstallationsOuterFirst",
            "home",
            [](const fs::path& d) {
              make_checkout(d / "home/.ombrix/outer");
              test::mark_made_folder(d / "home/.ombrix/outer/inner");
              make_checkout(d / "home/.ombrix/outer/inner/vesk-tarvik");
              write_file(d / "home/.ombrix/outer/inner/vesk-tarvik/work.c", "build output");
            },
            "{home}/.ombrix/outer",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/.ombrix/tools"},
            {"home/.ombrix/outer"},
            {{"y", "{home}/.ombrix/outer/inner/vesk-tarvik", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
            "",
            true},
        // What a removal stopped right after the checkout's mark went leaves: an empty `.git`; the next takes
        // it, and the version folder rux made with it.
        RemovalLayoutCase{"WhatARemovalStoppedAfterTheMarkLeft",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/.ombrix/v9");
                            fs::create_directories(d / "home/.ombrix/v9/vesk-tarvik/.git");
                          },
                          "{home}/.ombrix/v9/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/tools"},
                          {"home/.ombrix/v9"}},
        // The same with a file of the user's beside it: no leftover, and nothing of it goes.
        RemovalLayoutCase{"AnEmptyGitBesideAFileOfTheUsers",
                          "home",
                          [](const fs::path& d) {
                            fs::create_directories(d / "home/.ombrix/v9/vesk-tarvik/.git");
                            write_file(d / "home/.ombrix/v9/vesk-tarvik/notes.txt", "the user's notes");
                          },
                          "{home}/.ombrix/v9/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/v9/vesk-tarvik/notes.txt", "home/.ombrix/v9/vesk-tarvik/.git"},
                          {},
                          {},
                          "Not removing \"{home}/.ombrix/v9/vesk-tarvik\": it is not a framework checkout"},
        // `~/.ombrix` a link to another disk (the user's layout): followed, and what rux made below it goes.
        RemovalLayoutCase{
            "OmbrixALink",
            "home",
            [](const fs::path& d) {
              test::mark_made_folder(d / "disk/ombrix/v5.4");
              make_checkout(d / "disk/ombrix/v5.4/vesk-tarvik");
              test::write_rux_script(d / "disk/ombrix/tools/activate_tarvik_x.sh", "");
              test::write_rux_script(d / "disk/ombrix/tools/activate_tarvik_x.fish", "", true);
              write_file(d / "disk/ombrix/tools/notes.txt", "the user's notes");
              fs::create_directories(d / "home");
              fs::create_directory_symlink(d / "disk/ombrix", d / "home/.ombrix");
            },
            "{home}/.ombrix/v5.4/vesk-tarvik",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/.ombrix", "disk/ombrix/tools/notes.txt"},
            {"disk/ombrix/v5.4", "disk/ombrix/tools/activate_tarvik_x.sh", "disk/ombrix/tools/activate_tarvik_x.fish"}},
        // The tools folder (the scripts' and the registry's folder) a link: followed the same way.
        RemovalLayoutCase{
            "ToolsFolderALink",
            "home",
            [](const fs::path& d) {
              test::mark_made_folder(d / "home/.ombrix/v5.4");
              make_checkout(d / "home/.ombrix/v5.4/vesk-tarvik");
              test::write_rux_script(d / "disk/tools/activate_tarvik_x.sh", "");
              test::write_rux_script(d / "disk/tools/activate_tarvik_x.fish", "", true);
              fs::create_directory_symlink(d / "disk/tools", d / "home/.ombrix/tools");
            },
            "{home}/.ombrix/v5.4/vesk-tarvik",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/.ombrix/tools"},
            {"home/.ombrix/v5.4", "disk/tools/activate_tarvik_x.sh", "disk/tools/activate_tarvik_x.fish"}},
        // `install -p` with the user's own checkout: the record and its scripts go, the checkout stays with the
        // user's edit.
        RemovalLayoutCase{
            "TheUsersOwnCheckout",
            "home",
            [](const fs::path& d) {
              write_file(d / "home/src/fw/README", "framework");
              write_file(d / "home/src/fw/tools/tools.json", R"({"version": 2, "tools": []})");
              fs::create_directories(d / "home/src/fw/.git");
              write_file(d / "home/src/fw/components/edited.c", "the user's edit");
              test::write_rux_script(d / "home/.ombrix/tools/activate_tarvik_x.sh", "");
              test::write_rux_script(d / "home/.ombrix/tools/activate_tarvik_x.fish", "", true);
            },
            "{home}/src/fw",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/src/fw/components/edited.c", "home/src/fw/README", "home/src/fw/.git"},
            {"home/.ombrix/tools/activate_tarvik_x.sh", "home/.ombrix/tools/activate_tarvik_x.fish"},
            {},
            "Not removing \"{home}/src/fw\": it carries no mark of rux's (no .git/rux-made in it); delete it yourself "
            "once you no longer need it"},
        // An installation recorded before rux marked its checkouts: kept, with its folder.
        RemovalLayoutCase{
            "AnUnmarkedRecordFolder",
            "home",
            [](const fs::path& d) {
              fs::create_directories(d / "home/.ombrix/v4");
              write_file(d / "home/.ombrix/v4/vesk-tarvik/README", "framework");
              write_file(d / "home/.ombrix/v4/vesk-tarvik/tools/tools.json", R"({"version": 2, "tools": []})");
            },
            "{home}/.ombrix/v4/vesk-tarvik",
            "{home}/.ombrix/tools/activate_tarvik_x.sh",
            "",
            {"home/.ombrix/v4/vesk-tarvik/README", "home/.ombrix/v4/vesk-tarvik/tools/tools.json"},
            {},
            {},
            "Not removing \"{home}/.ombrix/v4/vesk-tarvik\": it carries no mark of rux's (no .git/rux-made in "
            "it); delete it yourself once you no longer need it"},
        // A file of the user's that carries the name of the record's script stays; rux's fish script goes.
        RemovalLayoutCase{"AUsersFileNamedLikeTheScript",
                          "home",
                          [](const fs::path& d) {
                            make_checkout(d / "home/.ombrix/v6/vesk-tarvik");
                            write_file(d / "home/.ombrix/tools/activate_tarvik_x.sh", "alias ll='ls -l'\n");
                            fs::permissions(d / "home/.ombrix/tools/activate_tarvik_x.sh",
                                            static_cast<fs::perms>(0600));
                            write_file(d / "home/.ombrix/tools/activate_tarvik_x.fish", "alias ll 'ls -l'\n");
                            test::write_rux_script(d / "home/.ombrix/tools/activate_tarvik_y.fish", "", true);
                          },
                          "{home}/.ombrix/v6/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_y.sh",
                          "",
                          {"home/.ombrix/tools/activate_tarvik_x.sh", "home/.ombrix/tools/activate_tarvik_x.fish"},
                          {"home/.ombrix/v6/vesk-tarvik", "home/.ombrix/tools/activate_tarvik_y.fish"},
                          {},
                          "Not removing \"{home}/.ombrix/tools/activate_tarvik_x.sh\": it is not an activation "
                          "script rux wrote"},
        // An empty folder holds nothing to lose: a parent left empty goes
        // whoever made it, and so does one found empty where the record's
        // folder is gone, and an empty folder the record names.
        RemovalLayoutCase{"AnUnmarkedParentLeftEmpty",
                          "home",
                          [](const fs::path& d) { make_checkout(d / "home/projects/vesk-tarvik"); },
                          "{home}/projects/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/tools"},
                          {"home/projects/vesk-tarvik", "home/projects"},
                          {},
                          ""},
        RemovalLayoutCase{"MissingRecordPathWithAnUnmarkedEmptyParent",
                          "home",
                          [](const fs::path& d) {
                            fs::create_directories(d / "home/projects");
                            write_file(d / "home/other/keep", "keep");
                          },
                          "{home}/projects/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/other/keep"},
                          {"home/projects"},
                          {},
                          ""},
        RemovalLayoutCase{"AnEmptyRecordFolderInAnUnmarkedParent",
                          "home",
                          [](const fs::path& d) { fs::create_directories(d / "home/projects/vesk-tarvik"); },
                          "{home}/projects/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/tools"},
                          {"home/projects/vesk-tarvik", "home/projects"},
                          {},
                          ""},
        // The parent left empty that another record names stays for it.
        RemovalLayoutCase{"AnUnmarkedEmptyParentAnotherRecordNames",
                          "home",
                          [](const fs::path& d) { make_checkout(d / "home/projects/vesk-tarvik"); },
                          "{home}/projects/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/projects"},
                          {"home/projects/vesk-tarvik"},
                          {OtherRecord{"y", "{home}/projects", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
                          ""},
        // A folder rux made that another record names stays until that record goes.
        RemovalLayoutCase{"AMarkedParentAnotherRecordNames",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/.ombrix/v8");
                            make_checkout(d / "home/.ombrix/v8/vesk-tarvik");
                          },
                          "{home}/.ombrix/v8/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/v8/.rux-made"},
                          {"home/.ombrix/v8/vesk-tarvik"},
                          {{"y", "{home}/.ombrix/v8", "{home}/.ombrix/tools/activate_tarvik_y.sh"}},
                          "Not removing \"{home}/.ombrix/v8\": version y is installed there too"},
        // A folder rux made that something else arrived in stays.
        RemovalLayoutCase{"AMarkedParentHoldingAFileOfTheUsers",
                          "home",
                          [](const fs::path& d) {
                            test::mark_made_folder(d / "home/.ombrix/v7");
                            make_checkout(d / "home/.ombrix/v7/vesk-tarvik");
                            write_file(d / "home/.ombrix/v7/notes.txt", "the user's notes");
                          },
                          "{home}/.ombrix/v7/vesk-tarvik",
                          "{home}/.ombrix/tools/activate_tarvik_x.sh",
                          "",
                          {"home/.ombrix/v7/notes.txt", "home/.ombrix/v7/.rux-made"},
                          {"home/.ombrix/v7/vesk-tarvik"},
                          {},
                          ""}),
    [](const auto& test_info) { return test_info.param.name; });

// A checkout whose mark is missing, or is there but does not seal it (a
// mark copied in, the checkout moved there, a key made anew), stays with
// its record removed; the warning and the line the front ends show say
// which, in both languages, and what the user can do, never whose it is.
TEST(VersionManager, AKeptCheckoutIsToldByTheMarkItLacksOrCarries) {
  using test::Unmade;
  struct Case {
    Unmade how;
    KeptBecause because;
    std::string en_reason, cn_reason;  ///< the reason in the warning
    std::string en_line, cn_line;      ///< the line after "kept its folder {path}: "
  };
  const std::string none_en = "it carries no mark of rux's (no .git/rux-made in it)";
  const std::string none_cn = "其中没有 rux 的标记（没有 .git/rux-made）";
  const std::string foreign_en =
      "its mark .git/rux-made does not belong to this folder: it was moved, copied or restored there, or sealed under "
      "another key";
  const std::string foreign_cn =
      "其中的标记 .git/rux-made 不属于此文件夹：它是被移动、复制或恢复到这里的，或是用另一个密钥封记的";
  const std::string foreign_line_en =
      "its mark .git/rux-made does not belong to this folder (it was moved, copied or restored there, or sealed "
      "under another key); delete it yourself once you no longer need it";
  const std::string foreign_line_cn =
      "其中的标记 .git/rux-made 不属于此文件夹（它是被移动、复制或恢复到这里的，或是用另一个密钥封记的）；"
      "不再需要时请自行删除";
  const std::vector<Case> cases = {
      {Unmade::no_mark, KeptBecause::not_made, none_en, none_cn,
       "it carries no mark of rux's (no .git/rux-made in it); delete it yourself once you no longer need it",
       "其中没有 rux 的标记（没有 .git/rux-made）；不再需要时请自行删除"},
      {Unmade::copied_mark, KeptBecause::foreign_mark, foreign_en, foreign_cn, foreign_line_en, foreign_line_cn},
      {Unmade::moved_folder, KeptBecause::foreign_mark, foreign_en, foreign_cn, foreign_line_en, foreign_line_cn},
      {Unmade::other_key, KeptBecause::foreign_mark, foreign_en, foreign_cn, foreign_line_en, foreign_line_cn},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(test::to_text(c.how));
    for (const std::string locale : {"en", "cn"}) {
      SCOPED_TRACE(locale);
      Registry r;
      auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
      write_file(fs::path(a.path) / "components/edited.c", "the user's edit");
      r.write({a}, a.id);
      test::unmake(a.path, files::Made::checkout, c.how);
      test::ScopedLocale in(locale);
      test::LogCapture logs;
      const Removal removal = remove_tarvik_version("5.4", false);
      EXPECT_EQ(removal.kept_folder, a.path);
      EXPECT_EQ(removal.kept_because, c.because);
      const bool en = locale == "en";
      const std::string reason = en ? c.en_reason : c.cn_reason;
      EXPECT_EQ(logs.messages(log::Level::Warn),
                std::vector<std::string>{en ? "Not removing \"" + a.path + "\": " + reason +
                                                  "; delete it yourself once you no longer need it"
                                            : "不删除 \"" + a.path + "\"：" + reason + "；不再需要时请自行删除"});
      EXPECT_EQ(kept_folder_text(removal, "5.4"),
                en ? "Removed the record of version 5.4; kept its folder " + a.path + ": " + c.en_line
                   : "已移除版本 5.4 的记录；保留了其文件夹 " + a.path + "：" + c.cn_line);
      EXPECT_EQ(read_file(fs::path(a.path) / "components/edited.c"), "the user's edit");
      EXPECT_TRUE(r.read().tarvik_installed.empty());
    }
  }
}

// A checkout an earlier release installed and marked, met where it was made:
// its plain mark from before the seal, or (on a file system that keeps no
// birth time: ext4 with 128-byte inodes) a mark of the seal's first form.
// It stays with its record removed, and the line the front ends show gives
// the reason the warning gave, in both languages: never "no mark", never
// "moved, copied or restored".
TEST(VersionManager, ACheckoutWithAnEarlierReleasesMarkIsKeptForTheReasonTheWarningGives) {
  test::Ext4WithoutBirthTimes ext4;
  for (const test::EarlierMark how : {test::EarlierMark::unsealed, test::EarlierMark::first_form}) {
    const bool first_form = how == test::EarlierMark::first_form;
    SCOPED_TRACE(first_form ? "first form on ext4 -I 128" : "unsealed");
    if (first_form && ext4.failure()) GTEST_SKIP() << "the first form's case is not shown: " << *ext4.failure();
    for (const std::string locale : {"en", "cn"}) {
      SCOPED_TRACE(locale);
      Registry r;
      auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4", first_form ? ext4.path() / locale : fs::path());
      write_file(fs::path(a.path) / "components/edited.c", "the user's edit");
      r.write({a}, a.id);
      test::write_earlier_mark(a.path, files::Made::checkout, how);
      test::ScopedLocale in(locale);
      test::LogCapture logs;
      const Removal removal = remove_tarvik_version("5.4", false);
      EXPECT_EQ(removal.kept_folder, a.path);
      const bool en = locale == "en";
      const std::string reason = test::earlier_mark_reason(how, ".git/rux-made", locale);
      EXPECT_EQ(logs.messages(log::Level::Warn),
                std::vector<std::string>{en ? "Not removing \"" + a.path + "\": " + reason +
                                                  "; delete it yourself once you no longer need it"
                                            : "不删除 \"" + a.path + "\"：" + reason + "；不再需要时请自行删除"});
      EXPECT_EQ(kept_folder_text(removal, "5.4"),
                en ? "Removed the record of version 5.4; kept its folder " + a.path + ": " + reason +
                         "; delete it yourself once you no longer need it"
                   : "已移除版本 5.4 的记录；保留了其文件夹 " + a.path + "：" + reason + "；不再需要时请自行删除");
      EXPECT_EQ(read_file(fs::path(a.path) / "components/edited.c"), "the user's edit");
      EXPECT_TRUE(r.read().tarvik_installed.empty());
    }
  }
}

// A link holding the record path stays, whatever is behind it: a record
// naming "/lib/vesk-tarvik" would otherwise take the system's "/lib" link.
TEST(VersionManager, ALinkedFolderWithoutACheckoutBehindItStays) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  const fs::path usr_lib = r.home / "usr/lib";
  write_file(usr_lib / "libc.so.6", "system");
  write_file(usr_lib / "not-a-checkout/README", "kept");
  struct Case {
    std::string name;
    fs::path target;   ///< where the link leads
    std::string leaf;  ///< the record path below the link
  };
  const std::vector<Case> cases{
      {"nothing there", usr_lib, "vesk-tarvik"},
      {"a folder that is no checkout", usr_lib, "not-a-checkout"},
      {"a dangling link", r.home / "usr/gone", "vesk-tarvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path link = r.home / "lib";
    fs::create_directory_symlink(c.target, link);
    auto record = a;
    record.path = (link / c.leaf).string();
    r.write({record});
    test::LogCapture logs;
    const Removal removal = remove_tarvik_version("5.4", false);
    EXPECT_EQ(removal.message, "Version 5.4 removed");
    EXPECT_EQ(removal.kept_folder, record.path);
    EXPECT_EQ(removal.kept_because, KeptBecause::behind_link);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_TRUE(logs.contains(
        "Not removing \"" + record.path + "\": the folder \"" + link.string() + "\" above it is a symbolic link",
        log::Level::Warn));
    EXPECT_EQ(read_file(usr_lib / "libc.so.6"), "system");
    EXPECT_EQ(read_file(usr_lib / "not-a-checkout/README"), "kept");
    EXPECT_TRUE(r.read().tarvik_installed.empty());
    fs::remove(link);
    r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  }
}

// The kernel takes "link/.." to the folder above the link's target, while a
// lexical reading drops both: a record path with ".." is refused before
// anything is removed, whatever its links.
TEST(VersionManager, APathWithDotDotIsRefusedWhereverItsLinksLead) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  const fs::path inst = r.home / ".ombrix/inst";
  const fs::path out = r.home / "out";
  // A checkout (and a script) where "inst/lnk/.." leads, and one where a lexical reading leads.
  for (const fs::path& base : {out, inst}) {
    write_file(base / "vesk-tarvik/README", "framework");
    write_file(base / "vesk-tarvik/tools/tools.json", R"({"version": 2, "tools": []})");
    test::write_rux_script(base / "activate_tarvik_5.4.sh", "");
    test::write_rux_script(base / "activate_tarvik_5.4.fish", "", true);
  }
  fs::create_directories(out / "target");
  fs::create_directories(inst / "real");
  fs::create_directory_symlink(out / "target", inst / "lnk");
  { RegistryLock lock(r.file); }  // the lock file is no change
  const std::string inst_text = inst.string();
  struct Case {
    std::string path;
  };
  const std::vector<Case> cases{
      {inst_text + "/lnk/../vesk-tarvik"},         {inst_text + "/lnk/./../vesk-tarvik"},
      {inst_text + "/real/../lnk/../vesk-tarvik"}, {inst_text + "/lnk/../vesk-tarvik/"},
      {"~/.ombrix/inst/lnk/../vesk-tarvik"},       {inst_text + "/real/../vesk-tarvik"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto record = a;
    record.path = c.path;
    r.write({record});
    const auto before = tree_of(r.home.home());
    const auto registry_before = read_file(r.file);
    EXPECT_EQ(error_of([] { remove_single_tarvik_version("5.4", false); }),
              "Failed to remove installation folder: Installation path '" + c.path + "' has a '..' component");
    EXPECT_EQ(tree_of(r.home.home()), before);
    EXPECT_EQ(read_file(r.file), registry_before);
  }
  // Kept (the repair's removal), only the record and its scripts go.
  auto record = a;
  record.path = inst_text + "/lnk/../vesk-tarvik";
  r.write({record});
  EXPECT_EQ(remove_single_tarvik_version("5.4", true), "Version 5.4 removed");
  EXPECT_TRUE(r.read().tarvik_installed.empty());
  for (const fs::path& base : {out, inst}) EXPECT_EQ(read_file(base / "vesk-tarvik/README"), "framework");

  // A script path through "link/.." is no script of ours: it stays, and so do the scripts beside it.
  for (const std::string& script :
       {inst_text + "/lnk/../activate_tarvik_5.4.sh", inst_text + "/real/../activate_tarvik_5.4.sh"}) {
    SCOPED_TRACE(script);
    record = a;
    record.activation_script = script;
    r.write({record});
    test::LogCapture logs;
    EXPECT_EQ(remove_single_tarvik_version("5.4", true), "Version 5.4 removed");
    EXPECT_TRUE(logs.contains("Not removing \"" + script + "\": it is not an activation script", log::Level::Warn));
    for (const fs::path& base : {out, inst}) {
      EXPECT_TRUE(fs::exists(base / "activate_tarvik_5.4.sh")) << base;
      EXPECT_TRUE(fs::exists(base / "activate_tarvik_5.4.fish")) << base;
    }
  }
}

// A folder that is not a framework checkout stays, with a warning naming
// it; the record and its scripts go, so the registry never gets stuck.
TEST(VersionManager, FolderThatIsNoCheckoutIsLeftButTheRecordGoes) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  auto b = r.install("vesk-tarvik-bbbb", "5.3", "5.3");
  write_file(r.home / "Documents/letter.txt", "keep");
  write_file(r.home / ".ssh/id_ed25519", "key");
  write_file(r.home / "plain-file", "keep");
  write_file(r.home / ".ombrix/5.4/vesk-tarvik-broken/tools/tools.json", "{ not json");
  for (const fs::path& folder : {r.home / "Documents", r.home / ".ssh", r.home / ".ombrix", r.home / "plain-file",
                                 r.home / ".ombrix/5.4/vesk-tarvik-broken"}) {
    auto record = a;
    record.path = folder.string();
    r.write({record, b});
    const auto before = tree_of(r.home.home());
    test::LogCapture logs;
    const Removal removal = remove_tarvik_version("5.4", false);
    EXPECT_EQ(removal.message, "Version 5.4 removed") << folder;
    EXPECT_EQ(removal.kept_folder, folder.string());
    EXPECT_TRUE(
        logs.contains("Not removing \"" + folder.string() + "\": it is not a framework checkout", log::Level::Warn))
        << folder;
    auto left = r.read().tarvik_installed;
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].id, b.id);
    EXPECT_FALSE(fs::exists(a.activation_script));
    auto after = tree_of(r.home.home());
    for (const auto& name : before) {
      if (name.find("activate_tarvik_5.4") != std::string::npos) continue;
      EXPECT_NE(std::find(after.begin(), after.end(), name), after.end()) << folder << " lost " << name;
    }
    r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  }
}

mode_t script_mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Only an activation script rux wrote goes: a link (to anything), a file of
// the user's that carries a script's name, and what is no script stay as
// they were, each with a warning saying why.
TEST(VersionManager, OnlyActivationScriptsOfOursAreRemoved) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  write_file(r.home / "etc/passwd", "root:x:0:0");
  // Where the link leads is a script as rux writes them: the link is still the user's.
  test::write_rux_script(r.home / "etc/activate_tarvik_target.sh", "export TARGET=1\n");
  fs::create_directories(r.home / "scripts");
  fs::create_symlink(r.home / "etc/activate_tarvik_target.sh", r.home / "scripts/activate_tarvik_link.sh");
  ASSERT_EQ(::mkfifo((r.home / "scripts/activate_tarvik_fifo.sh").c_str(), 0600), 0);
  write_file(r.home / "scripts/activate_tarvik_mine.sh", "#!/bin/sh\nexport MY_OWN=1\n");
  fs::permissions(r.home / "scripts/activate_tarvik_mine.sh", static_cast<fs::perms>(0640));
  // The script of a record without a name (an IDE may write one).
  test::write_rux_script(r.home / "scripts/activate_tarvik_.sh", "export X=1\n");

  const std::string not_a_script = "it is not an activation script";
  const std::string not_written = "it is not an activation script rux wrote";
  struct Case {
    fs::path script;
    std::string why;  ///< the warning's reason; empty: removed
  };
  const std::vector<Case> cases{
      {r.home / "etc/passwd", not_a_script},
      {r.home / "scripts/activate_tarvik_fifo.sh", not_a_script},
      {r.home / "scripts/activate_tarvik_link.sh", not_written},
      {r.home / "scripts/activate_tarvik_mine.sh", not_written},
      {r.home / "scripts/activate_tarvik_.sh", ""},
  };
  const std::string passwd = read_file(r.home / "etc/passwd");
  const std::string target = read_file(r.home / "etc/activate_tarvik_target.sh");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.string());
    const fs::file_type type = fs::symlink_status(c.script).type();
    const std::string bytes = type == fs::file_type::regular ? read_file(c.script) : "";
    const mode_t mode = script_mode_of(c.script);
    auto record = a;
    record.activation_script = c.script.string();
    r.write({record});
    test::LogCapture logs;
    EXPECT_EQ(remove_single_tarvik_version("5.4", true), "Version 5.4 removed");
    EXPECT_TRUE(r.read().tarvik_installed.empty());
    const std::string warning = "Not removing \"" + c.script.string() + "\": ";
    if (c.why.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(c.script)));
      EXPECT_FALSE(logs.contains(warning, log::Level::Warn));
      continue;
    }
    EXPECT_TRUE(logs.contains(warning + c.why, log::Level::Warn)) << c.why;
    EXPECT_EQ(fs::symlink_status(c.script).type(), type) << "changed";
    EXPECT_EQ(script_mode_of(c.script), mode);
    if (type == fs::file_type::regular) {
      EXPECT_EQ(read_file(c.script), bytes);
    }
  }
  EXPECT_EQ(read_file(r.home / "etc/passwd"), passwd);
  EXPECT_EQ(read_file(r.home / "etc/activate_tarvik_target.sh"), target);
}

TEST(VersionManager, ANameThatIsNoFileNameRemovesNoOtherScripts) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  // "activate_tarvik_../../precious.sh" beside the script leads to tools/precious.sh.
  fs::create_directories(r.tools / "activate_tarvik_..");
  write_file(r.tools / "precious.sh", "keep");
  write_file(r.tools / "precious.fish", "keep");
  auto record = a;
  record.name = "../../precious";
  r.write({record});
  EXPECT_EQ(remove_single_tarvik_version("vesk-tarvik-aaaa", true), "Version vesk-tarvik-aaaa removed");
  EXPECT_EQ(read_file(r.tools / "precious.sh"), "keep");
  EXPECT_EQ(read_file(r.tools / "precious.fish"), "keep");
}

// A renamed record keeps the scripts of its old name: the recorded one and
// the fish script written with it both go, whichever way the record goes.
TEST(VersionManager, ARenamedRecordTakesBothScriptsOfItsOldNameAlong) {
  struct Case {
    std::string name;
    std::function<void(const TarvikInstallation&)> remove;
  };
  const std::vector<Case> cases{
      {"remove", [](const TarvikInstallation&) { remove_single_tarvik_version("mine54", false); }},
      {"purge", [](const TarvikInstallation& record) { remove_tarvik_version(record.id, false); }},
  };
  // A repair removes nothing before it has worked; what it removes then is
  // in registry_repair_test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    auto a = r.install("vesk-tarvik-aaaa", "v5.4", "5.4");
    auto b = r.install("vesk-tarvik-bbbb", "v5.3", "5.3");
    r.write({a, b}, a.id);
    rename_tarvik_version("v5.4", "mine54");
    test::write_rux_script(r.tools / "activate_tarvik_mine54.sh", "");
    test::write_rux_script(r.tools / "activate_tarvik_mine54.fish", "", true);
    c.remove(r.read().tarvik_installed.at(0));
    for (const char* name : {"activate_tarvik_v5.4.sh", "activate_tarvik_v5.4.fish", "activate_tarvik_mine54.sh",
                             "activate_tarvik_mine54.fish"}) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(r.tools / name))) << name;
    }
    EXPECT_TRUE(fs::exists(r.tools / "activate_tarvik_v5.3.sh"));
    EXPECT_TRUE(fs::exists(r.tools / "activate_tarvik_v5.3.fish"));
    ASSERT_EQ(r.read().tarvik_installed.size(), 1u);
    EXPECT_EQ(r.read().tarvik_installed[0].id, b.id);
  }
}

// A script that another record names, by its recorded path or by its name,
// stays when a record is removed; the removed record's other scripts go.
TEST(VersionManager, AScriptAnotherRecordNamesStays) {
  struct Case {
    std::string name;
    std::string mine_name, mine_script;    ///< the removed record; scripts relative to the tools folder
    std::string other_name, other_script;  ///< the record that stays
    std::vector<std::string> kept, gone;   ///< scripts relative to the tools folder
  };
  const std::vector<Case> cases{
      {"renamed to the name of another record",
       "v2",
       "activate_tarvik_v1.sh",
       "v2",
       "activate_tarvik_v2.sh",
       {"activate_tarvik_v2.sh", "activate_tarvik_v2.fish"},
       {"activate_tarvik_v1.sh", "activate_tarvik_v1.fish"}},
      {"one script recorded by both",
       "a",
       "activate_tarvik_shared.sh",
       "b",
       "activate_tarvik_shared.sh",
       {"activate_tarvik_shared.sh", "activate_tarvik_shared.fish"},
       {"activate_tarvik_a.sh", "activate_tarvik_a.fish"}},
      {"named by the other's name beside its renamed script",
       "b",
       "activate_tarvik_a.sh",
       "b",
       "activate_tarvik_old.sh",
       {"activate_tarvik_b.sh", "activate_tarvik_b.fish", "activate_tarvik_old.sh", "activate_tarvik_old.fish"},
       {"activate_tarvik_a.sh", "activate_tarvik_a.fish"}},
      {"the other's script spelled another way",
       "v2",
       "activate_tarvik_v1.sh",
       "z",
       ".//activate_tarvik_v2.sh",
       {"activate_tarvik_v2.sh", "activate_tarvik_v2.fish"},
       {"activate_tarvik_v1.sh", "activate_tarvik_v1.fish"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Registry r;
    auto mine = r.install("id-mine", "mine", "mine");
    auto other = r.install("id-other", "other", "other");
    for (const auto& script : c.kept) test::write_rux_script(r.tools / script, "", script.ends_with(".fish"));
    for (const auto& script : c.gone) test::write_rux_script(r.tools / script, "", script.ends_with(".fish"));
    mine.name = c.mine_name;
    mine.activation_script = (r.tools / c.mine_script).string();
    other.name = c.other_name;
    other.activation_script = (r.tools / c.other_script).string();
    r.write({mine, other});
    EXPECT_EQ(remove_single_tarvik_version("id-mine", false), "Version id-mine removed");
    for (const auto& script : c.kept) EXPECT_TRUE(fs::is_regular_file(r.tools / script)) << script;
    for (const auto& script : c.gone) EXPECT_FALSE(fs::exists(r.tools / script)) << script;
    ASSERT_EQ(r.read().tarvik_installed.size(), 1u);
    EXPECT_EQ(r.read().tarvik_installed[0], other);
    EXPECT_FALSE(fs::exists(mine.path));
    EXPECT_TRUE(fs::exists(other.path));
  }
}

TEST(VersionManager, RenameRefusesEmptyNamesAndControlCharacters) {
  Registry r;
  auto a = r.install("vesk-tarvik-aaaa", "5.4", "5.4");
  r.write({a});
  const auto before = read_file(r.file);
  struct Case {
    std::string name;
    std::string message;
  };
  for (const auto& c :
       {Case{"", "Invalid version name: \"\""}, Case{"red\x1b[31m", "Invalid version name: \"red\\u{1b}[31m\""},
        Case{"two\nlines", "Invalid version name: \"two\\nlines\""},
        Case{"tab\there", "Invalid version name: \"tab\\there\""},
        Case{"del\x7f", "Invalid version name: \"del\\u{7f}\""},
        Case{"csi\xc2\x9b", "Invalid version name: \"csi\\u{9b}\""},
        Case{"raw\x9b", "Invalid version name: \"raw\\x9B\""}}) {
    EXPECT_EQ(error_of([&] { rename_tarvik_version("5.4", c.name); }), c.message);
  }
  EXPECT_EQ(read_file(r.file), before);
  EXPECT_EQ(rename_tarvik_version("5.4", "v5.4 \u00e9t\u00e9"), "Version 5.4 renamed to v5.4 \u00e9t\u00e9");
}

/// Runs `first` and `second` at the same moment on two threads.
void race(const std::function<void()>& first, const std::function<void()>& second) {
  std::atomic<int> ready{0};
  auto start = [&](const std::function<void()>& work) {
    return std::thread([&ready, &work] {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      work();
    });
  };
  std::thread a = start(first);
  std::thread b = start(second);
  a.join();
  b.join();
}

// Two writers at once, many rounds: every change is found afterwards (one of
// two concurrent renames was lost, and a removal racing a rename came back).
TEST(VersionManager, ConcurrentChangesAreNeverLost) {
  Registry r;
  auto a = r.install("id-a", "a", "a");
  auto b = r.install("id-b", "b", "b");
  r.write({a, b});
  for (int round = 0; round < 60; ++round) {
    std::string error;
    race([&] { rename_tarvik_version("id-a", "a-" + std::to_string(round)); },
         [&] { rename_tarvik_version("id-b", "b-" + std::to_string(round)); });
    auto records = r.read().tarvik_installed;
    ASSERT_EQ(records.size(), 2u);
    ASSERT_EQ(records[0].name, "a-" + std::to_string(round)) << "round " << round;
    ASSERT_EQ(records[1].name, "b-" + std::to_string(round)) << "round " << round;
  }
  for (int round = 0; round < 30; ++round) {
    auto c = r.install("id-c", "c", "c");
    auto config = r.read();
    config.tarvik_installed.push_back(c);
    config.to_file(r.file, true, false);
    race([] { remove_single_tarvik_version("id-c", false); },
         [&] { rename_tarvik_version("id-b", "b-again-" + std::to_string(round)); });
    auto records = r.read().tarvik_installed;
    ASSERT_EQ(records.size(), 2u) << "round " << round << ": the removed record came back";
    EXPECT_EQ(records[1].name, "b-again-" + std::to_string(round)) << "round " << round;
    EXPECT_FALSE(fs::exists(c.path));
  }
  EXPECT_TRUE(fs::exists(RegistryLock::lock_file(r.file)));
}

TEST(VersionManager, RepairPreparationNamesTheSettingsAfterTheRecordsAtThePathAndKeepsThem) {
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
  const std::string registry = read_file(r.file);
  Settings s = prepare_settings_for_fix_tarvik_installation(a.path);
  EXPECT_EQ(s.path, fs::path(a.path));
  EXPECT_EQ(s.version_name, "second");
  EXPECT_EQ(s.non_interactive, true);
  EXPECT_EQ(s.install_all_prerequisites, true);
  EXPECT_EQ(s.config_file_save_path, std::nullopt);
  EXPECT_FALSE(s.tarvik_versions) << "the framework there is used as it is";
  // The records stay until the repaired installation is recorded in their place.
  EXPECT_EQ(read_file(r.file), registry);
  EXPECT_TRUE(fs::exists(b.activation_script));
  EXPECT_TRUE(fs::exists(a.path));

  Settings fresh = prepare_settings_for_fix_tarvik_installation((r.home / "nothing").string());
  Settings expected = Settings::defaults();
  expected.path = r.home / "nothing";
  expected.non_interactive = true;
  expected.install_all_prerequisites = true;
  expected.config_file_save_path.reset();
  EXPECT_EQ(fresh, expected);
}

TEST(VersionManager, ARepairOfAFrameworkFolderThatIsGoneGoesToTheSameFolder) {
  Registry r;
  auto a = r.install("id-a", "v5.4", "v5.4");
  r.write({a});
  fs::remove_all(a.path);
  Settings s = prepare_settings_for_fix_tarvik_installation(a.path);
  ASSERT_TRUE(s.path);
  EXPECT_EQ(*s.path, r.home / ".ombrix");
  EXPECT_EQ(s.version_name, "v5.4");
  EXPECT_EQ(s.tarvik_versions, std::vector<std::string>{"v5.4"});
  const VersionPaths paths = get_version_paths(s, "v5.4");
  EXPECT_EQ(paths.tarvik_folder.string(), a.path) << "not a folder inside the missing one";
  EXPECT_FALSE(paths.using_existing_tarvik);
  EXPECT_EQ(paths.python_executable.string(), a.python);

  // A folder left without its framework (tools/tools.json gone) is repaired in place the same way.
  fs::create_directories(fs::path(a.path) / "left-over");
  EXPECT_EQ(get_version_paths(prepare_settings_for_fix_tarvik_installation(a.path), "v5.4").tarvik_folder.string(),
            a.path);
}

TEST(VersionManager, ARepairOfAFolderThatIsGoneOutsideTheInstallationLayoutIsRefused) {
  Registry r;
  auto renamed = r.install("id-a", "mine", "v5.4");  // renamed after its installation: ~/.ombrix/v5.4/vesk-tarvik
  auto custom = renamed;
  custom.id = "id-b";
  custom.name = "custom";
  custom.path = (r.home / "checkout").string();
  r.write({renamed, custom});
  fs::remove_all(renamed.path);
  const std::string registry = read_file(r.file);
  for (const auto& record : {renamed, custom}) {
    try {
      prepare_settings_for_fix_tarvik_installation(record.path);
      ADD_FAILURE() << record.path << " would be made again elsewhere";
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "The framework folder \"" + record.path +
                                           "\" holds no VESK-TARVIK framework, and a repair can make it again only in "
                                           "the folder an installation of its version puts it in; install the version "
                                           "again instead");
    }
  }
  EXPECT_EQ(read_file(r.file), registry);
}

}  // namespace
}  // namespace rux
