/*
 * Tests the path from a tools.json file to the list of downloads: parsing, platform overrides,
 * filtering by target, choice of version and download, and rewriting of links to a mirror. Parser
 * cases start from one valid tool built by tool_json() and change a single thing, so the expected
 * message has one cause. Later steps are tested on Tool values built directly, and the last test
 * runs filter, choice and rewrite together. Endpoints and language are process-wide settings, so
 * they are changed through a fixture or a scoped object.
 */
#include "lib/framework/tarvik_tools.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "lib/network/endpoints.hpp"
#include "support/scoped_locale.hpp"
#include "support/test_env.hpp"

namespace rux::tarvik_tools {
namespace {

using nlohmann::ordered_json;

ordered_json download_json(const std::string& url = "https://github.com/ombrix/tools/releases/download/v1/t.tar.gz") {
  return {{"sha256", "ab12"}, {"size", 1024}, {"url", url}};
}

// A tool with all required keys and no optional ones, with one version that can be downloaded for
// linux-amd64 only. The ordered type keeps keys in the order given here, so the text made from it
// is predictable.
ordered_json tool_json(const std::string& name = "cmake") {
  return {{"description", "CMake build system"},
          {"export_paths", {{"bin"}}},
          {"export_vars", ordered_json::object()},
          {"info_url", "https://cmake.org"},
          {"install", "always"},
          {"name", name},
          {"version_cmd", {"cmake", "--version"}},
          {"version_regex", "cmake version ([0-9.]+)"},
          {"versions",
           {{{"name", "3.30.2"}, {"status", "recommended"}, {"linux-amd64", download_json()}}}}};
}

// Callers pass a braced list such as {t}, which becomes a JSON array holding that one tool.
ordered_json file_json(ordered_json tools) { return {{"tools", std::move(tools)}, {"version", 2}}; }

TEST(ToolsFileParse, SmallestFileAndKeyOrder) {
  // The unknown "$schema" key is ignored, and "version" may stand before "tools".
  ToolsFile f = parse_tools_file_text(R"({"version": 1, "$schema": "x", "tools": []})");
  EXPECT_TRUE(f.tools.empty());
  EXPECT_EQ(f.version, 1);
}

TEST(ToolsFileParse, FullToolWithOptionalsAbsentOrNull) {
  ordered_json t = tool_json();
  // For an optional field null means the same as leaving it out; a required field set to null is
  // an error, as the table below shows.
  t["supported_targets"] = nullptr;
  t["license"] = nullptr;
  t["unknown"] = {{"deep", {1, 2}}};
  t["export_vars"] = {{"A", "1"}, {"B", "2"}};
  // Inside a version, each key other than name and status is a platform with its download, so
  // "any" makes a second entry beside linux-amd64.
  t["versions"][0]["any"] = download_json("https://example.org/any.zip");
  // Within a download unknown keys are ignored, unlike in a version.
  t["versions"][0]["linux-amd64"]["checksum2"] = "zz";
  ToolsFile f = parse_tools_file_text(file_json({t}).dump());
  ASSERT_EQ(f.tools.size(), 1u);
  const Tool& tool = f.tools[0];
  EXPECT_EQ(tool.name, "cmake");
  EXPECT_FALSE(tool.supported_targets);
  EXPECT_FALSE(tool.license);
  EXPECT_FALSE(tool.platform_overrides);
  EXPECT_FALSE(tool.strip_container_dirs);
  EXPECT_FALSE(tool.version_regex_replace);
  EXPECT_EQ(tool.export_vars.at("B"), "2");
  EXPECT_EQ(tool.export_paths, (std::vector<std::vector<std::string>>{{"bin"}}));
  ASSERT_EQ(tool.versions.size(), 1u);
  const Version& v = tool.versions[0];
  EXPECT_EQ(v.name, "3.30.2");
  EXPECT_EQ(v.status, "recommended");
  ASSERT_EQ(v.downloads.size(), 2u);
  EXPECT_EQ(v.downloads.at("any").url, "https://example.org/any.zip");
  EXPECT_EQ(v.downloads.at("linux-amd64").size, 1024u);
  EXPECT_FALSE(v.downloads.at("linux-amd64").rename_dist);
}

TEST(ToolsFileParse, ValuesThatReadUnchanged) {
  ordered_json t = tool_json();
  // The install mode is not checked against a list of known words.
  t["install"] = "sometimes";
  // The largest value that fits, as the field is an 8-bit number.
  t["strip_container_dirs"] = 255;
  // An empty list stays distinct from an absent one; the target filter treats the two differently.
  t["supported_targets"] = ordered_json::array();
  // Above 4294967295, so the size would be cut off in a 32-bit field.
  t["versions"][0]["linux-amd64"]["size"] = 5000000000ULL;
  // A version without downloads is valid and reads with an empty map.
  t["versions"].push_back({{"name", "1"}, {"status", "old"}});
  ToolsFile f = parse_tools_file_text(file_json({t}).dump());
  EXPECT_EQ(f.tools[0].install, "sometimes");
  EXPECT_EQ(f.tools[0].strip_container_dirs, 255);
  ASSERT_TRUE(f.tools[0].supported_targets);
  EXPECT_TRUE(f.tools[0].supported_targets->empty());
  EXPECT_EQ(f.tools[0].versions[0].downloads.at("linux-amd64").size, 5000000000ULL);
  EXPECT_TRUE(f.tools[0].versions[1].downloads.empty());
}

struct ParseCase {
  const char* label;
  // A function, so the JSON is put together when the test body calls it.
  std::function<std::string()> text;
  std::string message;  // message without the place
};

class ToolsFileErrors : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ToolsFileErrors, Message) {
  try {
    parse_tools_file_text(GetParam().text());
    FAIL() << GetParam().label;
  } catch (const json::JsonError& e) {
    // message() leaves out the place, which keeps the table free of columns; what() must still
    // contain it.
    EXPECT_EQ(e.message(), GetParam().message) << GetParam().label;
    EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos);
  }
}

