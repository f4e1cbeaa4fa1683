#include "lib/tools/first_installation.hpp"

#include <algorithm>
#include <map>
#include <mutex>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/python_env.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/tools/recorded_places.hpp"
#include "lib/tools/tool_downloads.hpp"

namespace rux::installation_checks {
namespace fs = std::filesystem;
using messages::lookup_message;

namespace {

constexpr std::string_view kFirstInstallLog = "rux::installation";

std::string quoted_path(const fs::path& path) { return debug_quote(utf8_lossy(path.native())); }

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

/// Runs one step of the taking away; what fails is warned, and the next runs.
/// `left_key`: the text of a step that failed. False when it failed.
template <typename Step>
bool quietly(const fs::path& path, Step&& step, std::string_view left_key) noexcept {
  try {
    step();
    return true;
  } catch (const std::exception& e) {
    try {
      log::warn(kFirstInstallLog, "{}", lookup_message(left_key, {{"path", quoted_path(path)}, {"error", e.what()}}));
    } catch (...) {
    }
  } catch (...) {
  }
  return false;
}

}  // namespace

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
  /// How a record may use what the run made.
  enum class Use {
    places,       ///< one of its places, or a folder that holds one (naming)
    tools,        ///< what lies in its tools folder (naming, in_tools)
    constraints,  ///< its very constraints file (using_constraints)
  };
  /// Keeps what the run made when a record uses it, or (but for `places`)
  /// while a registry cannot be read, with the line that says it stays;
  /// true when it is kept.
  bool keep_if_recorded(const Records& records, const fs::path& path, Use use) const noexcept;
  /// Takes out of the folder at `folder` (below `base`, carrying the mark
  /// of `kind`) what the run wrote there, then the folder once it holds
  /// nothing but its mark; what came into it since stays, with the folder,
  /// and is named.
  void take_away_written(const fs::path& base, const fs::path& folder, const std::vector<files::Written>& written,
                         files::Made kind) noexcept;
  /// The line that names what came into the run's folders since, below
  /// `folder` (`appeared` relative to it).
  void say_appeared(const fs::path& folder, const std::vector<fs::path>& appeared) const noexcept;
  void take_away_tools(const std::vector<made_by_run::Made>& made, const Records& records) noexcept;
  void take_away_downloads(const std::vector<made_by_run::Made>& made) noexcept;
  void take_away_components(const std::vector<made_by_run::Made>& made, const Records& records) noexcept;
  void take_away_folders(const std::vector<made_by_run::Made>& made, const Records& records) noexcept;
  void take_away(bool by_interruption) noexcept;
};

