// The tool setup of one framework version for the graphical installations.

#include "gui/commands/tarvik_tools.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "gui/app_state.hpp"
#include "gui/events.hpp"
#include "gui/utils/mirrors.hpp"
#include "lib/environment/activation.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "lib/tools/tool_install.hpp"
#include "lib/framework/version_paths.hpp"

namespace rux::gui::commands::tarvik_tools {

namespace fs = std::filesystem;
using messages::lookup_message;
using rux::tarvik_tools::Tool;
using rux::tarvik_tools::ToolsFile;

namespace {

// Holds the replacement for the clean-up. It is empty until set, and its one setter is compiled
// only with RUX_TESTING, so other builds take the real clean-up. Being a local static, it is
// created at the first call and does not depend on the initialization order of other files.
std::function<void(const fs::path&)>& cleanup_remove_function() {
  static std::function<void(const fs::path&)> remove;
  return remove;
}

/// The clean-up after the tools (or the test's stand-in for it); whether it
/// cleaned (tool_downloads::CleanUp::cleaned).
bool clean_up_download_folder(const fs::path& folder, const std::vector<std::string>& written,
                              const std::set<std::string>& named, const std::vector<tool_downloads::KeptFolder>& kept) {
  // True when a replacement is set. It has no result of its own, so it counts as having cleaned
  // unless it throws.
  if (const auto& remove = cleanup_remove_function()) {
    remove(folder);
    return true;
  }
  return tool_downloads::clean_up(folder, written, named, kept).cleaned();
}

// The setup keeps its paths as text that also goes into messages, so bytes that are not UTF-8 are
// refused here, before a folder is created. The error shows a lossy form of the path and so stays
// valid text itself.
std::string path_text(const fs::path& path) {
  const std::string& text = path.native();
  if (!is_valid_utf8(text)) throw Error(fmt::format("path is not valid UTF-8: {}", utf8_lossy(text)));
  return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

}  // namespace

// --- paths --------------------------------------------------------------------

ToolSetup ToolSetup::create(const Settings& settings, const fs::path& base_folder, const fs::path& tarvik_folder) {
  ToolSetup setup;
  // An unset name appends "", which names the base folder itself; cleanup_kept_folders lists that
  // folder for this reason among others. An absolute name replaces the base: "/opt/base" with
  // "/data/dl" gives "/data/dl".
  setup.download_dir = path_text(base_folder / settings.tool_download_folder_name.value_or(""));
  setup.install_dir = path_text(base_folder / settings.tool_install_folder_name.value_or(""));
  setup.tools_json_path = path_text(tarvik_folder / settings.tools_json_file.value_or(""));
  return setup;
}

// Each failure gets its own text in the window and is then rethrown, so that setup_tools stops and
// adds its own prefix. The install folder is added to the path only after both folders could be
// made.
void ToolSetup::create_directories(const AppHandle& app) const {
  try {
    tool_downloads::make_download_folder(download_dir);
  } catch (const Error& e) {
    send_message(app, lookup_message("gui.setup_tools.dir_create_failed", {{"error", e.what()}}), "error");
    throw;
  }
  try {
    ensure_path(install_dir);
  } catch (const Error& e) {
    send_message(app, lookup_message("gui.setup_tools.install_dir_create_failed", {{"error", e.what()}}), "error");
    throw;
  }
  add_path_to_path(install_dir);
}

void ToolSetup::validate_tools_json() const {
  std::error_code ec;
  fs::file_status status = fs::status(tools_json_path, ec);
  // The error_code form does not throw, so a lookup that fails for another reason, such as missing
  // permission, ends in the same message as a missing file. Only existence is tested; reading and
  // parsing come later in setup_tools.
  if (ec || !fs::exists(status)) {
    throw Error(lookup_message("gui.setup_tools.tools_json_not_found", {{"path", tools_json_path}}));
  }
}

// --- selection ------------------------------------------------------------------

std::vector<Tool> select_tools(const std::vector<Tool>& tools, const Settings& settings, const std::string& version) {
  // Three cases. Without any per-version choices, only the tools marked "always" stay. With
  // choices, but none for this version, the whole list stays. With an entry for it, the "always"
  // tools and the chosen names stay, so for A (always), B and C and the choice [C] the result is A
  // and C, and an empty choice leaves A.
  if (!settings.tarvik_tools_per_version) {
    std::vector<Tool> kept;
    std::copy_if(tools.begin(), tools.end(), std::back_inserter(kept),
                 [](const Tool& tool) { return tool.install == "always"; });
    return kept;
  }
  auto entry = settings.tarvik_tools_per_version->find(version);
  if (entry == settings.tarvik_tools_per_version->end()) return tools;
  const std::vector<std::string>& chosen = entry->second;
  std::vector<Tool> kept;
  std::copy_if(tools.begin(), tools.end(), std::back_inserter(kept), [&](const Tool& tool) {
    return tool.install == "always" || std::find(chosen.begin(), chosen.end(), tool.name) != chosen.end();
  });
  log::info(kTarget, "Filtered to {} tools based on user selection for {}", kept.size(), version);
  return kept;
}

// --- clean-up ---------------------------------------------------------------------

std::vector<tool_downloads::KeptFolder> cleanup_kept_folders(const Settings& settings, const fs::path& base_folder,
                                                             const fs::path& tarvik_folder,
                                                             const fs::path& install_dir) {
  std::vector<tool_downloads::KeptFolder> kept = tool_downloads::kept_folders(settings);
  // The folders this setup worked out itself are added to those known from the settings. The text
  // beside each one says what the folder is.
  kept.push_back({base_folder, lookup_message("cleanup.what.base")});
  kept.push_back({tarvik_folder, lookup_message("cleanup.what.framework")});
  kept.push_back({install_dir, lookup_message("cleanup.what.tool_install")});
  return kept;
}

// --- the setup ------------------------------------------------------------------------

std::vector<std::string> setup_tools(const AppHandle& app, const Settings& settings, const std::string& version,
                                     const VersionPaths& version_paths, const std::optional<fs::path>& offline_folder,
                                     const std::vector<std::string>& copied_archives) {
  log::info(kTarget, "Setting up tools...");
  const bool simple = is_simple_installation(app);

  // Adds the version to each event, so the window can tell which installation it belongs to. The
  // percentages sent here are 65, 90, 93 and 95 on the way forward, and 0 with the Error stage.
  auto progress_event = [&](InstallationStage stage, std::uint32_t percentage, std::string message,
                            std::string detail) {
    emit_installation_event(app, InstallationProgress{stage, percentage, std::move(message), std::move(detail),
                                                      version});
  };

  fs::path tarvik_folder = version_paths.tarvik_folder;
  // Refuses "" and "/", which have no folder name and so no parent to use as the base.
  if (!tarvik_folder.has_relative_path()) throw Error("Failed to get parent directory of TARVIK path");
  // Without this step "/opt/v1/fw/" would give "/opt/v1/fw" as its parent, and the tools would
  // land inside the framework folder; with it the base is "/opt/v1".
  if (tarvik_folder.filename().empty()) tarvik_folder = tarvik_folder.parent_path();  // a trailing "/"
  const fs::path base_folder = tarvik_folder.parent_path();

  ToolSetup setup;
  try {
    setup = ToolSetup::create(settings, base_folder, tarvik_folder);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to initialize tool setup: {}", e.what()));
  }
  try {
    setup.create_directories(app);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to create tool directories: {}", e.what()));
  }
  try {
    setup.validate_tools_json();
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to validate tools.json: {}", e.what()));
  }

  ToolsFile tools_file;
  try {
    tools_file = rux::tarvik_tools::read_and_parse_tools_file(setup.tools_json_path);
  } catch (const Error& e) {
    std::string text = lookup_message("gui.setup_tools.tools_json_parse_failed", {{"error", e.what()}});
    emit_log_message(app, MessageLevel::Error, text);
    throw Error(text);
  }

  // Taken from the full list, before the selection drops tools, so the clean-up also knows the
  // archive names of tools that were not chosen.
  const std::set<std::string> archive_names = tool_downloads::archive_names(tools_file);
  // Changes the list in place and has to run before the selection, whose result replaces that
  // list.
  force_required_tools(tools_file);
  tools_file.tools = select_tools(tools_file.tools, settings, version);

  // Looks at the selected tools, so a deselected emulator does not ask for its system packages.
  // Any name that contains "qemu" counts.
  bool has_qemu = std::any_of(tools_file.tools.begin(), tools_file.tools.end(),
                              [](const Tool& tool) { return contains(tool.name, "qemu"); });
  if (has_qemu) {
    std::vector<std::string> missing;
    try {
      // A check that cannot run and a check that finds packages missing both stop the setup here,
      // before the first download; they differ in the text sent to the window.
      missing = check_qemu_prerequisites();
    } catch (const Error& e) {
      log::error(kTarget, "{}: {}", lookup_message("wizard.qemu.prerequisites.check_error"), e.what());
      std::string text = lookup_message("gui.setup_tools.qemu_prerequisites_check.failed", {{"error", e.what()}});
      progress_event(InstallationStage::Tools, 65, text,
                     lookup_message("gui.setup_tools.qemu_prerequisites_check.xyz"));
      throw Error(text);
    }
    if (!missing.empty()) {
      std::string list = fmt::format("{}", fmt::join(missing, ", "));
      log::error(kTarget, "{}: {}", lookup_message("wizard.qemu.prerequisites.missing"), debug_form(missing));
      progress_event(InstallationStage::Tools, 65, lookup_message("gui.setup_tools.qemu_prerequisites_check.missing"),
                     lookup_message("gui.setup_tools.qemu_prerequisites_check.missing_details", {{"list", list}}));
      throw Error(lookup_message("gui.setup_tools.qemu_prerequisites_check.failed", {{"error", list}}));
    }
  }

  // Counted after the selection, so the progress refers to the tools that will really be set up.
  const auto kept = static_cast<std::uint32_t>(tools_file.tools.size());
  progress_event(InstallationStage::Tools, 65, lookup_message("gui.setup_tools.installation_starting"),
                 lookup_message("gui.setup_tools.preparing_tools", {{"count", kept}}));

  ToolSetupProgress progress(app, version, kept);
  std::string tools_mirror = utils::get_mirror_to_use(app, settings, utils::MirrorKind::Tools, simple);

  // What this setup wrote into the download folder: the offline copy's
  // archives (when they went there), then the downloads.
  std::vector<std::string> written;
  // When the offline archives were copied to another folder they are not listed here, because the
  // list describes the contents of this download folder alone.
  if (same_place(version_paths.tool_download_folder, setup.download_dir)) written = copied_archives;
  rux::tarvik_tools::DownloadList download_list;
  try {
    // The rux:: picks the library function; this namespace has its own setup_tools. An empty
    // mirror text is passed on as "no mirror". If the call throws, the function ends before the
    // clean-up, so what was already downloaded stays.
    download_list = rux::setup_tools(
        tools_file, settings.target.value_or(std::vector<std::string>{}), setup.download_dir, setup.install_dir,
        tools_mirror.empty() ? std::nullopt : std::optional<std::string>(tools_mirror),
        [progress](DownloadProgress message) { progress(std::move(message)); }, &written);
  } catch (const Error& e) {
    progress_event(InstallationStage::Error, 0, lookup_message("gui.setup_tools.setup_failed"), e.what());
    throw Error(lookup_message("gui.setup_tools.setup_failed_error", {{"error", e.what()}}));
  }
  progress.finish();
  log::info(kTarget, "Setting up tools... to directory: {}", setup.install_dir);

  // An unset option means no clean-up. A failure in it is logged and shown but does not stop the
  // setup, because the tools are already installed at this point.
  if (settings.cleanup.value_or(false)) {
    try {
      // Nothing removed and the folder kept: its line (why it stays) says all.
      if (clean_up_download_folder(setup.download_dir, written, archive_names,
                                   cleanup_kept_folders(settings, base_folder, tarvik_folder, setup.install_dir))) {
        log::info(kTarget, "Cleaned up tools download directory: {}", setup.download_dir);
        emit_log_message(app, MessageLevel::Success, lookup_message("gui.setup_tools.cleanup.success"));
      }
    } catch (const std::exception& e) {
      log::error(kTarget, "Failed to clean up tools download directory {}: {}", setup.download_dir, e.what());
      emit_log_message(app, MessageLevel::Error, lookup_message("gui.setup_tools.cleanup.failure"));
    }
  }

  progress_event(InstallationStage::Python, 90, lookup_message("gui.setup_tools.python_setup_starting"),
                 lookup_message("gui.setup_tools.python_installing"));

  VersionPaths paths;
  try {
    // The Python part uses paths worked out again from the settings and the version, not the
    // caller's version_paths.
    paths = get_version_paths(settings, version);
  } catch (const Error&) {
    throw Error("Failed to setup environment paths for tarvik versions");
  }
  std::vector<std::string> features = settings.get_features_for_version(version);
  log::info(kTarget, "Installing Python environment for {} with features: {}", version, debug_form(features));
  std::string pypi_mirror = utils::get_mirror_to_use(app, settings, utils::MirrorKind::Pypi, simple);

  try {
    // Comes after the tools; a failure here throws, but the installed tools stay in place. An
    // empty mirror text again means that none is given.
    install_python_env(paths, paths.actual_version, paths.tool_install_folder, features, offline_folder,
                       pypi_mirror.empty() ? std::nullopt : std::optional<std::string>(pypi_mirror), true);
  } catch (const Error& e) {
    log::error(kTarget, "Failed to install Python environment: {}", e.what());
    progress_event(InstallationStage::Error, 0, lookup_message("gui.setup_tools.python_setup_failed"), e.what());
    throw Error(fmt::format("Failed to install Python environment: {}", e.what()));
  }
  log::info(kTarget, "Python environment installed");
  progress_event(InstallationStage::Python, 93, lookup_message("gui.setup_tools.python_configured"),
                 lookup_message("gui.setup_tools.python_deps_installed"));
  emit_log_message(app, MessageLevel::Success, lookup_message("gui.setup_tools.python_installed"));

  // Built from the selected tools and the list of what was set up for them, so tools dropped by
  // the selection add no path. This list is the function's result.
  std::vector<std::string> exports =
      get_tools_export_paths_from_list(tools_file, download_list, setup.install_dir);

  progress_event(InstallationStage::Configure, 95, lookup_message("gui.setup_tools.configuring_env"),
                 lookup_message("gui.setup_tools.configuring_dev_env"));
  emit_log_message(app, MessageLevel::Success, lookup_message("gui.setup_tools.setup_completed"));
  return exports;
}

#ifdef RUX_TESTING
namespace testing {
// The function stays in force for later setups until it is replaced; an empty one brings the real
// clean-up back.
void set_cleanup_remove_function(std::function<void(const fs::path&)> remove) {
  cleanup_remove_function() = std::move(remove);
}
}  // namespace testing
#endif

}  // namespace rux::gui::commands::tarvik_tools
