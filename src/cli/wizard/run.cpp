// The wizard run: the offline archive, the checks of the machine, the choices
// of the run, every version, the settings file, the registry and the closing
// text.

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "cli/wizard/wizard.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/tools/completed_versions.hpp"
#include "lib/tools/installation_lock.hpp"

namespace rux::cli::wizard {
namespace {

namespace fs = std::filesystem;
using messages::lookup_message;
constexpr std::string_view kRunLog = "rux::cli::wizard";
constexpr std::string_view kSeparator = "============================================";

/// The folder the offline archive is unpacked into, removed with everything
/// in it on every way out.
class ArchiveFolder {
 public:
  ArchiveFolder() : folder_(make()) {}
  const fs::path& path() const { return folder_.path(); }

 private:
  static std::string prefix() { return "rux-offline-"; }
  static TempFolder make() {
    try {
      return TempFolder(prefix());
    } catch (const Error& e) {
      throw Error(lookup_message("wizard.error.create_temp_dir") + ": " + e.what());
    }
  }
  TempFolder folder_;
};

void offline_copies(const fs::path& archive, const Settings& config, Runtime& rt) {
  rt.services.copy_tarvik_from_offline_archive(archive, config);
  if (!config.tool_install_folder_name) throw Error("Tools install folder not defined");
  try {
    rt.services.copy_components_from_offline_archive(archive, *config.tool_install_folder_name);
    log::info(kRunLog, "{}", lookup_message("wizard.components_copy.success"));
  } catch (const Error& e) {
    log::warn(kRunLog, "{}: {}", lookup_message("wizard.components_copy.failure"), e.what());
  }
}

void write_registry(const Settings& config, Runtime& rt) {
  // Nothing is recorded once an interruption has begun: its own actions
  // record what the run completed.
  interrupt::hold_if_interrupted();
  const std::string folder = config.vesk_tarvik_json_path.value_or(std::string());
  if (log::enabled(log::Level::Debug, kRunLog)) {
    log::debug(kRunLog, "{}", lookup_message("wizard.debug.ide_config_path", {{"path", folder}}));
  }
  try {
    ensure_path(folder);
  } catch (const Error& e) {
    log::error(kRunLog, "Failed to create IDE configuration directory: {}", e.what());
    throw Error(e.what());
  }
  try {
    rt.services.save_registry(config);
  } catch (const Error& e) {
    log::error(kRunLog, "Failed to save IDE configuration: {}", e.what());
    throw Error(e.what());
  }
  log::debug(kRunLog, "{}", lookup_message("wizard.debug.ide_config_saved"));
}

/// The first installations of these versions.
std::vector<installation_checks::FirstInstallation*> first_installations_of(FirstInstallations& made,
                                                                            const std::vector<std::string>& versions) {
  std::vector<installation_checks::FirstInstallation*> found;
  for (auto& [version, first] : made) {
    if (std::find(versions.begin(), versions.end(), version) != versions.end()) found.push_back(&first);
  }
  return found;
}

/// What an interruption does for the versions the run completed before it,
/// as installation_checks::record_completed does for a failure: it records
/// them and keeps what they made. Registered anew each time a version
/// completes, so that it runs before the take-away of what any version made
/// (interruption actions run latest first); the first installation of the
/// version under way is taken away by its own action. It runs on the
/// interruption's thread while the installing one goes on, where no program
/// may start: the records are made when the version completes
/// (PreparedRecords) and only written then.
class RecordOnInterrupt {
 public:
  void completed(const Settings& config, const std::vector<std::string>& completed, FirstInstallations& made) {
    Settings installed = config;
    installed.tarvik_versions = completed;
    std::shared_ptr<const PreparedRecords> records;
    try {
      records = std::make_shared<const PreparedRecords>(installed);
    } catch (const std::exception& e) {
      // The run's own record reports it.
      log::debug(kRunLog, "The records of the completed versions cannot be made: {}", e.what());
      action_.reset();
      return;
    }
    std::vector<std::function<void()>> keepers;
    for (auto& [version, first] : made) {
      if (std::find(completed.begin(), completed.end(), version) != completed.end()) keepers.push_back(first.keeper());
    }
    // Made before the one it replaces goes, so that an interruption meanwhile finds one of them.
    auto next = std::make_unique<interrupt::OnInterrupt>(
        [records, keepers = std::move(keepers), folder = config.vesk_tarvik_json_path.value_or(std::string())] {
          try {
            ensure_path(folder);
            records->write();
          } catch (const std::exception& e) {
            log::error(kRunLog, "Failed to record the versions installed before the failure: {}", e.what());
            return;
          }
          for (const auto& keep : keepers) keep();
        });
    action_ = std::move(next);
  }
  /// The run has recorded them itself.
  void recorded() { action_.reset(); }

