#pragma once
// The questions: a one-line text input, a single choice, a multiple choice
// and a yes/no question. Each draws its open lines on the terminal, redraws
// them in place as keys arrive (and when the terminal is resized), and when
// answered replaces them by one answered line:
//   "✔ <prompt> · <answer>"
// The pieces are public so tests can check them without a terminal: the line
// builders of each state, the key handling of each question and the paging.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/term/keys.hpp"
#include "cli/term/style.hpp"
#include "cli/term/terminal.hpp"
#include "cli/term/theme.hpp"

namespace rux::cli::term {

// ---- asking -----------------------------------------------------------------
// Each function blocks until the question is answered and throws TermError
// when the terminal fails (end of input, a read or write error). Texts are
// shown with control characters replaced (see printable).

/// A line of text input showing `default_answer` as a hint; Enter on an
/// empty line answers the default, any other line is returned as typed.
std::string ask_input(const Terminal& terminal, const PromptTheme& theme, std::string_view prompt,
                      std::string_view default_answer);

/// A single choice; the cursor starts on the first item. Returns the chosen
/// position. Escape and "q" are ignored. An empty list throws TermError.
std::size_t ask_select(const Terminal& terminal, const PromptTheme& theme, std::string_view prompt,
                       const std::vector<std::string>& items);

/// A multiple choice with the items of `checked` checked at first (missing
/// flags count as unchecked). Returns the checked positions in ascending
/// order, possibly none. Escape and "q" are ignored.
std::vector<std::size_t> ask_multi_select(const Terminal& terminal, const PromptTheme& theme,
                                          std::string_view prompt, const std::vector<std::string>& items,
                                          std::vector<bool> checked);

/// A yes/no question answered by one key ("y"/"n" in either case) or Enter
/// for the default; every other key is ignored.
bool ask_confirm(const Terminal& terminal, const PromptTheme& theme, std::string_view prompt, bool default_answer);

// ---- line builders ----------------------------------------------------------

/// "? <prompt> (<default>) › <typed>"; an empty default shows as "()".
std::string input_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                       std::string_view default_answer, std::string_view typed);
/// "? <prompt> ›", followed by " [Page p/n] " while there is more than one page.
std::string list_prompt_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                             std::size_t page, std::size_t page_count);
/// "❯ <entry>" under the cursor, "  <entry>" otherwise.
std::string select_item_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view entry,
                             bool active);
/// "✔ <entry>" or "⬚ <entry>", the entry in the active style under the cursor.
std::string multi_select_item_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view entry,
                                   bool checked, bool active);
/// "? <prompt> (y/n) › <yes|no>".
std::string confirm_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                         bool default_answer);
/// "✔ <prompt> · <answer>", the answers each in the values style, joined by ", ".
std::string answered_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                          const std::vector<std::string>& answers);

// ---- paging -----------------------------------------------------------------

/// How a list is split into pages of `page_size` entries (at least 1).
struct Paging {
  std::size_t page_size = 1;
  std::size_t page_count = 1;

  std::size_t page_of(std::size_t position) const { return position / page_size; }
  std::size_t first_of(std::size_t page) const { return page * page_size; }
};
Paging paging_for(std::size_t entries, std::size_t page_size);

/// The open lines of a list question for a terminal of `size`: the prompt
/// line and the entries of the cursor's page. A page holds the rows less the
/// prompt's rows and one spare row (so rows − 2 for a one-row prompt).
struct ListView {
  Paging paging;
  std::vector<std::string> lines;
};
/// The view of a single choice with the cursor on `position`.
ListView select_view(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                     const std::vector<std::string>& items, std::size_t position, TerminalSize size);
/// The view of a multiple choice with the cursor on `position`.
ListView multi_select_view(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                           const std::vector<std::string>& items, const std::vector<bool>& checked,
                           std::size_t position, TerminalSize size);

// ---- key handling -----------------------------------------------------------

/// The cursor of a list: Down, Tab and "j" go to the next entry (last wraps
/// to first), Up, BackTab and "k" to the previous one (first wraps to last);
/// Left/"h" and Right/"l" go to the first entry of the previous or next page,
/// wrapping around the pages, and do nothing on a single page.
struct ListCursor {
  std::size_t count = 0;
  std::size_t position = 0;

  /// Applies a movement key; false when the key is no movement.
  bool move(const Key& key, const Paging& paging);
};

/// Text input: printable characters are appended, Backspace removes the
/// last character; true on Enter.
struct InputState {
  std::string typed;
  bool apply(const Key& key);
};

/// Single choice: movement keys, then Enter or Space choose; true when chosen.
struct SelectState {
  ListCursor cursor;
  bool apply(const Key& key, const Paging& paging);
};

/// Multiple choice: Space toggles the entry under the cursor, "a" checks
/// every entry or, when all are checked, unchecks all; Enter confirms (true).
struct MultiSelectState {
  ListCursor cursor;
  std::vector<bool> checked;
  bool apply(const Key& key, const Paging& paging);
  std::vector<std::size_t> positions() const;
};

/// The answer a key gives to a yes/no question, or nothing for an ignored key.
std::optional<bool> confirm_answer(const Key& key, bool default_answer);

}  // namespace rux::cli::term
