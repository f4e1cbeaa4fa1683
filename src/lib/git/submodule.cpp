#include "lib/git/submodule.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/error.hpp"
#include "lib/fs_io.hpp"
#include "lib/git/checkout.hpp"
#include "lib/git/config.hpp"
#include "lib/git/error.hpp"
#include "lib/git/remote.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/url.hpp"
#include "lib/git/util.hpp"
#include "lib/logging.hpp"
#include "lib/text_utils.hpp"

namespace rux::git {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTarget = "rux::git_tools";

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

void add_submodule_to_config(const fs::path& config_file, const std::string& name, const std::string& path,
                             const std::string& url) {
  std::string header = "[submodule " + config_quote_subsection(name) + "]\n";
  std::lock_guard lock(config_append_mutex());
  std::string text;
  try {
    text = read_whole_file(config_file);
  } catch (const IoError&) {
  }
  if (text.find(header) != std::string::npos) {
    log::debug(kTarget, "Submodule {} already in config", name);
    return;
  }
  std::string section = header + "\tactive = true\n\turl = " + config_escape_value(url) + "\n\tpath = " +
                        config_escape_value(path) + "\n";
  UniqueFd file(::open(config_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666));
  if (!file.valid()) throw IoError::from_errno("Failed to open " + show(config_file));
  try {
    write_all(file.get(), section);
    file.close();
  } catch (const IoError& e) {
    throw IoError("Failed to write " + show(config_file) + ": " + e.what(), e.code());
  }
  log::debug(kTarget, "Added submodule {} to .git/config", name);
}

void collect_submodule_commits(Repository& repo, const ObjectId& tree, const std::string& prefix,
                               std::unordered_map<std::string, ObjectId>& commits) {
  for (const TreeEntry& e : repo.objects().read_tree(tree)) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.is_tree()) {
      collect_submodule_commits(repo, e.id, path, commits);
    } else if (e.is_gitlink()) {
      log::info(kTarget, "Found submodule gitlink: {} -> {}", utf8_lossy(path), e.id.hex());
      commits[path] = e.id;
    }
  }
}

