// The window as a program of its own: `rux gui` (and `rux` alone) starts the
// program rux-gui from the folder of the rux executable with the same
// arguments and environment; a missing or broken one fails `gui` alone; and
// no other command loads a graphical library (seen through the dynamic
// loader's own record of what it loads). Likewise libcurl lives in the
// module rux-net.so and libarchive in rux-archive.so beside rux, each loaded
// only by the commands that download or unpack (libcrypto only on the first
// digest or the first check of a mark's seal, an unpacking without libcurl); a missing or broken module fails
// those alone.

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <lzma.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rux/build_config.hpp"
#include "support/installation_env.hpp"
#include "support/maker_world.hpp"
#include "support/rux_home.hpp"
#include "support/test_env.hpp"

namespace rux::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// A copy of the rux executable alone in a folder of its own, so that what
// sits beside it (the window's program or not) is up to the test.
class LoneRux {
 public:
  LoneRux() {
    fs::copy_file(RUX_BINARY_PATH, binary());
    fs::permissions(binary(), fs::perms(0755));
  }
  fs::path binary() const { return dir_ / "rux"; }
  fs::path window_program() const { return dir_ / "rux-gui"; }
  fs::path net_module() const { return dir_ / "rux-net.so"; }
  fs::path archive_module() const { return dir_ / "rux-archive.so"; }
  const fs::path& dir() const { return dir_.path(); }

