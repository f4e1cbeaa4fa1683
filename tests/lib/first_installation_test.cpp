#include "lib/tools/first_installation.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/made_seal.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "support/download_folder_cases.hpp"
#include "support/planned_version.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux::installation_checks {
namespace {

namespace fs = std::filesystem;

using test::PlannedVersion;

/// What a first installation writes, each as the installation makes it and
/// tells it (made_by_run.hpp; the download folder, the scripts and the
/// folders made on the way to its places, ensure_path, tell it themselves).
void install_parts(const VersionPaths& paths) {
  using made_by_run::note;
  using made_by_run::What;
  CheckoutFolder made = make_checkout_folder(paths.tarvik_folder);
  test::write_file(paths.tarvik_folder / ".git/HEAD", "ref: refs/heads/master\n");
  test::write_file(paths.tarvik_folder / "tools/tools.json", "{}");
  files::mark_made(paths.version_folder, paths.tarvik_folder, files::Made::checkout);
  note(What::checkout, paths.tarvik_folder);
  made.keep();
  tool_downloads::make_download_folder(paths.tool_download_folder);
  test::write_file(paths.tool_download_folder / "gcc.tar.gz", "archive");
  note(What::archive, paths.tool_download_folder / "gcc.tar.gz");
  ensure_path(paths.tool_install_folder.string());
  const fs::path tool = paths.tool_install_folder / "gcc/13.2.0";
  const bool tool_folder_made = !fs::exists(tool.parent_path());
  test::write_file(tool / "bin/gcc", "gcc");
  if (tool_folder_made) note(What::tool_folder, tool.parent_path());
  std::vector<files::Written> written = files::written_below(tool.parent_path(), tool);
  files::mark_made(tool.parent_path(), tool, files::Made::tool);
  made_by_run::note_written(What::tool, tool, std::move(written));
  ensure_path(paths.python_venv_folder.parent_path().string());
  test::write_file(paths.python_venv_folder / "pyvenv.cfg", "home = /usr/bin\n");
  files::mark_made(paths.python_venv_folder.parent_path(), paths.python_venv_folder, files::Made::environment);
  note(What::environment, paths.python_venv_folder);
  const fs::path constraints = paths.tool_install_folder / constraints_file_name("v5.4");
  test::write_file(constraints, "demo==1\n");
  files::record_made_file(paths.tool_install_folder, constraints.filename(), constraints_record_kind());
  note(What::constraints, constraints);
  create_activation_shell_script(*paths.activation_script_folder, paths.tarvik_folder.string(),
                                 paths.tool_install_folder.string(), std::nullopt, "v5.4", {}, {}, "/usr/bin/python3");
}

// A first installation that fails takes away everything it made and
// nothing that was there: the user's files in the tools folder, a tool
// version installed before, a constraints file of the user's.
TEST(FirstInstallation, TakesAwayWhatItMadeAndNothingThatWasThere) {
  PlannedVersion v;
  const fs::path tools = v.paths.tool_install_folder;
  test::write_file(tools / "notes.txt", "the user's notes\n");
  test::write_file(tools / "gcc/12.2.0/bin/gcc", "the older gcc");
  test::write_file(tools / "vesktarvik.constraints.v5.3.txt", "older\n");
  fs::create_directories(v.home / "inst");  // the installation folder, which stays as a failed clone leaves it
  fs::create_directories(*files::seal::key_folder());
  const std::vector<fs::path> key{*files::seal::key_folder()};
  const std::vector<std::string> before = test::tree_snapshot_without(v.home.home(), key);
  {
    FirstInstallation first({v.paths, false, false, {}});
    EXPECT_TRUE(first.first());
    first.look_at_tools();
    install_parts(v.paths);
  }
  EXPECT_EQ(test::tree_snapshot_without(v.home.home(), key), before);
}

// The folders a first installation made on the way to its places (above
// its version folder, above and at its tools folder) go once what it made
// below them is gone, each only while it is then empty, never one a record
// names or holds; those that were there stay.
TEST(FirstInstallation, TakesAwayTheFoldersItsRunMadeAboveItsPlaces) {
  struct Case {
    std::string name;
    bool users_file;  ///< a file of the user's comes above the version folder meanwhile
    bool recorded;    ///< another version's record names a folder inside the one above the version folder
  };
  for (const Case& c : {Case{"nothing else there", false, false}, Case{"a file of the user's above", true, false},
                        Case{"a record names a folder inside", false, true}}) {
    SCOPED_TRACE(c.name);
    PlannedVersion v;
    v.settings.path = v.home / "a/b/inst";
    v.paths = get_version_paths(v.settings, "v5.4");
    const fs::path tools = v.paths.tool_install_folder;
    ASSERT_FALSE(fs::exists(tools.parent_path())) << "the tools folder's parent is made by the run";
    fs::create_directories(*files::seal::key_folder());
    const std::vector<fs::path> key{*files::seal::key_folder()};
    const std::vector<std::string> before = test::tree_snapshot_without(v.home.home(), key);
    const fs::path users_file = v.home / "a/b/mine.txt";
    const fs::path registry = v.home / "elsewhere/rux_tarvik.json";
    {
      FirstInstallation first({v.paths, false, false, c.recorded ? registry : fs::path()});
      first.look_at_tools();
      install_parts(v.paths);
      if (c.users_file) test::write_file(users_file, "the user's\n");
      if (c.recorded) {
        TarvikConfig config;
        const fs::path others = v.home / "elsewhere/tools";
        config.tarvik_installed.push_back({(others / "activate_tarvik_v6.0.sh").string(), "id-6", others.string(),
                                           "v6.0", (v.home / "a/b/inst/v6.0/vesk-tarvik").string(),
                                           (others / "python/v6.0/venv/bin/python").string()});
        config.to_file(registry, true, false);
      }
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.version_folder)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tools.parent_path()))) << "no record holds the tools folder";
    if (c.users_file) {
      EXPECT_EQ(test::read_file(users_file), "the user's\n");
      EXPECT_FALSE(fs::exists(fs::symlink_status(v.home / "a/b/inst")));
      fs::remove_all(v.home / "a");
    }
    if (c.recorded) {
      EXPECT_TRUE(fs::is_directory(v.home / "a/b/inst")) << "it holds the recorded version's folder";
      fs::remove_all(v.home / "elsewhere");
      fs::remove_all(v.home / "a");
    }
    EXPECT_EQ(test::tree_snapshot_without(v.home.home(), key), before);
  }
}

