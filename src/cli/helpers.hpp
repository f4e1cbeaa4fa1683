#pragma once
// The console widgets of the terminal installer and the version-management
// commands: a text input, a single and a multiple choice, a yes/no question,
// a spinner and the clone progress bar, all drawn on standard error with one
// look (create_theme). A prompt or error key that is a catalogue key is shown
// as its text in the current locale (looked up at each call), any other text
// unchanged. A widget always asks; whether to ask is the caller's decision.
// When standard error is not a terminal every question fails at once without
// drawing anything. The TerminalFds parameter lets tests ask on a
// pseudo-terminal; callers leave it at its default.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cli/term/progress.hpp"
#include "cli/term/terminal.hpp"
#include "cli/term/theme.hpp"
#include "lib/base/error.hpp"

namespace rux::cli::helpers {

/// A question that failed; what() is the text to show.
class PromptError : public Error {
 public:
  using Error::Error;
};

/// The theme of these widgets: the colourful theme with its values style
/// (the answer of an answered question) yellow and dim, and that one style
/// tied to standard output instead of the terminal.
term::PromptTheme create_theme();

/// Asks for one line of text with `default_answer` shown in parentheses;
/// Enter on an empty line answers the default. The typed line is returned
/// as typed. Throws PromptError "{looked-up error_key} :{diagnostic}", for
/// instance "... :IO(NotConnected, \"not a terminal\")".
std::string generic_input(std::string_view prompt, std::string_view error_key, std::string_view default_answer,
                          const term::TerminalFds& fds = {});

/// A single choice, the cursor starting on the first option; returns a copy
/// of the chosen option. Throws PromptError "Failed to select: IO error: {message}".
std::string generic_select(std::string_view prompt, const std::vector<std::string>& options,
                           const term::TerminalFds& fds = {});
/// As generic_select, returning the chosen position (options may repeat).
std::size_t generic_select_index(std::string_view prompt, const std::vector<std::string>& options,
                                 const term::TerminalFds& fds = {});

/// A multiple choice with the first option checked; returns the checked
/// options in list order. Throws PromptError "Failed to select: IO error:
/// {message}", or "You must select at least one option" when none is checked.
std::vector<std::string> first_defaulted_multiselect(std::string_view prompt, const std::vector<std::string>& options,
                                                     const term::TerminalFds& fds = {});

/// The plain multiple choice of the feature and tool questions: the
/// colourful theme as it is (answers green), the prompt shown as given (no
/// lookup), `checked` marking the entries checked at first. Returns the
/// checked positions in ascending order, possibly none. Throws the terminal
/// failure itself (term::TermError; its display() is "IO error: {message}").
std::vector<std::size_t> raw_multiselect(std::string_view prompt, const std::vector<std::string>& items,
                                         const std::vector<bool>& checked, const term::TerminalFds& fds = {});

/// A yes/no question answered by one key, Enter taking `default_answer`.
/// Throws the terminal failure itself (term::TermError), for the caller to judge.
bool generic_confirm_with_default(std::string_view prompt, bool default_answer, const term::TerminalFds& fds = {});

/// The spinner line of run_with_spinner: drawn from construction, advancing
/// every 50 ms, and cleared on destruction, after which the time taken is
/// logged at debug level ("Function completed in: 1.25s").
class SpinnerLine {
 public:
  explicit SpinnerLine(int fd = STDERR_FILENO);
  ~SpinnerLine();
  SpinnerLine(const SpinnerLine&) = delete;
  SpinnerLine& operator=(const SpinnerLine&) = delete;

 private:
  term::ProgressBar bar_;
  std::chrono::steady_clock::time_point start_;
};

/// Runs `operation` once on the calling thread under a spinner line showing
/// the "wizard.spinner.message" text and returns its result unchanged; the
/// line is cleared also when the operation throws.
template <typename Operation>
decltype(auto) run_with_spinner(Operation&& operation, int fd = STDERR_FILENO) {
  SpinnerLine spinner(fd);
  return std::forward<Operation>(operation)();
}

/// A progress bar of length 100 (callers move it in percent) drawing
/// "{spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] ({eta})"
/// with the bar characters "#>-".
term::ProgressBar create_progress_bar(int fd = STDERR_FILENO);

/// The "eta" key of the installer's bars: seconds with one decimal and "s" ("12.3s", "0.0s").
void write_eta(const term::ProgressState& state, std::string& out);

}  // namespace rux::cli::helpers
