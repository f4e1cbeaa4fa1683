#pragma once
// Internal to the file layer (tree.cpp, outside_content.cpp): the contents
// of the mark rux writes into a folder it made (and of the record of a file it
// wrote: any opened file is sealed as a folder is), the test whether a mark
// found in a folder is the one rux wrote for that very folder, and where the
// key of the marks lives.
//
// A mark holds a seal: an HMAC-SHA256, under a key of the user's that rux
// makes once (`{local data}/rux/mark-key`, mode 0600, 32 random bytes), of the
// mark's kind and the folder's identity: its real path (as the kernel names
// the opened folder), device, inode and, where the file system keeps them,
// the inode's generation (FS_IOC_GETVERSION: ext4, XFS, btrfs; a new one
// each time an inode number is given out again) and its birth time. A copy
// or a restore makes a new inode and a move a new path, so a mark carried by
// either, or one written by anyone without the key (an archive, a hand-made
// file), seals another folder than the one it is found in and counts for
// nothing. A folder made again over a reused inode number has another
// generation or birth time; where the file system keeps neither (some
// network file systems), the seal covers path, device and inode alone, and a
// folder made at the same path over the same inode number with the old mark
// restored into it would count. A mark of the first form ("rux mark 1": no
// generation) counts only where it tells as much: where the file system
// keeps the birth time, or no generation either.
//
// The key is used only when it is a regular file of the effective user's own
// with no group or other permission bits, in a real folder of theirs that
// no one else may write into; otherwise no mark counts (check tells such a
// mark apart: Seal::key_unusable, not Seal::not_sealed), making one fails
// (rux::IoError) and a warning naming the file and what to do is given once
// per process. rux neither moves such a key aside nor makes another: a mode
// changed by mistake and mended leaves every mark counting. A key or key
// folder of another user's (rux run under sudo with the caller's HOME) is
// told apart: the text says to run rux as that user. A key folder of
// the user's that others may write into, with no key in it yet, loses that
// permission when rux is about to make the key there.
//
// Safe to call from several threads and runs at once (the key's first making
// writes a temporary file of its own attempt and links it into place);
// nothing is cached (tests change HOME).

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace rux::files::seal {

/// The name of the key's file in its folder.
inline constexpr const char* key_name = "mark-key";

/// The folder that holds the key (`{local data}/rux`); absent when the local
/// data folder cannot be told. Never throws.
std::optional<std::filesystem::path> key_folder() noexcept;

/// The mark's text for the opened folder `folder` as a mark of `kind` (a
/// short name, "checkout", "environment", ...); makes the key when there is
/// none yet. Throws rux::IoError (no local data folder, an unreadable key, a
/// key or key folder that is not used).
std::string mark_text(int folder, std::string_view kind);

/// What a mark found in a folder is, told by check.
enum class Seal {
  sealed,        ///< the mark rux wrote for this very folder
  not_sealed,    ///< another folder's, another key's, or no mark of rux's at all
  earlier_form,  ///< sealed for this folder in the first form ("rux mark 1"),
                 ///< which this file system (a generation, no birth time) does not let count
  unsealed,      ///< the plain mark of the releases before marks were sealed (its first
                 ///< line alone, no seal): it cannot be told for which folder it was written
  key_unusable,  ///< there is a key, but it is not used (KeyTrouble): nothing can be told
};

/// What `text` (the contents of a mark found in the opened folder) is as a
/// mark of `kind` of that folder. Never throws; without a key nothing is
/// sealed, and a text that holds no seal is not_sealed whatever the key
/// (unsealed when it is the plain mark of the releases before the seal).
Seal check(int folder, std::string_view kind, std::string_view text) noexcept;

/// check of a mark that may have been written as any of `kinds` (one kind
/// with what its seal also covers, such as a checkout's filling): the first
/// kind it is sealed (or of an earlier form) for, its index in `which`
/// (when given); not_sealed when none. The key is read and the folder told
/// once.
Seal check(int folder, std::span<const std::string_view> kinds, std::string_view text, std::size_t* which) noexcept;

/// check(...) == Seal::sealed.
bool seals(int folder, std::string_view kind, std::string_view text) noexcept;

/// Why the key of the marks is not used.
struct KeyTrouble {
  std::string text;  ///< the whole text the warning and the refusal give (the file, why, what to do)
  std::string path;  ///< the key or its folder, as shown
  std::string why;   ///< why, in a few words ("others may read or change it (mode 0644; ...)")
};

/// Why the key (or its folder) is not used; none when it is used, or when
/// there is none yet and one would be made. Gives no warning. Never throws.
std::optional<KeyTrouble> key_trouble() noexcept;

/// key_trouble, and a refusal (rux::IoError with its text) when there is
/// one; the warning of the process then counts as given, so the text is
/// said once, by the refusal.
void refuse_unusable_key();

/// The SHA-256 of the bytes as 64 lower-case hexadecimal digits. Throws
/// rux::IoError when libcrypto fails.
std::string sha256_hex(std::string_view bytes);

/// The contents of the mark file `name` of the opened folder: a regular file
/// (never read through a link) of a mark's size. Absent otherwise, or when
/// it cannot be read. Never throws.
std::optional<std::string> read_mark(int folder, const char* name) noexcept;

#ifdef RUX_TESTING
namespace testing {
/// Has the next key or key folder that is not used warned of again (the
/// warning is given once per process).
void warn_again();
}  // namespace testing
#endif

}  // namespace rux::files::seal
