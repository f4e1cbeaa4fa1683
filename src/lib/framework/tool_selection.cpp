/*
 * Fetches a framework version's tool list, adapts it to this host and turns it into entries for a
 * selection window. Data runs from get_tools_json_url through fetch_tools_file to
 * get_tools_for_selection, whose entries the later helpers split by install mode, reduce to names
 * or turn into JSON. Transfer, JSON and platform failures are rethrown as ToolSelectionError, so a
 * caller can tell them apart by kind. The platform is looked up both when fetching and when
 * selecting, so either step can fail with Platform.
 */
#include "lib/framework/tool_selection.hpp"

#include <algorithm>

#include "lib/network/http.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/framework/tarvik_raw_files.hpp"

namespace rux::tool_selection {
namespace {

std::string prefixed(ToolSelectionError::Kind kind, const std::string& detail) {
  // Without a default label a compiler can warn when a new Kind has no prefix; the return after
  // the switch covers a value outside the enumeration.
  switch (kind) {
    case ToolSelectionError::Kind::Http: return "HTTP error: " + detail;
    case ToolSelectionError::Kind::JsonParse: return "JSON parsing error: " + detail;
    case ToolSelectionError::Kind::Platform: return "Platform error: " + detail;
  }
  return detail;
}

std::string platform_or_throw() {
  try {
    return tarvik_tools::get_platform_identification();
  } catch (const Error& e) {
    throw ToolSelectionError(ToolSelectionError::Kind::Platform, e.what());
  }
}

}  // namespace

ToolSelectionError::ToolSelectionError(Kind kind, std::string detail)
    : Error(prefixed(kind, detail)), kind_(kind), detail_(std::move(detail)) {}

std::string get_tools_json_url(const std::optional<std::string>& repo_stub, std::string_view version,
                               const std::optional<std::string>& mirror) {
  return get_raw_file_url(repo_stub, version, mirror, "tools/tools.json");
}

tarvik_tools::ToolsFile fetch_tools_file(const std::string& url) {
  std::string text;
  try {
    text = http::get(url, http::metadata_fetch_options()).text();
  } catch (const HttpError& e) {
    throw ToolSelectionError(ToolSelectionError::Kind::Http, e.what());
  }
  tarvik_tools::ToolsFile file;
  try {
    file = tarvik_tools::parse_tools_file_text(text);
  } catch (const json::JsonError& e) {
    throw ToolSelectionError(ToolSelectionError::Kind::JsonParse, e.what());
  }
  // Overrides are applied here, once, so the install mode and targets that get_tools_for_selection
  // reads are already those of this host.
  return tarvik_tools::apply_platform_overrides(std::move(file), platform_or_throw());
}

std::vector<ToolSelectionInfo> get_tools_for_selection(const tarvik_tools::ToolsFile& tools_file,
                                                       const std::optional<std::vector<std::string>>& targets) {
  const std::string platform = platform_or_throw();
  std::vector<tarvik_tools::Tool> offered;
  for (const auto& tool : tools_file.tools) {
    // One suitable version is enough, whichever it is. This is wider than download_for_platform,
    // which looks just at the version it chooses.
    bool suits = std::any_of(tool.versions.begin(), tool.versions.end(), [&](const tarvik_tools::Version& v) {
      return v.downloads.count(platform) != 0 || v.downloads.count("any") != 0;
    });
    if (suits) offered.push_back(tool);
  }
  if (targets && !targets->empty() && std::find(targets->begin(), targets->end(), "all") == targets->end()) {
    offered = tarvik_tools::filter_tools_by_targets(std::move(offered), *targets);
  }
  std::vector<ToolSelectionInfo> out;
  out.reserve(offered.size());
  for (const auto& tool : offered) out.push_back(tool_to_selection_info(tool));
  return out;
}

ToolSelectionInfo tool_to_selection_info(const tarvik_tools::Tool& tool) {
  // The description of a Tool is a plain string, so it is set here even when empty, and to_json
  // then writes the key with an empty text.
  return ToolSelectionInfo{tool.name, tool.description, tool.install, tool.install == "on_request",
                           tool.supported_targets};
}

// The result refers into `tools`: the vector must outlive it and must not be changed meanwhile.
// Passing a temporary leaves the references dangling.
InfoRefs get_optional_tools(const std::vector<ToolSelectionInfo>& tools) {
  InfoRefs out;
  for (const auto& t : tools) {
    if (t.install == "on_request") out.emplace_back(t);
  }
  return out;
}

InfoRefs get_required_tools(const std::vector<ToolSelectionInfo>& tools) {
  InfoRefs out;
  for (const auto& t : tools) {
    // An entry with "never" or an unknown install text lands neither here nor among the optional
    // tools.
    if (t.install == "always") out.emplace_back(t);
  }
  return out;
}

std::vector<std::string> get_tool_names(const std::vector<ToolSelectionInfo>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.name);
  return out;
}

nlohmann::ordered_json to_json(const ToolSelectionInfo& info) {
  nlohmann::ordered_json j;
  j["name"] = info.name;
  if (info.description) j["description"] = *info.description;
  j["install"] = info.install;
  j["editable"] = info.editable;
  // Absent and empty differ: an empty list is written as [], an absent one leaves the key out.
  if (info.supported_targets) j["supported_targets"] = *info.supported_targets;
  return j;
}

nlohmann::ordered_json to_json(const VersionToolsInfo& info) {
  nlohmann::ordered_json j;
  j["version"] = info.version;
  // Set to an array up front so that a version without tools gives [] and not null.
  j["tools"] = nlohmann::ordered_json::array();
  for (const auto& t : info.tools) j["tools"].push_back(to_json(t));
  return j;
}

}  // namespace rux::tool_selection
