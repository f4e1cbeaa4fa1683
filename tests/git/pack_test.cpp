// Pack indexing and reading: packs made by the real git (whole objects, OFS
// and REF deltas) give the same .idx as git's own; hand-made hostile packs
// are refused with a clear error.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>
#include <zlib.h>

#include "lib/git/delta.hpp"
#include "lib/git/error.hpp"
#include "lib/git/odb.hpp"
#include "lib/git/pack.hpp"
#include "lib/git/util.hpp"
#include "support/git_repo.hpp"

namespace fs = std::filesystem;
using namespace rux::git;
using rux::test::git_ok;
using rux::test::read_file;
using rux::test::write_file;

namespace {

std::string zlib(std::string_view data) {
  uLongf len = compressBound(uLong(data.size()));
  std::string out(len, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &len, reinterpret_cast<const Bytef*>(data.data()), uLong(data.size()), 6);
  out.resize(len);
  return out;
}

/// Builds packs entry by entry for hostile-input tests.
struct PackBuilder {
  std::string body;
  std::vector<std::uint64_t> offsets;
  std::uint32_t count = 0;

  static std::string header(int type, std::uint64_t size) {
    std::string h;
    unsigned char c = static_cast<unsigned char>((type << 4) | (size & 15));
    size >>= 4;
    while (size) {
      h += char(c | 0x80);
      c = size & 0x7f;
      size >>= 7;
    }
    h += char(c);
    return h;
  }
  std::uint64_t next_offset() const { return 12 + body.size(); }
  void whole(ObjectType type, std::string_view data, std::int64_t declared = -1) {
    offsets.push_back(next_offset());
    body += header(int(type), declared < 0 ? data.size() : std::uint64_t(declared));
    body += zlib(data);
    ++count;
  }
  void ofs_delta(std::size_t base_index, std::string_view delta) {
    std::uint64_t here = next_offset();
    offsets.push_back(here);
    body += header(6, delta.size());
    std::uint64_t off = here - offsets[base_index];
    std::string enc;
    enc += char(off & 0x7f);
    while (off >>= 7) {
      --off;
      enc.insert(enc.begin(), char(0x80 | (off & 0x7f)));
    }
    body += enc;
    body += zlib(delta);
    ++count;
  }
  void ref_delta(const ObjectId& base, std::string_view delta) {
    offsets.push_back(next_offset());
    body += header(7, delta.size());
    body.append(reinterpret_cast<const char*>(base.bytes.data()), 20);
    body += zlib(delta);
    ++count;
  }
  std::string build(std::int64_t declared_count = -1) const {
    std::string pack = "PACK";
    rux::git::put_be32(pack, 2);
    rux::git::put_be32(pack, declared_count < 0 ? count : std::uint32_t(declared_count));
    pack += body;
    ObjectId sum = sha1_of(pack);
    pack.append(reinterpret_cast<const char*>(sum.bytes.data()), 20);
    return pack;
  }
};

std::string varint(std::uint64_t v) {
  std::string out;
  do {
    unsigned char c = v & 0x7f;
    v >>= 7;
    if (v) c |= 0x80;
    out += char(c);
  } while (v);
  return out;
}

/// A delta of base size `base`, result size `result`, then `ops`.
std::string delta(std::uint64_t base, std::uint64_t result, std::string_view ops) {
  return varint(base) + varint(result) + std::string(ops);
}

/// Indexes pack bytes held in memory; returns the error text or "".
std::string index_error(const std::string& pack) {
  int fd = memfd_create("pack", 0);
  EXPECT_EQ(write(fd, pack.data(), pack.size()), ssize_t(pack.size()));
  std::string error;
  try {
    index_pack(fd, pack.size(), true);
  } catch (const CorruptError& e) {
    error = e.what();
  }
  close(fd);
  return error;
}

class PackTest : public ::testing::Test {
 protected:
  rux::test::HermeticHome home;
  rux::test::TempDir tmp;
};

fs::path only_pack(const fs::path& pack_dir) {
  for (const auto& e : fs::directory_iterator(pack_dir))
    if (e.path().extension() == ".pack") return e.path();
  return {};
}

}  // namespace

