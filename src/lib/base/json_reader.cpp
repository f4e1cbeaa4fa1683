/*
 * Reads JSON in one forward pass without building a tree: Reader moves a cursor over the text and
 * callers pull values in the order they stand there. A read starts with peek, which skips white
 * space and tells the kind from one byte; a parse function then takes the value. Containers are
 * opened with begin_object or begin_array, then next_key or next_element is called until it
 * reports the end, with one value read between calls. RecordReader sits on top and hands each
 * known key to the function registered for it. A failure throws JsonError, which ends the pass.
 */
#include "lib/base/json_reader.hpp"
#include "lib/base/debug_form.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

namespace rux::json {
namespace {

constexpr int kMaxDepth = 128;

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// The base class is initialised first, so the format call still sees the message before it is
// moved into message_.
JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : Error(fmt::format("{} at line {} column {}", message, line, column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

// --- Reader ------------------------------------------------------------------

Reader::Reader(std::string_view text) : text_(text) {}
Reader::Reader(std::string_view text, Mark at) : text_(text), pos_(at) {}

// Columns count bytes and restart at 0 after a newline, so the first byte of a line is column 1
// once taken. The byte is read unchecked: callers must rule out at_end first.
void Reader::advance() {
  if (text_[pos_.offset] == '\n') {
    ++pos_.line;
    pos_.column = 0;
  } else {
    ++pos_.column;
  }
  ++pos_.offset;
}

void Reader::skip_ws() {
  while (!at_end() && is_ws(current())) advance();
}

void Reader::fail(std::string message) const { throw JsonError(std::move(message), pos_.line, pos_.column); }

void Reader::fail_at(const Mark& at, std::string message) const {
  throw JsonError(std::move(message), at.line, at.column);
}

// Computes the place as if the wrong byte had been taken, but leaves the cursor alone. With 3
// bytes of a line read, a wrong fourth byte is reported at column 4. At the end of the text the
// current place is used.
void Reader::fail_peek(std::string message) const {
  Mark m = pos_;
  if (!at_end()) {
    if (text_[m.offset] == '\n') {
      ++m.line;
      m.column = 0;
    } else {
      ++m.column;
    }
  }
  throw JsonError(std::move(message), m.line, m.column);
}

// Counts the open arrays and objects, so 128 levels pass and the 129th fails. This bounds the
// recursion of skip_value. The matching leave() runs in next_key and next_element when they take
// the closing bracket.
void Reader::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

// Leaves the cursor on the first byte of the value, so peeking again gives the same answer. Only
// that byte is judged: `nope` counts as Null here and fails later in expect_literal.
Kind Reader::peek() {
  skip_ws();
  if (at_end()) fail("EOF while parsing a value");
  switch (current()) {
    case 'n': return Kind::Null;
    case 't':
    case 'f': return Kind::Bool;
    case '"': return Kind::String;
    case '[': return Kind::Array;
    case '{': return Kind::Object;
    default:
      if (current() == '-' || (current() >= '0' && current() <= '9')) return Kind::Number;
      fail_peek("expected value");
  }
}

// The caller has already taken the first letter, so `rest` is just the tail, such as `ull`.
void Reader::expect_literal(std::string_view rest) {
  for (char c : rest) {
    if (at_end()) fail("EOF while parsing a value");
    if (current() != c) fail_peek("expected ident");
    advance();
  }
}

// Needs the cursor on the opening quote and leaves it after the closing one. Keys, values and
// skipped strings all pass through here, so a bad escape fails even in a field nobody asked for.
std::string Reader::parse_string_body() {
  // At the opening quote.
  advance();
  std::string out;
  while (true) {
    if (at_end()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(current());
    if (c == '"') {
      advance();
      return out;
    }
    if (c == '\\') {
      advance();
      if (at_end()) fail("EOF while parsing a string");
      char e = current();
      advance();
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          // Takes exactly four hex digits in either case; 00e9 gives 14 * 16 + 9 = 233. Both
          // halves of a surrogate pair use it.
          auto hex4 = [&]() -> std::uint32_t {
            std::uint32_t v = 0;
            for (int k = 0; k < 4; ++k) {
              if (at_end()) fail("EOF while parsing a string");
              char h = current();
              std::uint32_t d;
              if (h >= '0' && h <= '9') d = static_cast<std::uint32_t>(h - '0');
              else if (h >= 'a' && h <= 'f') d = static_cast<std::uint32_t>(h - 'a' + 10);
              else if (h >= 'A' && h <= 'F') d = static_cast<std::uint32_t>(h - 'A' + 10);
              else fail_peek("invalid escape");
              advance();
              v = v * 16 + d;
            }
            return v;
          };
          std::uint32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (at_end()) fail("EOF while parsing a string");
            if (current() != '\\') fail_peek("unexpected end of hex escape");
            advance();
            if (at_end()) fail("EOF while parsing a string");
            if (current() != 'u') fail_peek("unexpected end of hex escape");
            advance();
            std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          append_utf8(out, static_cast<char32_t>(cp));
          break;
        }
        // The escape letter is already taken, so fail gives its column; fail_peek would point one
        // byte too far.
        default: fail("invalid escape");
      }
      continue;
    }
    // A raw newline ends up here too, and fail_peek then reports column 0 of the next line.
    if (c < 0x20) fail_peek("control character (\\u0000-\\u001F) found while parsing a string");
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      advance();
      continue;
    }
    // Longer sequences are checked and copied whole, then advanced byte by byte, so a two-byte
    // character adds 2 to the column.
    std::size_t n = decode_utf8(text_, pos_.offset).length;
    if (n == 0) fail_peek("invalid unicode code point");
    out.append(text_.substr(pos_.offset, n));
    for (std::size_t k = 0; k < n; ++k) advance();
  }
}

// Checks the number grammar and returns the matching slice of the text, uncopied; conversion and
// range checks are left to the callers. The cursor must be on a minus sign or a digit.
std::string_view Reader::parse_number_text() {
  std::size_t begin = pos_.offset;
  auto digit = [&] { return !at_end() && current() >= '0' && current() <= '9'; };
  if (current() == '-') advance();
  if (at_end()) fail("EOF while parsing a value");
  if (current() == '0') {
    advance();
    // A leading 0 may be followed by a fraction or an exponent but not by another digit: 0.5 goes
    // on, 05 fails.
    if (digit()) fail_peek("invalid number");
  } else if (digit()) {
    while (digit()) advance();
  } else {
    fail_peek("invalid number");
  }
  if (!at_end() && current() == '.') {
    advance();
    // At least one digit must follow the point: `1.` at the end of the text is an EOF failure,
    // `1.x` an invalid number. The exponent below follows the same rule.
    if (!digit()) {
      if (at_end()) fail("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (digit()) advance();
  }
  if (!at_end() && (current() == 'e' || current() == 'E')) {
    advance();
    if (!at_end() && (current() == '+' || current() == '-')) advance();
    if (!digit()) {
      if (at_end()) fail("EOF while parsing a value");
      fail_peek("invalid number");
    }
    while (digit()) advance();
  }
  return text_.substr(begin, pos_.offset - begin);
}

// Scalars are read in full first, so a syntax error inside one is reported instead of the type
// error, and the message can quote the value. Arrays and objects stay unread, with the place just
// after the opening bracket.
void Reader::fail_invalid_type(std::string_view expected) {
  Kind k = peek();
  std::string unexpected;
  switch (k) {
    case Kind::Null:
      advance();
      expect_literal("ull");
      unexpected = "null";
      break;
    case Kind::Bool: {
      bool value = current() == 't';
      advance();
      expect_literal(value ? "rue" : "alse");
      unexpected = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Kind::String: unexpected = "string " + debug_quote(parse_string_body()); break;
    case Kind::Number: {
      std::string_view t = parse_number_text();
      // The spelling decides, not the value: 3.0 and 1e3 count as floating point.
      bool is_float = t.find_first_of(".eE") != std::string_view::npos;
      unexpected = fmt::format("{} `{}`", is_float ? "floating point" : "integer", t);
      break;
    }
    case Kind::Array: fail_peek(fmt::format("invalid type: sequence, expected {}", expected));
    case Kind::Object: fail_peek(fmt::format("invalid type: map, expected {}", expected));
  }
  fail(fmt::format("invalid type: {}, expected {}", unexpected, expected));
}

std::string Reader::read_string(std::string_view expected) {
  if (peek() != Kind::String) fail_invalid_type(expected);
  return parse_string_body();
}

bool Reader::read_bool(std::string_view expected) {
  if (peek() != Kind::Bool) fail_invalid_type(expected);
  bool value = current() == 't';
  advance();
  expect_literal(value ? "rue" : "alse");
  return value;
}

bool Reader::read_null() {
  if (peek() != Kind::Null) return false;
  advance();
  expect_literal("ull");
  return true;
}

std::int64_t Reader::read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
  if (peek() != Kind::Number) fail_invalid_type(expected);
  std::string_view t = parse_number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) {
    fail(fmt::format("invalid type: floating point `{}`, expected {}", t, expected));
  }
  std::int64_t v = 0;
  // A number too big for 64 bits sets ec and fails with the same message as one outside min..max.
  // For an i8 target, 128 parses well and is stopped by max.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || v < min || v > max) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", t, expected));
  }
  return v;
}

std::uint64_t Reader::read_unsigned(std::uint64_t max, std::string_view expected) {
  if (peek() != Kind::Number) fail_invalid_type(expected);
  std::string_view t = parse_number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) {
    fail(fmt::format("invalid type: floating point `{}`, expected {}", t, expected));
  }
  // A minus sign is refused whatever follows it, so -0 fails as well.
  if (t.front() == '-') fail(fmt::format("invalid value: integer `{}`, expected {}", t, expected));
  std::uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || ptr != t.data() + t.size() || v > max) {
    fail(fmt::format("invalid value: integer `{}`, expected {}", t, expected));
  }
  return v;
}

