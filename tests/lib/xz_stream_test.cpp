#include "lib/archives/xz_stream.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.hpp"

namespace rux {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

/// A tar of a few files, the largest 1 MiB of mixed random and repeated
/// bytes, so that small xz blocks give many of them.
std::map<std::string, std::string> make_tar(const TempDir& dir, const fs::path& tar) {
  std::map<std::string, std::string> files;
  std::mt19937 random(7);
  std::string big;
  for (int i = 0; i < 1024 * 1024; ++i) big += i % 3 == 0 ? static_cast<char>(random()) : 'a' + i % 26;
  files["top/big.bin"] = big;
  files["top/small.txt"] = "small\n";
  files["top/deeper/last.txt"] = std::string(70000, 'z');
  for (const auto& [name, content] : files) test::write_file(dir / "src" / name, content);
  auto result = test::run_process({"tar", "-cf", tar.string(), "-C", (dir / "src").string(), "top"});
  EXPECT_EQ(result.status, 0) << result.err;
  return files;
}

/// Compresses `tar` with xz and the given options into `out`.
void xz(const fs::path& tar, const fs::path& out, const std::vector<std::string>& options) {
  std::vector<std::string> argv{"sh", "-c", "out=$1; shift; xz -c \"$@\" < \"$0\" > \"$out\"", tar.string(),
                                out.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  auto result = test::run_process(argv);
  ASSERT_EQ(result.status, 0) << result.err;
}

struct Fd {
  explicit Fd(const fs::path& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

struct ReaderDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};

/// Reads every entry of the tar through the decoder: name -> content.
template <typename Decoder>
std::map<std::string, std::string> read_all(Decoder& decoder) {
  std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
  archive_read_support_format_tar(reader.get());
  if (decoder.open(reader.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(reader.get()));
  std::map<std::string, std::string> entries;
  archive_entry* entry = nullptr;
  while (archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
    if (archive_entry_filetype(entry) != AE_IFREG) continue;
    std::string content;
    char buffer[65536];
    la_ssize_t n = 0;
    while ((n = archive_read_data(reader.get(), buffer, sizeof buffer)) > 0) content.append(buffer, n);
    if (n < 0) throw std::runtime_error(archive_error_string(reader.get()));
    entries[archive_entry_pathname(entry)] = content;
  }
  if (archive_errno(reader.get()) != 0) throw std::runtime_error(archive_error_string(reader.get()));
  return entries;
}

TEST(MultiThreadedXz, CountsTheBlocksOfTheLastStream) {
  TempDir dir;
  fs::path tar = dir / "a.tar";
  make_tar(dir, tar);
  xz(tar, dir / "single.xz", {"-T1", "-1"});
  xz(tar, dir / "multi.xz", {"-T2", "-1", "--block-size=64KiB"});
  test::write_file(dir / "text.xz", std::string(5000, 'x'));
  test::write_file(dir / "empty.xz", "");
  std::string multi = test::read_file(dir / "multi.xz");
  test::write_file(dir / "truncated.xz", multi.substr(0, multi.size() - 5));
  // Stream padding after the last stream is skipped.
  test::write_file(dir / "padded.xz", multi + std::string(8, '\0'));

  struct Case {
    const char* name;
    bool several;
  };
  for (auto [name, several] : {Case{"single.xz", false}, Case{"multi.xz", true}, Case{"text.xz", false},
                               Case{"empty.xz", false}, Case{"truncated.xz", false}, Case{"padded.xz", true}}) {
    Fd file(dir / name);
    ASSERT_GE(file.fd, 0);
    std::uint64_t blocks = MultiThreadedXz::block_count(file.fd);
    if (several) {
      EXPECT_GE(blocks, 10u) << name;
    } else {
      EXPECT_LE(blocks, 1u) << name;
    }
    if (std::string(name) == "single.xz") {
      EXPECT_EQ(blocks, 1u);
    }
    if (!several) {
      EXPECT_EQ(MultiThreadedXz::for_file(file.fd), nullptr) << name;
    }
  }
}

TEST(MultiThreadedXz, DecodesEveryEntryOfAMultiBlockTar) {
  if (lzma_cputhreads() < 2) GTEST_SKIP() << "one processor: one single-threaded decoder is used";
  TempDir dir;
  fs::path tar = dir / "a.tar";
  auto files = make_tar(dir, tar);
  xz(tar, dir / "first.xz", {"-T1", "-1"});
  xz(tar, dir / "second.xz", {"-T2", "-1", "--block-size=64KiB"});

  Fd file(dir / "second.xz");
  auto decoder = MultiThreadedXz::for_file(file.fd);
  ASSERT_NE(decoder, nullptr);
  EXPECT_GE(decoder->threads(), 2u);
  EXPECT_LE(decoder->threads(), kMaxXzThreads);
  EXPECT_EQ(read_all(*decoder), files);

  // Two streams, the last of many blocks: both are decoded.
  test::write_file(dir / "concatenated.xz", test::read_file(dir / "first.xz") + test::read_file(dir / "second.xz"));
  Fd joined(dir / "concatenated.xz");
  auto second = MultiThreadedXz::for_file(joined.fd);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(read_all(*second), files);
}

TEST(MultiThreadedXz, ThreadsOnlyWhenTwoBlocksFitTheBudgetAtOnce) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t blocks;
    std::uint64_t block_memory;
    std::uint32_t processors;
    std::uint64_t budget;
    std::uint32_t threads;
  };
  for (auto c : {// `xz -T0` at the default preset: 24 MiB blocks, 8 MiB dictionary.
                 Case{17, 38 * MiB, 8, 256 * MiB, 6}, Case{17, 38 * MiB, 3, 256 * MiB, 3},
                 // `xz -9 -T0`: 192 MiB blocks beside a 64 MiB dictionary; not even one fits.
                 Case{3, 300 * MiB, 8, 256 * MiB, 0}, Case{3, 300 * MiB, 8, 1024 * MiB, 3},
                 // Exactly two fit, or one byte short of it.
                 Case{5, 128 * MiB, 8, 256 * MiB, 2}, Case{5, 128 * MiB + 1, 8, 256 * MiB, 0},
                 // No more threads than blocks, processors or the most we start.
                 Case{2, 1 * MiB, 8, 256 * MiB, 2}, Case{100, 1 * MiB, 64, 256 * MiB, kMaxXzThreads},
                 Case{100, 1 * MiB, 1, 256 * MiB, 0}, Case{1, 1 * MiB, 8, 256 * MiB, 0},
                 // A block whose need is unknown is not decoded on threads.
                 Case{10, 0, 8, 256 * MiB, 0}}) {
    EXPECT_EQ(xz_decoder_threads(c.blocks, c.block_memory, c.processors, c.budget), c.threads)
        << c.blocks << " blocks of " << c.block_memory << " bytes, " << c.processors << " processors, budget "
        << c.budget;
  }
  EXPECT_LE(xz_memory_budget(), kXzMemoryBudget);
  EXPECT_GT(xz_memory_budget(), 0u);
}

TEST(MultiThreadedXz, BlockMemoryComesFromTheIndexAndTheBlockHeader) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  TempDir dir;
  fs::path tar = dir / "a.tar";
  auto files = make_tar(dir, tar);
  // A 4 MiB dictionary against 64 KiB blocks: the dictionary dominates.
  xz(tar, dir / "multi.xz", {"-T2", "--block-size=64KiB", "--lzma2=preset=1,dict=4MiB"});
  Fd file(dir / "multi.xz");
  ASSERT_GE(file.fd, 0);
  XzLayout found = MultiThreadedXz::layout(file.fd);
  EXPECT_GE(found.blocks, 10u);
  EXPECT_GE(found.block_memory, 4 * MiB + 64 * 1024);
  EXPECT_LE(found.block_memory, 4 * MiB + 64 * 1024 * 2 + MiB);

  // The header of the largest block is found behind an earlier stream too.
  xz(tar, dir / "first.xz", {"-T1", "-1"});
  test::write_file(dir / "joined.xz", test::read_file(dir / "first.xz") + test::read_file(dir / "multi.xz"));
  Fd joined(dir / "joined.xz");
  XzLayout joined_layout = MultiThreadedXz::layout(joined.fd);
  EXPECT_EQ(joined_layout.blocks, found.blocks);
  EXPECT_EQ(joined_layout.block_memory, found.block_memory);

  // One block's worth short of two blocks: one single-threaded decoder decodes it.
  EXPECT_EQ(MultiThreadedXz::for_file(file.fd, 2 * found.block_memory - 1), nullptr);
  if (lzma_cputhreads() < 2) return;
  auto decoder = MultiThreadedXz::for_file(file.fd, 2 * found.block_memory);
  ASSERT_NE(decoder, nullptr);
  EXPECT_EQ(decoder->threads(), 2u);
  EXPECT_EQ(read_all(*decoder), files);
}

TEST(MultiThreadedXz, HoldsWhatItsThreadsNeedNotTheWholeBudget) {
  if (lzma_cputhreads() < 2) GTEST_SKIP() << "one processor: the single-threaded filter is used";
  constexpr std::uint64_t MiB = 1024 * 1024;
  TempDir dir;
  fs::path tar = dir / "a.tar";
  auto files = make_tar(dir, tar);
  xz(tar, dir / "multi.xz", {"-T2", "--block-size=64KiB", "--lzma2=preset=1,dict=1MiB"});
  Fd file(dir / "multi.xz");
  ASSERT_GE(file.fd, 0);
  XzLayout found = MultiThreadedXz::layout(file.fd);
  ASSERT_GT(found.block_memory, 0u);
  // A budget far above what the threads need: the decoder keeps to the need
  // of its threads (and its bookkeeping), and decodes every entry so.
  const std::uint64_t budget = 1024 * MiB;
  auto decoder = MultiThreadedXz::for_file(file.fd, budget);
  ASSERT_NE(decoder, nullptr);
  EXPECT_GE(decoder->threads(), 2u);
  EXPECT_LE(decoder->memory_limit(), decoder->threads() * (found.block_memory + MiB));
  EXPECT_GE(decoder->memory_limit(), decoder->threads() * found.block_memory);
  EXPECT_EQ(read_all(*decoder), files);
}

TEST(MultiThreadedXz, DamagedBlockFailsWithTheDecoderText) {
  if (lzma_cputhreads() < 2) GTEST_SKIP() << "one processor: one single-threaded decoder is used";
  TempDir dir;
  fs::path tar = dir / "a.tar";
  make_tar(dir, tar);
  xz(tar, dir / "multi.xz", {"-T2", "-1", "--block-size=64KiB"});
  std::string bytes = test::read_file(dir / "multi.xz");
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  test::write_file(dir / "damaged.xz", bytes);

  Fd file(dir / "damaged.xz");
  auto decoder = MultiThreadedXz::for_file(file.fd);
  ASSERT_NE(decoder, nullptr);
  try {
    read_all(*decoder);
    FAIL() << "a damaged block was decoded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Lzma library error: Corrupted input data");
  }
}

