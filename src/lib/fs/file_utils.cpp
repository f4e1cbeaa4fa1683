/*
 * Copies folder trees in three ways and searches trees by name under the rules of ignore files.
 * One copy follows links and retries certain I/O errors, one checks the whole tree and then keeps
 * its links, and one keeps links and modification times; all three list folders through
 * for_each_entry, which turns listing errors into IoError. create_symlink_rewritten re-aims links
 * for the two that keep them. The searches hand a caseless pattern to search_tree, which passes
 * over folders it cannot list. The file's own shared state is the replaceable copy function,
 * guarded by a mutex.
 */
#include "lib/fs/file_utils.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/paths.hpp"
#include "lib/base/regex.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileUtilsLog = "rux::utils";

using CopyFileFunction = std::function<void(const fs::path&, const fs::path&)>;

// A static inside a function is built on first use, and the language makes that thread-safe, so
// neither this nor the function slot depends on the start-up order of other files.
std::mutex& copy_function_mutex() {
  static std::mutex mutex;
  return mutex;
}
CopyFileFunction& copy_function_override() {
  static CopyFileFunction function;
  return function;
}

void copy_one_file(const fs::path& from, const fs::path& to) {
  CopyFileFunction override_function;
  {
    // The function is copied under the lock and called after its release. Long copies then do not
    // block each other, and a replacement that itself calls the setter does not deadlock.
    std::lock_guard lock(copy_function_mutex());
    override_function = copy_function_override();
  }
  if (override_function) {
    override_function(from, to);
    return;
  }
  // This overload throws filesystem_error, which copy_file_with_retries relies on to see the error
  // code.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

std::string quoted(const fs::path& path) { return debug_quote(path.native()); }

[[noreturn]] void throw_code(std::error_code code) { throw IoError::from_code(code); }

/// The folder identities on the current recursion path of a link-following copy.
using FolderChain = std::set<std::pair<dev_t, ino_t>>;

void ensure_destination(const fs::path& destination) {
  std::error_code ec;
  (void)fs::status(destination, ec);
  if (!ec) return;
  ec.clear();
  fs::create_directories(destination, ec);
  if (ec) throw_code(ec);
}

/// Calls `visit(entry, target)` for each entry of the folder `source`, with
/// `target` the entry's name under `destination`. Throws the listing's error,
/// or "Invalid file name for path: {}".
template <typename Visit>
void for_each_entry(const fs::path& source, const fs::path& destination, Visit&& visit) {
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) throw_code(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw_code(ec);
    const fs::path entry = it->path();
    if (!entry.has_filename()) {
      throw IoError(fmt::format("Invalid file name for path: {}", quoted(entry)),
                    std::make_error_code(std::errc::invalid_argument));
    }
    visit(entry, destination / entry.filename());
  }
  // An iterator that fails to advance becomes the end iterator and stops the loop, so this check
  // is what reports a listing that broke off midway.
  if (ec) throw_code(ec);
}

/// One file copy, retried after EIO, EPIPE or EDOM up to `retries` times.
void copy_file_with_retries(const fs::path& entry, const fs::path& target, std::uint32_t retries,
                            std::chrono::milliseconds delay) {
  copy_file_retrying(entry, target, retries, delay, [&]() -> std::optional<CopyFailure> {
    try {
      copy_one_file(entry, target);
      return std::nullopt;
    } catch (const fs::filesystem_error& e) {
      // Just filesystem_error is turned into a result that may be retried; another exception
      // leaves at once.
      return CopyFailure{e.code(), os_error_text(e.code())};
    }
  });
}

