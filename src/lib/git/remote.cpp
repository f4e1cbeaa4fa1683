/*
 * Talks to a git server over smart HTTP with protocol version 2 and turns its answers into
 * objects, references and configuration of a local repository. In Remote, connect() finds the base
 * address and the capabilities; ls_refs() and fetch() then post commands and parse the replies
 * with a PktReader. Above it, fetch_objects() offers the local tips, checks that the wanted
 * objects arrived and updates the shallow boundary. fetch_for_clone() joins the steps: it chooses
 * references, fetches their objects and only then writes references and HEAD.
 */
#include "lib/git/remote.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/git/config.hpp"
#include "lib/git/error.hpp"
#include "lib/git/pktline.hpp"
#include "lib/git/refs.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/util.hpp"
#include "lib/network/http.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/text_utils.hpp"
#include "rux/build_config.hpp"

namespace rux::git {

namespace {

constexpr const char* kRemoteLog = "rux::git";
// Sent as "deepen 2147483647", the largest 32-bit signed value, which git servers take as a
// request for the complete history.
constexpr int kInfiniteDepth = 0x7fffffff;

/// What we tell the server we are: the HTTP User-Agent header.
std::string user_agent() { return fmt::format("git/2.0 (rux {})", build_config::version); }

/// The user agent as the "agent" capability value, which may hold no space
/// or control character: those become ".".
std::string agent_capability() {
  std::string agent = user_agent();
  for (char& c : agent) {
    // Bytes from 127 up are replaced as well, which leaves printable ASCII only. The spaces in
    // "git/2.0 (rux X)" make it "git/2.0.(rux.X)".
    if (static_cast<unsigned char>(c) <= 32 || static_cast<unsigned char>(c) >= 127) c = '.';
  }
  return agent;
}

// Used for the discovery GET and for the command POSTs, so that both follow redirects and give up
// on a stalled connection under the same limits.
http::Options transfer_options() {
  http::Options o;
  o.user_agent = user_agent();
  o.connect_timeout = std::chrono::seconds(30);
  o.low_speed = http::LowSpeedLimit{1, std::chrono::seconds(120)};
  o.follow_redirects = true;
  o.max_redirects = 10;
  return o;
}

// Removes all trailing slashes, so that "repo//" joined with "/info/refs" gives "repo/info/refs".
std::string strip_slash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// The message of a transfer error can quote the URL, so passwords are masked before the text goes
// into the new exception.
[[noreturn]] void rethrow_transfer(const rux::HttpError& e) { throw ProtocolError(log::redact_url_passwords(e.what())); }

std::string content_type_base(const std::optional<std::string>& value) {
  // A missing header gives an empty string, which matches neither of the expected types and so
  // fails the callers' checks.
  if (!value) return {};
  std::string v = value->substr(0, value->find(';'));
  while (!v.empty() && v.back() == ' ') v.pop_back();
  return ascii_lower(v);
}

/// A transfer's check that ends it with StoppedError once a stop is
/// requested, asked while no byte arrives too.
std::function<bool()> stop_check(const std::stop_token& stop) {
  // A token that can never be stopped gets an empty function, so no check is installed for it. The
  // lambda holds its own copy of the token.
  if (!stop.stop_possible()) return {};
  return [stop]() -> bool {
    stop_if_requested(stop);
    return true;
  };
}

// An id that does not parse is reported as the server's protocol error, unlike a bad id in a local
// reference file, which counts as corruption.
ObjectId oid_from_server(std::string_view text) {
  auto id = ObjectId::parse_hex(text);
  if (!id) throw ProtocolError("protocol error: invalid object id " + quote_for_message(text) + " from the server");
  return *id;
}

}  // namespace

Remote::Remote(const std::string& url) : url_(parse_url(url)) {}

// Must succeed before any command is posted, as it fills base_ and caps_. ls_refs() and fetch()
// call it themselves when it has not been done.
void Remote::connect() {
  std::string redacted = url_.redacted();
  std::string discovery = strip_slash(url_.text) + "/info/refs?service=git-upload-pack";
  http::Request req;
  req.method = http::Method::Get;
  req.url = discovery;
  // The Git-Protocol header asks for version 2. A server that ignores it answers in an older
  // format, which the "version 2" check further down refuses.
  req.headers = {{"Git-Protocol", "version=2"}, {"Pragma", "no-cache"}};
  req.options = transfer_options();
  http::Response resp;
  stop_if_requested(stop_);
  try {
    http::Handlers handlers;
    handlers.keep_going = stop_check(stop_);
    resp = http::perform(req, handlers);
  } catch (const rux::HttpError& e) {
    rethrow_transfer(e);
  }
  if (resp.status < 200 || resp.status >= 300)
    throw ProtocolError(fmt::format("unexpected HTTP status {} for {}", http::status_text(resp.status), redacted));
  if (!is_http_url(resp.effective_url)) throw ProtocolError("redirected to an address that is not http or https");
  if (content_type_base(resp.header("Content-Type")) != "application/x-git-upload-pack-advertisement")
    throw ProtocolError("not a smart-HTTP git server: " + redacted);
  std::string effective = resp.effective_url.empty() ? discovery : resp.effective_url;
  // Commands go to the address that discovery ended at: after a redirect to
  // "/new/info/refs?service=...", the base ends in "/new". Cutting at the last "/info/refs" also
  // removes the query. Without that text in the address, the configured URL is used.
  auto q = effective.rfind("/info/refs");
  base_ = q == std::string::npos ? strip_slash(url_.text) : effective.substr(0, q);

  std::vector<std::string> lines;
  // Packet data is valid only during the callback, so each line is copied. Any packet that is not
  // data becomes an empty entry, and the parsing below relies on that to find the end of a group.
  PktReader reader([&](const Pkt& p) {
    if (p.kind == PktKind::Data) lines.emplace_back(pkt_text(p.data));
    else lines.emplace_back();  // a flush as an empty entry
  });
  reader.feed(resp.body);
  if (!reader.at_boundary()) throw ProtocolError("protocol error: truncated capability advertisement");
  std::size_t i = 0;
  // The announcement "# service=..." and the flush after it are optional; both are skipped so that
  // lines[i] is the version line in either case.
  if (!lines.empty() && lines[0].rfind("# service=", 0) == 0) {
    i = 1;
    if (i < lines.size() && lines[i].empty()) ++i;
  }
  if (i >= lines.size() || lines[i] != "version 2") throw ProtocolError("server does not support git protocol v2");
  caps_.clear();
  // The first ++i steps over the version line; the list of capabilities then runs up to the first
  // empty entry.
  for (++i; i < lines.size() && !lines[i].empty(); ++i) caps_.push_back(lines[i]);
  for (const auto& c : caps_) {
    // A server that does not state a format passes, since only an explicit format other than sha1
    // is refused.
    if (c.rfind("object-format=", 0) == 0 && c != "object-format=sha1")
      throw ProtocolError("unsupported object format " + quote_for_message(c.substr(14)));
  }
  // Set last, so that after a failed check the next command connects again instead of using
  // half-filled data.
  connected_ = true;
  log::debug(kRemoteLog, "Connected to {}", redacted);
}

// A capability is a bare name or "name=value value". With "fetch=shallow filter", asking for
// "fetch" or for "fetch" with "shallow" gives true. Values are compared as whole words, so "shal"
// does not match, and neither does a longer name such as "fetch-x".
bool Remote::has_capability(const std::string& name, const std::string& feature) const {
  for (const auto& c : caps_) {
    if (c == name && feature.empty()) return true;
    if (c.rfind(name + "=", 0) == 0) {
      if (feature.empty()) return true;
      std::string_view values = std::string_view(c).substr(name.size() + 1);
      std::size_t pos = 0;
      while (pos <= values.size()) {
        auto sp = values.find(' ', pos);
        if (values.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos) == feature) return true;
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
      }
    }
  }
  return false;
}

