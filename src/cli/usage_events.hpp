#pragma once
// Usage events of the command line: one "CLI started" per run and the
// started/finished/failed events around installations. Each event goes to
// the usage-statistics client as "CLI event" with the properties
// "event_name", "system_info", "rux_version" and "additional_data" (the
// caller's data as compact JSON text, or null); nothing is sent when no
// connection string was built in. Also the debug texts in which callers
// write values into that data.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli/cli_args.hpp"

namespace rux::cli::helpers {

/// Sends one milestone and returns when the sending has ended or given up.
/// Never throws.
void track_cli_event(const std::string& milestone, const std::optional<nlohmann::json>& data = std::nullopt);

/// Debug texts of the values the installation events carry (the debug text
/// of a subcommand is cli::debug_form).
/// 754.5s, 12s, 1.5ms, 3µs, 0ns.
std::string debug_text(std::chrono::nanoseconds duration);
std::string debug_text(const std::optional<std::vector<std::string>>& list);

/// The time since `start` on the system clock, zero when the clock went back.
std::chrono::nanoseconds elapsed_since(std::chrono::system_clock::time_point start);

}  // namespace rux::cli::helpers
