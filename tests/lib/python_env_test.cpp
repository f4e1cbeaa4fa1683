#include "lib/environment/python_env.hpp"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "lib/system/command_executor.hpp"
#include "lib/network/download.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/registry_repair.hpp"
#include "support/maker_world.hpp"
#include "support/rux_made.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

/// pip and the interpreter in a controlled world: a temporary HOME, the
/// system's python3 first on PATH, pip reading no configuration and never
/// asking the public index about itself, and the maker's server (constraints
/// and package index) at the loopback world.
struct PythonWorld {
  test::HermeticHome home;
  test::MakerWorld world{{.framework = true, .python_index = true}};
  test::ScopedEnv path{"PATH", "/usr/bin:/bin"};
  test::ScopedEnv pip_config{"PIP_CONFIG_FILE", "/dev/null"};
  test::ScopedEnv pip_check{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
  test::ScopedEnv pip_input{"PIP_NO_INPUT", "1"};
  test::ScopedEnv no_proxy{"no_proxy", "*"};
  test::ScopedEnv pip_user{"PIP_USER", "yes"};
  Endpoints saved = endpoints();
  VersionPaths paths;
  fs::path tools = home / "install folder" / "tools";

  explicit PythonWorld(const std::string& cmake = "set(TARVIK_VERSION_MAJOR 5)\nset(TARVIK_VERSION_MINOR 4)\n") {
    Endpoints e = saved;
    e.download_server_url = world.base_url();
    set_endpoints_for_testing(e);
    paths.tarvik_folder = home / "install folder" / "v5.4" / "vesk-tarvik";
    paths.python_venv_folder = tools / "python" / "v5.4" / "venv";
    if (!cmake.empty()) write_file(paths.tarvik_folder / "tools/cmake/version.cmake", cmake);
    write_file(requirements("core"), "tarvik-demo-tool>=1.0\n");
    // The tools folder rux made: the constraints file there is rux's to replace.
    fs::create_directories(tools.parent_path());
    files::make_folder(tools.parent_path(), "tools");
    files::mark_made(tools.parent_path(), "tools", files::Made::folder);
  }
  ~PythonWorld() { set_endpoints_for_testing(saved); }

  fs::path requirements(const std::string& name) const {
    return paths.tarvik_folder / "tools/requirements" / ("requirements." + name + ".txt");
  }
  /// An offline archive's folder (no constraints file yet): the world's
  /// packages as the wheels of this machine's Python. The maker's server is
  /// moved where nothing answers, so nothing may be fetched.
  struct OfflineArchive {
    fs::path folder;
    fs::path wheels;
    std::string python_version;
  };
  OfflineArchive offline_archive() const {
    OfflineArchive archive{home / "archive", {}, detect_python_version("python3")};
    const std::string& version = archive.python_version;
    archive.wheels = archive.folder / ("wheels_py" + std::string(version).erase(version.find('.'), 1));
    fs::create_directories(archive.wheels);
    for (const auto& entry : fs::directory_iterator(world.root() / "packages")) {
      fs::copy_file(entry.path(), archive.wheels / entry.path().filename());
    }
    Endpoints nowhere = endpoints();
    nowhere.download_server_url = "http://127.0.0.1:1";
    set_endpoints_for_testing(nowhere);
    return archive;
  }
  /// What the environment's own interpreter says to a script.
  test::ProcessResult run_python(const std::string& code) const {
    return test::run_process({(paths.python_venv_folder / "bin/python3").string(), "-c", code});
  }
};

TEST(PythonEnv, OnlineInstallUsesTheMakersIndexTheMirrorAndTheConstraints) {
  PythonWorld w;
  write_file(w.requirements("docs"), "tarvik-demo-base\n");
  // The environment an earlier run built: rebuilt, nothing of it kept.
  fs::create_directories(w.paths.python_venv_folder);
  files::mark_made(w.tools / "python", w.paths.python_venv_folder, files::Made::environment);
  write_file(w.paths.python_venv_folder / "left-over", "from an earlier run");
  test::LogCapture logs;

  // The "core" feature's file is the core file: pip runs on it once.
  install_python_env(w.paths, "v5.4", w.tools, {"core", "ci", "docs"}, std::nullopt, w.world.url("/simple/"),
                     true);

  auto imported = w.run_python("import tarvik_demo_tool, tarvik_demo_base; print(tarvik_demo_base.greeting())");
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out, "tarvik demo base\n");
  EXPECT_FALSE(fs::exists(w.paths.python_venv_folder / "left-over"));
  EXPECT_EQ(read_file(w.tools / "vesktarvik.constraints.v5.4.txt"),
            read_file(w.world.root() / "dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt"));
  EXPECT_EQ(w.world.requests_to("/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt").size(), 1u);
  EXPECT_FALSE(w.world.requests_to("/pypi/tarvik-demo-tool/").empty());
  EXPECT_FALSE(w.world.requests_to("/simple/tarvik-demo-tool/").empty());
  EXPECT_TRUE(logs.contains("requirements file not found: " + w.requirements("ci").string(), log::Level::Warn));
  EXPECT_FALSE(logs.contains("requirements file not found: " + w.requirements("docs").string()));
  auto messages = logs.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "requirements installed: " + w.requirements("core").string()),
            1);
  EXPECT_TRUE(logs.contains("requirements installed: " + w.requirements("docs").string()));
  // Core first, then docs.
  auto core_at = std::find(messages.begin(), messages.end(), "requirements installed: " + w.requirements("core").string());
  auto docs_at = std::find(messages.begin(), messages.end(), "requirements installed: " + w.requirements("docs").string());
  EXPECT_LT(core_at, docs_at);
  EXPECT_TRUE(logs.contains("Python environment installed successfully", log::Level::Info));
  EXPECT_EQ(get_process_env("PIP_USER"), "no");
  EXPECT_EQ(get_process_env("VIRTUAL_ENV"), w.paths.python_venv_folder.string());

  // A second run within a day reuses the constraints file.
  install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(w.world.requests_to("/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt").size(), 1u);
  EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
}

