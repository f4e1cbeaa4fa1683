#pragma once
// What the installation workflows share (src/gui/commands/installation*.cpp):
// the senders of their events and the hold of the installation flag.

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_handle.hpp"
#include "gui/app_state.hpp"
#include "gui/events.hpp"
#include "lib/base/messages.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/first_installation.hpp"
#include "lib/tools/installation_lock.hpp"

namespace rux::gui::commands::installation::detail {

using OptText = std::optional<std::string>;

/// Sends one "installation-progress" event.
inline void progress(const AppHandle& app, InstallationStage stage, std::uint32_t percentage, std::string message,
                     OptText detail, OptText version) {
  emit_installation_event(
      app, InstallationProgress{stage, percentage, std::move(message), std::move(detail), std::move(version)});
}

/// Sends the text of a catalogue key as a "log-message".
inline void say(const AppHandle& app, MessageLevel level, std::string_view key,
                const std::vector<messages::MessageArg>& args = {}) {
  emit_log_message(app, level, messages::lookup_message(key, args));
}

/// Runs an installation while it holds the installation flag (see
/// InstallationRun) and the user's installation lock (installation_lock.hpp:
/// one installation at a time, also against the command line's). The flag
/// is cleared on every way out; a failure to clear it ("Lock error")
/// replaces the body's result. A lock another run holds ends it before the
/// body, with the error event and line naming that run.
inline void run_exclusive(const AppHandle& app, const std::function<void()>& body) {
  InstallationRun run(app);
  std::exception_ptr failure;
  try {
    std::optional<installation_lock::Hold> one_at_a_time;
    try {
      one_at_a_time.emplace();
    } catch (const Error& e) {
      emit_installation_event(app,
                              InstallationProgress{InstallationStage::Error, 0, e.what(), std::nullopt, std::nullopt});
      emit_log_message(app, MessageLevel::Error, e.what());
      throw;
    }
    body();
  } catch (...) {
    failure = std::current_exception();
  }
  run.finish();
  if (failure) std::rethrow_exception(failure);
}

/// The batch installation's steps, for a caller that holds the flag itself.
void run_batch(const AppHandle& app);

/// Ends a run before anything is changed while the key of rux's marks is not
/// usable (files::check_key_usable): the error event with the key's text,
/// and the error line too when `with_line` (as the run's other failures are
/// told); the text is thrown. Every installation and repair calls it first.
void check_key(const AppHandle& app, bool with_line = true);

/// The first `count` of `made` (a run's first installations, in the order
/// of its versions): those of the versions completed before a later one
/// failed, which installation_checks::record_completed keeps.
std::vector<installation_checks::FirstInstallation*> first_installations(
    std::vector<installation_checks::FirstInstallation>& made, std::size_t count);

}  // namespace rux::gui::commands::installation::detail
