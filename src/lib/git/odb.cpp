/*
 * Finds, decodes and writes objects in a git objects folder. Reads go through try_read, which
 * looks in the known packs, then for a loose file, then rescans the pack folder once and looks
 * again. read turns a miss into NotFoundError, read_typed checks the type on top of it, and the
 * commit, tree and tag readers pass the data on to their parsers. The pack list is shared state:
 * mutex_ guards packs_ and scanned_, and readers work on a copy of the list. write_loose goes the
 * other way, from data to a compressed file named by its id.
 */
#include "lib/git/odb.hpp"

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <zlib.h>

#include "lib/base/error.hpp"
#include "lib/git/error.hpp"
#include "lib/git/util.hpp"

namespace rux::git {

ObjectStore::ObjectStore(std::filesystem::path objects_dir) : dir_(std::move(objects_dir)) {}

// Builds a new pack list and swaps it in at the end. The lock is taken twice, to pick up readers
// that are already open and to publish the result, so packs are opened without blocking other
// threads.
void ObjectStore::refresh() {
  std::vector<std::filesystem::path> idx_files;
  std::error_code ec;
  // With a missing pack folder ec is set, the loop does not run and the list ends up empty.
  for (std::filesystem::directory_iterator it(dir_ / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    // An index counts just when its pack file exists beside it.
    if (p.extension() == ".idx" && std::filesystem::exists(std::filesystem::path(p).replace_extension(".pack")))
      idx_files.push_back(p);
  }
  std::sort(idx_files.begin(), idx_files.end());
  std::vector<std::shared_ptr<PackReader>> fresh;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& idx : idx_files) {
      auto pack = std::filesystem::path(idx).replace_extension(".pack");
      auto it = std::find_if(packs_.begin(), packs_.end(), [&](const auto& r) { return r->pack_path() == pack; });
      // Reusing the open reader avoids opening the same pack again on every rescan.
      if (it != packs_.end()) fresh.push_back(*it);
    }
  }
  for (const auto& idx : idx_files) {
    auto pack = std::filesystem::path(idx).replace_extension(".pack");
    if (std::any_of(fresh.begin(), fresh.end(), [&](const auto& r) { return r->pack_path() == pack; })) continue;
    fresh.push_back(std::make_shared<PackReader>(idx));
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // Callers still holding the old list keep its readers alive through their shared_ptr copies.
  packs_ = std::move(fresh);
  scanned_ = true;
}

std::vector<std::shared_ptr<PackReader>> ObjectStore::packs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The first call scans the folder; later calls return a copy of the list without touching the
    // disk.
    if (scanned_) return packs_;
  }
  refresh();
  std::lock_guard<std::mutex> lock(mutex_);
  return packs_;
}

// Inflates in 64 KiB steps and reads the "<type> <size>" header as soon as its NUL appears, so a
// wrong size is caught while inflating. The zlib state has no destructor, so inflateEnd must run
// before each call to bad, which throws.
Object decode_loose_object(std::string_view compressed, const ObjectId& id) {
  auto bad = [&](const char* why) { throw CorruptError(fmt::format("corrupt loose object {}: {}", id.hex(), why)); };
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) throw std::bad_alloc();
  std::string out;
  char buf[65536];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = unsigned(compressed.size());
  int ret = Z_OK;
  std::size_t declared = 0;
  bool have_header = false;
  while (ret != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    if (ret != Z_OK && ret != Z_STREAM_END) {
      inflateEnd(&zs);
      bad("bad compressed data");
    }
    out.append(buf, sizeof buf - zs.avail_out);
    if (!have_header) {
      auto nul = out.find('\0');
      if (nul != std::string::npos) {
        have_header = true;
        std::string_view head(out.data(), nul);
        auto sp = head.find(' ');
        if (sp == std::string_view::npos || !type_from_name(head.substr(0, sp))) {
          inflateEnd(&zs);
          bad("bad header");
        }
        auto size_text = head.substr(sp + 1);
        // At most 15 digits keeps stoull within 64 bits.
        if (size_text.empty() || size_text.size() > 15 ||
            !std::all_of(size_text.begin(), size_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
          inflateEnd(&zs);
          bad("bad header");
        }
        declared = std::stoull(std::string(size_text));
      } else if (out.size() > 64) {
        inflateEnd(&zs);
        bad("bad header");
      }
    }
    // Stops a stream that inflates far past its declared size; the extra 64 bytes leave room for
    // the header. The exact check comes after the loop.
    if (have_header && out.size() > declared + 64) {
      inflateEnd(&zs);
      bad("size mismatch");
    }
    // Input used up with room left in the buffer means the stream ended early. A full buffer may
    // hide pending output, so that case goes round again.
    if (ret == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      inflateEnd(&zs);
      bad("truncated");
    }
  }
  inflateEnd(&zs);
  auto nul = out.find('\0');
  if (!have_header || nul == std::string::npos) bad("bad header");
  std::string_view head(out.data(), nul);
  Object obj;
  obj.type = *type_from_name(head.substr(0, head.find(' ')));
  // For "blob 5", a NUL and "hello", the NUL is at 6 and 12 - 6 - 1 = 5 matches.
  if (out.size() - nul - 1 != declared) bad("size mismatch");
  obj.data = out.substr(nul + 1);
  return obj;
}

