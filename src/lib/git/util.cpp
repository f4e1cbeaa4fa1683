/*
 * Wraps the shared file functions so that their IoError names the path and the action while
 * keeping the system error code, and quotes outside text for messages. Two ways of replacing a
 * file are offered: write_file_atomic, and write_through_lock, which also shuts out other writers
 * that honour the same ".lock" file.
 */
#include "lib/git/util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/git/error.hpp"

namespace rux::git {

// Bytes are taken as unsigned, so those from 0x80 up index the digit table correctly: a line feed
// becomes \x0a. A backslash is doubled, which keeps a literal "\x0a" in the input distinct from an
// escaped byte.
std::string quote_for_message(std::string_view text) {
  std::string out = "'";
  for (unsigned char c : text) {
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += char(c);
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      static constexpr char digits[] = "0123456789abcdef";
      out += "\\x";
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  out += '\'';
  return out;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  try {
    files::write_file(files::split(path).base, files::split(path).name, content, static_cast<mode_t>(mode), files::ModeUse::less_umask);
  } catch (const IoError& e) {
    throw IoError("Failed to write " + path.string() + ": " + e.what(), e.code());
  }
}

std::string read_whole_file(const std::filesystem::path& path) {
  try {
    return read_file(path);
  } catch (const IoError& e) {
    throw IoError("Failed to read " + path.string() + ": " + e.what(), e.code());
  }
}

// Absence is a normal result here; any other IoError is still thrown.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path) {
  try {
    return read_file_if_exists(path);
  } catch (const IoError& e) {
    throw IoError("Failed to read " + path.string() + ": " + e.what(), e.code());
  }
}

void write_through_lock(const std::filesystem::path& target, std::string_view content) {
  const std::string lock = target.string() + ".lock";
  // O_EXCL makes creating the file the same step as taking the lock, so two writers cannot both
  // succeed.
  UniqueFd file(::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666));
  if (!file.valid()) {
    // This lock belongs to another writer, so it is left in place.
    if (errno == EEXIST) throw GitError(fmt::format("Unable to create '{}': File exists.", lock));
    throw IoError::from_errno("Failed to create " + lock);
  }
  try {
    write_all(file.get(), content);
    // The file is closed before the rename and inside the try, so an IoError from either step
    // removes the lock and leaves the target untouched.
    file.close();
  } catch (const IoError& e) {
    ::unlink(lock.c_str());
    throw IoError("Failed to write " + lock + ": " + e.what(), e.code());
  }
  if (::rename(lock.c_str(), target.c_str()) != 0) {
    // The error is built before unlink, which may overwrite errno.
    IoError error = IoError::from_errno("Failed to rename " + lock + " to " + target.string());
    ::unlink(lock.c_str());
    throw error;
  }
}

}  // namespace rux::git
