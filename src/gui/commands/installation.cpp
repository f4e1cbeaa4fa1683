#include "gui/commands/installation.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "gui/app_state.hpp"
#include "gui/commands/installation_steps.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "gui/commands/version_management.hpp"
#include "gui/events.hpp"
#include "gui/log_executor.hpp"
#include "gui/utils/mirrors.hpp"
#include "lib/base/channel.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/environment/post_install.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/fs/tree.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/base/text_utils.hpp"
#include "lib/registry/version_manager.hpp"
#include "lib/tools/completed_versions.hpp"

namespace rux::gui::commands::installation {

namespace fs = std::filesystem;
using messages::lookup_message;
using messages::MessageArg;
using Stage = InstallationStage;
using OptText = std::optional<std::string>;
using detail::progress;
using detail::run_exclusive;
using detail::say;

namespace {

#ifdef RUX_TESTING
testing::CloneFunction& clone_override() {
  static testing::CloneFunction clone;
  return clone;
}
std::mutex& clone_override_mutex() {
  static std::mutex mutex;
  return mutex;
}
#endif

std::string run_clone(const std::string& path, const OptText& repo_stub, const std::string& version,
                      const OptText& mirror, bool with_submodules, git::ProgressSender tx) {
#ifdef RUX_TESTING
  testing::CloneFunction clone;
  {
    std::lock_guard lock(clone_override_mutex());
    clone = clone_override();
  }
  if (clone) return clone(path, repo_stub, version, mirror, with_submodules, std::move(tx));
#endif
  return get_vesk_tarvik(path, repo_stub, version, mirror, with_submodules, std::move(tx));
}

}  // namespace

// --- one version -------------------------------------------------------------

void download_tarvik(const AppHandle& app, const Settings& settings, const std::string& version,
                     const VersionPaths& paths) {
  auto [tx, rx] = make_channel<git::ProgressMessage>();
  const std::string folder = paths.tarvik_folder.string();
  // What is made for the clone goes again when the clone fails.
  CheckoutFolder made = make_checkout_folder(paths.tarvik_folder);

  progress(app, Stage::Download, 0, lookup_message("gui.installation.download_starting", {{"version", version}}),
           lookup_message("gui.installation.download_preparing"), version);
  const bool simple = is_simple_installation(app);
  const std::string mirror = utils::get_mirror_to_use(app, settings, utils::MirrorKind::Tarvik, simple);
  say(app, MessageLevel::Info, "gui.installation.cloning_from_mirror", {{"version", version}, {"mirror", mirror}});

  // The clone's outcome: none on success, else the failure text.
  OptText failure;
  try {
    std::thread worker([&failure, tx = std::move(tx), folder, version, mirror, stub = settings.repo_stub,
                        submodules = settings.recurse_submodules.value_or(false)]() mutable {
      try {
        run_clone(folder, stub, version, mirror.empty() ? OptText() : OptText(mirror), submodules, std::move(tx));
      } catch (const Error& e) {
        failure = e.what();
      } catch (const std::exception& e) {
        log::error(kTarget, "The clone of {} ended unexpectedly: {}", version, e.what());
        failure = lookup_message("gui.installation.thread_panic", {{"error", "Any { .. }"}});
      } catch (...) {
        log::error(kTarget, "The clone of {} ended unexpectedly", version);
        failure = lookup_message("gui.installation.thread_panic", {{"error", "Any { .. }"}});
      }
    });
    worker.join();
  } catch (const std::system_error& e) {
    // The system refused the worker thread: a failed clone.
    failure = e.what();
  }

  if (failure) {
    progress(app, Stage::Error, 0, lookup_message("gui.installation.download_failed", {{"version", version}}), *failure,
             version);
    throw Error(*failure);
  }
  made.keep();
  progress(app, Stage::Extract, 70, lookup_message("gui.installation.ready_for_tools", {{"version", version}}),
           lookup_message("gui.installation.location", {{"path", folder}}), version);
  say(app, MessageLevel::Success, "gui.installation.downloaded_successfully", {{"version", version}, {"path", folder}});
}

void install_single_version(const AppHandle& app, const std::string& version, const Settings& settings,
                            installation_checks::FirstInstallation* first) {
  log::info(kTarget, "Installing TARVIK version: {}", version);
  VersionPaths paths;
  try {
    paths = get_version_paths(settings, version);
  } catch (const Error& e) {
    log::error(kTarget, "Failed to get version paths: {}", e.what());
    throw Error(e.what());
  }

  // A constraints file the run could not place stops it before the clone.
  try {
    check_constraints_file(paths.tool_install_folder, version, std::nullopt);
  } catch (const ConstraintsKept& e) {
    // Nothing was installed: the text names the file and what to do.
    progress(app, Stage::Error, 0, lookup_message("gui.setup_tools.python_setup_failed"), e.what(), version);
    throw Error(e.what());
  } catch (const Error& e) {
    progress(app, Stage::Error, 0, lookup_message("gui.setup_tools.python_setup_failed"), e.what(), version);
    throw Error(fmt::format("Failed to install Python environment: {}", e.what()));
  }

  if (paths.using_existing_tarvik) {
    log::info(kTarget, "Using existing TARVIK directory: {}", paths.tarvik_folder.string());
    send_message(app, lookup_message("gui.installation.using_existing", {{"path", paths.tarvik_folder}}), "info");
    log::debug(kTarget, "Using TARVIK version: {}", paths.actual_version);
  } else {
    download_tarvik(app, settings, version, paths);
  }
  if (first != nullptr) first->look_at_tools();

  // The environment that is there waits aside until the version's steps
  // have all worked, and comes back when one fails.
  version_manager::KeptPythonEnvironment environment(paths.python_venv_folder,
                                                     version_manager::KeptPythonEnvironment::For::installation);
  std::vector<std::string> exports =
      tarvik_tools::setup_tools(app, settings, paths.actual_version, paths, std::nullopt);

  const PostInstallResult result = single_version_post_install(
      paths.activation_script_folder.value_or(std::string()), paths.tarvik_folder.string(), paths.actual_version,
      paths.tool_install_folder.string(), exports, paths.python_venv_folder.string(), std::nullopt,
      paths.python_executable.string(), false, LogExecutor(app));
  // An installation without its activation scripts has failed: no record
  // names a script rux did not write.
  if (result.script_failure) throw Error(*result.script_failure);
  environment.drop();
}

// --- batch --------------------------------------------------------------------

VersionBand version_band(std::size_t index, std::size_t count) {
  if (count == 0) return {};
  return {static_cast<std::uint32_t>(90 * index / count), static_cast<std::uint32_t>(90 * (index + 1) / count)};
}

namespace {

/// Ends the run: the registry cannot be written.
[[noreturn]] void registry_failed(const AppHandle& app, const std::string& error) {
  const std::string line = lookup_message("gui.installation.ide_json_failed", {{"error", error}});
  log::error(kTarget, "{}", line);
  progress(app, Stage::Error, 0, lookup_message("gui.installation.config_save_failed"), error, std::nullopt);
  emit_log_message(app, MessageLevel::Error, line);
  throw Error(line);
}

/// Ends the run before anything is written: a check of a version refused it.
[[noreturn]] void checks_failed(const AppHandle& app, const std::string& text) {
  log::error(kTarget, "{}", text);
  progress(app, Stage::Error, 0, lookup_message("gui.installation.checks_failed"), text, std::nullopt);
  emit_log_message(app, MessageLevel::Error, text);
  throw Error(text);
}

}  // namespace

void detail::check_key(const AppHandle& app, bool with_line) {
  try {
    files::check_key_usable();
  } catch (const Error& e) {
    const std::string text = e.what();
    log::error(kTarget, "{}", text);
    progress(app, Stage::Error, 0, lookup_message("gui.key_unusable"), text, std::nullopt);
    if (with_line) emit_log_message(app, MessageLevel::Error, text);
    throw Error(text);
  }
}

void detail::run_batch(const AppHandle& app) {
  const Settings settings = get_locked_settings(app);
  const std::vector<std::string> versions = settings.tarvik_versions.value_or(std::vector<std::string>{});
  if (versions.empty()) {
    progress(app, Stage::Error, 0, lookup_message("gui.installation.no_versions_selected"),
             lookup_message("gui.installation.select_version"), std::nullopt);
    say(app, MessageLevel::Warning, "gui.installation.no_versions_warning");
    throw Error(lookup_message("gui.installation.no_versions_warning"));
  }
  // A registry the run could not write at its end (a link to a file of
  // another kind, one that does not parse) stops it before anything is
  // installed.
  try {
    TarvikConfig::check_file(registry_file_path(settings));
  } catch (const Error& e) {
    registry_failed(app, e.what());
  }
  // Every installation marks what it makes, and replaces only what carries
  // its mark: without a usable key it could do neither.
  detail::check_key(app);
  // What would refuse a version once the run has written (the tools and
  // download folders, the activation scripts) stops it before anything is.
  try {
    installation_checks::check_versions(settings, false, false);
  } catch (const Error& e) {
    checks_failed(app, e.what());
  }
  const std::size_t n = versions.size();
  const std::string plural = n == 1 ? "" : "s";
  const std::string joined = join(versions, ", ");
  // What each first installation made goes when it fails, and with the
  // versions before it when the run ends without its record.
  std::vector<installation_checks::FirstInstallation> made;
  made.reserve(n);

  emit_installation_plan(app, InstallationPlan{versions, std::nullopt});
  progress(app, Stage::Checking, 0,
           lookup_message("gui.installation.starting_batch", {{"count", n}, {"plural", plural}}),
           lookup_message("gui.installation.versions_list", {{"versions", joined}}), std::nullopt);
  say(app, MessageLevel::Info, "gui.installation.batch_log", {{"count", n}, {"versions", joined}});

  for (std::size_t i = 0; i < n; ++i) {
    const std::string& v = versions[i];
    const VersionBand band = version_band(i, n);
    emit_installation_plan(app, InstallationPlan{versions, i});
    progress(app, Stage::Download, band.start, lookup_message("gui.installation.starting_version", {{"version", v}}),
             lookup_message("gui.installation.version_detail", {{"current", i + 1}, {"total", n}, {"version", v}}), v);
    say(app, MessageLevel::Info, "gui.installation.starting_version_log",
        {{"version", v}, {"current", i + 1}, {"total", n}});
    std::optional<installation_checks::VersionPlan> plan;
    try {
      plan.emplace(
          installation_checks::VersionPlan{get_version_paths(settings, v), false, false, registry_file_path(settings)});
    } catch (const Error&) {
      // install_single_version reports it
    }
    made.emplace_back();
    try {
      if (plan) {
        // What a run of it that did not end left goes first: the version is installed anew.
        installation_checks::take_away_leftover_checkout(*plan, v);
        made.back() = installation_checks::FirstInstallation(*plan);
      }
      install_single_version(app, v, settings, &made.back());
    } catch (const Error& e) {
      made.back().take_away();
      installation_checks::record_completed(settings, std::vector<std::string>(versions.begin(), versions.begin() + i),
                                            detail::first_installations(made, i), kTarget);
      const std::string error = e.what();
      log::error(kTarget, "Failed to install version {}: {}", v, error);
      progress(app, Stage::Error, 0, lookup_message("gui.installation.version_failed", {{"version", v}}), error, v);
      say(app, MessageLevel::Error, "gui.installation.version_failed_log", {{"version", v}, {"error", error}});
      throw Error(lookup_message("gui.installation.failed_for_version", {{"version", v}, {"error", error}}));
    }
    // The run is complete only once it is recorded (below).
    progress(app, Stage::Configure, band.end, lookup_message("gui.installation.version_success", {{"version", v}}),
             lookup_message("gui.installation.completed_versions", {{"current", i + 1}, {"total", n}}), v);
    say(app, MessageLevel::Success, "gui.installation.version_success_log",
        {{"version", v}, {"current", i + 1}, {"total", n}});
  }

  progress(app, Stage::Configure, 90, lookup_message("gui.installation.configuring_environment"),
           lookup_message("gui.installation.saving_config"), std::nullopt);
  const std::string registry_folder = settings.vesk_tarvik_json_path.value_or(std::string());
  try {
    ensure_path(registry_folder);
  } catch (const Error&) {
    // The registry write below reports what went wrong.
  }
  try {
    save_vesk_ide_json(settings);
  } catch (const Error& e) {
    // Installed but not recorded: no IDE and no later screen would find the
    // versions, so the run has failed.
    registry_failed(app, e.what());
  }
  for (auto& first : made) first.keep();
  progress(app, Stage::Configure, 93, lookup_message("gui.installation.config_saved"),
           lookup_message("gui.installation.config_saved_to", {{"path", registry_folder}}), std::nullopt);
  say(app, MessageLevel::Success, "gui.installation.ide_json_saved", {{"path", registry_folder}});
  progress(app, Stage::Configure, 97, lookup_message("gui.installation.finalizing"),
           lookup_message("gui.installation.completing_setup"), std::nullopt);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  progress(app, Stage::Complete, 100,
           lookup_message("gui.installation.all_versions_success", {{"count", n}, {"plural", plural}}),
           lookup_message("gui.installation.completed_list", {{"versions", joined}}), std::nullopt);
  say(app, MessageLevel::Success, "gui.installation.batch_completed", {{"count", n}});
}

std::vector<installation_checks::FirstInstallation*> detail::first_installations(
    std::vector<installation_checks::FirstInstallation>& made, std::size_t count) {
  std::vector<installation_checks::FirstInstallation*> first;
  for (std::size_t i = 0; i < count && i < made.size(); ++i) first.push_back(&made[i]);
  return first;
}

void start_installation(const AppHandle& app) {
  log::info(kTarget, "Starting installation");
  run_exclusive(app, [&] { detail::run_batch(app); });
}

bool is_installing(const AppHandle& app) { return gui::is_installing(app); }

// --- repair -------------------------------------------------------------------

namespace {

/// Reports a failed step of a repair: the error record, the error event and
/// the error line; throws the line's text.
[[noreturn]] void repair_failed(const AppHandle& app, const std::string& message, const std::string& detail,
                                const OptText& version, const std::string& line) {
  log::error(kTarget, "{}", line);
  progress(app, Stage::Error, 0, message, detail, version);
  emit_log_message(app, MessageLevel::Error, line);
  throw Error(line);
}

std::string yes_no(bool value) { return value ? "true" : "false"; }

/// keep_registry_place, which may run while an exception unwinds: whatever
/// it throws is logged, never passed on.
void keep_place_logged(const version_manager::RegistrySnapshot& before, const std::string& folder,
                       bool repaired) noexcept {
  try {
    version_manager::keep_registry_place(before, folder, repaired);
  } catch (const std::exception& e) {
    try {
      log::error(kTarget, "Could not keep the registry records of {} in place: {}", folder, e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      log::error(kTarget, "Could not keep the registry records of {} in place", folder);
    } catch (...) {
    }
  }
}

}  // namespace

void fix_installation(const AppHandle& app, const std::string& id) {
  log::debug(kTarget, "Fixing installation with id {}", id);
  run_exclusive(app, [&] {
    progress(app, Stage::Checking, 0, lookup_message("gui.fix.checking_installation"),
             lookup_message("gui.fix.looking_up", {{"id", id}}), std::nullopt);
    say(app, MessageLevel::Info, "gui.fix.starting_repair", {{"id", id}});
    // A repair moves the environment aside and rebuilds what rux made:
    // nothing of it while no mark can be told.
    detail::check_key(app);

    std::optional<TarvikInstallation> found;
    for (const auto& record : version_management::get_installed_versions()) {
      if (record.id == id) {
        found = record;
        break;
      }
    }
    if (!found) {
      const std::string detail = lookup_message("gui.fix.not_found_detail", {{"id", id}});
      repair_failed(app, lookup_message("gui.fix.not_found"), detail, std::nullopt, detail);
    }
    const std::string name = found->name;
    const std::string folder = found->path;
    progress(app, Stage::Checking, 10, lookup_message("gui.fix.found_installation", {{"name", name}}),
             lookup_message("gui.installation.path_detail", {{"path", folder}}), name);
    say(app, MessageLevel::Info, "gui.fix.found_at", {{"name", name}, {"path", folder}});
    progress(app, Stage::Checking, 20, lookup_message("gui.fix.preparing_config"), lookup_message("gui.fix.setting_up"),
             name);

    // The mirrors and the package index the user chose in the window.
    const Settings chosen = get_locked_settings(app);

    // The registry as it was, so that a failed repair can put the records back.
    const version_manager::RegistrySnapshot before = version_manager::snapshot_registry();
    Settings settings;
    try {
      settings = version_manager::prepare_settings_for_fix_tarvik_installation(folder);
    } catch (const Error& e) {
      keep_place_logged(before, folder, false);
      repair_failed(app, lookup_message("gui.fix.prepare_failed"), e.what(), name,
                    lookup_message("gui.fix.prepare_failed_detail", {{"error", e.what()}}));
    }
    settings.tarvik_mirror = chosen.tarvik_mirror;
    settings.mirror = chosen.mirror;
    settings.pypi_mirror = chosen.pypi_mirror;
    // What would refuse the repair does so before anything is touched.
    try {
      version_manager::check_repaired_constraints_file(settings);
    } catch (const Error& e) {
      keep_place_logged(before, folder, false);
      repair_failed(app, lookup_message("gui.fix.repair_failed", {{"version", name}}), e.what(), name,
                    lookup_message("gui.fix.repair_failed_detail", {{"error", e.what()}}));
    }
    // From here on a failure puts the records, their scripts and the Python
    // environment (kept aside meanwhile) back; a repair that ends recorded
    // gives the new record the old one's id, place and selection.
    bool recorded = false;
    version_manager::KeptPythonEnvironment environment(version_manager::repaired_python_environment(settings));
    struct Restore {
      const version_manager::RegistrySnapshot& before;
      const std::string& folder;
      const bool& recorded;
      version_manager::KeptPythonEnvironment& environment;
      ~Restore() {
        if (recorded) {
          environment.drop();
        } else {
          keep_place_logged(before, folder, false);
          environment.put_back();
        }
      }
    } restore{before, folder, recorded, environment};

    progress(app, Stage::Prerequisites, 30, lookup_message("gui.fix.config_prepared"),
             lookup_message("gui.fix.ready_to_repair"), name);
    say(app, MessageLevel::Success, "gui.fix.config_prepared_log");
    const fs::path registry = version_manager::get_default_config_path();

    progress(app, Stage::Download, 35, lookup_message("gui.fix.starting_repair_version", {{"version", name}}),
             lookup_message("gui.fix.beginning_reinstall"), name);
    say(app, MessageLevel::Info, "gui.fix.starting_repair_log", {{"version", name}});
    try {
      install_single_version(app, name, settings);
    } catch (const Error& e) {
      repair_failed(app, lookup_message("gui.fix.repair_failed", {{"version", name}}), e.what(), name,
                    lookup_message("gui.fix.repair_failed_detail", {{"error", e.what()}}));
    }
    say(app, MessageLevel::Success, "gui.fix.repair_success", {{"version", name}});
    log::info(kTarget, "Successfully fixed installation {}", id);
    progress(app, Stage::Configure, 90, lookup_message("gui.fix.updating_config"),
             lookup_message("gui.fix.saving_info"), name);

    VersionPaths paths;
    try {
      paths = get_version_paths(settings, name);
    } catch (const Error& e) {
      const std::string text = fmt::format("Failed to get version paths after repair: {}", e.what());
      log::error(kTarget, "{}", text);
      throw Error(text);
    }
    if (log::enabled(log::Level::Debug, kTarget)) {
      std::error_code ec;
      log::debug(kTarget, "Config path for IDE JSON: {}", registry.string());
      log::debug(kTarget, "Config path exists: {}", yes_no(fs::exists(registry, ec)));
      log::debug(kTarget, "Config path is file: {}", yes_no(fs::is_regular_file(registry, ec)));
      log::debug(kTarget, "Config path is dir: {}", yes_no(fs::is_directory(registry, ec)));
    }

    const fs::path registry_folder = registry.has_parent_path() ? registry.parent_path() : registry;
    Settings save = settings;
    save.tarvik_path = paths.tarvik_folder;
    save.vesk_tarvik_json_path = registry_folder.string();
    save.tarvik_versions = std::vector<std::string>{name};
    log::info(kTarget, "IDE JSON path to save: {}", registry_folder.string());
    if (registry_folder.has_parent_path()) {
      const fs::path parent = registry_folder.parent_path();
      std::error_code ec;
      log::info(kTarget, "Parent directory: {}", parent.string());
      log::info(kTarget, "Parent directory exists: {}", yes_no(fs::exists(parent, ec)));
      try {
        ensure_path(parent.string());
        log::info(kTarget, "Parent directory ensured successfully");
      } catch (const Error& e) {
        log::error(kTarget, "Failed to ensure parent directory: {}", e.what());
      }
    }

    bool already_recorded = false;
    try {
      const TarvikConfig config = TarvikConfig::from_file(registry);
      log::info(kTarget, "Current IDE config has {} installed versions", config.tarvik_installed.size());
      for (const auto& record : config.tarvik_installed) {
        log::info(kTarget, "Installed version: {} (ID: {})", record.name, record.id);
        // The old records stay in the registry until the repaired one replaces them.
        const bool old_record = std::any_of(before.records.begin(), before.records.end(),
                                            [&](const TarvikInstallation& r) { return r.id == record.id; });
        if (record.name == name && record.path == folder && !old_record) already_recorded = true;
      }
      log::info(kTarget, "{}",
                already_recorded ? "Repaired installation already found in IDE config - no need to save again"
                                 : "Repaired installation not found in IDE config - trying to save");
    } catch (const Error& e) {
      log::warn(kTarget, "Failed to read current IDE config: {}", e.what());
    }
    if (already_recorded) {
      recorded = true;
      progress(app, Stage::Configure, 95, lookup_message("gui.fix.config_updated"),
               lookup_message("gui.fix.found_in_config"), name);
    } else {
      try {
        save_vesk_ide_json(save);
        recorded = true;
        keep_place_logged(before, folder, true);
        progress(app, Stage::Configure, 95, lookup_message("gui.fix.config_saved_success"),
                 lookup_message("gui.installation.config_saved_to", {{"path", registry_folder}}), name);
        say(app, MessageLevel::Success, "gui.fix.ide_json_updated", {{"path", registry_folder}});
        log::info(kTarget, "IDE JSON saved to {}", registry_folder.string());
      } catch (const Error& e) {
        // Not recorded again: a failed repair (the restore puts the old
        // record back when this scope ends).
        const std::string error = lookup_message("gui.installation.ide_json_failed", {{"error", e.what()}});
        repair_failed(app, lookup_message("gui.fix.repair_failed", {{"version", name}}), e.what(), name,
                      lookup_message("gui.fix.repair_failed_detail", {{"error", error}}));
      }
    }
    // The environment set aside goes before the summary: a window closed
    // once the repair shows as complete leaves none of it half-deleted.
    environment.drop();
    // An environment without its mark went aside and stays there: the page
    // says so beside its success text, as the command line does.
    if (auto moved = environment.moved_aside_text()) emit_kept_notice(app, *moved);
    progress(app, Stage::Complete, 100, lookup_message("gui.fix.repair_completed", {{"version", name}}),
             lookup_message("gui.fix.repaired_at", {{"path", folder}}), name);
    say(app, MessageLevel::Success, "gui.fix.completed_log", {{"version", name}});
  });
}

#ifdef RUX_TESTING
namespace testing {
void set_clone_function(CloneFunction clone) {
  std::lock_guard lock(clone_override_mutex());
  clone_override() = std::move(clone);
}
}  // namespace testing
#endif

}  // namespace rux::gui::commands::installation