std::optional<Object> ObjectStore::read_loose(const ObjectId& id) {
  std::string hex = id.hex();
  // The first two hex digits name the folder and the rest name the file.
  auto path = dir_ / hex.substr(0, 2) / hex.substr(2);
  auto bytes = read_file_if_present(path);
  if (!bytes) return std::nullopt;
  return decode_loose_object(*bytes, id);
}

std::optional<Object> ObjectStore::try_read(const ObjectId& id) {
  auto all = packs();
  // A base looked up through this callback gets the same full search, so it may be in another pack
  // or loose.
  PackReader::ExternalLookup external = [this](const ObjectId& base) { return try_read(base); };
  for (const auto& pack : all) {
    if (pack->contains(id)) return pack->read(id, external);
  }
  if (auto loose = read_loose(id)) return loose;
  // A pack may have arrived since the last scan.
  refresh();
  for (const auto& pack : packs()) {
    if (pack->contains(id)) return pack->read(id, external);
  }
  return std::nullopt;
}

// Searches in the order of try_read but tests a loose object just by its file's presence, without
// decoding it.
bool ObjectStore::contains(const ObjectId& id) {
  for (const auto& pack : packs())
    if (pack->contains(id)) return true;
  std::string hex = id.hex();
  struct stat st {};
  if (::stat((dir_ / hex.substr(0, 2) / hex.substr(2)).c_str(), &st) == 0) return true;
  refresh();
  for (const auto& pack : packs())
    if (pack->contains(id)) return true;
  return false;
}

Object ObjectStore::read(const ObjectId& id) {
  auto obj = try_read(id);
  if (!obj) throw NotFoundError(fmt::format("object {} not found", id.hex()));
  return std::move(*obj);
}

Object ObjectStore::read_typed(const ObjectId& id, ObjectType type) {
  Object obj = read(id);
  if (obj.type != type)
    throw GitError(fmt::format("object {} is a {}, not a {}", id.hex(), type_name(obj.type), type_name(type)));
  return obj;
}

Commit ObjectStore::read_commit(const ObjectId& id) { return parse_commit(read_typed(id, ObjectType::Commit).data, id); }

std::vector<TreeEntry> ObjectStore::read_tree(const ObjectId& id) {
  return parse_tree(read_typed(id, ObjectType::Tree).data, id);
}

Tag ObjectStore::read_tag(const ObjectId& id) { return parse_tag(read_typed(id, ObjectType::Tag).data, id); }

ObjectId ObjectStore::peel_to_commit(const ObjectId& id) {
  ObjectId cur = id;
  // Reads at most 11 objects, so a commit behind ten nested tags is still found and a longer chain
  // ends in the error. A tree or blob stops the loop at once.
  for (int hop = 0; hop <= 10; ++hop) {
    Object obj = read(cur);
    if (obj.type == ObjectType::Commit) return cur;
    if (obj.type != ObjectType::Tag) break;
    cur = parse_tag(obj.data, cur).object;
  }
  throw GitError(fmt::format("object {} is not a commit", id.hex()));
}

ObjectId ObjectStore::write_loose(ObjectType type, std::string_view data) {
  // The id comes from the uncompressed content, so the compression level has no effect on it.
  ObjectId id = hash_object(type, data);
  std::string hex = id.hex();
  auto folder = dir_ / hex.substr(0, 2);
  auto path = folder / hex.substr(2);
  // The same id stands for the same content, so an existing file is left as it is.
  if (std::filesystem::exists(path)) return id;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) throw IoError::from_code(ec, "Failed to create " + folder.string());
  // Must match the header that hash_object hashes and decode_loose_object parses.
  std::string raw = fmt::format("{} {}", type_name(type), data.size());
  raw.push_back('\0');
  raw.append(data);
  // compress2 takes len as the buffer's capacity and sets it to the bytes written, hence the
  // resize afterwards.
  uLongf len = compressBound(uLong(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()), uLong(raw.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    throw GitError("Failed to compress object " + hex);
  z.resize(len);
  // Mode 0444 makes the file read-only, as an object's content is fixed by its id.
  write_file_atomic(path, z, 0444);
  return id;
}

}  // namespace rux::git