  ProcessResult run(const RuxHome& home, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& more_env = {}) const {
    return run_at(binary(), home, args, more_env);
  }
  static ProcessResult run_at(const fs::path& binary, const RuxHome& home, const std::vector<std::string>& args,
                              const std::map<std::string, std::string>& more_env = {}) {
    std::vector<std::string> argv{"setsid", "-w", binary.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto env = home.env();
    for (const auto& [name, value] : more_env) env[name] = value;
    return run_process(argv, env);
  }

 private:
  TempDir dir_;
};

// The shared objects the dynamic loader loaded for one run of `args`
// (LD_DEBUG=libs, written to files of its own so the output stays clean),
// each one's base name once per line.
std::string loaded_libraries(const RuxHome& home, const fs::path& binary, const std::vector<std::string>& args) {
  TempDir records;
  auto r = LoneRux::run_at(binary, home, args, {{"LD_DEBUG", "libs"}, {"LD_DEBUG_OUTPUT", (records / "ld").string()}});
  // One record per process: rux's is the one that hands control to it (the
  // programs it starts, package manager and Python, have records of their own).
  std::string text;
  for (const auto& entry : fs::directory_iterator(records.path())) {
    const std::string record = read_file(entry.path());
    if (record.find("transferring control: " + binary.string() + "\n") != std::string::npos) text += record;
  }
  std::string names;
  std::size_t at = 0;
  while ((at = text.find("calling init: ", at)) != std::string::npos) {
    at += 14;
    const std::size_t end = text.find('\n', at);
    names += fs::path(text.substr(at, end - at)).filename().string() + "\n";
  }
  return names;
}

const std::vector<std::string> kGraphicalLibraries = {"libgtk-3", "libgdk-3", "libwebkit2gtk", "libjavascriptcoregtk",
                                                      "libgdk_pixbuf", "libX11.so"};

TEST(CommandLine, NoCommandButTheWindowLoadsAGraphicalLibrary) {
  RuxHome home;
  home.write_two_installations();
  home.use_package_manager_stand_in({});
  const std::vector<std::vector<std::string>> commands = {
      {"--version"}, {"--help"}, {"--do-not-track", "true", "list"},
      {"--do-not-track", "true", "install", "-p", (home.home() / "elsewhere").string()},
      {"--do-not-track", "true", "wizard"}, {"--do-not-track", "true", "completions", "bash"}};
  for (const auto& args : commands) {
    const std::string loaded = loaded_libraries(home, RUX_BINARY_PATH, args);
    const std::string label = fmt::format("{}", fmt::join(args, " "));
    // The record is read: the libraries every command needs are in it.
    EXPECT_THAT(loaded, HasSubstr("libc.so")) << label;
    for (const auto& name : kGraphicalLibraries) EXPECT_THAT(loaded, Not(HasSubstr(name))) << label << "\n" << loaded;
  }
  if constexpr (build_config::window_built) {
    // The window's program, started in rux's place, loads them (without a
    // display it then stops, which does not matter here).
    rux::test::ScopedEnv no_display("DISPLAY", std::nullopt);
    rux::test::ScopedEnv no_wayland("WAYLAND_DISPLAY", std::nullopt);
    const std::string loaded = loaded_libraries(home, RUX_BINARY_PATH, {"--do-not-track", "true", "gui"});
    EXPECT_THAT(loaded, HasSubstr("libgtk-3.so"));
    EXPECT_THAT(loaded, HasSubstr("libwebkit2gtk-4.1.so"));
  }
}

// The network libraries, their own dependencies (a few of the thirty), the
// module that holds the code over them, and libcrypto, which rux opens on
// its first digest.
const std::vector<std::string> kNetworkLibraries = {"rux-net.so",    "libcurl.so", "libcrypto.so", "libidn2.so",
                                                    "libnghttp2.so", "libssh2.so", "libgnutls.so"};
// The archive libraries, a few of their own dependencies and the module that
// holds the code over them.
const std::vector<std::string> kArchiveLibraries = {"rux-archive.so", "libarchive.so", "liblzma.so", "libxml2.so",
                                                    "libicuuc.so"};

// A maker world that answers the installation's first questions (the
// download server's page for the Python check, the releases list) and holds
// no framework, so an installation pointed at it stops at the clone.
struct SmallWorld {
  SmallWorld() {
    world.put_file("index.html", "<html>the maker's download server</html>\n");
    world.put_file("dl/vesk-tarvik/tarvik_versions.json",
                   R"({"VERSIONS": [{"name": "latest"},
                                 {"name": "v5.4", "has_targets": true, "supported_targets": ["vt32"]}]})");
  }
  void point(RuxHome& home) const {
    // A Python that passes every check: the run reaches the network at once.
    write_accepting_python3(home.home() / "bin");
    home.prepend_path(home.home() / "bin");
    nlohmann::json endpoints{{"code_host_url", world.base_url()},
                             {"raw_content_url", world.base_url()},
                             {"mirror_code_host", "mirror-code-host.invalid"},
                             {"download_server_url", world.base_url()},
                             {"download_server_cn_url", world.base_url()},
                             {"pypi_url", world.url("/simple")}};
    home.set_endpoints_json(endpoints.dump());
  }
  std::vector<std::string> install(const RuxHome& home) const {
    return {"--do-not-track", "true", "install", "-p", (home.home() / "elsewhere").string(), "--tarvik-mirror",
            world.url("/git"), "--mirror", world.base_url(), "--skip-prerequisites-check", "true"};
  }
  bool asked(std::string_view path) const {
    for (const auto& r : world.requests())
      if (r.path.substr(0, r.path.find('?')) == path) return true;
    return false;
  }
  MakerWorld world;
};

