#pragma once
// The window's prerequisites and Python commands: check the system packages
// a framework installation needs, install the missing ones (in a blocking
// task that ends with the event "prerequisites-install-complete"), check the
// Python interpreter and install Python through the package manager.
//
// None of them fails: every problem reaches the window as a "log-message"
// line and as the answer (false, an empty list), and, except for the Python
// checks, as a log record with the same text (target
// "rux::gui::commands::prequisites"). A failed installation, also one whose
// package manager ran and reported a failure, is never answered as success.

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gui/app_handle.hpp"

namespace rux::gui::commands::prequisites {

/// One Python check as the window shows it.
struct CheckResultItem {
  std::string display_name;         ///< translated name of the check
  bool passed = false;
  std::optional<std::string> hint;  ///< translated advice; none when passed

  bool operator==(const CheckResultItem&) const = default;
};

/// {"display_name", "passed", "hint"} (hint null when absent).
Json to_json(const CheckResultItem& item);
Json to_json(const std::vector<CheckResultItem>& items);

/// The names of the missing prerequisites; [] (after a warning to the
/// window) when they cannot be checked.
std::vector<std::string> check_prequisites(const AppHandle& app);

/// {"all_ok", "can_verify", "missing", "shell_failed"}.
Json check_prerequisites_detailed(const AppHandle& app);

/// Checks, then installs the missing prerequisites in a blocking task that
/// reports its end with "prerequisites-install-complete" ({"success":true} or
/// {"error":text,"success":false}). True when the task was started (also with
/// nothing missing); false, after an error message, when the check failed.
bool install_prerequisites(const AppHandle& app);

/// The Python checks of the interpreter (the library's choice when none is
/// given), the network probe included; each failed one also as a warning to
/// the window ("{name} — {hint}").
std::vector<CheckResultItem> python_sanity_check(const AppHandle& app, const std::optional<std::string>& python);

/// Installs the package `python_version_override` of the shared settings
/// ("python313" when unset) on the calling thread. True when it was installed.
bool python_install(const AppHandle& app);

}  // namespace rux::gui::commands::prequisites
