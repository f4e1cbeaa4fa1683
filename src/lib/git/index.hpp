#pragma once
// The index file ("<git folder>/index"): version 2, no extensions, entries
// sorted by their path bytes, SHA-1 trailer. Written to "index.lock" and
// renamed into place, so a reader never sees a torn index.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/git/oid.hpp"

namespace rux::git {

/// What the index records of a file in the work tree (as lstat reports it,
/// each value truncated to 32 bits; all zero when unknown).
struct IndexStat {
  std::uint32_t mtime_s = 0, mtime_ns = 0;
  std::uint32_t ctime_s = 0, ctime_ns = 0;
  std::uint32_t dev = 0, ino = 0, uid = 0, gid = 0, size = 0;
  bool operator==(const IndexStat&) const = default;
};

/// One index entry while the list is built and sorted.
struct IndexEntryData {
  std::string path;         ///< raw name bytes joined with "/"
  IndexStat stat;
  ObjectId id;              ///< the blob, or the submodule commit of a gitlink
  std::uint32_t flags = 0;  ///< always 0 (stage 0)
  std::uint32_t mode = 0;   ///< the tree entry mode as stored
};

/// The index mode git records for a tree mode: 100644, 100755 (owner
/// execute bit set), 120000 or 160000; other modes keep their 0160000 and
/// 0755 bits.
std::uint32_t index_mode(std::uint32_t tree_mode);

/// The status data of `path` without following a final symbolic link;
/// nullopt when it cannot be read. Times before 1970 give zero.
std::optional<IndexStat> index_stat(const std::filesystem::path& path);

/// Sorts the entries by path bytes (stable) and serialises them as an index
/// file, trailer included.
std::string serialize_index(std::vector<IndexEntryData> entries);

/// Writes the index to "<git_dir>/index" through "<git_dir>/index.lock"
/// (created exclusively: a held lock is GitError "Unable to create '{}':
/// File exists.") and a rename. Throws rux::IoError for file failures.
void write_index(const std::filesystem::path& git_dir, std::vector<IndexEntryData> entries);

}  // namespace rux::git
