/*
 * Connects the wizard's questions and output to the real terminal. Each question is passed to a
 * prompt helper while an interrupt::Waiting object is alive, so the waiting state covers just that
 * prompt. The spinner, printed text and the two progress bars run without it. A single object with
 * no fields of its own serves all callers, and they reach it only through the Console interface.
 */
#include "cli/wizard/console.hpp"

#include <cstdio>

#include "cli/helpers.hpp"
#include "lib/fs/interrupt.hpp"

namespace rux::cli::wizard {
namespace {

// While a question waits for its answer the run writes nothing: an
// interruption does not wait for it, and an answer that comes once one has
// begun goes nowhere (interrupt::Waiting).
class TerminalConsole : public Console {
 public:
  std::string input(std::string_view prompt, std::string_view error_key, std::string_view default_answer) override {
    // The guard needs a name: an unnamed temporary would end before the prompt starts. As a local
    // it is also released when the helper throws.
    interrupt::Waiting waiting;
    return helpers::generic_input(prompt, error_key, default_answer);
  }
  std::string select(std::string_view prompt, const std::vector<std::string>& options) override {
    interrupt::Waiting waiting;
    return helpers::generic_select(prompt, options);
  }
  std::vector<std::string> first_defaulted_multiselect(std::string_view prompt,
                                                       const std::vector<std::string>& options) override {
    interrupt::Waiting waiting;
    return helpers::first_defaulted_multiselect(prompt, options);
  }
  std::vector<std::size_t> raw_multiselect(std::string_view prompt, const std::vector<std::string>& items,
                                           const std::vector<bool>& checked) override {
    interrupt::Waiting waiting;
    return helpers::raw_multiselect(prompt, items, checked);
  }
  bool confirm(std::string_view prompt, bool default_answer) override {
    interrupt::Waiting waiting;
    return helpers::generic_confirm_with_default(prompt, default_answer);
  }
  void run_with_spinner(const std::function<void()>& work) override { helpers::run_with_spinner(work); }
  void print(std::string_view text) override {
    // The length is passed explicitly because a string_view need not end in a zero byte. The flush
    // brings out text that has no newline yet.
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  term::ProgressBar clone_bar() override { return helpers::create_progress_bar(); }
  term::ProgressBar download_bar() override {
    term::ProgressBar bar(0);
    bar.set_style(download_bar_style());
    return bar;
  }
};

}  // namespace

Console& terminal_console() {
  // Built on the first call and kept until the program exits, so the returned reference can be
  // held.
  static TerminalConsole console;
  return console;
}

term::ProgressStyle download_bar_style() {
  term::ProgressStyle style = term::ProgressStyle::with_template(
      "{spinner:.green} [{elapsed_precise}] [{wide_bar:.cyan/blue}] {bytes}/{total_bytes} ({eta})");
  // The key must match {eta} in the template for write_eta to fill that field.
  style.progress_chars("#>-").with_key("eta", helpers::write_eta);
  return style;
}

}  // namespace rux::cli::wizard
