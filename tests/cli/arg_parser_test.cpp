// The argument layer on a small model of its own: the parsing forms, global
// options between levels, usage errors, help layout and styles.
#include "cli/arg_parser.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace rux::cli::args {
namespace {

Command toy() {
  Command root;
  root.name = "toy";
  root.version = "1.2.3";
  root.about = "A toy";
  root.long_about = "A toy with a longer story";
  root.help_subcommand = true;
  root.args.push_back(Arg::option("name", 'n', "name", "NAME", "Who to greet"));
  root.args.push_back(Arg::counter("loud", 'q', "loud", "Louder").make_global());
  root.args.push_back(
      Arg::option("mode", 0, "mode", "MODE", "How").with_possible_values({"on", "off"}).with_default("off").make_global());

  Command go;
  go.name = "go";
  go.about = "Go somewhere";
  go.args.push_back(Arg::positional("where", "WHERE", true, "Where to go"));
  go.args.push_back(Arg::positional("how", "HOW", false, "How to go"));
  go.args.push_back(Arg::option("speed", 's', "speed", "SPEED", "Speed").with_check([](const std::string& v) {
    if (v.find_first_not_of("0123456789") != std::string::npos) throw std::runtime_error("not a number");
    return v + "km/h";
  }));
  root.subcommands.push_back(go);

  Command own;
  own.name = "own";
  own.about = "Has its own loud";
  own.args.push_back(Arg::counter("loud", 'q', "loud", "Own louder"));
  root.subcommands.push_back(own);
  return root;
}

ParseResult run(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/bin/toy");
  return parse(toy(), words);
}

Matches ok(std::vector<std::string> words) {
  auto result = run(words);
  EXPECT_TRUE(result.ok()) << strip_styles(result.exit.err);
  return result.ok() ? std::move(*result.matches) : Matches{};
}

std::string error_of(std::vector<std::string> words) {
  auto result = run(words);
  EXPECT_FALSE(result.ok());
  EXPECT_EQ(result.exit.status, 2);
  EXPECT_EQ(result.exit.out, "");
  return strip_styles(result.exit.err);
}

TEST(ArgParser, ValueForms) {
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"--name", "bob"}, {"--name=bob"}, {"-n", "bob"}, {"-nbob"}, {"-n=bob"}}) {
    Matches m = ok(words);
    EXPECT_EQ(m.value("name"), "bob") << words[0];
    EXPECT_TRUE(m.given("name"));
  }
  EXPECT_EQ(ok({"--name="}).value("name"), "");
  EXPECT_EQ(ok({"-n", ""}).value("name"), "");
  EXPECT_EQ(ok({"-n", "-"}).value("name"), "-");
  EXPECT_EQ(ok({"--name=-x"}).value("name"), "-x");
  EXPECT_EQ(ok({"-qqn", "x"}).value("name"), "x");
  EXPECT_EQ(ok({"-qqn", "x"}).count("loud"), 2u);
}

TEST(ArgParser, DashWordIsNotTakenAsValue) {
  EXPECT_EQ(error_of({"--name", "-q"}),
            "error: a value is required for '--name <NAME>' but none was supplied\n\n"
            "Usage: toy [OPTIONS] [COMMAND]\n\nFor more information, try '--help'.\n");
  EXPECT_NE(error_of({"-n"}).find("a value is required for '--name <NAME>'"), std::string::npos);
  EXPECT_NE(error_of({"--mode"}).find("  [possible values: on, off]\n"), std::string::npos);
}

TEST(ArgParser, DefaultsAndGivenAreTold) {
  Matches m = ok({});
  EXPECT_EQ(m.value("mode"), "off");
  EXPECT_FALSE(m.given("mode"));
  EXPECT_FALSE(m.value("name"));
  EXPECT_EQ(m.count("loud"), 0u);
  EXPECT_EQ(m.subcommand_name, "");
}

TEST(ArgParser, CountStopsAtItsCap) {
  std::vector<std::string> words(300, "-q");
  EXPECT_EQ(ok(words).count("loud"), 255u);
  EXPECT_EQ(ok({std::string(1, '-') + std::string(260, 'q')}).count("loud"), 255u);
}

