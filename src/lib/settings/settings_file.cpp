// The TOML settings file: Settings::load, Settings::save and Settings::to_toml.

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "lib/base/debug_form.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/settings/settings.hpp"
#include "lib/settings/settings_fields.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultFileName = "rux_config.toml";

/// Reads the whole file (a regular file within the cap); throws ConfigError
/// with the system's text.
std::string read_whole_file(const std::string& path) {
  try {
    // The cap is applied on reading, and the IoError becomes a ConfigError so that callers of load
    // have one error type to handle.
    return read_file(path, Settings::kMaxFileBytes);
  } catch (const IoError& e) {
    throw ConfigError(e.what());
  }
}

// ---------------------------------------------------------------------------
// Error texts in the form TOML readers show them:
//
//   TOML parse error at line 1, column 10
//     |
//   1 | target = "x"
//     |          ^^^
//   invalid type: string "x", expected a sequence

struct Position {
  std::size_t line = 1;    // from 1
  std::size_t column = 1;  // from 1, in characters
};

// Lines are counted from 1 and a number past the end gives an empty text. A carriage return before
// the newline is dropped, so it does not end up in the quoted line of the error text.
std::string source_line(std::string_view text, std::size_t line) {
  std::size_t start = 0;
  for (std::size_t l = 1; l < line; ++l) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) return {};
    start = nl + 1;
  }
  std::size_t end = text.find('\n', start);
  std::string_view content = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
  return std::string(content);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted, so a two-byte
    // letter counts as one column.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

std::string parse_error_text(std::string_view text, Position begin, std::size_t width, std::string_view message) {
  std::string content = source_line(text, begin.line);
  std::string number = std::to_string(begin.line);
  std::string gutter(number.size() + 1, ' ');
  std::size_t line_chars = char_count(content);
  std::size_t carets = 1;
  if (width > 1) {
    // Cuts the marks at the end of the line. In the example above the line has 12 characters and
    // the value starts at column 10, so 12 - 10 + 1 = 3 carets fit. A column past the end still
    // gets one caret.
    std::size_t available = line_chars >= begin.column ? line_chars - begin.column + 1 : 1;
    carets = std::min(width, std::max<std::size_t>(available, 1));
  }
  std::string out = fmt::format("TOML parse error at line {}, column {}\n", begin.line, begin.column);
  out += gutter + "|\n";
  out += number + " | " + content + "\n";
  // begin.column spaces are the one space after the bar plus column - 1 characters of the line.
  out += gutter + "|" + std::string(begin.column, ' ') + std::string(carets, '^') + "\n";
  out += message;
  out += "\n";
  return out;
}

/// Bounds checked before the TOML reader sees a text: the reader recurses
/// once per part of a dotted key and per nested array or inline table, so a
/// key of 50,000 parts would overflow the stack.
constexpr std::size_t kMaxLineBytes = 64 * 1024;
constexpr std::size_t kMaxKeyParts = 64;
constexpr std::size_t kMaxNesting = 64;

