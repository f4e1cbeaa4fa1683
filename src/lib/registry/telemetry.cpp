/*
 * Turns an event into a JSON envelope and posts it in one blocking call. A caller first gets its
 * properties from event_properties, which adds the system description, and hands them to
 * track_event; that parses the connection string, wraps the properties with build_envelope and
 * sends the result. Nothing computed here is kept between calls: the connection string is parsed
 * and the os-release file is read afresh each time.
 */
#include "lib/registry/telemetry.hpp"

#include <sys/utsname.h>

#include <ctime>
#include <sstream>

#include <fmt/format.h>

#include "lib/network/endpoints.hpp"
#include "lib/network/http.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/text_utils.hpp"
#include "rux/build_config.hpp"

namespace rux::telemetry {
namespace {

constexpr std::string_view kTelemetryLog = "rux::telemetry";

std::string trim_quotes(std::string value) {
  while (!value.empty() && value.front() == '"') value.erase(value.begin());
  while (!value.empty() && value.back() == '"') value.pop_back();
  return value;
}

// The value of the first line "NAME=..." of the os-release file.
std::optional<std::string> os_release_value(const std::filesystem::path& path, std::string_view name) {
  std::istringstream in;
  try {
    in.str(read_file(path));
  } catch (const IoError&) {
    return std::nullopt;
  }
  // The "=" is part of the prefix and must match from the start of the line, so a search for "ID"
  // skips "VERSION_ID=" and "ID_LIKE=".
  std::string prefix = std::string(name) + "=";
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with(prefix)) return trim_quotes(line.substr(prefix.size()));
  }
  return std::nullopt;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point now) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  long millis = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ms gives
  // second 0 and -1, corrected here to second -1 and 999.
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  std::tm tm{};
  // gmtime_r fills the local tm; plain gmtime would share one static buffer between threads that
  // send at the same time.
  gmtime_r(&seconds, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", buffer, millis);
}

}  // namespace

ConnectionSettings parse_connection_string(std::string_view text) {
  ConnectionSettings s;
  std::size_t pos = 0;
  // The bound is inclusive, so empty text or a trailing ";" gives one last empty part, which has
  // no "=" and is skipped. Setting pos to end + 1 then passes size() and ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(pos, end - pos);
    // Only the first "=" separates name from value, so a value may itself contain "=": "A=b=c"
    // reads as "A" and "b=c".
    std::size_t eq = part.find('=');
    if (eq != std::string_view::npos) {
      std::string_view name = part.substr(0, eq);
      std::string value(part.substr(eq + 1));
      if (name == "InstrumentationKey") {
        s.instrumentation_key = value;
      } else if (name == "IngestionEndpoint") {
        while (!value.empty() && value.back() == '/') value.pop_back();
        s.ingestion_endpoint = value;
      }
    }
    pos = end + 1;
  }
  return s;
}

ConnectionSettings parse_connection_string() { return parse_connection_string(endpoints().telemetry_connection_string); }

std::string track_url(const ConnectionSettings& settings) { return settings.ingestion_endpoint + "/v2/track"; }

std::string build_envelope(std::string_view event_type_name, const nlohmann::json& properties,
                           const std::string& instrumentation_key, std::chrono::system_clock::time_point now) {
  nlohmann::json base_data = {{"name", std::string(event_type_name)}, {"properties", properties}};
  nlohmann::json data = {{"baseData", base_data}, {"baseType", "EventData"}};
  // ordered_json keeps the keys in the order they are assigned below, while a plain json object
  // would sort them.
  nlohmann::ordered_json envelope;
  envelope["name"] = "Microsoft.ApplicationInsights.Event";
  envelope["time"] = rfc3339_millis(now);
  envelope["iKey"] = instrumentation_key;
  envelope["tags"] = nlohmann::json{{"ai.cloud.role", "desktop-app"}};
  envelope["data"] = data;
  // With the replace handler, invalid UTF-8 in a string becomes U+FFFD; the default handler would
  // throw instead.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json event_properties(std::string_view event_name, const std::optional<nlohmann::json>& additional_data) {
  return {
      {"additional_data",
       additional_data ? additional_data->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "null"},
      {"event_name", std::string(event_name)},
      {"rux_version", build_config::version},
      {"system_info", get_system_info()},
  };
}

void track_event(std::string_view event_type_name, const nlohmann::json& properties) {
  ConnectionSettings settings = parse_connection_string();
  // Checked before any serialization or network work, so a build without a key does neither.
  if (settings.instrumentation_key.empty()) {
    log::debug(kTelemetryLog, "Usage statistics are not configured in this build; event not sent.");
    return;
  }
  std::string body;
  try {
    body = build_envelope(event_type_name, properties, settings.instrumentation_key, std::chrono::system_clock::now());
  } catch (const std::exception& e) {
    log::trace(kTelemetryLog, "Failed to serialize telemetry payload: {}", e.what());
    return;
  }
  http::Request request;
  request.method = http::Method::Post;
  request.url = track_url(settings);
  request.headers.push_back({"Content-Type", "application/x-json-stream"});
  request.body = std::move(body);
  request.options.total_timeout = std::chrono::seconds(5);
  request.stop_after_head = true;
  try {
    // The returned response is ignored, so an error status from the service is treated like a
    // success and nothing is retried.
    http::perform(request);
  } catch (const std::exception&) {
    // Undelivered events are dropped.
  }
}

std::string get_linux_os_name(const std::filesystem::path& os_release) {
  auto id = os_release_value(os_release, "ID");
  if (!id) return "linux";
  return "linux-" + ascii_lower(*id);
}

std::string get_system_info(const std::filesystem::path& os_release) {
  struct utsname u {};
  std::string arch;
  std::string kernel = "Unknown";
  if (uname(&u) == 0) {
    arch = u.machine;
    if (u.release[0] != '\0') kernel = u.release;
  }
  std::string version = os_release_value(os_release, "VERSION_ID").value_or("Unknown");
  // value_or covers only a missing file or line; VERSION_ID="" is found but is empty once its
  // quotes are trimmed, and is caught here.
  if (version.empty()) version = "Unknown";
  return fmt::format("OS: {} {} | Architecture: {} | Kernel: {}", get_linux_os_name(os_release), version, arch, kernel);
}

}  // namespace rux::telemetry
