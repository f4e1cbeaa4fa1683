/*
 * Runs the import of another installer's tool-set file in a temporary home and compares what it
 * leaves behind: the registry, the activation scripts and the component syncs. Each test writes a
 * JSON list of entries with Importer, calls the import, then reads the registry back. A stub named
 * quillet, found first on PATH, notes each sync in a text file, so an unchanged text proves that
 * no step ran. The tests tell apart three outcomes: a list refused before anything is written, an
 * entry skipped with a warning, and an entry that fails while others are still recorded.
 */
#include "lib/registry/tool_set_import.hpp"

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/registry/version_manager.hpp"
#include "support/rux_made.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::error_of;
using test::read_file;
using test::write_file;

/// A temporary HOME with installations made by another installer under
/// "other", a component manager that records each sync, and the tool-set file.
struct Importer {
  // Declared first because the paths and variables below are built from it. It is also destroyed
  // last, after the environment variables have been put back.
  test::HermeticHome home;
  fs::path registry = home / ".ombrix/tools/rux_tarvik.json";
  fs::path scripts = home / ".ombrix/tools";
  fs::path file = home / "tool set.json";
  fs::path bin = home / "bin";
  // The stub's folder comes first so that it is found before an installed program of the same
  // name. The system folders stay for sh and the tools the stubs call.
  test::ScopedEnv path{"PATH", bin.string() + ":/usr/bin:/bin"};
  test::ScopedEnv record{"QUILLET_RECORD", (home / "syncs").string()};

  Importer() {
    // The fifth argument of a sync call is the tools folder. One line is appended per call, so the
    // file shows both the number and the order of the syncs.
    test::write_executable(bin / "quillet", "#!/bin/sh\necho \"$5\" >> \"$QUILLET_RECORD\"\n");
  }
  /// An installation: its framework folder and a Python environment below
  /// "{tools}/python_env/{venv}", with an interpreter when asked.
  nlohmann::json entry(nlohmann::json id, const std::string& version, bool interpreter = true) {
    // The tools folder is not a field of the entry. The import has to derive it from the
    // environment path, which is why the venv lies below a folder named python_env.
    const fs::path tools = home / "other" / version / "tools";
    const fs::path venv = tools / "python_env" / ("venv_" + version);
    fs::create_directories(home / "other" / version / "framework");
    fs::create_directories(venv / "bin");
    if (interpreter) write_file(venv / "bin/python", "#!/bin/sh\n");
    return {{"id", id},
            {"tarvikLocation", (home / "other" / version / "framework").string()},
            {"tarvikVersion", version},
            {"active", true},
            {"systemGitExecutablePath", "/usr/bin/git"},
            {"systemPythonExecutablePath", "/usr/bin/python3"},
            {"envVars",
             {{"TARVIK_PYTHON_ENV_PATH", venv.string()},
              {"PATH", "/opt/a/bin:/opt/b/bin"},
              {"VESK_TARVIK_VERSION", "9.9"},
              {"TARVIK_TOOLS_PATH", tools.string()}}}};
  }
  void write(const nlohmann::json& entries) const { write_file(file, entries.dump(2)); }
  void import() const { parse_tool_set_config(file.string()); }
  std::vector<TarvikInstallation> records() const { return TarvikConfig::from_file(registry).tarvik_installed; }
  // An empty string means that no sync ran, as the stub creates the file on its first call.
  std::string syncs() const { return fs::exists(home / "syncs") ? read_file(home / "syncs") : ""; }
};

