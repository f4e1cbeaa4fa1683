#include "lib/base/shell_quote.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

/// Texts that change what a careless quoter's command does.
const std::vector<std::string> kHostile = {
    "plain",        "",         "it's",          "''",           "a\\b",          "trailing\\",
    "$HOME `id` $(id)", "a b\tc\nd", "\"double\"",   "*?[a-z]{x,y}", "-n",            "semi;colon|pipe&amp",
    "ümlaut ✓",     "\\'",      "'\\''",         "#comment",     "~user",         "!event",
};

constexpr std::string_view kEnd = "|END|";

struct Shell {
  const char* name;
  std::vector<std::string> argv_prefix;  // followed by the script
  /// The script that prints each quoted word followed by kEnd.
  std::function<std::string(const std::vector<std::string>& words)> script;
  std::function<std::string(std::string_view)> quote;
};

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) out += " " + word;
  return out;
}

/// Runs each shell on the hostile texts quoted its way and expects them
/// printed back unchanged.
void expect_each_shell_reads_back(const std::vector<Shell>& shells) {
  std::string expected;
  for (const auto& text : kHostile) expected += text + std::string(kEnd);
  for (const auto& shell : shells) {
    SCOPED_TRACE(shell.name);
    std::vector<std::string> quoted;
    for (const auto& text : kHostile) quoted.push_back(shell.quote(text));
    std::vector<std::string> argv = shell.argv_prefix;
    argv.push_back(shell.script(quoted));
    auto result = rux::test::run_process(argv);
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, expected);
  }
}

std::string printf_script(const std::vector<std::string>& words) {
  return "printf '%s" + std::string(kEnd) + "'" + joined(words);
}

TEST(ShellQuote, EachShellReadsTheQuotedTextBackUnchanged) {
  rux::test::HermeticHome home;
  const std::vector<Shell> shells = {
      {"sh", {"sh", "-c"}, printf_script, shell_quote},
      {"bash", {"bash", "--norc", "-c"}, printf_script, shell_quote},
      {"zsh", {"zsh", "-f", "-c"}, printf_script, shell_quote},
      {"fish", {"fish", "--no-config", "-c"}, printf_script, fish_quote},
      {"elvish",
       {"elvish", "-norc", "-c"},
       [](const std::vector<std::string>& words) {
         return "for x [" + joined(words) + " ] { print $x'" + std::string(kEnd) + "' }";
       },
       single_quote_doubled},
  };
  expect_each_shell_reads_back(shells);
}

TEST(ShellQuote, DoubleQuotedFormsAreReadBackUnchanged) {
  rux::test::HermeticHome home;
  auto in_double_quotes = [](std::string (*escape)(std::string_view)) {
    return [escape](std::string_view text) { return "\"" + escape(text) + "\""; };
  };
  expect_each_shell_reads_back({
      {"sh", {"sh", "-c"}, printf_script, in_double_quotes(posix_double_quote_escape)},
      {"dash", {"dash", "-c"}, printf_script, in_double_quotes(posix_double_quote_escape)},
      {"bash", {"bash", "--norc", "-c"}, printf_script, in_double_quotes(posix_double_quote_escape)},
      {"zsh", {"zsh", "-f", "-c"}, printf_script, in_double_quotes(posix_double_quote_escape)},
      {"fish", {"fish", "--no-config", "-c"}, printf_script, in_double_quotes(fish_double_quote_escape)},
  });
}

}  // namespace
}  // namespace rux
