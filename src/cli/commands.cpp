#include "cli/commands.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>

#include "cli/helpers.hpp"
#include "cli/usage_events.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/kept_environments.hpp"
#include "lib/framework/tarvik_directory.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/registry/tool_set_import.hpp"
#include "lib/registry/version_manager.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/installation_lock.hpp"

namespace rux::cli::commands {
namespace {

namespace vm = rux::version_manager;
using messages::lookup_message;
constexpr std::string_view kCommandsLog = "rux::cli";

void log_text(log::Level level, const std::string& text) { log::write(level, kCommandsLog, text); }
void info(const std::string& text) { log_text(log::Level::Info, text); }

std::vector<std::string> names_of(const std::vector<TarvikInstallation>& records) {
  std::vector<std::string> names;
  names.reserve(records.size());
  for (const auto& r : records) names.push_back(shown_text(r.name));
  return names;
}

Settings build_settings(const InstallArgs& args) {
  std::optional<std::filesystem::path> config = args.config;
  return Settings::create(config, args.clone().into_iter());
}

/// What select shows after a successful selection, printed or logged.
void show_selected(const std::string& version, bool printed) {
  auto emit = [&](const std::string& text) { printed ? print_line(text) : info(text); };
  emit(lookup_message("select.success", {{"version", version}}));
  if (auto selected = vm::get_selected_version()) {
    emit(lookup_message("wizard.separator.line"));
    emit(lookup_message("cli.select.activation_instructions"));
    emit("source " + shown_text(selected->activation_script));
    emit(lookup_message("wizard.separator.line"));
  } else {
    log::warn(kCommandsLog, "{}", lookup_message("select.unable_to_get_selected"));
  }
}

/// The new-name question; an empty answer gives `default_name`. A question
/// that cannot be asked (no terminal) is logged and ends the command with its
/// error: nothing is renamed.
std::string ask_new_name(const std::string& default_name) {
  std::string answer;
  try {
    answer = helpers::generic_input(lookup_message("rename.new_name_prompt"),
                                    lookup_message("rename.new_name_required"), "");
  } catch (const helpers::PromptError& e) {
    log::error(kCommandsLog, "Error: {}", e.what());
    throw;
  }
  if (answer.empty()) {
    log::warn(kCommandsLog, "{}", lookup_message("rename.using_default"));
    return default_name;
  }
  return answer;
}

/// Whether the settings' path is the framework folder of a recorded installation.
bool path_already_installed(const Settings& settings) {
  if (!settings.path) {
    log::debug(kCommandsLog, "No path provided in settings, skipping installed version check");
    return false;
  }
  std::vector<TarvikInstallation> records;
  try {
    records = vm::list_installed_versions();
  } catch (const Error& e) {
    log::debug(kCommandsLog, "Could not list installed versions: {}", e.what());
    return false;
  }
  const std::string shown = settings.path->string();
  log::debug(kCommandsLog, "Checking provided path against installed versions. Provided path: '{}'", shown);
  const auto wanted = normalize_path_for_comparison(utf8_lossy(shown));
  if (!wanted) return false;
  for (const auto& record : records) {
    auto normalised = normalize_path_for_comparison(record.path);
    log::debug(kCommandsLog, "Normalized version_path for '{}': {}", shown_text(record.path),
               rux::debug_form(normalised));
    if (normalised && *normalised == *wanted) return true;
  }
  return false;
}

/// From here on SIGINT, SIGTERM, SIGHUP and SIGQUIT end the run after ending
/// the programs it runs and taking away what it left unfinished (partial
/// downloads, the unpacked offline archive, a clone not yet in place), by the
/// signal itself (status 130 or 143 in a shell).
void end_cleanly_when_interrupted() {
  try {
    interrupt::install_handlers();
  } catch (const Error& e) {
    log::warn(kCommandsLog, "An interruption will not be cleaned up after: {}", e.what());
  }
}

/// Runs the wizard between the three usage events of one installation kind.
void run_wizard_tracked(Settings settings, bool do_not_track, Frontends& frontends, const std::string& kind,
                        std::optional<nlohmann::json> started_data) {
  const auto start = std::chrono::system_clock::now();
  end_cleanly_when_interrupted();
  if (!do_not_track) helpers::track_cli_event("CLI " + kind + " started", std::move(started_data));
  try {
    frontends.run_wizard(std::move(settings));
  } catch (const Error& e) {
    const std::string error = e.what();
    if (!do_not_track) {
      helpers::track_cli_event("CLI " + kind + " failed",
                               nlohmann::json{{"duration", helpers::debug_text(helpers::elapsed_since(start))},
                                              {"error", debug_quote(error)}});
    }
    throw Error(error);
  }
  info(lookup_message("install.wizard_result", {{"r", "Ok"}}));
  info(lookup_message("install.success"));
  info(lookup_message("install.ready"));
  if (!do_not_track) {
    helpers::track_cli_event("CLI " + kind + " finished",
                             nlohmann::json{{"duration", helpers::debug_text(helpers::elapsed_since(start))}});
  }
}

}  // namespace

void write_standard_output(std::string_view bytes, const std::string& failure) {
  std::fflush(stdout);
  std::clearerr(stdout);
  errno = 0;
  const std::size_t written = std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  if (std::fflush(stdout) != 0 || written != bytes.size() || std::ferror(stdout)) {
    const int error = errno;
    std::clearerr(stdout);
    if (error == 0) throw IoError(failure);
    throw IoError::from_code(std::error_code(error, std::system_category()), failure);
  }
}

void print_line(const std::string& text) { write_standard_output(text + "\n", "Failed to write to standard output"); }

void print_notice_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  std::clearerr(stdout);
}