TEST(Delta, AppliesCopiesAndInserts) {
  std::string base = "0123456789abcdef";
  struct Case {
    std::string ops;
    std::string result;
  };
  std::vector<Case> cases = {
      {std::string("\x91\x02\x04", 3), "2345"},                          // copy offset 2 size 4
      {std::string("\x03xyz", 4), "xyz"},                                // insert
      {std::string("\x90\x03\x02zz\x91\x0a\x02", 8), "012zzab"},         // copy, insert, copy
  };
  for (const auto& c : cases) {
    EXPECT_EQ(apply_delta(base, delta(base.size(), c.result.size(), c.ops)), c.result);
  }
  // Size 0 in a copy means 0x10000.
  std::string big(0x10000, 'q');
  EXPECT_EQ(apply_delta(big, delta(big.size(), big.size(), std::string("\x80", 1))), big);
}

TEST(Delta, RejectsMalformedDeltas) {
  std::string base = "0123456789";
  struct Case {
    std::string delta;
    std::string error;
  };
  std::vector<Case> cases = {
      {delta(9, 4, std::string("\x91\x00\x04", 3)), "corrupt delta: base size mismatch"},
      {delta(10, 4, std::string("\x91\x08\x04", 3)), "corrupt delta: copy outside the base object"},
      {delta(10, 4, std::string("\x91\xff\x01", 3)), "corrupt delta: copy outside the base object"},
      {delta(10, 3, std::string("\x91\x00\x04", 3)), "corrupt delta: result larger than declared"},
      {delta(10, 5, std::string("\x91\x00\x04", 3)), "corrupt delta: result size mismatch"},
      {delta(10, 2, std::string("\x05xy", 3)), "corrupt delta: truncated insert"},
      {delta(10, 2, std::string("\x00", 1)), "corrupt delta: invalid opcode 0"},
      {delta(10, 2, std::string("\x91", 1)), "corrupt delta: truncated copy"},
      {std::string("\x8a", 1), "corrupt delta: truncated size"},
      {std::string(10, '\xff') + "\x01", "corrupt delta: size too large"},
  };
  for (const auto& c : cases) {
    try {
      apply_delta(base, c.delta);
      ADD_FAILURE() << "accepted " << c.error;
    } catch (const CorruptError& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
}

TEST(Delta, VarintsDecode) {
  struct Case {
    std::string bytes;
    std::uint64_t value;
  };
  std::vector<Case> cases = {{std::string("\x00", 1), 0}, {"\x7f", 127}, {"\x80\x01", 128}, {"\xff\xff\x03", 65535},
                             {"\x80\x80\x80\x80\x10", std::uint64_t(1) << 32}};
  for (const auto& c : cases) {
    std::size_t pos = 0;
    EXPECT_EQ(read_delta_varint(c.bytes, pos), c.value);
    EXPECT_EQ(pos, c.bytes.size());
  }
}

TEST_F(PackTest, IndexOfGitPackMatchesGitsOwnIndexForOfsAndRefDeltas) {
  fs::path repo = tmp / "repo";
  rux::test::make_sample_repo(repo, 6);
  for (bool ofs : {true, false}) {
    SCOPED_TRACE(ofs ? "ofs" : "ref");
    fs::path out = tmp / (ofs ? "ofs" : "ref");
    fs::create_directories(out);
    std::string objects = git_ok(repo, {"rev-list", "--objects", "--all"}) + "\n";
    std::vector<std::string> args{"pack-objects", "-q", "--window=50", (out / "p").string()};
    if (ofs) args.insert(args.begin() + 1, "--delta-base-offset");
    std::string name = git_ok(repo, args, objects);
    fs::path pack = out / ("p-" + name + ".pack");
    fs::path git_idx = out / ("p-" + name + ".idx");
    std::string verbose = git_ok(repo, {"verify-pack", "-v", git_idx.string()});
    EXPECT_NE(verbose.find("chain length = 1"), std::string::npos) << "the pack holds no delta";
    std::string expected = read_file(git_idx);
    fs::remove(git_idx);
    PackIndexResult r = index_pack_file(pack);
    EXPECT_EQ(r.checksum.hex(), name);
    EXPECT_EQ(read_file(r.idx_path), expected);

    // Every object reads back with its own id.
    ObjectStore store(out.parent_path() / "none");
    PackReader reader(r.idx_path);
    for (std::uint32_t i = 0; i < reader.object_count(); ++i) {
      ObjectId id = reader.id_at(i);
      auto obj = reader.read(id);
      ASSERT_TRUE(obj);
      EXPECT_EQ(hash_object(obj->type, obj->data), id);
    }
  }
}

TEST_F(PackTest, StreamedPackInSmallPiecesIsVerifiedByGit) {
  fs::path repo = tmp / "repo";
  rux::test::make_sample_repo(repo, 5);
  git_ok(repo, {"repack", "-adfq"});
  std::string bytes = read_file(only_pack(repo / ".git/objects/pack"));
  fs::path dest = tmp / "dest";
  fs::create_directories(dest);
  std::mt19937 rng(7);
  PackIndexResult r;
  {
    PackWriter writer(dest);
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t n = std::min<std::size_t>(bytes.size() - pos, rng() % 40 + 1);
      writer.write(bytes.data() + pos, n);
      pos += n;
    }
    r = writer.finish();
  }
  EXPECT_TRUE(fs::exists(r.pack_path));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dest)) ++files;
  EXPECT_EQ(files, 2u);  // the temporary file is gone
  rux::test::ProcessResult v = rux::test::run_git(repo, {"verify-pack", r.idx_path.string()});
  EXPECT_EQ(v.status, 0) << v.err;
}