void copy_with_retries(const fs::path& source, const fs::path& destination, std::uint32_t retries,
                       std::chrono::milliseconds delay, FolderChain& chain) {
  ensure_destination(destination);
  struct stat info {};
  // stat, not lstat: a link to a folder must yield the identity of the folder itself, or a loop
  // would go unnoticed.
  if (::stat(source.c_str(), &info) != 0) throw IoError::from_errno();
  auto identity = std::make_pair(info.st_dev, info.st_ino);
  // Device and inode name a folder whatever path led to it. Meeting one that is still on the chain
  // means the copy has come back into a folder it is in the middle of copying and would never end.
  if (!chain.insert(identity).second) {
    throw IoError(fmt::format("Symbolic link loop at {}", quoted(source)),
                  std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  for_each_entry(source, destination, [&](const fs::path& entry, const fs::path& target) {
    std::error_code type_ec;
    // This follows links, so a linked folder is copied as a real one. A dangling link counts as no
    // folder, and the file copy then reports the error.
    if (fs::is_directory(entry, type_ec)) {
      copy_with_retries(entry, target, retries, delay, chain);
    } else {
      copy_file_with_retries(entry, target, retries, delay);
    }
  });
  // Leaving the folder takes it off the chain, so two sibling links to one folder are both copied
  // and are not mistaken for a loop.
  chain.erase(identity);
}

void set_times(const fs::path& path, const struct stat& source, bool link) {
  // The first slot is the access time, the second the modification time. UTIME_NOW and UTIME_OMIT
  // in the nanoseconds make the kernel ignore the seconds: a link's access time becomes the
  // present, a file's is left alone.
  struct timespec times[2];
  if (link) {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_NOW;
  } else {
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;
  }
  times[1] = source.st_mtim;
  // Without the no-follow flag the time would be set on the file a link points to.
  if (::utimensat(AT_FDCWD, path.c_str(), times, link ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
    throw IoError::from_errno();
  }
}

bool lstat_of(const fs::path& path, struct stat& info);
void remove_tree_entry(const fs::path& path);

void copy_preserving(const fs::path& root, const fs::path& source, const fs::path& destination,
                     const CopyRules& rules) {
  ensure_destination(destination);
  for_each_entry(source, destination, [&](const fs::path& entry, const fs::path& target) {
    // `root` stays fixed through the recursion, so the rules see paths from the top of the copy:
    // with root /s, the entry /s/a/b is "a/b".
    const fs::path relative = entry.lexically_relative(root);
    // Skipping a folder drops everything below it, since the recursion never enters it.
    if (rules.skip && rules.skip(relative)) return;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) throw IoError::from_errno();
    // The rule is asked about entries that are no folder on either side; folders are merged by the
    // recursion.
    if (!S_ISDIR(info.st_mode) && rules.keep_existing) {
      struct stat there {};
      if (lstat_of(target, there) && !S_ISDIR(there.st_mode)) {
        if (rules.keep_existing(relative)) return;
        // Replaced as itself: a link there is never written through.
        remove_tree_entry(target);
      }
    }
    if (S_ISDIR(info.st_mode)) {
      log::debug(kFileUtilsLog, "Directory entry: {} -> {}", quoted(entry), quoted(target));
      copy_preserving(root, entry, target, rules);
    } else if (S_ISLNK(info.st_mode)) {
      log::debug(kFileUtilsLog, "Symlink entry: {} -> {}", quoted(entry), quoted(target));
      create_symlink_rewritten(entry, target, source, destination);
      log::debug(kFileUtilsLog, "Symlink entry rewritten: {} -> {}", quoted(entry), quoted(target));
      set_times(target, info, true);
    } else {
      std::error_code copy_ec;
      fs::copy_file(entry, target, fs::copy_options::overwrite_existing, copy_ec);
      if (copy_ec) throw_code(copy_ec);
      // Times are set after the contents, because writing changes the modification time. Folders
      // get no time of their own here.
      set_times(target, info, false);
    }
  });
}

/// The `lstat` of a path; false when there is nothing at it.
bool lstat_of(const fs::path& path, struct stat& info) {
  if (::lstat(path.c_str(), &info) == 0) return true;
  // ENOENT alone counts as absence. Other errors, such as ENOTDIR for a path that runs through a
  // file, are thrown, so callers cannot mistake them for a free name.
  if (errno == ENOENT) return false;
  throw IoError::from_errno();
}

/// Whether a link target read at `depth` folders below the copied root stays
/// inside it however the links it passes are resolved: ".." components only
/// at its start, no more of them than `depth`. Links it passes through are
/// checked on their own.
bool relative_target_stays_inside(const fs::path& target, std::size_t depth) {
  std::size_t ups = 0;
  bool descended = false;
  for (const auto& part : target) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // At depth 2, "../../x" passes and "../../../x" fails on its third step. "a/../b" is refused
      // at any depth: if "a" is a link, ".." leads to the parent of wherever that link points.
      if (descended || ++ups > depth) return false;
    } else {
      descended = true;
    }
  }
  return true;
}

std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root);

