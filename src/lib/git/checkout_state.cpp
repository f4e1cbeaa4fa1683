/*
 * Compares the tree of HEAD's commit with the git index, both reduced to lists of path, mode and
 * id, then descends into the submodules. incomplete_checkout starts check at depth 0; check opens
 * the repository, flattens its tree, parses the raw index file and calls itself for a submodule
 * once that one's HEAD matches the recorded commit. The first difference ends the walk as a thrown
 * Incomplete, whose text incomplete_checkout returns. The contents of tracked files are not
 * compared with their blobs, so a local edit does not make a checkout incomplete.
 */
#include "lib/git/checkout_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "lib/git/config.hpp"
#include "lib/git/index.hpp"
#include "lib/git/object.hpp"
#include "lib/git/repository.hpp"
#include "lib/git/submodule.hpp"
#include "lib/git/util.hpp"

namespace rux::git {
namespace {

namespace fs = std::filesystem;

/// What the comparison needs of an entry: its path, mode and id.
using PathEntry = std::tuple<std::string, std::uint32_t, ObjectId>;

/// A problem found; the text says what is wrong.
struct Incomplete {
  // Incomplete does not derive from std::exception, so the handlers for std::exception in check
  // let it pass with its own text.
  std::string reason;
};

// Appends the entries below `tree` depth first, with paths built from the root: prefix "src" and
// name "a.cpp" give "src/a.cpp". Trees themselves are not listed, as the index holds none of their
// own; submodule commits are, and check picks them out by mode later.
void flatten_tree(Repository& repo, const ObjectId& tree, const std::string& prefix, std::vector<PathEntry>& out) {
  for (const TreeEntry& e : repo.objects().read_tree(tree)) {
    std::string path = prefix.empty() ? e.name : prefix + "/" + e.name;
    if (e.is_tree()) {
      flatten_tree(repo, e.id, path, out);
    } else {
      // The mode goes through index_mode because check compares it for equality with the one
      // stored in the index.
      out.emplace_back(std::move(path), index_mode(e.mode), e.id);
    }
  }
}

/// The stage-0 entries of an index file, or Incomplete when it cannot be
/// read as one (or holds unmerged entries).
std::vector<PathEntry> read_index_entries(const fs::path& file, const std::string& where) {
  auto data = read_file_if_present(file);
  if (!data) throw Incomplete{fmt::format("{} has no index", where)};
  const std::string& d = *data;
  auto broken = [&] { return Incomplete{fmt::format("the index of {} cannot be read", where)}; };
  // The smallest index is a 12-byte header and a 20-byte trailing hash; this check also keeps the
  // subtraction for `end` from wrapping.
  if (d.size() < 12 + 20 || d.compare(0, 4, "DIRC") != 0) throw broken();
  const std::uint32_t version = read_be32(d.data() + 4);
  if (version < 2 || version > 4) throw broken();
  const std::uint32_t count = read_be32(d.data() + 8);
  const std::size_t end = d.size() - 20;  // the trailer
  std::size_t pos = 12;
  std::vector<PathEntry> entries;
  // An entry takes at least 62 bytes, so the file's size bounds the reservation and a damaged
  // count cannot ask for a huge one.
  entries.reserve(std::min<std::size_t>(count, d.size() / 62));
  std::string previous;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::size_t start = pos;
    // The fixed part is 62 bytes: the mode at offset 24, the 20-byte id at 40 and the flags at 60.
    if (pos + 62 > end) throw broken();
    const std::uint32_t mode = read_be32(d.data() + pos + 24);
    const ObjectId id = ObjectId::from_raw(d.data() + pos + 40);
    const std::uint16_t flags = static_cast<std::uint16_t>(static_cast<unsigned char>(d[pos + 60]) << 8 |
                                                           static_cast<unsigned char>(d[pos + 61]));
    pos += 62;
    // This bit announces two more bytes of flags, which version 2 does not have. They are skipped
    // unread.
    if ((flags & 0x4000) != 0) {
      if (version < 3 || pos + 2 > end) throw broken();
      pos += 2;
    }
    std::string name;
    // Version 4 stores a name as the number of bytes to drop from the end of the previous name,
    // plus the new ending. After "src/a.cpp", a strip of 5 and the text "b.cpp" give "src/b.cpp".
    // These entries have no padding.
    if (version == 4) {
      std::uint64_t strip = 0;
      // The bytes 0x80 0x00 decode to 128: the first gives 0 and continues, the second gives (0 +
      // 1) << 7. At most nine bytes are accepted, which keeps the value within 64 bits.
      for (int shift = 0;; shift += 7) {
        if (pos >= end || shift > 56) throw broken();
        const unsigned char c = static_cast<unsigned char>(d[pos++]);
        // The offset encoding of git: each further byte adds one before shifting.
        strip = shift == 0 ? (c & 0x7f) : ((strip + 1) << 7) | (c & 0x7f);
        if ((c & 0x80) == 0) break;
      }
      // Without this check the length passed to substr would wrap around.
      if (strip > previous.size()) throw broken();
      const auto nul = d.find('\0', pos);
      if (nul == std::string::npos || nul >= end) throw broken();
      name = previous.substr(0, previous.size() - strip) + d.substr(pos, nul - pos);
      pos = nul + 1;
    } else {
      // The name is read up to its NUL, so the length in the low flag bits is not needed. Padding
      // counts from the entry's start: a 10-byte name ends at 72 and the entry at 80, a 9-byte
      // name ends at 71 and the entry at 72.
      const auto nul = d.find('\0', pos);
      if (nul == std::string::npos || nul >= end) throw broken();
      name = d.substr(pos, nul - pos);
      // 1 to 8 NUL bytes pad the entry to a multiple of eight.
      pos = start + ((pos - start + name.size() + 8) & ~std::size_t(7));
      if (pos > end) throw broken();
    }
    // Bits 12 and 13 hold the merge stage; anything but 0 belongs to an unresolved conflict.
    if (((flags >> 12) & 3) != 0) throw Incomplete{fmt::format("the index of {} holds unmerged entries", where)};
    // Copied before the move below empties `name`; the next version 4 entry builds on it.
    previous = name;
    entries.emplace_back(std::move(name), mode, id);
  }
  // Index extensions between the last entry and the trailer are left unread.
  return entries;
}

/// Checks the repository at `path`, the submodule at `prefix` of the top
/// repository (the top one itself when empty).
void check(const fs::path& path, bool submodules, const std::string& prefix, int depth) {
  const std::string where = prefix.empty() ? std::string("the repository") : "the submodule " + prefix;
  // The top repository has depth 0, so sixteen levels of submodules pass and the seventeenth is
  // refused, which bounds the recursion.
  if (depth > 16) throw Incomplete{fmt::format("{} nests submodules too deeply", where)};
  std::optional<Repository> repo;
  try {
    repo.emplace(Repository::open(path));
  } catch (const std::exception&) {
    throw Incomplete{fmt::format("{} is no git repository", where)};
  }
  ObjectId head;
  try {
    auto found = repo->refs().try_resolve("HEAD");
    if (!found) throw Incomplete{fmt::format("{} has no commit checked out", where)};
    head = repo->objects().peel_to_commit(*found);
  } catch (const Incomplete&) {
    throw;
  } catch (const std::exception&) {
    throw Incomplete{fmt::format("the commit checked out in {} cannot be read", where)};
  }
  std::vector<PathEntry> tree;
  ObjectId tree_id;
  try {
    tree_id = repo->objects().read_commit(head).tree;
    flatten_tree(*repo, tree_id, "", tree);
  } catch (const std::exception&) {
    throw Incomplete{fmt::format("the files of the commit checked out in {} cannot be read", where)};
  }
  std::vector<PathEntry> index = read_index_entries(repo->git_dir() / "index", where);
  // Both lists are sorted by the same byte order of paths, so the comparison does not depend on
  // how either was stored.
  auto by_path = [](const PathEntry& a, const PathEntry& b) { return std::get<0>(a) < std::get<0>(b); };
  std::sort(tree.begin(), tree.end(), by_path);
  std::sort(index.begin(), index.end(), by_path);
  // Equality covers the number of entries too, so a path missing from the index, an extra one or a
  // staged change all end here.
  if (tree != index) throw Incomplete{fmt::format("the index of {} does not match the commit checked out", where)};
  if (!submodules) return;

  const fs::path work_tree = *repo->work_tree();
  const fs::path gitmodules = work_tree / ".gitmodules";
  struct stat st {};
  // Without a .gitmodules file there are no submodule paths to look up, and the check ends as
  // complete.
  if (::lstat(gitmodules.c_str(), &st) != 0) return;
  std::vector<std::pair<std::string, std::string>> entries;  // name, path
  try {
    Config modules = Config::parse(read_whole_file(gitmodules), ".gitmodules");
    for (const std::string& name : modules.subsections("submodule")) {
      auto sub_path = modules.get("submodule." + name + ".path");
      if (!sub_path || sub_path->empty())
        throw Incomplete{fmt::format("the submodule {} of {} has no path", name, where)};
      // Tree paths carry no trailing slash, so "libs/x/" has to become "libs/x" to be found in
      // `commits`.
      std::string key = *sub_path;
      while (key.size() > 1 && key.back() == '/') key.pop_back();
      entries.emplace_back(name, key);
    }
  } catch (const Incomplete&) {
    throw;
  } catch (const std::exception&) {
    throw Incomplete{fmt::format("the .gitmodules file of {} cannot be read", where)};
  }
  std::unordered_map<std::string, ObjectId> commits;
  for (const auto& [entry_path, mode, id] : tree) {
    // 0160000 is the mode of a submodule entry, whose id is a commit of the other repository.
    if ((mode & 0170000) == 0160000) commits.emplace(entry_path, id);
  }
  for (const auto& [name, key] : entries) {
    auto recorded = commits.find(key);
    if (recorded == commits.end()) continue;  // nothing to check out for it
    // `full` is the path from the top repository, for messages; `key` is relative to this one and
    // locates the folder.
    const std::string full = prefix.empty() ? key : prefix + "/" + key;
    const fs::path sub = work_tree / key;
    std::optional<Repository> sub_repo;
    try {
      // Opened here as well as in the nested check, because only this level knows which commit was
      // recorded.
      sub_repo.emplace(Repository::open(sub));
    } catch (const std::exception&) {
      throw Incomplete{fmt::format("the submodule {} is not checked out", full)};
    }
    auto sub_head = sub_repo->refs().try_resolve("HEAD");
    if (!sub_head) throw Incomplete{fmt::format("the submodule {} has no commit checked out", full)};
    if (!(*sub_head == recorded->second)) {
      throw Incomplete{fmt::format("the submodule {} is at {} instead of {}", full, sub_head->hex().substr(0, 7),
                                   recorded->second.hex().substr(0, 7))};
    }
    check(sub, true, full, depth + 1);
  }
}

}  // namespace

// Any other standard exception also becomes a reason, so a repository that cannot be examined
// counts as incomplete.
std::optional<std::string> incomplete_checkout(const fs::path& path, bool submodules) {
  try {
    check(path, submodules, "", 0);
    return std::nullopt;
  } catch (const Incomplete& e) {
    return e.reason;
  } catch (const std::exception& e) {
    return fmt::format("the checkout cannot be examined: {}", e.what());
  }
}

}  // namespace rux::git
