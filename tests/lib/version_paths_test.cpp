/*
 * Checks how get_version_paths turns a Settings value and a requested version into folders, an
 * activation script and a version name. Tests that touch paths first create a HermeticHome,
 * because the expected paths lie under its home folder. They start from the default settings or an
 * empty Settings, change a few fields and compare the resulting VersionPaths or the error. The
 * checkout test also needs real files and a real git repository, which the two helpers below
 * provide.
 */
#include <gtest/gtest.h>

#include "lib/framework/version_paths.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;

// An empty tool list is enough for a folder to count as a checkout, as long as the JSON can be
// read.
void make_tools_checkout(const fs::path& dir) {
  test::write_file(dir / "tools/tools.json", R"({"tools": [], "version": 2})");
}

// A failed command is only recorded with EXPECT, since ASSERT cannot be used in a function that
// returns a value. Trailing line feeds are cut so that a printed commit id can be compared as it
// is.
std::string git(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"git", "-C", dir.string()});
  auto result = test::run_process(args);
  EXPECT_EQ(result.status, 0) << result.err;
  while (!result.out.empty() && result.out.back() == '\n') result.out.pop_back();
  return result.out;
}

TEST(VersionPaths, DefaultSettingsNewCheckout) {
  test::HermeticHome home;
  const fs::path h = home.home();
  VersionPaths p = get_version_paths(Settings::defaults(), "5.4");
  EXPECT_EQ(p.version_folder, h / ".ombrix/5.4");
  EXPECT_EQ(p.tarvik_folder, h / ".ombrix/5.4/vesk-tarvik");
  EXPECT_EQ(p.tool_download_folder, h / ".ombrix/dist");
  EXPECT_EQ(p.tool_install_folder, h / ".ombrix/tools");
  EXPECT_EQ(p.python_venv_folder, h / ".ombrix/tools/python/5.4/venv");
  EXPECT_EQ(p.python_executable, h / ".ombrix/tools/python/5.4/venv/bin/python");
  EXPECT_EQ(p.activation_script, h / ".ombrix/tools/activate_tarvik_5.4.sh");
  EXPECT_EQ(p.activation_script_folder, (h / ".ombrix/tools").string());
  EXPECT_EQ(p.actual_version, "5.4");
  EXPECT_FALSE(p.using_existing_tarvik);
}

// Each step fills in just the setting named by the previous error, which pins the order of the
// checks: base path, install folder, download folder.
TEST(VersionPaths, MissingSettingsInOrder) {
  test::HermeticHome home;
  auto message = [](const Settings& s) {
    try {
      get_version_paths(s, "5.4");
    } catch (const Error& e) {
      return std::string(e.what());
    }
    // Returned when nothing is thrown, so a missing error shows up as a text mismatch.
    return std::string("no error");
  };
  Settings s;
  EXPECT_EQ(message(s), "Base path not set");
  s.path = home.home();
  EXPECT_EQ(message(s), "Tool install folder name not set");
  s.tool_install_folder_name = "tools";
  EXPECT_EQ(message(s), "Tool download folder name not set");
}

TEST(VersionPaths, RelativeFolderNamesAndMissingOptionals) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  // A bare name lands below the version folder (.ombrix/5.4/tools), whereas the default install
  // folder lies beside it (.ombrix/tools).
  s.tool_install_folder_name = "tools";
  // Without this name the venv path loses its "python" part, leaving tools/5.4/venv.
  s.python_env_folder_name.reset();
  s.activation_script_path_override.reset();
  VersionPaths p = get_version_paths(s, "5.4");
  EXPECT_EQ(p.tool_install_folder, home / ".ombrix/5.4/tools");
  EXPECT_EQ(p.python_venv_folder, home / ".ombrix/5.4/tools/5.4/venv");
  EXPECT_EQ(p.activation_script, fs::path("activate_tarvik_5.4.sh"));
  EXPECT_EQ(p.activation_script_folder, std::nullopt);
}

