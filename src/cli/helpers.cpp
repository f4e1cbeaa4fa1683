/*
 * Wraps the terminal widgets for the installer's questions and progress display. Each question
 * opens the terminal for itself, asks, and lets it go on return, so no terminal state is kept
 * between calls. The text input and the generic selections turn terminal failures into
 * PromptError, while raw_multiselect and the confirmation let TermError through. The spinner ties
 * its line to the lifetime of an object.
 */
#include "cli/helpers.hpp"

#include <fmt/format.h>

#include "cli/term/widgets.hpp"
#include "cli/usage_events.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"

namespace rux::cli::helpers {
namespace {

constexpr std::string_view kHelpersLog = "rux::cli::helpers";
constexpr std::string_view kSpinnerFrames = "⠁⠂⠄⡀⢀⠠⠐⠈ ";
constexpr std::string_view kBarTemplate = "{spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] ({eta})";

std::string shown(std::string_view text) {
  return messages::has_message(text) ? messages::lookup_message(text) : std::string(text);
}

PromptError select_failure(const term::TermError& e) { return PromptError("Failed to select: " + e.display()); }

// Runs before the terminal is opened, so an empty list fails the same way with or without one. It
// also guards the access to the first element in first_defaulted_multiselect.
void require_options(const std::vector<std::string>& options) {
  if (options.empty()) throw PromptError("Failed to select: there is nothing to choose from");
}

}  // namespace

term::PromptTheme create_theme() {
  term::PromptTheme theme = term::colorful_theme();
  theme.values_style = term::Style::of(term::Colour::Yellow).with_dim().tied_to(term::Tie::StandardOutput);
  return theme;
}

std::string generic_input(std::string_view prompt, std::string_view error_key, std::string_view default_answer,
                          const term::TerminalFds& fds) {
  const std::string text = shown(prompt);
  try {
    const term::Terminal terminal = term::Terminal::open(fds);
    return term::ask_input(terminal, create_theme(), text, default_answer);
  } catch (const term::TermError& e) {
    // Uses the diagnostic form of the failure, unlike the selections, which use its display form.
    throw PromptError(shown(error_key) + " :" + e.diagnostic());
  }
}

std::size_t generic_select_index(std::string_view prompt, const std::vector<std::string>& options,
                                 const term::TerminalFds& fds) {
  require_options(options);
  const std::string text = shown(prompt);
  try {
    const term::Terminal terminal = term::Terminal::open(fds);
    return term::ask_select(terminal, create_theme(), text, options);
  } catch (const term::TermError& e) {
    throw select_failure(e);
  }
}

std::string generic_select(std::string_view prompt, const std::vector<std::string>& options,
                           const term::TerminalFds& fds) {
  // Indexing needs no check for an empty list here, since generic_select_index has already thrown
  // in that case.
  return options[generic_select_index(prompt, options, fds)];
}

std::vector<std::string> first_defaulted_multiselect(std::string_view prompt, const std::vector<std::string>& options,
                                                     const term::TerminalFds& fds) {
  require_options(options);
  const std::string text = shown(prompt);
  std::vector<std::size_t> positions;
  try {
    const term::Terminal terminal = term::Terminal::open(fds);
    // The flags run parallel to the options: three options start as true, false, false.
    std::vector<bool> checked(options.size(), false);
    checked[0] = true;
    positions = term::ask_multi_select(terminal, create_theme(), text, options, std::move(checked));
  } catch (const term::TermError& e) {
    throw select_failure(e);
  }
  // The user can uncheck the first option, so an empty answer is possible and is refused here
  // rather than returned.
  if (positions.empty()) throw PromptError("You must select at least one option");
  std::vector<std::string> chosen;
  chosen.reserve(positions.size());
  // Positions are mapped back to texts: 0 and 2 out of a, b, c give a and c.
  for (std::size_t i : positions) chosen.push_back(options[i]);
  return chosen;
}

std::vector<std::size_t> raw_multiselect(std::string_view prompt, const std::vector<std::string>& items,
                                         const std::vector<bool>& checked, const term::TerminalFds& fds) {
  const term::Terminal terminal = term::Terminal::open(fds);
  return term::ask_multi_select(terminal, term::colorful_theme(), prompt, items, checked);
}

bool generic_confirm_with_default(std::string_view prompt, bool default_answer, const term::TerminalFds& fds) {
  const std::string text = shown(prompt);
  const term::Terminal terminal = term::Terminal::open(fds);
  return term::ask_confirm(terminal, create_theme(), text, default_answer);
}

SpinnerLine::SpinnerLine(int fd) : bar_(term::ProgressBar::spinner(fd)), start_(std::chrono::steady_clock::now()) {
  // The message is escaped because its text becomes part of a template, where braces would
  // otherwise be read as placeholders.
  term::ProgressStyle style =
      term::ProgressStyle::with_template("{spinner} " +
                                         term::ProgressStyle::escape(messages::lookup_message("wizard.spinner.message")));
  style.tick_chars(kSpinnerFrames);
  bar_.set_style(std::move(style));
  // Started last, so the first tick already draws with the finished style.
  bar_.enable_steady_tick(std::chrono::milliseconds(50));
}

SpinnerLine::~SpinnerLine() {
  // The line is cleared before logging, so the debug message does not land on a spinner still
  // being drawn. As this is a destructor, it also happens while an exception unwinds.
  bar_.finish_and_clear();
  // Checked first so that the duration is not formatted when debug logging is off.
  if (log::enabled(log::Level::Debug, kHelpersLog)) {
    log::debug(
        kHelpersLog, "Function completed in: {}",
        debug_text(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)));
  }
}

// Appends to the output instead of replacing it, and rounds to one decimal: 12.34 seconds adds
// 12.3s.
void write_eta(const term::ProgressState& state, std::string& out) { out += fmt::format("{:.1f}s", state.eta.count()); }

term::ProgressBar create_progress_bar(int fd) {
  term::ProgressBar bar(100, fd);
  term::ProgressStyle style = term::ProgressStyle::with_template(kBarTemplate);
  // Registering the key under this name makes the eta placeholder of kBarTemplate print through
  // write_eta.
  style.progress_chars("#>-").with_key("eta", write_eta);
  bar.set_style(std::move(style));
  return bar;
}

}  // namespace rux::cli::helpers
