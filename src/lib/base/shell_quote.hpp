#pragma once
// Quoting of texts for the shells rux writes commands and scripts for
// (activation scripts, completion scripts, commands run in an activated
// environment). Every caller quotes through these; none writes its own.

#include <string>
#include <string_view>

namespace rux {

/// The text as one POSIX shell word taken literally (sh, bash, zsh):
/// in single quotes, each single quote written as '\'' ("it's" becomes
/// 'it'\''s').
std::string shell_quote(std::string_view text);

/// The text as one literal string for shells whose single-quoted strings
/// double an embedded single quote (PowerShell, elvish): "it's" becomes
/// 'it''s'.
std::string single_quote_doubled(std::string_view text);

/// The text as one literal fish word: in single quotes, each backslash and
/// single quote escaped with a backslash ("it's" becomes 'it\'s').
std::string fish_quote(std::string_view text);

/// The text as it must stand between double quotes of a POSIX shell so that
/// it is taken literally: each \\, ", $ and ` preceded by a backslash.
std::string posix_double_quote_escape(std::string_view text);

/// The text as it must stand between double quotes of fish so that it is
/// taken literally: each \\, " and $ preceded by a backslash.
std::string fish_double_quote_escape(std::string_view text);

}  // namespace rux
