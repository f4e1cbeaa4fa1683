#include "lib/environment/kept_environments.hpp"

#include <algorithm>
#include <system_error>

#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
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
  for (fs::directory_iterator it(environment.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_stale_temp_folder(it->path(), prefix)) stale.push_back(it->path());
  }
  std::sort(stale.begin(), stale.end());
  return stale;
}

/// Removes an environment the repair moved out of the way: only one rux
/// built (or an empty folder); anything else stays, with a warning.
void remove_folder_logged(const fs::path& base, const fs::path& folder) {
  try {
    files::remove_made_folder(base, folder, files::Made::environment,
                              messages::lookup_message("environment.the_python_environment"));
  } catch (const Error& e) {
    log::warn(kKeptEnvironmentsLog, "{}",
              messages::lookup_message("environment.cannot_remove",
                                       {{"path", shown_text(folder.string())}, {"error", e.what()}}));
  }
}

void remove_environments_kept_by_killed_repairs(const fs::path& environment) {
  if (environment.empty() || !environment.has_filename()) return;
  const fs::path place = fs::absolute(environment);
  const fs::path base = python_environments_folder(place);
  const std::string prefix = "." + place.filename().string() + std::string(kKeptMark);
  for (const auto& folder : stale_beside(place, prefix)) {
    remove_folder_logged(base, folder);
    if (files::kind_of(base, folder) != files::Kind::missing) continue;
    log::info(kKeptEnvironmentsLog, "{}",
              messages::lookup_message("environment.removed_stale_kept", {{"path", shown_text(folder.string())},
                                                                          {"environment", shown_text(place.string())}}));
  }
}

std::string moved_aside_environment_text(const fs::path& place, const fs::path& aside, files::MarkState mark) {
  return messages::lookup_message(
      "environment.moved_aside",
      {{"path", shown_text(place.string())},
       {"aside", shown_text(aside.string())},
       {"reason", files::not_made_reason(mark, files::Made::environment)}});
}

MovedAside move_unbuilt_environment_aside(const fs::path& base, const fs::path& place) {
  const files::MarkState mark = files::mark_state(base, place, files::Made::environment);
  fs::path aside = files::move_aside(base, place);
  std::string text = moved_aside_environment_text(place, aside, mark);
  log::info(kKeptEnvironmentsLog, "{}", text);
  return {std::move(aside), std::move(text)};
}

}  // namespace rux