// Imports one entry with an interpreter and one without into an empty home, then follows the first
// through its record, its script and its sync. Ids are numbers in the file and strings in the
// registry, so -7 becomes "-7".
TEST(ToolSetImport, EachEntryGetsItsScriptsAndOneRecord) {
  Importer im;
  im.write(nlohmann::json::array({im.entry(-7, "v5.1"), im.entry(42, "v5.2", false)}));
  im.import();

  auto records = im.records();
  ASSERT_EQ(records.size(), 2u);
  const fs::path tools1 = im.home / "other/v5.1/tools";
  EXPECT_EQ(records[0], (TarvikInstallation{(im.scripts / "activate_tarvik_v5.1.sh").string(), "-7", tools1.string(),
                                            "v5.1", (im.home / "other/v5.1/framework").string(),
                                            (tools1 / "python_env/venv_v5.1/bin/python").string()}));
  // Without an interpreter in the imported environment, the default place is recorded.
  EXPECT_EQ(records[1].id, "42");
  EXPECT_EQ(records[1].python, (im.home / ".ombrix/tools/python/v5.2/venv/bin/python").string());
  EXPECT_EQ(records[1].tarvik_tools_path, (im.home / "other/v5.2/tools").string());
  // Both entries say "active": true, but that does not select them; the selection stays empty
  // until a version is selected.
  EXPECT_EQ(TarvikConfig::from_file(im.registry).tarvik_selected_id, "");

  // The scripts carry the imported variables as they are, PATH as the
  // addition and no VESK_TARVIK_VERSION of the file.
  auto printed = test::run_process({"sh", (im.scripts / "activate_tarvik_v5.1.sh").string(), "-e"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  // The first printed line is PATH: the folders of the file come first, in their order, followed
  // by the bin folder of the imported environment.
  EXPECT_EQ(printed.out.substr(0, printed.out.find('\n')), "PATH=/opt/a/bin:/opt/b/bin:" +
                                                                (tools1 / "python_env/venv_v5.1/bin").string());
  EXPECT_NE(printed.out.find("\nTARVIK_PYTHON_ENV_PATH=" + (tools1 / "python_env/venv_v5.1").string() + "\n"),
            std::string::npos);
  EXPECT_NE(printed.out.find("\nTARVIK_TOOLS_PATH=" + tools1.string() + "\n"), std::string::npos);
  EXPECT_EQ(printed.out.find("VESK_TARVIK_VERSION=9.9"), std::string::npos);
  EXPECT_TRUE(fs::exists(im.scripts / "activate_tarvik_v5.2.fish"));
  // Each recorded entry is synced once, in the order of the file, including the one without an
  // interpreter.
  EXPECT_EQ(im.syncs(), tools1.string() + "\n" + (im.home / "other/v5.2/tools").string() + "\n");
}

// An entry whose id is recorded already (or given earlier in the file) is
// not recorded, so it writes nothing: the record there stays as it is, where
// it is, and so does its activation script.
TEST(ToolSetImport, AnEntryWhoseIdIsRecordedWritesNothingAndTheRecordStays) {
  Importer im;
  im.write(nlohmann::json::array({im.entry(-7, "5.4"), im.entry(3, "v5.3")}));
  im.import();
  // After the rename the record is called "mine" but its script still carries 5.4. The next import
  // therefore meets an entry whose version differs from the recorded name, and only the id tells
  // that they are the same.
  version_manager::rename_tarvik_version("-7", "mine");
  const fs::path kept_script = im.scripts / "activate_tarvik_5.4.sh";
  // Any rewrite of the script would replace this text, so finding it at the end proves that the
  // file was not touched.
  write_file(kept_script, "# the script as its user left it\n");
  const auto before = im.records();
  ASSERT_EQ(before.size(), 2u);
  ASSERT_EQ(before[0].name, "mine");
  const std::string syncs_before = im.syncs();

  // The same file again, then one where an id comes twice.
  for (const auto& entries :
       {nlohmann::json::array({im.entry(-7, "5.4"), im.entry(3, "v5.3")}),
        nlohmann::json::array({im.entry(-7, "v6.0"), im.entry(8, "v5.8"), im.entry(8, "v5.9")})}) {
    im.write(entries);
    // A new capture for each pass keeps the warnings of the first from satisfying the checks of
    // the second.
    test::LogCapture logs;
    im.import();
    for (const auto& entry : entries) {
      const std::string id = std::to_string(entry["id"].get<int>());
      // Each entry must be warned about except the v5.8 one, which is the first with id 8 and so
      // is recorded.
      if (id != "8" || entry["tarvikVersion"] == "v5.9") {
        EXPECT_TRUE(logs.contains("Record " + id + " not added: id already present", log::Level::Warn)) << id;
      }
    }
  }
  auto records = im.records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], before[0]);
  EXPECT_EQ(records[1], before[1]);
  EXPECT_EQ(records[2].id, "8");
  EXPECT_EQ(records[2].name, "v5.8");
  EXPECT_EQ(read_file(kept_script), "# the script as its user left it\n");
  // v5.8 is left out here because its entry is recorded; the names listed belong to entries that
  // were skipped.
  for (const char* name : {"activate_tarvik_v6.0.sh", "activate_tarvik_v6.0.fish", "activate_tarvik_v5.9.sh"}) {
    EXPECT_FALSE(fs::exists(im.scripts / name)) << name;
  }
  // Across both passes only v5.8 adds a sync line.
  EXPECT_EQ(im.syncs(), syncs_before + (im.home / "other/v5.8/tools").string() + "\n");
}

