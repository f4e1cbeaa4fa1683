#include "lib/tools/installation_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/activation.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/tree.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::installation_checks {
namespace fs = std::filesystem;
using messages::lookup_message;

namespace {

constexpr std::string_view kInstallationLog = "rux::installation";

std::string quoted(const fs::path& path) { return debug_quote(utf8_lossy(path.native())); }

/// The path absolute and lexically normal, without a trailing separator.
fs::path normal(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::absolute(path, ec).lexically_normal();
  if (ec) out = path.lexically_normal();
  while (out.has_relative_path() && out.filename().empty()) out = out.parent_path();
  return out;
}

bool is_there(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// The names of the real folder's entries; none when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& folder) {
  std::vector<fs::path> names;
  if (!is_real_folder(folder)) return names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  return names;
}

bool holds(const std::vector<fs::path>& list, const fs::path& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

/// Whether the path lies inside the folder (or is it), as written.
bool lies_in(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

/// Runs one step of the taking away; what fails is warned, and the next runs.
/// `left_key`: the text of a step that failed.
template <typename Step>
void quietly(const fs::path& path, Step&& step, std::string_view left_key) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    try {
      log::warn(kInstallationLog, "{}", lookup_message(left_key, {{"path", quoted(path)}, {"error", e.what()}}));
    } catch (...) {
    }
  } catch (...) {
  }
}

}  // namespace

std::optional<std::string> tools_folder_refusal(const fs::path& folder) {
  if (files::is_home_or_above(folder)) {
    return lookup_message("install.tools_folder_home", {{"path", quoted(normal(folder))}});
  }
  if (const auto keys = files::near_key_folder(folder)) {
    return lookup_message("install.tools_folder_key_folder",
                          {{"path", quoted(normal(folder))}, {"key_folder", quoted(keys->key_folder)}});
  }
  return std::nullopt;
}

std::optional<std::string> download_folder_refusal(const fs::path& folder, bool offline) {
  if (offline) return tool_downloads::offline_download_folder_refusal(folder);
  const auto keys = files::near_key_folder(folder);
  if (keys && keys->where == files::KeyFolderPlace::Where::is) {
    return lookup_message("install.download_folder_key_folder",
                          {{"path", quoted(normal(folder))}, {"key_folder", quoted(keys->key_folder)}});
  }
  return std::nullopt;
}

void check_version(const VersionPlan& plan) {
  const VersionPaths& paths = plan.paths;
  if (auto refusal = tools_folder_refusal(paths.tool_install_folder)) throw Error(*refusal);
  if (auto refusal = download_folder_refusal(paths.tool_download_folder, plan.offline)) throw Error(*refusal);
  if (plan.offline) {
    const bool framework_there = paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder);
    if (!framework_there) {
      if (const auto keys = files::near_key_folder(paths.version_folder)) {
        throw Error(lookup_message("install.offline_version_key_folder",
                                   {{"path", debug_quote(paths.version_folder.string())},
                                    {"key_folder", debug_quote(keys->key_folder.string())}}));
      }
    } else if (plan.merges_requirements) {
      // The archive's framework is not copied over one that is there: its
      // merged requirements file is written there, where it may be kept.
      const fs::path requirements = paths.tarvik_folder / "tools" / "requirements";
      try {
        check_merged_requirements_place(requirements, paths.tarvik_folder);
      } catch (const Error& e) {
        throw Error(lookup_message("install.merged_requirements_kept", {{"error", e.what()}}));
      }
    }
  }
  // The constraints file has its own check (check_constraints_file, python_env.hpp), which both front ends call
  // beside this one, before anything is written.
  for (const auto& script :
       activation_script_paths(paths.activation_script_folder.value_or(std::string()), paths.actual_version)) {
    if (auto refusal = activation_script_refusal(script)) throw Error(*refusal);
  }
}

void check_versions(const Settings& settings, bool offline, bool merges_requirements) {
  for (const auto& version : settings.tarvik_versions.value_or(std::vector<std::string>{})) {
    VersionPlan plan;
    try {
      plan.paths = get_version_paths(settings, version);
    } catch (const Error&) {
      continue;  // reported where the version is installed
    }
    plan.offline = offline;
    plan.merges_requirements = merges_requirements;
    check_version(plan);
  }
}

