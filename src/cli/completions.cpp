/*
 * Turns the model of a command line into a completion script for bash, zsh, fish, elvish or
 * PowerShell. The expanded command tree is first flattened into a list of levels, one per command
 * path, and that same list feeds the generator of the chosen shell. Each generated script works
 * out at run time which level the typed words have reached, then offers that level's options,
 * subcommand names and fixed values. Options that take a value matter twice: as candidates, and as
 * words whose follower must not be read as a subcommand. Nothing is written out here; the script
 * is returned as one string.
 */
#include "cli/completions.hpp"

#include <functional>
#include <vector>

#include "lib/base/shell_quote.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::cli::args {

namespace {

/// One command level of the expanded model.
struct CompletionLevel {
  // Doubles as the key of the level: the generators join it into function names or map keys, so it
  // must be built the same way where a parent refers to its child.
  std::vector<std::string> path;  ///< bin name, then subcommand names
  Command cmd;                    ///< with the help command's values filled in
};

// Walks the tree depth first and appends a parent before its children, so the first level in the
// list is the program itself. The path is taken by value because each branch extends its own copy.
void collect(const Command& cmd, std::vector<std::string> path, std::vector<CompletionLevel>& out) {
  CompletionLevel level{path, cmd};
  level.cmd.subcommands.clear();
  // Only name and help text of the direct children are kept: a level lists its children by name,
  // and their own arguments come with their own levels.
  for (const auto& sub : cmd.subcommands) level.cmd.subcommands.push_back(Command{sub.name, "", sub.about, "", {}, {}});
  out.push_back(level);
  for (const auto& sub : cmd.subcommands) {
    std::vector<std::string> sub_path = path;
    sub_path.push_back(sub.name);
    // The help command is not descended into. Its level keeps whatever subcommands the copy holds,
    // which is why the generators test is_help_command before they offer or follow subcommands.
    if (sub.is_help_command) {
      // "help" completes the names of its siblings.
      Command help = sub;
      for (auto& arg : help.args) {
        if (arg.kind != ArgKind::Positional) continue;
        // The siblings include the help command itself, since the list walked is the parent's
        // whole one. Options of the help command are left as they are.
        for (const auto& sibling : cmd.subcommands) arg.possible_values.push_back(sibling.name);
      }
      out.push_back({sub_path, help});
      continue;
    }
    collect(sub, sub_path, out);
  }
}

// The first path element is the given bin_name, not the name in the root command, so the keys
// agree with the name the script is registered for.
std::vector<CompletionLevel> levels_of(const Command& root, std::string_view bin_name) {
  std::vector<CompletionLevel> out;
  collect(expand(root), {std::string(bin_name)}, out);
  return out;
}

/// A name usable in shell function names.
std::string ident(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Plain ASCII ranges, independent of the locale: "tool-set" becomes "tool_set".
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    out += ok ? c : '_';
  }
  return out;
}

// {"rux", "tool-set"} gives "_rux__tool_set". The double underscore between levels keeps these
// names apart from helpers such as "_rux_commands", which add a single one.
std::string function_name(const std::vector<std::string>& path) {
  std::vector<std::string> parts;
  for (const auto& p : path) parts.push_back(ident(p));
  return "_" + join(parts, "__");
}

// The pointers lead into cmd.args, so they hold only while the command lives and its argument list
// is unchanged. The order of the model is kept.
std::vector<const Arg*> options_of(const Command& cmd) {
  std::vector<const Arg*> out;
  for (const auto& arg : cmd.args)
    if (arg.is_option()) out.push_back(&arg);
  return out;
}

/// Every spelling of an option: "-l", "--locale".
std::vector<std::string> spellings(const Arg& arg) {
  std::vector<std::string> out;
  // A zero short name or an empty long name means the option has no such spelling; the short one
  // comes first when both exist.
  if (arg.short_name) out.push_back(std::string("-") + arg.short_name);
  if (!arg.long_name.empty()) out.push_back("--" + arg.long_name);
  return out;
}