// An entry whose activation script cannot be written is no installation to
// record: the others are recorded, the import fails, the script it made goes
// again, and one that was there before it is as it was (what stood in the
// way of the other stays).
TEST(ToolSetImport, AnEntryWhoseScriptCannotBeWrittenIsNotRecorded) {
  struct Case {
    std::string in_the_way;    ///< the script of entry 2 that a folder blocks
    std::string there_before;  ///< the other script, there before the import ("" for none)
    std::string error;
  };
  // The sh script is written before the fish one. Blocking fish therefore tests that a finished sh
  // script is removed, or put back if one was there before, while blocking sh tests that the fish
  // script is neither left behind nor changed.
  const std::vector<Case> cases{
      {"activate_tarvik_v5.2.sh", "", "Entry 2: Failed to create activation shell script \""},
      {"activate_tarvik_v5.2.fish", "", "Entry 2: Failed to create fish shell script \""},
      {"activate_tarvik_v5.2.fish", "activate_tarvik_v5.2.sh", "Entry 2: Failed to create fish shell script \""},
      {"activate_tarvik_v5.2.sh", "activate_tarvik_v5.2.fish", "Entry 2: Failed to create activation shell script \""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in_the_way + " " + c.there_before);
    Importer im;
    // The folder has something inside, so it cannot be deleted like an empty one, and a file
    // cannot be renamed over it.
    fs::create_directories(im.scripts / c.in_the_way / "in the way");
    // A script rux wrote before the import (one of the user's own is never
    // replaced at all).
    std::string earlier;
    if (!c.there_before.empty()) {
      test::write_rux_script(im.scripts / c.there_before, "# written before the import\n",
                             c.there_before.ends_with(".fish"));
      // The import gives its scripts mode 755, so 0700 shows whether the earlier file came back
      // with its own mode and not just its text.
      fs::permissions(im.scripts / c.there_before, fs::perms(0700));
      earlier = read_file(im.scripts / c.there_before);
    }
    // The failing entry stands between two good ones, which shows that the import goes on after
    // the failure and reports it only once the rest is done.
    im.write(nlohmann::json::array({im.entry(1, "v5.1"), im.entry(2, "v5.2"), im.entry(3, "v5.3")}));
    std::string error = error_of([&] { im.import(); });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    auto records = im.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "1");
    EXPECT_EQ(records[1].id, "3");
    for (const std::string name : {"activate_tarvik_v5.2.sh", "activate_tarvik_v5.2.fish"}) {
      EXPECT_EQ(fs::is_directory(im.scripts / name), name == c.in_the_way) << name;
      if (name == c.there_before) {
        ASSERT_TRUE(fs::is_regular_file(im.scripts / name)) << name;
        EXPECT_EQ(read_file(im.scripts / name), earlier) << name;
        EXPECT_EQ(fs::status(im.scripts / name).permissions(), fs::perms(0700)) << name;
      } else if (name != c.in_the_way) {
        // symlink_status does not follow links, so a leftover link to a missing file would be
        // noticed too.
        EXPECT_FALSE(fs::exists(fs::symlink_status(im.scripts / name))) << name;
      }
    }
    EXPECT_TRUE(fs::exists(im.scripts / c.in_the_way / "in the way"));
    EXPECT_TRUE(fs::exists(im.scripts / "activate_tarvik_v5.3.fish"));
  }
}

// An entry's script paths are links to files of the user's: the import's
// scripts take the links' places, never write through them, and an entry
// that fails puts the links back. The user's files keep their bytes and
// modes either way.
TEST(ToolSetImport, ScriptsThatAreLinksToTheUsersFilesNeverHaveThemWritten) {
  for (bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the entry fails" : "the entry is recorded");
    Importer im;
    fs::create_directories(im.scripts);
    // The modes 0600 and 0640 both differ from the 755 of a script, so a change of mode made
    // through a link would show.
    const test::UserFile profile(im.home / "dotfiles/profile.sh", "export MINE=1\n", 0600);
    const test::UserFile fish(im.home / "dotfiles/config.fish", "set -gx MINE 1\n", 0640);
    fs::create_symlink(profile.path(), im.scripts / "activate_tarvik_v5.4.sh");
    if (fails) {
      // The fish script cannot be written: the entry fails after its sh script.
      fs::create_directories(im.scripts / "activate_tarvik_v5.4.fish" / "in the way");
    } else {
      fs::create_symlink(fish.path(), im.scripts / "activate_tarvik_v5.4.fish");
    }
    im.write(nlohmann::json::array({im.entry(1, "v5.4")}));
    const std::string error = error_of([&] { im.import(); });
    // These checks hold for both outcomes. In the failing pass the fish file is not linked at all,
    // so there it is the sh link that matters.
    EXPECT_TRUE(profile.unchanged()) << profile.now();
    EXPECT_TRUE(fish.unchanged()) << fish.now();
    if (fails) {
      EXPECT_EQ(error.rfind("Entry 1: Failed to create fish shell script \"", 0), 0u) << error;
      // The sh link had already been replaced when the fish script failed, so undoing the entry
      // must restore a link with the same target, not a copy of the file it pointed to.
      EXPECT_EQ(test::entry_state(im.scripts / "activate_tarvik_v5.4.sh"), "link -> " + profile.path().string())
          << "the link is back";
    } else {
      EXPECT_EQ(error, "<no error>");
      // The state is now that of a regular file with mode 755: the link itself was replaced, and
      // the file it named was left alone.
      EXPECT_EQ(test::entry_state(im.scripts / "activate_tarvik_v5.4.sh").rfind("file 755 #!/bin/sh", 0), 0u);
      EXPECT_EQ(test::entry_state(im.scripts / "activate_tarvik_v5.4.fish").rfind("file 755 ", 0), 0u);
    }
  }
}

