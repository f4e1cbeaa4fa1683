#include "lib/fs/tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <cerrno>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/made_seal.hpp"
#include "lib/fs/paths.hpp"
#include "lib/fs/temporary_names.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::files {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFilesLog = "rux::files";
/// Deeper trees than this are refused by the removal (a descriptor per level).
constexpr int kMaxRemovalDepth = 512;

std::string shown(const fs::path& path) { return utf8_lossy(path.native()); }

[[noreturn]] void throw_errno(int error, const std::string& prefix = {}) {
  errno = error;
  throw IoError::from_errno(prefix);
}

[[noreturn]] void throw_link(const fs::path& path, const fs::path& link) {
  throw LinkError(fmt::format("{}: {} is a symbolic link", shown(path), shown(link)),
                  std::make_error_code(std::errc::too_many_symbolic_link_levels));
}

/// One component below an opened folder, opened as a folder without
/// following a link; -1 with errno set when it cannot be.
int open_child_folder(int parent, const std::string& name) {
  return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

/// The kind of the entry `name` of the folder `parent` (not followed).
Kind kind_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Kind::missing;
    throw IoError::from_errno();
  }
  if (S_ISLNK(st.st_mode)) return Kind::link;
  if (S_ISDIR(st.st_mode)) return Kind::folder;
  if (S_ISREG(st.st_mode)) return Kind::file;
  return Kind::other;
}

/// The opened folder that holds the path's last component, and that
/// component's name. `create` makes the missing folders on the way.
struct Parent {
  UniqueFd fd;
  std::string name;
};

UniqueFd open_base(const fs::path& base) {
  int fd = ::open(base.empty() ? "." : base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) throw IoError::from_errno(shown(base));
  return UniqueFd(fd);
}

/// Opens the folders of `parts` one after the other below `from`.
UniqueFd walk(UniqueFd from, const fs::path& full, const fs::path& base, const std::vector<std::string>& parts,
              std::size_t count, bool create, mode_t mode) {
  fs::path so_far = base;
  for (std::size_t i = 0; i < count; ++i) {
    so_far /= parts[i];
    int fd = open_child_folder(from.get(), parts[i]);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(from.get(), parts[i].c_str(), mode) != 0 && errno != EEXIST) {
        throw IoError::from_errno(shown(so_far));
      }
      fd = open_child_folder(from.get(), parts[i]);
    }
    if (fd < 0) {
      const int error = errno;
      Kind kind = kind_at(from.get(), parts[i]);
      if (kind == Kind::link) throw_link(full, so_far);
      if (kind == Kind::file || kind == Kind::other) {
        throw IoError(fmt::format("{} is in the way", shown(so_far)), std::make_error_code(std::errc::not_a_directory));
      }
      throw_errno(error);
    }
    from = UniqueFd(fd);
  }
  return from;
}

std::vector<std::string> parts_of(const fs::path& relative) {
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.native());
  }
  return parts;
}

Parent open_parent(const fs::path& base, const fs::path& path, bool create = false, mode_t mode = 0777) {
  const fs::path relative = relative_below(base, path);
  std::vector<std::string> parts = parts_of(relative);
  Parent parent;
  parent.name = parts.back();
  parent.fd = walk(open_base(base), base / relative, base, parts, parts.size() - 1, create, mode);
  return parent;
}

/// open_parent, or nothing when a folder on the way is missing (or, when
/// `not_a_folder_too`, is no folder); a link on the way still throws.
std::optional<Parent> open_parent_if_there(const fs::path& base, const fs::path& path, bool not_a_folder_too = false) {
  try {
    return open_parent(base, path);
  } catch (const LinkError&) {
    throw;
  } catch (const IoError& e) {
    if (e.code() == std::error_code(ENOENT, std::system_category())) return std::nullopt;
    if (not_a_folder_too && e.code() == std::make_error_code(std::errc::not_a_directory)) return std::nullopt;
    throw;
  }
}

/// The names of the entries of the opened folder (its own descriptor stays
/// open and at its place).
std::vector<std::string> entry_names(int folder) {
  int copy = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) throw IoError::from_errno();
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int error = errno;
    ::close(copy);
    throw_errno(error);
  }
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int error = errno;
  ::closedir(dir);
  if (error != 0) throw_errno(error);
  return names;
}

void remove_stale_temporaries(int folder, const std::string& name) {
  const std::string prefix = temporary_names::prefix(name);
  std::vector<std::string> names;
  try {
    names = entry_names(folder);
  } catch (const IoError&) {
    return;
  }
  for (const auto& entry : names) {
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (!temporary_names::of_gone_writer(std::string_view(entry).substr(prefix.size()))) continue;
    if (kind_at(folder, entry) == Kind::file) ::unlinkat(folder, entry.c_str(), 0);
  }
}

[[noreturn]] void throw_in_the_way(const fs::path& path) {
  throw IoError(fmt::format("{} is in the way", shown(path)), std::make_error_code(std::errc::file_exists));
}

/// Renames `from` to `to` in the opened folders, never over an entry there:
/// one there throws "{path} is in the way".
void rename_no_replace(int from_folder, const std::string& from, int to_folder, const std::string& to,
                       const fs::path& shown_path) {
  if (::renameat2(from_folder, from.c_str(), to_folder, to.c_str(), RENAME_NOREPLACE) == 0) return;
  if (errno == EEXIST) throw_in_the_way(shown_path);
  if (errno != EINVAL && errno != ENOSYS) throw IoError::from_errno(shown(shown_path));
  // A file system without the no-replace rename.
  if (kind_at(to_folder, to) != Kind::missing) throw_in_the_way(shown_path);
  if (::renameat(from_folder, from.c_str(), to_folder, to.c_str()) != 0) throw IoError::from_errno(shown(shown_path));
}