TEST(CommandLine, OnlyTheCommandsThatDownloadOrUnpackLoadLibcurlAndLibarchive) {
  RuxHome home;
  home.write_two_installations();
  const std::vector<std::vector<std::string>> commands = {
      {"--version"},
      {"--help"},
      {"--do-not-track", "true", "list"},
      {"--do-not-track", "true", "completions", "bash"},
      {"--do-not-track", "true", "select", "v5.2"},
      {"--do-not-track", "true", "rename", "v5.2", "renamed"},
      {"--do-not-track", "true", "run", "true"},
      {"--do-not-track", "true", "remove", "renamed"},
      {"--do-not-track", "true", "import"},
      {"--do-not-track", "true", "wizard"},
      {"--do-not-track", "true", "discover"},
      {"--do-not-track", "true", "install-drivers"},
  };
  for (const auto& args : commands) {
    const std::string loaded = loaded_libraries(home, RUX_BINARY_PATH, args);
    const std::string label = fmt::format("{}", fmt::join(args, " "));
    EXPECT_THAT(loaded, HasSubstr("libc.so")) << label;
    // rux carries the C++ runtime itself: it maps neither it nor libm.
    if constexpr (build_config::static_libstdcxx) {
      for (const auto& name : {"libstdc++.so", "libm.so"}) EXPECT_THAT(loaded, Not(HasSubstr(name))) << label;
    }
    // A removal checks the seals of rux's marks (an HMAC): libcrypto alone.
    const bool checks_marks = std::find(args.begin(), args.end(), "remove") != args.end();
    for (const auto& names : {kNetworkLibraries, kArchiveLibraries})
      for (const auto& name : names) {
        if (checks_marks && std::string_view(name) == "libcrypto.so") continue;
        EXPECT_THAT(loaded, Not(HasSubstr(name))) << label << "\n" << loaded;
      }
  }
  // The commands above did their work without them.
  const auto registry = home.registry();
  ASSERT_EQ(registry.tarvik_installed.size(), 1u);
  EXPECT_EQ(registry.tarvik_installed[0].name, "v5.1");
  auto listed = home.run({"--do-not-track", "true", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_THAT(listed.out, HasSubstr("v5.1"));
  const std::string purged = loaded_libraries(home, RUX_BINARY_PATH, {"--do-not-track", "true", "purge"});
  for (const auto& names : {kNetworkLibraries, kArchiveLibraries})
    for (const auto& name : names) {
      if (std::string_view(name) == "libcrypto.so") continue;  // the seals of the marks
      EXPECT_THAT(purged, Not(HasSubstr(name))) << "purge";
    }
  EXPECT_TRUE(home.registry().tarvik_installed.empty());

  // An installation loads the network ones, and the module speaks HTTP: it
  // fetched the releases list and went on to the clone, which this world
  // cannot serve. It unpacked nothing, so the archive module stays out.
  SmallWorld small;
  small.point(home);
  const std::string loaded = loaded_libraries(home, RUX_BINARY_PATH, small.install(home));
  for (const auto& name : kNetworkLibraries) EXPECT_THAT(loaded, HasSubstr(name)) << loaded;
  for (const auto& name : kArchiveLibraries) EXPECT_THAT(loaded, Not(HasSubstr(name))) << loaded;
  EXPECT_TRUE(small.asked("/dl/vesk-tarvik/tarvik_versions.json"));
  std::string asked;
  for (const auto& r : small.world.requests()) asked += r.method + " " + r.path + "\n";
  EXPECT_TRUE(small.asked("/git/ombrix/vesk-tarvik.git/info/refs")) << asked;
}

// The file of the liblzma this test program uses: a shared library that is
// no module of ours.
fs::path lzma_file() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&::lzma_version_number), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

// A small offline archive (a zstd-compressed tar) holding only a
// config.toml that does not parse, made with the real tar and zstd: an
// installation from it unpacks it and stops at reading that file, before it
// asks for anything over the network.
fs::path small_offline_archive(const fs::path& folder) {
  const fs::path stage = folder / "stage";
  fs::create_directories(stage);
  write_file(stage / "config.toml", "tarvik_versions = [\n");
  const fs::path archive = folder / "offline.tar.zst";
  auto r = run_process(
      {"sh", "-c", "tar -C \"$1\" -cf - config.toml | zstd -q -f -o \"$2\"", "sh", stage.string(), archive.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  return archive;
}

std::vector<std::string> offline_install(const fs::path& archive) {
  return {"--do-not-track",
          "true",
          "install",
          "-n",
          "false",
          "--use-local-archive",
          archive.string(),
          "--skip-prerequisites-check",
          "true"};
}

TEST(CommandLine, AnUnpackingLoadsLibarchiveAndNotLibcurl) {
  RuxHome home;
  TempDir work;
  const fs::path archive = small_offline_archive(work.path());
  const std::string loaded = loaded_libraries(home, RUX_BINARY_PATH, offline_install(archive));
  for (const auto& name : kArchiveLibraries) EXPECT_THAT(loaded, HasSubstr(name)) << loaded;
  for (const auto& name : kNetworkLibraries) EXPECT_THAT(loaded, Not(HasSubstr(name))) << loaded;
  // It unpacked the archive: the file it read came out of it.
  auto r = home.run(offline_install(archive));
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Error executing CLI: Failed to load config from archive: TOML parse error")) << r.err;
}

TEST(IoModule, AMissingOrBrokenOneFailsTheCommandsThatNeedItClearlyAndNothingElse) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;  ///< the start of the reason after the quoted path
  };
  struct Module {
    std::string title;
    std::function<fs::path(const LoneRux&)> path;
    /// A command that needs the module (and not the other one first).
    std::function<std::vector<std::string>(const RuxHome&)> command;
  };
  SmallWorld small;
  TempDir work;
  const fs::path archive = small_offline_archive(work.path());
  const std::vector<Module> modules = {
      {"network module", [](const LoneRux& rux) { return rux.net_module(); },
       [&small](const RuxHome& home) { return small.install(home); }},
      {"archive module", [](const LoneRux& rux) { return rux.archive_module(); },
       [&archive](const RuxHome&) { return offline_install(archive); }},
  };
  for (const Module& module : modules) {
    const std::vector<Case> cases = {
        {"missing", [](const fs::path&) {}, "is missing (it belongs beside rux; reinstall rux)"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a file"},
        {"not a module", [](const fs::path& p) { write_file(p, "not a shared object\n"); }, "cannot be loaded: "},
        {"a program", [](const fs::path& p) { fs::copy_file(fs::canonical(RUX_BINARY_PATH), p); },
         "cannot be loaded: "},
        {"another library", [](const fs::path& p) { fs::copy_file(lzma_file(), p); }, "is not rux's " + module.title},
    };
    for (const Case& c : cases) {
      const std::string label = module.title + ": " + c.what;
      RuxHome home;
      home.write_two_installations();
      small.point(home);
      LoneRux rux;
      c.make(module.path(rux));
      auto r = rux.run(home, module.command(home));
      EXPECT_EQ(r.status, 1) << label;
      const std::string expected =
          "Cannot load the " + module.title + ": \"" + module.path(rux).string() + "\" " + c.reason;
      EXPECT_THAT(r.err, HasSubstr(expected)) << label;
      EXPECT_TRUE(home.registry().tarvik_installed.size() == 2u) << label;
      for (const auto& args : {std::vector<std::string>{"--do-not-track", "true", "list"},
                               std::vector<std::string>{"--version"}, std::vector<std::string>{"--help"}}) {
        auto ok = rux.run(home, args);
        EXPECT_EQ(ok.status, 0) << label << " " << args.back() << ok.err;
      }
    }
  }
}

TEST(WindowProgram, GuiAndNoCommandStartItInRuxsPlaceWithTheSameArgumentsAndEnvironment) {
  if constexpr (!build_config::window_built) GTEST_SKIP() << "this build has no window";
  RuxHome home;
  LoneRux rux;
  const fs::path record = home.home() / "started";
  write_executable(rux.window_program(),
                   "#!/bin/sh\n"
                   ": > \"$RUX_TEST_RECORD\"\n"
                   "for a; do printf '[%s]\\n' \"$a\" >> \"$RUX_TEST_RECORD\"; done\n"
                   "printf 'mark=%s\\n' \"$RUX_TEST_MARK\" >> \"$RUX_TEST_RECORD\"\n"
                   "echo 'window output'\n"
                   "exit 7\n");
  const std::map<std::string, std::string> env{{"RUX_TEST_RECORD", record.string()}, {"RUX_TEST_MARK", "a b"}};
  struct Case {
    std::vector<std::string> args;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {{}, "mark=a b\n"},
      {{"--do-not-track", "true"}, "[--do-not-track]\n[true]\nmark=a b\n"},
      {{"-v", "--do-not-track", "true", "gui", "-p", "/a path/with 'quote'", "--locale", "de"},
       "[-v]\n[--do-not-track]\n[true]\n[gui]\n[-p]\n[/a path/with 'quote']\n[--locale]\n[de]\nmark=a b\n"},
  };
  for (const Case& c : cases) {
    fs::remove(record);
    auto r = rux.run(home, c.args, env);
    const std::string label = fmt::format("{}", fmt::join(c.args, " "));
    EXPECT_EQ(r.status, 7) << label << r.err;
    EXPECT_EQ(r.out, "Running GUI...\nwindow output\n") << label;
    EXPECT_EQ(read_file(record), c.recorded) << label;
  }

  // A link to rux elsewhere still finds the program beside the file itself.
  TempDir elsewhere;
  fs::create_symlink(rux.binary(), elsewhere / "rux");
  fs::remove(record);
  auto linked = LoneRux::run_at(elsewhere / "rux", home, {"gui"}, env);
  EXPECT_EQ(linked.status, 7) << linked.err;
  EXPECT_EQ(read_file(record), "[gui]\nmark=a b\n");

  // Every other command is rux's own.
  fs::remove(record);
  auto list = rux.run(home, {"--do-not-track", "true", "list"}, env);
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_FALSE(fs::exists(record));
}

TEST(WindowProgram, AMissingOrBrokenOneFailsGuiClearlyAndNothingElse) {
  if constexpr (!build_config::window_built) GTEST_SKIP() << "this build has no window";
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"missing", [](const fs::path&) {}, "it is missing (it belongs beside rux; reinstall rux with its window)"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "it is not a file"},
      {"not executable",
       [](const fs::path& p) {
         write_file(p, "#!/bin/sh\nexit 0\n");
         fs::permissions(p, fs::perms(0644));
       },
       "it is not executable"},
      {"not a program", [](const fs::path& p) { write_executable(p, std::string("\x7f" "ELF\x02\x01 cut short", 16)); },
       "it is not a program for this machine"},
  };
  for (const Case& c : cases) {
    RuxHome home;
    home.write_two_installations();
    LoneRux rux;
    c.make(rux.window_program());
    for (const auto& args : {std::vector<std::string>{"--do-not-track", "true", "gui"},
                             std::vector<std::string>{"--do-not-track", "true"}}) {
      auto r = rux.run(home, args);
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.out, "Running GUI...\n") << c.what;
      EXPECT_EQ(r.err, "Error executing CLI: Cannot open the window: \"" + rux.window_program().string() +
                           "\" cannot be started: " + c.reason + "\n")
          << c.what;
    }
    auto list = rux.run(home, {"--do-not-track", "true", "list"});
    EXPECT_EQ(list.status, 0) << c.what << list.err;
    EXPECT_THAT(list.out, HasSubstr("v5.2")) << c.what;
    auto version = rux.run(home, {"--version"});
    EXPECT_EQ(version.status, 0) << c.what << version.err;
  }
}

