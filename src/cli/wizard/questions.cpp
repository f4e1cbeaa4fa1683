// The choices of a run: chip targets and framework versions, the three
// download mirrors and the installation folder.

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/helpers.hpp"
#include "cli/wizard/wizard.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"

namespace rux::cli::wizard {
namespace {

using messages::lookup_message;
constexpr std::string_view kWizard = "rux::cli::wizard";
constexpr std::string_view kPrompts = "rux::cli::prompts";

// An unset list and an empty one both give an empty string; {"a", "b"} gives "a, b". It is used
// for the debug lines only.
std::string joined(const std::optional<std::vector<std::string>>& list) {
  return list ? fmt::format("{}", fmt::join(*list, ", ")) : std::string();
}

/// The settings field of a mirror kind.
std::optional<std::string>& mirror_field(Settings& config, std::string_view name) {
  // The names are the settings keys that is_default() is also asked about, so the field and its
  // default check must go by the same name.
  if (name == "tarvik_mirror") return config.tarvik_mirror;
  if (name == "mirror") return config.mirror;
  // Every name other than the two above ends here, so a new mirror kind needs its own line before
  // this one.
  return config.pypi_mirror;
}

// Settles one mirror field in place, by one of two ways. With questions, the user picks from the
// measured candidates; with non_interactive set to true, the first measured entry is taken. An
// unset non_interactive takes neither way and leaves the field as it was, as does a value that
// differs from the default unless wizard_all_questions asks again.
void select_single_mirror(Settings& config, std::string_view field_name, const std::vector<std::string>& candidates,
                          std::string_view prompt_key, std::string_view label, Runtime& rt) {
  std::optional<std::string>& field = mirror_field(config, field_name);
  const bool at_default = config.is_default(field_name);
  if (asks_questions(config) && (!field || config.wizard_all_questions == true || at_default)) {
    // Measured before the prompt opens, because the labels show the latencies.
    const auto entries = rt.services.calculate_mirrors_latency(candidates);
    std::string chosen;
    try {
      chosen = rt.console->select(prompt_key, mirror_labels(entries));
    } catch (const helpers::PromptError& e) {
      throw Error(e.what());
    }
    // Undoes mirror_labels: "mirror-a (12 ms)" and "mirror-a (timeout)" both become "mirror-a".
    // The separator here and the one in the labels must stay the same, or the latency text would
    // end up in the settings.
    if (auto cut = chosen.find(" ("); cut != std::string::npos) chosen.resize(cut);
    field = chosen;
    return;
  }
  // A run given a settings file keeps the mirrors as they are, even unset or default ones, and
  // measures nothing.
  if (config.non_interactive == true && (!field || at_default) && !config.config_file) {
    const auto entries = rt.services.calculate_mirrors_latency(candidates);
    if (entries.empty()) {
      const std::string text =
          fmt::format("No good {} mirrors found, please check your internet connection and try again", label);
      log::info(kPrompts, "{}", text);
      throw Error(text);
    }
    // Only the first entry is looked at, so the choice rests on the order
    // calculate_mirrors_latency returns. If that entry has no latency, the field keeps its earlier
    // value and the run goes on; only an empty list ends it.
    if (entries.front().latency) {
      log::info(kPrompts, "Selected {} mirror: {} ({} ms)", label, entries.front().url, *entries.front().latency);
      field = entries.front().url;
    }
  }
}

}  // namespace

std::vector<std::string> select_target(Runtime& rt) {
  const auto releases = rt.services.get_tarvik_versions();
  std::vector<std::string> targets;
  for (const auto& target : releases.TARVIK_TARGETS) targets.push_back(target.value);
  std::stable_sort(targets.begin(), targets.end());
  // Inserted after the sort so that "all" leads whatever the targets are called: "b", "a" become
  // "all", "a", "b".
  targets.insert(targets.begin(), "all");
  try {
    return rt.console->first_defaulted_multiselect("wizard.select_target.prompt", targets);
  } catch (const helpers::PromptError& e) {
    throw Error(e.what());
  }
}

// Returns the names picked at the prompt, or exactly one name when no questions are asked. The
// names are fetched with pre-releases only when the user can choose among them.
std::vector<std::string> select_tarvik_version(const std::string& target, bool non_interactive, Runtime& rt) {
  std::vector<std::string> names = rt.services.get_tarvik_names(target, !non_interactive);
  // "master" is offered once, last, also when the releases list names it.
  names.erase(std::remove(names.begin(), names.end(), "master"), names.end());
  names.push_back("master");
  if (non_interactive) {
    log::debug(kPrompts, "{}", lookup_message("noninteractive.default"));
    // The list is never empty here because "master" was just appended: with no release names at
    // all, front() is "master".
    return {names.front()};
  }
  try {
    return rt.console->first_defaulted_multiselect("wizard.select_tarvik_version.prompt", names);
  } catch (const helpers::PromptError& e) {
    throw Error(e.what());
  }
}

// The target comes first because it filters the versions offered. A target is only ever asked for,
// so without questions an unset one stays unset, while the versions are settled in both kinds of
// run.
Settings select_targets_and_versions(Settings config, Runtime& rt) {
  const bool all_questions = config.wizard_all_questions == true;
  if (asks_questions(config) && (all_questions || !config.target || config.is_default("target"))) {
    config.target = select_target(rt);
  }
  log::debug(kWizard, "{}", lookup_message("wizard.debug.target.selected", {{"target", joined(config.target)}}));
  if (all_questions || !config.tarvik_versions || config.is_default("tarvik_versions")) {
    // Without a target there is nothing to filter by: every version is offered.
    const std::string first = config.target && !config.target->empty() ? config.target->front() : "all";
    // Only the first of several targets filters the names. An unset non_interactive counts as a
    // run without questions, in line with asks_questions, so no prompt opens.
    config.tarvik_versions = select_tarvik_version(first, config.non_interactive != false, rt);
  }
  log::debug(kWizard, "{}",
             lookup_message("wizard.debug.tarvik_version.selected", {{"version", joined(config.tarvik_versions)}}));
  return config;
}

// Keeps the order of the entries. select_single_mirror cuts the chosen label at " (" to get the
// URL back, so a change of this format must be made there too.
std::vector<std::string> mirror_labels(const std::vector<mirror_latency::MirrorEntry>& entries) {
  std::vector<std::string> labels;
  labels.reserve(entries.size());
  for (const auto& entry : entries) {
    labels.push_back(entry.latency ? fmt::format("{} ({} ms)", entry.url, *entry.latency)
                                   : fmt::format("{} (timeout)", entry.url));
  }
  return labels;
}

// The three choices are independent of one another. install_steps leaves this call out for an
// offline run.
Settings select_mirrors(Settings config, Runtime& rt) {
  select_single_mirror(config, "tarvik_mirror", mirror_latency::tarvik_mirror_candidates(), "wizard.tarvik.mirror",
                       "TARVIK", rt);
  select_single_mirror(config, "mirror", mirror_latency::tools_mirror_candidates(), "wizard.tools.mirror", "Tools",
                       rt);
  select_single_mirror(config, "pypi_mirror", mirror_latency::pypi_mirror_candidates(), "wizard.pypi.mirror", "PyPI",
                       rt);
  return config;
}

Settings select_installation_path(Settings config, Runtime& rt) {
  const bool due = config.wizard_all_questions == true || !config.path || config.is_default("path");
  // Without questions even an unset path is returned as it is.
  if (!due || !asks_questions(config)) return config;
  const std::string current = config.path ? config.path->string() : std::string();
  std::string answer;
  try {
    answer = rt.console->input("wizard.installation_path.prompt", "wizard.installation_path.unselected", current);
  } catch (const helpers::PromptError& e) {
    // Unlike the other prompts, a failed one does not end the run here: it is logged and the
    // earlier folder stands.
    log::error(kWizard, "Error: {}", e.what());
    return config;
  }
  // A typed folder is made absolute like the --path option; an empty answer
  // keeps the folder as it was.
  if (answer.empty()) return config;
  // The path is assigned only once the conversion has succeeded, so a folder that cannot be made
  // absolute leaves the earlier one in place.
  try {
    config.path = std::filesystem::path(to_absolute_path(answer));
  } catch (const Error& e) {
    log::error(kWizard, "Error: {}", e.what());
  }
  return config;
}

}  // namespace rux::cli::wizard