 private:
  std::unique_ptr<interrupt::OnInterrupt> action_;
};

/// The console of a run whose output may be held back: its printed lines
/// keep their place among the log lines (log::in_order).
class OrderedConsole final : public Console {
 public:
  explicit OrderedConsole(Console& inner) : inner_(inner) {}
  std::string input(std::string_view prompt, std::string_view error_key, std::string_view default_answer) override {
    return inner_.input(prompt, error_key, default_answer);
  }
  std::string select(std::string_view prompt, const std::vector<std::string>& options) override {
    return inner_.select(prompt, options);
  }
  std::vector<std::string> first_defaulted_multiselect(std::string_view prompt,
                                                       const std::vector<std::string>& options) override {
    return inner_.first_defaulted_multiselect(prompt, options);
  }
  std::vector<std::size_t> raw_multiselect(std::string_view prompt, const std::vector<std::string>& items,
                                           const std::vector<bool>& checked) override {
    return inner_.raw_multiselect(prompt, items, checked);
  }
  bool confirm(std::string_view prompt, bool default_answer) override { return inner_.confirm(prompt, default_answer); }
  void run_with_spinner(const std::function<void()>& work) override { inner_.run_with_spinner(work); }
  void print(std::string_view text) override {
    log::in_order([&inner = inner_, owned = std::string(text)] { inner.print(owned); });
  }
  term::ProgressBar clone_bar() override { return inner_.clone_bar(); }
  term::ProgressBar download_bar() override { return inner_.download_bar(); }

 private:
  Console& inner_;
};

/// Puts a value in place for the life of the object and the old one back.
template <typename T>
class Swap {
 public:
  Swap(T& place, T value) : place_(place), old_(place) { place_ = value; }
  ~Swap() { place_ = old_; }
  Swap(const Swap&) = delete;
  Swap& operator=(const Swap&) = delete;