// Applies one edit to the valid tool and returns the whole file as compact text.
std::string with_tool(const std::function<void(ordered_json&)>& edit) {
  ordered_json t = tool_json();
  edit(t);
  return file_json({t}).dump();
}

// With several fields missing, the first in the struct's order is named: description before name.
// A stray key in a version is taken for a platform, so the "comment" case fails because its value
// is no download. Numbers with a fraction, even 2.0, are refused for integer fields.
INSTANTIATE_TEST_SUITE_P(
    Table, ToolsFileErrors,
    ::testing::Values(
        ParseCase{"missing info_url", [] { return with_tool([](auto& tool) { tool.erase("info_url"); }); },
                  "missing field `info_url`"},
        ParseCase{"missing description and name",
                  [] { return with_tool([](auto& tool) { tool.erase("name"); tool.erase("description"); }); },
                  "missing field `description`"},
        ParseCase{"name twice",
                  [] {
                    // A JSON object cannot hold a key twice, so the text is edited instead. The 14
                    // characters replaced are exactly `"name":"cmake"`, which relies on the
                    // compact form without spaces.
                    std::string s = with_tool([](auto&) {});
                    return s.replace(s.find("\"name\":\"cmake\""), 14, "\"name\":\"a\",\"name\":\"b\"");
                  },
                  "duplicate field `name`"},
        ParseCase{"strip 256", [] { return with_tool([](auto& tool) { tool["strip_container_dirs"] = 256; }); },
                  "invalid value: integer `256`, expected u8"},
        ParseCase{"strip -1", [] { return with_tool([](auto& tool) { tool["strip_container_dirs"] = -1; }); },
                  "invalid value: integer `-1`, expected u8"},
        ParseCase{"strip 2.0", [] { return with_tool([](auto& tool) { tool["strip_container_dirs"] = 2.0; }); },
                  "invalid type: floating point `2.0`, expected u8"},
        ParseCase{"size as string",
                  [] { return with_tool([](auto& tool) { tool["versions"][0]["linux-amd64"]["size"] = "1024"; }); },
                  "invalid type: string \"1024\", expected u64"},
        ParseCase{"size as float",
                  [] { return with_tool([](auto& tool) { tool["versions"][0]["linux-amd64"]["size"] = 1024.0; }); },
                  "invalid type: floating point `1024.0`, expected u64"},
        ParseCase{"comment key in version",
                  [] { return with_tool([](auto& tool) { tool["versions"][0]["comment"] = "x"; }); },
                  "invalid type: string \"x\", expected struct Download"},
        ParseCase{"version without status",
                  [] { return with_tool([](auto& tool) { tool["versions"][0].erase("status"); }); },
                  "missing field `status`"},
        ParseCase{"download without url",
                  [] { return with_tool([](auto& tool) { tool["versions"][0]["linux-amd64"].erase("url"); }); },
                  "missing field `url`"},
        ParseCase{"required null", [] { return with_tool([](auto& tool) { tool["install"] = nullptr; }); },
                  "invalid type: null, expected a string"},
        ParseCase{"export_vars value not a string",
                  [] { return with_tool([](auto& tool) { tool["export_vars"] = {{"A", 1}}; }); },
                  "invalid type: integer `1`, expected a string"},
        ParseCase{"tool not an object", [] { return std::string(R"({"tools":[[]],"version":1})"); },
                  "invalid type: sequence, expected struct Tool"},
        ParseCase{"override without platforms",
                  [] { return with_tool([](auto& tool) { tool["platform_overrides"] = {{{"install", "never"}}}; }); },
                  "missing field `platforms`"},
        ParseCase{"version 256", [] { return std::string(R"({"tools":[],"version":256})"); },
                  "invalid value: integer `256`, expected u8"},
        ParseCase{"trailing comma", [] { return std::string(R"({"tools":[],"version":1,})"); }, "trailing comma"},
        ParseCase{"comment", [] { return std::string("{\"tools\":[], // c\n\"version\":1}"); },
                  "key must be a string"},
        ParseCase{"second value", [] { return std::string(R"({"tools":[],"version":1} {})"); },
                  "trailing characters"}));

