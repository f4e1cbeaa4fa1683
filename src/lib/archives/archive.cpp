#include "lib/archives/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <locale.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "lib/archives/gzip_stream.hpp"
#include "lib/archives/xz_stream.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/outside_content.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArchiveLog = "rux::archive";
constexpr std::string_view kZstTarget = "rux::utils";
/// Read block for archives whose buffer the caller does not choose.
constexpr std::size_t kReadBlock = 128 * 1024;

// --- errors -------------------------------------------------------------------

/// A failure of the zip reader (as opposed to writing the unpacked files).
struct ZipReadFailure {
  std::string message;
};

std::string archive_text(archive* a, std::string_view fallback) {
  const char* text = archive_error_string(a);
  std::string message = text != nullptr && *text != '\0' ? text : std::string(fallback);
  return message;
}

/// The I/O error of a failed libarchive call: its own text, followed by the
/// system's text when it recorded an errno that the text does not already carry.
IoError archive_io_error(archive* a, std::string_view fallback) {
  std::string message = archive_text(a, fallback);
  int number = archive_errno(a);
  // libarchive files format and usage errors under EILSEQ and EINVAL: its
  // own text says it all, the system's would only mislead.
  if (number > 0 && number != EILSEQ && number != EINVAL) {
    std::error_code code(number, std::system_category());
    std::string system = code.message();
    if (message.find(system) == std::string::npos) message += ": " + os_error_text(code);
    return IoError(message, code);
  }
  return IoError(message, std::make_error_code(std::errc::io_error));
}

// --- formats ------------------------------------------------------------------

enum class Format { Zip, Tar, TarGz, TarXz, TarZst };

/// The text after the last "." of the final component; none when the
/// component has no "." or only a leading one.
std::optional<std::string> extension_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name == "." || name == "..") return std::nullopt;
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::optional<Format> format_for(const std::string& archive_path) {
  auto ext = extension_of(archive_path);
  if (!ext) return std::nullopt;
  if (*ext == "zip" || *ext == "ZIP") return Format::Zip;
  if (*ext == "tar" || *ext == "TAR") return Format::Tar;
  if (*ext == "gz" || *ext == "GZ" || *ext == "tgz" || *ext == "TGZ") {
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
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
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
  for (auto part : split_components(name, false)) {
    if (part.empty() || part == ".") continue;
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
  if (!parts.empty() && parts.front().size() == 2 && parts.front()[1] == ':' &&
      ((parts.front()[0] >= 'A' && parts.front()[0] <= 'Z') || (parts.front()[0] >= 'a' && parts.front()[0] <= 'z'))) {
    parts.erase(parts.begin());
  }
  std::vector<std::string_view> kept;
  for (auto part : parts) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (kept.empty()) return std::nullopt;
      kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  if (kept.empty()) return std::nullopt;
  return join_components(kept);
}

std::uint16_t little_16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}

/// Adds the name cut at its first NUL when it holds one.
void add_if_cut(std::string_view name, std::set<std::string>& cut) {
  auto nul = name.find('\0');
  if (nul != std::string_view::npos) cut.insert(std::string(name.substr(0, nul)));
}

/// Looks at the local (fixed part of 30 bytes) or central (46 bytes) header
/// at the start of `bytes`, whose name and extra field lengths stand at
/// `lengths`: its name and the names of its Unicode path fields. A header
/// cut short by the end of the file is no header.
void look_at_zip_header(std::string_view bytes, std::size_t fixed, std::size_t lengths, std::set<std::string>& cut) {
  if (bytes.size() < fixed) return;
  const std::size_t name_size = little_16(bytes, lengths);
  const std::size_t extra_size = little_16(bytes, lengths + 2);
  bytes = bytes.substr(fixed, name_size + extra_size);
  add_if_cut(bytes.substr(0, name_size), cut);
  std::string_view extra = bytes.substr(std::min(bytes.size(), name_size));
  while (extra.size() >= 4) {
    const std::uint16_t tag = little_16(extra, 0);
    const std::size_t size = std::min<std::size_t>(little_16(extra, 2), extra.size() - 4);
    if (tag == 0x7075 && size >= 5) add_if_cut(extra.substr(4 + 5, size - 5), cut);
    extra.remove_prefix(4 + size);
  }
}

/// The names of a zip that hold a NUL, each cut at its first NUL: the name
/// of a local or central header, or of a Unicode path field (0x7075) in its
/// extra field. The zip reader reads a name only up to a NUL, so such an
/// entry reaches us under the name of another path; its own name cannot be
/// written. Every header signature in the file is looked at, wherever it
/// stands, so that no header the reader may take is missed. The file is
/// read once, in blocks that each reach a whole header past their end, so
/// that every header is read from a block in memory.
std::set<std::string> zip_names_cut_at_nul(int fd) {
  std::set<std::string> cut;
  constexpr std::size_t kBlock = 1 << 20;
  // The longest header: a central one with a name and an extra field of
  // 65,535 bytes each.
  constexpr std::size_t kLongestHeader = 46 + 2 * 65535;
  ReadBuffer chunk(kBlock + kLongestHeader);
  for (std::uint64_t offset = 0;; offset += kBlock) {
    std::size_t size = 0;
    while (size < chunk.size()) {
      ssize_t n = ::pread(fd, chunk.data() + size, chunk.size() - size, static_cast<off_t>(offset + size));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) throw IoError::from_errno();
      if (n == 0) break;
      size += static_cast<std::size_t>(n);
    }
    const std::string_view view(chunk.data(), size);
    // Signatures that start in this block; those after it are the next one's.
    for (std::size_t at = view.find("PK"); at != std::string_view::npos && at < kBlock && at + 4 <= view.size();
         at = view.find("PK", at + 1)) {
      if (view[at + 2] == 3 && view[at + 3] == 4) look_at_zip_header(view.substr(at), 30, 26, cut);
      if (view[at + 2] == 1 && view[at + 3] == 2) look_at_zip_header(view.substr(at), 46, 28, cut);
    }
    // Bytes past the block are left for the next one.
    if (size <= kBlock) break;
  }
  return cut;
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

/// Switches the calling thread to a UTF-8 character set for its lifetime,
/// so that libarchive can read UTF-8 entry names whatever the process locale
/// (the process never sets one). Only this thread is affected.
class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale() : utf8_(::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr))) {
    if (utf8_ != static_cast<locale_t>(nullptr)) previous_ = ::uselocale(utf8_);
  }
  ~Utf8ThreadLocale() {
    if (utf8_ == static_cast<locale_t>(nullptr)) return;
    ::uselocale(previous_);
    ::freelocale(utf8_);
  }
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  locale_t utf8_;
  locale_t previous_ = LC_GLOBAL_LOCALE;
};

