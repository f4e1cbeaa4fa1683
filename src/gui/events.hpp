#pragma once
// The events the backend sends to the window's page, their payloads (the
// contract with the front end: compact JSON, keys in a fixed order) and the
// senders of the log lines and installation progress. A failed send is
// ignored; senders keep no state and take no lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_handle.hpp"

namespace rux::gui {

inline constexpr std::string_view kLogMessageEvent = "log-message";
inline constexpr std::string_view kInstallationProgressEvent = "installation-progress";
inline constexpr std::string_view kInstallationPlanEvent = "installation-plan";
inline constexpr std::string_view kPrerequisitesInstallCompleteEvent = "prerequisites-install-complete";
/// What a removal, a purge or a repair kept or moved aside of the user's
/// (a folder kept in place, an environment moved aside): the page shows it
/// beside its own success text.
inline constexpr std::string_view kKeptNoticeEvent = "kept-notice";

enum class MessageLevel { Info, Warning, Error, Success, Debug };

/// "info", "warning", "error", "success" or "debug".
std::string_view to_text(MessageLevel level);
/// Exactly "error", "warning" or "success" (case-sensitive) give that level;
/// every other text gives info.
MessageLevel message_level_from_text(std::string_view text);

enum class InstallationStage { Checking, Prerequisites, Download, Extract, Tools, Python, Configure, Complete, Error };

/// "checking", "prerequisites", "download", "extract", "tools", "python",
/// "configure", "complete" or "error".
std::string_view to_text(InstallationStage stage);

/// The "installation-progress" payload.
struct InstallationProgress {
  InstallationStage stage = InstallationStage::Checking;
  std::uint32_t percentage = 0;  ///< as the sender gives it, not capped at 100
  std::string message;
  std::optional<std::string> detail;
  std::optional<std::string> version;
};

/// {"stage","percentage","message","detail","version"}; absent values as null.
Json to_json(const InstallationProgress& progress);

/// The "installation-plan" payload.
struct InstallationPlan {
  std::vector<std::string> versions;
  std::optional<std::uint64_t> current_version_index;  ///< none before the first version
};

/// {"total_versions","versions","current_version_index"}.
Json to_json(const InstallationPlan& plan);

/// The "prerequisites-install-complete" payload: {"success":true}, or
/// {"error":text,"success":false} when `error` is given.
Json prerequisites_install_complete_payload(const std::optional<std::string>& error);

/// {"level","message","timestamp"}; the timestamp in RFC 3339 UTC form.
Json log_message_payload(MessageLevel level, std::string_view message,
                         std::chrono::system_clock::time_point when);

/// "2024-05-01T12:00:07.5+00:00"-style UTC time: date, "T", time, the
/// fraction with 3, 6 or 9 digits (as many as the non-zero sub-second digits
/// need; none at a whole second) and the offset "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point when);

/// Sends "log-message" with the line, timestamped now. Passwords in URL
/// user-info are replaced by "***" before the line leaves the process.
void emit_log_message(const AppHandle& app, MessageLevel level, std::string_view message);
/// emit_log_message with the level given as text (message_level_from_text).
void send_message(const AppHandle& app, std::string_view message, std::string_view level);
/// Sends "kept-notice" with {"message": the line}, the line the command line
/// prints for it, in the current locale.
void emit_kept_notice(const AppHandle& app, std::string_view message);
/// Sends "installation-progress" with the record.
void emit_installation_event(const AppHandle& app, const InstallationProgress& progress);
/// Sends "installation-plan" with the record.
void emit_installation_plan(const AppHandle& app, const InstallationPlan& plan);

}  // namespace rux::gui