/// Spellings of the options that take a separate value.
std::vector<std::string> value_spellings(const Command& cmd) {
  // Flags and counted options are left out on purpose: they take no following word, and listing
  // them here would make the scripts skip a real subcommand or positional after them.
  std::vector<std::string> out;
  for (const Arg* arg : options_of(cmd))
    if (arg->kind == ArgKind::Value)
      for (auto& s : spellings(*arg)) out.push_back(s);
  return out;
}

// Text without a line feed comes back whole, because find then gives npos and substr stops at the
// end.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---------------------------------------------------------------------------
// bash

std::string bash_script(const std::vector<CompletionLevel>& levels, const std::string& bin) {
  // The script has two parts that share variables: a walk over the finished words that settles cmd
  // and positional, then a case on cmd that fills COMPREPLY.
  std::string fn = function_name({bin});
  std::string s;
  // This helper declares no cur of its own: it reads the local of the completion function that
  // calls it, as bash scopes variables dynamically. The quoted cur is matched literally, and only
  // the star after it is a wildcard.
  s += fn + "_candidates() {\n";
  s += "    local word\n";
  s += "    for word in \"$@\"; do\n";
  s += "        if [[ \"${word}\" == \"${cur}\"* ]]; then COMPREPLY+=(\"${word}\"); fi\n";
  s += "    done\n";
  s += "}\n\n";
  s += fn + "() {\n";
  s += "    local cur prev cmd skip positional i word\n";
  s += "    COMPREPLY=()\n";
  s += "    cur=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "    prev=\"\"\n";
  s += "    if (( COMP_CWORD > 0 )); then prev=\"${COMP_WORDS[COMP_CWORD-1]}\"; fi\n";
  s += "    cmd=" + shell_quote(function_name({bin})) + "\n";
  s += "    skip=0\n";
  s += "    positional=0\n";
  // The walk stops before COMP_CWORD, so the word being typed does not count. If --locale takes a
  // value, "rux --locale en in" sets skip at --locale and drops "en"; cmd is still "_rux" and
  // positional 0, so subcommands starting with "in" are offered.
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n";
  s += "        word=\"${COMP_WORDS[i]}\"\n";
  s += "        if (( skip )); then skip=0; continue; fi\n";
  s += "        case \"${cmd}\" in\n";
  for (const CompletionLevel& lvl : levels) {
    s += "            " + shell_quote(function_name(lvl.path)) + ")\n";
    s += "                case \"${word}\" in\n";
    std::vector<std::string> values = value_spellings(lvl.cmd);
    std::vector<std::string> quoted;
    for (auto& v : values) quoted.push_back(shell_quote(v));
    // The order of the patterns matters, as the first match wins: value options must stand before
    // the general "-*", or skip would not be set, and subcommand names before "*", or they would
    // count as positionals. An empty list is left out because ")" without a pattern is a syntax
    // error.
    if (!quoted.empty()) s += "                    " + join(quoted, "|") + ") skip=1 ;;\n";
    // After "help" the sibling names are arguments, so they must not move cmd to another level.
    if (!lvl.cmd.is_help_command) {
      for (const auto& sub : lvl.cmd.subcommands) {
        std::vector<std::string> sub_path = lvl.path;
        sub_path.push_back(sub.name);
        // Positionals are counted per level, hence the reset when the walk enters a subcommand.
        s += "                    " + shell_quote(sub.name) + ") cmd=" + shell_quote(function_name(sub_path)) +
             "; positional=0 ;;\n";
      }
    }
    s += "                    -*) ;;\n";
    s += "                    *) positional=$(( positional + 1 )) ;;\n";
    s += "                esac\n";
    s += "                ;;\n";
  }
  s += "        esac\n";
  s += "    done\n\n";
  s += "    case \"${cmd}\" in\n";
  for (const CompletionLevel& lvl : levels) {
    s += "        " + shell_quote(function_name(lvl.path)) + ")\n";
    // The value of an option.
    s += "            case \"${prev}\" in\n";
    for (const Arg* arg : options_of(lvl.cmd)) {
      if (arg->kind != ArgKind::Value) continue;
      std::vector<std::string> quoted;
      for (auto& v : spellings(*arg)) quoted.push_back(shell_quote(v));
      // Completion ends here even when the option has no fixed values: COMPREPLY then stays empty
      // and the "-o bashdefault -o default" of the registration falls back to file names.
      s += "                " + join(quoted, "|") + ")\n";
      if (!arg->possible_values.empty()) {
        std::vector<std::string> values;
        for (auto& v : arg->possible_values) values.push_back(shell_quote(v));
        s += "                    " + fn + "_candidates " + join(values, " ") + "\n";
      }
      s += "                    return 0 ;;\n";
    }
    s += "            esac\n";
    std::vector<std::string> opts;
    for (const Arg* arg : options_of(lvl.cmd))
      for (auto& sp : spellings(*arg)) opts.push_back(shell_quote(sp));
    s += "            if [[ \"${cur}\" == -* ]]; then\n";
    s += "                " + fn + "_candidates " + join(opts, " ") + "\n";
    s += "                return 0\n";
    s += "            fi\n";
    std::vector<std::string> words;
    if (!lvl.cmd.is_help_command)
      for (const auto& sub : lvl.cmd.subcommands) words.push_back(shell_quote(sub.name));
    // While no positional has been given, a level with subcommands offers their names and returns,
    // so the positional values below are reached only afterwards.
    if (!words.empty()) {
      s += "            if (( positional == 0 )); then\n";
      s += "                " + fn + "_candidates " + join(words, " ") + "\n";
      s += "                return 0\n";
      s += "            fi\n";
    }
    std::vector<const Arg*> positionals = lvl.cmd.positionals();
    bool any_values = false;
    for (const Arg* p : positionals) any_values = any_values || !p->possible_values.empty();
    if (any_values) {
      s += "            case \"${positional}\" in\n";
      for (size_t i = 0; i < positionals.size(); ++i) {
        if (positionals[i]->possible_values.empty()) continue;
        std::vector<std::string> values;
        for (auto& v : positionals[i]->possible_values) values.push_back(shell_quote(v));
        // The count of finished positionals equals the index of the one being typed: after one
        // finished word the pattern "1" applies. For the help command "*" offers the names at
        // every position.
        std::string index = lvl.cmd.is_help_command ? "*" : std::to_string(i);
        s += "                " + index + ") " + fn + "_candidates " + join(values, " ") + " ;;\n";
      }
      s += "            esac\n";
    }
    s += "            ;;\n";
  }
  s += "    esac\n";
  s += "    return 0\n";
  s += "}\n\n";
  s += "complete -F " + fn + " -o bashdefault -o default " + shell_quote(bin) + "\n";
  return s;
}

