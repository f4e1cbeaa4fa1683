#pragma once
// Text styles written as ANSI SGR sequences: a foreground colour (normal as
// ESC[3Nm, bright in the 256-colour form ESC[38;5;(8+N)m), bold ESC[1m, dim
// ESC[2m, each its own sequence before the text and one reset ESC[0m after
// it. A style is tied to a stream and writes colour only when that stream
// supports it; otherwise the plain text is written.

#include <optional>
#include <string>
#include <string_view>

namespace rux::cli::term {

enum class Colour { Black = 0, Red, Green, Yellow, Blue, Magenta, Cyan, White };

/// The stream whose colour support decides whether a style is written.
enum class Tie {
  Terminal,        ///< the terminal the question or bar is drawn on (standard error)
  StandardOutput,  ///< the process's standard output
};

struct Style {
  std::optional<Colour> colour;
  bool bright = false;
  bool bold = false;
  bool dim = false;
  Tie tie = Tie::Terminal;

  static Style of(Colour c) { return Style{c}; }
  static Style bright_of(Colour c) { return Style{c, true}; }
  Style with_bold() const { Style s = *this; s.bold = true; return s; }
  Style with_dim() const { Style s = *this; s.dim = true; return s; }
  Style tied_to(Tie t) const { Style s = *this; s.tie = t; return s; }
  friend bool operator==(const Style&, const Style&) = default;
};

/// Which streams support colour, decided once per question or draw.
struct ColourSupport {
  bool terminal = false;
  bool standard_output = false;

  bool for_tie(Tie tie) const { return tie == Tie::Terminal ? terminal : standard_output; }
};

/// Whether colour is written to `fd`: it is a terminal, TERM is set and not
/// "dumb", and NO_COLOR is unset or empty.
bool colour_supported(int fd);

/// The text in the style, or the plain text when colour is off for the
/// style's tie or the style sets nothing.
std::string paint(const Style& style, std::string_view text, const ColourSupport& colours);

/// The SGR sequences that open the style (empty when it sets nothing).
std::string sgr_open(const Style& style);

}  // namespace rux::cli::term
