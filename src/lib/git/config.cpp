/*
 * Reads, queries and edits git config text while keeping the layout of the lines it does not
 * touch. Config::Parser cuts the text into Line records: sections, entries, and plain lines for
 * comments and space. Each record holds its raw text, and the first two kinds also their decoded
 * fields. Queries go through split_key and matches and look only at the decoded fields, while
 * to_string and save join only the raw text. An edit therefore has to change both forms together,
 * and the order of lines_ is the order of the file.
 */
#include "lib/git/config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/base/text_utils.hpp"
#include "lib/base/error.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace {

// The cast matters: std::isalnum is undefined for negative values, which a plain char may hold for
// non-ASCII bytes.
bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

/// Reads config text line by line into a Config, keeping each line's text so
/// the file is written back byte for byte. Holds the section that the
/// entries being read belong to.
struct Config::Parser {
  Parser(std::string_view text_to_read, const std::string& text_origin, Config& into)
      : text(text_to_read), origin(text_origin), config(into) {}

  // The text, origin and config are borrowed and must outlive the parser; Config::parse keeps all
  // three alive across run().
  std::string_view text;
  const std::string& origin;
  Config& config;
  std::size_t pos = 0;
  // Counts physical lines, continuation lines included, for the message of fail().
  int line_no = 1;
  std::string section;     ///< lower case; empty before the first header
  std::string subsection;
  bool has_subsection = false;

  // One bad line rejects the whole text: the exception leaves Config::parse, so no partly read
  // Config is returned.
  [[noreturn]] void fail() const { throw GitError(fmt::format("bad config line {} in {}", line_no, origin)); }
  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
  // Gives the bytes from `start` up to the current position, so a caller must first move `pos`
  // past everything that belongs to the line.
  std::string text_since(std::size_t start) const { return std::string(text.substr(start, pos - start)); }

  void add_plain_line(std::string raw) {
    Line line;
    line.raw = std::move(raw);
    config.lines_.push_back(std::move(line));
  }

  /// Moves past the rest of the physical line and its line feed.
  void skip_to_next_line() {
    while (!at_end() && peek() != '\n') ++pos;
    // The last line may lack a line feed; then `pos` stays at the end and the line number is
    // unchanged.
    if (!at_end()) {
      ++pos;
      ++line_no;
    }
  }

  // Dispatches on the first character not yet consumed. Each branch moves `pos` forward and stores
  // the consumed bytes in exactly one Line's raw text, which is what lets to_string rebuild them.
  void run() {
    // Skip a UTF-8 byte order mark.
    if (text.substr(0, 3) == "\xef\xbb\xbf") pos = 3;
    while (!at_end()) {
      const std::size_t start = pos;
      const char c = peek();
      if (c == '\n') {
        ++pos;
        ++line_no;
        add_plain_line(text_since(start));
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        read_leading_space(c);
      } else if (c == '#' || c == ';') {
        skip_to_next_line();
        add_plain_line(text_since(start));
      } else if (c == '[') {
        read_section_header(start);
      } else {
        read_entry(start);
      }
    }
  }

  /// Space before a line's content joins the open plain line it follows.
  void read_leading_space(char c) {
    ++pos;
    auto& lines = config.lines_;
    // Only a plain line without a line feed is still open. Its raw text is never empty, since
    // plain lines are added with at least one character, so back() is valid.
    if (!lines.empty() && !lines.back().is_section && !lines.back().is_entry && lines.back().raw.back() != '\n') {
      lines.back().raw += c;
    } else {
      add_plain_line(std::string(1, c));
    }
  }

  /// `"name"` after "[section ": backslash escapes any character but a line
  /// feed.
  std::string read_quoted_subsection() {
    // Called with `pos` at the opening quote and returns with it just past the closing one. The
    // case of the name is kept, unlike that of section and key names.
    if (at_end() || peek() != '"') fail();
    ++pos;
    std::string name;
    while (true) {
      if (at_end() || peek() == '\n') fail();
      char c = text[pos++];
      if (c == '"') break;
      if (c == '\\') {
        if (at_end() || peek() == '\n') fail();
        // The escaped character is taken as it is: \" gives a quote and \t gives the letter t,
        // unlike in values.
        c = text[pos++];
      }
      name += c;
    }
    return name;
  }