TEST(VersionPaths, VersionNameNamesEveryVersion) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  // A set version name replaces the requested version, so 5.4 and 5.3 share one folder and one
  // activation script.
  s.version_name = "mine";
  VersionPaths a = get_version_paths(s, "5.4");
  VersionPaths b = get_version_paths(s, "5.3");
  EXPECT_EQ(a.version_folder, b.version_folder);
  EXPECT_EQ(a.actual_version, "mine");
  EXPECT_EQ(a.activation_script, b.activation_script);
}

TEST(VersionPaths, ReusedCheckoutIsNamedByItsCommit) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  s.path = home / "fw";
  // The base path itself is the checkout here, so no version folder is added below it.
  make_tools_checkout(home / "fw");
  {
    // There is no repository yet, so the commit lookup fails: one warning is logged and the
    // requested "5.4" stays the name.
    test::LogCapture logs;
    VersionPaths p = get_version_paths(s, "5.4");
    EXPECT_TRUE(p.using_existing_tarvik);
    EXPECT_EQ(p.tarvik_folder, home / "fw");
    EXPECT_EQ(p.version_folder, home / "fw");
    EXPECT_EQ(p.actual_version, "5.4");
    auto warnings = logs.messages(log::Level::Warn);
    // ASSERT, because the next line reads the first element.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("Failed to get commit hash: ", 0), 0u) << warnings[0];
  }
  git(home / "fw", {"init", "-q"});
  git(home / "fw", {"add", "."});
  git(home / "fw", {"commit", "-q", "-m", "c"});
  std::string id = git(home / "fw", {"rev-parse", "HEAD"});
  VersionPaths p = get_version_paths(s, "5.4");
  // The first seven characters of the commit id become the name, and the venv folder follows it.
  EXPECT_EQ(p.actual_version, id.substr(0, 7));
  EXPECT_EQ(p.python_venv_folder, home / (".ombrix/tools/python/" + id.substr(0, 7) + "/venv"));
  // A set version name wins over the commit id.
  s.version_name = "named";
  EXPECT_EQ(get_version_paths(s, "5.4").actual_version, "named");

  // A tool list that does not read is no checkout.
  test::write_file(home / "fw/tools/tools.json", "{ not json");
  EXPECT_FALSE(get_version_paths(s, "5.4").using_existing_tarvik);
}

// A version name is one plain folder name: no "/" (no folders of its own
// below the base folder), no control characters.
TEST(VersionPaths, VersionNamesThatAreNoPlainFolderNameAreRefused) {
  test::HermeticHome home;
  Settings s = Settings::defaults();
  // The explicit length 3 keeps the NUL byte, which would otherwise end the string after "a". The
  // bytes c2 9b are a control character encoded in UTF-8, and ff never occurs in valid UTF-8.
  for (const std::string& bad : std::vector<std::string>{
           "", "/etc", ".", "..", "../x", "a/../../b", "./x", "a/.", std::string("a\0b", 3), "a\nb", "a\rb",
           "release/v5.1", "v5.4/", "a/b/c", "v\x1b[2J", "v\t5", "v\x7f", "v\xc2\x9b", "v\xff"}) {
    EXPECT_THROW(get_version_paths(s, bad), ConfigError) << bad;
    // The name is refused by either route, as the argument or as the setting; the copy keeps the
    // shared settings unnamed.
    Settings named = s;
    named.version_name = bad;
    EXPECT_THROW(get_version_paths(named, "5.4"), ConfigError) << bad;
  }
  // The loop above already requires "../x" to throw, so only the text is compared here.
  try {
    get_version_paths(s, "../x");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Invalid version name: \"../x\"");
  }
  // Dots are refused only as the whole name "." or "..", so "..x" and "x.." pass, as do non-ASCII
  // letters.
  for (std::string good : {"v5.4", "5.4", "master", "release-v5.1", "v5.3-h\u00e9", "..x", "x..",
                           "0123456789abcdef0123456789abcdef01234567"}) {
    EXPECT_NO_THROW(get_version_paths(s, good)) << good;
  }
}

}  // namespace
}  // namespace rux
