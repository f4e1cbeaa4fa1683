#pragma once
// The tools of a framework version as offered for selection: fetched from
// the framework repository, adapted to this host, filtered by target and
// split into the tools installed on request and those always installed.
// Stateless; blocking; any thread may call.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/error.hpp"
#include "lib/framework/tarvik_tools.hpp"

namespace rux::tool_selection {

struct ToolSelectionInfo {
  std::string name;
  std::optional<std::string> description;
  std::string install;
  bool editable = false;  ///< install is "on_request"
  std::optional<std::vector<std::string>> supported_targets;
  bool operator==(const ToolSelectionInfo&) const = default;
};

struct VersionToolsInfo {
  std::string version;
  std::vector<ToolSelectionInfo> tools;
};

/// A failure to fetch or prepare a tool list. what() is "HTTP error: {}",
/// "JSON parsing error: {}" or "Platform error: {}".
class ToolSelectionError : public Error {
 public:
  enum class Kind { Http, JsonParse, Platform };
  ToolSelectionError(Kind kind, std::string detail);
  Kind kind() const noexcept { return kind_; }
  /// The text without the kind's prefix.
  const std::string& detail() const noexcept { return detail_; }

 private:
  Kind kind_;
  std::string detail_;
};

/// The raw address of "tools/tools.json" at `version` (see get_raw_file_url).
std::string get_tools_json_url(const std::optional<std::string>& repo_stub, std::string_view version,
                               const std::optional<std::string>& mirror);

/// GETs the tool list (the status is not looked at), reads it, and applies
/// this host's platform overrides. Throws ToolSelectionError.
tarvik_tools::ToolsFile fetch_tools_file(const std::string& url);

/// The tools with a download for this platform (or "any") in some version,
/// target-filtered unless `targets` is absent, empty or holds "all".
/// Throws ToolSelectionError (Platform).
std::vector<ToolSelectionInfo> get_tools_for_selection(const tarvik_tools::ToolsFile& tools_file,
                                                       const std::optional<std::vector<std::string>>& targets);

ToolSelectionInfo tool_to_selection_info(const tarvik_tools::Tool& tool);

using InfoRefs = std::vector<std::reference_wrapper<const ToolSelectionInfo>>;
/// The entries with install "on_request", in order.
InfoRefs get_optional_tools(const std::vector<ToolSelectionInfo>& tools);
/// The entries with install "always", in order.
InfoRefs get_required_tools(const std::vector<ToolSelectionInfo>& tools);
std::vector<std::string> get_tool_names(const std::vector<ToolSelectionInfo>& tools);

/// The JSON forms the window receives (absent optional keys left out);
/// dump() gives the compact text.
nlohmann::ordered_json to_json(const ToolSelectionInfo& info);
nlohmann::ordered_json to_json(const VersionToolsInfo& info);

}  // namespace rux::tool_selection
