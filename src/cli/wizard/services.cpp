/*
 * Binds the wizard's service record to the core library. real_runtime() puts the record into the
 * Runtime, and the wizard's steps then reach the library through rt.services. The functions
 * capture nothing, so the record holds no state between calls, and what the library throws passes
 * through to the caller. Most only forward their arguments; the exceptions work out a folder, turn
 * a reported failure into an Error or choose which files to check. In a run, check_saved_files
 * comes before anything is installed and save_registry after the versions are done.
 */
#include "cli/wizard/services.hpp"

#include "lib/environment/activation.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/git/checkout_state.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/environment/post_install.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/tools/tool_downloads.hpp"
#include "lib/framework/tool_selection.hpp"

namespace rux::cli::wizard {

// Each function of the record must be assigned here. One left out still compiles, but calling it
// throws std::bad_function_call in the middle of a run.
Services Services::real() {
  Services s;
  // The settings are moved in and a new value comes back, which run_steps puts in place of its
  // own. The rux:: prefix is needed: inside this member function the plain name would find the
  // record's field instead of the library function.
  s.use_offline_archive = [](Settings settings, const Path& folder) {
    return rux::use_offline_archive(std::move(settings), folder);
  };
  s.copy_tarvik_from_offline_archive = [](const Path& folder, const Settings& settings) {
    rux::copy_tarvik_from_offline_archive(folder, settings);
  };
  // offline_copies calls this after the framework copy and only warns when it throws an Error,
  // whereas an Error from the framework copy ends the run.
  s.copy_components_from_offline_archive = [](const Path& folder, const std::string& destination) {
    rux::copy_components_from_offline_archive(folder, destination);
  };
  // Two steps up must reach the framework folder: "fw/tools/requirements" gives "fw/tools", then
  // "fw". The folder must come without a trailing slash, since the first step would then remove
  // only the slash and the result would be "fw/tools".
  s.merge_requirements_files = [](const Path& folder) {
    // "{framework}/tools/requirements": no link below the framework folder is followed.
    rux::merge_requirements_files(folder, folder.parent_path().parent_path());
  };
  s.copy_offline_archives = [](const Path& dist, const Path& download_folder) {
    return tool_downloads::copy_offline_archives(dist, download_folder);
  };
  s.check_prerequisites = [] { return rux::check_prerequisites_with_result(); };
  s.check_qemu_prerequisites = [] { return rux::check_qemu_prerequisites(); };
  s.python_sanity_check = [](const OptText& interpreter, bool skip_network) {
    return rux::python_sanity_check(interpreter, skip_network);
  };
  s.get_tarvik_versions = [] { return tarvik_versions::get_tarvik_versions(); };
  // select_tarvik_version passes true for include_pre_releases when it asks questions and false
  // when it takes the first name itself.
  s.get_tarvik_names = [](std::string_view target, bool include_pre_releases) {
    return tarvik_versions::get_tarvik_names(target, include_pre_releases);
  };
  // The order of the returned entries matters to select_single_mirror, which takes the first one
  // in a run without questions.
  s.calculate_mirrors_latency = [](const std::vector<std::string>& candidates) {
    return mirror_latency::calculate_mirrors_latency(candidates);
  };
  s.fetch_requirements = [](const std::string& url) { return tarvik_features::RequirementsMetadata::from_url(url); };
  s.fetch_tools_file = [](const std::string& url) { return tool_selection::fetch_tools_file(url); };
  s.read_tools_file = [](const std::string& path) { return tarvik_tools::read_and_parse_tools_file(path); };
  // The progress sender and the stop token are taken by value and moved on, so the caller gives up
  // its copies to this call.
  s.clone = [](const std::string& path, const OptText& stub, const std::string& version, const OptText& mirror,
               bool with_submodules, git::ProgressSender tx, std::stop_token stop) {
    return rux::get_vesk_tarvik(path, stub, version, mirror, with_submodules, std::move(tx), std::move(stop));
  };
  s.incomplete_checkout = [](const Path& folder, bool submodules) {
    return git::incomplete_checkout(folder, submodules);
  };
  // The progress callback is passed on by reference and the downloaded list by pointer, so both
  // must outlive the call.
  s.setup_tools = [](const tarvik_tools::ToolsFile& tools, std::vector<std::string> targets, const Path& download,
                     const Path& install, const OptText& mirror, const ToolProgressCallback& progress,
                     std::vector<std::string>* downloaded) {
    return rux::setup_tools(tools, std::move(targets), download, install, mirror, progress, downloaded);
  };
  s.install_python_env = [](const VersionPaths& paths, const std::string& version, const Path& tools,
                            const std::vector<std::string>& features, const std::optional<Path>& offline,
                            const OptText& mirror, bool reinstall) {
    rux::install_python_env(paths, version, tools, features, offline, mirror, reinstall);
  };
  s.check_constraints_file = [](const Path& tools, const std::string& version, const std::optional<Path>& offline) {
    rux::check_constraints_file(tools, version, offline);
  };
  s.post_install = [](const std::string& script_folder, const std::string& tarvik_path, const std::string& version,
                      const std::string& tools_path, const std::vector<std::string>& export_paths,
                      const OptText& python_env_path, const std::string& python_bin_path, bool create_bat) {
    // An installation without its activation scripts has failed: no record
    // names a script rux did not write.
    const PostInstallResult result =
        rux::single_version_post_install(script_folder, tarvik_path, version, tools_path, export_paths, python_env_path,
                                         std::nullopt, python_bin_path, create_bat);
    // The library reports this failure as a value, which would be easy to miss; throwing makes it
    // fail the step. Nothing else of the result is passed on.
    if (result.script_failure) throw Error(*result.script_failure);
  };
  s.add_path_to_path = [](const std::string& folder) { rux::add_path_to_path(folder); };
  // With non_interactive true and no save path, only the registry is checked; with a save path, or
  // with non_interactive false or unset, the settings file is checked first as well. The condition
  // must match the one by which the run later writes that file.
  s.check_saved_files = [](const Settings& settings) {
    // The settings file is written unless a run without questions has no
    // path for it (save_config_if_desired).
    if (!(settings.non_interactive == true && !settings.config_file_save_path)) settings.check_save_target();
    // Checked in every case, because each run that gets to its end writes the registry.
    TarvikConfig::check_file(registry_file_path(settings));
  };
  s.save_settings = [](const Settings& settings) { return settings.save(); };
  // write_registry creates the registry's folder before this call and, at the end of a run, passes
  // settings whose versions are the completed ones only.
  s.save_registry = [](const Settings& settings) { save_vesk_ide_json(settings); };
  return s;
}

}  // namespace rux::cli::wizard
