#pragma once
// Keys read from a terminal in raw mode. The decoder turns the bytes the
// terminal sends into keys: VT100/xterm cursor and tab sequences (CSI and
// SS3 forms), Enter, Backspace and UTF-8 characters. Sequences may arrive
// split over several reads; an Escape alone is told apart from the start of a
// sequence by a pause in the input (see KeyDecoder::pause).

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace rux::cli::term {

enum class KeyKind {
  Char,       ///< a printable character, in Key::code
  Enter,
  Tab,
  BackTab,
  Backspace,
  Delete,
  Escape,
  Up,
  Down,
  Left,
  Right,
  Home,
  End,
  Unknown,    ///< any other control byte or escape sequence
  Resize,     ///< not typed: the terminal changed its size; redraw
  Resume,     ///< not typed: the process was resumed after a stop; draw afresh
};

struct Key {
  KeyKind kind = KeyKind::Unknown;
  char32_t code = 0;  ///< the character for KeyKind::Char

  static Key of(char32_t c) { return {KeyKind::Char, c}; }
  bool is(char32_t c) const { return kind == KeyKind::Char && code == c; }
  friend bool operator==(const Key&, const Key&) = default;
};

/// Incremental decoder of terminal input. Not thread-safe.
class KeyDecoder {
 public:
  /// Appends bytes read from the terminal.
  void feed(std::string_view bytes);
  /// The next complete key, or nothing when the buffered bytes are empty or
  /// only the start of a sequence.
  std::optional<Key> next();
  /// Whether bytes of an unfinished sequence wait for more input.
  bool pending() const { return !buffer_.empty(); }
  /// The input paused with a sequence unfinished: a lone ESC becomes Escape,
  /// any other unfinished sequence is dropped as Unknown.
  std::optional<Key> pause();

 private:
  std::string buffer_;
};

/// Every key of `bytes` decoded at once, an unfinished sequence at the end
/// treated as a pause; handy for tests and scripted input.
std::deque<Key> decode_keys(std::string_view bytes);

}  // namespace rux::cli::term
