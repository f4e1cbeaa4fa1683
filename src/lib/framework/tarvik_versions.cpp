/*
 * Turns the releases JSON, fetched or built in, into records and derives from them the version
 * names on offer. parse_releases is the gate both sources pass, so a name that reaches a caller
 * has been checked as a folder name. get_tarvik_versions chooses between the sources, and the name
 * functions at the end wrap it so that an Error becomes a log line and an empty list. Nothing is
 * kept between calls, so each name query fetches the list again.
 */
#include "lib/framework/tarvik_versions.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/embedded.hpp"
#include "lib/network/endpoints.hpp"
#include "lib/network/http.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/text_utils.hpp"
#include "lib/framework/version_paths.hpp"

namespace rux::tarvik_versions {
namespace {

constexpr std::string_view kTarvikVersionsLog = "rux::tarvik_versions";

}  // namespace

void read_json(json::Reader& r, Version& v) {
  json::RecordReader("struct Version")
      .accept_array_form()
      .required("name", v.name)
      .defaulted("pre_release", v.pre_release)
      .defaulted("old", v.old)
      .defaulted("end_of_life", v.end_of_life)
      .defaulted("has_targets", v.has_targets)
      .defaulted("supported_targets", v.supported_targets)
      .read(r);
}

void read_json(json::Reader& r, TARVIKTarget& t) {
  json::RecordReader("struct TARVIKTarget").accept_array_form().required("text", t.text).required("value", t.value).read(r);
}

void read_json(json::Reader& r, Release& rel) {
  json::RecordReader("struct Release")
      .accept_array_form()
      .required("start_date", rel.start_date)
      .required("end_date", rel.end_date)
      .read(r);
}

void read_json(json::Reader& r, Releases& releases) {
  json::RecordReader("struct Releases")
      .accept_array_form()
      .required("VERSIONS", releases.VERSIONS)
      .required("TARVIK_TARGETS", releases.TARVIK_TARGETS)
      .required("RELEASES", releases.RELEASES)
      .read(r);
}

Releases parse_releases(std::string_view text) {
  // A malformed entry makes the parse throw and costs the whole document, while a bad name below
  // costs just its own version.
  Releases releases = json::parse<Releases>(text);
  // A version's name becomes a folder and part of file names.
  std::erase_if(releases.VERSIONS, [](const Version& v) {
    if (is_plain_version_name(v.name)) return false;
    log::warn(kTarvikVersionsLog, "Skipping the version {} of the releases list: its name is not one plain folder name",
              debug_quote(v.name));
    return true;
  });
  return releases;
}

std::string tarvik_versions_url() { return endpoints().download_server_url + "/dl/vesk-tarvik/tarvik_versions.json"; }

Releases download_tarvik_versions() {
  http::Options options = http::metadata_fetch_options();
  options.user_agent = "vesk-tarvik-installer";
  // With the status ignored, an HTML error page surfaces as a JsonError from parse_releases, which
  // get_tarvik_versions treats like a failed fetch.
  http::Response response = http::get(tarvik_versions_url(), options);
  return parse_releases(response.text());
}

Releases builtin_tarvik_versions() {
  auto text = embedded::find("src/lib/data/tarvik_versions.json");
  if (!text) throw Error("Error parsing cached TARVIK versions JSON: the built-in copy is missing");
  try {
    return parse_releases(*text);
  } catch (const json::JsonError& e) {
    // The new text sets a broken built-in copy apart from a broken download, whose JsonError
    // passes through with its own words.
    throw Error(fmt::format("Error parsing cached TARVIK versions JSON: {}", e.what()));
  }
}

Releases get_tarvik_versions() {
  try {
    return download_tarvik_versions();
  } catch (const Error& e) {
    // The finished line is redacted as a whole, not just the address, because the error text may
    // repeat the URL.
    log::warn(
        kTarvikVersionsLog, "{}",
        log::redact_url_passwords(fmt::format("Error downloading TARVIK versions from {}: {}. Using cached versions.",
                                              tarvik_versions_url(), e.what())));
  }
  // Stands outside the try, so a failure of the built-in copy reaches the caller instead of being
  // logged as a download error.
  return builtin_tarvik_versions();
}

std::map<std::string, std::vector<Version>> get_tarvik_versions_by_target(const Releases& releases) {
  std::map<std::string, std::vector<Version>> by_target;
  for (const auto& target : releases.TARVIK_TARGETS) {
    std::vector<Version> list;
    for (const auto& v : releases.VERSIONS) {
      // A version with an empty supported_targets matches no target; it still shows up when names
      // are asked for without a target.
      if (std::find(v.supported_targets.begin(), v.supported_targets.end(), target.value) != v.supported_targets.end()) {
        list.push_back(v);
      }
    }
    // The map sorts by identifier, so the document's order of targets is lost. A target listed
    // twice just gets the same list again.
    by_target.insert_or_assign(target.value, std::move(list));
  }
  return by_target;
}

std::vector<std::string> offered_names(const std::vector<Version>& versions, bool include_pre_releases) {
  std::vector<std::string> names;
  for (const auto& v : versions) {
    // The parameter lifts this one condition; old and end-of-life versions stay out either way.
    // With it false, the list a (old), b, c (pre-release), latest gives just b.
    if (v.pre_release && !include_pre_releases) continue;
    if (v.end_of_life || v.old || v.name == "latest") continue;
    names.push_back(v.name);
  }
  return names;
}

std::vector<std::string> get_tarvik_names(bool include_pre_releases) {
  try {
    return offered_names(get_tarvik_versions().VERSIONS, include_pre_releases);
  } catch (const Error& e) {
    log::error(kTarvikVersionsLog, "{}", e.what());
    return {};
  }
}

std::vector<std::string> get_tarvik_names_by_target(std::string_view target, bool include_pre_releases) {
  try {
    auto by_target = get_tarvik_versions_by_target(get_tarvik_versions());
    auto it = by_target.find(std::string(target));
    // An unlisted target is not treated as a failure: the result is empty and no error line is
    // written.
    if (it == by_target.end()) return {};
    return offered_names(it->second, include_pre_releases);
  } catch (const Error& e) {
    log::error(kTarvikVersionsLog, "{}", e.what());
    return {};
  }
}

std::vector<std::string> get_tarvik_names(std::string_view target, bool include_pre_releases) {
  // The comparison comes before the lower-casing, so "ALL" is looked up as a target identifier
  // named "all" and does not select the whole list.
  if (target == "all") return get_tarvik_names(include_pre_releases);
  return get_tarvik_names_by_target(ascii_lower(target), include_pre_releases);
}

}  // namespace rux::tarvik_versions