/// The destination as an absolute path without symbolic links, so that the
/// symbolic-link check of every entry path starts below it. Created when missing.
std::string prepare_destination(const std::string& destination) {
  std::error_code ec;
  if (!fs::exists(destination, ec)) {
    fs::create_directories(destination, ec);
    if (ec) throw IoError::from_code(ec);
  }
  fs::path canonical = fs::canonical(destination, ec);
  if (ec) throw IoError::from_code(ec);
  return canonical.string();
}

/// Writes the files and folders of a zip below the destination, opening
/// every folder of an entry path relative to its parent with O_NOFOLLOW:
/// nothing is ever written through a symbolic link on disk, and the folders
/// of the last entry path stay open, so that the next entry in the same
/// folder costs one open, its writes and a close. A zip creates no links of
/// its own (a link entry is written as a regular file), so the only links
/// it can meet are ones already on disk.
///
/// On disk it does what libarchive's disk writer does for these entries:
/// missing folders are created (0o777 less the umask), an existing file,
/// link or empty folder where an entry goes is replaced, an existing folder
/// stays as it is for a folder entry, a link or another non-folder in the
/// way of an entry's folder fails the unpack, as does a folder that is not
/// empty where a file goes. Files are created with 0o666 less the umask.
class ZipDiskWriter {
 public:
  explicit ZipDiskWriter(const std::string& root)
      : root_(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!root_.valid()) throw IoError::from_errno(fmt::format("Cannot open the destination {}", root));
  }

  /// Creates the folder `name` (components joined by "/") with its parents.
  void make_folder(std::string_view name) {
    auto parts = split_components(name, false);
    enter_folders(parts, parts.size(), name);
  }

  /// Creates (or replaces) the file `name` and returns it open for writing.
  UniqueFd create_file(std::string_view name) {
    auto parts = split_components(name, false);
    enter_folders(parts, parts.size() - 1, name);
    int parent = current();
    std::string leaf(parts.back());
    for (int attempt = 0; attempt < 2; ++attempt) {
      UniqueFd fd(::openat(parent, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (fd.valid()) return fd;
      if (errno != EEXIST || attempt > 0) throw IoError::from_errno(fmt::format("Cannot create {}", name));
      remove_in_the_way(parent, leaf, name);
    }
    throw IoError(fmt::format("Cannot create {}", name), std::make_error_code(std::errc::file_exists));
  }

 private:
  int current() const { return open_.empty() ? root_.get() : open_.back().second.get(); }

  /// Makes the first `count` components the open folders, creating each
  /// one that is missing. A folder entry's own last component may replace a
  /// file or link; any other component must be a real folder.
  void enter_folders(const std::vector<std::string_view>& parts, std::size_t count, std::string_view name) {
    std::size_t same = 0;
    while (same < open_.size() && same < count && open_[same].first == parts[same]) ++same;
    while (open_.size() > same) open_.pop_back();
    for (std::size_t i = same; i < count; ++i) {
      std::string part(parts[i]);
      bool own = i + 1 == parts.size();
      open_.emplace_back(part, open_folder(current(), part, own, name));
    }
  }

  UniqueFd open_folder(int parent, const std::string& part, bool own, std::string_view name) {
    for (int attempt = 0; attempt < 3; ++attempt) {
      UniqueFd fd(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (fd.valid()) return fd;
      int error = errno;
      if (error == ENOENT) {
        if (::mkdirat(parent, part.c_str(), 0777) != 0 && errno != EEXIST) {
          throw IoError::from_errno(fmt::format("Can't create directory {}", name));
        }
        continue;
      }
      if (error != ENOTDIR && error != ELOOP) throw IoError::from_errno(fmt::format("Cannot open {}", name));
      struct stat st {};
      if (::fstatat(parent, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        throw IoError::from_errno(fmt::format("Could not stat {}", name));
      }
      if (S_ISDIR(st.st_mode)) continue;  // replaced meanwhile: look again
      if (!own) {
        if (S_ISLNK(st.st_mode)) {
          throw IoError(fmt::format("Cannot extract through symlink {}", name),
                        std::make_error_code(std::errc::too_many_symbolic_link_levels));
        }
        throw IoError::from_code(std::make_error_code(std::errc::not_a_directory),
                                 fmt::format("Could not stat {}", name));
      }
      if (::unlinkat(parent, part.c_str(), 0) != 0 && errno != ENOENT) {
        throw IoError::from_errno(fmt::format("Can't unlink already-existing object {}", name));
      }
    }
    throw IoError(fmt::format("Can't create directory {}", name), std::make_error_code(std::errc::file_exists));
  }

  /// Removes what stands where the file `leaf` goes: a file or link is
  /// unlinked (never followed), a folder removed only when it is empty.
  static void remove_in_the_way(int parent, const std::string& leaf, std::string_view name) {
    struct stat st {};
    if (::fstatat(parent, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return;
      throw IoError::from_errno(fmt::format("Could not stat {}", name));
    }
    if (S_ISDIR(st.st_mode)) {
      if (::unlinkat(parent, leaf.c_str(), AT_REMOVEDIR) != 0) {
        throw IoError::from_errno("Can't replace existing directory with non-directory");
      }
    } else if (::unlinkat(parent, leaf.c_str(), 0) != 0 && errno != ENOENT) {
      throw IoError::from_errno(fmt::format("Can't unlink already-existing object {}", name));
    }
  }

  UniqueFd root_;
  /// The open folders of the last entry path, from the destination down.
  std::vector<std::pair<std::string, UniqueFd>> open_;
};

/// Runs a ZipDiskWriter on a thread of its own, so that the unpacking
/// thread inflates the next entries while this one creates the files and
/// folders and writes their bytes. Every step is taken in the order the
/// unpacking thread gives it, as it would have taken them itself: an entry
/// that replaces an earlier one on disk still does, and the first step the
/// system refuses ends the writing (what comes after it is dropped, as the
/// unpacking would have stopped there). The bytes handed over and not yet
/// written are held in buffers of at most kQueuedBytes in all (one block
/// larger than that is taken alone; a step without bytes counts too), which
/// are reused.
///
/// On a single processor there is no thread: each step is taken at once on
/// the unpacking thread.
class ZipWriteThread {
 public:
  explicit ZipWriteThread(const std::string& root) : disk_(root) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) < 2) return;
    try {
      thread_ = std::thread([this] { write_loop(); });
    } catch (const std::system_error&) {
      // No thread to be had: every step is taken on the unpacking thread.
    }
  }

  ~ZipWriteThread() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_writer_.notify_one();
    thread_.join();
  }

  ZipWriteThread(const ZipWriteThread&) = delete;
  ZipWriteThread& operator=(const ZipWriteThread&) = delete;

  /// Creates the folder `name` (components joined by "/") with its parents.
  void make_folder(std::string_view name) { push(Step{Step::Folder, std::string(name), 0, {}}); }

  /// Creates (or replaces) the file `name`; the bytes that follow go to it.
  void begin_file(std::string_view name) { push(Step{Step::BeginFile, std::string(name), 0, {}}); }

  /// Writes bytes of the file begun last at `offset`.
  void write(const char* data, std::size_t size, la_int64_t offset) {
    if (!thread_.joinable()) {
      // Straight from the reader's block.
      take_now([&] { write_data(data, size, offset); });
      return;
    }
    Step step{Step::Data, {}, offset, spare_buffer()};
    step.bytes.assign(data, data + size);
    push(std::move(step));
  }

  /// Ends the file begun last: it is made `size` bytes long when that is
  /// more than was written (a hole at the end), then closed.
  void end_file(la_int64_t size) { push(Step{Step::EndFile, {}, size, {}}); }

  /// Waits until every step given has been taken; throws the failure of
  /// the first one that failed.
  void finish() {
    if (auto failure = wait_until_written()) std::rethrow_exception(failure);
  }

  /// Waits until every step given has been taken or one failed, and
  /// returns that failure (none when all were taken).
  std::exception_ptr wait_until_written() noexcept {
    if (!thread_.joinable()) return failure_;
    std::unique_lock lock(mutex_);
    if (writer_waits_) wake_writer_.notify_one();
    producer_waits_ = true;
    written_.wait(lock, [this] { return (steps_.empty() && !writing_) || failure_; });
    producer_waits_ = false;
    return failure_;
  }

 private:
  struct Step {
    enum Kind { Folder, BeginFile, Data, EndFile } kind;
    std::string name;
    /// Of Data, where the bytes go; of EndFile, the size of the file when set, else -1.
    la_int64_t offset = 0;
    std::vector<char> bytes;
  };

  /// The most bytes held for writing at once, and kept in spare buffers.
  static constexpr std::size_t kQueuedBytes = 256 * 1024;
  /// So many bytes waiting wake the writer.
  static constexpr std::size_t kWakeBytes = kQueuedBytes / 4;

  /// What a step holds in memory while it waits, as counted against kQueuedBytes.
  static std::size_t cost_of(const Step& step) { return step.bytes.size() + step.name.size() + 64; }

  std::vector<char> spare_buffer() {
    std::lock_guard lock(mutex_);
    if (spare_.empty()) return {};
    std::vector<char> buffer = std::move(spare_.back());
    spare_.pop_back();
    spare_bytes_ -= buffer.capacity();
    return buffer;
  }

  /// Without a thread: takes a step at once. After a failure no step is
  /// taken; each throws that failure.
  template <typename TakeStep>
  void take_now(TakeStep&& take_step) {
    if (failure_) std::rethrow_exception(failure_);
    try {
      take_step();
    } catch (...) {
      failure_ = std::current_exception();
      throw;
    }
  }

  void push(Step step) {
    if (!thread_.joinable()) {
      take_now([&] { take(step); });
      return;
    }
    std::unique_lock lock(mutex_);
    const std::size_t size = cost_of(step);
    if (queued_bytes_ > 0 && queued_bytes_ + size > kQueuedBytes) {
      if (writer_waits_) wake_writer_.notify_one();
      producer_waits_ = true;
      written_.wait(lock, [&] { return queued_bytes_ == 0 || queued_bytes_ + size <= kQueuedBytes || failure_; });
      producer_waits_ = false;
    }
    // The unpacking stops at the first step that failed, as it would
    // have without this thread.
    if (failure_) std::rethrow_exception(failure_);
    queued_bytes_ += size;
    steps_.push_back(std::move(step));
    // The writer is woken for a batch of steps, not for each one.
    if (writer_waits_ && queued_bytes_ >= kWakeBytes) wake_writer_.notify_one();
  }

  void write_loop() {
    std::deque<Step> batch;
    std::vector<std::vector<char>> used;
    std::unique_lock lock(mutex_);
    for (;;) {
      writer_waits_ = true;
      wake_writer_.wait(lock, [this] { return !steps_.empty() || stopping_; });
      writer_waits_ = false;
      if (steps_.empty()) return;  // stopping
      batch.swap(steps_);
      writing_ = true;
      lock.unlock();
      std::exception_ptr failure;
      std::size_t taken_bytes = 0;
      for (auto& step : batch) {
        const std::size_t cost = cost_of(step);
        try {
          take(step);
        } catch (...) {
          failure = std::current_exception();
          break;
        }
        taken_bytes += cost;
        if (step.kind == Step::Data) used.push_back(std::move(step.bytes));
      }
      batch.clear();
      lock.lock();
      writing_ = false;
      queued_bytes_ -= taken_bytes;
      for (auto& buffer : used) {
        if (spare_bytes_ + buffer.capacity() > kQueuedBytes) continue;
        spare_bytes_ += buffer.capacity();
        spare_.push_back(std::move(buffer));
      }
      used.clear();
      if (failure) {
        failure_ = failure;
        // Nothing after the failed step is taken.
        steps_.clear();
        queued_bytes_ = 0;
      }
      if (producer_waits_) written_.notify_one();
      if (failure) {
        // Wait for the end without taking any step.
        wake_writer_.wait(lock, [this] { return stopping_; });
        return;
      }
    }
  }

  /// Takes one step on disk; an I/O failure throws.
  void take(Step& step) {
    switch (step.kind) {
      case Step::Folder: disk_.make_folder(step.name); return;
      case Step::BeginFile:
        file_ = disk_.create_file(step.name);
        file_name_ = std::move(step.name);
        file_end_ = 0;
        return;
      case Step::Data: write_data(step.bytes.data(), step.bytes.size(), step.offset); return;
      case Step::EndFile:
        // A hole at the end is no data the writes could make.
        if (step.offset > file_end_ && ::ftruncate(file_.get(), step.offset) != 0) throw write_failure();
        try {
          file_.close();
        } catch (const IoError& e) {
          throw IoError(fmt::format("Cannot write {}: {}", file_name_, e.what()), e.code());
        }
        return;
    }
  }

  /// Writes bytes of the file begun last at `offset`.
  void write_data(const char* data, std::size_t size, la_int64_t offset) {
    write_at(data, size, offset);
    file_end_ = std::max<la_int64_t>(file_end_, offset + static_cast<la_int64_t>(size));
  }

  IoError write_failure() const { return IoError::from_errno(fmt::format("Cannot write {}", file_name_)); }

  void write_at(const char* data, std::size_t size, la_int64_t offset) {
    while (size > 0) {
      ssize_t written = ::pwrite(file_.get(), data, size, static_cast<off_t>(offset));
      if (written < 0) {
        if (errno == EINTR) continue;
        throw write_failure();
      }
      if (written == 0) {
        errno = ENOSPC;
        throw write_failure();
      }
      data += written;
      size -= static_cast<std::size_t>(written);
      offset += written;
    }
  }

  // Of the writing side (the thread, else the unpacking thread).
  ZipDiskWriter disk_;
  UniqueFd file_;
  std::string file_name_;
  la_int64_t file_end_ = 0;

  std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable written_;
  // Guarded by mutex_ (failure_ without a thread: of the unpacking thread).
  std::deque<Step> steps_;
  std::size_t queued_bytes_ = 0;
  std::vector<std::vector<char>> spare_;
  /// The capacity of the spare buffers, at most kQueuedBytes.
  std::size_t spare_bytes_ = 0;
  std::exception_ptr failure_;
  bool writing_ = false;
  bool stopping_ = false;
  bool writer_waits_ = false;
  bool producer_waits_ = false;

  std::thread thread_;
};