TEST(PythonEnv, AFailedConstraintsDownloadUsesAnEarlierCopyOrNone) {
  testing::set_download_retry_wait([](std::chrono::milliseconds) {});
  for (bool earlier : {false, true}) {
    PythonWorld w;
    w.world.add_rule({{"path", "/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt"}, {"status", 503}});
    const fs::path copy = w.tools / "vesktarvik.constraints.v5.4.txt";
    if (earlier) {
      // An old copy that pins a version the index does not have: pip must fail on it.
      write_file(copy, "tarvik-demo-base==9.9\n");
      fs::last_write_time(copy, fs::file_time_type::clock::now() - std::chrono::hours(48));
    }
    test::LogCapture logs;
    if (earlier) {
      try {
        install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
        ADD_FAILURE() << "the earlier constraints were not used";
      } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("failed to install requirements from file"), std::string::npos);
      }
      EXPECT_TRUE(logs.contains("Using the constraints file downloaded earlier: " + copy.string(), log::Level::Warn));
    } else {
      install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
      EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
      EXPECT_TRUE(logs.contains("Installing the Python packages without a constraints file", log::Level::Warn));
    }
    EXPECT_TRUE(logs.contains("Failed to download constraints file: Failed to download constraints file",
                              log::Level::Warn));
  }
  testing::set_download_retry_wait({});
}

TEST(PythonEnv, OfflineInstallTakesTheWheelsAndConstraintsOfTheArchive) {
  PythonWorld w;
  const PythonWorld::OfflineArchive offline = w.offline_archive();
  const std::string& version = offline.python_version;
  const fs::path& archive = offline.folder;
  const fs::path& wheels = offline.wheels;
  write_file(archive / "vesktarvik.constraints.v5.4.txt", "tarvik-demo-base==1.0.0\n");
  w.world.clear_requests();

  install_python_env(w.paths, "v5.4", w.tools, {}, archive, std::nullopt, true);
  EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
  EXPECT_EQ(read_file(w.tools / "vesktarvik.constraints.v5.4.txt"), "tarvik-demo-base==1.0.0\n");
  EXPECT_TRUE(w.world.requests().empty());

  // Only wheels of another Python version: the installation stops.
  fs::rename(wheels, archive / "wheels_py29");
  try {
    install_python_env(w.paths, "v5.4", w.tools, {}, archive, std::nullopt, true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "No compatible wheel directory found for Python " + version +
                                         ". Available wheel directories should be named like 'wheels_py311', "
                                         "'wheels_py312', etc.");
  }
  // No constraints file in the archive.
  fs::remove(archive / "vesktarvik.constraints.v5.4.txt");
  try {
    install_python_env(w.paths, "v5.4", w.tools, {}, archive, std::nullopt, true);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Failed to copy constraints file: " +
                                              (archive / "vesktarvik.constraints.v5.4.txt").string() + " error: ",
                                          0),
              0u)
        << e.what();
  }
}

// What comes from an offline archive is read without following a link: its
// constraints file and the framework's requirement files (the checkout came
// from the archive too); the copy never writes through a link in the tools
// folder either.
TEST(PythonEnv, OfflineFilesAreNeverReadOrWrittenThroughALink) {
  PythonWorld w;
  const fs::path archive = w.offline_archive().folder;
  const fs::path constraints = archive / "vesktarvik.constraints.v5.4.txt";
  const fs::path copied = w.tools / "vesktarvik.constraints.v5.4.txt";

  // The archive's constraints file a link to a file of the user's.
  const test::UserFile secret(w.home / "secret.txt", "tarvik-demo-base==0.0.1\n", 0600);
  fs::create_symlink(secret.path(), constraints);
  EXPECT_EQ(test::error_of([&] { install_python_env(w.paths, "v5.4", w.tools, {}, archive, std::nullopt, true); }),
            "Failed to copy constraints file: " + constraints.string() + " error: " + constraints.string() + ": " +
                constraints.string() + " is a symbolic link");
  EXPECT_EQ(test::entry_state(copied), "missing") << "nothing of the user's file is read into the tools folder";
  EXPECT_TRUE(secret.unchanged());

  // A link in the tools folder where the copy goes is replaced, not written through.
  fs::remove(constraints);
  write_file(constraints, "tarvik-demo-base==1.0.0\n");
  const test::UserFile pins(w.home / "my-pins.txt", "mine\n", 0640);
  fs::create_symlink(pins.path(), copied);
  // The core requirement file a link to a file outside the checkout: skipped.
  const test::UserFile outside(w.home / "outside.txt", "tarvik-demo-tool\n", 0600);
  fs::remove(w.requirements("core"));
  fs::create_symlink(outside.path(), w.requirements("core"));
  write_file(w.requirements("docs"), "tarvik-demo-base\n");
  test::LogCapture logs;
  install_python_env(w.paths, "v5.4", w.tools, {"docs"}, archive, std::nullopt, true);
  EXPECT_TRUE(pins.unchanged());
  EXPECT_TRUE(outside.unchanged());
  EXPECT_EQ(test::entry_state(copied), "file 644 tarvik-demo-base==1.0.0\n");
  EXPECT_TRUE(logs.contains("Skipping the requirements file " + w.requirements("core").string() +
                                " of the offline archive: it is a symbolic link",
                            log::Level::Warn));
  EXPECT_NE(w.run_python("import tarvik_demo_tool").status, 0) << "the linked file was not given to pip";
  EXPECT_EQ(w.run_python("import tarvik_demo_base").status, 0);
}

