/*
 * Plays the user in tests by answering prompts from a prepared queue. A prompt method passes its
 * question to next(), which records it and takes the front answer, and then turns that answer into
 * a return value or into the exception a missing terminal would cause. Answers are used up in the
 * order the questions come, so the queue has to match the flow under test. One mutex guards the
 * queue and the records, and the accessors hand out copies taken under it.
 */
#include "support/scripted_console.hpp"

#include <gtest/gtest.h>

#include "cli/helpers.hpp"
#include "lib/base/messages.hpp"

namespace rux::test {
namespace {

term::TermError no_terminal() { return term::TermError(term::TermErrorKind::NotConnected, "not a terminal"); }

template <typename T>
T expect_kind(const ScriptedConsole::Answer& a, const std::string& prompt) {
  if (const T* value = std::get_if<T>(&a)) return *value;
  // ADD_FAILURE records the failure without stopping, so the test fails even if the code under
  // test catches the exception thrown next.
  ADD_FAILURE() << "the scripted answer for \"" << prompt << "\" is of another kind";
  throw Error("wrong scripted answer for " + prompt);
}

}  // namespace

ScriptedConsole::Answer ScriptedConsole::next(const Asked& asked) {
  std::lock_guard lock(mutex_);
  // Recorded before the queue is looked at, so an unexpected question shows up in asked() as well.
  asked_.push_back(asked);
  if (answers_.empty()) {
    ADD_FAILURE() << "unexpected question: " << asked.kind << " \"" << asked.prompt << "\"";
    // With no answer left the caller behaves as if there were no terminal, so the flow ends with
    // an error instead of waiting.
    return NoTerminal{};
  }
  Answer a = std::move(answers_.front());
  answers_.pop_front();
  return a;
}

std::string ScriptedConsole::input(std::string_view prompt, std::string_view error_key,
                                   std::string_view default_answer) {
  // The third field, which holds the options of a select, here carries the error key and the
  // default answer.
  Answer a = next({"input", std::string(prompt), {std::string(error_key), std::string(default_answer)}, {}});
  if (std::holds_alternative<NoTerminal>(a)) {
    // As the real input reports it: the error key's text and the diagnostic.
    std::string key(error_key);
    // A key the catalogue does not know is itself used as the text.
    if (messages::has_message(key)) key = messages::lookup_message(key);
    throw cli::helpers::PromptError(key + " :" + no_terminal().diagnostic());
  }
  std::string text = expect_kind<Text>(a, std::string(prompt)).text;
  // An empty text stands for pressing Enter on the default.
  return text.empty() ? std::string(default_answer) : text;
}

std::string ScriptedConsole::select(std::string_view prompt, const std::vector<std::string>& options) {
  Answer a = next({"select", std::string(prompt), options, {}});
  if (std::holds_alternative<NoTerminal>(a)) throw cli::helpers::PromptError("Failed to select: IO error: not a terminal");
  // Positions count from 0: position 1 of "a", "b" gives "b". at() throws when the position list
  // is empty or points past the options. A Text answer is returned without being compared with the
  // options.
  if (const auto* p = std::get_if<Positions>(&a)) return options.at(p->positions.at(0));
  return expect_kind<Text>(a, std::string(prompt)).text;
}

std::vector<std::string> ScriptedConsole::first_defaulted_multiselect(std::string_view prompt,
                                                                      const std::vector<std::string>& options) {
  Answer a = next({"multiselect", std::string(prompt), options, {}});
  if (std::holds_alternative<NoTerminal>(a)) throw cli::helpers::PromptError("Failed to select: IO error: not a terminal");
  std::vector<std::string> chosen;
  if (const auto* p = std::get_if<Positions>(&a)) {
    for (std::size_t i : p->positions) chosen.push_back(options.at(i));
  } else {
    chosen = expect_kind<Texts>(a, std::string(prompt)).texts;
  }
  // Choosing nothing is an error here, whereas raw_multiselect returns an empty choice as it is.
  if (chosen.empty()) throw cli::helpers::PromptError("You must select at least one option");
  return chosen;
}

std::vector<std::size_t> ScriptedConsole::raw_multiselect(std::string_view prompt,
                                                          const std::vector<std::string>& items,
                                                          const std::vector<bool>& checked) {
  Answer a = next({"raw_multiselect", std::string(prompt), items, checked});
  // The raw prompts throw the terminal error itself, where input and select wrap it in a
  // PromptError.
  if (std::holds_alternative<NoTerminal>(a)) throw no_terminal();
  return expect_kind<Positions>(a, std::string(prompt)).positions;
}

bool ScriptedConsole::confirm(std::string_view prompt, bool default_answer) {
  // The default is only recorded, in the field for checked states; the result comes from the
  // scripted answer.
  Answer a = next({"confirm", std::string(prompt), {}, {default_answer}});
  if (std::holds_alternative<NoTerminal>(a)) throw no_terminal();
  return expect_kind<Yes>(a, std::string(prompt)).yes;
}

void ScriptedConsole::run_with_spinner(const std::function<void()>& work) {
  {
    // The lock covers just the counter and is released before work() runs, as the work may print
    // or ask through this console and needs the lock itself.
    std::lock_guard lock(mutex_);
    ++spinners_;
  }
  work();
}

void ScriptedConsole::print(std::string_view text) {
  std::lock_guard lock(mutex_);
  printed_ += text;
}

term::ProgressBar ScriptedConsole::clone_bar() {
  term::ProgressBar bar = cli::helpers::create_progress_bar(-1);
  std::lock_guard lock(mutex_);
  // Kept so that a test can inspect the bar afterwards through clone_bars().
  clone_bars_.push_back(bar);
  return bar;
}

term::ProgressBar ScriptedConsole::download_bar() {
  term::ProgressBar bar(0, -1);
  bar.set_style(cli::wizard::download_bar_style());
  std::lock_guard lock(mutex_);
  download_bars_.push_back(bar);
  return bar;
}

std::vector<ScriptedConsole::Asked> ScriptedConsole::asked() const {
  std::lock_guard lock(mutex_);
  return asked_;
}
std::vector<std::string> ScriptedConsole::prompts() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Prompts of all kinds are listed together, in the order they were asked.
  for (const auto& a : asked_) out.push_back(a.prompt);
  return out;
}
std::string ScriptedConsole::printed() const {
  std::lock_guard lock(mutex_);
  return printed_;
}
std::size_t ScriptedConsole::spinners() const {
  std::lock_guard lock(mutex_);
  return spinners_;
}
std::vector<term::ProgressBar> ScriptedConsole::clone_bars() const {
  std::lock_guard lock(mutex_);
  return clone_bars_;
}
std::vector<term::ProgressBar> ScriptedConsole::download_bars() const {
  std::lock_guard lock(mutex_);
  return download_bars_;
}

}  // namespace rux::test
