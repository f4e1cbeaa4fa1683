#pragma once
// git-config files (.git/config, .gitmodules, ~/.gitconfig): reading with
// git's syntax, and editing that keeps every other line as it was.
//
// Keys are "section.key" or "section.subsection.key"; section and key names
// compare without case, subsections with case. Values written are quoted and
// escaped where needed, so that no value (a URL or a path from a server) can
// start a new section or key.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rux::git {

class Config {
 public:
  /// Parses config text; `origin` names it in errors (GitError
  /// "bad config line {} in {}").
  static Config parse(std::string_view text, const std::string& origin = "config");
  /// The file's configuration; an empty one when the file does not exist.
  static Config load(const std::filesystem::path& path);

  /// The last value of the key ("remote.origin.url"); a bare key ("[core]
  /// bare") has the value "true".
  std::optional<std::string> get(std::string_view key) const;
  std::vector<std::string> get_all(std::string_view key) const;
  /// git's boolean forms (true/yes/on/1, false/no/off/0/empty).
  std::optional<bool> get_bool(std::string_view key) const;
  /// Subsection names of a section in order of first appearance, each once.
  std::vector<std::string> subsections(std::string_view section) const;
  /// Every (key, value) pair in file order; keys in canonical form
  /// (section and key lower case).
  std::vector<std::pair<std::string, std::string>> entries() const;

  /// Replaces the last value of the key, or adds the key at the end of its
  /// section (which is created at the end of the file when missing).
  /// Throws GitError for a key that is not a valid name.
  void set(std::string_view key, std::string_view value);
  /// Adds one more value for the key (multi-valued keys such as remote.*.fetch).
  void add(std::string_view key, std::string_view value);
  /// Removes every value of the key.
  void unset_all(std::string_view key);

  std::string to_string() const;
  /// Writes the file through a temporary file and a rename.
  void save(const std::filesystem::path& path) const;

 private:
  struct Line {
    std::string raw;         ///< the text of the line(s), line feeds included
    bool is_section = false;
    bool is_entry = false;
    std::string section;     ///< lower case
    std::string subsection;  ///< as written
    bool has_subsection = false;
    std::string key;         ///< lower case
    std::string value;
  };
  struct Key {
    std::string section, subsection, name;
    bool has_subsection = false;
  };
  struct Parser;
  static Key split_key(std::string_view key);
  bool matches(const Line& line, const Key& key) const;
  void insert_entry(const Key& key, std::string_view value);
  std::vector<Line> lines_;
};

/// A value as it must be written after "key = ": unchanged when safe, else
/// in double quotes with \" \\ \n \t escapes.
std::string config_escape_value(std::string_view value);
/// A subsection name in double quotes with \" and \\ escaped; throws
/// GitError for a name holding a line feed or NUL.
std::string config_quote_subsection(std::string_view name);

}  // namespace rux::git