// --- a first installation ----------------------------------------------------------

struct FirstInstallation::State {
  struct Place {
    fs::path path;
    bool was_there = true;
  };
  std::mutex mutex;  ///< the installing thread and an interruption's
  bool active = false;
  bool tools_looked_at = false;
  fs::path version_folder;
  fs::path framework_folder;
  bool version_folder_was_there = true;
  bool framework_was_there = true;
  Place tools;
  Place downloads;
  fs::path venv;
  bool venv_was_there = true;
  std::vector<fs::path> venv_parents_made;  ///< between the tools folder and the environment
  std::vector<fs::path> tools_entries;      ///< what the tools folder held: "tool", "tool/version", files
  std::vector<Place> scripts;

  /// Set by `take_away`: whether an interruption takes it away.
  bool interrupted = false;
  /// Set by `cancel`: the user ended the installation, which did not fail.
  bool cancelled = false;

  /// The key of what stays, and of the closing line, as the installation ended.
  std::string_view left_key() const noexcept {
    return interrupted ? "install.first_install_left_interrupted"
           : cancelled ? "install.first_install_left_cancelled"
                       : "install.first_install_left";
  }
  std::string_view taken_away_key() const noexcept {
    return interrupted ? "install.first_install_taken_away_interrupted"
           : cancelled ? "install.first_install_taken_away_cancelled"
                       : "install.first_install_taken_away";
  }
  template <typename Step>
  void quietly(const fs::path& path, Step&& step) const noexcept {
    installation_checks::quietly(path, std::forward<Step>(step), left_key());
  }
  void take_away_tools() noexcept;
  void take_away(bool by_interruption) noexcept;
};

FirstInstallation::FirstInstallation(const VersionPlan& plan) {
  const VersionPaths& paths = plan.paths;
  if (paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder)) return;
  auto state = std::make_shared<State>();
  state->active = true;
  state->framework_folder = normal(paths.tarvik_folder);
  state->version_folder = state->framework_folder.parent_path();
  state->version_folder_was_there = is_there(state->version_folder);
  state->framework_was_there = is_there(state->framework_folder);
  state->tools.path = normal(paths.tool_install_folder);
  state->downloads.path = normal(paths.tool_download_folder);
  state->venv = normal(paths.python_venv_folder);
  for (const auto& script :
       activation_script_paths(paths.activation_script_folder.value_or(std::string()), paths.actual_version)) {
    state->scripts.push_back({normal(script), is_there(script)});
  }
  state_ = std::move(state);
  on_interrupt_ = std::make_unique<interrupt::OnInterrupt>([state = state_] { state->take_away(true); });
}

FirstInstallation::~FirstInstallation() { take_away(); }

FirstInstallation::FirstInstallation(FirstInstallation&& other) noexcept
    : state_(std::move(other.state_)), on_interrupt_(std::move(other.on_interrupt_)) {}

FirstInstallation& FirstInstallation::operator=(FirstInstallation&& other) noexcept {
  if (this != &other) {
    take_away();
    state_ = std::move(other.state_);
    on_interrupt_ = std::move(other.on_interrupt_);
  }
  return *this;
}

void FirstInstallation::look_at_tools() {
  if (!state_) return;
  State& s = *state_;
  std::lock_guard lock(s.mutex);
  if (!s.active || s.tools_looked_at) return;
  s.tools_looked_at = true;
  s.tools.was_there = is_there(s.tools.path);
  s.downloads.was_there = is_there(s.downloads.path);
  s.venv_was_there = is_there(s.venv);
  s.tools_entries.clear();
  for (const auto& name : entries_of(s.tools.path)) {
    s.tools_entries.push_back(name);
    for (const auto& version : entries_of(s.tools.path / name)) s.tools_entries.push_back(name / version);
  }
  // The folders above the environment that it makes, inside the tools folder.
  s.venv_parents_made.clear();
  if (lies_in(s.venv, s.tools.path)) {
    for (fs::path folder = s.venv.parent_path(); folder != s.tools.path && lies_in(folder, s.tools.path);
         folder = folder.parent_path()) {
      if (!is_there(folder)) s.venv_parents_made.push_back(folder);
    }
  }
}

