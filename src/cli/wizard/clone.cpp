// The framework clone of one version with its progress display.

#include <atomic>
#include <thread>

#include "cli/term/terminal.hpp"
#include "cli/wizard/wizard.hpp"
#include "lib/debug_form.hpp"
#include "lib/git/repository.hpp"
#include "lib/logging.hpp"
#include "lib/messages.hpp"
#include "lib/paths.hpp"

namespace rux::cli::wizard {
namespace {

using messages::lookup_message;
using git::ProgressMessage;
constexpr std::string_view kTarget = "rux::cli::wizard";

/// Draws the clone's progress from the channel until it closes.
void display(Receiver<ProgressMessage> rx, Console& console) {
  term::ProgressBar bar = console.clone_bar();
  while (auto message = rx.recv()) {
    switch (message->kind) {
      case ProgressMessage::Kind::Update:
        bar.set_position(message->percent);
        break;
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
        log::info(kTarget, "{}: {}", lookup_message("wizard.tarvik.submodule_finish"), message->name);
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

}  // namespace

void download_tarvik(DownloadConfig config, Runtime& rt) {
  try {
    ensure_path(config.tarvik_path);
  } catch (const Error& e) {
    throw DownloadError(DownloadError::Kind::PathCreationFailed, e.what());
  }
  auto [tx, rx] = make_channel<ProgressMessage>();
  std::atomic<bool> display_failed{false};
  Console& console = *rt.console;
  std::thread display_thread([rx = std::move(rx), &console, &display_failed]() mutable {
    try {
      display(std::move(rx), console);
    } catch (...) {
      display_failed = true;
    }
  });
  log::info(kTarget, "{}", lookup_message("wizard.tarvik.cloning"));
  std::optional<std::string> failure;
  try {
    rt.services.clone(config.tarvik_path, config.repo_stub, config.tarvik_version, config.tarvik_mirror,
                      config.recurse_submodules == true, std::move(tx));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The channel is closed once the clone returned: the display ends by
  // itself, and is waited for so no bar is drawn over a question.
  display_thread.join();
  if (!failure) {
    log::debug(kTarget, "{}", lookup_message("wizard.tarvik.success"));
    if (display_failed) {
      log::error(kTarget, "{}", lookup_message("wizard.tarvik.progress_bar.error"));
    } else {
      log::debug(kTarget, "{}", lookup_message("wizard.tarvik.progress_bar.join"));
    }
    return;
  }
  const std::string& e = *failure;
  if (config.non_interactive == true) {
    // Only a folder that already holds the framework is taken as it is.
    if (refuses_existing_folder(e, config.tarvik_path)) {
      log::warn(kTarget, "Using the framework already in {} without downloading it again: {}", config.tarvik_path,
                e);
      return;
    }
    throw DownloadError(DownloadError::Kind::CloneFailed, e);
  }
  if (!refuses_existing_folder(e, config.tarvik_path)) throw DownloadError(DownloadError::Kind::CloneFailed, e);
  bool proceed = false;
  try {
    proceed = rt.console->confirm("wizard.tarvik_path_exists.prompt", false);
  } catch (const term::TermError& question) {
    throw DownloadError(DownloadError::Kind::CloneFailed, question.display());
  }
  if (!proceed) throw DownloadError(DownloadError::Kind::UserCancelled, "User cancelled the operation");
}

}  // namespace rux::cli::wizard
