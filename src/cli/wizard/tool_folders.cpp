// The tool folders and the tool list of one version.

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/helpers.hpp"
#include "cli/wizard/wizard.hpp"
#include "lib/environment/activation.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/framework/tarvik_tools.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::cli::wizard {
namespace {

namespace fs = std::filesystem;
using messages::lookup_message;
using tool_selection::ToolSelectionInfo;
// Settles where one version's tools are downloaded and installed, and which tools of its list
// remain to be installed. prepare_version_tools drives the rest: it resolves the download folder,
// the install folder and the list's path, reads the list and narrows it to the choice made for the
// version. The folder and path helpers write each answer or default back into the shared Settings,
// so a later version handled with the same Settings reuses it without a question. The result feeds
// the tool installation and the later clean-up.
constexpr std::string_view kToolFoldersLog = "rux::cli::wizard";

/// An answer to a folder question: a leading "~" is the home folder; any
/// other answer is used as typed (a relative one lies inside the version folder).
std::string expanded_answer(const std::string& answer) { return expand_tilde(fs::path(answer)).string(); }

/// How many of the kept tools the installation will install: one per name,
/// serving one of the run's targets, with a download for this platform.
std::size_t installable_count(const std::vector<tarvik_tools::Tool>& kept, const std::vector<std::string>& targets) {
  std::optional<std::string> platform;
  try {
    platform = tarvik_tools::get_platform_identification();
  } catch (const Error&) {
    platform.reset();  // the installation reports it
  }
  std::set<std::string> names;
  for (const auto& tool : tarvik_tools::filter_tools_by_targets(kept, targets)) {
    // With an unknown platform the download test is skipped, so the count may then be too high.
    // The set makes two list entries of one name count once.
    if (!platform || tarvik_tools::download_for_platform(tool, *platform) != nullptr) names.insert(tool.name);
  }
  return names.size();
}

}  // namespace

// A value already in `setting` wins even when `ask_all` is true. What is stored is the value and
// not the joined path, so a relative one lands under each version's own base: "dist" gives
// /opt/v1/dist, then /opt/v2/dist. An absolute value replaces the base, because /= on paths does
// so.
fs::path setup_directory(bool ask_all, const fs::path& base, std::optional<std::string>& setting,
                         std::string_view prompt_key, std::string_view default_name, Runtime& rt,
                         bool download_folder) {
  fs::path folder = base;
  if (setting) {
    folder /= *setting;
  } else if (ask_all) {
    std::string answer;
    try {
      answer = rt.console->input(prompt_key, std::string(prompt_key) + ".failure", default_name);
    } catch (const helpers::PromptError& e) {
      throw Error(e.what());
    }
    // Expanded before the join, since "~/dist" would otherwise count as relative and end up below
    // the base. The expanded form is also what the setting keeps.
    answer = expanded_answer(answer);
    folder /= answer;
    setting = answer;
  } else {
    folder /= default_name;
    setting = std::string(default_name);
  }
  if (download_folder) {
    tool_downloads::make_download_folder(folder);
  } else {
    ensure_path(folder.string());
  }
  return folder;
}

// Resolves the path in the same order as setup_directory (setting, question, default) but against
// the framework folder, and creates nothing.
fs::path get_tools_json_path(Settings& config, const fs::path& framework_folder, Runtime& rt) {
  fs::path path = framework_folder;
  if (config.tools_json_file) {
    path /= *config.tools_json_file;
  } else if (config.wizard_all_questions == true) {
    std::string answer;
    try {
      answer = rt.console->input("wizard.tools_json.prompt", "wizard.tools_json.prompt.failure", "tools/tools.json");
    } catch (const helpers::PromptError& e) {
      throw Error(e.what());
    }
    path /= answer;
    config.tools_json_file = answer;
  } else {
    path /= "tools/tools.json";
    config.tools_json_file = "tools/tools.json";
  }
  return path;
}

