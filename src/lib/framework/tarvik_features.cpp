/*
 * Turns the JSON text of a feature list into records, from a string or fetched from an address,
 * and writes single features back as JSON. The download path ends in the same parser as the string
 * path, so both report bad JSON alike. Lower-level HTTP and JSON exceptions are caught and
 * rethrown as one error type that keeps the kind and the bare detail.
 */
#include "lib/framework/tarvik_features.hpp"

#include "lib/network/http.hpp"
#include "lib/framework/tarvik_raw_files.hpp"

namespace rux::tarvik_features {
namespace {

std::string prefixed(ParseError::Kind kind, const std::string& detail) {
  switch (kind) {
    case ParseError::Kind::Http: return "HTTP error: " + detail;
    case ParseError::Kind::JsonParse: return "JSON parsing error: " + detail;
    case ParseError::Kind::Io: return "IO error: " + detail;
  }
  return detail;
}

}  // namespace

// The base class is built first, so the prefixed text is made from the detail before the detail is
// moved into its field.
ParseError::ParseError(Kind kind, std::string detail)
    : Error(prefixed(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

void read_json(json::Reader& r, FeatureInfo& f) {
  json::RecordReader("struct FeatureInfo")
      .required("name", f.name)
      .optional("description", f.description)
      .required("optional", f.optional)
      .required("requirement_path", f.requirement_path)
      .read(r);
}

void read_json(json::Reader& r, RequirementsMetadata& m) {
  json::RecordReader("struct RequirementsMetadata").required("version", m.version).required("features", m.features).read(r);
}

RequirementsMetadata RequirementsMetadata::from_str(std::string_view text) {
  try {
    return json::parse<RequirementsMetadata>(text);
  } catch (const json::JsonError& e) {
    throw ParseError(ParseError::Kind::JsonParse, e.what());
  }
}

RequirementsMetadata RequirementsMetadata::from_url(const std::string& url) {
  std::string text;
  try {
    // An error page is a body like any other here, so it normally surfaces as a JsonParse error
    // and not as an Http one.
    text = http::get(url, http::metadata_fetch_options()).text();
  } catch (const HttpError& e) {
    throw ParseError(ParseError::Kind::Http, e.what());
  }
  return from_str(text);
}

// The references point into this object's features: they dangle once it is destroyed or its vector
// reallocates, so a temporary must not be used for the call.
std::vector<std::reference_wrapper<const FeatureInfo>> RequirementsMetadata::required_features() const {
  std::vector<std::reference_wrapper<const FeatureInfo>> out;
  for (const auto& f : features) {
    if (!f.optional) out.emplace_back(f);
  }
  return out;
}

std::string get_requirements_json_url(const std::optional<std::string>& repo_stub, std::string_view version,
                                      const std::optional<std::string>& mirror) {
  return get_raw_file_url(repo_stub, version, mirror, "tools/requirements.json");
}

nlohmann::ordered_json to_json(const FeatureInfo& feature) {
  nlohmann::ordered_json j;
  j["name"] = feature.name;
  // An absent description leaves the key out instead of writing null.
  if (feature.description) j["description"] = *feature.description;
  j["optional"] = feature.optional;
  j["requirement_path"] = feature.requirement_path;
  return j;
}

}  // namespace rux::tarvik_features
