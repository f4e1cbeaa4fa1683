/*
 * Indexes, receives and reads git pack files. Indexing takes two passes: the first walks the
 * entries in file order, hashing whole objects and noting each delta's base; the second applies
 * the deltas depth first from the whole objects, so that each gets its type and id. The writer
 * spools incoming bytes to a temporary file while hashing them, then indexes that file and moves
 * it into place at the end. The reader finds an offset in the index held in memory, follows the
 * deltas down to a whole object and applies them in reverse order. Its threads share a
 * mutex-guarded cache of base objects.
 */
#include "lib/git/pack.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/delta.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace {

[[noreturn]] void corrupt(const std::string& why) { throw CorruptError("corrupt pack: " + why); }

/// Sequential reads through pread with a buffer; bytes past `limit` do not
/// exist. Optionally keeps a CRC-32 of the bytes consumed. Each read lands in
/// the buffer (a ReadBuffer) at its file position's place within a page,
/// where the kernel copies fastest.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t limit, std::size_t buffer_size) : fd_(fd), limit_(limit), buf_(buffer_size) {}

  std::uint64_t pos() const { return base_ + start_; }
  void seek(std::uint64_t pos) {
    // A target inside the buffered window costs no system call. The lower bound is begin_, not 0,
    // because fill can leave a gap at the front of the buffer that holds no file data.
    if (pos >= base_ + begin_ && pos <= base_ + end_) {
      start_ = std::size_t(pos - base_);
    } else {
      base_ = pos;
      begin_ = start_ = end_ = 0;
    }
  }
  std::size_t avail() const { return end_ - start_; }
  const unsigned char* cur() const { return buf_.bytes() + start_; }

  /// Buffers more bytes; returns false at the limit.
  bool fill() {
    // The bytes not yet consumed move to the front, as far in as their file
    // position lies within its page (if the buffer has room for that).
    const std::uint64_t pos = base_ + start_;
    const std::size_t kept = end_ - start_;
    std::size_t lead = std::size_t(pos % ReadBuffer::kAlignment);
    // With the lead kept, the unread bytes would reach the end of the buffer and leave no space
    // for new ones, so alignment is given up in that case.
    if (lead + kept >= buf_.size()) lead = 0;
    if (lead != start_) std::memmove(buf_.bytes() + lead, buf_.bytes() + start_, kept);
    base_ = pos - lead;
    begin_ = start_ = lead;
    end_ = lead + kept;
    std::uint64_t file_pos = base_ + end_;
    // The fields already describe the moved bytes here, so a false return leaves them readable. A
    // buffer full of unread bytes also gives false.
    if (file_pos >= limit_ || end_ == buf_.size()) return false;
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size() - end_, limit_ - file_pos));
    while (true) {
      ssize_t n = ::pread(fd_, buf_.bytes() + end_, want, off_t(file_pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IoError::from_errno("Failed to read pack");
      if (n == 0) return false;
      end_ += std::size_t(n);
      return true;
    }
  }

  void consume(std::size_t n) {
    // The checksum follows consumption, not buffering: bytes read ahead that belong to the next
    // entry stay out of this entry's CRC.
    if (crc_on) crc = std::uint32_t(::crc32(crc, cur(), unsigned(n)));
    start_ += n;
  }

  unsigned char byte() {
    if (avail() == 0 && !fill()) corrupt("truncated pack");
    unsigned char b = *cur();
    consume(1);
    return b;
  }

  void read(void* out, std::size_t n) {
    auto* dst = static_cast<unsigned char*>(out);
    while (n > 0) {
      if (avail() == 0 && !fill()) corrupt("truncated pack");
      std::size_t k = std::min(n, avail());
      std::memcpy(dst, cur(), k);
      consume(k);
      dst += k;
      n -= k;
    }
  }

  bool crc_on = false;
  std::uint32_t crc = 0;

 private:
  int fd_;
  std::uint64_t limit_;
  ReadBuffer buf_;
  std::uint64_t base_ = 0;  // file position of buf_[0]
  std::size_t begin_ = 0;   // the first byte of buf_ read from the file
  std::size_t start_ = 0, end_ = 0;
};

// The order matters: code below tells whole objects from deltas by comparing with kTag. Values 0
// and 5 are refused when the header is read.
enum RawType : std::uint8_t { kCommit = 1, kTree = 2, kBlob = 3, kTag = 4, kOfsDelta = 6, kRefDelta = 7 };

struct EntryHeader {
  std::uint8_t type = 0;
  std::uint64_t size = 0;
  std::uint64_t ofs_base = 0;  // absolute offset of the base (OFS_DELTA)
  ObjectId ref_base;           // REF_DELTA
};

