/*
 * Reports milestones of the command line as telemetry events and writes durations and lists as
 * text for their data. A duration uses the largest unit whose whole part is not zero, and fraction
 * supplies its decimals.
 */
#include "cli/usage_events.hpp"

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/registry/telemetry.hpp"

namespace rux::cli::helpers {
namespace {

std::string fraction(long long value, int digits) {
  if (value == 0) return "";
  // Padding with zeros keeps each digit's place: 1'050'000 ns leaves 50'000 after 1 ms, which
  // becomes "050000", then "05", and so "1.05ms".
  std::string s = fmt::format("{:0{}}", value, digits);
  while (!s.empty() && s.back() == '0') s.pop_back();
  return "." + s;
}

}  // namespace

void track_cli_event(const std::string& milestone, const std::optional<nlohmann::json>& data) {
  try {
    // The properties are built inside the try block too, so a failure there is swallowed like one
    // in sending.
    telemetry::track_event("CLI event", telemetry::event_properties(milestone, data));
  } catch (...) {
    // Sending never changes what a command does.
  }
}

std::string debug_text(std::chrono::nanoseconds duration) {
  long long total = duration.count();
  if (total < 0) total = 0;
  const long long seconds = total / 1'000'000'000;
  const long long nanos = total % 1'000'000'000;
  if (seconds != 0) return std::to_string(seconds) + fraction(nanos, 9) + "s";
  if (nanos >= 1'000'000) return std::to_string(nanos / 1'000'000) + fraction(nanos % 1'000'000, 6) + "ms";
  if (nanos >= 1'000) return std::to_string(nanos / 1'000) + fraction(nanos % 1'000, 3) + "\u00b5s";
  return std::to_string(nanos) + "ns";
}

std::string debug_text(const std::optional<std::vector<std::string>>& list) { return rux::debug_form(list); }

std::chrono::nanoseconds elapsed_since(std::chrono::system_clock::time_point start) {
  auto now = std::chrono::system_clock::now();
  if (now < start) return std::chrono::nanoseconds(0);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(now - start);
}

}  // namespace rux::cli::helpers
