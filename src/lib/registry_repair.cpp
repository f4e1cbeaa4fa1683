#include "lib/registry_repair.hpp"

#include <algorithm>
#include <optional>

#include "lib/error.hpp"
#include "lib/logging.hpp"
#include "lib/version_manager.hpp"

namespace rux::version_manager {
namespace {
constexpr std::string_view kTarget = "rux::version_manager";
}  // namespace

RegistrySnapshot snapshot_registry() {
  RegistrySnapshot snapshot;
  try {
    TarvikConfig config = get_vesk_ide_config();
    snapshot.records = std::move(config.tarvik_installed);
    snapshot.selected = std::move(config.tarvik_selected_id);
  } catch (const Error&) {
  }
  return snapshot;
}

void keep_registry_place(const RegistrySnapshot& before, const std::string& path, bool repaired) {
  std::vector<TarvikInstallation> dropped;
  for (const auto& r : before.records) {
    if (r.path == path) dropped.push_back(r);
  }
  if (dropped.empty()) return;
  try {
    const auto file = get_default_config_path();
    RegistryLock lock(file);
    TarvikConfig config = TarvikConfig::from_file(file);
    auto known_before = [&](const std::string& id) {
      return std::any_of(before.records.begin(), before.records.end(),
                         [&](const TarvikInstallation& r) { return r.id == id; });
    };
    std::optional<TarvikInstallation> replacement;
    std::vector<TarvikInstallation> others;
    for (const auto& r : config.tarvik_installed) {
      if (!replacement && repaired && r.path == path && !known_before(r.id)) {
        replacement = r;
      } else {
        others.push_back(r);
      }
    }
    const bool recorded_again =
        std::any_of(others.begin(), others.end(), [&](const TarvikInstallation& r) { return r.path == path; });
    if (repaired && !replacement) return;
    if (!repaired && recorded_again) return;
    if (replacement) replacement->id = dropped.front().id;

    std::vector<TarvikInstallation> ordered;
    std::vector<bool> used(others.size(), false);
    for (const auto& old : before.records) {
      if (old.path == path) {
        if (replacement) {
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
    for (std::size_t i = 0; i < others.size(); ++i) {
      if (!used[i]) ordered.push_back(others[i]);
    }
    const bool selection_kept = std::any_of(ordered.begin(), ordered.end(),
                                            [&](const TarvikInstallation& r) { return r.id == before.selected; });
    config.tarvik_installed = std::move(ordered);
    if (selection_kept) config.tarvik_selected_id = before.selected;
    config.to_file(file, true, false);
    if (!repaired) log::warn(kTarget, "The repair failed; the record of {} is kept in the registry", path);
  } catch (const Error& e) {
    log::warn(kTarget, "Could not keep the registry records of {} in place: {}", path, e.what());
  }
}

}  // namespace rux::version_manager
