/*
 * Fills a PromptTheme with the symbols and colours that the line builders in widgets.cpp paint the
 * questions with.
 */
#include "cli/term/theme.hpp"

namespace rux::cli::term {

PromptTheme colorful_theme() {
  PromptTheme t;
  t.prompt_prefix = {"?", Style::of(Colour::Yellow)};
  t.prompt_suffix = {"\u203a", Style::bright_of(Colour::Black)};
  t.success_prefix = {"\u2714", Style::of(Colour::Green)};
  t.success_suffix = {"\u00b7", Style::bright_of(Colour::Black)};
  t.prompt_style = Style{}.with_bold();
  t.hint_style = Style::bright_of(Colour::Black);
  t.defaults_style = Style::of(Colour::Cyan);
  t.values_style = Style::of(Colour::Green);
  t.active_item_style = Style::of(Colour::Cyan);
  t.inactive_item_style = Style{};
  t.active_item_prefix = {"\u276f", Style::of(Colour::Green)};
  // A single space in place of the active entry's one-column mark, so that an entry's text stays
  // in its column when the cursor moves on or off it.
  t.inactive_item_prefix = {" ", Style{}};
  t.checked_item_prefix = {"\u2714", Style::of(Colour::Green)};
  t.unchecked_item_prefix = {"\u2b1a", Style::of(Colour::Magenta)};
  return t;
}

}  // namespace rux::cli::term
