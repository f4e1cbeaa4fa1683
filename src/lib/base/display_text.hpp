#pragma once
// Texts from files others write (record names in the registry, names in a
// tool-set file) shown on a terminal: a control character in them would be
// taken by the terminal as a command (colours, titles, cursor moves).

#include <string>
#include <string_view>

namespace rux {

/// Whether the text is free of control characters: C0 (U+0000..U+001F), DEL
/// and C1 (U+0080..U+009F).
bool has_no_control_characters(std::string_view text);

/// Whether a record name can be shown as it is: not empty, UTF-8, and free of
/// control characters.
bool is_displayable_name(std::string_view name);

/// The text as it may be shown: each control character written as \u{..}
/// (lower-case hex), each invalid UTF-8 sequence as U+FFFD; everything else
/// as it is.
std::string shown_text(std::string_view text);

}  // namespace rux
