#pragma once
// A framework version's feature list ("tools/requirements.json"): the Python
// features it can install, each with its requirement file, and which of them
// every installation needs. Stateless; blocking; any thread may call.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"

namespace rux::tarvik_features {

struct FeatureInfo {
  std::string name;
  std::optional<std::string> description;
  bool optional = false;  ///< true for an extra the user may leave out
  std::string requirement_path;
  bool operator==(const FeatureInfo&) const = default;
};

/// A failure to read a feature list. what() is "HTTP error: {}",
/// "JSON parsing error: {}" or "IO error: {}".
class ParseError : public Error {
 public:
  enum class Kind { Http, JsonParse, Io };
  ParseError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

struct RequirementsMetadata {
  std::uint32_t version = 0;
  std::vector<FeatureInfo> features;

  /// Reads the JSON text. Throws ParseError (JsonParse).
  static RequirementsMetadata from_str(std::string_view text);
  /// GETs the list (the status is not looked at) and reads it. Throws ParseError.
  static RequirementsMetadata from_url(const std::string& url);
  /// The features that are not optional, in order.
  std::vector<std::reference_wrapper<const FeatureInfo>> required_features() const;
};

void read_json(json::Reader& r, FeatureInfo& f);
void read_json(json::Reader& r, RequirementsMetadata& m);

/// The raw address of "tools/requirements.json" at `version`.
std::string get_requirements_json_url(const std::optional<std::string>& repo_stub, std::string_view version,
                                      const std::optional<std::string>& mirror);

/// The JSON form the window receives ("description" left out when absent).
nlohmann::ordered_json to_json(const FeatureInfo& feature);

}  // namespace rux::tarvik_features