EntryHeader read_entry_header(FileReader& r, std::uint64_t start) {
  EntryHeader h;
  unsigned char c = r.byte();
  // The first byte holds a continuation bit, three type bits and the low four size bits. For 0x95
  // 0x0a the type is 1 and the size is 5 | 10 << 4 = 165.
  h.type = (c >> 4) & 7;
  h.size = c & 15;
  unsigned shift = 4;
  while (c & 0x80) {
    c = r.byte();
    // The shift runs 4, 11, 18 and so on up to 53. The next one, 60, is refused because seven more
    // bits would not fit into 64.
    if (shift > 57) corrupt(fmt::format("object size too large at offset {}", start));
    h.size |= std::uint64_t(c & 0x7f) << shift;
    shift += 7;
  }
  switch (h.type) {
    case kCommit:
    case kTree:
    case kBlob:
    case kTag:
      break;
    case kOfsDelta: {
      c = r.byte();
      std::uint64_t off = c & 0x7f;
      while (c & 0x80) {
        c = r.byte();
        // Below 2^56, adding one and shifting by seven still fits into 64 bits.
        if (off >= (std::uint64_t(1) << 56)) corrupt(fmt::format("delta base offset too large at offset {}", start));
        // The added one keeps encodings of different lengths from overlapping: one byte covers 0
        // to 127, and the two bytes 0x80 0x00 give (0 + 1) << 7 = 128.
        off = ((off + 1) << 7) | (c & 0x7f);
      }
      // A distance of 0 would make the entry its own base, and one beyond start would wrap the
      // subtraction. Whether an entry really begins at the result is left to the users of
      // ofs_base.
      if (off == 0 || off > start) corrupt(fmt::format("delta base offset out of range at offset {}", start));
      h.ofs_base = start - off;
      break;
    }
    case kRefDelta:
      r.read(h.ref_base.bytes.data(), ObjectId::size);
      break;
    default:
      corrupt(fmt::format("invalid object type {} at offset {}", h.type, start));
  }
  return h;
}

// Owns one zlib state that is reset for each stream, so a pack with many objects pays for its
// allocation once.
class Inflater {
 public:
  Inflater() {
    if (inflateInit(&zs_) != Z_OK) throw std::bad_alloc();
  }
  ~Inflater() { inflateEnd(&zs_); }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  /// Inflates one zlib stream at the reader's position that must produce
  /// exactly `size` bytes; `sink(data, len)` receives them. The reader ends
  /// just after the stream.
  template <typename Sink>
  void run(FileReader& r, std::uint64_t size, std::uint64_t entry_offset, Sink&& sink) {
    inflateReset(&zs_);
    unsigned char out[65536];
    std::uint64_t produced = 0;
    while (true) {
      if (r.avail() == 0 && !r.fill()) corrupt(fmt::format("truncated object data at offset {}", entry_offset));
      std::size_t in_len = std::min<std::size_t>(r.avail(), UINT_MAX);
      zs_.next_in = const_cast<unsigned char*>(r.cur());
      zs_.avail_in = unsigned(in_len);
      zs_.next_out = out;
      zs_.avail_out = sizeof out;
      int ret = inflate(&zs_, Z_NO_FLUSH);
      std::size_t used = in_len - zs_.avail_in;
      // Consuming just what inflate took leaves the reader at the first byte after the stream,
      // where the next entry starts; the pack stores no compressed length to find it by.
      r.consume(used);
      std::size_t got = sizeof out - zs_.avail_out;
      // produced stays at or below size, so the subtraction can't wrap. Testing before the sink
      // runs means that the sink receives at most the declared number of bytes.
      if (got > size - produced) corrupt(fmt::format("object larger than declared at offset {}", entry_offset));
      produced += got;
      if (got) sink(reinterpret_cast<const char*>(out), got);
      // The loop ends at the stream's end, not when size is reached, so an empty object's zlib
      // stream is consumed and its end checked too.
      if (ret == Z_STREAM_END) break;
      // No progress with input still buffered means that inflate needs more bytes than it was
      // shown, so more are added behind them.
      if (ret == Z_BUF_ERROR && used == 0 && got == 0) {
        if (!r.fill()) corrupt(fmt::format("truncated object data at offset {}", entry_offset));
        continue;
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) corrupt(fmt::format("bad compressed data at offset {}", entry_offset));
    }
    if (produced != size) corrupt(fmt::format("object smaller than declared at offset {}", entry_offset));
  }

