/*
 * Creates and opens git repositories on disk and reads the configuration, identity and shallow
 * list that go with them. Both init and open settle three paths, the git folder, the common folder
 * and an optional work tree, and hand them to the private constructor, which builds the object and
 * reference stores from them. Configuration and the shallow list live in the common folder, so
 * linked work trees share them. Neither is cached: each lookup reads the files again.
 */
#include "lib/git/repository.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/tree.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::git {

namespace fs = std::filesystem;

// The stores are built from the members, not from the parameters, which are already moved from.
// This relies on git_dir_ and common_dir_ being declared before objects_ and refs_ in the class.
Repository::Repository(fs::path git_dir, fs::path common_dir, std::optional<fs::path> work_tree)
    : git_dir_(std::move(git_dir)),
      common_dir_(std::move(common_dir)),
      work_tree_(std::move(work_tree)),
      objects_(std::make_unique<ObjectStore>(common_dir_ / "objects")),
      refs_(std::make_unique<RefStore>(git_dir_, common_dir_)) {}

// A moved-from repository holds null store pointers, so its objects() and refs() must not be
// called.
Repository::Repository(Repository&&) noexcept = default;
Repository& Repository::operator=(Repository&&) noexcept = default;
Repository::~Repository() = default;

namespace {

// Folders that already exist are no error, which lets init run over a partly prepared tree.
void make_dirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + p.string());
}

/// HEAD with objects and refs, or HEAD with a "commondir" file (the git
/// folder of a linked work tree).
bool looks_like_git_dir(const fs::path& p) {
  // A check that fails, for example for lack of permission, counts as "not a git folder" instead
  // of throwing.
  std::error_code ec;
  if (!fs::is_regular_file(p / "HEAD", ec)) return false;
  // A linked work tree's folder has its own HEAD while objects and shared refs sit in the common
  // folder, so these are not required here.
  if (fs::is_regular_file(p / "commondir", ec)) return true;
  return fs::is_directory(p / "objects", ec) && fs::is_directory(p / "refs", ec);
}

// Works on the text of the path: ".." is folded without resolving symbolic links, and the path
// need not exist.
fs::path normal(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

}  // namespace

std::string destination_not_empty_message(const fs::path& path) {
  return messages::lookup_message("git.destination_not_empty", {{"path", path.string()}});
}

std::string destination_not_a_folder_message(const fs::path& path) {
  return messages::lookup_message("git.destination_not_a_folder", {{"path", path.string()}});
}

Repository Repository::init(const fs::path& path, bool bare, bool require_empty) {
  std::error_code ec;
  if (fs::exists(path, ec)) {
    if (!fs::is_directory(path, ec)) {
      throw GitError(destination_not_a_folder_message(path));
    }
    // is_empty returns false on an error, so a folder that cannot be listed is refused too.
    if (require_empty && !fs::is_empty(path, ec))
      throw GitError(destination_not_empty_message(path));
  }
  fs::path git_dir = bare ? path : path / ".git";
  make_dirs(git_dir / "objects" / "pack");
  make_dirs(git_dir / "objects" / "info");
  make_dirs(git_dir / "refs" / "heads");
  make_dirs(git_dir / "refs" / "tags");
  write_file_atomic(git_dir / "HEAD", "ref: refs/heads/master\n");
  std::string config = bare ? "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = true\n"
                            : "[core]\n\trepositoryformatversion = 0\n\tfilemode = true\n\tbare = false\n"
                              "\tlogallrefupdates = true\n";
  write_file_atomic(git_dir / "config", config);
  // A new repository is its own common folder, hence the same path twice.
  fs::path g = normal(git_dir);
  return Repository(g, g, bare ? std::nullopt : std::optional<fs::path>(normal(path)));
}

