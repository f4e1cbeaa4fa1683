/*
 * Unpacks zip and tar archives below a destination folder with libarchive. The format comes from
 * the archive's name or from the caller; an Unpacker then reads entry after entry, rewrites its
 * path to lie under the destination and writes it to disk. Inside, failures travel as IoError, or
 * as ZipReadFailure when the zip reader fails. decompress_archive logs them and turns them into
 * DecompressionError, while the zst function lets IoError through. Nothing is rolled back: entries
 * written before a failure stay on disk.
 */
#include "lib/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/logging.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "rux::archive";
constexpr std::string_view kZstTarget = "rux::utils";
/// Read block for archives whose buffer the caller does not choose.
constexpr std::size_t kReadBlock = 128 * 1024;

// --- errors -------------------------------------------------------------------

/// A failure of the zip reader (as opposed to writing the unpacked files).
struct ZipReadFailure {
  // The struct has no std::exception base, so a handler for std::exception would miss it;
  // decompress_archive catches it by its own type.
  std::string message;
};

std::string archive_text(archive* a, std::string_view fallback) {
  // libarchive gives null when it has recorded no error text, and the caller's fallback takes its
  // place.
  const char* text = archive_error_string(a);
  std::string message = text != nullptr && *text != '\0' ? text : std::string(fallback);
  return message;
}

/// The I/O error of a failed libarchive call: its own text, followed by the
/// system's text when it recorded an errno that the text does not already carry.
IoError archive_io_error(archive* a, std::string_view fallback) {
  std::string message = archive_text(a, fallback);
  int number = archive_errno(a);
  // libarchive also uses a negative number for errors without a system cause, so only positive
  // ones are looked up as errno values.
  if (number > 0) {
    std::error_code code(number, std::system_category());
    std::string system = code.message();
    if (message.find(system) == std::string::npos) message += ": " + os_error_text(code);
    return IoError(message, code);
  }
  // Without a usable errno the error still carries a code, the generic I/O error.
  return IoError(message, std::make_error_code(std::errc::io_error));
}

// --- formats ------------------------------------------------------------------

enum class Format { Zip, Tar, TarGz, TarXz, TarZst };

/// The text after the last "." of the final component; none when the
/// component has no "." or only a leading one.
std::optional<std::string> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now: "/a/b.tar.gz/" gives "gz", ".profile" gives none, and
  // "name." gives an empty extension.
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Without this test ".." would pass as a name with an empty extension, since its last dot is not
  // at position 0.
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Goes by the name alone and never opens the file. TarZst is not chosen here;
// extract_zst_archive_with_buffer_size asks for it directly.
std::optional<Format> format_for(const std::string& archive_path) {
  auto ext = extension_of(archive_path);
  if (!ext) return std::nullopt;
  if (*ext == "zip" || *ext == "ZIP") return Format::Zip;
  if (*ext == "tar" || *ext == "TAR") return Format::Tar;
  if (*ext == "gz" || *ext == "GZ" || *ext == "tgz" || *ext == "TGZ") {
    // A bare ".gz" is a single compressed file rather than a tar, so "a.tar.gz" and "a.tgz" are
    // accepted and "a.gz" is not.
    if (ends_with(archive_path, ".tar.gz") || *ext == "tgz") return Format::TarGz;
    return std::nullopt;
  }
  if (*ext == "xz") {
    if (ends_with(archive_path, ".tar.xz")) return Format::TarXz;
    return std::nullopt;
  }
  return std::nullopt;
}

// --- entry names --------------------------------------------------------------

std::vector<std::string_view> split_components(std::string_view name, bool backslash_too) {
  // The parts are views into `name`, which must outlive them. Empty parts are kept for the caller
  // to drop: "/a//b" gives "", "a", "" and "b".
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    // The end of the text counts as a separator, so the last part is emitted too; testing it first
    // keeps name[i] within range.
    bool sep = i == name.size() || name[i] == '/' || (backslash_too && name[i] == '\\');
    if (!sep) continue;
    parts.push_back(name.substr(start, i - start));
    start = i + 1;
  }
  return parts;
}