class Unpacker {
 public:
  Unpacker(Format format, const std::string& archive_path, const std::string& destination, std::size_t block)
      : format_(format),
        root_(prepare_destination(destination)),
        fd_(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_.get() < 0) throw IoError::from_errno();
    reader_.reset(archive_read_new());
    writer_.reset(archive_write_disk_new());
    if (!reader_ || !writer_) throw IoError("Out of memory", std::make_error_code(std::errc::not_enough_memory));

    // A multi-block xz stream is decoded on several threads and reaches the
    // reader as a plain tar.
    if (format == Format::TarXz) xz_ = MultiThreadedXz::for_file(fd_.get());
    if (xz_) log::debug(kArchiveLog, "Decoding the xz stream on {} threads", xz_->threads());
    // Any other goes through one decoder on a thread of its own, which decodes
    // while this one writes the files, or, on one processor, on this thread.
    // Each is read to the end of the file once the tar ends, so that every
    // check, index and footer is read (libarchive's filter stops at the
    // tar's end).
    if (format == Format::TarXz && !xz_) xz_thread_ = XzDecodeThread::for_file(fd_.get());
    if (format == Format::TarXz && !xz_ && !xz_thread_) {
      xz_ = MultiThreadedXz::on_calling_thread(fd_.get());
      if (!xz_) throw IoError("Cannot set up the xz decoder", std::make_error_code(std::errc::not_enough_memory));
    }
    // Gzip is decoded here, to the end of its last member, so that every
    // trailer is checked (libarchive's filter stops at the tar's end).
    if (format == Format::TarGz) gzip_ = std::make_unique<GzipStream>(fd_.get(), block);
    if (format == Format::Zip) {
      names_cut_at_nul_ = zip_names_cut_at_nul(fd_.get());
      zip_writer_ = std::make_unique<ZipWriteThread>(root_);
      archive_read_support_format_zip_seekable(reader_.get());
    } else {
      archive_read_support_format_tar(reader_.get());
      // Exactly the one decompression layer the name promises: no detection,
      // so a file that decompresses into another compressed file is a tar
      // format error rather than a stack of decoders.
      int filter = ARCHIVE_FILTER_NONE;
      if (format == Format::TarZst) filter = ARCHIVE_FILTER_ZSTD;
      if (filter != ARCHIVE_FILTER_NONE && archive_read_append_filter(reader_.get(), filter) != ARCHIVE_OK) {
        read_failure("Cannot set up the decompression");
      }
    }

