/*
 * Carries registry records and activation scripts across a repair of an installation folder.
 * snapshot_registry has to run before the repair, because keep_registry_place later tells old
 * records from new ones by the ids in that snapshot. After a successful repair the new record
 * moves into the old one's place under the old id; after a failed one the old records return, and
 * then their scripts. Failures of type Error are caught here, mostly with a logged warning, so
 * they do not hide the outcome of the repair itself.
 */
#include "lib/registry_repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "lib/display_text.hpp"
#include "lib/error.hpp"
#include "lib/fs_io.hpp"
#include "lib/logging.hpp"
#include "lib/paths.hpp"
#include "lib/version_manager.hpp"

namespace rux::version_manager {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kRegistryRepairLog = "rux::version_manager";
constexpr std::uint64_t kMaxScriptBytes = 1024 * 1024;

/// The scripts a record's removal takes away (activation_script_paths).
std::vector<std::string> script_paths(const TarvikInstallation& record) {
  std::vector<std::string> paths;
  for (const auto& script : activation_script_paths(record)) paths.push_back(script.string());
  return paths;
}

std::optional<KeptScript> keep_script(const std::string& path) {
  struct stat info {};
  // lstat looks at the link itself, so a linked script is kept as a link with its target rather
  // than as a copy of the file behind it.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  KeptScript kept;
  kept.path = path;
  // The mask drops the file type and keeps the permission, set-id and sticky bits: 0100755 becomes
  // 0755.
  kept.mode = info.st_mode & 07777;
  std::error_code ec;
  if (S_ISLNK(info.st_mode)) {
    fs::path target = fs::read_symlink(path, ec);
    if (ec) return std::nullopt;
    kept.link_target = target.string();
    return kept;
  }
  if (!S_ISREG(info.st_mode)) return std::nullopt;
  try {
    kept.contents = read_file(path, kMaxScriptBytes);
  } catch (const Error& e) {
    log::warn(kRegistryRepairLog, "Cannot keep a copy of the activation script {}: {}", shown_text(path), e.what());
    return std::nullopt;
  }
  return kept;
}

void put_records_back(const RegistrySnapshot& before, const std::string& path, bool repaired,
                      const std::vector<TarvikInstallation>& dropped, bool& restore_scripts);

/// Writes a kept script back unless it is there as it was; something else
/// that took a link's place is left alone.
void put_script_back(const KeptScript& kept) {
  std::error_code ec;
  try {
    if (kept.link_target) {
      const auto status = fs::symlink_status(kept.path, ec);
      if (fs::is_symlink(status) && fs::read_symlink(kept.path, ec) == fs::path(*kept.link_target)) return;
      // A link counts as existing here even when it dangles, so one that now points elsewhere is
      // also left alone.
      if (fs::exists(status)) return;
      fs::create_symlink(*kept.link_target, kept.path, ec);
      if (ec) throw IoError::from_code(ec);
    } else {
      if (auto now = read_file_if_exists(kept.path, kMaxScriptBytes); now && *now == kept.contents) return;
      replace_file(kept.path, kept.contents, kept.mode);
      // chmod is not subject to the umask, which can clear bits from a mode given when a file is
      // created.
      if (::chmod(kept.path.c_str(), kept.mode) != 0) throw IoError::from_errno();
    }
    log::info(kRegistryRepairLog, "Put the activation script {} back", shown_text(kept.path));
  } catch (const Error& e) {
    log::warn(kRegistryRepairLog, "Could not put the activation script {} back: {}", shown_text(kept.path), e.what());
  }
}

}  // namespace

RegistrySnapshot snapshot_registry() {
  RegistrySnapshot snapshot;
  try {
    TarvikConfig config = get_vesk_ide_config();
    snapshot.records = std::move(config.tarvik_installed);
    snapshot.selected = std::move(config.tarvik_selected_id);
  } catch (const Error&) {
    // The empty snapshot makes keep_registry_place return at once, since no record matches its
    // path.
    return snapshot;
  }
  for (const auto& record : snapshot.records) {
    for (const auto& script : script_paths(record)) {
      // Records can share a script, which is then kept once.
      if (std::none_of(snapshot.scripts.begin(), snapshot.scripts.end(),
                       [&](const KeptScript& kept) { return kept.path == script; })) {
        if (auto kept = keep_script(script)) snapshot.scripts.push_back(std::move(*kept));
      }
    }
  }
  return snapshot;
}

