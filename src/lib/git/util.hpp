#pragma once
// Small helpers shared by the git client: byte order, quoting for messages,
// and the file reader and writer of lib/fs/fs_io.hpp with the path in the error.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace rux::git {

inline std::uint32_t read_be32(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return std::uint32_t(b[0]) << 24 | std::uint32_t(b[1]) << 16 | std::uint32_t(b[2]) << 8 | b[3];
}
inline std::uint64_t read_be64(const void* p) {
  auto* b = static_cast<const unsigned char*>(p);
  return std::uint64_t(read_be32(b)) << 32 | read_be32(b + 4);
}
inline void put_be32(std::string& out, std::uint32_t v) {
  char b[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  out.append(b, 4);
}
inline void put_be16(std::string& out, std::uint16_t v) {
  char b[2] = {char(v >> 8), char(v)};
  out.append(b, 2);
}

/// The text in single quotes, with control characters and bytes that are not
/// printable ASCII shown as \xNN, for error messages about outside input.
std::string quote_for_message(std::string_view text);

/// rux::replace_file: a reader sees the old or the new file, never a torn
/// one; a new file gets `mode` less the umask, an existing one keeps its
/// mode. Throws rux::IoError "Failed to write {path}: {system text}".
void write_file_atomic(const std::filesystem::path& path, std::string_view content, unsigned mode = 0666);

/// The whole regular file (rux::read_file); throws rux::IoError
/// "Failed to read {path}: {system text}".
std::string read_whole_file(const std::filesystem::path& path);

/// read_whole_file, or absent when nothing is at the path.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);

/// Replaces `target` the way git does: `content` goes to "<target>.lock",
/// created exclusively, which is then renamed over the target. Another
/// writer holding the lock: GitError "Unable to create '{lock}': File
/// exists."; other failures rux::IoError with the lock's path. The lock file
/// never stays behind after a failure of ours.
void write_through_lock(const std::filesystem::path& target, std::string_view content);

}  // namespace rux::git
