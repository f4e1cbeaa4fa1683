// The window as a program of its own: `rux gui` (and `rux` alone) starts the
// program rux-gui from the folder of the rux executable with the same
// arguments and environment; a missing or broken one fails `gui` alone; and
// no other command loads a graphical library (seen through the dynamic
// loader's own record of what it loads).

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "rux/build_config.hpp"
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
  std::string text;
  for (const auto& entry : fs::directory_iterator(records.path())) text += read_file(entry.path());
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
    EXPECT_THAT(loaded, HasSubstr("libcurl.so")) << label;
    EXPECT_THAT(loaded, HasSubstr("libarchive.so")) << label;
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
