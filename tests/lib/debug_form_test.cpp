#include "lib/debug_form.hpp"

#include <gtest/gtest.h>

namespace rux {
namespace {

TEST(DebugQuote, Escapes) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"", R"("")"},
      {"plain /x y", R"("plain /x y")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"l1\nl2\r\t", R"("l1\nl2\r\t")"},
      {std::string("a\0b", 3), R"("a\0b")"},
      {"\x01\x1b\x7f", R"("\u{1}\u{1b}\u{7f}")"},
      {"it's", R"("it's")"},
      {"caf\xC3\xA9 \xE4\xB8\xAD", "\"caf\xC3\xA9 \xE4\xB8\xAD\""},
      {"\xE2\x80\x8B", R"("\u{200b}")"},
      {"\xC2\x85", R"("\u{85}")"},
      {"bad\xff\xE2\x82", R"("bad\xFF\xE2\x82")"},
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.in), c.out) << c.in;
}

TEST(Utf8, ValidityAndLossyReplacement) {
  EXPECT_TRUE(is_valid_utf8("caf\xC3\xA9"));
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
  EXPECT_EQ(utf8_lossy("a\xffz"), "a\xEF\xBF\xBDz");
  EXPECT_EQ(utf8_lossy("a\xE2\x82z"), "a\xEF\xBF\xBDz");  // one mark for a truncated sequence
  EXPECT_EQ(utf8_lossy("ok"), "ok");
}

TEST(DebugForm, ValueKinds) {
  EXPECT_EQ(debug_form(std::optional<std::string>{}), "None");
  EXPECT_EQ(debug_form(std::optional<std::string>{"x"}), R"(Some("x"))");
  EXPECT_EQ(debug_form(std::optional<bool>{false}), "Some(false)");
  EXPECT_EQ(debug_form(std::optional<std::vector<std::string>>{std::vector<std::string>{"a", "b"}}),
            R"(Some(["a", "b"]))");
  EXPECT_EQ(debug_form(std::vector<std::string>{}), "[]");
  std::map<std::string, std::vector<std::string>> map{{"5.4", {"f"}}, {"v1", {}}};
  EXPECT_EQ(debug_form(map), R"({"5.4": ["f"], "v1": []})");
  EXPECT_EQ(debug_form(std::filesystem::path("/a/\"b\"")), R"("/a/\"b\"")");
}

}  // namespace
}  // namespace rux
