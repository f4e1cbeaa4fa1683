#pragma once
// Unpacking of tool archives (zip, tar, tar.gz, tar.xz) and of the offline
// archive (a zstd-compressed tar) into a folder, over libarchive.
//
// Nothing an archive holds is written outside the destination folder: a
// leading "/" of an entry path is dropped, a tar entry with a ".." component
// is skipped, zip names are normalised (a ".." that would climb above the
// destination skips the entry, and so does a stored name holding a NUL,
// which the reader would cut there: with it goes the entry whose whole name
// is the cut one, which cannot be told from it), no entry is written through
// a symbolic link that exists on disk (one an earlier entry created
// included), and a hard link must name a target inside the destination.
// An entry named like one of rux's own files (files::own_name_refusal: a
// mark of what rux made, an activation script, the registry or its lock) is
// left out with all it holds, each with the warning "Skipping archive entry
// {}: {}" (the entry's name quoted, the refusal).
// Tar entries keep their modification times and their permission bits
// limited to 0o777; owners and extended attributes are not restored. Zip
// entries get neither: files are created with 0o666 less the umask, and a
// symbolic-link entry becomes a regular file holding the link's target text.
//
// An unpacking succeeds only when every step did: any warning of libarchive
// while reading or writing entry data (a write the disk refused, a zip entry
// whose checksum does not match) fails it with libarchive's text, as do a
// damaged entry header ("Damaged archive entry header: {}"), an entry whose
// name cannot be read, a device, FIFO or socket entry, and an archive with
// no entry to unpack ("The archive holds no entry to unpack"). Each format
// gets exactly the decompression layer its name promises, no detection.
// Entry names are read as UTF-8: the unpacking thread's locale is C.UTF-8.
//
// Each unpacking runs on a thread of its own whose working folder is the
// destination, so that entry names are relative to it; a .tar.xz is decoded
// on threads of its own (see xz_stream.hpp). Zip files and folders
// are written by our own writer, on a thread of its own when the process
// may run on more than one processor (it takes the entries' steps in their
// order while the unpacking thread inflates the next ones, with at most
// 256 KiB of them waiting), which opens each folder of an entry path
// relative to its parent without following links and keeps the folders of
// the last entry open; what stands in the way on disk is handled as
// libarchive's disk writer does (a file, link or empty folder is replaced,
// never written through; a link in the way of a folder fails the unpack).
//
// All functions are blocking, keep no state and may run on several threads.

#include <cstddef>
#include <optional>
#include <string>

#include "lib/base/error.hpp"

namespace rux {

/// The failure of decompress_archive. what() is the display text.
class DecompressionError : public Error {
 public:
  enum class Kind { Io, Zip, UnsupportedFormat };

  /// "IO error: {}" with the I/O error's text; the I/O error is kept.
  static DecompressionError io(const IoError& error);
  /// "Zip error: {}" with the zip reader's text.
  static DecompressionError zip(const std::string& zip_message);
  /// "Unsupported archive format".
  static DecompressionError unsupported_format();

  Kind kind() const noexcept { return kind_; }
  /// The underlying I/O error of the Io kind.
  const std::optional<IoError>& io_error() const noexcept { return io_; }
  /// The text of the underlying error (the I/O or zip error), empty for UnsupportedFormat.
  const std::string& detail() const noexcept { return detail_; }
  /// The variant name with its payload: Io("..."), Zip("..."), UnsupportedFormat.
  std::string debug_form() const;

 private:
  DecompressionError(Kind kind, const std::string& display, std::string detail, std::optional<IoError> io);
  Kind kind_;
  std::string detail_;
  std::optional<IoError> io_;
};

/// Unpacks the archive into the destination folder (created with its parents
/// when missing), choosing the format from the archive's file name by exact,
/// case-sensitive extension: "zip"/"ZIP", "tar"/"TAR", a path ending in
/// ".tar.gz" or the extension "tgz", a path ending in ".tar.xz". Anything else
/// throws the UnsupportedFormat error (the destination exists afterwards).
/// Throws DecompressionError; what was unpacked before a failure stays.
void decompress_archive(const std::string& archive_path, const std::string& destination);

/// Unpacks an xz-compressed tar into the destination folder, streaming.
/// Throws DecompressionError of the Io kind.
void decompress_tar_xz(const std::string& archive_path, const std::string& destination);

/// Unpacks a zstd-compressed tar (the offline archive) into the destination,
/// created with its parents, reading the file through a buffer of
/// `buffer_size` bytes. Throws IoError whose text is the failing step's.
void extract_zst_archive_with_buffer_size(const std::string& archive_path, const std::string& destination,
                                          std::size_t buffer_size);

/// Checks that the file reads as a zstd-compressed tar (the offline archive)
/// by decoding it up to its first entry; nothing is written. Throws IoError
/// with libarchive's (or the system's) text when it does not, and "The
/// archive holds no files" for an archive without entries.
void check_zst_archive(const std::string& archive_path);

}  // namespace rux