void rename_no_replace(int folder, const std::string& from, const std::string& to, const fs::path& shown_path) {
  rename_no_replace(folder, from, folder, to, shown_path);
}

/// Writes `contents` (or the rest of `source`) into a new temporary file in
/// `folder` and renames it over `name` (with Overwrite::never, only where
/// nothing is).
void write_beside(int folder, const std::string& name, std::string_view contents, int source, mode_t mode, ModeUse use,
                  const fs::path& shown_path, Overwrite overwrite = Overwrite::as_rename) {
  remove_stale_temporaries(folder, name);
  std::random_device random;
  std::mt19937_64 generator(random());
  std::string temporary;
  UniqueFd file;
  for (int attempt = 0; attempt < 100 && !file.valid(); ++attempt) {
    temporary = temporary_names::next(name, generator);
    const mode_t create_mode = use == ModeUse::less_umask ? (mode & 07777) : 0600;
    int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode);
    if (fd >= 0) {
      file = UniqueFd(fd);
    } else if (errno != EEXIST) {
      throw IoError::from_errno();
    }
  }
  if (!file.valid()) throw IoError::from_code(std::make_error_code(std::errc::file_exists));
  try {
    if (source >= 0) {
      char buffer[65536];
      read_to_end(source, buffer, [&](std::string_view piece) { write_all(file.get(), piece); });
    } else {
      write_all(file.get(), contents);
    }
    if (use == ModeUse::exact && ::fchmod(file.get(), mode & 07777) != 0) throw IoError::from_errno();
    if (::fsync(file.get()) != 0) throw IoError::from_errno();
    file.close();
    if (overwrite == Overwrite::never) {
      rename_no_replace(folder, temporary, name, shown_path);
    } else if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
      if (errno == EISDIR) throw_errno(EISDIR, shown(shown_path));  // a folder is in the place
      throw IoError::from_errno();
    }
  } catch (...) {
    ::unlinkat(folder, temporary.c_str(), 0);
    throw;
  }
  ::fsync(folder);
}

/// Makes the folder `parent` names; false when it is there already. A link
/// or anything else in its place fails.
bool make_folder_in(const Parent& parent, const fs::path& path, mode_t mode) {
  if (::mkdirat(parent.fd.get(), parent.name.c_str(), mode) == 0) return true;
  if (errno != EEXIST) throw IoError::from_errno(shown(path));
  switch (kind_at(parent.fd.get(), parent.name)) {
    case Kind::folder: return false;
    case Kind::link: throw_link(path, path);
    default:
      throw IoError(fmt::format("{} is in the way", shown(path)), std::make_error_code(std::errc::not_a_directory));
  }
}

void remove_entries(int folder, const fs::path& shown_path, int depth, const std::string& last = {});

/// Removes the entry `name` of the opened folder: a folder with its tree.
void remove_entry(int folder, const std::string& name, const fs::path& shown_path, int depth) {
  const Kind kind = kind_at(folder, name);
  if (kind == Kind::missing) return;
  if (kind == Kind::folder) {
    int child = open_child_folder(folder, name);
    if (child < 0) {
      if (errno == ENOENT) return;
      throw IoError::from_errno(shown(shown_path / name));
    }
    UniqueFd held(child);
    remove_entries(held.get(), shown_path / name, depth + 1);
    held.reset();
    if (::unlinkat(folder, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw IoError::from_errno(shown(shown_path / name));
    }
  } else if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    throw IoError::from_errno(shown(shown_path / name));
  }
}

/// Removes every entry of the opened folder, depth first, by descriptor;
/// the entry named `last` (when given) goes after all others.
void remove_entries(int folder, const fs::path& shown_path, int depth, const std::string& last) {
  if (depth > kMaxRemovalDepth) throw IoError(fmt::format("{} is nested too deeply", shown(shown_path)));
  std::vector<std::string> names = entry_names(folder);
  if (!last.empty()) {
    auto it = std::find(names.begin(), names.end(), last);
    if (it != names.end()) std::rotate(it, it + 1, names.end());
  }
  for (const auto& name : names) remove_entry(folder, name, shown_path, depth);
}

/// Removes every entry of the opened folder, the one at the relative path
/// `last[at...]` after all others (the folders on its way emptied of the
/// rest first, removed after it).
void remove_entries_last(int folder, const fs::path& shown_path, int depth, const std::vector<std::string>& last,
                         std::size_t at) {
  if (depth > kMaxRemovalDepth) throw IoError(fmt::format("{} is nested too deeply", shown(shown_path)));
  if (at >= last.size()) {
    remove_entries(folder, shown_path, depth);
    return;
  }
  const std::string& kept = last[at];
  for (const auto& name : entry_names(folder)) {
    if (name != kept) remove_entry(folder, name, shown_path, depth);
  }
  if (at + 1 < last.size() && kind_at(folder, kept) == Kind::folder) {
    int child = open_child_folder(folder, kept);
    if (child < 0) {
      if (errno == ENOENT) return;
      throw IoError::from_errno(shown(shown_path / kept));
    }
    UniqueFd held(child);
    remove_entries_last(held.get(), shown_path / kept, depth + 1, last, at + 1);
    held.reset();
    if (::unlinkat(folder, kept.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      throw IoError::from_errno(shown(shown_path / kept));
    }
    return;
  }
  remove_entry(folder, kept, shown_path, depth);
}

}  // namespace

