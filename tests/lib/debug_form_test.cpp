#include "lib/base/debug_form.hpp"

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
      // Spaces other than the blank (Zs), line and paragraph separators.
      {"a\xC2\xA0" "b", R"("a\u{a0}b")"},
      {"\xE3\x80\x80|\xE2\x80\xAF", R"("\u{3000}|\u{202f}")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u{2028}\u{2029}")"},
      // Format characters (Cf), among them the soft hyphen and the byte order mark.
      {"\xC2\xAD\xEF\xBB\xBF\xF3\xA0\x80\x81", R"("\u{ad}\u{feff}\u{e0001}")"},
      // Private use (Co) and unassigned code points (Cn).
      {"\xEE\x80\x80\xF3\xB0\x80\x80", R"("\u{e000}\u{f0000}")"},
      {"\xCD\xB8\xEF\xBF\xBF", R"("\u{378}\u{ffff}")"},
      // Marks that extend the character before them, wherever they stand.
      {"b\xCC\x81", R"("b\u{301}")"},
      {"\xCC\x81x", R"("\u{301}x")"},
      {"\xE0\xA4\x95\xE0\xA5\x8D", "\"\xE0\xA4\x95\\u{94d}\""},
      // ... but not the spacing marks outside Grapheme_Extend, nor letters and symbols.
      {"\xE0\xA4\xBE", "\"\xE0\xA4\xBE\""},
      {"\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\""},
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