TEST(XzDecodeThread, DecodesEveryStreamOfTheFileAheadOfTheReader) {
  TempDir dir;
  fs::path tar = dir / "a.tar";
  auto files = make_tar(dir, tar);
  xz(tar, dir / "single.xz", {"-T1", "-1"});
  xz(tar, dir / "multi.xz", {"-T2", "-1", "--block-size=64KiB"});
  // Two streams, the second after stream padding: the tar reader stops at
  // the first end-of-archive marker, so the first stream alone is the tar.
  std::string joined = test::read_file(dir / "single.xz") + std::string(8, '\0') + test::read_file(dir / "multi.xz");
  test::write_file(dir / "joined.xz", joined);
  for (const char* name : {"single.xz", "multi.xz", "joined.xz"}) {
    Fd file(dir / name);
    auto decoder = XzDecodeThread::for_file(file.fd);
    if (decoder == nullptr) GTEST_SKIP() << "one processor: the decoder runs on the reader's thread";
    EXPECT_EQ(read_all(*decoder), files) << name;
  }
}

TEST(XzDecodeThread, DamagedOrTruncatedStreamFailsTheReader) {
  TempDir dir;
  fs::path tar = dir / "a.tar";
  make_tar(dir, tar);
  xz(tar, dir / "single.xz", {"-T1", "-1"});
  std::string bytes = test::read_file(dir / "single.xz");
  std::string damaged = bytes;
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 0x55);
  test::write_file(dir / "damaged.xz", damaged);
  test::write_file(dir / "truncated.xz", bytes.substr(0, bytes.size() - 100));
  test::write_file(dir / "not-xz.xz", std::string(3000, 'Z'));
  for (const auto& [name, text] : std::map<std::string, std::string>{
           {"damaged.xz", "Lzma library error: Corrupted input data"},
           {"truncated.xz", "Lzma library error: Truncated input data"},
           {"not-xz.xz", "Lzma library error: format not recognized"}}) {
    Fd file(dir / name);
    auto decoder = XzDecodeThread::for_file(file.fd);
    if (decoder == nullptr) GTEST_SKIP() << "one processor: the decoder runs on the reader's thread";
    try {
      read_all(*decoder);
      ADD_FAILURE() << name << " was decoded";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), text.c_str()) << name;
    }
  }
}