TEST(PythonEnv, AMissingCoreFileEndsWithPipsFailure) {
  PythonWorld w;
  fs::remove(w.requirements("core"));
  try {
    install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
    FAIL();
  } catch (const Error& e) {
    // Named as the framework names it, not by a path into a checkout that a
    // failed first installation takes away again.
    const std::string prefix =
        "failed to install requirements from file \"tools/requirements/requirements.core.txt\" of VESK-TARVIK v5.4: ";
    EXPECT_EQ(std::string(e.what()).rfind(prefix, 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("requirements.core.txt"), std::string::npos);
  }
}

TEST(PythonEnv, ConstraintsVersionComesFromTheCheckoutOrTheVersionName) {
  struct Case {
    std::string version;
    std::string requested;
  };
  for (const auto& c : std::vector<Case>{{"v5.4.1", "vesktarvik.constraints.v5.4.txt"},
                                         {"master", "vesktarvik.constraints.master.txt"}}) {
    PythonWorld w("");
    test::LogCapture logs;
    install_python_env(w.paths, c.version, w.tools, {}, std::nullopt, std::nullopt, true);
    EXPECT_EQ(w.world.requests_to("/dl/vesk-tarvik/" + c.requested).size(), 1u) << c.version;
    EXPECT_FALSE(logs.messages(log::Level::Warn).empty());
  }
}

TEST(PythonEnv, PathsWithSpacesAndQuotesReachPipAsOneArgument) {
  PythonWorld w;
  w.paths.python_venv_folder = w.tools / "it's a \"venv\" $(x)";
  install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
  EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
  EXPECT_FALSE(fs::exists(w.tools / "x"));
}

// A repair killed while pip ran left the environment it replaced aside and
// its own unfinished one in place. An installation then builds the
// environment anew: the copy kept aside is outdated and goes, so the next
// repair keeps (and, failing, puts back) the installation's environment,
// never the older one. A copy that a repair still running keeps stays.
// Run as its own process by the case below (RUX_FILLED_DISK_DIR names where
// it writes what it found): the file system is mounted before the process
// starts any program, so every program rux starts (from the one thread that
// starts them, made on first use) sees it. A real ext4 file system, filled
// but for 2 MiB: the environment's folder and interpreter fit, its pip does
// not.
TEST(PythonEnvHelper, DISABLED_MakesTheEnvironmentOnAFilledDisk) {
  const std::optional<std::string> out = get_process_env("RUX_FILLED_DISK_DIR");
  if (!out) GTEST_SKIP() << "run by PythonEnv.ADiskThatFillsWhileTheEnvironmentIsMadeIsNamedAsTheCause";
  test::Ext4WithoutBirthTimes disk;
  if (disk.failure()) {
    write_file(fs::path(*out) / "skipped", *disk.failure());
    return;
  }
  PythonWorld w;
  const fs::path tools = disk.path() / "tools";
  fs::create_directories(tools);
  w.paths.python_venv_folder = tools / "python" / "v5.4" / "venv";
  struct statvfs space {};
  ASSERT_EQ(::statvfs(disk.path().c_str(), &space), 0);
  const off_t keep = 2 << 20;
  const off_t free = static_cast<off_t>(space.f_bfree) * static_cast<off_t>(space.f_frsize);
  ASSERT_GT(free, keep);
  {
    const int filler = ::open((disk.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(filler, 0);
    ASSERT_EQ(::posix_fallocate(filler, 0, free - keep), 0);
    ::close(filler);
  }
  test::LogCapture logs;
  const std::string error =
      test::error_of([&] { install_python_env(w.paths, "v5.4", tools, {}, std::nullopt, std::nullopt, true); });
  write_file(fs::path(*out) / "error", error);
  write_file(fs::path(*out) / "logged", logs.contains(error, log::Level::Error) ? "yes" : "no");
}

// A disk that fills while the environment is made: the failure names the
// cause the program gave ("No space left on device"), not the exit status of
// a command naming the environment's interpreter, in the error and the log.
TEST(PythonEnv, ADiskThatFillsWhileTheEnvironmentIsMadeIsNamedAsTheCause) {
  test::TempDir dir;
  // The helper runs its one case alone: no share of the cases, no results file.
  test::ScopedEnv shards("GTEST_TOTAL_SHARDS", std::nullopt);
  test::ScopedEnv shard("GTEST_SHARD_INDEX", std::nullopt);
  test::ScopedEnv output("GTEST_OUTPUT", std::nullopt);
  const auto helper = test::run_process({fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=PythonEnvHelper.DISABLED_MakesTheEnvironmentOnAFilledDisk",
                                         "--gtest_also_run_disabled_tests"},
                                        {{"RUX_FILLED_DISK_DIR", dir.path().string()}}, std::nullopt, {}, 280);
  if (fs::exists(dir / "skipped")) GTEST_SKIP() << "no small file system to fill: " << read_file(dir / "skipped");
  ASSERT_EQ(helper.status, 0) << helper.out << helper.err;
  ASSERT_TRUE(fs::exists(dir / "error")) << helper.out;
  const std::string error = read_file(dir / "error");
  EXPECT_EQ(error.rfind("failed to create venv: ", 0), 0u) << error;
  EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
  EXPECT_EQ(error.find("returned non-zero exit status"), std::string::npos) << error;
  EXPECT_EQ(error.find("Traceback"), std::string::npos) << error;
  EXPECT_EQ(read_file(dir / "logged"), "yes") << "the failure is in the log";
}

TEST(PythonEnv, AnEnvironmentBuiltAnewOutlivesWhatAKilledRepairKeptAside) {
  PythonWorld w;
  const fs::path venv = w.paths.python_venv_folder;
  const fs::path kept = venv.parent_path() / (".venv.rux-kept-" + std::to_string(test::ended_process_id()) + "-aB3xYz");
  write_file(kept / "bin/python3", "#!/bin/sh\nexit 3\n");
  write_file(venv / "bin/python3", "unfinished");
  const fs::path working = venv.parent_path() / (".venv.rux-kept-" + std::to_string(::getppid()) + "-aB3xYz");
  write_file(working / "bin/python3", "kept by a repair that still runs");
  for (const fs::path& built : {kept, venv, working}) {
    files::mark_made(w.tools / "python", built, files::Made::environment);
  }

  install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
  EXPECT_FALSE(fs::exists(kept));
  {
    version_manager::KeptPythonEnvironment next_repair(venv);
    ASSERT_TRUE(next_repair.aside());
  }  // it fails: what it kept comes back
  auto imported = w.run_python("import tarvik_demo_tool");
  EXPECT_EQ(imported.status, 0) << imported.err;
  std::vector<std::string> beside;
  for (const auto& entry : fs::directory_iterator(venv.parent_path()))
    beside.push_back(entry.path().filename().string());
  std::sort(beside.begin(), beside.end());
  EXPECT_EQ(beside, (std::vector<std::string>{working.filename().string(), "venv"}));
}

// Only an environment rux built is rebuilt. A link at its place goes as a
// link; a link on the way stops the step before anything of the user's is
// touched; a folder of the user's at the place is moved aside whole, and
// the environment is built anew in its place.
TEST(PythonEnv, AnEnvironmentOfTheUsersIsNeverEmptiedOrReplaced) {
  struct Case {
    std::string name;
    std::function<void(PythonWorld&, const fs::path& user)> lay_out;
    std::string error;  ///< the failure's text after "failed to ensure venv path: "; empty: the step works
    std::string aside = {};  ///< where the user's folder is afterwards, beside the environment; empty: where it was
  };
  const std::vector<Case> cases = {
      {"venv a link to the user's folder",
       [](PythonWorld& w, const fs::path& user) {
         fs::create_directories(w.paths.python_venv_folder.parent_path());
         fs::create_directory_symlink(user, w.paths.python_venv_folder);
       },
       ""},
      {"the version's folder a link to a folder holding the user's venv",
       [](PythonWorld& w, const fs::path& user) {
         fs::create_directories(w.tools / "python");
         fs::create_directory_symlink(user.parent_path(), w.tools / "python" / "v5.4");
       },
       "{venv}: {tools}/python/v5.4 is a symbolic link"},
      {"the user's own environment at the place (the tools folder is the user's)",
       [](PythonWorld& w, const fs::path& user) {
         fs::create_directories(w.paths.python_venv_folder.parent_path());
         fs::rename(user, w.paths.python_venv_folder);
       },
       "", "venv.rux-kept-1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PythonWorld w;
    // The user's environment "U", with a file in it.
    const fs::path user = w.home / "mine" / "venv";
    test::UserFile notes(user / "notes.txt", "my own packages\n", 0640);
    test::write_file(user / "bin" / "python3", "the user's interpreter");
    const auto before = test::tree_state(user);
    c.lay_out(w, user);
    const fs::path watched = !c.aside.empty()   ? w.paths.python_venv_folder.parent_path() / c.aside
                             : fs::exists(user) ? user
                                                : w.paths.python_venv_folder;
    test::LogCapture logs;
    std::string error;
    try {
      install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
    } catch (const Error& e) {
      error = e.what();
    }
    EXPECT_EQ(test::tree_state(watched), before) << "the user's folder is as it was";
    if (c.error.empty()) {
      EXPECT_EQ(error, "");
      EXPECT_FALSE(fs::is_symlink(w.paths.python_venv_folder)) << "the link went as a link";
      EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
      EXPECT_TRUE(files::is_made(w.tools / "python", w.paths.python_venv_folder, files::Made::environment));
    } else {
      std::string expected = "failed to ensure venv path: " + c.error;
      for (auto [key, value] : {std::pair<std::string, std::string>{"{venv}", w.paths.python_venv_folder.string()},
                                {"{tools}", w.tools.string()}}) {
        for (auto at = expected.find(key); at != std::string::npos; at = expected.find(key)) {
          expected.replace(at, key.size(), value);
        }
      }
      EXPECT_EQ(error, expected);
    }
  }
}

// An environment rux did not build (an earlier release built it, with no
// mark) is moved aside under the first free name beside it, named in a
// line, and never removed; the one built in its place is rux's own.
TEST(PythonEnv, AnEnvironmentRuxDidNotBuildIsMovedAsideAndNamed) {
  PythonWorld w;
  const fs::path venv = w.paths.python_venv_folder;
  test::UserFile taken(venv.parent_path() / "venv.rux-kept-1/keep.txt", "an earlier one kept aside\n", 0600);
  for (const bool reinstall : {true, false}) {
    SCOPED_TRACE(reinstall);
    const fs::path aside = venv.parent_path() / (reinstall ? "venv.rux-kept-2" : "venv.rux-kept-3");
    test::UserFile module(venv / "lib/python3.11/site-packages/mine.py", "print('mine')\n", 0640);
    write_file(venv / "pyvenv.cfg", "home = /usr/bin\n");
    const auto before = test::tree_state(venv);
    test::LogCapture logs;
    install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, reinstall);
    EXPECT_TRUE(logs.contains("Moved the Python environment " + venv.string() + " aside to " + aside.string() +
                                  ": it carries no mark of rux's (no .rux-made in it); the environment is built "
                                  "anew, and the old one stays there: delete it yourself once you no longer need it",
                              log::Level::Info));
    EXPECT_EQ(test::tree_state(aside), before) << "moved whole, bytes and modes";
    EXPECT_TRUE(files::is_made(w.tools / "python", venv, files::Made::environment));
    EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
    // The next round finds an environment of the user's at the place again.
    fs::remove_all(venv);
  }
  EXPECT_EQ(read_file(venv.parent_path() / "venv.rux-kept-1/keep.txt"), "an earlier one kept aside\n");
}

/// The names in the folder that a write of the constraints file beside its
/// place would leave: a part file of a download, a temporary file of a copy.
std::vector<std::string> leftovers_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".rux-made")) continue;  // the record of the file rux placed
    if (name.starts_with(".rux-download-") || name.starts_with(".vesktarvik.constraints.")) names.push_back(name);
  }
  return names;
}

