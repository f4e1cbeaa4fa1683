#include "lib/registry/registry_repair.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/kept_environments.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/version_manager.hpp"

namespace rux::version_manager {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kRegistryRepairLog = "rux::version_manager";
constexpr std::uint64_t kMaxKeptScriptBytes = 1024 * 1024;

/// The scripts a record's removal takes away (activation_script_paths).
std::vector<std::string> script_paths(const TarvikInstallation& record) {
  std::vector<std::string> paths;
  for (const auto& script : activation_script_paths(record)) paths.push_back(script.string());
  return paths;
}

/// What keep_registry_place does with the scripts once the records are in place.
enum class ScriptsAfter { leave, restore, remove_unused };

ScriptsAfter put_records_back(const RegistrySnapshot& before, const std::string& path, bool repaired,
                              const std::vector<TarvikInstallation>& dropped,
                              std::optional<TarvikInstallation>& replacement);

/// Logs the catalogue's text of `key` as a warning of the repair.
void say_warn(std::string_view key, const std::vector<messages::MessageArg>& args) {
  log::warn(kRegistryRepairLog, "{}", messages::lookup_message(key, args));
}

/// Whose a script the repair removes is: written by this repair where none
/// was, or an old record's that the repair made unused.
enum class ScriptOf { this_repair, old_record };

/// Removes a script a repair wrote or made unused, through the file layer:
/// only one named like ours, and an old record's only when rux wrote it
/// (never a link or a file of the user's).
void remove_script(const std::string& path, std::string_view why, ScriptOf whose) {
  const files::Split place = files::split(path);
  if (!is_activation_script_name(place.name.string())) return;
  if (whose == ScriptOf::old_record && !version_manager::is_script_rux_wrote(place.base, path)) {
    say_warn("remove.not_removing_script_not_written", {{"path", shown_text(path)}});
    return;
  }
  try {
    if (!files::remove_directory_all(place.base, place.name)) return;
  } catch (const IoError& e) {
    say_warn("repair.script_not_removed", {{"path", shown_text(path)}, {"error", os_error_text(e.code())}});
    return;
  }
  log::info(kRegistryRepairLog, "{}",
            messages::lookup_message("repair.script_removed",
                                     {{"path", shown_text(path)}, {"why", messages::lookup_message(why)}}));
}

}  // namespace

std::optional<KeptScript> keep_activation_script(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  KeptScript kept;
  kept.path = path;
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
    kept.contents = read_file(path, kMaxKeptScriptBytes);
  } catch (const Error& e) {
    say_warn("repair.script_not_copied", {{"path", shown_text(path)}, {"error", e.what()}});
    return std::nullopt;
  }
  return kept;
}

void put_activation_script_back(const KeptScript& kept) {
  // The script's folder is the base: the script is put back in place of
  // what is there (a link replaced, never written through), its mode set on
  // the new file.
  const fs::path path(kept.path);
  const fs::path folder = path.parent_path();
  try {
    const files::Kind now = files::kind_of(folder, path);
    if (kept.link_target) {
      std::error_code ec;
      if (now == files::Kind::link && fs::read_symlink(path, ec) == fs::path(*kept.link_target)) return;
      // The script the repair wrote in the link's place makes way for the
      // link again; anything else there (a folder) stays.
      if (now != files::Kind::missing && now != files::Kind::file) return;
      files::make_link(folder, path, *kept.link_target);
    } else {
      if (now == files::Kind::file) {
        struct stat info {};
        if (::lstat(path.c_str(), &info) == 0 && (info.st_mode & 07777) == kept.mode &&
            read_file(path, kMaxKeptScriptBytes) == kept.contents) {
          return;
        }
      }
      files::write_file(folder, path, kept.contents, kept.mode);
    }
    log::info(kRegistryRepairLog, "{}",
              messages::lookup_message("repair.script_put_back", {{"path", shown_text(kept.path)}}));
  } catch (const Error& e) {
    say_warn("repair.script_not_put_back", {{"path", shown_text(kept.path)}, {"error", e.what()}});
  }
}