  std::string to_string(FileReader& r, std::uint64_t size, std::uint64_t entry_offset) {
    std::string out;
    // The size is merely what the header claims, so the reservation stops at 64 MiB; a larger
    // object grows the string as its data arrives.
    out.reserve(std::size_t(std::min<std::uint64_t>(size, std::uint64_t(1) << 26)));
    run(r, size, entry_offset, [&](const char* d, std::size_t n) { out.append(d, n); });
    return out;
  }

 private:
  z_stream zs_{};
};

// One object as the passes see it. raw_type is the type stored in the pack and stays a delta type;
// type and id describe the finished object and mean something once resolved is set. offset is
// where the header starts, data_offset where the zlib stream starts.
struct Entry {
  std::uint64_t offset = 0;
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
  std::uint64_t ofs_base = 0;
  ObjectId id;
  std::uint32_t crc = 0;
  std::uint8_t raw_type = 0;
  std::uint8_t type = 0;
  bool resolved = false;
};

ObjectId hash_file_range(int fd, std::uint64_t size) {
  Sha1 h;
  ReadBuffer buf(1 << 20);
  std::uint64_t pos = 0;
  while (pos < size) {
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf.size(), size - pos));
    ssize_t n = ::pread(fd, buf.data(), want, off_t(pos));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw IoError::from_errno("Failed to read pack");
    if (n == 0) corrupt("truncated pack");
    h.update(buf.data(), std::size_t(n));
    pos += std::uint64_t(n);
  }
  return h.finish();
}

void read_exact_at(int fd, void* out, std::size_t n, std::uint64_t pos) {
  auto* p = static_cast<char*>(out);
  while (n > 0) {
    ssize_t k = ::pread(fd, p, n, off_t(pos));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) throw IoError::from_errno("Failed to read pack");
    if (k == 0) corrupt("truncated pack");
    p += k;
    n -= std::size_t(k);
    pos += std::uint64_t(k);
  }
}

/// What the 12-byte header and the 20-byte trailer of a pack say.
struct PackFrame {
  std::uint32_t object_count = 0;
  std::uint64_t data_end = 0;  ///< where the trailing checksum starts
  ObjectId checksum;
};

PackFrame read_pack_frame(int fd, std::uint64_t size, bool verify_trailer) {
  // 12 bytes of header and 20 of trailer are the least a pack can have; the test also keeps the
  // subtraction for data_end from wrapping.
  if (size < 32) corrupt("truncated pack");
  unsigned char header[12];
  read_exact_at(fd, header, sizeof header, 0);
  if (std::memcmp(header, "PACK", 4) != 0) corrupt("not a pack file");
  std::uint32_t version = read_be32(header + 4);
  if (version != 2 && version != 3) corrupt(fmt::format("unsupported pack version {}", version));
  PackFrame frame;
  frame.object_count = read_be32(header + 8);
  frame.data_end = size - ObjectId::size;
  read_exact_at(fd, frame.checksum.bytes.data(), ObjectId::size, frame.data_end);
  // PackWriter passes false because it has hashed the same bytes on their way in; a pack that was
  // already on disk needs this extra pass over the file.
  if (verify_trailer && hash_file_range(fd, frame.data_end) != frame.checksum) corrupt("pack checksum mismatch");
  return frame;
}

/// Every entry of the pack in file order, and the REF_DELTA entries by the
/// id of their base.
struct ScannedPack {
  std::vector<Entry> entries;
  std::vector<std::pair<ObjectId, std::uint32_t>> ref_delta_children;
};