 private:
  T& place_;
  T old_;
};

/// The steps from the choices of the run to the registry.
void install_steps(Settings config, bool offline, std::optional<ArchiveFolder>& archive, Runtime& rt) {
  // An offline run settles its versions and its installation folder before
  // the archive's folders are copied, so the copies land where the answers say.
  config = select_targets_and_versions(std::move(config), rt);
  if (!offline) config = select_mirrors(std::move(config), rt);
  config = select_installation_path(std::move(config), rt);
  if (rt.python_check) rt.python_check->stop_if_failed();
  // What would refuse a version once the run has written (the tools and
  // download folders, the activation scripts, the merged requirements file)
  // ends it before anything is written.
  installation_checks::check_versions(config, offline, offline);
  std::optional<fs::path> archive_path;
  if (archive) archive_path = archive->path();
  // A constraints file that could not take its place ends the run before
  // anything of it is made.
  check_constraints_files(config, archive_path, rt);
  FirstInstallations made;
  if (offline) {
    std::vector<std::pair<std::string, installation_checks::VersionPlan>> plans;
    for (const auto& version : config.tarvik_versions.value_or(std::vector<std::string>{})) {
      try {
        plans.emplace_back(version, installation_checks::VersionPlan{get_version_paths(config, version), true, true,
                                                                     registry_file_path(config)});
      } catch (const Error&) {
        // reported where the version is installed
      }
    }
    // What a run of a version that did not end left goes first: the
    // version is installed anew.
    for (const auto& [version, plan] : plans) installation_checks::take_away_leftover_checkout(plan, version);
    // Nothing of the archive is written before every framework folder that
    // is there already has passed the online folder rules.
    check_offline_framework_folders(config, rt);
    // The archive's components go to the tools folder as the settings name it.
    if (config.tool_install_folder_name) {
      if (auto refusal = installation_checks::tools_folder_refusal(*config.tool_install_folder_name))
        throw Error(*refusal);
    }
    for (const auto& [version, plan] : plans) made.emplace_back(version, installation_checks::FirstInstallation(plan));
    offline_copies(archive->path(), config, rt);
  }

  std::vector<std::string> completed;
  RecordOnInterrupt record_on_interrupt;
  try {
    install_versions(config, offline, archive_path, rt, made, completed,
                     [&] { record_on_interrupt.completed(config, completed, made); });
  } catch (...) {
    // The versions completed before the failure stay installed and recorded
    // (a registry that cannot be written is logged, and what they made goes
    // with the rest); what the failed one made goes with `made`.
    installation_checks::record_completed(config, completed, first_installations_of(made, completed), kRunLog,
                                          [&rt](const Settings& installed) { write_registry(installed, rt); });
    throw;
  }
  if (rt.python_check) rt.python_check->finish();
  const bool requested = config.tarvik_versions && !config.tarvik_versions->empty();
  if (requested && completed.empty()) throw Error("No VESK-TARVIK version could be installed");

  save_config_if_desired(config, rt);

  // The registry and the closing text name the completed versions only.
  Settings installed = config;
  installed.tarvik_versions = completed;
  write_registry(installed, rt);
  record_on_interrupt.recorded();
  for (auto& [version, first] : made) first.keep();
  try {
    print_closing_text(installed, completed, *rt.console);
  } catch (const Error& e) {
    log::error(kRunLog, "Failed to get version paths: {}", e.what());
    throw Error(e.what());
  }
}

void run_steps(Settings config, Runtime& rt) {
  if (log::enabled(log::Level::Debug, kRunLog)) {
    log::debug(kRunLog, "{}", lookup_message("wizard.debug.config_entering", {{"config", log_form(config)}}));
  }
  // A settings file or registry the run could not write at its end stops
  // it before anything is installed.
  rt.services.check_saved_files(config);
  const bool offline = config.use_local_archive.has_value();
  std::optional<ArchiveFolder> archive;
  if (offline) {
    archive.emplace();
    try {
      config = rt.services.use_offline_archive(std::move(config), archive->path());
    } catch (const Error& e) {
      log::error(kRunLog, "Failed to use offline archive: {}", e.what());
      throw Error(e.what());
    }
  }
  if (config.skip_prerequisites_check == true) {
    log::info(kRunLog, "{}", lookup_message("wizard.prerequisites.skip_check"));
  } else {
    check_and_install_prerequisites(config.non_interactive == true, rt);
  }
  if (config.non_interactive != true) {
    check_and_install_python(false, offline, rt);
    install_steps(std::move(config), offline, archive, rt);
    return;
  }
  // Without questions the Python check runs beside the steps up to the
  // first clone; what it shows keeps its place.
  OrderedConsole ordered(*rt.console);
  Swap<Console*> console(rt.console, &ordered);
  BackgroundPythonCheck check(offline, rt);
  Swap<BackgroundPythonCheck*> pending(rt.python_check, &check);
  try {
    install_steps(std::move(config), offline, archive, rt);
  } catch (...) {
    // A run one step after another would have ended with the check's failure.
    check.finish();
    throw;
  }
}

}  // namespace

Runtime real_runtime() { return Runtime{Services::real(), &terminal_console()}; }

bool asks_questions(const Settings& config) { return config.non_interactive == false; }
bool interactive_for_confirmations(const Settings& config) { return config.non_interactive != true; }

void print_closing_text(const Settings& config, const std::vector<std::string>& versions, Console& console) {
  auto line = [&](const std::string& text) { console.print(text + "\n"); };
  line(lookup_message("wizard.posix.finish_steps.line_1"));
  line(lookup_message("wizard.posix.finish_steps.line_2"));
  line(lookup_message("wizard.posix.finish_steps.line_3"));
  line(std::string(kSeparator));
  line(lookup_message("wizard.posix.finish_steps.line_4") + ":");
  for (const auto& version : versions) {
    const VersionPaths paths = get_version_paths(config, version);
    line("       " + lookup_message("wizard.posix.finish_steps.line_5") + " \"" +
         shown_text(posix_double_quote_escape(paths.activation_script.string())) + "\"");
  }
  line(std::string(kSeparator));
}

void run_wizzard_run(Settings config) {
  Runtime rt = real_runtime();
  run_wizzard_run(std::move(config), rt);
}

void run_wizzard_run(Settings config, Runtime& rt) {
  // One installation of the user's at a time, from before its first
  // question, check and write.
  const installation_lock::Hold one_at_a_time;
  // The run's thread does the installation's writing: an interruption takes
  // away or puts back nothing before the thread has stopped.
  interrupt::Work work;
  try {
    run_steps(std::move(config), rt);
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    // A library failure still ends the run with its text, never as success.
    throw Error(e.what());
  }
}

}  // namespace rux::cli::wizard