// What the take-away keeps (the run's tool and constraints file, which
// another version's record of the same tools folder uses, each with its
// line) is not claimed taken away by its closing line.
TEST(FirstInstallation, TheClosingLineClaimsOnlyWhatWasTakenAway) {
  PlannedVersion v;
  const fs::path tools = v.paths.tool_install_folder;
  fs::create_directories(*files::seal::key_folder());
  test::LogCapture log;
  {
    FirstInstallation first({v.paths, false, false, registry_file_path(v.settings)});
    first.look_at_tools();
    install_parts(v.paths);
    TarvikConfig registry;
    registry.tarvik_installed.push_back({(tools / "activate_tarvik_v6.0.sh").string(), "id-6", tools.string(), "v6.0",
                                         (v.home / "inst/v6.0/vesk-tarvik").string(),
                                         (tools / "python/v6.0/venv/bin/python").string()});
    registry.to_file(registry_file_path(v.settings), true, false);
  }
  EXPECT_TRUE(fs::exists(tools / "gcc/13.2.0/bin/gcc"));
  const std::string folder = "\"" + v.paths.version_folder.string() + "\"";
  EXPECT_TRUE(log.contains("The installation failed: what it made for " + folder +
                           " was taken away again, but for what the lines above name"))
      << ::testing::PrintToString(log.messages());
  EXPECT_FALSE(log.contains("The installation failed: what it made for " + folder + " was taken away again"));
}