namespace {

/// Whether `state` was still to be taken away (it is kept now).
bool keep_state(const std::shared_ptr<FirstInstallation::State>& state) {
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  return std::exchange(state->active, false);
}

}  // namespace

void FirstInstallation::keep() {
  if (keep_state(state_)) on_interrupt_.reset();
}

std::function<void()> FirstInstallation::keeper() const {
  return [state = state_] { keep_state(state); };
}

bool FirstInstallation::first() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->active;
}

void FirstInstallation::take_away() {
  if (!state_) return;
  state_->take_away(false);
  on_interrupt_.reset();
}

void FirstInstallation::cancel() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->cancelled = state_->active;
  }
  take_away();
}

void FirstInstallation::State::take_away_tools() noexcept {
  const fs::path& folder = tools.path;
  if (!venv_was_there) {
    quietly(venv, [&] {
      const fs::path base = venv.parent_path();
      if (files::kind_of(base, venv) == files::Kind::folder)
        files::remove_made_folder(base, venv, files::Made::environment,
                                  lookup_message("environment.the_python_environment"));
    });
    for (const auto& parent : venv_parents_made) {
      quietly(parent, [&] { files::try_remove_empty_folder(parent.parent_path(), parent); });
    }
  }
  // What the tools step unpacked, and the constraints files it added.
  for (const auto& name : entries_of(folder)) {
    if (!holds(tools_entries, name) || is_real_folder(folder / name)) {
      for (const auto& version : entries_of(folder / name)) {
        if (holds(tools_entries, name / version)) continue;
        quietly(folder / name / version, [&] {
          if (files::is_made(folder / name, version, files::Made::tool))
            files::remove_made_folder(folder / name, version, files::Made::tool);
        });
      }
    }
    if (holds(tools_entries, name)) continue;
    const std::string text = name.string();
    if (text.rfind("vesktarvik.constraints.", 0) == 0 && files::kind_of(folder, name) == files::Kind::file) {
      quietly(folder / name, [&] { files::remove_directory_all(folder, name); });
    } else if (text.rfind(".vesktarvik.constraints.", 0) == 0 && text.ends_with(".rux-made") &&
               files::kind_of(folder, name) == files::Kind::file) {
      // The record beside a constraints file the run added (record_made_file).
      quietly(folder / name, [&] { files::remove_directory_all(folder, name); });
    } else if (is_real_folder(folder / name)) {
      quietly(folder / name, [&] { files::try_remove_empty_folder(folder, name); });
    }
  }
  if (!tools.was_there) quietly(folder, [&] { files::try_remove_empty_folder(folder.parent_path(), folder); });
  if (!downloads.was_there) {
    quietly(downloads.path, [&] {
      const fs::path base = downloads.path.parent_path();
      if (files::is_made(base, downloads.path, files::Made::folder))
        files::remove_made_folder(base, downloads.path, files::Made::folder);
    });
  }
}

void FirstInstallation::State::take_away(bool by_interruption) noexcept {
  std::lock_guard lock(mutex);
  if (!std::exchange(active, false)) return;
  interrupted = by_interruption;
  for (const auto& script : scripts) {
    if (script.was_there) continue;
    quietly(script.path, [&] {
      if (files::kind_of(script.path.parent_path(), script.path) != files::Kind::file) return;
      if (holds_rux_activation_script(script.path)) files::remove_directory_all(script.path.parent_path(), script.path);
    });
  }
  if (tools_looked_at) take_away_tools();
  quietly(framework_folder, [&] {
    const fs::path base = version_folder;
    if (!files::is_made(base, framework_folder, files::Made::checkout)) {
      if (!framework_was_there && is_real_folder(framework_folder))
        files::try_remove_empty_folder(base, framework_folder);
    } else if (framework_was_there) {
      // The empty folder was there and was filled in place: it stays, emptied (the mark last).
      files::remove_contents_mark_last(base, framework_folder, files::Made::checkout);
    } else {
      files::remove_made_folder(base, framework_folder, files::Made::checkout);
    }
  });
  if (!version_folder_was_there) {
    quietly(version_folder, [&] {
      files::remove_empty_made_folder(version_folder.parent_path(), version_folder, files::Made::folder);
    });
  }
  log::info(kInstallationLog, "{}", lookup_message(taken_away_key(), {{"path", quoted(version_folder)}}));
}

}  // namespace rux::installation_checks