/// Checks every entry below `folder` (at `depth` below `root`) before a copy
/// that keeps links.
void check_tree_keeping_links(const fs::path& root, const fs::path& folder, std::size_t depth) {
  // The visitor ignores its second argument, so `folder` merely fills the place of a destination.
  for_each_entry(folder, folder, [&](const fs::path& entry, const fs::path&) {
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) throw IoError::from_errno();
    if (S_ISDIR(info.st_mode)) {
      // Entries directly in the root have depth 0, so a link in root/a has depth 1 and may start
      // with one "..".
      check_tree_keeping_links(root, entry, depth + 1);
    } else if (S_ISLNK(info.st_mode)) {
      std::error_code ec;
      fs::path target = fs::read_symlink(entry, ec);
      if (ec) throw_code(ec);
      bool inside = false;
      if (target.is_absolute()) {
        auto rest = strip_root(target, root);
        // Depth 0 allows no ".." at all in what remains. With root /s, the target /s/a/b passes,
        // /s/a/../b is refused, and /s itself passes with an empty rest.
        inside = rest && relative_target_stays_inside(*rest, 0);
      } else {
        inside = relative_target_stays_inside(target, depth);
      }
      if (!inside) {
        throw IoError(fmt::format("{} points outside {}", quoted(entry), quoted(root)),
                      std::make_error_code(std::errc::operation_not_permitted));
      }
    } else if (!S_ISREG(info.st_mode)) {
      // Opening a named pipe could block the copy, and a device has no plain contents to copy, so
      // the check ends here for both.
      throw IoError(fmt::format("{} is no folder, regular file or link", quoted(entry)),
                    std::make_error_code(std::errc::operation_not_permitted));
    }
  });
}

[[noreturn]] void throw_in_the_way(const fs::path& path) {
  throw IoError(fmt::format("{} is in the way", quoted(path)), std::make_error_code(std::errc::file_exists));
}

void copy_keeping_links(const fs::path& root, const fs::path& source, const fs::path& destination_root,
                        const fs::path& destination, std::uint32_t retries, std::chrono::milliseconds delay,
                        const CopyRules& rules) {
  for_each_entry(source, destination, [&](const fs::path& entry, const fs::path& target) {
    const fs::path relative = entry.lexically_relative(root);
    if (rules.skip && rules.skip(relative)) return;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0) throw IoError::from_errno();
    struct stat there {};
    // Taken before anything changes, because it later decides whether the entry is reported as
    // made.
    const bool present = lstat_of(target, there);
    if (S_ISDIR(info.st_mode)) {
      if (!present) {
        // One level is enough, since the recursion has already dealt with the parent. The umask
        // narrows the mode; the source folder's mode is not carried over.
        if (::mkdir(target.c_str(), 0777) != 0) throw IoError::from_errno();
        // A folder is reported before its contents, so the reports name parents ahead of children,
        // and those made before a later failure have already been told.
        if (rules.made) rules.made(relative);
      } else if (!S_ISDIR(there.st_mode)) {
        // `there` comes from lstat, so even a link to a folder is in the way, and the copy does
        // not descend through it.
        throw_in_the_way(target);
      }
      copy_keeping_links(root, entry, destination_root, target, retries, delay, rules);
      return;
    }
    if (present && S_ISDIR(there.st_mode)) throw_in_the_way(target);
    if (present && rules.keep_existing && rules.keep_existing(relative)) return;
    // A link at the target would make the file copy write to whatever it points at, and a new link
    // cannot be created over an existing name. A plain file over a plain file needs no removal, as
    // the copy overwrites it.
    if (present && (S_ISLNK(there.st_mode) || S_ISLNK(info.st_mode))) remove_tree_entry(target);
    if (S_ISLNK(info.st_mode)) {
      create_symlink_rewritten(entry, target, root, destination_root);
    } else {
      copy_file_with_retries(entry, target, retries, delay);
    }
    // Reported after the copy has succeeded, and just for names that did not exist before;
    // replaced entries are not reported.
    if (!present && rules.made) rules.made(relative);
  });
}