TEST(ToolsFileParse, DuplicatePlatformKeyKeepsTheLater) {
  // Platform keys fill a map, so the second "any" replaces the first, whereas a repeated named
  // field such as "name" is an error.
  std::string text = R"({"tools":[{"description":"d","export_paths":[],"export_vars":{},"info_url":"i",
    "install":"always","name":"n","version_cmd":[],"version_regex":"r","versions":[{"name":"1","status":"s",
    "any":{"sha256":"a","size":1,"url":"first"},"any":{"sha256":"b","size":2,"url":"second"}}]}],"version":1})";
  ToolsFile f = parse_tools_file_text(text);
  EXPECT_EQ(f.tools[0].versions[0].downloads.at("any").url, "second");
}

TEST(ToolsFileParse, DownloadErrorsAreReportedAtTheDownload) {
  std::string text = "{\"tools\":[{\"description\":\"d\",\"export_paths\":[],\"export_vars\":{},\"info_url\":\"i\",\n"
                     "\"install\":\"always\",\"name\":\"n\",\"version_cmd\":[],\"version_regex\":\"r\",\"versions\":[\n"
                     "{\"name\":\"1\",\"status\":\"s\",\n"
                     "\"any\":{\"sha256\":\"a\",\"size\":-4,\"url\":\"u\"}}]}],\"version\":1}";
  try {
    parse_tools_file_text(text);
    FAIL();
  } catch (const json::JsonError& e) {
    // The fourth line starts at "any", and column 29 is the last character of -4: the place is
    // that of the bad value itself, not the end of the version that holds it.
    EXPECT_EQ(std::string(e.what()), "invalid value: integer `-4`, expected u64 at line 4 column 29");
  }
}

