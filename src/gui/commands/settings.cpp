// The window's commands on the shared settings, the releases list and the
// download mirrors.

#include "gui/commands/settings.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "gui/app_state.hpp"
#include "gui/events.hpp"
#include "gui/utils/paths.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/network/mirror_latency.hpp"
#include "lib/fs/paths.hpp"
#include "lib/settings/settings.hpp"
#include "lib/framework/tarvik_directory.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::gui::commands::settings {

using messages::lookup_message;
using Json = nlohmann::ordered_json;

namespace {

// Treats a list that was not set like an empty one, for callers that only look names up in it.
std::vector<std::string> list_or_empty(const std::optional<std::vector<std::string>>& list) {
  return list.value_or(std::vector<std::string>{});
}

// Compares byte for byte, so upper and lower case differ; callers that want to ignore case must
// fold the value first.
bool holds(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

/// A copy of the settings, or none after the busy text was sent as an
/// "error" message (what the list commands do when the settings are busy).
std::optional<Settings> settings_or_report(const AppHandle& app) {
  // Only the busy or unusable state is handled here; an exception of another type goes on to the
  // caller.
  try {
    return get_settings_non_blocking(app);
  } catch (const StateError& e) {
    send_message(app, e.what(), "error");
    return std::nullopt;
  }
}

/// Sends the key's text at level "info" (what every successful setter does).
void confirm(const AppHandle& app, std::string_view key) { send_message(app, lookup_message(key), "info"); }

}  // namespace

// --- settings and installation path --------------------------------------------

Json get_settings(const AppHandle& app) {
  Settings copy;
  try {
    copy = get_settings_non_blocking(app);
  } catch (const StateError&) {
    copy = Settings::defaults();
  }
  // The settings are written as JSON text and parsed again into an ordered_json, which keeps the
  // keys in the order of that text.
  return Json::parse(copy.to_json());
}

std::string get_installation_path(const AppHandle& app) {
  try {
    Settings copy = get_settings_non_blocking(app);
    // A path that is not set gives "" without a message; the busy case below gives the same "" but
    // tells the window.
    return copy.path ? copy.path->string() : std::string();
  } catch (const StateError& e) {
    send_message(app, e.what(), "error");
    return {};
  }
}

void set_installation_path(const AppHandle& app, const std::string& path) {
  log::info(kTarget, "Setting installation path: {}", path);
  // Carries the result out of the callback. A path that cannot be made absolute throws before the
  // assignment, so the old path stays, the window gets the error and the confirmation is skipped.
  // If update_settings itself throws, the confirmation is not reached either.
  bool stored = false;
  update_settings(app, [&](Settings& s) {
    try {
      s.path = to_absolute_path(path);
      stored = true;
    } catch (const Error& e) {
      send_message(app, lookup_message("gui.settings.failed_to_set_installation_path", {{"error", e.what()}}),
                   "error");
    }
  });
  if (stored) confirm(app, "gui.settings.installation_path_updated");
}

void set_versions(const AppHandle& app, const std::vector<std::string>& versions) {
  log::info(kTarget, "Setting TARVIK versions: {}", debug_form(versions));
  // Replaces the whole list. An empty list is stored as a set value, not as an absent one, and
  // is_path_empty_or_nonexistent_command makes a difference between the two.
  update_settings(app, [&](Settings& s) { s.tarvik_versions = versions; });
  confirm(app, "gui.settings.tarvik_versions_updated");
}

void set_targets(const AppHandle& app, const std::vector<std::string>& targets) {
  log::info(kTarget, "Setting targets: {}", debug_form(targets));
  // An empty list, or one that holds "all", switches off the target filter in version_entries.
  update_settings(app, [&](Settings& s) { s.target = targets; });
  confirm(app, "gui.settings.targets_updated");
}

void load_settings(const AppHandle& app, const std::string& path) {
  // The load's error is caught inside the callback and kept here, so that it is not mixed up with
  // a StateError from reaching the settings. The two end differently: a StateError is rethrown
  // with a prefix and no window message, a load error sends a message with the path and is then
  // thrown with the load's own text.
  std::optional<std::string> failure;
  try {
    update_settings(app, [&](Settings& s) {
      try {
        s.load(path);
      } catch (const Error& e) {
        log::error(kTarget, "settings failed to load: {}", e.what());
        failure = e.what();
      }
    });
  } catch (const StateError& e) {
    log::error(kTarget, "Failed to update settings: {}", e.what());
    throw Error(fmt::format("Failed to update settings: {}", e.what()));
  }
  if (failure) {
    send_message(app, lookup_message("gui.settings.failed_to_load", {{"path", path}}), "error");
    throw Error(*failure);
  }
  send_message(app, lookup_message("gui.settings.loaded_successfully", {{"path", path}}), "info");
}

void save_config(const AppHandle& app, const std::string& path) {
  // Looked up first because both failure paths below put it in front of the reason.
  const std::string failed = lookup_message("gui.settings.save_config_error");
  Settings copy;
  try {
    copy = get_locked_settings(app);
  } catch (const StateError& e) {
    send_message(app, failed, "error");
    throw Error(fmt::format("{}: {}", failed, e.what()));
  }
  // An empty path names no file: nothing is written and nothing reported.
  if (path.empty()) return;
  // The path is set on the copy alone: the shared settings do not take it over as their own save
  // path.
  copy.config_file_save_path = path;
  try {
    copy.save();
  } catch (const Error& e) {
    // The rejection is the window's one report of it.
    log::error(kTarget, "Failed to save config: {}", e.what());
    throw Error(fmt::format("{}: {}", failed, e.what()));
  }
}

void reset_settings_to_default(const AppHandle& app) {
  auto lock = app.state().settings.lock();
  // Checked before the assignment, so a poisoned lock leaves the stored settings as they are and
  // the caller gets the exception.
  if (lock.poisoned()) throw StateError(std::string(kStateLockError));
  *lock = Settings::defaults();
  // The explicit unlock ends the lock before the log call, so other users of the settings do not
  // wait for the log to be written.
  lock.unlock();
  log::info(kTarget, "Settings reset to default values");
}

bool is_path_tarvik_directory(const AppHandle& app, const std::string& path) {
  (void)app;
  // The answer depends on the folder alone; the settings are not read, so a busy state cannot
  // change it.
  return is_valid_tarvik_directory(path);
}

bool is_path_empty_or_nonexistent_command(const AppHandle& app, const std::string& path,
                                          const std::optional<std::vector<std::string>>& versions) {
  Settings copy;
  try {
    copy = get_settings_non_blocking(app);
  } catch (const StateError&) {
    // Busy settings count as "cannot take an installation", even when the caller gave the versions
    // itself, because the copy is made first.
    return false;
  }
  // The caller's list wins, even an empty one; then the stored list; with neither, the window gets
  // an error and the folder check still runs, with no versions. For example, versions [A] with
  // stored [B] checks the folder for A alone.
  std::vector<std::string> chosen;
  if (versions) {
    chosen = *versions;
  } else if (copy.tarvik_versions) {
    chosen = *copy.tarvik_versions;
  } else {
    send_message(app, lookup_message("gui.settings.no_tarvik_versions_selected"), "error");
  }
  return utils::is_path_empty_or_nonexistent(path, chosen);
}

// --- releases and targets ---------------------------------------------------------

Json version_entries(const tarvik_versions::Releases& releases, const std::vector<std::string>& chosen_versions,
                     const std::vector<std::string>& chosen_targets, bool include_unstable) {
  // No chosen target, or "all" among the chosen ones, lets the versions of any target through.
  const bool filter_targets = !chosen_targets.empty() && !holds(chosen_targets, "all");
  auto serves_a_chosen_target = [&](const tarvik_versions::Version& v) {
    // The list's target names are folded to lower case and the chosen ones are taken as they are,
    // so a listed "ABC1" matches a chosen "abc1". A version without supported targets matches
    // nothing and drops out while the filter is on.
    return std::any_of(v.supported_targets.begin(), v.supported_targets.end(),
                       [&](const std::string& target) { return holds(chosen_targets, ascii_lower(target)); });
  };

  Json entries = Json::array();
  // Set until the first stable entry that passes the filters takes the mark, so the mark depends
  // on the order of the releases list. With a pre-release P, then stable S2 and S1, P gets false,
  // S2 true and S1 false; if S2 serves no chosen target it is skipped before this point and S1
  // gets the mark.
  bool latest_free = true;
  for (const auto& v : releases.VERSIONS) {
    // A "master" entry of the releases list is no release: the development
    // entry below stands for the branch, once.
    if (v.end_of_life || v.name == "latest" || v.name == "master") continue;
    if (v.pre_release && !include_unstable) continue;
    if (filter_targets && !serves_a_chosen_target(v)) continue;
    bool latest = false;
    if (!v.pre_release) {
      latest = latest_free;
      latest_free = false;
    }
    // Keys in ascending order: the window receives these objects as sorted maps.
    Json entry = Json::object();
    entry["category"] = v.pre_release ? "pre_release" : "stable";
    entry["end_of_life"] = v.end_of_life;
    entry["has_targets"] = v.has_targets;
    entry["latest"] = latest;
    entry["name"] = v.name;
    entry["old"] = v.old;
    entry["pre_release"] = v.pre_release;
    entry["selected"] = holds(chosen_versions, v.name);
    entry["supported_targets"] = v.supported_targets;
    entries.push_back(std::move(entry));
  }
  // Added after the loop, so neither the target filter nor include_unstable can remove it, and it
  // is present even when the releases list gives no entry. It is the one entry with the key
  // "is_master"; a reader must expect that key to be absent elsewhere.
  Json master = Json::object();
  master["category"] = "development";
  master["end_of_life"] = false;
  master["has_targets"] = true;
  master["is_master"] = true;
  master["latest"] = false;
  master["name"] = "master";
  master["old"] = false;
  master["pre_release"] = false;
  master["selected"] = holds(chosen_versions, "master");
  master["supported_targets"] = Json::array({"all"});
  entries.push_back(std::move(master));
  return entries;
}

Json get_tarvik_versions(const AppHandle& app, bool include_unstable) {
  // The settings are copied before the releases are fetched, so the marks show the choice at the
  // start of the call, not one made during the wait.
  std::optional<Settings> copy = settings_or_report(app);
  if (!copy) return Json::array();
  tarvik_versions::Releases releases;
  try {
    releases = tarvik_versions::get_tarvik_versions();
  } catch (const Error& e) {
    send_message(app, e.what(), "error");
    return Json::array();
  }
  return version_entries(releases, list_or_empty(copy->tarvik_versions), list_or_empty(copy->target),
                         include_unstable);
}

Json get_available_targets(const AppHandle& app) {
  std::optional<Settings> copy = settings_or_report(app);
  if (!copy) return Json::array();
  const std::vector<std::string> chosen = list_or_empty(copy->target);
  tarvik_versions::Releases releases;
  try {
    releases = tarvik_versions::get_tarvik_versions();
  } catch (const Error&) {
    // Answers with an empty list and sends no message, unlike get_tarvik_versions for the same
    // failure.
    return Json::array();
  }
  std::vector<std::string> values;
  for (const auto& target : releases.TARVIK_TARGETS) values.push_back(target.value);
  // Sorted by bytes, not by number: "x10" comes before "x2".
  std::stable_sort(values.begin(), values.end());
  Json entries = Json::array();
  for (const auto& value : values) {
    Json entry = Json::object();
    entry["name"] = value;
    entry["selected"] = holds(chosen, value);
    entries.push_back(std::move(entry));
  }
  return entries;
}

// --- mirrors --------------------------------------------------------------------------

namespace {

/// What the three command families change for one mirror kind.
struct MirrorKindInfo {
  // Pointer to the optional setting that holds the choice; it lets one function body read or write
  // any of the three fields.
  std::optional<std::string> Settings::*field;
  // A function and not a stored list, so the candidates are asked for at each use and not when
  // these constants are set up.
  std::vector<std::string> (*candidates)();
  // Keeps the measured entries for this kind; may throw StateError, which mirror_latency_entries
  // handles.
  void (*store_latencies)(const AppHandle&, const std::vector<MirrorEntry>&);
  std::string_view label;  ///< in "Setting {} mirror: {}"
  std::string_view updated_key;
};

const MirrorKindInfo kTarvikMirror{&Settings::tarvik_mirror, mirror_latency::tarvik_mirror_candidates,
                                   set_tarvik_mirror_latency_entries, "TARVIK",
                                   "gui.settings.tarvik_mirror_updated"};
const MirrorKindInfo kToolsMirror{&Settings::mirror, mirror_latency::tools_mirror_candidates,
                                  set_tools_mirror_latency_entries, "tools", "gui.settings.tools_mirror_updated"};
const MirrorKindInfo kPypiMirror{&Settings::pypi_mirror, mirror_latency::pypi_mirror_candidates,
                                 set_pypi_mirror_latency_entries, "pypi", "gui.settings.pypi_mirror_updated"};

Json mirror_urls(const AppHandle& app, const MirrorKindInfo& kind) {
  std::optional<Settings> copy = settings_or_report(app);
  if (!copy) return Json{{"mirrors", Json::array()}, {"selected", ""}};
  // The parentheses are needed: the call of value_or binds tighter than the .* operator. An unset
  // choice becomes "", which mirror_list leaves out here because keep_empty is false.
  std::string selection = ((*copy).*kind.field).value_or("");
  return Json{{"mirrors", mirror_list(kind.candidates(), selection, false)}, {"selected", selection}};
}

Json mirror_latency_entries(const AppHandle& app, const MirrorKindInfo& kind) {
  std::optional<Settings> copy = settings_or_report(app);
  if (!copy) return Json{{"entries", Json::array()}};
  std::string selection = ((*copy).*kind.field).value_or("");
  // Here keep_empty is true, so an unset choice is measured as well, as an entry with an empty
  // URL. The work is done on the copy of the settings, so no lock is needed during the
  // measurement.
  std::vector<MirrorEntry> entries =
      mirror_latency::calculate_mirrors_latency(mirror_list(kind.candidates(), selection, true));
  try {
    kind.store_latencies(app, entries);
  } catch (const StateError& e) {
    // A cache that cannot be written costs only a message; the measured entries are still
    // returned.
    send_message(app, e.what(), "error");
  }
  Json out = Json::array();
  for (const auto& entry : entries) {
    Json item = Json::object();
    // An entry without a measured value keeps its place in the list with null as its latency.
    item["latency"] = entry.latency ? Json(*entry.latency) : Json(nullptr);
    item["url"] = entry.url;
    out.push_back(std::move(item));
  }
  return Json{{"entries", std::move(out)}};
}

void set_mirror(const AppHandle& app, const MirrorKindInfo& kind, const std::string& mirror) {
  // Passwords inside the URL are masked for the log; the setting below gets the text unchanged.
  log::info(kTarget, "Setting {} mirror: {}", kind.label, log::redact_url_passwords(mirror));
  // An empty text is stored as a set value, but the list commands above read it like an unset one,
  // through value_or("").
  update_settings(app, [&](Settings& s) { s.*kind.field = mirror; });
  confirm(app, kind.updated_key);
}

}  // namespace

std::vector<std::string> mirror_list(const std::vector<std::string>& candidates, const std::string& selection,
                                     bool keep_empty) {
  std::vector<std::string> list = candidates;
  // With candidates [a, b], the selection b leaves the list as it is and c gives [c, a, b]. An
  // empty selection gives [a, b], or ["", a, b] with keep_empty. The check for a candidate
  // prevents a duplicate.
  if ((keep_empty || !selection.empty()) && !holds(candidates, selection)) list.insert(list.begin(), selection);
  return list;
}

Json get_tarvik_mirror_urls(const AppHandle& app) { return mirror_urls(app, kTarvikMirror); }
Json get_tools_mirror_urls(const AppHandle& app) { return mirror_urls(app, kToolsMirror); }
Json get_pypi_mirror_urls(const AppHandle& app) { return mirror_urls(app, kPypiMirror); }

Json get_tarvik_mirror_latency_entries(const AppHandle& app) { return mirror_latency_entries(app, kTarvikMirror); }
Json get_tools_mirror_latency_entries(const AppHandle& app) { return mirror_latency_entries(app, kToolsMirror); }
Json get_pypi_mirror_latency_entries(const AppHandle& app) { return mirror_latency_entries(app, kPypiMirror); }

void set_tarvik_mirror(const AppHandle& app, const std::string& mirror) { set_mirror(app, kTarvikMirror, mirror); }
void set_tools_mirror(const AppHandle& app, const std::string& mirror) { set_mirror(app, kToolsMirror, mirror); }
void set_pypi_mirror(const AppHandle& app, const std::string& mirror) { set_mirror(app, kPypiMirror, mirror); }

}  // namespace rux::gui::commands::settings
