// The installation of every chosen version, one after another: folders,
// features, tools, clone, tool folders and list, tool installation, clean-up,
// Python environment and the post-install steps.

#include <memory>

#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/paths.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/tools/offline_installer.hpp"

namespace rux::cli::wizard {
namespace {

namespace fs = std::filesystem;
using messages::lookup_message;
constexpr std::string_view kVersionsLog = "rux::cli::wizard";

/// The installation folder is a framework checkout: used as it is, when it is whole.
void check_existing_checkout(const Settings& config, const VersionPaths& paths, Runtime& rt) {
  const std::string folder = utf8_lossy(paths.tarvik_folder.native());
  if (auto incomplete = rt.services.incomplete_checkout(paths.tarvik_folder, config.recurse_submodules == true)) {
    const std::string text = unusable_framework_folder_text(folder, *incomplete);
    log::error(kVersionsLog, "{}", text);
    throw Error(text);
  }
}

void clone_version(const Settings& config, const VersionPaths& paths, const std::string& version, bool offline,
                   Runtime& rt) {
  if (paths.using_existing_tarvik) {
    // Offline it was checked before anything was written into it.
    if (!offline) check_existing_checkout(config, paths, rt);
    return;
  }
  DownloadConfig request{utf8_lossy(paths.tarvik_folder.native()),
                         version,
                         config.repo_stub,
                         config.tarvik_mirror,
                         config.recurse_submodules,
                         config.non_interactive,
                         offline};
  try {
    download_tarvik(std::move(request), rt);
  } catch (const DownloadError& e) {
    switch (e.kind()) {
      case DownloadError::Kind::PathCreationFailed:
        log::error(kVersionsLog, "{} {}", lookup_message("wizard.tarvik.path_creation_failure"), debug_quote(e.what()));
        break;
      case DownloadError::Kind::CloneFailed:
        log::error(kVersionsLog, "{} {}", lookup_message("wizard.tarvik.failure"), debug_quote(e.what()));
        break;
      case DownloadError::Kind::UserCancelled:
        log::error(kVersionsLog, "{}", lookup_message("wizard.tarvik.user_cancelled"));
        throw;  // the installation takes away what it made as a cancel
    }
    throw Error(e.what());
  }
  log::debug(kVersionsLog, "{}", lookup_message("wizard.tarvik.success"));
}

/// The Python environment, its folder, the export paths and the post-install
/// steps. The environment that is there waits aside until they have all
/// worked, and comes back when one fails or the run is interrupted.
void finish_version(const Settings& config, const VersionPaths& paths, const VersionTools& tools,
                    tarvik_tools::DownloadList installed, const FeatureChoice& features,
                    const std::optional<fs::path>& archive_folder, Runtime& rt) {
  auto kept = std::make_shared<version_manager::KeptPythonEnvironment>(
      paths.python_venv_folder, version_manager::KeptPythonEnvironment::For::installation);
  interrupt::OnInterrupt put_back([kept] { kept->put_back(); });
  try {
    rt.services.install_python_env(paths, paths.actual_version, tools.install_folder, features.names, archive_folder,
                                   config.pypi_mirror, true);
  } catch (const Error& e) {
    interrupt::hold_if_interrupted();  // an interrupted environment is no failure to report
    log::error(kVersionsLog, "Failed to install Python environment: {}", e.what());
    throw Error(e.what());
  }
  log::info(kVersionsLog, "{}", lookup_message("wizard.python.env_installed"));
  try {
    ensure_path(paths.python_venv_folder.string());
  } catch (const Error& e) {
    throw Error(lookup_message("wizard.error.create_python_env", {{"error", e.what()}}));
  }
  const std::string install_folder = utf8_lossy(tools.install_folder.native());
  const auto export_paths = get_tools_export_paths_from_list(tools.tools, std::move(installed), install_folder);
  rt.services.post_install(paths.activation_script_folder.value_or(std::string()),
                           utf8_lossy(paths.tarvik_folder.native()), paths.actual_version, install_folder, export_paths,
                           utf8_lossy(paths.python_venv_folder.native()), utf8_lossy(paths.python_executable.native()),
                           config.create_bat_activation_script == true);
  kept->drop();
}

}  // namespace

void check_offline_framework_folders(const Settings& config, Runtime& rt) {
  for (const auto& version : config.tarvik_versions.value_or(std::vector<std::string>{})) {
    VersionPaths paths;
    try {
      paths = get_version_paths(config, version);
    } catch (const Error&) {
      continue;  // reported where the version is installed
    }
    if (paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder))
      check_existing_checkout(config, paths, rt);
  }
}

