#include "lib/archives/xz_stream.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace rux {
namespace {

/// Read and decoded blocks: large enough that the system calls and
/// libarchive's per-block work stay small against the decoding, small
/// against the decoder's dictionary.
constexpr std::size_t kInputBlock = 256 * 1024;
constexpr std::size_t kXzOutputBlock = 256 * 1024;
/// An index larger than this is not read to decide on threads (it would
/// describe millions of blocks).
constexpr std::uint64_t kMaxIndexSize = 16ULL * 1024 * 1024;
/// libarchive's error number for a failure that is not the system's.
constexpr int kMiscellaneousError = -1;
/// Stream padding longer than this is not looked through.
constexpr std::uint64_t kMaxPadding = 64 * 1024;
constexpr std::uint64_t kIndexMemory = 64ULL * 1024 * 1024;
/// Memory per decoder thread beyond its block and dictionary.
constexpr std::uint64_t kThreadBookkeeping = 1024 * 1024;
/// Decoded blocks between the decode thread and the reader: enough that
/// neither waits on the other's short stalls, few against the dictionary.
constexpr std::size_t kDecodedBlocks = 4;

// --- the decoders' memory -------------------------------------------------------

/// liblzma's allocations of at least this size (its dictionaries, and the
/// blocks the multi-threaded decoder holds whole, several MiB each) are
/// mapped from the system on their own and given back when freed. The C
/// library's allocator would keep many of them once freed, in the arena of
/// the decoder thread that freed them, for the rest of the process.
constexpr std::size_t kMappedAllocation = 256 * 1024;
/// Before each allocation: its mapped size, 0 for one of the C library's.
/// Sixteen bytes keep the allocation aligned as malloc's are.
constexpr std::size_t kAllocationHeader = 16;

void* xz_allocate(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > (SIZE_MAX - kAllocationHeader - 4096) / size) return nullptr;
  const std::size_t bytes = count * size + kAllocationHeader;
  void* base = nullptr;
  std::size_t mapped = 0;
  if (bytes >= kMappedAllocation) {
    base = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) return nullptr;
    mapped = bytes;
  } else {
    base = std::malloc(bytes);
    if (base == nullptr) return nullptr;
  }
  std::memcpy(base, &mapped, sizeof mapped);
  return static_cast<std::uint8_t*>(base) + kAllocationHeader;
}

void xz_free(void*, void* pointer) {
  if (pointer == nullptr) return;
  void* base = static_cast<std::uint8_t*>(pointer) - kAllocationHeader;
  std::size_t mapped = 0;
  std::memcpy(&mapped, base, sizeof mapped);
  if (mapped == 0) {
    std::free(base);
  } else {
    ::munmap(base, mapped);
  }
}

/// The allocator of every xz decoder here; liblzma calls it from its own
/// threads too.
const lzma_allocator kXzAllocator{&xz_allocate, &xz_free, nullptr};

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

std::uint64_t xz_memory_budget() {
  std::uint64_t budget = kXzMemoryBudget;
  std::uint64_t physical = lzma_physmem();
  if (physical > 0) budget = std::min(budget, physical / 4);
  return budget;
}

std::uint32_t xz_decoder_threads(std::uint64_t blocks, std::uint64_t block_memory, std::uint32_t processors,
                                 std::uint64_t budget) {
  if (blocks < 2 || processors < 2 || block_memory == 0) return 0;
  std::uint64_t fit = budget / block_memory;
  std::uint64_t threads = std::min<std::uint64_t>({fit, blocks, processors, kMaxXzThreads});
  return threads < 2 ? 0 : static_cast<std::uint32_t>(threads);
}