  /// "[section]", "[section "subsection"]" or the old "[section.subsection]"
  /// (whose subsection is lower-cased). The rest of the physical line (a
  /// comment, or entries on the same line) is read as further lines.
  void read_section_header(std::size_t start) {
    ++pos;
    std::string name;
    while (!at_end() && (is_key_char(peek()) || peek() == '.')) name += text[pos++];
    if (name.empty()) fail();
    // Reset first, so that a plain "[core]" after "[remote "origin"]" does not inherit the
    // subsection.
    has_subsection = false;
    subsection.clear();
    if (!at_end() && is_blank(peek())) {
      while (!at_end() && is_blank(peek())) ++pos;
      subsection = read_quoted_subsection();
      has_subsection = true;
      // The two subsection forms cannot be mixed: [a.b "c"] is refused.
      if (name.find('.') != std::string::npos) fail();
    } else if (auto dot = name.find('.'); dot != std::string::npos) {
      // Splits at the first dot: [Branch.Main.X] becomes section "branch" with subsection
      // "main.x".
      subsection = ascii_lower(name.substr(dot + 1));
      name.resize(dot);
      has_subsection = true;
      if (name.empty()) fail();
    }
    if (at_end() || peek() != ']') fail();
    ++pos;
    section = ascii_lower(name);
    Line line;
    line.is_section = true;
    line.section = section;
    line.subsection = subsection;
    line.has_subsection = has_subsection;
    // The raw text ends at "]", so the line feed after a header becomes a plain line of its own.
    // insert_entry has to close the header before it can put an entry behind it.
    line.raw = text_since(start);
    config.lines_.push_back(std::move(line));
  }

  /// "key = value", or a bare "key" that means true.
  void read_entry(std::size_t start) {
    if (!std::isalpha(static_cast<unsigned char>(peek()))) fail();
    // An entry before the first header belongs to no section and is an error.
    if (section.empty()) fail();
    std::string key;
    while (!at_end() && is_key_char(peek())) key += text[pos++];
    while (!at_end() && is_blank(peek())) ++pos;
    Line line;
    line.is_entry = true;
    line.section = section;
    line.subsection = subsection;
    line.has_subsection = has_subsection;
    line.key = ascii_lower(key);
    // A bare key is stored as "true", which differs from "key =" with nothing after it: that one
    // has an empty value, and get_bool reads it as false.
    if (at_end() || peek() == '\n' || peek() == '#' || peek() == ';') {
      line.value = "true";
      skip_to_next_line();
    } else if (peek() == '=') {
      ++pos;
      line.value = read_value();
    } else {
      fail();
    }
    // Taken after the value was read, so the raw text includes comments, continuation lines and
    // the final line feed.
    line.raw = text_since(start);
    config.lines_.push_back(std::move(line));
  }

  /// A value up to the end of its logical line: quotes removed, escapes
  /// decoded, comments and the blanks around the value dropped, a backslash
  /// at the end of a line continuing it on the next.
  std::string read_value() {
    std::string value;
    bool in_quotes = false;
    // Counts the unquoted blanks at the end of `value` so far. They are kept provisionally,
    // because only a later character shows whether they lie inside the value: "a b  # note" gives
    // "a b" after two are cut off.
    std::size_t unquoted_trailing_blanks = 0;
    bool started = false;
    while (!at_end()) {
      char c = text[pos++];
      if (c == '\n') {
        // A quoted part cannot span lines unless the line feed is escaped with a backslash.
        if (in_quotes) fail();
        ++line_no;
        break;
      }
      // The comment is skipped up to its line feed, which the next turn of the loop reads to end
      // the value.
      if (!in_quotes && (c == '#' || c == ';')) {
        while (!at_end() && text[pos] != '\n') ++pos;
        continue;
      }
      if (!in_quotes && is_blank(c)) {
        // Blanks before the first character of the value are dropped, those after it are counted.
        if (started) {
          value += c;
          ++unquoted_trailing_blanks;
        }
        continue;
      }
      if (c == '\\') {
        if (at_end()) fail();
        char escaped = text[pos++];
        switch (escaped) {
          // A continuation adds nothing to the value and leaves the blank count alone, so blanks
          // on both sides of the break are trimmed together if nothing follows.
          case '\n': ++line_no; continue;  // line continuation
          case 'n': value += '\n'; break;
          case 't': value += '\t'; break;
          case 'b': value += '\b'; break;
          case '\\': value += '\\'; break;
          case '"': value += '"'; break;
          default: fail();
        }
      } else if (c == '"') {
        // Quotes only switch the mode and may open or close in mid-value: a" b "c reads as "a b
        // c".
        in_quotes = !in_quotes;
      } else {
        value += c;
      }
      // Reached for quotes too, so blanks inside them are not trimmed and an empty pair of quotes
      // starts the value.
      started = true;
      unquoted_trailing_blanks = 0;
    }
    if (in_quotes) fail();
    value.resize(value.size() - unquoted_trailing_blanks);
    return value;
  }
};

