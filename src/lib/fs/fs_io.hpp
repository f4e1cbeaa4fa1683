#pragma once
// The one place where files are opened, read whole and replaced: opening
// into a `UniqueFd` (lib/base/unique_fd.hpp), a whole-file reader and the
// atomic file writer every data file goes through (registry, settings,
// scripts, the git client's files).
//
// Synchronous and stateless; safe to call from several threads at once.
// Failures are rux::IoError whose what() is the operating system's text
// ("No such file or directory (os error 2)") unless a text is given below;
// callers that add context wrap it (see docs/architecture.md).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/unique_fd.hpp"

namespace rux {

/// Opens `path` with ::open's flags (O_CLOEXEC is always added) and mode.
/// Throws rux::IoError with the system's text.
UniqueFd open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

/// Writes all of `data` to `fd`, retrying short and interrupted writes.
/// Throws rux::IoError with the system's text.
void write_all(int fd, std::string_view data);

/// A buffer that file reads go into, beginning at a page boundary. The
/// kernel copies a file's pages several times as slowly on some processors
/// into memory that begins a few bytes past where a page would (as a
/// std::vector's or new[]'s does, 16 bytes in): every large read buffer is
/// one of these, filled from offsets that are multiples of the page where
/// the reads are sequential. Its bytes are not set before the first read.
class ReadBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;
  explicit ReadBuffer(std::size_t size)
      : bytes_(static_cast<char*>(::operator new[](size, std::align_val_t{kAlignment}))), size_(size) {}

  char* data() noexcept { return bytes_.get(); }
  const char* data() const noexcept { return bytes_.get(); }
  unsigned char* bytes() noexcept { return reinterpret_cast<unsigned char*>(bytes_.get()); }
  const unsigned char* bytes() const noexcept { return reinterpret_cast<const unsigned char*>(bytes_.get()); }
  std::size_t size() const noexcept { return size_; }
  std::span<char> span() noexcept { return {bytes_.get(), size_}; }

 private:
  struct Release {
    void operator()(char* bytes) const noexcept { ::operator delete[](bytes, std::align_val_t{kAlignment}); }
  };
  std::unique_ptr<char[], Release> bytes_;
  std::size_t size_;
};

/// Reads `fd` from where it stands to its end, retrying interrupted reads,
/// through `buffer`, and gives each piece read to `take`. Throws
/// rux::IoError with the system's text.
void read_to_end(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& take);

/// The bytes of `fd` from where it stands to its end (read_to_end); absent
/// once more than `max_bytes` (when given) have come, where reading stops, so
/// a file that grows while it is read stays within the limit too. Throws
/// rux::IoError with the system's text.
std::optional<std::string> read_to_end(int fd, std::optional<std::uint64_t> max_bytes = std::nullopt);

/// Opens the regular file `name` of the opened folder `folder` (AT_FDCWD:
/// `name` as a path) for reading, never through a link at `name` (links in
/// the folders above it, for a path, are followed) and never waiting for a
/// pipe's writer; its status goes to `info` when given. An invalid UniqueFd
/// with errno set when it cannot be opened: ELOOP for a link, EISDIR for a
/// folder, EINVAL for any other kind that is not a regular file (a pipe, a
/// device), EFBIG for a file larger than `max_bytes` (when given), or the
/// system's error. Never throws.
UniqueFd open_regular_file(int folder, const char* name, std::optional<std::uint64_t> max_bytes = std::nullopt,
                           struct stat* info = nullptr) noexcept;

/// The bytes of the regular file at `path` (a link is followed). A folder
/// throws "Is a directory (os error 21)", any other kind of file (a pipe, a
/// device) "Not a regular file", and a file larger than `max_bytes` (when
/// given) "File is larger than {max_bytes} bytes"; the two last are never
/// read from.
std::string read_file(const std::filesystem::path& path, std::optional<std::uint64_t> max_bytes = std::nullopt);

/// read_file, or absent when nothing is at `path` (ENOENT or ENOTDIR); other
/// failures throw as read_file does.
std::optional<std::string> read_file_if_exists(const std::filesystem::path& path,
                                               std::optional<std::uint64_t> max_bytes = std::nullopt);

/// Makes the entries of the folder (a rename, a new file) durable with
/// fsync. Throws rux::IoError.
void sync_folder(const std::filesystem::path& folder);

/// A failure of replace_file after its temporary file was created (setting
/// the mode, writing, syncing or renaming); code() is the system's error.
class FileWriteError : public IoError {
 public:
  using IoError::IoError;
};

/// Replaces the file's contents whole: the bytes go to a new temporary file
/// ".{name}.tmp-{pid}-{random}" in the target's folder, are synced to disk and
/// renamed over the target, and the folder is synced so the rename lasts.
/// Temporary files of the same target left by a writer that is gone (its
/// process id names no process) are removed first.
/// The file keeps the existing file's permission bits; a new file gets
/// `new_file_mode` less the umask. A symbolic link at the target stays a
/// link: the file it points to is replaced. Readers see the old or the new
/// contents, never a mix, and a failure leaves the old file whole and no
/// temporary file behind. Throws rux::IoError when the link cannot be
/// resolved or the temporary file cannot be created, FileWriteError for a
/// later failure.
void replace_file(const std::filesystem::path& target, std::string_view contents, mode_t new_file_mode = 0666);

/// A file the user owns behind a link that does not lead to a file of its
/// kind: nothing is written through the link.
class LinkedFileError : public IoError {
 public:
  using IoError::IoError;
};

/// Checks the files the user owns and may keep elsewhere behind a link (the
/// settings file, the registry, the window's settings store) before one is
/// written through its link: when `target` is a symbolic link, the file it
/// leads to is read (read_file, `max_bytes`) and given to `parse`, which
/// throws when the text is not of that kind. Throws LinkedFileError "{target}
/// is a link to {link's text}, which is not {what} ({the reason's first
/// line}): it is left as it is" when the link leads nowhere, to something
/// that cannot be read, or to what `parse` refuses. Nothing at `target`, or
/// no link there: nothing is checked.
void check_linked_file(const std::filesystem::path& target, std::string_view what,
                       const std::function<void(const std::string&)>& parse,
                       std::optional<std::uint64_t> max_bytes = std::nullopt);

/// replace_file for those files: a link at `target` is written through only
/// once check_linked_file has read the file it leads to and `parse` took it
/// as `what` (the resolved file is then written); otherwise nothing is
/// written and check_linked_file's LinkedFileError is thrown.
void replace_user_file(const std::filesystem::path& target, std::string_view contents, std::string_view what,
                       const std::function<void(const std::string&)>& parse,
                       std::optional<std::uint64_t> max_bytes = std::nullopt, mode_t new_file_mode = 0666);

}  // namespace rux
