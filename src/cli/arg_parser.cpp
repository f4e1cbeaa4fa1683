/*
 * Turns a declared tree of commands and arguments into parse results, help pages and usage errors.
 * A tree first goes through expand, which hands global arguments down and adds the built-in help
 * and version entries; parse and render_help do this themselves. Parser then walks argv once,
 * pushing a Level for each subcommand it enters, and either fills a tree of Matches or sets an
 * exit with a status and text. Mistakes are thrown as UsageError inside the parser and become such
 * an exit in run, so nothing is printed here.
 */
#include "cli/arg_parser.hpp"

#include "lib/base/debug_form.hpp"
#include "lib/base/text_utils.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace rux::cli::args {

// ---------------------------------------------------------------------------
// Model

Arg Arg::option(std::string id, char short_name, std::string long_name, std::string value_name,
                std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.short_name = short_name;
  arg.long_name = std::move(long_name);
  arg.value_name = std::move(value_name);
  arg.kind = ArgKind::Value;
  arg.help = std::move(help);
  return arg;
}

Arg Arg::counter(std::string id, char short_name, std::string long_name, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.short_name = short_name;
  arg.long_name = std::move(long_name);
  arg.kind = ArgKind::Count;
  arg.help = std::move(help);
  return arg;
}

Arg Arg::positional(std::string id, std::string value_name, bool required, std::string help) {
  Arg arg;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.kind = ArgKind::Positional;
  arg.required = required;
  arg.help = std::move(help);
  return arg;
}

// The with_ and make_global modifiers work on a temporary and return a reference to that same
// object, so a chain that starts at Arg::option must end in a copy or move into a real Arg within
// the same expression. A reference kept from the chain would dangle.
Arg&& Arg::with_possible_values(std::vector<std::string> values) && {
  possible_values = std::move(values);
  return std::move(*this);
}

Arg&& Arg::with_default(std::string value) && {
  default_value = std::move(value);
  return std::move(*this);
}

// The function gets the raw text and returns the value to store, so it may normalise as well as
// validate. It rejects a value by throwing a std::exception, whose what() ends the usage error. It
// runs after the possible_values test.
Arg&& Arg::with_check(std::function<std::string(const std::string&)> fn) && {
  check = std::move(fn);
  return std::move(*this);
}

Arg&& Arg::make_global() && {
  global = true;
  return std::move(*this);
}

// The result points into subcommands, as the find_ methods below point into args. Adding an
// element to the container can invalidate it, so the tree has to be complete before such pointers
// are kept.
const Command* Command::find_subcommand(std::string_view sub_name) const {
  for (const auto& sub : subcommands)
    if (sub.name == sub_name) return &sub;
  return nullptr;
}

const Arg* Command::find_long(std::string_view long_name_) const {
  // The empty-name test matters for input such as "--=x", which is looked up under an empty name
  // and would otherwise match an option that has just a short letter.
  for (const auto& arg : args)
    if (arg.is_option() && !arg.long_name.empty() && arg.long_name == long_name_) return &arg;
  return nullptr;
}

const Arg* Command::find_short(char c) const {
  for (const auto& arg : args)
    if (arg.is_option() && arg.short_name != 0 && arg.short_name == c) return &arg;
  return nullptr;
}

const Arg* Command::find_id(std::string_view arg_id) const {
  // Looks at arguments of every kind, positionals included, unlike the two lookups by option name.
  for (const auto& arg : args)
    if (arg.id == arg_id) return &arg;
  return nullptr;
}

// Declaration order is kept, and the parser assigns words to positionals by index in this list, so
// reordering the declarations changes the meaning of a command line.
std::vector<const Arg*> Command::positionals() const {
  std::vector<const Arg*> result;
  for (const auto& arg : args)
    if (arg.kind == ArgKind::Positional) result.push_back(&arg);
  return result;
}

