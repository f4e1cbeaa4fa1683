#pragma once
// Which mirror an installation of the window downloads from, per mirror
// kind. A one-click setup on settings whose mirror field still holds its
// built-in default takes the fastest candidate, from the latencies the
// window measured when it has them; every other installation uses the
// setting unchanged. Never fails; changes neither the settings nor a cache.
// Log target "rux::gui::utils"; addresses are logged with passwords hidden.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gui/app_handle.hpp"
#include "gui/app_state.hpp"
#include "lib/settings/settings.hpp"

namespace rux::gui::utils {

enum class MirrorKind { Tarvik, Tools, Pypi };

/// Measures the candidates and orders them fastest first (answering ones by
/// latency, then the others in candidate order).
using LatencyMeasurer = std::function<std::vector<MirrorEntry>(const std::vector<std::string>&)>;

/// The measurer of the core library (HEAD, then GET probes).
LatencyMeasurer default_measurer();

/// The address to use: the setting's text (empty when unset) unless
/// `simple_installation` is set and the field `field_name` is at its
/// built-in default; then the first entry of a non-empty cached list, the
/// setting for an empty one, or, with no cached list, the first entry of a
/// fresh measurement of `candidates` (the setting when it gives nothing).
std::string choose_mirror(const std::optional<std::string>& fallback, const LatencyCache& cached,
                          std::string_view field_name, const Settings& settings,
                          const std::vector<std::string>& candidates, bool simple_installation,
                          const LatencyMeasurer& measure = default_measurer());

/// choose_mirror with the kind's setting, latency cache of AppState (a
/// poisoned lock reads as none), field name and built-in candidates.
std::string get_mirror_to_use(const AppHandle& app, const Settings& settings, MirrorKind kind,
                              bool simple_installation, const LatencyMeasurer& measure = default_measurer());

}  // namespace rux::gui::utils
