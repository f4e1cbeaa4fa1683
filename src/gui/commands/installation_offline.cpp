// The installation from offline archives: each archive unpacked into a
// temporary folder, its versions placed under the installation path, their
// tools set up from the archive's "dist" and their Python environments from
// its wheels, then recorded.

#include <algorithm>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "gui/app_state.hpp"
#include "gui/commands/installation.hpp"
#include "gui/commands/installation_steps.hpp"
#include "gui/commands/tarvik_tools.hpp"
#include "gui/log_executor.hpp"
#include "gui/utils/paths.hpp"
#include "lib/archives/archive.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/post_install.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/environment/python_sanity_check.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/paths.hpp"
#include "lib/registry/registry_repair.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/tools/completed_versions.hpp"
#include "lib/tools/first_installation.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::gui::commands::installation {

namespace fs = std::filesystem;
using detail::progress;
using detail::say;
using messages::lookup_message;
using Stage = InstallationStage;
using OptText = std::optional<std::string>;

namespace {
// Divides before narrowing to 32 bits and cuts the fraction off, so 135 over 2 gives 67. The count
// must not be zero: start_offline_installation turns away an empty archive list first, and the
// version shares are asked for only inside the loop over versions.
std::uint32_t share(std::size_t value, std::size_t count) { return static_cast<std::uint32_t>(value / count); }
}  // namespace

// The run's scale is cut into one slice of 90 / count per archive, and the offsets from 10 to 88
// place the steps inside a slice. For the second of two archives base is 90, so base + 10 gives 50
// and base + 88 gives 89, which leaves 100 for the event sent after the last archive. The values
// are matched by position, so their order must follow the fields of OfflinePercentages.
OfflinePercentages offline_percentages(std::size_t index, std::size_t count) {
  const std::size_t base = 90 * index;
  return {share(10 * index, count), share(base + 10, count), share(base + 15, count),
          share(base + 20, count),  share(base + 25, count), share(base + 35, count),
          share(base + 88, count),  share(base + 40, count), share(base + 85, count)};
}

// Splits the span evenly over the versions. A span of 40 to 85 with three versions starts them at
// 40, 55 and 70.
std::uint32_t OfflinePercentages::version_start(std::size_t version, std::size_t versions) const {
  return span_start + share(version * (span_end - span_start), versions);
}
// Works in thirds of a version's part, hence the divisor 3 * versions. With one version and a span
// of 40 to 85 the copy is shown at 55 and the setup, which counts two thirds, at 70.
std::uint32_t OfflinePercentages::tool_copy(std::size_t version, std::size_t versions) const {
  return span_start + share((version + 1) * (span_end - span_start), 3 * versions);
}
std::uint32_t OfflinePercentages::tool_setup(std::size_t version, std::size_t versions) const {
  return span_start + share(2 * (version + 1) * (span_end - span_start), 3 * versions);
}
// The same value for every version, 5 below the end of the span. The test keeps the unsigned
// result from wrapping round when the span ends below 5.
std::uint32_t OfflinePercentages::version_finish() const { return span_end < 5 ? 0 : span_end - 5; }

