/*
 * Reads whole files and replaces them through raw descriptors, turning failed system calls into
 * IoError. A read opens the path, checks the opened descriptor's type and size, then loops until
 * end of file under an optional byte limit. A replacement clears leftovers of dead writers, fills
 * and syncs a new file beside the target, and renames it over the target, so the old contents stay
 * in place until the new ones are complete. For a target that is a link, replace_user_file first
 * reads and parses the file behind it. No state is shared between calls.
 */
#include "lib/fs/fs_io.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/fs/temporary_names.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

std::error_code system_code(int error) { return std::error_code(error, std::system_category()); }

/// The file behind a link at `target`, or `target` itself.
fs::path resolve_link(const fs::path& target) {
  // A failed lookup counts as "no link", so a missing target comes back unchanged and can be
  // created.
  std::error_code ec;
  if (!fs::is_symlink(target, ec)) return target;
  fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) throw IoError::from_code(ec);
  return resolved;
}

/// Removes the temporary files of `name` in `folder` that a writer which is
/// gone left behind (killed before its rename): their names carry the
/// writer's process id. Files of a live process (this one included), of
/// unknown form, or that are no regular file stay. Nothing here fails.
void remove_stale_temporaries(const fs::path& folder, const fs::path& name) {
  const std::string prefix = temporary_names::prefix(name.native());
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  // An error while opening or stepping through the folder just ends the clean-up, since the write
  // that follows does not depend on it.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string entry = it->path().filename().native();
    if (entry.compare(0, prefix.size(), prefix) != 0) continue;
    if (!temporary_names::of_gone_writer(std::string_view(entry).substr(prefix.size()))) continue;
    struct stat info {};
    // lstat looks at the entry itself, so a link carrying a matching name is neither followed nor
    // removed.
    if (::lstat(it->path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) ::unlink(it->path().c_str());
  }
}

/// A new file in `folder` next to `name`, created exclusively with `mode`
/// (less the umask); its path goes to `path`.
UniqueFd create_temporary(const fs::path& folder, const fs::path& name, mode_t mode, fs::path& path) {
  std::random_device random;
  std::mt19937_64 generator(random());
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string temporary_name = temporary_names::next(name.native(), generator);
    path = folder.empty() ? fs::path(temporary_name) : folder / temporary_name;
    // O_EXCL fails with EEXIST when the name is taken, even by a link, so nothing existing is
    // opened. Only that error leads to another name; others, such as a missing folder, end the
    // search at once.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) throw IoError::from_errno();
  }
  throw IoError::from_code(std::make_error_code(std::errc::file_exists));
}

}  // namespace

UniqueFd open_file(const fs::path& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throw IoError::from_errno();
  return UniqueFd(fd);
}

// write may accept only part of the data: if 4 of 10 bytes are taken, the view shrinks to the
// other 6 and the loop goes on. An interrupted call is repeated with the same bytes.
void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno();
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The view handed to `take` points into `buffer` and is overwritten by the next read, so `take`
// must copy what it wants to keep. `buffer` must not be empty, because a read of zero bytes looks
// like end of file.
void read_to_end(int fd, std::span<char> buffer, const std::function<void(std::string_view)>& take) {
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno();
    }
    if (n == 0) return;
    take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
}

std::optional<std::string> read_to_end(int fd, std::optional<std::uint64_t> max_bytes) {
  std::string bytes;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw IoError::from_errno();
    }
    if (n == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(n));
    // Exactly the limit is accepted: with a limit of 10, 10 bytes are returned and an 11th gives
    // nullopt. Checking after each read keeps the excess in memory to one buffer at most.
    if (max_bytes && bytes.size() > *max_bytes) return std::nullopt;
  }
}

namespace {

/// 0 when the opened `fd` is a regular file of at most `max_bytes`, its
/// status in `info`; else the error open_regular_file names.
int regular_file_error(int fd, std::optional<std::uint64_t> max_bytes, struct stat& info) noexcept {
  // Examining the descriptor instead of the path ensures that the file checked is the one read
  // later.
  if (::fstat(fd, &info) != 0) return errno;
  if (S_ISDIR(info.st_mode)) return EISDIR;
  if (!S_ISREG(info.st_mode)) return EINVAL;
  if (max_bytes && static_cast<std::uint64_t>(info.st_size) > *max_bytes) return EFBIG;
  return 0;
}

[[noreturn]] void throw_too_large(std::uint64_t max_bytes) {
  throw IoError(fmt::format("File is larger than {} bytes", max_bytes),
                std::make_error_code(std::errc::file_too_large));
}

}  // namespace

UniqueFd open_regular_file(int folder, const char* name, std::optional<std::uint64_t> max_bytes,
                           struct stat* info) noexcept {
  // O_NOFOLLOW makes a link as the last component fail to open, and O_NONBLOCK keeps a pipe from
  // waiting for a writer.
  UniqueFd file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return file;
  struct stat own {};
  if (const int error = regular_file_error(file.get(), max_bytes, info ? *info : own); error != 0) {
    file.reset();
    // Set after the reset, because closing the descriptor may itself change errno, which is how
    // the caller learns the reason.
    errno = error;
  }
  return file;
}

