#pragma once
// The one file layer for what rux writes, copies, changes and removes in the
// folders it works in (the tools and download folders, framework folders,
// Python environments, activation scripts). Nothing else in the core calls
// std::filesystem's removal, copy or permission functions on such paths.
//
// The link rule. Every function takes a `base`: a folder the user configured
// (the tools folder, the download folder, the folder of a framework
// checkout or of a script) or one of rux's own. Links at or above the base are
// the user's layout and are followed when the base is opened (`~/.ombrix` a
// link to another disk, a linked HOME). Below it no link is ever followed:
// - every folder between the base and the path is opened with O_NOFOLLOW; a
//   link there fails the call with LinkError ("{path}: {folder} is a
//   symbolic link");
// - a file is written beside its place and renamed into it, so a link at the
//   path is replaced, never written through; modes are set on the opened
//   file, never through a path;
// - a removal takes a link away as a link and never empties its target;
// - a copy never reads through a link of its source.
//
// What rux makes it marks (mark_made): a framework checkout (inside its
// `.git`, so `git status` stays clean), a Python environment, a tool's
// version folder, a download folder; a file it wrote where the user's files
// may stand too (the constraints file) gets a sealed record beside it
// (record_made_file). A mark is sealed for the one folder it
// was written in (see made_seal.hpp): it is written once the folder is at its
// place, and one found anywhere else counts for nothing. Folders are removed
// or replaced as a whole only when they carry their mark or are empty
// (remove_made_folder, the mark last: remove_mark_last); one without its
// mark (mark_state: none, or a mark that is not this folder's) that stands
// where rux would make one is moved aside (move_aside), never emptied. The
// texts that tell such a folder say what rux found (not_made_reason: no
// mark, one that is not this folder's, one it cannot check while the key of
// the marks is not used, an earlier release's it cannot check on this file
// system, an unsealed one of the releases before the seal), never whose the
// folder is. While the key is not used nothing is
// removed, moved aside or rebuilt as rux's (check_key_usable). An empty folder holds
// nothing to lose, so one rule removes it whoever made it
// (try_remove_empty_folder): with rmdir, never through a link, never the
// home folder or a folder that holds it, never a mount point.
//
// `path` is relative to `base` or a path lexically inside it (absolute, or
// relative like a relative base and starting with it);
// ".." components are refused. Synchronous and stateless; safe to call from
// several threads. Failures are rux::IoError with the system's text unless
// a text is given below. Log target "rux::files".

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"

