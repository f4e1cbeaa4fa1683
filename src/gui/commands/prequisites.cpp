/*
 * Runs the system package checks and installations behind the window's commands and turns
 * exceptions and failed checks into return values, messages and events. The three prerequisites
 * commands start with run_check, which reports a failed check itself and hands back an outcome
 * without a result, so its callers only choose their answer. The installation then runs in a
 * blocking task, and its success or failure is told by an event, not by the return value. The two
 * Python commands work on the calling thread and answer directly.
 */
#include "gui/commands/prequisites.hpp"

#include <exception>

#include "gui/app_state.hpp"
#include "gui/events.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/python_sanity_check.hpp"
#include "lib/system/system_dependencies.hpp"

namespace rux::gui::commands::prequisites {
namespace {

constexpr std::string_view kPrequisitesLog = "rux::gui::commands::prequisites";

/// Which level a message goes out with, to the window and the log.
enum class Severity { Warning, Error };

/// The message to the window and the same text to the log.
void report(const AppHandle& app, Severity severity, const std::string& text) {
  if (severity == Severity::Warning) {
    log::warn(kPrequisitesLog, "{}", text);
    send_message(app, text, "warning");
  } else {
    log::error(kPrequisitesLog, "{}", text);
    send_message(app, text, "error");
  }
}

/// The detailed check as the commands see it: a result, or none after the
/// message for a check that failed or a shell that does not run.
struct CheckOutcome {
  // Empty both when the check threw and when the shell did not run; shell_failed tells the two
  // apart.
  std::optional<PrerequisitesCheckResult> result;
  bool shell_failed = false;
};

// The severity is the caller's: the two query commands pass Warning, the installation passes Error
// because it cannot go on without a result.
CheckOutcome run_check(const AppHandle& app, Severity severity) {
  PrerequisitesCheckResult result;
  try {
    result = check_prerequisites_with_result();
  } catch (const std::exception& e) {
    report(app, severity, messages::lookup_message("gui.system_dependencies.verification_error", {{"error", e.what()}}));
    return {};
  }
  if (result.shell_failed) {
    report(app, severity, messages::lookup_message("gui.system_dependencies.shell_verification_failed"));
    return {std::nullopt, true};
  }
  return {std::move(result), false};
}

/// The blocking task of install_prerequisites.
void install_task(const AppHandle& app, const std::vector<std::string>& names) {
  try {
    // The rux:: is needed: unqualified lookup would stop at this namespace's command of the same
    // name, which takes an AppHandle.
    rux::install_prerequisites(names);
  } catch (const std::exception& e) {
    report(app, Severity::Error,
           messages::lookup_message("gui.system_dependencies.error_installing_prerequisites", {{"error", e.what()}}));
    app.emit(kPrerequisitesInstallCompleteEvent, prerequisites_install_complete_payload(std::string(e.what())));
    return;
  }
  app.emit(kPrerequisitesInstallCompleteEvent, prerequisites_install_complete_payload(std::nullopt));
}

}  // namespace

Json to_json(const CheckResultItem& item) {
  // Both branches of the hint are wrapped in Json because the conditional operator needs one
  // common type for text and null.
  return Json{{"display_name", item.display_name},
              {"passed", item.passed},
              {"hint", item.hint ? Json(*item.hint) : Json(nullptr)}};
}

Json to_json(const std::vector<CheckResultItem>& items) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  Json list = Json::array();
  for (const auto& item : items) list.push_back(to_json(item));
  return list;
}

std::vector<std::string> check_prequisites(const AppHandle& app) {
  CheckOutcome outcome = run_check(app, Severity::Warning);
  // An empty answer therefore also stands for a failed check; check_prerequisites_detailed
  // separates the cases with can_verify.
  if (!outcome.result) return {};
  return outcome.result->missing;
}

Json check_prerequisites_detailed(const AppHandle& app) {
  CheckOutcome outcome = run_check(app, Severity::Warning);
  if (!outcome.result) {
    return Json{{"all_ok", false},
                {"can_verify", false},
                {"missing", Json::array()},
                {"shell_failed", outcome.shell_failed}};
  }
  // With one missing package this gives all_ok false, can_verify true and that one name in
  // missing.
  const auto& result = *outcome.result;
  return Json{{"all_ok", result.missing.empty()},
              {"can_verify", true},
              {"missing", result.missing},
              {"shell_failed", false}};
}

bool install_prerequisites(const AppHandle& app) {
  CheckOutcome outcome = run_check(app, Severity::Error);
  if (!outcome.result) return false;
  try {
    // The task gets its own copy of the handle and takes over the list, so it does not depend on
    // this call's locals, which may be gone while it runs.
    app.spawn_blocking([app, names = std::move(outcome.result->missing)] { install_task(app, names); });
  } catch (const std::exception& e) {
    // No task could be started: the window still gets its answer.
    app.emit(kPrerequisitesInstallCompleteEvent, prerequisites_install_complete_payload(std::string(e.what())));
  }
  return true;
}

std::vector<CheckResultItem> python_sanity_check(const AppHandle& app, const std::optional<std::string>& python) {
  std::vector<CheckResultItem> items;
  for (const auto& result : rux::python_sanity_check(python, false)) {
    std::string name = messages::lookup_message(display_key(result.check));
    if (result.passed) {
      items.push_back({std::move(name), true, std::nullopt});
      continue;
    }
    std::string hint = messages::lookup_message(hint_key_for_result(result, "linux"));
    // The log gets the check's own message and the window the translated hint, so report, which
    // sends one text to both, does not fit here. The moves into the item come last because both
    // lines still read name and hint.
    log::warn(kPrequisitesLog, "[FAIL] {}: {}", name, result.message);
    send_message(app, name + " \u2014 " + hint, "warning");
    items.push_back({std::move(name), false, std::move(hint)});
  }
  return items;
}

bool python_install(const AppHandle& app) {
  Settings settings;
  try {
    settings = get_settings_non_blocking(app);
  } catch (const std::exception& e) {
    report(app, Severity::Error,
           messages::lookup_message("gui.system_dependencies.error_getting_settings", {{"error", e.what()}}));
    return false;
  }
  const std::string package = settings.python_version_override.value_or("python313");
  try {
    rux::install_prerequisites({package});
  } catch (const std::exception& e) {
    report(app, Severity::Error,
           messages::lookup_message("gui.system_dependencies.error_installing_python", {{"error", e.what()}}));
    return false;
  }
  return true;
}

}  // namespace rux::gui::commands::prequisites