RegistrySnapshot snapshot_registry() {
  RegistrySnapshot snapshot;
  try {
    TarvikConfig config = get_vesk_ide_config();
    snapshot.records = std::move(config.tarvik_installed);
    snapshot.selected = std::move(config.tarvik_selected_id);
  } catch (const Error&) {
    return snapshot;
  }
  for (const auto& record : snapshot.records) {
    for (const auto& script : script_paths(record)) {
      if (std::none_of(snapshot.scripts.begin(), snapshot.scripts.end(),
                       [&](const KeptScript& kept) { return kept.path == script; })) {
        struct stat info {};
        if (::lstat(script.c_str(), &info) != 0 && errno == ENOENT) {
          snapshot.missing_scripts.push_back(script);
        } else if (auto kept = keep_activation_script(script)) {
          snapshot.scripts.push_back(std::move(*kept));
        }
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
  std::optional<TarvikInstallation> replacement;
  const ScriptsAfter after = put_records_back(before, path, repaired, dropped, replacement);
  if (after == ScriptsAfter::leave) return;
  auto known = [](const std::vector<std::string>& list, const std::string& script) {
    return std::find(list.begin(), list.end(), script) != list.end();
  };
  const std::vector<std::string> in_use = replacement ? script_paths(*replacement) : std::vector<std::string>{};
  std::vector<std::string> done;
  for (const auto& record : dropped) {
    for (const auto& script : script_paths(record)) {
      if (known(done, script)) continue;
      done.push_back(script);
      if (after == ScriptsAfter::remove_unused) {
        // What the old records' removal took away before: their scripts
        // that the new record does not use.
        const bool kept = std::any_of(before.scripts.begin(), before.scripts.end(),
                                      [&](const KeptScript& k) { return k.path == script; });
        if (kept && !known(in_use, script)) remove_script(script, "repair.script_unused", ScriptOf::old_record);
        continue;
      }
      for (const auto& kept : before.scripts) {
        if (kept.path == script) put_activation_script_back(kept);
      }
      if (known(before.missing_scripts, script))
        remove_script(script, "repair.script_of_failed_repair", ScriptOf::this_repair);
    }
  }
}

namespace {

/// The version a repair with these settings installs.
std::string repaired_version(const Settings& settings) {
  std::string version = settings.version_name.value_or(std::string());
  if (version.empty() && settings.tarvik_versions && !settings.tarvik_versions->empty())
    version = settings.tarvik_versions->front();
  return version;
}

}  // namespace

std::optional<std::filesystem::path> repaired_python_environment(const Settings& settings) {
  try {
    return get_version_paths(settings, repaired_version(settings)).python_venv_folder;
  } catch (const Error& e) {
    log::debug(kRegistryRepairLog, "The Python environment of the repair cannot be told: {}", e.what());
    return std::nullopt;
  }
}

void check_repaired_constraints_file(const Settings& settings) {
  const std::string version = repaired_version(settings);
  VersionPaths paths;
  try {
    paths = get_version_paths(settings, version);
  } catch (const Error&) {
    return;
  }
  check_constraints_file(paths.tool_install_folder, version, std::nullopt);
}

namespace {

ScriptsAfter put_records_back(const RegistrySnapshot& before, const std::string& path, bool repaired,
                              const std::vector<TarvikInstallation>& dropped,
                              std::optional<TarvikInstallation>& replacement) {
  try {
    const auto file = get_default_config_path();
    RegistryLock lock(file);
    TarvikConfig config = TarvikConfig::from_file(file);
    auto known_before = [&](const std::string& id) {
      return std::any_of(before.records.begin(), before.records.end(),
                         [&](const TarvikInstallation& r) { return r.id == id; });
    };
    std::vector<TarvikInstallation> others;
    bool recorded_anew = false;
    std::string replacement_id;
    for (const auto& r : config.tarvik_installed) {
      const bool fresh = r.path == path && !known_before(r.id);
      recorded_anew = recorded_anew || fresh;
      if (repaired && fresh && !replacement) {
        replacement = r;
        replacement_id = r.id;
      } else if (repaired && r.path == path && known_before(r.id)) {
        // A record the repaired one replaces (its scripts are handled after).
      } else {
        others.push_back(r);
      }
    }
    if (repaired && !replacement) return ScriptsAfter::leave;  // the old record stands as it is
    if (!repaired && recorded_anew) return ScriptsAfter::leave;
    if (replacement) replacement->id = dropped.front().id;

    std::vector<TarvikInstallation> ordered;
    std::vector<bool> used(others.size(), false);
    for (const auto& old : before.records) {
      if (old.path == path) {
        if (replacement) {
          if (old.id == dropped.front().id) ordered.push_back(*replacement);
        } else {
          ordered.push_back(old);
          for (std::size_t i = 0; i < others.size(); ++i) {
            if (!used[i] && others[i].id == old.id) {
              used[i] = true;
              break;
            }
          }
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
    std::string selected = config.tarvik_selected_id;
    if (selection_kept) {
      selected = before.selected;
    } else if (replacement && selected == replacement_id) {
      selected = replacement->id;
    }
    if (ordered == config.tarvik_installed && selected == config.tarvik_selected_id) {
      return repaired ? ScriptsAfter::remove_unused : ScriptsAfter::restore;
    }
    config.tarvik_installed = std::move(ordered);
    config.tarvik_selected_id = selected;
    config.to_file(file, true, false);
    if (!repaired) say_warn("repair.record_kept", {{"path", shown_text(path)}});
    return repaired ? ScriptsAfter::remove_unused : ScriptsAfter::restore;
  } catch (const Error& e) {
    say_warn("repair.records_not_kept", {{"path", shown_text(path)}, {"error", e.what()}});
    // The scripts still come back after a failed repair: its records are
    // the ones the registry holds unless it was written.
    return repaired ? ScriptsAfter::leave : ScriptsAfter::restore;
  }
}

constexpr std::string_view kFailedMark = ".rux-failed-";
constexpr files::Made kEnvironment = files::Made::environment;

/// A new empty folder ".{name}{mark}{pid}-XXXXXX" beside `place`.
std::optional<fs::path> make_folder_beside(const fs::path& place, std::string_view mark) {
  try {
    return make_locked_folder(place.parent_path(), "." + place.filename().string() + std::string(mark)).path;
  } catch (const IoError& e) {
    say_warn("repair.no_folder_beside", {{"path", shown_text(place.string())}, {"error", e.what()}});
    return std::nullopt;
  }
}

/// Whether the folder at the environment's place is one a repair may move
/// aside and back: a real folder rux built, or an empty one.
bool movable(const fs::path& base, const fs::path& folder) {
  return files::kind_of(base, folder) == files::Kind::folder && files::is_made_or_empty(base, folder, kEnvironment);
}

/// Moves the environment's folder into a new folder `mark` beside it; none
/// when it cannot be.
std::optional<fs::path> move_beside(const fs::path& base, const fs::path& environment, std::string_view mark) {
  auto beside = make_folder_beside(environment, mark);
  if (!beside) return std::nullopt;
  try {
    // Onto the empty folder: the rename replaces it in one step.
    files::rename_made(base, environment, *beside, kEnvironment);
  } catch (const Error&) {
    files::remove_empty_folder(base, *beside);
    throw;
  }
  return beside;
}

/// A repair or an installation killed part way (kill -9) left the
/// environment it replaces aside and its own unfinished one in place: the
/// kept one, which worked before that run, takes the place again (any
/// further ones go). The lines name the kind of run the kept folder's name
/// tells.
void put_back_what_a_killed_run_kept(const fs::path& base, const fs::path& environment) {
  std::vector<KeptAside> stale = kept_by_ended_runs(environment);
  if (stale.empty()) return;
  const KeptAside first = stale.front();
  std::optional<fs::path> unfinished;
  if (files::kind_of(base, environment) != files::Kind::missing) {
    try {
      if (movable(base, environment)) unfinished = move_beside(base, environment, kFailedMark);
    } catch (const Error& e) {
      log::debug(kRegistryRepairLog, "Cannot move {} aside: {}", shown_text(environment.string()), e.what());
    }
    if (!unfinished) {
      // What is in its place is no environment rux built: everything stays.
      say_warn("repair.stale_not_put_back",
               {{"path", shown_text(first.path.string())}, {"run", earlier_run_text(first.by)}});
      return;
    }
  }
  try {
    files::rename_made(base, first.path, environment, kEnvironment);
    log::info(kRegistryRepairLog, "{}",
              messages::lookup_message("repair.stale_put_back", {{"path", shown_text(environment.string())},
                                                                 {"run", earlier_run_text(first.by)}}));
    stale.erase(stale.begin());
  } catch (const Error& e) {
    say_warn("repair.stale_put_back_failed", {{"path", shown_text(first.path.string())}, {"error", e.what()}});
    if (unfinished) {
      try {
        files::rename_made(base, *unfinished, environment, kEnvironment);
        unfinished.reset();
      } catch (const Error&) {
      }
    }
    return;
  }
  for (const auto& folder : stale) remove_folder_logged(base, folder.path);
  if (unfinished) remove_folder_logged(base, *unfinished);
}

}  // namespace

KeptPythonEnvironment::KeptPythonEnvironment(std::optional<fs::path> environment, For keeper) : keeper_(keeper) {
  if (!environment || environment->empty() || !environment->has_filename()) return;
  environment_ = fs::absolute(*environment);
  base_ = python_environments_folder(environment_);
  const std::string name = environment_.filename().string();
  try {
    put_back_what_a_killed_run_kept(base_, environment_);
    for (const auto& folder : stale_beside(environment_, "." + name + std::string(kFailedMark))) {
      remove_folder_logged(base_, folder);
    }
    switch (files::kind_of(base_, environment_)) {
      case files::Kind::link: {
        // A link goes as a link when the repair builds the environment; the
        // link comes back when it fails.
        std::error_code ec;
        fs::path target = fs::read_symlink(environment_, ec);
        if (!ec) link_target_ = std::move(target);
        return;
      }
      case files::Kind::folder: break;
      default: return;
    }
    if (movable(base_, environment_)) {
      // The folder's name tells which kind of run kept it, should this one
      // not end (kill -9): the next run's lines and `rux run` name it.
      aside_ =
          move_beside(base_, environment_, kept_mark(keeper_ == For::repair ? KeptBy::repair : KeptBy::installation));
    } else {
      // One rux did not build is never removed: it waits under a name of
      // its own, and stays there once the repair has worked.
      MovedAside moved = move_unbuilt_environment_aside(base_, environment_);
      aside_ = std::move(moved.path);
      unbuilt_text_ = std::move(moved.text);
      unbuilt_ = true;
    }
  } catch (const Error& e) {
    say_warn("repair.environment_not_kept", {{"path", shown_text(environment_.string())}, {"error", e.what()}});
    return;
  }
  if (!aside_) return;
  lock_ = UniqueFd(::open(aside_->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (lock_.valid()) ::flock(lock_.get(), LOCK_EX | LOCK_NB);
  if (!unbuilt_) {
    log::info(kRegistryRepairLog, "{}",
              messages::lookup_message(
                  keeper_ == For::repair ? "repair.environment_kept_aside" : "environment.kept_aside_for_installation",
                  {{"path", shown_text(environment_.string())}, {"aside", shown_text(aside_->string())}}));
  }
}

KeptPythonEnvironment::~KeptPythonEnvironment() { put_back(); }

std::optional<fs::path> KeptPythonEnvironment::aside() const {
  std::lock_guard guard(mutex_);
  return aside_;
}

std::optional<std::string> KeptPythonEnvironment::moved_aside_text() const {
  std::lock_guard guard(mutex_);
  if (!unbuilt_) return std::nullopt;
  return unbuilt_text_;
}

void KeptPythonEnvironment::put_back() noexcept {
  try {
    std::lock_guard guard(mutex_);
    if (settled_) return;
    settled_ = true;
    if (!aside_ && !link_target_) return;
    if (link_target_ && files::kind_of(base_, environment_) == files::Kind::link) {
      std::error_code ec;
      if (fs::read_symlink(environment_, ec) == *link_target_) return;  // the repair did not get to it
    }
    // What the failed repair built is first moved out of the way in one step
    // (a program still writing into it writes there), then removed; only an
    // environment rux built is.
    std::optional<fs::path> failed;
    if (files::kind_of(base_, environment_) != files::Kind::missing) {
      try {
        if (movable(base_, environment_)) failed = move_beside(base_, environment_, kFailedMark);
      } catch (const Error& e) {
        log::debug(kRegistryRepairLog, "Cannot move {} aside: {}", shown_text(environment_.string()), e.what());
      }
      if (!failed) {
        say_warn(keeper_ == For::repair ? "repair.environment_in_the_way" : "environment.in_the_way_of_installation",
                 {{"path", shown_text(environment_.string())}});
        return;
      }
    }
    try {
      if (aside_) {
        files::rename_made(base_, *aside_, environment_, kEnvironment);
      } else {
        files::make_link(base_, environment_, *link_target_);
      }
    } catch (const Error& e) {
      say_warn("repair.environment_not_put_back",
               {{"path", shown_text(environment_.string())},
                {"from", shown_text(aside_ ? aside_->string() : link_target_->string())},
                {"error", e.what()}});
      return;
    }
    lock_.reset();
    log::info(kRegistryRepairLog, "{}",
              messages::lookup_message(
                  keeper_ == For::repair ? "repair.environment_put_back" : "environment.put_back_after_installation",
                  {{"path", shown_text(environment_.string())}}));
    if (failed) remove_folder_logged(base_, *failed);
  } catch (...) {
  }
}

void KeptPythonEnvironment::drop() noexcept {
  try {
    std::lock_guard guard(mutex_);
    if (settled_) return;
    settled_ = true;
    if (!aside_) return;
    lock_.reset();
    if (unbuilt_) return;
    remove_folder_logged(base_, *aside_);
    log::debug(kRegistryRepairLog, "Removed the Python environment kept aside: {}", shown_text(aside_->string()));
  } catch (...) {
  }
}

}  // namespace rux::version_manager