// An entry with a new id that would take what belongs to a recorded
// installation (its scripts, through its name or the old name of a renamed
// record, or its framework folder) or to an earlier entry is skipped like an
// entry whose id is present: nothing of the record there changes, the
// selection keeps naming it.
TEST(ToolSetImport, AnEntryThatWouldTakeAnotherRecordsFilesIsSkipped) {
  struct Case {
    std::string name;
    std::function<nlohmann::json(Importer&)> entries;
    std::string warning;  ///< "{scripts}" and "{other}" stand for the script folder and the "other" folder
    std::size_t added;    ///< records the import adds
  };
  // An entry of that version, with a framework folder of its own.
  auto elsewhere = [](Importer& im, int id, const std::string& version) {
    auto e = im.entry(id, version);
    const fs::path folder = im.home / "elsewhere" / std::to_string(id);
    fs::create_directories(folder);
    e["tarvikLocation"] = folder.string();
    return e;
  };
  const std::vector<Case> cases{
      {"the name of a record", [&](Importer& im) { return nlohmann::json::array({elsewhere(im, 10, "v5.1")}); },
       "Record 10 not added: its activation script {scripts}/activate_tarvik_v5.1.sh belongs to version v5.1", 0},
      {"the old name of a renamed record",
       [&](Importer& im) { return nlohmann::json::array({elsewhere(im, 11, "v5.2")}); },
       "Record 11 not added: its activation script {scripts}/activate_tarvik_v5.2.sh belongs to version mine", 0},
      {"the folders of a record",
       [](Importer& im) {
         // The version v6 is new, so its script names are free and the framework folder alone
         // causes the conflict.
         auto e = im.entry(12, "v6");
         e["tarvikLocation"] = (im.home / "other/v5.1/framework").string();
         e["envVars"]["TARVIK_PYTHON_ENV_PATH"] = (im.home / "other/v5.1/tools/python_env/venv_v5.1").string();
         return nlohmann::json::array({e});
       },
       "Record 12 not added: its framework folder {other}/v5.1/framework belongs to version v5.1", 0},
      {"a record's folder through a link",
       [](Importer& im) {
         fs::create_directory_symlink(im.home / "other/v5.1/framework", im.home / "linked");
         auto e = im.entry(13, "v7");
         // The link and the trailing slash make the text differ from the recorded path, so
         // comparing strings would miss the conflict. The warning still prints the path as the
         // entry gave it.
         e["tarvikLocation"] = (im.home / "linked").string() + "/";
         return nlohmann::json::array({e});
       },
       "Record 13 not added: its framework folder {home}/linked/ belongs to version v5.1", 0},
      {"an earlier entry's name",
       [&](Importer& im) {
         // Entry 15 is recorded first and takes the v8 scripts, so 14 is refused although the
         // registry held no v8 before this import. This is the case that adds one record.
         return nlohmann::json::array({elsewhere(im, 15, "v8"), elsewhere(im, 14, "v8")});
       },
       "Record 14 not added: its activation script {scripts}/activate_tarvik_v8.sh belongs to version v8", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Importer im;
    im.write(nlohmann::json::array({im.entry(1, "v5.1"), im.entry(2, "v5.2")}));
    im.import();
    version_manager::select_tarvik_version("1");
    // Version 2 is now called "mine" but keeps the scripts named after v5.2, which is what the
    // renamed-record case relies on.
    version_manager::rename_tarvik_version("2", "mine");
    const auto before = im.records();
    std::map<std::string, std::string> scripts_before;
    for (const auto& entry : fs::directory_iterator(im.scripts)) {
      // The folder also holds the registry, whose bytes rightly change in the case that adds a
      // record, so only the scripts are compared.
      if (entry.path().filename().string().rfind("activate_tarvik_", 0) == 0) {
        scripts_before[entry.path().filename().string()] = read_file(entry.path());
      }
    }
    const std::string syncs_before = im.syncs();

    im.write(c.entries(im));
    test::LogCapture logs;
    im.import();
    std::string warning = c.warning;
    // Each case has its own temporary home, so the expected warnings use marks that are filled in
    // here, once that home exists. Only the first occurrence of a mark is replaced.
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{scripts}", im.scripts.string()},
                                      {"{other}", (im.home / "other").string()},
                                      {"{home}", im.home.home().string()}}) {
      if (auto at = warning.find(mark); at != std::string::npos) warning.replace(at, mark.size(), value);
    }
    EXPECT_TRUE(logs.contains(warning, log::Level::Warn)) << warning;
    const auto after = im.records();
    EXPECT_EQ(after.size(), before.size() + c.added);
    // New records go after the old ones, so the earlier ones must be equal at the same index. The
    // second bound keeps the loop within range if records were lost, since the size check above
    // does not stop the test.
    for (std::size_t i = 0; i < before.size() && i < after.size(); ++i) EXPECT_EQ(after[i], before[i]);
    EXPECT_EQ(TarvikConfig::from_file(im.registry).tarvik_selected_id, "1");
    for (const auto& [name, bytes] : scripts_before) EXPECT_EQ(read_file(im.scripts / name), bytes) << name;
    EXPECT_EQ(im.syncs() != syncs_before, c.added > 0) << "a skipped entry runs no step";
  }
}