namespace {

/// A failed step: the error record when `log_line`, the error event (the
/// window's one report of it: no log-message follows), and the text `answer`
/// (the detail when none is given) thrown.
[[noreturn]] void offline_failed(const AppHandle& app, std::string_view message_key, const std::string& detail,
                                 const OptText& version, bool log_line, const OptText& answer = std::nullopt) {
  if (log_line) log::error(kTarget, "{}", detail);
  // The event goes out before the throw, so callers further up can clean up and rethrow without
  // telling the window again.
  progress(app, Stage::Error, 0, lookup_message(message_key), detail, version);
  throw Error(answer.value_or(detail));
}

/// The part of the archive text after its last slash or backslash.
std::string archive_name(const std::string& archive) {
  // Both separators count on every platform: "a/b\c.zst" gives "c.zst". A text without a separator
  // comes back whole, and one that ends in a separator gives an empty name.
  const std::size_t cut = archive.find_last_of("/\\");
  return cut == std::string::npos ? archive : archive.substr(cut + 1);
}

/// Whether a version name from an archive is one plain folder name, so that
/// the folders made from it stay inside the installation path.
bool is_plain_folder_name(const std::string& name) {
  // The dots are refused only as the whole name, since a name such as "v1..2" is still one folder.
  // A NUL is refused because system calls would end the path there and use another folder than the
  // one checked.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// Stops the run by throwing, in one of three ways: prerequisites that are missing, a prerequisites
// check that could not be carried out, or a failed Python check. It returns only when all have
// passed.
void check_prerequisites_of_archive(const AppHandle& app) {
  if (auto failure = prerequisites_failure(check_prerequisites_outcome())) {
    if (failure->missing) {
      offline_failed(app, "gui.offline.prerequisites_missing",
                     lookup_message("gui.offline.missing_prerequisites", {{"items", failure->text}}), std::nullopt,
                     false);
    }
    offline_failed(app, "gui.offline.prerequisites_check_failed", failure->text, std::nullopt, false);
  }
  bool passed = true;
  // Goes through the whole list before stopping, so that the user sees a warning with a hint for
  // each failed check and not just for the first.
  for (const auto& check : python_sanity_check(std::nullopt, true)) {
    if (check.passed) continue;
    passed = false;
    const std::string shown = lookup_message(display_key(check.check));
    log::warn(kTarget, "[FAIL] {}: {}", shown, check.message);
    emit_log_message(app, MessageLevel::Warning,
                     fmt::format("{} — {}", shown, lookup_message(hint_key_for_result(check, "linux"))));
  }
  if (!passed) {
    // The event and the thrown text differ here: the event's detail says that Python is not
    // configured, while the caller gets the shorter "check failed" text.
    offline_failed(app, "gui.offline.python_check_failed", lookup_message("gui.offline.python_not_configured"),
                   std::nullopt, false, lookup_message("gui.offline.python_check_failed"));
  }
  say(app, MessageLevel::Success, "gui.offline.prerequisites_verified");
}

// Sets up version j of m, whose files copy_tarvik_from_offline_archive has already placed. The
// names of the copied tool archives go into setup_tools, and the exports it returns go into the
// post-install step that writes the activation scripts. `working` is the caller's object, so the
// change to tarvik_path outlasts the call.
void install_version(const AppHandle& app, Settings& working, const fs::path& unpacked, const std::string& version,
                     std::size_t j, std::size_t m, const OfflinePercentages& at,
                     installation_checks::FirstInstallation& first) {
  progress(app, Stage::Tools, at.version_start(j, m),
           lookup_message("gui.offline.processing_version", {{"version", version}}),
           lookup_message("gui.offline.setting_up_version", {{"current", j + 1}, {"total", m}}), version);
  VersionPaths paths;
  try {
    // Paths that cannot be worked out are reported here, because the earlier loops of
    // install_archive pass over such a version without a word.
    paths = get_version_paths(working, version);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.path_config_failed",
                   lookup_message("gui.offline.path_config_failed_detail", {{"error", e.what()}}), version, true);
  }
  say(app, MessageLevel::Info, "gui.offline.version_paths_configured",
      {{"version", version}, {"path", paths.tarvik_folder}});
  // Set anew for each version before setup_tools reads the settings. After the loop it holds the
  // last version's folder, and with that value `working` goes to save_vesk_ide_json.
  working.tarvik_path = paths.tarvik_folder;
  add_path_to_path(paths.tarvik_folder.string());

  progress(app, Stage::Tools, at.tool_copy(j, m), lookup_message("gui.offline.installing_tools"),
           lookup_message("gui.offline.copying_tools"), version);
  // Has to come before the copy below, which writes into the version's download folder:
  // afterwards, what was there before and what this run added could no longer be told apart.
  first.look_at_tools();
  std::vector<std::string> copied;
  try {
    copied = tool_downloads::copy_offline_archives(unpacked / "dist", paths.tool_download_folder);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.tools_install_failed",
                   lookup_message("gui.offline.tools_copy_failed", {{"error", e.what()}}), version, true);
  }
  say(app, MessageLevel::Success, "gui.offline.tools_copy_success");
  add_path_to_path(paths.tool_install_folder.string());

