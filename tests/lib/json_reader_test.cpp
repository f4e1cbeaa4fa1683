#include "lib/base/json_reader.hpp"

#include <gtest/gtest.h>

namespace rux::json {
namespace {

struct Item {
  std::string name;
  std::uint8_t level = 0;
  std::optional<std::string> note;
  bool flag = false;
};

void read_json(Reader& r, Item& item) {
  RecordReader("struct Item")
      .required("name", item.name)
      .required("level", item.level)
      .optional("note", item.note)
      .defaulted("flag", item.flag)
      .accept_array_form()
      .read(r);
}

struct Doc {
  std::vector<Item> items;
  std::uint32_t version = 0;
  std::map<std::string, std::string> vars;
  std::optional<std::vector<std::string>> tags;
};

void read_json(Reader& r, Doc& doc) {
  RecordReader("struct Doc")
      .required("items", doc.items)
      .required("version", doc.version)
      .defaulted("vars", doc.vars)
      .optional("tags", doc.tags)
      .read(r);
}

TEST(JsonReader, ReadsRecordsSkippingUnknownKeys) {
  Doc d = parse<Doc>(R"({
    "$schema": {"deep": [1, 2, {"x": null}]},
    "version": 4294967295,
    "items": [
      {"level": 255, "name": "a\u00e9\ud83d\ude00", "note": null, "other": [true, false]},
      {"name": "b", "level": 0, "note": "n", "flag": true},
      ["c", 3]
    ],
    "vars": {"K": "1", "K": "2"}
  }  )" "\n\t\r ");
  EXPECT_EQ(d.version, 4294967295u);
  ASSERT_EQ(d.items.size(), 3u);
  EXPECT_EQ(d.items[0].name, "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(d.items[0].level, 255);
  EXPECT_FALSE(d.items[0].note);
  EXPECT_FALSE(d.items[0].flag);
  EXPECT_EQ(d.items[1].note, "n");
  EXPECT_TRUE(d.items[1].flag);
  EXPECT_EQ(d.items[2].name, "c");
  EXPECT_EQ(d.items[2].level, 3);
  EXPECT_EQ(d.vars.at("K"), "2");
  EXPECT_FALSE(d.tags);
}

struct BadCase {
  const char* text;
  const char* message;  // full what()
};

class JsonReaderErrors : public ::testing::TestWithParam<BadCase> {};

TEST_P(JsonReaderErrors, ReportsMessageAndPlace) {
  const BadCase& c = GetParam();
  try {
    parse<Doc>(c.text);
    FAIL() << "no error for " << c.text;
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), c.message) << c.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, JsonReaderErrors,
    ::testing::Values(
        BadCase{R"({"items":[],"version":1,"version":2})", "duplicate field `version` at line 1 column 33"},
        BadCase{R"({"items":[]})", "missing field `version` at line 1 column 12"},
        BadCase{"{\"version\":1,\n \"items\":[{\"level\":1}]}", "missing field `name` at line 2 column 21"},
        BadCase{R"({"items":[],"version":"1"})", "invalid type: string \"1\", expected u32 at line 1 column 25"},
        BadCase{R"({"items":[],"version":1.5})", "invalid type: floating point `1.5`, expected u32 at line 1 column 25"},
        BadCase{R"({"items":[],"version":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 25"},
        BadCase{R"({"items":[],"version":1e3})", "invalid type: floating point `1e3`, expected u32 at line 1 column 25"},
        BadCase{R"({"items":[],"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 24"},
        BadCase{R"({"items":[],"version":4294967296})",
                "invalid value: integer `4294967296`, expected u32 at line 1 column 32"},
        BadCase{R"({"items":[{"name":"a","level":256}],"version":1})",
                "invalid value: integer `256`, expected u8 at line 1 column 33"},
        BadCase{R"({"items":[{"name":null,"level":1}],"version":1})",
                "invalid type: null, expected a string at line 1 column 22"},
        BadCase{R"({"items":[{"name":"a","level":1,"flag":null}],"version":1})",
                "invalid type: null, expected a boolean at line 1 column 43"},
        BadCase{R"({"items":["x"],"version":1})", "invalid type: string \"x\", expected struct Item at line 1 column 13"},
        BadCase{R"({"items":{},"version":1})", "invalid type: map, expected a sequence at line 1 column 10"},
        BadCase{R"([1])", "invalid type: sequence, expected struct Doc at line 1 column 1"},
        BadCase{R"({"items":[[]],"version":1})",
                "invalid length 0, expected struct Item with 4 elements at line 1 column 12"},
        BadCase{R"({"items":[["a"]],"version":1})",
                "invalid length 1, expected struct Item with 4 elements at line 1 column 15"},
        BadCase{R"({"items":[["a",1,null,true,5]],"version":1})", "trailing characters at line 1 column 28"},
        BadCase{R"({"items":[],"version":1,"vars":{"a":1}})",
                "invalid type: integer `1`, expected a string at line 1 column 37"},
        BadCase{R"({"items":[],"version":1} x)", "trailing characters at line 1 column 26"},
        BadCase{R"({"items":[],"version":1}{})", "trailing characters at line 1 column 25"},
        BadCase{R"({"items":[],"version":1,})", "trailing comma at line 1 column 25"},
        BadCase{R"({"items":[],"tags":["a",],"version":1})", "trailing comma at line 1 column 25"},
        BadCase{"{\"items\":[],\n// note\n\"version\":1}", "key must be a string at line 2 column 1"},
        BadCase{R"({"items" [],"version":1})", "expected `:` at line 1 column 10"},
        BadCase{R"({"items":[] "version":1})", "expected `,` or `}` at line 1 column 13"},
        BadCase{R"({"items":[)", "EOF while parsing a list at line 1 column 10"},
        BadCase{R"({"items":[], "version":1)", "EOF while parsing an object at line 1 column 24"},
        BadCase{R"({"items":[], "x": "abc)", "EOF while parsing a string at line 1 column 22"},
        BadCase{"", "EOF while parsing a value at line 1 column 0"},
        BadCase{R"({"items":[], "x": tru})", "expected ident at line 1 column 22"},
        BadCase{R"({"items":[], "x": 01})", "invalid number at line 1 column 20"},
        BadCase{R"({"items":[], "x": "\q"})", "invalid escape at line 1 column 21"},
        BadCase{R"({"items":[], "x": "\ud800"})", "unexpected end of hex escape at line 1 column 26"},
        BadCase{"{\"items\":[], \"x\": \"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 21"},
        BadCase{"{\"items\":[], \"x\": \"\xE9\"}", "invalid unicode code point at line 1 column 20"},
        BadCase{R"({"items":[], "x": +1})", "expected value at line 1 column 19"}));

TEST(JsonReader, MissingFieldsAreReportedInDeclaredOrder) {
  try {
    parse<Item>(R"({"flag":true})");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "missing field `name`");
    EXPECT_EQ(e.line(), 1u);
    EXPECT_EQ(e.column(), 13u);
  }
}

TEST(JsonReader, FirstFailureInTextOrderWins) {
  // A type error early in the text is reported even though the text is broken later.
  try {
    parse<Doc>(R"({"version":"x", "items": [})");
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "invalid type: string \"x\", expected u32");
  }
}