// Another program records an installation while the import runs (here the
// component sync of the first entry, which takes the registry's lock as
// every writer of ours does): the second entry is decided against the
// registry as it is then, so it writes nothing over what that record names
// and its own record is not added.
TEST(ToolSetImport, ARecordAddedWhileTheImportRunsIsSeenBeforeTheNextEntryWrites) {
  struct Case {
    std::string name;
    std::function<nlohmann::json(Importer&)> record;  ///< what the other program records
    bool writes_scripts;                              ///< it writes the scripts of version x2 too
    std::string warning;                              ///< "{scripts}", "{other}" as above
  };
  // Builds a record in the registry's own JSON form, with the field names the file uses, because
  // the other program appends it as it is and the test later compares it whole.
  auto theirs = [](Importer& im, const std::string& id, const std::string& name, const fs::path& framework) {
    return nlohmann::json{{"activationScript", (im.scripts / ("activate_tarvik_" + name + ".sh")).string()},
                          {"id", id},
                          {"tarvikToolsPath", (im.home / "third/tools").string()},
                          {"name", name},
                          {"path", framework.string()},
                          {"python", (im.home / "third/tools/python/bin/python").string()}};
  };
  // Each case makes the foreign record clash with entry 2 in a single way: by id, by script name
  // or by framework folder. The other fields are chosen not to clash, so the expected warning
  // names the check that has to catch it.
  const std::vector<Case> cases{
      {"the id of the entry", [&](Importer& im) { return theirs(im, "2", "theirs", im.home / "third/framework"); },
       false, "Record 2 not added: id already present"},
      {"the version of the entry, with its scripts",
       [&](Importer& im) { return theirs(im, "77", "x2", im.home / "third/framework"); }, true,
       "Record 2 not added: its activation script {scripts}/activate_tarvik_x2.sh belongs to version x2"},
      {"the framework folder of the entry",
       [&](Importer& im) { return theirs(im, "78", "theirs", im.home / "other/x2/framework"); }, false,
       "Record 2 not added: its framework folder {other}/x2/framework belongs to version theirs"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Importer im;
    im.write(nlohmann::json::array({im.entry(1, "x1"), im.entry(2, "x2")}));
    const nlohmann::json other = c.record(im);
    // Maps a script path to its text. It stays empty unless the case writes scripts, and then the
    // other program only records itself.
    nlohmann::json files = nlohmann::json::object();
    if (c.writes_scripts) {
      for (const char* name : {"activate_tarvik_x2.sh", "activate_tarvik_x2.fish"})
        files[(im.scripts / name).string()] = std::string("# the other program's ") + name + "\n";
    }
    // Appends to the registry as it stands at that moment, so the import must already have written
    // one. The new text goes to a second file that then replaces the registry, so a reader sees
    // either the old document or the new one, never half of it.
    write_file(im.bin / "record_other.py",
               "import json, os\n"
               "registry = os.environ['OTHER_REGISTRY']\n"
               "with open(registry) as f:\n"
               "    document = json.load(f)\n"
               "document['tarvikInstalled'].append(json.loads(os.environ['OTHER_RECORD']))\n"
               "with open(registry + '.other', 'w') as f:\n"
               "    json.dump(document, f, indent=2)\n"
               "os.replace(registry + '.other', registry)\n"
               "for path, text in json.loads(os.environ['OTHER_FILES']).items():\n"
               "    with open(path, 'w') as f:\n"
               "        f.write(text)\n");
    // The first sync records the other installation, under the registry's lock.
    test::write_executable(im.bin / "quillet",
                           "#!/bin/sh\necho \"$5\" >> \"$QUILLET_RECORD\"\n"
                           "[ -e \"$OTHER_DONE\" ] && exit 0\n: > \"$OTHER_DONE\"\n"
                           "exec flock -w 20 \"$OTHER_LOCK\" /usr/bin/python3 \"$OTHER_PROGRAM\"\n");
    // The stub and the Python program inherit these variables from the test process, so they must
    // be set before the import starts.
    test::ScopedEnv registry{"OTHER_REGISTRY", im.registry.string()};
    test::ScopedEnv lock{"OTHER_LOCK", RegistryLock::lock_file(im.registry).string()};
    test::ScopedEnv done{"OTHER_DONE", (im.home / "other recorded").string()};
    test::ScopedEnv program{"OTHER_PROGRAM", (im.bin / "record_other.py").string()};
    test::ScopedEnv record{"OTHER_RECORD", other.dump()};
    test::ScopedEnv written{"OTHER_FILES", files.dump()};

    test::LogCapture logs;
    im.import();
    // Without this marker the other program never started, and the checks below would say nothing
    // about a change made during the import.
    ASSERT_TRUE(fs::exists(im.home / "other recorded"));
    std::string warning = c.warning;
    for (const auto& [mark, value] : {std::pair<std::string, std::string>{"{scripts}", im.scripts.string()},
                                      {"{other}", (im.home / "other").string()}}) {
      if (auto at = warning.find(mark); at != std::string::npos) warning.replace(at, mark.size(), value);
    }
    EXPECT_TRUE(logs.contains(warning, log::Level::Warn)) << warning;
    const auto records = im.records();
    // Entry 1 and the foreign record make two; a third would mean that entry 2 was decided against
    // an outdated registry.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].id, "1");
    // The whole record is compared as JSON, which shows that the import wrote back none of its
    // fields differently.
    EXPECT_EQ(nlohmann::json::parse(TarvikConfig::from_file(im.registry).to_json_text(false))["tarvikInstalled"][1],
              other);
    for (const char* name : {"activate_tarvik_x2.sh", "activate_tarvik_x2.fish"}) {
      if (c.writes_scripts) {
        EXPECT_EQ(read_file(im.scripts / name), std::string("# the other program's ") + name + "\n") << name;
      } else {
        // When the other program wrote no scripts, a file here could only come from entry 2.
        EXPECT_FALSE(fs::exists(im.scripts / name)) << name;
      }
    }
    EXPECT_EQ(im.syncs(), (im.home / "other/x1/tools").string() + "\n") << "the skipped entry runs no step";
  }
}

// An empty list is valid input and still leaves a registry behind, which the test of unusable
// entries uses as its starting point. No sync may run, and no script with an empty version name
// may appear.
TEST(ToolSetImport, AnEmptyListCreatesTheRegistryAndRunsNothing) {
  Importer im;
  im.write(nlohmann::json::array());
  im.import();
  EXPECT_TRUE(im.records().empty());
  EXPECT_EQ(im.syncs(), "");
  EXPECT_FALSE(fs::exists(im.scripts / "activate_tarvik_.sh"));
}

TEST(ToolSetImport, AFileThatDoesNotReadImportsNothing) {
  struct Case {
    std::string text;
    std::string error;
  };
  // An entry without its id. The cases cut off the opening brace with substr(1) and put their own
  // "{\"id\":..." in front, so only the id differs from a valid entry.
  const std::string entry =
      R"({"tarvikLocation":"/f","tarvikVersion":"v1","active":true,"systemGitExecutablePath":"g",)"
      R"("systemPythonExecutablePath":"p","envVars":{"PATH":"/b","TARVIK_PYTHON_ENV_PATH":"/t/python_env"})";
  // Ids must be integers that fit 64 signed bits: 7.0 and "7" are refused for their type, and
  // 9223372036854775808 is one above the largest value. A repeated key is an error too, not a case
  // where the last one wins. Only the start of each message is compared.
  const std::vector<Case> cases = {
      {"[{\"id\":7.0," + entry.substr(1) + "]", "Failed to parse config file: invalid type: floating point `7.0`"},
      {"[{\"id\":\"7\"," + entry.substr(1) + "]", "Failed to parse config file: invalid type: string \"7\""},
      {"[{\"id\":9223372036854775808," + entry.substr(1) + "]", "Failed to parse config file: invalid value"},
      {"[{\"id\":1,\"id\":2," + entry.substr(1) + "]", "Failed to parse config file: duplicate field `id`"},
      {R"([{"id":1,"tarvikLocation":"/f","tarvikVersion":"v1","systemGitExecutablePath":"g",)"
       R"("systemPythonExecutablePath":"p","envVars":{}}])",
       "Failed to parse config file: missing field `active`"},
      {R"([[1, "/f", "v1"]])",
       "Failed to parse config file: invalid length 3, expected struct TarvikToolsConfig with 7 elements"},
      {"[] x", "Failed to parse config file: trailing characters"},
      {"{", "Failed to parse config file: "},
  };
  for (const auto& c : cases) {
    Importer im;
    write_file(im.file, c.text);
    std::string error = error_of([&] { im.import(); });
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text << " -> " << error;
    // A file that cannot be parsed must not even create an empty registry.
    EXPECT_FALSE(fs::exists(im.registry)) << c.text;
  }
  // The file has not been written yet, so the first import here reports a missing file.
  Importer im;
  EXPECT_EQ(error_of([&] { im.import(); }),
            "Failed to read config file \"" + im.file.string() + "\": No such file or directory (os error 2)");
  // A file larger than a registry may be is never read.
  write_file(im.file, "");
  // resize_file needs an existing file, hence the empty write above. It grows to one byte over the
  // limit of 268435456, and the message names the limit, not the size found.
  fs::resize_file(im.file, TarvikConfig::kMaxFileBytes + 1);
  EXPECT_EQ(error_of([&] { im.import(); }),
            "Failed to read config file \"" + im.file.string() + "\": File is larger than 268435456 bytes");
  EXPECT_FALSE(fs::exists(im.registry));
  fs::remove(im.file);

  // The array form of an entry is read like the object form.
  write_file(im.file, R"([[5, "/f", "v1", false, "g", "p", {"PATH": "/b", "TARVIK_PYTHON_ENV_PATH": "/t/python_env"}]])");
  im.import();
  ASSERT_EQ(im.records().size(), 1u);
  EXPECT_EQ(im.records()[0].tarvik_tools_path, "/t");
}

TEST(ToolSetImport, AnEntryThatCannotBeUsedStopsTheImportBeforeAnythingIsWritten) {
  struct Case {
    std::string name;
    std::function<void(nlohmann::json&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no environment path", [](nlohmann::json& e) { e["envVars"].erase("TARVIK_PYTHON_ENV_PATH"); },
       "Entry 2: envVars holds no TARVIK_PYTHON_ENV_PATH"},
      {"no python_env folder", [](nlohmann::json& e) { e["envVars"]["TARVIK_PYTHON_ENV_PATH"] = "/opt/tools/venv"; },
       "Entry 2: the Python environment path \"/opt/tools/venv\" has no folder named python_env"},
      {"no PATH", [](nlohmann::json& e) { e["envVars"].erase("PATH"); }, "Entry 2: envVars holds no PATH"},
      {"bad version", [](nlohmann::json& e) { e["tarvikVersion"] = "../up"; },
       "Entry 2: Invalid version name: \"../up\""},
      // Names a terminal would take as commands, refused as rename refuses them.
      {"escape sequences", [](nlohmann::json& e) { e["tarvikVersion"] = "\x1b[31mRED\x1b]0;title\x07"; },
       "Entry 2: Invalid version name: \"\\u{1b}[31mRED\\u{1b}]0;title\\u{7}\""},
      {"C1 control",
       [](nlohmann::json& e) {
         // The bytes c2 9b are U+009B in UTF-8. The literal is split because a hex escape takes
         // every hex digit that follows, so "\x9b5" would be read as one number.
         e["tarvikVersion"] =
             "v\xc2\x9b"
             "5";
       },
       "Entry 2: Invalid version name: \"v\\u{9b}5\""},
      {"DEL", [](nlohmann::json& e) { e["tarvikVersion"] = "v\x7f"; }, "Entry 2: Invalid version name: \"v\\u{7f}\""},
      {"empty name", [](nlohmann::json& e) { e["tarvikVersion"] = ""; }, "Entry 2: Invalid version name: \"\""},
      // Paths reach the terminal (list, run) and the scripts as they are.
      {"escape sequences in the framework folder",
       [](nlohmann::json& e) { e["tarvikLocation"] = "/opt/fw\x1b]0;owned\x07\x1b[2J"; },
       "Entry 2: Invalid path in tarvikLocation: \"/opt/fw\\u{1b}]0;owned\\u{7}\\u{1b}[2J\""},
      {"C1 control in the framework folder",
       [](nlohmann::json& e) {
         // Split for the same reason: the 2 would otherwise become part of the escape.
         e["tarvikLocation"] =
             "/opt/fw\xc2\x9b"
             "2J";
       },
       "Entry 2: Invalid path in tarvikLocation: \"/opt/fw\\u{9b}2J\""},
      {"control in the environment path",
       [](nlohmann::json& e) { e["envVars"]["TARVIK_PYTHON_ENV_PATH"] = "/opt/t\x1b[2J/python_env/venv"; },
       "Entry 2: Invalid path in TARVIK_PYTHON_ENV_PATH: \"/opt/t\\u{1b}[2J/python_env/venv\""},
      {"control in PATH", [](nlohmann::json& e) { e["envVars"]["PATH"] = "/opt/a/bin:/opt/\x7f"; },
       "Entry 2: Invalid path in PATH: \"/opt/a/bin:/opt/\\u{7f}\""},
      // The scripts print every variable they set.
      {"control in another variable",
       [](nlohmann::json& e) { e["envVars"]["OPENOCD_SCRIPTS"] = "/opt/s\x1b]0;owned\x07\x1b[2J"; },
       "Entry 2: Invalid path in OPENOCD_SCRIPTS: \"/opt/s\\u{1b}]0;owned\\u{7}\\u{1b}[2J\""},
      {"tab in another variable", [](nlohmann::json& e) { e["envVars"]["TARVIK_TOOLS_PATH"] = "/opt/\tt"; },
       "Entry 2: Invalid path in TARVIK_TOOLS_PATH: \"/opt/\\tt\""},
      // The kernel takes "link/.." to the folder above the link's target.
      {"dot-dot in the framework folder", [](nlohmann::json& e) { e["tarvikLocation"] = "/opt/inst/lnk/../fw"; },
       "Entry 2: the framework folder \"/opt/inst/lnk/../fw\" has a '..' component"},
  };
  for (const auto& c : cases) {
    Importer im;
    // Importing an empty list first gives a registry whose bytes can be compared after the refused
    // import.
    im.write(nlohmann::json::array());
    im.import();
    const std::string before = read_file(im.registry);
    nlohmann::json second = im.entry(2, "v5.2");
    c.change(second);
    // The valid entry comes first, so an import that checked and wrote entry by entry would
    // already have left the v5.1 script and a sync line behind.
    im.write(nlohmann::json::array({im.entry(1, "v5.1"), second}));
    EXPECT_EQ(error_of([&] { im.import(); }), c.error) << c.name;
    EXPECT_EQ(read_file(im.registry), before) << c.name;
    // Every entry is checked before anything is written.
    EXPECT_FALSE(fs::exists(im.scripts / "activate_tarvik_v5.1.sh")) << c.name;
    EXPECT_EQ(im.syncs(), "") << c.name;
  }
}

// With two python_env folders in the path the last one counts: /a/python_env/b/python_env/c gives
// /a/python_env/b. The path may also end in python_env itself, with no venv below it.
TEST(ToolSetImport, TheToolsFolderIsTheParentOfTheNearestPythonEnvFolder) {
  struct Case {
    std::string env_path;
    std::string tools;
  };
  for (const auto& c : std::vector<Case>{{"/opt/tools/python_env/venv_5", "/opt/tools"},
                                         {"/opt/tools/python_env", "/opt/tools"},
                                         {"/a/python_env/b/python_env/c", "/a/python_env/b"}}) {
    Importer im;
    // The test creates none of these folders and the entry is recorded all the same. PATH is
    // present but empty, which is accepted, while an entry without PATH is refused.
    im.write(nlohmann::json::array({{{"id", 3},
               {"tarvikLocation", "/fw"},
               {"tarvikVersion", "v5"},
               {"active", false},
               {"systemGitExecutablePath", ""},
               {"systemPythonExecutablePath", ""},
               {"envVars", {{"TARVIK_PYTHON_ENV_PATH", c.env_path}, {"PATH", ""}}}}}));
    im.import();
    EXPECT_EQ(im.records().at(0).tarvik_tools_path, c.tools) << c.env_path;
  }
}

// A registry that does not parse may still hold records the user wants, so the import has to stop
// with an error that names the file and leave its bytes as they are.
TEST(ToolSetImport, AnUnreadableRegistryIsNeverReplaced) {
  Importer im;
  write_file(im.registry, "{ not a registry");
  im.write(nlohmann::json::array({im.entry(1, "v5.1")}));
  test::LogCapture logs;
  std::string error = error_of([&] { im.import(); });
  EXPECT_EQ(error.rfind("Failed to read the registry " + im.registry.string() + ": ", 0), 0u) << error;
  EXPECT_EQ(read_file(im.registry), "{ not a registry");
  // The failure has to reach the log at error level as well as being thrown.
  EXPECT_FALSE(logs.messages(log::Level::Error).empty());
}

}  // namespace
}  // namespace rux
