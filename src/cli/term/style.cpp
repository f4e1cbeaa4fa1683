/*
 * Decides whether a descriptor gets colour and wraps text in SGR sequences; paint consults the
 * flag that ColourSupport holds for the style's tie, so the environment is not read again for each
 * text.
 */
#include "cli/term/style.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

namespace rux::cli::term {

bool colour_supported(int fd) {
  if (fd < 0 || ::isatty(fd) != 1) return false;
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

std::string sgr_open(const Style& style) {
  std::string out;
  if (style.colour) {
    const int n = static_cast<int>(*style.colour);
    // With n = 1, normal gives ESC[31m and bright gives ESC[38;5;9m.
    out += style.bright ? fmt::format("\x1b[38;5;{}m", 8 + n) : fmt::format("\x1b[{}m", 30 + n);
  }
  if (style.bold) out += "\x1b[1m";
  if (style.dim) out += "\x1b[2m";
  return out;
}

std::string paint(const Style& style, std::string_view text, const ColourSupport& colours) {
  const std::string open = colours.for_tie(style.tie) ? sgr_open(style) : std::string();
  // No opening sequence means no reset either.
  if (open.empty()) return std::string(text);
  std::string out = open;
  out.append(text);
  out += "\x1b[0m";
  return out;
}

}  // namespace rux::cli::term