namespace {

struct IndexDeleter {
  void operator()(lzma_index* index) const { lzma_index_end(index, nullptr); }
};

/// The decoder memory of the filters named in the block header at `offset`;
/// 0 when it cannot be read.
std::uint64_t filter_memory(int fd, std::uint64_t offset, lzma_check check) {
  std::uint8_t header[LZMA_BLOCK_HEADER_SIZE_MAX];
  if (!pread_all(fd, header, 1, offset) || header[0] == 0) return 0;
  std::uint32_t size = lzma_block_header_size_decode(header[0]);
  if (size > sizeof header || !pread_all(fd, header, size, offset)) return 0;
  lzma_filter filters[LZMA_FILTERS_MAX + 1];
  lzma_block block{};
  block.version = 1;
  block.check = check;
  block.header_size = size;
  block.filters = filters;
  if (lzma_block_header_decode(&block, nullptr, header) != LZMA_OK) return 0;
  std::uint64_t memory = lzma_raw_decoder_memusage(filters);
  lzma_filters_free(filters, nullptr);
  return memory == UINT64_MAX ? 0 : memory;
}

}  // namespace

XzLayout MultiThreadedXz::layout(int fd) {
  XzLayout layout;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return layout;
  auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 2 * LZMA_STREAM_HEADER_SIZE) return layout;

  // Stream padding (zero bytes in groups of four) may follow the last stream.
  std::uint64_t end = size;
  std::uint8_t group[4];
  while (end >= 2 * LZMA_STREAM_HEADER_SIZE && size - end < kMaxPadding) {
    if (!pread_all(fd, group, sizeof group, end - 4)) return layout;
    if (group[0] != 0 || group[1] != 0 || group[2] != 0 || group[3] != 0) break;
    end -= 4;
  }
  if (end < 2 * LZMA_STREAM_HEADER_SIZE || size - end >= kMaxPadding) return layout;

  std::uint8_t footer[LZMA_STREAM_HEADER_SIZE];
  std::uint64_t footer_at = end - LZMA_STREAM_HEADER_SIZE;
  if (!pread_all(fd, footer, sizeof footer, footer_at)) return layout;
  lzma_stream_flags flags{};
  if (lzma_stream_footer_decode(&flags, footer) != LZMA_OK) return layout;
  if (flags.backward_size > kMaxIndexSize || flags.backward_size + LZMA_STREAM_HEADER_SIZE > footer_at) return layout;

  std::vector<std::uint8_t> index_bytes(static_cast<std::size_t>(flags.backward_size));
  if (!pread_all(fd, index_bytes.data(), index_bytes.size(), footer_at - flags.backward_size)) return layout;
  lzma_index* decoded = nullptr;
  std::uint64_t memory = kIndexMemory;
  std::size_t position = 0;
  if (lzma_index_buffer_decode(&decoded, &memory, nullptr, index_bytes.data(), &position, index_bytes.size()) !=
      LZMA_OK) {
    return layout;
  }
  std::unique_ptr<lzma_index, IndexDeleter> index(decoded);
  layout.blocks = lzma_index_block_count(index.get());

  // The block a decoder thread needs the most memory for, and where the
  // stream (and so that block's header) starts in the file.
  std::uint64_t stream_size = lzma_index_stream_size(index.get());
  if (stream_size > end) return layout;
  std::uint64_t stream_start = end - stream_size;
  lzma_index_iter iter;
  lzma_index_iter_init(&iter, index.get());
  std::uint64_t largest = 0;
  std::uint64_t largest_at = 0;
  while (!lzma_index_iter_next(&iter, LZMA_INDEX_ITER_BLOCK)) {
    std::uint64_t need = iter.block.unpadded_size + iter.block.uncompressed_size;
    if (need > largest) {
      largest = need;
      largest_at = iter.block.compressed_stream_offset;
    }
  }
  if (largest == 0 || largest_at >= stream_size) return layout;
  std::uint64_t filters = filter_memory(fd, stream_start + largest_at, flags.check);
  if (filters > 0) layout.block_memory = largest + filters;
  return layout;
}

std::uint64_t MultiThreadedXz::block_count(int fd) { return layout(fd).blocks; }

