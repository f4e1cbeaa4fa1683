/*
 * Reduces each candidate address to scheme, host and port, times one request to that base and
 * sorts the results by latency. A HEAD pass comes first; its first failure discards what it
 * measured, and a GET pass over the whole list replaces it, so one result never mixes the two
 * methods. The shared probe turns a rux::Error into a plain result value, which the HEAD
 * measurement turns back into an exception and the GET measurement into an absent latency.
 */
#include "lib/network/mirror_latency.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <curl/curl.h>
#include <fmt/format.h>
#include <idn2.h>

#include "lib/network/endpoints.hpp"
#include "lib/base/error.hpp"
#include "lib/network/http.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::mirror_latency {
namespace {

constexpr std::string_view kMirrorLatencyLog = "rux::mirror_latency";
constexpr std::chrono::milliseconds kTimeout{3000};

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// Absent covers both a part the address lacks and a failed read. curl allocates the string, so it
// is copied and then released with curl_free.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, flags) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string out = value;
  curl_free(value);
  return out;
}

std::string redact(std::string_view text) { return log::redact_url_passwords(text); }

bool is_ascii(std::string_view text) {
  // Where char is signed, bytes of 0x80 and above are negative and would pass the comparison
  // without the cast.
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// An internationalised host in its ASCII form ("bücher.example" →
/// "xn--bcher-kva.example"; mapped as web addresses are: case folded,
/// non-transitional); absent when it is no valid name.
std::optional<std::string> ascii_host(const std::string& host) {
  // IP addresses and names already in "xn--" form are ASCII too, so they skip libidn2 and are only
  // lower-cased.
  if (is_ascii(host)) return ascii_lower(host);
  char* out = nullptr;
  if (idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK || out == nullptr)
    return std::nullopt;
  std::string ascii = out;
  idn2_free(out);
  return ascii_lower(ascii);
}

enum class Probe { Head, Get };

// The latency, or the failure's description (empty when there is nothing to log).
struct ProbeResult {
  // Present only for a 2xx status. A latency of 0 is a real measurement, so test for presence, not
  // for the value.
  std::optional<std::uint32_t> latency;
  std::string failure;
};

ProbeResult probe(const std::string& base, Probe method, std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = base;
  request.method = method == Probe::Head ? http::Method::Head : http::Method::Get;
  // Without this a GET would also download the page, and the body's time would count against the
  // time-out.
  request.stop_after_head = true;
  request.options.total_timeout = timeout;
  request.options.follow_redirects = true;
  request.options.max_redirects = 5;
  try {
    http::Response response = http::perform(request);
    // perform does not throw for an error status, so it is sorted out here: a 404 becomes the
    // failure text "404".
    if (response.status < 200 || response.status > 299) return {std::nullopt, std::to_string(response.status)};
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(response.time_to_head).count();
    // The cast above drops fractions: 12,900 µs gives 12 ms, and 900 µs gives 0. Limiting the
    // value to the range of uint32_t at both ends keeps the narrowing below from wrapping.
    auto capped = std::min<long long>(ms, std::numeric_limits<std::uint32_t>::max());
    return {static_cast<std::uint32_t>(std::max<long long>(capped, 0)), {}};
  } catch (const Error& e) {
    return {std::nullopt, e.what()};
  }
}

}  // namespace

// The order of each candidate list matters after measuring too: the sort is stable, so the earlier
// of two equally fast mirrors stays ahead.
std::vector<std::string> tarvik_mirror_candidates() {
  Endpoints e = endpoints();
  return {e.code_host_url, "https://" + e.mirror_code_host + "/" + e.mirror_code_host_account};
}

std::vector<std::string> tools_mirror_candidates() {
  Endpoints e = endpoints();
  // The path stays in the returned entry's address but plays no part in the timing, since
  // get_base_url cuts it off before the probe.
  return {e.code_host_url, e.download_server_url + "/github_assets", e.download_server_cn_url + "/github_assets"};
}

std::vector<std::string> pypi_mirror_candidates() {
  Endpoints e = endpoints();
  return {e.pypi_url, e.pypi_mirror_2_url, e.pypi_mirror_3_url, e.pypi_mirror_4_url};
}

