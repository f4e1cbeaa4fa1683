#pragma once
// A small, table-driven command-line layer. One model of a command (its
// options, positional arguments and subcommands) drives parsing, the short
// (-h) and long (--help) help, the version line, the usage errors and the
// shell-completion scripts (completions.hpp).
//
// Parsing follows the common conventions: "--name value", "--name=value",
// "-n value", "-nvalue", "-n=value", stacked short flags ("-vvv"), "--" ending
// the options. A value-taking option is not given a following word that
// starts with "-" (other than "-" alone): such a value must be joined.
// Arguments are read from left to right; help and version act when met, and
// the first error met is reported. Every argument must be valid UTF-8.
//
// Options marked `global` are copied into every subcommand that does not
// define an option with the same id; after parsing, the value given at the
// deepest level wins, and every level of the chosen path sees that value.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rux::cli::args {

enum class ArgKind {
  Value,       ///< an option taking one value, given at most once
  Count,       ///< a flag counting its occurrences (capped at max_count)
  Positional,  ///< a positional value, in definition order
  Help,        ///< the built-in help flag (-h / --help)
  Version,     ///< the built-in version flag (-V / --version)
};

struct Arg {
  std::string id;
  char short_name = 0;      ///< 0: none
  std::string long_name;    ///< empty: none
  std::string value_name;   ///< shown as <VALUE_NAME>
  ArgKind kind = ArgKind::Value;
  bool required = false;    ///< positional values only
  bool global = false;      ///< reaches every subcommand (see above)
  unsigned max_count = 255;
  std::vector<std::string> possible_values;  ///< empty: any text
  std::optional<std::string> default_value;
  std::string help;
  /// Runs on each value while parsing (after the possible-values check) and
  /// gives the text to store; throws a std::exception whose what() is the
  /// failure text, which becomes an "invalid value" usage error.
  std::function<std::string(const std::string&)> check;

  static Arg option(std::string id, char short_name, std::string long_name, std::string value_name,
                    std::string help);
  static Arg counter(std::string id, char short_name, std::string long_name, std::string help);
  static Arg positional(std::string id, std::string value_name, bool required, std::string help);

  Arg&& with_possible_values(std::vector<std::string> values) &&;
  Arg&& with_default(std::string value) &&;
  Arg&& with_check(std::function<std::string(const std::string&)> fn) &&;
  Arg&& make_global() &&;

  bool takes_value() const { return kind == ArgKind::Value || kind == ArgKind::Positional; }
  bool is_option() const { return kind != ArgKind::Positional; }
};

struct Command {
  std::string name;
  std::string version;     ///< non-empty: a -V/--version flag on this level
  std::string about;       ///< shown by -h
  std::string long_about;  ///< shown by --help (about when empty)
  std::vector<Arg> args;
  std::vector<Command> subcommands;
  bool help_subcommand = false;  ///< offer a "help" subcommand on this level
  bool color = true;             ///< help and errors carry terminal colours
  bool is_help_command = false;  ///< set on the built-in "help" subcommand

  const Command* find_subcommand(std::string_view name) const;
  const Arg* find_long(std::string_view name) const;
  const Arg* find_short(char c) const;
  const Arg* find_id(std::string_view id) const;
  std::vector<const Arg*> positionals() const;
  bool has_long_texts() const { return !long_about.empty(); }
};

/// The model as parsed and shown: global options copied into subcommands,
/// the help and version flags and the "help" subcommand added.
Command expand(const Command& root);
/// The same, made of the model itself instead of a copy.
Command expand(Command&& root);

struct ArgMatch {
  std::vector<std::string> values;  ///< the stored values, in order
  unsigned count = 0;               ///< occurrences (Count), values given otherwise
  bool from_command_line = false;   ///< false: only the default
};

struct Matches {
  std::map<std::string, ArgMatch, std::less<>> args;
  std::string subcommand_name;  ///< empty: no subcommand
  std::unique_ptr<Matches> subcommand;

  /// Whether the argument was given on the command line.
  bool given(std::string_view id) const;
  /// The value given, else the default, else none.
  std::optional<std::string> value(std::string_view id) const;
  unsigned count(std::string_view id) const;
};

/// What a parse that does not yield matches asks the process to do.
struct Exit {
  int status = 0;
  std::string out;  ///< for standard output
  std::string err;  ///< for standard error
};

struct ParseResult {
  std::optional<Matches> matches;  ///< set when the arguments were valid
  Exit exit;                       ///< otherwise: help, version or a usage error

  bool ok() const { return matches.has_value(); }
};

/// Parses argv (argv[0] is the program path, whose last component names the
/// program in usage lines when it is valid UTF-8). Usage errors have status 2
/// and their text on `err`; help and version have status 0 and `out`.
ParseResult parse(const Command& root, const std::vector<std::string>& argv);
/// The same, on the model itself instead of a copy.
ParseResult parse(Command&& root, const std::vector<std::string>& argv);

/// The help of the level reached by `path` (subcommand names below the root),
/// short or long. `bin_name` is the program name shown in the usage line.
std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help,
                        std::string_view bin_name);

/// "name version\n".
std::string render_version(const Command& root);

/// The text with terminal colour sequences (ESC [ ... m) removed.
std::string strip_styles(std::string_view text);

}  // namespace rux::cli::args