void initialize_modules_repo(const fs::path& modules, const fs::path& work_tree, const std::string& url) {
  std::error_code ec;
  if (fs::exists(modules / "config", ec)) {
    log::debug(kTarget, "Modules repo already initialized at {}", show(modules));
    return;
  }
  if (modules.has_parent_path()) {
    log::info(kTarget, "Creating parent directories: {}", show(modules.parent_path()));
    fs::create_directories(modules.parent_path(), ec);
    if (ec)
      throw GitError(fmt::format("Failed to create parent dir {}: {}", show(modules.parent_path()), os_error_text(ec)));
  }
  if (!fs::exists(modules, ec)) {
    log::info(kTarget, "Creating modules dir: {}", show(modules));
    fs::create_directories(modules, ec);
    if (ec) throw GitError(fmt::format("Failed to create modules dir {}: {}", show(modules), os_error_text(ec)));
  }
  if (log::enabled(log::Level::Info, kTarget)) {
    std::vector<std::string> names;
    for (fs::directory_iterator it(modules, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(show(it->path()));
    if (ec) throw IoError::from_code(ec, "Failed to list " + show(modules));
    log::info(kTarget, "Contents of {} before init: {}", show(modules), debug_form(names));
  }
  fs::path git_dir;
  try {
    git_dir = Repository::open(modules).git_dir();
    log::info(kTarget, "Repository already exists at {}", show(modules));
  } catch (const GitError&) {
    log::info(kTarget, "Initializing new git repo at {}", show(modules));
    try {
      git_dir = Repository::init(modules, true, true).git_dir();
    } catch (const Error& e) {
      throw GitError(fmt::format("Failed to init git repo at {}: {}", show(modules), e.what()));
    }
  }
  log::info(kTarget, "Git dir is at: {}", show(git_dir));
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
  log::info(kTarget, "✓ Initialized modules repo: {}", show(modules));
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
  log::debug(kTarget, "Created gitlink at {}: {}", show(work_tree / ".git"), content);
  auto to_work_tree = relative_path(modules, work_tree);
  if (!to_work_tree) throw GitError("Failed to compute relative path from modules dir to worktree");
  write_text(modules / "gitdir", *to_work_tree + "\n");
}

void fetch_single_commit_to_modules(const fs::path& modules, const std::string& url, const std::string& commit,
                                    ProgressSender tx, const std::string& name) {
  send_progress(&tx, name, 20);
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
    log::debug(kTarget, "Commit {} already exists", short_id);
    send_progress(&tx, name, 70);
    write_head();
    return;
  }
  send_progress(&tx, name, 30);
  try {
    parse_url(url);
  } catch (const GitError& e) {
    throw GitError(fmt::format("Invalid URL '{}': {}", log::redact_url_passwords(url), e.what()));
  }
  std::string address = rewrite_url(*repo, url);
  std::optional<Remote> remote;
  try {
    remote.emplace(address);
    remote->connect();
  } catch (const GitError& e) {
    throw GitError(fmt::format("Failed to connect: {}", e.what()));
  }
  send_progress(&tx, name, 40);
  try {
    fetch_objects(*repo, *remote, {*id}, 1);
  } catch (const GitError& e) {
    throw GitError(fmt::format("Failed to receive: {}", e.what()));
  }
  send_progress(&tx, name, 70);
  if (!repo->objects().contains(*id)) throw GitError(fmt::format("Commit {} not found after fetch", short_id));
  write_head();
  log::debug(kTarget, "Fetched commit {} to modules dir", short_id);
}

void checkout_submodule_worktree(const fs::path& modules, const fs::path& work_tree, const std::string& commit) {
  Repository repo = Repository::open(modules);
  ObjectId tree = repo.objects().read_commit(ObjectId::from_hex(commit)).tree;
  checkout_tree_recursive(repo, tree, work_tree);
  log::debug(kTarget, "Checked out files to {}", show(work_tree));
  populate_index_from_tree(repo, tree);
}

namespace {

/// One submodule of a level, checked and resolved, with its recorded commit.
struct SubmoduleJob {
  std::string name, path, key, url;
  ObjectId commit;
};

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

/// Brings one submodule to its commit, then its own submodules.
void run_submodule_job(const Repository& parent, const SubmoduleJob& job, const ProgressSender& tx) {
  const fs::path sub_work_tree = *parent.work_tree() / job.path;
  const fs::path modules = parent.git_dir() / "modules" / job.key;
  const std::string commit = job.commit.hex();
  add_submodule_to_config(parent.config_path(), job.name, job.path, job.url);
  initialize_modules_repo(modules, sub_work_tree, job.url);
  std::error_code ec;
  fs::create_directories(sub_work_tree, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + show(sub_work_tree));
  create_gitlink(sub_work_tree, parent.git_dir(), job.key);
  fetch_slots().acquire();
  try {
    fetch_single_commit_to_modules(modules, job.url, commit, tx, job.name);
  } catch (...) {
    fetch_slots().release();
    throw;
  }
  fetch_slots().release();
  checkout_submodule_worktree(modules, sub_work_tree, commit);
  log::info(kTarget, "✓ Submodule complete: {}", job.name);
  tx.send(ProgressMessage::submodule_finish(job.name));

  std::optional<Repository> sub;
  try {
    sub.emplace(Repository::open(sub_work_tree));
  } catch (const std::exception& e) {
    log::warn(kTarget, "Could not open submodule {} for its own submodules: {}", job.name, e.what());
    return;
  }
  try {
    update_submodules_shallow(*sub, tx);
  } catch (const std::exception& e) {
    // The level goes on, but the failure is not hidden.
    log::error(kTarget, "Nested submodule update failed for {}: {}", job.name, e.what());
  }
}

/// Runs the jobs on up to kParallelFetches threads; each job's progress
/// items stay in order. After a failure no further job starts; the failure
/// of the earliest job is thrown.
void run_submodule_jobs(const Repository& parent, const std::vector<SubmoduleJob>& jobs, const ProgressSender& tx) {
  if (jobs.empty()) return;
  std::vector<std::exception_ptr> failures(jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  auto worker = [&] {
    ProgressSender mine = tx;
    for (std::size_t i = next++; i < jobs.size() && !failed; i = next++) {
      try {
        run_submodule_job(parent, jobs[i], mine);
      } catch (...) {
        failures[i] = std::current_exception();
        failed = true;
      }
    }
  };
  std::size_t count = std::min<std::size_t>(jobs.size(), kParallelFetches);
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  for (const std::exception_ptr& f : failures)
    if (f) std::rethrow_exception(f);
}

}  // namespace

bool is_suspicious_submodule_name(std::string_view name) {
  if (name.empty()) return true;
  // ".." as a component, with "/" or "\\" as separators on every platform.
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (name.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

void update_submodules_shallow(Repository& repo, ProgressSender tx) {
  const fs::path work_tree = repo.require_work_tree();
  const fs::path gitmodules = work_tree / ".gitmodules";
  struct stat st {};
  if (::lstat(gitmodules.c_str(), &st) != 0) {
    log::debug(kTarget, "No .gitmodules file found, skipping submodule initialization");
    return;
  }
  if (S_ISLNK(st.st_mode)) throw GitError("refusing to read .gitmodules: it is a symbolic link");
  log::debug(kTarget, ".gitmodules found at {}", show(gitmodules));
  Config modules_file = Config::parse(read_whole_file(gitmodules), ".gitmodules");
  std::vector<std::string> names = modules_file.subsections("submodule");

  std::string parent_url = get_remote_url(repo);
  log::debug(kTarget, "Parent repository URL: {}", log::redact_url_passwords(parent_url));
  ObjectId head = repo.objects().peel_to_commit(repo.refs().resolve("HEAD"));
  std::unordered_map<std::string, ObjectId> commits;
  collect_submodule_commits(repo, repo.objects().read_commit(head).tree, "", commits);
  log::debug(kTarget, "Found {} submodule commit entries in tree", commits.size());

  // Every entry is checked before anything is written for any of them.
  std::vector<SubmoduleJob> jobs;
  for (const std::string& name : names) {
    if (has_line_break_or_nul(name))
      throw GitError(fmt::format("invalid submodule name {}: it holds a line break or NUL", quote_for_message(name)));
    if (is_suspicious_submodule_name(name)) {
      throw GitError(fmt::format("invalid submodule name {}: it is empty or has a \"..\" component",
                                 quote_for_message(name)));
    }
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
    entry.url = *url;
    std::string resolved = resolve_submodule_url(entry.url, parent_url);
    log::debug(kTarget, "Processing submodule: {} at path: {}", name, entry.path);
    if (resolved != entry.url)
      log::debug(kTarget, "  Resolved URL: {} -> {}", log::redact_url_passwords(entry.url),
                 log::redact_url_passwords(resolved));
    tx.send(ProgressMessage::submodule_update(name, 0));
    auto found = commits.find(key);
    if (found == commits.end()) {
      log::warn(kTarget, "No commit entry found for submodule {} at path {}", name, entry.path);
      tx.send(ProgressMessage::submodule_finish(name));
      continue;
    }
    log::debug(kTarget, "Submodule {} should be at commit {}", name, found->second.hex().substr(0, 7));
    jobs.push_back(SubmoduleJob{name, entry.path, key, resolved, found->second});
  }
  run_submodule_jobs(repo, jobs, tx);
}

}  // namespace rux::git