TEST_F(PackTest, ObjectStoreReadsLooseAndPackedObjectsAndPeelsTags) {
  fs::path repo = tmp / "repo";
  rux::test::make_sample_repo(repo, 3);
  ObjectStore loose(repo / ".git/objects");
  ObjectId head = ObjectId::from_hex(git_ok(repo, {"rev-parse", "HEAD"}));
  Commit c = loose.read_commit(head);
  EXPECT_EQ(c.tree.hex(), git_ok(repo, {"rev-parse", "HEAD^{tree}"}));
  EXPECT_EQ(c.parents.size(), 1u);
  ObjectId tag = ObjectId::from_hex(git_ok(repo, {"rev-parse", "v1.0"}));
  EXPECT_EQ(loose.peel_to_commit(tag).hex(), git_ok(repo, {"rev-parse", "v1.0^{commit}"}));
  EXPECT_EQ(loose.read_tag(tag).name, "v1.0");

  git_ok(repo, {"repack", "-adfq"});
  git_ok(repo, {"prune-packed"});
  ObjectStore packed(repo / ".git/objects");
  auto tree = packed.read_tree(c.tree);
  std::vector<std::string> names;
  for (const auto& e : tree) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "big.txt", "sub"}));
  EXPECT_TRUE(tree[2].is_tree());
  EXPECT_EQ(packed.read(tree[1].id).data, read_file(repo / "big.txt"));
  try {
    packed.peel_to_commit(c.tree);
    ADD_FAILURE();
  } catch (const GitError& e) {
    EXPECT_EQ(std::string(e.what()), "object " + c.tree.hex() + " is not a commit");
  }
  ObjectId missing = ObjectId::from_hex(std::string(40, 'e'));
  EXPECT_FALSE(packed.contains(missing));
  EXPECT_THROW(packed.read(missing), NotFoundError);

  // Our loose writer produces objects git reads.
  ObjectId written = packed.write_loose(ObjectType::Blob, "hello\n");
  EXPECT_EQ(git_ok(repo, {"cat-file", "-p", written.hex()}), "hello");
  EXPECT_EQ(written.hex(), git_ok(repo, {"hash-object", "--stdin"}, "hello\n"));
}