TEST(WindowProgram, TheRegistryItWritesNamesTheCommandLineBesideIt) {
  if constexpr (!build_config::window_built) GTEST_SKIP() << "this build has no window";
  // IDEs run the program the registry names for commands the window's
  // program refuses.
  const fs::path rux = fs::canonical(RUX_BINARY_PATH);
  const fs::path window = rux.parent_path() / "rux-gui";
  RuxHome home;
  auto r = run_process({window.string(), "--version"}, home.env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(home.registry().rux_path, std::optional<std::string>(rux.string()));
}

TEST(WindowProgram, ABuildWithoutTheWindowSaysSoAndStartsNothing) {
  if constexpr (build_config::window_built) GTEST_SKIP() << "this build has the window";
  RuxHome home;
  LoneRux rux;
  const fs::path record = home.home() / "started";
  write_executable(rux.window_program(), "#!/bin/sh\ntouch \"$RUX_TEST_RECORD\"\n");
  for (const auto& args :
       {std::vector<std::string>{"--do-not-track", "true", "gui"}, std::vector<std::string>{"--do-not-track", "true"}}) {
    auto r = rux.run(home, args, {{"RUX_TEST_RECORD", record.string()}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Error executing CLI: The window is not part of this build\n");
    EXPECT_FALSE(fs::exists(record));
  }
}

}  // namespace
}  // namespace rux::test