    int flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (format != Format::Zip) flags |= ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM;
    archive_write_disk_set_options(writer_.get(), flags);

    int opened = xz_          ? xz_->open(reader_.get())
                 : xz_thread_ ? xz_thread_->open(reader_.get())
                 : gzip_      ? gzip_->open(reader_.get())
                              : archive_read_open_fd(reader_.get(), fd_.get(), block);
    if (opened != ARCHIVE_OK) read_failure("Cannot open archive");
  }

  /// Unpacks every entry with names relative to the destination when the
  /// calling thread can have a working folder of its own (the thread's
  /// folder attributes unshared, so no other thread is affected): the
  /// symbolic-link check of each entry path then starts at the destination
  /// instead of at "/". Otherwise names stay absolute, with the same checks.
  /// The calling thread keeps the destination as its working folder.
  void run_in_destination() {
    if (::unshare(CLONE_FS) == 0 && ::chdir(root_.c_str()) == 0) {
      prefix_.clear();
    } else {
      log::debug(kArchiveLog, "Unpacking with absolute names: {}",
                 os_error_text(std::error_code(errno, std::system_category())));
    }
    run();
  }

  /// Unpacks every entry. A failure of the zip writer comes first: it is
  /// that of an entry read before the one the reading failed on.
  void run() {
    try {
      run_entries();
    } catch (...) {
      if (zip_writer_) {
        if (auto written = zip_writer_->wait_until_written()) std::rethrow_exception(written);
      }
      throw;
    }
  }

  void run_entries() {
    std::size_t unpacked = 0;
    for (;;) {
      stop_if_interrupted();
      archive_entry* entry = nullptr;
      int r = archive_read_next_header(reader_.get(), &entry);
      if (r == ARCHIVE_EOF) break;
      if (r == ARCHIVE_RETRY) {
        fail_read(fmt::format("Damaged archive entry header: {}", archive_text(reader_.get(), "unreadable header")));
      }
      if (r < ARCHIVE_WARN) read_failure("Cannot read archive entry");
      if (r == ARCHIVE_WARN) header_warning();
      if (unpack_entry(entry)) ++unpacked;
    }
    if (zip_writer_) zip_writer_->finish();
    if (gzip_) gzip_->finish();
    if (xz_ && xz_->finish(reader_.get()) != ARCHIVE_OK) read_failure("Cannot read archive data");
    if (xz_thread_ && xz_thread_->finish(reader_.get()) != ARCHIVE_OK) read_failure("Cannot read archive data");
    if (archive_write_close(writer_.get()) != ARCHIVE_OK)
      throw archive_io_error(writer_.get(), "Cannot finish unpacking");
    if (unpacked == 0) fail_read("The archive holds no entry to unpack");
  }

 private:
  /// Fails with libarchive's own text for the last reader call (the
  /// fallback when it recorded none).
  [[noreturn]] void read_failure(std::string_view fallback) {
    if (format_ == Format::Zip) throw ZipReadFailure{archive_text(reader_.get(), fallback)};
    throw archive_io_error(reader_.get(), fallback);
  }

  /// A warning of the header reader means that the entry may not be what the
  /// archive holds (a malformed pax attribute ignored, a name or link name
  /// that cannot be converted): it fails the unpack. Only the owner names
  /// that cannot be converted stay a logged warning, as owners are never
  /// restored.
  void header_warning() {
    const std::string text = archive_text(reader_.get(), "Archive entry header warning");
    for (std::string_view harmless : {"Uname can't be converted", "Gname can't be converted"}) {
      if (text.rfind(harmless, 0) == 0) {
        log::warn(kArchiveLog, "{}", text);
        return;
      }
    }
    fail_read(fmt::format("Archive entry header: {}", text));
  }

  /// Fails with a text of our own about what the archive holds.
  [[noreturn]] void fail_read(const std::string& message) {
    if (format_ == Format::Zip) throw ZipReadFailure{message};
    throw IoError(message, std::make_error_code(std::errc::invalid_argument));
  }

  void skip_data() {
    if (archive_read_data_skip(reader_.get()) != ARCHIVE_OK) read_failure("Cannot skip archive entry");
  }

  /// Unpacks one entry; false when it was skipped.
  bool unpack_entry(archive_entry* entry) {
    // Names are read in the UTF-8 thread locale (see Utf8ThreadLocale), so the
    // multibyte form is the stored bytes; the UTF-8 form is the fallback.
    const char* raw = archive_entry_pathname(entry);
    if (raw == nullptr) raw = archive_entry_pathname_utf8(entry);
    if (raw == nullptr) {
      fail_read(fmt::format("Cannot read the name of an archive entry: {}",
                            archive_text(reader_.get(), "the name is not valid text")));
    }
    std::string name = raw;
    bool zip = format_ == Format::Zip;
    if (zip && names_cut_at_nul_.count(name) != 0) {
      // Its name, or that of the entry the reader cannot tell it from, holds
      // a NUL and cannot be written.
      log::debug(kArchiveLog, "Skipping archive entry {}: the name is a stored name that holds a NUL, cut there",
                 debug_quote(name));
      skip_data();
      return false;
    }
    auto safe = zip ? safe_zip_name(name) : safe_tar_name(name);
    if (!safe) {
      log::debug(kArchiveLog, "Skipping archive entry {}", debug_quote(name));
      skip_data();
      return false;
    }
    // Nothing an archive holds stands in for a file of rux's own (a mark of
    // what rux made, an activation script, the registry).
    if (auto refusal = files::own_name_refusal(*safe)) {
      log::warn(kArchiveLog, "Skipping archive entry {}: {}", debug_quote(name), *refusal);
      skip_data();
      return false;
    }
    check_entry_type(entry, name);
    archive_entry_set_pathname(entry, (prefix_ + *safe).c_str());

    const char* link = archive_entry_hardlink(entry);
    if (link == nullptr) link = archive_entry_hardlink_utf8(entry);
    if (link != nullptr) {
      auto target = zip ? safe_zip_name(link) : safe_tar_name(link);
      if (!target) {
        throw IoError(
            fmt::format("Hard link {} points outside the destination: {}", debug_quote(name), debug_quote(link)),
            std::make_error_code(std::errc::permission_denied));
      }
      archive_entry_set_hardlink(entry, (prefix_ + *target).c_str());
    }

    std::string link_text;
    if (zip) {
      // Zip entries get no permission bits or times from the archive, and a
      // symbolic link is stored as a regular file holding its target text.
      if (archive_entry_filetype(entry) == AE_IFLNK) {
        const char* target = archive_entry_symlink(entry);
        link_text = target != nullptr ? target : "";
        archive_entry_set_symlink(entry, nullptr);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(link_text.size()));
      }
      archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0777 : 0666);
    } else {
      archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);
    }

    if (zip_writer_ && link == nullptr &&
        (archive_entry_filetype(entry) == AE_IFREG || archive_entry_filetype(entry) == AE_IFDIR)) {
      write_zip_entry(entry, *safe, link_text);
      return true;
    }

    // What the zip writer was given is on disk before libarchive's writes.
    if (zip_writer_) zip_writer_->finish();
    // A warning of the disk writer is a failure too: it reports, among
    // others, a write that did not reach the disk.
    if (archive_write_header(writer_.get(), entry) != ARCHIVE_OK) {
      throw archive_io_error(writer_.get(), "Cannot create entry");
    }
    if (!link_text.empty()) {
      auto written = archive_write_data(writer_.get(), link_text.data(), link_text.size());
      if (written < 0 || static_cast<std::size_t>(written) != link_text.size()) {
        throw archive_io_error(writer_.get(), "Cannot write entry");
      }
    } else if (archive_entry_size_is_set(entry) == 0 || archive_entry_size(entry) > 0) {
      copy_data();
    }
    if (archive_write_finish_entry(writer_.get()) != ARCHIVE_OK) {
      throw archive_io_error(writer_.get(), "Cannot finish entry");
    }
    return true;
  }

  /// Writes a zip file or folder entry through the zip writer. The file's
  /// bytes are the link text of a link entry, else the entry's data; a
  /// write or close the system refuses fails the unpack (when the writer
  /// reports it: at the latest once every entry is read).
  void write_zip_entry(archive_entry* entry, const std::string& name, const std::string& link_text) {
    if (archive_entry_filetype(entry) == AE_IFDIR) {
      zip_writer_->make_folder(name);
      skip_data();
      return;
    }
    zip_writer_->begin_file(name);
    if (!link_text.empty()) {
      zip_writer_->write(link_text.data(), link_text.size(), 0);
    } else {
      for (;;) {
        const void* buffer = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        stop_if_interrupted();
        int r = archive_read_data_block(reader_.get(), &buffer, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) read_failure("Cannot read archive data");
        zip_writer_->write(static_cast<const char*>(buffer), size, offset);
      }
    }
    zip_writer_->end_file(archive_entry_size_is_set(entry) != 0 ? archive_entry_size(entry) : -1);
  }

  /// Once an interruption has begun the unpacking writes nothing more: it
  /// ends at its next entry or block (the caller's thread then stops).
  static void stop_if_interrupted() {
    if (interrupt::interrupted()) throw IoError("The unpacking was stopped by an interruption");
  }

  /// Only folders, regular files and links are unpacked: a device, FIFO or
  /// socket node is refused (run as root it would be created as asked).
  void check_entry_type(archive_entry* entry, const std::string& name) {
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_hardlink_utf8(entry) != nullptr) return;
    std::string_view kind;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
      case AE_IFDIR:
      case AE_IFLNK: return;
      case AE_IFCHR: kind = "a character device"; break;
      case AE_IFBLK: kind = "a block device"; break;
      case AE_IFIFO: kind = "a FIFO"; break;
      case AE_IFSOCK: kind = "a socket"; break;
      default: kind = "of an unknown type"; break;
    }
    throw IoError(
        fmt::format("Archive entry {} is {}: only folders, files and links are unpacked", debug_quote(name), kind),
        std::make_error_code(std::errc::operation_not_permitted));
  }

  /// Copies the entry's data; any result but success from the reader (a
  /// zip entry whose checksum does not match warns) or the writer fails.
  void copy_data() {
    for (;;) {
      stop_if_interrupted();
      const void* buffer = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      int r = archive_read_data_block(reader_.get(), &buffer, &size, &offset);
      if (r == ARCHIVE_EOF) return;
      if (r != ARCHIVE_OK) read_failure("Cannot read archive data");
      if (archive_write_data_block(writer_.get(), buffer, size, offset) < 0) {
        throw archive_io_error(writer_.get(), "Cannot write entry");
      }
    }
  }

  Utf8ThreadLocale locale_;
  Format format_;
  std::string root_;
  /// What entry names are joined to: empty in the destination, else root_ and "/".
  std::string prefix_ = root_ + "/";
  UniqueFd fd_;
  std::unique_ptr<MultiThreadedXz> xz_;
  std::unique_ptr<XzDecodeThread> xz_thread_;
  std::unique_ptr<GzipStream> gzip_;
  /// Writes the files and folders of a zip, on a thread of its own (every
  /// other entry goes through libarchive's disk writer).
  std::unique_ptr<ZipWriteThread> zip_writer_;
  /// Of a zip: the stored names that hold a NUL, cut there.
  std::set<std::string> names_cut_at_nul_;
  Reader reader_;
  Writer writer_;
};

