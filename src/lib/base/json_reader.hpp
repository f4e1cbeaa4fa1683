#pragma once
// The one strict JSON reading mechanism of rux. Every JSON document the core
// reads (releases list, tool list, requirements, the registry, the tool-set
// import file) goes through it; writing JSON uses nlohmann-json.
//
// Reading is a single pass over the text that decodes straight into records,
// so the first failure in the order of the text ends it. Every failure throws
// rux::json::JsonError whose what() is "{message} at line {L} column {C}":
// the line counts from 1; the column is the number of bytes of that line read
// when reading stopped (the column of the last character taken, 1-based).
//
// Messages: syntax ("expected value", "expected `:`", "expected `,` or `}`",
// "EOF while parsing an object", "trailing comma", "trailing characters",
// "invalid number", "invalid escape", ...), records ("missing field `{}`",
// "duplicate field `{}`", "invalid length {}, expected struct X with N
// elements"), types ("invalid type: {}, expected {}", for example
// "invalid type: string \"x\", expected a boolean") and ranges
// ("invalid value: integer `256`, expected u8").
//
// Declaring a record: give the type a `read_json` function found by
// argument-dependent lookup and describe its fields with RecordReader:
//
//   void read_json(json::Reader& r, Download& d) {
//     json::RecordReader("struct Download")
//         .required("sha256", d.sha256)
//         .required("size", d.size)              // std::uint64_t: exact range
//         .required("url", d.url)
//         .optional("rename_dist", d.rename_dist) // absent or null: nullopt
//         .read(r);
//   }
//   ToolsFile f = json::parse<ToolsFile>(text);  // also checks for trailing text
//
// Keys are matched exactly; unknown keys are skipped with their value; a
// known key twice is "duplicate field"; required keys missing at the closing
// brace are reported in declared order. Supported field types: std::string,
// bool, the fixed-width integers (plain integers only: 3.0 and 1e3 are not),
// double, std::vector<T>, std::map<std::string, T> (a repeated key keeps the
// later value), std::optional<T> (null reads as absent), json::Raw (any
// value, kept to be read later) and every type with a read_json function.
//
// Thread-safe: a Reader belongs to one call; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"

namespace rux::json {

/// A failure to read a document. what() ends with " at line {} column {}".
class JsonError : public Error {
 public:
  JsonError(std::string message, std::size_t line, std::size_t column);
  /// The message without the place.
  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }

 private:
  std::string message_;
  std::size_t line_;
  std::size_t column_;
};

/// True when the bytes are well-formed UTF-8 (the one check, debug_form's).
using rux::is_valid_utf8;

enum class Kind { Null, Bool, Number, String, Array, Object };

/// A place in the text: the offset of the next byte and its line and column.
struct Mark {
  std::size_t offset = 0;
  std::size_t line = 1;
  std::size_t column = 0;
};

/// The low-level pull reader. Record readers and the read_value overloads
/// are built on it; most code only needs parse<T> and RecordReader.
class Reader {
 public:
  explicit Reader(std::string_view text);
  /// A reader that continues at `at` (a mark taken from a reader of the same text).
  Reader(std::string_view text, Mark at);

  /// Skips white space and tells the kind of the next value; fails at the
  /// end of the text ("EOF while parsing a value") or on a byte that starts
  /// no value ("expected value").
  Kind peek();

  /// Fails with "invalid type: {what the next value is}, expected {expected}",
  /// reading the next value when it is a scalar (so the place follows it).
  [[noreturn]] void fail_invalid_type(std::string_view expected);

  std::string read_string(std::string_view expected = "a string");
  bool read_bool(std::string_view expected = "a boolean");
  /// Reads a plain integer within [min, max].
  std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
  std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
  double read_double(std::string_view expected = "f64");
  /// Reads a null and returns true when the next value is null; else reads nothing.
  bool read_null();
  /// Reads over the next value, whatever it is (checking its syntax).
  void skip_value();

  /// Objects: begin_object reads the "{" (or fails with an invalid type);
  /// next_key reads the next member's key and the ":" after it, or the
  /// closing "}" (then it returns nullopt). `first` is true for the first call.
  void begin_object(std::string_view expected);
  std::optional<std::string> next_key(bool first);
  /// The place just after the key that next_key returned last.
  const Mark& key_end() const { return key_end_; }

  /// Arrays: begin_array reads the "[" (or fails); next_element returns true
  /// when a value follows and false after reading the closing "]".
  void begin_array(std::string_view expected);
  bool next_element(bool first);

  /// Fails unless only white space is left ("trailing characters").
  void finish();

  [[noreturn]] void fail(std::string message) const;
  [[noreturn]] void fail_at(const Mark& at, std::string message) const;
  /// Fails at the place just after the next byte (for a byte that is wrong).
  [[noreturn]] void fail_peek(std::string message) const;

  Mark mark() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  friend struct ReaderAccess;
  bool at_end() const { return pos_.offset >= text_.size(); }
  char current() const { return text_[pos_.offset]; }
  void advance();
  void skip_ws();
  void expect_literal(std::string_view rest);
  std::string parse_string_body();
  std::string_view parse_number_text();
  void enter();
  void leave() { --depth_; }

