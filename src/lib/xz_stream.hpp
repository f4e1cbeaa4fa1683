#pragma once
// Multi-threaded decoding of .xz files for the archive reader.
//
// A file whose last xz stream holds more than one block (what `xz -T` writes,
// and what the maker's tool archives are) is decoded by liblzma's
// multi-threaded decoder and handed to a libarchive reader through
// archive_read_open. Any other file is left to libarchive's own xz filter:
// one block cannot be split between threads, and that filter is as fast for it.
//
// The decoder uses at most kMaxXzThreads worker threads, no more than the
// processors this process may run on, and fewer when its memory would pass
// kXzMemoryPerThread per thread. One object serves one reader on one thread;
// the worker threads are liblzma's own.

#include <archive.h>
#include <lzma.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace rux {

inline constexpr std::uint32_t kMaxXzThreads = 8;
inline constexpr std::uint64_t kXzMemoryPerThread = 128ULL * 1024 * 1024;

class MultiThreadedXz {
 public:
  /// The decoder for the .xz file open at `fd` when its last stream holds
  /// several blocks (read from the stream's index at the file's end) and more
  /// than one processor is available; null otherwise, also when the end of
  /// the file (after any stream padding) is not an xz stream footer. The
  /// descriptor must stay open while the object lives; it is read with pread
  /// from offset 0.
  static std::unique_ptr<MultiThreadedXz> for_file(int fd);

  /// Number of blocks in the last xz stream of the file open at `fd`; 0 when
  /// the file does not end in a readable xz index.
  static std::uint64_t block_count(int fd);

  ~MultiThreadedXz();
  MultiThreadedXz(const MultiThreadedXz&) = delete;
  MultiThreadedXz& operator=(const MultiThreadedXz&) = delete;

  /// Opens `reader` on the decoded bytes (archive_read_open); libarchive's
  /// result. A decoding failure later fails the reader's call with
  /// "Lzma library error: {reason}".
  int open(archive* reader);

  /// The worker threads the decoder was started with.
  std::uint32_t threads() const { return threads_; }

 private:
  MultiThreadedXz(int fd, std::uint32_t threads);
  static la_ssize_t read_block(archive* reader, void* self, const void** buffer);
  la_ssize_t decode(archive* reader, const void** buffer);

  int fd_;
  std::uint32_t threads_;
  lzma_stream stream_ = LZMA_STREAM_INIT;
  std::vector<std::uint8_t> input_;
  std::vector<std::uint8_t> output_;
  std::uint64_t offset_ = 0;
  bool input_done_ = false;
  bool finished_ = false;
};

/// The text of a liblzma result as the archive reader reports it.
std::string lzma_result_text(lzma_ret result);

}  // namespace rux