TEST(ReadToolsFile, ReadsAndAppliesOverridesForThisHost) {
  rux::test::TempDir dir;
  ordered_json t = tool_json();
  // The first override lists no platform and matches nothing. The second names this host among
  // others and gives "on_request"; the third would match too, but only the first match counts.
  t["platform_overrides"] = {{{"platforms", ordered_json::array()}, {"install", "never"}},
                             {{"platforms", {"win64", get_platform_identification()}}, {"install", "on_request"}},
                             {{"platforms", {get_platform_identification()}}, {"install", "never"}}};
  ordered_json other = tool_json("ninja");
  // Meant for another platform, so ninja keeps the export path "bin".
  other["platform_overrides"] = {{{"platforms", {"win64"}}, {"export_paths", {{"x"}}}}};
  rux::test::write_file(dir / "tools.json", file_json({t, other}).dump(2));
  ToolsFile f = read_and_parse_tools_file((dir / "tools.json").string());
  ASSERT_EQ(f.tools.size(), 2u);
  EXPECT_EQ(f.tools[0].install, "on_request");
  // Overrides are removed after this step whether or not one matched, so later code sees only
  // final values.
  EXPECT_FALSE(f.tools[0].platform_overrides);
  EXPECT_FALSE(f.tools[1].platform_overrides);
  EXPECT_EQ(f.tools[1].export_paths, (std::vector<std::vector<std::string>>{{"bin"}}));
}

