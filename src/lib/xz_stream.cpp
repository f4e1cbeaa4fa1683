/*
 * Decodes multi-block .xz files on several threads and feeds the result to libarchive as a pull
 * source. for_file inspects the index at the file's end through block_count and sets up liblzma
 * only if splitting the work can pay off. After open, libarchive calls read_block whenever it
 * wants data, and decode reads compressed input with pread, runs liblzma and lends out the output
 * buffer. Since pread leaves the descriptor's position alone, a null from for_file means the
 * caller can still read the descriptor from where it stood.
 */
#include "lib/xz_stream.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace rux {
namespace {

/// Read and decoded blocks: large, so that the system calls and libarchive's
/// per-block work stay small against the decoding.
constexpr std::size_t kInputBlock = 1024 * 1024;
constexpr std::size_t kOutputBlock = 1024 * 1024;
/// An index larger than this is not read to decide on threads (it would
/// describe millions of blocks).
constexpr std::uint64_t kMaxIndexSize = 16ULL * 1024 * 1024;
/// libarchive's error number for a failure that is not the system's.
constexpr int kMiscellaneousError = -1;
/// Stream padding longer than this is not looked through.
constexpr std::uint64_t kMaxPadding = 64 * 1024;
// Memory limit handed to liblzma for decoding the index.
constexpr std::uint64_t kIndexMemory = 64ULL * 1024 * 1024;

// Fills the whole buffer or returns false; reaching the end of the file early counts as failure,
// and short reads are continued.
bool pread_all(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// lzma_cputhreads returns 0 when the count is unknown, which is treated as one processor.
std::uint32_t usable_threads() {
  std::uint32_t processors = lzma_cputhreads();
  if (processors == 0) processors = 1;
  return std::min(processors, kMaxXzThreads);
}

}  // namespace

std::string lzma_result_text(lzma_ret result) {
  switch (result) {
    case LZMA_MEM_ERROR:
      return "Lzma library error: Cannot allocate memory";
    case LZMA_MEMLIMIT_ERROR:
      return "Lzma library error: Out of memory";
    case LZMA_FORMAT_ERROR:
      return "Lzma library error: format not recognized";
    case LZMA_OPTIONS_ERROR:
      return "Lzma library error: Invalid options";
    case LZMA_DATA_ERROR:
      return "Lzma library error: Corrupted input data";
    case LZMA_BUF_ERROR:
      return "Lzma library error: Truncated input data";
    default:
      return "Lzma decompression failed: Unknown error " + std::to_string(static_cast<int>(result));
  }
}

std::uint64_t MultiThreadedXz::block_count(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 2 * LZMA_STREAM_HEADER_SIZE) return 0;

  // Stream padding (zero bytes in groups of four) may follow the last stream.
  std::uint64_t end = size;
  std::uint8_t group[4];
  // Steps back four bytes at a time until a group is not all zero. A 1000-byte file ending in 8
  // zero bytes gives end = 992, so the footer is read at 980.
  while (end >= 2 * LZMA_STREAM_HEADER_SIZE && size - end < kMaxPadding) {
    if (!pread_all(fd, group, sizeof group, end - 4)) return 0;
    if (group[0] != 0 || group[1] != 0 || group[2] != 0 || group[3] != 0) break;
    end -= 4;
  }
  if (end < 2 * LZMA_STREAM_HEADER_SIZE || size - end >= kMaxPadding) return 0;

  std::uint8_t footer[LZMA_STREAM_HEADER_SIZE];
  std::uint64_t footer_at = end - LZMA_STREAM_HEADER_SIZE;
  if (!pread_all(fd, footer, sizeof footer, footer_at)) return 0;
  lzma_stream_flags flags{};
  if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK) return 0;
  // Checked before the allocation and the subtraction below: backward_size comes from the file,
  // and too large a value would wrap the unsigned offset.
  if (flags.backward_size > kMaxIndexSize || flags.backward_size + LZMA_STREAM_HEADER_SIZE > footer_at) return 0;

  std::vector<std::uint8_t> index_bytes(static_cast<std::size_t>(flags.backward_size));
  if (!pread_all(fd, index_bytes.data(), index_bytes.size(), footer_at - flags.backward_size)) return 0;
  lzma_index* index = nullptr;
  std::uint64_t memory = kIndexMemory;
  std::size_t position = 0;
  if (lzma_index_buffer_decode(&index, &memory, nullptr, index_bytes.data(), &position, index_bytes.size()) !=
      LZMA_OK) {
    return 0;
  }
  std::uint64_t blocks = lzma_index_block_count(index);
  // The decoded index is allocated by liblzma and has to be released here.
  lzma_index_end(index, nullptr);
  return blocks;
}