// Writes the first part of a request: the command, the capabilities and a delimiter. The caller
// appends the command's arguments after it and closes the request with a flush.
void Remote::command_header(std::string& body, const char* command) const {
  if (!has_capability(command))
    throw ProtocolError(fmt::format("server does not support the {} command", command));
  pkt_append_line(body, std::string("command=") + command);
  pkt_append_line(body, "agent=" + agent_capability());
  if (has_capability("object-format")) pkt_append_line(body, "object-format=sha1");
  pkt_delim(body);
}

namespace {
http::Request command_request(const std::string& base, const std::string& body) {
  http::Request req;
  req.method = http::Method::Post;
  req.url = base + "/git-upload-pack";
  req.headers = {{"Content-Type", "application/x-git-upload-pack-request"},
                 {"Accept", "application/x-git-upload-pack-result"},
                 {"Git-Protocol", "version=2"},
                 {"Expect", ""}};
  req.body = body;
  req.options = transfer_options();
  return req;
}

/// Runs a POST, handing the body to `feed`; errors thrown by `feed` end the
/// transfer and are rethrown as they were.
void stream_post(const std::string& base, const std::string& body, const std::string& redacted,
                 const std::stop_token& stop, const std::function<void(std::string_view)>& feed) {
  // Checked once before the connection is opened, so a stop that was already requested sends
  // nothing.
  stop_if_requested(stop);
  http::Handlers handlers;
  handlers.keep_going = stop_check(stop);
  // Status and content type are checked on the response head, so the HTML page of a proxy or an
  // error page ends the transfer before its bytes reach the packet parser.
  handlers.on_head = [&](const http::Response& head) {
    if (head.status < 200 || head.status >= 300) {
      throw ProtocolError(fmt::format("unexpected HTTP status {} for {}", http::status_text(head.status), redacted));
    }
    if (content_type_base(head.header("Content-Type")) != "application/x-git-upload-pack-result") {
      throw ProtocolError("not a smart-HTTP git server: " + redacted);
    }
    return true;
  };
  handlers.on_body = [&](std::string_view chunk) {
    feed(chunk);
    return true;
  };
  try {
    http::perform(command_request(base, body), handlers);
  } catch (const rux::HttpError& e) {
    rethrow_transfer(e);
  }
}
}  // namespace

