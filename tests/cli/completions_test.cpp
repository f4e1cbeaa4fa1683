// The completion scripts, loaded by the real shells: each completes the
// subcommands, the options, and the fixed values of options and arguments.
#include "cli/completions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "cli/cli_args.hpp"
#include "support/test_env.hpp"

namespace rux::cli {
namespace {

namespace fs = std::filesystem;

// Expected candidates for an empty word after rux or after rux help-free options. Order is
// irrelevant because the queries compare sets, but the list must be exact: one name too many or
// too few fails every query that expects the full set.
const std::vector<std::string> kSubcommands = {"install", "list",   "select", "discover",        "remove",
                                               "rename",  "run",    "import", "purge",           "wizard",
                                               "gui",     "fix",    "install-drivers", "completions", "help"};
// Serves as the expected arguments of completions, and its size also bounds the cast to Shell in
// the last test, so the count has to follow the enumerators.
const std::vector<std::string> kShells = {"bash", "elvish", "fish", "powershell", "zsh"};

// Splits at any whitespace, so newline-separated output from bash and space-separated output from
// zsh or elvish compare alike. Order and repeats are lost, and blank output gives an empty set.
std::set<std::string> words_of(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string w; in >> w;) out.insert(w);
  return out;
}

std::set<std::string> set_of(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

/// One completion request: the words typed (the last one being completed)
/// and the candidates expected (exactly, as a set).
struct Query {
  // An empty last word means the cursor stands after a space, with nothing typed yet.
  std::vector<std::string> words;
  std::set<std::string> expected;
};

// One table drives bash, fish, zsh and elvish, so an entry has to hold in all four. Fish and zsh
// receive the words joined by plain spaces, so a word must not contain spaces or characters that a
// shell would interpret.
std::vector<Query> common_queries() {
  return {
      {{"rux", ""}, set_of(kSubcommands)},
      {{"rux", "ins"}, {"install", "install-drivers"}},
      {{"rux", "--do"}, {"--do-not-track"}},
      {{"rux", "-l", "list", ""}, set_of(kSubcommands)},  // a value, not a subcommand
      {{"rux", "--do-not-track", "t"}, {"true"}},
      {{"rux", "completions", ""}, set_of(kShells)},
      {{"rux", "-v", "completions", "z"}, {"zsh"}},
      {{"rux", "install", "--cl"}, {"--cleanup"}},
      {{"rux", "install", "--cleanup", ""}, {"true", "false"}},
      {{"rux", "wizard", "-l", "cn", "--python-v"}, {"--python-version-override"}},
      {{"rux", "list", "--"}, {"--do-not-track", "--help", "--verbose"}},
      {{"rux", "help", "re"}, {"remove", "rename"}},
      {{"rux", "fix", "--sk"}, {"--skip-prerequisites-check"}},
      {{"rux", "fix", "--skip-prerequisites-check", "f"}, {"false"}},
  };
}

// Shows an empty word as '', so {"rux", ""} reads rux '' in a failure message instead of ending in
// an invisible space.
std::string label(const Query& q) {
  std::string out;
  for (const auto& w : q.words) out += (out.empty() ? "" : " ") + (w.empty() ? std::string("''") : w);
  return out;
}

class CompletionScript : public ::testing::Test {
 protected:
  fs::path script(Shell shell) {
    fs::path file = dir_ / ("rux." + std::string(shell_name(shell)));
    test::write_file(file, completion_script(shell));
    return file;
  }

  // A non-zero exit is recorded without stopping the test, so the caller still gets the output to
  // compare.
  test::ProcessResult run(const std::vector<std::string>& argv, const std::string& input = {}) {
    auto result = test::run_process(argv, {}, dir_.path(), input, 60);
    EXPECT_EQ(result.status, 0) << argv[0] << ": " << result.err;
    return result;
  }

  test::HermeticHome home_;
  test::TempDir dir_;
};

TEST_F(CompletionScript, Bash) {
  fs::path file = script(Shell::Bash);
  // With -n bash only parses the script, which reports a syntax error apart from any wrong
  // candidates.
  run({"bash", "-n", file.string()});
  // Each query: source the script, set the words and call the function.
  for (const Query& q : common_queries()) {
    // The file is $1 and is shifted away, leaving the query words as the arguments. COMP_CWORD is
    // the zero-based index of the last one: rux install --cl has three words, so it is 2. An empty
    // COMPREPLY prints a blank line, which words_of drops.
    std::string program = "source \"$1\"; shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(( $# - 1 )); _rux; "
                          "printf '%s\\n' \"${COMPREPLY[@]}\"";
    // The second "bash" fills $0, so the script path lands in $1.
    std::vector<std::string> argv{"bash", "--norc", "--noprofile", "-c", program, "bash", file.string()};
    argv.insert(argv.end(), q.words.begin(), q.words.end());
    EXPECT_EQ(words_of(run(argv).out), q.expected) << label(q);
  }
  // The two -o options let bash fall back to its own completion, such as file names, when _rux
  // yields nothing.
  auto registered = run({"bash", "--norc", "-c", "source \"$1\"; complete -p rux", "bash", file.string()});
  EXPECT_EQ(registered.out, "complete -o bashdefault -o default -F _rux rux\n");
}

TEST_F(CompletionScript, Fish) {
  fs::path file = script(Shell::Fish);
  run({"fish", "--no-config", "--no-execute", file.string()});
  for (const Query& q : common_queries()) {
    std::string line;
    // {"rux", ""} becomes "rux " and the trailing space is what tells fish that a new word has
    // begun.
    for (const auto& w : q.words) line += (line.empty() ? "" : " ") + w;
    auto result = run({"fish", "--no-config", "-c", "source $argv[1]; complete -C $argv[2]", file.string(), line});
    std::set<std::string> got;
    std::istringstream in(result.out);
    // Fish prints a candidate, a tab and its description. Without a tab, find returns npos and
    // substr keeps the whole line.
    for (std::string l; std::getline(in, l);) got.insert(l.substr(0, l.find('\t')));
    EXPECT_EQ(got, q.expected) << label(q);
  }
  // Descriptions reach the shell as written: no expansion, quotes kept.
  auto described = run({"fish", "--no-config", "-c", "source $argv[1]; complete -C 'rux install --'",
                        file.string()});
  // The first text runs from the tab to the newline, so it pins a whole description including
  // $HOME and the backslashes; the others are fragments with quotes and backticks.
  for (const std::string expected :
       {"--vesk-tarvik-json-path\tAbsolute path to save rux_tarvik.json file. Default is "
        "$HOME/.ombrix/tools/rux_tarvik.json on POSIX systems and C:\\Ombrix\\tools\\rux_tarvik.json on Windows "
        "systems\n",
        "as it's very last move", "This is the 'ombrix/vesk-tarvik' part", "it will default to `python`."}) {
    EXPECT_NE(described.out.find(expected), std::string::npos) << expected;
  }
}

/// Drives an interactive zsh through a pseudo-terminal (zpty): loads the
/// completion system and the script, then for each argument types it with a
/// TAB and prints the candidates that the completion functions add, one
/// query per output line.
const char* const kZshDriver = R"(
zmodload zsh/zpty
script=$1
shift
zpty z zsh -f -i
zpty -w z "PS1='' PS2='' RPS1=''"
zpty -w z "autoload -Uz compinit; compinit -u -D"
zpty -w z "source ${(q)script}"
zpty -w z 'compadd() { local -a __hits; builtin compadd -A __hits "$@"; local h; for h in $__hits; do print -r -- "HIT:$h"; done; builtin compadd "$@"; }'
zpty -w z '__done() { print -r -- "END""MARK" }'
local line typed
local -a out
integer n
for typed in "$@"; do
  zpty -w z 'comppostfuncs=(__done); print READY""MARK'
  n=0
  while (( n++ < 6000 )); do
    if zpty -r -t z line; then [[ $line == *READYMARK* ]] && break; else sleep 0.01; fi
  done
  zpty -n -w z "$typed"$'\t'
  out=()
  n=0
  while (( n++ < 6000 )); do
    if zpty -r -t z line; then
      [[ $line == *ENDMARK* ]] && break
      [[ $line == *HIT:* ]] && out+=("${${line#*HIT:}%%$'\r'*}")
    else
      sleep 0.01
    fi
  done
  print -r -- "${(j: :)out}"
  zpty -n -w z $'\C-u'
done
zpty -d z
)";

TEST_F(CompletionScript, Zsh) {
  fs::path file = script(Shell::Zsh);
  run({"zsh", "-n", file.string()});
  // The driver waits for READYMARK before typing and for ENDMARK after the TAB. Both are written
  // split in two in the commands sent, so the terminal's echo of a command cannot pass for its
  // output. comppostfuncs is set again for each query because zsh drops the functions after
  // running them. Each wait ends after 6000 rounds, so a stuck query gives a short answer instead
  // of a hang, and Ctrl-U clears the line for the next one.
  test::write_file(dir_ / "drive.zsh", kZshDriver);
  std::vector<std::string> argv{"zsh", "-f", (dir_ / "drive.zsh").string(), file.string()};
  std::vector<Query> queries = common_queries();
  for (const Query& q : queries) {
    std::string line;
    for (const auto& w : q.words) line += (line.empty() ? "" : " ") + w;
    // All queries go to a single zsh, so the completion system loads only once.
    argv.push_back(line);
  }
  std::istringstream in(run(argv).out);
  for (const Query& q : queries) {
    std::string line;
    // Answers are matched to queries by position, and a query without candidates still prints a
    // blank line. A missing line therefore means the driver stopped early, and going on would be
    // pointless.
    ASSERT_TRUE(std::getline(in, line)) << "no answer for " << label(q);
    EXPECT_EQ(words_of(line), q.expected) << label(q);
  }
}

TEST_F(CompletionScript, Elvish) {
  fs::path file = script(Shell::Elvish);
  // The editor (and so the completion API) exists only in an interactive
  // elvish: run one under a pseudo-terminal with `script`, have it load the
  // completion script and write the candidates of every query to a file.
  std::string driver = "use str\neval (slurp < '" + file.string() + "')\n";
  std::vector<Query> queries = common_queries();
  for (const Query& q : queries) {
    std::string words;
    // Quoting keeps an empty last word as '' in the elvish list.
    for (const auto& w : q.words) words += " '" + w + "'";
    driver += "var words = [" + words + "]\n";
    // The completer is called directly, without the editor's own filtering, so the driver keeps
    // only stems that begin with the last word: ins leaves install and install-drivers. Appending
    // one line per query keeps out.txt in query order.
    driver += "echo (str:join ' ' [(for c [($edit:completion:arg-completer[rux] $@words)] { "
              "if (str:has-prefix $c[stem] $words[-1]) { put $c[stem] } })]) >> out.txt\n";
  }
  test::write_file(dir_ / "driver.elv", driver);
  // The -e option passes on elvish's exit status, which run checks. The typed exit ends the
  // interactive shell once the driver has finished.
  auto result = run({"script", "-qec", "elvish -norc", "/dev/null"}, "eval (slurp < driver.elv); exit\n");
  std::istringstream in(test::read_file(dir_ / "out.txt"));
  for (const Query& q : queries) {
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "no answer for " << label(q) << "\n" << args::strip_styles(result.out);
    EXPECT_EQ(words_of(line), q.expected) << label(q);
  }
}

TEST(CompletionsPowerShell, Structure) {
  // Here the generated text is inspected and no PowerShell is started.
  std::string s = completion_script(Shell::PowerShell);
  EXPECT_NE(s.find("Register-ArgumentCompleter -Native -CommandName 'rux' -ScriptBlock {"), std::string::npos);
  // One case per command level, each subcommand offered at the top.
  for (const auto& sub : kSubcommands) {
    // help is checked only as a candidate, not for a case of its own.
    if (sub != "help") {
      EXPECT_NE(s.find("        'rux;" + sub + "' {\n"), std::string::npos) << sub;
    }
    EXPECT_NE(s.find("[CompletionResult]::new('" + sub + "', '" + sub + "', [CompletionResultType]::ParameterValue"),
              std::string::npos)
        << sub;
  }
  EXPECT_NE(s.find("        'rux' {\n"), std::string::npos);
  for (const auto& option : {"--python-version-override", "--do-not-track", "-p", "--path"})
    EXPECT_NE(s.find("[CompletionResult]::new('" + std::string(option) + "', '"), std::string::npos) << option;
  // Inside single quotes PowerShell writes an apostrophe as two.
  EXPECT_NE(s.find("as it''s very last move"), std::string::npos);
  // Quotes pair up and brackets balance outside the quoted texts.
  int braces = 0, parens = 0;
  bool quoted = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quoted) {
      // A doubled quote is skipped as a pair and the text goes on: in 'it''s' only the last quote
      // closes it.
      if (c == '\'' && i + 1 < s.size() && s[i + 1] == '\'') ++i;
      else if (c == '\'') quoted = false;
      continue;
    }
    if (c == '\'') quoted = true;
    if (c == '{') ++braces;
    if (c == '}') --braces;
    if (c == '(') ++parens;
    if (c == ')') --parens;
    // Checking at every step catches a closer that comes before its opener, as in "} {", where the
    // final count would still be zero.
    ASSERT_GE(braces, 0);
    ASSERT_GE(parens, 0);
  }
  EXPECT_FALSE(quoted);
  EXPECT_EQ(braces, 0);
  EXPECT_EQ(parens, 0);
}

TEST(CompletionsScript, NamesTheProgramRux) {
  for (size_t i = 0; i < kShells.size(); ++i) {
    // Relies on the Shell values running from zero without gaps.
    std::string s = completion_script(static_cast<Shell>(i));
    EXPECT_NE(s.find("rux"), std::string::npos);
    EXPECT_EQ(s.find("toy"), std::string::npos);
  }
  // The layer itself takes any program name.
  args::Command toy;
  // The command is named toy but the call passes toy-2, and the expected _toy_2 shows that the
  // argument decides the function name, with the dash turned into an underscore.
  toy.name = "toy";
  toy.subcommands.push_back(args::Command{"go", "", "Go", "", {}, {}});
  EXPECT_NE(args::completion_script(toy, args::CompletionShell::Bash, "toy-2").find("complete -F _toy_2"),
            std::string::npos);
}

}  // namespace
}  // namespace rux::cli