/// Unpacks on a thread of its own, which takes the destination as its
/// working folder (see Unpacker::run_in_destination); the caller's working
/// folder never changes. The archive is opened before, so that a relative
/// archive path means what it means to the caller.
void unpack(Format format, const std::string& archive_path, const std::string& destination, std::size_t block) {
  std::exception_ptr failure;
  std::thread worker;
  try {
    worker = std::thread([&] {
      try {
        Unpacker unpacker(format, archive_path, destination, block);
        unpacker.run_in_destination();
      } catch (...) {
        failure = std::current_exception();
      }
    });
  } catch (const std::system_error& e) {
    throw IoError(fmt::format("Failed to start the unpacking thread: {}", e.what()));
  }
  worker.join();
  // An unpacking an interruption stopped is no failure to report, and what
  // it unpacked goes nowhere: the caller's thread stops here.
  interrupt::hold_if_interrupted();
  if (failure) std::rethrow_exception(failure);
}

void unpack_zip(const std::string& archive_path, const std::string& destination) {
  log::info(kArchiveLog, "Decompressing {} to {}", archive_path, destination);
  struct stat st {};
  if (::stat(archive_path.c_str(), &st) != 0) {
    log::error(kArchiveLog, "File does not exist.");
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
    case Kind::Io: return "Io(" + debug_quote(detail_) + ")";
    case Kind::Zip: return "Zip(" + debug_quote(detail_) + ")";
    case Kind::UnsupportedFormat: break;
  }
  return "UnsupportedFormat";
}

