#pragma once
// The look of the questions: prefix symbols and styles of every part of an
// open or answered question.

#include <string>

#include "cli/term/style.hpp"

namespace rux::cli::term {

/// A symbol drawn in a style.
struct StyledSymbol {
  std::string symbol;
  Style style;
};

struct PromptTheme {
  StyledSymbol prompt_prefix;         ///< first on the line of an open question
  StyledSymbol prompt_suffix;         ///< after the prompt (and hint) of an open question
  StyledSymbol success_prefix;        ///< first on the line of an answered question
  StyledSymbol success_suffix;        ///< between the prompt and the answer
  Style prompt_style;                 ///< the prompt text, open and answered
  Style hint_style;                   ///< a text input's default, "(y/n)"
  Style defaults_style;               ///< the default "yes"/"no" of an open yes/no question
  Style values_style;                 ///< the answer of an answered question
  Style active_item_style;            ///< the list entry under the cursor
  Style inactive_item_style;          ///< every other list entry
  StyledSymbol active_item_prefix;    ///< before the entry under the cursor (single choice)
  StyledSymbol inactive_item_prefix;  ///< before every other entry (single choice)
  StyledSymbol checked_item_prefix;   ///< before a checked entry (multiple choice)
  StyledSymbol unchecked_item_prefix; ///< before an unchecked entry (multiple choice)
};

/// The colourful theme: "?" yellow, "›" bright black, "✔" green, "·" bright
/// black, bold prompts, bright black hints, cyan defaults, green values, cyan
/// active entries, "❯" green, "✔" green and "⬚" magenta item prefixes; every
/// element tied to the terminal.
PromptTheme colorful_theme();

}  // namespace rux::cli::term