Config Config::parse(std::string_view text, const std::string& origin) {
  Config config;
  Parser parser(text, origin, config);
  parser.run();
  return config;
}

// A file that does not exist gives an empty Config, not an error. The path serves as the origin
// named in parse errors.
Config Config::load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Config{};
  return parse(read_whole_file(path), path.string());
}

// Splits at the first and the last dot, so a subsection may hold dots itself:
// "submodule.libs/a.b.path" gives section "submodule", subsection "libs/a.b" and name "path".
// Section and name are lower-cased to match the parsed lines; the subsection keeps its case.
Config::Key Config::split_key(std::string_view key) {
  auto first = key.find('.');
  auto last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size())
    throw GitError("invalid config key " + quote_for_message(key));
  Key k;
  k.section = ascii_lower(key.substr(0, first));
  k.name = ascii_lower(key.substr(last + 1));
  if (first != last) {
    k.subsection = std::string(key.substr(first + 1, last - first - 1));
    k.has_subsection = true;
  }
  // The subsection is not checked here; set and add do that before they write it.
  auto valid = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_key_char); };
  if (!valid(k.section) || !valid(k.name) || !std::isalpha(static_cast<unsigned char>(k.name[0])))
    throw GitError("invalid config key " + quote_for_message(key));
  return k;
}

// "[a]" and "[a ""]" are different sections, hence the comparison of has_subsection beside the
// text.
bool Config::matches(const Line& line, const Key& key) const {
  return line.section == key.section && line.has_subsection == key.has_subsection &&
         line.subsection == key.subsection && (key.name.empty() || line.key == key.name);
}

std::optional<std::string> Config::get(std::string_view key) const {
  Key k = split_key(key);
  std::optional<std::string> out;
  for (const auto& line : lines_)
    if (line.is_entry && matches(line, k)) out = line.value;
  return out;
}

std::vector<std::string> Config::get_all(std::string_view key) const {
  Key k = split_key(key);
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (line.is_entry && matches(line, k)) out.push_back(line.value);
  return out;
}

// None stands for both a missing key and a value that is no known word, such as "2"; a caller that
// must tell them apart needs get.
std::optional<bool> Config::get_bool(std::string_view key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  std::string l = ascii_lower(*v);
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0" || l.empty()) return false;
  return std::nullopt;
}

// Names come in order of first appearance, once each, and include sections that have a header but
// no entries.
std::vector<std::string> Config::subsections(std::string_view section) const {
  std::string s = ascii_lower(section);
  std::vector<std::string> out;
  for (const auto& line : lines_) {
    if ((line.is_section || line.is_entry) && line.section == s && line.has_subsection &&
        std::find(out.begin(), out.end(), line.subsection) == out.end())
      out.push_back(line.subsection);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> Config::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& line : lines_) {
    if (!line.is_entry) continue;
    std::string key = line.section;
    if (line.has_subsection) key += "." + line.subsection;
    out.emplace_back(key + "." + line.key, line.value);
  }
  return out;
}

