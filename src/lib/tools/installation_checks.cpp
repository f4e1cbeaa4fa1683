#include "lib/tools/installation_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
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
constexpr std::uint64_t kMaxScriptBytes = 1024 * 1024;  ///< no script rux writes is bigger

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
template <typename Step>
void quietly(const fs::path& path, Step&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    try {
      log::warn(kInstallationLog, "{}",
                lookup_message("install.first_install_left", {{"path", quoted(path)}, {"error", e.what()}}));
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

FirstInstallation::FirstInstallation(const VersionPlan& plan) {
  const VersionPaths& paths = plan.paths;
  if (paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder)) return;
  active_ = true;
  framework_folder_ = normal(paths.tarvik_folder);
  version_folder_ = framework_folder_.parent_path();
  version_folder_was_there_ = is_there(version_folder_);
  framework_was_there_ = is_there(framework_folder_);
  tools_.path = normal(paths.tool_install_folder);
  downloads_.path = normal(paths.tool_download_folder);
  venv_ = normal(paths.python_venv_folder);
  for (const auto& script :
       activation_script_paths(paths.activation_script_folder.value_or(std::string()), paths.actual_version)) {
    scripts_.push_back({normal(script), is_there(script)});
  }
}

FirstInstallation::~FirstInstallation() { take_away(); }

FirstInstallation::FirstInstallation(FirstInstallation&& other) noexcept { *this = std::move(other); }

FirstInstallation& FirstInstallation::operator=(FirstInstallation&& other) noexcept {
  if (this != &other) {
    take_away();
    active_ = std::exchange(other.active_, false);
    tools_looked_at_ = other.tools_looked_at_;
    version_folder_ = std::move(other.version_folder_);
    framework_folder_ = std::move(other.framework_folder_);
    version_folder_was_there_ = other.version_folder_was_there_;
    framework_was_there_ = other.framework_was_there_;
    tools_ = std::move(other.tools_);
    downloads_ = std::move(other.downloads_);
    venv_ = std::move(other.venv_);
    venv_was_there_ = other.venv_was_there_;
    venv_parents_made_ = std::move(other.venv_parents_made_);
    tools_entries_ = std::move(other.tools_entries_);
    scripts_ = std::move(other.scripts_);
  }
  return *this;
}

void FirstInstallation::look_at_tools() {
  if (!active_ || tools_looked_at_) return;
  tools_looked_at_ = true;
  tools_.was_there = is_there(tools_.path);
  downloads_.was_there = is_there(downloads_.path);
  venv_was_there_ = is_there(venv_);
  tools_entries_.clear();
  for (const auto& name : entries_of(tools_.path)) {
    tools_entries_.push_back(name);
    for (const auto& version : entries_of(tools_.path / name)) tools_entries_.push_back(name / version);
  }
  // The folders above the environment that it makes, inside the tools folder.
  venv_parents_made_.clear();
  if (lies_in(venv_, tools_.path)) {
    for (fs::path folder = venv_.parent_path(); folder != tools_.path && lies_in(folder, tools_.path);
         folder = folder.parent_path()) {
      if (!is_there(folder)) venv_parents_made_.push_back(folder);
    }
  }
}

void FirstInstallation::keep() { active_ = false; }

void FirstInstallation::take_away_tools() noexcept {
  const fs::path& tools = tools_.path;
  if (!venv_was_there_) {
    quietly(venv_, [&] {
      const fs::path base = venv_.parent_path();
      if (files::kind_of(base, venv_) == files::Kind::folder)
        files::remove_made_folder(base, venv_, files::Made::environment,
                                  lookup_message("environment.the_python_environment"));
    });
    for (const auto& folder : venv_parents_made_) {
      quietly(folder, [&] { files::try_remove_empty_folder(folder.parent_path(), folder); });
    }
  }
  // What the tools step unpacked, and the constraints files it added.
  for (const auto& name : entries_of(tools)) {
    if (!holds(tools_entries_, name) || is_real_folder(tools / name)) {
      for (const auto& version : entries_of(tools / name)) {
        if (holds(tools_entries_, name / version)) continue;
        quietly(tools / name / version, [&] {
          if (files::is_made(tools / name, version, files::Made::tool))
            files::remove_made_folder(tools / name, version, files::Made::tool);
        });
      }
    }
    if (holds(tools_entries_, name)) continue;
    const std::string text = name.string();
    if (text.rfind("vesktarvik.constraints.", 0) == 0 && files::kind_of(tools, name) == files::Kind::file) {
      quietly(tools / name, [&] { files::remove_directory_all(tools, name); });
    } else if (text.rfind(".vesktarvik.constraints.", 0) == 0 && text.ends_with(".rux-made") &&
               files::kind_of(tools, name) == files::Kind::file) {
      // The record beside a constraints file the run added (record_made_file).
      quietly(tools / name, [&] { files::remove_directory_all(tools, name); });
    } else if (is_real_folder(tools / name)) {
      quietly(tools / name, [&] { files::try_remove_empty_folder(tools, name); });
    }
  }
  if (!tools_.was_there) quietly(tools, [&] { files::try_remove_empty_folder(tools.parent_path(), tools); });
  if (!downloads_.was_there) {
    quietly(downloads_.path, [&] {
      const fs::path base = downloads_.path.parent_path();
      if (files::is_made(base, downloads_.path, files::Made::folder))
        files::remove_made_folder(base, downloads_.path, files::Made::folder);
    });
  }
}

void FirstInstallation::take_away() {
  if (!std::exchange(active_, false)) return;
  for (const auto& script : scripts_) {
    if (script.was_there) continue;
    quietly(script.path, [&] {
      if (files::kind_of(script.path.parent_path(), script.path) != files::Kind::file) return;
      const UniqueFd file = open_regular_file(AT_FDCWD, script.path.c_str(), kMaxScriptBytes);
      const std::optional<std::string> text = file.valid() ? read_to_end(file.get(), kMaxScriptBytes) : std::nullopt;
      if (text && is_rux_activation_script(*text)) files::remove_directory_all(script.path.parent_path(), script.path);
    });
  }
  if (tools_looked_at_) take_away_tools();
  quietly(framework_folder_, [&] {
    const fs::path base = version_folder_;
    if (!files::is_made(base, framework_folder_, files::Made::checkout)) {
      if (!framework_was_there_ && is_real_folder(framework_folder_))
        files::try_remove_empty_folder(base, framework_folder_);
    } else if (framework_was_there_) {
      // The empty folder was there and was filled in place: it stays, emptied (the mark last).
      files::remove_contents_mark_last(base, framework_folder_, files::Made::checkout);
    } else {
      files::remove_made_folder(base, framework_folder_, files::Made::checkout);
    }
  });
  if (!version_folder_was_there_) {
    quietly(version_folder_, [&] {
      files::remove_empty_made_folder(version_folder_.parent_path(), version_folder_, files::Made::folder);
    });
  }
  log::info(kInstallationLog, "{}",
            lookup_message("install.first_install_taken_away", {{"path", quoted(version_folder_)}}));
}

}  // namespace rux::installation_checks
