/*
 * Asks questions on the terminal in a loop of drawing, reading a key and updating a state, then
 * leaves one answered line. Each asking function makes its texts printable, holds its state in
 * local variables and hands run_question callbacks that capture them: one builds the open lines,
 * one applies a key, one builds the answered line. run_question holds the raw session and a
 * Screen, which remembers the block it drew last so that the next draw can replace it. List
 * questions compute their view from the current terminal size both for drawing and for key
 * handling, so paging follows a resize.
 */
#include "cli/term/widgets.hpp"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "cli/term/text.hpp"
#include "lib/base/debug_form.hpp"

namespace rux::cli::term {
namespace {

std::string symbol(const StyledSymbol& s, const ColourSupport& colours) { return paint(s.style, s.symbol, colours); }

/// Redraws a block of lines in place: each draw first moves back to the
/// block's first row and clears to the end of the screen.
class Screen {
 public:
  explicit Screen(const Terminal& terminal) : terminal_(terminal) {}

  void draw(const std::vector<std::string>& lines) {
    const std::size_t columns = terminal_.size().columns;
    // An ignored key changes neither lines nor width, so nothing is written for it. The width is
    // compared too because the row count depends on it.
    if (drawn_ && lines == lines_ && columns == columns_) return;
    // Must come before the fields are overwritten below, since it measures the old block from
    // them.
    std::string out = back_to_start(columns);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Newlines go between the lines and not after the last one, so the cursor stays on the
      // block's last row; back_to_start relies on this when it moves up by one less than the row
      // count.
      if (i > 0) out += '\n';
      out += lines[i];
      rows += rows_needed(lines[i], columns);
    }
    terminal_.write(out);
    // Recorded after the write, so if that throws, the fields still describe the block drawn
    // before.
    drawn_ = true;
    lines_ = lines;
    columns_ = columns;
    rows_ = rows;
  }

  /// Replaces the block by `line`, leaving the cursor at its end.
  void finish(const std::string& line) {
    terminal_.write(back_to_start(terminal_.size().columns) + line);
    // The answered line is no longer an open block: if showing the cursor or the final newline
    // fails afterwards, abandon adds nothing.
    drawn_ = false;
  }

  /// Leaves the block as it is and moves below it (the question failed).
  void abandon() noexcept {
    // With no block open there is no line to move off.
    if (!drawn_) return;
    drawn_ = false;
    // This runs while another error is being handled, and an exception leaving a noexcept function
    // would end the process, so a failing terminal is ignored here.
    try {
      terminal_.write("\n");
    } catch (const TermError&) {
    }
  }

  /// Forgets the block: the screen was written over while the process was
  /// stopped, so the next draw starts on the current line.
  void forget() { drawn_ = false; }

 private:
  /// Moves to the first row of the block drawn last and clears from there. A
  /// terminal that reflowed its lines on a resize is followed by counting the
  /// old lines' rows at the new width.
  std::string back_to_start(std::size_t columns) const {
    // Before the first draw and after forget, the block starts wherever the cursor is.
    if (!drawn_) return {};
    std::size_t rows = rows_;
    // A line of 100 columns filled two rows at width 80 but fills three at width 40, so the cursor
    // then has to go up two rows instead of one.
    if (columns != columns_) {
      rows = 0;
      for (const auto& line : lines_) rows += rows_needed(line, columns);
    }
    // Moving up keeps the column, so the carriage return is what brings the cursor to the start of
    // the row.
    std::string out = "\r";
    // Left out for a single row, because terminals take a move up by 0 as a move by 1.
    if (rows > 1) out += fmt::format("\x1b[{}A", rows - 1);
    // Clears to the end of the screen, so no rows remain when the new block is shorter than the
    // old one.
    out += "\x1b[J";
    return out;
  }