double Reader::read_double(std::string_view expected) {
  if (peek() != Kind::Number) fail_invalid_type(expected);
  // strtod needs a terminated string, which a slice of the text is not, hence the copy.
  std::string text(parse_number_text());
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) fail("invalid number");
  // strtod returns HUGE_VAL on overflow, so 1e999 fails here; a number too small to represent is
  // accepted.
  if (v == HUGE_VAL || v == -HUGE_VAL) fail("number out of range");
  return v;
}

// Dropped values go through the same parsing as wanted ones, so their syntax is still checked.
// Keys of skipped objects are not compared, so repeated ones pass.
void Reader::skip_value() {
  switch (peek()) {
    case Kind::Null: (void)read_null(); return;
    case Kind::Bool: (void)read_bool(); return;
    case Kind::String: (void)parse_string_body(); return;
    case Kind::Number: (void)parse_number_text(); return;
    case Kind::Array:
      begin_array("a sequence");
      for (bool first = true; next_element(first); first = false) skip_value();
      return;
    case Kind::Object:
      begin_object("a map");
      for (bool first = true; next_key(first); first = false) skip_value();
      return;
  }
}

void Reader::begin_object(std::string_view expected) {
  if (peek() != Kind::Object) fail_invalid_type(expected);
  // The depth is counted before the brace is taken, so a recursion failure is placed just before
  // it.
  enter();
  advance();
}

