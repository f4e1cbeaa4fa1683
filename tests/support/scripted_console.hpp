#pragma once
// A console for the installation wizard whose answers are given in advance:
// each question takes the next scripted answer (or failure) and is recorded;
// a question with no answer left fails the test. Bars are real bars drawing
// nowhere, kept so their state can be read.

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "cli/term/terminal.hpp"
#include "cli/wizard/console.hpp"

namespace rux::test {

namespace term = cli::term;

class ScriptedConsole : public cli::wizard::Console {
 public:
  /// One scripted answer.
  struct Text {
    std::string text;
  };
  struct Texts {
    std::vector<std::string> texts;
  };
  struct Positions {
    std::vector<std::size_t> positions;
  };
  struct Yes {
    bool yes;
  };
  struct NoTerminal {};  ///< the question fails: not a terminal
  using Answer = std::variant<Text, Texts, Positions, Yes, NoTerminal>;

  /// One question as it was asked.
  struct Asked {
    std::string kind;  ///< "input", "select", "multiselect", "raw_multiselect", "confirm"
    std::string prompt;
    std::vector<std::string> options;  ///< options or items; for input the error key and the default
    std::vector<bool> checked;         ///< raw_multiselect: the checks at first; confirm: the default
  };

  void answer(Answer a) { answers_.push_back(std::move(a)); }

  std::string input(std::string_view prompt, std::string_view error_key, std::string_view default_answer) override;
  std::string select(std::string_view prompt, const std::vector<std::string>& options) override;
  std::vector<std::string> first_defaulted_multiselect(std::string_view prompt,
                                                       const std::vector<std::string>& options) override;
  std::vector<std::size_t> raw_multiselect(std::string_view prompt, const std::vector<std::string>& items,
                                           const std::vector<bool>& checked) override;
  bool confirm(std::string_view prompt, bool default_answer) override;
  void run_with_spinner(const std::function<void()>& work) override;
  void print(std::string_view text) override;
  term::ProgressBar clone_bar() override;
  term::ProgressBar download_bar() override;

  std::vector<Asked> asked() const;
  std::vector<std::string> prompts() const;
  std::string printed() const;
  std::size_t spinners() const;
  std::vector<term::ProgressBar> clone_bars() const;
  std::vector<term::ProgressBar> download_bars() const;
  /// Answers not yet taken.
  std::size_t unused_answers() const { return answers_.size(); }

 private:
  Answer next(const Asked& asked);

  mutable std::mutex mutex_;
  std::deque<Answer> answers_;
  std::vector<Asked> asked_;
  std::string printed_;
  std::size_t spinners_ = 0;
  std::vector<term::ProgressBar> clone_bars_;
  std::vector<term::ProgressBar> download_bars_;
};

}  // namespace rux::test
