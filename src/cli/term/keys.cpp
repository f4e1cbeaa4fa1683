/*
 * Decodes raw terminal bytes into keys, one key per call. feed appends to a buffer, and next takes
 * the first complete key from its front, or leaves the bytes alone when more input is needed. The
 * caller settles such a remainder with pause once the input stops. decode_keys runs the whole
 * cycle over a fixed string.
 */
#include "cli/term/keys.hpp"

#include "lib/base/debug_form.hpp"

namespace rux::cli::term {
namespace {

// If no final byte has come by index 32, the 32 bytes before it are dropped as Unknown, so a
// broken sequence cannot keep the decoder waiting.
constexpr std::size_t kLongestSequence = 32;

Key key(KeyKind kind) { return Key{kind, 0}; }

Key csi_key(std::string_view params, char final) {
  switch (final) {
    case 'A': return key(KeyKind::Up);
    case 'B': return key(KeyKind::Down);
    case 'C': return key(KeyKind::Right);
    case 'D': return key(KeyKind::Left);
    case 'H': return key(KeyKind::Home);
    case 'F': return key(KeyKind::End);
    case 'Z': return key(KeyKind::BackTab);
    case '~': {
      // The number before the first ';' selects the key and the rest is ignored: ESC [ 3 ; 5 ~ has
      // params "3;5", so first is "3" and gives Delete.
      std::string_view first = params.substr(0, params.find(';'));
      if (first == "1" || first == "7") return key(KeyKind::Home);
      if (first == "4" || first == "8") return key(KeyKind::End);
      if (first == "3") return key(KeyKind::Delete);
      return key(KeyKind::Unknown);
    }
    default: return key(KeyKind::Unknown);
  }
}

Key ss3_key(char final) {
  switch (final) {
    case 'A': return key(KeyKind::Up);
    case 'B': return key(KeyKind::Down);
    case 'C': return key(KeyKind::Right);
    case 'D': return key(KeyKind::Left);
    case 'H': return key(KeyKind::Home);
    case 'F': return key(KeyKind::End);
    case 'M': return key(KeyKind::Enter);
    default: return key(KeyKind::Unknown);
  }
}

}  // namespace

void KeyDecoder::feed(std::string_view bytes) { buffer_.append(bytes); }

std::optional<Key> KeyDecoder::next() {
  if (buffer_.empty()) return std::nullopt;
  // The argument k is complete before the erase runs, so csi_key may read buffer_ through a view.
  auto take = [&](std::size_t n, Key k) {
    buffer_.erase(0, n);
    return std::optional<Key>(k);
  };
  const unsigned char b = static_cast<unsigned char>(buffer_[0]);
  switch (b) {
    case '\r':
      // A CR LF pair (a pasted line, a terminal that sends both) is one Enter.
      return take(buffer_.size() > 1 && buffer_[1] == '\n' ? 2 : 1, key(KeyKind::Enter));
    case '\n': return take(1, key(KeyKind::Enter));
    case '\t': return take(1, key(KeyKind::Tab));
    case 0x7F:
    case 0x08: return take(1, key(KeyKind::Backspace));
    case 0x1B: {
      if (buffer_.size() < 2) return std::nullopt;
      const char second = buffer_[1];
      if (second == '[') {
        for (std::size_t i = 2; i < buffer_.size(); ++i) {
          unsigned char c = static_cast<unsigned char>(buffer_[i]);
          // Bytes 0x40 to 0x7E end the sequence; those from 0x20 to 0x3F let the loop go on.
          if (c >= 0x40 && c <= 0x7E) {
            return take(i + 1, csi_key(std::string_view(buffer_).substr(2, i - 2), static_cast<char>(c)));
          }
          // The offending byte stays in the buffer and is decoded on its own next: ESC [ 1 CR
          // gives Unknown, then Enter.
          if (c < 0x20 || c > 0x7E || i >= kLongestSequence) return take(i, key(KeyKind::Unknown));
        }
        return std::nullopt;
      }
      if (second == 'O') {
        if (buffer_.size() < 3) return std::nullopt;
        return take(3, ss3_key(buffer_[2]));
      }
      // ESC followed by anything else: an Escape, then that key on its own.
      return take(1, key(KeyKind::Escape));
    }
    default: break;
  }
  if (b < 0x20) return take(1, key(KeyKind::Unknown));
  Utf8Sequence d = decode_utf8(buffer_, 0);
  if (d.length == 0) {
    // A character cut off by the end of the buffer waits for its remaining bytes.
    if (d.truncated) return std::nullopt;
    return take(d.bad, key(KeyKind::Unknown));
  }
  // Code points 0x80 to 0x9F are control characters, not printable ones.
  if (d.code >= 0x80 && d.code < 0xA0) return take(d.length, key(KeyKind::Unknown));
  return take(d.length, Key::of(d.code));
}

std::optional<Key> KeyDecoder::pause() {
  if (buffer_.empty()) return std::nullopt;
  // When next finds nothing here, the buffer holds a single unfinished sequence, so clearing it
  // loses no complete key.
  if (auto k = next()) return k;
  const bool lone_escape = buffer_ == "\x1b";
  buffer_.clear();
  return key(lone_escape ? KeyKind::Escape : KeyKind::Unknown);
}

std::deque<Key> decode_keys(std::string_view bytes) {
  KeyDecoder decoder;
  decoder.feed(bytes);
  std::deque<Key> keys;
  for (;;) {
    if (auto k = decoder.next()) {
      keys.push_back(*k);
    } else if (auto p = decoder.pause()) {
      keys.push_back(*p);
    } else {
      return keys;
    }
  }
}

}  // namespace rux::cli::term