std::unique_ptr<MultiThreadedXz> MultiThreadedXz::for_file(int fd, std::uint64_t budget) {
  XzLayout found = layout(fd);
  std::uint32_t threads = xz_decoder_threads(found.blocks, found.block_memory, usable_threads(), budget);
  if (threads == 0) return nullptr;
  auto decoder = std::unique_ptr<MultiThreadedXz>(new MultiThreadedXz(fd, threads));

  lzma_mt options{};
  options.flags = LZMA_CONCATENATED;
  options.threads = threads;
  options.timeout = 0;
  // What the threads chosen need (with room for the decoder's own
  // bookkeeping), not the whole budget: liblzma would fill the rest with
  // decoded blocks waiting for the reader, which is the slower side when it
  // writes files. An earlier stream whose blocks do not fit is decoded on the
  // calling thread, as a single-threaded decoder would.
  decoder->memory_limit_ = threads * (found.block_memory + kThreadBookkeeping);
  options.memlimit_threading = decoder->memory_limit_;
  options.memlimit_stop = UINT64_MAX;
  decoder->stream_.allocator = &kXzAllocator;
  if (lzma_stream_decoder_mt(&decoder->stream_, &options) != LZMA_OK) return nullptr;
  return decoder;
}

std::unique_ptr<MultiThreadedXz> MultiThreadedXz::on_calling_thread(int fd) {
  auto decoder = std::unique_ptr<MultiThreadedXz>(new MultiThreadedXz(fd, 1));
  decoder->stream_.allocator = &kXzAllocator;
  if (lzma_stream_decoder(&decoder->stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return nullptr;
  return decoder;
}

MultiThreadedXz::MultiThreadedXz(int fd, std::uint32_t threads)
    : fd_(fd), threads_(threads), input_(kInputBlock), output_(kXzOutputBlock) {}

MultiThreadedXz::~MultiThreadedXz() { lzma_end(&stream_); }

int MultiThreadedXz::open(archive* reader) {
  return archive_read_open(reader, this, nullptr, &MultiThreadedXz::read_block, nullptr);
}

la_ssize_t MultiThreadedXz::read_block(archive* reader, void* self, const void** buffer) {
  return static_cast<MultiThreadedXz*>(self)->decode(reader, buffer);
}

la_ssize_t MultiThreadedXz::decode(archive* reader, const void** buffer) {
  *buffer = output_.data();
  int number = 0;
  std::string text;
  la_ssize_t decoded = produce(number, text);
  if (decoded < 0) archive_set_error(reader, number, "%s", text.c_str());
  return decoded;
}

la_ssize_t MultiThreadedXz::produce(int& number, std::string& text) {
  if (finished_) return 0;
  stream_.next_out = output_.data();
  stream_.avail_out = output_.size();
  while (stream_.avail_out > 0) {
    if (stream_.avail_in == 0 && !input_done_) {
      ssize_t n = ::pread(fd_, input_.bytes(), input_.size(), static_cast<off_t>(offset_));
      if (n < 0) {
        if (errno == EINTR) continue;
        number = errno;
        text = std::string("Read error: ") + std::strerror(number);
        return ARCHIVE_FATAL;
      }
      if (n == 0) input_done_ = true;
      offset_ += static_cast<std::uint64_t>(n);
      stream_.next_in = input_.bytes();
      stream_.avail_in = static_cast<std::size_t>(n);
    }
    lzma_ret result = lzma_code(&stream_, input_done_ ? LZMA_FINISH : LZMA_RUN);
    if (result == LZMA_STREAM_END) {
      finished_ = true;
      break;
    }
    if (result != LZMA_OK) {
      number = kMiscellaneousError;
      text = lzma_result_text(result);
      return ARCHIVE_FATAL;
    }
  }
  return static_cast<la_ssize_t>(output_.size() - stream_.avail_out);
}

int MultiThreadedXz::finish(archive* reader) {
  int number = 0;
  std::string text;
  la_ssize_t decoded = 0;
  while ((decoded = produce(number, text)) > 0) {
  }
  if (decoded == 0) return ARCHIVE_OK;
  archive_set_error(reader, number, "%s", text.c_str());
  return ARCHIVE_FATAL;
}

// --- XzDecodeThread ------------------------------------------------------------

std::unique_ptr<XzDecodeThread> XzDecodeThread::for_file(int fd) {
  if (lzma_cputhreads() < 2) return nullptr;
  auto decoder = std::unique_ptr<XzDecodeThread>(new XzDecodeThread(fd));
  decoder->stream_.allocator = &kXzAllocator;
  if (lzma_stream_decoder(&decoder->stream_, UINT64_MAX, LZMA_CONCATENATED) != LZMA_OK) return nullptr;
  try {
    decoder->thread_ = std::thread([raw = decoder.get()] { raw->decode(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return decoder;
}

XzDecodeThread::XzDecodeThread(int fd) : fd_(fd), blocks_(kDecodedBlocks) {
  for (auto& block : blocks_) block.data.resize(kXzOutputBlock);
}

XzDecodeThread::~XzDecodeThread() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
  lzma_end(&stream_);
}

int XzDecodeThread::open(archive* reader) {
  return archive_read_open(reader, this, nullptr, &XzDecodeThread::read_block, nullptr);
}

la_ssize_t XzDecodeThread::read_block(archive* reader, void* self, const void** buffer) {
  return static_cast<XzDecodeThread*>(self)->next(reader, buffer);
}

la_ssize_t XzDecodeThread::next(archive* reader, const void** buffer) {
  int number = 0;
  std::string text;
  la_ssize_t size = take(buffer, number, text);
  if (size < 0) archive_set_error(reader, number, "%s", text.c_str());
  return size;
}

la_ssize_t XzDecodeThread::take(const void** buffer, int& number, std::string& text) {
  std::unique_lock lock(mutex_);
  // The block handed over last time is the reader's no longer.
  if (held_) {
    held_ = false;
    first_ = (first_ + 1) % blocks_.size();
    --ready_;
    changed_.notify_all();
  }
  changed_.wait(lock, [this] { return ready_ > 0 || finished_; });
  if (ready_ == 0) {
    *buffer = nullptr;
    if (error_number_ == 0) return 0;
    number = error_number_;
    text = error_;
    return ARCHIVE_FATAL;
  }
  held_ = true;
  *buffer = blocks_[first_].data.data();
  return static_cast<la_ssize_t>(blocks_[first_].size);
}

int XzDecodeThread::finish(archive* reader) {
  int number = 0;
  std::string text;
  const void* buffer = nullptr;
  la_ssize_t size = 0;
  while ((size = take(&buffer, number, text)) > 0) {
  }
  if (size == 0) return ARCHIVE_OK;
  archive_set_error(reader, number, "%s", text.c_str());
  return ARCHIVE_FATAL;
}

void XzDecodeThread::decode() {
  ReadBuffer input(kInputBlock);
  std::uint64_t offset = 0;
  bool input_done = false;
  auto publish = [this](std::size_t size, bool end, int number, std::string text) {
    {
      std::lock_guard lock(mutex_);
      if (size > 0) ++ready_;
      if (end) {
        finished_ = true;
        error_number_ = number;
        error_ = std::move(text);
      }
    }
    changed_.notify_all();
  };
  for (;;) {
    std::size_t slot = 0;
    {
      // A block neither decoded nor held by the reader.
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return stop_ || ready_ < blocks_.size(); });
      if (stop_) return;
      slot = (first_ + ready_) % blocks_.size();
    }
    Block& block = blocks_[slot];
    stream_.next_out = block.data.data();
    stream_.avail_out = block.data.size();
    for (;;) {
      if (stream_.avail_in == 0 && !input_done) {
        ssize_t n = ::pread(fd_, input.bytes(), input.size(), static_cast<off_t>(offset));
        if (n < 0) {
          if (errno == EINTR) continue;
          int number = errno;
          block.size = block.data.size() - stream_.avail_out;
          publish(block.size, true, number, std::string("Read error: ") + std::strerror(number));
          return;
        }
        if (n == 0) input_done = true;
        offset += static_cast<std::uint64_t>(n);
        stream_.next_in = input.bytes();
        stream_.avail_in = static_cast<std::size_t>(n);
      }
      lzma_ret result = lzma_code(&stream_, input_done ? LZMA_FINISH : LZMA_RUN);
      block.size = block.data.size() - stream_.avail_out;
      if (result == LZMA_STREAM_END) {
        publish(block.size, true, 0, {});
        return;
      }
      if (result != LZMA_OK) {
        // What was decoded before the failure still reaches the reader first.
        publish(block.size, true, kMiscellaneousError, lzma_result_text(result));
        return;
      }
      if (stream_.avail_out == 0) break;
    }
    publish(block.size, false, 0, {});
  }
}

}  // namespace rux
