#include "lib/git/submodule.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/checkout.hpp"
#include "lib/git/config.hpp"
#include "lib/git/error.hpp"
#include "lib/git/remote.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/url.hpp"
#include "lib/git/util.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::git {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSubmoduleLog = "rux::git_tools";

std::string show(const fs::path& p) { return utf8_lossy(p.native()); }

std::string slash_form(std::string text) {
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto at = text.find(sep, start);
    parts.emplace_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

/// Applies the components of a relative URL to the parent's segments.
void apply_relative(std::vector<std::string>& segments, const std::string& url) {
  for (const std::string& comp : split(url, '/')) {
    if (comp.empty() || comp == ".") continue;
    if (comp == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(comp);
  }
}

bool has_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos;
}

void write_text(const fs::path& path, const std::string& text) { write_file_atomic(path, text); }

/// One entry of ".gitmodules", checked.
struct SubmoduleEntry {
  std::string name, path, url;
};

/// The entry's path checked: relative, inside the work tree, no ".git"
/// component, and no component that is a symbolic link on disk.
void check_submodule_path(const fs::path& work_tree, const SubmoduleEntry& entry) {
  const std::string& path = entry.path;
  auto refuse = [&](std::string_view why) {
    throw GitError(fmt::format("invalid path {} for submodule {}: {}", quote_for_message(path),
                               quote_for_message(entry.name), why));
  };
  if (has_line_break_or_nul(path)) refuse("it holds a line break or NUL");
  std::string slashed = slash_form(path);
  if (slashed.front() == '/') refuse("it is absolute");
  std::vector<std::string> comps = split(slashed, '/');
  while (comps.size() > 1 && comps.back().empty()) comps.pop_back();  // a trailing "/"
  fs::path at = work_tree;
  for (const std::string& comp : comps) {
    if (comp.empty() || comp == ".") refuse("it has an empty component");
    if (comp == "..") refuse("it leaves the work tree");
    if (ascii_lower(comp) == ".git") refuse("it holds a .git component");
    at /= comp;
    struct stat st {};
    if (::lstat(at.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) refuse("it runs through a symbolic link");
  }
}

std::mutex& config_append_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

std::optional<std::string> relative_path(const fs::path& from, const fs::path& to) {
  auto canonical = [](const fs::path& p) {
    std::error_code ec;
    fs::path c = fs::canonical(p, ec);
    return ec ? p : c;
  };
  fs::path a = canonical(from), b = canonical(to);
  if (b.is_absolute() != a.is_absolute()) {
    if (b.is_absolute()) return slash_form(show(b));
    return std::nullopt;
  }
  std::vector<fs::path> ac(a.begin(), a.end()), bc(b.begin(), b.end());
  auto drop_empty = [](std::vector<fs::path>& v) {
    v.erase(std::remove_if(v.begin(), v.end(), [](const fs::path& c) { return c.empty() || c == "."; }), v.end());
  };
  drop_empty(ac);
  drop_empty(bc);
  std::size_t common = 0;
  while (common < ac.size() && common < bc.size() && ac[common] == bc[common]) ++common;
  std::vector<std::string> parts;
  for (std::size_t i = common; i < ac.size(); ++i) {
    if (ac[i] == "..") return std::nullopt;
    parts.emplace_back("..");
  }
  for (std::size_t i = common; i < bc.size(); ++i) parts.push_back(show(bc[i]));
  if (parts.empty()) return ".";
  return slash_form(join(parts, "/"));
}

std::string resolve_submodule_url(const std::string& url, const std::string& parent) {
  if (url.rfind("./", 0) != 0 && url.rfind("../", 0) != 0) return url;
  if (parent.rfind("http://", 0) == 0 || parent.rfind("https://", 0) == 0) {
    Url base;
    try {
      base = parse_url(parent);
    } catch (const GitError& e) {
      throw GitError(fmt::format("Failed to parse base URL: {}", e.what()));
    }
    if (base.host.empty()) throw GitError("Base URL has no host");
    std::string path = base.path.substr(0, base.path.find_first_of("?#"));
    std::vector<std::string> segments;
    for (std::string& s : split(path, '/'))
      if (!s.empty()) segments.push_back(std::move(s));
    apply_relative(segments, url);
    std::string host = base.host;
    bool default_port = base.port.empty() || (base.scheme == "http" && base.port == "80") ||
                        (base.scheme == "https" && base.port == "443");
    if (!default_port) host += ":" + base.port;
    return fmt::format("{}://{}/{}", base.scheme, host, join(segments, "/"));
  }
  if (parent.find(':') != std::string::npos && parent.front() != '/') {
    std::vector<std::string> parts = split(parent, ':');
    if (parts.size() != 2) throw GitError("Invalid SSH URL format");
    std::vector<std::string> segments;
    for (std::string& s : split(parts[1], '/'))
      if (!s.empty()) segments.push_back(std::move(s));
    apply_relative(segments, url);
    return fmt::format("{}:{}", parts[0], join(segments, "/"));
  }
  return url;
}

std::string get_remote_url(const Repository& repo) {
  Config cfg = repo.config();
  std::vector<std::string> remotes = cfg.subsections("remote");
  if (std::find(remotes.begin(), remotes.end(), "origin") != remotes.end()) {
    if (auto url = cfg.get("remote.origin.url")) return utf8_lossy(*url);
    throw GitError("Origin remote has no fetch URL");
  }
  std::sort(remotes.begin(), remotes.end());
  for (const std::string& name : remotes) {
    if (!is_valid_utf8(name)) continue;
    if (auto url = cfg.get("remote." + name + ".url")) return utf8_lossy(*url);
  }
  throw GitError("No remotes with fetch URLs found");
}

namespace {

/// The section add_submodule_to_config appends.
std::string submodule_section(const std::string& name, const std::string& path, const std::string& url) {
  return "[submodule " + config_quote_subsection(name) + "]\n\tactive = true\n\turl = " + config_escape_value(url) +
         "\n\tpath = " + config_escape_value(path) + "\n";
}

/// add_submodule_to_config; true when the section was appended.
bool append_submodule_section(const fs::path& config_file, const std::string& name, const std::string& path,
                              const std::string& url) {
  std::string header = "[submodule " + config_quote_subsection(name) + "]\n";
  std::lock_guard lock(config_append_mutex());
  std::string text;
  try {
    text = read_whole_file(config_file);
  } catch (const IoError&) {
  }
  if (text.find(header) != std::string::npos) {
    log::debug(kSubmoduleLog, "Submodule {} already in config", name);
    return false;
  }
  std::string section = submodule_section(name, path, url);
  UniqueFd file(::open(config_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!file.valid()) throw IoError::from_errno("Failed to open " + show(config_file));
  try {
    write_all(file.get(), section);
    file.close();
  } catch (const IoError& e) {
    throw IoError("Failed to write " + show(config_file) + ": " + e.what(), e.code());
  }
  log::debug(kSubmoduleLog, "Added submodule {} to .git/config", name);
  return true;
}

}  // namespace

void add_submodule_to_config(const fs::path& config_file, const std::string& name, const std::string& path,
                             const std::string& url) {
  append_submodule_section(config_file, name, path, url);
}

void collect_submodule_commits(Repository& repo, const ObjectId& tree, const std::string& prefix,
                               std::unordered_map<std::string, ObjectId>& commits) {
  for (const TreeEntry& e : repo.objects().read_tree(tree)) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.is_tree()) {
      collect_submodule_commits(repo, e.id, path, commits);
    } else if (e.is_gitlink()) {
      log::info(kSubmoduleLog, "Found submodule gitlink: {} -> {}", utf8_lossy(path), e.id.hex());
      commits[path] = e.id;
    }
  }
}

void initialize_modules_repo(const fs::path& modules, const fs::path& work_tree, const std::string& url) {
  std::error_code ec;
  if (fs::exists(modules / "config", ec)) {
    log::debug(kSubmoduleLog, "Modules repo already initialized at {}", show(modules));
    return;
  }
  if (modules.has_parent_path()) {
    log::info(kSubmoduleLog, "Creating parent directories: {}", show(modules.parent_path()));
    fs::create_directories(modules.parent_path(), ec);
    if (ec)
      throw GitError(fmt::format("Failed to create parent dir {}: {}", show(modules.parent_path()), os_error_text(ec)));
  }
  if (!fs::exists(modules, ec)) {
    log::info(kSubmoduleLog, "Creating modules dir: {}", show(modules));
    fs::create_directories(modules, ec);
    if (ec) throw GitError(fmt::format("Failed to create modules dir {}: {}", show(modules), os_error_text(ec)));
  }
  if (log::enabled(log::Level::Info, kSubmoduleLog)) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(modules, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(show(it->path()));
    if (ec) throw IoError::from_code(ec, "Failed to list " + show(modules));
    log::info(kSubmoduleLog, "Contents of {} before init: {}", show(modules), debug_form(names));
  }
  fs::path git_dir;
  try {
    git_dir = Repository::open(modules).git_dir();
    log::info(kSubmoduleLog, "Repository already exists at {}", show(modules));
  } catch (const GitError&) {
    log::info(kSubmoduleLog, "Initializing new git repo at {}", show(modules));
    try {
      git_dir = Repository::init(modules, true, true).git_dir();
    } catch (const Error& e) {
      throw GitError(fmt::format("Failed to init git repo at {}: {}", show(modules), e.what()));
    }
  }
  log::info(kSubmoduleLog, "Git dir is at: {}", show(git_dir));
  fs::path config_file = git_dir / "config";
  if (!fs::exists(config_file, ec)) throw GitError(fmt::format("Config file not found at {}", show(config_file)));
  fs::create_directories(work_tree, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + show(work_tree));
  auto worktree = relative_path(modules, work_tree);
  if (!worktree) throw GitError("Failed to compute relative worktree path");
  std::string text;
  try {
    text = read_whole_file(config_file);
  } catch (const IoError& e) {
    throw GitError(fmt::format("Failed to read config at {}: {}", show(config_file), e.what()));
  }
  text = edit_modules_config(std::move(text), *worktree, url);
  try {
    write_text(config_file, text);
  } catch (const IoError& e) {
    throw GitError(fmt::format("Failed to write config: {}", e.what()));
  }
  log::info(kSubmoduleLog, "✓ Initialized modules repo: {}", show(modules));
}

std::string edit_modules_config(std::string text, const std::string& worktree, const std::string& url) {
  text = replace_all(text, "bare = true", "bare = false");
  if (text.find("worktree") == std::string::npos) {
    auto core = text.find("[core]");
    auto eol = core == std::string::npos ? std::string::npos : text.find('\n', core);
    if (eol != std::string::npos) text.insert(eol + 1, "\tworktree = " + config_escape_value(worktree) + "\n");
  }
  if (text.find("[remote \"origin\"]") == std::string::npos)
    text += "\n[remote \"origin\"]\n\turl = " + config_escape_value(url) +
            "\n\tfetch = +refs/heads/*:refs/remotes/origin/*\n";
  return text;
}

void create_gitlink(const fs::path& work_tree, const fs::path& parent_git_dir, const std::string& path) {
  fs::path modules = parent_git_dir / "modules" / slash_form(path);
  std::error_code ec;
  fs::create_directories(modules, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + show(modules));
  auto to_modules = relative_path(work_tree, modules);
  if (!to_modules) throw GitError("Failed to compute relative path from worktree to modules dir");
  std::string content = "gitdir: " + *to_modules;
  write_text(work_tree / ".git", content + "\n");
  log::debug(kSubmoduleLog, "Created gitlink at {}: {}", show(work_tree / ".git"), content);
  auto to_work_tree = relative_path(modules, work_tree);
  if (!to_work_tree) throw GitError("Failed to compute relative path from modules dir to worktree");
  write_text(modules / "gitdir", *to_work_tree + "\n");
}

namespace {

/// fetch_single_commit_to_modules, its progress percentages handed to `report`.
void fetch_commit(const fs::path& modules, const std::string& url, const std::string& commit,
                  const std::function<void(std::uint64_t)>& report, const std::stop_token& stop = {}) {
  report(20);
  std::optional<Repository> repo;
  try {
    repo.emplace(Repository::open(modules));
  } catch (const GitError&) {
    repo.emplace(Repository::init(modules, false, false));
  }
  auto id = ObjectId::parse_hex(commit);
  if (!id) throw GitError(fmt::format("Invalid SHA '{}': not 40 hexadecimal digits", commit));
  std::string short_id = commit.substr(0, 7);
  auto write_head = [&] { write_text(repo->git_dir() / "HEAD", commit + "\n"); };
  bool present = false;
  try {
    auto object = repo->objects().try_read(*id);
    present = object && object->type == ObjectType::Commit;
  } catch (const GitError&) {
  }
  if (present) {
    log::debug(kSubmoduleLog, "Commit {} already exists", short_id);
    report(70);
    write_head();
    return;
  }
  report(30);
  try {
    parse_url(url);
  } catch (const GitError& e) {
    throw GitError(fmt::format("Invalid URL '{}': {}", log::redact_url_passwords(url), e.what()));
  }
  std::string address = rewrite_url(*repo, url);
  std::optional<Remote> remote;
  try {
    remote.emplace(address);
    remote->stop_when(stop);
    remote->connect();
  } catch (const StoppedError&) {
    throw;  // a stop is no failure to connect
  } catch (const GitError& e) {
    throw GitError(fmt::format("Failed to connect: {}", e.what()));
  }
  report(40);
  try {
    fetch_objects(*repo, *remote, {*id}, 1);
  } catch (const StoppedError&) {
    throw;  // a stop is no failure to receive
  } catch (const GitError& e) {
    throw GitError(fmt::format("Failed to receive: {}", e.what()));
  }
  report(70);
  if (!repo->objects().contains(*id)) throw GitError(fmt::format("Commit {} not found after fetch", short_id));
  write_head();
  log::debug(kSubmoduleLog, "Fetched commit {} to modules dir", short_id);
}

}  // namespace

void fetch_single_commit_to_modules(const fs::path& modules, const std::string& url, const std::string& commit,
                                    ProgressSender tx, const std::string& name) {
  fetch_commit(modules, url, commit, [&](std::uint64_t percent) { send_progress(&tx, name, percent); });
}

void checkout_submodule_worktree(const fs::path& modules, const fs::path& work_tree, const std::string& commit,
                                 const std::stop_token& stop) {
  Repository repo = Repository::open(modules);
  ObjectId tree = repo.objects().read_commit(ObjectId::from_hex(commit)).tree;
  checkout_tree_recursive(repo, tree, work_tree, stop);
  log::debug(kSubmoduleLog, "Checked out files to {}", show(work_tree));
  populate_index_from_tree(repo, tree);
}

namespace {

/// At most this many submodule fetches talk to servers at once, over every
/// level (as `git clone --recurse-submodules -j 8`).
constexpr int kParallelFetches = 8;

class FetchSlots {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    std::lock_guard lock(mutex_);
    ++free_;
    ready_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  int free_ = kParallelFetches;
};

FetchSlots& fetch_slots() {
  static FetchSlots slots;
  return slots;
}

// The submodules of a level are worked on side by side, but everything a
// caller sees is what working through them one at a time, depth first,
// gives: the progress items arrive in that order (a submodule's items, then
// its nested level's, then its next sibling's), the parent's config gets
// its sections in file order, and once a submodule fails, its later
// siblings count as never started: their items are dropped and what they
// wrote is taken away again. Only submodules that start from nothing (no
// modules folder, an empty or missing work-tree folder) run ahead like
// this; a level with any other runs one at a time.

/// Thrown inside a job whose submodule counts as never started.
struct Abandoned {};

/// One submodule's place in that order.
struct Place {
  Place* parent = nullptr;
  std::vector<std::unique_ptr<Place>> children;                      ///< its nested level, in file order
  std::vector<std::variant<ProgressMessage, log::KeptRecord>> held;  ///< items and log records not yet passed on
  bool own_done = false;                                             ///< its own items are all in
  bool level_known = false;                                          ///< `children` is final
  bool closed = false;   ///< the update of its nested level has ended, with or without failure
  bool dropped = false;  ///< an earlier sibling failed
  bool passed = false;   ///< it and all below are passed on
};

/// The places of one update and the order in which their items reach the
/// caller. One mutex guards every place; items are passed on to the
/// caller's channel (a short, non-blocking push) under it, so that they
/// keep their order.
class UpdateOrder {
 public:
  UpdateOrder(ProgressSender out, std::stop_token stop) : out_(std::move(out)), stop_(std::move(stop)) {
    root_.own_done = true;
  }
  Place& root() { return root_; }
  const std::stop_token& stop() const { return stop_; }

  struct Seed {
    std::vector<ProgressMessage> items;
    bool complete = false;  ///< its items are all there and it has no nested level
  };
  /// The places of a level's submodules below `parent`.
  std::vector<Place*> open_level(Place& parent, std::vector<Seed> seeds) {
    std::lock_guard lock(mutex_);
    std::vector<Place*> places;
    for (Seed& seed : seeds) {
      auto place = std::make_unique<Place>();
      place->parent = &parent;
      for (ProgressMessage& item : seed.items) place->held.emplace_back(std::move(item));
      place->own_done = place->level_known = place->closed = seed.complete;
      places.push_back(place.get());
      parent.children.push_back(std::move(place));
    }
    parent.level_known = true;
    changed();
    return places;
  }
  /// Its nested level is final (also when there is none).
  void close_level(Place& place) {
    std::lock_guard lock(mutex_);
    place.level_known = place.closed = true;
    changed();
  }
  void send(Place& place, ProgressMessage item) {
    std::lock_guard lock(mutex_);
    place.held.emplace_back(std::move(item));
    pass_on(root_);
  }
  /// A log record written while working on the place: it keeps its place
  /// among the items, and goes with them when the place is dropped.
  void keep(Place& place, log::KeptRecord record) {
    std::lock_guard lock(mutex_);
    if (abandoned_locked(place)) return;
    if (place.passed) {
      log::write_kept(record);  // everything before it is out already
      return;
    }
    place.held.emplace_back(std::move(record));
    pass_on(root_);
  }
  /// Its own items are all in.
  void done(Place& place) {
    std::lock_guard lock(mutex_);
    place.own_done = true;
    changed();
  }
  /// It failed: its items end here, and what comes after it (its later
  /// siblings, and those of every place above it) never started.
  void failed(Place& place) {
    std::lock_guard lock(mutex_);
    place.own_done = place.level_known = place.closed = true;
    for (Place* at = &place; at->parent; at = at->parent) {
      bool later = false;
      for (auto& sibling : at->parent->children) {
        if (later) sibling->dropped = true;
        later |= sibling.get() == at;
      }
    }
    changed();
  }
  /// True when it, or a place above it, counts as never started.
  bool abandoned(const Place& place) {
    std::lock_guard lock(mutex_);
    return abandoned_locked(place);
  }
  /// Waits until `ready` holds (checked under the lock); false when the
  /// place is abandoned first.
  bool wait_until(const Place& place, const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return abandoned_locked(place) || ready(); });
    return !abandoned_locked(place);
  }
  /// Runs `change` under the lock and wakes every waiter.
  void change(const std::function<void()>& change) {
    std::lock_guard lock(mutex_);
    change();
    changed();
  }

 private:
  static bool abandoned_locked(const Place& place) {
    for (const Place* p = &place; p; p = p->parent)
      if (p->dropped) return true;
    return false;
  }
  void changed() {
    pass_on(root_);
    changed_.notify_all();
  }
  /// Passes on what may go now; true when nothing of `place` is left.
  bool pass_on(Place& place) {
    if (place.passed) return true;
    if (place.dropped) {
      place.held.clear();
      place.passed = true;
      return true;
    }
    for (auto& held : place.held) {
      if (auto* item = std::get_if<ProgressMessage>(&held)) {
        out_.send(std::move(*item));
      } else {
        log::write_kept(std::get<log::KeptRecord>(held));
      }
    }
    place.held.clear();
    if (!place.own_done || !place.level_known) return false;
    for (auto& child : place.children)
      if (!pass_on(*child)) return false;
    if (!place.closed) return false;  // a failure may yet take away what follows
    place.passed = true;
    return true;
  }

  ProgressSender out_;
  std::stop_token stop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  Place root_;
};

