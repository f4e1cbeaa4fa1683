// The window's choice of tools and features per framework version: the
// lists fetched from the framework repository and the chosen names kept in
// the shared settings.

#include <fmt/format.h>

#include "gui/app_state.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "gui/events.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/framework/tool_selection.hpp"

namespace rux::gui::commands::tarvik_tools {

using messages::lookup_message;
using Json = nlohmann::ordered_json;

// The match is a case-sensitive search anywhere in the name, so "my-clang-libs" is forced while
// "Ninja" is not. The list is changed in place, and a matching tool loses whatever install value
// it was read with.
void force_required_tools(rux::tarvik_tools::ToolsFile& tools) {
  for (rux::tarvik_tools::Tool& tool : tools.tools) {
    const bool forced = tool.name.find("clang") != std::string::npos || tool.name.find("ninja") != std::string::npos;
    if (!forced) continue;
    tool.install = "always";
    // The level is tested first so that the catalogue lookup is skipped when debug lines are off.
    if (log::enabled(log::Level::Debug, kTarget)) {
      log::debug(kTarget, "{}: {}", lookup_message("wizard.tools_json.modify_clang"), tool.name);
    }
  }
}

Json to_json(const VersionFeatureInfo& info) {
  // Starting from an array makes a version without features give [] instead of null.
  Json features = Json::array();
  for (const auto& feature : info.features) features.push_back(tarvik_features::to_json(feature));
  return Json{{"version", info.version}, {"features", std::move(features)}};
}

namespace {

/// The chosen versions; throws with the catalogue text of `no_versions_key`
/// (after a warning) when there are none.
std::vector<std::string> chosen_versions(const Settings& settings, std::string_view no_versions_key) {
  // An absent version list and an empty one are treated alike. The text is looked up once, so the
  // log and the window show the same words.
  if (!settings.tarvik_versions || settings.tarvik_versions->empty()) {
    std::string text = lookup_message(no_versions_key);
    log::warn(kTarget, "{}", text);
    throw Error(text);
  }
  return *settings.tarvik_versions;
}

// Starting from an object makes an absent selection give {} and not null. A version with no chosen
// names stays in as "version": []. Keys follow the map's text order, so "v5.10" comes before
// "v5.2".
Json map_json(const std::optional<SelectionMap>& map) {
  Json out = Json::object();
  if (map) {
    for (const auto& [version, names] : *map) out[version] = names;
  }
  return out;
}

}  // namespace

// Works on its own copy of the settings, so a choice saved during the downloads does not change
// the list being built. Versions are fetched one after another and keep the order of the settings.
Json get_tools_list_all_versions(const AppHandle& app) {
  const Settings settings = get_settings_non_blocking(app);
  const std::vector<std::string> versions = chosen_versions(settings, "wizard.tools.no_tarvik_version_specified");
  Json result = Json::array();
  for (const auto& version : versions) {
    std::string url = tool_selection::get_tools_json_url(settings.repo_stub, version, settings.tarvik_mirror);
    log::info(kTarget, "Fetching tools for version {} from: {}", version, log::redact_url_passwords(url));
    rux::tarvik_tools::ToolsFile tools_file;
    // The try covers one version, so a rux::Error costs only that entry; an exception of another
    // type ends the whole command.
    try {
      tools_file = tool_selection::fetch_tools_file(url);
    } catch (const Error& e) {
      log::warn(kTarget, "{}: {} for version {}. {}", lookup_message("wizard.tools.read_failure"),
                log::redact_url_passwords(e.what()), version, lookup_message("wizard.tools.selection_unavailable"));
      continue;
    }
    // Has to come before the selection step, which then sees the forced install values.
    force_required_tools(tools_file);
    std::vector<tool_selection::ToolSelectionInfo> tools;
    try {
      tools = tool_selection::get_tools_for_selection(tools_file, settings.target);
    } catch (const Error& e) {
      log::warn(kTarget, "Failed to get tools for version {}: {}", version, e.what());
      continue;
    }
    result.push_back(tool_selection::to_json(tool_selection::VersionToolsInfo{version, std::move(tools)}));
  }
  // Counts entries, not tools: with three versions of which two fail, the one left is returned. A
  // version whose tool list came out empty still has its entry.
  if (result.empty()) throw Error(lookup_message("wizard.tools.no_tools_available"));
  return result;
}

Json get_features_list_all_versions(const AppHandle& app) {
  const Settings settings = get_settings_non_blocking(app);
  const std::vector<std::string> versions =
      chosen_versions(settings, "wizard.requirements.no_tarvik_version_specified");
  Json result = Json::array();
  for (const auto& version : versions) {
    std::string url = tarvik_features::get_requirements_json_url(settings.repo_stub, version, settings.tarvik_mirror);
    log::info(kTarget, "Fetching requirements for version {} from: {}", version, log::redact_url_passwords(url));
    try {
      auto metadata = tarvik_features::RequirementsMetadata::from_url(url);
      // Reached only once the metadata has been read, so a failed version leaves no partial entry
      // behind.
      result.push_back(to_json(VersionFeatureInfo{version, std::move(metadata.features)}));
    } catch (const Error& e) {
      log::warn(kTarget, "{}: {} for version {}. {}", lookup_message("wizard.requirements.read_failure"),
                log::redact_url_passwords(e.what()), version,
                lookup_message("wizard.features.selection_unavailable"));
    }
  }
  if (result.empty()) throw Error(lookup_message("wizard.requirements.no_features_available"));
  return result;
}

Json get_selected_tools_per_version(const AppHandle& app) {
  return map_json(get_settings_non_blocking(app).tarvik_tools_per_version);
}

Json get_selected_features_per_version(const AppHandle& app) {
  return map_json(get_settings_non_blocking(app).tarvik_features_per_version);
}

// The map replaces the old choice as a whole: a version missing from it loses its entry. The names
// are not checked against the fetched lists.
void set_selected_tools_per_version(const AppHandle& app, const SelectionMap& tools_map) {
  log::info(kTarget, "Setting selected tools per version: {}", debug_form(tools_map));
  // An empty map is stored as a selection that is present but has no entries, which differs from
  // an absent one even though the get command shows {} for both.
  update_settings(app, [&](Settings& s) { s.tarvik_tools_per_version = tools_map; });
  send_message(app, lookup_message("gui.settings.tools_updated"), "info");
}

void set_selected_features_per_version(const AppHandle& app, const SelectionMap& features_map) {
  log::info(kTarget, "Setting selected features per version: {}", debug_form(features_map));
  // When the update throws, the message below is not sent, so the window hears of a change only
  // after it was stored.
  update_settings(app, [&](Settings& s) { s.tarvik_features_per_version = features_map; });
  send_message(app, lookup_message("gui.settings.features_updated"), "info");
}

}  // namespace rux::gui::commands::tarvik_tools