void print_error_line(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

void install(const InstallArgs& args, bool do_not_track, Frontends& frontends) {
  Settings settings;
  try {
    settings = build_settings(args);
    log::debug(kCommandsLog, "Returned settings: Ok({})", settings);
  } catch (const Error& e) {
    log::debug(kCommandsLog, "Returned settings: Err({})", debug_quote(e.what()));
    throw;
  }
  log::debug(kCommandsLog, "Settings before adjustments: {}", settings);
  if (!args.install_all_prerequisites) settings.install_all_prerequisites = true;
  log::debug(kCommandsLog, "Settings after adjustments: {}", settings);

  if (path_already_installed(settings)) {
    info(lookup_message("install.already_installed", {{"path", settings.path->string()}}));
    info(lookup_message("install.use_fix_command"));
    return;
  }
  // Every installation marks what it makes, and replaces only what carries
  // its mark: without a usable key it could do neither.
  files::check_key_usable();
  nlohmann::json data{{"versions", helpers::debug_text(settings.tarvik_versions)}};
  run_wizard_tracked(std::move(settings), do_not_track, frontends, "installation", std::move(data));
}

void wizard(const InstallArgs& args, bool do_not_track, Frontends& frontends) {
  info(lookup_message("wizard.title"));
  Settings settings = build_settings(args);
  files::check_key_usable();
  run_wizard_tracked(std::move(settings), do_not_track, frontends, "wizard", nlohmann::json::object());
}

void gui(const InstallArgs& args, std::uint8_t verbose, bool do_not_track, Frontends& frontends) {
  const log::Level level = verbose == 0 ? log::Level::Info : verbose == 1 ? log::Level::Debug : log::Level::Trace;
  std::optional<Settings> settings;
  try {
    settings = build_settings(args);
  } catch (const Error&) {
    settings.reset();
  }
  frontends.run_gui(std::move(settings), level, do_not_track);
}

void list() {
  info(lookup_message("list.title"));
  const auto path = vm::get_default_config_path();
  TarvikConfig config;
  try {
    config = vm::get_vesk_ide_config();
  } catch (const Error& e) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
      // A registry that is there but cannot be read is not "nothing installed".
      throw Error(fmt::format("Failed to read the installation registry {}: {}", path.string(), e.what()));
    }
    info(lookup_message("list.no_versions"));
    log::debug(kCommandsLog, "Error: {}", e.what());
    return;
  }
  if (config.tarvik_installed.empty()) {
    log::warn(kCommandsLog, "{}", lookup_message("list.no_versions"));
    return;
  }
  // One write for the whole listing, not one per record.
  std::string listing = lookup_message("list.installed_title");
  for (const auto& record : config.tarvik_installed) {
    const char* key = record.id == config.tarvik_selected_id ? "list.version_selected" : "list.version";
    listing += "\n" + lookup_message(key, {{"name", shown_text(record.name)}, {"path", shown_text(record.path)}});
  }
  print_line(listing);
  // A version whose environment a run that did not end kept aside: each
  // folder the environments are in is listed once for them all.
  KeptAsideLook look;
  for (const auto& record : config.tarvik_installed) {
    if (auto kept = look.notice(record.name, record.path, record.python))
      log::warn(kCommandsLog, "{}", *kept);
  }
}

void select(const std::optional<std::string>& version) {
  if (version) {
    vm::select_tarvik_version(*version);
    show_selected(shown_text(*version), false);
    return;
  }
  std::vector<TarvikInstallation> records;
  try {
    records = vm::list_installed_versions();
  } catch (const Error& e) {
    log::error(kCommandsLog, "{}", lookup_message("list.no_versions"));
    log::debug(kCommandsLog, "Error: {}", e.what());
    throw;
  }
  if (records.empty()) {
    log::warn(kCommandsLog, "{}", lookup_message("select.no_versions"));
    return;
  }
  print_line(lookup_message("select.available_title"));
  const std::size_t chosen = helpers::generic_select_index(lookup_message("select.prompt"), names_of(records));
  vm::select_tarvik_version(records[chosen].id);
  show_selected(shown_text(records[chosen].name), true);
}