/// The text that refuses a constraints file at `file` (in the tools folder
/// `folder`): the file, why it stays and what to do; `changed`: a file rux
/// placed whose bytes were changed since, else one no record of rux's names.
std::string kept_constraints_text(const fs::path& file, const fs::path& folder, bool offline, bool changed = false) {
  const std::string held = offline ? "the one in the offline archive" : "the one rux downloads for this installation";
  const std::string placed = offline ? "the archive's constraints file" : "its own constraints file";
  if (changed) {
    return file.string() + " is kept as it is: rux placed this constraints file there, but its bytes have been changed "
           "since, and it does not hold " + held + ". rux replaces a file it placed only while it holds the bytes rux "
           "placed, or when " + folder.string() + " carries its mark, so that no change made to it is lost. Move it "
           "away (or delete it if you no longer need the change) and run again: rux then places " + placed + " there.";
  }
  return file.string() + " is kept as it is: rux has no record of placing this constraints file there, and it does "
         "not hold " + held + ". rux replaces a file there only when it placed that very file itself or when " +
         folder.string() + " carries its mark. Move it away (or delete it if you no longer need it) and run again: rux "
         "then places " + placed + " there.";
}

// The constraints file goes into the tools folder as the offline archive's
// other content and the tool downloads go: a new file is added, one there is
// replaced only inside a folder rux made; elsewhere it is kept with its bytes
// and mode and the step fails naming it, unless it holds the very bytes that
// would be written. Offline (the archive's copy) and online (the download).
TEST(ConstraintsFile, AFileThereIsReplacedOnlyInAFolderRuxMade) {
  enum class Folder { home, users, made };
  struct Case {
    std::string name;
    Folder folder;
    bool offline;
    bool same_bytes;  ///< the file there holds the bytes that would be written
    bool replaced;    ///< else kept: the step fails unless it holds the same bytes
  };
  const std::vector<Case> cases = {
      {"offline, the home folder", Folder::home, true, false, false},
      {"offline, a folder of the user's", Folder::users, true, false, false},
      {"offline, a folder rux made", Folder::made, true, false, true},
      {"offline, a folder of the user's, the archive's bytes", Folder::users, true, true, false},
      {"online, the home folder", Folder::home, false, false, false},
      {"online, a folder of the user's", Folder::users, false, false, false},
      {"online, a folder rux made", Folder::made, false, false, true},
      {"online, a folder of the user's, the downloaded bytes", Folder::users, false, true, false},
  };
  const std::string name = "vesktarvik.constraints.v5.4.txt";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PythonWorld w;
    const std::string served = read_file(w.world.root() / "dl/vesk-tarvik" / name);
    std::optional<fs::path> archive;
    std::string wanted = served;
    if (c.offline) {
      archive = w.offline_archive().folder;
      wanted = "tarvik-demo-base==1.0.0\n";
      write_file(*archive / name, wanted);
    }
    fs::path tools = w.home.home();
    if (c.folder == Folder::users) {
      tools = w.home / "my tools";
      fs::create_directories(tools);
    } else if (c.folder == Folder::made) {
      files::make_folder(w.home.home(), "rux tools");
      files::mark_made(w.home.home(), "rux tools", files::Made::folder);
      tools = w.home / "rux tools";
    }
    // Old enough that the download would refresh a file of rux's.
    const test::UserFile mine(tools / name, c.same_bytes ? wanted : "my-own-pins==0.1\n", 0600);
    fs::last_write_time(mine.path(), fs::file_time_type::clock::now() - std::chrono::hours(48));
    const std::string error =
        test::error_of([&] { install_python_env(w.paths, "v5.4", tools, {}, archive, std::nullopt, true); });

    if (c.replaced) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_EQ(test::entry_state(mine.path()), "file 644 " + wanted);
    } else if (c.same_bytes) {
      EXPECT_EQ(error, "<no error>");
      EXPECT_TRUE(mine.unchanged()) << mine.now();
    } else {
      EXPECT_EQ(error, kept_constraints_text(mine.path(), tools, c.offline));
      EXPECT_TRUE(mine.unchanged()) << mine.now();
      EXPECT_NE(w.run_python("import tarvik_demo_tool").status, 0) << "no package was installed";
    }
    EXPECT_EQ(leftovers_in(tools), std::vector<std::string>{});
  }
}

