/*
 * Puts text between single quotes, each function with its own escape for an inner quote; empty
 * text gives ''.
 */
#include "lib/shell_quote.hpp"

namespace rux {

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      // Ends the quoted run, adds an escaped quote, reopens: a'b gives 'a'\''b'.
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
    // a'b gives 'a''b'.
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

}  // namespace rux