// Produces text that read_value decodes back to the same value. Quotes are added only where
// needed: a#b becomes "a#b", since the # would otherwise start a comment. A carriage return is
// quoted but written as it is, because read_value knows no escape for it.
std::string config_escape_value(std::string_view value) {
  bool needs_quotes = !value.empty() && (value.front() == ' ' || value.front() == '\t' || value.back() == ' ' ||
                                         value.back() == '\t');
  for (char c : value) {
    if (c == '\0') throw GitError("config values cannot hold NUL bytes");
    if (c == '"' || c == '\\' || c == '#' || c == ';' || c == '\n' || c == '\t' || c == '\b' || c == '\r')
      needs_quotes = true;
  }
  if (!needs_quotes) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      default: out += c;
    }
  }
  out += '"';
  return out;
}

// The counterpart of read_quoted_subsection. A line feed is refused because no escape can express
// it in a header; set and add also call this just for that check.
std::string config_quote_subsection(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\n' || c == '\0') throw GitError("invalid config section name " + quote_for_message(name));
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Adds an entry without looking for an existing one. The entry's text is built before lines_ is
// touched, so a value that config_escape_value refuses leaves the Config unchanged.
void Config::insert_entry(const Key& key, std::string_view value) {
  Line entry;
  entry.is_entry = true;
  entry.section = key.section;
  entry.subsection = key.subsection;
  entry.has_subsection = key.has_subsection;
  entry.key = key.name;
  entry.value = std::string(value);
  entry.raw = "\t" + key.name + " = " + config_escape_value(value) + "\n";
  // After the last line of the last block of this section.
  std::optional<std::size_t> after;
  bool in_section = false;
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    const Line& l = lines_[i];
    if (l.is_section) {
      // Recomputed at each header, so when a section occurs in several blocks the last one
      // receives the entry.
      in_section = l.section == key.section && l.has_subsection == key.has_subsection && l.subsection == key.subsection;
      if (in_section) after = i;
    } else if (l.is_entry && in_section) {
      after = i;
    }
  }
  // A line is closed when it ends with a line feed that no backslash
  // escapes: a value continued at the end of the file would otherwise take
  // the next line written after it into itself. An empty line ends the
  // continuation without changing the value.
  auto close_line = [](std::string& s) {
    if (s.empty()) return;
    if (s.back() != '\n') {
      s += '\n';
      return;
    }
    // Counts the backslashes right before the line feed. An odd number leaves one that escapes it;
    // an even number is made of escaped pairs, and the line is already closed.
    std::size_t backslashes = 0;
    for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) s += '\n';
  };
  if (after) {
    close_line(lines_[*after].raw);
    lines_.insert(lines_.begin() + std::ptrdiff_t(*after) + 1, std::move(entry));
    return;
  }
  // No such section exists yet, so a new block goes at the end of the file.
  if (!lines_.empty()) close_line(lines_.back().raw);
  Line header;
  header.is_section = true;
  header.section = key.section;
  header.subsection = key.subsection;
  header.has_subsection = key.has_subsection;
  header.raw = "[" + key.section + (key.has_subsection ? " " + config_quote_subsection(key.subsection) : "") + "]\n";
  lines_.push_back(std::move(header));
  lines_.push_back(std::move(entry));
}

// Changes the last matching entry, the one get returns, and leaves earlier duplicates alone. The
// entry's raw text is written anew, so a comment on its line is lost.
void Config::set(std::string_view key, std::string_view value) {
  Key k = split_key(key);
  if (k.has_subsection) config_quote_subsection(k.subsection);  // validates
  for (auto it = lines_.rbegin(); it != lines_.rend(); ++it) {
    if (it->is_entry && matches(*it, k)) {
      it->value = std::string(value);
      it->raw = "\t" + k.name + " = " + config_escape_value(value) + "\n";
      return;
    }
  }
  insert_entry(k, value);
}

void Config::add(std::string_view key, std::string_view value) {
  Key k = split_key(key);
  if (k.has_subsection) config_quote_subsection(k.subsection);
  insert_entry(k, value);
}

// Removes each matching entry but keeps headers and plain lines, so a section may remain without
// entries.
void Config::unset_all(std::string_view key) {
  Key k = split_key(key);
  lines_.erase(std::remove_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.is_entry && matches(l, k); }),
               lines_.end());
}

std::string Config::to_string() const {
  std::string out;
  for (const auto& l : lines_) out += l.raw;
  return out;
}

void Config::save(const std::filesystem::path& path) const { write_file_atomic(path, to_string(), 0666); }

}  // namespace rux::git