Split split(const fs::path& path) {
  fs::path p = path;
  while (!p.has_filename() && p.has_parent_path() && p.parent_path() != p) p = p.parent_path();
  return {p.parent_path(), p.filename()};
}

fs::path relative_below(const fs::path& base, const fs::path& path) {
  fs::path relative = path;
  // A relative path that starts with a relative base names a place inside it
  // as the working folder sees it (the base's own folder and a path in it,
  // as split gives them apart).
  const std::vector<std::string> base_parts = parts_of(base);
  const std::vector<std::string> path_parts = parts_of(path);
  const bool names_base_first = !path.is_absolute() && !base.is_absolute() && !base_parts.empty() &&
                                path_parts.size() > base_parts.size() &&
                                std::equal(base_parts.begin(), base_parts.end(), path_parts.begin());
  if (path.is_absolute() || names_base_first) {
    const fs::path b = base.lexically_normal();
    const fs::path p = path.lexically_normal();
    relative = p.lexically_relative(b);
    if (relative.empty() || has_dot_dot_component(relative)) {
      throw IoError(fmt::format("{} is not inside {}", shown(path), shown(base)),
                    std::make_error_code(std::errc::invalid_argument));
    }
  }
  if (has_dot_dot_component(path) || parts_of(relative).empty()) {
    throw IoError(fmt::format("{} is not inside {}", shown(path), shown(base)),
                  std::make_error_code(std::errc::invalid_argument));
  }
  return relative;
}

UniqueFd open_folder(const fs::path& base, const fs::path& path) {
  if (path.empty() || path.lexically_normal() == base.lexically_normal()) return open_base(base);
  const fs::path relative = relative_below(base, path);
  std::vector<std::string> parts = parts_of(relative);
  return walk(open_base(base), base / relative, base, parts, parts.size(), false, 0);
}

Kind kind_of(const fs::path& base, const fs::path& path) {
  std::optional<Parent> parent = open_parent_if_there(base, path, true);
  return parent ? kind_at(parent->fd.get(), parent->name) : Kind::missing;
}

void make_folders(const fs::path& base, const fs::path& path, mode_t mode) {
  make_folder_in(open_parent(base, path, true, mode), path, mode);
}

void write_file(const fs::path& base, const fs::path& path, std::string_view contents, mode_t mode, ModeUse use) {
  Parent parent = open_parent(base, path);
  write_beside(parent.fd.get(), parent.name, contents, -1, mode, use, path);
}

void copy_file(const fs::path& source, const fs::path& base, const fs::path& path, std::optional<mode_t> mode,
               Overwrite overwrite) {
  struct stat st {};
  UniqueFd input = open_regular_file(AT_FDCWD, source.c_str(), std::nullopt, &st);
  if (!input.valid()) {
    if (errno == ELOOP) throw_link(source, source);
    if (errno == EISDIR || errno == EINVAL) {
      throw IoError(fmt::format("{} is not a regular file", shown(source)),
                    std::make_error_code(std::errc::invalid_argument));
    }
    throw IoError::from_errno(shown(source));
  }
  Parent parent = open_parent(base, path);
  write_beside(parent.fd.get(), parent.name, {}, input.get(), mode ? *mode : (st.st_mode & 07777), ModeUse::exact, path,
               overwrite);
}

void make_link(const fs::path& base, const fs::path& path, const fs::path& target) {
  Parent parent = open_parent(base, path);
  const int folder = parent.fd.get();
  if (kind_at(folder, parent.name) == Kind::folder) {
    throw IoError(fmt::format("{} is in the way", shown(path)), std::make_error_code(std::errc::is_a_directory));
  }
  remove_stale_temporaries(folder, parent.name);
  std::random_device random;
  std::mt19937_64 generator(random());
  std::string temporary;
  bool made = false;
  for (int attempt = 0; attempt < 100 && !made; ++attempt) {
    temporary = temporary_names::next(parent.name, generator);
    if (::symlinkat(target.c_str(), folder, temporary.c_str()) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      throw IoError::from_errno(shown(path));
    }
  }
  if (!made) throw IoError::from_code(std::make_error_code(std::errc::file_exists));
  if (::renameat(folder, temporary.c_str(), folder, parent.name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(folder, temporary.c_str(), 0);
    throw_errno(error, shown(path));
  }
  ::fsync(folder);
}

void set_mode(const fs::path& base, const fs::path& path, mode_t mode) {
  Parent parent = open_parent(base, path);
  int fd = ::openat(parent.fd.get(), parent.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) throw_link(path, path);
    throw IoError::from_errno(shown(path));
  }
  UniqueFd file(fd);
  if (::fchmod(file.get(), mode & 07777) != 0) throw IoError::from_errno(shown(path));
}

