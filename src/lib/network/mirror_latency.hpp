#pragma once
// Measures how quickly mirror candidates answer and orders them fastest
// first. Each probe uses its own connection; candidates are probed strictly
// one after another on the calling thread. No state, no locks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace rux::mirror_latency {

struct MirrorEntry {
  std::string url;                       ///< the candidate exactly as given
  std::optional<std::uint32_t> latency;  ///< milliseconds; absent when not measured
  bool operator==(const MirrorEntry&) const = default;
};

/// The built-in candidates of each mirror kind (first entry: the setting's
/// default), from the build-time addresses.
std::vector<std::string> tarvik_mirror_candidates();
std::vector<std::string> tools_mirror_candidates();
std::vector<std::string> pypi_mirror_candidates();

/// Scheme, "://", host (lower case; IPv6 in brackets; an internationalised
/// name in its ASCII form, "xn--...") and a non-default port; absent when
/// the address does not parse or has no valid host.
std::optional<std::string> get_base_url(std::string_view address);

/// One HEAD request to the base address (at most 5 redirects, `timeout` for
/// everything); the latency to the final response head when its status is
/// 2xx. Throws rux::Error "Invalid base URL: {}" or "Mirror ping failed
/// with HEAD for {}" (the candidate as given).
std::uint32_t measure_url_score_head(const std::string& address, std::chrono::milliseconds timeout);

/// The same with GET (the body is never read); absent on any failure, with
/// the warning "Mirror ping failed for {}: {}" for a transport failure or a
/// status outside 2xx.
std::optional<std::uint32_t> measure_url_score_get(const std::string& address, std::chrono::milliseconds timeout);

/// HEAD-probes the candidates in order (3 s each); after the first failure,
/// GET-probes all of them instead. Returns one entry per candidate: measured
/// ones by ascending latency (ties in candidate order), then the others in
/// candidate order. Never fails.
std::vector<MirrorEntry> calculate_mirrors_latency(const std::vector<std::string>& candidates);

/// The stable order of the result (measured first, ascending).
void sort_entries(std::vector<MirrorEntry>& entries);

/// {"url": ..., "latency": number or null}, and the array of a list.
nlohmann::ordered_json to_json(const MirrorEntry& entry);
nlohmann::ordered_json to_json(const std::vector<MirrorEntry>& entries);

}  // namespace rux::mirror_latency
