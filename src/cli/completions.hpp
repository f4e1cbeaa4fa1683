#pragma once
// Shell-completion scripts generated from the model of the argument layer
// (arg_parser.hpp): subcommands, options with their descriptions, the
// possible values of options and positional values, and file names for other
// values. The script walks the words typed so far as the parser does
// (values of value-taking options are skipped), so options given before a
// subcommand do not confuse it.

#include <string>
#include <string_view>

#include "cli/arg_parser.hpp"

namespace rux::cli::args {

enum class CompletionShell { Bash, Elvish, Fish, PowerShell, Zsh };

/// The completion script for `bin_name` in the given shell. Names of
/// commands and options are expected to be plain words (letters, digits,
/// "-", "_"); descriptions may hold any text and are quoted for the shell.
std::string completion_script(const Command& root, CompletionShell shell, std::string_view bin_name);

}  // namespace rux::cli::args
