// The one-click setup: the checks of the machine, the newest release when no
// version is chosen, the feature "ide", then the batch installation with the
// fastest mirrors.

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "gui/app_state.hpp"
#include "gui/commands/installation.hpp"
#include "gui/commands/installation_steps.hpp"
#include "gui/commands/prequisites.hpp"
#include "gui/commands/settings.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/system/system_dependencies.hpp"

namespace rux::gui::commands::installation {

using detail::progress;
using detail::say;
using messages::lookup_message;
using Stage = InstallationStage;

// Turns an outcome into at most one failure, and the order of the tests matters. A check that
// threw comes first, because its result was never filled in and says nothing about the machine.
// The flag is true only for missing items, whose text is the bare list, such as "git, cmake", for
// the caller to put into its own message. Otherwise the text is a finished message.
std::optional<PrerequisitesFailure> prerequisites_failure(const PrerequisitesOutcome& outcome) {
  const auto verification = [](const std::string& error) {
    return lookup_message("gui.system_dependencies.verification_error", {{"error", error}});
  };
  if (outcome.check_error) return PrerequisitesFailure{false, verification(*outcome.check_error)};
  if (outcome.result.shell_failed) {
    return PrerequisitesFailure{false, lookup_message("gui.system_dependencies.shell_verification_failed")};
  }
  if (!outcome.result.can_verify) return PrerequisitesFailure{false, verification("unknown")};
  if (!outcome.result.missing.empty()) {
    return PrerequisitesFailure{true, fmt::format("{}", fmt::join(outcome.result.missing, ", "))};
  }
  return std::nullopt;
}

// Turns a thrown Error into a field, so that both installation flows can pass the outcome straight
// to prerequisites_failure. After a throw the result keeps its default values and must not be
// judged without looking at check_error.
PrerequisitesOutcome check_prerequisites_outcome() {
  PrerequisitesOutcome outcome;
  try {
    outcome.result = check_prerequisites_with_result();
  } catch (const Error& e) {
    outcome.check_error = e.what();
  }
  return outcome;
}

namespace {

/// Sends the error event of a failed step and throws `text`.
[[noreturn]] void fail(const AppHandle& app, std::string_view message_key, const std::string& detail,
                       const std::string& text) {
  progress(app, Stage::Error, 0, lookup_message(message_key), detail, std::nullopt);
  throw Error(text);
}

// The machine is checked before any setting is changed, so a run that stops at the prerequisites
// or at Python leaves the settings as they were. The version and the feature are then stored in
// the application's settings, since run_batch is given nothing but the handle.
void simple_setup_steps(const AppHandle& app) {
  std::fputs("Starting simple setup\n", stdout);
  std::fflush(stdout);
  Settings copy;
  try {
    // A snapshot from before the changes below. Later tests of copy.tarvik_versions therefore ask
    // what the user had chosen, not what this run has stored.
    copy = get_locked_settings(app);
  } catch (const Error& e) {
    emit_log_message(app, MessageLevel::Error, e.what());
    throw;
  }
  progress(app, Stage::Checking, 0, lookup_message("gui.simple_setup.starting"), std::nullopt, std::nullopt);

  if (auto failure = prerequisites_failure(check_prerequisites_outcome())) {
    if (failure->missing) {
      fail(app, "gui.simple_setup.prerequisites_missing",
           lookup_message("gui.simple_setup.please_install", {{"items", failure->text}}),
           lookup_message("gui.simple_setup.prerequisites_missing"));
    }
    fail(app, "gui.simple_setup.prerequisites_check_failed", failure->text, failure->text);
  }
  progress(app, Stage::Prerequisites, 10, lookup_message("gui.simple_setup.prerequisites_verified"), std::nullopt,
           std::nullopt);

  const auto checks = prequisites::python_sanity_check(app, std::nullopt);
  // One failed check is enough to stop, and an empty list of checks passes.
  if (std::any_of(checks.begin(), checks.end(), [](const prequisites::CheckResultItem& c) { return !c.passed; })) {
    fail(app, "gui.simple_setup.python_not_found", lookup_message("gui.simple_setup.install_python_manually"),
         lookup_message("gui.simple_setup.python_not_found"));
  }
  progress(app, Stage::Python, 20, lookup_message("gui.simple_setup.python_ready"), std::nullopt, std::nullopt);

  // Only an absent list leads to a choice here. A list that is present is kept as it is.
  if (!copy.tarvik_versions) {
    progress(app, Stage::Configure, 25, lookup_message("gui.simple_setup.fetching_versions"), std::nullopt,
             std::nullopt);
    const nlohmann::ordered_json entries = settings::get_tarvik_versions(app, false);
    // The order protects the later tests: entries is const, and reading a missing element or key
    // of a const JSON value is undefined, so the array, its size and the key are checked before
    // they are read.
    if (!entries.is_array() || entries.empty() || !entries[0].contains("name") || !entries[0]["name"].is_string()) {
      fail(app, "gui.simple_setup.fetch_failed", lookup_message("gui.simple_setup.retrieve_failed"),
           lookup_message("gui.simple_setup.fetch_failed"));
    }
    // The name itself (not its JSON text), so that no quoting is left in it.
    const std::string chosen = entries[0]["name"].get<std::string>();
    try {
      update_settings(app, [&](Settings& s) { s.tarvik_versions = std::vector<std::string>{chosen}; });
    } catch (const Error& e) {
      fail(app, "gui.simple_setup.config_failed", e.what(), e.what());
    }
    say(app, MessageLevel::Info, "gui.simple_setup.version_selected", {{"version", chosen}});
    progress(app, Stage::Configure, 30,
             lookup_message("gui.simple_setup.version_selected_event", {{"version", chosen}}), std::nullopt, chosen);
  }

  try {
    // The features are read from the settings at the time of the update and not from the snapshot,
    // and "ide" is added once. A list of "a" becomes "a", "ide", and a second run leaves it so.
    update_settings(app, [](Settings& s) {
      std::vector<std::string> features = s.tarvik_features.value_or(std::vector<std::string>{});
      if (std::find(features.begin(), features.end(), "ide") == features.end()) features.push_back("ide");
      s.tarvik_features = std::move(features);
    });
  } catch (const Error& e) {
    fail(app, "gui.simple_setup.config_ide_failed", e.what(), e.what());
  }
  say(app, MessageLevel::Info, "gui.simple_setup.ide_feature_added");
  progress(app, Stage::Configure, 35, lookup_message("gui.simple_setup.ide_feature_configured"), std::nullopt,
           std::nullopt);

  std::optional<std::string> first;
  // Comes from the snapshot, so the event names a version only when one was set before the run
  // started.
  if (copy.tarvik_versions && !copy.tarvik_versions->empty()) first = copy.tarvik_versions->front();
  progress(app, Stage::Download, 35, lookup_message("gui.simple_setup.starting_installation"), std::nullopt, first);
  // Calls the steps directly, because start_simple_setup already holds the installation flag and
  // the lock.
  detail::run_batch(app);
}

}  // namespace

void start_simple_setup(const AppHandle& app) {
  detail::run_exclusive(app, [&] {
    // Set inside run_exclusive, so a run refused because another one holds the lock never touches
    // this mark.
    set_is_simple_installation(app, true);
    std::exception_ptr failure;
    try {
      simple_setup_steps(app);
    } catch (...) {
      // Held back so that the mark is cleared on failure too, before the error goes on to
      // run_exclusive. If the clearing itself throws, that error goes out in place of the held
      // one.
      failure = std::current_exception();
    }
    set_is_simple_installation(app, false);
    if (failure) std::rethrow_exception(failure);
  });
}

}  // namespace rux::gui::commands::installation
