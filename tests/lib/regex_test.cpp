/*
 * Exercises the Regex wrapper through its public calls: matches for a yes or no, first_group for
 * the captured text, try_compile for patterns that may be bad, and regex_escape for literal text.
 * The cases cover Unicode, invalid UTF-8, compile errors and concurrent use. Each test builds its
 * own patterns and shares nothing with the others.
 */
#include "lib/base/regex.hpp"

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"

namespace rux {
namespace {

TEST(Regex, MatchesUtf8WithUnicodePropertiesAndTellsItsFirstGroup) {
  const Regex python("^python(\\p{N}+)\\z");
  EXPECT_TRUE(python.matches("python3"));
  EXPECT_FALSE(python.matches("python3\n")) << "\\z is the very end";
  EXPECT_EQ(python.first_group("python311"), "311");
  EXPECT_EQ(python.first_group("pythonX"), std::nullopt);
  // Unicode digits and letters count, by their properties.
  EXPECT_TRUE(python.matches("python\u0663"));  // ARABIC-INDIC DIGIT THREE
  EXPECT_TRUE(Regex("^\\w+$").matches("Gr\u00fc\u00dfe"));
  // A group that took no part in the match is absent, not empty.
  EXPECT_EQ(Regex("^(a)?b").first_group("b"), std::nullopt);
  // Here the group takes part and matches zero characters, so the result is an empty string and
  // not nullopt.
  EXPECT_EQ(Regex("^(a?)b").first_group("b"), "");
}

TEST(Regex, CaselessOnlyWhenAsked) {
  EXPECT_FALSE(Regex("^openocd$").matches("OpenOCD"));
  EXPECT_TRUE(Regex("^openocd$", {.caseless = true}).matches("OpenOCD"));
  EXPECT_TRUE(Regex("^\u00e4$", {.caseless = true}).matches("\u00c4"));
}

TEST(Regex, ASubjectThatIsNotUtf8IsMatchedInItsValidPartsNeverAnError) {
  const Regex word("abc");
  // The literal is split because a hex escape takes every hex digit after it, so \xff would
  // swallow "abc". The length 6 counts the raw bytes: two bad, three letters, one bad.
  EXPECT_TRUE(
      word.matches(std::string("\xff\xfe"
                               "abc\xc3",
                               6)));
  // The bad byte still separates its neighbours: "ab" and "c" are not joined into "abc".
  EXPECT_FALSE(
      word.matches(std::string("ab\xff"
                               "c",
                               4)));
}

TEST(Regex, APatternThatDoesNotCompileIsAClearErrorOrAbsent) {
  try {
    Regex broken("a(b");
    ADD_FAILURE() << "compiled";
  } catch (const Error& e) {
    const std::string text = e.what();
    // Searching backwards from position 0 can only hit the start, so this is a prefix test.
    EXPECT_EQ(text.rfind("Invalid regex 'a(b': ", 0), 0u) << text;
    EXPECT_NE(text.find(" at offset 3"), std::string::npos) << text;
  }
  EXPECT_FALSE(Regex::try_compile("[z-a]").has_value());
  EXPECT_TRUE(Regex::try_compile("[a-z]").has_value());
}

TEST(Regex, EscapedTextMatchesOnlyItself) {
  const std::string text = "a.b*c+(d)[e]{f}|g^h$i\\j?k/l-m n";
  const Regex literal("^" + regex_escape(text) + "$");
  EXPECT_TRUE(literal.matches(text));
  // Only the dot differs here; left unescaped it would accept the X.
  EXPECT_FALSE(literal.matches("aXb*c+(d)[e]{f}|g^h$i\\j?k/l-m n"));
  EXPECT_EQ(regex_escape("abc123"), "abc123");
  EXPECT_EQ(regex_escape("\u00e9"), "\u00e9") << "only ASCII is escaped";
}

TEST(Regex, OneCompiledPatternServesSeveralThreadsAtOnce) {
  const Regex pattern("^v(\\d+)\\.(\\d+)$");
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    // The index t is copied because the loop goes on changing it, while pattern and wrong are
    // shared by reference. Each thread writes only its own element of wrong, so no lock is needed.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // The ranges never overlap (thread 3 uses 30000 to 31999), so a group leaking in from
        // another thread's match would be counted as wrong.
        const std::string version = "v" + std::to_string(t * 10000 + i) + ".1";
        if (pattern.first_group(version) != std::to_string(t * 10000 + i)) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace rux
