#pragma once
// Usage statistics: one event per call, posted to the ingestion service
// named by the build-time connection string; and the one-line description
// of the host system that every event carries.
//
// Nothing is sent when the connection string names no instrumentation key
// (the default build): a debug line says so. The key is never logged.
// track_event never fails and waits at most 5 seconds for the service.
// Thread-safe: independent callers may send at the same time.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace rux::telemetry {

/// The service's global ingestion endpoint, used when the connection string
/// names none.
inline constexpr std::string_view kDefaultIngestionEndpoint = "https://dc.services.visualstudio.com";

struct ConnectionSettings {
  std::string instrumentation_key;
  std::string ingestion_endpoint{kDefaultIngestionEndpoint};
};

/// Reads "Name=value;..." pairs: "InstrumentationKey" and "IngestionEndpoint"
/// (trailing "/" removed); other names and parts without "=" are ignored, a
/// later pair replaces an earlier one.
ConnectionSettings parse_connection_string(std::string_view text);
/// The same for the build-time connection string.
ConnectionSettings parse_connection_string();

/// The address events are posted to: the endpoint followed by "/v2/track".
std::string track_url(const ConnectionSettings& settings);

/// The compact event envelope (name, time, iKey, tags, data; nested objects
/// with their keys in byte order).
std::string build_envelope(std::string_view event_type_name, const nlohmann::json& properties,
                           const std::string& instrumentation_key, std::chrono::system_clock::time_point now);

/// The properties every sender puts into an event: "additional_data" (the
/// data as compact JSON text, "null" when absent), "event_name",
/// "rux_version" and "system_info".
nlohmann::json event_properties(std::string_view event_name, const std::optional<nlohmann::json>& additional_data);

/// Posts one event ("CLI event" or "GUI event" as the type name). Never fails.
void track_event(std::string_view event_type_name, const nlohmann::json& properties);

/// "linux-{ID}" from the first line of the os-release file that begins with
/// "ID=" (quotes removed from both ends, lower case); "linux" when the file
/// cannot be read or has no such line.
std::string get_linux_os_name(const std::filesystem::path& os_release = "/etc/os-release");

/// "OS: {name} {version} | Architecture: {arch} | Kernel: {release}", with
/// "Unknown" for a version or kernel release that cannot be found.
std::string get_system_info(const std::filesystem::path& os_release = "/etc/os-release");

}  // namespace rux::telemetry
