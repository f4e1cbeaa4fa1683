// The framework clone of one version with its progress display.

#include <atomic>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "cli/term/terminal.hpp"
#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/fs/tree.hpp"
#include "lib/git/repository.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/framework/tarvik_clone.hpp"

namespace rux::cli::wizard {
namespace {

using git::ProgressMessage;
using messages::lookup_message;
namespace fs = std::filesystem;
constexpr std::string_view kCloneLog = "rux::cli::wizard";

/// Draws the clone's progress from the channel until it closes.
void display(Receiver<ProgressMessage> rx, Console& console) {
  term::ProgressBar bar = console.clone_bar();
  while (auto message = rx.recv()) {
    switch (message->kind) {
      case ProgressMessage::Kind::Update: bar.set_position(message->percent); break;
      case ProgressMessage::Kind::Finish:
        bar.set_position(100);
        bar.finish();
        bar = console.clone_bar();
        break;
      case ProgressMessage::Kind::SubmoduleUpdate:
        bar.set_message(lookup_message("wizard.debug.submodule.progress",
                                       {{"name", message->name}, {"progress", message->percent}}));
        bar.set_position(message->percent);
        break;
      case ProgressMessage::Kind::SubmoduleFinish:
        bar.set_message(message->name + ": 100");
        bar.finish();
        log::info(kCloneLog, "{}: {}", lookup_message("wizard.tarvik.submodule_finish"), message->name);
        bar = console.clone_bar();
        break;
    }
  }
}

/// Whether the clone failed only because the framework folder already holds
/// something: exactly the clone's refusal naming that folder, never another
/// failure whose text happens to say "exists" (a lock file) or "not empty".
bool refuses_existing_folder(const std::string& text, const std::string& folder) {
  return text == git::destination_not_empty_message(folder);
}

/// The framework folder as the file layer takes it: absolute, lexically
/// normal, without a trailing "/" (its parent the base of a removal).
fs::path framework_folder(const std::string& text) {
  std::error_code ec;
  fs::path folder = fs::absolute(fs::path(text), ec).lexically_normal();
  if (ec) folder = fs::path(text).lexically_normal();
  if (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
  return folder;
}

bool holds_git_folder(const std::string& folder) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(fs::path(folder) / ".git", ec));
}

}  // namespace

std::string unusable_framework_folder_text(const std::string& folder, const std::string& reason) {
  // Files without a git checkout are nothing a run of ours left there.
  if (!holds_git_folder(folder))
    return lookup_message("wizard.tarvik.not_a_checkout.failure", {{"path", shown_text(folder)}});
  return lookup_message("wizard.tarvik.incomplete.failure",
                        {{"path", shown_text(folder)}, {"error", shown_text(reason)}});
}