void discover() { throw Error("not implemented: Version discovery not implemented yet"); }

namespace {

/// "Removed version: {}", or, when its folder was kept, the text that says
/// so, where and why.
std::string removed_text(const vm::Removal& removal, const std::string& version) {
  if (auto kept = vm::kept_folder_text(removal, version)) return *kept;
  return lookup_message("remove.success", {{"version", version}});
}

}  // namespace

void remove(const std::optional<std::string>& version) {
  files::check_key_usable();
  // Never beside an installation, which would record the version again.
  const installation_lock::Hold one_at_a_time(installation_lock::For::removal);
  if (version) {
    print_line(removed_text(vm::remove_tarvik_version(*version, false), shown_text(*version)));
    return;
  }
  auto records = vm::list_installed_versions();
  if (records.empty()) {
    info(lookup_message("remove.no_versions"));
    return;
  }
  print_line(lookup_message("remove.available_title"));
  const std::size_t chosen = helpers::generic_select_index(lookup_message("remove.prompt"), names_of(records));
  info(removed_text(vm::remove_tarvik_version(records[chosen].id, false, IdentifierMatch::id),
                    shown_text(records[chosen].name)));
}

void rename(const std::optional<std::string>& version, const std::optional<std::string>& new_name) {
  if (version) {
    const std::string name = new_name ? *new_name : ask_new_name(*version);
    vm::rename_tarvik_version(*version, name);
    print_line(lookup_message("rename.success"));
    return;
  }
  std::vector<TarvikInstallation> records;
  try {
    records = vm::list_installed_versions();
  } catch (const Error& e) {
    log::debug(kCommandsLog, "Error: {}", e.what());
    log::error(kCommandsLog, "{}", lookup_message("list.no_versions"));
    throw;
  }
  if (records.empty()) {
    log::warn(kCommandsLog, "{}", lookup_message("rename.no_versions"));
    return;
  }
  std::size_t chosen = 0;
  try {
    chosen = helpers::generic_select_index(lookup_message("rename.prompt"), names_of(records));
  } catch (const helpers::PromptError& e) {
    log::error(kCommandsLog, "Error: {}", e.what());
    throw;
  }
  const std::string name = ask_new_name(records[chosen].name);
  vm::rename_tarvik_version(records[chosen].id, name);
  print_line(lookup_message("rename.success"));
}

void run(const std::string& command, const std::optional<std::string>& tarvik) {
  std::string identifier;
  if (tarvik) {
    identifier = *tarvik;
  } else {
    auto selected = vm::get_selected_version();
    if (!selected) throw Error(lookup_message("run.no_tarvik_specified_no_selected"));
    info(lookup_message("run.using_selected", {{"tarvik", shown_text(selected->name)}}));
    identifier = selected->id;
  }
  std::fflush(stdout);
  const ExitStatus status = vm::run_command_in_context(identifier, command);
  if (!status.success()) throw Error(lookup_message("run.command_failed"));
}

void import(const std::optional<std::string>& path) {
  if (!path) {
    info(lookup_message("import.no_config"));
    return;
  }
  info(lookup_message("import.using_config", {{"config", debug_quote(*path)}}));
  parse_tool_set_config(*path);
  info(lookup_message("import.success"));
}

void purge() {
  // Said once, before any record: each removal would refuse alike.
  files::check_key_usable();
  // Never beside an installation, which would record a version again.
  const installation_lock::Hold one_at_a_time(installation_lock::For::removal);
  print_line(lookup_message("purge.title"));
  const auto records = vm::list_installed_versions();
  if (records.empty()) {
    print_line(lookup_message("purge.no_versions"));
    return;
  }
  bool some_failed = false;
  // A record inside another one's folder goes first: the outer folder is
  // then no longer needed, and its own removal takes it along.
  std::vector<std::filesystem::path> kept;
  for (const std::size_t index : vm::purge_order(records)) {
    const TarvikInstallation& record = records[index];
    info(lookup_message("purge.removing", {{"version", shown_text(record.name)}}));
    try {
      // By its id alone: neither two records of one name nor a name equal to
      // another record's id may make one removal hit another record.
      const vm::Removal removal = vm::remove_tarvik_version(record.id, false, IdentifierMatch::id, kept);
      if (removal.kept_folder && removal.kept_because != vm::KeptBecause::in_use)
        kept.emplace_back(*removal.kept_folder);
      if (removal.kept_folder)
        info(removed_text(removal, shown_text(record.name)));
      else
        info(lookup_message("purge.removed", {{"version", shown_text(record.name)}}));
    } catch (const Error& e) {
      log::error(kCommandsLog, "{}",
                 lookup_message("purge.failed", {{"version", shown_text(record.name)}, {"error", e.what()}}));
      some_failed = true;
    }
  }
  if (some_failed) throw Error(lookup_message("purge.some_failed"));
  info(lookup_message("purge.all_success"));
}