TEST(ArgParser, GlobalsTravelBetweenLevels) {
  struct Case {
    std::vector<std::string> words;
    unsigned loud;
    std::string mode;
  };
  for (const Case& c : std::vector<Case>{
           {{"-qqq", "go", "x"}, 3, "off"},
           {{"go", "x", "-qqq"}, 3, "off"},
           {{"-q", "go", "x", "-qq"}, 2, "off"},
           {{"-qqq", "go", "-q", "x"}, 1, "off"},
           {{"--mode", "on", "go", "x"}, 0, "on"},
           {{"--mode", "on", "go", "x", "--mode", "off"}, 0, "off"},
           {{"go", "--mode=on", "x"}, 0, "on"},
           {{"own", "-qq"}, 2, "off"},
           {{"-qqq", "own"}, 3, "off"},
       }) {
    Matches m = ok(c.words);
    std::string label = c.words[0] + " " + c.words[1];
    EXPECT_EQ(m.count("loud"), c.loud) << label;
    EXPECT_EQ(m.value("mode"), c.mode) << label;
    ASSERT_TRUE(m.subcommand) << label;
    EXPECT_EQ(m.subcommand->count("loud"), c.loud) << label;
    EXPECT_EQ(m.subcommand->value("mode"), c.mode) << label;
  }
}

TEST(ArgParser, PositionalsAndDoubleDash) {
  Matches m = ok({"go", "home", "--", "-x"});
  ASSERT_TRUE(m.subcommand);
  EXPECT_EQ(m.subcommand_name, "go");
  EXPECT_EQ(m.subcommand->value("where"), "home");
  EXPECT_EQ(m.subcommand->value("how"), "-x");
  EXPECT_EQ(ok({"go", "--", "go"}).subcommand->value("where"), "go");
  EXPECT_EQ(error_of({"--", "go"}).substr(0, 37), "error: unexpected argument 'go' found");
  EXPECT_EQ(error_of({"go", "a", "b", "c"}).substr(0, 37), "error: unexpected argument 'c' found\n");
  EXPECT_EQ(error_of({"go", "-x"}).substr(0, 38), "error: unexpected argument '-x' found\n");
  EXPECT_EQ(error_of({"go"}),
            "error: the following required arguments were not provided:\n  <WHERE>\n\n"
            "Usage: toy go [OPTIONS] <WHERE> [HOW]\n\nFor more information, try '--help'.\n");
}

TEST(ArgParser, ChecksRunWhileParsing) {
  EXPECT_EQ(ok({"go", "x", "-s", "12"}).subcommand->value("speed"), "12km/h");
  EXPECT_TRUE(error_of({"go", "x", "--speed=fast"})
                  .starts_with("error: invalid value 'fast' for '--speed <SPEED>': not a number\n\n"
                               "Usage: toy go [OPTIONS] <WHERE> [HOW]\n"));
}

TEST(ArgParser, UsageErrorTexts) {
  struct Case {
    std::vector<std::string> words;
    std::string first_line;
  };
  for (const Case& c : std::vector<Case>{
           {{"bogus"}, "error: unrecognized subcommand 'bogus'"},
           {{"--bogus"}, "error: unexpected argument '--bogus' found"},
           {{"-x"}, "error: unexpected argument '-x' found"},
           {{"go", "x", "-n", "a"}, "error: unexpected argument '-n' found"},
           {{"--mode", "ON"}, "error: invalid value 'ON' for '--mode <MODE>'"},
           {{"-n", "a", "--name", "b"}, "error: the argument '--name <NAME>' cannot be used multiple times"},
           {{"--loud=3"}, "error: unexpected value '3' for '--loud' found; no more were expected"},
           {{"\xff"}, "error: invalid UTF-8 was detected in one or more arguments"},
           {{"go", "x", "--speed", "\xc3\x28"}, "error: invalid UTF-8 was detected in one or more arguments"},
       }) {
    std::string err = error_of(c.words);
    EXPECT_EQ(err.substr(0, err.find('\n')), c.first_line) << c.words[0];
    EXPECT_TRUE(err.ends_with("\n\nFor more information, try '--help'.\n")) << c.words[0];
  }
  EXPECT_NE(error_of({"--nme", "x"}).find("\n\n  tip: a similar argument exists: '--name'\n\nUsage: toy"),
            std::string::npos);
  EXPECT_NE(error_of({"og"}).find("tip: a similar subcommand exists: 'go'"), std::string::npos);
  EXPECT_EQ(error_of({"--mode", "ON"}).find("tip:"), std::string::npos);
}

