#pragma once
// A git repository on disk: its git folder, optional work tree, object
// store, references, configuration and shallow list.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/git/config.hpp"
#include "lib/git/odb.hpp"
#include "lib/git/refs.hpp"

namespace rux::git {

/// The user's and the system's git configuration files in lookup order:
/// $GIT_CONFIG_GLOBAL (else ~/.gitconfig), the configuration folder's
/// git/config (user_dirs::config()), and /etc/gitconfig unless
/// GIT_CONFIG_NOSYSTEM is set. Read afresh at each call; the files need not
/// exist.
std::vector<std::filesystem::path> user_config_files();

/// The refusal of Repository::init for a folder that already holds
/// something: "destination path '{path}' already exists and is not empty"
/// (the catalogue's "git.destination_not_empty", in the language chosen).
std::string destination_not_empty_message(const std::filesystem::path& path);

/// The refusal of Repository::init for a path that is no folder:
/// "destination path '{path}' already exists and is not a directory" (the
/// catalogue's "git.destination_not_a_folder", in the language chosen).
std::string destination_not_a_folder_message(const std::filesystem::path& path);

class Repository {
 public:
  /// Creates a repository. Non-bare: `path`/.git with HEAD
  /// "ref: refs/heads/master", config ([core] repositoryformatversion = 0,
  /// filemode = true, bare = false, logallrefupdates = true), objects/pack,
  /// objects/info, refs/heads, refs/tags. Bare: the same directly in `path`
  /// with "bare = true". With `require_empty`, an existing folder that holds
  /// anything (a lone ".git" too) is refused: "destination path '{}' already
  /// exists and is not empty"; without it, a ".git" folder already there
  /// is prepared as it is. Missing folders are created.
  static Repository init(const std::filesystem::path& path, bool bare, bool require_empty = true);
  /// Opens exactly `path`: a folder holding a ".git" folder, a folder whose
  /// ".git" file says "gitdir: <path>" (relative to the folder), or a git
  /// folder itself (HEAD, objects, refs). A "commondir" file is followed.
  /// Throws NotFoundError "could not find repository at '{}'".
  static Repository open(const std::filesystem::path& path);

  Repository(Repository&&) noexcept;
  Repository& operator=(Repository&&) noexcept;
  ~Repository();

  const std::filesystem::path& git_dir() const { return git_dir_; }
  const std::filesystem::path& common_dir() const { return common_dir_; }
  /// The work tree: the folder holding ".git", else core.worktree (relative
  /// to the git folder), else none (a bare repository).
  const std::optional<std::filesystem::path>& work_tree() const { return work_tree_; }
  /// As work_tree(); throws GitError "Repository has no working directory".
  const std::filesystem::path& require_work_tree() const;
  bool is_bare() const { return !work_tree_; }

  ObjectStore& objects() { return *objects_; }
  RefStore& refs() { return *refs_; }
  const RefStore& refs() const { return *refs_; }

  std::filesystem::path config_path() const { return common_dir_ / "config"; }
  Config config() const { return Config::load(config_path()); }
  void save_config(const Config& config) const { config.save(config_path()); }
  /// The repository configuration followed by the user's and the system's
  /// (user_config_files), in lookup order: for a single value the first file
  /// that holds the key wins. A user or system file that cannot be read or
  /// parsed is left out; the repository's own throws.
  std::vector<Config> config_layers() const;
  /// The first value of the key along config_layers(), for lookups such as
  /// user.name.
  std::optional<std::string> config_value(const std::string& key) const;
  /// user.name / user.email from the configuration, else "unknown".
  Identity identity() const;

  /// The ids in "shallow" (empty when the file does not exist).
  std::vector<ObjectId> shallow() const;
  /// Writes "shallow" (one id per line, each once), or removes it for none.
  void write_shallow(const std::vector<ObjectId>& ids) const;

 private:
  Repository(std::filesystem::path git_dir, std::filesystem::path common_dir,
             std::optional<std::filesystem::path> work_tree);
  std::filesystem::path git_dir_, common_dir_;
  std::optional<std::filesystem::path> work_tree_;
  std::unique_ptr<ObjectStore> objects_;
  std::unique_ptr<RefStore> refs_;
};

}  // namespace rux::git