/// Whether `path` lies under `root`, compared component by component; the
/// rest below the root when it does.
std::optional<fs::path> strip_root(const fs::path& path, const fs::path& root) {
  // Comparing components and not text keeps /a/bc from counting as below /a/b. The path /a/b/c
  // gives "c", and /a/b itself gives an empty path, which differs from no result. The work is
  // purely on the text: links and ".." are not resolved.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  fs::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

void remove_tree_entry(const fs::path& path) {
  // A link is removed as a link; a folder with its tree, by the file layer
  // (no link inside it followed).
  try {
    const files::Split place = files::split(path);
    files::remove_directory_all(place.base, place.name);
  } catch (const IoError& e) {
    // The error is rebuilt from its code alone, like the other system failures here.
    throw_code(e.code());
  }
}


// --- tree search ------------------------------------------------------------

/// One rule of an ignore file.
struct IgnoreRule {
  // A rule without a pattern stays in the list but can never match.
  std::optional<Regex> regex;  ///< none when the glob gives no valid pattern
  bool negated = false;
  // Set by a trailing "/" in the rule; such a rule is passed over for files and links.
  bool directory_only = false;
};

/// The rules of one ignore file, matched against paths relative to its folder.
struct IgnoreFile {
  fs::path folder;
  std::vector<IgnoreRule> rules;
};

/// Translates one glob of an ignore file into a regular expression over
/// "/"-separated relative paths.
std::string glob_to_regex(std::string_view glob, bool anchored) {
  std::string out = anchored ? "^" : "^(?:.*/)?";
  for (size_t i = 0; i < glob.size(); ++i) {
    char c = glob[i];
    if (c == '*') {
      if (i + 1 < glob.size() && glob[i + 1] == '*') {
        bool at_start = i == 0 || glob[i - 1] == '/';
        bool at_end = i + 2 == glob.size();
        bool before_slash = i + 2 < glob.size() && glob[i + 2] == '/';
        if (at_start && before_slash) {
          out += "(?:.*/)?";
          i += 2;
          continue;
        }
        if (at_start && at_end) {
          out += ".*";
          i += 1;
          continue;
        }
        // Beside other characters two stars act as one and stop at a slash, as in "a**b".
        out += "[^/]*";
        i += 1;
        continue;
      }
      out += "[^/]*";
    } else if (c == '?') {
      out += "[^/]";
    } else if (c == '[') {
      // The search starts one place late so that a "]" right after the bracket belongs to the set:
      // "[]a]" holds "]" and "a". Without a closing bracket the "[" is literal.
      size_t close = glob.find(']', i + 2);
      if (close == std::string_view::npos) {
        out += "\\[";
        continue;
      }
      std::string_view set = glob.substr(i + 1, close - i - 1);
      out += '[';
      size_t start = 0;
      if (!set.empty() && (set[0] == '!' || set[0] == '^')) {
        out += '^';
        start = 1;
      }
      for (size_t k = start; k < set.size(); ++k) {
        // These characters are escaped so that the regular expression takes them literally. A
        // hyphen is left as it is, so ranges work: "[!a-c]" becomes [^a-c].
        if (set[k] == '\\' || set[k] == '[' || set[k] == ']') out += '\\';
        out += set[k];
      }
      out += ']';
      i = close;
    } else if (c == '\\' && i + 1 < glob.size()) {
      // The backslash makes the next character literal, so "\*" matches a star. A backslash at the
      // very end falls to the last branch and matches itself.
      out += regex_escape(glob.substr(i + 1, 1));
      ++i;
    } else {
      out += regex_escape(std::string_view(&glob[i], 1));
    }
  }
  out += "$";
  return out;
}

std::optional<IgnoreFile> read_ignore_file(const fs::path& folder, const char* name) {
  std::string text;
  try {
    text = read_file(folder / name);
  } catch (const IoError&) {
    // A missing file is the ordinary case; an unreadable one is likewise treated as having no
    // rules.
    return std::nullopt;
  }
  IgnoreFile file{folder, {}};
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Trailing spaces are dropped unless a backslash precedes the last one; glob_to_regex later
    // turns that pair into a literal space.
    while (!line.empty() && line.back() == ' ' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
      line.pop_back();
    }
    if (line.empty() || line[0] == '#') continue;
    IgnoreRule rule;
    std::string_view glob = line;
    if (glob[0] == '!') {
      rule.negated = true;
      glob.remove_prefix(1);
    } else if (glob.size() >= 2 && glob[0] == '\\' && (glob[1] == '!' || glob[1] == '#')) {
      // The backslash shields a leading "!" or "#" from its special meaning: "\#x" is a rule for
      // the name "#x".
      glob.remove_prefix(1);
    }
    if (!glob.empty() && glob.back() == '/') {
      // The closing slash must go before the anchor test below; otherwise "build/" would count as
      // anchored and match just beside its ignore file.
      rule.directory_only = true;
      glob.remove_suffix(1);
    }
    if (glob.empty()) continue;
    // Tested while a leading slash is still there, since "/build" is anchored by that slash alone.
    // The slash is then removed because the relative paths have none.
    bool anchored = glob.find('/') != std::string_view::npos;
    if (glob[0] == '/') glob.remove_prefix(1);
    rule.regex = Regex::try_compile(glob_to_regex(glob, anchored));
    file.rules.push_back(std::move(rule));
  }
  return file;
}