/// One submodule of ".gitmodules", checked, its URL resolved.
struct ResolvedSubmodule {
  std::string name, path, key, url;
  std::optional<ObjectId> commit;  ///< absent when HEAD records none
};

/// One submodule to bring to its commit, with what undoing it needs.
struct Job {
  const ResolvedSubmodule* entry = nullptr;
  Place* place = nullptr;
  fs::path work_tree, modules;
  bool fresh = false;  ///< no modules folder, work-tree folder empty or missing
  bool started = false;
  bool appended = false;  ///< its section was appended to the parent's config
  bool work_tree_existed = false;
  std::vector<fs::path> new_dirs;  ///< the modules folder's missing parents, deepest first
};

struct Level {
  const Repository& repo;
  std::vector<Job> jobs;
  std::vector<std::exception_ptr> failures;  ///< by job
  std::size_t append_turn = 0;               ///< the job whose config section is next
};

void update_level(Repository& repo, UpdateOrder& order, Place& self);

bool missing(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) != 0 && errno == ENOENT;
}

bool starts_from_nothing(const fs::path& modules, const fs::path& work_tree) {
  if (!missing(modules)) return false;
  if (missing(work_tree)) return true;
  struct stat st {};
  if (::lstat(work_tree.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  bool empty = fs::is_empty(work_tree, ec);
  return !ec && empty;
}

/// Brings one submodule to its commit, then its own submodules.
void run_job(UpdateOrder& order, Level& level, std::size_t index) {
  Job& job = level.jobs[index];
  const ResolvedSubmodule& e = *job.entry;
  const Repository& parent = level.repo;
  // What this thread logs for the submodule comes in the order of the items.
  log::KeepRecords keep([&order, place = job.place](log::KeptRecord record) { order.keep(*place, std::move(record)); });
  auto still_wanted = [&] {
    if (order.abandoned(*job.place)) throw Abandoned{};
    stop_if_requested(order.stop());
  };
  if (!order.wait_until(*job.place, [&] { return level.append_turn == index; })) throw Abandoned{};
  job.started = true;
  job.work_tree_existed = !missing(job.work_tree);
  for (fs::path dir = job.modules.parent_path(); dir != parent.git_dir() && dir != dir.parent_path() && missing(dir);
       dir = dir.parent_path())
    job.new_dirs.push_back(dir);
  try {
    job.appended = append_submodule_section(parent.config_path(), e.name, e.path, e.url);
  } catch (...) {
    order.change([&] { ++level.append_turn; });
    throw;
  }
  order.change([&] { ++level.append_turn; });

  const std::string commit = e.commit->hex();
  initialize_modules_repo(job.modules, job.work_tree, e.url);
  std::error_code ec;
  fs::create_directories(job.work_tree, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + show(job.work_tree));
  create_gitlink(job.work_tree, parent.git_dir(), e.key);
  still_wanted();
  fetch_slots().acquire();
  try {
    fetch_commit(
        job.modules, e.url, commit,
        [&](std::uint64_t percent) { order.send(*job.place, ProgressMessage::submodule_update(e.name, percent)); },
        order.stop());
  } catch (...) {
    fetch_slots().release();
    throw;
  }
  fetch_slots().release();
  still_wanted();
  checkout_submodule_worktree(job.modules, job.work_tree, commit, order.stop());
  log::info(kSubmoduleLog, "✓ Submodule complete: {}", e.name);
  order.send(*job.place, ProgressMessage::submodule_finish(e.name));
  order.done(*job.place);

  std::optional<Repository> sub;
  try {
    sub.emplace(Repository::open(job.work_tree));
  } catch (const std::exception& error) {
    log::warn(kSubmoduleLog, "Could not open submodule {} for its own submodules: {}", e.name, error.what());
    order.close_level(*job.place);
    return;
  }
  // A failure below fails this submodule with its own error: its later
  // siblings count as never started, as after a failure of its own.
  update_level(*sub, order, *job.place);
}

/// Takes away what a job that counts as never started wrote: its config
/// section, its modules folder (and the parents made for it) and what it
/// put into its work-tree folder. Only jobs that started from nothing get
/// here, so everything removed is theirs.
void undo_job(const Level& level, const Job& job) {
  const ResolvedSubmodule& e = *job.entry;
  log::debug(kSubmoduleLog, "Undoing submodule {}: an earlier one failed", e.name);
  if (job.appended) {
    const fs::path config = level.repo.config_path();
    try {
      std::string text = read_whole_file(config);
      std::string section = submodule_section(e.name, e.path, e.url);
      if (auto at = text.find(section); at != std::string::npos) {
        text.erase(at, section.size());
        write_text(config, text);
      }
    } catch (const std::exception& error) {
      log::warn(kSubmoduleLog, "Could not remove submodule {} from {}: {}", e.name, show(config), error.what());
    }
  }
  auto remove_logged = [](const fs::path& path) {
    try {
      files::remove_directory_all(files::split(path).base, files::split(path).name);
    } catch (const IoError& error) {
      log::warn(kSubmoduleLog, "Could not remove {}: {}", show(path), os_error_text(error.code()));
    }
  };
  remove_logged(job.modules);
  for (const fs::path& dir : job.new_dirs) {
    try {
      files::remove_empty_folder(files::split(dir).base, files::split(dir).name);  // one still in use stays
    } catch (const IoError&) {
    }
  }
  std::error_code ec;
  if (!job.work_tree_existed) {
    remove_logged(job.work_tree);
  } else {
    for (fs::directory_iterator it(job.work_tree, ec), end; !ec && it != end; it.increment(ec)) {
      remove_logged(it->path());
    }
  }
  if (ec) log::warn(kSubmoduleLog, "Could not clear {}: {}", show(job.work_tree), os_error_text(ec));
}

/// One ".gitmodules" entry, checked (the failures throw GitError).
ResolvedSubmodule read_entry(const Config& modules_file, const fs::path& work_tree, const std::string& name,
                 const std::string& parent_url) {
  if (has_line_break_or_nul(name))
    throw GitError(fmt::format("invalid submodule name {}: it holds a line break or NUL", quote_for_message(name)));
  if (is_suspicious_submodule_name(name))
    throw GitError(
        fmt::format("invalid submodule name {}: it is empty or has a \"..\" component", quote_for_message(name)));
  SubmoduleEntry entry;
  entry.name = name;
  auto path = modules_file.get("submodule." + name + ".path");
  if (!path || path->empty())
    throw GitError(fmt::format("no path for submodule {} in .gitmodules", quote_for_message(name)));
  entry.path = *path;
  check_submodule_path(work_tree, entry);
  std::string key = slash_form(entry.path);
  while (key.size() > 1 && key.back() == '/') key.pop_back();
  auto url = modules_file.get("submodule." + name + ".url");
  if (!url || url->empty())
    throw GitError(fmt::format("no url for submodule {} in .gitmodules", quote_for_message(name)));
  if (has_line_break_or_nul(*url) || url->front() == '-')
    throw GitError(fmt::format("invalid url {} for submodule {}", quote_for_message(*url), quote_for_message(name)));
  std::string resolved = resolve_submodule_url(*url, parent_url);
  log::debug(kSubmoduleLog, "Processing submodule: {} at path: {}", name, entry.path);
  if (resolved != *url)
    log::debug(kSubmoduleLog, "  Resolved URL: {} -> {}", log::redact_url_passwords(*url),
               log::redact_url_passwords(resolved));
  return ResolvedSubmodule{name, entry.path, key, resolved, std::nullopt};
}

/// The submodules of `repo`, whose own place (the root for the clone
/// itself) is `self`. Throws the first failure in file order.
void update_level(Repository& repo, UpdateOrder& order, Place& self) {
  struct CloseLevel {
    UpdateOrder& order;
    Place& self;
    int unwinding = std::uncaught_exceptions();
    ~CloseLevel() {
      // A failure of a nested level is the failure of the submodule holding
      // it: its later siblings are dropped before this level's items, now
      // complete, let theirs pass.
      if (self.parent && std::uncaught_exceptions() > unwinding) {
        order.failed(self);
      } else {
        order.close_level(self);
      }
    }
  } close_level{order, self};

  const fs::path work_tree = repo.require_work_tree();
  const fs::path gitmodules = work_tree / ".gitmodules";
  struct stat st {};
  if (::lstat(gitmodules.c_str(), &st) != 0) {
    log::debug(kSubmoduleLog, "No .gitmodules file found, skipping submodule initialization");
    return;
  }
  if (S_ISLNK(st.st_mode)) throw GitError("refusing to read .gitmodules: it is a symbolic link");
  log::debug(kSubmoduleLog, ".gitmodules found at {}", show(gitmodules));
  Config modules_file = Config::parse(read_whole_file(gitmodules), ".gitmodules");
  std::vector<std::string> names = modules_file.subsections("submodule");

  std::string parent_url = get_remote_url(repo);
  log::debug(kSubmoduleLog, "Parent repository URL: {}", log::redact_url_passwords(parent_url));
  ObjectId head = repo.objects().peel_to_commit(repo.refs().resolve("HEAD"));
  std::unordered_map<std::string, ObjectId> commits;
  collect_submodule_commits(repo, repo.objects().read_commit(head).tree, "", commits);
  log::debug(kSubmoduleLog, "Found {} submodule commit entries in tree", commits.size());

  // An entry that fails its checks ends the list: the ones before it are
  // brought in, nothing is written for it or any after it.
  std::vector<ResolvedSubmodule> entries;
  std::exception_ptr invalid;
  for (const std::string& name : names) {
    try {
      entries.push_back(read_entry(modules_file, work_tree, name, parent_url));
    } catch (...) {
      invalid = std::current_exception();
      break;
    }
    ResolvedSubmodule& e = entries.back();
    if (auto found = commits.find(e.key); found != commits.end()) {
      e.commit = found->second;
      log::debug(kSubmoduleLog, "Submodule {} should be at commit {}", e.name, e.commit->hex().substr(0, 7));
    } else {
      log::warn(kSubmoduleLog, "No commit entry found for submodule {} at path {}", e.name, e.path);
    }
  }

  std::vector<UpdateOrder::Seed> seeds;
  for (const ResolvedSubmodule& e : entries) {
    UpdateOrder::Seed seed{{ProgressMessage::submodule_update(e.name, 0)}, !e.commit};
    if (!e.commit) seed.items.push_back(ProgressMessage::submodule_finish(e.name));
    seeds.push_back(std::move(seed));
  }
  std::vector<Place*> places = order.open_level(self, std::move(seeds));

  Level level{repo, {}, {}, 0};
  bool side_by_side = true;
  std::unordered_map<std::string, int> keys;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (!entries[i].commit) continue;
    Job job;
    job.entry = &entries[i];
    job.place = places[i];
    job.work_tree = work_tree / entries[i].path;
    job.modules = repo.git_dir() / "modules" / entries[i].key;
    job.fresh = starts_from_nothing(job.modules, job.work_tree);
    side_by_side &= job.fresh && ++keys[entries[i].key] == 1;
    level.jobs.push_back(std::move(job));
  }
  level.failures.resize(level.jobs.size());

  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < level.jobs.size(); i = next++) {
      if (order.abandoned(*level.jobs[i].place)) return;  // and so is every later one
      try {
        run_job(order, level, i);
      } catch (const Abandoned&) {
        return;
      } catch (...) {
        level.failures[i] = std::current_exception();
        order.failed(*level.jobs[i].place);
      }
    }
  };
  std::size_t count = side_by_side ? std::min<std::size_t>(level.jobs.size(), kParallelFetches) : 1;
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();

  for (auto it = level.jobs.rbegin(); it != level.jobs.rend(); ++it)
    if (it->started && it->fresh && order.abandoned(*it->place)) undo_job(level, *it);
  if (order.abandoned(self)) return;
  for (const std::exception_ptr& failure : level.failures)
    if (failure) std::rethrow_exception(failure);
  if (invalid) std::rethrow_exception(invalid);
}

}  // namespace

/// A name git would refuse ("ignoring suspicious submodule name"): empty, or
/// with ".." as a component ("/" and "\\" both separate components).
bool is_suspicious_submodule_name(std::string_view name) {
  if (name.empty()) return true;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

void update_submodules_shallow(Repository& repo, ProgressSender tx, std::stop_token stop) {
  UpdateOrder order(std::move(tx), std::move(stop));
  update_level(repo, order, order.root());
}

}  // namespace rux::git
