#pragma once
// File-system utilities used on installation folders: recursive copies (with
// per-file retries, or keeping modification times and recreating links),
// searches of a folder tree by file name and a normalised
// path text for comparisons.
//
// All are synchronous and stateless and run on the caller's thread. Failures
// are rux::IoError with the operating system's text ("No such file or
// directory (os error 2)") unless a text is given below. Log target
// "rux::utils".

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/base/error.hpp"

namespace rux {

/// copy_dir_contents_with_retries with 3 retries and a delay of 100 ms.
void copy_dir_contents(const std::filesystem::path& source, const std::filesystem::path& destination);

/// Copies the contents of `source` into `destination` (created with its
/// parents when missing; files already there under other names stay),
/// recursively. Links to folders are copied as real folders, links to files
/// as regular files. A file copy failing with EIO, EPIPE or EDOM is retried
/// up to `retries` times (a warning on standard error, then a sleep of
/// `delay`); any other failure, or a retryable one past the retries, ends the
/// copy with "Failed to copy {} to {} after {} attempts: {}". A link cycle in
/// the source ends it with "Symbolic link loop at {}". Files copied before a
/// failure stay.
void copy_dir_contents_with_retries(const std::filesystem::path& source, const std::filesystem::path& destination,
                                    std::uint32_t retries, std::chrono::milliseconds delay);

/// Why one attempt at copying a file failed: its error and the text that
/// reports it.
struct CopyFailure {
  std::error_code code;
  std::string text;
};

/// Runs `copy` (one attempt at copying `source` to `target`, which returns
/// its failure or none) until it works, trying again after EIO, EPIPE or EDOM
/// up to `retries` times as copy_dir_contents_with_retries does, and throws
/// "Failed to copy {} to {} after {} attempts: {}" on any other failure or
/// past the retries.
void copy_file_retrying(const std::filesystem::path& source, const std::filesystem::path& target,
                        std::uint32_t retries, std::chrono::milliseconds delay,
                        const std::function<std::optional<CopyFailure>()>& copy);

/// What a copy of outside content leaves out, each given an entry's path
/// relative to the source.
struct CopyRules {
  /// True: the entry is left out with its tree (it is still checked).
  std::function<bool(const std::filesystem::path&)> skip;
  /// Asked when a file or link of the destination stands where a file or
  /// link of the source goes; true: what is there stays as it is.
  std::function<bool(const std::filesystem::path&)> keep_existing;
  /// copy_dir_contents_keeping_links: told of each folder, file or link it
  /// made where nothing was, right after it made it.
  std::function<void(const std::filesystem::path&)> made;
};

/// Copies the contents of a folder that came from outside (an unpacked
/// archive) into `destination` without following a single link of it:
/// folders are recreated, regular files copied (retried as in
/// copy_dir_contents_with_retries), links recreated as links with their target
/// text (an absolute one under `source` re-based as in
/// create_symlink_rewritten). The whole tree is checked before anything is
/// copied; throws rux::IoError "{} points outside {}" for a link whose target
/// leaves `source` (an absolute one elsewhere, or ".." climbing above it), "{}
/// is no folder, regular file or link" for other entries. In `destination` a
/// link or file where a folder is needed, or a folder where a file or link
/// is needed, ends the copy ("{} is in the way"); a link where a file goes is
/// replaced, never written through. What `rules` names is left out: an
/// entry that `skip` refuses, and a file or link there already that
/// `keep_existing` keeps.
void copy_dir_contents_keeping_links(const std::filesystem::path& source, const std::filesystem::path& destination,
                                     std::uint32_t retries, std::chrono::milliseconds delay,
                                     const CopyRules& rules = {});

/// Copies the contents of `source` into `destination` so that files and links
/// keep their modification times and links stay links (see
/// create_symlink_rewritten). Folder times and modes are not copied. With
/// `rules.keep_existing` given, a file or link there that it does not keep
/// is removed as itself before the copy (never written through); without,
/// files there are written over. `rules.skip` leaves entries out.
void copy_dir_contents_preserving_mtime(const std::filesystem::path& source, const std::filesystem::path& destination,
                                        const CopyRules& rules = {});

/// Recreates the link `source_link` at `destination_link` (replacing what is
/// there). An absolute target under `source_root` is re-based under
/// `destination_root` and written relative to the new link's folder; any other
/// target text is kept.
void create_symlink_rewritten(const std::filesystem::path& source_link, const std::filesystem::path& destination_link,
                              const std::filesystem::path& source_root,
                              const std::filesystem::path& destination_root);

/// Folders below `root` (itself included; a leading "~" expanded) whose file
/// name ends, case-insensitively, with `name` followed by any number of dots,
/// without nested matches (a match whose text starts with a kept match's text
/// is dropped). Hidden entries are visited, links are not followed into,
/// entries excluded by ".gitignore" (inside a git working tree) or ".ignore"
/// files are skipped, unreadable parts are left out. Order unspecified.
std::vector<std::string> find_directories_by_name(const std::string& root, const std::string& name);

/// Every entry below `root` (the same walk) whose file name ends,
/// case-insensitively, with `name`, a dot and `extension` (one leading "." of
/// the extension dropped first), nested ones included.
std::vector<std::string> find_by_name_and_extension(const std::string& root, const std::string& name,
                                                    const std::string& extension);

/// The path with a leading "~" expanded, made canonical (it must exist),
/// invalid UTF-8 replaced by U+FFFD, then every trailing "/" and after that
/// every trailing "\" removed. Absent when it cannot be made canonical.
std::optional<std::string> normalize_path_for_comparison(const std::string& path);

#ifdef RUX_TESTING
namespace testing {
/// Replaces the single-file copy of copy_dir_contents_with_retries (it throws
/// std::filesystem::filesystem_error on failure); an empty function restores
/// the real copy. Test builds only.
void set_copy_file_function(std::function<void(const std::filesystem::path&, const std::filesystem::path&)> copy);
}  // namespace testing
#endif

}  // namespace rux