std::unique_ptr<MultiThreadedXz> MultiThreadedXz::for_file(int fd) {
  std::uint32_t threads = usable_threads();
  // The thread count is tested first, so a single-processor run never touches the file.
  if (threads < 2 || block_count(fd) < 2) return nullptr;
  auto decoder = std::unique_ptr<MultiThreadedXz>(new MultiThreadedXz(fd, threads));

  lzma_mt options{};
  // Decoding continues across concatenated streams, so LZMA_STREAM_END arrives only after
  // LZMA_FINISH has been passed.
  options.flags = LZMA_CONCATENATED;
  options.threads = threads;
  options.timeout = 0;
  // Fewer threads rather than more memory than this; a stream that needs
  // more even on one thread is still decoded, as libarchive's filter would.
  std::uint64_t budget = kXzMemoryPerThread * threads;
  std::uint64_t physical = lzma_physmem();
  // With 8 threads the budget is 1 GiB; on a machine with 2 GiB of memory it drops to 512 MiB.
  if (physical > 0) budget = std::min(budget, physical / 4);
  options.memlimit_threading = budget;
  options.memlimit_stop = UINT64_MAX;
  if (lzma_stream_decoder_mt(&decoder->stream_, &options) != LZMA_OK) return nullptr;
  return decoder;
}

MultiThreadedXz::MultiThreadedXz(int fd, std::uint32_t threads)
    : fd_(fd), threads_(threads), input_(kInputBlock), output_(kOutputBlock) {}

MultiThreadedXz::~MultiThreadedXz() { lzma_end(&stream_); }

int MultiThreadedXz::open(archive* reader) {
  // The reader keeps this pointer and no close callback is registered, so the object must outlive
  // the reader's use of it.
  return archive_read_open(reader, this, nullptr, &MultiThreadedXz::read_block, nullptr);
}

la_ssize_t MultiThreadedXz::read_block(archive* reader, void* self, const void** buffer) {
  return static_cast<MultiThreadedXz*>(self)->decode(reader, buffer);
}

la_ssize_t MultiThreadedXz::decode(archive* reader, const void** buffer) {
  *buffer = output_.data();
  // Zero tells libarchive that the data has ended.
  if (finished_) return 0;
  // The same buffer is refilled on each call, so a block handed out earlier is overwritten.
  stream_.next_out = output_.data();
  stream_.avail_out = output_.size();
  while (stream_.avail_out > 0) {
    if (stream_.avail_in == 0 && !input_done_) {
      ssize_t n = ::pread(fd_, input_.data(), input_.size(), static_cast<off_t>(offset_));
      if (n < 0) {
        if (errno == EINTR) continue;
        int number = errno;
        archive_set_error(reader, number, "Read error: %s", std::strerror(number));
        return ARCHIVE_FATAL;
      }
      if (n == 0) input_done_ = true;
      offset_ += static_cast<std::uint64_t>(n);
      stream_.next_in = input_.data();
      stream_.avail_in = static_cast<std::size_t>(n);
    }
    // If the file ends mid-stream, LZMA_FINISH without further progress yields LZMA_BUF_ERROR,
    // reported as truncated input.
    lzma_ret result = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
    if (result == LZMA_STREAM_END) {
      finished_ = true;
      break;
    }
    if (result != LZMA_OK) {
      archive_set_error(reader, kMiscellaneousError, "%s", lzma_result_text(result).c_str());
      return ARCHIVE_FATAL;
    }
  }
  return static_cast<la_ssize_t>(output_.size() - stream_.avail_out);
}

}  // namespace rux
