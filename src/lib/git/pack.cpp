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

#include "lib/error.hpp"
#include "lib/git/delta.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

namespace {

[[noreturn]] void corrupt(const std::string& why) { throw CorruptError("corrupt pack: " + why); }

/// Sequential reads through pread with a buffer; bytes past `limit` do not
/// exist. Optionally keeps a CRC-32 of the bytes consumed.
class FileReader {
 public:
  FileReader(int fd, std::uint64_t limit, std::size_t buffer_size)
      : fd_(fd), limit_(limit), buf_(buffer_size) {}

  std::uint64_t pos() const { return base_ + start_; }
  void seek(std::uint64_t pos) {
    if (pos >= base_ && pos <= base_ + end_) {
      start_ = std::size_t(pos - base_);
    } else {
      base_ = pos;
      start_ = end_ = 0;
    }
  }
  std::size_t avail() const { return end_ - start_; }
  const unsigned char* cur() const { return buf_.data() + start_; }

  /// Buffers more bytes; returns false at the limit.
  bool fill() {
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      base_ += start_;
      end_ -= start_;
      start_ = 0;
    }
    std::uint64_t file_pos = base_ + end_;
    if (file_pos >= limit_ || end_ == buf_.size()) return false;
    std::size_t want = std::size_t(std::min<std::uint64_t>(buf_.size() - end_, limit_ - file_pos));
    while (true) {
      ssize_t n = ::pread(fd_, buf_.data() + end_, want, off_t(file_pos));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IoError::from_errno("Failed to read pack");
      if (n == 0) return false;
      end_ += std::size_t(n);
      return true;
    }
  }

  void consume(std::size_t n) {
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
  std::vector<unsigned char> buf_;
  std::uint64_t base_ = 0;  // file position of buf_[0]
  std::size_t start_ = 0, end_ = 0;
};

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
  h.type = (c >> 4) & 7;
  h.size = c & 15;
  unsigned shift = 4;
  while (c & 0x80) {
    c = r.byte();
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
        if (off >= (std::uint64_t(1) << 56)) corrupt(fmt::format("delta base offset too large at offset {}", start));
        off = ((off + 1) << 7) | (c & 0x7f);
      }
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
      r.consume(used);
      std::size_t got = sizeof out - zs_.avail_out;
      if (got > size - produced) corrupt(fmt::format("object larger than declared at offset {}", entry_offset));
      produced += got;
      if (got) sink(reinterpret_cast<const char*>(out), got);
      if (ret == Z_STREAM_END) break;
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
    out.reserve(std::size_t(std::min<std::uint64_t>(size, std::uint64_t(1) << 26)));
    run(r, size, entry_offset, [&](const char* d, std::size_t n) { out.append(d, n); });
    return out;
  }

 private:
  z_stream zs_{};
};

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
  std::vector<char> buf(1 << 20);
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

}  // namespace

