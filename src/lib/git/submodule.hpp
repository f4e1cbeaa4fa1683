#pragma once
// Shallow submodules: every submodule brought to the one commit its parent's
// HEAD records for it, fetched by id with depth 1, then the same inside each
// submodule, depth first. The layout is the one git itself uses and accepts:
// the submodule's git folder is "<parent git folder>/modules/<path>" (a
// bare repository made non-bare, with core.worktree naming the work tree
// back), the work tree's ".git" file points to it, and the parent's config
// gets a [submodule "<name>"] section. Log target "rux::git_tools".
//
// Safety: ".gitmodules" comes from the server. A name, path or URL holding
// a line feed, CR or NUL is refused; so are a path that is absolute, leaves
// the work tree, holds a ".git" component or runs through a symbolic link,
// a URL starting with "-", and a ".gitmodules" that is a symbolic link; a
// name is refused as git refuses it (is_suspicious_submodule_name).
// Values written into config files are quoted and escaped.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/git/clone.hpp"
#include "lib/git/oid.hpp"

namespace rux::git {

class Repository;

/// Whether git ignores a submodule of this name as suspicious: an empty name,
/// or one with a ".." component ("/" and "\\" both separate components).
bool is_suspicious_submodule_name(std::string_view name);

/// Brings every submodule of ".gitmodules" in the work tree to its recorded
/// commit, then runs on each submodule's own submodules (a failure there is
/// that submodule's failure, with the nested error's own text). Progress per submodule, under its name:
/// SubmoduleUpdate 0, 20, [30, 40,] 70, then SubmoduleFinish (0 and
/// SubmoduleFinish alone when HEAD records no commit for it). Up to eight
/// submodules are fetched at once, yet what the caller sees is what working
/// through them one at a time in file order, depth first, gives: the items
/// arrive in that order (a submodule's, then its nested ones', then its next
/// sibling's), and so do the log records written while working on each
/// (log::KeepRecords), the config sections are appended in that order, and
/// after a failure its later siblings are left as they were (nothing
/// written, no item sent, none of their records written); the earlier ones
/// stay done. An entry that fails its checks
/// ends the list the same way. The first failure in file order, depth
/// first, is thrown (GitError or rux::IoError).
/// Once `stop` is requested, the update ends with StoppedError (a
/// submodule's transfer that it stops does not wrap it in a failure of its
/// own), or a failure the stop caused, within a second of a transfer or at
/// the next step.
void update_submodules_shallow(Repository& repo, ProgressSender tx, std::stop_token stop = {});

/// Adds "path → gitlink commit" for every gitlink in the tree (paths of raw
/// name bytes joined with "/", under `prefix` when not empty).
void collect_submodule_commits(Repository& repo, const ObjectId& tree, const std::string& prefix,
                               std::unordered_map<std::string, ObjectId>& commits);

/// The address of a submodule: a URL starting with "./" or "../" resolved as
/// git resolves it against the parent's URL ("./x" below the parent, each
/// "../" one component up, never above the host; user name, password and
/// query of the parent dropped), any other URL unchanged. Throws GitError
/// "Failed to parse base URL: {}", "Base URL has no host", "Invalid SSH URL
/// format".
std::string resolve_submodule_url(const std::string& url, const std::string& parent);

/// The fetch URL of remote "origin", else of the first remote (by name) that
/// has one. Throws GitError "Origin remote has no fetch URL", "No remotes
/// with fetch URLs found".
std::string get_remote_url(const Repository& repo);

/// Appends [submodule "<name>"] with active, url and path to the config file
/// unless that section header is already there.
void add_submodule_to_config(const std::filesystem::path& config_file, const std::string& name,
                             const std::string& path, const std::string& url);

/// Creates the submodule's git folder `modules` (a bare repository, then
/// bare = false, core.worktree = the relative path to `work_tree` and remote
/// "origin" with `url`); an existing one (holding "config") is left as it is.
void initialize_modules_repo(const std::filesystem::path& modules, const std::filesystem::path& work_tree,
                             const std::string& url);

/// The three edits of a new modules repository's config text: every "bare =
/// true" made "bare = false"; "\tworktree = <worktree>" made the first entry
/// of [core] unless the text holds "worktree" anywhere (nothing without a
/// [core] line); [remote "origin"] with the url and the standard fetch
/// refspec appended unless the text has that section. Values are escaped.
std::string edit_modules_config(std::string text, const std::string& worktree, const std::string& url);

/// Writes "<work_tree>/.git" ("gitdir: <relative path to the git folder>")
/// and "<git folder>/gitdir" (the relative path back), the git folder being
/// "<parent_git_dir>/modules/<path>".
void create_gitlink(const std::filesystem::path& work_tree, const std::filesystem::path& parent_git_dir,
                    const std::string& path);

/// Fetches the commit (depth 1, by id) into the git folder unless it is
/// already there, and points its HEAD at it. Sends SubmoduleUpdate 20, then
/// 70 at once for a present commit, else 30, 40 (connected) and 70.
void fetch_single_commit_to_modules(const std::filesystem::path& modules, const std::string& url,
                                    const std::string& commit, ProgressSender tx, const std::string& name);

/// Writes the commit's files into the work tree and the git folder's index;
/// once `stop` is requested, ends with StoppedError before its next file.
void checkout_submodule_worktree(const std::filesystem::path& modules, const std::filesystem::path& work_tree,
                                 const std::string& commit, const std::stop_token& stop = {});

/// The relative path from folder `from` to `to` (both made canonical where
/// they exist), with "/" separators; nullopt when there is none.
std::optional<std::string> relative_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace rux::git
