/*
 * Turns the backend's records into JSON and sends them to the page through the application handle.
 * Each sender builds its payload with one of the builders here or on the spot, then passes it to
 * app.emit under an event name from the header. The enum conversions supply the words inside the
 * payloads. Log lines take one step more than the others: passwords are redacted and the current
 * time is added.
 */
#include "gui/events.hpp"

#include <ctime>

#include <fmt/format.h>

#include "lib/base/logging.hpp"

namespace rux::gui {

std::string_view to_text(MessageLevel level) {
  switch (level) {
    case MessageLevel::Info: return "info";
    case MessageLevel::Warning: return "warning";
    case MessageLevel::Error: return "error";
    case MessageLevel::Success: return "success";
    case MessageLevel::Debug: return "debug";
  }
  // Reached only by a value that is no enumerator, such as a cast integer; the switch has no
  // default, so compilers can warn about an enumerator without a case.
  return "info";
}

// Not the inverse of to_text: "debug" comes back as Info, so a debug line has to be sent with the
// enum.
MessageLevel message_level_from_text(std::string_view text) {
  if (text == "error") return MessageLevel::Error;
  if (text == "warning") return MessageLevel::Warning;
  if (text == "success") return MessageLevel::Success;
  return MessageLevel::Info;
}

std::string_view to_text(InstallationStage stage) {
  switch (stage) {
    case InstallationStage::Checking: return "checking";
    case InstallationStage::Prerequisites: return "prerequisites";
    case InstallationStage::Download: return "download";
    case InstallationStage::Extract: return "extract";
    case InstallationStage::Tools: return "tools";
    case InstallationStage::Python: return "python";
    case InstallationStage::Configure: return "configure";
    case InstallationStage::Complete: return "complete";
    case InstallationStage::Error: return "error";
  }
  return "error";
}

namespace {
// An absent text keeps its key in the payload, with null as the value.
Json optional_text(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }
}  // namespace

Json to_json(const InstallationProgress& progress) {
  Json payload = Json::object();
  payload["stage"] = to_text(progress.stage);
  payload["percentage"] = progress.percentage;
  payload["message"] = progress.message;
  payload["detail"] = optional_text(progress.detail);
  payload["version"] = optional_text(progress.version);
  return payload;
}

Json to_json(const InstallationPlan& plan) {
  Json payload = Json::object();
  payload["total_versions"] = static_cast<std::uint64_t>(plan.versions.size());
  payload["versions"] = plan.versions;
  // Tests for presence, not for the number, so index 0 is sent as 0.
  payload["current_version_index"] =
      plan.current_version_index ? Json(*plan.current_version_index) : Json(nullptr);
  return payload;
}

Json prerequisites_install_complete_payload(const std::optional<std::string>& error) {
  Json payload = Json::object();
  // An empty text still counts as a failure; only an absent one gives success.
  if (error) {
    payload["error"] = *error;
    payload["success"] = false;
  } else {
    payload["success"] = true;
  }
  return payload;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto since_epoch = duration_cast<nanoseconds>(when.time_since_epoch());
  // Rounds down even before 1970, which keeps nanos between 0 and 999,999,999: -0.25 s becomes
  // second -1 and 750,000,000 ns.
  auto seconds_part = floor<seconds>(since_epoch);
  auto nanos = (since_epoch - seconds_part).count();
  std::time_t whole = static_cast<std::time_t>(seconds_part.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900, utc.tm_mon + 1,
                                 utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  // Takes the shortest of the three widths that loses nothing: 500,000,000 ns gives ".500",
  // 1,500,000 gives ".001500" and 1 gives ".000000001".
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  text += "+00:00";
  return text;
}

Json log_message_payload(MessageLevel level, std::string_view message, std::chrono::system_clock::time_point when) {
  Json payload = Json::object();
  payload["level"] = to_text(level);
  payload["message"] = std::string(message);
  payload["timestamp"] = rfc3339_utc(when);
  return payload;
}

void emit_log_message(const AppHandle& app, MessageLevel level, std::string_view message) {
  app.emit(kLogMessageEvent,
           log_message_payload(level, log::redact_url_passwords(message), std::chrono::system_clock::now()));
}

// The text comes before the level here, the reverse of emit_log_message; both are string views, so
// swapped arguments would still compile.
void send_message(const AppHandle& app, std::string_view message, std::string_view level) {
  emit_log_message(app, message_level_from_text(level), message);
}

void emit_kept_notice(const AppHandle& app, std::string_view message) {
  Json payload = Json::object();
  payload["message"] = std::string(message);
  app.emit(kKeptNoticeEvent, payload);
}

void emit_installation_event(const AppHandle& app, const InstallationProgress& progress) {
  app.emit(kInstallationProgressEvent, to_json(progress));
}

void emit_installation_plan(const AppHandle& app, const InstallationPlan& plan) {
  app.emit(kInstallationPlanEvent, to_json(plan));
}

}  // namespace rux::gui
