#include "lib/tools/installation_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::installation_checks {
namespace fs = std::filesystem;
using messages::lookup_message;

namespace {

constexpr std::string_view kInstallationLog = "rux::installation";

std::string quoted(const fs::path& path) { return debug_quote(utf8_lossy(path.native())); }

/// The path absolute and lexically normal, without a trailing separator.
fs::path normal(const fs::path& path) { return lexical_absolute_path(path); }

bool is_there(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 || errno != ENOENT;
}

bool is_real_folder(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

/// Whether the path is a real folder (never a link) that holds nothing.
bool is_empty_real_folder(const fs::path& path) {
  if (!is_real_folder(path)) return false;
  std::error_code ec;
  const fs::directory_iterator it(path, ec);
  return !ec && it == fs::directory_iterator();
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
/// `left_key`: the text of a step that failed. False when it failed.
template <typename Step>
bool quietly(const fs::path& path, Step&& step, std::string_view left_key) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    try {
      log::warn(kInstallationLog, "{}", lookup_message(left_key, {{"path", quoted(path)}, {"error", e.what()}}));
    } catch (...) {
    }
  } catch (...) {
  }
  return false;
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

// --- what the registry records -------------------------------------------------------

namespace {

/// One record's places, as folder comparisons see them.
struct Recorded {
  std::string name;
  fs::path registry;
  fs::path tools;                ///< its tools folder: what lies in it, it may use
  std::vector<fs::path> places;  ///< its folder, tools folder, interpreter and activation script
};

struct Records {
  std::vector<Recorded> list;
  /// A registry that is there but cannot be read, and why.
  std::optional<std::pair<fs::path, std::string>> unread;
};

fs::path recorded_place(const std::string& text) {
  if (text.empty()) return {};
  return comparable_path(expand_tilde(fs::path(text)));
}

/// The records of the registries: the settings' own and the default one.
Records read_records(const std::vector<fs::path>& registries) {
  Records out;
  std::vector<fs::path> seen;
  for (const auto& given : registries) {
    if (given.empty()) continue;
    const fs::path file = expand_tilde(given);
    const fs::path same = comparable_path(file);
    if (holds(seen, same)) continue;
    seen.push_back(same);
    if (!is_there(file)) continue;
    TarvikConfig config;
    try {
      config = TarvikConfig::from_file(file);
    } catch (const std::exception& e) {
      if (!out.unread) out.unread.emplace(file, e.what());
      continue;
    }
    for (const auto& record : config.tarvik_installed) {
      Recorded r{record.name, file, recorded_place(record.tarvik_tools_path), {}};
      for (const auto* text : {&record.path, &record.tarvik_tools_path, &record.python, &record.activation_script}) {
        if (fs::path place = recorded_place(*text); !place.empty()) r.places.push_back(std::move(place));
      }
      out.list.push_back(std::move(r));
    }
  }
  return out;
}

/// The record that names the path: it is one of its places, holds one, or
/// (`in_tools`: a tool's folders, a constraints file) lies in its tools folder.
const Recorded* naming(const Records& records, const fs::path& path, bool in_tools) {
  const fs::path item = comparable_path(path);
  for (const auto& record : records.list) {
    for (const auto& place : record.places) {
      if (is_same_or_parent_folder(item, place)) return &record;
    }
    if (in_tools && !record.tools.empty() && is_same_or_parent_folder(record.tools, item)) return &record;
  }
  return nullptr;
}

}  // namespace

void take_away_leftover_checkout(const VersionPlan& plan, const std::string& version) {
  const VersionPaths& paths = plan.paths;
  if (paths.using_existing_tarvik || framework_folder_is_vacant(paths.tarvik_folder)) return;
  const fs::path framework = normal(paths.tarvik_folder);
  const fs::path base = framework.parent_path();
  if (!is_real_folder(framework)) return;
  if (!files::is_made(base, framework, files::Made::checkout)) return;
  const Records records = read_records({plan.registry, registry_file_path(Settings::defaults())});
  if (records.unread || naming(records, framework, false) != nullptr) return;
  std::optional<std::string> failure;
  try {
    files::remove_mark_last(base, framework, files::Made::checkout);
    if (is_there(framework)) {
      const files::EmptyFolder left = files::remove_mark_leftover(base, framework, files::Made::checkout);
      if (left != files::EmptyFolder::removed && left != files::EmptyFolder::missing) {
        failure = lookup_message("install.leftover_checkout_changed");
      }
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    throw Error(lookup_message("install.leftover_checkout_kept",
                               {{"path", quoted(framework)}, {"version", version}, {"error", *failure}}));
  }
  // Its version folder, when it holds nothing but its mark, is made again with the checkout.
  // (One that cannot go is what the new clone uses.)
  try {
    files::remove_empty_made_folder(base.parent_path(), base, files::Made::folder);
  } catch (const std::exception&) {
  }
  log::info(kInstallationLog, "{}",
            lookup_message("install.leftover_checkout_removed", {{"path", quoted(framework)}, {"version", version}}));
}

// --- a first installation ----------------------------------------------------------

struct FirstInstallation::State {
  std::mutex mutex;  ///< the installing thread and an interruption's
  bool active = false;
  bool tools_looked_at = false;
  fs::path version_folder;
  fs::path framework_folder;
  bool framework_was_there = true;  ///< an empty folder filled in place: it stays, emptied
  fs::path tools;
  fs::path downloads;
  fs::path venv;
  std::vector<fs::path> scripts;
  std::vector<fs::path> registries;
  /// What the run makes, told as it makes it (made_by_run.hpp).
  std::unique_ptr<made_by_run::Listener> made;

  /// Set by `take_away`: whether an interruption takes it away.
  bool interrupted = false;
  /// Set by `cancel`: the user ended the installation, which did not fail.
  bool cancelled = false;
  /// Set by `take_away`: something it would have removed stays (warned).
  mutable bool left = false;

  /// The key of what stays, and of the closing line, as the installation ended.
  std::string_view left_key() const noexcept {
    return interrupted ? "install.first_install_left_interrupted"
           : cancelled ? "install.first_install_left_cancelled"
                       : "install.first_install_left";
  }
  /// The closing line claims only what was done.
  std::string_view taken_away_key() const noexcept {
    if (left) {
      return interrupted ? "install.first_install_partly_taken_away_interrupted"
             : cancelled ? "install.first_install_partly_taken_away_cancelled"
                         : "install.first_install_partly_taken_away";
    }
    return interrupted ? "install.first_install_taken_away_interrupted"
           : cancelled ? "install.first_install_taken_away_cancelled"
                       : "install.first_install_taken_away";
  }
  template <typename Step>
  void quietly(const fs::path& path, Step&& step) const noexcept {
    if (!installation_checks::quietly(path, std::forward<Step>(step), left_key())) left = true;
  }
  /// Whether a record names what the run made (`in_tools`: naming), with the
  /// line that says it stays.
  bool recorded(const Records& records, const fs::path& path, bool in_tools) const noexcept;
  void take_away_tools(const std::vector<made_by_run::Made>& made, const Records& records) noexcept;
  void take_away_folders(const std::vector<made_by_run::Made>& made, const Records& records) noexcept;
  void take_away(bool by_interruption) noexcept;
};

namespace {

/// Whether a folder made on the way to `made_for` (made_by_run::What::folder)
/// was made for one of the places: `made_for` is one of them or holds one.
bool made_for_one_of(const std::vector<fs::path>& places, const fs::path& made_for) {
  return std::any_of(places.begin(), places.end(),
                     [&](const fs::path& place) { return !made_for.empty() && lies_in(place, made_for); });
}

/// Whether a note is of the version's own places (its checkout, version
/// folder, environment and scripts, and the folders made on the way to them).
std::function<bool(const made_by_run::Made&)> own_places(const FirstInstallation::State& s) {
  std::vector<fs::path> places{s.framework_folder, s.venv};
  places.insert(places.end(), s.scripts.begin(), s.scripts.end());
  return [framework = s.framework_folder, version = s.version_folder, venv = s.venv, scripts = s.scripts,
          places = std::move(places)](const made_by_run::Made& m) {
    using made_by_run::What;
    switch (m.what) {
      case What::checkout: return m.path == framework;
      case What::version_folder: return m.path == version;
      case What::environment: return m.path == venv;
      case What::script: return holds(scripts, m.path);
      case What::folder: return made_for_one_of(places, m.made_for);
      default: return false;
    }
  };
}

}  // namespace

FirstInstallation::FirstInstallation(const VersionPlan& plan) {
  const VersionPaths& paths = plan.paths;
  if (paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder)) {
    // Not a first installation: what its tools step makes in the folders
    // it shares with the first installations of the run is its own, never
    // theirs (`look_at_tools`), and nothing of it is taken away.
    auto state = std::make_shared<State>();
    state->tools = normal(paths.tool_install_folder);
    state->downloads = normal(paths.tool_download_folder);
    state->made = std::make_unique<made_by_run::Listener>([](const made_by_run::Made&) { return false; });
    state_ = std::move(state);
    return;
  }
  auto state = std::make_shared<State>();
  state->active = true;
  state->framework_folder = normal(paths.tarvik_folder);
  state->version_folder = state->framework_folder.parent_path();
  state->framework_was_there = is_there(state->framework_folder);
  state->tools = normal(paths.tool_install_folder);
  state->downloads = normal(paths.tool_download_folder);
  state->venv = normal(paths.python_venv_folder);
  for (const auto& script :
       activation_script_paths(paths.activation_script_folder.value_or(std::string()), paths.actual_version)) {
    state->scripts.push_back(normal(script));
  }
  state->registries = {plan.registry, registry_file_path(Settings::defaults())};
  state->made = std::make_unique<made_by_run::Listener>(own_places(*state));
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
  // A first installation kept or taken away takes no more notes (its listener stopped).
  if (s.tools_looked_at) return;
  s.tools_looked_at = true;
  // From now on what is made in the tools and download folders is this
  // version's, not the one's before it in the run.
  s.made->take([own = own_places(s), tools = s.tools, downloads = s.downloads](const made_by_run::Made& m) {
    using made_by_run::What;
    switch (m.what) {
      case What::tool:
      case What::tool_folder:
      case What::constraints:
      case What::moved_aside: return lies_in(m.path, tools) && m.path != tools;
      case What::download_folder: return m.path == downloads;
      case What::folder: return made_for_one_of({tools, downloads}, m.made_for) || own(m);
      default: return own(m);
    }
  });
}

namespace {

/// Whether `state` was still to be taken away (it is kept now).
bool keep_state(const std::shared_ptr<FirstInstallation::State>& state) {
  if (!state) return false;
  std::lock_guard lock(state->mutex);
  if (!std::exchange(state->active, false)) return false;
  state->made->stop();
  return true;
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
  // A failure that comes once an interruption has begun is the
  // interruption's: the thread stops here, and the interruption's action
  // takes away what the run made once it has stopped.
  interrupt::hold_if_interrupted();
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

bool FirstInstallation::State::recorded(const Records& records, const fs::path& path, bool in_tools) const noexcept {
  try {
    if (records.unread && in_tools) {
      log::warn(
          kInstallationLog, "{}",
          lookup_message("install.first_install_kept_registry_unread", {{"path", quoted(path)},
                                                                        {"registry", quoted(records.unread->first)},
                                                                        {"error", records.unread->second}}));
      left = true;
      return true;
    }
    const Recorded* record = naming(records, path, in_tools);
    if (record == nullptr) return false;
    log::info(kInstallationLog, "{}",
              lookup_message(
                  "install.first_install_kept_recorded",
                  {{"path", quoted(path)}, {"name", shown_text(record->name)}, {"record", quoted(record->registry)}}));
  } catch (...) {
  }
  left = true;  // it stays, and the closing line says so
  return true;
}

void FirstInstallation::State::take_away_tools(const std::vector<made_by_run::Made>& made,
                                               const Records& records) noexcept {
  using made_by_run::What;
  for (const auto& m : made) {
    if (m.what != What::environment || !m.still_there()) continue;
    quietly(venv, [&] {
      const fs::path base = venv.parent_path();
      if (files::kind_of(base, venv) == files::Kind::folder && !recorded(records, venv, false))
        if (files::remove_made_folder(base, venv, files::Made::environment,
                                      lookup_message("environment.the_python_environment")) == files::Removal::kept)
          left = true;
    });
  }
  // Latest first: a tool's version folder goes before the folder of the
  // user's that its unpacking moved aside comes back to its place.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    const fs::path& path = it->path;
    // What is there now is what the run made (or moved aside), not what came there since.
    if (!it->still_there()) continue;
    switch (it->what) {
      case What::constraints:
        quietly(path, [&] {
          const fs::path base = path.parent_path();
          const std::string name = path.filename().string();
          const std::string record = files::made_file_record_name(name);
          if (files::kind_of(base, name) != files::Kind::file || recorded(records, path, true)) return;
          // The very file the run added, with its record; one that was
          // changed since is kept as the user's.
          const bool unrecorded = files::kind_of(base, record) == files::Kind::missing;
          if (!unrecorded && !files::is_made_file(base, name, constraints_record_kind())) return;
          files::remove_directory_all(base, name);
          if (!unrecorded) files::remove_directory_all(base, record);
        });
        break;
      case What::tool:
        quietly(path, [&] {
          const fs::path base = path.parent_path();
          if (files::is_made(base, path.filename(), files::Made::tool) && !recorded(records, path, true))
            if (files::remove_made_folder(base, path.filename(), files::Made::tool) == files::Removal::kept)
              left = true;
        });
        break;
      case What::moved_aside:
        quietly(it->aside, [&] {
          const fs::path base = path.parent_path();
          if (files::kind_of(base, it->aside.filename()) != files::Kind::folder) return;
          if (files::kind_of(base, path.filename()) != files::Kind::missing) {
            log::warn(kInstallationLog, "{}",
                      lookup_message("install.first_install_aside_kept",
                                     {{"path", quoted(path)}, {"aside", quoted(it->aside)}}));
            return;
          }
          files::rename(base, it->aside.filename(), path.filename(), files::Overwrite::never);
          log::info(
              kInstallationLog, "{}",
              lookup_message("install.first_install_put_back", {{"path", quoted(path)}, {"aside", quoted(it->aside)}}));
        });
        break;
      case What::tool_folder:
        quietly(path, [&] { files::try_remove_empty_folder(path.parent_path(), path.filename()); });
        break;
      default: break;
    }
  }
  for (const auto& m : made) {
    if (m.what != What::download_folder || !m.still_there()) continue;
    quietly(downloads, [&] {
      const fs::path base = downloads.parent_path();
      if (files::is_made(base, downloads, files::Made::folder) && !recorded(records, downloads, false))
        if (files::remove_made_folder(base, downloads, files::Made::folder) == files::Removal::kept) left = true;
    });
  }
}

void FirstInstallation::State::take_away(bool by_interruption) noexcept {
  std::lock_guard lock(mutex);
  if (!std::exchange(active, false)) return;
  interrupted = by_interruption;
  made->stop();
  using made_by_run::What;
  const std::vector<made_by_run::Made> taken = made->taken();
  // Made by the run and still the very entry it made.
  auto was_made = [&](What what) {
    return std::any_of(taken.begin(), taken.end(), [&](const auto& m) { return m.what == what && m.still_there(); });
  };
  Records records;
  try {
    records = read_records(registries);
  } catch (...) {
  }
  for (const auto& m : taken) {
    if (m.what != What::script || !m.still_there()) continue;
    quietly(m.path, [&] {
      if (files::kind_of(m.path.parent_path(), m.path) != files::Kind::file) return;
      if (holds_rux_activation_script(m.path) && !recorded(records, m.path, false))
        files::remove_directory_all(m.path.parent_path(), m.path);
    });
  }
  if (tools_looked_at) take_away_tools(taken, records);
  quietly(framework_folder, [&] {
    const fs::path base = version_folder;
    if (!was_made(What::checkout) || !files::is_made(base, framework_folder, files::Made::checkout)) {
      // A clone that ended before its checkout was marked: the empty folder it was to fill.
      if (!framework_was_there && is_real_folder(framework_folder))
        files::try_remove_empty_folder(base, framework_folder);
    } else if (recorded(records, framework_folder, false)) {
      return;
    } else if (framework_was_there) {
      // The empty folder was there and was filled in place: it stays, emptied (the mark last).
      files::remove_contents_mark_last(base, framework_folder, files::Made::checkout);
    } else if (files::remove_made_folder(base, framework_folder, files::Made::checkout) == files::Removal::kept) {
      left = true;
    }
  });
  if (was_made(What::version_folder)) {
    quietly(version_folder, [&] {
      files::remove_empty_made_folder(version_folder.parent_path(), version_folder, files::Made::folder);
    });
  }
  take_away_folders(taken, records);
  log::info(kInstallationLog, "{}", lookup_message(taken_away_key(), {{"path", quoted(version_folder)}}));
}

void FirstInstallation::State::take_away_folders(const std::vector<made_by_run::Made>& made,
                                                 const Records& records) noexcept {
  // The folders the run made on the way to its places, once what it made
  // below them is gone: the innermost first, each only while it is empty.
  std::vector<const made_by_run::Made*> folders;
  for (const auto& m : made) {
    if (m.what == made_by_run::What::folder) folders.push_back(&m);
  }
  std::stable_sort(folders.begin(), folders.end(), [](const auto* a, const auto* b) {
    return std::distance(a->path.begin(), a->path.end()) > std::distance(b->path.begin(), b->path.end());
  });
  for (const auto* m : folders) {
    const fs::path& path = m->path;
    if (!m->still_there() || !is_empty_real_folder(path)) continue;
    quietly(path, [&] {
      if (!recorded(records, path, false)) files::try_remove_empty_folder(path.parent_path(), path.filename());
    });
  }
}

}  // namespace rux::installation_checks
