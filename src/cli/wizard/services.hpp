#pragma once
// The services of the core library that the installation wizard calls,
// gathered in one record of functions so that tests can replace each one and
// record the calls. Services::real() holds the core library's own.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/git/clone.hpp"
#include "lib/network/mirror_latency.hpp"
#include "lib/environment/python_sanity_check.hpp"
#include "lib/settings/settings.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/system/system_dependencies.hpp"
#include "lib/framework/tarvik_features.hpp"
#include "lib/framework/tarvik_tools.hpp"
#include "lib/framework/tarvik_versions.hpp"
#include "lib/tools/tool_install.hpp"

namespace rux::cli::wizard {

struct Services {
  using Path = std::filesystem::path;
  using OptText = std::optional<std::string>;

  // Offline archive.
  std::function<Settings(Settings, const Path& target_folder)> use_offline_archive;
  std::function<void(const Path& archive_folder, const Settings&)> copy_tarvik_from_offline_archive;
  std::function<void(const Path& archive_folder, const std::string& destination)> copy_components_from_offline_archive;
  std::function<void(const Path& folder)> merge_requirements_files;
  /// The archive's "dist" folder copied into the tool download folder; the
  /// paths written, relative to it (tool_downloads::copy_offline_archives).
  std::function<std::vector<std::string>(const Path& dist, const Path& download_folder)> copy_offline_archives;

  // Checks of the machine.
  std::function<PrerequisitesCheckResult()> check_prerequisites;
  std::function<std::vector<std::string>()> check_qemu_prerequisites;
  std::function<std::vector<SanityCheckResult>(const OptText& interpreter, bool skip_network)> python_sanity_check;

  // Metadata.
  std::function<tarvik_versions::Releases()> get_tarvik_versions;
  std::function<std::vector<std::string>(std::string_view target, bool include_pre_releases)> get_tarvik_names;
  std::function<std::vector<mirror_latency::MirrorEntry>(const std::vector<std::string>&)> calculate_mirrors_latency;
  std::function<tarvik_features::RequirementsMetadata(const std::string& url)> fetch_requirements;
  std::function<tarvik_tools::ToolsFile(const std::string& url)> fetch_tools_file;
  std::function<tarvik_tools::ToolsFile(const std::string& path)> read_tools_file;

  // Installation.
  /// The clone ends as a failure once `stop` is requested.
  std::function<std::string(const std::string& path, const OptText& repo_stub, const std::string& version,
                            const OptText& mirror, bool with_submodules, git::ProgressSender tx, std::stop_token stop)>
      clone;
  /// Why the framework folder is no complete checkout (none when it is one).
  std::function<OptText(const Path& folder, bool submodules)> incomplete_checkout;
  /// `downloaded` receives the names of the archives it downloaded (see rux::setup_tools).
  std::function<tarvik_tools::DownloadList(const tarvik_tools::ToolsFile&, std::vector<std::string> targets,
                                           const Path& download_folder, const Path& install_folder,
                                           const OptText& tools_mirror, const ToolProgressCallback&,
                                           std::vector<std::string>* downloaded)>
      setup_tools;
  std::function<void(const VersionPaths&, const std::string& version, const Path& tools_folder,
                     const std::vector<std::string>& features, const std::optional<Path>& offline_folder,
                     const OptText& pypi_mirror, bool reinstall)>
      install_python_env;
  /// Before anything of the run is made: throws when the constraints file of
  /// the version could not take its place (rux::check_constraints_file).
  std::function<void(const Path& tools_folder, const std::string& version, const std::optional<Path>& offline_folder)>
      check_constraints_file;
  std::function<void(const std::string& script_folder, const std::string& tarvik_path, const std::string& version,
                     const std::string& tools_path, const std::vector<std::string>& export_paths,
                     const OptText& python_env_path, const std::string& python_bin_path, bool create_bat)>
      post_install;
  std::function<void(const std::string& folder)> add_path_to_path;

  // What the run writes at its end.
  /// Before anything is installed: throws when the settings file or the
  /// registry the run writes at its end is a link to a file of another kind
  /// (or a registry that cannot be read), which would fail the run there.
  std::function<void(const Settings&)> check_saved_files;
  std::function<std::filesystem::path(const Settings&)> save_settings;  ///< the file written
  std::function<void(const Settings&)> save_registry;

  /// The core library's services.
  static Services real();
};

}  // namespace rux::cli::wizard