TEST(ReadToolsFile, FileErrors) {
  rux::test::TempDir dir;
  try {
    read_and_parse_tools_file((dir / "missing.json").string());
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "No such file or directory (os error 2)");
  }
  try {
    read_and_parse_tools_file(dir.path().string());
    FAIL();
  } catch (const IoError& e) {
    EXPECT_EQ(std::string(e.what()), "Is a directory (os error 21)");
  }
  // The byte E9 is an incomplete UTF-8 sequence before the closing quote. It sits in an unknown
  // key, so skipping that key must not hide the bad encoding.
  rux::test::write_file(dir / "latin1.json", "{\"tools\":[],\"version\":1,\"x\":\"caf\xE9\"}");
  try {
    read_and_parse_tools_file((dir / "latin1.json").string());
    // Handlers are tried in order, so the JSON error is singled out before the general one can
    // take it.
    FAIL();
  } catch (const json::JsonError&) {
    FAIL() << "the text must be rejected before it is read as JSON";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "stream did not contain valid UTF-8");
  }
  // Only a regular file within the cap is read: a pipe would block, a device
  // or a huge file would use all memory.
  auto message = [](const std::string& path) {
    try {
      read_and_parse_tools_file(path);
    } catch (const Error& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  ASSERT_EQ(::mkfifo((dir / "pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(message((dir / "pipe.json").string()), "Not a regular file");
  EXPECT_EQ(message("/dev/zero"), "Not a regular file");
  rux::test::write_file(dir / "sparse.json", "");
  // One byte over the cap of 67108864, which is 64 MiB; growing the file writes no data.
  std::filesystem::resize_file(dir / "sparse.json", kMaxToolsFileBytes + 1);
  EXPECT_EQ(message((dir / "sparse.json").string()), "File is larger than 67108864 bytes");
}

// --- platform ---------------------------------------------------------------------

struct HostCase {
  std::optional<std::string> os;
  std::string arch;
  std::string host;
  std::optional<std::string> platform;
};

TEST(Platform, HostKeyAndPlatformTable) {
  // An unset or unlisted system name such as Ubuntu counts as Linux, and an unlisted processor
  // such as riscv64 as x86_64. FreeBSD borrows the Linux keys on x86 only. On Darwin "i386"
  // becomes x86_64, while "x86" stays x86 and has no platform key.
  const std::vector<HostCase> cases = {
      {"Linux", "x86_64", "linux-x86_64", "linux-amd64"},
      {"Ubuntu", "aarch64", "linux-aarch64", "linux-arm64"},
      {"Linux", "armv7l", "linux-arm", "linux-armel"},
      {"Linux", "riscv64", "linux-x86_64", "linux-amd64"},
      {"Linux", "ppc64le", "linux-x86_64", "linux-amd64"},
      {"Linux", "i686", "linux-x86", "linux-i686"},
      {std::nullopt, "amd64", "linux-x86_64", "linux-amd64"},
      {"Darwin", "arm64", "macos-aarch64", "macos-arm64"},
      {"Mac OS X", "x86_64", "macos-x86_64", "macos"},
      {"Darwin", "i386", "macos-x86_64", "macos"},
      {"macOS", "x86", "macos-x86", std::nullopt},
      {"Windows 11", "x86", "windows-x86", "win32"},
      {"Windows", "arm64", "windows-aarch64", "win64"},
      {"Windows", "arm", "windows-arm", std::nullopt},
      {"FreeBSD", "amd64", "freebsd-x86_64", "linux-amd64"},
      {"FreeBSD", "i686", "freebsd-x86", "linux-i686"},
      {"FreeBSD", "aarch64", "freebsd-aarch64", std::nullopt},
      {"FreeBSD", "armv6", "freebsd-arm", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<std::string_view> os;
    // The view points into the table's string, which lives longer than this loop body.
    if (c.os) os = *c.os;
    std::string host = get_host_key(os, c.arch);
    EXPECT_EQ(host, c.host) << c.os.value_or("(none)") << " " << c.arch;
    EXPECT_EQ(platform_key_for_host(host), c.platform) << host;
  }
}

// Holds only on a host that maps to linux-amd64; an arm64 Linux machine would give linux-arm64.
TEST(Platform, ThisHost) { EXPECT_EQ(get_platform_identification(), "linux-amd64"); }

// --- overrides --------------------------------------------------------------------

TEST(Overrides, FirstMatchingOverrideOnlyAndLogged) {
  // Has to exist before the call, or the lines logged there would be missed.
  rux::test::LogCapture capture;
  ToolsFile f;
  Tool a;
  a.name = "a";
  a.install = "always";
  a.export_paths = {{"bin"}};
  // The braces are filled in the order install, platforms, export paths. Both entries match, so
  // "never" would show up if the second were applied as well.
  a.platform_overrides = std::vector<PlatformOverride>{
      {std::string("on_request"), {"linux-amd64"}, std::vector<std::vector<std::string>>{{"x", "bin"}}},
      {std::string("never"), {"linux-amd64"}, std::nullopt}};
  Tool b;
  b.name = "b";
  b.install = "always";
  // Matches but sets nothing: the tool stays the same, yet the match is still logged.
  b.platform_overrides = std::vector<PlatformOverride>{{std::nullopt, {"linux-amd64"}, std::nullopt}};
  Tool c;
  c.name = "c";
  c.install = "always";
  // Platform names are compared with case, so this one does not match and the install mode stays
  // "always".
  c.platform_overrides = std::vector<PlatformOverride>{{std::string("never"), {"LINUX-AMD64", "win64"}, std::nullopt}};
  f.tools = {a, b, c};
  ToolsFile out = apply_platform_overrides(f, "linux-amd64");
  EXPECT_EQ(out.tools[0].install, "on_request");
  EXPECT_EQ(out.tools[0].export_paths, (std::vector<std::vector<std::string>>{{"x", "bin"}}));
  EXPECT_EQ(out.tools[1].install, "always");
  EXPECT_EQ(out.tools[2].install, "always");
  for (const auto& t : out.tools) EXPECT_FALSE(t.platform_overrides);
  EXPECT_TRUE(capture.contains("Applying platform override for tool 'a' on platform 'linux-amd64'", log::Level::Debug));
  EXPECT_TRUE(capture.contains("  - Overriding install: 'always' -> 'on_request'", log::Level::Debug));
  EXPECT_TRUE(capture.contains("  - Overriding export_paths (1 paths)", log::Level::Debug));
  EXPECT_TRUE(capture.contains("Applying platform override for tool 'b' on platform 'linux-amd64'", log::Level::Debug));
  EXPECT_TRUE(capture.contains(
      "No matching platform override for tool 'c' on platform 'linux-amd64' (has 1 override(s) defined)",
      log::Level::Debug));
}

// --- target filter ------------------------------------------------------------------

Tool targeted(const std::string& name, std::optional<std::vector<std::string>> targets) {
  Tool t;
  t.name = name;
  t.supported_targets = std::move(targets);
  return t;
}

std::vector<std::string> names(const std::vector<Tool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

TEST(TargetFilter, Table) {
  using V = std::vector<std::string>;
  const std::vector<Tool> tools = {targeted("none", std::nullopt), targeted("empty", V{}),
                                   targeted("all", V{"all"}), targeted("vesk32", V{"vesk32", "vesk32s3"}),
                                   targeted("other", V{"veskc3"})};
  struct Case {
    V targets;
    V kept;
  };
  // A tool without a list, or with "all" in it, is kept for each request, even an empty one. A
  // tool with an empty list is kept only when "all" is requested. Otherwise one shared target is
  // enough, and "ALL" is just an unknown name.
  const std::vector<Case> cases = {
      {{"all"}, {"none", "empty", "all", "vesk32", "other"}},
      {{"vesk32"}, {"none", "all", "vesk32"}},
      {{}, {"none", "all"}},
      {{"veskc3", "vesk32s3"}, {"none", "all", "vesk32", "other"}},
      {{"ALL"}, {"none", "all"}},
      {{"vesk32", "all"}, {"none", "empty", "all", "vesk32", "other"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(filter_tools_by_targets(tools, c.targets)), c.kept) << ::testing::PrintToString(c.targets);
  }
}

// --- version and download choice -------------------------------------------------------

Version version(const std::string& name, const std::string& status, std::vector<std::string> platforms) {
  Version v;
  v.name = name;
  v.status = status;
  for (const auto& p : platforms) v.downloads[p] = Download{"sha", 1, "https://h/" + name + "/" + p, std::nullopt};
  return v;
}

TEST(DownloadChoice, VersionTable) {
  struct Case {
    std::vector<Version> versions;
    std::optional<std::string> chosen;
  };
  // The first recommended version wins, otherwise the first one listed, even a deprecated one;
  // "Recommended" with a capital does not count. The version is chosen before the platform is
  // looked at: in the fifth case version 1 has only win64, and version 2 is not tried although it
  // would fit.
  const std::vector<Case> cases = {
      {{version("1", "supported", {"linux-amd64"}), version("2", "recommended", {"linux-amd64"})}, "2"},
      {{version("1", "supported", {"linux-amd64"}), version("2", "deprecated", {"linux-amd64"})}, "1"},
      {{version("1", "deprecated", {"linux-amd64"})}, "1"},
      {{version("1", "supported", {"linux-amd64"}), version("2", "Recommended", {"linux-amd64"})}, "1"},
      {{version("1", "recommended", {"win64"}), version("2", "supported", {"linux-amd64"})}, std::nullopt},
      {{version("1", "recommended", {"any"})}, "1"},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Tool t;
    t.name = "tool";
    t.versions = cases[i].versions;
    DownloadList list = get_download_link_by_platform({t}, "linux-amd64");
    // No download means no entry at all, not an entry with an empty link.
    if (!cases[i].chosen) {
      EXPECT_TRUE(list.empty()) << i;
      continue;
    }
    ASSERT_EQ(list.count("tool"), 1u) << i;
    EXPECT_EQ(list.at("tool").first, *cases[i].chosen) << i;
  }
}

TEST(DownloadChoice, PlatformBeforeAnyAndWarnings) {
  rux::test::LogCapture capture;
  Tool both;
  both.name = "both";
  // Offers both keys, to show that the exact platform goes before "any".
  both.versions = {version("1", "recommended", {"any", "linux-amd64"})};
  Tool none;
  none.name = "none";
  none.versions = {version("1", "recommended", {"win64"})};
  Tool empty;
  empty.name = "empty";
  Tool twin1;
  twin1.name = "twin";
  twin1.versions = {version("1", "s", {"any"})};
  Tool twin2 = twin1;
  // Two tools share one name here; the list is keyed by name, so the later tool replaces the
  // earlier.
  twin2.versions = {version("2", "s", {"any"})};
  DownloadList list = get_download_link_by_platform({both, none, empty, twin1, twin2}, "linux-amd64");
  // Only "both" and "twin" are in the list. The other two cause a warning each and do not stop the
  // rest.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list.at("both").second.url, "https://h/1/linux-amd64");
  EXPECT_EQ(list.at("twin").first, "2");
  EXPECT_TRUE(capture.contains("Tool none does not have a download link for platform linux-amd64", log::Level::Warn));
  EXPECT_TRUE(capture.contains("Tool empty has no versions", log::Level::Warn));
}

// The choice's lines are rux's own, told in the language chosen.
TEST(DownloadChoice, ItsLinesAreInTheLanguageChosen) {
  // Set before the call, since the lines are worded when they are logged.
  rux::test::ScopedLocale chinese("cn");
  rux::test::LogCapture capture;
  Tool none;
  none.name = "none";
  none.versions = {version("1", "recommended", {"win64"})};
  Tool empty;
  empty.name = "empty";
  Tool twin;
  twin.name = "ninja";
  // Two versions are needed to bring out the line about several versions; a tool with one does not
  // need it.
  twin.versions = {version("1", "s", {"any"}), version("2", "recommended", {"any"})};
  get_download_link_by_platform({none, empty, twin}, "linux-amd64");
  // Only the sentence is translated; the tool name and platform key stay as they are.
  EXPECT_TRUE(capture.contains("工具 none 没有平台 linux-amd64 的下载链接", log::Level::Warn));
  EXPECT_TRUE(capture.contains("工具 empty 没有任何版本", log::Level::Warn));
  EXPECT_TRUE(capture.contains("工具 ninja 有多个版本，使用推荐的版本或第一个版本", log::Level::Info));
}

// --- mirror rewrite -------------------------------------------------------------------

class MirrorRewrite : public ::testing::Test {
 protected:
  // Fixes the code host to be replaced, so the expected links do not depend on the default. The
  // saved endpoints go back in TearDown(), as later tests share them.
  void SetUp() override {
    saved_ = endpoints();
    Endpoints e = saved_;
    e.code_host_url = "https://github.com";
    set_endpoints_for_testing(e);
  }
  void TearDown() override { set_endpoints_for_testing(saved_); }
  Endpoints saved_;
};

TEST_F(MirrorRewrite, ReplacesTheCodeHostPrefixOnly) {
  DownloadList list;
  list["a"] = {"1", Download{"s", 1, "https://github.com/o/r/releases/download/v1/a.zip", std::string("dist")}};
  list["b"] = {"2", Download{"s", 2, "https://download-server.example/dl/b.zip", std::nullopt}};
  // Holds the code host twice, and both places are replaced, the one in the query as well.
  list["c"] = {"3", Download{"s", 3, "https://github.com/x?mirror=https://github.com", std::nullopt}};
  EXPECT_EQ(change_links_donwanload_mirror(list, std::nullopt), list);
  // Naming the code host itself as the mirror changes nothing, just like naming none.
  EXPECT_EQ(change_links_donwanload_mirror(list, std::string("https://github.com")), list);
  DownloadList out = change_links_donwanload_mirror(list, std::string("https://mirror.example/gh/"));
  // The mirror text takes the host's place as it is, so its closing slash and the one that starts
  // the path both remain.
  EXPECT_EQ(out.at("a").second.url, "https://mirror.example/gh//o/r/releases/download/v1/a.zip");
  EXPECT_EQ(out.at("a").second.rename_dist, "dist");
  EXPECT_EQ(out.at("a").first, "1");
  EXPECT_EQ(out.at("b").second.url, "https://download-server.example/dl/b.zip");
  EXPECT_EQ(out.at("c").second.url, "https://mirror.example/gh//x?mirror=https://mirror.example/gh/");
}

TEST_F(MirrorRewrite, ListOfToolsToDownload) {
  ordered_json t1 = tool_json("cmake");
  t1["supported_targets"] = {"vesk32"};
  ordered_json t2 = tool_json("qemu");
  t2["supported_targets"] = {"veskc3"};
  ToolsFile f = parse_tools_file_text(file_json({t1, t2}).dump());
  // Runs filter, choice and rewrite in one call: qemu supports only veskc3 and drops out, then
  // cmake's recommended version is taken and its link moved to the mirror. The tools offer
  // linux-amd64 only, so this relies on the host being that platform.
  DownloadList list = get_list_of_tools_to_download(f, {"vesk32"}, std::string("http://127.0.0.1:9"));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list.at("cmake").first, "3.30.2");
  EXPECT_EQ(list.at("cmake").second.url, "http://127.0.0.1:9/ombrix/tools/releases/download/v1/t.tar.gz");
}

}  // namespace
}  // namespace rux::tarvik_tools
