/*
 * Builds quoted shell words one byte at a time; the single-quote functions add the outer quotes,
 * while the double-quote ones return just the inner text.
 */
#include "lib/base/shell_quote.hpp"

namespace rux {

namespace {

std::string backslash_before(std::string_view text, std::string_view specials) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (specials.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // POSIX single quotes have no escape inside, so this closes the string, adds an escaped
      // quote and opens a new string.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

std::string single_quote_doubled(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += "'";
  return out;
}

std::string fish_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

std::string posix_double_quote_escape(std::string_view text) { return backslash_before(text, "\\\"$`"); }

// The backtick is left out: it is not special to fish, which would keep a backslash put before it.
std::string fish_double_quote_escape(std::string_view text) { return backslash_before(text, "\\\"$"); }

}  // namespace rux
