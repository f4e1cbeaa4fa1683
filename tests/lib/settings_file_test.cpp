#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "lib/settings/settings.hpp"
#include "support/test_env.hpp"
#include "support/user_files.hpp"

namespace rux {
namespace {
namespace fs = std::filesystem;

using test::ScopedCwd;

class SettingsFile : public ::testing::Test {
 protected:
  /// Writes `text` to a file and loads it into `into`; returns the error text
  /// or "" on success.
  std::string load_text(Settings& into, std::string_view text) {
    fs::path file = dir / "settings.toml";
    test::write_file(file, text);
    try {
      into.load(file.native());
      return {};
    } catch (const ConfigError& e) {
      return e.what();
    }
  }

  test::HermeticHome home;
  test::TempDir dir;
};

TEST_F(SettingsFile, EmptyFileResetsDefaultedFieldsAndKeepsTheOthers) {
  Settings s = Settings::defaults();
  s.mirror = "https://changed.example";
  s.non_interactive = false;
  s.tarvik_versions = Settings::List{"v5.4"};
  s.tarvik_path = fs::path("/fw");
  s.version_name = "mine";
  s.tarvik_tools_per_version = Settings::Map{{"v", {"t"}}};
  s.config_file = fs::path("given.toml");
  ASSERT_EQ(load_text(s, ""), "");
  Settings expected = Settings::defaults();
  expected.tarvik_versions = Settings::List{"v5.4"};
  expected.tarvik_path = fs::path("/fw");
  expected.version_name = "mine";
  expected.tarvik_tools_per_version = Settings::Map{{"v", {"t"}}};
  expected.config_file = fs::path("given.toml");
  EXPECT_EQ(s, expected);
}

TEST_F(SettingsFile, FileValuesOverTheRecord) {
  Settings s = Settings::defaults();
  s.mirror = "https://changed.example";
  s.tarvik_features = Settings::List{"keep"};
  ASSERT_EQ(load_text(s, "tarvik_versions = [\"v5.4\"]\n"), "");
  EXPECT_EQ(s.mirror, Settings::defaults().mirror);
  EXPECT_EQ(s.tarvik_versions, Settings::List{"v5.4"});
  EXPECT_EQ(s.tarvik_features, Settings::List{"keep"});

  ASSERT_EQ(load_text(s, R"(target = []
Path = "/ignored"
unknown = 5
[unknown_table]
x = [1, 2]
[tarvik_features_per_version]
"5.4" = ["a", "b"]
v5 = []
)"),
            "");
  EXPECT_EQ(s.target, Settings::List{});
  EXPECT_EQ(s.path, Settings::defaults().path);
  EXPECT_EQ(s.tarvik_features_per_version, (Settings::Map{{"5.4", {"a", "b"}}, {"v5", {}}}));
  EXPECT_FALSE(s.is_default("target"));
}

TEST_F(SettingsFile, PerVersionTablesInAnyTableForm) {
  Settings s = Settings::defaults();
  ASSERT_EQ(load_text(s, "tarvik_tools_per_version = { v1 = [\"x\"] }\ntarvik_features_per_version.v2 = [\"y\"]\n"), "");
  EXPECT_EQ(s.tarvik_tools_per_version, (Settings::Map{{"v1", {"x"}}}));
  EXPECT_EQ(s.tarvik_features_per_version, (Settings::Map{{"v2", {"y"}}}));
}

TEST_F(SettingsFile, TypeErrorTexts) {
  EXPECT_EQ(
      [&] {
        Settings s = Settings::defaults();
        return load_text(s, "target = \"vesk32\"\n");
      }(),
      "TOML parse error at line 1, column 10\n"
      "  |\n"
      "1 | target = \"vesk32\"\n"
      "  |          ^^^^^^^^\n"
      "invalid type: string \"vesk32\", expected a sequence\n");

  struct Case {
    std::string text;
    std::string message;
    std::size_t line;
  } cases[] = {
      {"non_interactive = \"true\"\n", "invalid type: string \"true\", expected a boolean", 1},
      {"mirror = \"m\"\ncleanup = 1\n", "invalid type: integer `1`, expected a boolean", 2},
      {"path = 5\n", "invalid type: integer `5`, expected path string", 1},
      {"mirror = true\n", "invalid type: boolean `true`, expected a string", 1},
      {"target = [\"a\", 3]\n", "invalid type: integer `3`, expected a string", 1},
      {"tarvik_tools_per_version = [\"a\"]\n", "invalid type: sequence, expected a map", 1},
      {"[tarvik_tools_per_version]\nv5 = \"tool\"\n", "invalid type: string \"tool\", expected a sequence", 2},
      {"pypi_mirror = 1.5\n", "invalid type: floating point `1.5`, expected a string", 1},
      {"tarvik_versions = [\"v5\"]\n\nrepo_stub = { a = 1 }\n", "invalid type: map, expected a string", 3},
      {"mirror = \"m\"\npath = \"a\\u0000b\"\n", "invalid value: string \"a\\0b\", expected a path without NUL", 2},
      {"use_local_archive = \"/x/\\u0000.zst\"\n",
       "invalid value: string \"/x/\\0.zst\", expected a path without NUL", 1},
  };
  for (const auto& c : cases) {
    Settings s = Settings::defaults();
    s.mirror = "https://before.example";
    Settings before = s;
    std::string error = load_text(s, c.text);
    EXPECT_EQ(error.rfind("TOML parse error at line " + std::to_string(c.line) + ", column ", 0), 0u) << error;
    EXPECT_NE(error.find("\n" + c.message + "\n"), std::string::npos) << error;
    EXPECT_NE(error.find("^"), std::string::npos) << error;
    EXPECT_EQ(s, before) << c.text;
  }
}

TEST_F(SettingsFile, FirstErrorInTheDocumentIsReported) {
  Settings s = Settings::defaults();
  std::string error = load_text(s, "non_interactive = 1\ncleanup = \"no\"\n");
  EXPECT_NE(error.find("line 1, column 19"), std::string::npos) << error;
}

TEST_F(SettingsFile, SyntaxErrorsAndDuplicateKeys) {
  Settings s = Settings::defaults();
  Settings before = s;
  std::string dup = load_text(s, "mirror = \"a\"\nmirror = \"b\"\n");
  EXPECT_EQ(dup.rfind("TOML parse error at line 2, column ", 0), 0u) << dup;
  EXPECT_NE(dup.find("2 | mirror = \"b\"\n"), std::string::npos) << dup;
  EXPECT_TRUE(dup.ends_with("\nduplicate key\n")) << dup;

  std::string syntax = load_text(s, "target = [\"a\"\n");
  EXPECT_EQ(syntax.rfind("TOML parse error at line ", 0), 0u) << syntax;
  EXPECT_EQ(s, before);
}

// A key of many parts, deep nesting or a huge line is refused before the
// TOML reader sees it (a dotted key of 50,000 parts overflowed its stack);
// what stays within the bounds still reads.
TEST_F(SettingsFile, BoundsOfKeyDepthNestingAndLineLength) {
  Settings s = Settings::defaults();
  const Settings before = s;
  auto dotted = [](std::size_t parts) {
    std::string key = "a";
    for (std::size_t i = 1; i < parts; ++i) key += ".a";
    return key;
  };
  struct Case {
    std::string text;
    std::string error;
  };
  for (const auto& c : {
           Case{dotted(50000) + " = 1\n", "TOML parse error at line 1, column 128\nkey of more than 64 dotted parts\n"},
           Case{"mirror = \"x\"\n[" + dotted(50000) + "]\n",
                "TOML parse error at line 2, column 129\nkey of more than 64 dotted parts\n"},
           Case{"x = {" + dotted(1000) + " = 1}\n",
                "TOML parse error at line 1, column 133\nkey of more than 64 dotted parts\n"},
           Case{"x = " + std::string(50000, '[') + "\n",
                "TOML parse error at line 1, column 69\nmore than 64 nested arrays or tables\n"},
           Case{"mirror = \"" + std::string(70000, 'm') + "\"\n",
                "TOML parse error at line 1, column 1\nline longer than 65536 bytes\n"},
       }) {
    EXPECT_EQ(load_text(s, c.text), c.error) << c.text.substr(0, 40);
    EXPECT_EQ(s, before);
  }
  // Dots in strings, comments and values are no key parts.
  std::string dots(200, '.');
  ASSERT_EQ(load_text(s, "mirror = \"" + dots + "\" # " + dots + "\ntarvik_versions = ['" + dots + "', \"\"\"" + dots +
                             "\"\"\"]\n[tarvik_features_per_version]\n\"" + dots + "\" = []\n"),
            "");
  EXPECT_EQ(s.mirror, dots);
}

TEST_F(SettingsFile, UnreadableFiles) {
  Settings s = Settings::defaults();
  s.repo_stub = "kept";
  Settings before = s;
  auto error_of = [&](const fs::path& p) {
    try {
      s.load(p.native());
      return std::string();
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
  };
  EXPECT_EQ(error_of(dir / "missing.toml"), "No such file or directory (os error 2)");
  EXPECT_EQ(error_of(dir.path()), "Is a directory (os error 21)");
  test::write_file(dir / "latin1.toml", "repo_stub = \"caf\xe9\"\n");
  EXPECT_EQ(error_of(dir / "latin1.toml"), "stream did not contain valid UTF-8");
  EXPECT_EQ(s, before);
}

TEST_F(SettingsFile, OnlyARegularFileWithinTheCapIsRead) {
  Settings s = Settings::defaults();
  s.repo_stub = "kept";
  Settings before = s;
  auto error_of = [&](const fs::path& p) {
    try {
      s.load(p.native());
      return std::string();
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
  };
  // A pipe with no writer would block the reader; an endless device would
  // use all memory.
  ASSERT_EQ(::mkfifo((dir / "pipe.toml").c_str(), 0600), 0);
  EXPECT_EQ(error_of(dir / "pipe.toml"), "Not a regular file");
  EXPECT_EQ(error_of("/dev/zero"), "Not a regular file");
  fs::create_symlink("/dev/zero", dir / "zero.toml");
  EXPECT_EQ(error_of(dir / "zero.toml"), "Not a regular file");
  // Short comment lines, so that only the size can refuse it.
  std::string lines;
  while (lines.size() <= Settings::kMaxFileBytes) lines += "# a comment line of the settings file\n";
  test::write_file(dir / "large.toml", lines);
  EXPECT_EQ(error_of(dir / "large.toml"), "File is larger than 16777216 bytes");
  EXPECT_EQ(s, before);
  lines.resize(Settings::kMaxFileBytes - 1);
  lines += '\n';
  test::write_file(dir / "largest.toml", lines);
  EXPECT_EQ(error_of(dir / "largest.toml"), "") << "a file of exactly the cap is read";
}

TEST_F(SettingsFile, WrittenForm) {
  Settings s;
  s.path = fs::path("/base");
  s.target = Settings::List{"vesk32", "vesk32s3"};
  s.tarvik_versions = Settings::List{};
  s.non_interactive = false;
  s.repo_stub = "o/r \"q\" \\";
  s.tarvik_tools_per_version = Settings::Map{{"v5.4", {"t1"}}, {"master", {}}};
  s.tarvik_features_per_version = Settings::Map{};
  EXPECT_EQ(s.to_toml(),
            "path = \"/base\"\n"
            "target = [\"vesk32\", \"vesk32s3\"]\n"
            "tarvik_versions = []\n"
            "non_interactive = false\n"
            "repo_stub = \"o/r \\\"q\\\" \\\\\"\n"
            "\n"
            "[tarvik_features_per_version]\n"
            "\n"
            "[tarvik_tools_per_version]\n"
            "master = []\n"
            "\"v5.4\" = [\"t1\"]\n");

  Settings only_map;
  only_map.tarvik_tools_per_version = Settings::Map{{"a", {"b"}}};
  EXPECT_EQ(only_map.to_toml(), "[tarvik_tools_per_version]\na = [\"b\"]\n");

  Settings bad;
  bad.tarvik_path = fs::path("/x/\xff");
  try {
    (void)bad.to_toml();
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
  }
}

TEST_F(SettingsFile, DefaultsWrittenInRecordOrder) {
  std::string text = Settings::defaults().to_toml();
  std::vector<std::string> keys;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    keys.push_back(line.substr(0, line.find(" = ")));
    pos = nl + 1;
  }
  std::vector<std::string> expected = {"path", "vesk_tarvik_json_path", "tool_download_folder_name",
                                       "tool_install_folder_name", "target", "tools_json_file",
                                       "config_file_save_path", "non_interactive", "wizard_all_questions", "mirror",
                                       "tarvik_mirror", "pypi_mirror", "recurse_submodules",
                                       "install_all_prerequisites", "skip_prerequisites_check", "cleanup",
                                       "python_env_folder_name", "activation_script_path_override",
                                       "python_version_override", "create_bat_activation_script"};
  EXPECT_EQ(keys, expected);
}

TEST_F(SettingsFile, SaveTargets) {
  ScopedCwd cwd(dir.path());
  Settings s = Settings::defaults();
  s.config_file_save_path.reset();
  s.save();
  EXPECT_TRUE(fs::is_regular_file(dir / "rux_config.toml"));

  fs::create_directory(dir / "folder");
  s.config_file_save_path = fs::path("folder");
  s.save();
  EXPECT_TRUE(fs::is_regular_file(dir / "folder/rux_config.toml"));

  s.config_file_save_path = dir / "new1/new2/my.toml";
  s.save();
  EXPECT_EQ(test::read_file(dir / "new1/new2/my.toml"), s.to_toml());

  s.repo_stub = "second";
  s.save();
  EXPECT_EQ(test::read_file(dir / "new1/new2/my.toml"), s.to_toml());
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "new1/new2")) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, SaveKeepsTheModeOfAnExistingFileAndALink) {
  Settings s = Settings::defaults();
  test::write_file(dir / "real.toml", "repo_stub = \"old\"\n");
  fs::permissions(dir / "real.toml", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(dir / "real.toml", dir / "link.toml");
  s.config_file_save_path = dir / "link.toml";
  s.save();
  EXPECT_TRUE(fs::is_symlink(dir / "link.toml"));
  EXPECT_EQ(test::read_file(dir / "real.toml"), s.to_toml());
  EXPECT_EQ(fs::status(dir / "real.toml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// "./rux_config.toml" a link to a file of the user's: the settings are
// written through it only when that file is a settings file. Anything else
// (a link to another kind of file, to nothing) is left as it is, with an
// error that the check before the run gives too.
TEST_F(SettingsFile, ALinkIsWrittenThroughOnlyToASettingsFile) {
  struct Case {
    std::string name;
    std::optional<std::string> target_text;  ///< none: the link leads nowhere
    std::string reason;                      ///< empty: written through
  };
  const std::vector<Case> cases = {
      {"a text of the user's", std::string("my notes\n"), "TOML parse error at line 1, column 4"},
      {"TOML that is no settings file", std::string("target = 5\n"), "TOML parse error at line 1, column 10"},
      {"nothing", std::nullopt, "No such file or directory (os error 2)"},
      {"a settings file", std::string("repo_stub = \"mine\"\n"), ""},
      {"an empty file", std::string(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir work;
    ScopedCwd cwd(work.path());
    const fs::path target = work / "dotfiles" / "theirs.txt";
    std::optional<test::UserFile> user;
    if (c.target_text) user.emplace(target, *c.target_text, 0640);
    fs::create_symlink("dotfiles/theirs.txt", work / "rux_config.toml");
    Settings s = Settings::defaults();
    s.repo_stub = "saved";
    const std::string expected =
        c.reason.empty() ? ""
                         : "rux_config.toml is a link to dotfiles/theirs.txt, which is not a settings file (" +
                               c.reason + "): it is left as it is";
    std::string checked, saved;
    try {
      s.check_save_target();
    } catch (const ConfigError& e) {
      checked = e.what();
    }
    try {
      s.save();
    } catch (const ConfigError& e) {
      saved = e.what();
    }
    EXPECT_EQ(checked, expected);
    EXPECT_EQ(saved, expected);
    EXPECT_TRUE(fs::is_symlink(work / "rux_config.toml"));
    if (c.reason.empty()) {
      EXPECT_EQ(test::read_file(target), s.to_toml());
      EXPECT_EQ(test::entry_state(target).rfind("file 640 ", 0), 0u) << "its mode kept";
    } else if (user) {
      EXPECT_TRUE(user->unchanged()) << user->now();
    } else {
      EXPECT_EQ(test::entry_state(target), "missing") << "nothing made where the link leads";
    }
  }
}

TEST_F(SettingsFile, FailedSaveLeavesTheOldFileWhole) {
  fs::path file = dir / "keep.toml";
  test::write_file(file, "repo_stub = \"old\"\n");
  Settings s = Settings::defaults();
  s.config_file_save_path = file;
  s.repo_stub = std::string(100000, 'x');
  // Writing more than the file-size limit fails part-way.
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 4096;
  setrlimit(RLIMIT_FSIZE, &small);
  EXPECT_THROW(s.save(), ConfigError);
  setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_EQ(test::read_file(file), "repo_stub = \"old\"\n");
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST_F(SettingsFile, SaveFailsWhenTheParentCannotBeCreated) {
  test::write_file(dir / "file", "x");
  Settings s = Settings::defaults();
  s.config_file_save_path = dir / "file/sub/x.toml";
  try {
    s.save();
    FAIL() << "no error";
  } catch (const ConfigError& e) {
    EXPECT_STREQ(e.what(), "Not a directory (os error 20)");
  }
}

TEST_F(SettingsFile, SaveThenLoadReturnsEveryField) {
  Settings s;
  s.path = fs::path("/base/path");
  s.tarvik_path = fs::path("/fw/tarvik");
  s.vesk_tarvik_json_path = "/reg";
  s.tool_download_folder_name = "dl";
  s.tool_install_folder_name = "tools";
  s.target = Settings::List{"vesk32", "vesk32c6"};
  s.tarvik_versions = Settings::List{"v5.4", "master"};
  s.tools_json_file = "tools/other.json";
  s.config_file = fs::path("cfg.toml");
  s.config_file_save_path = dir / "saved/rux.toml";
  s.non_interactive = false;
  s.wizard_all_questions = true;
  s.mirror = "https://mirror.example/tools";
  s.tarvik_mirror = "https://user:pw@git.example";
  s.pypi_mirror = "https://pypi.example/simple";
  s.recurse_submodules = false;
  s.install_all_prerequisites = true;
  s.tarvik_features = Settings::List{"ci", ""};
  s.tarvik_features_per_version = Settings::Map{{"v5.4", {"docs"}}, {"release/v5.1", {}}};
  s.tarvik_tools = Settings::List{"gdb"};
  s.tarvik_tools_per_version = Settings::Map{{"v5.4", {"a", "b"}}, {"with space", {"c"}}};
  s.repo_stub = "owner/repo";
  s.skip_prerequisites_check = true;
  s.version_name = "ünï \"name\"\ttab";
  s.cleanup = true;
  s.python_env_folder_name = "py";
  s.use_local_archive = fs::path("/archives/offline.zst");
  s.activation_script_path_override = "/scripts";
  s.python_version_override = "python312";
  s.create_bat_activation_script = true;
  s.save();

  Settings loaded = Settings::defaults();
  loaded.load((dir / "saved/rux.toml").native());
  EXPECT_EQ(loaded, s);
  EXPECT_EQ(loaded.config_file_save_path, dir / "saved/rux.toml");
}

TEST_F(SettingsFile, UnsetFieldsComeBackAsDefaultsOrUnset) {
  Settings s;
  s.config_file_save_path = dir / "partial.toml";
  s.mirror = "https://m.example";
  s.save();
  Settings loaded = Settings::defaults();
  loaded.tarvik_versions = Settings::List{"x"};
  loaded.load((dir / "partial.toml").native());
  Settings expected = Settings::defaults();
  expected.config_file_save_path = dir / "partial.toml";
  expected.mirror = "https://m.example";
  expected.tarvik_versions = Settings::List{"x"};
  EXPECT_EQ(loaded, expected);
}

}  // namespace
}  // namespace rux