/// The first place where the text exceeds a bound, as the error text (the
/// line itself is left out: it may be huge); none when it keeps them all.
/// Dots are counted only where a key is expected, outside strings and
/// comments.
std::optional<std::string> toml_bound_error(std::string_view text) {
  // A small scanner, not a parser: it follows strings, comments and brackets just far enough to
  // know where a dot separates key parts. Malformed text is left for the TOML reader to report.
  enum class In { Code, Basic, Literal, MultiBasic, MultiLiteral, Comment };
  In state = In::Code;
  std::vector<char> open;  // '[' array, 'h' table header, '{' inline table
  // True at the start of a line, in a table header and where an inline table expects its next key;
  // cleared by "=" and by a closing bracket.
  bool key_expected = true;
  std::size_t parts = 1;
  std::size_t line = 1;
  std::size_t line_start = 0;
  auto error = [&](std::size_t at, std::string_view message) {
    // Columns count characters while positions are bytes, so the start of the line is counted
    // through up to the place.
    const std::size_t column = char_count(text.substr(line_start, at - line_start)) + 1;
    return fmt::format("TOML parse error at line {}, column {}\n{}\n", line, column, message);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') {
      // The newline itself is not counted, so a line of exactly 65536 bytes passes.
      if (i - line_start > kMaxLineBytes) {
        return error(line_start, fmt::format("line longer than {} bytes", kMaxLineBytes));
      }
      ++line;
      line_start = i + 1;
      // Comments and one-line strings end with the line, even a string that was never closed. The
      // multi-line kinds go on.
      if (state == In::Comment || state == In::Basic || state == In::Literal) state = In::Code;
      // A new line starts a new key unless an array or inline table is still open. A header left
      // unclosed is forgotten here, so it does not add to the nesting of later lines.
      if (open.empty() || open.back() == 'h') {
        open.clear();
        key_expected = true;
        parts = 1;
      }
      continue;
    }
    switch (state) {
      case In::Code:
        if (c == '#') {
          state = In::Comment;
        } else if (c == '"') {
          if (text.substr(i, 3) == "\"\"\"") {
            state = In::MultiBasic;
            // Together with the loop's own step this skips the three quotes.
            i += 2;
          } else {
            state = In::Basic;
          }
        } else if (c == '\'') {
          if (text.substr(i, 3) == "'''") {
            state = In::MultiLiteral;
            i += 2;
          } else {
            state = In::Literal;
          }
        } else if (c == '.' && key_expected) {
          // parts starts at 1, so the 64th dot makes 65 parts and fails. In a.b.c = 1.5 the count
          // reaches 3, and the dot of 1.5 is ignored because "=" ended the key.
          if (++parts > kMaxKeyParts) return error(i, fmt::format("key of more than {} dotted parts", kMaxKeyParts));
        } else if (c == '=') {
          key_expected = false;
        } else if (c == '[' || c == '{') {
          // Tested before the bracket is pushed: 64 open levels are allowed and the 65th is
          // refused.
          if (open.size() >= kMaxNesting) {
            return error(i, fmt::format("more than {} nested arrays or tables", kMaxNesting));
          }
          // A "[" opens a header only where a key may start. The second bracket of "[[x]]" counts
          // as a header too, as the first one left key_expected set.
          bool header = c == '[' && key_expected && (open.empty() || open.back() == 'h');
          open.push_back(c == '{' ? '{' : (header ? 'h' : '['));
          key_expected = c == '{' || header;
          parts = 1;
        } else if (c == ']' || c == '}') {
          if (!open.empty()) open.pop_back();
          key_expected = false;
        } else if (c == ',' && !open.empty() && open.back() == '{') {
          key_expected = true;
          parts = 1;
        }
        break;
      case In::Basic:
      case In::MultiBasic:
        // The character after a backslash is skipped, so \" does not end the string. A newline is
        // not skipped, because the loop has to see it to keep the line number and line start
        // right.
        if (c == '\\' && i + 1 < text.size() && text[i + 1] != '\n') {
          ++i;
        } else if (state == In::Basic && c == '"') {
          state = In::Code;
        } else if (state == In::MultiBasic && text.substr(i, 3) == "\"\"\"") {
          state = In::Code;
          i += 2;
        }
        break;
      case In::Literal:
        // Literal strings know no escapes, so the next single quote ends them whatever comes
        // before it.
        if (c == '\'') state = In::Code;
        break;
      case In::MultiLiteral:
        if (text.substr(i, 3) == "'''") {
          state = In::Code;
          i += 2;
        }
        break;
      case In::Comment:
        break;
    }
  }
  // The last line may have no newline, so its length is checked after the loop.
  if (text.size() - line_start > kMaxLineBytes) {
    return error(line_start, fmt::format("line longer than {} bytes", kMaxLineBytes));
  }
  return std::nullopt;
}