std::optional<std::string> get_base_url(std::string_view address) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return std::nullopt;
  std::string text(address);
  // The flag accepts schemes curl cannot transfer, so such an address still yields a base. One
  // without a scheme is refused, because no flag asks curl to assume one.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
  auto scheme = part(u.get(), CURLUPART_SCHEME, 0);
  auto raw_host = part(u.get(), CURLUPART_HOST, 0);
  if (!scheme || !raw_host || raw_host->empty()) return std::nullopt;
  auto host = ascii_host(*raw_host);
  if (!host || host->empty()) return std::nullopt;
  std::string base = *scheme + "://" + *host;
  if (auto port = part(u.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) base += ":" + *port;
  return base;
}

std::uint32_t measure_url_score_head(const std::string& address, std::chrono::milliseconds timeout) {
  auto base = get_base_url(address);
  if (!base) throw Error(fmt::format("Invalid base URL: {}", address));
  ProbeResult r = probe(*base, Probe::Head, timeout);
  if (!r.latency) throw Error(fmt::format("Mirror ping failed with HEAD for {}", address));
  return *r.latency;
}

std::optional<std::uint32_t> measure_url_score_get(const std::string& address, std::chrono::milliseconds timeout) {
  auto base = get_base_url(address);
  if (!base) return std::nullopt;
  ProbeResult r = probe(*base, Probe::Get, timeout);
  if (!r.latency) log::warn(kMirrorLatencyLog, "Mirror ping failed for {}: {}", redact(*base), redact(r.failure));
  return r.latency;
}

void sort_entries(std::vector<MirrorEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const MirrorEntry& a, const MirrorEntry& b) {
    // Two unmeasured entries compare as equal, so they keep their order at the end: A none, B 80,
    // C 20, D none becomes C, B, A, D.
    if (a.latency && b.latency) return *a.latency < *b.latency;
    return a.latency.has_value() && !b.latency.has_value();
  });
}

// The probes run in sequence, so the waits add up: four candidates that all time out cost one HEAD
// and four GETs of 3 s, about 15 s.
std::vector<MirrorEntry> calculate_mirrors_latency(const std::vector<std::string>& candidates) {
  log::info(kMirrorLatencyLog, "Starting mirror latency checks ({} candidates)...", candidates.size());
  std::vector<MirrorEntry> entries;
  bool head_failed = false;
  for (const auto& c : candidates) {
    try {
      std::uint32_t ms = measure_url_score_head(c, kTimeout);
      log::info(kMirrorLatencyLog, "Mirror score: {} -> {}", redact(c), ms);
      entries.push_back({c, ms});
    } catch (const Error& e) {
      // The exception quotes the candidate as given, so a password in the address has to be hidden
      // here.
      log::warn(kMirrorLatencyLog, "{}", redact(e.what()));
      head_failed = true;
      break;
    }
  }
  if (head_failed) {
    // Entries measured before the failure would otherwise appear twice, once for each method.
    entries.clear();
    for (const auto& c : candidates) {
      auto ms = measure_url_score_get(c, kTimeout);
      if (ms) {
        log::info(kMirrorLatencyLog, "Mirror get score: {} -> {}", redact(c), *ms);
      } else {
        // The "3s" is written out by hand and has to follow a change of kTimeout.
        log::info(kMirrorLatencyLog, "Unable to measure get latency for {}: {}", redact(c), "3s");
      }
      entries.push_back({c, ms});
    }
  }
  sort_entries(entries);
  return entries;
}

nlohmann::ordered_json to_json(const MirrorEntry& entry) {
  nlohmann::ordered_json j;
  j["url"] = entry.url;
  if (entry.latency) {
    j["latency"] = *entry.latency;
  } else {
    j["latency"] = nullptr;
  }
  return j;
}

nlohmann::ordered_json to_json(const std::vector<MirrorEntry>& entries) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& e : entries) j.push_back(to_json(e));
  return j;
}

}  // namespace rux::mirror_latency