namespace {

/// One clone; `again` after an incomplete folder was removed for a fresh one.
void clone_once(const DownloadConfig& config, Runtime& rt, bool again) {
  if (rt.python_check) {
    // What this clone puts there goes again when the check beside it fails.
    std::error_code ec;
    const fs::path folder = framework_folder(config.tarvik_path);
    const fs::file_status before = fs::symlink_status(folder, ec);
    if (before.type() == fs::file_type::not_found) {
      // The version's folder too, when the checkout's folder is made with it.
      const bool parent_missing = fs::symlink_status(folder.parent_path(), ec = {}).type() == fs::file_type::not_found;
      rt.python_check->take_away_on_failure(folder, true, parent_missing);
    } else if (fs::is_directory(before) && ((fs::is_empty(folder, ec = {}) && !ec) || holds_unfinished_clone(folder))) {
      rt.python_check->take_away_on_failure(folder, false, false);
    }
  }
  // What is made for the clone goes again when the clone fails or is interrupted.
  CheckoutFolder made;
  try {
    made = make_checkout_folder(config.tarvik_path);
  } catch (const Error& e) {
    throw DownloadError(DownloadError::Kind::PathCreationFailed, e.what());
  }
  auto [tx, rx] = make_channel<ProgressMessage>();
  std::atomic<bool> display_failed{false};
  Console& console = *rt.console;
  std::thread display_thread([rx = std::move(rx), &console, &display_failed]() mutable {
    try {
      // The bars come after what is held back for its turn (the Python
      // check's lines); the progress waits in the channel meanwhile. When
      // the check failed, the clone stops and draws nothing.
      if (log::wait_while_held()) {
        display(std::move(rx), console);
      } else {
        while (rx.recv()) {
        }
      }
    } catch (...) {
      display_failed = true;
    }
  });
  log::info(kCloneLog, "{}", lookup_message("wizard.tarvik.cloning"));
  std::optional<std::string> failure;
  try {
    rt.services.clone(config.tarvik_path, config.repo_stub, config.tarvik_version, config.tarvik_mirror,
                      config.recurse_submodules == true, std::move(tx),
                      rt.python_check ? rt.python_check->stop_token() : std::stop_token());
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The channel is closed once the clone returned: the display ends by
  // itself, and is waited for so no bar is drawn over a question.
  display_thread.join();
  if (!failure) {
    made.keep();
    log::debug(kCloneLog, "{}", lookup_message("wizard.tarvik.success"));
    if (display_failed) {
      log::error(kCloneLog, "{}", lookup_message("wizard.tarvik.progress_bar.error"));
    } else {
      log::debug(kCloneLog, "{}", lookup_message("wizard.tarvik.progress_bar.join"));
    }
    return;
  }
  const std::string& e = *failure;
  if (!refuses_existing_folder(e, config.tarvik_path)) throw DownloadError(DownloadError::Kind::CloneFailed, e);
  // What a run that ended part way left there is never taken for the framework.
  std::optional<std::string> incomplete;
  if (!config.offline)
    incomplete = rt.services.incomplete_checkout(config.tarvik_path, config.recurse_submodules == true);
  if (incomplete) {
    const std::string text = unusable_framework_folder_text(config.tarvik_path, *incomplete);
    const fs::path folder = framework_folder(config.tarvik_path);
    // Only a checkout rux made (it carries the mark, in its own .git folder)
    // is offered for removal: the user's own, or one made before rux marked
    // its checkouts, is theirs.
    const bool ours = files::is_made(folder.parent_path(), folder, files::Made::checkout);
    if (config.non_interactive == true || !ours || again) throw DownloadError(DownloadError::Kind::CloneFailed, text);
    log::warn(kCloneLog, "{}", text);
    bool remove = false;
    try {
      remove = rt.console->confirm(
          lookup_message("wizard.tarvik.incomplete.prompt",
                         {{"path", shown_text(config.tarvik_path)}, {"error", shown_text(*incomplete)}}),
          false);
    } catch (const term::TermError& question) {
      throw DownloadError(DownloadError::Kind::CloneFailed, question.display());
    }
    if (!remove) throw DownloadError(DownloadError::Kind::UserCancelled, "User cancelled the operation");
    try {
      if (files::remove_made_folder(folder.parent_path(), folder, files::Made::checkout) == files::Removal::kept)
        throw DownloadError(DownloadError::Kind::CloneFailed, text);
    } catch (const DownloadError&) {
      throw;
    } catch (const Error& removal) {
      throw DownloadError(DownloadError::Kind::CloneFailed,
                          fmt::format("Failed to remove {}: {}", shown_text(config.tarvik_path), removal.what()));
    }
    log::info(kCloneLog, "Removed the incomplete checkout {}; downloading VESK-TARVIK again",
              shown_text(config.tarvik_path));
    clone_once(config, rt, true);
    return;
  }
  if (config.non_interactive == true) {
    log::warn(kCloneLog, "Using the framework already in {} without downloading it again: {}",
              shown_text(config.tarvik_path), shown_text(e));
    return;
  }
  bool proceed = false;
  try {
    proceed = rt.console->confirm("wizard.tarvik_path_exists.prompt", false);
  } catch (const term::TermError& question) {
    throw DownloadError(DownloadError::Kind::CloneFailed, question.display());
  }
  if (!proceed) throw DownloadError(DownloadError::Kind::UserCancelled, "User cancelled the operation");
}

}  // namespace

void download_tarvik(DownloadConfig config, Runtime& rt) { clone_once(config, rt, false); }

}  // namespace rux::cli::wizard