namespace {

/// remove_directory_all, with the entry at the relative path `last` of the folder removed
/// after all others (so an interrupted removal of a marked folder leaves it
/// marked).
bool remove_keeping_last(const fs::path& base, const fs::path& path, const std::vector<std::string>& last) {
  std::optional<Parent> found = open_parent_if_there(base, path);
  if (!found) return false;
  Parent& parent = *found;
  const int folder = parent.fd.get();
  switch (kind_at(folder, parent.name)) {
    case Kind::missing: return false;
    case Kind::folder: {
      int child = open_child_folder(folder, parent.name);
      if (child < 0) throw IoError::from_errno(shown(path));
      UniqueFd held(child);
      remove_entries_last(held.get(), path, 0, last, 0);
      held.reset();
      if (::unlinkat(folder, parent.name.c_str(), AT_REMOVEDIR) != 0) throw IoError::from_errno(shown(path));
      return true;
    }
    default:
      if (::unlinkat(folder, parent.name.c_str(), 0) != 0) {
        if (errno == ENOENT) return false;
        throw IoError::from_errno(shown(path));
      }
      return true;
  }
}

/// remove_contents, the entry at the relative path `last` after all others.
void remove_contents_keeping_last(const fs::path& base, const fs::path& path, const std::vector<std::string>& last) {
  UniqueFd folder;
  try {
    folder = open_folder(base, path);
  } catch (const LinkError&) {
    throw;
  } catch (const IoError& e) {
    if (e.code() == std::error_code(ENOENT, std::system_category())) return;
    throw;
  }
  remove_entries_last(folder.get(), path, 0, last, 0);
}

}  // namespace

bool remove_directory_all(const fs::path& base, const fs::path& path) { return remove_keeping_last(base, path, {}); }

void remove_contents(const fs::path& base, const fs::path& path, const std::string& last) {
  remove_contents_keeping_last(base, path, last.empty() ? std::vector<std::string>{} : std::vector<std::string>{last});
}

namespace {

/// Whether the entry `name` of the opened folder `parent` is a folder that
/// something is mounted on (a bind mount of the same file system included).
bool is_mount_point(int parent, const std::string& name) {
  struct statx entry {};
  if (::statx(parent, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS, &entry) != 0) {
    return false;
  }
#ifdef STATX_ATTR_MOUNT_ROOT
  if ((entry.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0) {
    return (entry.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
  }
#endif
  // A kernel that does not tell: another file system than its parent's.
  struct stat above {};
  return ::fstat(parent, &above) == 0 && above.st_dev != makedev(entry.stx_dev_major, entry.stx_dev_minor);
}

/// Whether the entry `name` of the opened folder `parent` is the home folder
/// (links to it followed) or one of the folders that hold it.
bool is_home_or_above(int parent, const std::string& name) {
  struct stat entry {};
  if (::fstatat(parent, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const std::optional<fs::path> home = user_dirs::home();
  if (!home || !home->is_absolute()) return false;
  for (fs::path folder = home->lexically_normal();; folder = folder.parent_path()) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) == 0 && info.st_dev == entry.st_dev && info.st_ino == entry.st_ino) return true;
    if (folder == folder.parent_path()) return false;
  }
}

}  // namespace

EmptyFolder try_remove_empty_folder(const fs::path& base, const fs::path& path) {
  std::optional<Parent> found = open_parent_if_there(base, path);
  if (!found) return EmptyFolder::missing;
  Parent& parent = *found;
  switch (kind_at(parent.fd.get(), parent.name)) {
    case Kind::missing: return EmptyFolder::missing;
    case Kind::link: return EmptyFolder::link;
    case Kind::folder: break;
    default: return EmptyFolder::not_empty;
  }
  if (is_home_or_above(parent.fd.get(), parent.name)) return EmptyFolder::home;
  if (is_mount_point(parent.fd.get(), parent.name)) return EmptyFolder::mount_point;
  // rmdir takes a folder only while it is empty, and never a link.
  if (::unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR) == 0) return EmptyFolder::removed;
  switch (errno) {
    case ENOTEMPTY:
    case EEXIST:
    case ENOTDIR: return EmptyFolder::not_empty;
    case ENOENT: return EmptyFolder::missing;
    case EBUSY: return EmptyFolder::mount_point;
    default: throw IoError::from_errno(shown(path));
  }
}

bool remove_empty_folder(const fs::path& base, const fs::path& path) {
  return try_remove_empty_folder(base, path) == EmptyFolder::removed;
}

fs::path mark_name(Made kind) { return kind == Made::checkout ? fs::path(".git") / "rux-made" : fs::path(".rux-made"); }

namespace {

constexpr std::string_view kind_name(Made kind) {
  switch (kind) {
    case Made::checkout: return "checkout";
    case Made::environment: return "environment";
    case Made::tool: return "tool";
    case Made::folder: return "folder";
  }
  return "folder";
}

/// What a checkout's mark seals of its filling, beside its kind: the mark
/// of Filling::unknown is the plain checkout mark of the releases before.
constexpr std::string_view checkout_kind_name(Filling filling) {
  switch (filling) {
    case Filling::whole: return "checkout made whole";
    case Filling::in_place: return "checkout filled in place";
    case Filling::unknown: break;
  }
  return kind_name(Made::checkout);
}

constexpr Filling kFillings[] = {Filling::whole, Filling::in_place, Filling::unknown};

/// The opened folder that holds the mark of `folder` (the folder itself, or
/// its `.git` for a checkout); -1 with errno set when it cannot be opened.
UniqueFd open_mark_holder(int folder, Made kind) {
  if (kind != Made::checkout) {
    int fd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    return UniqueFd(fd);
  }
  return UniqueFd(open_child_folder(folder, mark_name(kind).begin()->native()));
}

/// What the mark of the opened folder is; none when there is no mark file
/// that can be read.
/// A checkout's mark is sealed with its filling (checkout_kind_name), which
/// `filling` gets when it is.
std::optional<seal::Seal> seal_of_mark(int folder, Made kind, Filling* filling = nullptr) noexcept {
  UniqueFd holder = open_mark_holder(folder, kind);
  if (!holder.valid()) return std::nullopt;
  const std::optional<std::string> text = seal::read_mark(holder.get(), mark_name(kind).filename().c_str());
  if (!text) return std::nullopt;
  if (kind != Made::checkout) return seal::check(folder, kind_name(kind), *text);
  static constexpr std::string_view kinds[] = {checkout_kind_name(kFillings[0]), checkout_kind_name(kFillings[1]),
                                               checkout_kind_name(kFillings[2])};
  std::size_t which = 0;
  const seal::Seal found = seal::check(folder, kinds, *text, &which);
  if (found == seal::Seal::sealed && filling != nullptr) *filling = kFillings[which];
  return found;
}

/// Whether the opened folder carries the mark rux wrote for it.
bool carries_mark(int folder, Made kind) noexcept { return seal_of_mark(folder, kind) == seal::Seal::sealed; }

/// Writes the mark of the opened folder (a checkout's with its filling).
void write_mark(int folder, Made kind, const fs::path& shown_folder, Filling filling = Filling::unknown) {
  const std::string text =
      seal::mark_text(folder, kind == Made::checkout ? checkout_kind_name(filling) : kind_name(kind));
  UniqueFd holder = open_mark_holder(folder, kind);
  if (!holder.valid()) throw IoError::from_errno(shown(shown_folder / mark_name(kind).parent_path()));
  write_beside(holder.get(), mark_name(kind).filename().native(), text, -1, 0644, ModeUse::exact,
               shown_folder / mark_name(kind));
}

}  // namespace

