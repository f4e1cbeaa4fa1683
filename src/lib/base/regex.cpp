/*
 * Compiles patterns with PCRE2 and runs them over subjects. The constructor and try_compile both
 * go through compile and differ in how they report a bad pattern: one throws, the other returns
 * nothing. Searches go through run, which makes new match data for each call, so the const methods
 * share nothing but the compiled code.
 */
#include "lib/base/regex.hpp"

// Must come before pcre2.h: it maps the unsuffixed names to the 8-bit library, whose code type is
// the pcre2_real_code_8 declared in the header.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cctype>

#include <fmt/format.h>

#include "lib/base/error.hpp"

namespace rux {

namespace {

struct MatchDataFree {
  void operator()(pcre2_match_data* data) const noexcept { pcre2_match_data_free(data); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

struct Compiled {
  pcre2_code* code = nullptr;
  int error = 0;
  PCRE2_SIZE offset = 0;
};

Compiled compile(std::string_view pattern, Regex::Options options) {
  Compiled out;
  std::uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | (options.caseless ? PCRE2_CASELESS : 0);
  out.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), flags, &out.error,
                           &out.offset, nullptr);
  return out;
}

/// Runs the pattern over the subject; the match data (or null when memory
/// ran out) and PCRE2's result.
std::pair<MatchData, int> run(pcre2_code* code, std::string_view subject) {
  MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
  // Callers look at the result before the data, so this negative code keeps them from touching the
  // null pointer.
  if (!data) return {nullptr, PCRE2_ERROR_NOMEMORY};
  int result =
      pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), nullptr);
  return {std::move(data), result};
}

}  // namespace

void Regex::Free::operator()(pcre2_real_code_8* code) const noexcept { pcre2_code_free(code); }

Regex::Regex(std::string_view pattern, Options options) {
  Compiled compiled = compile(pattern, options);
  if (compiled.code == nullptr) {
    PCRE2_UCHAR message[256];
    pcre2_get_error_message(compiled.error, message, sizeof message);
    throw Error(fmt::format("Invalid regex '{}': {} at offset {}", pattern, reinterpret_cast<const char*>(message),
                            compiled.offset));
  }
  code_.reset(compiled.code);
}

std::optional<Regex> Regex::try_compile(std::string_view pattern, Options options) {
  Compiled compiled = compile(pattern, options);
  if (compiled.code == nullptr) return std::nullopt;
  Regex regex;
  regex.code_.reset(compiled.code);
  return regex;
}

bool Regex::matches(std::string_view subject) const { return run(code_.get(), subject).second >= 0; }

std::optional<std::string> Regex::first_group(std::string_view subject) const {
  auto [data, result] = run(code_.get(), subject);
  // PCRE2 returns the highest matched group number plus one: 1 is a match without groups, a
  // negative number no match or an error.
  if (result < 2) return std::nullopt;
  const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
  // A later group can match without the first: "(a)|(b)" on "b" gives 3 with group 1 unset.
  if (ovector[2] == PCRE2_UNSET) return std::nullopt;
  return std::string(subject.substr(ovector[2], ovector[3] - ovector[2]));
}

std::string regex_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up belong to multi-byte UTF-8 characters and stay bare; "a.b" becomes
    // "a\.b".
    if (u < 0x80 && !std::isalnum(u)) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace rux