TEST(HostilePack, IsRefusedWithClearErrors) {
  std::string base_data = "0123456789abcdefghij";
  ObjectId base_id = hash_object(ObjectType::Blob, base_data);
  auto good = [&] {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    b.ofs_delta(0, delta(20, 4, std::string("\x91\x02\x04", 3)));
    return b;
  };
  EXPECT_EQ(index_error(good().build()), "");

  struct Case {
    std::string name;
    std::string pack;
    std::string error;
  };
  std::vector<Case> cases;
  {
    std::string p = good().build();
    cases.push_back({"truncated", p.substr(0, p.size() - 30), "corrupt pack: pack checksum mismatch"});
    std::string bad_trailer = p;
    bad_trailer.back() ^= 1;
    cases.push_back({"bad trailer", bad_trailer, "corrupt pack: pack checksum mismatch"});
    cases.push_back({"too short", p.substr(0, 20), "corrupt pack: truncated pack"});
    std::string not_pack = p;
    not_pack[0] = 'X';
    cases.push_back({"signature", not_pack, "corrupt pack: not a pack file"});
  }
  {
    PackBuilder b = good();
    cases.push_back({"count too high", b.build(3), "corrupt pack: truncated pack"});
    cases.push_back({"count too low", b.build(1), "corrupt pack: unexpected bytes after the last object"});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    b.ofs_delta(0, delta(20, 4, std::string("\x91\x12\x04", 3)));
    cases.push_back({"copy outside base", b.build(),
                     "corrupt pack: object at offset " + std::to_string(b.offsets[1]) +
                         ": corrupt delta: copy outside the base object"});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    b.ref_delta(hash_object(ObjectType::Blob, "elsewhere"), delta(9, 1, "\x01x"));
    cases.push_back({"ref delta to missing base", b.build(), "corrupt pack: 1 unresolved deltas"});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    b.ref_delta(base_id, delta(20, 4, std::string("\x91\x02\x04", 3)));
    EXPECT_EQ(index_error(b.build()), "") << "a REF delta to an object of the pack resolves";
  }
  {
    // Two REF deltas each naming the other's result: never resolvable.
    PackBuilder b;
    b.ref_delta(hash_object(ObjectType::Blob, "x"), delta(1, 1, "\x01y"));
    b.ref_delta(hash_object(ObjectType::Blob, "y"), delta(1, 1, "\x01x"));
    cases.push_back({"delta cycle", b.build(), "corrupt pack: 2 unresolved deltas"});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    b.whole(ObjectType::Blob, base_data);
    cases.push_back({"duplicate", b.build(), "corrupt pack: duplicate object " + base_id.hex()});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data, 21);
    cases.push_back({"size larger than data", b.build(), "corrupt pack: object smaller than declared at offset 12"});
    PackBuilder c;
    c.whole(ObjectType::Blob, base_data, 19);
    cases.push_back({"size smaller than data", c.build(), "corrupt pack: object larger than declared at offset 12"});
  }
  {
    PackBuilder b;
    b.offsets.push_back(12);
    b.body = PackBuilder::header(5, 3) + zlib("abc");
    b.count = 1;
    cases.push_back({"type 5", b.build(), "corrupt pack: invalid object type 5 at offset 12"});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    b.ofs_delta(0, delta(20, 4, std::string("\x91\x02\x04", 3)));
    b.body[b.offsets[1] - 12 + 1] = 0x7f;  // offset far before the pack start
    cases.push_back({"ofs base before pack", b.build(),
                     "corrupt pack: delta base offset out of range at offset " + std::to_string(b.offsets[1])});
    PackBuilder c;
    c.whole(ObjectType::Blob, base_data);
    c.ofs_delta(0, delta(20, 4, std::string("\x91\x02\x04", 3)));
    c.body[c.offsets[1] - 12 + 1] = char(c.offsets[1] - 13);  // points inside the first entry
    cases.push_back({"ofs base not an entry", c.build(),
                     "corrupt pack: delta base offset out of range at offset " + std::to_string(c.offsets[1])});
  }
  {
    PackBuilder b;
    b.whole(ObjectType::Blob, base_data);
    std::string garbage = PackBuilder::header(3, 5) + "not zlib at all";
    b.body += garbage;
    b.count = 2;
    cases.push_back({"bad zlib", b.build(), "corrupt pack: bad compressed data at offset " + std::to_string(b.next_offset() - garbage.size())});
  }
  for (const auto& c : cases) {
    EXPECT_EQ(index_error(c.pack), c.error) << c.name;
  }
}

TEST(HostilePack, PackWriterRejectsBadTrailerAndLeavesNoFile) {
  rux::test::TempDir dir;
  PackBuilder b;
  b.whole(ObjectType::Blob, "content");
  std::string pack = b.build();
  pack.back() ^= 0x55;
  {
    PackWriter w(dir.path());
    w.write(pack.data(), pack.size());
    try {
      w.finish();
      ADD_FAILURE() << "accepted";
    } catch (const CorruptError& e) {
      EXPECT_EQ(std::string(e.what()), "corrupt pack: pack checksum mismatch");
    }
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(PackIdx, LargeOffsetsGoToTheEightByteTableAsGitReadsThem) {
  rux::test::HermeticHome home;
  rux::test::TempDir dir;
  std::vector<IndexedObject> objects;
  objects.push_back({hash_object(ObjectType::Blob, "a"), 12, 0x11111111u, ObjectType::Blob});
  objects.push_back({hash_object(ObjectType::Blob, "b"), (std::uint64_t(1) << 31) + 5, 0x22u, ObjectType::Blob});
  objects.push_back({hash_object(ObjectType::Blob, "c"), (std::uint64_t(5) << 32) + 7, 0x33u, ObjectType::Blob});
  std::string idx = build_idx_v2(objects, sha1_of("pack"));
  write_file(dir / "x.idx", idx);
  std::string shown = git_ok(dir.path(), {"show-index"}, idx);
  for (const auto& o : objects) {
    EXPECT_NE(shown.find(std::to_string(o.offset) + " " + o.id.hex()), std::string::npos) << shown;
  }
}