void keep_registry_place(const RegistrySnapshot& before, const std::string& path, bool repaired) {
  std::vector<TarvikInstallation> dropped;
  for (const auto& r : before.records) {
    if (r.path == path) dropped.push_back(r);
  }
  if (dropped.empty()) return;
  // A failed repair leaves the disk as it was, unless another run recorded
  // the folder again meanwhile (its scripts are then the ones in force).
  bool restore_scripts = !repaired;
  put_records_back(before, path, repaired, dropped, restore_scripts);
  if (!restore_scripts) return;
  for (const auto& record : dropped) {
    for (const auto& script : script_paths(record)) {
      for (const auto& kept : before.scripts) {
        if (kept.path == script) put_script_back(kept);
      }
    }
  }
}

namespace {

void put_records_back(const RegistrySnapshot& before, const std::string& path, bool repaired,
                      const std::vector<TarvikInstallation>& dropped, bool& restore_scripts) {
  try {
    const auto file = get_default_config_path();
    // The lock is held from before the read until after the write, so a change by another holder
    // of the lock cannot fall in between and be lost.
    RegistryLock lock(file);
    TarvikConfig config = TarvikConfig::from_file(file);
    auto known_before = [&](const std::string& id) {
      return std::any_of(before.records.begin(), before.records.end(),
                         [&](const TarvikInstallation& r) { return r.id == id; });
    };
    std::optional<TarvikInstallation> replacement;
    std::vector<TarvikInstallation> others;
    for (const auto& r : config.tarvik_installed) {
      // Only an id absent from the snapshot marks a record of this path as the repair's own, and
      // the first such record is taken.
      if (!replacement && repaired && r.path == path && !known_before(r.id)) {
        replacement = r;
      } else {
        others.push_back(r);
      }
    }
    const bool recorded_again =
        std::any_of(others.begin(), others.end(), [&](const TarvikInstallation& r) { return r.path == path; });
    if (repaired && !replacement) return;
    // The file already lists the folder, so neither its records nor its scripts are replaced with
    // the older state.
    if (!repaired && recorded_again) {
      restore_scripts = false;
      return;
    }
    // Reusing the old id keeps a selection that pointed at it valid.
    if (replacement) replacement->id = dropped.front().id;

    std::vector<TarvikInstallation> ordered;
    std::vector<bool> used(others.size(), false);
    // The snapshot gives the order and the file gives the contents, so a rename made meanwhile
    // survives and a record of another path removed meanwhile stays removed. With a, b, c before
    // and a, c, n now, where n replaces b, the result is a, n under b's id, c.
    for (const auto& old : before.records) {
      if (old.path == path) {
        if (replacement) {
          // When several old records named the path, the replacement goes in once, at the first
          // one's place.
          if (old.id == dropped.front().id) ordered.push_back(*replacement);
        } else {
          ordered.push_back(old);
        }
        continue;
      }
      for (std::size_t i = 0; i < others.size(); ++i) {
        if (!used[i] && others[i].id == old.id) {
          ordered.push_back(others[i]);
          used[i] = true;
          break;
        }
      }
    }
    // Records added since the snapshot follow at the end, in file order.
    for (std::size_t i = 0; i < others.size(); ++i) {
      if (!used[i]) ordered.push_back(others[i]);
    }
    const bool selection_kept = std::any_of(ordered.begin(), ordered.end(),
                                            [&](const TarvikInstallation& r) { return r.id == before.selected; });
    config.tarvik_installed = std::move(ordered);
    // Without a record of the old selected id, the selection now in the file stands. That happens
    // when the second of two records of the path was selected, as the replacement takes the first
    // one's id.
    if (selection_kept) config.tarvik_selected_id = before.selected;
    config.to_file(file, true, false);
    if (!repaired)
      log::warn(kRegistryRepairLog, "The repair failed; the record of {} is kept in the registry", shown_text(path));
  } catch (const Error& e) {
    // restore_scripts is unchanged on this path, so after a failed repair the scripts are still
    // put back even if the registry could not be written.
    log::warn(kRegistryRepairLog, "Could not keep the registry records of {} in place: {}", shown_text(path), e.what());
  }
}

}  // namespace

}  // namespace rux::version_manager