  std::string_view text_;
  Mark pos_;
  Mark key_end_;
  int depth_ = 0;
};

/// Any value, kept unread: its place in the text, to read later with
/// Reader(text, raw.start).
struct Raw {
  Mark start;
  Kind kind = Kind::Null;
};

// --- reading values ------------------------------------------------------------

/// What a type is called in "invalid type: ..., expected {}".
template <typename T>
struct Expected;

void read_value(Reader& r, std::string& out);
void read_value(Reader& r, bool& out);
void read_value(Reader& r, double& out);
void read_value(Reader& r, Raw& out);

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void read_value(Reader& r, T& out);

template <typename T>
void read_value(Reader& r, std::vector<T>& out);
template <typename T>
void read_value(Reader& r, std::map<std::string, T>& out);
template <typename T>
void read_value(Reader& r, std::optional<T>& out);

/// Records: any type with a `read_json(Reader&, T&)` found by lookup.
template <typename T>
  requires requires(Reader& r, T& t) { read_json(r, t); }
void read_value(Reader& r, T& out) {
  read_json(r, out);
}

template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void read_value(Reader& r, T& out) {
  if constexpr (std::is_signed_v<T>) {
    out = static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                       Expected<T>::name()));
  } else {
    out = static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), Expected<T>::name()));
  }
}

template <typename T>
void read_value(Reader& r, std::vector<T>& out) {
  out.clear();
  r.begin_array("a sequence");
  for (bool first = true; r.next_element(first); first = false) {
    T item{};
    read_value(r, item);
    out.push_back(std::move(item));
  }
}

template <typename T>
void read_value(Reader& r, std::map<std::string, T>& out) {
  out.clear();
  r.begin_object("a map");
  for (bool first = true;; first = false) {
    auto key = r.next_key(first);
    if (!key) break;
    T item{};
    read_value(r, item);
    out.insert_or_assign(std::move(*key), std::move(item));
  }
}

template <typename T>
void read_value(Reader& r, std::optional<T>& out) {
  if (r.read_null()) {
    out.reset();
    return;
  }
  T item{};
  read_value(r, item);
  out = std::move(item);
}

template <> struct Expected<std::uint8_t> { static constexpr std::string_view name() { return "u8"; } };
template <> struct Expected<std::uint16_t> { static constexpr std::string_view name() { return "u16"; } };
template <> struct Expected<std::uint32_t> { static constexpr std::string_view name() { return "u32"; } };
template <> struct Expected<std::uint64_t> { static constexpr std::string_view name() { return "u64"; } };
template <> struct Expected<std::int8_t> { static constexpr std::string_view name() { return "i8"; } };
template <> struct Expected<std::int16_t> { static constexpr std::string_view name() { return "i16"; } };
template <> struct Expected<std::int32_t> { static constexpr std::string_view name() { return "i32"; } };
template <> struct Expected<std::int64_t> { static constexpr std::string_view name() { return "i64"; } };

// --- records -------------------------------------------------------------------

/// Describes one record (a JSON object, read by key) and reads it.
/// The targets are bound by reference and must outlive read().
class RecordReader {
 public:
  /// `name` is the record's name in messages, such as "struct Tool".
  explicit RecordReader(std::string name);

  /// Also accept a JSON array holding the values in field order. A missing
  /// trailing value of a required field is "invalid length {}, expected
  /// {name} with {N} elements"; of an optional or defaulted one, it keeps
  /// its default.
  RecordReader& accept_array_form();

  /// A key that must be present; null is a wrong type unless T is optional.
  template <typename T>
  RecordReader& required(std::string key, T& target) {
    return add(std::move(key), Presence::Required, [&target](Reader& r) { read_value(r, target); });
  }
  /// A key that may be absent; absent or null leaves the target absent.
  template <typename T>
  RecordReader& optional(std::string key, std::optional<T>& target) {
    target.reset();
    return add(std::move(key), Presence::Optional, [&target](Reader& r) { read_value(r, target); });
  }
  /// A key that may be absent (the target keeps the value it has); when
  /// present it is read as T, so null is a wrong type.
  template <typename T>
  RecordReader& defaulted(std::string key, T& target) {
    return add(std::move(key), Presence::Defaulted, [&target](Reader& r) { read_value(r, target); });
  }
  /// Instead of skipping unknown keys, hands each to `handler` (with the
  /// reader positioned at its value, which the handler must read).
  RecordReader& other_keys(std::function<void(std::string key, Reader& r)> handler);

  /// Reads the record at the reader's position.
  void read(Reader& r);

 private:
  enum class Presence { Required, Optional, Defaulted };
  struct Field {
    std::string key;
    Presence presence;
    std::function<void(Reader&)> read;
    bool seen = false;
  };
  RecordReader& add(std::string key, Presence presence, std::function<void(Reader&)> read);
  void read_object(Reader& r);
  void read_array(Reader& r);

  std::string name_;
  bool array_form_ = false;
  std::vector<Field> fields_;
  std::function<void(std::string, Reader&)> other_;
};

/// Reads the whole text as one T (nothing but white space may follow).
template <typename T>
T parse(std::string_view text) {
  Reader r(text);
  T value{};
  read_value(r, value);
  r.finish();
  return value;
}

}  // namespace rux::json