void mark_made(const fs::path& base, const fs::path& path, Made kind) {
  const fs::path folder = path.is_absolute() ? path : base / path;
  UniqueFd opened = open_folder(base, folder);
  write_mark(opened.get(), kind, folder);
}

void mark_checkout(const fs::path& base, const fs::path& path, Filling filling) {
  const fs::path folder = path.is_absolute() ? path : base / path;
  UniqueFd opened = open_folder(base, folder);
  write_mark(opened.get(), Made::checkout, folder, filling);
}

std::optional<Filling> checkout_filling(const fs::path& base, const fs::path& path) noexcept {
  try {
    const fs::path folder = path.is_absolute() ? path : base / path;
    (void)relative_below(base, folder);
    UniqueFd opened = open_folder(base, folder);
    Filling filling = Filling::unknown;
    if (seal_of_mark(opened.get(), Made::checkout, &filling) != seal::Seal::sealed) return std::nullopt;
    return filling;
  } catch (...) {
    return std::nullopt;
  }
}

void rename_made(const fs::path& base, const fs::path& from, const fs::path& to, Made kind, Overwrite overwrite) {
  const std::optional<Filling> checkout = kind == Made::checkout ? checkout_filling(base, from) : std::nullopt;
  const bool marked = checkout || is_made(base, from, kind);
  rename(base, from, to, overwrite);
  if (checkout) {
    mark_checkout(base, to, *checkout);
  } else if (marked) {
    mark_made(base, to, kind);
  }
}

bool is_made(const fs::path& base, const fs::path& path, Made kind) noexcept {
  try {
    const fs::path folder = path.is_absolute() ? path : base / path;
    // Below the base (the base itself is no folder rux made); the walk to the
    // folder takes no link.
    (void)relative_below(base, folder);
    UniqueFd opened = open_folder(base, folder);
    return carries_mark(opened.get(), kind);
  } catch (...) {
    return false;
  }
}

