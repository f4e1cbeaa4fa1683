#include "lib/git/clone.hpp"

#include <exception>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/git/checkout.hpp"
#include "lib/git/config.hpp"
#include "lib/git/error.hpp"
#include "lib/git/refs.hpp"
#include "lib/git/remote.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/submodule.hpp"
#include "lib/git/url.hpp"
#include "lib/base/logging.hpp"

namespace rux::git {

namespace {

constexpr const char* kCloneLog = "rux::git_tools";

std::string_view kind_name(GitReference::Kind kind) {
  switch (kind) {
    case GitReference::Kind::Branch: return "Branch";
    case GitReference::Kind::Tag: return "Tag";
    case GitReference::Kind::Commit: return "Commit";
    case GitReference::Kind::None: break;
  }
  return "None";
}

}  // namespace

std::string GitReference::debug_form() const {
  if (kind == Kind::None) return "None";
  return fmt::format("{}({})", kind_name(kind), debug_quote(name));
}

std::string CloneOptions::debug_form() const {
  return fmt::format("CloneOptions {{ url: {}, path: {}, reference: {}, recurse_submodules: {}, shallow: {} }}",
                     debug_quote(url), debug_quote(path), reference.debug_form(), recurse_submodules, shallow);
}

std::string ProgressMessage::debug_form() const {
  switch (kind) {
    case Kind::Update: return fmt::format("Update({})", percent);
    case Kind::Finish: return "Finish";
    case Kind::SubmoduleUpdate: return fmt::format("SubmoduleUpdate({}, {})", debug_quote(name), percent);
    case Kind::SubmoduleFinish: return fmt::format("SubmoduleFinish({})", debug_quote(name));
  }
  return "Finish";
}

void send_progress(const ProgressSender* tx, const std::optional<std::string>& name, std::uint64_t percent) {
  if (!tx) return;
  if (name) tx->send(ProgressMessage::submodule_update(*name, percent));
  else tx->send(ProgressMessage::update(percent));
}

namespace {

/// Whether a failure that ends a step is the clone's stop: a failure once
/// the clone was asked to stop is (what the stop cut short fails in its own
/// words, "Failed to receive: The clone was stopped"). The step then ends
/// with StoppedError, and no failure of it is logged or reported.
bool stopped(const std::stop_token& stop, const std::exception& e) {
  return stop.stop_requested() || dynamic_cast<const StoppedError*>(&e) != nullptr;
}

/// checkout_commit, with the error line naming what was being checked out.
void checkout_files(Repository& repo, const ObjectId& commit, std::string_view kind, const std::string& name,
                    const std::stop_token& stop) {
  try {
    checkout_commit(repo, commit, stop);
  } catch (const std::exception& e) {
    if (stopped(stop, e)) throw StoppedError();
    log::error(kCloneLog, "Error checking out files for {} {}: {}", kind, name, e.what());
    throw;
  }
}

}  // namespace

void checkout_reference(Repository& repo, const GitReference& reference, const std::stop_token& stop) {
  Identity who = repo.identity();
  switch (reference.kind) {
    case GitReference::Kind::Branch: {
      const std::string& b = reference.name;
      log::info(kCloneLog, "Checking out branch: {}", b);
      std::string remote_ref = "refs/remotes/origin/" + b;
      std::string local_ref = "refs/heads/" + b;
      std::optional<ObjectId> found = repo.refs().try_resolve(remote_ref);
      if (!found) {
        log::debug(kCloneLog, "Could not find remote ref {}, trying local branch", remote_ref);
        found = repo.refs().try_resolve(local_ref);
      }
      // A branch that exists nowhere is an error: checking out the default
      // branch under the requested name would hand the user the wrong code.
      if (!found) throw NotFoundError(fmt::format("Could not find branch '{}': reference '{}' not found", b, local_ref));
      ObjectId commit = repo.objects().peel_to_commit(*found);
      repo.refs().update(local_ref, commit, "branch: Created from origin/" + b, who);
      repo.refs().set_symbolic("HEAD", local_ref, "checkout: moving to " + b, who);
      checkout_files(repo, commit, "branch", b, stop);
      return;
    }
    case GitReference::Kind::Tag: {
      const std::string& t = reference.name;
      log::info(kCloneLog, "Checking out tag: {}", t);
      ObjectId commit = repo.objects().peel_to_commit(repo.refs().resolve("refs/tags/" + t));
      set_head_detached(repo, commit, "checkout: moving to " + commit.hex());
      checkout_files(repo, commit, "tag", t, stop);
      return;
    }
    case GitReference::Kind::Commit: {
      const std::string& c = reference.name;
      log::info(kCloneLog, "Checking out commit: {}", c);
      ObjectId commit = ObjectId::from_hex(c);
      repo.objects().read_commit(commit);
      set_head_detached(repo, commit, "checkout: moving to " + commit.hex());
      checkout_files(repo, commit, "commit", c, stop);
      return;
    }
    case GitReference::Kind::None: log::debug(kCloneLog, "Using default reference from clone"); return;
  }
}

namespace {

/// The reference step failed: Finish, the error line, and the wrapped error.
[[noreturn]] void reference_failed(const ProgressSender& tx, const std::exception& e) {
  tx.send(ProgressMessage::finish());
  log::error(kCloneLog, "Failed to checkout reference: {}", e.what());
  throw GitError(fmt::format("Failed to checkout reference: {}", e.what()));
}

}  // namespace

std::string clone_repository(const CloneOptions& options, ProgressSender tx) {
  const GitReference& reference = options.reference;
  std::optional<int> depth;
  if (options.shallow && reference.kind != GitReference::Kind::Commit) depth = 1;
  parse_url(options.url);
  // The caller makes its git folder, and refuses a folder that is not empty itself.
  if (options.make_git_folder) options.make_git_folder(std::filesystem::path(options.path) / ".git");
  Repository repo = Repository::init(options.path, false, !options.make_git_folder);
  add_remote(repo, "origin", options.url);

  FetchOptions fetch;
  fetch.depth = depth;
  fetch.require_requested = true;
  fetch.stop = options.stop;
  if (reference.kind == GitReference::Kind::Branch)
    fetch.extra_refspecs = {fmt::format("+refs/heads/{}:refs/remotes/origin/{}", reference.name, reference.name)};
  else if (reference.kind == GitReference::Kind::Tag)
    fetch.extra_refspecs = {fmt::format("+refs/tags/{}:refs/tags/{}", reference.name, reference.name)};
  else if (reference.kind == GitReference::Kind::Commit) {
    if (auto id = ObjectId::parse_hex(reference.name)) fetch.extra_wants = {*id};
  }
  // The branch's or tag's refspec is stored beside the standard one, so
  // that `git fetch` in the checkout brings it up to date. One whose name is
  // not a valid reference name is not stored: the fetch refuses it.
  if (!fetch.extra_refspecs.empty() && is_valid_ref_name("refs/heads/" + reference.name)) {
    Config config = repo.config();
    for (const std::string& refspec : fetch.extra_refspecs) config.add("remote.origin.fetch", refspec);
    repo.save_config(config);
  }
  log::info(kCloneLog, "Cloning repository from {}", log::redact_url_passwords(options.debug_form()));

  // A commit id that does not parse fails the reference step before any
  // pack is fetched, as a requested branch or tag the remote lacks does.
  bool reference_missing = reference.kind == GitReference::Kind::Commit && fetch.extra_wants.empty();
  if (!reference_missing) {
    try {
      fetch_for_clone(repo, fetch);
    } catch (const MissingRemoteRef& e) {
      log::debug(kCloneLog, "{} is not on the remote", e.name());
      reference_missing = true;
    } catch (const std::exception& e) {
      tx.send(ProgressMessage::finish());
      if (stopped(options.stop, e)) throw StoppedError();
      log::error(kCloneLog, "Failed to fetch repository: {}", e.what());
      throw;
    }
  }
  if (reference_missing) {
    try {
      checkout_reference(repo, reference);
    } catch (const std::exception& e) {
      reference_failed(tx, e);
    }
    reference_failed(tx, NotFoundError(fmt::format("reference '{}' not found", reference.name)));
  }
  tx.send(ProgressMessage::update(50));
  stop_if_requested(options.stop);

  // The first checkout of the default branch only matters when no reference
  // step follows: that step empties the work tree and writes it again.
  if (reference.kind == GitReference::Kind::None) {
    try {
      if (auto head = repo.refs().try_resolve("HEAD"))
        checkout_commit(repo, repo.objects().peel_to_commit(*head), options.stop);
    } catch (const std::exception& e) {
      tx.send(ProgressMessage::finish());
      if (stopped(options.stop, e)) throw StoppedError();
      log::error(kCloneLog, "Failed to checkout repository: {}", e.what());
      throw;
    }
  }
  try {
    checkout_reference(repo, reference, options.stop);
  } catch (const std::exception& e) {
    if (stopped(options.stop, e)) {
      tx.send(ProgressMessage::finish());
      throw StoppedError();
    }
    reference_failed(tx, e);
  }
  tx.send(ProgressMessage::update(90));
  stop_if_requested(options.stop);

  log::info(kCloneLog, "Cloned repository to {} proceeding to submodules...", options.path);
  log::info(kCloneLog, "Starting submodule update...");
  if (options.recurse_submodules) {
    log::info(kCloneLog, "Recurse submodules is TRUE");
    try {
      update_submodules_shallow(repo, tx, options.stop);
    } catch (const std::exception& e) {
      tx.send(ProgressMessage::finish());
      if (stopped(options.stop, e)) throw StoppedError();
      log::error(kCloneLog, "Submodule update failed: {}", e.what());
      throw GitError(fmt::format("Submodule update failed: {}", e.what()));
    }
    log::info(kCloneLog, "Submodules updated successfully");
  }
  tx.send(ProgressMessage::finish());
  stop_if_requested(options.stop);  // a stop that a nested level's failure hid
  return options.path;
}

}  // namespace rux::git
