#pragma once
// Multi-threaded decoding of .xz files for the archive reader.
//
// A file whose last xz stream holds more than one block (what `xz -T` writes,
// and what the maker's tool archives are) is decoded by liblzma's
// multi-threaded decoder and handed to a libarchive reader through
// archive_read_open, when at least two of its blocks fit the memory budget at
// once. A thread of that decoder holds a whole block, compressed and decoded,
// beside the block's decoder (its dictionary): the largest block's need is
// read from the stream's index and that block's header. Any other file is
// decoded by one decoder (one block cannot be split between threads, and
// blocks too large to decode side by side would only cost memory: `xz -9
// -T0` writes blocks of 192 MiB), which runs on a thread of its own
// (XzDecodeThread) when the process may use two processors, so that the
// decoding goes on while the unpacking writes files; its memory is the
// decoder's dictionary and a few decoded blocks. On a single processor the
// one decoder runs on the reader's thread (MultiThreadedXz::on_calling_thread).
// Each of them is read to the end of the file (finish) once the tar ends, so
// that no damaged check, index or footer passes.
//
// The decoder uses at most kMaxXzThreads worker threads, no more than the
// processors this process may run on and no more than fit the budget
// (kXzMemoryBudget, at most a quarter of the machine's memory), and holds no
// more memory than those threads need for the largest block. The decoders'
// large buffers (dictionaries, whole blocks) are mapped on their own and
// given back to the system as soon as they are freed, so that the process
// keeps no freed block. One object serves one reader on one thread; the
// worker threads are liblzma's own.

#include <archive.h>
#include <lzma.h>

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/fs/fs_io.hpp"

namespace rux {

inline constexpr std::uint32_t kMaxXzThreads = 8;
inline constexpr std::uint64_t kXzMemoryBudget = 256ULL * 1024 * 1024;

/// The memory budget of the multi-threaded decoder on this machine.
std::uint64_t xz_memory_budget();

/// The worker threads for a stream of `blocks` blocks, the largest needing
/// `block_memory` bytes on a thread, given the processors available and the
/// memory budget: 0 when fewer than two blocks would be decoded at once (one
/// single-threaded decoder is then used).
std::uint32_t xz_decoder_threads(std::uint64_t blocks, std::uint64_t block_memory, std::uint32_t processors,
                                 std::uint64_t budget);

/// What the index and block headers at the end of an .xz file tell about
/// its last stream.
struct XzLayout {
  std::uint64_t blocks = 0;
  /// Memory a decoder thread needs for the largest block: the block's
  /// compressed and decoded sizes plus its filters' decoder memory.
  std::uint64_t block_memory = 0;
};

class MultiThreadedXz {
 public:
  /// The decoder for the .xz file open at `fd` when xz_decoder_threads gives
  /// at least two threads for its last stream (read from the stream's index
  /// at the file's end) within `budget`; null otherwise, also when the end of
  /// the file (after any stream padding) is not an xz stream footer or the
  /// largest block's header cannot be read. The descriptor must stay open
  /// while the object lives; it is read with pread from offset 0.
  static std::unique_ptr<MultiThreadedXz> for_file(int fd, std::uint64_t budget = xz_memory_budget());

  /// The same reader over one single-threaded decoder that decodes on the
  /// calling thread, for any .xz file (every stream, concatenated); null when
  /// the decoder cannot be set up.
  static std::unique_ptr<MultiThreadedXz> on_calling_thread(int fd);

  /// Number of blocks in the last xz stream of the file open at `fd`; 0 when
  /// the file does not end in a readable xz index.
  static std::uint64_t block_count(int fd);

  /// The layout of the last xz stream of the file open at `fd`; blocks 0
  /// when the file does not end in a readable xz index, block_memory 0 when
  /// the largest block's header cannot be read.
  static XzLayout layout(int fd);

  ~MultiThreadedXz();
  MultiThreadedXz(const MultiThreadedXz&) = delete;
  MultiThreadedXz& operator=(const MultiThreadedXz&) = delete;