namespace rux::files {

/// A link found where the link rule forbids following it.
class LinkError : public IoError {
 public:
  using IoError::IoError;
};

/// A path as its folder (the base: links there and above followed) and its
/// last component (trailing separators dropped): for the calls below on a
/// path whose own folder is the base.
struct Split {
  std::filesystem::path base;
  std::filesystem::path name;
};
Split split(const std::filesystem::path& path);

/// What is at a path, the last component not followed.
enum class Kind { missing, file, folder, link, other };

/// The path relative to `base` (lexically); throws rux::IoError "{path} is
/// not inside {base}" when it is not strictly below it or holds "..".
std::filesystem::path relative_below(const std::filesystem::path& base, const std::filesystem::path& path);

/// The folder at `path` (or `base` itself when `path` is empty or names it),
/// opened without following a link below `base`. A link at the path itself
/// throws LinkError too.
UniqueFd open_folder(const std::filesystem::path& base, const std::filesystem::path& path);

/// What is at the path. A folder on the way that is a link throws LinkError;
/// one that is missing gives Kind::missing.
Kind kind_of(const std::filesystem::path& base, const std::filesystem::path& path);

/// Makes the folder and its missing parents below `base` (mode less the
/// umask). A link on the way or at the path throws LinkError, a file there
/// "{path} is in the way".
void make_folders(const std::filesystem::path& base, const std::filesystem::path& path, mode_t mode = 0777);

/// How write_file takes its mode: as given, set on the opened file, or less
/// the process's umask, as a newly created file gets it.
enum class ModeUse { exact, less_umask };

/// Writes the file whole: a synced temporary file ".{name}.tmp-{pid}-{random}"
/// beside it, given `mode` on the opened file (see ModeUse), renamed
/// over whatever is at the path (a link is replaced, never written through;
/// a folder there fails with "Is a directory"). Temporary files of the same
/// name whose writer is gone are removed first. A failure leaves the old
/// entry as it was and no temporary file.
void write_file(const std::filesystem::path& base, const std::filesystem::path& path, std::string_view contents,
                mode_t mode = 0644, ModeUse use = ModeUse::exact);

/// What rename may do to an entry at its destination.
enum class Overwrite {
  as_rename,  ///< rename(2)'s rule: a file or link is replaced by a file or link, an empty folder by a folder
  never,      ///< an entry at `to` throws "{to} is in the way"
};

/// Copies the regular file `source` (never read through a link: a link
/// throws LinkError "{source} is a symbolic link", another kind of file "{source}
/// is not a regular file") to the path as write_file writes, with the
/// source's permission bits unless `mode` is given. With Overwrite::never
/// the copy goes only where nothing is: an entry at the path stays and
/// "{path} is in the way" is thrown.
void copy_file(const std::filesystem::path& source, const std::filesystem::path& base,
               const std::filesystem::path& path, std::optional<mode_t> mode = std::nullopt,
               Overwrite overwrite = Overwrite::as_rename);

/// write_file with the mode as given, only where nothing is: an entry at
/// the path stays and "{path} is in the way" is thrown (as copy_file with
/// Overwrite::never), and no temporary file is left.
void write_new_file(const std::filesystem::path& base, const std::filesystem::path& path, std::string_view contents,
                    mode_t mode = 0644);

/// Makes the path a symbolic link holding `target` as it is given: made
/// beside it under a temporary name and renamed over a file or link there
/// (never written through); a folder there throws "{path} is in the way".
void make_link(const std::filesystem::path& base, const std::filesystem::path& path,
               const std::filesystem::path& target);

/// Renames the entry at `from` (a link is moved as a link) to `to`, both
/// below `base` and reached without following a link; what is at `to` goes
/// as `overwrite` says, anything else fails with the system's text.
void rename(const std::filesystem::path& base, const std::filesystem::path& from, const std::filesystem::path& to,
            Overwrite overwrite = Overwrite::as_rename);

/// Sets the permission bits of the file or folder at the path on the opened
/// file. A link at the path throws LinkError.
void set_mode(const std::filesystem::path& base, const std::filesystem::path& path, mode_t mode);

/// Removes what is at the path: a file or a link as itself, a folder with
/// its whole tree, walked by descriptor, never following a link. False when
/// nothing was there. The first failure ends it, leaving what was not yet
/// removed.
bool remove_directory_all(const std::filesystem::path& base, const std::filesystem::path& path);

/// Removes what the folder at the path holds, walked as remove_directory_all walks, and
/// keeps the folder; its entry named `last` (when given) goes after all
/// others. A link at the path throws LinkError; nothing there does nothing.
void remove_contents(const std::filesystem::path& base, const std::filesystem::path& path,
                     const std::string& last = {});

/// How try_remove_empty_folder ended.
enum class EmptyFolder {
  removed,      ///< it was empty and is gone
  missing,      ///< nothing was at the path
  not_empty,    ///< it holds entries (or is no folder)
  link,         ///< a link is at the path: it stays
  home,         ///< the home folder or a folder that holds it
  mount_point,  ///< something is mounted on it
};

/// The one rule for an empty folder, which holds nothing to lose: the folder
/// at the path is removed with rmdir when it holds nothing, whoever made it;
/// never through a link (a link at the path stays, one above it below the
/// base throws LinkError), never the home folder or a folder that holds it,
/// never a mount point. Other failures throw.
EmptyFolder try_remove_empty_folder(const std::filesystem::path& base, const std::filesystem::path& path);

/// try_remove_empty_folder, true when the folder went.
bool remove_empty_folder(const std::filesystem::path& base, const std::filesystem::path& path);

/// What rux makes and marks.
enum class Made {
  checkout,     ///< a framework checkout: the mark is `.git/rux-made`
  environment,  ///< a Python environment: `.rux-made` in it
  tool,         ///< a tool's version folder: `.rux-made` in it
  folder,       ///< another folder rux made (a download folder): `.rux-made` in it
};

/// The mark's path relative to the marked folder.
std::filesystem::path mark_name(Made kind);

/// Writes the mark into the folder at the path. A checkout's mark written
/// so says nothing of how its folder came to hold it (Filling::unknown):
/// mark_checkout says it.
void mark_made(const std::filesystem::path& base, const std::filesystem::path& path, Made kind);

/// How the folder of a checkout rux marked came to hold it, as its mark
/// says. A take-away of the checkout removes the folder only when it was
/// made for it (whole); otherwise it empties it and keeps it (its owner,
/// mode, extended attributes, a mount on it), since it may be the user's
/// own empty folder that was filled.
enum class Filling {
  unknown,   ///< the mark does not say (mark_made, and the releases before this was told)
  whole,     ///< the folder was made for the checkout, which was put into it whole
  in_place,  ///< the folder was there, empty, and the clone or copy filled it in place
};

/// Writes the checkout mark (Made::checkout, `.git/rux-made`) of the folder
/// at the path as mark_made does, with `filling` under its seal: a mark
/// copied, moved or written by hand tells nothing, and neither does it
/// tell another filling than the one rux sealed.
void mark_checkout(const std::filesystem::path& base, const std::filesystem::path& path, Filling filling);

/// How the checkout at the path came to its folder, as its mark tells it;
/// none when the folder does not carry its mark (is_made with
/// Made::checkout is false). Never throws.
std::optional<Filling> checkout_filling(const std::filesystem::path& base, const std::filesystem::path& path) noexcept;

/// Renames the folder at `from` as rename does, and when it carried its mark
/// there, marks it again at `to`, a checkout with the filling its mark told
/// (a mark names the folder at its place, so
/// rux's own move of a folder it made takes the mark along; anyone else's
/// move leaves it behind).
void rename_made(const std::filesystem::path& base, const std::filesystem::path& from, const std::filesystem::path& to,
                 Made kind, Overwrite overwrite = Overwrite::as_rename);

/// Whether the folder at the path is a real folder carrying the mark rux
/// wrote for it there: a regular file (no link) sealed for this folder's
/// path and file identity under the user's key, so that a mark a copy, a
/// move, a restore or outside content brought counts for nothing. Never
/// throws: anything unreadable is "no".
bool is_made(const std::filesystem::path& base, const std::filesystem::path& path, Made kind) noexcept;

/// What the folder at the path carries at its mark's place.
enum class MarkState {
  none,          ///< nothing there (or no folder at the path): no mark at all
  foreign,       ///< an entry that is not the mark rux wrote for this very folder
                 ///< (a mark moved, copied or restored there, sealed under another
                 ///< key or before the key was made again, a link, a hand-made
                 ///< file); told only while the key of the marks is usable
  key_unusable,  ///< a mark that cannot be checked: the key of the marks is
                 ///< there but not used (check_key_usable)
  earlier_form,  ///< a mark an earlier release wrote for this very folder in
                 ///< a form this file system does not let rux check (no
                 ///< generation in it, and no birth time kept): not counted
  unsealed,      ///< a mark of the plain form the releases before marks were
                 ///< sealed wrote (no seal in it): which folder it was written
                 ///< for cannot be told, so it is not counted; told apart from
                 ///< foreign, since nothing says it was moved or copied
  made,          ///< the mark rux wrote for it (is_made)
};

/// Which of MarkState the folder at the path carries, told as is_made tells
/// it. Never throws: a folder that cannot be opened is MarkState::none.
MarkState mark_state(const std::filesystem::path& base, const std::filesystem::path& path, Made kind) noexcept;

/// Why rux keeps a folder that is not made (mark_state is not made), in the
/// current locale: "it carries no mark of rux's (no {mark} in it)", "its
/// mark {mark} does not belong to this folder: ...", "its mark {mark}
/// cannot be checked while the key of rux's marks {key} is not used: {why}",
/// "its mark {mark} was written by an earlier release of rux ..." or "its
/// mark {mark} holds no seal: it is of the form the releases of rux before
/// marks were sealed wrote ...". The
/// texts say what rux can tell, never whose the folder is.
std::string not_made_reason(MarkState state, Made kind);

/// not_made_reason of the folder's own mark_state.
std::string not_made_reason(const std::filesystem::path& base, const std::filesystem::path& path, Made kind);

/// Refuses what would remove, move aside or rebuild a folder rux made
/// while the key of the marks is there but not used (a mode, owner or folder
/// that is not the user's alone, or another user's key): no mark could be
/// told from one that does not belong, so nothing may be done yet. Throws
/// rux::IoError with the key's text (the file, why, what to do), which then
/// is the only time the process says it. Call it before the first change.
void check_key_usable();

/// Whether the folder at the path holds nothing but its own mark (or
/// nothing at all). Never throws.
bool is_empty_but_mark(const std::filesystem::path& base, const std::filesystem::path& path, Made kind) noexcept;

/// Whether rux may replace the folder at the path: it carries its mark, or
/// holds nothing but that (is_made or is_empty_but_mark). Never throws.
bool is_made_or_empty(const std::filesystem::path& base, const std::filesystem::path& path, Made kind) noexcept;

/// Removes the folder at the path only when it carries its mark and holds
/// nothing else (a folder rux made for something that is gone): the mark
/// goes, then the folder; when something arrived meanwhile the folder stays
/// and gets its mark back. False when the folder is missing, a link,
/// unmarked, holds anything else, or is one the empty folder's rule keeps
/// (try_remove_empty_folder: the home folder or above it, a mount point),
/// and always for Made::checkout (a checkout is never empty but its mark).
/// Failures throw.
bool remove_empty_made_folder(const std::filesystem::path& base, const std::filesystem::path& path, Made kind);

/// How remove_made_folder ended.
enum class Removal { removed, missing, kept };

/// Removes the folder at the path when it carries its mark (remove_mark_last)
/// or is empty (by the empty folder's rule, try_remove_empty_folder: a mount
/// point or the home folder is kept, with a warning that says so); a
/// link at the path is removed as a link. Anything else is kept, with the
/// warning "Not removing {path}: {not_made_reason}; delete it yourself once
/// you no longer need it" (and kept is returned). `what` names the folder in the warning ("the Python
/// environment"); empty, the path alone. Failures of the removal throw.
Removal remove_made_folder(const std::filesystem::path& base, const std::filesystem::path& path, Made kind,
                           std::string_view what = {});

/// The name of the record of a file rux wrote, beside the file
/// (record_made_file): ".{name}.rux-made".
std::string made_file_record_name(const std::string& name);

/// Records that rux wrote the regular file at the path as it is now: the
/// record beside it (made_file_record_name) holds a seal, under the key of
/// the marks, of `kind`, the SHA-256 of the file's bytes and the file's
/// identity as a mark's (made_seal.hpp: real path, device, inode,
/// generation, birth time), and that SHA-256 in the clear after the seal
/// (made_file_state). Written as write_file writes (a link at the
/// record's place replaced), the file reached without following a link
/// below `base` and opened without following one at the path. Throws
/// rux::IoError (no regular file there, a file larger than 16 MiB, the key).
void record_made_file(const std::filesystem::path& base, const std::filesystem::path& path, std::string_view kind);

/// Whether the file at the path is a regular file (no link) that rux wrote
/// and recorded there as `kind` (record_made_file) and that still holds the
/// bytes it recorded: a copy or a restore (another inode), a move (another
/// path), an edit (other bytes) or a record rux did not write for this very
/// file counts for nothing. Never throws: anything unreadable is "no".
bool is_made_file(const std::filesystem::path& base, const std::filesystem::path& path, std::string_view kind) noexcept;

/// What the record beside the file at the path tells of it.
enum class MadeFile {
  none,     ///< no record of rux's seals this very file (a copy, a move, a hand-made or an unreadable record, none)
  made,     ///< is_made_file: the very file rux recorded, with the bytes it recorded
  changed,  ///< the very file rux recorded there (its path and identity), whose bytes are no longer those it recorded
};

/// What the record beside the file says (MadeFile). The record names the
/// SHA-256 of the bytes rux recorded beside its seal, so a file rux placed
/// and someone then changed in place is told apart from one rux did not
/// place; a record of the releases before that field is told only for
/// the bytes it sealed (changed bytes: none). Never throws.
MadeFile made_file_state(const std::filesystem::path& base, const std::filesystem::path& path,
                         std::string_view kind) noexcept;

/// Makes the one folder at the path, its parent being there already (mode
/// less the umask). True when this call made it, false when a folder was
/// there; a link at the path throws LinkError, anything else there "{path}
/// is in the way". Tells a folder rux makes from one it finds.
bool make_folder(const std::filesystem::path& base, const std::filesystem::path& path, mode_t mode = 0777);

/// Removes the folder at the path with its whole tree, as remove_directory_all walks it,
/// the mark of `kind` (mark_name: for a checkout `.git/rux-made`) after
/// every other entry: the folders that hold the mark are emptied of all
/// else first, then the mark goes, then those folders. A removal stopped at
/// any moment (kill -9) leaves the folder marked, or holding nothing but the
/// empty folders on the way to its mark (is_mark_leftover). False when
/// nothing was there; a link at the path is removed as a link.
bool remove_mark_last(const std::filesystem::path& base, const std::filesystem::path& path, Made kind);

/// remove_contents with the mark of `kind` removed after every other entry,
/// as remove_mark_last orders it; the folder itself stays. A link at the
/// path throws LinkError; nothing there does nothing.
void remove_contents_mark_last(const std::filesystem::path& base, const std::filesystem::path& path, Made kind);

/// Whether the folder at the path (a real folder) holds nothing, or nothing
/// but the empty folders on the way to the mark of `kind` (an empty `.git`
/// for a checkout): what a removal stopped after its mark went leaves. Never
/// throws.
bool is_mark_leftover(const std::filesystem::path& base, const std::filesystem::path& path, Made kind) noexcept;

/// Removes what is_mark_leftover finds, folder by folder, each by the empty
/// folder's rule (try_remove_empty_folder: only while it is empty, never
/// what arrived meanwhile). EmptyFolder::removed when the folder went, else
/// why it stays (not_empty when anything arrived in it).
EmptyFolder remove_mark_leftover(const std::filesystem::path& base, const std::filesystem::path& path, Made kind);

/// Renames the entry at the path (a folder rux did not make, found where it
/// would make one) beside itself to "{name}.rux-kept-{n}", with the least n
/// from 1 whose name is free, never replacing anything and never following
/// a link below `base`. The new path; throws what rename throws, and what
/// check_key_usable throws (nothing is moved while rux cannot tell a folder
/// it made).
std::filesystem::path move_aside(const std::filesystem::path& base, const std::filesystem::path& path);

/// An entry a run wrote below a folder, as it was then: its path relative
/// to that folder and its file identity (the last component not followed).
struct Written {
  std::filesystem::path relative;
  dev_t device = 0;
  ino_t inode = 0;
};

/// Every entry below the folder at the path as it is now, each folder before
/// what it holds, walked by descriptor without following a link (a link is
/// listed as itself): what a run wrote there, listed while nothing else can
/// be in it (a locked folder it unpacked into). Throws what the walk
/// throws (a link at the path: LinkError).
std::vector<Written> written_below(const std::filesystem::path& base, const std::filesystem::path& path);

/// Takes out of the folder at the path (or `base` itself when `path` is
/// empty or names it) what a run wrote there, `written` relative to it: the
/// deepest first, each only while it is the very entry written (its file
/// identity: one that took its place since stays), a file or link as itself,
/// a folder only while it is empty, by the empty folder's rule
/// (try_remove_empty_folder); nothing below a link that took a folder's
/// place. What else is there stays, and with it the folders on the way to
/// it. Returns what stays that the run did not write, relative to the
/// folder: the entries of the written folders that stay that are not in
/// `written` (and, when `its_own_entries_too`, those of the folder itself),
/// the topmost of each. Nothing at the path, or no folder: nothing to do.
/// Failures of a removal throw; what went before stays gone.
std::vector<std::filesystem::path> remove_written(const std::filesystem::path& base, const std::filesystem::path& path,
                                                  const std::vector<Written>& written, bool its_own_entries_too);

}  // namespace rux::files