// A reader that stops after its first entry (a failed write) ends the
// decoding: the thread, waiting for room with every decoded block full,
// is stopped and joined.
TEST(XzDecodeThread, AReaderThatStopsEarlyEndsTheDecoding) {
  TempDir dir;
  test::write_file(dir / "src" / "top" / "first.txt", "first");
  test::write_file(dir / "src" / "top" / "zeros.bin", std::string(40 << 20, '\0'));
  fs::path tar = dir / "a.tar";
  ASSERT_EQ(test::run_process({"tar", "-cf", tar.string(), "-C", (dir / "src").string(), "top"}).status, 0);
  xz(tar, dir / "a.tar.xz", {"-T1", "-1"});
  Fd file(dir / "a.tar.xz");
  for (int round = 0; round < 3; ++round) {
    auto decoder = XzDecodeThread::for_file(file.fd);
    if (decoder == nullptr) GTEST_SKIP() << "one processor: the decoder runs on the reader's thread";
    std::unique_ptr<archive, ReaderDeleter> reader(archive_read_new());
    archive_read_support_format_tar(reader.get());
    ASSERT_EQ(decoder->open(reader.get()), ARCHIVE_OK);
    archive_entry* entry = nullptr;
    ASSERT_EQ(archive_read_next_header(reader.get(), &entry), ARCHIVE_OK);
    reader.reset();
    decoder.reset();  // returns: the thread was stopped
  }
}

}  // namespace
}  // namespace rux