TEST(JsonReader, DeepNestingFailsInsteadOfOverflowing) {
  std::string deep = R"({"items":[],"version":1,"x":)" + std::string(100000, '[');
  try {
    parse<Doc>(deep);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(e.message(), "recursion limit exceeded");
  }
}

TEST(JsonReader, RawValuesAreReadLaterAtTheirPlace) {
  struct Holder {
    std::map<std::string, Raw> rest;
  };
  std::string text = "{\"a\": {\"name\":\"x\",\"level\":1},\n \"b\": {\"name\":\"y\",\"level\":300}}";
  Reader r(text);
  std::vector<std::pair<std::string, Raw>> kept;
  RecordReader("struct Holder")
      .other_keys([&](std::string key, Reader& inner) {
        Raw raw;
        read_value(inner, raw);
        kept.emplace_back(std::move(key), raw);
      })
      .read(r);
  r.finish();
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].second.kind, Kind::Object);
  Item first;
  Reader ra(text, kept[0].second.start);
  read_value(ra, first);
  EXPECT_EQ(first.name, "x");
  Reader rb(text, kept[1].second.start);
  Item second;
  try {
    read_value(rb, second);
    FAIL();
  } catch (const JsonError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid value: integer `300`, expected u8 at line 2 column 29");
  }
}

TEST(JsonReader, Utf8Check) {
  EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9 \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("caf\xE9"));          // Latin-1
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));         // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));     // surrogate
  EXPECT_FALSE(is_valid_utf8("\xE2\x82"));         // truncated
}

}  // namespace
}  // namespace rux::json