/// Whether a folder or one of its ancestors holds ".git".
bool inside_git_work_tree(const fs::path& folder) {
  std::error_code ec;
  for (fs::path p = folder; !p.empty(); p = p.parent_path()) {
    if (fs::exists(p / ".git", ec)) return true;
    // The parent of "/" is "/" again, so without this the loop would not end.
    if (p == p.parent_path()) break;
  }
  return false;
}

/// The ignore files in force in one folder, the deepest last.
using IgnoreStack = std::vector<std::shared_ptr<IgnoreFile>>;

/// The verdict of the ignore files for one path: the deepest file with a
/// matching rule decides (".ignore" before ".gitignore"), its last matching
/// rule wins.
bool is_ignored(const IgnoreStack& stack, const fs::path& path, bool is_dir) {
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
    const IgnoreFile& file = **it;
    auto rest = strip_root(path, file.folder);
    // A path outside the ignore file's folder is none of that file's concern.
    if (!rest) continue;
    std::string relative = rest->generic_string();
    for (auto rule = file.rules.rbegin(); rule != file.rules.rend(); ++rule) {
      if (rule->directory_only && !is_dir) continue;
      // The first hit from the end settles it, and shallower files are not asked. With "*.log"
      // followed by "!keep.log", keep.log meets the negated rule first and is not ignored, while
      // a.log falls through to "*.log".
      if (rule->regex && rule->regex->matches(relative)) return !rule->negated;
    }
  }
  return false;
}

void push_ignore_files(IgnoreStack& stack, const fs::path& folder, bool in_git) {
  if (in_git) {
    // Pushed before ".ignore" because is_ignored reads the stack from its end, which gives
    // ".ignore" the first say. Outside a git tree ".gitignore" has no effect.
    if (auto file = read_ignore_file(folder, ".gitignore")) stack.push_back(std::make_shared<IgnoreFile>(std::move(*file)));
  }
  if (auto file = read_ignore_file(folder, ".ignore")) stack.push_back(std::make_shared<IgnoreFile>(std::move(*file)));
}

// The stack is taken by value, so rules added for one folder reach its subfolders but not its
// siblings. The shared pointers keep the copies from duplicating compiled patterns.
void walk_folder(const fs::path& folder, IgnoreStack stack, bool in_git, const Regex& pattern,
                 std::vector<std::string>& matches) {
  if (!in_git) {
    std::error_code ec;
    // A repository nested below the start switches ".gitignore" on for its own subtree.
    in_git = fs::exists(folder / ".git", ec);
  }
  push_ignore_files(stack, folder, in_git);
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be listed contributes nothing and does not stop the search.
  if (ec) return;
  std::vector<fs::path> subfolders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code type_ec;
    bool is_link = it->is_symlink(type_ec);
    // Links are matched by name but never entered, which keeps the walk free of loops.
    bool is_dir = !is_link && it->is_directory(type_ec);
    // An ignored folder is neither reported nor entered, so a negated rule for something inside it
    // has no effect.
    if (is_ignored(stack, entry, is_dir)) continue;
    if (pattern.matches(utf8_lossy(entry.filename().native()))) matches.push_back(utf8_lossy(entry.native()));
    if (is_dir) subfolders.push_back(entry);
  }
  // Descending after the listing is done keeps open folder handles from piling up with depth, and
  // puts a folder's own matches ahead of deeper ones.
  for (const auto& sub : subfolders) walk_folder(sub, stack, in_git, pattern, matches);
}