  // Held by reference: the terminal must outlive the Screen.
  const Terminal& terminal_;
  // True while a block is open on the screen; the three fields below are used only then.
  bool drawn_ = false;
  std::vector<std::string> lines_;
  std::size_t columns_ = 0;
  std::size_t rows_ = 0;
};

/// Runs one question: draws `view(size)`, hands each key to `step` until it
/// returns true, then replaces the lines by `answer()`.
void run_question(const Terminal& terminal, bool hide_cursor,
                  const std::function<std::vector<std::string>(TerminalSize)>& view,
                  const std::function<bool(const Key&, TerminalSize)>& step,
                  const std::function<std::string()>& answer) {
  // Stands outside the try block: if the session cannot start, nothing has been drawn that would
  // need abandoning.
  RawSession session(terminal, hide_cursor);
  Screen screen(terminal);
  try {
    screen.draw(view(terminal.size()));
    for (;;) {
      const Key key = session.read_key();
      // Has to happen before the next draw, which could otherwise skip the unchanged lines or move
      // up over whatever was written in the meantime.
      if (key.kind == KeyKind::Resume) screen.forget();
      // The size is asked for anew at each key, so step and the redraw after it work with the
      // terminal as it is now.
      if (step(key, terminal.size())) break;
      screen.draw(view(terminal.size()));
    }
    // answer() runs after the last step, so it reads the final state.
    screen.finish(answer());
    session.show_cursor();
    terminal.write("\n");
  } catch (...) {
    // A second failure while showing the cursor must not replace the error under way, which the
    // bare throw below passes on unchanged.
    try {
      session.show_cursor();
    } catch (const TermError&) {
    }
    screen.abandon();
    throw;
  }
}

// Keeps order and count, so an index into the result is also the position in the caller's items.
std::vector<std::string> shown_items(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(printable(item));
  return out;
}

// The page size depends on the prompt's rows, and the prompt line contains the page numbers that
// depend on the page size. It is therefore paged first as if the prompt took one row, then again
// if the finished line turns out to wrap. With 24 rows and 50 entries, a one-row prompt leaves 22
// entries a page, a two-row prompt 21.
ListView list_view(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                   std::size_t count, std::size_t position, TerminalSize size,
                   const std::function<std::string(std::size_t)>& item_line) {
  const std::size_t rows = std::max<std::size_t>(size.rows, 1);
  auto page_size_for = [&](std::size_t prompt_rows) {
    // Compared before subtracting because the unsigned difference would wrap around. With 2 rows
    // and a one-row prompt, the page still holds one entry.
    return rows > prompt_rows + 1 ? rows - prompt_rows - 1 : 1;
  };
  ListView view;
  view.paging = paging_for(count, page_size_for(1));
  std::string prompt_line =
      list_prompt_line(theme, colours, prompt, view.paging.page_of(position) + 1, view.paging.page_count);
  const std::size_t prompt_rows = rows_needed(prompt_line, size.columns);
  if (prompt_rows > 1) {
    view.paging = paging_for(count, page_size_for(prompt_rows));
    // Built again because smaller pages can change both the page number and the page count.
    prompt_line = list_prompt_line(theme, colours, prompt, view.paging.page_of(position) + 1, view.paging.page_count);
  }
  view.lines.push_back(std::move(prompt_line));
  const std::size_t first = view.paging.first_of(view.paging.page_of(position));
  // The last page may be short: with 50 entries in pages of 22, position 45 is on the page that
  // starts at 44 and ends at 50.
  const std::size_t end = std::min(count, first + view.paging.page_size);
  // Cutting each entry to the width keeps it on one row, which the page size counts on.
  for (std::size_t i = first; i < end; ++i) view.lines.push_back(truncate_to_width(item_line(i), size.columns));
  return view;
}

}  // namespace

// ---- line builders ----------------------------------------------------------

std::string input_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                       std::string_view default_answer, std::string_view typed) {
  std::string hint = "(";
  hint.append(default_answer);
  hint += ")";
  // The typed text comes last, so the cursor, left at the end of the block, stands where the next
  // character will appear.
  return symbol(theme.prompt_prefix, colours) + " " + paint(theme.prompt_style, prompt, colours) + " " +
         paint(theme.hint_style, hint, colours) + " " + symbol(theme.prompt_suffix, colours) + " " +
         std::string(typed);
}

std::string list_prompt_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                             std::size_t page, std::size_t page_count) {
  std::string line = symbol(theme.prompt_prefix, colours) + " " + paint(theme.prompt_style, prompt, colours) + " " +
                     symbol(theme.prompt_suffix, colours);
  // The page number counts from 1 here, while Paging counts from 0; list_view adds the one.
  if (page_count > 1) line += fmt::format(" [Page {}/{}] ", page, page_count);
  return line;
}

std::string select_item_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view entry,
                             bool active) {
  return symbol(active ? theme.active_item_prefix : theme.inactive_item_prefix, colours) + " " +
         paint(active ? theme.active_item_style : theme.inactive_item_style, entry, colours);
}

std::string multi_select_item_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view entry,
                                   bool checked, bool active) {
  // Two separate signs: the prefix shows whether the entry is checked, the text style whether the
  // cursor is on it.
  return symbol(checked ? theme.checked_item_prefix : theme.unchecked_item_prefix, colours) + " " +
         paint(active ? theme.active_item_style : theme.inactive_item_style, entry, colours);
}

std::string confirm_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                         bool default_answer) {
  return symbol(theme.prompt_prefix, colours) + " " + paint(theme.prompt_style, prompt, colours) + " " +
         paint(theme.hint_style, "(y/n)", colours) + " " + symbol(theme.prompt_suffix, colours) + " " +
         paint(theme.defaults_style, default_answer ? "yes" : "no", colours);
}