std::string join_components(const std::vector<std::string_view>& parts) {
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

/// A tar entry name made relative to the destination: root and "." components
/// dropped; none when it holds a ".." component or nothing is left.
std::optional<std::string> safe_tar_name(std::string_view name) {
  std::vector<std::string_view> kept;
  // A backslash is an ordinary character in a tar name, so only "/" separates: "./a/b/" becomes
  // "a/b".
  for (auto part : split_components(name, false)) {
    if (part.empty() || part == ".") continue;
    // The whole name is refused even when it would stay inside: "a/../b" gives none here, while
    // safe_zip_name turns it into "b".
    if (part == "..") return std::nullopt;
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  return join_components(kept);
}

/// A zip entry name made relative to the destination: "/" and "\" both
/// separate, a leading root or drive prefix is dropped, "." components are
/// dropped and ".." removes the component before it. None when the name climbs
/// above the destination or nothing is left.
std::optional<std::string> safe_zip_name(std::string_view name) {
  auto parts = split_components(name, true);
  // Only a first component of exactly a letter and a colon is a drive: "C:\x\y" becomes "x/y",
  // while "ab:\x" keeps its first part.
  if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':' &&
      ((parts.front()[0] >= 'A' && parts.front()[0] <= 'Z') || (parts.front()[0] >= 'a' && parts.front()[0] <= 'z'))) {
    parts.erase(parts.begin());
  }
  std::vector<std::string_view> kept;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // Nothing is left to remove, so the name would climb out: "a/../../b" removes "a" and then
      // fails here.
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  return join_components(kept);
}

// --- unpacking ----------------------------------------------------------------

struct ReadDeleter {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
using Reader = std::unique_ptr<archive, ReadDeleter>;
using Writer = std::unique_ptr<archive, WriteDeleter>;

class FileDescriptor {
 public:
  // Takes ownership of `fd`. A negative value is accepted, so a failed open can be stored first
  // and checked afterwards.
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

/// The destination as an absolute path without symbolic links, so that the
/// symbolic-link check of every entry path starts below it. Created when missing.
std::string prepare_destination(const std::string& destination) {
  std::error_code ec;
  if (!fs::exists(destination, ec)) {
    // Creation has to come before fs::canonical, which fails for a path that does not exist.
    fs::create_directories(destination, ec);
    if (ec) throw IoError::from_code(ec);
  }
  fs::path canonical = fs::canonical(destination, ec);
  if (ec) throw IoError::from_code(ec);
  return canonical.string();
}

class Unpacker {
 public:
  // Members are initialised in the order of their declaration, so the destination is created
  // before the archive is opened, and a missing archive can leave an empty folder behind.
  Unpacker(Format format, const std::string& archive_path, const std::string& destination, std::size_t block)
      : format_(format), root_(prepare_destination(destination)), fd_(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)) {
    // Opening the archive is the last system call before this test, so errno still belongs to it.
    if (fd_.get() < 0) throw IoError::from_errno();
    reader_.reset(archive_read_new());
    writer_.reset(archive_write_disk_new());
    if (!reader_ || !writer_) throw IoError("Out of memory", std::make_error_code(std::errc::not_enough_memory));

    if (format == Format::Zip) {
      // The seekable reader uses the directory at the end of a zip file, so the archive has to be
      // a file that can be repositioned, not a pipe.
      archive_read_support_format_zip_seekable(reader_.get());
    } else {
      // Only the named format and its one compression filter are registered, so a gzip stream in a
      // file named ".tar" is not recognised and fails as an archive.
      archive_read_support_format_tar(reader_.get());
      if (format == Format::TarGz) archive_read_support_filter_gzip(reader_.get());
      if (format == Format::TarXz) archive_read_support_filter_xz(reader_.get());
      if (format == Format::TarZst) archive_read_support_filter_zstd(reader_.get());
    }

    // These flags are checked on disk in addition to the name functions: they refuse to write
    // through a symbolic link, such as one an earlier entry created, and refuse ".." in a path.
    int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // With ARCHIVE_EXTRACT_PERM the mode of a tar entry is applied as given. Zip entries go
    // without it, so the process's umask is taken off their fixed modes.
    if (format != Format::Zip) flags |= ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM;
    archive_write_disk_set_options(writer_.get(), flags);

    if (archive_read_open_fd(reader_.get(), fd_.get(), block) != ARCHIVE_OK) read_failure("Cannot open archive");
  }

  void run() {
    for (;;) {
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(reader_.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      // libarchive's codes fall with severity: OK is 0, then come WARN, FAILED and FATAL. Testing
      // for less than ARCHIVE_WARN therefore lets warnings pass, here and in the calls below.
      if (r < ARCHIVE_WARN) read_failure("Cannot read archive entry");
      unpack_entry(entry);
    }
    // The disk writer puts off some work on folders, such as their final times and modes, until it
    // is closed. Closing here makes a failure visible; the deleter ignores the result.
    if (archive_write_close(writer_.get()) < ARCHIVE_WARN) throw archive_io_error(writer_.get(), "Cannot finish unpacking");
  }

 private:
  // Only failures of the reader come here. A failed write throws IoError for every format, so a
  // full disk is not reported as a broken zip.
  [[noreturn]] void read_failure(std::string_view fallback) {
    if (format_ == Format::Zip) throw ZipReadFailure{archive_text(reader_.get(), fallback)};
    throw archive_io_error(reader_.get(), fallback);
  }

  void skip_data() {
    if (archive_read_data_skip(reader_.get()) < ARCHIVE_WARN) read_failure("Cannot skip archive entry");
  }

  void unpack_entry(archive_entry* entry) {
    const char* raw = archive_entry_pathname(entry);
    // The path can be null, for example when it cannot be converted; as an empty name it is then
    // skipped below.
    std::string name = raw != nullptr ? raw : "";
    bool zip = format_ == Format::Zip;
    auto safe = zip ? safe_zip_name(name) : safe_tar_name(name);
    if (!safe) {
      log::debug(kTarget, "Skipping archive entry {}", debug_quote(name));
      skip_data();
      return;
    }
    // With the root "/opt/x", the entry "./bin/a" is written to "/opt/x/bin/a".
    archive_entry_set_pathname(entry, (root_ + "/" + *safe).c_str());

    // A hard link names another entry of the archive, so its target needs the same cleaning and
    // root as that entry's path; otherwise it would be looked up from the working folder.
    if (const char* link = archive_entry_hardlink(entry); link != nullptr) {
      auto target = zip ? safe_zip_name(link) : safe_tar_name(link);
      if (!target) {
        // Unlike an entry with an unusable name, which is skipped, this ends the unpacking.
        throw IoError(fmt::format("Hard link {} points outside the destination: {}", debug_quote(name),
                                  debug_quote(link)),
                      std::make_error_code(std::errc::permission_denied));
      }
      archive_entry_set_hardlink(entry, (root_ + "/" + *target).c_str());
    }

    std::string link_text;
    if (zip) {
      // Zip entries get no permission bits or times from the archive, and a
      // symbolic link is stored as a regular file holding its target text.
      if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        // The text is copied before the link is cleared, because `target` points into the entry.
        link_text = target != nullptr ? target : "";
        archive_entry_set_symlink(entry, nullptr);
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must match the text, since the disk writer keeps to the size in the header: a
        // link to "lib/a.so" becomes a file of 8 bytes.
        archive_entry_set_size(entry, static_cast<la_int64_t>(link_text.size()));
      }
      archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0777 : 0666);
    } else {
      // Drops the set-user-id, set-group-id and sticky bits: 04755 becomes 0755.
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    }

    int r = archive_write_header(writer_.get(), entry);
    if (r < ARCHIVE_WARN) throw archive_io_error(writer_.get(), "Cannot create entry");
    // The text of a link came with the header, so it is written from memory and the reader is not
    // asked for data.
    if (!link_text.empty()) {
      if (archive_write_data(writer_.get(), link_text.data(), link_text.size()) < 0) {
        throw archive_io_error(writer_.get(), "Cannot write entry");
      }
    } else if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) > 0) {
      // An entry of unknown size is copied as well, since it may hold data; one with a known size
      // of 0, such as a folder, has nothing to copy.
      copy_data();
    }
    if (archive_write_finish_entry(writer_.get()) < ARCHIVE_WARN) {
      throw archive_io_error(writer_.get(), "Cannot finish entry");
    }
  }

  void copy_data() {
    for (;;) {
      const void* buffer = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      // `buffer` belongs to libarchive and lasts only until the next read, so each block is
      // written at once. Passing the offset on keeps the gaps of a sparse file in place.
      int r = archive_read_data_block(reader_.get(), &buffer, &size, &offset);
      if (r == ARCHIVE_EOF) return;
      if (r < ARCHIVE_WARN) read_failure("Cannot read archive data");
      if (archive_write_data_block(writer_.get(), buffer, size, offset) < ARCHIVE_WARN) {
        throw archive_io_error(writer_.get(), "Cannot write entry");
      }
    }
  }

  Format format_;
  std::string root_;
  // Declared before the reader, so it is destroyed after it: libarchive does not close a
  // descriptor opened this way, and the reader is freed while it is still open.
  FileDescriptor fd_;
  Reader reader_;
  Writer writer_;
};