/// A type error found while reading the document, with where it starts.
struct TypeError {
  Position begin;
  // Counted in columns on the first line; npos stands for a value that runs on over later lines.
  std::size_t width;
  std::string message;
};

std::string float_text(double value) {
  // Tested first because these texts hold no dot and would otherwise get ".0" added below.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = fmt::format("{}", value);
  // Gives a whole number its fraction, so that 3.0 is not shown as the integer 3.
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

std::string unexpected(const toml::node& node) {
  if (auto* s = node.as_string()) return "string " + debug_quote(s->get());
  if (auto* i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto* f = node.as_floating_point()) return fmt::format("floating point `{}`", float_text(f->get()));
  if (auto* b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // What remains after the tests above is a date, a time or a date-time.
  return "datetime";
}

// Fills a record from the parsed document, one read_value overload per field type. It does not
// stop at a wrong type but notes the error and reads on, so the record may be only partly filled:
// the caller must look at first_error before using it.
class DocumentReader {
 public:
  void read(const toml::table& root, Settings& out) {
    settings_fields::for_each(out, [&](std::string_view name, auto& field) {
      // Goes from the fields to the document, so unknown keys in the file are ignored and absent
      // ones leave their field unset.
      if (const toml::node* node = root.get(name)) read_value(*node, field);
    });
  }

  const std::optional<TypeError>& first_error() const { return error_; }

 private:
  void fail(const toml::node& node, std::string_view expected) {
    fail_with(node, fmt::format("invalid type: {}, expected {}", unexpected(node), expected));
  }
  void fail_with(const toml::node& node, std::string message) {
    const auto& src = node.source();
    Position begin{src.begin.line, src.begin.column};
    std::size_t width = 1;
    if (src.end.line == src.begin.line && src.end.column > src.begin.column) width = src.end.column - src.begin.column;
    // parse_error_text later cuts this down to the end of the first line.
    if (src.end.line != src.begin.line) width = std::string::npos;
    TypeError e{begin, width, std::move(message)};
    // Report the error that comes first in the document.
    if (!error_ || std::pair(begin.line, begin.column) < std::pair(error_->begin.line, error_->begin.column)) {
      error_ = std::move(e);
    }
  }

  void read_value(const toml::node& node, std::optional<fs::path>& field) {
    if (auto* s = node.as_string()) {
      // No file has a NUL in its name: the system would see the path end there.
      if (s->get().find('\0') != std::string::npos) {
        fail_with(node, fmt::format("invalid value: {}, expected a path without NUL", unexpected(node)));
        return;
      }
      field = fs::path(s->get());
    } else {
      fail(node, "path string");
    }
  }
  void read_value(const toml::node& node, std::optional<std::string>& field) {
    if (auto* s = node.as_string()) {
      field = s->get();
    } else {
      fail(node, "a string");
    }
  }
  void read_value(const toml::node& node, std::optional<bool>& field) {
    if (auto* b = node.as_boolean()) {
      field = b->get();
    } else {
      fail(node, "a boolean");
    }
  }
  std::optional<Settings::List> read_list(const toml::node& node) {
    const toml::array* array = node.as_array();
    if (array == nullptr) {
      fail(node, "a sequence");
      return std::nullopt;
    }
    Settings::List list;
    bool ok = true;
    for (const toml::node& element : *array) {
      if (auto* s = element.as_string()) {
        list.push_back(s->get());
      } else {
        fail(element, "a string");
        ok = false;
      }
    }
    // Nothing is returned when an element is wrong, so the field stays unset. An empty array is a
    // valid, empty list.
    if (!ok) return std::nullopt;
    return list;
  }
  void read_value(const toml::node& node, std::optional<Settings::List>& field) {
    if (auto list = read_list(node)) field = std::move(*list);
  }
  void read_value(const toml::node& node, std::optional<Settings::Map>& field) {
    const toml::table* table = node.as_table();
    if (table == nullptr) {
      fail(node, "a map");
      return;
    }
    Settings::Map map;
    for (const auto& [key, value] : *table) {
      if (auto list = read_list(value)) map[std::string(key.str())] = std::move(*list);
    }
    // Set even if one of the lists was bad; that error is already noted and makes
    // parse_settings_text throw the record away.
    field = std::move(map);
  }

  std::optional<TypeError> error_;
};

// ---------------------------------------------------------------------------
// Writing

std::string toml_string(std::string_view raw) {
  // Settings files that are not valid UTF-8 are refused on reading, so the text is converted
  // before it is quoted.
  std::string value = utf8_lossy(raw);
  std::string out = "\"";
  for (char ch : value) {
    // Where char is signed, the bytes of a multi-byte character would be negative and pass the
    // test for control characters; as unsigned values they are copied unchanged.
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out += "\"";
  return out;
}

// A key with other characters, or an empty one, has to be quoted. A bare v5.1 would be read as the
// key 1 inside a table v5, so it is written as "v5.1".
std::string toml_key(std::string_view key) {
  bool bare = !key.empty();
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) {
      bare = false;
    }
  }
  return bare ? std::string(key) : toml_string(key);
}

std::string toml_array(const Settings::List& list) {
  std::string out = "[";
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += toml_string(list[i]);
  }
  out += "]";
  return out;
}