// A download that breaks off never leaves a half file under the file's
// name, nor one beside it; the half file is then never taken for one
// downloaded earlier.
TEST(ConstraintsFile, ADownloadThatBreaksOffLeavesNoHalfFile) {
  testing::set_download_retry_wait([](std::chrono::milliseconds) {});
  PythonWorld w;
  w.world.add_rule({{"path", "/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt"}, {"drop_after_bytes", 5}});
  test::LogCapture logs;
  install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
  testing::set_download_retry_wait({});
  EXPECT_EQ(w.world.requests_to("/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt").size(), 3u);
  EXPECT_EQ(test::entry_state(w.tools / "vesktarvik.constraints.v5.4.txt"), "missing");
  EXPECT_EQ(leftovers_in(w.tools), std::vector<std::string>{});
  EXPECT_TRUE(logs.contains("Installing the Python packages without a constraints file", log::Level::Warn));
  EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
}

// When the download fails, a file there is used as the one downloaded
// earlier only inside a folder rux made: elsewhere it may be anyone's, and
// pip runs without it.
TEST(ConstraintsFile, AFileInAFolderOfTheUsersIsNotTakenForAnEarlierDownload) {
  testing::set_download_retry_wait([](std::chrono::milliseconds) {});
  PythonWorld w;
  w.world.add_rule({{"path", "/dl/vesk-tarvik/vesktarvik.constraints.v5.4.txt"}, {"status", 503}});
  const fs::path tools = w.home / "my tools";
  // Pins a version the index does not have: pip would fail on it.
  const test::UserFile mine(tools / "vesktarvik.constraints.v5.4.txt", "tarvik-demo-base==9.9\n", 0600);
  test::LogCapture logs;
  EXPECT_EQ(test::error_of([&] { install_python_env(w.paths, "v5.4", tools, {}, std::nullopt, std::nullopt, true); }),
            "<no error>");
  testing::set_download_retry_wait({});
  EXPECT_TRUE(mine.unchanged()) << mine.now();
  EXPECT_FALSE(logs.contains("Using the constraints file downloaded earlier: " + mine.path().string()));
  EXPECT_TRUE(logs.contains("Not using " + mine.path().string() + " as the constraints file: " + tools.string() +
                                " carries no mark of rux's, so the file cannot be told for one rux downloaded",
                            log::Level::Warn));
  EXPECT_TRUE(logs.contains("Installing the Python packages without a constraints file", log::Level::Warn));
  EXPECT_EQ(w.run_python("import tarvik_demo_tool").status, 0);
}

