// The checks of the machine at the start of a run (prerequisites, Python)
// and the settings-save question at its end.

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/helpers.hpp"
#include "cli/term/terminal.hpp"
#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/tree.hpp"

namespace rux::cli::wizard {
namespace {

using messages::lookup_message;
constexpr std::string_view kChecksLog = "rux::cli::prompts";

/// A failure of the check, followed by the way past it, joined as the
/// locale joins sentences: Chinese ones end with a full-width stop and follow
/// each other without a space.
std::string with_skip_hint(std::string text) {
  const std::string hint = lookup_message("prerequisites.install.skip_hint");
  if (messages::current_locale() == "cn") {
    for (std::string_view stop : {"。", "！", "？"})
      if (text.ends_with(stop)) return text + hint;
    if (!text.empty() && text.back() == '.') return text + " " + hint;
    return text + "。" + hint;
  }
  if (!text.empty() && text.back() != '.') text += '.';
  return text + " " + hint;
}

/// The question whether to go on without a check that could not be carried out.
void ask_to_skip_prerequisites(Runtime& rt) {
  bool skip = false;
  try {
    skip = rt.console->confirm("prerequisites.skip_prompt", false);
  } catch (const term::TermError& e) {
    throw Error(e.display());
  }
  if (!skip) throw Error(lookup_message("prerequisites.user_cancelled"));
  log::info(kChecksLog, "{}", lookup_message("prerequisites.skipping"));
}

}  // namespace

void check_and_install_prerequisites(bool non_interactive, Runtime& rt) {
  PrerequisitesCheckResult result;
  try {
    if (non_interactive) {
      result = rt.services.check_prerequisites();
    } else {
      rt.console->run_with_spinner([&] { result = rt.services.check_prerequisites(); });
    }
  } catch (const Error& e) {
    log::info(kChecksLog, "{}", lookup_message("prerequisites.verification_error", {{"error", e.what()}}));
    if (non_interactive) throw Error(with_skip_hint(e.what()));
    ask_to_skip_prerequisites(rt);
    return;
  }
  if (result.can_verify && !result.shell_failed) {
    if (result.missing.empty()) {
      log::info(kChecksLog, "{}", lookup_message("prerequisites.ok"));
      return;
    }
    log::info(kChecksLog, "{} {}", lookup_message("prerequisites.missing"), rux::debug_form(result.missing));
    log::info(kChecksLog, "{}",
              lookup_message("prerequisites.not_ok", {{"l", fmt::format("{}", fmt::join(result.missing, ", "))}}));
    throw Error(with_skip_hint(lookup_message("prerequisites.install.ask")));
  }
  const std::string message = result.shell_failed
                                  ? lookup_message("prerequisites.shell_failed")
                                  : lookup_message("prerequisites.verification_error", {{"error", "unknown"}});
  log::info(kChecksLog, "{}", message);
  if (non_interactive) throw Error(lookup_message("prerequisites.failed"));
  ask_to_skip_prerequisites(rt);
}

void python_sanity_check(const std::optional<std::string>& interpreter, bool skip_network, Runtime& rt) {
  const auto results = rt.services.python_sanity_check(interpreter, skip_network);
  // A check whose programs a signal ended did not find the interpreter at
  // fault: nothing of it is shown, the interruption ends the run.
  interrupt::hold_if_interrupted();
  bool all_passed = true;
  std::string lines;
  for (const auto& result : results) {
    const std::string name = lookup_message(display_key(result.check));
    if (result.passed) {
      log::debug(kChecksLog, "[PASS] {}: {}", name, result.message);
      lines += "  " + lookup_message("python.sanitycheck.line.pass", {{"name", name}}) + "\n";
    } else {
      log::debug(kChecksLog, "[FAIL] {}: {}", name, result.message);
      lines += "  " + lookup_message("python.sanitycheck.line.fail", {{"name", name}}) + "\n";
      // The hint under the name, after the mark's width on screen ("[FAIL] " in both languages).
      lines += "         " +
               lookup_message("python.sanitycheck.line.hint",
                              {{"reason", lookup_message(hint_key_for_result(result, "linux"))}}) +
               "\n";
      all_passed = false;
    }
  }
  rt.console->print(lines);
  if (!all_passed) throw Error(lookup_message("python.sanitycheck.fail"));
  log::debug(kChecksLog, "{}", lookup_message("debug.python_sanity_check"));
}

void check_and_install_python(bool non_interactive, bool offline, Runtime& rt) {
  log::info(kChecksLog, "{}", lookup_message("python.sanitycheck.info"));
  try {
    if (non_interactive) {
      python_sanity_check(std::nullopt, offline, rt);
    } else {
      rt.console->run_with_spinner([&] { python_sanity_check(std::nullopt, offline, rt); });
    }
  } catch (const Error&) {
    throw Error(lookup_message("python.sanitycheck.fail"));
  }
  log::info(kChecksLog, "{}", lookup_message("python.sanitycheck.ok"));
}

BackgroundPythonCheck::BackgroundPythonCheck(bool offline, Runtime& rt) {
  log::info(kChecksLog, "{}", lookup_message("python.sanitycheck.info"));
  hold_.emplace();
  try {
    thread_ = std::thread([this, offline, &rt] {
      hold_->let_through_this_thread();
      run(offline, rt);
    });
  } catch (const std::system_error&) {
    hold_->release();
    run(offline, rt);
  }
}

BackgroundPythonCheck::~BackgroundPythonCheck() {
  // The check stops by itself at an interruption, and its thread may then never end.
  interrupt::Waiting waiting;
  if (thread_.joinable()) thread_.join();
  if (hold_) hold_->release();
}

void BackgroundPythonCheck::run(bool offline, Runtime& rt) {
  std::exception_ptr failure;
  try {
    python_sanity_check(std::nullopt, offline, rt);
    log::info(kChecksLog, "{}", lookup_message("python.sanitycheck.ok"));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // What ran beside the check would not have run: it is dropped, and stops.
    hold_->discard();
    stop_.request_stop();
  } else {
    // The check's lines are out: what the run wrote meanwhile follows them.
    hold_->release();
  }
  std::lock_guard lock(mutex_);
  failure_ = failure;
  done_ = true;
  done_changed_.notify_all();
}

void BackgroundPythonCheck::take_away_on_failure(const std::filesystem::path& folder, bool made, bool parent_made) {
  std::lock_guard lock(mutex_);
  cloned_.emplace(Cloned{folder, made, made && parent_made});
}

void BackgroundPythonCheck::take_away_clone() {
  if (!cloned_) return;
  const Cloned cloned = *std::exchange(cloned_, std::nullopt);
  const std::filesystem::path& folder = cloned.folder;
  auto could_not = [&](const Error& e) {
    log::warn(kChecksLog, "Could not remove the clone {} made beside the failed Python check: {}", folder.string(),
              e.what());
  };
  // Only the checkout this clone put in place, which carries rux's mark, and
  // the folders this run made for it: never through a link put in their
  // place, never what was there before. The line says when nothing of the
  // clone is left.
  const std::filesystem::path base = folder.parent_path();
  bool gone = false;  // nothing of the clone is left
  try {
    if (!files::is_made(base, folder, files::Made::checkout)) {
      // No checkout came (a stopped clone takes away what it wrote): the
      // folder this run made for it goes when it is still empty.
      if (cloned.made) files::remove_empty_folder(base, folder);
      std::error_code ec;
      const auto kind = std::filesystem::symlink_status(folder, ec).type();
      gone = kind == std::filesystem::file_type::not_found ||
             (kind == std::filesystem::file_type::directory && std::filesystem::is_empty(folder, ec) && !ec);
    } else if (cloned.made) {
      gone = files::remove_made_folder(base, folder, files::Made::checkout) == files::Removal::removed;
    } else {
      // The folder was there, empty: it stays, emptied again (the mark last).
      files::remove_contents_mark_last(base, folder, files::Made::checkout);
      gone = true;
    }
  } catch (const Error& e) {
    could_not(e);
    return;
  }
  // The version's folder, made for the checkout, once it holds nothing but its mark.
  if (cloned.parent_made) {
    try {
      files::remove_empty_made_folder(base.parent_path(), base, files::Made::folder);
    } catch (const Error& e) {
      could_not(e);
      return;
    }
  }
  if (gone) log::info(kChecksLog, "Removed the clone {} made beside the failed Python check", folder.string());
}

void BackgroundPythonCheck::throw_failure() {
  take_away_clone();
  try {
    std::rethrow_exception(failure_);
  } catch (const Error&) {
    throw Error(lookup_message("python.sanitycheck.fail"));
  }
}

void BackgroundPythonCheck::stop_if_failed() {
  std::unique_lock lock(mutex_);
  if (done_ && failure_) throw_failure();
}

void BackgroundPythonCheck::finish() {
  std::unique_lock lock(mutex_);
  {
    // A check an interruption stopped never ends: the run stops here.
    interrupt::Waiting waiting;
    done_changed_.wait(lock, [&] { return done_; });
  }
  if (failure_) throw_failure();
}

void save_config_if_desired(const Settings& config, Runtime& rt) {
  if (config.non_interactive == true) {
    if (!config.config_file_save_path) {
      if (log::enabled(log::Level::Debug, kChecksLog)) log::debug(kChecksLog, "{}", lookup_message("debug.skip_save"));
      return;
    }
    if (log::enabled(log::Level::Debug, kChecksLog)) {
      log::debug(kChecksLog, "{}", lookup_message("debug.non_interactive_save"));
    }
  } else {
    try {
      if (!rt.console->confirm("wizard.after_install.save_config.prompt", true)) return;
    } catch (const term::TermError&) {
      return;
    }
  }
  std::filesystem::path written;
  try {
    written = rt.services.save_settings(config);
  } catch (const Error& e) {
    throw Error(lookup_message("wizard.after_install.config.save_failed") + " " + e.what());
  }
  rt.console->print(lookup_message("wizard.after_install.config.saved", {{"path", utf8_lossy(written.native())}}) +
                    "\n");
}

}  // namespace rux::cli::wizard