std::string toml_value(const fs::path& value) {
  if (!is_valid_utf8(value.native())) throw ConfigError("path contains invalid UTF-8 characters");
  return toml_string(value.native());
}
std::string toml_value(const std::string& value) { return toml_string(value); }
std::string toml_value(bool value) { return value ? "true" : "false"; }
std::string toml_value(const Settings::List& value) { return toml_array(value); }

constexpr std::string_view kSettingsFileKind = "a settings file";

// Declared early because parse_as_settings is passed as the check for linked files, above the
// place where the parser is defined.
Settings parse_settings_text(const std::string& text);

/// Takes the text as a settings file or throws.
void parse_as_settings(const std::string& text) { (void)parse_settings_text(text); }

/// Writes the text to `target` through a temporary file in the same folder,
/// renamed into place: a failed write leaves the old file whole. A link at
/// `target` is written through only when it leads to a settings file.
void write_settings_file(const fs::path& target, const std::string& text) {
  try {
    replace_user_file(target, text, kSettingsFileKind, parse_as_settings, Settings::kMaxFileBytes);
  } catch (const IoError& e) {
    throw ConfigError(e.what());
  }
}

/// The file save() writes.
fs::path save_target(const Settings& settings) {
  fs::path target = settings.config_file_save_path.value_or(fs::path(kDefaultFileName));
  std::error_code ec;
  // With the error code a target that does not exist yet simply counts as no folder instead of
  // throwing.
  if (fs::is_directory(target, ec)) target /= kDefaultFileName;
  return target;
}

/// The settings a file's text sets (unset fields for the keys it leaves
/// out); throws ConfigError for a text that is not a settings file.
Settings parse_settings_text(const std::string& text) {
  if (!is_valid_utf8(text)) throw ConfigError("stream did not contain valid UTF-8");

  // Has to come before toml::parse, whose recursion these bounds limit.
  if (auto bound = toml_bound_error(text)) throw ConfigError(*bound);

  toml::table root;
  try {
    root = toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::string_view description = e.description();
    // toml++ puts "Error while parsing {what}: " before its message.
    if (description.rfind("Error while parsing ", 0) == 0) {
      if (auto colon = description.find(": "); colon != std::string_view::npos) description.remove_prefix(colon + 2);
    }
    // Copied because the description is only a view into the exception. The test below looks at
    // the text after the prefix was cut off.
    std::string message(description);
    if (description.rfind("cannot redefine existing", 0) == 0) message = "duplicate key";
    const auto& src = e.source();
    // A position of 0 is raised to 1, since source_line and the caret line count from 1.
    Position begin{src.begin.line == 0 ? 1 : src.begin.line, src.begin.column == 0 ? 1 : src.begin.column};
    throw ConfigError(parse_error_text(text, begin, 1, message));
  }

  // Starts without defaults, so that an unset field afterwards means the file has no such key;
  // load depends on that difference.
  Settings fresh;
  DocumentReader reader;
  reader.read(root, fresh);
  if (const auto& error = reader.first_error()) {
    throw ConfigError(parse_error_text(text, error->begin, error->width, error->message));
  }
  return fresh;
}

}  // namespace

