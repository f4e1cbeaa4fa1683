/*
 * Checks how a tools list is fetched over HTTP, narrowed to the tools that fit this host and the
 * chosen targets, split by install kind and turned into JSON. The fixture serves a small
 * hand-built list from a local MakerWorld server and fetches it before each test, so the tests
 * start from a parsed file whose overrides are already applied. The expected names assume a
 * linux-amd64 host, because that is the platform the downloads and the override are written for.
 * Error tests fetch again and look at the kind and the text of the exception.
 */
#include "lib/framework/tool_selection.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/network/http.hpp"
#include "support/maker_world.hpp"

namespace rux::tool_selection {
namespace {

using Json = nlohmann::ordered_json;
using rux::test::MakerWorld;

// A null targets leaves the supported_targets key out altogether, while an empty array writes it
// as []. The tests need both forms, since selection and JSON output treat them differently.
Json tool(const std::string& name, const std::string& install, Json targets, Json versions) {
  Json t = {{"description", name + " tool"}, {"export_paths", Json::array()}, {"export_vars", Json::object()},
            {"info_url", "https://example.org"}, {"install", install}, {"name", name},
            {"version_cmd", {name}}, {"version_regex", "(.*)"}, {"versions", versions}};
  if (!targets.is_null()) t["supported_targets"] = targets;
  return t;
}

Json dl() { return {{"sha256", "00"}, {"size", 1}, {"url", "https://h/x.zip"}}; }

// Each tool covers one rule: roms has no target key and a download for "any", openocd has a
// linux-amd64 download only in its old version, winonly has none for linux-amd64, and qemu has an
// empty target list and an override that turns "always" into "on_request". The order matters,
// because tests index into the result.
std::string tools_text() {
  Json tools = Json::array();
  tools.push_back(tool("gcc", "always", {"vesk32"}, {{{"name", "1"}, {"status", "recommended"}, {"linux-amd64", dl()}}}));
  tools.push_back(tool("gdb", "on_request", {"veskc3"}, {{{"name", "1"}, {"status", "recommended"}, {"linux-amd64", dl()}}}));
  tools.push_back(tool("roms", "always", nullptr, {{{"name", "1"}, {"status", "recommended"}, {"any", dl()}}}));
  tools.push_back(tool("openocd", "never", {"all"}, {{{"name", "2"}, {"status", "recommended"}, {"win64", dl()}},
                                                      {{"name", "1"}, {"status", "old"}, {"linux-amd64", dl()}}}));
  tools.push_back(tool("winonly", "on_request", Json::array(), {{{"name", "1"}, {"status", "recommended"}, {"win64", dl()}}}));
  Json t = tool("qemu", "always", Json::array(), {{{"name", "1"}, {"status", "recommended"}, {"linux-amd64", dl()}}});
  t["platform_overrides"] = {{{"platforms", {"linux-amd64"}}, {"install", "on_request"}}};
  tools.push_back(t);
  return Json{{"tools", tools}, {"version", 1}}.dump(2);
}

class ToolSelection : public ::testing::Test {
 protected:
  void SetUp() override {
    // The file must be in place before the fetch below. The version "5.4" is asked for without its
    // "v", yet the path requested is that of v5.4.
    world.put_file("ombrix/vesk-tarvik/raw/v5.4/tools/tools.json", tools_text());
    file = fetch_tools_file(get_tools_json_url(std::nullopt, "5.4", world.base_url()));
  }
  MakerWorld world;
  tarvik_tools::ToolsFile file;
};

TEST_F(ToolSelection, FetchAppliesTheOverridesForThisHost) {
  ASSERT_EQ(file.tools.size(), 6u);
  EXPECT_EQ(file.tools[5].install, "on_request");
  // Once applied, the overrides are cleared, so a later step cannot apply them a second time.
  EXPECT_FALSE(file.tools[5].platform_overrides);
  ASSERT_EQ(world.requests_to("/ombrix/vesk-tarvik/raw/v5.4/tools/tools.json").size(), 1u);
}

TEST_F(ToolSelection, TargetTable) {
  struct Case {
    std::optional<std::vector<std::string>> targets;
    std::vector<std::string> names;
  };
  // winonly is missing even without a target filter, because its single version has only a win64
  // download.
  const std::vector<std::string> every = {"gcc", "gdb", "roms", "openocd", "qemu"};
  // An absent list, an empty one and one that contains "all" select alike. With "vesk32", roms
  // stays because it names no targets and openocd because it supports "all", but qemu with its
  // empty list drops out. Names come in the order of the file: asking for veskc3 before vesk32
  // still gives gcc before gdb.
  const std::vector<Case> cases = {
      {std::nullopt, every},
      {std::vector<std::string>{}, every},
      {std::vector<std::string>{"all", "veskc3"}, every},
      {std::vector<std::string>{"vesk32"}, {"gcc", "roms", "openocd"}},
      {std::vector<std::string>{"veskc3", "vesk32"}, {"gcc", "gdb", "roms", "openocd"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(get_tool_names(get_tools_for_selection(file, c.targets)), c.names)
        << ::testing::PrintToString(c.targets);
  }
}

TEST_F(ToolSelection, SplitsAndJsonForms) {
  auto infos = get_tools_for_selection(file, std::nullopt);
  // The split lists hold references into infos, so infos has to outlive them.
  auto names = [](const InfoRefs& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.get().name);
    return out;
  };
  // openocd is in neither list: "never" counts as neither optional nor required.
  EXPECT_EQ(names(get_optional_tools(infos)), (std::vector<std::string>{"gdb", "qemu"}));
  EXPECT_EQ(names(get_required_tools(infos)), (std::vector<std::string>{"gcc", "roms"}));
  EXPECT_TRUE(infos[1].editable);
  EXPECT_FALSE(infos[3].editable);  // "never"
  // roms has no supported_targets, so its JSON omits the key; qemu below keeps its empty array.
  EXPECT_EQ(to_json(infos[2]).dump(),
            R"({"name":"roms","description":"roms tool","install":"always","editable":false})");
  EXPECT_EQ(to_json(infos[4]).dump(),
            R"({"name":"qemu","description":"qemu tool","install":"on_request","editable":true,"supported_targets":[]})");
  VersionToolsInfo v{"v5.4", {infos[0]}};
  EXPECT_EQ(to_json(v).dump(),
            R"({"version":"v5.4","tools":[{"name":"gcc","description":"gcc tool","install":"always","editable":false,"supported_targets":["vesk32"]}]})");
  EXPECT_TRUE(get_optional_tools({}).empty());
  EXPECT_TRUE(get_tool_names({}).empty());
}

TEST_F(ToolSelection, FetchErrors) {
  // No file was put at v9.9, and what the server answers there surfaces as a parse error, not as
  // an HTTP one.
  try {
    fetch_tools_file(world.url("/ombrix/vesk-tarvik/raw/v9.9/tools/tools.json"));
    FAIL();
  } catch (const ToolSelectionError& e) {
    EXPECT_EQ(e.kind(), ToolSelectionError::Kind::JsonParse);
    EXPECT_TRUE(std::string(e.what()).starts_with("JSON parsing error: expected value at line ")) << e.what();
  }
  int port;
  {
    // The inner scope ends the second server, which leaves a port number that was just in use and
    // now has no listener from this test.
    MakerWorld gone;
    port = gone.port();
  }
  try {
    fetch_tools_file("http://127.0.0.1:" + std::to_string(port) + "/tools.json");
    FAIL();
  } catch (const ToolSelectionError& e) {
    EXPECT_EQ(e.kind(), ToolSelectionError::Kind::Http);
    EXPECT_TRUE(std::string(e.what()).starts_with("HTTP error: ")) << e.what();
  }
}

TEST_F(ToolSelection, AListLargerThanTheLimitIsAnHttpError) {
  const std::string url = get_tools_json_url(std::nullopt, "5.4", world.base_url());
  const std::uint64_t size = tools_text().size();
  // One byte less than the body must fail and exactly its size must pass, so the limit is
  // inclusive.
  http::set_metadata_max_body_for_testing(size - 1);
  try {
    fetch_tools_file(url);
    // FAIL would return from the test here and leave the small limit set for the tests after it;
    // ADD_FAILURE goes on to the reset at the end.
    ADD_FAILURE();
  } catch (const ToolSelectionError& e) {
    EXPECT_EQ(e.kind(), ToolSelectionError::Kind::Http);
    EXPECT_EQ(std::string(e.what()), fmt::format("HTTP error: The answer from {} is larger than {} bytes", url, size - 1));
  }
  http::set_metadata_max_body_for_testing(size);
  EXPECT_EQ(fetch_tools_file(url).tools.size(), 6u);
  http::set_metadata_max_body_for_testing(std::nullopt);
}

TEST(ToolSelectionFramework, RawFileOfTheFixtureRepositoryThroughAMirror) {
  MakerWorld world(MakerWorld::Options{.framework = true});
  // Both forms of the version have to resolve to a list that the fixture repository serves.
  for (const char* version : {"v5.4", "release-v5.4"}) {
    auto file = fetch_tools_file(get_tools_json_url(std::nullopt, version, world.base_url()));
    EXPECT_FALSE(file.tools.empty()) << version;
  }
}

}  // namespace
}  // namespace rux::tool_selection