  progress(app, Stage::Tools, at.tool_setup(j, m), lookup_message("gui.offline.configuring_tools"),
           lookup_message("gui.offline.setting_up_environment"), version);
  // The environment that is there waits aside until the version's steps
  // have all worked, and comes back when one fails.
  version_manager::KeptPythonEnvironment environment(paths.python_venv_folder,
                                                     version_manager::KeptPythonEnvironment::For::installation);
  std::vector<std::string> exports;
  try {
    exports = tarvik_tools::setup_tools(app, working, paths.actual_version, paths, unpacked, copied);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.tools_config_failed",
                   lookup_message("gui.offline.tools_setup_failed", {{"error", e.what()}}), version, true);
  }
  say(app, MessageLevel::Success, "gui.offline.tools_configured");

  progress(app, Stage::Configure, at.version_finish(), lookup_message("gui.offline.finalizing"),
           lookup_message("gui.offline.completing_setup"), version);
  // A script that could not be written comes back in the result and not as an exception, so
  // script_failure has to be tested before the version counts as configured.
  const PostInstallResult result = single_version_post_install(
      paths.activation_script_folder.value_or(std::string()), paths.tarvik_folder.string(), paths.actual_version,
      paths.tool_install_folder.string(), exports, paths.python_venv_folder.string(), std::nullopt,
      paths.python_executable.string(), false, LogExecutor(app));
  // An installation without its activation scripts has failed: no record
  // names a script rux did not write.
  if (result.script_failure)
    offline_failed(app, "gui.installation.checks_failed", *result.script_failure, version, true);
  // Reached only when every step has worked. A throw further up leaves the function without this
  // call, and the environment set aside is then put back.
  environment.drop();
  say(app, MessageLevel::Success, "gui.offline.version_configured", {{"version", version}});
}

