/*
 * Finds the folders that killed runs left beside a Python environment, tells the user about them,
 * and removes them when the environment is built anew. The search builds a name prefix for each
 * kind of run, filters a folder listing by it and lets is_stale_temp_folder decide. KeptAsideLook
 * remembers listings, results per environment and results per interpreter, so one object does not
 * see later changes on disk; the free functions use a fresh one for each call. The searches turn
 * exceptions into fewer or no results, whereas moving an unbuilt environment aside lets them
 * through.
 */
#include "lib/environment/kept_environments.hpp"

#include <algorithm>
#include <system_error>

#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/fs/tree.hpp"

namespace rux {
namespace {
namespace fs = std::filesystem;
constexpr std::string_view kKeptEnvironmentsLog = "rux::version_manager";
}  // namespace

/// The stale folders of the prefix beside the environment, in name order.
std::vector<fs::path> stale_beside(const fs::path& environment, const std::string& prefix) {
  std::vector<fs::path> stale;
  std::error_code ec;
  // An error ends the loop quietly and keeps what was found so far.
  for (fs::directory_iterator it(environment.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_stale_temp_folder(it->path(), prefix)) stale.push_back(it->path());
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

/// Removes an environment the repair moved out of the way: only one rux
/// built (or an empty folder); anything else stays, with a warning.
void remove_folder_logged(const fs::path& base, const fs::path& folder) {
  // Only rux::Error becomes a warning here; other exceptions reach the caller.
  try {
    files::remove_made_folder(base, folder, files::Made::environment,
                              messages::lookup_message("environment.the_python_environment"));
  } catch (const Error& e) {
    log::warn(kKeptEnvironmentsLog, "{}",
              messages::lookup_message("environment.cannot_remove",
                                       {{"path", shown_text(folder.string())}, {"error", e.what()}}));
  }
}

std::string kept_mark(KeptBy by) {
  switch (by) {
    case KeptBy::repair: return std::string(kKeptMark) + "repair-";
    case KeptBy::installation: return std::string(kKeptMark) + "installation-";
    case KeptBy::earlier_run: break;
  }
  return std::string(kKeptMark);
}

// For "/opt/envs/venv" and KeptBy::repair this gives ".venv.rux-kept-repair-". The path must end
// in a file name, which is why the callers here test has_filename first.
std::string kept_prefix(const fs::path& environment, KeptBy by) {
  return "." + environment.filename().string() + kept_mark(by);
}

const std::vector<std::string>& KeptAsideLook::names_in(const fs::path& folder) {
  if (auto found = names_.find(folder); found != names_.end()) return found->second;
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be listed is remembered as empty and not tried again by this object.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    names.push_back(it->path().filename().string());
  // References into a std::map survive later insertions, so the returned one stays valid while
  // more folders are added.
  return names_.emplace(folder, std::move(names)).first->second;
}

std::vector<KeptAside> KeptAsideLook::kept_by_ended_runs(const fs::path& environment) {
  std::vector<KeptAside> kept;
  try {
    if (environment.empty() || !environment.has_filename()) return kept;
    if (auto found = kept_.find(environment); found != kept_.end()) return found->second;
    const fs::path folder = environment.parent_path();
    const std::vector<std::string>& names = names_in(folder);
    for (const KeptBy by : {KeptBy::repair, KeptBy::installation, KeptBy::earlier_run}) {
      // The names of one kind are never of another: after the earlier
      // release's prefix comes the process id, never a word.
      const std::string prefix = kept_prefix(environment, by);
      for (const std::string& name : names) {
        // The cheap name test comes first, so that the staleness check runs just for names that
        // can match.
        if (!name.starts_with(prefix)) continue;
        fs::path candidate = folder / name;
        if (is_stale_temp_folder(candidate, prefix)) kept.push_back({std::move(candidate), by});
      }
    }
    // The loop gathered kind by kind, so the order by name has to be made here: an "installation"
    // folder sorts before a "repair" one although it was found later. notice relies on this when
    // it takes the first.
    std::sort(kept.begin(), kept.end(), [](const KeptAside& a, const KeptAside& b) { return a.path < b.path; });
    // Reached only when the search ran through, so a result cut short by an exception is not
    // remembered.
    kept_.emplace(environment, kept);
  } catch (...) {
  }
  return kept;
}

std::vector<KeptAside> kept_by_ended_runs(const fs::path& environment) {
  return KeptAsideLook().kept_by_ended_runs(environment);
}

std::string earlier_run_text(KeptBy by) {
  switch (by) {
    case KeptBy::repair: return messages::lookup_message("environment.earlier_run.repair");
    case KeptBy::installation: return messages::lookup_message("environment.earlier_run.installation");
    case KeptBy::earlier_run: break;
  }
  return messages::lookup_message("environment.earlier_run.unknown");
}

std::optional<fs::path> environment_of_interpreter(const std::string& python) {
  const fs::path interpreter(python);
  // Works on the text of the path alone: "/opt/envs/venv/bin/python" gives "/opt/envs/venv", while
  // a name such as "python3" gives none.
  if (!interpreter.is_absolute() || interpreter.filename() != "python") return std::nullopt;
  const fs::path bin = interpreter.parent_path();
  // The has_filename test rules out "/bin/python", whose environment would be the root folder.
  if (bin.filename() != "bin" || !bin.parent_path().has_filename()) return std::nullopt;
  return bin.parent_path();
}

std::optional<std::string> kept_by_ended_run_notice(const std::string& name, const std::string& path,
                                                    const std::string& python) {
  return KeptAsideLook().notice(name, path, python);
}

std::optional<std::string> KeptAsideLook::notice(const std::string& name, const std::string& path,
                                                 const std::string& python) {
  try {
    auto told = interpreters_.find(python);
    if (told == interpreters_.end()) {
      // An interpreter without a recognisable environment is stored as well, so it is worked out
      // once.
      OfInterpreter of{environment_of_interpreter(python), {}};
      if (of.environment) of.kept = kept_by_ended_runs(*of.environment);
      told = interpreters_.emplace(python, std::move(of)).first;
    }
    const std::optional<fs::path>& environment = told->second.environment;
    const std::vector<KeptAside>& kept = told->second.kept;
    if (!environment || kept.empty()) return std::nullopt;
    // The one the next run puts back (put_back_what_a_killed_run_kept: the first in name order).
    const KeptAside& first = kept.front();
    const char* key = first.by == KeptBy::installation ? "run.environment_kept_aside.installation"
                      : first.by == KeptBy::repair     ? "run.environment_kept_aside.repair"
                                                       : "run.environment_kept_aside.earlier_run";
    return messages::lookup_message(key, {{"environment", shown_text(environment->string())},
                                          {"name", shown_text(name)},
                                          {"aside", shown_text(first.path.string())},
                                          {"path", shown_text(shell_quote(path))}});
  } catch (...) {
    return std::nullopt;
  }
}

void remove_environments_kept_by_killed_runs(const fs::path& environment) {
  if (environment.empty() || !environment.has_filename()) return;
  // Made absolute first, so that the base, the folders found and the logged paths all agree.
  const fs::path place = fs::absolute(environment);
  const fs::path base = python_environments_folder(place);
  for (const auto& [folder, by] : kept_by_ended_runs(place)) {
    remove_folder_logged(base, folder);
    // remove_folder_logged reports a failure only in the log, so the disk is asked whether the
    // folder is gone before its removal is announced.
    if (files::kind_of(base, folder) != files::Kind::missing) continue;
    log::info(
        kKeptEnvironmentsLog, "{}",
        messages::lookup_message("environment.removed_stale_kept", {{"path", shown_text(folder.string())},
                                                                    {"run", earlier_run_text(by)},
                                                                    {"environment", shown_text(place.string())}}));
  }
}

std::string moved_aside_environment_text(const fs::path& place, const fs::path& aside, files::MarkState mark) {
  return messages::lookup_message("environment.moved_aside",
                                  {{"path", shown_text(place.string())},
                                   {"aside", shown_text(aside.string())},
                                   {"reason", files::not_made_reason(mark, files::Made::environment)}});
}

MovedAside move_unbuilt_environment_aside(const fs::path& base, const fs::path& place) {
  // The mark has to be read before the move, because afterwards nothing is left at the place to
  // read it from, and the text needs it for the reason.
  const files::MarkState mark = files::mark_state(base, place, files::Made::environment);
  fs::path aside = files::move_aside(base, place);
  std::string text = moved_aside_environment_text(place, aside, mark);
  log::info(kKeptEnvironmentsLog, "{}", text);
  return {std::move(aside), std::move(text)};
}

}  // namespace rux