// --- operations ---------------------------------------------------------------

void decompress_tar_xz(const std::string& archive_path, const std::string& destination) {
  try {
    unpack(Format::TarXz, archive_path, destination, kReadBlock);
  } catch (const IoError& e) {
    throw DecompressionError::io(e);
  }
}

void decompress_archive(const std::string& archive_path, const std::string& destination) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(destination, ec))) {
    fs::create_directories(destination, ec);
    if (ec) throw DecompressionError::io(IoError::from_code(ec));
  }

  auto format = format_for(archive_path);
  try {
    if (!format) throw DecompressionError::unsupported_format();
    switch (*format) {
      case Format::Zip: unpack_zip(archive_path, destination); break;
      case Format::Tar:
      case Format::TarGz:
      case Format::TarZst: unpack(*format, archive_path, destination, kReadBlock); break;
      case Format::TarXz: decompress_tar_xz(archive_path, destination); break;
    }
  } catch (const DecompressionError& e) {
    switch (e.kind()) {
      case DecompressionError::Kind::Io: log::error(kArchiveLog, "I/O error: {}", e.detail()); break;
      case DecompressionError::Kind::Zip: log::error(kArchiveLog, "ZIP error: {}", e.detail()); break;
      case DecompressionError::Kind::UnsupportedFormat: log::error(kArchiveLog, "Unsupported archive format."); break;
    }
    throw;
  } catch (const ZipReadFailure& e) {
    log::error(kArchiveLog, "ZIP error: {}", e.message);
    throw DecompressionError::zip(e.message);
  } catch (const IoError& e) {
    // An unpacking that stopped part-way is a failure, whatever its kind:
    // an already-existing path included.
    log::error(kArchiveLog, "I/O error: {}", e.what());
    throw DecompressionError::io(e);
  }
  log::info(kArchiveLog, "Decompression completed successfully.");
}

