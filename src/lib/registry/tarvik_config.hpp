#pragma once
// The installation registry "rux_tarvik.json": the document `TarvikConfig`
// and its records `TarvikInstallation`, reading the file, writing it (with an
// optional merge against the file on disk) and the edits select, remove and
// rename.
//
// The file is shared with IDEs and other runs: every operation reads it
// whole, changes the document in memory and writes it back whole. Every
// read-modify-write of ours holds a RegistryLock from the read to the write,
// so two runs never lose each other's change. A write goes to a temporary
// file in the same folder that is flushed to disk and renamed over the file,
// so a reader never sees a partly written registry and a failed write leaves
// the previous one whole; a symbolic link at the path stays a link (the file
// it points to is replaced).
//
// Documents and records are plain values. Log target "rux::tarvik_config".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/fs/fs_io.hpp"

namespace rux {

/// One installed framework version. Keys in the file, in this order:
/// "activationScript", "id", "tarvikToolsPath", "name", "path", "python".
struct TarvikInstallation {
  std::string activation_script;
  std::string id;
  std::string tarvik_tools_path;
  std::string name;
  std::string path;
  std::string python;

  bool operator==(const TarvikInstallation&) const = default;
};

/// How an identifier names an installation record.
enum class IdentifierMatch {
  id,               ///< its "id" equals the identifier (a record's own id)
  id_or_name,       ///< its "id" or "name" equals the identifier
  id_name_or_path,  ///< that, or its "path" normalises
                    ///< (normalize_path_for_comparison) to the identifier's
                    ///< normalised form
};

/// The registry document. Keys in the file, in this order: "gitPath",
/// "tarvikInstalled", "tarvikSelectedId", "ruxPath", "version".
struct TarvikConfig {
  std::string git_path;
  std::vector<TarvikInstallation> tarvik_installed;
  std::string tarvik_selected_id;          ///< "" when nothing is selected
  std::optional<std::string> rux_path;     ///< missing or null reads as absent
  std::optional<std::string> version;      ///< every write sets "1.0"

  /// The largest registry file read: 256 MiB.
  static constexpr std::uint64_t kMaxFileBytes = std::uint64_t{256} << 20;

  /// Reads the registry file. A file that cannot be read (missing, a folder,
  /// not a regular file, larger than kMaxFileBytes, not UTF-8) throws
  /// rux::IoError with the system's or read_file's text; a document that
  /// does not parse throws rux::json::JsonError ("... at line {} column {}").
  static TarvikConfig from_file(const std::filesystem::path& path);
  /// Parses a registry document (the same rules; trailing text is an error).
  static TarvikConfig from_str(std::string_view text);

  /// Writes the document to `path` (its folder created when missing), pretty
  /// (two-space indentation) or compact. With `append` it holds the
  /// RegistryLock of `path` from the merge read to the rename (so a caller
  /// must not hold it then); without, it takes none. With `append` and an existing file,
  /// the file's records are merged in first: each file record is kept unless
  /// its "path" occurs among this document's records' paths and its
  /// "tarvikToolsPath" among their tool paths; then this document's records
  /// are appended unless their "id" is already in the list. "ruxPath" becomes
  /// the running executable's path when it can be told, "version" "1.0"; the
  /// document is changed accordingly. Throws rux::Error: the folder's or the
  /// file's system error, the merge read's error (nothing written, document
  /// unchanged), or "writing to file rux_tarvik.json failed". A link at
  /// `path` is written through only when it leads to a registry file
  /// (replace_user_file); otherwise nothing is written and LinkedFileError
  /// "{path} is a link to {target}, which is not an installation registry
  /// ({reason}): it is left as it is" is thrown.
  void to_file(const std::filesystem::path& path, bool pretty, bool append);

  /// Checks, before an installation does any work, the registry it writes
  /// at its end: nothing at `path` passes; a link that leads nowhere or to a
  /// file that is not a registry throws LinkedFileError as to_file does, and
  /// a file that cannot be read or parsed throws rux::IoError "The registry
  /// {path} cannot be read ({reason}): it is left as it is". Nothing is
  /// written.
  static void check_file(const std::filesystem::path& path);

  /// The document as JSON text, keys in file order, absent values as null.
  std::string to_json_text(bool pretty) const;

  /// Selects the first record whose "id" or "name" equals the identifier or
  /// whose "path" normalises (normalize_path_for_comparison) to the same text
  /// as the identifier. False when none matches.
  bool select_installation(const std::string& identifier);
  /// Removes the first record the identifier names (by default: whose "id"
  /// or "name" equals it); the selection is emptied when it was that record.
  /// False when none matches.
  bool remove_installation(const std::string& identifier, IdentifierMatch match = IdentifierMatch::id_or_name);
  /// Renames the first record whose "id" or "name" equals the identifier.
  /// False when none matches.
  bool update_installation_name(const std::string& identifier, std::string new_name);

  bool operator==(const TarvikConfig&) const = default;
};

/// The position of the first record the identifier names; absent when none.
std::optional<std::size_t> find_installation(const std::vector<TarvikInstallation>& records,
                                             const std::string& identifier, IdentifierMatch match);

/// The exclusive lock of a read-modify-write of the registry file `registry`:
/// a flock on "{file name}.lock" in the same folder (created when missing),
/// taken at construction (waiting for other holders, in this process or
/// another) and released at destruction. When the folder does not exist
/// there is nothing to lock and nothing is created. A second lock of the
/// same file taken on the thread that holds one waits forever. Throws
/// rux::IoError "Cannot lock the registry {}: {}" when the lock file cannot
/// be opened or locked.
class RegistryLock {
 public:
  explicit RegistryLock(const std::filesystem::path& registry);
  ~RegistryLock();
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  /// The lock file beside a registry file.
  static std::filesystem::path lock_file(const std::filesystem::path& registry);

 private:
  UniqueFd fd_;  ///< closing it releases the lock
};

/// The records as a compact JSON array of record objects (what the window
/// receives when it lists installations).
std::string installations_to_json(const std::vector<TarvikInstallation>& installations);

}  // namespace rux