TEST(FirstInstallation, KeptOrNoFirstInstallationLeavesEverything) {
  PlannedVersion v;
  fs::create_directories(*files::seal::key_folder());
  const std::vector<fs::path> key{*files::seal::key_folder()};
  {
    FirstInstallation first({v.paths, false, false, {}});
    first.look_at_tools();
    install_parts(v.paths);
    first.keep();
  }
  const std::vector<std::string> installed = test::tree_snapshot_without(v.home.home(), key);
  EXPECT_TRUE(fs::exists(v.paths.tarvik_folder / "tools/tools.json"));
  {
    // The framework folder is there: a reinstallation, whose failure takes nothing.
    FirstInstallation again({v.paths, false, false, {}});
    EXPECT_FALSE(again.first());
    again.look_at_tools();
  }
  EXPECT_EQ(test::tree_snapshot_without(v.home.home(), key), installed);
}

// What the take-away removes it knows as its run made it, and never what a
// record uses: a tool and a constraints file another run (another process)
// made in the shared tools folder after this one looked stay, and so do the
// tools this run made once another version's record names that tools
// folder; the constraints file this run made stays only for a record that
// uses that very file (its version's, as its framework declares it or else
// as its name gives it), with a line naming that record; the version's own
// checkout, environment and scripts go in every case.
TEST(FirstInstallation, TakesAwayOnlyWhatItsRunMadeAndNothingARecordUses) {
  struct Case {
    std::string name;
    std::string recorded;  ///< the version another record of the tools folder is of ("": none)
    std::string declared;  ///< the version that record's framework declares ("": none)
    bool constraints_kept;
  };
  for (const Case& c : {Case{"made meanwhile by another run", "", "", false},
                        Case{"recorded v6.0, which uses its own constraints file", "v6.0", "", false},
                        Case{"recorded v5.3.2, which uses the v5.3 file", "v5.3.2", "", false},
                        Case{"recorded v5.4.1, which uses that very file", "v5.4.1", "", true},
                        Case{"recorded 0dc75c0, whose framework declares 5.4", "0dc75c0", "5.4", true},
                        Case{"recorded v5.4.1, whose framework declares 5.3", "v5.4.1", "5.3", false}}) {
    SCOPED_TRACE(c.name);
    PlannedVersion v;
    const fs::path tools = v.paths.tool_install_folder;
    fs::create_directories(*files::seal::key_folder());
    const fs::path others_tool = tools / "ninja/1.11.1";
    const fs::path others_constraints = tools / constraints_file_name("v6.0");
    const bool recorded = !c.recorded.empty();
    test::LogCapture log;
    {
      FirstInstallation first({v.paths, false, false, registry_file_path(v.settings)});
      first.look_at_tools();
      install_parts(v.paths);
      // Another process installing v6.0 at the same time: its notes are its own.
      test::write_file(others_tool / "ninja", "ninja");
      files::mark_made(others_tool.parent_path(), others_tool, files::Made::tool);
      test::write_file(others_constraints, "demo==6\n");
      files::record_made_file(tools, others_constraints.filename(), constraints_record_kind());
      if (recorded) {
        const fs::path framework = v.home / "inst" / c.recorded / "vesk-tarvik";
        if (!c.declared.empty()) {
          const std::string major = c.declared.substr(0, c.declared.find('.'));
          const std::string minor = c.declared.substr(c.declared.find('.') + 1);
          test::write_file(framework / "tools/cmake/version.cmake",
                           "set(TARVIK_VERSION_MAJOR " + major + ")\nset(TARVIK_VERSION_MINOR " + minor + ")\n");
        }
        TarvikConfig registry;
        registry.tarvik_installed.push_back({(tools / ("activate_tarvik_" + c.recorded + ".sh")).string(), "id-6",
                                             tools.string(), c.recorded, framework.string(),
                                             (tools / "python" / c.recorded / "venv/bin/python").string()});
        registry.to_file(registry_file_path(v.settings), true, false);
      }
    }
    EXPECT_TRUE(fs::exists(others_tool / "ninja"));
    EXPECT_TRUE(files::is_made_file(tools, others_constraints.filename(), constraints_record_kind()));
    EXPECT_EQ(fs::exists(tools / "gcc/13.2.0/bin/gcc"), recorded) << "the run's tool stays only when a record uses it";
    const fs::path constraints = tools / constraints_file_name("v5.4");
    EXPECT_EQ(fs::exists(constraints), c.constraints_kept);
    EXPECT_EQ(fs::exists(tools / files::made_file_record_name(constraints.filename())), c.constraints_kept);
    const std::string kept_line = "Kept \"" + constraints.string() + "\", which this installation made: ";
    EXPECT_EQ(log.contains(kept_line + "the installation " + c.recorded + " recorded in \"" +
                           registry_file_path(v.settings).string() + "\" uses it"),
              c.constraints_kept)
        << ::testing::PrintToString(log.messages());
    if (!c.constraints_kept) {
      for (const auto& line : log.messages()) EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr(kept_line)));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.version_folder))) << "its checkout goes";
    EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.python_venv_folder)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.tool_download_folder)));
    for (const auto& script : activation_script_paths(*v.paths.activation_script_folder, "v5.4")) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(script))) << script;
    }
  }
}

