#pragma once
// The maker's releases list: which framework versions exist, which targets
// each supports, and the targets with their labels. Fetched from the maker's
// download server on every call; a copy built into the program stands in
// when the fetch or the document fails. Stateless; any thread may call.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/json_reader.hpp"

namespace rux::tarvik_versions {

/// One framework version of the releases list.
struct Version {
  std::string name;
  bool pre_release = false;
  bool old = false;
  bool end_of_life = false;
  bool has_targets = false;
  std::vector<std::string> supported_targets;
  bool operator==(const Version&) const = default;
};

/// One chip target: its label and its identifier.
struct TARVIKTarget {
  std::string text;
  std::string value;
  bool operator==(const TARVIKTarget&) const = default;
};

struct Release {
  std::string start_date;
  std::string end_date;
  bool operator==(const Release&) const = default;
};

struct Releases {
  std::vector<Version> VERSIONS;
  std::vector<TARVIKTarget> TARVIK_TARGETS;
  std::map<std::string, Release> RELEASES;
  bool operator==(const Releases&) const = default;
};

void read_json(json::Reader& r, Version& v);
void read_json(json::Reader& r, TARVIKTarget& t);
void read_json(json::Reader& r, Release& rel);
void read_json(json::Reader& r, Releases& releases);

/// Reads a releases document. A version whose name is not a plain version
/// name (is_plain_version_name: one folder name, no control characters) is
/// left out with the warning "Skipping the version {} of the releases list:
/// its name is not one plain folder name". Throws json::JsonError.
Releases parse_releases(std::string_view text);

/// The address of the releases list on the maker's download server.
std::string tarvik_versions_url();

/// Fetches and reads the releases list (user agent "vesk-tarvik-installer";
/// 30 s to connect, abort after 60 s without a byte). The status is not
/// looked at. Throws rux::Error (http::HttpError, json::JsonError).
Releases download_tarvik_versions();

/// The built-in copy of the releases list. Throws rux::Error
/// "Error parsing cached TARVIK versions JSON: {}".
Releases builtin_tarvik_versions();

/// The fetched list, or on any failure (after the warning "Error downloading
/// TARVIK versions from {}: {}. Using cached versions.") the built-in copy.
/// Throws only as builtin_tarvik_versions() does.
Releases get_tarvik_versions();

/// Target identifier -> the versions supporting it, in list order. Every
/// listed target has an entry (maybe empty).
std::map<std::string, std::vector<Version>> get_tarvik_versions_by_target(const Releases& releases);

/// The version names offered for `target`: all versions for exactly "all",
/// else those listed under the lower-cased target; without end-of-life, old
/// and "latest", and without pre-releases unless `include_pre_releases`.
/// Never fails: when no list can be had, an error line and an empty list.
std::vector<std::string> get_tarvik_names(std::string_view target, bool include_pre_releases);

/// The names of every version of the list, filtered as above.
std::vector<std::string> get_tarvik_names(bool include_pre_releases);

/// The names listed under `target` (used unchanged), filtered as above.
std::vector<std::string> get_tarvik_names_by_target(std::string_view target, bool include_pre_releases);

/// The filter of the name operations over a list of versions.
std::vector<std::string> offered_names(const std::vector<Version>& versions, bool include_pre_releases);

}  // namespace rux::tarvik_versions