MarkState mark_state(const fs::path& base, const fs::path& path, Made kind) noexcept {
  try {
    const fs::path folder = path.is_absolute() ? path : base / path;
    (void)relative_below(base, folder);
    UniqueFd opened = open_folder(base, folder);
    switch (seal_of_mark(opened.get(), kind).value_or(seal::Seal::not_sealed)) {
      case seal::Seal::sealed: return MarkState::made;
      case seal::Seal::key_unusable: return MarkState::key_unusable;
      case seal::Seal::earlier_form: return MarkState::earlier_form;
      case seal::Seal::unsealed: return MarkState::unsealed;
      case seal::Seal::not_sealed: break;
    }
    UniqueFd holder = open_mark_holder(opened.get(), kind);
    if (!holder.valid()) return MarkState::none;
    struct stat info {};
    if (::fstatat(holder.get(), mark_name(kind).filename().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      return MarkState::foreign;
    }
    return MarkState::none;
  } catch (...) {
    return MarkState::none;
  }
}

std::string not_made_reason(MarkState state, Made kind) {
  const std::string mark = mark_name(kind).string();
  switch (state) {
    case MarkState::foreign: return messages::lookup_message("files.mark_foreign", {{"mark", mark}});
    case MarkState::earlier_form: return messages::lookup_message("files.mark_earlier_form", {{"mark", mark}});
    case MarkState::unsealed: return messages::lookup_message("files.mark_unsealed", {{"mark", mark}});
    case MarkState::key_unusable: {
      const std::optional<seal::KeyTrouble> trouble = seal::key_trouble();
      // Mended meanwhile: what rux can still tell is that it could not check the mark.
      const std::optional<std::filesystem::path> folder = seal::key_folder();
      const std::string key = trouble ? trouble->path : folder ? shown(*folder / seal::key_name) : std::string();
      return messages::lookup_message("files.mark_key_unusable",
                                      {{"mark", mark}, {"key", key}, {"why", trouble ? trouble->why : std::string()}});
    }
    case MarkState::none:
    case MarkState::made: break;
  }
  return messages::lookup_message("files.mark_none", {{"mark", mark}});
}

void check_key_usable() { seal::refuse_unusable_key(); }

std::string not_made_reason(const fs::path& base, const fs::path& path, Made kind) {
  return not_made_reason(mark_state(base, path, kind), kind);
}

namespace {

/// A file rux records is a small text; one larger is no file of its own.
constexpr std::uint64_t kMaxRecordedFileBytes = 16 * 1024 * 1024;

/// The regular file `name` of the opened folder, and what its record seals:
/// `kind` and the SHA-256 of its bytes. An invalid descriptor (errno set)
/// when it is no regular file or cannot be opened.
struct RecordedFile {
  UniqueFd fd;
  std::string sha256;
  std::string subject;
};

/// The field of a file's record that names the SHA-256 of the bytes rux
/// recorded, after the seal.
constexpr std::string_view kRecordedSha = "sha256: ";

/// What a file's record seals: its kind and the SHA-256 of its bytes.
std::string recorded_subject(std::string_view kind, std::string_view sha256) {
  return fmt::format("file {}\nsha256 {}", kind, sha256);
}

/// The SHA-256 a file's record names (kRecordedSha), when it names one.
std::optional<std::string> recorded_sha(std::string_view record) {
  const std::string field = "\n" + std::string(kRecordedSha);
  const std::size_t at = record.find(field);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view value = record.substr(at + field.size());
  value = value.substr(0, value.find('\n'));
  if (value.size() != 64 || value.find_first_not_of("0123456789abcdef") != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

RecordedFile open_recorded_file(int folder, const std::string& name, std::string_view kind) {
  RecordedFile file;
  file.fd = open_regular_file(folder, name.c_str(), kMaxRecordedFileBytes);
  if (!file.fd.valid()) return file;
  const std::optional<std::string> bytes = read_to_end(file.fd.get(), kMaxRecordedFileBytes);
  if (!bytes) {
    file.fd.reset();
    errno = EFBIG;
    return file;
  }
  file.sha256 = seal::sha256_hex(*bytes);
  file.subject = recorded_subject(kind, file.sha256);
  return file;
}

}  // namespace

std::string made_file_record_name(const std::string& name) { return "." + name + ".rux-made"; }

void record_made_file(const fs::path& base, const fs::path& path, std::string_view kind) {
  Parent parent = open_parent(base, path);
  RecordedFile file = open_recorded_file(parent.fd.get(), parent.name, kind);
  if (!file.fd.valid()) throw IoError::from_errno(shown(path));
  const std::string text =
      seal::mark_text(file.fd.get(), file.subject) + std::string(kRecordedSha) + file.sha256 + "\n";
  const std::string record = made_file_record_name(parent.name);
  write_beside(parent.fd.get(), record, text, -1, 0644, ModeUse::exact,
               (path.is_absolute() ? path : base / path).parent_path() / record);
}

bool is_made_file(const fs::path& base, const fs::path& path, std::string_view kind) noexcept {
  return made_file_state(base, path, kind) == MadeFile::made;
}

MadeFile made_file_state(const fs::path& base, const fs::path& path, std::string_view kind) noexcept {
  try {
    std::optional<Parent> parent = open_parent_if_there(base, path, true);
    if (!parent) return MadeFile::none;
    RecordedFile file = open_recorded_file(parent->fd.get(), parent->name, kind);
    if (!file.fd.valid()) return MadeFile::none;
    const std::optional<std::string> record =
        seal::read_mark(parent->fd.get(), made_file_record_name(parent->name).c_str());
    if (!record) return MadeFile::none;
    if (seal::seals(file.fd.get(), file.subject, *record)) return MadeFile::made;
    // The seal holds for this very file with the bytes the record names:
    // rux placed it, and its bytes changed since.
    const std::optional<std::string> sha = recorded_sha(*record);
    if (sha && *sha != file.sha256 && seal::seals(file.fd.get(), recorded_subject(kind, *sha), *record)) {
      return MadeFile::changed;
    }
    return MadeFile::none;
  } catch (...) {
    return MadeFile::none;
  }
}

bool is_empty_but_mark(const fs::path& base, const fs::path& path, Made kind) noexcept {
  try {
    UniqueFd folder = open_folder(base, path);
    std::vector<std::string> names = entry_names(folder.get());
    if (names.empty()) return true;
    return kind != Made::checkout && names.size() == 1 && names.front() == mark_name(kind).native() &&
           carries_mark(folder.get(), kind);
  } catch (...) {
    return false;
  }
}

bool is_made_or_empty(const fs::path& base, const fs::path& path, Made kind) noexcept {
  return is_made(base, path, kind) || is_empty_but_mark(base, path, kind);
}

bool remove_empty_made_folder(const fs::path& base, const fs::path& path, Made kind) {
  if (kind == Made::checkout) return false;
  std::optional<Parent> found = open_parent_if_there(base, path);
  if (!found) return false;
  Parent& parent = *found;
  if (kind_at(parent.fd.get(), parent.name) != Kind::folder) return false;
  // The empty folder's rule: its mark stays where the folder would.
  if (is_home_or_above(parent.fd.get(), parent.name) || is_mount_point(parent.fd.get(), parent.name)) return false;
  int child = open_child_folder(parent.fd.get(), parent.name);
  if (child < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return false;
    throw IoError::from_errno(shown(path));
  }
  UniqueFd folder(child);
  const std::string mark = mark_name(kind).native();
  const std::vector<std::string> names = entry_names(folder.get());
  if (names.size() != 1 || names.front() != mark || !carries_mark(folder.get(), kind)) return false;
  if (::unlinkat(folder.get(), mark.c_str(), 0) != 0 && errno != ENOENT) {
    throw IoError::from_errno(shown(path / mark));
  }
  if (::unlinkat(parent.fd.get(), parent.name.c_str(), AT_REMOVEDIR) == 0) return true;
  const int error = errno;
  if (error != ENOTEMPTY && error != EEXIST) throw_errno(error, shown(path));
  // Something arrived meanwhile: the folder stays rux's.
  write_mark(folder.get(), kind, path);
  return false;
}

Removal remove_made_folder(const fs::path& base, const fs::path& path, Made kind, std::string_view what) {
  switch (kind_of(base, path)) {
    case Kind::missing: return Removal::missing;
    case Kind::folder: break;
    case Kind::link: return remove_directory_all(base, path) ? Removal::removed : Removal::missing;
    default:
      log::warn(kFilesLog, "{}", messages::lookup_message("files.not_removing_not_folder", {{"path", shown(path)}}));
      return Removal::kept;
  }
  if (!is_made(base, path, kind) && is_empty_but_mark(base, path, kind)) {
    switch (try_remove_empty_folder(base, path)) {
      case EmptyFolder::removed: return Removal::removed;
      case EmptyFolder::missing: return Removal::missing;
      case EmptyFolder::mount_point:
        log::warn(kFilesLog, "{}", messages::lookup_message("files.not_removing_mount_point", {{"path", shown(path)}}));
        break;
      case EmptyFolder::home:
        log::warn(kFilesLog, "{}", messages::lookup_message("files.not_removing_home", {{"path", shown(path)}}));
        break;
      case EmptyFolder::link:
      case EmptyFolder::not_empty: break;  // what arrived meanwhile stays
    }
    return Removal::kept;
  }
  if (!is_made_or_empty(base, path, kind)) {
    const std::string reason = not_made_reason(base, path, kind);
    if (what.empty()) {
      log::warn(kFilesLog, "{}",
                messages::lookup_message("files.not_removing_unmade", {{"path", shown(path)}, {"reason", reason}}));
    } else {
      log::warn(kFilesLog, "{}",
                messages::lookup_message("files.not_removing_unmade_named",
                                         {{"what", what}, {"path", shown(path)}, {"reason", reason}}));
    }
    return Removal::kept;
  }
  return remove_mark_last(base, path, kind) ? Removal::removed : Removal::missing;
}

bool make_folder(const fs::path& base, const fs::path& path, mode_t mode) {
  return make_folder_in(open_parent(base, path), path, mode);
}

void rename(const fs::path& base, const fs::path& from, const fs::path& to, Overwrite overwrite) {
  Parent source = open_parent(base, from);
  Parent target = open_parent(base, to);
  if (overwrite == Overwrite::as_rename) {
    if (::renameat(source.fd.get(), source.name.c_str(), target.fd.get(), target.name.c_str()) != 0) {
      throw IoError::from_errno(shown(from));
    }
    return;
  }
  auto in_the_way = [&] {
    throw IoError(fmt::format("{} is in the way", shown(to)), std::make_error_code(std::errc::file_exists));
  };
  if (::renameat2(source.fd.get(), source.name.c_str(), target.fd.get(), target.name.c_str(), RENAME_NOREPLACE) == 0) {
    return;
  }
  if (errno == EEXIST) in_the_way();
  if (errno != EINVAL && errno != ENOSYS) throw IoError::from_errno(shown(from));
  // A file system without the no-replace rename.
  if (kind_at(target.fd.get(), target.name) != Kind::missing) in_the_way();
  if (::renameat(source.fd.get(), source.name.c_str(), target.fd.get(), target.name.c_str()) != 0) {
    throw IoError::from_errno(shown(from));
  }
}

bool remove_mark_last(const fs::path& base, const fs::path& path, Made kind) {
  return remove_keeping_last(base, path, parts_of(mark_name(kind)));
}

void remove_contents_mark_last(const fs::path& base, const fs::path& path, Made kind) {
  remove_contents_keeping_last(base, path, parts_of(mark_name(kind)));
}

bool is_mark_leftover(const fs::path& base, const fs::path& path, Made kind) noexcept {
  try {
    UniqueFd folder = open_folder(base, path);
    const std::vector<std::string> way = parts_of(mark_name(kind).parent_path());
    for (const auto& step : way) {
      const std::vector<std::string> names = entry_names(folder.get());
      if (names.empty()) return true;
      if (names.size() != 1 || names.front() != step || kind_at(folder.get(), step) != Kind::folder) return false;
      const int child = open_child_folder(folder.get(), step);
      if (child < 0) return false;
      folder = UniqueFd(child);
    }
    return entry_names(folder.get()).empty();
  } catch (...) {
    return false;
  }
}

EmptyFolder remove_mark_leftover(const fs::path& base, const fs::path& path, Made kind) {
  const std::vector<std::string> way = parts_of(mark_name(kind).parent_path());
  for (std::size_t count = way.size(); count > 0; --count) {
    fs::path folder = path;
    for (std::size_t i = 0; i < count; ++i) folder /= way[i];
    if (kind_of(base, folder) != Kind::folder) continue;
    const EmptyFolder inner = try_remove_empty_folder(base, folder);
    if (inner != EmptyFolder::removed && inner != EmptyFolder::missing) return inner;
  }
  return try_remove_empty_folder(base, path);
}

fs::path move_aside(const fs::path& base, const fs::path& path) {
  // What rux made cannot be told from what it did not while the key is not used.
  check_key_usable();
  const Split parts = split(path);
  const fs::path place = parts.base / parts.name;
  const std::string& name = parts.name.native();
  for (int n = 1; n <= 10000; ++n) {
    const fs::path aside = parts.base / fmt::format("{}.rux-kept-{}", name, n);
    try {
      rename(base, place, aside, Overwrite::never);
      return aside;
    } catch (const LinkError&) {
      throw;
    } catch (const IoError& e) {
      if (e.code() != std::make_error_code(std::errc::file_exists)) throw;
    }
  }
  throw IoError(fmt::format("{}: no free name beside it to move it to", shown(place)),
                std::make_error_code(std::errc::file_exists));
}

void write_new_file(const fs::path& base, const fs::path& path, std::string_view contents, mode_t mode) {
  Parent parent = open_parent(base, path);
  write_beside(parent.fd.get(), parent.name, contents, -1, mode, ModeUse::exact, path, Overwrite::never);
}

namespace {

/// Lists what the opened folder holds into `out`, each folder before what it
/// holds, `relative` the folder's own path below the listed one.
void list_written(int folder, const fs::path& relative, const fs::path& shown_path, int depth,
                  std::vector<Written>& out) {
  if (depth > kMaxRemovalDepth) {
    throw IoError(fmt::format("{} is nested too deep", shown(shown_path)), std::make_error_code(std::errc::too_many_links));
  }
  std::vector<std::string> names = entry_names(folder);
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      throw IoError::from_errno(shown(shown_path / name));
    }
    out.push_back({relative / name, st.st_dev, st.st_ino});
    if (!S_ISDIR(st.st_mode)) continue;
    const int child = open_child_folder(folder, name);
    if (child < 0) throw IoError::from_errno(shown(shown_path / name));
    UniqueFd held(child);
    list_written(held.get(), relative / name, shown_path / name, depth + 1, out);
  }
}

/// The entries of the opened folder at `relative` that are not in `written`
/// (what came there since), and those below the written folders in it.
void list_not_written(int folder, const fs::path& relative, bool these_too,
                      const std::map<fs::path, std::pair<dev_t, ino_t>>& written, int depth,
                      std::vector<fs::path>& out) {
  if (depth > kMaxRemovalDepth) return;
  std::vector<std::string> names;
  try {
    names = entry_names(folder);
  } catch (const IoError&) {
    return;
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const fs::path path = relative / name;
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const auto it = written.find(path);
    const bool was_written = it != written.end() && it->second == std::make_pair(st.st_dev, st.st_ino);
    if (!was_written) {
      if (these_too) out.push_back(path);
      continue;
    }
    if (!S_ISDIR(st.st_mode)) continue;
    const int child = open_child_folder(folder, name);
    if (child < 0) continue;
    UniqueFd held(child);
    list_not_written(held.get(), path, true, written, depth + 1, out);
  }
}

}  // namespace

std::vector<Written> written_below(const fs::path& base, const fs::path& path) {
  UniqueFd folder = open_folder(base, path);
  std::vector<Written> out;
  list_written(folder.get(), fs::path(), path, 0, out);
  return out;
}

std::vector<fs::path> remove_written(const fs::path& base, const fs::path& path, const std::vector<Written>& written,
                                     bool its_own_entries_too) {
  const bool at_base = path.empty() || path.lexically_normal() == base.lexically_normal();
  if (!at_base && kind_of(base, path) != Kind::folder) return {};
  if (at_base && !fs::is_directory(base)) return {};
  std::map<fs::path, std::pair<dev_t, ino_t>> identities;
  for (const auto& entry : written) identities[entry.relative.lexically_normal()] = {entry.device, entry.inode};
  // The deepest first: what a folder holds goes before the folder.
  std::vector<const Written*> order;
  for (const auto& entry : written) order.push_back(&entry);
  std::stable_sort(order.begin(), order.end(), [](const Written* a, const Written* b) {
    return std::distance(a->relative.begin(), a->relative.end()) > std::distance(b->relative.begin(), b->relative.end());
  });
  const fs::path folder = at_base ? base : path;
  for (const Written* entry : order) {
    const fs::path relative = entry->relative.lexically_normal();
    if (relative.empty() || has_dot_dot_component(relative)) continue;
    std::optional<Parent> found;
    try {
      found = open_parent_if_there(folder, folder / relative);
    } catch (const LinkError&) {
      continue;  // a link took the place of a folder on the way: nothing below it is the run's
    }
    if (!found) continue;
    struct stat st {};
    if (::fstatat(found->fd.get(), found->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Only the very entry the run wrote: one that took its place since stays.
    if (st.st_dev != entry->device || st.st_ino != entry->inode) continue;
    if (S_ISDIR(st.st_mode)) {
      // The empty folder's rule: only while it holds nothing, never a mount point.
      if (is_home_or_above(found->fd.get(), found->name) || is_mount_point(found->fd.get(), found->name)) continue;
      if (::unlinkat(found->fd.get(), found->name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOTEMPTY &&
          errno != EEXIST && errno != ENOENT) {
        throw IoError::from_errno(shown(folder / relative));
      }
    } else if (::unlinkat(found->fd.get(), found->name.c_str(), 0) != 0 && errno != ENOENT) {
      throw IoError::from_errno(shown(folder / relative));
    }
  }
  std::vector<fs::path> left;
  try {
    UniqueFd opened = open_folder(base, path);
    list_not_written(opened.get(), fs::path(), its_own_entries_too, identities, 0, left);
  } catch (const IoError&) {
  }
  return left;
}

}  // namespace rux::files