// Takes one archive from its check to its registry entry. The checks that can refuse the archive
// or one of its versions are placed ahead of the copy into the installation path, so keep new
// checks above copy_tarvik_from_offline_archive. Steps after it have to reckon with files that are
// already there.
void install_archive(const AppHandle& app, const std::string& archive, std::size_t i, std::size_t n,
                     const std::string& install_path) {
  const OfflinePercentages at = offline_percentages(i, n);
  const std::string name = archive_name(archive);
  progress(app, Stage::Checking, at.archive_check, lookup_message("gui.offline.validating_archive", {{"name", name}}),
           lookup_message("gui.offline.archive_number", {{"current", i + 1}, {"total", n}}), std::nullopt);
  std::error_code ec;
  // The error_code form does not throw, so a path that cannot be examined is reported in the same
  // way as one that does not exist.
  if (!fs::exists(archive, ec) || ec) {
    offline_failed(app, "gui.offline.archive_not_found",
                   lookup_message("gui.offline.archive_not_exist", {{"path", archive}}), std::nullopt, false);
  }
  try {
    check_zst_archive(archive);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.archive_invalid",
                   lookup_message("gui.offline.archive_invalid_detail", {{"path", archive}, {"error", e.what()}}),
                   std::nullopt, true);
  }
  say(app, MessageLevel::Info, "gui.offline.validated", {{"path", archive}});

  progress(app, Stage::Extract, at.workspace, lookup_message("gui.offline.creating_workspace"),
           lookup_message("gui.offline.preparing_extraction"), std::nullopt);
  // An optional, so that the folder can be made inside the try and still live to the end of the
  // function: the constraints check, the framework copy and each version's tool setup all read
  // from it.
  std::optional<TempFolder> unpacked;
  try {
    unpacked.emplace("rux-offline-");
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.workspace_failed",
                   lookup_message("gui.offline.temp_dir_failed", {{"error", e.what()}}), std::nullopt, false);
  }
  say(app, MessageLevel::Info, "gui.offline.temp_dir_created", {{"path", unpacked->path()}});

  progress(app, Stage::Extract, at.settings, lookup_message("gui.offline.configuring_settings"),
           lookup_message("gui.offline.preparing_config"), std::nullopt);
  // A local copy. The path, the archive and the versions put into it count for this archive only,
  // and the next archive starts again from the application's settings.
  Settings working = get_settings_non_blocking(app);
  // An empty install_path, or one this test turns down, leaves working.path as the settings gave
  // it, and no message is sent.
  if (!install_path.empty() && utils::is_path_empty_or_nonexistent(install_path, {})) {
    working.path = fs::path(install_path);
    say(app, MessageLevel::Info, "gui.offline.custom_path", {{"path", install_path}});
  }
  working.use_local_archive = fs::path(archive);
  // A registry the run could not write at its end stops it before anything
  // of the archive is unpacked.
  try {
    TarvikConfig::check_file(registry_file_path(working));
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.ide_config_save_failed",
                   lookup_message("gui.offline.ide_config_save_failed_detail", {{"error", e.what()}}), std::nullopt,
                   true);
  }

  progress(app, Stage::Extract, at.unpacking, lookup_message("gui.offline.extracting_archive", {{"name", name}}),
           lookup_message("gui.offline.processing_contents"), std::nullopt);
  try {
    // `working` is moved from during the call and gets its value back from the result. When the
    // call throws it must not be read again, which holds because offline_failed does not return.
    working = use_offline_archive(std::move(working), unpacked->path());
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.extraction_failed",
                   lookup_message("gui.offline.extraction_failed_detail", {{"error", e.what()}}), std::nullopt, true);
  }
  say(app, MessageLevel::Success, "gui.offline.extraction_success");

  progress(app, Stage::Prerequisites, at.prerequisites, lookup_message("gui.offline.checking_prerequisites"),
           lookup_message("gui.offline.verifying_components"), std::nullopt);
  check_prerequisites_of_archive(app);

  progress(app, Stage::Download, at.framework_copy, lookup_message("gui.offline.installing_tarvik"),
           lookup_message("gui.offline.copying_files"), std::nullopt);
  // The list is read after use_offline_archive has returned the settings, and an absent list
  // counts as empty. From here on it stays fixed, because `made` and the loop index j refer to its
  // positions.
  const std::vector<std::string> versions = working.tarvik_versions.value_or(std::vector<std::string>{});
  // All names are checked before the first one is used to form a path, so a bad name at the end of
  // the list also stops the run before anything is copied.
  for (const auto& version : versions) {
    if (!is_plain_folder_name(version)) {
      offline_failed(app, "gui.offline.tarvik_install_failed",
                     lookup_message("gui.offline.tarvik_copy_failed",
                                    {{"error", "invalid version name: " + debug_quote(version)}}),
                     std::nullopt, true);
    }
  }
  // What would refuse a version once the archive's copies are written (the
  // tools and download folders, the activation scripts) stops the run
  // before any is; what each first installation makes goes when it fails.
  try {
    installation_checks::check_versions(working, true, false);
  } catch (const Error& e) {
    offline_failed(app, "gui.installation.checks_failed", e.what(), std::nullopt, true);
  }
  // A constraints file a version could not place stops the run before
  // anything of the archive is copied.
  for (const auto& version : versions) {
    try {
      check_constraints_file(get_version_paths(working, version).tool_install_folder, version, unpacked->path());
    } catch (const ConfigError&) {
      // Reported where the version is installed.
    } catch (const Error& e) {
      offline_failed(app, "gui.offline.tarvik_install_failed", e.what(), version, true);
    }
  }
  // Holds one entry per version, in the same order, so that made[j] belongs to versions[j].
  std::vector<installation_checks::FirstInstallation> made;
  for (const auto& version : versions) {
    std::optional<installation_checks::VersionPlan> plan;
    try {
      plan.emplace(installation_checks::VersionPlan{get_version_paths(working, version), true, false,
                                                    registry_file_path(working)});
    } catch (const Error&) {
      // The empty entry keeps the positions in step. Without it, every later version would be
      // handed the first-installation record of its neighbour.
      made.emplace_back();  // install_version reports it
      continue;
    }
    // What a run of it that did not end left goes before the archive's copies.
    try {
      installation_checks::take_away_leftover_checkout(*plan, version);
    } catch (const Error& e) {
      offline_failed(app, "gui.offline.tarvik_install_failed", e.what(), version, true);
    }
    // Built only after the leftovers are gone and before the copy, so it starts from the state
    // this run really begins with.
    made.emplace_back(*plan);
  }
  try {
    // One call copies the files of all versions, so when a later version fails in the loop below,
    // its files and those of the versions after it are already in place.
    copy_tarvik_from_offline_archive(unpacked->path(), working);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.tarvik_install_failed",
                   lookup_message("gui.offline.tarvik_copy_failed", {{"error", e.what()}}), std::nullopt, true);
  }
  say(app, MessageLevel::Success, "gui.offline.tarvik_copy_success");

  for (std::size_t j = 0; j < versions.size(); ++j) {
    try {
      install_version(app, working, unpacked->path(), versions[j], j, versions.size(), at, made[j]);
    } catch (const Error&) {
      // Undoes the failed version and records the ones before it. If the second of three fails, j
      // is 1: made[1] is taken away and only versions[0] is recorded. If the first fails, the
      // recorded list is empty.
      made[j].take_away();
      installation_checks::record_completed(working, std::vector<std::string>(versions.begin(), versions.begin() + j),
                                            detail::first_installations(made, j), kTarget);
      // The original error goes on unchanged and ends the whole run, so the remaining versions and
      // archives are not started.
      throw;
    }
  }

  progress(app, Stage::Configure, at.registry, lookup_message("gui.offline.saving_ide_config"),
           lookup_message("gui.offline.updating_settings"), std::nullopt);
  const std::string registry_folder = working.vesk_tarvik_json_path.value_or(std::string());
  log::debug(kTarget, "IDE configuration path: {}", registry_folder);
  try {
    ensure_path(registry_folder);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.ide_config_failed",
                   lookup_message("gui.offline.ide_dir_failed", {{"error", e.what()}}), std::nullopt, true);
  }
  say(app, MessageLevel::Info, "gui.offline.ide_dir_created");
  try {
    save_vesk_ide_json(working);
  } catch (const Error& e) {
    offline_failed(app, "gui.offline.ide_config_save_failed",
                   lookup_message("gui.offline.ide_config_save_failed_detail", {{"error", e.what()}}), std::nullopt,
                   true);
  }
  // Comes after the registry is written, since a first installation counts as lasting only when it
  // is recorded. An error before this point leaves the entries unkept.
  for (auto& first : made) first.keep();
  say(app, MessageLevel::Success, "gui.offline.ide_config_saved");
  log::debug(kTarget, "IDE configuration saved.");
  say(app, MessageLevel::Success, "gui.offline.archive_processed", {{"name", name}, {"current", i + 1}, {"total", n}});
}

}  // namespace

