// The two colour settings the terminal tests draw with.
#pragma once

#include "cli/term/style.hpp"

namespace rux::test {

/// Colour on the terminal and on standard output.
inline constexpr cli::term::ColourSupport kColour{true, true};
/// No colour anywhere.
inline constexpr cli::term::ColourSupport kPlain{false, false};

}  // namespace rux::test