TEST(ArgParser, HelpAndVersionActWhenMet) {
  auto version = run({"-V", "bogus"});
  EXPECT_EQ(version.exit.status, 0);
  EXPECT_EQ(version.exit.out, "toy 1.2.3\n");
  EXPECT_EQ(run({"--version"}).exit.out, "toy 1.2.3\n");
  EXPECT_EQ(run({"bogus", "-V"}).exit.status, 2);
  EXPECT_EQ(run({"go", "-V"}).exit.status, 2);  // no version flag below the top

  auto help = run({"-n", "x", "-h", "--bogus"});
  EXPECT_EQ(help.exit.status, 0);
  EXPECT_EQ(help.exit.err, "");
  EXPECT_EQ(strip_styles(help.exit.out).substr(0, 7), "A toy\n\n");
  EXPECT_EQ(strip_styles(run({"--help"}).exit.out).substr(0, 27), "A toy with a longer story\n\n");
  EXPECT_EQ(strip_styles(run({"go", "--help"}).exit.out).substr(0, 14), "Go somewhere\n\n");
  EXPECT_EQ(run({"help", "go"}).exit.out, run({"go", "--help"}).exit.out);
  EXPECT_EQ(run({"help"}).exit.out, run({"--help"}).exit.out);
  EXPECT_EQ(strip_styles(run({"help", "og"}).exit.err).substr(0, 35), "error: unrecognized subcommand 'og'");
}

TEST(ArgParser, HelpLayout) {
  std::string short_help = strip_styles(run({"-h"}).exit.out);
  EXPECT_EQ(short_help,
            "A toy\n\n"
            "Usage: toy [OPTIONS] [COMMAND]\n\n"
            "Commands:\n"
            "  go    Go somewhere\n"
            "  own   Has its own loud\n"
            "  help  Print this message or the help of the given subcommand(s)\n\n"
            "Options:\n"
            "  -n, --name <NAME>  Who to greet\n"
            "  -q, --loud...      Louder\n"
            "      --mode <MODE>  How [default: off] [possible values: on, off]\n"
            "  -h, --help         Print help (see more with '--help')\n"
            "  -V, --version      Print version\n");
  std::string long_help = strip_styles(run({"--help"}).exit.out);
  EXPECT_NE(long_help.find("      --mode <MODE>\n          How\n\n          [default: off]\n"
                           "          [possible values: on, off]\n\n"),
            std::string::npos);
  EXPECT_NE(long_help.find("  -h, --help\n          Print help (see a summary with '-h')\n"), std::string::npos);
  std::string sub_help = strip_styles(run({"go", "-h"}).exit.out);
  EXPECT_EQ(sub_help,
            "Go somewhere\n\n"
            "Usage: toy go [OPTIONS] <WHERE> [HOW]\n\n"
            "Arguments:\n"
            "  <WHERE>  Where to go\n"
            "  [HOW]    How to go\n\n"
            "Options:\n"
            "  -s, --speed <SPEED>  Speed\n"
            "  -q, --loud...        Louder\n"
            "      --mode <MODE>    How [default: off] [possible values: on, off]\n"
            "  -h, --help           Print help\n");
  // The usage line names the program as it was started.
  auto renamed = parse(toy(), {"./other-name", "-h"});
  EXPECT_NE(strip_styles(renamed.exit.out).find("Usage: other-name [OPTIONS]"), std::string::npos);
  auto lossy = parse(toy(), {"./\xff", "bogus"});
  EXPECT_NE(strip_styles(lossy.exit.err).find("Usage: toy [OPTIONS]"), std::string::npos);
}

TEST(ArgParser, StylesAreAlwaysOn) {
  std::string help = run({"-h"}).exit.out;
  EXPECT_NE(help.find("\x1b[1m\x1b[4m\x1b[32mCommands:\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[1m\x1b[32mUsage:\x1b[0m"), std::string::npos);
  EXPECT_NE(help.find("\x1b[36m--name\x1b[0m \x1b[34m<NAME>\x1b[0m"), std::string::npos);
  std::string err = run({"bogus"}).exit.err;
  EXPECT_TRUE(err.starts_with("\x1b[1m\x1b[31merror:\x1b[0m unrecognized subcommand '\x1b[33mbogus\x1b[0m'\n"));

  Command plain = toy();
  plain.color = false;
  auto result = parse(plain, {"toy", "-h"});
  EXPECT_EQ(result.exit.out.find('\x1b'), std::string::npos);
}

TEST(ArgParser, ExpandCopiesGlobalsAndAddsBuiltins) {
  Command e = expand(toy());
  ASSERT_EQ(e.subcommands.size(), 3u);
  EXPECT_TRUE(e.subcommands[2].is_help_command);
  const Command& go = e.subcommands[0];
  std::vector<std::string> ids;
  for (const auto& a : go.args) ids.push_back(a.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"where", "how", "speed", "loud", "mode", "help"}));
  const Command& own = e.subcommands[1];
  EXPECT_EQ(own.find_id("loud")->help, "Own louder");
  EXPECT_TRUE(e.find_id("version"));
  EXPECT_FALSE(go.find_id("version"));
}

}  // namespace
}  // namespace rux::cli::args