VersionTools prepare_version_tools(Settings& config, const VersionPaths& paths, const std::string& version,
                                   const std::vector<ToolSelectionInfo>& selected_tools, bool offline,
                                   const std::optional<fs::path>& archive_folder, Runtime& rt) {
  const bool ask_all = config.wizard_all_questions == true;
  VersionTools out;
  out.download_folder = setup_directory(ask_all, paths.version_folder, config.tool_download_folder_name,
                                        "wizard.tools.download.prompt", "dist", rt, true);
  // Comes after setup_directory, which has made the target folder. The copied paths start
  // `written`, the record that limits what the clean-up may remove.
  if (offline && archive_folder) {
    try {
      out.written = rt.services.copy_offline_archives(*archive_folder / "dist", out.download_folder);
    } catch (const Error& e) {
      throw Error(lookup_message("wizard.error.copy_dist_directory", {{"error", e.what()}}));
    }
  }
  out.install_folder = setup_directory(ask_all, paths.version_folder, config.tool_install_folder_name,
                                       "wizard.tools.install.prompt", "tools", rt);
  // Checked before the folder reaches PATH or the installation, because later steps pass it on as
  // UTF-8 text, where a lossy conversion would name a different folder.
  if (!is_valid_utf8(out.install_folder.native())) {
    throw Error("The tool install folder's path is not valid UTF-8: " + utf8_lossy(out.install_folder.native()));
  }
  rt.services.add_path_to_path(out.install_folder.string());

  out.tools_json_path = utf8_lossy(get_tools_json_path(config, paths.tarvik_folder, rt).native());
  log::debug(kToolFoldersLog, "{}",
             lookup_message("wizard.debug.tools_json_file", {{"path", shown_text(out.tools_json_path)}}));
  try {
    out.tools = rt.services.read_tools_file(out.tools_json_path);
  } catch (const Error& e) {
    throw Error(lookup_message("wizard.tools_json.unparsable", {{"e", e.what()}}));
  }
  // Taken before the filtering below, so that archives of tools not chosen are still recognised by
  // the clean-up.
  out.archive_names = tool_downloads::archive_names(out.tools);
  // Must run before keep_named, which spares tools marked "always"; later, a forced tool missing
  // from the choice would already be gone.
  force_always_installed(out.tools);

  auto& tools = out.tools.tools;
  // Filters in place by exact name. An empty list of names leaves just the "always" tools.
  auto keep_named = [&](const std::vector<std::string>& names) {
    std::erase_if(tools, [&](const tarvik_tools::Tool& t) {
      return t.install != "always" && std::find(names.begin(), names.end(), t.name) == names.end();
    });
  };
  // Without a per-version map the choice passed in decides; with one, the version's entry does,
  // and `selected_tools` is not consulted.
  if (!config.tarvik_tools_per_version) {
    std::vector<std::string> names;
    for (const auto& t : selected_tools) names.push_back(t.name);
    keep_named(names);
  } else if (auto entry = config.tarvik_tools_per_version->find(version);
             entry != config.tarvik_tools_per_version->end()) {
    log::info(kToolFoldersLog, "{}: {}", lookup_message("wizard.tools.filtering.selected_tools"),
              fmt::join(entry->second, ", "));
    keep_named(entry->second);
    // The count can be lower than the number of tools kept, as keep_named looks at neither target
    // nor platform.
    log::info(kToolFoldersLog, "Filtered to {} tools based on user selection for {}",
              installable_count(tools, config.target.value_or(std::vector<std::string>{})), version);
  }
  // A map without an entry for this version filters nothing: every tool stays.

  const bool qemu = std::any_of(tools.begin(), tools.end(),
                                [](const tarvik_tools::Tool& t) { return t.name.find("qemu") != std::string::npos; });
  // Tested on the filtered list, so a QEMU tool that was dropped does not demand its
  // prerequisites. A failure here ends the step before any tool is downloaded.
  if (qemu) require_qemu_prerequisites(rt);
  std::vector<std::string> kept;
  for (const auto& t : tools) kept.push_back(t.name);
  log::debug(kToolFoldersLog, "{}: {}", lookup_message("wizard.tools.to_install"), fmt::join(kept, ", "));
  return out;
}

}  // namespace rux::cli::wizard