void unpack(Format format, const std::string& archive_path, const std::string& destination, std::size_t block) {
  Unpacker unpacker(format, archive_path, destination, block);
  unpacker.run();
}

void unpack_zip(const std::string& archive_path, const std::string& destination) {
  log::info(kTarget, "Decompressing {} to {}", archive_path, destination);
  struct stat st {};
  // Checked before the Unpacker opens the file, so a missing zip gets this fixed message instead
  // of the system's text.
  if (::stat(archive_path.c_str(), &st) != 0) {
    log::error(kTarget, "File does not exist.");
    throw IoError("Archive file not found", std::make_error_code(std::errc::no_such_file_or_directory));
  }
  unpack(Format::Zip, archive_path, destination, kReadBlock);
}

}  // namespace

// --- DecompressionError -------------------------------------------------------

DecompressionError::DecompressionError(Kind kind, const std::string& display, std::string detail,
                                       std::optional<IoError> io)
    : Error(display), kind_(kind), detail_(std::move(detail)), io_(std::move(io)) {}

DecompressionError DecompressionError::io(const IoError& error) {
  // The display text gets the prefix and the detail stays bare, so a handler can add its own
  // wording; the IoError is kept with its code.
  return DecompressionError(Kind::Io, fmt::format("IO error: {}", error.what()), error.what(), error);
}

