/*
 * Decodes and encodes UTF-8 by hand, and builds on that to quote text for debug output, check it,
 * repair it and print containers. One decoder drives the quoting, validity and repair loops: it
 * reports either a character with its byte length, or length 0 with the number of bad bytes to
 * step over. That number is at least 1, so these loops advance on malformed input too. The
 * container forms nest the quoted form of their strings.
 */
#include "lib/base/debug_form.hpp"

#include <cstdint>

#include <fmt/format.h>

#include "lib/base/regex.hpp"

namespace rux {

// The caller must pass pos < s.size(), since the lead byte is read unchecked. A sequence that
// breaks off counts just the bytes accepted so far as bad: for E2 82 41 the third byte fails at i
// = 2, so two bytes are bad and decoding resumes at 41.
Utf8Sequence decode_utf8(std::string_view s, std::size_t pos) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char b0 = byte(pos);
  if (b0 < 0x80) return {1, b0, 0, false};
  std::size_t need;
  char32_t code;
  // Limits for the second byte only. The narrowed cases reject overlong forms (E0, F0), surrogates
  // (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    code = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    code = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (pos + i >= s.size()) return {0, 0, i, true};
    unsigned char b = byte(pos + i);
    unsigned char min = i == 1 ? lo : 0x80;
    unsigned char max = i == 1 ? hi : 0xBF;
    if (b < min || b > max) return {0, 0, i, false};
    code = (code << 6) | (b & 0x3F);
  }
  return {need + 1, code, 0, false};
}

namespace {

/// Characters a debug print writes as \u{..}: controls, format and
/// private-use characters, surrogates, unassigned code points, line,
/// paragraph and space separators (the blank excepted, below) and marks that
/// extend the character before them (Grapheme_Extend).
bool is_escaped(char32_t c) {
  if (c < 0x80) return c < 0x20 || c == 0x7F;
  // Built once, on the first non-ASCII character, and reused by later calls.
  static const Regex pattern(R"(^[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Zs}\p{Gr_Ext}])");
  std::string bytes;
  append_utf8(bytes, c);
  return pattern.matches(bytes);
}

}  // namespace

// Does not check c for surrogates or for values above U+10FFFF. U+FFFD takes the three-byte branch
// and gives EF BF BD.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  // An empty pattern would match at pos without moving it, and the loop would never end.
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t pos = 0;
  // The search resumes after the match, so inserted text is not scanned again: replacing "aa" by
  // "b" in "aaa" gives "ba".
  for (std::size_t hit; (hit = text.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(text.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(text.substr(pos));
  return out;
}

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  std::size_t pos = 0;
  while (pos < text.size()) {
    Utf8Sequence d = decode_utf8(text, pos);
    if (d.length == 0) {
      for (std::size_t i = 0; i < d.bad; ++i) {
        out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos + i]));
      }
      pos += d.bad;
      continue;
    }
    char32_t c = d.code;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (is_escaped(c)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          out.append(text.substr(pos, d.length));
        }
    }
    pos += d.length;
  }
  out.push_back('"');
  return out;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Sequence d = decode_utf8(text, pos);
    if (d.length == 0) return false;
    pos += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    Utf8Sequence d = decode_utf8(text, pos);
    if (d.length == 0) {
      // One replacement character stands for the whole bad run, so E2 82 41 becomes U+FFFD
      // followed by "A".
      append_utf8(out, 0xFFFD);
      pos += d.bad;
    } else {
      out.append(text.substr(pos, d.length));
      pos += d.length;
    }
  }
  return out;
}

std::string debug_form(const std::string& value) { return debug_quote(value); }

std::string debug_form(const std::filesystem::path& value) { return debug_quote(value.native()); }

std::string debug_form(bool value) { return value ? "true" : "false"; }

std::string debug_form(const std::vector<std::string>& value) {
  std::string out = "[";
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(value[i]);
  }
  out += "]";
  return out;
}

// Entries come out in the map's key order, so equal maps print alike, for example {"a": ["x",
// "y"]}.
std::string debug_form(const std::map<std::string, std::vector<std::string>>& value) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, list] : value) {
    if (!first) out += ", ";
    first = false;
    out += debug_quote(key);
    out += ": ";
    out += debug_form(list);
  }
  out += "}";
  return out;
}

}  // namespace rux
