#pragma once
// Fetching from a remote over smart HTTP, git protocol version 2:
// capability discovery, ls-refs, and fetch (with "deepen" for shallow
// fetches and "want" of any commit id) whose side-band pack stream goes
// straight to disk through PackWriter. Everything the server sends is
// checked: pkt-line framing, "ERR" lines and band-3 messages become
// ProtocolError "remote error: ...", reference names must be valid before
// they become files, and only http and https addresses are followed.

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "lib/git/error.hpp"
#include "lib/git/oid.hpp"
#include "lib/git/pack.hpp"
#include "lib/git/url.hpp"

namespace rux::git {

class Repository;

struct RemoteRef {
  std::string name;                ///< "HEAD", "refs/heads/main", "refs/tags/v1"
  std::optional<ObjectId> id;      ///< absent for an unborn HEAD
  std::optional<ObjectId> peeled;  ///< the commit an annotated tag points to
  std::string symref_target;       ///< for HEAD: "refs/heads/main"
};

/// One protocol-v2 conversation with a server (one address). Not shared
/// between threads.
class Remote {
 public:
  /// Throws GitError for an address that is not http(s).
  explicit Remote(const std::string& url);

  /// Capability discovery: GET <url>/info/refs?service=git-upload-pack.
  /// Errors: "unexpected HTTP status {code} {reason} for {url}", "not a
  /// smart-HTTP git server: {url}", "server does not support git protocol
  /// v2", "unsupported object format '{}'", the HTTP layer's own text.
  void connect();
  bool connected() const { return connected_; }
  /// Every later request of this conversation ends with StoppedError once
  /// a stop is requested (checked while a transfer runs, at least each second).
  void stop_when(std::stop_token stop) { stop_ = std::move(stop); }
  /// The capability lines the server advertised ("fetch=shallow wait-for-done").
  const std::vector<std::string>& capabilities() const { return caps_; }

  /// "ls-refs" with symrefs and peel for the given name prefixes.
  std::vector<RemoteRef> ls_refs(const std::vector<std::string>& prefixes);

  struct FetchReply {
    std::vector<ObjectId> shallow;
    std::vector<ObjectId> unshallow;
    std::optional<PackIndexResult> pack;  ///< absent when the server sent an empty pack section
  };
  /// What the client already has: the tips it can offer as "have" and the
  /// boundary commits of its shallow history, sent as "shallow" lines so the
  /// server answers "unshallow" for those a deeper fetch completes.
  struct Negotiation {
    std::vector<ObjectId> haves;
    std::vector<ObjectId> shallow;
  };
  /// "fetch" of these wants, with "deepen {depth}" when given; the pack is
  /// indexed into `pack_dir`. A server without shallow support is refused
  /// when a depth is asked.
  FetchReply fetch(const std::vector<ObjectId>& wants, std::optional<int> depth, const std::filesystem::path& pack_dir,
                   const Negotiation& negotiation = {});

  const Url& url() const { return url_; }

 private:
  std::string post(const std::string& body);
  bool has_capability(const std::string& name, const std::string& feature = {}) const;
  void command_header(std::string& body, const char* command) const;
  Url url_;
  std::string base_;  ///< address for the POSTs (after redirects)
  std::vector<std::string> caps_;
  bool connected_ = false;
  std::stop_token stop_;
};

/// What the clone's fetch should bring: the remote "origin" (its url from
/// the configuration), a depth, and the refspecs the clone adds next to the
/// standard "+refs/heads/*:refs/remotes/<remote>/*" (for example
/// "+refs/heads/b:refs/remotes/origin/b" or "+refs/tags/t:refs/tags/t").
struct FetchOptions {
  std::string remote = "origin";
  std::optional<int> depth;
  std::vector<std::string> extra_refspecs;
  /// When set, extra refspecs none of which the remote lists fail with
  /// MissingRemoteRef before anything is fetched (instead of fetching the
  /// default branch).
  bool require_requested = false;
  /// Commits fetched after the references when they are still missing (the
  /// server must serve them by id); a failure there is only logged.
  std::vector<ObjectId> extra_wants;
  /// Once requested, the fetch ends with StoppedError.
  std::stop_token stop;
};

/// A requested reference the remote does not list; what() is "reference
/// '{}' not found".
class MissingRemoteRef : public NotFoundError {
 public:
  explicit MissingRemoteRef(std::string name);
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

struct FetchOutcome {
  std::vector<RemoteRef> advertised;
  std::string remote_head;  ///< the remote HEAD's branch ("refs/heads/main"), empty when detached or unknown
  std::vector<std::pair<std::string, ObjectId>> updated;  ///< local references written
  std::optional<PackIndexResult> pack;
};

/// Sets remote.<name>.url and the standard fetch refspec
/// "+refs/heads/*:refs/remotes/<name>/*" in the repository configuration
/// (values escaped). The clone stores its extra refspec beside it.
void add_remote(Repository& repo, const std::string& name, const std::string& url);

/// The clone's fetch. Fetches only what the request needs, like
/// `git clone --depth N --branch B --single-branch`: the objects of the
/// references named by the extra refspecs (when none of them exists on the
/// remote, or none is given, the remote's default branch), writes the
/// matching local references (refs/remotes/<remote>/<b>, refs/tags/<t>,
/// refs/remotes/<remote>/HEAD), merges the shallow list into "shallow", then
/// sets up HEAD: for a fetched branch (the requested one, else the default
/// branch) the local branch refs/heads/<b> with its branch.<b> config and HEAD
/// pointing to it; for a tag alone, HEAD detached at the tag's commit.
FetchOutcome fetch_for_clone(Repository& repo, const FetchOptions& options);

/// Fetches the objects of these commits (and what they need) from an open
/// conversation, with an optional depth, into the repository; merges the
/// shallow list. The repository's reference tips are offered as haves and
/// its shallow list is sent; a fetch without depth into a shallow repository
/// asks for the whole history (the server then answers "unshallow"). Returns
/// the pack written (if any).
std::optional<PackIndexResult> fetch_objects(Repository& repo, Remote& remote, const std::vector<ObjectId>& wants,
                                             std::optional<int> depth);

/// Applies the url.<base>.insteadOf rules of every configuration layer
/// (Repository::config_layers; the longest matching prefix wins, the first
/// layer's among equals).
std::string rewrite_url(const Repository& repo, const std::string& url);

}  // namespace rux::git
