#pragma once
// What the installation wizard shows and asks on the terminal: the questions
// of cli/helpers.hpp, the spinner, the two kinds of progress bar and the
// lines printed on standard output. The wizard reaches the terminal only
// through a Console, so tests answer its questions with a scripted one.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/term/progress.hpp"

namespace rux::cli::wizard {

class Console {
 public:
  virtual ~Console() = default;

  /// helpers::generic_input; throws helpers::PromptError.
  virtual std::string input(std::string_view prompt, std::string_view error_key, std::string_view default_answer) = 0;
  /// helpers::generic_select; throws helpers::PromptError.
  virtual std::string select(std::string_view prompt, const std::vector<std::string>& options) = 0;
  /// helpers::first_defaulted_multiselect; throws helpers::PromptError.
  virtual std::vector<std::string> first_defaulted_multiselect(std::string_view prompt,
                                                               const std::vector<std::string>& options) = 0;
  /// helpers::raw_multiselect; throws term::TermError.
  virtual std::vector<std::size_t> raw_multiselect(std::string_view prompt, const std::vector<std::string>& items,
                                                   const std::vector<bool>& checked) = 0;
  /// helpers::generic_confirm_with_default; throws term::TermError.
  virtual bool confirm(std::string_view prompt, bool default_answer) = 0;
  /// Runs `work` under the spinner line (helpers::run_with_spinner).
  virtual void run_with_spinner(const std::function<void()>& work) = 0;
  /// Writes the text unchanged to standard output.
  virtual void print(std::string_view text) = 0;
  /// A fresh bar of the clone display (helpers::create_progress_bar).
  virtual term::ProgressBar clone_bar() = 0;
  /// A fresh byte bar of the tool downloads (length 0).
  virtual term::ProgressBar download_bar() = 0;
};

/// The console of a real run: standard input, standard error and standard output.
Console& terminal_console();

/// The style of the tool download bar: "{spinner:.green} [{elapsed_precise}]
/// [{wide_bar:.cyan/blue}] {bytes}/{total_bytes} ({eta})", "#>-", the
/// installer's "eta" writer.
term::ProgressStyle download_bar_style();

}  // namespace rux::cli::wizard