// A constraints file rux placed carries a sealed record beside it, so the
// maker's newer file replaces it in any folder (the default layout's tools
// folder, which rux makes without its mark, or a folder of the user's):
// online once it is older than a day, offline from the newer archive.
TEST(ConstraintsFile, AFileRuxPlacedIsReplacedByTheMakersNewerOneInAnyFolder) {
  const std::string name = "vesktarvik.constraints.v5.4.txt";
  const std::string newer = "tarvik-demo-base==1.0.0\n# published later\n";
  for (const std::string folder : {"tools", "my tools"}) {
    SCOPED_TRACE(folder);
    PythonWorld w;
    const fs::path tools = w.home / folder;
    fs::create_directories(tools);
    const fs::path file = tools / name;
    const std::string first = read_file(w.world.root() / "dl/vesk-tarvik" / name);
    EXPECT_EQ(download_constraints_file(tools, "v5.4"), file);
    EXPECT_EQ(read_file(file), first);
    EXPECT_TRUE(fs::exists(tools / ("." + name + ".rux-made")));

    // New bytes at the same address: a copy younger than a day is used...
    w.world.put_file("dl/vesk-tarvik/" + name, newer);
    EXPECT_EQ(download_constraints_file(tools, "v5.4"), file);
    EXPECT_EQ(read_file(file), first);
    EXPECT_EQ(w.world.requests_to("/dl/vesk-tarvik/" + name).size(), 1u);
    // ...an older one is downloaded again and replaced, and stays rux's.
    for (int round = 0; round < 2; ++round) {
      fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(25));
      EXPECT_EQ(test::error_of([&] { check_constraints_file(tools, "v5.4", std::nullopt); }), "<no error>");
      EXPECT_EQ(download_constraints_file(tools, "v5.4"), file);
      EXPECT_EQ(test::entry_state(file), "file 644 " + newer);
    }
    EXPECT_EQ(leftovers_in(tools), std::vector<std::string>{});
  }

  // Offline: the newer archive's file replaces the one an older archive brought.
  PythonWorld w;
  const fs::path tools = w.home / "my tools";
  fs::create_directories(tools);
  const fs::path archive = w.offline_archive().folder;
  write_file(archive / name, "tarvik-demo-base==1.0.0\n");
  install_python_env(w.paths, "v5.4", tools, {}, archive, std::nullopt, true);
  write_file(archive / name, newer);
  EXPECT_EQ(test::error_of([&] { check_constraints_file(tools, "v5.4", archive); }), "<no error>");
  EXPECT_EQ(test::error_of([&] { install_python_env(w.paths, "v5.4", tools, {}, archive, std::nullopt, true); }),
            "<no error>");
  EXPECT_EQ(test::entry_state(tools / name), "file 644 " + newer);
  EXPECT_EQ(w.run_python("import tarvik_demo_base").status, 0);
}