std::string answered_line(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                          const std::vector<std::string>& answers) {
  std::string line = symbol(theme.success_prefix, colours) + " " + paint(theme.prompt_style, prompt, colours) + " " +
                     symbol(theme.success_suffix, colours) + " ";
  // With no answers, as a multiple choice allows, the line ends after the suffix symbol and its
  // space.
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i > 0) line += ", ";
    line += paint(theme.values_style, answers[i], colours);
  }
  return line;
}

// ---- paging and views -------------------------------------------------------

Paging paging_for(std::size_t entries, std::size_t page_size) {
  Paging p;
  // Keeping both values at 1 or more protects the division in page_of and the remainder in
  // ListCursor::move.
  p.page_size = std::max<std::size_t>(page_size, 1);
  // Rounds up: 45 entries in pages of 22 give (45 + 21) / 22 = 3 pages, 44 give 2. An empty list
  // still has one page.
  p.page_count = std::max<std::size_t>((entries + p.page_size - 1) / p.page_size, 1);
  return p;
}

ListView select_view(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                     const std::vector<std::string>& items, std::size_t position, TerminalSize size) {
  return list_view(theme, colours, prompt, items.size(), position, size,
                   [&](std::size_t i) { return select_item_line(theme, colours, items[i], i == position); });
}

ListView multi_select_view(const PromptTheme& theme, const ColourSupport& colours, std::string_view prompt,
                           const std::vector<std::string>& items, const std::vector<bool>& checked,
                           std::size_t position, TerminalSize size) {
  return list_view(theme, colours, prompt, items.size(), position, size, [&](std::size_t i) {
    // Entries beyond the end of the flags are drawn unchecked.
    return multi_select_item_line(theme, colours, items[i], i < checked.size() && checked[i], i == position);
  });
}

// ---- key handling -----------------------------------------------------------

bool ListCursor::move(const Key& key, const Paging& paging) {
  // Without entries there is nowhere to go, and count - 1 below would wrap around.
  if (count == 0) return false;
  const bool next = key.kind == KeyKind::Down || key.kind == KeyKind::Tab || key.is('j');
  const bool previous = key.kind == KeyKind::Up || key.kind == KeyKind::BackTab || key.is('k');
  const bool next_page = key.kind == KeyKind::Right || key.is('l');
  const bool previous_page = key.kind == KeyKind::Left || key.is('h');
  if (next) {
    position = position + 1 < count ? position + 1 : 0;
  } else if (previous) {
    position = position > 0 ? position - 1 : count - 1;
  } else if (next_page || previous_page) {
    // On a single page the position stays, but the key still counts as a movement and the result
    // is true.
    if (paging.page_count > 1) {
      const std::size_t page = paging.page_of(position);
      // Adding the page count before taking one away keeps the unsigned value from going below
      // zero: from page 0 of 3, (0 + 3 - 1) % 3 is page 2.
      const std::size_t target =
          next_page ? (page + 1) % paging.page_count : (page + paging.page_count - 1) % paging.page_count;
      // Lies within the list as long as the paging was computed for the same number of entries.
      position = paging.first_of(target);
    }
  } else {
    return false;
  }
  return true;
}

bool InputState::apply(const Key& key) {
  if (key.kind == KeyKind::Enter) return true;
  if (key.kind == KeyKind::Char) {
    append_utf8(typed, key.code);
  } else if (key.kind == KeyKind::Backspace && !typed.empty()) {
    // Drop the last character: its lead byte is the last byte that is no continuation byte.
    std::size_t end = typed.size() - 1;
    while (end > 0 && (static_cast<unsigned char>(typed[end]) & 0xC0) == 0x80) --end;
    // Removes everything from the lead byte on: "é" is the bytes C3 A9, so the search steps back
    // over A9 and both go.
    typed.erase(end);
  }
  return false;
}

bool SelectState::apply(const Key& key, const Paging& paging) {
  // Movement is tried first, so only a key that moves nothing can make the choice.
  if (cursor.move(key, paging)) return false;
  return key.kind == KeyKind::Enter || key.is(' ');
}

bool MultiSelectState::apply(const Key& key, const Paging& paging) {
  if (cursor.move(key, paging)) return false;
  // Gives every entry a flag, so that "a" tests and sets the whole list and not just the flags
  // passed in.
  if (checked.size() < cursor.count) checked.resize(cursor.count, false);
  if (key.is(' ')) {
    // Still needed for an empty list, where position 0 has no flag.
    if (cursor.position < checked.size()) checked[cursor.position] = !checked[cursor.position];
  } else if (key.is('a')) {
    // Read before the fill: a mixed list becomes fully checked, and only a fully checked one is
    // cleared.
    const bool all = std::all_of(checked.begin(), checked.end(), [](bool b) { return b; });
    std::fill(checked.begin(), checked.end(), !all);
  }
  return key.kind == KeyKind::Enter;
}