Repository Repository::open(const fs::path& path) {
  fs::path folder = normal(path);
  std::error_code ec;
  fs::path git_dir;
  std::optional<fs::path> work_tree;
  fs::path dot_git = folder / ".git";
  // A ".git" entry is tried before the folder itself. A ".git" folder lacking the expected
  // contents falls through to the last check.
  if (fs::is_directory(dot_git, ec) && looks_like_git_dir(dot_git)) {
    git_dir = dot_git;
    work_tree = folder;
  } else if (fs::is_regular_file(dot_git, ec)) {
    std::string text = read_whole_file(dot_git);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.rfind("gitdir: ", 0) != 0) throw GitError(fmt::format("invalid gitfile format: {}", dot_git.string()));
    // Skips the 8 characters of "gitdir: ". In /src/wt, "gitdir: ../main/.git/worktrees/wt" gives
    // /src/main/.git/worktrees/wt.
    fs::path target = text.substr(8);
    git_dir = normal(target.is_absolute() ? target : folder / target);
    // A gitfile with a bad target ends the search; the folder itself is not tried as a git folder.
    if (!looks_like_git_dir(git_dir)) throw NotFoundError(fmt::format("could not find repository at '{}'", git_dir.string()));
    work_tree = folder;
  } else if (looks_like_git_dir(folder)) {
    git_dir = folder;
  } else {
    throw NotFoundError(fmt::format("could not find repository at '{}'", folder.string()));
  }
  fs::path common = git_dir;
  if (fs::is_regular_file(git_dir / "commondir", ec)) {
    std::string text = read_whole_file(git_dir / "commondir");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    fs::path c = text;
    // A relative entry counts from the git folder: "../.." in /src/main/.git/worktrees/wt leads to
    // /src/main/.git.
    common = normal(c.is_absolute() ? c : git_dir / c);
  }
  Config cfg = Config::load(common / "config");
  if (!work_tree || work_tree == folder) {
    // core.worktree replaces even the work tree found through ".git".
    if (auto wt = cfg.get("core.worktree")) {
      fs::path w = *wt;
      work_tree = normal(w.is_absolute() ? w : git_dir / w);
    } else if (!work_tree && cfg.get_bool("core.bare") == false && git_dir.filename() == ".git") {
      work_tree = git_dir.parent_path();
    }
  }
  return Repository(git_dir, common, work_tree);
}

const fs::path& Repository::require_work_tree() const {
  if (!work_tree_) throw GitError("Repository has no working directory");
  return *work_tree_;
}

std::vector<fs::path> user_config_files() {
  std::vector<fs::path> files;
  const std::optional<fs::path> home = user_dirs::home();
  // An empty variable counts as unset. A set one replaces only ~/.gitconfig; the configuration
  // folder's file is still listed.
  if (const char* global = std::getenv("GIT_CONFIG_GLOBAL"); global && *global) files.emplace_back(global);
  else if (home) files.push_back(*home / ".gitconfig");
  if (const std::optional<fs::path> config_folder = user_dirs::config()) files.push_back(*config_folder / "git/config");
  const char* no_system = std::getenv("GIT_CONFIG_NOSYSTEM");
  if (!no_system || !*no_system) files.emplace_back("/etc/gitconfig");
  return files;
}

std::vector<Config> Repository::config_layers() const {
  std::vector<Config> layers;
  // Loaded outside the try block, so an error in the repository's own configuration reaches the
  // caller.
  layers.push_back(config());
  for (const auto& file : user_config_files()) {
    try {
      layers.push_back(Config::load(file));
    } catch (const Error&) {
      // An unreadable or malformed user file does not stop repository work.
    }
  }
  return layers;
}

std::optional<std::string> Repository::config_value(const std::string& key) const {
  for (const Config& layer : config_layers()) {
    // A key present with an empty value also ends the search, hiding later layers.
    if (auto value = layer.get(key)) return value;
  }
  return std::nullopt;
}

Identity Repository::identity() const {
  Identity who;
  // An empty name or email leaves the default of Identity in place.
  if (auto n = config_value("user.name"); n && !n->empty()) who.name = *n;
  if (auto e = config_value("user.email"); e && !e->empty()) who.email = *e;
  return who;
}

std::vector<ObjectId> Repository::shallow() const {
  std::vector<ObjectId> out;
  std::error_code ec;
  fs::path p = common_dir_ / "shallow";
  if (!fs::exists(p, ec)) return out;
  std::string text = read_whole_file(p);
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    std::string_view line(text.data() + pos, (eol == std::string::npos ? text.size() : eol) - pos);
    // Lines that do not parse as an id are skipped silently.
    if (auto id = ObjectId::parse_hex(line)) out.push_back(*id);
    // With a 40-digit id the first newline is at 40 and reading resumes at 41; a last line without
    // newline is still read.
    pos = eol == std::string::npos ? text.size() : eol + 1;
  }
  return out;
}

void Repository::write_shallow(const std::vector<ObjectId>& ids) const {
  std::vector<ObjectId> sorted = ids;
  // Sorting comes first because unique drops only adjacent duplicates.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  fs::path p = common_dir_ / "shallow";
  if (sorted.empty()) {
    try {
      files::remove_directory_all(common_dir_, p.filename());
    } catch (const IoError&) {
    }
    return;
  }
  std::string text;
  for (const auto& id : sorted) text += id.hex() + "\n";
  write_file_atomic(p, text);
}

}  // namespace rux::git