namespace {

constexpr const char* kHelpAbout = "Print this message or the help of the given subcommand(s)";

Arg builtin_help() {
  Arg arg;
  arg.id = "help";
  arg.short_name = 'h';
  arg.long_name = "help";
  arg.kind = ArgKind::Help;
  arg.help = "Print help";
  return arg;
}

Arg builtin_version() {
  Arg arg;
  arg.id = "version";
  arg.short_name = 'V';
  arg.long_name = "version";
  arg.kind = ArgKind::Version;
  arg.help = "Print version";
  return arg;
}

// Expands one level and then its subcommands. It appends without looking for earlier built-ins, so
// a tree must pass through here once; a second pass would add another help option and another help
// subcommand.
void expand_into(Command& cmd, const std::vector<Arg>& inherited) {
  std::vector<Arg> globals = inherited;
  for (const auto& arg : cmd.args) {
    if (!arg.global) continue;
    auto same = std::find_if(globals.begin(), globals.end(), [&](const Arg& g) { return g.id == arg.id; });
    // A global declared again at this level replaces the inherited one for the levels below, with
    // the id deciding what counts as the same argument.
    if (same != globals.end()) *same = arg;
    else globals.push_back(arg);
  }
  // An argument the command declares itself under the same id wins over the inherited one. The
  // built-in options follow, so they come last in the option list of the help.
  for (const auto& g : inherited)
    if (!cmd.find_id(g.id)) cmd.args.push_back(g);
  cmd.args.push_back(builtin_help());
  if (!cmd.version.empty()) cmd.args.push_back(builtin_version());

  // The recursion comes before the help subcommand is added, so that one gets neither the globals
  // nor its own -h and --version; Parser::help_command deals with -h and --help after "help"
  // itself.
  for (auto& sub : cmd.subcommands) expand_into(sub, globals);

  if (cmd.help_subcommand && !cmd.subcommands.empty()) {
    Command help;
    help.name = "help";
    help.about = kHelpAbout;
    help.is_help_command = true;
    help.color = cmd.color;
    Arg names = Arg::positional("subcommand", "COMMAND", false, "Print help for the subcommand(s)");
    help.args.push_back(std::move(names));
    cmd.subcommands.push_back(std::move(help));
  }
}

}  // namespace

// Copies the tree and leaves the work to the overload below, so the caller's tree stays unexpanded
// and can be used again.
Command expand(const Command& root) { return expand(Command(root)); }

Command expand(Command&& root) {
  Command result = std::move(root);
  expand_into(result, {});
  return result;
}

// True for what was typed, not for a default filled in. After merge_globals it is also true at the
// other levels that know a global argument typed at one of them.
bool Matches::given(std::string_view arg_id) const {
  auto it = args.find(arg_id);
  return it != args.end() && it->second.from_command_line;
}

// Returns the typed value or else the default, and nullopt when there is neither. Use given to
// tell the first two apart.
std::optional<std::string> Matches::value(std::string_view arg_id) const {
  auto it = args.find(arg_id);
  if (it == args.end() || it->second.values.empty()) return std::nullopt;
  return it->second.values.back();
}

unsigned Matches::count(std::string_view arg_id) const {
  auto it = args.find(arg_id);
  return it == args.end() ? 0 : it->second.count;
}

// ---------------------------------------------------------------------------
// Text helpers

std::string strip_styles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      size_t j = i + 2;
      while (j < text.size() && text[j] != 'm') ++j;
      // Leaves i on the closing 'm', which the loop's increment then passes. A sequence without an
      // 'm' drops the rest of the text.
      i = j;
      continue;
    }
    out += text[i];
  }
  return out;
}

namespace {

/// Number of characters (code points) of a UTF-8 text.
size_t width(std::string_view text) {
  size_t w = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so "é" with its two bytes
  // counts as 1. Column padding relies on this instead of size().
  for (char c : text)
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++w;
  return w;
}

/// Edits (insertions, deletions, substitutions, swaps of neighbours) from a to b.
size_t edit_distance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i bytes of a and the first j bytes of b. The
  // first row and column are pure insertions or deletions, and each other cell builds on cells
  // already filled. It compares bytes, so replacing one non-ASCII letter may cost more than 1.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Two swapped neighbours cost one edit: "hlep" is 1 away from "help", where substitutions
      // alone would make it 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

/// The closest candidate, when it is close enough to be a likely typo.
std::optional<std::string> similar(std::string_view typed, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  size_t best_distance = 0;
  for (const auto& c : candidates) {
    size_t d = edit_distance(typed, c);
    // Allows one edit per three bytes of the shorter text and at least one: "isntall" against
    // "install" may differ by 7 / 3 = 2, a four-letter name by 1. On a tie the earlier candidate
    // stays, because a later one must be strictly closer.
    size_t limit = std::max<size_t>(1, std::min(typed.size(), c.size()) / 3);
    if (d <= limit && (!best || d < best_distance)) {
      best = c;
      best_distance = d;
    }
  }
  return best;
}

/// Terminal styles of help and error output.
class Styles {
 public:
  explicit Styles(bool on) : on_(on) {}
  std::string header(std::string_view t) const { return wrap("\x1b[1m\x1b[4m\x1b[32m", t); }
  std::string usage(std::string_view t) const { return wrap("\x1b[1m\x1b[32m", t); }
  std::string literal(std::string_view t) const { return wrap("\x1b[36m", t); }
  std::string placeholder(std::string_view t) const { return wrap("\x1b[34m", t); }
  std::string error(std::string_view t) const { return wrap("\x1b[1m\x1b[31m", t); }
  std::string valid(std::string_view t) const { return wrap("\x1b[32m", t); }
  std::string invalid(std::string_view t) const { return wrap("\x1b[33m", t); }
  // Carries no escape codes even when styles are on; the bracketed notes still go through it so
  // that they share one style.
  std::string context(std::string_view t) const { return std::string(t); }