std::vector<std::size_t> MultiSelectState::positions() const {
  std::vector<std::size_t> out;
  // Bounded by both sizes: entries without a flag count as unchecked, and flags past the last
  // entry are left out.
  for (std::size_t i = 0; i < checked.size() && i < cursor.count; ++i) {
    if (checked[i]) out.push_back(i);
  }
  return out;
}

std::optional<bool> confirm_answer(const Key& key, bool default_answer) {
  if (key.is('y') || key.is('Y')) return true;
  if (key.is('n') || key.is('N')) return false;
  if (key.kind == KeyKind::Enter) return default_answer;
  // No value differs from false here: it keeps the question open, while false answers it with no.
  return std::nullopt;
}

// ---- asking -----------------------------------------------------------------

std::string ask_input(const Terminal& terminal, const PromptTheme& theme, std::string_view prompt,
                      std::string_view default_answer) {
  const ColourSupport colours = terminal.colours();
  const std::string shown_prompt = printable(prompt);
  // The cleaned copy is for drawing only; the caller gets the default back as it was passed.
  const std::string shown_default = printable(default_answer);
  InputState state;
  // The cursor stays visible here, unlike in the other questions, because it marks where typing
  // goes.
  run_question(
      terminal, false,
      [&](TerminalSize) { return std::vector<std::string>{input_line(theme, colours, shown_prompt, shown_default, state.typed)}; },
      [&](const Key& key, TerminalSize) { return state.apply(key); },
      [&] {
        return answered_line(theme, colours, shown_prompt, {state.typed.empty() ? shown_default : state.typed});
      });
  return state.typed.empty() ? std::string(default_answer) : state.typed;
}

std::size_t ask_select(const Terminal& terminal, const PromptTheme& theme, std::string_view prompt,
                       const std::vector<std::string>& items) {
  // Checked before the terminal enters raw mode; the answered line below needs an item at the
  // cursor's position.
  if (items.empty()) throw TermError(TermErrorKind::Other, "there is nothing to choose from");
  const ColourSupport colours = terminal.colours();
  const std::string shown_prompt = printable(prompt);
  const std::vector<std::string> shown = shown_items(items);
  SelectState state{ListCursor{items.size(), 0}};
  // Lines and paging come from the same function, so page keys move by the pages the terminal size
  // gives.
  auto view = [&](TerminalSize size) { return select_view(theme, colours, shown_prompt, shown, state.cursor.position, size); };
  run_question(
      terminal, true, [&](TerminalSize size) { return view(size).lines; },
      [&](const Key& key, TerminalSize size) { return state.apply(key, view(size).paging); },
      [&] { return answered_line(theme, colours, shown_prompt, {shown[state.cursor.position]}); });
  return state.cursor.position;
}

std::vector<std::size_t> ask_multi_select(const Terminal& terminal, const PromptTheme& theme,
                                          std::string_view prompt, const std::vector<std::string>& items,
                                          std::vector<bool> checked) {
  const ColourSupport colours = terminal.colours();
  const std::string shown_prompt = printable(prompt);
  const std::vector<std::string> shown = shown_items(items);
  // Adds unchecked flags for missing ones and drops surplus ones, leaving one flag for each item.
  checked.resize(items.size(), false);
  MultiSelectState state{ListCursor{items.size(), 0}, std::move(checked)};
  auto view = [&](TerminalSize size) {
    return multi_select_view(theme, colours, shown_prompt, shown, state.checked, state.cursor.position, size);
  };
  run_question(
      terminal, true, [&](TerminalSize size) { return view(size).lines; },
      [&](const Key& key, TerminalSize size) { return state.apply(key, view(size).paging); },
      [&] {
        std::vector<std::string> answers;
        for (std::size_t i : state.positions()) answers.push_back(shown[i]);
        return answered_line(theme, colours, shown_prompt, answers);
      });
  return state.positions();
}

bool ask_confirm(const Terminal& terminal, const PromptTheme& theme, std::string_view prompt, bool default_answer) {
  const ColourSupport colours = terminal.colours();
  const std::string shown_prompt = printable(prompt);
  // Empty until a key answers; the loop ends only once it has a value, so reading it afterwards is
  // valid.
  std::optional<bool> answer;
  run_question(
      terminal, true,
      [&](TerminalSize) { return std::vector<std::string>{confirm_line(theme, colours, shown_prompt, default_answer)}; },
      [&](const Key& key, TerminalSize) {
        answer = confirm_answer(key, default_answer);
        return answer.has_value();
      },
      [&] { return answered_line(theme, colours, shown_prompt, {*answer ? "yes" : "no"}); });
  return *answer;
}

}  // namespace rux::cli::term