void check_constraints_files(const Settings& config, const std::optional<fs::path>& archive_folder, Runtime& rt) {
  for (const auto& version : config.tarvik_versions.value_or(std::vector<std::string>{})) {
    VersionPaths paths;
    try {
      paths = get_version_paths(config, version);
    } catch (const Error&) {
      continue;  // reported where the version is installed
    }
    try {
      rt.services.check_constraints_file(paths.tool_install_folder, version, archive_folder);
    } catch (const ConstraintsKept&) {
      throw;  // logged by the check: the file, why it stays and what to do; nothing was installed
    } catch (const Error& e) {
      log::error(kVersionsLog, "Failed to install Python environment: {}", e.what());
      throw Error(e.what());
    }
  }
}

std::vector<std::string> install_versions(Settings& config, bool offline, const std::optional<fs::path>& archive_folder,
                                          Runtime& rt) {
  FirstInstallations made;
  std::vector<std::string> completed;
  install_versions(config, offline, archive_folder, rt, made, completed);
  for (auto& [version, first] : made) first.keep();
  return completed;
}

void install_versions(Settings& config, bool offline, const std::optional<fs::path>& archive_folder, Runtime& rt,
                      FirstInstallations& made, std::vector<std::string>& completed,
                      const std::function<void()>& on_completed) {
  if (!config.tarvik_features_per_version) config.tarvik_features_per_version.emplace();
  const std::vector<std::string> versions = config.tarvik_versions.value_or(std::vector<std::string>{});
  auto first_installation = [&made](const std::string& version) -> installation_checks::FirstInstallation* {
    for (auto& [name, first] : made) {
      if (name == version) return &first;
    }
    return nullptr;
  };
  for (const auto& version : versions) {
    VersionPaths paths;
    try {
      paths = get_version_paths(config, version);
    } catch (const Error& e) {
      log::error(kVersionsLog, "Failed to get version paths: {}", e.what());
      throw Error(e.what());
    }
    config.tarvik_path = paths.tarvik_folder;
    rt.services.add_path_to_path(paths.tarvik_folder.string());
    const installation_checks::VersionPlan plan{paths, offline, offline, registry_file_path(config)};
    // What a run of it that did not end left goes before anything reads the framework folder
    // (offline, before the archive's copies).
    if (first_installation(version) == nullptr) installation_checks::take_away_leftover_checkout(plan, version);

    const auto features = choose_features(config, version, paths.tarvik_folder, offline, rt);
    if (!features) continue;  // dropped: nothing more of this version is done
    const auto selected_tools = choose_tools(config, version, offline, rt);
    if (rt.python_check) rt.python_check->stop_if_failed();
    // What this version's first installation makes from here on goes again
    // when it fails (offline, the entry was made before the archive's copies).
    installation_checks::FirstInstallation* first = first_installation(version);
    if (first == nullptr) {
      made.emplace_back(version, installation_checks::FirstInstallation(plan));
      first = &made.back().second;
    }
    try {
      clone_version(config, paths, version, offline, rt);
    } catch (const DownloadError& e) {
      // The user answered no: what the run made goes, told as a cancel.
      first->cancel();
      throw Error(e.what());
    }
    // Nothing after the clone goes on without a Python that passed its check.
    if (rt.python_check) rt.python_check->finish();
    first->look_at_tools();
    VersionTools tools = prepare_version_tools(config, paths, version, selected_tools, offline, archive_folder, rt);

    tarvik_tools::DownloadList installed;
    try {
      installed = download_and_extract_tools(config, tools.tools, tools.download_folder, tools.install_folder, rt,
                                             &tools.written);
    } catch (const Error& e) {
      log::error(kVersionsLog, "Failed to download and extract tools: {}", e.what());
      throw Error(e.what());
    }
    log::info(kVersionsLog, "{}: {}", lookup_message("wizard.tools.downloaded"), shown_text(tools.tools_json_path));
    if (config.cleanup == true) clean_up_download_folder(tools, config, paths);

    finish_version(config, paths, tools, std::move(installed), *features, archive_folder, rt);
    completed.push_back(version);
    if (on_completed) on_completed();
  }
}

}  // namespace rux::cli::wizard
