/*
 * Supplies the service addresses as a fresh copy on each call, built from the build_config
 * constants. In a test build an optional replacement behind one mutex wins over them: it is filled
 * from the environment at first use and can be overwritten later, which does not reach copies
 * already handed out.
 */
#include "lib/network/endpoints.hpp"

#include <mutex>
#include <optional>

#include "rux/build_config.hpp"

#ifdef RUX_TESTING
#include <cstdlib>

#include <nlohmann/json.hpp>
#endif

namespace rux {
namespace {

// The initialiser is positional, so its order must follow the members of Endpoints; as they are
// all strings, a swapped pair would still compile.
Endpoints from_build() {
  return Endpoints{
      build_config::code_host_url,        build_config::raw_content_url,
      build_config::mirror_code_host,     build_config::mirror_code_host_account,
      build_config::download_server_url,  build_config::download_server_cn_url,
      build_config::pypi_url,             build_config::telemetry_connection_string,
      build_config::pypi_mirror_2_url,    build_config::pypi_mirror_3_url,
      build_config::pypi_mirror_4_url,
  };
}

#ifdef RUX_TESTING
std::mutex& override_mutex() {
  static std::mutex m;
  return m;
}
// The reference is used only under override_mutex. The initialiser runs once, so later changes of
// the variable have no effect.
std::optional<Endpoints>& override_value() {
  static std::optional<Endpoints> value = []() -> std::optional<Endpoints> {
    const char* text = std::getenv("RUX_TEST_ENDPOINTS");
    if (text == nullptr || text[0] == '\0') return std::nullopt;
    // With exceptions turned off, malformed text yields a value that fails is_object, and the
    // build's addresses stay in force.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    Endpoints e = from_build();
    auto take = [&](const char* key, std::string& field) {
      // A key that is absent or not a string keeps its build-time value.
      if (auto it = json.find(key); it != json.end() && it->is_string()) field = it->get<std::string>();
    };
    take("code_host_url", e.code_host_url);
    take("raw_content_url", e.raw_content_url);
    take("mirror_code_host", e.mirror_code_host);
    take("mirror_code_host_account", e.mirror_code_host_account);
    take("download_server_url", e.download_server_url);
    take("download_server_cn_url", e.download_server_cn_url);
    take("pypi_url", e.pypi_url);
    take("pypi_mirror_2_url", e.pypi_mirror_2_url);
    take("pypi_mirror_3_url", e.pypi_mirror_3_url);
    take("pypi_mirror_4_url", e.pypi_mirror_4_url);
    take("telemetry_connection_string", e.telemetry_connection_string);
    return e;
  }();
  return value;
}
#endif

}  // namespace

Endpoints endpoints() {
#ifdef RUX_TESTING
  std::lock_guard lock(override_mutex());
  if (override_value()) return *override_value();
#endif
  return from_build();
}

#ifdef RUX_TESTING
void set_endpoints_for_testing(const Endpoints& e) {
  std::lock_guard lock(override_mutex());
  override_value() = e;
}
Endpoints built_in_endpoints() { return from_build(); }
#endif

}  // namespace rux
