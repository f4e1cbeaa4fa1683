#pragma once
// Internal to the file layer (tree.cpp): the contents of the mark rux writes
// into a folder it made, and the test whether a mark found in a folder is the
// one rux wrote for that very folder.
//
// A mark holds a seal: an HMAC-SHA256, under a key of the user's that rux
// makes once (`{local data}/rux/mark-key`, mode 0600, 32 random bytes), of the
// mark's kind and the folder's identity: its real path (as the kernel names
// the opened folder), device, inode and, where the file system keeps it, its
// birth time. A copy or a restore makes a new inode and a move a new path, so
// a mark carried by either, or one written by anyone without the key (an
// archive, a hand-made file), seals another folder than the one it is found
// in and counts for nothing. Safe to call from several threads; nothing is
// cached (tests change HOME).

#include <optional>
#include <string>
#include <string_view>

namespace rux::files::seal {

/// The mark's text for the opened folder `folder` as a mark of `kind` (a
/// short name, "checkout", "environment", ...); makes the key when there is
/// none yet. Throws rux::IoError (no local data folder, an unreadable key).
std::string mark_text(int folder, std::string_view kind);

/// Whether `text` (the contents of a mark found in the opened folder) is the
/// mark rux wrote for that folder as a mark of `kind`. Never throws; without a
/// key nothing counts.
bool seals(int folder, std::string_view kind, std::string_view text) noexcept;

/// The contents of the mark file `name` of the opened folder: a regular file
/// (never read through a link) of a mark's size. Absent otherwise, or when
/// it cannot be read. Never throws.
std::optional<std::string> read_mark(int folder, const char* name) noexcept;

}  // namespace rux::files::seal