// Sends one ls-refs command and parses the answer while it arrives. Prefixes only narrow what the
// server lists: "refs/tags/v1" may also bring "refs/tags/v1.1", so callers compare full names.
std::vector<RemoteRef> Remote::ls_refs(const std::vector<std::string>& prefixes) {
  if (!connected_) connect();
  std::string body;
  command_header(body, "ls-refs");
  // These two arguments make the server add the "symref-target:" and "peeled:" attributes that are
  // read below.
  pkt_append_line(body, "symrefs");
  pkt_append_line(body, "peel");
  for (const auto& p : prefixes) pkt_append_line(body, "ref-prefix " + p);
  pkt_flush(body);

  std::vector<RemoteRef> refs;
  // Set by the closing flush. It separates a complete list from one that was cut off between two
  // packets, where the reader alone would see nothing wrong.
  bool done = false;
  PktReader reader([&](const Pkt& p) {
    if (done) throw ProtocolError("protocol error: data after the end of the reference list");
    if (p.kind == PktKind::Flush) {
      done = true;
      return;
    }
    if (p.kind != PktKind::Data) throw ProtocolError("protocol error: unexpected packet in the reference list");
    std::string_view line = pkt_text(p.data);
    // Splits at single spaces: "<id> HEAD symref-target:refs/heads/main" gives three parts. They
    // are views into the packet, so what is kept is copied into strings.
    std::vector<std::string_view> parts;
    std::size_t pos = 0;
    while (pos <= line.size()) {
      auto sp = line.find(' ', pos);
      parts.push_back(line.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
      if (sp == std::string_view::npos) break;
      pos = sp + 1;
    }
    if (parts.size() < 2) throw ProtocolError("protocol error: malformed reference line " + quote_for_message(line));
    RemoteRef ref;
    // An "unborn" entry keeps an empty id. choose_refs() skips such entries, but the symref target
    // of an unborn HEAD is still used.
    if (parts[0] != "unborn") ref.id = oid_from_server(parts[0]);
    ref.name = std::string(parts[1]);
    // Names from the server later become file paths and configuration keys, so a malformed one
    // stops the listing here.
    if (!is_valid_ref_name(ref.name))
      throw ProtocolError("invalid reference name " + quote_for_message(ref.name) + " from the server");
    // Attributes may come in any order, and unknown ones are ignored.
    for (std::size_t k = 2; k < parts.size(); ++k) {
      if (parts[k].rfind("symref-target:", 0) == 0) {
        ref.symref_target = std::string(parts[k].substr(14));
        if (!is_valid_ref_name(ref.symref_target))
          throw ProtocolError("invalid reference name " + quote_for_message(ref.symref_target) + " from the server");
      } else if (parts[k].rfind("peeled:", 0) == 0) {
        ref.peeled = oid_from_server(parts[k].substr(7));
      }
    }
    refs.push_back(std::move(ref));
  });
  stream_post(base_, body, url_.redacted(), stop_, [&](std::string_view chunk) { reader.feed(chunk); });
  if (!done || !reader.at_boundary()) throw ProtocolError("protocol error: truncated reference list");
  return refs;
}

// Sends a single fetch request and reads the reply as a stream, with pack bytes going straight to
// disk. The reply has no pack when the server ends it after the shallow section.
Remote::FetchReply Remote::fetch(const std::vector<ObjectId>& wants, std::optional<int> depth,
                                 const std::filesystem::path& pack_dir, const Negotiation& negotiation) {
  if (!connected_) connect();
  if (depth && !has_capability("fetch", "shallow")) throw ProtocolError("server does not support shallow fetches");
  std::string body;
  command_header(body, "fetch");
  // Lets the server name a delta base by its offset in the pack. Thin packs are not asked for,
  // because the pack indexer needs every base inside the same pack.
  pkt_append_line(body, "ofs-delta");
  pkt_append_line(body, "no-progress");
  if (depth) pkt_append_line(body, fmt::format("deepen {}", *depth));
  // Several references can point to one commit; sorting a copy and removing equal neighbours asks
  // for each id once.
  std::vector<ObjectId> unique = wants;
  std::sort(unique.begin(), unique.end());
  unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
  for (const auto& w : unique) pkt_append_line(body, "want " + w.hex());
  for (const auto& s : negotiation.shallow) pkt_append_line(body, "shallow " + s.hex());
  for (const auto& h : negotiation.haves) pkt_append_line(body, "have " + h.hex());
  // With "done" in the first request there are no negotiation rounds: the server decides from the
  // haves given here. It then sends no acknowledgments section, so one is treated as an error
  // below.
  pkt_append_line(body, "done");
  pkt_flush(body);

  FetchReply reply;
  // Section expects a header line, and a delimiter leads back to it from Shallow or WantedRefs.
  // Pack lasts until the flush that leads to Done. Any packet that does not fit the current state
  // throws.
  enum class State { Section, Shallow, WantedRefs, Pack, Done } state = State::Section;
  std::unique_ptr<PackWriter> writer;
  PktReader reader([&](const Pkt& p) {
    switch (state) {
      case State::Section: {
        if (p.kind != PktKind::Data) throw ProtocolError("protocol error: expected a section header");
        std::string_view name = pkt_text(p.data);
        if (name == "shallow-info") state = State::Shallow;
        else if (name == "wanted-refs") state = State::WantedRefs;
        else if (name == "packfile") {
          state = State::Pack;
          // Created only when the pack section begins, so a reply without one leaves no temporary
          // file. If a later packet throws, the writer's destructor removes the file.
          writer = std::make_unique<PackWriter>(pack_dir);
        } else if (name == "acknowledgments") {
          throw ProtocolError("protocol error: unexpected acknowledgments section");
        } else {
          throw ProtocolError("protocol error: unknown section " + quote_for_message(name));
        }
        return;
      }
      case State::Shallow:
      case State::WantedRefs:
        if (p.kind == PktKind::Delim) {
          state = State::Section;
          return;
        }
        if (p.kind == PktKind::Flush && state == State::Shallow) {
          state = State::Done;  // nothing else follows (no pack)
          return;
        }
        // A flush inside wanted-refs ends up here too, since only the shallow section may close
        // the reply without a pack. Data lines of wanted-refs are accepted and ignored.
        if (p.kind != PktKind::Data) throw ProtocolError("protocol error: unexpected packet in a section");
        if (state == State::Shallow) {
          std::string_view line = pkt_text(p.data);
          if (line.rfind("shallow ", 0) == 0) reply.shallow.push_back(oid_from_server(line.substr(8)));
          else if (line.rfind("unshallow ", 0) == 0) reply.unshallow.push_back(oid_from_server(line.substr(10)));
          else throw ProtocolError("protocol error: unexpected shallow line " + quote_for_message(line));
        }
        return;
      case State::Pack:
        if (p.kind == PktKind::Flush) {
          state = State::Done;
          return;
        }
        if (p.kind != PktKind::Data || p.data.empty()) throw ProtocolError("protocol error: bad side-band packet");
        // The first byte selects the channel: 1 carries pack data, 2 progress text and 3 a fatal
        // error. The test above makes sure that this byte exists.
        switch (p.data[0]) {
          case 1: writer->write(p.data.data() + 1, p.data.size() - 1); return;
          case 2: log::trace(kRemoteLog, "remote: {}", pkt_text(p.data.substr(1))); return;
          case 3: throw ProtocolError("remote error: " + std::string(pkt_text(p.data.substr(1))));
          default: throw ProtocolError("protocol error: bad side-band channel");
        }
      case State::Done:
        if (p.kind == PktKind::ResponseEnd) return;
        throw ProtocolError("protocol error: data after the end of the pack");
    }
  });
  stream_post(base_, body, url_.redacted(), stop_, [&](std::string_view chunk) { reader.feed(chunk); });
  // The transfer can end without an HTTP error and still be incomplete, so both the state and the
  // packet boundary must show a finished reply before the pack is used.
  if (state != State::Done || !reader.at_boundary()) throw ProtocolError("protocol error: truncated fetch response");
  if (writer) {
    if (writer->bytes_received() == 0) throw ProtocolError("protocol error: the server sent no pack");
    // Verifies and indexes the pack and gives it its final name, which is why it waits until the
    // whole reply has been accepted.
    reply.pack = writer->finish();
  }
  return reply;
}

// ---------------------------------------------------------------------------

void add_remote(Repository& repo, const std::string& name, const std::string& url) {
  Config cfg = repo.config();
  cfg.set("remote." + name + ".url", url);
  // Drops earlier fetch refspecs first, so that adding the same remote again does not pile up
  // entries.
  cfg.unset_all("remote." + name + ".fetch");
  cfg.add("remote." + name + ".fetch", "+refs/heads/*:refs/remotes/" + name + "/*");
  repo.save_config(cfg);
}

namespace {

struct Refspec {
  bool force = false;
  std::string src, dst;
};

Refspec parse_refspec(const std::string& text) {
  Refspec r;
  std::string_view s = text;
  if (!s.empty() && s[0] == '+') {
    r.force = true;
    s.remove_prefix(1);
  }
  auto colon = s.find(':');
  r.src = std::string(s.substr(0, colon));
  if (colon != std::string_view::npos) r.dst = std::string(s.substr(colon + 1));
  return r;
}

/// The destination of `name` under the refspec, if it matches.
std::optional<std::string> map_ref(const Refspec& spec, const std::string& name) {
  auto star = spec.src.find('*');
  if (star == std::string::npos) {
    if (name == spec.src && !spec.dst.empty()) return spec.dst;
    return std::nullopt;
  }
  std::string prefix = spec.src.substr(0, star), suffix = spec.src.substr(star + 1);
  // The length test comes first: it keeps prefix and suffix from overlapping and the subtraction
  // from wrapping. For "ab*ba" the name "aba" is refused, as 3 is less than 4.
  if (name.size() < prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
    return std::nullopt;
  std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  auto dstar = spec.dst.find('*');
  if (dstar == std::string::npos) return std::nullopt;
  return spec.dst.substr(0, dstar) + middle + spec.dst.substr(dstar + 1);
}

// The new boundary is the old one plus the commits reported as shallow, minus those reported as
// unshallow. An id that is in both lists is removed.
void merge_shallow(Repository& repo, const Remote::FetchReply& reply) {
  std::vector<ObjectId> ids = repo.shallow();
  for (const auto& id : reply.shallow) ids.push_back(id);
  ids.erase(std::remove_if(ids.begin(), ids.end(),
                           [&](const ObjectId& id) {
                             return std::find(reply.unshallow.begin(), reply.unshallow.end(), id) != reply.unshallow.end();
                           }),
            ids.end());
  repo.write_shallow(ids);
}

}  // namespace

MissingRemoteRef::MissingRemoteRef(std::string name)
    : NotFoundError(fmt::format("reference '{}' not found", name)), name_(std::move(name)) {}

namespace {

/// The commits the repository can offer as "have": HEAD and every reference
/// tip whose object is present.
std::vector<ObjectId> local_tips(Repository& repo) {
  std::vector<ObjectId> tips;
  // HEAD is asked for separately because a detached one may name a commit that no reference under
  // refs/ holds.
  if (auto head = repo.refs().try_resolve("HEAD")) tips.push_back(*head);
  for (const auto& [name, id] : repo.refs().list("refs/")) tips.push_back(id);
  std::sort(tips.begin(), tips.end());
  tips.erase(std::unique(tips.begin(), tips.end()), tips.end());
  // A "have" tells the server to leave out that object and what it reaches, so an id that is
  // missing locally must not be offered.
  tips.erase(std::remove_if(tips.begin(), tips.end(), [&](const ObjectId& id) { return !repo.objects().contains(id); }),
             tips.end());
  return tips;
}

}  // namespace

std::optional<PackIndexResult> fetch_objects(Repository& repo, Remote& remote, const std::vector<ObjectId>& wants,
                                             std::optional<int> depth) {
  Remote::Negotiation negotiation;
  negotiation.shallow = repo.shallow();
  negotiation.haves = local_tips(repo);
  // Without a depth the whole history is wanted: a shallow repository asks
  // the server to deepen past its boundary, as "git fetch --unshallow" does.
  if (!depth && !negotiation.shallow.empty()) depth = kInfiniteDepth;
  Remote::FetchReply reply = remote.fetch(wants, depth, repo.objects().path() / "pack", negotiation);
  // The pack was added behind the object store's back, so the store has to look again before
  // contains() can find the new objects.
  repo.objects().refresh();
  for (const auto& w : wants) {
    if (!repo.objects().contains(w)) throw ProtocolError("the server did not send object " + w.hex());
  }
  // Comes after the check above, so the shallow boundary stays as it was when a wanted object did
  // not arrive.
  merge_shallow(repo, reply);
  return reply.pack;
}

namespace {

/// The refspecs a clone asks for beyond the default branch, and the
/// reference prefixes to list for them.
struct RequestedRefs {
  std::vector<Refspec> refspecs;
  // HEAD and the branches are listed in any case, because choose_refs() may fall back to the
  // default branch.
  std::vector<std::string> prefixes = {"HEAD", "refs/heads/"};
};

RequestedRefs parse_requested_refs(const FetchOptions& options) {
  RequestedRefs requested;
  for (const auto& text : options.extra_refspecs) {
    Refspec spec = parse_refspec(text);
    // A requested refspec must name one full reference. "refs/tags/v1:refs/tags/v1" is accepted,
    // while a pattern or a short name such as "v1" is refused.
    if (spec.src.find('*') != std::string::npos || !is_valid_ref_name(spec.src))
      throw GitError("invalid refspec " + quote_for_message(text));
    // Branches are already covered by the "refs/heads/" prefix, so only other names need a prefix
    // of their own.
    if (spec.src.rfind("refs/heads/", 0) != 0) requested.prefixes.push_back(spec.src);
    requested.refspecs.push_back(std::move(spec));
  }
  return requested;
}

/// The advertised references to fetch: those the requested refspecs name,
/// else the remote's default branch. Throws MissingRemoteRef when none of
/// the requested is there and the options require them.
std::vector<const RemoteRef*> choose_refs(const FetchOutcome& out, const RequestedRefs& requested,
                                          const FetchOptions& options) {
  // Returns pointers into out.advertised, so that vector must not be changed while the chosen
  // references are in use.
  auto find = [&](const std::string& name) -> const RemoteRef* {
    for (const auto& ref : out.advertised)
      if (ref.name == name && ref.id) return &ref;
    return nullptr;
  };
  std::vector<const RemoteRef*> chosen;
  for (const auto& spec : requested.refspecs)
    if (const RemoteRef* ref = find(spec.src)) chosen.push_back(ref);
  // One match is enough: requested references that the remote lacks are passed over as long as
  // another one was found.
  if (!chosen.empty()) return chosen;
  if (!requested.refspecs.empty()) {
    if (options.require_requested) throw MissingRemoteRef(requested.refspecs.front().src);
    log::debug(kRemoteLog, "The requested references are not on the remote; fetching its default branch");
  }
  // remote_head is empty when HEAD is detached or not listed. The result is then empty, and the
  // caller turns to the detached HEAD if there is one.
  if (!out.remote_head.empty()) {
    if (const RemoteRef* ref = find(out.remote_head)) chosen.push_back(ref);
  }
  return chosen;
}

std::vector<ObjectId> not_in_store(Repository& repo, const std::vector<ObjectId>& ids) {
  std::vector<ObjectId> missing;
  for (const auto& id : ids)
    if (!repo.objects().contains(id)) missing.push_back(id);
  return missing;
}

/// Fetches what the store lacks of `wants` (the pack is recorded in the
/// outcome), then of the extra commits asked for by id, whose failure is
/// only logged (a server may refuse unadvertised ids).
void fetch_missing_objects(Repository& repo, Remote& remote, const std::vector<ObjectId>& wants,
                           const FetchOptions& options, FetchOutcome& out) {
  if (auto missing = not_in_store(repo, wants); !missing.empty())
    out.pack = fetch_objects(repo, remote, missing, options.depth);
  // Worked out after the first fetch, so commits that came with it are not asked for again.
  if (auto extra_missing = not_in_store(repo, options.extra_wants); !extra_missing.empty()) {
    try {
      fetch_objects(repo, remote, extra_missing, options.depth);
    } catch (const StoppedError&) {
      throw;
    } catch (const GitError& e) {
      log::debug(kRemoteLog, "Fetching {} by id failed: {}", extra_missing.front().hex(), e.what());
    }
  }
}

/// Who and why, for the reflog of every reference a clone writes.
struct RefChange {
  Identity who;
  std::string message;
};

/// The fetched references under their local names (the requested refspecs'
/// destinations, else refs/remotes/<remote>/...), and the remote's HEAD
/// when its branch arrived.
void write_remote_refs(Repository& repo, const std::vector<const RemoteRef*>& chosen,
                       const RequestedRefs& requested, const FetchOptions& options, const RefChange& change,
                       FetchOutcome& out) {
  Refspec standard = parse_refspec("+refs/heads/*:refs/remotes/" + options.remote + "/*");
  auto write = [&](const std::string& local, const ObjectId& id) {
    repo.refs().update(local, id, change.message, change.who);
    out.updated.emplace_back(local, id);
  };
  for (const RemoteRef* ref : chosen) {
    // A destination from a requested refspec replaces the standard one. A branch requested without
    // a destination still goes to refs/remotes/<remote>/, while a tag without one is written
    // nowhere.
    bool mapped = false;
    for (const auto& spec : requested.refspecs) {
      if (auto local = map_ref(spec, ref->name)) {
        if (!is_valid_ref_name(*local)) throw GitError("invalid reference name " + quote_for_message(*local));
        write(*local, *ref->id);
        mapped = true;
      }
    }
    if (auto local = map_ref(standard, ref->name); local && !mapped) write(*local, *ref->id);
  }
  if (out.remote_head.empty()) return;
  // The remote's HEAD is recorded only if its branch has a local tracking reference. After
  // fetching just a tag there may be none, and the link would point to nothing.
  if (auto local = map_ref(standard, out.remote_head); local && repo.refs().try_resolve(*local)) {
    repo.refs().set_symbolic("refs/remotes/" + options.remote + "/HEAD", *local, change.message, change.who);
  }
}

/// HEAD: the first fetched branch (created locally, tracking the remote),
/// else the first fetched reference's commit, else the remote's detached
/// HEAD, else (an empty remote) its unborn branch.
void set_local_head(Repository& repo, const std::vector<const RemoteRef*>& chosen, const RemoteRef* detached_head,
                    const FetchOptions& options, const RefChange& change, const FetchOutcome& out) {
  auto branch = std::find_if(chosen.begin(), chosen.end(),
                             [](const RemoteRef* ref) { return ref->name.rfind("refs/heads/", 0) == 0; });
  if (branch != chosen.end()) {
    const RemoteRef& ref = **branch;
    std::string short_name = ref.name.substr(11);
    // The branch is written before HEAD is pointed at it, so the reflog entry for HEAD can already
    // resolve the new commit.
    repo.refs().update(ref.name, *ref.id, change.message, change.who);
    repo.refs().set_symbolic("HEAD", ref.name, change.message, change.who);
    Config config = repo.config();
    // These two keys record which remote and which branch the local one follows:
    // "refs/heads/topic/x" is stored under the short name "topic/x".
    config.set("branch." + short_name + ".remote", options.remote);
    config.set("branch." + short_name + ".merge", ref.name);
    repo.save_config(config);
  } else if (!chosen.empty()) {
    // A requested reference can be an annotated tag, whose id is that of a tag object. HEAD has to
    // hold a commit, so the tag is peeled first.
    ObjectId commit = repo.objects().peel_to_commit(*chosen.front()->id);
    repo.refs().update("HEAD", commit, change.message, change.who);
  } else if (detached_head) {
    repo.refs().update("HEAD", *detached_head->id, change.message, change.who);
  } else if (!out.remote_head.empty()) {
    repo.refs().set_symbolic("HEAD", out.remote_head, change.message, change.who);
  }
}

}  // namespace

// Runs the network part of a clone and then writes its results. Objects are fetched before any
// reference is written, so a failed fetch leaves no reference to an object that never arrived.
FetchOutcome fetch_for_clone(Repository& repo, const FetchOptions& options) {
  auto url = repo.config().get("remote." + options.remote + ".url");
  if (!url) throw GitError(fmt::format("remote '{}' has no url", options.remote));
  Remote remote(rewrite_url(repo, *url));
  // The token has to be set before connect(), which already checks it.
  remote.stop_when(options.stop);
  // This form of the URL goes into the log and the reflog message, so a password in the address is
  // not stored there.
  const std::string shown = remote.url().redacted();
  log::debug(kRemoteLog, "Fetching from {}", shown);
  remote.connect();

  const RequestedRefs requested = parse_requested_refs(options);
  FetchOutcome out;
  out.advertised = remote.ls_refs(requested.prefixes);
  const RemoteRef* head = nullptr;
  for (const auto& ref : out.advertised)
    if (ref.name == "HEAD") head = &ref;
  if (head) out.remote_head = head->symref_target;

  const std::vector<const RemoteRef*> chosen = choose_refs(out, requested, options);
  // HEAD counts as detached when it has an id but no symref target. It is fetched only when no
  // reference was chosen.
  const RemoteRef* detached_head = head && head->id && head->symref_target.empty() ? head : nullptr;
  std::vector<ObjectId> wants;
  for (const RemoteRef* ref : chosen) wants.push_back(*ref->id);
  if (chosen.empty() && detached_head) wants.push_back(*detached_head->id);
  fetch_missing_objects(repo, remote, wants, options, out);

  const RefChange change{repo.identity(), "clone: from " + shown};
  write_remote_refs(repo, chosen, requested, options, change, out);
  set_local_head(repo, chosen, detached_head, options, change, out);
  return out;
}

// Applies the "insteadOf" settings of all configuration layers. best_base holds the longest
// matching prefix so far and best_to its replacement: with the value "gh:" under the base "X/",
// the URL "gh:a/b" becomes "X/a/b".
std::string rewrite_url(const Repository& repo, const std::string& url) {
  std::string best_base, best_to;
  auto consider = [&](const Config& cfg) {
    for (const auto& [key, value] : cfg.entries()) {
      // key: "url.<base>.insteadof"
      if (key.size() < 15 || key.rfind("url.", 0) != 0 || key.substr(key.size() - 10) != ".insteadof") continue;
      // The 14 is "url." with 4 characters plus ".insteadof" with 10: "url.abc.insteadof" has 17
      // characters, which leaves the 3 of "abc".
      std::string to = key.substr(4, key.size() - 14);
      // On equal length the first match stays. An empty value would fit every URL but is never
      // longer than the current best, so it has no effect.
      if (url.rfind(value, 0) == 0 && value.size() > best_base.size()) {
        best_base = value;
        best_to = to;
      }
    }
  };
  for (const Config& layer : repo.config_layers()) consider(layer);
  if (best_base.empty()) return url;
  return best_to + url.substr(best_base.size());
}

}  // namespace rux::git