std::vector<std::string> search_tree(const std::string& root_text, const Regex& pattern) {
  fs::path root = expand_tilde(fs::path(root_text));
  std::vector<std::string> matches;
  std::error_code ec;
  if (!fs::exists(root, ec)) return matches;
  // Ignore files of the folders above the root apply too.
  fs::path absolute = fs::absolute(root, ec);
  if (ec) absolute = root;
  bool in_git = inside_git_work_tree(absolute);
  IgnoreStack stack;
  std::vector<fs::path> ancestors;
  for (fs::path p = absolute.parent_path(); !p.empty(); p = p.parent_path()) {
    ancestors.push_back(p);
    if (p == p.parent_path()) break;
  }
  // The ancestors were gathered from the nearest upwards; the reverse order puts the outermost
  // first, as the stack requires.
  for (auto it = ancestors.rbegin(); it != ancestors.rend(); ++it) {
    // Each ancestor must itself lie in a work tree, so a ".gitignore" above the repository is
    // passed over.
    push_ignore_files(stack, *it, in_git && inside_git_work_tree(*it));
  }
  // The root is tested by name alone; ignore rules do not apply to it.
  if (pattern.matches(utf8_lossy(root.filename().native()))) matches.push_back(utf8_lossy(root.native()));
  if (fs::is_directory(root, ec)) {
    // Walk with absolute folders so ignore rules of ancestors line up, then
    // report paths under the root as given.
    std::vector<std::string> found;
    walk_folder(absolute, stack, in_git, pattern, found);
    std::string prefix = utf8_lossy(absolute.native());
    std::string given = utf8_lossy(root.native());
    for (auto& match : found) {
      // For the root "proj" given in /w, the found /w/proj/src becomes proj/src.
      if (prefix != given && match.rfind(prefix, 0) == 0) match = given + match.substr(prefix.size());
      matches.push_back(std::move(match));
    }
  }
  return matches;
}

}  // namespace

void copy_dir_contents(const fs::path& source, const fs::path& destination) {
  // Three retries mean up to four tries, counted for each file separately.
  copy_dir_contents_with_retries(source, destination, 3, std::chrono::milliseconds(100));
}

void copy_dir_contents_with_retries(const fs::path& source, const fs::path& destination, std::uint32_t retries,
                                    std::chrono::milliseconds delay) {
  FolderChain chain;
  copy_with_retries(source, destination, retries, delay, chain);
}

void copy_dir_contents_keeping_links(const fs::path& source, const fs::path& destination, std::uint32_t retries,
                                     std::chrono::milliseconds delay, const CopyRules& rules) {
  struct stat info {};
  // lstat makes a link as the source an error here, whereas the link-following copy accepts one.
  if (::lstat(source.c_str(), &info) != 0) throw IoError::from_errno();
  if (!S_ISDIR(info.st_mode)) {
    throw IoError(fmt::format("{} is no folder", quoted(source)), std::make_error_code(std::errc::not_a_directory));
  }
  // The whole tree is checked before anything is written, so a refused tree leaves the destination
  // untouched.
  check_tree_keeping_links(source, source, 0);
  ensure_destination(destination);
  copy_keeping_links(source, source, destination, destination, retries, delay, rules);
}

void copy_dir_contents_preserving_mtime(const fs::path& source, const fs::path& destination, const CopyRules& rules) {
  copy_preserving(source, source, destination, rules);
}

void create_symlink_rewritten(const fs::path& source_link, const fs::path& destination_link,
                              const fs::path& source_root, const fs::path& destination_root) {
  std::error_code ec;
  (void)fs::status(destination_link, ec);
  if (!ec) {
    struct stat info {};
    if (::lstat(destination_link.c_str(), &info) != 0) throw IoError::from_errno();
    // A link cannot be created over an existing name, so what is there goes first; a folder goes
    // with its whole tree.
    remove_tree_entry(destination_link);
  }
  ec.clear();
  fs::path target = fs::read_symlink(source_link, ec);
  if (ec) throw_code(ec);
  // Relative targets, and absolute ones outside `source_root`, are kept word for word.
  if (target.is_absolute()) {
    if (auto rest = strip_root(target, source_root)) {
      // Joining an empty rest would add a trailing separator, so a link to the root itself is
      // handled apart.
      fs::path rebased = rest->empty() ? destination_root : destination_root / *rest;
      if (!destination_link.has_parent_path()) {
        throw IoError("Destination symlink has no parent", std::make_error_code(std::errc::invalid_argument));
      }
      // With roots /s and /d, a link /s/a/l to /s/b/f is created at /d/a/l with the target ../b/f,
      // so the copied tree can be moved as a whole.
      fs::path relative = rebased.lexically_relative(destination_link.parent_path());
      // The relative form is empty when none exists, for example between an absolute and a
      // relative path; the rebased path then serves.
      target = relative.empty() ? rebased : relative;
    }
  }
  fs::create_symlink(target, destination_link, ec);
  if (ec) throw_code(ec);
}

