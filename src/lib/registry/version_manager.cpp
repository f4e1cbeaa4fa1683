#include "lib/registry/version_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/shell_quote.hpp"
#include "lib/environment/activation.hpp"
#include "lib/environment/kept_environments.hpp"
#include "lib/framework/tarvik_clone.hpp"
#include "lib/framework/tarvik_directory.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/user_dirs.hpp"
#include "lib/registry/registry_records.hpp"

namespace rux::version_manager {
namespace {

constexpr std::string_view kVersionManagerLog = "rux::version_manager";
/// Larger files are no activation script of rux's.
constexpr off_t kMaxScriptBytes = 1024 * 1024;

/// Whether `ancestor` is `path` itself or one of its parent folders, by
/// whole components.
bool is_same_or_ancestor(const std::filesystem::path& ancestor, const std::filesystem::path& path) {
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end(); ++a, ++p) {
    if (a->empty()) continue;
    if (p == path.end() || *a != *p) return false;
  }
  return true;
}

/// Whether removing the folder would remove the root or the home folder: the
/// path, "~" expanded and normalised (also with its links resolved when it
/// exists), is the root, the home folder or an ancestor of it.
bool is_protected_folder(const std::string& path) {
  namespace fs = std::filesystem;
  std::vector<fs::path> forms;
  try {
    forms.emplace_back(to_absolute_path(path));
  } catch (const Error&) {
    return true;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(expand_tilde(fs::path(path)), ec);
  if (!ec) forms.push_back(canonical);
  std::vector<fs::path> homes;
  if (auto home = user_dirs::home()) {
    try {
      homes.emplace_back(to_absolute_path(home->string()));
    } catch (const Error&) {
    }
    fs::path home_canonical = fs::canonical(*home, ec);
    if (!ec) homes.push_back(home_canonical);
  }
  for (const auto& form : forms) {
    if (form == form.root_path()) return true;
    for (const auto& home : homes) {
      if (is_same_or_ancestor(form, home)) return true;
    }
  }
  return false;
}

bool holds_nul_or_line_break(std::string_view text) {
  return text.find_first_of(std::string_view("\0\r\n", 3)) != std::string_view::npos;
}

/// Whether a record name can stand in a script's file name without leading
/// it out of the script folder.
bool is_file_name_part(const std::string& name) {
  return name.find('/') == std::string::npos && !holds_nul_or_line_break(name) && name != "." && name != "..";
}

/// Whether the name is one folder name: not empty, no "/", not "." or "..",
/// no NUL or line break.
bool is_plain_name(const std::string& name) { return !name.empty() && is_file_name_part(name); }

std::string shown_path(const std::filesystem::path& path) { return shown_text(path.native()); }

/// Why the installation folder of a record must not be removed; none when
/// it may be. Records come from a file other programs write as well.
std::optional<std::string> refusal_to_remove(const std::string& text, const std::filesystem::path& path) {
  if (holds_nul_or_line_break(text)) {
    return fmt::format("Installation path {} holds a NUL, carriage return or line break character", debug_quote(text));
  }
  if (!path.is_absolute()) return fmt::format("Installation path '{}' is not absolute", shown_text(text));
  return std::nullopt;
}

/// The folders whose links, and those of the folders above them, are the
/// user's own layout: the home folder, the default installation folder
/// (`~/.ombrix`) and the default tools folder, which holds the activation
/// scripts and the registry (`~/.ombrix/tools`). Lexically normal, without
/// a trailing "/".
std::vector<std::filesystem::path> layout_folders() {
  namespace fs = std::filesystem;
  std::vector<fs::path> folders;
  auto add = [&](const fs::path& folder) {
    if (!folder.is_absolute()) return;
    fs::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    folders.push_back(std::move(normal));
  };
  if (auto known = user_dirs::home()) add(*known);
  try {
    const Settings defaults = Settings::defaults();
    if (defaults.path) add(*defaults.path);
    if (defaults.vesk_tarvik_json_path) add(fs::path(*defaults.vesk_tarvik_json_path));
  } catch (const Error&) {
  }
  return folders;
}

/// The deepest folder above the (absolute) path that is a symbolic link;
/// none when each one is a real folder. The layout folders (layout_folders:
/// the home folder, `~/.ombrix`, `~/.ombrix/tools`) and the folders above
/// them are the user's own layout (a home folder or a `~/.ombrix` that is a
/// link to another disk is common): links there are never removed, but
/// what lies below them is reached through them.
std::optional<std::filesystem::path> linked_parent(const std::filesystem::path& path) {
  const std::vector<std::filesystem::path> layout = layout_folders();
  for (std::filesystem::path p = path.lexically_normal().parent_path(); p != p.root_path() && !p.empty();
       p = p.parent_path()) {
    if (std::find(layout.begin(), layout.end(), p) != layout.end()) break;
    struct stat info {};
    if (::lstat(p.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) return p;
  }
  return std::nullopt;
}

/// Logs the catalogue's text of `key` as a warning of the removal.
void warn_text(std::string_view key, const std::vector<messages::MessageArg>& args) {
  log::warn(kVersionManagerLog, "{}", messages::lookup_message(key, args));
}

/// Warns that nothing is removed through the link above the path.
void warn_behind_link(const std::filesystem::path& path, const std::filesystem::path& link) {
  warn_text("remove.not_removing_behind_link",
            {{"path", debug_quote(utf8_lossy(path.native()))}, {"link", debug_quote(utf8_lossy(link.native()))}});
}

/// Whether a failure of the file layer is the system's error, whose text
/// the removal's texts give alone (without the path the layer puts first).
bool has_system_cause(const IoError& e) {
  return e.code().category() == std::system_category() && e.code().value() != 0 &&
         dynamic_cast<const files::LinkError*>(&e) == nullptr;
}

/// The cause a removal's text names: the system's text, or the layer's own.
std::string cause_text(const IoError& e) { return has_system_cause(e) ? os_error_text(e.code()) : e.what(); }

/// Rethrows the failure being handled with cause_text as its text.
[[noreturn]] void throw_cause(const IoError& e) {
  if (has_system_cause(e)) throw IoError::from_code(e.code());
  throw;
}

void warn_not_written_by_rux(const std::filesystem::path& script) {
  warn_text("remove.not_removing_script_not_written", {{"path", debug_quote(utf8_lossy(script.native()))}});
}

/// Removes the record's activation script (its "~" expanded) when it is an
/// activation script rux wrote (is_script_rux_wrote) named like one of ours,
/// reached through no linked folder; anything else (a link, a file of the
/// user's) is left in place with a warning, and a missing one only warns.
void remove_script_file(const std::string& text, const std::filesystem::path& script) {
  struct stat info {};
  if (::lstat(script.c_str(), &info) != 0) {
    log::warn("rux::utils", "{}", messages::lookup_message("remove.missing_path", {{"path", shown_path(script)}}));
    return;
  }
  if (S_ISDIR(info.st_mode)) throw IoError::from_code(std::error_code(EISDIR, std::system_category()));
  bool ours = !holds_nul_or_line_break(text) && script.is_absolute() && !has_dot_dot_component(script) &&
              is_activation_script_name(script.filename().string()) && (S_ISREG(info.st_mode) || S_ISLNK(info.st_mode));
  if (!ours) {
    warn_text("remove.not_removing_not_script", {{"path", debug_quote(utf8_lossy(script.native()))}});
    return;
  }
  if (auto link = linked_parent(script)) {
    warn_behind_link(script, *link);
    return;
  }
  if (!is_script_rux_wrote(script.parent_path(), script)) {
    warn_not_written_by_rux(script);
    return;
  }
  try {
    files::remove_directory_all(script.parent_path(), script);
  } catch (const IoError& e) {
    throw_cause(e);
  }
}

/// What the removal of an installation folder did.
enum class FolderRemoval {
  kept,
  kept_behind_link,
  kept_not_made,
  kept_foreign_mark,
  kept_earlier_form_mark,
  kept_unsealed_mark,
  kept_unchecked_mark,
  kept_in_use,
  kept_holding_kept,
  removed,
  absent
};

/// What the removal of a checkout kept for the mark it found (not
/// files::MarkState::made) did, by that mark: its lines give the reason the
/// warning gave.
FolderRemoval kept_for_mark(files::MarkState mark) {
  switch (mark) {
    case files::MarkState::foreign: return FolderRemoval::kept_foreign_mark;
    case files::MarkState::earlier_form: return FolderRemoval::kept_earlier_form_mark;
    case files::MarkState::unsealed: return FolderRemoval::kept_unsealed_mark;
    case files::MarkState::key_unusable: return FolderRemoval::kept_unchecked_mark;
    case files::MarkState::none:
    case files::MarkState::made: break;
  }
  return FolderRemoval::kept_not_made;
}

/// A path of a record as the removal compares it: "~" expanded, lexically
/// normal, without a trailing "/"; none when it is empty, relative or has a
/// ".." component.
std::optional<std::filesystem::path> record_path(const std::string& text) {
  if (text.empty() || holds_nul_or_line_break(text)) return std::nullopt;
  std::filesystem::path path = expand_tilde(std::filesystem::path(text));
  if (!path.is_absolute() || has_dot_dot_component(path)) return std::nullopt;
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

/// Whether `inner` lies strictly below `folder`, by whole components.
bool strictly_below(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  return inner != folder && is_same_or_ancestor(folder, inner);
}

/// Whether `inner` lies strictly below `folder`, as written or once the links
/// of both are resolved (as far as they exist).
bool lies_below(const std::filesystem::path& inner, const std::filesystem::path& folder) {
  if (strictly_below(inner, folder)) return true;
  std::error_code ec;
  const std::filesystem::path real_folder = std::filesystem::weakly_canonical(folder, ec);
  if (ec) return false;
  const std::filesystem::path real_inner = std::filesystem::weakly_canonical(inner, ec);
  return !ec && strictly_below(real_inner, real_folder);
}

/// Why the folder stays for another record: it is that record's folder too,
/// or it holds that record's installation (its folder, tools, interpreter or
/// activation script). Warned; false when no other record needs it.
bool needed_by_another_record(const std::filesystem::path& install_path,
                              const std::vector<TarvikInstallation>& others) {
  for (const auto& other : others) {
    const auto theirs = record_path(other.path);
    if (theirs && same_place(install_path, *theirs)) {
      warn_text("remove.not_removing_shared_folder",
                {{"path", debug_quote(utf8_lossy(install_path.native()))}, {"version", shown_text(other.name)}});
      return true;
    }
    for (const std::string* text : {&other.path, &other.tarvik_tools_path, &other.python, &other.activation_script}) {
      const auto inner = record_path(*text);
      if (inner && lies_below(*inner, install_path)) {
        warn_text("remove.not_removing_holds_installation", {{"path", debug_quote(utf8_lossy(install_path.native()))},
                                                             {"version", shown_text(other.name)},
                                                             {"inner", debug_quote(utf8_lossy(inner->native()))}});
        return true;
      }
    }
  }
  return false;
}

/// Removes the installation folder (the record's path with "~" expanded) of
/// a record that passed the refusals: a symbolic link at the path as a link,
/// a framework checkout rux made (it carries the checkout mark, whatever is
/// left of its files: a removal stopped part way is finished) with its tree,
/// the mark last; a folder that holds nothing but an empty `.git` (what a
/// removal stopped after its mark went leaves) as well. Anything else stays
/// with a warning, and so does a folder that another record still needs
/// (needed_by_another_record) or that holds a folder this purge kept
/// (`kept`). Nothing is removed through a link above the path below the
/// layout folders, and no such link is removed. Nothing at the path:
/// nothing is removed (absent).
FolderRemoval remove_installation_folder(const std::filesystem::path& install_path,
                                         const std::vector<TarvikInstallation>& others,
                                         const std::vector<std::filesystem::path>& kept) {
  if (auto link = linked_parent(install_path)) {
    warn_behind_link(install_path, *link);
    return FolderRemoval::kept_behind_link;
  }
  // No link lies between the layout folders (or the root) and the path's folder.
  const std::filesystem::path base = install_path.parent_path();
  struct stat info {};
  if (::lstat(install_path.c_str(), &info) != 0) {
    if (errno == ENOENT) {
      log::warn("rux::utils", "{}",
                messages::lookup_message("remove.missing_path", {{"path", shown_path(install_path)}}));
      return FolderRemoval::absent;
    }
    throw IoError::from_errno();
  }
  if (S_ISLNK(info.st_mode)) {
    if (needed_by_another_record(install_path, others)) return FolderRemoval::kept_in_use;
    try {
      files::remove_directory_all(base, install_path);
    } catch (const IoError& e) {
      throw_cause(e);
    }
    log::info(kVersionManagerLog, "{}",
              messages::lookup_message("remove.removed_link", {{"path", shown_path(install_path)}}));
    return FolderRemoval::removed;
  }
  // The mark first: a removal stopped part way leaves a marked folder that
  // may no longer read as a framework checkout.
  constexpr files::Made kCheckout = files::Made::checkout;
  const bool made = files::is_made(base, install_path, kCheckout);
  const bool leftover = !made && files::is_mark_leftover(base, install_path, kCheckout);
  if (!made && !leftover) {
    if (!is_valid_tarvik_directory(install_path.string())) {
      warn_text("remove.not_removing_not_checkout", {{"path", debug_quote(utf8_lossy(install_path.native()))}});
      return FolderRemoval::kept;
    }
    if (needed_by_another_record(install_path, others)) return FolderRemoval::kept_in_use;
    const files::MarkState mark = files::mark_state(base, install_path, kCheckout);
    // The key went unusable after the removal checked it: nothing is done.
    if (mark == files::MarkState::key_unusable) files::check_key_usable();
    log::warn(
        kVersionManagerLog, "{}",
        messages::lookup_message("files.not_removing_unmade", {{"path", debug_quote(utf8_lossy(install_path.native()))},
                                                               {"reason", files::not_made_reason(mark, kCheckout)}}));
    return kept_for_mark(mark);
  }
  if (needed_by_another_record(install_path, others)) return FolderRemoval::kept_in_use;
  for (const auto& folder : kept) {
    if (!lies_below(folder, install_path)) continue;
    warn_text("remove.not_removing_holds_kept", {{"path", debug_quote(utf8_lossy(install_path.native()))},
                                                 {"kept", debug_quote(utf8_lossy(folder.native()))}});
    return FolderRemoval::kept_holding_kept;
  }
  if (leftover) {
    // Empty folders alone, by the empty folder's rule: nothing is lost, and
    // a folder that must not go (a mount point) stays as it is.
    try {
      switch (files::remove_mark_leftover(base, install_path, kCheckout)) {
        case files::EmptyFolder::removed: return FolderRemoval::removed;
        case files::EmptyFolder::missing: return FolderRemoval::absent;
        case files::EmptyFolder::mount_point:
          warn_text("files.not_removing_mount_point", {{"path", shown_path(install_path)}});
          break;
        case files::EmptyFolder::home:
          warn_text("files.not_removing_home", {{"path", shown_path(install_path)}});
          break;
        case files::EmptyFolder::link:
        case files::EmptyFolder::not_empty:
          warn_text("remove.not_removing_arrived", {{"path", shown_path(install_path)}});
          break;
      }
    } catch (const IoError& e) {
      warn_text("remove.not_removing_failed", {{"path", shown_path(install_path)}, {"error", cause_text(e)}});
    }
    return FolderRemoval::kept;
  }
  try {
    if (files::remove_made_folder(base, install_path, kCheckout) != files::Removal::kept) {
      return FolderRemoval::removed;
    }
    return kept_for_mark(files::mark_state(base, install_path, kCheckout));
  } catch (const IoError& e) {
    throw_cause(e);
  }
}

}  // namespace

bool is_activation_script_name(const std::string& name) {
  // The prefix ends in "_" and the suffixes begin with ".": they cannot overlap.
  return name.starts_with("activate_tarvik_") && (name.ends_with(".sh") || name.ends_with(".fish"));
}

bool is_script_rux_wrote(const std::filesystem::path& folder, const std::filesystem::path& script) noexcept {
  try {
    UniqueFd parent = files::open_folder(folder, script.parent_path());
    const UniqueFd file = open_regular_file(parent.get(), script.filename().c_str(), kMaxScriptBytes);
    if (!file.valid()) return false;
    const std::optional<std::string> text = read_to_end(file.get(), kMaxScriptBytes);
    return text && is_rux_activation_script(*text);
  } catch (...) {
    return false;
  }
}

std::vector<std::filesystem::path> activation_script_paths(const TarvikInstallation& record) {
  namespace fs = std::filesystem;
  std::vector<fs::path> paths;
  if (record.activation_script.empty() || holds_nul_or_line_break(record.activation_script)) return paths;
  const fs::path script = expand_tilde(fs::path(record.activation_script));
  if (!script.is_absolute() || has_dot_dot_component(script) || !script.has_filename()) return paths;
  paths.push_back(script);
  const fs::path folder = script.parent_path();
  auto add = [&](fs::path path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) paths.push_back(std::move(path));
  };
  if (is_file_name_part(record.name)) {
    for (const char* extension : {"sh", "fish"})
      add(folder / fmt::format("activate_tarvik_{}.{}", record.name, extension));
  }
  // A renamed record keeps the script of its old name, and the fish script written with it.
  const std::string file = script.filename().string();
  constexpr std::string_view sh = ".sh";
  if (is_activation_script_name(file) && file.size() > sh.size() &&
      file.compare(file.size() - sh.size(), sh.size(), sh) == 0) {
    add(folder / (file.substr(0, file.size() - sh.size()) + ".fish"));
  }
  return paths;
}

std::filesystem::path get_default_config_path() { return registry_file_path(Settings::defaults()); }

TarvikConfig get_vesk_ide_config() { return TarvikConfig::from_file(get_default_config_path()); }

std::vector<TarvikInstallation> get_installed_versions_from_config_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Error("Config file not found");
  return TarvikConfig::from_file(path).tarvik_installed;
}

std::vector<TarvikInstallation> list_installed_versions() {
  return get_installed_versions_from_config_file(get_default_config_path());
}

std::optional<TarvikInstallation> get_selected_version() {
  TarvikConfig config;
  try {
    config = get_vesk_ide_config();
  } catch (const Error&) {
    return std::nullopt;
  }
  for (const auto& record : config.tarvik_installed) {
    if (record.id == config.tarvik_selected_id) return record;
  }
  log::warn(kVersionManagerLog, "No selected version found in config file");
  return std::nullopt;
}

std::string select_tarvik_version(const std::string& identifier) {
  auto path = get_default_config_path();
  RegistryLock lock(path);
  TarvikConfig config = TarvikConfig::from_file(path);
  if (!config.select_installation(identifier)) throw Error(fmt::format("Version {} not installed", identifier));
  config.to_file(path, true, false);
  return fmt::format("Version {} selected", identifier);
}

std::string rename_tarvik_version(const std::string& identifier, const std::string& new_name) {
  if (!is_displayable_name(new_name)) throw Error(fmt::format("Invalid version name: {}", debug_quote(new_name)));
  auto path = get_default_config_path();
  RegistryLock lock(path);
  TarvikConfig config = TarvikConfig::from_file(path);
  if (!config.update_installation_name(identifier, new_name)) {
    throw Error(fmt::format("Version {} not installed", identifier));
  }
  config.to_file(path, true, false);
  return fmt::format("Version {} renamed to {}", identifier, new_name);
}

namespace {

/// Refuses the removal before anything is removed: a record names what it
/// removes, and the registry is also written by IDEs and imports.
/// `install_path` and `script` are the record's paths with "~" expanded.
void check_removal(const TarvikInstallation& record, const std::filesystem::path& install_path,
                   const std::filesystem::path& script, bool keep) {
  const std::string shown = shown_text(record.path);
  if (record.path.empty() || install_path.parent_path().empty() || install_path == install_path.root_path()) {
    throw Error(fmt::format("Installation path '{}' has no parent directory", shown));
  }
  if (!keep) {
    if (auto reason = refusal_to_remove(record.path, install_path)) {
      throw Error(fmt::format("Failed to remove installation folder: {}", *reason));
    }
    if (is_protected_folder(install_path.string())) {
      throw Error(fmt::format(
          "Installation path '{}' is the home folder, the root folder or a parent of the home folder; not removing it",
          shown));
    }
    if (has_dot_dot_component(install_path)) {
      // What the kernel finds there is not what the path reads as.
      throw Error(
          fmt::format("Failed to remove installation folder: Installation path '{}' has a '..' component", shown));
    }
  }
  if (is_real_folder(script)) {
    throw Error(fmt::format("Failed to remove activation script: {}",
                            os_error_text(std::error_code(EISDIR, std::system_category()))));
  }
}

/// The record's installation folder as the removal checks and removes it:
/// "~" expanded, and (unless it is relative or has a "..", which the removal
/// refuses) lexically normal without a trailing "/".
std::filesystem::path installation_path_of(const TarvikInstallation& record) {
  std::filesystem::path path = expand_tilde(std::filesystem::path(record.path));
  if (!path.is_absolute() || has_dot_dot_component(path)) return path;
  path = path.lexically_normal();
  if (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

/// Removes the folder that held the installation when it is empty, or holds
/// nothing but the folder mark rux wrote for it, and no other record needs
/// it (needed_by_another_record): an empty folder by the empty folder's rule
/// (files::try_remove_empty_folder: never a link, the home folder or one
/// above it, a mount point). Failures only warn.
void remove_parent_when_empty(const std::filesystem::path& parent, const std::vector<TarvikInstallation>& others) {
  namespace fs = std::filesystem;
  struct stat info {};
  if (::lstat(parent.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
    log::debug(kVersionManagerLog, "Keeping {}: it is a symbolic link", utf8_lossy(parent.native()));
    return;
  }
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) {
    warn_text("remove.parent_not_checked", {{"error", os_error_text(ec)}});
    return;
  }
  std::vector<fs::path> names;
  for (; !ec && it != fs::directory_iterator() && names.size() < 2; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) {
    warn_text("remove.parent_not_checked", {{"error", os_error_text(ec)}});
    return;
  }
  const bool only_mark = names.size() == 1 && names.front() == files::mark_name(files::Made::folder);
  if (!names.empty() && !only_mark) return;
  if (is_protected_folder(parent.string())) {
    log::debug(kVersionManagerLog, "Keeping the empty folder {}", utf8_lossy(parent.native()));
    return;
  }
  if (needed_by_another_record(parent, others)) return;
  // Only the mark and the empty folder go: never what arrived meanwhile.
  try {
    if (names.empty()) {
      if (files::try_remove_empty_folder(parent.parent_path(), parent) != files::EmptyFolder::removed) {
        log::debug(kVersionManagerLog, "Keeping the folder {}", utf8_lossy(parent.native()));
      }
    } else if (!files::remove_empty_made_folder(parent.parent_path(), parent, files::Made::folder)) {
      log::debug(kVersionManagerLog, "Keeping the folder {}", utf8_lossy(parent.native()));
    }
  } catch (const IoError& e) {
    warn_text("remove.parent_not_removed", {{"error", cause_text(e)}});
  }
}

/// The name of another record that names the script, by its recorded path or
/// by its name (activation_script_paths); none when no other record does.
std::optional<std::string> other_user_of(const std::filesystem::path& script,
                                         const std::vector<TarvikInstallation>& others) {
  for (const auto& other : others) {
    for (const auto& theirs : activation_script_paths(other)) {
      if (same_place(script, theirs)) return other.name;
    }
  }
  return std::nullopt;
}

void warn_used_by(const std::filesystem::path& script, const std::string& name) {
  warn_text("remove.not_removing_script_used",
            {{"path", debug_quote(utf8_lossy(script.native()))}, {"version", shown_text(name)}});
}

/// Removes the record's activation script (its failure ends the removal),
/// then the other scripts of the record beside it (their failures only
/// warn). `script` is the record's script with "~" expanded; a script that
/// one of `others` names stays.
void remove_activation_scripts(const TarvikInstallation& record, const std::filesystem::path& script,
                               const std::vector<TarvikInstallation>& others) {
  namespace fs = std::filesystem;
  if (auto user = other_user_of(script, others)) {
    warn_used_by(script, *user);
  } else {
    try {
      remove_script_file(record.activation_script, script);
    } catch (const Error& e) {
      throw Error(messages::lookup_message("remove.script_failed", {{"error", e.what()}}));
    }
  }
  if (script.parent_path().empty()) {
    warn_text("remove.extra_scripts_failed", {{"error", messages::lookup_message("remove.extra_scripts_no_parent")}});
    return;
  }
  if (!is_file_name_part(record.name)) {
    // The name would lead the script names out of the script folder.
    warn_text(
        "remove.extra_scripts_failed",
        {{"error", messages::lookup_message("remove.extra_scripts_bad_name", {{"name", debug_quote(record.name)}})}});
  }
  const std::vector<fs::path> scripts = activation_script_paths(record);
  if (scripts.empty()) {
    warn_text("remove.extra_scripts_failed",
              {{"error", messages::lookup_message("remove.extra_scripts_not_ours",
                                                  {{"script", debug_quote(record.activation_script)}})}});
    return;
  }
  for (std::size_t i = 1; i < scripts.size(); ++i) {
    const fs::path& extra = scripts[i];
    std::error_code ec;
    auto status = fs::symlink_status(extra, ec);
    if (!fs::exists(status)) continue;
    if (!fs::is_regular_file(status) && !fs::is_symlink(status)) {
      warn_text("remove.not_removing_not_script", {{"path", debug_quote(extra.string())}});
      continue;
    }
    if (auto link = linked_parent(extra)) {
      warn_behind_link(extra, *link);
      continue;
    }
    if (auto user = other_user_of(extra, others)) {
      warn_used_by(extra, *user);
      continue;
    }
    if (!is_script_rux_wrote(extra.parent_path(), extra)) {
      warn_not_written_by_rux(extra);
      continue;
    }
    try {
      files::remove_directory_all(extra.parent_path(), extra);
      log::info(kVersionManagerLog, "{}",
                messages::lookup_message("remove.removed_script", {{"path", shown_path(extra)}}));
    } catch (const IoError& e) {
      warn_text("remove.remove_failed", {{"path", shown_path(extra)}, {"error", cause_text(e)}});
    }
  }
}

}  // namespace

std::optional<std::string> kept_folder_text(const Removal& removal, const std::string& version) {
  if (!removal.kept_folder) return std::nullopt;
  const char* key = "remove.kept_folder";
  switch (removal.kept_because.value_or(KeptBecause::not_a_checkout)) {
    case KeptBecause::not_a_checkout: key = "remove.kept_folder"; break;
    case KeptBecause::behind_link: key = "remove.kept_folder_behind_link"; break;
    case KeptBecause::not_made: key = "remove.kept_folder_not_made"; break;
    case KeptBecause::foreign_mark: key = "remove.kept_folder_foreign_mark"; break;
    case KeptBecause::earlier_form_mark:
    case KeptBecause::unsealed_mark:
    case KeptBecause::unchecked_mark: {
      // The reason the removal's warning gave for the mark it found.
      const files::MarkState mark =
          *removal.kept_because == KeptBecause::earlier_form_mark ? files::MarkState::earlier_form
          : *removal.kept_because == KeptBecause::unsealed_mark   ? files::MarkState::unsealed
                                                                  : files::MarkState::key_unusable;
      return messages::lookup_message("remove.kept_folder_mark_not_counted",
                                      {{"version", version},
                                       {"path", shown_text(*removal.kept_folder)},
                                       {"reason", files::not_made_reason(mark, files::Made::checkout)}});
    }
    case KeptBecause::in_use: key = "remove.kept_folder_in_use"; break;
    case KeptBecause::holds_kept: key = "remove.kept_folder_holds_kept"; break;
  }
  return messages::lookup_message(key, {{"version", version}, {"path", shown_text(*removal.kept_folder)}});
}

std::string remove_single_tarvik_version(const std::string& identifier, bool keep, IdentifierMatch match) {
  return remove_tarvik_version(identifier, keep, match).message;
}

Removal remove_tarvik_version(const std::string& identifier, bool keep, IdentifierMatch match,
                              const std::vector<std::filesystem::path>& kept) {
  namespace fs = std::filesystem;
  Removal removal;
  auto config_path = get_default_config_path();
  // Held until the record is gone from the file: a change made meanwhile by
  // another run would otherwise be lost, or bring the record back.
  RegistryLock lock(config_path);
  TarvikConfig config = TarvikConfig::from_file(config_path);
  const auto found = find_installation(config.tarvik_installed, identifier, match);
  if (!found) throw Error(fmt::format("Version {} not installed", identifier));
  const TarvikInstallation record = config.tarvik_installed[*found];
  std::vector<TarvikInstallation> others = config.tarvik_installed;
  others.erase(others.begin() + static_cast<std::ptrdiff_t>(*found));
  // "~" is expanded here once: every check and every removal below uses these paths.
  const fs::path install_path = installation_path_of(record);
  const fs::path script = expand_tilde(fs::path(record.activation_script));
  check_removal(record, install_path, script, keep);
  // While the key of the marks is not used, no checkout can be told rux's:
  // the record stays and nothing is removed, so that the run once the key is
  // mended finishes the job.
  if (!keep) files::check_key_usable();

  if (!keep) {
    FolderRemoval folder = FolderRemoval::kept;
    try {
      folder = remove_installation_folder(install_path, others, kept);
    } catch (const Error& e) {
      throw Error(messages::lookup_message("remove.folder_failed", {{"error", e.what()}}));
    }
    switch (folder) {
      case FolderRemoval::removed:
      case FolderRemoval::absent: remove_parent_when_empty(install_path.parent_path(), others); break;
      case FolderRemoval::kept: removal.kept_because = KeptBecause::not_a_checkout; break;
      case FolderRemoval::kept_behind_link: removal.kept_because = KeptBecause::behind_link; break;
      case FolderRemoval::kept_not_made: removal.kept_because = KeptBecause::not_made; break;
      case FolderRemoval::kept_foreign_mark: removal.kept_because = KeptBecause::foreign_mark; break;
      case FolderRemoval::kept_earlier_form_mark: removal.kept_because = KeptBecause::earlier_form_mark; break;
      case FolderRemoval::kept_unsealed_mark: removal.kept_because = KeptBecause::unsealed_mark; break;
      case FolderRemoval::kept_unchecked_mark: removal.kept_because = KeptBecause::unchecked_mark; break;
      case FolderRemoval::kept_in_use: removal.kept_because = KeptBecause::in_use; break;
      case FolderRemoval::kept_holding_kept: removal.kept_because = KeptBecause::holds_kept; break;
    }
    if (removal.kept_because) removal.kept_folder = utf8_lossy(install_path.native());
  }
  remove_activation_scripts(record, script, others);

  if (!config.remove_installation(identifier, match)) throw Error(messages::lookup_message("remove.record_failed"));
  log::debug(kVersionManagerLog, "Removed installation from config file");
  config.to_file(config_path, true, false);
  removal.message = fmt::format("Version {} removed", identifier);
  return removal;
}

std::vector<std::size_t> purge_order(const std::vector<TarvikInstallation>& records) {
  // needs[i][j]: record j has something of its installation strictly below
  // record i's folder, so i goes after j.
  const std::size_t count = records.size();
  std::vector<std::optional<std::filesystem::path>> folders;
  for (const auto& record : records) folders.push_back(record_path(record.path));
  std::vector<std::vector<bool>> needs(count, std::vector<bool>(count, false));
  for (std::size_t i = 0; i < count; ++i) {
    if (!folders[i]) continue;
    for (std::size_t j = 0; j < count; ++j) {
      if (i == j) continue;
      const TarvikInstallation& other = records[j];
      for (const std::string* text : {&other.path, &other.tarvik_tools_path, &other.python, &other.activation_script}) {
        const auto inner = record_path(*text);
        if (inner && !same_place(*inner, *folders[i]) && lies_below(*inner, *folders[i])) needs[i][j] = true;
      }
    }
  }
  std::vector<std::size_t> order;
  std::vector<bool> placed(count, false);
  while (order.size() < count) {
    std::optional<std::size_t> next;
    for (std::size_t i = 0; i < count && !next; ++i) {
      if (placed[i]) continue;
      bool waits = false;
      for (std::size_t j = 0; j < count && !waits; ++j) waits = !placed[j] && needs[i][j];
      if (!waits) next = i;
    }
    if (!next) {
      // Each of the rest waits for another (folders inside one another both
      // ways, through links): file order.
      for (std::size_t i = 0; i < count && !next; ++i) {
        if (!placed[i]) next = i;
      }
    }
    placed[*next] = true;
    order.push_back(*next);
  }
  return order;
}

ExitStatus run_command_in_context(const std::string& identifier, const std::string& command,
                                  const CommandExecutor& executor) {
  std::vector<TarvikInstallation> records;
  try {
    records = list_installed_versions();
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to list installed versions: {}", e.what()));
  }
  const auto found = find_installation(records, identifier, IdentifierMatch::id_name_or_path);
  if (!found) throw Error(fmt::format("Version {} not installed", identifier));
  const TarvikInstallation& record = records[*found];
  std::error_code ec;
  if (!std::filesystem::is_regular_file(std::filesystem::path(record.activation_script), ec)) {
    // Without its environment the command would run against whatever the
    // shell finds, and report that as the installation's result.
    throw Error(
        messages::lookup_message("run.activation_script_missing", {{"script", debug_quote(record.activation_script)},
                                                                   {"name", shown_text(record.name)},
                                                                   {"path", shown_text(shell_quote(record.path))}}));
  }
  // A run that did not end kept the environment that worked aside: the
  // command still runs, in what is at its place, and the user learns why it
  // may fail and what mends it.
  if (auto kept = kept_by_ended_run_notice(record.name, record.path, record.python))
    log::warn(kVersionManagerLog, "{}", *kept);
  return run_command_using_activation_script(record.activation_script, command, std::nullopt, executor);
}

Settings prepare_settings_for_fix_tarvik_installation(const std::string& path) {
  namespace fs = std::filesystem;
  log::info(kVersionManagerLog, "{}", messages::lookup_message("repair.fixing_at", {{"path", shown_text(path)}}));
  std::optional<std::string> carried_name;
  std::vector<TarvikInstallation> records;
  bool listed = true;
  try {
    records = list_installed_versions();
  } catch (const Error&) {
    listed = false;
    log::info(kVersionManagerLog, "{}", messages::lookup_message("repair.list_failed"));
  }
  if (listed) {
    // The records stay until the repaired installation is recorded in their
    // place: a run killed at any moment leaves the old record or the new one.
    for (const auto& record : records) {
      if (record.path != path) continue;
      log::info(kVersionManagerLog, "{}",
                messages::lookup_message("repair.found_version", {{"version", shown_text(record.name)}}));
      carried_name = record.name;
    }
  }
  // The folder is recorded by the repair: the mark a clone whose run is gone
  // left in its checkout goes now, and never the checkout with it.
  if (is_valid_tarvik_directory(path)) take_away_clone_mark(lexical_absolute_path(path));
  Settings settings = Settings::defaults();
  settings.path = fs::path(path);
  settings.version_name = carried_name;
  settings.non_interactive = true;
  settings.install_all_prerequisites = true;
  settings.config_file_save_path.reset();
  if (carried_name && !is_valid_tarvik_directory(path)) {
    // A recorded framework folder that holds no framework (deleted, or left
    // part way): it is made again in the same folder, which an installation
    // put at "{base}/{name}/vesk-tarvik".
    const fs::path folder(path);
    const fs::path base = folder.parent_path().parent_path();
    if (!is_plain_name(*carried_name) || base.empty() ||
        (base / *carried_name / "vesk-tarvik").native() != folder.native()) {
      throw Error(messages::lookup_message("repair.folder_not_remade", {{"path", debug_quote(path)}}));
    }
    log::info(kVersionManagerLog, "{}",
              messages::lookup_message("repair.folder_gone",
                                       {{"path", shown_text(path)}, {"version", shown_text(*carried_name)}}));
    settings.path = base;
    settings.tarvik_versions = std::vector<std::string>{*carried_name};
  }
  return settings;
}

}  // namespace rux::version_manager
