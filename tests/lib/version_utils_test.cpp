/*
 * Pins the edge cases of three string helpers that compare, parse and shorten version numbers,
 * using tables of inputs and expected results.
 */
#include "lib/base/version_utils.hpp"

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

TEST(Versions, MatchByMajorAndMinor) {
  struct Case {
    const char* a;
    const char* b;
    bool match;
  };
  // Numbers are compared, not text, so "01.2" matches "1.02". A side without a readable major and
  // minor matches nothing, not even itself: "1" against "1" is false.
  for (const auto& c : {Case{"1.2", "1.2.3", true}, Case{"5.1.2", "5.1.7", true}, Case{"1.2", "1.3", false},
                        Case{"1", "1", false}, Case{"+1.2", "1.2", true}, Case{"", "", false},
                        Case{"v5.1", "5.1", false}, Case{"5.1", "6.1", false}, Case{"01.2", "1.02", true},
                        Case{"-1.2", "-1.2", false}, Case{"1. 2", "1.2", false}, Case{"1.2-dev", "1.2", false},
                        Case{"1.2.x", "1.2", true}}) {
    EXPECT_EQ(versions_match(c.a, c.b), c.match) << c.a << " vs " << c.b;
  }
}

TEST(Versions, ParseMajorMinorRejectsOverflowAndSigns) {
  // The largest 32-bit unsigned value still parses; one more gives nullopt instead of wrapping to
  // 0.
  EXPECT_EQ(parse_version_major_minor("4294967295.0"), std::make_pair(4294967295u, 0u));
  EXPECT_EQ(parse_version_major_minor("4294967296.0"), std::nullopt);
  EXPECT_EQ(parse_version_major_minor("+.1"), std::nullopt);
  EXPECT_EQ(parse_version_major_minor("1..2"), std::nullopt);
  EXPECT_EQ(parse_version_major_minor("7.3.garbage"), std::make_pair(7u, 3u));
}

TEST(Versions, RemoveAfterSecondDot) {
  // The cut falls before the second dot, so "5..1" keeps its first dot and becomes "5.".
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"5.4.1", "5.4"}, {"5.4.1-dev", "5.4"}, {"v5.4.1", "v5.4"}, {"5.4", "5.4"}, {"5", "5"}, {"", ""},
           {"5..1", "5."}}) {
    EXPECT_EQ(remove_after_second_dot(in), out) << in;
  }
}

}  // namespace
}  // namespace rux