  /// Opens `reader` on the decoded bytes (archive_read_open); libarchive's
  /// result. A decoding failure later fails the reader's call with
  /// "Lzma library error: {reason}".
  int open(archive* reader);

  /// Decodes what the reader left, after the tar's end, to the end of the
  /// file, so that every block's check, every index and every footer is
  /// read: ARCHIVE_OK, or ARCHIVE_FATAL with the failure set on `reader`
  /// as for its own reads.
  int finish(archive* reader);

  /// The worker threads the decoder was started with.
  std::uint32_t threads() const { return threads_; }
  /// The most memory the decoder holds: what its threads need for the
  /// largest block each, whatever the budget left over.
  std::uint64_t memory_limit() const { return memory_limit_; }

 private:
  MultiThreadedXz(int fd, std::uint32_t threads);
  static la_ssize_t read_block(archive* reader, void* self, const void** buffer);
  la_ssize_t decode(archive* reader, const void** buffer);
  /// Decodes the next output block: its size, 0 at the end of the file, or
  /// ARCHIVE_FATAL with the errno (-1 for the decoder's own) and text.
  la_ssize_t produce(int& number, std::string& text);

  int fd_;
  std::uint32_t threads_;
  std::uint64_t memory_limit_ = 0;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  ReadBuffer input_;
  std::vector<std::uint8_t> output_;
  std::uint64_t offset_ = 0;
  bool input_done_ = false;
  bool finished_ = false;
};

/// Decodes the .xz file open at `fd` (every stream, concatenated) with one
/// single-threaded decoder on a thread of its own, a few blocks ahead of the
/// reader it is opened on. Destroying it stops and joins the thread, also
/// when the reader stopped part-way. One object serves one reader.
class XzDecodeThread {
 public:
  /// The decoder when this process may run on two processors or more and
  /// the thread starts; null otherwise.
  /// The descriptor must stay open while the object lives; it is read with
  /// pread from offset 0.
  static std::unique_ptr<XzDecodeThread> for_file(int fd);

  ~XzDecodeThread();
  XzDecodeThread(const XzDecodeThread&) = delete;
  XzDecodeThread& operator=(const XzDecodeThread&) = delete;

  /// Opens `reader` on the decoded bytes (archive_read_open); libarchive's
  /// result. A decoding failure fails the reader's call with "Lzma library
  /// error: {reason}", a read failure with "Read error: {reason}".
  int open(archive* reader);

  /// Takes every decoded block the reader left, after the tar's end, to the
  /// end of the file, so that every block's check, every index and every
  /// footer is read: ARCHIVE_OK, or ARCHIVE_FATAL with the failure set on
  /// `reader` as for its own reads.
  int finish(archive* reader);

 private:
  struct Block {
    std::vector<std::uint8_t> data;
    std::size_t size = 0;
  };
  explicit XzDecodeThread(int fd);
  static la_ssize_t read_block(archive* reader, void* self, const void** buffer);
  la_ssize_t next(archive* reader, const void** buffer);
  /// The next decoded block: its size, 0 at the end, or ARCHIVE_FATAL with
  /// the decoding's errno and text.
  la_ssize_t take(const void** buffer, int& number, std::string& text);
  void decode();

  int fd_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<Block> blocks_;
  std::mutex mutex_;
  std::condition_variable changed_;
  /// Guarded by mutex_: the first decoded block not yet given back by the
  /// reader and the count of decoded blocks from it (the one the reader
  /// holds included), whether the reader holds the first, the end of the
  /// decoding with its errno (-1 for the decoder's own) and text, and the
  /// stop asked for by the destructor.
  std::size_t first_ = 0;
  std::size_t ready_ = 0;
  bool held_ = false;
  bool finished_ = false;
  int error_number_ = 0;
  std::string error_;
  bool stop_ = false;
  std::thread thread_;
};

/// The text of a liblzma result as the archive reader reports it.
std::string lzma_result_text(lzma_ret result);

}  // namespace rux
