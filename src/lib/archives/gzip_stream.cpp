/*
 * Inflates a gzip file block by block and hands the plain bytes to a libarchive reader through its
 * read callback. The callback and finish() both draw on decode(), so they share one zlib state,
 * one input buffer and one file position. The order is open(), then the reader's own reads, then
 * finish(), which picks up where the reader stopped and so reaches the trailers it left unread.
 * Failures travel as optional text, which the callback turns into a libarchive error and finish()
 * into an IoError.
 */
#include "lib/archives/gzip_stream.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"

namespace rux {

namespace {
constexpr std::size_t kOutputBlock = 64 * 1024;
constexpr std::string_view kGzipLog = "rux::archive";
}  // namespace

// A block of 0 or 1 is raised to 2, since fill_two() must hold both opening bytes of a member at
// once.
GzipStream::GzipStream(int fd, std::size_t block)
    : fd_(fd), input_(std::max<std::size_t>(block, 2)), output_(kOutputBlock) {
  // 15 + 16: a gzip wrapper only, whose trailer zlib checks.
  if (inflateInit2(&stream_, 15 + 16) != Z_OK) {
    throw IoError("Out of memory", std::make_error_code(std::errc::not_enough_memory));
  }
  initialised_ = true;
}

GzipStream::~GzipStream() {
  if (initialised_) inflateEnd(&stream_);
}

int GzipStream::open(archive* reader) {
  return archive_read_open(reader, this, nullptr, &GzipStream::read_block, nullptr);
}

la_ssize_t GzipStream::read_block(archive* reader, void* self, const void** buffer) {
  auto* stream = static_cast<GzipStream*>(self);
  std::optional<std::string> failure;
  std::size_t produced = stream->decode(failure);
  if (failure) {
    archive_set_error(reader, EINVAL, "Damaged gzip stream: %s", failure->c_str());
    return -1;
  }
  *buffer = stream->output_.data();
  return static_cast<la_ssize_t>(produced);
}

void GzipStream::finish() {
  std::optional<std::string> failure;
  // The decoded bytes are dropped; decode() returns 0 for the end and for a failure alike, so the
  // text decides afterwards.
  while (decode(failure) > 0) {
  }
  if (failure) {
    throw IoError("Damaged gzip stream: " + *failure, std::make_error_code(std::errc::invalid_argument));
  }
}

bool GzipStream::fill(std::optional<std::string>& failure) {
  if (stream_.avail_in > 0) return true;
  if (input_done_) return false;
  for (;;) {
    ssize_t got = ::read(fd_, input_.bytes(), input_.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = std::strerror(errno);
      return false;
    }
    if (got == 0) {
      input_done_ = true;
      return false;
    }
    stream_.next_in = input_.bytes();
    stream_.avail_in = static_cast<uInt>(got);
    return true;
  }
}

bool GzipStream::fill_two(std::optional<std::string>& failure) {
  while (stream_.avail_in < 2 && !input_done_) {
    // The byte left is moved to the front and the rest of the block read after it.
    const std::size_t kept = stream_.avail_in;
    if (kept > 0) std::memmove(input_.bytes(), stream_.next_in, kept);
    // At most one byte is kept and the buffer holds two or more, so the size asked for is never 0
    // and a result of 0 does mean the end of the file.
    ssize_t got = ::read(fd_, input_.bytes() + kept, input_.size() - kept);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      failure = std::strerror(errno);
      return false;
    }
    if (got == 0) input_done_ = true;
    stream_.next_in = input_.bytes();
    stream_.avail_in = static_cast<uInt>(kept + static_cast<std::size_t>(got));
  }
  return stream_.avail_in >= 2;
}

std::size_t GzipStream::decode(std::optional<std::string>& failure) {
  while (!finished_) {
    if (member_done_) {
      // After a member: the next member, zero padding, or the end.
      if (!fill(failure)) {
        if (!failure) finished_ = true;
        return 0;
      }
      if (*stream_.next_in == 0) {
        ++stream_.next_in;
        --stream_.avail_in;
        continue;
      }
      // Only the two bytes that open a member start another one; anything
      // else after the last member is ignored, as gzip itself does.
      if (!fill_two(failure)) {
        if (failure) return 0;
      }
      // One byte is certain here because fill() succeeded: a lone 0x1f counts as a cut-off member,
      // any other lone byte as ignorable trailing data.
      if (stream_.avail_in < 2 && stream_.next_in[0] == 0x1f) {
        failure = "unexpected end of file";  // the file ends inside a member's first bytes
        return 0;
      }
      if (stream_.avail_in < 2 || stream_.next_in[0] != 0x1f || stream_.next_in[1] != 0x8b) {
        log::warn(kGzipLog, "Ignoring the bytes after the last member of a gzip stream");
        finished_ = true;
        return 0;
      }
      // The reset leaves next_in and avail_in alone, so the two bytes just examined are inflated
      // as the new member's header.
      if (inflateReset(&stream_) != Z_OK) {
        failure = "cannot start the next member";
        return 0;
      }
      member_done_ = false;
    }
    if (!fill(failure)) {
      if (failure) return 0;
      failure = started_ ? "unexpected end of file" : "empty file";
      return 0;
    }
    started_ = true;
    stream_.next_out = output_.data();
    stream_.avail_out = static_cast<uInt>(output_.size());
    int result = inflate(&stream_, Z_NO_FLUSH);
    std::size_t produced = output_.size() - stream_.avail_out;
    if (result == Z_STREAM_END) {
      member_done_ = true;
    } else if (result != Z_OK && result != Z_BUF_ERROR) {
      failure = stream_.msg != nullptr ? stream_.msg : zError(result);
      return 0;
    }
    // A round may yield nothing, for example when the input held only part of a header; returning
    // 0 then would signal the end to the reader, so the loop goes on.
    if (produced > 0) return produced;
  }
  return 0;
}

}  // namespace rux
