/*
 * Tests the reader of the requirements file that lists features, from text and over HTTP. The text
 * cases cover field types, unknown keys and the choice of features that are not optional; the HTTP
 * cases serve a file from MakerWorld, build its address with get_requirements_json_url() and pass
 * that to from_url(). Failures arrive as ParseError, whose kind tells a failed or oversized
 * transfer (Http) from an answer that does not parse (JsonParse).
 */
#include "lib/framework/tarvik_features.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "lib/network/http.hpp"
#include "support/maker_world.hpp"

namespace rux::tarvik_features {
namespace {

using rux::test::MakerWorld;

TEST(Features, ParsesAndPicksRequiredFeatures) {
  // Holds the largest 32-bit version, unknown "comment" keys at both levels and white space after
  // the end, all of which are accepted.
  auto m = RequirementsMetadata::from_str(R"({"version": 4294967295, "comment": "x", "features": [
    {"name": "core", "description": "Core", "optional": false, "requirement_path": "tools/requirements/core.txt"},
    {"name": "docs", "description": null, "optional": true, "requirement_path": "d.txt", "comment": 1},
    {"name": "core", "optional": false, "requirement_path": "again.txt"}
  ]} )" "\n");
  EXPECT_EQ(m.version, 4294967295u);
  ASSERT_EQ(m.features.size(), 3u);
  EXPECT_FALSE(m.features[1].description);
  // Keeps the file order and does not merge equal names, so both "core" entries come back. The
  // items are references, hence get(), so m has to outlive the list.
  auto required = m.required_features();
  ASSERT_EQ(required.size(), 2u);
  EXPECT_EQ(required[0].get().requirement_path, "tools/requirements/core.txt");
  EXPECT_EQ(required[1].get().requirement_path, "again.txt");
  EXPECT_EQ(to_json(m.features[0]).dump(),
            R"({"name":"core","description":"Core","optional":false,"requirement_path":"tools/requirements/core.txt"})");
  // The null description was read as absent, and writing leaves the key out.
  EXPECT_EQ(to_json(m.features[1]).dump(), R"({"name":"docs","optional":true,"requirement_path":"d.txt"})");
  EXPECT_TRUE(RequirementsMetadata::from_str(R"({"version":1,"features":[]})").required_features().empty());
  EXPECT_TRUE(RequirementsMetadata::from_str(
                  R"({"version":1,"features":[{"name":"a","optional":true,"requirement_path":"p"}]})")
                  .required_features()
                  .empty());
}

TEST(Features, ErrorTable) {
  // The version cases surround the 32-bit range: -1 and 4294967296 are integers of the wrong
  // value, while 1.5 and "1" are of the wrong type. Unlike the registry reader, this one refuses
  // the array form.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"version":1,"features":[{"name":"a","requirement_path":"p"}]})", "missing field `optional`"},
      {R"({"features":[]})", "missing field `version`"},
      {R"({"version":1.5,"features":[]})", "invalid type: floating point `1.5`, expected u32"},
      {R"({"version":-1,"features":[]})", "invalid value: integer `-1`, expected u32"},
      {R"({"version":"1","features":[]})", "invalid type: string \"1\", expected u32"},
      {R"({"version":4294967296,"features":[]})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"version":1,"features":[{"name":"a","optional":"no","requirement_path":"p"}]})",
       "invalid type: string \"no\", expected a boolean"},
      {R"({"version":1,"features":[3]})", "invalid type: integer `3`, expected struct FeatureInfo"},
      {R"([1, []])", "invalid type: sequence, expected struct RequirementsMetadata"},
      {R"({"version":1,"version":2,"features":[]})", "duplicate field `version`"},
      {R"({"version":1,"features":[]} {})", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    try {
      RequirementsMetadata::from_str(text);
      ADD_FAILURE() << text;
    } catch (const ParseError& e) {
      EXPECT_EQ(e.kind(), ParseError::Kind::JsonParse);
      // Only the text up to the column is compared, so the table needs no positions.
      EXPECT_TRUE(std::string(e.what()).starts_with("JSON parsing error: " + message + " at line 1 column "))
          << e.what();
    }
  }
}

TEST(Features, FromUrlThroughTheRawAddress) {
  MakerWorld world;
  world.put_file("me/fork/raw/v5.4/tools/requirements.json",
                 R"({"version":1,"features":[{"name":"core","optional":false,"requirement_path":"r.txt"}]})");
  auto m = RequirementsMetadata::from_url(get_requirements_json_url(std::string("me/fork"), "v5.4", world.base_url()));
  ASSERT_EQ(m.features.size(), 1u);
  try {
    // Without a fork the address names the default repository, where this test has put no file.
    // The answer still reaches the parser, so the kind is JsonParse and not Http.
    RequirementsMetadata::from_url(get_requirements_json_url(std::nullopt, "v5.4", world.base_url()));
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.kind(), ParseError::Kind::JsonParse) << e.what();
  }
  try {
    // Port 1 on the local host is expected to have no listener, so the connection itself fails.
    RequirementsMetadata::from_url("http://127.0.0.1:1/requirements.json");
    FAIL();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.kind(), ParseError::Kind::Http);
    EXPECT_TRUE(std::string(e.what()).starts_with("HTTP error: ")) << e.what();
  }
}

TEST(Features, RequirementsLargerThanTheLimitAreAnHttpError) {
  MakerWorld world;
  const std::string text = R"({"version":1,"features":[]})";
  world.put_file("ombrix/vesk-tarvik/raw/v5.4/tools/requirements.json", text);
  const std::string url = get_requirements_json_url(std::nullopt, "v5.4", world.base_url());
  // One byte below the size of the text, so the whole answer is just too large; a limit equal to
  // the size passes further down.
  http::set_metadata_max_body_for_testing(text.size() - 1);
  try {
    RequirementsMetadata::from_url(url);
    ADD_FAILURE();
  } catch (const ParseError& e) {
    EXPECT_EQ(e.kind(), ParseError::Kind::Http);
    EXPECT_EQ(std::string(e.what()),
              fmt::format("HTTP error: The answer from {} is larger than {} bytes", url, text.size() - 1));
  }
  http::set_metadata_max_body_for_testing(text.size());
  EXPECT_EQ(RequirementsMetadata::from_url(url).version, 1u);
  // Clears the limit again; left set, it would cut off larger answers in later tests of the same
  // process.
  http::set_metadata_max_body_for_testing(std::nullopt);
}

}  // namespace
}  // namespace rux::tarvik_features
