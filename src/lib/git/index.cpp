/*
 * Builds the bytes of a git index file and hands them to write_through_lock. index_stat gathers
 * the file status that callers place in their entries, and serialize_index sorts those entries,
 * writes header, fixed fields and padded path for each, then appends a SHA-1 of it all. index_mode
 * reduces tree modes to the recorded form along the way.
 */
#include "lib/git/index.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

std::uint32_t index_mode(std::uint32_t tree_mode) {
  switch (tree_mode & 0170000) {
    case 0100000: return (tree_mode & 0100) ? 0100755 : 0100644;
    case 0120000: return 0120000;
    case 0160000: return 0160000;
    default: return tree_mode & (0160000 | 0755);
  }
}

std::optional<IndexStat> index_stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  IndexStat s;
  auto time = [](const struct timespec& t, std::uint32_t& sec, std::uint32_t& nsec) {
    // The fields keep their initial zero for times before 1970.
    if (t.tv_sec < 0) return;
    sec = std::uint32_t(t.tv_sec);
    nsec = std::uint32_t(t.tv_nsec);
  };
  time(st.st_mtim, s.mtime_s, s.mtime_ns);
  // git compares the status-change time, so that is what it must find here.
  time(st.st_ctim, s.ctime_s, s.ctime_ns);
  s.dev = std::uint32_t(st.st_dev);
  s.ino = std::uint32_t(st.st_ino);
  s.uid = std::uint32_t(st.st_uid);
  s.gid = std::uint32_t(st.st_gid);
  s.size = std::uint32_t(st.st_size);
  return s;
}

std::string serialize_index(std::vector<IndexEntryData> entries) {
  // std::string compares bytes as unsigned, so names with bytes above 0x7F sort after ASCII ones.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const IndexEntryData& a, const IndexEntryData& b) { return a.path < b.path; });
  std::string out;
  out.reserve(12 + entries.size() * 96 + 20);
  out += "DIRC";
  put_be32(out, 2);
  put_be32(out, std::uint32_t(entries.size()));
  for (const IndexEntryData& e : entries) {
    const IndexStat& s = e.stat;
    // The format fixes this order, with the change time ahead of the modification time.
    for (std::uint32_t v : {s.ctime_s, s.ctime_ns, s.mtime_s, s.mtime_ns, s.dev, s.ino, index_mode(e.mode), s.uid,
                            s.gid, s.size})
      put_be32(out, v);
    out.append(reinterpret_cast<const char*>(e.id.bytes.data()), ObjectId::size);
    // The length has 12 bits, so longer paths store 0xFFF; the upper four bits stay zero.
    put_be16(out, std::uint16_t(std::min<std::size_t>(e.path.size(), 0xFFF)));
    out += e.path;
    // 62 is ten 4-byte fields, the 20-byte id and 2 bytes of length. A 5-byte path gives 67 and 5
    // NULs, a 2-byte path gives 64 and 8 NULs.
    std::size_t length = 62 + e.path.size();
    out.append(8 - length % 8, '\0');  // 1 to 8 NULs
  }
  ObjectId checksum = sha1_of(out);
  out.append(reinterpret_cast<const char*>(checksum.bytes.data()), ObjectId::size);
  return out;
}

void write_index(const std::filesystem::path& git_dir, std::vector<IndexEntryData> entries) {
  std::string bytes = serialize_index(std::move(entries));
  write_through_lock(git_dir / "index", bytes);
}

}  // namespace rux::git