void fix(const std::optional<std::string>& path, Frontends& frontends, std::optional<bool> skip_prerequisites_check) {
  // A repair moves the environment aside and rebuilds what rux made: nothing
  // of it while no mark can be told.
  files::check_key_usable();
  // One installation of the user's at a time, from before the first
  // question and check: the repair's own steps hold it too.
  std::optional<installation_lock::Hold> one_at_a_time;
  try {
    one_at_a_time.emplace();
  } catch (const Error& e) {
    log::error(kCommandsLog, "{}", lookup_message("fix.failed", {{"error", e.what()}}));
    throw;
  }
  std::string repair_path;
  if (path) {
    // A path given is repaired only when it is a framework folder; the
    // registry is not read before that.
    if (!is_valid_tarvik_directory(*path)) {
      const std::string text = lookup_message("fix.invalid_directory", {{"path", *path}});
      log::error(kCommandsLog, "{}", text);
      throw Error(text);
    }
    repair_path = *path;
  } else {
    std::vector<TarvikInstallation> records;
    try {
      records = vm::list_installed_versions();
    } catch (const Error& e) {
      log::debug(kCommandsLog, "Error: {}", e.what());
      throw Error(lookup_message("fix.no_versions_found"));
    }
    if (records.empty()) {
      log::warn(kCommandsLog, "{}", lookup_message("fix.no_versions"));
      return;
    }
    std::vector<std::string> paths;
    for (const auto& r : records) paths.push_back(shown_text(r.path));
    try {
      repair_path = records[helpers::generic_select_index(lookup_message("fix.prompt"), paths)].path;
    } catch (const helpers::PromptError& e) {
      log::error(kCommandsLog, "Error: {}", e.what());
      throw Error(e.what());
    }
  }
  info(lookup_message("fix.fixing", {{"path", shown_text(repair_path)}}));
  try {
    if (!frontends.has_wizard()) {
      // Without a wizard the repair could only drop the records; leave them.
      frontends.run_wizard(Settings::defaults());
    }
    end_cleanly_when_interrupted();
    const vm::RegistrySnapshot before = vm::snapshot_registry();
    Settings settings = vm::prepare_settings_for_fix_tarvik_installation(repair_path);
    if (skip_prerequisites_check) settings.skip_prerequisites_check = skip_prerequisites_check;
    // What would refuse the repair does so before anything is touched.
    vm::check_repaired_constraints_file(settings);
    // The old Python environment waits aside until the repair has worked.
    auto environment = std::make_shared<vm::KeptPythonEnvironment>(vm::repaired_python_environment(settings));
    // The first of failing, being interrupted and succeeding decides, and
    // finishes what it decided before an interruption ends the process: one
    // that comes while the failed repair is put back (or the kept
    // environment dropped) waits for that, which never waits for it.
    struct Outcome {
      std::mutex mutex;
      bool settled = false;
    };
    auto outcome = std::make_shared<Outcome>();
    auto put_back = [before, repair_path, environment, outcome] {
      std::lock_guard lock(outcome->mutex);
      if (std::exchange(outcome->settled, true)) return;
      vm::keep_registry_place(before, repair_path, false);
      environment->put_back();
    };
    // An interrupted repair is a failed one: the records, scripts and environment come back.
    interrupt::OnInterrupt on_interrupt(put_back);
    try {
      frontends.run_wizard(std::move(settings));
    } catch (const Error&) {
      put_back();
      throw;
    }
    std::lock_guard lock(outcome->mutex);
    if (!std::exchange(outcome->settled, true)) {
      vm::keep_registry_place(before, repair_path, true);
      environment->drop();
    }
  } catch (const Error& e) {
    log::error(kCommandsLog, "{}", lookup_message("fix.failed", {{"error", e.what()}}));
    throw Error(e.what());
  }
  info(lookup_message("fix.result", {{"r", "Ok"}}));
  info(lookup_message("fix.success", {{"path", shown_text(repair_path)}}));
  info(lookup_message("fix.ready"));
}

void install_drivers() { throw Error(lookup_message("drivers.windows_only")); }

void completions(Shell shell) {
  const std::string script = completion_script(shell);
  try {
    write_standard_output(script, "");
  } catch (const IoError&) {
    throw Error("failed to write completion file");
  }
}

}  // namespace rux::cli::commands