// ---------------------------------------------------------------------------
// zsh

/// Text for the inside of an _arguments description or message.
std::string zsh_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    // These characters have a meaning in an _arguments specification: brackets enclose the
    // description, a colon separates the fields and a backslash escapes. Unescaped, a colon in a
    // help text would end its field early.
    if (c == '\\' || c == '[' || c == ']' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

std::string zsh_action(const Arg& arg) {
  // Without fixed values the action is zsh's _default. Otherwise it is a list in parentheses,
  // split at spaces, so spaces, parentheses and backslashes inside a value are escaped to keep it
  // one candidate.
  if (arg.possible_values.empty()) return "_default";
  std::vector<std::string> values;
  for (const auto& v : arg.possible_values) {
    std::string e;
    for (char c : v) {
      if (c == ' ' || c == '(' || c == ')' || c == '\\') e += '\\';
      e += c;
    }
    values.push_back(e);
  }
  return "(" + join(values, " ") + ")";
}

std::vector<std::string> zsh_specs(const Command& cmd) {
  std::vector<std::string> specs;
  for (const Arg* arg : options_of(cmd)) {
    std::vector<std::string> names = spellings(*arg);
    // The prefix says what may no longer follow: "*" lets a counted option repeat, "(- *)" rules
    // out everything else beside help and version, and a list such as "(-l --locale)" stops either
    // spelling from being offered again.
    std::string exclusion = arg->kind == ArgKind::Count ? "*"
                            : (arg->kind == ArgKind::Help || arg->kind == ArgKind::Version)
                                ? "(- *)"
                                : "(" + join(names, " ") + ")";
    std::string desc = "[" + zsh_escape(first_line(arg->help)) + "]";
    for (const auto& name : names) {
      std::string spec = exclusion + name;
      // Two characters can only be a dash and a short name. "-l+" accepts the value in the same
      // word or the next, "--locale=" after an equals sign or in the next word. A full
      // specification reads "(-l --locale)-l+[help]:NAME:_default".
      if (arg->kind == ArgKind::Value) spec += name.size() == 2 ? "+" : "=";
      spec += desc;
      if (arg->kind == ArgKind::Value) {
        spec += ':';
        spec += zsh_escape(arg->value_name);
        spec += ':';
        spec += zsh_action(*arg);
      }
      specs.push_back(shell_quote(spec));
    }
  }
  for (const Arg* pos : cmd.positionals()) {
    // A single colon marks a required positional, two colons an optional one, and "*:" lets the
    // help command take the names at all remaining positions.
    std::string lead = cmd.is_help_command ? "*:" : (pos->required ? ":" : "::");
    std::string message = zsh_escape(pos->id);
    if (!pos->help.empty()) message += " -- " + zsh_escape(first_line(pos->help));
    specs.push_back(shell_quote(lead + message + ":" + zsh_action(*pos)));
  }
  return specs;
}

std::string zsh_script(const std::vector<CompletionLevel>& levels, const std::string& bin) {
  // The "#compdef" tag must be the very first line, because compinit reads it there when it scans
  // the function folders.
  std::string s = "#compdef " + bin + "\n\n";
  for (const CompletionLevel& lvl : levels) {
    std::string fn = function_name(lvl.path);
    s += fn + "() {\n";
    // curcontext is made local because _arguments -C changes it. ret stays 1 until something has
    // matched, which tells the completion system to try further.
    s += "    local curcontext=\"$curcontext\" state state_descr line ret=1\n";
    s += "    typeset -A opt_args\n";
    bool has_subs = !lvl.cmd.subcommands.empty() && !lvl.cmd.is_help_command;
    // Options after the subcommand name belong to the subcommand.
    s += std::string("    _arguments -s -S -C") + (has_subs ? " -A '-*'" : "") + " \\\n";
    for (const auto& spec : zsh_specs(lvl.cmd)) s += "        " + spec + " \\\n";
    if (has_subs) {
      s += "        " + shell_quote(":command:" + fn + "_commands") + " \\\n";
      // With two colons after the star, zsh narrows words to the normal arguments, so $words[1] in
      // the state below is the subcommand name.
      s += "        " + shell_quote("*::arg:->args") + " \\\n";
    }
    s += "        && ret=0\n";
    if (has_subs) {
      s += "    case $state in\n";
      s += "        (args)\n";
      // The last two fields of the context are replaced, giving for example
      // ":rux-command-install:", so that styles can be set per subcommand.
      s += "            curcontext=\"${curcontext%:*:*}:" + join(lvl.path, "-") + "-command-$words[1]:\"\n";
      s += "            case $words[1] in\n";
      for (const auto& sub : lvl.cmd.subcommands) {
        std::vector<std::string> sub_path = lvl.path;
        sub_path.push_back(sub.name);
        // Calls the function of the child's level. Its name comes from the same path rule as the
        // definition, and collect gives every listed child a level, the help command included.
        s += "                (" + sub.name + ") " + function_name(sub_path) + " && ret=0 ;;\n";
      }
      s += "            esac\n";
      s += "            ;;\n";
      s += "    esac\n";
    }
    s += "    return ret\n";
    s += "}\n\n";
    if (has_subs) {
      s += fn + "_commands() {\n";
      s += "    local -a commands\n";
      s += "    commands=(\n";
      for (const auto& sub : lvl.cmd.subcommands) {
        std::string name;
        for (char c : sub.name) {
          // _describe splits each entry at the first unescaped colon, so colons and backslashes in
          // the name are escaped; the description after it needs no such care.
          if (c == ':' || c == '\\') name += '\\';
          name += c;
        }
        s += "        " + shell_quote(name + ":" + first_line(sub.about)) + "\n";
      }
      s += "    )\n";
      s += "    _describe -t commands " + shell_quote(join(lvl.path, " ") + " commands") + " commands \"$@\"\n";
      s += "}\n\n";
    }
  }
  std::string fn = function_name({bin});
  // Loaded from a function folder, the file is the body of the function itself and must complete
  // at once; sourced directly, it only registers the function.
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  s += "    " + fn + " \"$@\"\n";
  s += "else\n";
  s += "    compdef " + fn + " " + bin + "\n";
  s += "fi\n";
  return s;
}

// ---------------------------------------------------------------------------
// fish

std::string fish_script(const std::vector<CompletionLevel>& levels, const std::string& bin) {
  // One function finds the level of the typed words, a second compares it with a given path, and
  // every "complete" line carries that comparison as its condition.
  std::string fn = "__fish_" + ident(bin);
  std::string s;
  s += "# The subcommand path of the words typed so far, such as \"" + bin + " install\".\n";
  s += "function " + fn + "_level\n";
  // These are the finished tokens before the cursor, without the one being typed; the program name
  // is then removed, as level already starts with it.
  s += "    set -l tokens (commandline -opc)\n";
  s += "    set -e tokens[1]\n";
  s += "    set -l level " + fish_quote(bin) + "\n";
  s += "    set -l skip 0\n";
  s += "    for token in $tokens\n";
  s += "        if test $skip = 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch $level\n";
  for (const CompletionLevel& lvl : levels) {
    std::vector<std::string> values;
    for (auto& v : value_spellings(lvl.cmd)) values.push_back(fish_quote(v));
    std::vector<std::string> subs;
    if (!lvl.cmd.is_help_command)
      for (const auto& sub : lvl.cmd.subcommands) subs.push_back(fish_quote(sub.name));
    // A level with neither value options nor subcommands needs no case: no token can change skip
    // or level there, and a "switch" without cases is avoided.
    if (values.empty() && subs.empty()) continue;
    s += "            case " + fish_quote(join(lvl.path, " ")) + "\n";
    s += "                switch $token\n";
    if (!values.empty()) {
      s += "                    case " + join(values, " ") + "\n";
      s += "                        set skip 1\n";
    }
    if (!subs.empty()) {
      s += "                    case " + join(subs, " ") + "\n";
      // The level grows into the same text as the joined path: "rux" and the token "install" give
      // "rux install", which the next round and the conditions compare with.
      s += "                        set level \"$level $token\"\n";
    }
    s += "                end\n";
  }
  s += "        end\n";
  s += "    end\n";
  s += "    echo $level\n";
  s += "end\n\n";
  s += "function " + fn + "_at\n";
  s += "    set -l level (" + fn + "_level)\n";
  s += "    test \"$level\" = \"$argv[1]\"\n";
  s += "end\n\n";
  // Erases completions registered earlier for the program, so loading the script again does not
  // double them.
  s += "complete -c " + fish_quote(bin) + " -e\n";
  for (const CompletionLevel& lvl : levels) {
    // Quoted twice: the inner quoting keeps a path with spaces one argument when fish evaluates
    // the condition, the outer one makes the whole condition a single argument of "complete".
    std::string cond = "-n " + fish_quote(fn + "_at " + fish_quote(join(lvl.path, " ")));
    std::string head = "complete -c " + fish_quote(bin) + " " + cond;
    bool has_subs = !lvl.cmd.subcommands.empty() && !lvl.cmd.is_help_command;
    for (const Arg* arg : options_of(lvl.cmd)) {
      std::string line = head;
      if (arg->short_name) line += " -s " + std::string(1, arg->short_name);
      if (!arg->long_name.empty()) line += " -l " + arg->long_name;
      if (!arg->help.empty()) line += " -d " + fish_quote(first_line(arg->help));
      if (arg->kind == ArgKind::Value) {
        // -r alone says that a value must follow and leaves file names on offer; -f with -a
        // replaces them by the fixed values. Fish splits the -a text at spaces, so each value must
        // be a single word.
        line += " -r";
        if (!arg->possible_values.empty()) {
          line += " -f -a " + fish_quote(join(arg->possible_values, " "));
        }
      }
      s += line + "\n";
    }
    if (has_subs) {
      // Where a subcommand is expected, file names would only be noise, so they are turned off for
      // the whole level.
      s += head + " -f\n";
      for (const auto& sub : lvl.cmd.subcommands) {
        s += head + " -f -a " + fish_quote(sub.name);
        if (!sub.about.empty()) s += " -d " + fish_quote(first_line(sub.about));
        s += "\n";
      }
    }
    for (const Arg* pos : lvl.cmd.positionals()) {
      if (pos->possible_values.empty()) continue;
      s += head + " -f -a " + fish_quote(join(pos->possible_values, " "));
      if (!pos->help.empty()) s += " -d " + fish_quote(first_line(pos->help));
      s += "\n";
    }
  }
  return s;
}

// ---------------------------------------------------------------------------
// elvish


std::string elvish_list(const std::vector<std::string>& items) {
  // Gives an elvish list literal; no items give "[]", which the lookups in the script accept.
  std::vector<std::string> quoted;
  for (const auto& i : items) quoted.push_back(single_quote_doubled(i));
  return "[" + join(quoted, " ") + "]";
}

std::string elvish_script(const std::vector<CompletionLevel>& levels, const std::string& bin) {
  std::string s;
  s += "set edit:completion:arg-completer[" + single_quote_doubled(bin) + "] = {|@words|\n";
  s += "    fn cand {|text desc|\n";
  s += "        edit:complex-candidate $text &display=$text'  '$desc\n";
  s += "    }\n";
  s += "    var value-options = [\n";
  // Every level gets an entry, even an empty one, since indexing an elvish map with a missing key
  // raises an exception.
  for (const CompletionLevel& lvl : levels)
    s += "        &" + single_quote_doubled(join(lvl.path, ";")) + "= " + elvish_list(value_spellings(lvl.cmd)) + "\n";
  s += "    ]\n";
  s += "    var subcommands = [\n";
  for (const CompletionLevel& lvl : levels) {
    std::vector<std::string> subs;
    if (!lvl.cmd.is_help_command)
      for (const auto& sub : lvl.cmd.subcommands) subs.push_back(sub.name);
    s += "        &" + single_quote_doubled(join(lvl.path, ";")) + "= " + elvish_list(subs) + "\n";
  }
  s += "    ]\n";
  s += "    var command = " + single_quote_doubled(bin) + "\n";
  s += "    var skip = $false\n";
  s += "    var positional = (num 0)\n";
  // The slice leaves out the last word, which is the one being completed, and the program name at
  // index 0.
  s += "    for word $words[1..-1] {\n";
  s += "        if $skip {\n";
  s += "            set skip = $false\n";
  s += "        } elif (has-value $value-options[$command] $word) {\n";
  s += "            set skip = $true\n";
  // Subcommands are followed only while no positional has been seen, so positional is still 0 on
  // entering a level and needs no reset.
  s += "        } elif (and (== $positional 0) (has-value $subcommands[$command] $word)) {\n";
  s += "            set command = $command';'$word\n";
  s += "        } elif (not (str:has-prefix $word '-')) {\n";
  s += "            set positional = (+ $positional 1)\n";
  s += "        }\n";
  s += "    }\n";
  s += "    var values = [\n";
  for (const CompletionLevel& lvl : levels) {
    for (const Arg* arg : options_of(lvl.cmd)) {
      if (arg->kind != ArgKind::Value || arg->possible_values.empty()) continue;
      for (const auto& sp : spellings(*arg))
        s += "        &" + single_quote_doubled(join(lvl.path, ";") + " " + sp) + "= " + elvish_list(arg->possible_values) +
             "\n";
    }
  }
  s += "    ]\n";
  s += "    var completions = [\n";
  for (const CompletionLevel& lvl : levels) {
    s += "        &" + single_quote_doubled(join(lvl.path, ";")) + "= {\n";
    if (!options_of(lvl.cmd).empty()) {
      s += "            if (str:has-prefix $words[-1] '-') {\n";
      for (const Arg* arg : options_of(lvl.cmd))
        for (const auto& sp : spellings(*arg))
          s += "                cand " + single_quote_doubled(sp) + " " + single_quote_doubled(first_line(arg->help)) + "\n";
      s += "            }\n";
    }
    if (!lvl.cmd.is_help_command) {
      for (const auto& sub : lvl.cmd.subcommands)
        s += "            if (== $positional 0) { cand " + single_quote_doubled(sub.name) + " " +
             single_quote_doubled(first_line(sub.about)) + " }\n";
    }
    std::vector<const Arg*> positionals = lvl.cmd.positionals();
    for (size_t i = 0; i < positionals.size(); ++i) {
      if (positionals[i]->possible_values.empty()) continue;
      // The help command offers its names at every position; other positionals only when exactly i
      // of them are finished.
      std::string test = lvl.cmd.is_help_command ? "$true" : "(== $positional " + std::to_string(i) + ")";
      s += "            if " + test + " { for value " + elvish_list(positionals[i]->possible_values) +
           " { cand $value " + single_quote_doubled(first_line(positionals[i]->help)) + " } }\n";
    }
    s += "        }\n";
  }
  s += "    ]\n";
  // $words[-2] is the word before the one being typed. Fixed values are looked up first, because
  // those options are also in value-options, whose branch would offer file names instead.
  s += "    var previous = $command' '$words[-2]\n";
  s += "    if (has-key $values $previous) {\n";
  s += "        for value $values[$previous] { edit:complex-candidate $value }\n";
  s += "    } elif (has-value $value-options[$command] $words[-2]) {\n";
  s += "        edit:complete-filename $words[-1]\n";
  s += "    } else {\n";
  s += "        $completions[$command]\n";
  s += "    }\n";
  s += "}\n";
  // The module import goes in front because the completer calls str:has-prefix.
  return "use str\n\n" + s;
}

// ---------------------------------------------------------------------------
// PowerShell


std::string ps_array(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  for (const auto& i : items) quoted.push_back(single_quote_doubled(i));
  return "@(" + join(quoted, ", ") + ")";
}

std::string powershell_script(const std::vector<CompletionLevel>& levels, const std::string& bin) {
  std::string s;
  // PowerShell accepts "using" statements only at the start of a script, so nothing may be emitted
  // before them.
  s += "using namespace System.Management.Automation\n";
  s += "using namespace System.Management.Automation.Language\n\n";
  s += "Register-ArgumentCompleter -Native -CommandName " + single_quote_doubled(bin) + " -ScriptBlock {\n";
  s += "    param($wordToComplete, $commandAst, $cursorPosition)\n\n";
  s += "    $valueOptions = @{\n";
  for (const CompletionLevel& lvl : levels)
    s += "        " + single_quote_doubled(join(lvl.path, ";")) + " = " + ps_array(value_spellings(lvl.cmd)) + "\n";
  s += "    }\n";
  s += "    $subcommands = @{\n";
  for (const CompletionLevel& lvl : levels) {
    std::vector<std::string> subs;
    if (!lvl.cmd.is_help_command)
      for (const auto& sub : lvl.cmd.subcommands) subs.push_back(sub.name);
    s += "        " + single_quote_doubled(join(lvl.path, ";")) + " = " + ps_array(subs) + "\n";
  }
  s += "    }\n";
  s += "    $command = " + single_quote_doubled(bin) + "\n";
  s += "    $skip = $false\n";
  s += "    $elements = $commandAst.CommandElements\n";
  s += "    for ($i = 1; $i -lt $elements.Count; $i++) {\n";
  s += "        $element = $elements[$i]\n";
  // Elements from the cursor onwards are ignored, and the second test below also stops at the word
  // under the cursor. Otherwise a subcommand name just typed in full would already switch the
  // level.
  s += "        if ($element.Extent.StartOffset -ge $cursorPosition) { break }\n";
  s += "        if ($element -isnot [StringConstantExpressionAst]) { continue }\n";
  s += "        $word = $element.Value\n";
  s += "        if ($word -eq $wordToComplete -and $element.Extent.EndOffset -ge $cursorPosition) { break }\n";
  s += "        if ($skip) { $skip = $false; continue }\n";
  s += "        if ($valueOptions[$command] -contains $word) { $skip = $true; continue }\n";
  // Levels are keyed by their path joined with ";": "rux" and the word "install" give
  // "rux;install", the key used in both tables and in the switch below.
  s += "        if ($subcommands[$command] -contains $word) { $command = $command + ';' + $word }\n";
  s += "    }\n\n";
  // The @( ) makes the result an array even for one match or none, so the filter after it can
  // treat all cases alike.
  s += "    $completions = @(switch ($command) {\n";
  for (const CompletionLevel& lvl : levels) {
    s += "        " + single_quote_doubled(join(lvl.path, ";")) + " {\n";
    for (const Arg* arg : options_of(lvl.cmd)) {
      // CompletionResult refuses an empty tooltip, so an option without help shows its long name,
      // or failing that its short letter. Subcommands without a text fall back to their name for
      // the same reason.
      std::string desc = arg->help.empty() ? (arg->long_name.empty() ? std::string(1, arg->short_name) : arg->long_name)
                                           : first_line(arg->help);
      for (const auto& sp : spellings(*arg))
        s += "            [CompletionResult]::new(" + single_quote_doubled(sp) + ", " + single_quote_doubled(sp) +
             ", [CompletionResultType]::ParameterName, " + single_quote_doubled(desc) + ")\n";
    }
    if (!lvl.cmd.is_help_command) {
      for (const auto& sub : lvl.cmd.subcommands)
        s += "            [CompletionResult]::new(" + single_quote_doubled(sub.name) + ", " + single_quote_doubled(sub.name) +
             ", [CompletionResultType]::ParameterValue, " + single_quote_doubled(sub.about.empty() ? sub.name : first_line(sub.about)) +
             ")\n";
    }
    // Positional values are offered at any position here, as this script keeps no count of
    // positionals.
    for (const Arg* pos : lvl.cmd.positionals())
      for (const auto& v : pos->possible_values)
        s += "            [CompletionResult]::new(" + single_quote_doubled(v) + ", " + single_quote_doubled(v) +
             ", [CompletionResultType]::ParameterValue, " + single_quote_doubled(v) + ")\n";
    s += "            break\n";
    s += "        }\n";
  }
  s += "    })\n\n";
  // The candidates of a level are emitted unfiltered above, so the prefix typed so far is applied
  // here, once for options, subcommands and values.
  s += "    $completions.Where{ $_.CompletionText -like \"$wordToComplete*\" } |\n";
  s += "        Sort-Object -Property ListItemText\n";
  s += "}\n";
  return s;
}

}  // namespace

std::string completion_script(const Command& root, CompletionShell shell, std::string_view bin_name) {
  // The levels are the same for all shells; only the rendering below differs.
  std::vector<CompletionLevel> levels = levels_of(root, bin_name);
  std::string bin(bin_name);
  switch (shell) {
    case CompletionShell::Bash:
      return bash_script(levels, bin);
    case CompletionShell::Elvish:
      return elvish_script(levels, bin);
    case CompletionShell::Fish:
      return fish_script(levels, bin);
    case CompletionShell::PowerShell:
      return powershell_script(levels, bin);
    case CompletionShell::Zsh:
      return zsh_script(levels, bin);
  }
  // Reached only for a value that matches no case above; the caller then gets an empty script
  // rather than an error.
  return {};
}

}  // namespace rux::cli::args
