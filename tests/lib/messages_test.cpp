/*
 * Exercises the message catalogue: its contents in both locales, lookup with locale fallback,
 * placeholder filling, parsing of locale files and use from several threads. The catalogue-wide
 * tests compare keys and texts against a fixture list and against the string literals in the
 * program's own sources. Lookup through lookup_message depends on the process-wide current locale,
 * so tests that switch it hold a LocaleGuard, which puts the earlier value back. Tests that need a
 * process where no locale was set and no catalogue built run their body in a gtest death-test
 * child and report through its exit code.
 */
#include "lib/base/messages.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_env.hpp"

namespace rux::messages {
namespace {

// Restores the process-wide locale after a test that changes it.
class LocaleGuard {
 public:
  // The locale is read at construction, so the guard has to be declared before the first
  // set_current_locale call of a test.
  LocaleGuard() : saved_(current_locale()) {}
  // As a destructor this also runs when a failed ASSERT leaves the test early, so the next test
  // does not inherit the changed locale.
  ~LocaleGuard() { set_current_locale(saved_); }
  // A copy would write the saved locale back a second time, possibly over a newer setting.
  LocaleGuard(const LocaleGuard&) = delete;
  LocaleGuard& operator=(const LocaleGuard&) = delete;

 private:
  std::string saved_;
};

// Looks up one key under the given locale and leaves the current locale as it was. The returned
// string is built before the guard is destroyed, so the lookup still sees the requested locale.
// Because that setting is shared by the whole process, the helper suits single-threaded tests
// only.
std::string in_locale(const std::string& locale, std::string_view key, const std::vector<MessageArg>& args = {}) {
  LocaleGuard guard;
  set_current_locale(locale);
  return lookup_message(key, args);
}

// Returns the keys in file order, because the catalogue's key lists are compared with it as
// vectors. If the file cannot be opened the loop never runs and the result is empty, which the
// size assertion in the test below reports.
std::vector<std::string> expected_keys() {
  std::ifstream in(std::filesystem::path(RUX_FIXTURES_DIR) / "messages" / "keys.txt");
  std::vector<std::string> keys;
  for (std::string line; std::getline(in, line);) {
    // Blank lines are skipped, so one at the end of the file does not count as an empty key.
    if (!line.empty()) keys.push_back(line);
  }
  return keys;
}

// The placeholder names of a text, in order of appearance.
std::vector<std::string> placeholders(std::string_view text) {
  std::vector<std::string> names;
  // The body moves pos past the closing brace before the next search, so a "%{" inside a name does
  // not start a new placeholder: "%{a%{b}" gives the single name "a%{b".
  for (std::size_t pos = text.find("%{"); pos != std::string_view::npos; pos = text.find("%{", pos)) {
    std::size_t close = text.find('}', pos);
    // With no '}' after this point, no later "%{" can be closed either, so the scan can stop.
    if (close == std::string_view::npos) break;
    // The name lies between the two-character opening and the brace. For "%{ab}" at pos 0, close
    // is 4 and the call becomes substr(2, 2), which is "ab".
    names.emplace_back(text.substr(pos + 2, close - pos - 2));
    pos = close + 1;
  }
  return names;
}

// The text with every placeholder removed, to look for stray braces.
std::string without_placeholders(std::string_view text) {
  std::string out;
  // Start of the text not yet copied to the output.
  std::size_t pos = 0;
  for (std::size_t open = text.find("%{"); open != std::string_view::npos; open = text.find("%{", pos)) {
    std::size_t close = text.find('}', open);
    // An unclosed placeholder is not removed: the final append copies it, brace included, so the
    // caller's search for stray braces finds it.
    if (close == std::string_view::npos) break;
    // Copies the stretch before the placeholder. For "a %{x} b", open is 2 and close is 5, so "a "
    // is copied, pos becomes 6 and the final append adds " b".
    out.append(text.substr(pos, open - pos));
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

// ---- the catalogue as a whole ---------------------------------------------

TEST(MessageCatalogue, BothLocalesHoldExactlyTheExpectedKeys) {
  // The order matters in this vector comparison: "cn" comes before "en".
  EXPECT_EQ(catalogue_locales(), (std::vector<std::string>{"cn", "en"}));
  auto keys = expected_keys();
  // The same number is checked again in the child process of
  // ConcurrentFirstLookupsBuildTheCatalogueOnce, so adding or removing a key means changing the
  // fixture and both counts.
  ASSERT_EQ(keys.size(), 727u);
  EXPECT_EQ(catalogue_keys("en"), keys);
  EXPECT_EQ(catalogue_keys("cn"), keys);
  // catalogue_keys takes exact locale names. It neither falls back from "cn-TW" to "cn", as
  // try_translate does, nor ignores case.
  EXPECT_TRUE(catalogue_keys("cn-TW").empty());
  EXPECT_TRUE(catalogue_keys("EN").empty());
}

TEST(MessageCatalogue, EveryKeyIsWellFormed) {
  const std::set<char> allowed = [] {
    std::set<char> s{'_', '.'};
    for (char c = 'a'; c <= 'z'; ++c) s.insert(c);
    for (char c = '0'; c <= '9'; ++c) s.insert(c);
    return s;
  }();
  for (const auto& key : catalogue_keys("en")) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(key.empty());
    // A dot at either end, or two in a row, would give the key an empty segment.
    EXPECT_NE(key.front(), '.');
    EXPECT_NE(key.back(), '.');
    EXPECT_EQ(key.find(".."), std::string::npos);
    // Four dots allow five segments, which "python.sanitycheck.hint.venv.windows" uses in full.
    EXPECT_LE(std::count(key.begin(), key.end(), '.'), 4);
    for (char c : key) EXPECT_TRUE(allowed.count(c)) << "character " << c;
  }
}

TEST(MessageCatalogue, TextsAreSingleLinesWithMatchingPlaceholders) {
  // The closed list of argument names, checked in both directions: a placeholder outside it fails
  // inside the loop, and a name that no text uses fails in the last comparison. A new or dropped
  // placeholder therefore needs a change here.
  const std::set<std::string> names{"aside", "bytes", "code", "command", "completed", "config", "count", "current", "dest", "dir", "e", "environment", "error", "euid", "expected", "filename", "folder", "from", "id", "inner", "items", "kept", "key", "key_folder", "l", "link", "list", "mark", "mirror", "mode", "name", "number", "path", "percentage", "pid", "plural", "progress", "r", "reason", "record", "registry", "run", "script", "seconds", "target", "tarvik", "tool", "tool_name", "total", "uid", "url", "version", "versions", "what", "why"};
  // English marks the plural with an extra argument that the Chinese texts do not use. These two
  // keys are the only ones whose placeholder sets may differ between the locales.
  const std::set<std::string> plural_keys{"gui.installation.all_versions_success",
                                          "gui.installation.starting_batch"};
  std::set<std::string> used;
  for (const auto& key : catalogue_keys("en")) {
    SCOPED_TRACE(key);
    // A missing text becomes an empty string, which the emptiness check below reports under the
    // traced key, where dereferencing an empty optional would be undefined behaviour.
    std::string en(try_translate("en", key).value_or(""));
    std::string cn(try_translate("cn", key).value_or(""));
    for (const std::string* text : {&en, &cn}) {
      EXPECT_FALSE(text->empty());
      EXPECT_EQ(text->find('\n'), std::string::npos) << *text;
      EXPECT_EQ(text->find('\t'), std::string::npos) << *text;
      // Once well-formed placeholders are gone, a brace that is left is either unclosed or stray:
      // "%{a} {b}" leaves " {b}", which fails the next check.
      std::string rest = without_placeholders(*text);
      EXPECT_EQ(rest.find_first_of("{}"), std::string::npos) << *text;
      auto ph = placeholders(*text);
      // The set drops repeated names, so it is smaller than the vector exactly when a name occurs
      // more than once.
      std::set<std::string> unique(ph.begin(), ph.end());
      EXPECT_EQ(unique.size(), ph.size()) << "a placeholder occurs twice: " << *text;
      for (const auto& n : ph) {
        EXPECT_TRUE(names.count(n)) << "unknown placeholder " << n;
        used.insert(n);
      }
    }
    auto en_ph = placeholders(en);
    auto cn_ph = placeholders(cn);
    // Compared as sets because word order differs between the languages:
    // "gui.installation.completed_versions" puts current first in English and total first in
    // Chinese.
    std::set<std::string> en_set(en_ph.begin(), en_ph.end());
    std::set<std::string> cn_set(cn_ph.begin(), cn_ph.end());
    if (plural_keys.count(key)) {
      EXPECT_EQ(en_set, (std::set<std::string>{"count", "plural"}));
      EXPECT_EQ(cn_set, (std::set<std::string>{"count"}));
    } else {
      EXPECT_EQ(en_set, cn_set) << en << " | " << cn;
    }
  }
  EXPECT_EQ(used, names);
}

// Collects each key whose text is identical in both locales and requires exactly the known list. A
// Chinese entry left as a copy of the English text would join the set and fail; translating one of
// the listed texts fails as well.
TEST(MessageCatalogue, OnlyTheLanguageNeutralTextsAreTheSameInBothLocales) {
  std::set<std::string> same;
  for (const auto& key : catalogue_keys("en")) {
    if (try_translate("en", key) == try_translate("cn", key)) same.insert(key);
  }
  EXPECT_EQ(same, (std::set<std::string>{"list.version", "python.sanitycheck.check.ctypes",
                                         "python.sanitycheck.check.pip", "python.sanitycheck.check.ssl",
                                         "python.sanitycheck.check.venv", "wizard.posix.finish_steps.line_5",
                                         "wizard.separator.line"}));
  EXPECT_EQ(*try_translate("en", "wizard.separator.line"), std::string(43, '='));
  EXPECT_EQ(*try_translate("cn", "wizard.posix.finish_steps.line_5"), "source");
  EXPECT_EQ(*try_translate("cn", "list.version"), "- %{name} [%{path}]");
  EXPECT_NE(*try_translate("cn", "list.version_selected"), *try_translate("en", "list.version_selected"));
}

TEST(MessageCatalogue, HoldsTheTextsTheFrontEndsRelyOn) {
  const std::map<std::string, std::string> english{
      {"install.use_fix_command", "To fix the installation, run: rux fix <path>"},
      {"install.already_installed",
       "The TARVIK at path '%{path}' is already installed. If you need to reinstall or fix it, please use the "
       "'fix' command."},
      {"wizard.tools_json.prompt", "specify the relative (from the installation path) path to tools.json file"},
      {"wizard.tools_json.prompt.failure", "You really need to point to the tools.json file"},
      {"gui.running", "Running GUI..."},
      {"fix.no_versions", "No versions installed"},
      {"wizard.tarvik.success", "Download VESK-TARVIK successfully"},
      {"python.sanitycheck.hint.version",
       "Install a supported Python version (3.10 to 3.13) from https://www.python.org/downloads/"},
      {"python.sanitycheck.hint.stdlib",
       "Your Python installation appears incomplete or corrupted. Reinstall Python from "
       "https://www.python.org/downloads/"},
      {"gui.system_dependencies.verification_error",
       "Unable to verify prerequisites: %{error}. You can skip this check if you are certain the required tools "
       "are installed."},
  };
  // try_translate returns an optional that is compared whole, so a missing key shows up as a
  // mismatch. No arguments are involved, so "%{path}" and "%{error}" are expected literally, and
  // "<path>" is ordinary text.
  for (const auto& [key, text] : english) EXPECT_EQ(try_translate("en", key), text) << key;
  EXPECT_EQ(try_translate("cn", "wizard.tools_json.prompt"), "指定 tools.json 文件的相对路径");
  EXPECT_EQ(try_translate("cn", "install.use_fix_command"), "如需修复该安装，请运行：rux fix <path>");
  // Hints the Python check never builds on Linux still have texts.
  for (const char* key : {"python.sanitycheck.hint.venv.windows", "python.sanitycheck.hint.venv.macos",
                          "python.sanitycheck.hint.app_alias"}) {
    EXPECT_TRUE(has_message(key)) << key;
  }
}

// Every catalogue key written in the program's sources (a string literal of
// dotted lower-case words that starts like a catalogue key does) has a text
// in every locale, so no user ever sees a raw key.
TEST(MessageCatalogue, EveryKeyTheProgramLooksUpHasATextInEveryLocale) {
  // The first segments of real keys narrow the scan. A literal such as "tools.json" has the form
  // of a key, but it counts only if some catalogue key starts with "tools".
  std::set<std::string> first_words;
  for (const auto& key : catalogue_keys("en")) first_words.insert(key.substr(0, key.find('.')));
  // Matches one string literal within a line and captures its contents. A backslash is consumed
  // together with the character after it, so an escaped quote does not end the literal.
  const std::regex literal(R"re("((?:[^"\\\n]|\\.)*)")re");
  // Requires a lower-case first letter and at least one dot, so single words are not taken for
  // keys.
  const std::regex key_form(R"re([a-z][a-z0-9_]*(\.[a-z0-9_]+)+)re");
  std::map<std::string, std::string> found;  // key -> first place
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(RUX_SOURCE_DIR) / "src")) {
    const auto ext = entry.path().extension();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
    ++files;
    std::ifstream in(entry.path());
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      for (std::sregex_iterator it(line.begin(), line.end(), literal), end; it != end; ++it) {
        const std::string text = (*it)[1];
        // regex_match has to cover the whole literal, so a sentence that merely contains a dotted
        // word is passed over. Only a key written complete in one literal is recognised.
        if (!std::regex_match(text, key_form) || !first_words.count(text.substr(0, text.find('.')))) continue;
        // emplace keeps the existing entry when a key turns up again, so the failure message names
        // one place as file:line, the first in iteration order.
        found.emplace(text, entry.path().filename().string() + ":" + std::to_string(number));
      }
    }
  }
  // These lower bounds keep the test from passing on nothing, for instance when the pattern no
  // longer matches or the directory holds few sources.
  ASSERT_GT(files, 100u);
  ASSERT_GT(found.size(), 300u) << "the scan finds the keys the sources use";
  for (const auto& locale : catalogue_locales()) {
    const auto keys = catalogue_keys(locale);
    const std::set<std::string> held(keys.begin(), keys.end());
    for (const auto& [key, place] : found) {
      EXPECT_TRUE(held.count(key)) << key << " (" << place << ") has no " << locale << " text";
    }
  }
}

// ---- lookup ----------------------------------------------------------------

TEST(MessageLookup, FillsNamedArguments) {
  struct Case {
    std::string locale;
    std::string key;
    std::vector<MessageArg> args;
    std::string expected;
  };
  // Arguments are matched by name and turned into text first: current 2, total 5 and percentage 40
  // give "Tool 2/5 - 40%", where the last percent sign is plain text. The Chinese plural cases
  // pass an argument their text does not use. The large byte count is the highest 64-bit unsigned
  // value, which a detour through a signed type would show as negative.
  const std::vector<Case> cases{
      {"en", "gui.setup_tools.tool_progress", {{"current", 2}, {"total", 5}, {"percentage", 40}}, "Tool 2/5 - 40%"},
      {"en", "gui.installation.starting_batch", {{"count", 1}, {"plural", ""}},
       "Starting installation of 1 VESK-TARVIK version"},
      {"en", "gui.installation.starting_batch", {{"count", 2}, {"plural", "s"}},
       "Starting installation of 2 VESK-TARVIK versions"},
      {"en", "gui.installation.all_versions_success", {{"count", 3}, {"plural", "s"}},
       "All 3 VESK-TARVIK versions installed successfully!"},
      {"cn", "gui.installation.all_versions_success", {{"count", 3}, {"plural", "s"}},
       "全部 3 个 VESK-TARVIK 版本均已安装成功！"},
      {"cn", "gui.installation.starting_batch", {{"count", 1}, {"plural", ""}}, "开始安装 1 个 VESK-TARVIK 版本"},
      {"en", "gui.installation.completed_versions", {{"current", 2}, {"total", 3}},
       "Completed 2 of 3 versions, continuing..."},
      {"cn", "gui.installation.completed_versions", {{"current", 2}, {"total", 3}},
       "共 3 个版本，已完成 2 个，继续安装……"},
      {"en", "gui.installation.cloning_from_mirror", {{"version", "v5.1"}, {"mirror", "https://m.example"}},
       "Cloning VESK-TARVIK v5.1 repository from https://m.example"},
      {"cn", "gui.installation.cloning_from_mirror", {{"version", "v5.1"}, {"mirror", "https://m.example"}},
       "正在从 https://m.example 克隆 VESK-TARVIK v5.1 仓库"},
      {"en", "list.version", {{"name", "v5.1"}, {"path", std::filesystem::path("/opt/tarvik/v5.1")}},
       "- v5.1 [/opt/tarvik/v5.1]"},
      // No arguments: the text comes back as it is, placeholders and all.
      {"en", "select.success", {}, "Selected version: %{version}"},
      // An argument no placeholder names is ignored; the placeholder stays visible.
      {"en", "select.success", {{"path", "/x"}}, "Selected version: %{version}"},
      // A value is inserted as it is, never scanned again.
      {"en", "select.success", {{"version", "%{version}"}}, "Selected version: %{version}"},
      {"en", "select.success", {{"version", "a"}, {"version", "b"}}, "Selected version: a"},
      {"en", "gui.setup_tools.tool_progress_indeterminate", {{"bytes", std::uint64_t{18446744073709551615u}}},
       "Downloading 18446744073709551615 of unknown size..."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(in_locale(c.locale, c.key, c.args), c.expected) << c.locale << " " << c.key;
  }
}

// The two lookups report a miss differently: try_translate gives an empty optional, while
// lookup_message returns the key unchanged, with or without arguments. Falling back to another
// locale does not help, since these keys exist in none.
TEST(MessageLookup, KeysWithoutTextComeOutAsTheKeyItself) {
  // Neighbours of real keys: a prefix, a longer key, another case.
  const std::vector<std::string> absent{"wizard.tools", "select.success.extra", "SELECT.PROMPT", "select.prompt ",
                                        "no.such.key", ""};
  for (const auto& key : absent) {
    SCOPED_TRACE(key);
    EXPECT_FALSE(has_message(key));
    for (const char* locale : {"en", "cn", "cn-TW", "xx"}) {
      EXPECT_FALSE(try_translate(locale, key).has_value());
      EXPECT_EQ(in_locale(locale, key), key);
      EXPECT_EQ(in_locale(locale, key, {{"error", "boom"}, {"path", "/p"}}), key);
    }
  }
}

// Pins how a locale name is resolved. Hyphenated suffixes are dropped, so "cn-Hans-CN" ends at
// "cn", and whatever matches no catalogue ends at English. An underscore is not a separator
// ("cn_TW" gives English), case matters ("CN" gives English), and "zh" is not an alias of "cn".
TEST(MessageLookup, LocaleFallbackChain) {
  const std::string en = "Which version do you want to select?";
  const std::string cn = "要选择哪个版本？";
  // Checks the two reference texts first; if either were wrong, the failures in the table below
  // would mislead.
  ASSERT_EQ(try_translate("en", "select.prompt"), en);
  ASSERT_EQ(try_translate("cn", "select.prompt"), cn);
  const std::vector<std::pair<std::string, std::string>> cases{
      {"en", en},       {"cn", cn},        {"cn-TW", cn},     {"cn-x-abc", cn}, {"cn-x-x-y", cn},
      {"cn-Hans-CN", cn}, {"en-US", en},   {"en_US", en},     {"cn_TW", en},    {"zh", en},
      {"zh-CN", en},    {"CN", en},        {"En", en},        {"", en},         {"-", en},
      {"a-b-c", en},    {"-cn", en},       {"x-cn", en},
  };
  for (const auto& [locale, expected] : cases) {
    // Each name is tried both as an explicit argument and as the current locale, because both
    // routes must resolve it alike.
    EXPECT_EQ(try_translate(locale, "select.prompt"), expected) << '"' << locale << '"';
    EXPECT_EQ(in_locale(locale, "select.prompt"), expected) << '"' << locale << '"';
  }
}

TEST(MessageLookup, LocaleStartsAsEnglishAndChangesForLaterLookups) {
  LocaleGuard guard;
  EXPECT_EQ(std::string(default_locale), "en");
  // Set explicitly, so the result does not depend on what ran earlier in this process. The real
  // starting value is checked in FreshProcessStartsInEnglish.
  set_current_locale("en");
  std::string before = lookup_message("rename.new_name_prompt");
  // Taken before the switch to show that a locale already read, like a text already looked up,
  // does not follow later changes.
  std::string snapshot = current_locale();
  set_current_locale("cn");
  EXPECT_EQ(current_locale(), "cn");
  EXPECT_EQ(snapshot, "en");
  EXPECT_EQ(before, "Enter new name:");
  EXPECT_EQ(lookup_message("rename.new_name_prompt"), "请输入新名称：");
  set_current_locale("cn-TW");
  // current_locale reports the name exactly as it was set, not the "cn" whose texts it resolves
  // to.
  EXPECT_EQ(current_locale(), "cn-TW");
  EXPECT_EQ(lookup_message("rename.new_name_prompt"), "请输入新名称：");
}

TEST(MessageLookup, FreshProcessStartsInEnglish) {
  // Run in a new process: nothing there has set the locale.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The "threadsafe" style starts the test binary again for the child instead of only forking, so
  // no state from other tests is carried over. std::_Exit ends the child without static
  // destructors or exit handlers, leaving the exit code to depend on the check alone. The empty
  // pattern accepts whatever is on stderr.
  EXPECT_EXIT(
      {
        bool ok = current_locale() == "en" && lookup_message("gui.running") == "Running GUI...";
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---- placeholder replacement -------------------------------------------------

TEST(ReplacePlaceholders, ScansOnceFromLeftToRight) {
  // names and values are parallel lists: the value at an index belongs to the name at the same
  // index.
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::vector<std::string> values;
    std::string expected;
  };
  // Names decide, not positions: "%{a}%{b}" with names b, a and values 2, 1 gives "12". For a
  // repeated name the first entry wins. A name runs to the first closing brace, so "%{a%{b}" holds
  // the name "a%{b", and even an empty name can be filled. Inserted values are not scanned again.
  const std::vector<Case> cases{
      {"%{a} and %{a}", {"a"}, {"x"}, "x and x"},
      {"%{a}%{b}", {"b", "a"}, {"2", "1"}, "12"},
      {"%{a}", {"a", "a"}, {"first", "second"}, "first"},
      {"%{missing} stays", {"a"}, {"x"}, "%{missing} stays"},
      {"unclosed %{a", {"a"}, {"x"}, "unclosed %{a"},
      {"%{a} then unclosed %{a", {"a"}, {"x"}, "x then unclosed %{a"},
      {"100% and %{a}%", {"a"}, {"40"}, "100% and 40%"},
      {"%%{a}", {"a"}, {"x"}, "%x"},
      {"%{}", {""}, {"empty"}, "empty"},
      {"{a} %a", {"a"}, {"x"}, "{a} %a"},
      {"%{a}", {"a"}, {"%{a}"}, "%{a}"},
      {"%{a}", {"a"}, {"%{b}"}, "%{b}"},
      {"no placeholders", {}, {}, "no placeholders"},
      {"", {"a"}, {"x"}, ""},
      {"%{a%{b}", {"a%{b"}, {"odd"}, "odd"},
      {"版本 %{version}：完成", {"version"}, {"v1"}, "版本 v1：完成"},
      // More names than values: the extra names have nothing to give.
      {"%{a} %{b}", {"a", "b"}, {"1"}, "1 %{b}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(replace_placeholders(c.text, c.names, c.values), c.expected) << c.text;
  }
}

// MessageArg turns its value into text when it is constructed. A path comes out without quotes,
// unlike one written to a stream, which the path containing a space makes visible.
TEST(MessageArgs, ValuesInDisplayForm) {
  EXPECT_EQ(MessageArg("n", 42).value, "42");
  EXPECT_EQ(MessageArg("n", -7).value, "-7");
  EXPECT_EQ(MessageArg("n", std::size_t{1234567}).value, "1234567");
  EXPECT_EQ(MessageArg("p", std::filesystem::path("/a b/c")).value, "/a b/c");
  EXPECT_EQ(MessageArg("t", std::string_view("sv")).value, "sv");
  EXPECT_EQ(MessageArg("t", "literal").value, "literal");
}

// ---- reading the locale files ------------------------------------------------

TEST(LocaleFile, ReadsAFlatObjectOfTexts) {
  auto parsed = detail::parse_locale_file(R"({"b.key": "B", "a.key": "A \"quoted\" \u4e2d"})");
  ASSERT_EQ(parsed.error, "");
  ASSERT_EQ(parsed.entries.size(), 2u);
  EXPECT_EQ(parsed.entries[0], (std::pair<std::string, std::string>{"b.key", "B"}));
  EXPECT_EQ(parsed.entries[1], (std::pair<std::string, std::string>{"a.key", "A \"quoted\" 中"}));
  // An object without entries is valid input, not an error.
  EXPECT_EQ(detail::parse_locale_file("{}").error, "");
}

// A failed parse must not hand out partial results. In the duplicate case the first "a" is
// acceptable by itself, yet entries has to be empty once the second is met.
TEST(LocaleFile, RejectsWhatIsNotAFlatObjectOfTexts) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {R"({"a": "1", "a": "2"})", "duplicate key \"a\""},
      {R"({"a": 1})", "unexpected a value that is not a text for key \"a\""},
      {R"({"a": null})", "unexpected a value that is not a text for key \"a\""},
      {R"({"a": {"b": "c"}})", "unexpected a nested object for key \"a\""},
      {R"({"a": ["x"]})", "unexpected an array for key \"a\""},
      {R"("text")", "unexpected a text outside the top-level object"},
      {R"(["x"])", "unexpected an array"},
  };
  for (const auto& [json, error] : cases) {
    auto parsed = detail::parse_locale_file(json);
    EXPECT_EQ(parsed.error, error) << json;
    EXPECT_TRUE(parsed.entries.empty()) << json;
  }
  // Malformed JSON: empty input, a missing end, a trailing comma, a missing colon and text after
  // the object. Only the presence of an error is required here; its wording is left open.
  for (const char* broken : {"", "{", R"({"a": "b",})", R"({"a" "b"})", R"({"a": "b"} trailing)"}) {
    auto parsed = detail::parse_locale_file(broken);
    EXPECT_NE(parsed.error, "") << broken;
    EXPECT_TRUE(parsed.entries.empty()) << broken;
  }
}

// ---- threads -----------------------------------------------------------------

TEST(MessageThreads, ConcurrentFirstLookupsBuildTheCatalogueOnce) {
  // A new process, so that these are the very first lookups.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The build counter must be 0 before the threads start and 1 after they are joined, however the
  // first lookups overlap. Checks in the child are gathered in ok and wrong, because a failed
  // EXPECT there would not reach the parent, which sees only the exit code.
  EXPECT_EXIT(
      {
        bool ok = detail::catalogue_builds() == 0;
        constexpr int threads = 8;
        std::latch start(threads);
        std::atomic<int> wrong{0};
        std::vector<std::thread> workers;
        for (int i = 0; i < threads; ++i) {
          // i is captured by value because the loop goes on changing it while the thread runs. The
          // other captures are references, valid because the workers are joined before the block
          // ends.
          workers.emplace_back([&, i] {
            // No worker passes until all eight have arrived, which makes their first lookups as
            // simultaneous as possible.
            start.arrive_and_wait();
            // Even workers ask for Chinese explicitly and odd ones go through the current locale,
            // still English in a new process, so both entry points compete to build the catalogue.
            std::string text = i % 2 == 0 ? std::string(*try_translate("cn", "fix.prompt"))
                                          : lookup_message("fix.result", {{"r", "Ok"}});
            if (text != (i % 2 == 0 ? "要修复哪个版本？" : "Fix result: Ok")) ++wrong;
          });
        }
        for (auto& w : workers) w.join();
        ok = ok && wrong == 0 && detail::catalogue_builds() == 1 && catalogue_keys("en").size() == 727;
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(MessageThreads, LocaleChangesWhileOtherThreadsLookUp) {
  LocaleGuard guard;
  set_current_locale("en");
  const std::string en = "Which version do you want to remove?";
  const std::string cn = "要移除哪个版本？";
  std::atomic<bool> switched{false};
  std::atomic<int> bad{0};
  constexpr int readers = 4;
  constexpr int rounds = 2000;
  std::vector<std::thread> workers;
  for (int r = 0; r < readers; ++r) {
    workers.emplace_back([&] {
      for (int i = 0; i < rounds; ++i) {
        // The flag has to be read before the lookup. Read afterwards, it could turn true between
        // an English result and the check, and a correct lookup would be counted as bad.
        bool after = switched.load();
        std::string text = lookup_message("remove.prompt");
        std::string locale = current_locale();
        // Text and locale come from two separate calls and the writer may switch in between, so
        // each is checked alone and they are not compared with each other.
        if (text != en && text != cn) ++bad;
        if (locale != "en" && locale != "cn") ++bad;
        if (after && text != cn) ++bad;  // the switch is final: every later lookup is Chinese
      }
    });
  }
  std::thread writer([&] {
    // The last round, i = 199, sets "en", so the call after the loop is a real switch to "cn" and
    // the final one.
    for (int i = 0; i < 200; ++i) set_current_locale(i % 2 == 0 ? "cn" : "en");
    set_current_locale("cn");
    // Stored only after the last switch, so a reader that sees true is sure that "cn" is already
    // in force.
    switched = true;
  });
  writer.join();
  for (auto& w : workers) w.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(lookup_message("remove.prompt"), cn);
}

}  // namespace
}  // namespace rux::messages
