#include "gui/commands/version_management.hpp"

#include <optional>

#include "gui/events.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/version_manager.hpp"
#include "lib/tools/installation_lock.hpp"

namespace rux::gui::commands::version_management {
namespace {

constexpr std::string_view kVersionManagementLog = "rux::gui::commands::version_management";
constexpr std::string_view kNoVersions = "No versions found. Use rux install to install a new VESK-TARVIK version.";

}  // namespace

std::vector<TarvikInstallation> get_installed_versions() {
  TarvikConfig config;
  try {
    config = version_manager::get_vesk_ide_config();
  } catch (const std::exception& e) {
    log::debug(kVersionManagementLog, "{}", kNoVersions);
    log::debug(kVersionManagementLog, "Error: {}", e.what());
    return {};
  }
  if (config.tarvik_installed.empty()) log::debug(kVersionManagementLog, "{}", kNoVersions);
  return std::move(config.tarvik_installed);
}

nlohmann::ordered_json get_installed_versions_command() {
  return nlohmann::ordered_json::parse(installations_to_json(get_installed_versions()));
}

namespace {

/// Ends a removal before anything is read or changed while the key of rux's
/// marks is not usable: the key's text is logged and thrown, so that the page
/// shows it (each record's removal would refuse alike).
void refuse_while_key_unusable() {
  try {
    files::check_key_usable();
  } catch (const std::exception& e) {
    log::error(kVersionManagementLog, "{}", e.what());
    throw Error(e.what());
  }
}

/// The installation lock for a removal (installation_lock::For::removal),
/// taken before anything is read or changed: never beside an installation,
/// this window's or another process's, which would record a version again.
/// A refusal is logged and thrown, so that the page shows it.
void hold_for_removal(std::optional<installation_lock::Hold>& hold) {
  try {
    hold.emplace(installation_lock::For::removal);
  } catch (const std::exception& e) {
    log::error(kVersionManagementLog, "{}", e.what());
    throw Error(e.what());
  }
}

}  // namespace

bool remove_installation(const AppHandle& app, const std::string& id) {
  log::debug(kVersionManagementLog, "Removing installation with id {}", id);
  refuse_while_key_unusable();
  std::optional<installation_lock::Hold> one_at_a_time;
  hold_for_removal(one_at_a_time);
  try {
    // The record the removal takes (the first whose id or name is `id`),
    // named in the line that says which folder was kept.
    std::string name = id;
    for (const auto& record : get_installed_versions()) {
      if (record.id == id || record.name == id) {
        name = record.name;
        break;
      }
    }
    const version_manager::Removal removal = version_manager::remove_tarvik_version(id, false);
    if (auto kept = version_manager::kept_folder_text(removal, shown_text(name))) emit_kept_notice(app, *kept);
  } catch (const std::exception& e) {
    log::error(kVersionManagementLog, "Failed to remove installation: {}", e.what());
    return false;
  }
  log::debug(kVersionManagementLog, "Successfully removed installation {}", id);
  return true;
}

bool rename_installation(const std::string& id, const std::string& new_name) {
  log::debug(kVersionManagementLog, "Renaming installation with id {} to {}", id, new_name);
  try {
    version_manager::rename_tarvik_version(id, new_name);
  } catch (const std::exception& e) {
    log::error(kVersionManagementLog, "Failed to rename installation: {}", e.what());
    return false;
  }
  log::debug(kVersionManagementLog, "Successfully renamed installation {}", id);
  return true;
}

bool purge_all_installations(const AppHandle& app) {
  log::debug(kVersionManagementLog, "Purging all installations");
  // Said once, before any record: each removal would refuse alike.
  refuse_while_key_unusable();
  std::optional<installation_lock::Hold> one_at_a_time;
  hold_for_removal(one_at_a_time);
  std::vector<TarvikInstallation> records;
  try {
    records = version_manager::list_installed_versions();
  } catch (const std::exception& e) {
    log::error(kVersionManagementLog, "Failed to list installed versions: {}", e.what());
    return false;
  }
  if (records.empty()) {
    log::info(kVersionManagementLog, "No versions installed");
    return true;
  }
  bool failed = false;
  // A record inside another one's folder goes first: the outer folder is
  // then no longer needed, and its own removal takes it along.
  std::vector<std::filesystem::path> kept;
  for (const std::size_t index : version_manager::purge_order(records)) {
    const TarvikInstallation& record = records[index];
    const std::string name = shown_text(record.name);
    log::info(kVersionManagementLog, "Removing version: {}", name);
    try {
      // By its id alone: neither two records of one name nor a name equal to
      // another record's id may make one removal hit another record.
      const version_manager::Removal removal =
          version_manager::remove_tarvik_version(record.id, false, IdentifierMatch::id, kept);
      if (removal.kept_folder && removal.kept_because != version_manager::KeptBecause::in_use)
        kept.emplace_back(*removal.kept_folder);
      if (auto text = version_manager::kept_folder_text(removal, name)) emit_kept_notice(app, *text);
      log::info(kVersionManagementLog, "Removed version: {}", name);
    } catch (const std::exception& e) {
      log::error(kVersionManagementLog, "Failed to remove version {}: {}", name, e.what());
      failed = true;
    }
  }
  if (failed) {
    log::error(kVersionManagementLog, "Some versions failed to remove. Check logs for details.");
    return false;
  }
  log::info(kVersionManagementLog, "All versions removed successfully.");
  return true;
}

}  // namespace rux::gui::commands::version_management
