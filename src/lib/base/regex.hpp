#pragma once
// Regular expressions: one owning wrapper of a compiled PCRE2 pattern.
// Patterns and subjects are UTF-8 with Unicode properties; a subject that is
// not valid UTF-8 is matched only where its valid parts allow (never an
// error). A compiled pattern may be used from several threads at once.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pcre2_real_code_8;

namespace rux {

struct RegexOptions {
  bool caseless = false;
};

class Regex {
 public:
  using Options = RegexOptions;

  /// Compiles the pattern; throws rux::Error "Invalid regex '{pattern}':
  /// {PCRE2's text} at offset {n}".
  explicit Regex(std::string_view pattern, Options options = {});
  /// Compiles the pattern; absent when it does not compile.
  static std::optional<Regex> try_compile(std::string_view pattern, Options options = {});

  Regex(Regex&&) noexcept = default;
  Regex& operator=(Regex&&) noexcept = default;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex() = default;

  /// Whether the pattern matches somewhere in the subject.
  bool matches(std::string_view subject) const;
  /// The first capture group of the first match; absent without a match or
  /// when the group took no part in it.
  std::optional<std::string> first_group(std::string_view subject) const;

 private:
  struct Free {
    void operator()(pcre2_real_code_8* code) const noexcept;
  };
  Regex() = default;
  std::unique_ptr<pcre2_real_code_8, Free> code_;
};

/// The text with every ASCII character that is not a letter or digit escaped
/// with a backslash, so a pattern matches it literally.
std::string regex_escape(std::string_view text);

}  // namespace rux