/// The first pass: every entry's position, size and CRC, and the ids of the
/// whole (non-delta) objects, which are hashed as they inflate.
ScannedPack scan_entries(int fd, const PackFrame& frame, Inflater& inflater) {
  ScannedPack pack;
  // The object count is an unchecked claim, so the file size caps the reservation: with data_end
  // at 980, at most 246 entries are reserved whatever the header says.
  pack.entries.reserve(std::size_t(std::min<std::uint64_t>(frame.object_count, frame.data_end / 4 + 1)));
  // Ending the reader at data_end keeps the trailing checksum from being taken for object data.
  FileReader reader(fd, frame.data_end, 1 << 20);
  reader.seek(12);
  Sha1 hasher;
  for (std::uint32_t index = 0; index < frame.object_count; ++index) {
    Entry entry;
    entry.offset = reader.pos();
    // Each CRC starts before the entry header, so it covers the header, any base reference and the
    // compressed data, as the index needs.
    reader.crc = std::uint32_t(::crc32(0, nullptr, 0));
    reader.crc_on = true;
    EntryHeader header = read_entry_header(reader, entry.offset);
    entry.raw_type = header.type;
    entry.size = header.size;
    entry.ofs_base = header.ofs_base;
    entry.data_offset = reader.pos();
    if (header.type <= kTag) {
      std::string object_header = fmt::format("{} {}", type_name(ObjectType(header.type)), header.size);
      // The extra byte is the string's terminating NUL, which git's object hash expects between
      // the header and the content, as in "blob 12\0".
      hasher.update(object_header.data(), object_header.size() + 1);
      inflater.run(reader, header.size, entry.offset, [&](const char* data, std::size_t n) { hasher.update(data, n); });
      entry.id = hasher.finish();
      entry.type = header.type;
      entry.resolved = true;
    } else {
      // The output is dropped, but the delta must still be inflated to learn where the next entry
      // starts; this also checks its declared size and feeds the CRC.
      inflater.run(reader, header.size, entry.offset, [](const char*, std::size_t) {});
      if (header.type == kRefDelta) pack.ref_delta_children.emplace_back(header.ref_base, index);
    }
    entry.crc = reader.crc;
    reader.crc_on = false;
    pack.entries.push_back(entry);
  }
  if (reader.pos() != frame.data_end) corrupt("unexpected bytes after the last object");
  std::sort(pack.ref_delta_children.begin(), pack.ref_delta_children.end());
  return pack;
}

/// The OFS_DELTA entries by the offset of their base, sorted; every base
/// offset must be the start of an entry.
std::vector<std::pair<std::uint64_t, std::uint32_t>> ofs_delta_children(const std::vector<Entry>& entries) {
  std::vector<std::pair<std::uint64_t, std::uint32_t>> children;
  for (std::uint32_t index = 0; index < entries.size(); ++index) {
    const Entry& entry = entries[index];
    if (entry.raw_type != kOfsDelta) continue;
    auto starts_before = [](const Entry& candidate, std::uint64_t offset) { return candidate.offset < offset; };
    // Entries were appended in file order, so their offsets ascend and a binary search works. An
    // offset that falls inside an entry finds a later one and fails the comparison.
    auto base = std::lower_bound(entries.begin(), entries.end(), entry.ofs_base, starts_before);
    if (base == entries.end() || base->offset != entry.ofs_base)
      corrupt(fmt::format("delta base offset out of range at offset {}", entry.offset));
    children.emplace_back(entry.ofs_base, index);
  }
  std::sort(children.begin(), children.end());
  return children;
}

/// The deltas whose base is a given entry, by offset and by id.
class DeltaChildren {
 public:
  // Both lists must arrive sorted by their first member, since the lookups use equal_range.
  DeltaChildren(std::vector<std::pair<std::uint64_t, std::uint32_t>> by_offset,
                std::vector<std::pair<ObjectId, std::uint32_t>> by_id)
      : by_offset_(std::move(by_offset)), by_id_(std::move(by_id)) {}

  bool empty() const { return by_offset_.empty() && by_id_.empty(); }

  /// The indexes of the entries that are deltas against `base`.
  void of(const Entry& base, std::vector<std::uint32_t>& out) const {
    out.clear();
    // Comparing the keys alone makes the 0 in the search pairs irrelevant, so the range takes in
    // each delta that shares the base.
    auto first_of = [](const auto& a, const auto& b) { return a.first < b.first; };
    auto offset_range =
        std::equal_range(by_offset_.begin(), by_offset_.end(), std::make_pair(base.offset, std::uint32_t(0)), first_of);
    for (auto it = offset_range.first; it != offset_range.second; ++it) out.push_back(it->second);
    // This lookup needs the base's final id, which is why a delta's children are asked for after
    // it has been hashed.
    auto id_range = std::equal_range(by_id_.begin(), by_id_.end(), std::make_pair(base.id, std::uint32_t(0)), first_of);
    for (auto it = id_range.first; it != id_range.second; ++it) out.push_back(it->second);
  }

 private:
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_offset_;
  std::vector<std::pair<ObjectId, std::uint32_t>> by_id_;
};