void extract_zst_archive_with_buffer_size(const std::string& archive_path, const std::string& destination,
                                          std::size_t buffer_size) {
  log::info(kZstTarget, "Extracting archive: {} to: {} with buffer size: {}", debug_quote(archive_path),
            debug_quote(destination), buffer_size);
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) throw IoError::from_code(ec);
  log::info(kZstTarget, "Setting up zstd decoder with custom buffer size...");
  log::info(kZstTarget, "Extracting tar archive...");
  unpack(Format::TarZst, archive_path, destination, buffer_size == 0 ? 1 : buffer_size);
  log::info(kZstTarget, "Archive extracted successfully to: {}", debug_quote(destination));
}

void check_zst_archive(const std::string& archive_path) {
  UniqueFd fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) throw IoError::from_errno();
  Reader reader(archive_read_new());
  if (!reader) throw IoError("Out of memory", std::make_error_code(std::errc::not_enough_memory));
  archive_read_support_format_tar(reader.get());
  if (archive_read_append_filter(reader.get(), ARCHIVE_FILTER_ZSTD) != ARCHIVE_OK) {
    throw archive_io_error(reader.get(), "Cannot set up the decompression");
  }
  if (archive_read_open_fd(reader.get(), fd.get(), 64 * 1024) != ARCHIVE_OK) {
    throw archive_io_error(reader.get(), "Cannot open archive");
  }
  archive_entry* entry = nullptr;
  const int read = archive_read_next_header(reader.get(), &entry);
  if (read == ARCHIVE_EOF) {
    throw IoError("The archive holds no files", std::make_error_code(std::errc::io_error));
  }
  if (read != ARCHIVE_OK && read != ARCHIVE_WARN) throw archive_io_error(reader.get(), "Cannot read archive");
}

}  // namespace rux
