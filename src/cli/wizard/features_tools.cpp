// The feature and tool choices of one version.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/helpers.hpp"
#include "cli/term/terminal.hpp"
#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"

namespace rux::cli::wizard {
namespace {

namespace fs = std::filesystem;
using messages::lookup_message;
using tarvik_features::FeatureInfo;
using tarvik_features::RequirementsMetadata;
using tool_selection::ToolSelectionInfo;
constexpr std::string_view kFeaturesToolsLog = "rux::cli::wizard";

// Compares whole names, case included, unlike the substring tests on tool names further down.
bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Only an absent description gets the fallback: "x" without one gives "x - No description", while
// an empty one gives "x - ".
std::string label(const std::string& name, const std::optional<std::string>& description) {
  return fmt::format("{} - {}", name, description.value_or("No description"));
}

}  // namespace

// Returns copies in the order of the metadata or of the answer. The non-interactive path ignores
// include_optional and may return an empty list, whereas the interactive one throws when there is
// nothing to offer or nothing was ticked.
std::vector<FeatureInfo> select_features(const RequirementsMetadata& metadata, bool non_interactive,
                                         bool include_optional, Runtime& rt) {
  if (non_interactive) {
    rt.console->print("Non-interactive mode: selecting all required features by default\n");
    std::vector<FeatureInfo> required;
    for (const auto& f : metadata.features) {
      if (!f.optional) required.push_back(f);
    }
    return required;
  }
  std::vector<FeatureInfo> candidates;
  for (const auto& f : metadata.features) {
    if (include_optional || !f.optional) candidates.push_back(f);
  }
  if (candidates.empty()) throw Error("No features available for selection");
  std::vector<std::string> labels;
  std::vector<bool> checked;
  for (const auto& f : candidates) {
    labels.push_back(label(f.name, f.description));
    // labels, checked and candidates grow together, so one index means the same feature in all
    // three. Required features merely start ticked: the answer alone decides, and one that the
    // user unticks is not added back.
    checked.push_back(!f.optional);
  }
  std::vector<std::size_t> positions;
  try {
    positions = rt.console->raw_multiselect(
        "Select VESK-TARVIK features to install (Space to toggle, Enter to confirm)", labels, checked);
  } catch (const term::TermError& e) {
    // Turned into Error, the type this function also throws for an empty offer or an empty answer.
    throw Error("Selection failed: " + e.display());
  }
  if (positions.empty()) throw Error("No features selected. At least one feature must be selected.");
  std::vector<FeatureInfo> chosen;
  // Positions count within candidates, not metadata.features. With A required, B optional, C
  // required and include_optional false, position 1 is C. at() throws on a position outside the
  // list.
  for (std::size_t i : positions) chosen.push_back(candidates.at(i));
  return chosen;
}

// Builds the feature metadata from the local folder or the download, narrows it by the stored list
// or by asking, then records the chosen names in config for this version. It returns nullopt only
// when the offline merge fails; errors from the interactive selection pass through to the caller.
std::optional<FeatureChoice> choose_features(Settings& config, const std::string& version,
                                             const fs::path& framework_folder, bool offline, Runtime& rt) {
  RequirementsMetadata metadata;
  metadata.version = 1;
  if (offline) {
    const fs::path folder = framework_folder / "tools" / "requirements";
    try {
      rt.services.merge_requirements_files(folder);
    } catch (const Error& e) {
      log::error(kFeaturesToolsLog, "Failed to merge requirements: {}", e.what());
      return std::nullopt;
    }
    // Offline there is one entry for everything, and its path is that of the merged file in the
    // folder handled just above.
    metadata.features.push_back(FeatureInfo{"merged",
                                            "All merged VESK-TARVIK features available in the offline installer",
                                            false, utf8_lossy((folder / "requirements.merged.txt").native())});
  } else {
    const std::string url = tarvik_features::get_requirements_json_url(config.repo_stub, version, config.tarvik_mirror);
    log::debug(kFeaturesToolsLog, "repo url: {} ", url);
    try {
      metadata = rt.services.fetch_requirements(url);
    } catch (const Error& e) {
      // The throwing call leaves metadata with no features, and the run goes on. If nothing is
      // stored for the version, an interactive selection then throws for want of candidates, while
      // a non-interactive one returns none.
      log::warn(kFeaturesToolsLog, "{}: {}. {}", lookup_message("wizard.requirements.read_failure"), e.what(),
                lookup_message("wizard.features.selection_unavailable"));
    }
  }

  FeatureChoice choice;
  // A stored list replaces the question. Names the metadata doesn't know are dropped and the
  // metadata's order wins: stored "c", "x", "a" against features a, b, c gives a, c.
  if (auto listed = config.get_features_for_version_if_set(version)) {
    for (const auto& f : metadata.features) {
      if (contains(*listed, f.name)) choice.features.push_back(f);
    }
  } else if (!offline) {
    choice.features = select_features(metadata, config.non_interactive == true, true, rt);
  }
  for (const auto& f : choice.features) choice.names.push_back(f.name);
  log::debug(kFeaturesToolsLog, "{}: {}", lookup_message("wizard.features.selected"), fmt::join(choice.names, ", "));
  // The map is optional and must exist before it is dereferenced. The assignment then replaces
  // this version's entry and leaves other versions alone.
  if (!config.tarvik_features_per_version) config.tarvik_features_per_version.emplace();
  (*config.tarvik_features_per_version)[version] = choice.names;
  return choice;
}

// Must run before select_tools, which reads the install mark. The match is on part of the name, so
// "clang-extra" counts too, and whatever mark the tool had, "never" included, is overwritten.
void force_always_installed(tarvik_tools::ToolsFile& tools) {
  for (auto& tool : tools.tools) {
    if (tool.name.find("clang") != std::string::npos || tool.name.find("ninja") != std::string::npos) {
      tool.install = "always";
      log::debug(kFeaturesToolsLog, "{}: {}", lookup_message("wizard.tools_json.modify_clang"), tool.name);
    }
  }
}

// Tries three ways in turn: a preselected list, then the non-interactive defaults, then the
// question. A preselected list therefore wins even in non-interactive mode. In each case the
// result keeps the order of entries.
std::vector<ToolSelectionInfo> select_tools(const tarvik_tools::ToolsFile& tools, bool non_interactive,
                                            bool include_optional,
                                            const std::optional<std::vector<std::string>>& targets,
                                            const std::optional<std::vector<std::string>>& preselected,
                                            Runtime& rt) {
  std::vector<ToolSelectionInfo> entries;
  try {
    entries = tool_selection::get_tools_for_selection(tools, targets);
  } catch (const Error& e) {
    // Throws a plain Error carrying just the message, so a more specific type from below does not
    // reach the caller.
    throw Error(e.what());
  }
  // A tool marked "never" is never offered nor installed, in any mode.
  std::erase_if(entries, [](const ToolSelectionInfo& t) { return t.install == "never"; });
  // Comes before the preselected list is looked at, so a stored choice also fails when no tool is
  // left.
  if (entries.empty()) throw Error("No tools available for selection");

  std::vector<ToolSelectionInfo> chosen;
  if (preselected) {
    for (const auto& t : entries) {
      // Tools marked "always" are taken even when the stored list doesn't name them; listed names
      // with no matching entry are ignored.
      if (t.install == "always" || contains(*preselected, t.name)) chosen.push_back(t);
    }
    return chosen;
  }
  if (non_interactive) {
    log::info(kFeaturesToolsLog, "Non-interactive mode: selecting {} tools by default (QEMU excluded)",
              include_optional ? "all" : "required");
    for (const auto& t : entries) {
      // With include_optional each tool is taken unless its name contains "qemu", even one marked
      // "always". Without it, the "always" mark alone decides.
      if (include_optional ? t.name.find("qemu") == std::string::npos : t.install == "always") chosen.push_back(t);
    }
    return chosen;
  }

  // The results refer to elements of entries instead of copying them, so entries must not be
  // changed while they are in use.
  const auto optional = tool_selection::get_optional_tools(entries);
  const auto required = tool_selection::get_required_tools(entries);
  if (optional.empty() && required.empty()) throw Error("No tools available for selection");
  std::vector<std::string> names;
  for (const ToolSelectionInfo& t : required) names.push_back(t.name);
  if (!optional.empty()) {
    std::vector<std::string> labels;
    for (const ToolSelectionInfo& t : optional) labels.push_back(label(t.name, t.description));
    std::string shown = "\nRequired tools (will be installed automatically):\n";
    for (const ToolSelectionInfo& t : required) {
      shown += fmt::format("  [*] {} - {}\n", t.name, t.description.value_or(""));
    }
    shown += "\n";
    rt.console->print(shown);
    std::vector<std::size_t> positions;
    try {
      // Nothing starts ticked, and an empty answer is accepted: the required names are already in
      // the list.
      positions = rt.console->raw_multiselect(
          "Select additional tools to install (Space to toggle, Enter to confirm)", labels,
          std::vector<bool>(labels.size(), false));
    } catch (const term::TermError& e) {
      throw Error("Selection failed: " + e.display());
    }
    // Labels were built in the order of optional, so a position indexes it directly.
    for (std::size_t i : positions) names.push_back(optional.at(i).get().name);
  } else {
    log::info(kFeaturesToolsLog, "No optional tools available. Using {} required tools.", required.size());
  }
  // Going through entries again restores their order. With a optional and b required, names holds
  // b, a but the result is a, b.
  for (const auto& t : entries) {
    if (contains(names, t.name)) chosen.push_back(t);
  }
  return chosen;
}

// Throws the same "unmet" error whether the check itself failed or found something missing; only
// the log line tells the two apart.
void require_qemu_prerequisites(Runtime& rt) {
  std::vector<std::string> missing;
  try {
    missing = rt.services.check_qemu_prerequisites();
  } catch (const Error& e) {
    log::error(kFeaturesToolsLog, "{}", lookup_message("wizard.qemu.prerequisites.check_error", {{"e", e.what()}}));
    throw Error(lookup_message("wizard.qemu.prerequisites.unmet"));
  }
  if (!missing.empty()) {
    log::error(kFeaturesToolsLog, "{}: {}", lookup_message("wizard.qemu.prerequisites.missing"),
               rux::debug_form(missing));
    throw Error(lookup_message("wizard.qemu.prerequisites.unmet"));
  }
}

// Fetches the tool list, applies the forced marks, selects, checks QEMU's needs and only then
// records the names in config. Offline, or after a failed download, it returns an empty list,
// while errors from the selection reach the caller.
std::vector<ToolSelectionInfo> choose_tools(Settings& config, const std::string& version, bool offline,
                                            Runtime& rt) {
  std::vector<ToolSelectionInfo> selected;
  if (!offline) {
    const std::string url = tool_selection::get_tools_json_url(config.repo_stub, version, config.tarvik_mirror);
    // Keeps a failed download apart from a file that was read but offers no tools: the first skips
    // the selection, the second makes select_tools throw.
    std::optional<tarvik_tools::ToolsFile> tools;
    try {
      tools = rt.services.fetch_tools_file(url);
    } catch (const Error& e) {
      log::warn(kFeaturesToolsLog, "{}: {}. {}", lookup_message("wizard.tools.read_failure"), e.what(),
                lookup_message("wizard.tools.selection_unavailable"));
    }
    if (tools) {
      force_always_installed(*tools);
      selected = select_tools(*tools, config.non_interactive == true, true, config.target,
                              config.get_tools_for_version_if_set(version), rt);
    }
  }
  std::vector<std::string> names = tool_selection::get_tool_names(selected);
  log::debug(kFeaturesToolsLog, "{}: {}", lookup_message("wizard.tools.selected"), fmt::join(names, ", "));
  const bool qemu = std::any_of(selected.begin(), selected.end(),
                                [](const ToolSelectionInfo& t) { return t.name.find("qemu") != std::string::npos; });
  // Done before config is touched, so unmet prerequisites leave the version's stored tools as they
  // were.
  if (qemu) require_qemu_prerequisites(rt);
  // An empty selection does not overwrite what config already holds for this version. The names
  // were logged above because they are moved from here.
  if (!selected.empty()) {
    if (!config.tarvik_tools_per_version) config.tarvik_tools_per_version.emplace();
    (*config.tarvik_tools_per_version)[version] = std::move(names);
  }
  return selected;
}

}  // namespace rux::cli::wizard