PackIndex index_pack(int fd, std::uint64_t size, bool verify_trailer, const PackIndexLimits& limits) {
  if (size < 32) corrupt("truncated pack");
  unsigned char header[12];
  read_exact_at(fd, header, sizeof header, 0);
  if (std::memcmp(header, "PACK", 4) != 0) corrupt("not a pack file");
  std::uint32_t version = read_be32(header + 4);
  if (version != 2 && version != 3) corrupt(fmt::format("unsupported pack version {}", version));
  std::uint32_t count = read_be32(header + 8);
  std::uint64_t data_end = size - ObjectId::size;

  PackIndex result;
  read_exact_at(fd, result.checksum.bytes.data(), ObjectId::size, data_end);
  if (verify_trailer && hash_file_range(fd, data_end) != result.checksum) corrupt("pack checksum mismatch");

  std::vector<Entry> entries;
  entries.reserve(std::size_t(std::min<std::uint64_t>(count, data_end / 4 + 1)));
  std::vector<std::pair<ObjectId, std::uint32_t>> ref_children;
  Inflater inflater;

  // Pass 1: every entry's position, size and CRC; ids of whole objects.
  {
    FileReader r(fd, data_end, 1 << 20);
    r.seek(12);
    Sha1 h;
    for (std::uint32_t i = 0; i < count; ++i) {
      Entry e;
      e.offset = r.pos();
      r.crc = std::uint32_t(::crc32(0, nullptr, 0));
      r.crc_on = true;
      EntryHeader eh = read_entry_header(r, e.offset);
      e.raw_type = eh.type;
      e.size = eh.size;
      e.ofs_base = eh.ofs_base;
      e.data_offset = r.pos();
      if (eh.type <= kTag) {
        auto type = ObjectType(eh.type);
        std::string head = fmt::format("{} {}", type_name(type), eh.size);
        h.update(head.data(), head.size() + 1);
        inflater.run(r, eh.size, e.offset, [&](const char* d, std::size_t n) { h.update(d, n); });
        e.id = h.finish();
        e.type = eh.type;
        e.resolved = true;
      } else {
        inflater.run(r, eh.size, e.offset, [](const char*, std::size_t) {});
        if (eh.type == kRefDelta) ref_children.emplace_back(eh.ref_base, i);
      }
      e.crc = r.crc;
      r.crc_on = false;
      entries.push_back(e);
    }
    if (r.pos() != data_end) corrupt("unexpected bytes after the last object");
  }

  // OFS bases must be entry starts.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> ofs_children;
  for (std::uint32_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.raw_type != kOfsDelta) continue;
    auto it = std::lower_bound(entries.begin(), entries.end(), e.ofs_base,
                               [](const Entry& x, std::uint64_t off) { return x.offset < off; });
    if (it == entries.end() || it->offset != e.ofs_base)
      corrupt(fmt::format("delta base offset out of range at offset {}", e.offset));
    ofs_children.emplace_back(e.ofs_base, i);
  }
  std::sort(ofs_children.begin(), ofs_children.end());
  std::sort(ref_children.begin(), ref_children.end());

  auto children_of = [&](std::uint32_t index, std::vector<std::uint32_t>& out) {
    out.clear();
    const Entry& e = entries[index];
    auto o = std::equal_range(ofs_children.begin(), ofs_children.end(), std::make_pair(e.offset, std::uint32_t(0)),
                              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = o.first; it != o.second; ++it) out.push_back(it->second);
    auto rr = std::equal_range(ref_children.begin(), ref_children.end(), std::make_pair(e.id, std::uint32_t(0)),
                               [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto it = rr.first; it != rr.second; ++it) out.push_back(it->second);
  };

  // Pass 2: resolve deltas depth first from each whole object.
  if (!ofs_children.empty() || !ref_children.empty()) {
    FileReader r(fd, data_end, 1 << 16);
    auto load = [&](std::uint32_t index) {
      const Entry& e = entries[index];
      r.seek(e.data_offset);
      return inflater.to_string(r, e.size, e.offset);
    };
    struct Frame {
      std::string data;
      std::vector<std::uint32_t> kids;
      std::size_t next = 0;
    };
    std::vector<Frame> stack;
    std::vector<std::uint32_t> kids;
    for (std::uint32_t root = 0; root < entries.size(); ++root) {
      if (entries[root].raw_type > kTag) continue;
      children_of(root, kids);
      if (kids.empty()) continue;
      const std::uint8_t type = entries[root].type;
      stack.clear();
      stack.push_back(Frame{load(root), kids, 0});
      while (!stack.empty()) {
        if (stack.back().next == stack.back().kids.size()) {
          stack.pop_back();
          continue;
        }
        std::uint32_t child = stack.back().kids[stack.back().next++];
        Entry& ce = entries[child];
        if (ce.resolved) continue;
        std::string delta = load(child);
        std::string object;
        try {
          object = apply_delta(stack.back().data, delta);
        } catch (const CorruptError& err) {
          corrupt(fmt::format("object at offset {}: {}", ce.offset, err.what()));
        }
        ce.type = type;
        ce.id = hash_object(ObjectType(type), object);
        ce.resolved = true;
        children_of(child, kids);
        if (!kids.empty()) {
          if (stack.size() >= limits.max_delta_depth) corrupt("delta chain too deep");
          stack.push_back(Frame{std::move(object), kids, 0});
        }
      }
    }
  }

  std::size_t unresolved = 0;
  for (const Entry& e : entries)
    if (!e.resolved) ++unresolved;
  if (unresolved) corrupt(fmt::format("{} unresolved deltas", unresolved));

  result.objects.reserve(entries.size());
  for (const Entry& e : entries) result.objects.push_back(IndexedObject{e.id, e.offset, e.crc, ObjectType(e.type)});
  std::vector<ObjectId> ids;
  ids.reserve(entries.size());
  for (const Entry& e : entries) ids.push_back(e.id);
  std::sort(ids.begin(), ids.end());
  auto dup = std::adjacent_find(ids.begin(), ids.end());
  if (dup != ids.end()) corrupt("duplicate object " + dup->hex());
  return result;
}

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
  tmp_path_ = (pack_dir / "tmp_pack_XXXXXX").string();
  fd_.reset(::mkstemp(tmp_path_.data()));
  if (!fd_.valid()) throw IoError::from_errno("Failed to create a pack file in " + pack_dir.string());
  buffer_.reserve(1 << 20);
}