DecompressionError DecompressionError::zip(const std::string& zip_message) {
  return DecompressionError(Kind::Zip, fmt::format("Zip error: {}", zip_message), zip_message, std::nullopt);
}

DecompressionError DecompressionError::unsupported_format() {
  return DecompressionError(Kind::UnsupportedFormat, "Unsupported archive format", "", std::nullopt);
}

std::string DecompressionError::debug_form() const {
  switch (kind_) {
    case Kind::Io:
      return "Io(" + debug_quote(detail_) + ")";
    case Kind::Zip:
      return "Zip(" + debug_quote(detail_) + ")";
    case Kind::UnsupportedFormat:
      // Leaves the switch for the shared return below, which has no detail to quote.
      break;
  }
  return "UnsupportedFormat";
}

// --- operations ---------------------------------------------------------------

void decompress_tar_xz(const std::string& archive_path, const std::string& destination) {
  try {
    unpack(Format::TarXz, archive_path, destination, kReadBlock);
  } catch (const IoError& e) {
    // IoError is the only failure of unpacking to convert here, because ZipReadFailure is thrown
    // for the zip format alone.
    throw DecompressionError::io(e);
  }
}

void decompress_archive(const std::string& archive_path, const std::string& destination) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present. This step runs
  // before the format is checked, so an unsupported archive name still leaves the folder created.
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    fs::create_directories(destination, ec);
    if (ec) throw DecompressionError::io(IoError::from_code(ec));
  }

  auto format = format_for(archive_path);
  try {
    // Thrown inside the try block so that the handler below logs it like the other failures.
    if (!format) throw DecompressionError::unsupported_format();
    switch (*format) {
      case Format::Zip:
        unpack_zip(archive_path, destination);
        break;
      case Format::Tar:
      case Format::TarGz:
      case Format::TarZst:
        unpack(*format, archive_path, destination, kReadBlock);
        break;
      case Format::TarXz:
        // The failure arrives already converted, so the first handler logs it and passes it on
        // without a second "IO error: " prefix.
        decompress_tar_xz(archive_path, destination);
        break;
    }
  } catch (const DecompressionError& e) {
    switch (e.kind()) {
      case DecompressionError::Kind::Io:
        log::error(kTarget, "I/O error: {}", e.detail());
        break;
      case DecompressionError::Kind::Zip:
        log::error(kTarget, "ZIP error: {}", e.detail());
        break;
      case DecompressionError::Kind::UnsupportedFormat:
        log::error(kTarget, "Unsupported archive format.");
        break;
    }
    // Rethrows the caught object itself, with its kind, detail and stored IoError.
    throw;
  } catch (const ZipReadFailure& e) {
    log::error(kTarget, "ZIP error: {}", e.message);
    throw DecompressionError::zip(e.message);
  } catch (const IoError& e) {
    // An unpacking that stopped part-way is a failure, whatever its kind:
    // an already-existing path included.
    log::error(kTarget, "I/O error: {}", e.what());
    throw DecompressionError::io(e);
  }
  log::info(kTarget, "Decompression completed successfully.");
}

// Failures leave as plain IoError and are not logged here, unlike those of decompress_archive.
void extract_zst_archive_with_buffer_size(const std::string& archive_path, const std::string& destination,
                                          std::size_t buffer_size) {
  log::info(kZstTarget, "Extracting archive: {} to: {} with buffer size: {}", debug_quote(archive_path),
            debug_quote(destination), buffer_size);
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw IoError::from_code(ec);
  log::info(kZstTarget, "Setting up zstd decoder with custom buffer size...");
  log::info(kZstTarget, "Extracting tar archive...");
  // The size is the block in which libarchive reads the compressed file. A request for 0 becomes
  // 1, because a read of 0 bytes looks like the end of the file.
  unpack(Format::TarZst, archive_path, destination, buffer_size == 0 ? 1 : buffer_size);
  log::info(kZstTarget, "Archive extracted successfully to: {}", debug_quote(destination));
}

}  // namespace rux
