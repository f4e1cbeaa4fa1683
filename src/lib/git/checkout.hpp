#pragma once
// Writing a commit's content to disk: the files of a tree into a folder and
// the index that describes them, with no content filters (blobs are written
// byte for byte). Log target "rux::git_tools".
//
// Safety: tree entry names are checked by the tree parser (no "", ".",
// "..", ".git", "/" or NUL, no duplicates); below the target folder every
// file and folder is opened relative to its parent without following
// symbolic links, so nothing is ever written through a link, whether it was
// there before or an earlier entry made it.

#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/git/index.hpp"
#include "lib/git/oid.hpp"

namespace rux::git {

class Repository;

/// Writes the tree's entries under `folder` (created with its parents when
/// missing), depth first in stored order: folders (0777 before the umask),
/// files (0666; an entry with the owner execute bit gets exactly 0755),
/// symbolic links (the blob's text without its trailing line feeds; it must
/// be UTF-8: GitError "Invalid UTF-8 in symlink target for {}: {}"; whatever
/// is at the path is removed first) and an empty folder for each gitlink.
/// Other modes are skipped. Existing files at the written paths are
/// overwritten. Throws rux::IoError, or GitError for objects that cannot be
/// read. Once `stop` is requested it ends with StoppedError before its next
/// entry.
void checkout_tree_recursive(Repository& repo, const ObjectId& tree, const std::filesystem::path& folder,
                             const std::stop_token& stop = {});

/// Appends every entry of the tree that is not a tree, with its full path
/// (raw name bytes joined with "/", under `prefix` when not empty), its id,
/// its mode and zero status data.
void collect_tree_entries(Repository& repo, const ObjectId& tree, const std::string& prefix,
                          std::vector<IndexEntryData>& entries);

/// Replaces the repository's index with the entries of the tree, taking the
/// status data of each from the work tree (zero when it cannot be read).
/// The files must already be written. Throws GitError "Repository has no
/// working directory" for a bare repository.
void populate_index_from_tree(Repository& repo, const ObjectId& tree);

/// Points HEAD itself (not the branch it names) at the commit, with a reflog
/// entry carrying `message`.
void set_head_detached(Repository& repo, const ObjectId& commit, std::string_view message);

/// Replaces the work tree and the index with the commit's content: removes
/// every top-level entry of the work tree but ".git" (folders with all their
/// content, links as links), writes the tree and then the index. Once
/// `stop` is requested it ends with StoppedError before its next entry.
void checkout_commit(Repository& repo, const ObjectId& commit, const std::stop_token& stop = {});

#ifdef RUX_TESTING
namespace testing {
/// Called on the checking-out thread after each file, link or folder of a
/// work tree is written, with its path; an empty function removes it. Test
/// builds only.
void set_checkout_entry_hook(std::function<void(const std::filesystem::path& written)> hook);
}  // namespace testing
#endif

}  // namespace rux::git
