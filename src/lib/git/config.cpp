#include "lib/git/config.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "lib/error.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace {

template <typename LineT>
LineT plain_line(std::string raw) {
  LineT l;
  l.raw = std::move(raw);
  return l;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool is_key_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-'; }

struct Parser {
  std::string_view text;
  std::size_t pos = 0;
  int line_no = 1;
  const std::string& origin;

  [[noreturn]] void fail() const { throw GitError(fmt::format("bad config line {} in {}", line_no, origin)); }
  bool at_end() const { return pos >= text.size(); }
  char peek() const { return text[pos]; }
};

/// Parses a value up to the end of its (logical) line.
std::string parse_value(Parser& p) {
  std::string value;
  bool quoted = false;
  std::size_t trailing_space = 0;  // spaces at the end of value that came from outside quotes
  bool started = false;
  while (!p.at_end()) {
    char c = p.text[p.pos++];
    if (c == '\n') {
      if (quoted) p.fail();
      ++p.line_no;
      break;
    }
    if (!quoted && (c == '#' || c == ';')) {
      while (!p.at_end() && p.text[p.pos] != '\n') ++p.pos;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (started) {
        value += c;
        ++trailing_space;
      }
      continue;
    }
    if (c == '\\') {
      if (p.at_end()) p.fail();
      char e = p.text[p.pos++];
      switch (e) {
        case '\n': ++p.line_no; continue;  // line continuation
        case 'n': value += '\n'; break;
        case 't': value += '\t'; break;
        case 'b': value += '\b'; break;
        case '\\': value += '\\'; break;
        case '"': value += '"'; break;
        default: p.fail();
      }
      started = true;
      trailing_space = 0;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
      started = true;
      trailing_space = 0;
      continue;
    }
    value += c;
    started = true;
    trailing_space = 0;
  }
  if (quoted) p.fail();
  value.resize(value.size() - trailing_space);
  return value;
}

}  // namespace

Config Config::parse(std::string_view text, const std::string& origin) {
  Config cfg;
  Parser p{text, 0, 1, origin};
  std::string section, subsection;
  bool has_sub = false;
  // Skip a UTF-8 byte order mark.
  if (text.substr(0, 3) == "\xef\xbb\xbf") p.pos = 3;
  while (!p.at_end()) {
    std::size_t start = p.pos;
    char c = p.peek();
    if (c == '\n') {
      ++p.pos;
      ++p.line_no;
      cfg.lines_.push_back(plain_line<Line>(std::string(text.substr(start, p.pos - start))));
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++p.pos;
      if (!cfg.lines_.empty() && !cfg.lines_.back().is_section && !cfg.lines_.back().is_entry &&
          cfg.lines_.back().raw.back() != '\n') {
        cfg.lines_.back().raw += c;
      } else {
        cfg.lines_.push_back(plain_line<Line>(std::string(1, c)));
      }
      continue;
    }
    if (c == '#' || c == ';') {
      while (!p.at_end() && p.peek() != '\n') ++p.pos;
      if (!p.at_end()) {
        ++p.pos;
        ++p.line_no;
      }
      cfg.lines_.push_back(plain_line<Line>(std::string(text.substr(start, p.pos - start))));
      continue;
    }
    if (c == '[') {
      ++p.pos;
      std::string name;
      while (!p.at_end() && (is_key_char(p.peek()) || p.peek() == '.')) name += p.text[p.pos++];
      if (name.empty()) p.fail();
      has_sub = false;
      subsection.clear();
      if (!p.at_end() && (p.peek() == ' ' || p.peek() == '\t')) {
        while (!p.at_end() && (p.peek() == ' ' || p.peek() == '\t')) ++p.pos;
        if (p.at_end() || p.peek() != '"') p.fail();
        ++p.pos;
        while (true) {
          if (p.at_end() || p.peek() == '\n') p.fail();
          char s = p.text[p.pos++];
          if (s == '"') break;
          if (s == '\\') {
            if (p.at_end() || p.peek() == '\n') p.fail();
            s = p.text[p.pos++];
          }
          subsection += s;
        }
        has_sub = true;
        if (name.find('.') != std::string::npos) p.fail();
      } else if (auto dot = name.find('.'); dot != std::string::npos) {
        subsection = lower(name.substr(dot + 1));
        name.resize(dot);
        has_sub = true;
        if (name.empty()) p.fail();
      }
      if (p.at_end() || p.peek() != ']') p.fail();
      ++p.pos;
      section = lower(name);
      Line line;
      line.is_section = true;
      line.section = section;
      line.subsection = subsection;
      line.has_subsection = has_sub;
      // The rest of the physical line belongs to the header line (a comment,
      // or entries written on the same line, which are then read below).
      std::size_t header_end = p.pos;
      line.raw = std::string(text.substr(start, header_end - start));
      cfg.lines_.push_back(std::move(line));
      continue;
    }
    if (!std::isalpha(static_cast<unsigned char>(c))) p.fail();
    if (section.empty()) p.fail();
    std::string key;
    while (!p.at_end() && is_key_char(p.peek())) key += p.text[p.pos++];
    while (!p.at_end() && (p.peek() == ' ' || p.peek() == '\t')) ++p.pos;
    Line line;
    line.is_entry = true;
    line.section = section;
    line.subsection = subsection;
    line.has_subsection = has_sub;
    line.key = lower(key);
    if (p.at_end() || p.peek() == '\n' || p.peek() == '#' || p.peek() == ';') {
      line.value = "true";
      while (!p.at_end() && p.peek() != '\n') ++p.pos;
      if (!p.at_end()) {
        ++p.pos;
        ++p.line_no;
      }
    } else if (p.peek() == '=') {
      ++p.pos;
      line.value = parse_value(p);
    } else {
      p.fail();
    }
    line.raw = std::string(text.substr(start, p.pos - start));
    cfg.lines_.push_back(std::move(line));
  }
  return cfg;
}

Config Config::load(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return Config{};
  return parse(read_whole_file(path), path.string());
}

Config::Key Config::split_key(std::string_view key) {
  auto first = key.find('.');
  auto last = key.rfind('.');
  if (first == std::string_view::npos || first == 0 || last + 1 >= key.size())
    throw GitError("invalid config key " + quote_for_message(key));
  Key k;
  k.section = lower(key.substr(0, first));
  k.name = lower(key.substr(last + 1));
  if (first != last) {
    k.subsection = std::string(key.substr(first + 1, last - first - 1));
    k.has_subsection = true;
  }
  auto valid = [](std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_key_char); };
  if (!valid(k.section) || !valid(k.name) || !std::isalpha(static_cast<unsigned char>(k.name[0])))
    throw GitError("invalid config key " + quote_for_message(key));
  return k;
}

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

std::optional<bool> Config::get_bool(std::string_view key) const {
  auto v = get(key);
  if (!v) return std::nullopt;
  std::string l = lower(*v);
  if (l == "true" || l == "yes" || l == "on" || l == "1") return true;
  if (l == "false" || l == "no" || l == "off" || l == "0" || l.empty()) return false;
  return std::nullopt;
}

std::vector<std::string> Config::subsections(std::string_view section) const {
  std::string s = lower(section);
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
    std::size_t backslashes = 0;
    for (std::size_t i = s.size() - 1; i > 0 && s[i - 1] == '\\'; --i) ++backslashes;
    if (backslashes % 2 == 1) s += '\n';
  };
  if (after) {
    close_line(lines_[*after].raw);
    lines_.insert(lines_.begin() + std::ptrdiff_t(*after) + 1, std::move(entry));
    return;
  }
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