// Only the very file rux placed, with the bytes it placed, counts as rux's:
// a file without a record, a copy or a move of rux's file with its record,
// an edited one, or a record made by hand is the user's. It is kept byte for
// byte, and the check before the installation refuses it (writing nothing),
// as the step itself would, telling the edited one for a file rux placed and
// the others for files no record of rux's names; the same bytes as the
// maker's are used as they are.
TEST(ConstraintsFile, AFileRuxDidNotPlaceThereCountsForNothingAndIsRefusedBeforehand) {
  const std::string name = "vesktarvik.constraints.v5.4.txt";
  const std::string record = "." + name + ".rux-made";
  enum class Made { none, copied, moved, edited, hand_made_record, same_bytes };
  struct Case {
    std::string name;
    Made made;
  };
  const std::vector<Case> cases = {
      {"no record", Made::none},
      {"rux's file and record copied there", Made::copied},
      {"rux's file and record moved there", Made::moved},
      {"rux's file edited in place", Made::edited},
      {"a record written by hand", Made::hand_made_record},
      {"the maker's bytes, no record", Made::same_bytes},
  };
  for (const bool offline : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (offline ? ", offline" : ", online"));
      PythonWorld w;
      std::optional<fs::path> archive;
      // What the maker publishes later: rux's own copies hold older bytes.
      std::string wanted = "tarvik-demo-base==1.0.0\n# published later\n";
      if (offline) {
        archive = w.offline_archive().folder;
        wanted = "tarvik-demo-base==1.0.0\n# the archive's\n";
        write_file(*archive / name, wanted);
        // The maker's server answers again, for the file rux places below.
        Endpoints e = endpoints();
        e.download_server_url = w.world.base_url();
        set_endpoints_for_testing(e);
      }
      const fs::path tools = w.home / "my tools";
      const fs::path elsewhere = w.home / "other tools";
      fs::create_directories(tools);
      fs::create_directories(elsewhere);
      // A file rux placed in another folder, with its record.
      download_constraints_file(elsewhere, "v5.4");
      ASSERT_TRUE(fs::exists(elsewhere / record));
      switch (c.made) {
        case Made::none: write_file(tools / name, "my-own-pins==0.1\n"); break;
        case Made::same_bytes: write_file(tools / name, wanted); break;
        case Made::copied:
          fs::copy_file(elsewhere / name, tools / name);
          fs::copy_file(elsewhere / record, tools / record);
          break;
        case Made::moved:
          fs::rename(elsewhere / name, tools / name);
          fs::rename(elsewhere / record, tools / record);
          break;
        case Made::edited: {
          download_constraints_file(tools, "v5.4");
          ASSERT_TRUE(fs::exists(tools / record));
          std::ofstream(tools / name, std::ios::app) << "my-own-pin==0.2\n";
          break;
        }
        case Made::hand_made_record:
          write_file(tools / name, "my-own-pins==0.1\n");
          write_file(tools / record, read_file(elsewhere / record));
          break;
      }
      if (offline) {
        Endpoints nowhere = endpoints();
        nowhere.download_server_url = "http://127.0.0.1:1";
        set_endpoints_for_testing(nowhere);
      } else {
        w.world.put_file("dl/vesk-tarvik/" + name, wanted);
      }
      fs::last_write_time(tools / name, fs::file_time_type::clock::now() - std::chrono::hours(48));
      const auto before = test::tree_state(w.home / "install folder");
      const auto tools_before = test::tree_state(tools);
      const std::string refusal = c.made == Made::same_bytes
                                      ? "<no error>"
                                      : kept_constraints_text(tools / name, tools, offline, c.made == Made::edited);

      EXPECT_EQ(test::error_of([&] { check_constraints_file(tools, "v5.4", archive); }), refusal);
      EXPECT_EQ(test::tree_state(tools), tools_before) << "the check writes nothing";
      EXPECT_EQ(test::error_of([&] { install_python_env(w.paths, "v5.4", tools, {}, archive, std::nullopt, true); }),
                refusal);
      if (c.made != Made::same_bytes) {
        EXPECT_EQ(test::tree_state(tools), tools_before) << "kept byte for byte";
        EXPECT_EQ(test::tree_state(w.home / "install folder"), before) << "the environment is not touched";
      }
    }
  }
}

// The refusal of a constraints file is the catalogue's, in the language
// chosen: it names the user's file (not the archive's copy or a download of
// the run), why it stays (no record of rux's names it, or rux placed it and
// it was changed since) and what to do, online and offline alike.
TEST(ConstraintsFile, TheRefusalNamesTheUsersFileInTheLanguageChosen) {
  const std::string name = "vesktarvik.constraints.v5.4.txt";
  for (const bool offline : {false, true}) {
    for (const bool changed : {false, true}) {
      SCOPED_TRACE(std::string(offline ? "offline" : "online") + (changed ? ", rux's file changed" : ", no record"));
      test::ScopedLocale chinese("cn");
      PythonWorld w;
      const fs::path tools = w.home / "my tools";
      fs::create_directories(tools);
      if (changed) {
        download_constraints_file(tools, "v5.4");
        std::ofstream(tools / name, std::ios::app) << "my-own-pin==0.2\n";
      } else {
        write_file(tools / name, "my-own-pins==0.1\n");
      }
      std::optional<fs::path> archive;
      if (offline) {
        archive = w.offline_archive().folder;
        write_file(*archive / name, "tarvik-demo-base==1.0.0\n");
      }
      const std::string before = test::entry_state(tools / name);
      test::LogCapture logs;
      const std::string error = test::error_of([&] { check_constraints_file(tools, "v5.4", archive); });
      const std::string file = (tools / name).string();
      const std::string held = offline ? "离线归档中的约束文件" : " rux 为这次安装下载的约束文件";
      const std::string placed = offline ? "归档中的约束文件" : "它自己的约束文件";
      EXPECT_EQ(error, changed ? file + " 保持原样：这个约束文件是 rux 放在那里的，但其内容之后已被修改，也不是" + held +
                                     "。只有当 rux 放置的文件仍保持它放置时的内容，或 " + tools.string() +
                                     " 带有 rux 的标记时，rux 才会替换该文件，以免丢失对它所做的修改。请把它移走（不再"
                                     "需要这些修改时也可删除）后重新运行，rux 随后会在那里放置" + placed + "。"
                               : file + " 保持原样：没有 rux 的记录表明这个约束文件是 rux 放在那里的，其内容也不是" +
                                     held + "。只有当那个文件正是 rux 自己放置的，或 " + tools.string() +
                                     " 带有 rux 的标记时，rux 才会替换那里的文件。请把它移走（不再需要时也可删除）后重新"
                                     "运行，rux 随后会在那里放置" + placed + "。");
      EXPECT_TRUE(logs.contains(error, log::Level::Error)) << "logged once by the check";
      EXPECT_EQ(test::entry_state(tools / name), before);
    }
  }
}