// `first` decides whether a comma must come before the key. After a key is returned the cursor is
// past the colon, and the caller must read the value before calling again.
std::optional<std::string> Reader::next_key(bool first) {
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (first) {
    if (current() == '}') {
      advance();
      leave();
      return std::nullopt;
    }
  } else {
    if (current() == '}') {
      advance();
      leave();
      return std::nullopt;
    }
    if (current() != ',') fail_peek("expected `,` or `}`");
    advance();
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    // Looking for the brace again after the comma lets {"a":1,} be named a trailing comma instead
    // of a bad key.
    if (current() == '}') fail_peek("trailing comma");
  }
  if (current() != '"') fail_peek("key must be a string");
  std::string key = parse_string_body();
  // Saved before the white space and colon are taken, so that read_object can place a duplicate
  // field at its key.
  key_end_ = pos_;
  skip_ws();
  if (at_end()) fail("EOF while parsing an object");
  if (current() != ':') fail_peek("expected `:`");
  advance();
  return key;
}

void Reader::begin_array(std::string_view expected) {
  if (peek() != Kind::Array) fail_invalid_type(expected);
  enter();
  advance();
}

// Takes only the separator, never the element. For `[,` it returns true on the first call, and the
// read that follows fails with "expected value".
bool Reader::next_element(bool first) {
  skip_ws();
  if (at_end()) fail("EOF while parsing a list");
  if (current() == ']') {
    advance();
    leave();
    return false;
  }
  if (!first) {
    if (current() != ',') fail_peek("expected `,` or `]`");
    advance();
    skip_ws();
    if (at_end()) fail("EOF while parsing a value");
    if (current() == ']') fail_peek("trailing comma");
  }
  return true;
}

