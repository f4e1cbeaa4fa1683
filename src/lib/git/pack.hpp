#pragma once
// Pack files: receiving a pack stream to disk, indexing it (delta
// resolution, a standard ".idx" version 2), and reading objects back.
//
// The pack arrives from a server, so every field is checked: the "PACK"
// header and version, each entry's type, sizes and zlib stream, delta bases
// (an OFS base must be an earlier entry of the same pack, a REF base an
// object of the same pack), the trailer (SHA-1 of all bytes before it), no
// trailing bytes and no duplicate objects. The pack is never held in memory
// as a whole: it is written to a temporary file and read back in pieces.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs_io.hpp"
#include "lib/git/object.hpp"
#include "lib/git/oid.hpp"

namespace rux::git {

struct PackIndexResult {
  std::filesystem::path pack_path;  ///< ".../pack-<checksum>.pack"
  std::filesystem::path idx_path;   ///< ".../pack-<checksum>.idx"
  ObjectId checksum;                ///< the pack trailer
  std::uint32_t object_count = 0;
};

struct IndexedObject {
  ObjectId id;
  std::uint64_t offset = 0;
  std::uint32_t crc = 0;
  ObjectType type = ObjectType::Blob;
};

struct PackIndex {
  std::vector<IndexedObject> objects;  ///< in pack order
  ObjectId checksum;                   ///< the trailer
};

struct PackIndexLimits {
  std::uint32_t max_delta_depth = 10000;
};

/// Indexes the pack of `size` bytes read through `fd` (any file that pread
/// works on): parses every entry, resolves every delta and computes every
/// object id. With `verify_trailer` the trailer is checked against the
/// SHA-1 of the bytes before it (a caller that hashed while receiving
/// passes false). Throws CorruptError "corrupt pack: ...".
PackIndex index_pack(int fd, std::uint64_t size, bool verify_trailer, const PackIndexLimits& limits = {});

/// The bytes of a version 2 ".idx" for these objects (sorted by id here).
std::string build_idx_v2(std::vector<IndexedObject> objects, const ObjectId& pack_checksum);

/// Receives a pack stream into "<pack_dir>/tmp_pack_XXXXXX", hashing as it
/// goes; finish() verifies and indexes it, renames it to pack-<checksum>.pack
/// and writes the .idx beside it (temporary file, then rename). The temporary
/// file is removed when finish() fails or is never called.
class PackWriter {
 public:
  explicit PackWriter(const std::filesystem::path& pack_dir);
  ~PackWriter();
  PackWriter(const PackWriter&) = delete;
  PackWriter& operator=(const PackWriter&) = delete;
  void write(const char* data, std::size_t len);
  std::uint64_t bytes_received() const { return received_; }
  PackIndexResult finish();

 private:
  void write_to_pack(std::string_view bytes);
  void flush_buffer();
  std::filesystem::path dir_;
  std::string tmp_path_;
  UniqueFd fd_;
  Sha1 hash_;
  std::string buffer_;
  std::string tail_;  ///< the last 20 bytes seen (the trailer candidate), not hashed yet
  std::uint64_t received_ = 0;
};

/// Indexes an existing pack file in place (writes its .idx beside it).
PackIndexResult index_pack_file(const std::filesystem::path& pack_path);

/// Reads objects from one pack through its .idx (version 2).
class PackReader {
 public:
  /// Looks up objects outside this pack (REF_DELTA bases); may be empty.
  using ExternalLookup = std::function<std::optional<Object>(const ObjectId&)>;
  explicit PackReader(const std::filesystem::path& idx_path);
  PackReader(const PackReader&) = delete;
  PackReader& operator=(const PackReader&) = delete;

  std::optional<std::uint64_t> find(const ObjectId& id) const;
  bool contains(const ObjectId& id) const { return find(id).has_value(); }
  std::optional<Object> read(const ObjectId& id, const ExternalLookup& external = {});
  std::uint32_t object_count() const { return count_; }
  ObjectId id_at(std::uint32_t index) const;
  const std::filesystem::path& pack_path() const { return pack_path_; }

 private:
  Object read_at(std::uint64_t offset, const ExternalLookup& external);
  std::filesystem::path pack_path_;
  std::string idx_;
  std::uint32_t count_ = 0;
  UniqueFd fd_;
  std::uint64_t pack_size_ = 0;
  std::mutex mutex_;
  // A small cache of delta bases by offset, bounded in bytes.
  std::list<std::pair<std::uint64_t, std::shared_ptr<const Object>>> lru_;
  std::map<std::uint64_t, decltype(lru_)::iterator> cache_;
  std::size_t cache_bytes_ = 0;
};

}  // namespace rux::git