/// The second pass: resolves the deltas depth first from each whole object,
/// giving each its type and id. A chain longer than the limit is refused.
void resolve_deltas(int fd, const PackFrame& frame, std::vector<Entry>& entries, const DeltaChildren& children,
                    Inflater& inflater, const PackIndexLimits& limits) {
  if (children.empty()) return;
  FileReader reader(fd, frame.data_end, 1 << 16);
  auto inflate_entry = [&](std::uint32_t index) {
    const Entry& entry = entries[index];
    reader.seek(entry.data_offset);
    return inflater.to_string(reader, entry.size, entry.offset);
  };
  // One level of the depth-first walk. The stack keeps the objects along the current path, so
  // memory use follows the depth of a chain and not the whole pack.
  struct Frame {
    std::string object;                  ///< the resolved object whose deltas are applied
    std::vector<std::uint32_t> deltas;   ///< entries that are deltas against it
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  std::vector<std::uint32_t> deltas;
  for (std::uint32_t root = 0; root < entries.size(); ++root) {
    if (entries[root].raw_type > kTag) continue;
    children.of(entries[root], deltas);
    if (deltas.empty()) continue;
    const std::uint8_t type = entries[root].type;
    stack.clear();
    stack.push_back(Frame{inflate_entry(root), deltas, 0});
    while (!stack.empty()) {
      // The reference is taken anew on each turn because push_back below can move the frames.
      Frame& top = stack.back();
      if (top.next == top.deltas.size()) {
        stack.pop_back();
        continue;
      }
      std::uint32_t child = top.deltas[top.next++];
      Entry& child_entry = entries[child];
      // Two entries with the same id list the same children by id, so a delta can come up twice.
      // The duplicates themselves are refused after this pass.
      if (child_entry.resolved) continue;
      std::string delta = inflate_entry(child);
      std::string object;
      try {
        object = apply_delta(top.object, delta);
      } catch (const CorruptError& err) {
        corrupt(fmt::format("object at offset {}: {}", child_entry.offset, err.what()));
      }
      // A delta stores no type of its own; everything built on a root is of the root's type, which
      // also goes into the hash.
      child_entry.type = type;
      child_entry.id = hash_object(ObjectType(type), object);
      child_entry.resolved = true;
      children.of(child_entry, deltas);
      if (!deltas.empty()) {
        // A frame is pushed just for objects that have deltas, and the root's counts too. With a
        // limit of 2, root, A, B passes while B is a leaf, but a delta on B is refused.
        if (stack.size() >= limits.max_delta_depth) corrupt("delta chain too deep");
        stack.push_back(Frame{std::move(object), deltas, 0});
      }
    }
  }
}

/// Refuses a pack with a delta whose base never appeared, or an object twice.
void check_complete_and_unique(const std::vector<Entry>& entries) {
  std::size_t unresolved = 0;
  for (const Entry& entry : entries)
    if (!entry.resolved) ++unresolved;
  // Deltas stay unresolved when their base id is absent from the pack, or when they name each
  // other as bases and no whole object leads to them.
  if (unresolved) corrupt(fmt::format("{} unresolved deltas", unresolved));
  std::vector<ObjectId> ids;
  ids.reserve(entries.size());
  for (const Entry& entry : entries) ids.push_back(entry.id);
  std::sort(ids.begin(), ids.end());
  auto duplicate = std::adjacent_find(ids.begin(), ids.end());
  if (duplicate != ids.end()) corrupt("duplicate object " + duplicate->hex());
}

}  // namespace

// The order of the steps is fixed: children are grouped from the scanned entries, and the
// completeness check has to precede the copy, which reads id and type from each entry. Objects
// come back in file order. A pack that relies on bases outside itself is refused.
PackIndex index_pack(int fd, std::uint64_t size, bool verify_trailer, const PackIndexLimits& limits) {
  const PackFrame frame = read_pack_frame(fd, size, verify_trailer);
  Inflater inflater;
  ScannedPack pack = scan_entries(fd, frame, inflater);
  const DeltaChildren children(ofs_delta_children(pack.entries), std::move(pack.ref_delta_children));
  resolve_deltas(fd, frame, pack.entries, children, inflater, limits);
  check_complete_and_unique(pack.entries);

  PackIndex result;
  result.checksum = frame.checksum;
  result.objects.reserve(pack.entries.size());
  for (const Entry& entry : pack.entries)
    result.objects.push_back(IndexedObject{entry.id, entry.offset, entry.crc, ObjectType(entry.type)});
  return result;
}