// Works through the archives one after another under a single hold of the installation flag and
// lock. The first failure ends the loop, and archives finished before it stay installed.
void start_offline_installation(const AppHandle& app, const std::vector<std::string>& archives,
                                const std::string& install_path) {
  detail::run_exclusive(app, [&] {
    const std::size_t n = archives.size();
    // Also protects offline_percentages, which divides by this count.
    if (n == 0) {
      progress(app, Stage::Error, 0, lookup_message("gui.offline.no_archives"),
               lookup_message("gui.offline.select_archive"), std::nullopt);
      throw Error(lookup_message("gui.offline.no_archives"));
    }
    // A failure of this run is told by its event alone.
    detail::check_key(app, false);
    progress(app, Stage::Checking, 0, lookup_message("gui.offline.starting"),
             lookup_message("gui.offline.processing_archives", {{"count", n}}), std::nullopt);
    say(app, MessageLevel::Info, "gui.offline.starting_log", {{"count", n}});
    for (std::size_t i = 0; i < n; ++i) install_archive(app, archives[i], i, n, install_path);
    // 100 is sent only here, once every archive has gone through, so the window can take it as the
    // end of the run.
    progress(app, Stage::Complete, 100, lookup_message("gui.offline.completed"),
             lookup_message("gui.offline.processed_archives", {{"count", n}}), std::nullopt);
    say(app, MessageLevel::Success, "gui.offline.all_completed");
  });
}

}  // namespace rux::gui::commands::installation