std::vector<std::string> find_directories_by_name(const std::string& root, const std::string& name) {
  // The pattern fixes the end of the name, where extra dots are allowed, and sets no start anchor.
  // Escaping keeps dots in `name` literal.
  auto pattern = Regex::try_compile(regex_escape(name) + "\\.*$", {.caseless = true});
  if (!pattern) return {};
  std::vector<std::string> kept;
  for (auto& match : search_tree(root, *pattern)) {
    // Just the outermost matches survive: with /a/x kept, /a/x/b/x is dropped. The erase below
    // covers the opposite order, when the outer one arrives later.
    bool nested = std::any_of(kept.begin(), kept.end(),
                              [&](const std::string& k) { return match.compare(0, k.size(), k) == 0; });
    if (nested) continue;
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [&](const std::string& k) { return k.compare(0, match.size(), match) == 0; }),
               kept.end());
    kept.push_back(std::move(match));
  }
  std::vector<std::string> folders;
  for (auto& match : kept) {
    std::error_code ec;
    // is_directory follows links, so a link to a folder is returned as well.
    if (fs::is_directory(fs::path(match), ec)) folders.push_back(std::move(match));
  }
  return folders;
}

std::vector<std::string> find_by_name_and_extension(const std::string& root, const std::string& name,
                                                    const std::string& extension) {
  std::string_view ext = extension;
  // ".json" and "json" are thus the same request. The type is not tested, so a folder with a
  // fitting name is returned too.
  if (!ext.empty() && ext[0] == '.') ext.remove_prefix(1);
  auto pattern = Regex::try_compile(regex_escape(name) + "\\." + regex_escape(ext) + "$", {.caseless = true});
  if (!pattern) return {};
  return search_tree(root, *pattern);
}

std::optional<std::string> normalize_path_for_comparison(const std::string& path) {
  std::error_code ec;
  // canonical resolves links and dots but needs the path to exist; a missing one gives no result.
  fs::path canonical = fs::canonical(expand_tilde(fs::path(path)), ec);
  if (ec) return std::nullopt;
  std::string text = utf8_lossy(canonical.native());
  while (!text.empty() && text.back() == '/') text.pop_back();
  while (!text.empty() && text.back() == '\\') text.pop_back();
  // For "/" the text is empty by now, which still differs from the absent result of an
  // unresolvable path.
  return text;
}

#ifdef RUX_TESTING
namespace testing {
void set_copy_file_function(std::function<void(const fs::path&, const fs::path&)> copy) {
  std::lock_guard lock(copy_function_mutex());
  // An empty function restores the normal copy, since copy_one_file tests it before use.
  copy_function_override() = std::move(copy);
}
}  // namespace testing
#endif

void copy_file_retrying(const fs::path& source, const fs::path& target, std::uint32_t retries,
                        std::chrono::milliseconds delay, const std::function<std::optional<CopyFailure>()>& copy) {
  for (std::uint32_t attempts = 1;; ++attempts) {
    const std::optional<CopyFailure> failure = copy();
    if (!failure) return;
    const int number = failure->code.value();
    // Error numbers mean errno values in these two categories alone; the same number elsewhere
    // would be a different error.
    const bool retryable = (failure->code.category() == std::system_category() ||
                            failure->code.category() == std::generic_category()) &&
                           (number == EIO || number == EPIPE || number == EDOM);
    // With 3 retries, failures 1 to 3 wait and try again and the fourth throws "after 4 attempts".
    // Zero retries give a single try, and any other error throws at its first occurrence.
    if (retryable && attempts <= retries) {
      std::fprintf(stderr, "Warning: Failed to copy %s to %s (attempt %u/%u): %s. Retrying...\n",
                   quoted(source).c_str(), quoted(target).c_str(), attempts, retries, failure->text.c_str());
      std::this_thread::sleep_for(delay);
      continue;
    }
    throw IoError(fmt::format("Failed to copy {} to {} after {} attempts: {}", quoted(source), quoted(target),
                              attempts, failure->text),
                  failure->code);
  }
}

}  // namespace rux