// Writes the tables in the order that PackReader expects: fan-out, ids, CRCs, 32-bit offsets,
// 64-bit offsets, then both checksums. Each object takes 20 + 4 + 4 = 28 bytes before any 64-bit
// offset. The tables share one id order, so a position found among the ids serves for the others.
std::string build_idx_v2(std::vector<IndexedObject> objects, const ObjectId& pack_checksum) {
  std::sort(objects.begin(), objects.end(), [](const IndexedObject& a, const IndexedObject& b) { return a.id < b.id; });
  std::string out;
  out.reserve(8 + 1024 + objects.size() * 28 + 40);
  out.append("\377tOc", 4);
  put_be32(out, 2);
  std::uint32_t fan[256] = {};
  for (const auto& o : objects) ++fan[o.id.bytes[0]];
  std::uint32_t total = 0;
  for (int i = 0; i < 256; ++i) {
    // Entry i counts the ids whose first byte is at most i. First bytes 00, 00 and 02 give 2, 2,
    // 3, and 3 for the rest, so the last entry is the object count.
    total += fan[i];
    put_be32(out, total);
  }
  for (const auto& o : objects) out.append(reinterpret_cast<const char*>(o.id.bytes.data()), ObjectId::size);
  for (const auto& o : objects) put_be32(out, o.crc);
  std::vector<std::uint64_t> large;
  for (const auto& o : objects) {
    if (o.offset < 0x80000000ull) {
      put_be32(out, std::uint32_t(o.offset));
    } else {
      // The top bit marks the other bits as a position in the 64-bit table: the first offset of 2
      // GiB or more is stored as 0x80000000, the second as 0x80000001.
      put_be32(out, 0x80000000u | std::uint32_t(large.size()));
      large.push_back(o.offset);
    }
  }
  for (auto off : large) {
    put_be32(out, std::uint32_t(off >> 32));
    put_be32(out, std::uint32_t(off));
  }
  out.append(reinterpret_cast<const char*>(pack_checksum.bytes.data()), ObjectId::size);
  ObjectId idx_sum = sha1_of(out);
  out.append(reinterpret_cast<const char*>(idx_sum.bytes.data()), ObjectId::size);
  return out;
}

// ---------------------------------------------------------------------------

PackWriter::PackWriter(const std::filesystem::path& pack_dir) : dir_(pack_dir) {
  // The temporary file lives in the pack folder so that the final rename stays within one file
  // system. mkstemp writes the chosen name back into tmp_path_.
  tmp_path_ = (pack_dir / "tmp_pack_XXXXXX").string();
  fd_.reset(::mkstemp(tmp_path_.data()));
  if (!fd_.valid()) throw IoError::from_errno("Failed to create a pack file in " + pack_dir.string());
  buffer_.reserve(1 << 20);
}

PackWriter::~PackWriter() {
  // A descriptor still open here belongs to a pack that was not finished, for instance because
  // indexing threw, so its temporary file goes too.
  if (fd_.valid()) {
    fd_.reset();
    ::unlink(tmp_path_.c_str());
  }
}

void PackWriter::write_to_pack(std::string_view bytes) {
  try {
    write_all(fd_.get(), bytes);
  } catch (const IoError& e) {
    throw IoError("Failed to write " + tmp_path_ + ": " + e.what(), e.code());
  }
}

void PackWriter::flush_buffer() {
  write_to_pack(buffer_);
  buffer_.clear();
}

void PackWriter::write(const char* data, std::size_t len) {
  if (len == 0) return;
  received_ += len;
  // Hash everything except the last 20 bytes seen so far (the trailer candidate).
  if (len >= ObjectId::size) {
    // With 20 or more new bytes, none of the old tail can belong to the trailer. If 100 bytes
    // follow a full tail, the 20 old and the first 80 new ones are hashed, and the last 20 become
    // the tail.
    hash_.update(tail_);
    hash_.update(data, len - ObjectId::size);
    tail_.assign(data + len - ObjectId::size, ObjectId::size);
  } else {
    tail_.append(data, len);
    if (tail_.size() > ObjectId::size) {
      // Short pieces push out just the surplus: a full tail plus 5 bytes makes 25, so the oldest 5
      // are hashed and removed.
      std::size_t extra = tail_.size() - ObjectId::size;
      hash_.update(tail_.data(), extra);
      tail_.erase(0, extra);
    }
  }
  // Flushing before the append keeps the buffer within its reserved capacity. It also means that a
  // piece written directly below can't overtake buffered bytes.
  if (buffer_.size() + len > buffer_.capacity()) flush_buffer();
  if (len >= buffer_.capacity()) {
    write_to_pack(std::string_view(data, len));
  } else {
    buffer_.append(data, len);
  }
}

