#pragma once
// The Python environments a repair or an installation keeps aside beside
// their place (".{name}.rux-kept-repair-{pid}-XXXXXX" or
// ".{name}.rux-kept-installation-{pid}-XXXXXX", locked while the run works;
// releases before these names gave both ".{name}.rux-kept-{pid}-XXXXXX"):
// telling those a killed run left and which kind of run it was, removing
// one, removing them all when an installation builds the environment anew,
// and the line that tells a user of the version about one. Log target
// "rux::version_manager".

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/tree.hpp"

namespace rux {

/// The mark in the name of an environment kept aside by a run.
inline constexpr std::string_view kKeptMark = ".rux-kept-";

/// Which kind of run kept an environment aside, as its name tells it.
enum class KeptBy {
  repair,        ///< ".{name}.rux-kept-repair-{pid}-XXXXXX"
  installation,  ///< ".{name}.rux-kept-installation-{pid}-XXXXXX"
  earlier_run,   ///< ".{name}.rux-kept-{pid}-XXXXXX": an earlier release's, which tells neither
};

/// The part of the name of a folder a run of the kind `by` keeps an
/// environment aside in that follows the environment's name:
/// ".rux-kept-repair-", ".rux-kept-installation-" (".rux-kept-" for
/// KeptBy::earlier_run, which no run of this release gives).
std::string kept_mark(KeptBy by);

/// The prefix of the names of the folders a run of the kind `by` keeps the
/// environment at `environment` aside in (make_locked_folder beside it).
std::string kept_prefix(const std::filesystem::path& environment, KeptBy by);

/// An environment a run that did not end (killed part way) kept aside.
struct KeptAside {
  std::filesystem::path path;
  KeptBy by = KeptBy::earlier_run;
};

/// What runs that did not end (their process gone and their lock free:
/// is_stale_temp_folder) kept aside of the environment at `environment`, of
/// every kind, in name order. Never throws.
std::vector<KeptAside> kept_by_ended_runs(const std::filesystem::path& environment);

/// The words that name the run that kept a folder aside, in the current
/// locale, to fill %{run} of a catalogue text ("an earlier installation,
/// which did not end,").
std::string earlier_run_text(KeptBy by);

/// The Python environment of the record whose interpreter is `python`
/// ("{environment}/bin/python", as an installation records it); none for an
/// interpreter recorded in another form.
std::optional<std::filesystem::path> environment_of_interpreter(const std::string& python);

/// The line that tells a user of the installation `name` (at the framework
/// folder `path`) that what is at its environment's place may be unfinished
/// because a run that did not end kept its environment aside, and what to
/// run; none when nothing of the kind is beside the environment of
/// `python` (environment_of_interpreter). Never throws.
std::optional<std::string> kept_by_ended_run_notice(const std::string& name, const std::string& path,
                                                    const std::string& python);

/// The look for what runs that did not end kept aside, for the environments
/// of one command's run (`rux list` of every record): the folder the
/// environments are in is listed once, for every kind of kept folder and
/// every environment in it (records that share one tools folder), and what
/// it tells of an environment is told again from what it found. Tells what
/// kept_by_ended_runs and kept_by_ended_run_notice tell. Never throws.
class KeptAsideLook {
 public:
  /// kept_by_ended_runs, from this look's listings.
  std::vector<KeptAside> kept_by_ended_runs(const std::filesystem::path& environment);
  /// kept_by_ended_run_notice, from this look's listings.
  std::optional<std::string> notice(const std::string& name, const std::string& path, const std::string& python);

 private:
  /// The environment of an interpreter and what was kept aside of it.
  struct OfInterpreter {
    std::optional<std::filesystem::path> environment;  ///< environment_of_interpreter
    std::vector<KeptAside> kept;
  };

  /// The names in a folder, listed once (none when it cannot be listed).
  const std::vector<std::string>& names_in(const std::filesystem::path& folder);

  std::map<std::filesystem::path, std::vector<std::string>> names_;  ///< of each folder listed
  std::map<std::filesystem::path, std::vector<KeptAside>> kept_;     ///< of each environment told
  std::map<std::string, OfInterpreter> interpreters_;                ///< of each recorded interpreter told
};

/// The stale folders of the prefix beside the environment, in name order.
std::vector<std::filesystem::path> stale_beside(const std::filesystem::path& environment, const std::string& prefix);

/// Removes an environment the repair moved out of the way: only one rux
/// built (or an empty folder); anything else stays, with a warning.
void remove_folder_logged(const std::filesystem::path& base, const std::filesystem::path& folder);

/// An installation builds the Python environment `environment` anew: what
/// runs killed part way (kill -9) kept aside of it is outdated, and goes
/// (those whose process is gone and whose lock is free), so that no later
/// repair puts it back in place of the new one. Never throws; removals are
/// logged.
void remove_environments_kept_by_killed_runs(const std::filesystem::path& environment);

/// Where move_unbuilt_environment_aside put the folder, and the line that
/// says so.
struct MovedAside {
  std::filesystem::path path;
  std::string text;  ///< in the current locale: moved_aside_environment_text
};

/// The line that says that the environment at `place`, whose mark was
/// `mark` (not files::MarkState::made), went aside to `aside` and is built
/// anew: "Moved the Python environment {} aside to {}: {not_made_reason}; ...".
std::string moved_aside_environment_text(const std::filesystem::path& place, const std::filesystem::path& aside,
                                         files::MarkState mark);

/// Moves the folder at a Python environment's place that does not carry
/// its mark (none, or one that does not seal it) aside beside it
/// (files::move_aside: "venv.rux-kept-1"): never deleted, never reached
/// through a link below `base` (the environments' folder). Logs the line
/// that names where it went and why; the new path and that line. Throws the
/// file layer's error.
MovedAside move_unbuilt_environment_aside(const std::filesystem::path& base, const std::filesystem::path& place);

}  // namespace rux
