/*
 * Decides which download address an installation uses. get_mirror_to_use turns a mirror kind into
 * a setting, a cached list, a field name and candidates; choose_mirror then goes from the setting
 * to the cache to a fresh measurement, stopping at the first that applies. The measuring function
 * is called only in the last case.
 */
#include "gui/utils/mirrors.hpp"

#include "lib/base/logging.hpp"
#include "lib/network/mirror_latency.hpp"

namespace rux::gui::utils {
namespace {

constexpr std::string_view kMirrorsLog = "rux::gui::utils";

// Used for log records only; the functions return the address itself, with any password in it.
std::string shown(std::string_view address) { return log::redact_url_passwords(address); }

}  // namespace

LatencyMeasurer default_measurer() {
  return [](const std::vector<std::string>& candidates) { return mirror_latency::calculate_mirrors_latency(candidates); };
}

std::string choose_mirror(const std::optional<std::string>& fallback_setting, const LatencyCache& cached,
                          std::string_view field_name, const Settings& settings,
                          const std::vector<std::string>& candidates, bool simple_installation,
                          const LatencyMeasurer& measure) {
  const std::string fallback = fallback_setting.value_or("");
  // Both conditions are needed to go on: a one-click setup with an edited mirror field still gets
  // the edited address.
  if (!simple_installation || !settings.is_default(field_name)) {
    log::info(kMirrorsLog, "Not simple installation or user-overridden setting, using mirror: {} for {}",
              shown(fallback), field_name);
    return fallback;
  }
  // An empty list and no list differ: an empty one leads to the setting without measuring, and
  // only an absent one leads to a measurement.
  if (cached) {
    if (!cached->empty()) {
      log::info(kMirrorsLog, "Using cached mirror: {} for {}", shown(cached->front().url), field_name);
      return cached->front().url;
    }
    log::info(kMirrorsLog, "No cached mirror found for {}, using fallback: {}", field_name, shown(fallback));
    return fallback;
  }
  // This runs in the calling thread, which waits until the measurer returns.
  auto measured = measure(candidates);
  if (!measured.empty()) {
    log::info(kMirrorsLog, "Using calculated mirror: {} for {}", shown(measured.front().url), field_name);
    return measured.front().url;
  }
  log::info(kMirrorsLog, "No calculated mirror found for {}, using fallback: {}", field_name, shown(fallback));
  return fallback;
}

std::string get_mirror_to_use(const AppHandle& app, const Settings& settings, MirrorKind kind, bool simple_installation,
                              const LatencyMeasurer& measure) {
  // Each field name must belong to the setting passed beside it, because is_default looks the
  // field up by that text.
  switch (kind) {
    case MirrorKind::Tarvik:
      return choose_mirror(settings.tarvik_mirror, get_tarvik_mirror_latency_entries(app), "tarvik_mirror", settings,
                           mirror_latency::tarvik_mirror_candidates(), simple_installation, measure);
    case MirrorKind::Tools:
      return choose_mirror(settings.mirror, get_tools_mirror_latency_entries(app), "mirror", settings,
                           mirror_latency::tools_mirror_candidates(), simple_installation, measure);
    case MirrorKind::Pypi:
      return choose_mirror(settings.pypi_mirror, get_pypi_mirror_latency_entries(app), "pypi_mirror", settings,
                           mirror_latency::pypi_mirror_candidates(), simple_installation, measure);
  }
  // Reached only with a value that is none of the enumerators.
  return settings.mirror.value_or("");
}

}  // namespace rux::gui::utils