PackIndexResult PackWriter::finish() {
  // index_pack reads through the descriptor, so the buffered bytes have to be in the file first.
  flush_buffer();
  // This minimum also guarantees that tail_ holds the full 20 bytes compared below.
  if (received_ < 32) corrupt("truncated pack");
  ObjectId computed = hash_.finish();
  if (std::memcmp(computed.bytes.data(), tail_.data(), ObjectId::size) != 0) corrupt("pack checksum mismatch");
  PackIndex index = index_pack(fd_.get(), received_, false);
  PackIndexResult result;
  result.checksum = index.checksum;
  result.object_count = std::uint32_t(index.objects.size());
  std::string base = "pack-" + index.checksum.hex();
  result.pack_path = dir_ / (base + ".pack");
  result.idx_path = dir_ / (base + ".idx");
  // Building the index before the rename means that a failure here leaves no pack under its final
  // name.
  std::string idx = build_idx_v2(std::move(index.objects), index.checksum);
  ::fchmod(fd_.get(), 0444);
  try {
    // An explicit close lets a late write error surface before the pack gets its final name.
    fd_.close();
  } catch (const IoError& e) {
    ::unlink(tmp_path_.c_str());
    throw IoError("Failed to write " + tmp_path_ + ": " + e.what(), e.code());
  }
  // The pack is put in place before its index. PackReader starts from the index and then opens the
  // pack, so the reverse order could show it an index without a pack.
  if (::rename(tmp_path_.c_str(), result.pack_path.c_str()) != 0) {
    // The error is captured before unlink, which may overwrite errno.
    IoError err = IoError::from_errno("Failed to rename " + tmp_path_);
    ::unlink(tmp_path_.c_str());
    throw err;
  }
  write_file_atomic(result.idx_path, idx, 0444);
  return result;
}

