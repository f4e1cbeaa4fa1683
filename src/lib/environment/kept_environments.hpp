#pragma once
// The Python environments a repair keeps aside beside their place
// (".{name}.rux-kept-{pid}-XXXXXX", locked while the repair runs): telling
// those a killed repair left, removing one, and removing them all when an
// installation builds the environment anew. Log target "rux::version_manager".

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/tree.hpp"

namespace rux {

/// The mark in the name of an environment kept aside by a repair.
inline constexpr std::string_view kKeptMark = ".rux-kept-";

/// The stale folders of the prefix beside the environment, in name order.
std::vector<std::filesystem::path> stale_beside(const std::filesystem::path& environment, const std::string& prefix);

/// Removes an environment the repair moved out of the way: only one rux
/// built (or an empty folder); anything else stays, with a warning.
void remove_folder_logged(const std::filesystem::path& base, const std::filesystem::path& folder);

/// An installation builds the Python environment `environment` anew: what
/// repairs killed part way (kill -9) kept aside of it is outdated, and goes
/// (those whose process is gone and whose lock is free), so that no later
/// repair puts it back in place of the new one. Never throws; removals are
/// logged.
void remove_environments_kept_by_killed_repairs(const std::filesystem::path& environment);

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