TEST(ConstraintsDownload, AFileYoungerThanOneDayIsKept) {
  struct Case {
    std::chrono::milliseconds age;
    bool downloaded;
  };
  const std::vector<Case> cases = {{std::chrono::milliseconds(86'399'900), false},
                                   {std::chrono::milliseconds(86'400'000), true},
                                   {std::chrono::milliseconds(90'000'000), true},
                                   {std::chrono::milliseconds(-3'600'000), false}};
  for (const auto& c : cases) {
    PythonWorld w;
    const fs::path file = w.tools / "vesktarvik.constraints.v5.3.txt";
    write_file(file, "old\n");
    fs::last_write_time(file, fs::file_time_type::clock::now() - c.age);
    EXPECT_EQ(download_constraints_file(w.tools, "v5.3.2"), file);
    EXPECT_EQ(w.world.requests_to("/dl/vesk-tarvik/vesktarvik.constraints.v5.3.txt").size(), c.downloaded ? 1u : 0u)
        << c.age.count();
    EXPECT_EQ(read_file(file) != "old\n", c.downloaded);
  }
}

// The environment step says what became of the constraints file, and only
// that: a recent file of rux's is used without a download (and no line says
// one was downloaded), an old one is downloaded anew.
TEST(ConstraintsDownload, TheStepLogsOnlyWhatHappenedToTheFile) {
  for (const bool recent : {true, false}) {
    SCOPED_TRACE(recent ? "recent" : "a day old");
    PythonWorld w;
    const fs::path file = w.tools / "vesktarvik.constraints.v5.4.txt";
    download_constraints_file(w.tools, "v5.4");
    if (!recent) fs::last_write_time(file, fs::file_time_type::clock::now() - std::chrono::hours(25));
    test::LogCapture logs;
    install_python_env(w.paths, "v5.4", w.tools, {}, std::nullopt, std::nullopt, true);
    std::vector<std::string> said;
    for (const auto& r : logs.records()) {
      if (r.level <= log::Level::Info && r.message.find(file.string()) != std::string::npos) said.push_back(r.message);
    }
    EXPECT_EQ(said, std::vector<std::string>{recent ? "Skipping the download of " + file.string() +
                                                          " because it was downloaded recently."
                                                    : "Downloaded constraints file to " + file.string()});
  }
}

TEST(Interpreter, VersionProbesOfStandInInterpreters) {
  test::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    bool python3;
  };
  const std::vector<Case> cases = {
      {"stderr36", "if [ \"$1\" = --version ]; then echo 'Python 3.6.8' >&2; fi; exit 0", true},
      {"py2", "echo 'Python 2.7.18'", false},
      {"py30", "echo 'Python 30.1'", false},
      {"store", "echo 'Python 3.12.0 Microsoft Store'", false},
      {"broken", "if [ \"$1\" = --version ]; then echo 'Python 3.11.2'; exit 0; fi; exit 1", false},
      {"noword", "echo 'Python'", false},
  };
  for (const auto& c : cases) {
    test::write_executable(dir / c.name, "#!/bin/sh\n" + c.script + "\n");
    EXPECT_EQ(is_python3((dir / c.name).string()), c.python3) << c.name;
  }
  EXPECT_FALSE(is_python3((dir / "missing").string()));

  test::write_executable(dir / "v312", "#!/bin/sh\necho 'Python 3.12.1'\n");
  EXPECT_EQ(detect_python_version((dir / "v312").string()), "3.12");
  test::write_executable(dir / "v3", "#!/bin/sh\necho 'Python 3'\n");
  try {
    detect_python_version((dir / "v3").string());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Could not parse Python version from: Python 3\n");
  }
  test::write_executable(dir / "fails", "#!/bin/sh\necho boom >&2\nexit 2\n");
  try {
    detect_python_version((dir / "fails").string());
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to get Python version: boom\n");
  }
}

TEST(Interpreter, DefaultFallsBackToPythonThenToPython3) {
  test::TempDir dir;
  test::ScopedEnv path("PATH", dir.path().string());
  test::LogCapture logs;
  EXPECT_EQ(detect_default_python(), "python3");
  EXPECT_TRUE(logs.contains("No working Python 3 found, falling back to \"python3\"", log::Level::Warn));
  test::write_executable(dir / "python", "#!/bin/sh\necho 'Python 3.11.2'\n");
  EXPECT_EQ(detect_default_python(), "python");
  test::write_executable(dir / "python3", "#!/bin/sh\necho 'Python 3.11.2'\n");
  EXPECT_EQ(detect_default_python(), "python3");
}

TEST(WheelDirectory, VersionSpecificBeforeUnderscoredBeforeLegacy) {
  struct Case {
    std::vector<std::string> folders;
    std::optional<std::string> found;
    bool lists_available;
  };
  const std::vector<Case> cases = {
      {{"wheels_py311", "wheels_py3_11", "wheels"}, "wheels_py311", false},
      {{"wheels_py3_11", "wheels"}, "wheels_py3_11", false},
      {{"wheels", "wheels_py312"}, "wheels", false},
      {{"wheels_py312"}, std::nullopt, true},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    for (const auto& f : c.folders) fs::create_directories(dir / f);
    test::LogCapture logs;
    auto found = find_wheel_directory(dir.path(), "3.11");
    EXPECT_EQ(found, c.found ? std::optional<fs::path>(dir / *c.found) : std::nullopt);
    EXPECT_EQ(logs.contains("Available wheel directories: [\"wheels_py312\"]", log::Level::Warn), c.lists_available);
  }
}

}  // namespace
}  // namespace rux