std::string read_file(const fs::path& path, std::optional<std::uint64_t> max_bytes) {
  // O_NONBLOCK so that opening a pipe does not wait for a writer; it is
  // refused below before anything is read.
  UniqueFd file = open_file(path, O_RDONLY | O_NONBLOCK);
  struct stat info {};
  switch (const int error = regular_file_error(file.get(), max_bytes, info)) {
    case 0: break;
    case EINVAL: throw IoError("Not a regular file", std::make_error_code(std::errc::invalid_argument));
    // EFBIG is reported only when a limit was given, so the dereference holds. The call never
    // returns, hence no break.
    case EFBIG: throw_too_large(*max_bytes);
    default: throw IoError::from_code(system_code(error));
  }
  // The limit applies again here because the file may have grown since its size was checked.
  std::optional<std::string> bytes = read_to_end(file.get(), max_bytes);
  if (!bytes) throw_too_large(*max_bytes);
  return std::move(*bytes);
}

std::optional<std::string> read_file_if_exists(const fs::path& path, std::optional<std::uint64_t> max_bytes) {
  try {
    return read_file(path, max_bytes);
  } catch (const IoError& e) {
    // ENOTDIR also means absent: for "a/b/c" it arises when "a/b" is a regular file. Other
    // failures, such as denied permission, still reach the caller.
    if (e.code() == system_code(ENOENT) || e.code() == system_code(ENOTDIR)) return std::nullopt;
    throw;
  }
}

// Syncing the folder makes a rename inside it durable; syncing the file alone covers only its
// contents.
void sync_folder(const fs::path& folder) {
  UniqueFd handle = open_file(folder.empty() ? fs::path(".") : folder, O_RDONLY | O_DIRECTORY);
  if (::fsync(handle.get()) != 0) throw IoError::from_errno();
}

void replace_file(const fs::path& target, std::string_view contents, mode_t new_file_mode) {
  // Renaming over a link would replace the link itself, so the work is done on the file behind it.
  const fs::path real = resolve_link(target);
  const fs::path folder = real.parent_path();
  std::optional<mode_t> keep_mode;
  struct stat existing {};
  // The mask drops the file type bits and keeps the permissions: 0100644 becomes 0644.
  if (::stat(real.c_str(), &existing) == 0) keep_mode = existing.st_mode & 07777;

  remove_stale_temporaries(folder, real.filename());
  fs::path temporary;
  // When a file is being replaced, the temporary starts as 0600 and gets the old mode through
  // fchmod, which ignores the umask. A new file's mode is reduced by it: 0666 under umask 022
  // gives 0644.
  UniqueFd file = create_temporary(folder, real.filename(), keep_mode ? 0600 : new_file_mode, temporary);
  try {
    if (keep_mode && ::fchmod(file.get(), *keep_mode) != 0) throw IoError::from_errno();
    write_all(file.get(), contents);
    // Must come before the rename, or a crash could leave the target's name on a file whose data
    // never reached the disk.
    if (::fsync(file.get()) != 0) throw IoError::from_errno();
    file.close();
    if (::rename(temporary.c_str(), real.c_str()) != 0) throw IoError::from_errno();
  } catch (const IoError& e) {
    ::unlink(temporary.c_str());
    throw FileWriteError(e.what(), e.code());
  }
  // The rename has happened; a folder that cannot be synced does not undo it.
  try {
    sync_folder(folder);
  } catch (const IoError&) {
  }
}

namespace {

/// The file a link at `target` leads to, once it was read and parsed as
/// `what`; none when `target` is no link.
std::optional<fs::path> checked_link(const fs::path& target, std::string_view what,
                                     const std::function<void(const std::string&)>& parse,
                                     std::optional<std::uint64_t> max_bytes) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path text = fs::read_symlink(target, ec);
  auto refuse = [&](std::string reason) -> LinkedFileError {
    // Only the first line of the reason is kept, so a parser's multi-line message still fits in
    // the one-line error.
    if (auto line = reason.find('\n'); line != std::string::npos) reason.resize(line);
    return LinkedFileError(fmt::format("{} is a link to {}, which is not {} ({}): it is left as it is", target.string(),
                                       text.string(), what, reason),
                           std::make_error_code(std::errc::invalid_argument));
  };
  if (ec) throw refuse(os_error_text(ec));
  const fs::path resolved = fs::weakly_canonical(target, ec);
  if (ec) throw refuse(os_error_text(ec));
  try {
    // `parse` rejects contents by throwing. A missing, oversized or unreadable file throws here
    // too, and each case becomes the same refusal.
    parse(read_file(resolved, max_bytes));
  } catch (const std::exception& e) {
    throw refuse(e.what());
  }
  return resolved;
}

}  // namespace

void check_linked_file(const fs::path& target, std::string_view what,
                       const std::function<void(const std::string&)>& parse, std::optional<std::uint64_t> max_bytes) {
  (void)checked_link(target, what, parse, max_bytes);
}

void replace_user_file(const fs::path& target, std::string_view contents, std::string_view what,
                       const std::function<void(const std::string&)>& parse, std::optional<std::uint64_t> max_bytes,
                       mode_t new_file_mode) {
  // Only a link is checked; a plain or missing target is replaced without running `parse`. Passing
  // on the resolved path makes the replacement act on the path that was parsed.
  const std::optional<fs::path> resolved = checked_link(target, what, parse, max_bytes);
  replace_file(resolved.value_or(target), contents, new_file_mode);
}

}  // namespace rux