// A file that sets only mirror changes mirror, puts cleanup back to its default false even if it
// was true here, and leaves repo_stub alone, as that has no default.
void Settings::load(const std::string& path) {
  Settings fresh = parse_settings_text(read_whole_file(path));

  // Keys the file leaves out take the built-in defaults; then every set field
  // replaces the current one, and the unset ones leave it as it is.
  Settings defaults_record = defaults();
  settings_fields::for_each(fresh, [&](std::string_view name, auto& field) {
    if (field) return;
    settings_fields::for_each(defaults_record, [&](std::string_view other, auto& value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::decay_t<decltype(field)>>) {
        if (other == name) field = value;
      }
    });
  });
  // The result is built in a copy and moved in as the last step, so an exception on the way leaves
  // this record whole.
  Settings merged = *this;
  settings_fields::for_each(merged, [&](std::string_view name, auto& field) {
    settings_fields::for_each(fresh, [&](std::string_view other, auto& value) {
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::decay_t<decltype(field)>>) {
        if (other == name && value) field = value;
      }
    });
  });
  *this = std::move(merged);
}

// Plain keys must come before the map sections: in TOML a key written after a "[name]" line
// belongs to that table and no longer to the top level.
std::string Settings::to_toml() const {
  std::string out;
  settings_fields::for_each(*this, [&](std::string_view name, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (!std::is_same_v<T, std::optional<Map>>) {
      // An absent field gets no line, so loading the file later gives it the built-in default, if
      // it has one.
      if (field) out += fmt::format("{} = {}\n", name, toml_value(*field));
    }
  });
  auto section = [&](std::string_view name, const std::optional<Map>& map) {
    // An absent map writes nothing, while an empty one still writes its header and so is read back
    // as an empty map.
    if (!map) return;
    if (!out.empty()) out += "\n";
    out += fmt::format("[{}]\n", name);
    for (const auto& [version, list] : *map) out += fmt::format("{} = {}\n", toml_key(version), toml_array(list));
  };
  section("tarvik_features_per_version", tarvik_features_per_version);
  section("tarvik_tools_per_version", tarvik_tools_per_version);
  return out;
}

void Settings::check_save_target() const {
  try {
    check_linked_file(save_target(*this), kSettingsFileKind, parse_as_settings, kMaxFileBytes);
  } catch (const IoError& e) {
    throw ConfigError(e.what());
  }
}

fs::path Settings::save() const {
  const fs::path target = save_target(*this);
  std::error_code ec;
  fs::path parent = target.parent_path();
  // A bare file name has no parent path and goes to the current folder, so there is nothing to
  // create.
  if (!parent.empty()) {
    struct stat st {};
    // stat follows links, so a link to an existing folder counts as present and no folder is
    // created.
    if (::stat(parent.c_str(), &st) != 0) {
      ec.clear();
      fs::create_directories(parent, ec);
      if (ec) throw ConfigError(os_error_text(ec));
    }
  }
  // The text is complete before the target is touched: a path that is not UTF-8 throws here and
  // the old file stays as it was.
  std::string text = to_toml();
  write_settings_file(target, text);
  return target;
}

}  // namespace rux
