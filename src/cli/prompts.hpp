#pragma once
// Terminal prompts of the command line: a single-choice list and a one-line
// text entry. Both talk to the controlling terminal (/dev/tty), so they work
// while standard output is redirected; without a terminal they fail at once
// with a clear error instead of waiting. A prompt text that is a catalogue
// key is shown as its text in the current locale, any other text unchanged.

#include <cstddef>
#include <string>
#include <vector>

#include "lib/error.hpp"

namespace rux::cli::helpers {

/// A prompt that could not run or was abandoned (no terminal, end of input,
/// interrupt). what() is the text to show.
class PromptError : public Error {
 public:
  using Error::Error;
};

/// Shows the choices in order under the prompt and returns the index of the
/// one confirmed. No choice is marked at first: down marks the first, up the
/// last; Enter or space confirms a marked choice. Throws PromptError
/// "Failed to select: {}" (also for an empty list).
std::size_t generic_select_index(const std::string& prompt, const std::vector<std::string>& choices);

/// The text of the choice generic_select_index returns.
std::string generic_select(const std::string& prompt, const std::vector<std::string>& choices);

/// Asks for one line of text showing `default_answer`; an empty answer gives
/// the default. Throws PromptError "{error_text} :{cause}" when the terminal
/// cannot be used.
std::string generic_input(const std::string& prompt, const std::string& error_text, const std::string& default_answer);

}  // namespace rux::cli::helpers