 private:
  // Each piece ends with a full reset, so styled pieces can be joined freely but not nested: an
  // inner reset would also end the outer style. Empty text yields no codes at all.
  std::string wrap(const char* code, std::string_view t) const {
    if (!on_ || t.empty()) return std::string(t);
    return std::string(code) + std::string(t) + "\x1b[0m";
  }
  bool on_;
};

/// A piece of help text and its width on screen.
struct Cell {
  std::string styled;
  size_t plain = 0;
  // Both parameters must be the same text with and without escape codes. Padding is computed from
  // plain, since the codes in styled take no room on screen.
  void add(const std::string& styled_part, std::string_view plain_part) {
    styled += styled_part;
    plain += width(plain_part);
  }
};

/// How an argument is named in messages: "--locale <LOCALE>", "--verbose", "<SHELL>".
std::string display_name(const Arg& arg) {
  if (arg.kind == ArgKind::Positional) return "<" + arg.value_name + ">";
  std::string name = arg.long_name.empty() ? std::string("-") + arg.short_name : "--" + arg.long_name;
  if (arg.kind == ArgKind::Value) name += " <" + arg.value_name + ">";
  return name;
}

bool has_options(const Command& cmd) {
  // Help and version are left out because expansion adds them on its own; counting them would put
  // "[OPTIONS]" into the usage of commands that declare no option.
  for (const auto& arg : cmd.args)
    if (arg.is_option() && arg.kind != ArgKind::Help && arg.kind != ArgKind::Version) return true;
  return false;
}

// Builds the line from the expanded command, for example "rux install [OPTIONS] <NAME>" for a
// command with one option and one required positional. The help command gets "..." after its
// positional because it accepts a whole path of names.
Cell usage_cell(const Command& cmd, const std::vector<std::string>& names, const Styles& st) {
  Cell cell;
  std::string joined = join(names, " ");
  cell.add(st.literal(joined), joined);
  auto piece = [&](const std::string& text) {
    cell.add(" ", " ");
    cell.add(st.placeholder(text), text);
  };
  if (has_options(cmd)) piece("[OPTIONS]");
  for (const Arg* pos : cmd.positionals()) {
    std::string text = pos->required ? "<" + pos->value_name + ">" : "[" + pos->value_name + "]";
    if (cmd.is_help_command) text += "...";
    piece(text);
  }
  if (!cmd.subcommands.empty()) piece("[COMMAND]");
  return cell;
}

std::string usage_line(const Command& cmd, const std::vector<std::string>& names, const Styles& st) {
  return st.usage("Usage:") + " " + usage_cell(cmd, names, st).styled;
}

/// The bracketed annotations behind an argument's help text.
std::string spec_values(const Arg& arg, const Styles& st, std::string_view sep) {
  std::vector<std::string> parts;
  if (arg.default_value) parts.push_back(st.context("[default: ") + *arg.default_value + st.context("]"));
  if (!arg.possible_values.empty())
    parts.push_back(st.context("[possible values: ") + join(arg.possible_values, ", ") + st.context("]"));
  return join(parts, sep);
}

std::string help_text(const Arg& arg, const Command& cmd, bool long_help) {
  // Just the built-in help option has a text that depends on the command: it points to the other
  // form, -h or --help, when the command has long texts and the two forms therefore differ.
  if (arg.kind != ArgKind::Help || !cmd.has_long_texts()) return arg.help;
  return long_help ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
}

Cell arg_spec(const Arg& arg, const Styles& st) {
  Cell cell;
  if (arg.kind == ArgKind::Positional) {
    std::string text = (arg.required ? "<" : "[") + arg.value_name + (arg.required ? ">" : "]");
    cell.add(st.placeholder(text), text);
    return cell;
  }
  if (arg.short_name) {
    std::string s = std::string("-") + arg.short_name;
    cell.add(st.literal(s), s);
    if (!arg.long_name.empty()) cell.add(", ", ", ");
  } else {
    // Four blanks are as wide as "-x, ", so long names line up whether or not an option has a
    // short letter.
    cell.add("    ", "    ");
  }
  if (!arg.long_name.empty()) {
    std::string l = "--" + arg.long_name;
    cell.add(st.literal(l), l);
  }
  if (arg.kind == ArgKind::Value) {
    std::string v = "<" + arg.value_name + ">";
    cell.add(" ", " ");
    cell.add(st.placeholder(v), v);
  } else if (arg.kind == ArgKind::Count) {
    cell.add("...", "...");
  }
  return cell;
}

constexpr size_t kTermWidth = 100;

// Renders the specs first to find the widest one, then chooses one layout for the whole list. An
// empty list writes nothing, not even the heading.
void write_args(std::string& out, const std::string& heading, const std::vector<const Arg*>& list,
                const Command& cmd, bool long_help, const Styles& st) {
  if (list.empty()) return;
  out += st.header(heading) + "\n";
  std::vector<Cell> specs;
  size_t longest = 0;
  for (const Arg* arg : list) {
    specs.push_back(arg_spec(*arg, st));
    longest = std::max(longest, specs.back().plain);
  }
  // Long help puts each help text on its own line; short help does so only
  // when a text would not fit beside a wide column.
  bool next_line = long_help;
  if (!next_line) {
    // With a longest spec of 30 columns, taken is 42, which is above 40 of the 100 columns, so a
    // text wider than 58 moves the whole list to the next-line layout. With 28 it is 40, not above
    // the limit, and texts stay beside the specs. Testing taken < kTermWidth first keeps the
    // unsigned subtraction from wrapping.
    size_t taken = longest + 12;
    for (const Arg* arg : list) {
      size_t h = width(help_text(*arg, cmd, false)) + width(strip_styles(spec_values(*arg, st, " ")));
      if (taken < kTermWidth && taken * 10 > kTermWidth * 4 && h > kTermWidth - taken) next_line = true;
    }
  }
  for (size_t i = 0; i < list.size(); ++i) {
    const Arg& arg = *list[i];
    std::string help = help_text(arg, cmd, long_help);
    // In long help the annotations stand on separate lines, and the ten blanks in the separator
    // match the indentation that the first of them gets below.
    std::string specs_text = spec_values(arg, st, next_line && long_help ? "\n          " : " ");
    out += "  " + specs[i].styled;
    if (next_line && long_help) {
      out += "\n";
      if (!help.empty()) out += "          " + help + "\n";
      if (!specs_text.empty()) {
        if (!help.empty()) out += "\n";
        out += "          " + specs_text + "\n";
      }
      if (i + 1 < list.size()) out += "\n";
    } else if (next_line) {
      std::string text = help;
      if (!specs_text.empty()) text += (text.empty() ? "" : " ") + specs_text;
      out += "\n";
      if (!text.empty()) out += "          " + text + "\n";
    } else {
      std::string text = help;
      if (!specs_text.empty()) text += (text.empty() ? "" : " ") + specs_text;
      // Pads to the longest spec plus two columns: with a longest spec of 20, one of 11 gets 11
      // blanks. An argument without text gets no padding, which avoids trailing blanks.
      if (!text.empty()) out += std::string(longest - specs[i].plain + 2, ' ') + text;
      out += "\n";
    }
  }
}

void write_subcommands(std::string& out, const Command& cmd, const Styles& st) {
  if (cmd.subcommands.empty()) return;
  out += st.header("Commands:") + "\n";
  size_t longest = 0;
  // The column width comes from the names alone, so the about texts line up: beside "install", a
  // two-letter name is followed by 7 - 2 + 2 = 7 blanks.
  for (const auto& sub : cmd.subcommands) longest = std::max(longest, width(sub.name));
  for (const auto& sub : cmd.subcommands) {
    out += "  " + st.literal(sub.name);
    if (!sub.about.empty()) out += std::string(longest - width(sub.name) + 2, ' ') + sub.about;
    out += "\n";
  }
}

/// The level of the expanded tree reached by `path`; null when a name is unknown.
const Command* walk(const Command& root, const std::vector<std::string>& path) {
  const Command* cmd = &root;
  for (const auto& name : path) {
    cmd = cmd->find_subcommand(name);
    if (!cmd) return nullptr;
  }
  return cmd;
}

std::string help_for(const Command& cmd, const std::vector<std::string>& names, bool long_help,
                     const Styles& st) {
  // A long help request falls back to the short page when the command has no long texts, so
  // callers can ask for the long form without checking.
  long_help = long_help && cmd.has_long_texts();
  std::string out;
  const std::string& about = long_help ? cmd.long_about : cmd.about;
  if (!about.empty()) out += about + "\n\n";
  out += usage_line(cmd, names, st) + "\n";
  std::vector<const Arg*> positionals = cmd.positionals();
  std::vector<const Arg*> options;
  for (const auto& arg : cmd.args)
    if (arg.is_option()) options.push_back(&arg);
  if (!cmd.subcommands.empty()) {
    out += "\n";
    write_subcommands(out, cmd, st);
  }
  if (!positionals.empty()) {
    out += "\n";
    write_args(out, "Arguments:", positionals, cmd, long_help, st);
  }
  if (!options.empty()) {
    out += "\n";
    write_args(out, "Options:", options, cmd, long_help, st);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Parser

struct UsageError {
  std::string message;        ///< styled
  std::vector<std::string> notes;  ///< extra lines after the message, styled
  std::optional<std::string> tip;  ///< styled
};

// One command on the path typed so far. cmd points into the expanded tree, and matches into the
// result tree, whose nested nodes are held by unique_ptr and so keep their address while levels_
// grows.
struct Level {
  const Command* cmd;
  Matches* matches;
  std::vector<std::string> names;
  size_t next_positional = 0;
};

class Parser {
 public:
  // Keeps references to both parameters, so the expanded tree and argv must outlive the parser;
  // parse below holds the tree in a local for that reason.
  Parser(const Command& root, const std::vector<std::string>& argv)
      : root_(root), argv_(argv), st_(root.color) {}

  ParseResult run() {
    bin_ = root_.name;
    if (!argv_.empty()) {
      const std::string& first = argv_[0];
      // The usage lines show the name the program was called by: "/usr/bin/rux" becomes "rux". An
      // empty or non-UTF-8 base name leaves the root command's name in place.
      auto slash = first.find_last_of('/');
      std::string base = slash == std::string::npos ? first : first.substr(slash + 1);
      if (!base.empty() && rux::is_valid_utf8(base)) bin_ = base;
    }
    Matches root_matches;
    // The root level is pushed before the UTF-8 test because fail reads levels_.back() for the
    // usage line.
    levels_.push_back({&root_, &root_matches, {bin_}});
    for (size_t i = 1; i < argv_.size(); ++i) {
      if (!rux::is_valid_utf8(argv_[i])) return fail({"invalid UTF-8 was detected in one or more arguments", {}, {}});
    }
    try {
      bool only_positionals = false;
      // The steps below can move pos_ forward when an option takes the next word as its value. A
      // lone "-" is too short for either option branch and goes to word, as does everything after
      // the first "--".
      for (pos_ = 1; pos_ < argv_.size(); ++pos_) {
        const std::string& a = argv_[pos_];
        if (!only_positionals && a == "--") {
          only_positionals = true;
        } else if (!only_positionals && a.size() > 2 && a.compare(0, 2, "--") == 0) {
          if (auto done = long_option(a)) return std::move(*done);
        } else if (!only_positionals && a.size() > 1 && a[0] == '-') {
          if (auto done = short_options(a)) return std::move(*done);
        } else {
          if (auto done = word(a, only_positionals)) return std::move(*done);
        }
      }
      // Runs after all words are read, so a help or version request has already returned and works
      // even when required arguments are missing.
      check_required();
    } catch (const UsageError& e) {
      return fail(e);
    }
    fill_defaults();
    merge_globals();
    ParseResult result;
    result.matches = std::move(root_matches);
    return result;
  }

 private:
  Level& level() { return levels_.back(); }

  // Usage errors exit with status 2. The usage line comes from the last level, so a step that
  // wants another command's usage adjusts levels_ before it throws.
  ParseResult fail(const UsageError& e) {
    const Level& lvl = levels_.back();
    std::string err = st_.error("error:") + " " + e.message + "\n";
    for (const auto& note : e.notes) err += note + "\n";
    if (e.tip) err += "\n  " + st_.valid("tip:") + " " + *e.tip + "\n";
    err += "\n" + usage_line(*lvl.cmd, lvl.names, st_) + "\n\n";
    err += "For more information, try '" + st_.literal("--help") + "'.\n";
    ParseResult result;
    result.exit = {2, "", err};
    return result;
  }

  ParseResult help_exit(const Command& cmd, const std::vector<std::string>& names, bool long_help) {
    ParseResult result;
    result.exit = {0, help_for(cmd, names, long_help, st_), ""};
    return result;
  }

  std::string quoted_invalid(std::string_view text) const { return "'" + st_.invalid(text) + "'"; }

  [[noreturn]] void unexpected(const std::string& arg, std::optional<std::string> tip = std::nullopt) {
    throw UsageError{"unexpected argument " + quoted_invalid(arg) + " found", {}, std::move(tip)};
  }

  // Callers pass a Help or a Version argument. Help describes the current level, while the version
  // printed is the root's even when a subcommand has one of its own.
  std::optional<ParseResult> builtin(const Arg& arg, bool long_form) {
    if (arg.kind == ArgKind::Help) return help_exit(*level().cmd, level().names, long_form);
    ParseResult result;
    result.exit = {0, render_version(root_), ""};
    return result;
  }

  std::optional<ParseResult> long_option(const std::string& a) {
    std::string name = a.substr(2);
    std::optional<std::string> inline_value;
    // Splits at the first '=', so "--name=a=b" gives the value "a=b". "--name=" gives an empty
    // value, which is distinct from no inline value and does not take the next word.
    if (auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Arg* arg = level().cmd->find_long(name);
    if (!arg) {
      std::vector<std::string> longs;
      for (const auto& cand : level().cmd->args)
        if (cand.is_option() && !cand.long_name.empty()) longs.push_back(cand.long_name);
      std::optional<std::string> tip;
      if (auto near = similar(name, longs))
        tip = "a similar argument exists: '" + st_.valid("--" + *near) + "'";
      unexpected("--" + name, tip);
    }
    // Tested before the built-ins and counters, so "--help=x" is an error and not a help request.
    if (arg->kind != ArgKind::Value && inline_value) {
      throw UsageError{"unexpected value " + quoted_invalid(*inline_value) + " for '" +
                           st_.literal(display_name(*arg)) + "' found; no more were expected",
                       {}, {}};
    }
    if (arg->kind == ArgKind::Help || arg->kind == ArgKind::Version) return builtin(*arg, true);
    if (arg->kind == ArgKind::Count) {
      add_count(*arg);
      return std::nullopt;
    }
    store(*arg, inline_value ? *inline_value : next_value(*arg));
    return std::nullopt;
  }

  // Reads a cluster letter by letter: counters may be followed by more letters, while the first
  // option with a value takes the rest of the word and ends the loop. The letters before a
  // built-in help or version option are processed first.
  std::optional<ParseResult> short_options(const std::string& a) {
    for (size_t j = 1; j < a.size(); ++j) {
      char c = a[j];
      const Arg* arg = level().cmd->find_short(c);
      if (!arg) {
        // A non-ASCII letter: name the whole character, not one byte of it.
        size_t len = 1;
        while (j + len < a.size() && (static_cast<unsigned char>(a[j + len]) & 0xC0) == 0x80) ++len;
        unexpected("-" + a.substr(j, len));
      }
      if (arg->kind == ArgKind::Help || arg->kind == ArgKind::Version) return builtin(*arg, false);
      if (arg->kind == ArgKind::Count) {
        add_count(*arg);
        continue;
      }
      std::string rest = a.substr(j + 1);
      // "-ofile" and "-o=file" both give "file". "-o=" gives an empty value: the test below looks
      // at the word's length, not at rest, so the next word is not taken.
      if (!rest.empty() && rest[0] == '=') rest.erase(0, 1);
      store(*arg, j + 1 < a.size() ? rest : next_value(*arg));
      return std::nullopt;
    }
    return std::nullopt;
  }

  std::string next_value(const Arg& arg) {
    if (pos_ + 1 < argv_.size()) {
      const std::string& next = argv_[pos_ + 1];
      // A word such as "-5" is not taken as a value and has to be written inline, as in
      // "--name=-5". A lone "-" and an empty word are accepted.
      bool option_like = next.size() > 1 && next[0] == '-';
      if (!option_like) {
        ++pos_;
        return next;
      }
    }
    std::vector<std::string> notes;
    if (!arg.possible_values.empty())
      notes.push_back(possible_values_note(arg));
    throw UsageError{"a value is required for '" + st_.literal(display_name(arg)) + "' but none was supplied",
                     notes, {}};
  }

  /// "[possible values: a, b]", in the context style like the help's.
  std::string possible_values_note(const Arg& arg) const {
    return "  " + st_.context("[possible values: " + join(arg.possible_values, ", ") + "]");
  }

  void add_count(const Arg& arg) {
    ArgMatch& m = level().matches->args[arg.id];
    // The first occurrence at a level starts from zero, and later ones add up to max_count and
    // then stay there: with a maximum of 2, "-vvv" counts 2.
    if (!m.from_command_line) m.count = 0;
    m.from_command_line = true;
    if (m.count < arg.max_count) ++m.count;
  }

  void store(const Arg& arg, const std::string& raw) {
    ArgMatch& m = level().matches->args[arg.id];
    // Repetition is checked within the current level. A global option may therefore be given once
    // before and once after a subcommand name, and merge_globals settles which value holds.
    if (m.from_command_line) {
      throw UsageError{"the argument '" + st_.literal(display_name(arg)) + "' cannot be used multiple times", {},
                       {}};
    }
    if (!arg.possible_values.empty() &&
        std::find(arg.possible_values.begin(), arg.possible_values.end(), raw) == arg.possible_values.end()) {
      std::optional<std::string> tip;
      if (auto near = similar(raw, arg.possible_values))
        tip = "a similar value exists: '" + st_.valid(*near) + "'";
      throw UsageError{"invalid value " + quoted_invalid(raw) + " for '" + st_.literal(display_name(arg)) + "'",
                       {possible_values_note(arg)},
                       tip};
    }
    std::string value = raw;
    if (arg.check) {
      try {
        // The checked result replaces the raw text, while the error message quotes what the user
        // typed.
        value = arg.check(raw);
      } catch (const std::exception& e) {
        throw UsageError{"invalid value " + quoted_invalid(raw) + " for '" + st_.literal(display_name(arg)) +
                             "': " + e.what(),
                         {}, {}};
      }
    }
    m.values = {value};
    m.count = 1;
    m.from_command_line = true;
  }

  std::optional<ParseResult> word(const std::string& a, bool after_double_dash) {
    Level& lvl = level();
    const Command& cmd = *lvl.cmd;
    // A word can name a subcommand until this level has taken its first positional. After that, or
    // after "--", the same word is an ordinary value.
    if (!after_double_dash && lvl.next_positional == 0 && !cmd.subcommands.empty() && !cmd.is_help_command) {
      if (const Command* sub = cmd.find_subcommand(a)) {
        if (sub->is_help_command) return help_command();
        lvl.matches->subcommand_name = sub->name;
        lvl.matches->subcommand = std::make_unique<Matches>();
        std::vector<std::string> names = lvl.names;
        names.push_back(sub->name);
        // The push may reallocate levels_ and invalidate lvl, so everything needed from it is read
        // beforehand.
        levels_.push_back({sub, lvl.matches->subcommand.get(), std::move(names)});
        return std::nullopt;
      }
    }
    std::vector<const Arg*> positionals = cmd.positionals();
    // Positionals come before the unknown-subcommand error, so in a command that has both, an
    // unknown word fills the positional.
    if (lvl.next_positional < positionals.size()) {
      store(*positionals[lvl.next_positional], a);
      ++lvl.next_positional;
      return std::nullopt;
    }
    if (!after_double_dash && !cmd.subcommands.empty() && lvl.next_positional == 0) {
      std::vector<std::string> names;
      for (const auto& sub : cmd.subcommands) names.push_back(sub.name);
      std::optional<std::string> tip;
      if (auto near = similar(a, names)) tip = "a similar subcommand exists: '" + st_.valid(*near) + "'";
      throw UsageError{"unrecognized subcommand " + quoted_invalid(a), {}, tip};
    }
    unexpected(a);
  }

  /// "help [NAME]...": the help of the named level, long when it has long texts.
  std::optional<ParseResult> help_command() {
    const Command* target = level().cmd;
    std::vector<std::string> names = level().names;
    // Consumes the remaining words itself, starting from the current level: "help a b" shows the
    // page of b below a. With no names left, the current command is described.
    for (size_t i = pos_ + 1; i < argv_.size(); ++i) {
      const std::string& name = argv_[i];
      if (name == "-h" || name == "--help") {
        if (const Command* help = level().cmd->find_subcommand("help")) {
          std::vector<std::string> help_names = level().names;
          help_names.push_back("help");
          return help_exit(*help, help_names, name == "--help");
        }
      }
      const Command* sub = target->find_subcommand(name);
      if (!sub) {
        const Command* help = target->find_subcommand("help");
        std::vector<std::string> help_names = names;
        help_names.push_back("help");
        // Pushes the help command of the last name that was found, so that fail prints its usage.
        // A command without subcommands has no such entry, and the usage of the current level is
        // shown.
        if (help) levels_.push_back({help, level().matches, help_names});
        throw UsageError{"unrecognized subcommand " + quoted_invalid(name), {}, {}};
      }
      target = sub;
      names.push_back(name);
      if (sub->is_help_command) break;
    }
    return help_exit(*target, names, true);
  }

  void check_required() {
    for (const Level& lvl : levels_) {
      std::vector<std::string> missing;
      for (const Arg* pos : lvl.cmd->positionals())
        if (pos->required && !lvl.matches->given(pos->id)) missing.push_back(pos->value_name);
      if (missing.empty()) continue;
      // Report at the level concerned.
      while (&levels_.back() != &lvl) levels_.pop_back();
      std::vector<std::string> notes;
      for (const auto& name : missing) notes.push_back("  " + st_.literal("<" + name + ">"));
      throw UsageError{"the following required arguments were not provided:", notes, {}};
    }
  }

  void fill_defaults() {
    for (Level& lvl : levels_) {
      for (const auto& arg : lvl.cmd->args) {
        if (!arg.default_value) continue;
        ArgMatch& m = lvl.matches->args[arg.id];
        // from_command_line is left alone, so given stays false and a default cannot beat a typed
        // value in merge_globals. The default goes in as declared, without the possible_values
        // test or check.
        if (!m.from_command_line) m.values = {*arg.default_value};
      }
    }
  }

  void merge_globals() {
    // Every id that is global at some level of the path: the deepest level
    // that was given it on the command line decides, and all levels share it.
    std::vector<std::string> ids;
    for (const Level& lvl : levels_)
      for (const auto& arg : lvl.cmd->args)
        if (arg.global && std::find(ids.begin(), ids.end(), arg.id) == ids.end()) ids.push_back(arg.id);
    for (const auto& id : ids) {
      const ArgMatch* winner = nullptr;
      for (const Level& lvl : levels_) {
        auto it = lvl.matches->args.find(id);
        // Levels run from the root downwards, so the last match is the deepest. Counts are not
        // added up: with a global counter, "-v sub -vv" gives 2 at both levels, not 3.
        if (it != lvl.matches->args.end() && it->second.from_command_line) winner = &it->second;
      }
      if (!winner) continue;
      // winner points into one of the maps written in the loop below, so its content is copied
      // first.
      ArgMatch copy = *winner;
      for (Level& lvl : levels_)
        if (lvl.cmd->find_id(id)) lvl.matches->args[id] = copy;
    }
  }

  const Command& root_;
  const std::vector<std::string>& argv_;
  Styles st_;
  std::string bin_;
  std::vector<Level> levels_;
  size_t pos_ = 0;
};

}  // namespace

ParseResult parse(const Command& root, const std::vector<std::string>& argv) { return parse(Command(root), argv); }

ParseResult parse(Command&& root, const std::vector<std::string>& argv) {
  Command expanded = expand(std::move(root));
  // The result owns its strings and nested matches, so it can outlive the expanded tree and the
  // parser.
  return Parser(expanded, argv).run();
}

std::string render_help(const Command& root, const std::vector<std::string>& path, bool long_help,
                        std::string_view bin_name) {
  Command expanded = expand(root);
  const Command* cmd = walk(expanded, path);
  // An unknown name in path gives an empty text, not an error; an empty path gives the root's
  // page.
  if (!cmd) return {};
  std::vector<std::string> names{std::string(bin_name)};
  names.insert(names.end(), path.begin(), path.end());
  return help_for(*cmd, names, long_help, Styles(root.color));
}

std::string render_version(const Command& root) { return root.name + " " + root.version + "\n"; }

}  // namespace rux::cli::args