PackIndexResult index_pack_file(const std::filesystem::path& pack_path) {
  UniqueFd pack(::open(pack_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!pack.valid()) throw IoError::from_errno("Failed to open " + pack_path.string());
  struct stat st {};
  ::fstat(pack.get(), &st);
  PackIndex index = index_pack(pack.get(), std::uint64_t(st.st_size), true);
  pack.reset();
  PackIndexResult result;
  result.pack_path = pack_path;
  result.idx_path = pack_path;
  result.idx_path.replace_extension(".idx");
  result.checksum = index.checksum;
  result.object_count = std::uint32_t(index.objects.size());
  write_file_atomic(result.idx_path, build_idx_v2(std::move(index.objects), index.checksum), 0444);
  return result;
}

// ---------------------------------------------------------------------------

namespace {
// Limit for the cached object data of one reader, 32 MiB; list and map overhead is not counted.
constexpr std::size_t kCacheBytes = 32u << 20;
}

PackReader::PackReader(const std::filesystem::path& idx_path) {
  idx_ = read_whole_file(idx_path);
  pack_path_ = idx_path;
  pack_path_.replace_extension(".pack");
  auto bad_idx = [&](const char* why) {
    throw CorruptError(fmt::format("corrupt pack index {}: {}", idx_path.string(), why));
  };
  // The size test comes first so that the reads after it, up to the end of the fan-out table, stay
  // inside the buffer.
  if (idx_.size() < 8 + 1024 + 40 || std::memcmp(idx_.data(), "\377tOc", 4) != 0 || read_be32(idx_.data() + 4) != 2)
    bad_idx("not a version 2 index");
  std::uint32_t prev = 0;
  for (int i = 0; i < 256; ++i) {
    std::uint32_t v = read_be32(idx_.data() + 8 + 4 * i);
    // Rising counts, the last of which becomes count_, keep each range that find takes from this
    // table within the id table.
    if (v < prev) bad_idx("bad fan-out table");
    prev = v;
  }
  count_ = prev;
  std::uint64_t min_size = 8 + 1024 + std::uint64_t(count_) * 28 + 40;
  // What exceeds the minimum must be whole 8-byte offsets. For 3 objects the minimum is 8 + 1024 +
  // 84 + 40 = 1156, so 1172 bytes means two of them.
  if (idx_.size() < min_size || (idx_.size() - min_size) % 8 != 0) bad_idx("bad size");
  fd_.reset(::open(pack_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) throw IoError::from_errno("Failed to open " + pack_path_.string());
  struct stat st {};
  ::fstat(fd_.get(), &st);
  pack_size_ = std::uint64_t(st.st_size);
  if (pack_size_ < 32) corrupt("truncated pack");
}

// index must be below count_; it is not checked here.
ObjectId PackReader::id_at(std::uint32_t index) const {
  return ObjectId::from_raw(idx_.data() + 8 + 1024 + std::size_t(index) * 20);
}

std::optional<std::uint64_t> PackReader::find(const ObjectId& id) const {
  const char* fan = idx_.data() + 8;
  // The first byte narrows the binary search: an id starting with 02 lies between fan-out entries
  // 1 and 2. Byte 00 has no entry before it, so its range starts at 0.
  std::uint32_t lo = id.bytes[0] == 0 ? 0 : read_be32(fan + 4 * (id.bytes[0] - 1));
  std::uint32_t hi = read_be32(fan + 4 * id.bytes[0]);
  const char* ids = idx_.data() + 8 + 1024;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(ids + std::size_t(mid) * 20, id.bytes.data(), 20);
    if (c == 0) {
      // Skips the 20-byte ids and the 4-byte CRCs of all objects to reach the 32-bit offsets.
      const char* offs = ids + std::size_t(count_) * 24;
      std::uint32_t off = read_be32(offs + std::size_t(mid) * 4);
      if (!(off & 0x80000000u)) return off;
      std::size_t large = 8 + 1024 + std::size_t(count_) * 28 + std::size_t(off & 0x7fffffffu) * 8;
      // A 64-bit offset has to end before the two checksums; a position beyond that is reported as
      // an id not found.
      if (large + 8 > idx_.size() - 40) return std::nullopt;
      return read_be64(idx_.data() + large);
    }
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return std::nullopt;
}

std::optional<Object> PackReader::read(const ObjectId& id, const ExternalLookup& external) {
  auto off = find(id);
  if (!off) return std::nullopt;
  return read_at(*off, external);
}

Object PackReader::read_at(std::uint64_t offset, const ExternalLookup& external) {
  // Each call has its own reader and zlib state, and pread leaves the shared descriptor's position
  // alone, so concurrent reads need the mutex just for the cache.
  FileReader r(fd_.get(), pack_size_ - ObjectId::size, 1 << 15);
  Inflater inflater;
  std::vector<std::pair<std::uint64_t, std::string>> chain;  // deltas, outermost first
  std::shared_ptr<const Object> base;
  std::uint64_t cur = offset;
  for (std::size_t depth = 0;; ++depth) {
    // Deltas by id can refer to each other in a circle; this bound ends such a walk.
    if (depth > 10000) corrupt("delta chain too deep");
    if (cur < 12 || cur >= pack_size_ - ObjectId::size) corrupt(fmt::format("bad object offset {}", cur));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = cache_.find(cur);
      if (it != cache_.end()) {
        // splice moves the node to the front without invalidating the iterator stored in cache_.
        // The shared pointer taken next keeps the object alive if another thread evicts it.
        lru_.splice(lru_.begin(), lru_, it->second);
        base = it->second->second;
      }
    }
    if (base) break;
    r.seek(cur);
    EntryHeader h = read_entry_header(r, cur);
    if (h.type <= kTag) {
      auto obj = std::make_shared<Object>();
      obj->type = ObjectType(h.type);
      obj->data = inflater.to_string(r, h.size, cur);
      base = obj;
      // An object is cached when a delta led to it, since sibling deltas are likely to want it
      // again; a direct read of a whole object adds nothing. Objects of 8 MiB or more stay out, so
      // that one can't displace much of the cache.
      if (!chain.empty() && obj->data.size() < kCacheBytes / 4) {
        std::lock_guard<std::mutex> lock(mutex_);
        // The lock was released while inflating, so another thread may have stored the same object
        // meanwhile; a second insertion would count its bytes twice.
        if (!cache_.count(cur)) {
          lru_.emplace_front(cur, base);
          cache_[cur] = lru_.begin();
          cache_bytes_ += obj->data.size();
          while (cache_bytes_ > kCacheBytes && !lru_.empty()) {
            cache_bytes_ -= lru_.back().second->data.size();
            // The map entry goes first because its key is read from the list node that pop_back
            // destroys.
            cache_.erase(lru_.back().first);
            lru_.pop_back();
          }
        }
      }
      break;
    }
    chain.emplace_back(cur, inflater.to_string(r, h.size, cur));
    if (h.type == kOfsDelta) {
      cur = h.ofs_base;
      continue;
    }
    if (auto in_pack = find(h.ref_base)) {
      cur = *in_pack;
      continue;
    }
    std::optional<Object> ext;
    // A base outside this pack comes from the caller as a finished object, so the walk ends with
    // it. It has no offset in this pack and is not cached.
    if (external) ext = external(h.ref_base);
    if (!ext) throw NotFoundError("missing delta base " + h.ref_base.hex());
    base = std::make_shared<Object>(std::move(*ext));
    break;
  }
  if (chain.empty()) return *base;
  Object result;
  result.type = base->type;
  std::string data;
  const std::string* from = &base->data;
  // The last delta collected is the one made against the base. For chain C, B over base A, B is
  // applied to A first, then C to that result.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    try {
      data = apply_delta(*from, it->second);
    } catch (const CorruptError& err) {
      corrupt(fmt::format("object at offset {}: {}", it->first, err.what()));
    }
    // Later deltas build on the previous result. The base itself is left unchanged, as the cache
    // may share it with other readers.
    from = &data;
  }
  result.data = std::move(data);
  return result;
}

}  // namespace rux::git
