#pragma once
// Decoding of gzip files for the archive reader, to the end of the last
// member: every member's CRC-32 and length trailer is checked, also after
// the reader has met the tar end-of-archive marker (which libarchive's own
// gzip filter neither reads to nor checks). Bytes after the last member that
// do not open another one are ignored (a warning is logged), as gzip does.
// Log target "rux::archive".
//
// One object serves one reader on one thread.

#include <archive.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lib/fs/fs_io.hpp"

namespace rux {

class GzipStream {
 public:
  /// Reads the gzip file open at `fd` from its current offset, `block` bytes
  /// at a time. The descriptor must stay open while the object lives.
  GzipStream(int fd, std::size_t block);
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  /// Opens `reader` on the decoded bytes (archive_read_open); libarchive's
  /// result. A damaged stream later fails the reader's call with
  /// "Damaged gzip stream: {reason}".
  int open(archive* reader);

  /// Decodes what the reader left unread, to the end of the file. Throws
  /// rux::IoError "Damaged gzip stream: {reason}" ("incorrect data check" for
  /// a CRC that does not match, "incorrect length check" for a wrong length,
  /// "unexpected end of file").
  void finish();

 private:
  static la_ssize_t read_block(archive* reader, void* self, const void** buffer);
  /// The next decoded bytes in output_ (their number; 0 at the end), or the
  /// failure's text.
  std::size_t decode(std::optional<std::string>& failure);
  /// Refills the input when it is used up; false at the end of the file.
  bool fill(std::optional<std::string>& failure);
  /// At least two bytes in the input unless the file ends first (false then).
  bool fill_two(std::optional<std::string>& failure);

  int fd_;
  z_stream stream_{};
  bool initialised_ = false;
  ReadBuffer input_;
  std::vector<unsigned char> output_;
  bool input_done_ = false;
  bool member_done_ = false;
  bool started_ = false;
  bool finished_ = false;
};

}  // namespace rux