// A tool's version folder of the user's that the run moved aside for its
// own unpacking comes back to its place once the run's folder is gone.
TEST(FirstInstallation, PutsBackTheFolderItsRunMovedAside) {
  PlannedVersion v;
  fs::create_directories(*files::seal::key_folder());
  const fs::path place = v.paths.tool_install_folder / "gcc/13.2.0";
  test::write_file(place / "bin/gcc", "the user's gcc");
  fs::path aside;
  {
    FirstInstallation first({v.paths, false, false, {}});
    first.look_at_tools();
    aside = files::move_aside(place.parent_path(), place);
    made_by_run::note_moved_aside(place, aside);
    install_parts(v.paths);  // rux's own gcc/13.2.0 at its place
  }
  EXPECT_EQ(test::read_file(place / "bin/gcc"), "the user's gcc");
  EXPECT_FALSE(files::is_made(place.parent_path(), place, files::Made::tool));
  EXPECT_FALSE(fs::exists(fs::symlink_status(aside)));
}

// Only the very entry the run made goes: an environment rux built earlier
// that the installation kept aside and put back at its place when the
// version failed is no longer what the run made there, and stays.
TEST(FirstInstallation, WhatTookThePlaceOfWhatItMadeStays) {
  PlannedVersion v;
  fs::create_directories(*files::seal::key_folder());
  const fs::path venv = v.paths.python_venv_folder;
  test::write_file(venv / "pyvenv.cfg", "the environment from before\n");
  files::mark_made(venv.parent_path(), venv, files::Made::environment);
  {
    FirstInstallation first({v.paths, false, false, {}});
    first.look_at_tools();
    version_manager::KeptPythonEnvironment kept(venv, version_manager::KeptPythonEnvironment::For::installation);
    ASSERT_TRUE(kept.aside());
    install_parts(v.paths);  // the run's own environment at its place
    kept.put_back();         // the version failed: the one from before comes back
  }
  EXPECT_EQ(test::read_file(venv / "pyvenv.cfg"), "the environment from before\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.tarvik_folder))) << "what the run made goes";
}

/// A tool's version folder as its unpacking puts it in place and tells it,
/// with the tool's folder when it makes that.
void unpack_tool(const fs::path& tools, const std::string& name, const std::string& version) {
  using made_by_run::What;
  const fs::path folder = tools / name;
  const bool made = !fs::exists(folder);
  const fs::path place = folder / version;
  test::write_file(place / "bin" / name, name);
  std::vector<files::Written> written = files::written_below(folder, place);
  files::mark_made(folder, place, files::Made::tool);
  if (made) made_by_run::note(What::tool_folder, folder);
  made_by_run::note_written(What::tool, place, std::move(written));
}

// A constraints file the run added that the user then edited in place
// (the same file, other bytes) is the user's now, and stays with its record.
TEST(FirstInstallation, KeepsTheConstraintsFileItAddedOnceTheUserEditedIt) {
  PlannedVersion v;
  fs::create_directories(*files::seal::key_folder());
  const fs::path constraints = v.paths.tool_install_folder / constraints_file_name("v5.4");
  {
    FirstInstallation first({v.paths, false, false, {}});
    first.look_at_tools();
    install_parts(v.paths);
    std::ofstream(constraints, std::ios::out | std::ios::trunc) << "demo==2  # the user's pin\n";
  }
  EXPECT_EQ(test::read_file(constraints), "demo==2  # the user's pin\n");
  EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.version_folder))) << "the rest goes";
}

