/*
 * Checks the parts of the questions that work without a terminal: building the lines, dividing a
 * list into pages, and changing a question's state key by key. The views take the theme, the
 * colour support and the terminal size as arguments, so their results can be compared as plain
 * strings. The states take one key at a time, and their return value tells whether the question is
 * answered. Paging links the two: it sets which entries are shown and where the page keys move the
 * cursor.
 */
#include "cli/term/widgets.hpp"

#include <gtest/gtest.h>

#include "cli/term/text.hpp"
#include "support/term_colours.hpp"

namespace rux::cli::term {
namespace {

using test::kColour;
using test::kPlain;

// Written out as bytes and not through paint(), so an error there cannot hide in the expected
// text.
const std::string kPrefix = "\x1b[33m?\x1b[0m";
const std::string kSuffix = "\x1b[38;5;8m\u203a\x1b[0m";

std::string bold(const std::string& s) { return "\x1b[1m" + s + "\x1b[0m"; }

// For keys that carry no character, hence the 0; keys that type one are made with Key::of().
Key key_of(KeyKind kind) { return Key{kind, 0}; }

TEST(LineBuilders, OpenAndAnsweredLinesInColour) {
  const PromptTheme t = colorful_theme();
  // An empty default still shows its brackets, and the page number appears only when there is more
  // than one page. The question for yes or no already shows the default as its answer.
  const struct {
    std::string got;
    std::string expected;
  } cases[] = {
      {input_line(t, kColour, "Path", "", "ab"), kPrefix + " " + bold("Path") + " \x1b[38;5;8m()\x1b[0m " + kSuffix + " ab"},
      {input_line(t, kColour, "Path", "tools/tools.json", ""),
       kPrefix + " " + bold("Path") + " \x1b[38;5;8m(tools/tools.json)\x1b[0m " + kSuffix + " "},
      {list_prompt_line(t, kColour, "Pick", 1, 1), kPrefix + " " + bold("Pick") + " " + kSuffix},
      {list_prompt_line(t, kColour, "Pick", 2, 3), kPrefix + " " + bold("Pick") + " " + kSuffix + " [Page 2/3] "},
      {select_item_line(t, kColour, "v5", true), "\x1b[32m\u276f\x1b[0m \x1b[36mv5\x1b[0m"},
      {select_item_line(t, kColour, "v5", false), "  v5"},
      {multi_select_item_line(t, kColour, "esp", true, true), "\x1b[32m\u2714\x1b[0m \x1b[36mesp\x1b[0m"},
      {multi_select_item_line(t, kColour, "esp", false, false), "\x1b[35m\u2b1a\x1b[0m esp"},
      {confirm_line(t, kColour, "Go on?", false),
       kPrefix + " " + bold("Go on?") + " \x1b[38;5;8m(y/n)\x1b[0m " + kSuffix + " \x1b[36mno\x1b[0m"},
      {answered_line(t, kColour, "Pick", {"a", "b"}),
       "\x1b[32m\u2714\x1b[0m " + bold("Pick") + " \x1b[38;5;8m\u00b7\x1b[0m \x1b[32ma\x1b[0m, \x1b[32mb\x1b[0m"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.expected) << ::testing::PrintToString(c.expected);
}

// Without colour the symbols and spaces stay and only the escapes go. An empty answer still leaves
// the space after the suffix.
TEST(LineBuilders, WithoutColourThePlainText) {
  const PromptTheme t = colorful_theme();
  EXPECT_EQ(input_line(t, kPlain, "Path", "", ""), "? Path () \u203a ");
  EXPECT_EQ(confirm_line(t, kPlain, "Go on?", true), "? Go on? (y/n) \u203a yes");
  EXPECT_EQ(answered_line(t, kPlain, "Pick", {"a", "b"}), "\u2714 Pick \u00b7 a, b");
  EXPECT_EQ(answered_line(t, kPlain, "Name", {""}), "\u2714 Name \u00b7 ");
}

// A page holds the rows less two, but at least one entry. With 10 entries on 6 rows that is 4 a
// page and 3 pages; cursor 5 is on the second page, which starts at entry 4, and the last page
// holds the remaining 2.
TEST(Paging, APageHoldsTheRowsLessTwo) {
  const struct {
    std::size_t entries, rows, cursor;
    std::size_t page_size, page_count, first_shown, shown;
    const char* page_text;
  } cases[] = {
      {10, 6, 0, 4, 3, 0, 4, " [Page 1/3] "},
      {10, 6, 5, 4, 3, 4, 4, " [Page 2/3] "},
      {10, 6, 9, 4, 3, 8, 2, " [Page 3/3] "},
      {4, 6, 3, 4, 1, 0, 4, nullptr},
      {3, 24, 0, 22, 1, 0, 3, nullptr},
      {5, 2, 4, 1, 5, 4, 1, " [Page 5/5] "},  // a tiny terminal still shows one entry
  };
  for (const auto& c : cases) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < c.entries; ++i) items.push_back("item" + std::to_string(i));
    const ListView view = select_view(colorful_theme(), kPlain, "Pick", items, c.cursor, TerminalSize{c.rows, 80});
    EXPECT_EQ(view.paging.page_size, c.page_size) << c.entries << "/" << c.rows;
    EXPECT_EQ(view.paging.page_count, c.page_count);
    ASSERT_EQ(view.lines.size(), c.shown + 1);
    // The mark depends on the cursor's place in the whole list, not on the page: with the cursor
    // on 5, the page's first entry, 4, is unmarked.
    EXPECT_EQ(view.lines[1], (c.cursor == c.first_shown ? "\u276f item" : "  item") + std::to_string(c.first_shown));
    if (c.page_text) {
      EXPECT_TRUE(view.lines[0].ends_with(c.page_text)) << view.lines[0];
    } else {
      EXPECT_EQ(view.lines[0], "? Pick \u203a");
    }
  }
}

TEST(Paging, ANarrowTerminalTruncatesEntriesAndWrapsTheLongPrompt) {
  const std::vector<std::string> items = {"a very long entry name", "b", "c", "d", "e", "f"};
  const std::string prompt(20, 'p');
  const ListView view = select_view(colorful_theme(), kPlain, prompt, items, 0, TerminalSize{6, 20});
  // The prompt takes two rows, so a page holds 6 - 2 - 1 = 3 entries.
  EXPECT_EQ(view.paging.page_size, 3u);
  // The prompt is one element of the lines although it fills two rows on the screen.
  EXPECT_EQ(view.lines.size(), 4u);
  // Starts at 1 because the prompt may wrap, while an entry must stay within one row for the page
  // size to hold.
  for (std::size_t i = 1; i < view.lines.size(); ++i) EXPECT_LE(display_width(view.lines[i]), 20u);
  // Exactly 20 columns: 2 for the mark and its space, 17 of the name and 1 for the ellipsis.
  EXPECT_EQ(view.lines[1], "\u276f a very long entry\u2026");
}

TEST(ListCursor, MovesWrapsAndPages) {
  const Paging one_page = paging_for(3, 22);
  // Pages of 4 start at entries 0, 4 and 8. A page key goes to the first entry of the neighbouring
  // page, not by a fixed distance: left from 6 gives 0. Past either end it wraps, so right from 9
  // gives 0 and left from 1 gives 8.
  const Paging pages = paging_for(10, 4);
  const struct {
    std::size_t count, from;
    Key key;
    const Paging& paging;
    std::size_t to;
  } cases[] = {
      {3, 0, key_of(KeyKind::Down), one_page, 1},
      {3, 2, key_of(KeyKind::Down), one_page, 0},
      {3, 0, key_of(KeyKind::Up), one_page, 2},
      {3, 1, key_of(KeyKind::Tab), one_page, 2},
      {3, 0, key_of(KeyKind::BackTab), one_page, 2},
      {3, 0, Key::of('j'), one_page, 1},
      {3, 0, Key::of('k'), one_page, 2},
      {3, 1, key_of(KeyKind::Right), one_page, 1},
      {3, 1, Key::of('h'), one_page, 1},
      {10, 1, key_of(KeyKind::Right), pages, 4},
      {10, 5, Key::of('l'), pages, 8},
      {10, 9, key_of(KeyKind::Right), pages, 0},
      {10, 1, key_of(KeyKind::Left), pages, 8},
      {10, 6, Key::of('h'), pages, 0},
  };
  for (const auto& c : cases) {
    ListCursor cursor{c.count, c.from};
    // The result says that the key is a movement key, not that the cursor moved: a page key on a
    // single page returns true and stays where it is.
    EXPECT_TRUE(cursor.move(c.key, c.paging));
    EXPECT_EQ(cursor.position, c.to) << c.from;
  }
  ListCursor cursor{3, 1};
  // Enter is refused as well, which leaves its meaning to the state that owns the cursor.
  for (Key ignored : {key_of(KeyKind::Escape), Key::of('q'), Key::of('x'), key_of(KeyKind::Enter)}) {
    EXPECT_FALSE(cursor.move(ignored, one_page));
    EXPECT_EQ(cursor.position, 1u);
  }
}

// True from apply() means the choice is made. Other keys, a resize among them, keep the question
// open and here leave the cursor alone.
TEST(SelectState, EnterOrSpaceChooseEscapeAndQAreIgnored) {
  const Paging p = paging_for(3, 22);
  for (Key choose : {key_of(KeyKind::Enter), Key::of(' ')}) {
    SelectState s{ListCursor{3, 0}};
    EXPECT_TRUE(s.apply(choose, p));
  }
  SelectState s{ListCursor{3, 0}};
  for (Key key : {key_of(KeyKind::Escape), Key::of('q'), key_of(KeyKind::Resize)}) EXPECT_FALSE(s.apply(key, p));
  EXPECT_EQ(s.cursor.position, 0u);
}

// Space toggles the entry under the cursor. In the third case entry 2 is checked before entry 1,
// yet the answer is 0, 1, 2. The key "a" checks all entries unless all are checked already, in
// which case it clears them, so pressing it twice from an empty start ends empty.
TEST(MultiSelectState, TogglesChecksAllAndAnswersInListOrder) {
  const Paging p = paging_for(3, 22);
  const struct {
    std::vector<bool> start;
    std::vector<Key> keys;
    std::vector<std::size_t> positions;
  } cases[] = {
      {{true, false, false}, {}, {0}},
      {{true, false, false}, {Key::of(' ')}, {}},
      {{true, false, false},
       {key_of(KeyKind::Down), key_of(KeyKind::Down), Key::of(' '), key_of(KeyKind::Up), Key::of(' ')},
       {0, 1, 2}},
      {{true, true, true}, {Key::of('a')}, {}},
      {{true, false, true}, {Key::of('a')}, {0, 1, 2}},
      {{false, false, false}, {Key::of('a'), Key::of('a')}, {}},
      {{true, false, false}, {key_of(KeyKind::Escape), Key::of('q')}, {0}},
  };
  for (const auto& c : cases) {
    MultiSelectState s{ListCursor{3, 0}, c.start};
    for (const Key& key : c.keys) EXPECT_FALSE(s.apply(key, p));
    // Enter ends the question without checking the entry under the cursor, and an empty answer is
    // accepted.
    EXPECT_TRUE(s.apply(key_of(KeyKind::Enter), p));
    EXPECT_EQ(s.positions(), c.positions);
  }
}

TEST(ConfirmAnswer, OneKeyAnswersEnterTakesTheDefault) {
  EXPECT_EQ(confirm_answer(Key::of('y'), false), true);
  EXPECT_EQ(confirm_answer(Key::of('Y'), false), true);
  EXPECT_EQ(confirm_answer(Key::of('n'), true), false);
  EXPECT_EQ(confirm_answer(Key::of('N'), true), false);
  EXPECT_EQ(confirm_answer(key_of(KeyKind::Enter), false), false);
  EXPECT_EQ(confirm_answer(key_of(KeyKind::Enter), true), true);
  // An empty result means the question is still open. The default is true here, so a key wrongly
  // treated as Enter would show up as an answer.
  for (Key ignored : {key_of(KeyKind::Escape), Key::of('q'), Key::of(' '), key_of(KeyKind::Up)}) {
    EXPECT_EQ(confirm_answer(ignored, true), std::nullopt);
  }
}

TEST(InputState, TypesAndErasesWholeCharacters) {
  InputState s;
  // Left and Escape neither move an insertion point nor add anything: the last space still lands
  // at the end.
  for (Key key : {Key::of(' '), Key::of('a'), Key::of(U'\u4e2d'), Key::of(U'\u6587'), key_of(KeyKind::Backspace),
                  key_of(KeyKind::Left), key_of(KeyKind::Escape), Key::of(' ')}) {
    EXPECT_FALSE(s.apply(key));
  }
  EXPECT_EQ(s.typed, " a\u4e2d ") << "no trimming; Backspace removed the whole CJK character";
  EXPECT_TRUE(s.apply(key_of(KeyKind::Enter)));
  InputState empty;
  // Backspace on an empty line has nothing to remove and does not end the input.
  EXPECT_FALSE(empty.apply(key_of(KeyKind::Backspace)));
  EXPECT_EQ(empty.typed, "");
}

}  // namespace
}  // namespace rux::cli::term