void Reader::finish() {
  skip_ws();
  if (!at_end()) fail_peek("trailing characters");
}

// --- values --------------------------------------------------------------------

void read_value(Reader& r, std::string& out) { out = r.read_string(); }
void read_value(Reader& r, bool& out) { out = r.read_bool(); }
void read_value(Reader& r, double& out) { out = r.read_double(); }
void read_value(Reader& r, Raw& out) {
  // peek has to come before mark: it skips the white space, so the mark lands on the value's first
  // byte.
  out.kind = r.peek();
  out.start = r.mark();
  r.skip_value();
}

// --- records -------------------------------------------------------------------

RecordReader::RecordReader(std::string name) : name_(std::move(name)) {}

RecordReader& RecordReader::accept_array_form() {
  array_form_ = true;
  return *this;
}

// Fields stay in the order they were added, which read_array uses as positions. The seen flag is
// not cleared after a read, so one RecordReader serves one object; a second would report
// duplicates.
RecordReader& RecordReader::add(std::string key, Presence presence, std::function<void(Reader&)> read) {
  fields_.push_back(Field{std::move(key), presence, std::move(read), false});
  return *this;
}

RecordReader& RecordReader::other_keys(std::function<void(std::string key, Reader& r)> handler) {
  other_ = std::move(handler);
  return *this;
}

void RecordReader::read(Reader& r) {
  Kind k = r.peek();
  if (k == Kind::Object) {
    read_object(r);
  } else if (k == Kind::Array && array_form_) {
    read_array(r);
  } else {
    r.fail_invalid_type(name_);
  }
}

void RecordReader::read_object(Reader& r) {
  r.begin_object(name_);
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) break;
    Field* field = nullptr;
    for (auto& f : fields_) {
      if (f.key == *key) {
        field = &f;
        break;
      }
    }
    if (field == nullptr) {
      if (other_) {
        // A handler that leaves the value unread makes the next next_key call find it where `,` or
        // `}` should be.
        other_(std::move(*key), r);
      } else {
        r.skip_value();
      }
      continue;
    }
    // Checked before the value is read, so the target still holds the first value when this fails.
    if (field->seen) r.fail_at(r.key_end(), fmt::format("duplicate field `{}`", field->key));
    field->seen = true;
    field->read(r);
  }
  // Runs after the closing brace is taken, so a missing field is placed there.
  for (const auto& f : fields_) {
    if (!f.seen && f.presence == Presence::Required) r.fail(fmt::format("missing field `{}`", f.key));
  }
}

void RecordReader::read_array(Reader& r) {
  r.begin_array(name_);
  std::size_t index = 0;
  bool ended = false;
  for (; index < fields_.size(); ++index) {
    // The index doubles as the `first` flag: only element 0 may come without a comma.
    if (!r.next_element(index == 0)) {
      ended = true;
      break;
    }
    fields_[index].seen = true;
    fields_[index].read(r);
  }
  // With a and b required and c optional, [1] ends at index 1 and fails with invalid length 1,
  // while [1,2] passes and leaves c untouched.
  if (ended) {
    for (std::size_t i = index; i < fields_.size(); ++i) {
      if (fields_[i].presence == Presence::Required) {
        r.fail(fmt::format("invalid length {}, expected {} with {} elements", index, name_, fields_.size()));
      }
    }
    return;
  }
  // Every field read: only the closing bracket may follow.
  if (r.next_element(fields_.empty())) r.fail_peek("trailing characters");
}

}  // namespace rux::json