// While a registry is there but cannot be read, whether a record uses the
// tools and the constraints file the run made cannot be told: they stay,
// each with the line that says why, and the closing line says not all went.
TEST(FirstInstallation, KeepsItsToolsAndConstraintsFileWhileARegistryCannotBeRead) {
  PlannedVersion v;
  const fs::path tools = v.paths.tool_install_folder;
  fs::create_directories(*files::seal::key_folder());
  const fs::path registry = registry_file_path(v.settings);
  test::LogCapture log;
  {
    FirstInstallation first({v.paths, false, false, registry});
    first.look_at_tools();
    install_parts(v.paths);
    test::write_file(registry, "{\"tarvikInstalled\": [ broken");
  }
  const fs::path constraints = tools / constraints_file_name("v5.4");
  EXPECT_TRUE(fs::exists(tools / "gcc/13.2.0/bin/gcc"));
  EXPECT_TRUE(files::is_made_file(tools, constraints.filename(), constraints_record_kind()));
  const std::vector<std::string> lines = log.messages(log::Level::Warn);
  for (const fs::path& kept : {tools / "gcc/13.2.0", constraints}) {
    const std::string line =
        "Kept \"" + kept.string() + "\", which this installation made: the registry \"" + registry.string() +
        "\" cannot be read";
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); }))
        << line << ::testing::PrintToString(lines);
  }
  EXPECT_TRUE(log.contains("The installation failed: what it made for \"" + v.paths.version_folder.string() +
                           "\" was taken away again, but for what the lines above name"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(v.paths.version_folder))) << "its checkout goes";
}

// Of two first installations one run holds at once (the window's batch
// keeps the one it completed until the whole batch is recorded), what is
// made in the tools folder they share after the second looked is the
// second's: its failure takes that away, and the first one's stays.
TEST(FirstInstallation, WhatIsMadeAfterTheLaterOneLookedIsTheLaterOnes) {
  PlannedVersion v;
  const fs::path tools = v.paths.tool_install_folder;
  fs::create_directories(*files::seal::key_folder());
  const VersionPaths second_paths = get_version_paths(v.settings, "v5.3.2");
  FirstInstallation first({v.paths, false, false, {}});
  first.look_at_tools();
  unpack_tool(tools, "ninja", "1.11.1");
  {
    FirstInstallation second({second_paths, false, false, {}});
    ASSERT_TRUE(second.first());
    second.look_at_tools();
    unpack_tool(tools, "zstd", "1.5.4");
    second.take_away();  // the second fails while the first waits to be recorded
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(tools / "zstd"))) << "the second's tool goes with it";
  EXPECT_TRUE(fs::exists(tools / "ninja/1.11.1/bin/ninja")) << "the first's stays";
  first.keep();
  EXPECT_TRUE(fs::exists(tools / "ninja/1.11.1/bin/ninja"));
}

}  // namespace
}  // namespace rux::installation_checks