namespace {

/// Whether a folder made on the way to `made_for` (made_by_run::What::folder)
/// was made for one of the places: `made_for` is one of them or holds one.
bool made_for_one_of(const std::vector<fs::path>& places, const fs::path& made_for) {
  return std::any_of(places.begin(), places.end(),
                     [&](const fs::path& place) { return !made_for.empty() && is_same_or_parent_folder(made_for, place); });
}

/// Whether a note is of the version's own places (its checkout, version
/// folder, environment and scripts, and the folders made on the way to them).
std::function<bool(const made_by_run::Made&)> own_places(const FirstInstallation::State& s) {
  std::vector<fs::path> places{s.framework_folder, s.venv};
  places.insert(places.end(), s.scripts.begin(), s.scripts.end());
  return [framework = s.framework_folder, version = s.version_folder, venv = s.venv, scripts = s.scripts,
          tools = s.tools, places = std::move(places)](const made_by_run::Made& m) {
    using made_by_run::What;
    switch (m.what) {
      // An offline archive's components, copied before any version's tools step.
      case What::component: return is_same_or_parent_folder(tools, m.path) && m.path != tools;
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
    state->tools = lexical_absolute_path(paths.tool_install_folder);
    state->downloads = lexical_absolute_path(paths.tool_download_folder);
    state->made = std::make_unique<made_by_run::Listener>([](const made_by_run::Made&) { return false; });
    state_ = std::move(state);
    return;
  }
  auto state = std::make_shared<State>();
  state->active = true;
  state->framework_folder = lexical_absolute_path(paths.tarvik_folder);
  state->version_folder = state->framework_folder.parent_path();
  state->framework_was_there = entry_is_there(state->framework_folder);
  state->tools = lexical_absolute_path(paths.tool_install_folder);
  state->downloads = lexical_absolute_path(paths.tool_download_folder);
  state->venv = lexical_absolute_path(paths.python_venv_folder);
  for (const auto& script :
       activation_script_paths(paths.activation_script_folder.value_or(std::string()), paths.actual_version)) {
    state->scripts.push_back(lexical_absolute_path(script));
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
      case What::moved_aside: return is_same_or_parent_folder(tools, m.path) && m.path != tools;
      case What::download_folder: return m.path == downloads;
      case What::archive: return is_same_or_parent_folder(downloads, m.path) && m.path != downloads;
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

bool FirstInstallation::State::keep_if_recorded(const Records& records, const fs::path& path, Use use) const noexcept {
  try {
    if (records.unread && use != Use::places) {
      log::warn(
          kFirstInstallLog, "{}",
          lookup_message("install.first_install_kept_registry_unread", {{"path", quoted_path(path)},
                                                                        {"registry", quoted_path(records.unread->first)},
                                                                        {"error", records.unread->second}}));
      left = true;
      return true;
    }
    const Recorded* record =
        use == Use::constraints ? using_constraints(records, path) : naming(records, path, use == Use::tools);
    if (record == nullptr) return false;
    log::info(kFirstInstallLog, "{}",
              lookup_message(
                  "install.first_install_kept_recorded",
                  {{"path", quoted_path(path)}, {"name", shown_text(record->name)}, {"record", quoted_path(record->registry)}}));
  } catch (...) {
  }
  left = true;  // it stays, and the closing line says so
  return true;
}

void FirstInstallation::State::say_appeared(const fs::path& folder, const std::vector<fs::path>& appeared) const noexcept {
  try {
    // One line for each folder that holds some, naming what it holds.
    std::map<fs::path, std::vector<std::string>> by_folder;
    for (const auto& entry : appeared) by_folder[entry.parent_path()].push_back(quoted_path(entry.filename()));
    for (const auto& [inside, names] : by_folder) {
      std::string entries;
      for (const auto& name : names) entries += (entries.empty() ? "" : ", ") + name;
      log::warn(kFirstInstallLog, "{}",
                lookup_message("install.first_install_kept_appeared",
                               {{"path", quoted_path(inside.empty() ? folder : folder / inside)}, {"items", entries}}));
    }
  } catch (...) {
  }
  left = true;
}

void FirstInstallation::State::take_away_written(const fs::path& base, const fs::path& folder,
                                                 const std::vector<files::Written>& written, files::Made kind) noexcept {
  quietly(folder, [&] {
    const fs::path mark = files::mark_name(kind);
    auto take_written = [&] {
      std::vector<fs::path> appeared = files::remove_written(base, folder, written, true);
      std::erase(appeared, mark);
      return appeared;
    };
    std::vector<fs::path> appeared = take_written();
    if (appeared.empty()) {
      // Nothing but its mark: the mark goes last, then the folder.
      if (files::remove_empty_made_folder(base, folder, kind)) return;
      appeared = take_written();  // something came meanwhile
      if (appeared.empty()) {
        // The empty folder's rule keeps it (a mount point): its own line says why.
        if (files::remove_made_folder(base, folder, kind) == files::Removal::kept) left = true;
        return;
      }
    }
    // What came into it stays, and so does the folder, without its mark: no
    // later run takes what it holds for rux's.
    files::remove_directory_all(folder, mark);
    say_appeared(folder, appeared);
  });
}

void FirstInstallation::State::take_away_tools(const std::vector<made_by_run::Made>& made,
                                               const Records& records) noexcept {
  using made_by_run::What;
  for (const auto& m : made) {
    if (m.what != What::environment || !m.still_there()) continue;
    quietly(venv, [&] {
      const fs::path base = venv.parent_path();
      if (files::kind_of(base, venv) == files::Kind::folder && !keep_if_recorded(records, venv, Use::places))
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
          if (files::kind_of(base, name) != files::Kind::file || keep_if_recorded(records, path, Use::constraints))
            return;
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
          // What its unpacking wrote goes; what came into it since stays, with the folder.
          if (files::is_made(base, path.filename(), files::Made::tool) && !keep_if_recorded(records, path, Use::tools))
            take_away_written(base, path, it->written, files::Made::tool);
        });
        break;
      case What::moved_aside:
        quietly(it->aside, [&] {
          const fs::path base = path.parent_path();
          if (files::kind_of(base, it->aside.filename()) != files::Kind::folder) return;
          if (files::kind_of(base, path.filename()) != files::Kind::missing) {
            log::warn(kFirstInstallLog, "{}",
                      lookup_message("install.first_install_aside_kept",
                                     {{"path", quoted_path(path)}, {"aside", quoted_path(it->aside)}}));
            return;
          }
          files::rename(base, it->aside.filename(), path.filename(), files::Overwrite::never);
          log::info(
              kFirstInstallLog, "{}",
              lookup_message("install.first_install_put_back", {{"path", quoted_path(path)}, {"aside", quoted_path(it->aside)}}));
        });
        break;
      case What::tool_folder:
        quietly(path, [&] { files::try_remove_empty_folder(path.parent_path(), path.filename()); });
        break;
      default: break;
    }
  }
  take_away_downloads(made);
  for (const auto& m : made) {
    if (m.what != What::download_folder || !m.still_there()) continue;
    quietly(downloads, [&] {
      if (keep_if_recorded(records, downloads, Use::places)) return;
      // The clean-up's own rule: the folder goes only when it holds nothing
      // more than its mark; else it stays, with the line that says why.
      if (tool_downloads::clean_up(downloads, {}, {}, {}).folder_kept) left = true;
    });
  }
}

namespace {

/// What the notes of `what` below `folder` name, as the file layer's
/// entries written there (each with its identity when it was noted).
std::vector<files::Written> written_of(const std::vector<made_by_run::Made>& made, made_by_run::What what,
                                       const fs::path& folder) {
  std::vector<files::Written> written;
  for (const auto& m : made) {
    if (m.what != what || !m.identity || !is_same_or_parent_folder(folder, m.path) || m.path == folder) continue;
    written.push_back({m.path.lexically_relative(folder), m.identity->first, m.identity->second});
  }
  return written;
}

}  // namespace

void FirstInstallation::State::take_away_downloads(const std::vector<made_by_run::Made>& made) noexcept {
  // This run's archives (the downloads and the offline archive's copies),
  // each the very entry it wrote, in the download folder whoever made it.
  const std::vector<files::Written> archives = written_of(made, made_by_run::What::archive, downloads);
  if (archives.empty()) return;
  quietly(downloads, [&] { files::remove_written(downloads, downloads, archives, false); });
}

void FirstInstallation::State::take_away_components(const std::vector<made_by_run::Made>& made,
                                                    const Records& records) noexcept {
  std::vector<files::Written> written = written_of(made, made_by_run::What::component, tools);
  if (written.empty()) return;
  // What a record's installation may use stays whole: the topmost of what
  // the copy made, each with all below it.
  std::vector<fs::path> kept;
  for (const auto& entry : written) {
    const bool inside_another = std::any_of(written.begin(), written.end(), [&](const files::Written& other) {
      return other.relative != entry.relative && is_same_or_parent_folder(other.relative, entry.relative);
    });
    if (!inside_another && keep_if_recorded(records, tools / entry.relative, Use::tools)) kept.push_back(entry.relative);
  }
  std::erase_if(written, [&](const files::Written& entry) {
    return std::any_of(kept.begin(), kept.end(),
                       [&](const fs::path& top) { return is_same_or_parent_folder(top, entry.relative); });
  });
  quietly(tools, [&] {
    const std::vector<fs::path> appeared = files::remove_written(tools, tools, written, false);
    if (!appeared.empty()) say_appeared(tools, appeared);
  });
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
      if (holds_rux_activation_script(m.path) && !keep_if_recorded(records, m.path, Use::places))
        files::remove_directory_all(m.path.parent_path(), m.path);
    });
  }
  if (tools_looked_at) take_away_tools(taken, records);
  take_away_components(taken, records);
  quietly(framework_folder, [&] {
    const fs::path base = version_folder;
    if (!was_made(What::checkout) || !files::is_made(base, framework_folder, files::Made::checkout)) {
      // A clone that ended before its checkout was marked: the empty folder it was to fill.
      if (!framework_was_there && is_real_folder(framework_folder))
        files::try_remove_empty_folder(base, framework_folder);
    } else if (keep_if_recorded(records, framework_folder, Use::places)) {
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
  log::info(kFirstInstallLog, "{}", lookup_message(taken_away_key(), {{"path", quoted_path(version_folder)}}));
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
      if (!keep_if_recorded(records, path, Use::places))
        files::try_remove_empty_folder(path.parent_path(), path.filename());
    });
  }
}

}  // namespace rux::installation_checks
