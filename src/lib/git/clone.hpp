#pragma once
// One clone: the request (CloneOptions), what to check out (GitReference),
// the progress items it reports (ProgressMessage) and the clone itself:
// prepare the repository, fetch from "origin" (depth 1 for a branch or a
// tag), put the requested branch, tag or commit into the work tree, the
// index and HEAD, then bring the submodules to their recorded commits.
// Log target "rux::git_tools". Blocking; runs on the caller's thread (the
// submodule fetches may run on threads of their own).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "lib/base/channel.hpp"
#include "lib/git/oid.hpp"

namespace rux::git {

class Repository;

/// What is checked out after the fetch.
struct GitReference {
  enum class Kind { Branch, Tag, Commit, None };
  Kind kind = Kind::None;
  std::string name;  ///< branch or tag name, or the 40-digit commit id

  static GitReference branch(std::string name) { return {Kind::Branch, std::move(name)}; }
  static GitReference tag(std::string name) { return {Kind::Tag, std::move(name)}; }
  static GitReference commit(std::string id) { return {Kind::Commit, std::move(id)}; }
  static GitReference none() { return {}; }
  bool operator==(const GitReference&) const = default;
  /// Branch("release/v5.4"), Tag("v5.4"), Commit("..."), None.
  std::string debug_form() const;
};

struct CloneOptions {
  std::string url;            ///< repository address
  std::string path;           ///< target folder; the git folder is its ".git"
  GitReference reference;
  bool recurse_submodules = false;
  bool shallow = true;        ///< depth 1 (no effect for a commit)
  /// Once requested, the clone ends with StoppedError: within a second while
  /// a transfer runs, else at its next step. A step that fails once the
  /// stop was requested ends with it too, and logs no failure.
  std::stop_token stop;
  /// Called with the git folder's path (`path`/.git) before anything is
  /// written there, instead of the refusal of a folder that is not empty: it
  /// refuses such a folder itself, and makes the git folder, already holding
  /// what marks the clone as the caller's; the repository is prepared in it.
  /// What it throws ends the clone there, before any progress item.
  std::function<void(const std::filesystem::path& git_dir)> make_git_folder;
  /// CloneOptions { url: "...", path: "...", reference: ..., recurse_submodules: ..., shallow: ... }
  std::string debug_form() const;
};

/// One progress item of a clone.
struct ProgressMessage {
  enum class Kind { Update, Finish, SubmoduleUpdate, SubmoduleFinish };
  Kind kind = Kind::Finish;
  std::string name;           ///< the submodule's name (SubmoduleUpdate, SubmoduleFinish)
  std::uint64_t percent = 0;  ///< Update, SubmoduleUpdate

  static ProgressMessage update(std::uint64_t percent) { return {Kind::Update, {}, percent}; }
  static ProgressMessage finish() { return {Kind::Finish, {}, 0}; }
  static ProgressMessage submodule_update(std::string name, std::uint64_t percent) {
    return {Kind::SubmoduleUpdate, std::move(name), percent};
  }
  static ProgressMessage submodule_finish(std::string name) { return {Kind::SubmoduleFinish, std::move(name), 0}; }
  bool operator==(const ProgressMessage&) const = default;
  /// Update(50), Finish, SubmoduleUpdate("name", 20), SubmoduleFinish("name").
  std::string debug_form() const;
};

using ProgressSender = Sender<ProgressMessage>;

/// Sends SubmoduleUpdate (name, percent) when a name is given, else Update
/// (percent); nothing without a sender. A receiver that is gone is ignored.
void send_progress(const ProgressSender* tx, const std::optional<std::string>& name, std::uint64_t percent);

/// Carries out the clone and returns `options.path`. Progress: Update 50
/// after the fetch, Update 90 after the reference step, the submodules'
/// items, then Finish, which is also sent right before an error of the
/// fetch, reference or submodule step is thrown (an address that does not
/// parse, a target folder that is not empty, or a repository that cannot be
/// prepared fail before any item and any request). A requested branch or
/// tag the remote does not list fails before any pack is fetched, with the
/// reference step's text. Errors: GitError (or rux::IoError) whose what() is
/// the git client's text, "Failed to checkout reference: {}" or "Submodule
/// update failed: {}".
std::string clone_repository(const CloneOptions& options, ProgressSender tx);

/// The reference step: for a branch, refs/heads/<b> created or moved to the
/// remote-tracking branch (else an existing local branch; else GitError
/// "Could not find branch '{}': {}") and HEAD attached to it; for a tag or a
/// commit, HEAD detached at its commit (an annotated tag peeled); then the
/// work tree and index replaced by the commit's content. None does nothing.
/// Once `stop` is requested it ends with StoppedError before its next file.
void checkout_reference(Repository& repo, const GitReference& reference, const std::stop_token& stop = {});

}  // namespace rux::git
