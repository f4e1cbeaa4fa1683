#pragma once
// Path helpers for paths given by users and for the per-user log folder.
// All are stateless and safe to call from several threads; expand_tilde and
// to_absolute_path read HOME and the working folder at each call.

#include <filesystem>
#include <optional>
#include <string>

namespace rux {

/// When anything exists at the path (symbolic links followed), does nothing.
/// Otherwise creates the folder with its missing parents (mode 0o777 less the
/// umask), each folder it made told to the run's notes of what it made
/// (made_by_run::make_folders). Throws rux::IoError with the system's text
/// when that fails.
void ensure_path(const std::string& path);

/// A path whose first component is exactly "~" with the home folder in its
/// place: "~" alone becomes the home folder, "~/rest" the home folder joined
/// with rest (separators and "." components at rest's two ends dropped;
/// "~/" gives the home folder with a trailing "/"). Every other path, and
/// every path when no home folder is known, comes back unchanged.
std::filesystem::path expand_tilde(const std::filesystem::path& path);

/// The path made absolute and lexically normalised: "~" expanded, a relative
/// path joined to the working folder, "." dropped, ".." removing the
/// component before it (never the root), no repeated or trailing "/".
/// Invalid UTF-8 becomes U+FFFD. Throws rux::IoError when the working folder
/// cannot be read.
std::string to_absolute_path(const std::string& path);

/// Whether a component of the path is "..": the kernel takes "link/.." to the
/// folder above the link's target, where a lexical reading drops both.
bool has_dot_dot_component(const std::filesystem::path& path);

/// The path absolute and lexically normal, without a trailing "/", links not
/// resolved. Never fails: a path the working folder cannot make absolute is
/// only normalised.
std::filesystem::path lexical_absolute_path(const std::filesystem::path& path);

/// The path as folder comparisons see it: absolute, links resolved as far as
/// it exists, lexically normal, without a trailing "/". Never fails: a part
/// that cannot be resolved is kept as written.
std::filesystem::path comparable_path(const std::filesystem::path& path);

/// Whether `folder` is `other` or one of its parents, component by component
/// (pass both through comparable_path first).
bool is_same_or_parent_folder(const std::filesystem::path& folder, const std::filesystem::path& other);

/// Whether an entry is at the path, a link counting as itself (lstat);
/// true too when the look fails otherwise than "not there".
bool entry_is_there(const std::filesystem::path& path) noexcept;

/// Whether the path is a folder itself, never a link to one (lstat).
bool is_real_folder(const std::filesystem::path& path) noexcept;

/// Whether two paths name one place: the same text once "~" is expanded and
/// they are lexically normalised (a trailing "/" dropped), or the same file
/// or folder on disk. Never fails.
bool same_place(const std::filesystem::path& a, const std::filesystem::path& b);

/// The local data folder joined with "rux/logs", created when missing.
/// Absent when no local data folder is known; throws rux::IoError when the
/// folder cannot be created, naming it and the entry in its way (not a
/// folder) or the folder that could not be made and the system's text.
std::optional<std::filesystem::path> log_directory();
/// The same, absent also when the folder cannot be created.
std::optional<std::filesystem::path> get_log_directory();

}  // namespace rux