PackWriter::~PackWriter() {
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
    hash_.update(tail_);
    hash_.update(data, len - ObjectId::size);
    tail_.assign(data + len - ObjectId::size, ObjectId::size);
  } else {
    tail_.append(data, len);
    if (tail_.size() > ObjectId::size) {
      std::size_t extra = tail_.size() - ObjectId::size;
      hash_.update(tail_.data(), extra);
      tail_.erase(0, extra);
    }
  }
  if (buffer_.size() + len > buffer_.capacity()) flush_buffer();
  if (len >= buffer_.capacity()) {
    write_to_pack(std::string_view(data, len));
  } else {
    buffer_.append(data, len);
  }
}

PackIndexResult PackWriter::finish() {
  flush_buffer();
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
  std::string idx = build_idx_v2(std::move(index.objects), index.checksum);
  ::fchmod(fd_.get(), 0444);
  try {
    fd_.close();
  } catch (const IoError& e) {
    ::unlink(tmp_path_.c_str());
    throw IoError("Failed to write " + tmp_path_ + ": " + e.what(), e.code());
  }
  if (::rename(tmp_path_.c_str(), result.pack_path.c_str()) != 0) {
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
constexpr std::size_t kCacheBytes = 32u << 20;
}

PackReader::PackReader(const std::filesystem::path& idx_path) {
  idx_ = read_whole_file(idx_path);
  pack_path_ = idx_path;
  pack_path_.replace_extension(".pack");
  auto bad_idx = [&](const char* why) {
    throw CorruptError(fmt::format("corrupt pack index {}: {}", idx_path.string(), why));
  };
  if (idx_.size() < 8 + 1024 + 40 || std::memcmp(idx_.data(), "\377tOc", 4) != 0 || read_be32(idx_.data() + 4) != 2)
    bad_idx("not a version 2 index");
  std::uint32_t prev = 0;
  for (int i = 0; i < 256; ++i) {
    std::uint32_t v = read_be32(idx_.data() + 8 + 4 * i);
    if (v < prev) bad_idx("bad fan-out table");
    prev = v;
  }
  count_ = prev;
  std::uint64_t min_size = 8 + 1024 + std::uint64_t(count_) * 28 + 40;
  if (idx_.size() < min_size || (idx_.size() - min_size) % 8 != 0) bad_idx("bad size");
  fd_.reset(::open(pack_path_.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.valid()) throw IoError::from_errno("Failed to open " + pack_path_.string());
  struct stat st {};
  ::fstat(fd_.get(), &st);
  pack_size_ = std::uint64_t(st.st_size);
  if (pack_size_ < 32) corrupt("truncated pack");
}

ObjectId PackReader::id_at(std::uint32_t index) const {
  return ObjectId::from_raw(idx_.data() + 8 + 1024 + std::size_t(index) * 20);
}

std::optional<std::uint64_t> PackReader::find(const ObjectId& id) const {
  const char* fan = idx_.data() + 8;
  std::uint32_t lo = id.bytes[0] == 0 ? 0 : read_be32(fan + 4 * (id.bytes[0] - 1));
  std::uint32_t hi = read_be32(fan + 4 * id.bytes[0]);
  const char* ids = idx_.data() + 8 + 1024;
  while (lo < hi) {
    std::uint32_t mid = lo + (hi - lo) / 2;
    int c = std::memcmp(ids + std::size_t(mid) * 20, id.bytes.data(), 20);
    if (c == 0) {
      const char* offs = ids + std::size_t(count_) * 24;
      std::uint32_t off = read_be32(offs + std::size_t(mid) * 4);
      if (!(off & 0x80000000u)) return off;
      std::size_t large = 8 + 1024 + std::size_t(count_) * 28 + std::size_t(off & 0x7fffffffu) * 8;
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
  FileReader r(fd_.get(), pack_size_ - ObjectId::size, 1 << 15);
  Inflater inflater;
  std::vector<std::pair<std::uint64_t, std::string>> chain;  // deltas, outermost first
  std::shared_ptr<const Object> base;
  std::uint64_t cur = offset;
  for (std::size_t depth = 0;; ++depth) {
    if (depth > 10000) corrupt("delta chain too deep");
    if (cur < 12 || cur >= pack_size_ - ObjectId::size) corrupt(fmt::format("bad object offset {}", cur));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = cache_.find(cur);
      if (it != cache_.end()) {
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
      if (!chain.empty() && obj->data.size() < kCacheBytes / 4) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!cache_.count(cur)) {
          lru_.emplace_front(cur, base);
          cache_[cur] = lru_.begin();
          cache_bytes_ += obj->data.size();
          while (cache_bytes_ > kCacheBytes && !lru_.empty()) {
            cache_bytes_ -= lru_.back().second->data.size();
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
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    try {
      data = apply_delta(*from, it->second);
    } catch (const CorruptError& err) {
      corrupt(fmt::format("object at offset {}: {}", it->first, err.what()));
    }
    from = &data;
  }
  result.data = std::move(data);
  return result;
}

}  // namespace rux::git
