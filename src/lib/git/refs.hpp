#pragma once
// References of a repository: loose files under the git folder, the
// packed-refs file, symbolic references, updates through "<ref>.lock" and a
// rename, and reflogs.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/git/oid.hpp"

namespace rux::git {

/// Whether `name` is a reference name as git accepts it: "HEAD", or a name
/// of slash-separated components where no component is empty, starts with
/// ".", ends with ".lock", and the name holds no "..", "@{", control
/// characters, space, "~^:?*[\", and does not end with "/" or ".".
bool is_valid_ref_name(std::string_view name);

struct RefValue {
  std::optional<ObjectId> id;  ///< a direct reference
  std::string symbolic;        ///< target of a symbolic reference ("refs/heads/main")
  bool is_symbolic() const { return !symbolic.empty(); }
};

/// Who made a reference change, for the reflog.
struct Identity {
  std::string name = "unknown";
  std::string email = "unknown";
};

class RefStore {
 public:
  /// `git_dir` holds HEAD; `common_dir` holds refs/ and packed-refs (the
  /// same folder except for linked work trees).
  RefStore(std::filesystem::path git_dir, std::filesystem::path common_dir);

  /// The reference itself (not followed); nullopt when it does not exist.
  std::optional<RefValue> read(std::string_view name) const;
  /// Follows symbolic references (at most 5) to an id; nullopt when missing
  /// or unborn.
  std::optional<ObjectId> try_resolve(std::string_view name) const;
  /// As try_resolve; throws NotFoundError "reference '{}' not found".
  ObjectId resolve(std::string_view name) const;
  /// Direct references under a prefix ("refs/heads/"), loose and packed,
  /// sorted by name.
  std::vector<std::pair<std::string, ObjectId>> list(std::string_view prefix) const;

  /// Writes the reference itself (never through a symbolic one) to `id`,
  /// with a reflog entry "<old> <new> <name> <<email>> <time> <zone>\t<message>"
  /// (also in logs/HEAD when HEAD points to this reference). Throws
  /// GitError for an invalid name or a held lock, rux::IoError otherwise.
  void update(std::string_view name, const ObjectId& id, std::string_view message, const Identity& who = {});
  /// Makes `name` a symbolic reference to `target`, with a reflog entry.
  void set_symbolic(std::string_view name, std::string_view target, std::string_view message,
                    const Identity& who = {});

 private:
  std::filesystem::path path_of(std::string_view name) const;
  /// The loose reference file of `name`; nullopt when there is none.
  std::optional<RefValue> read_loose(std::string_view name) const;
  /// The entries of packed-refs in file order (none when it does not exist);
  /// lines that are not "<id> <name>" are skipped.
  std::vector<std::pair<std::string, ObjectId>> packed() const;
  void write_ref(std::string_view name, const std::string& content, const std::optional<ObjectId>& new_id,
                 std::string_view message, const Identity& who);
  void append_reflog(std::string_view name, const ObjectId& old_id, const ObjectId& new_id, std::string_view message,
                     const Identity& who) const;
  std::filesystem::path git_dir_, common_dir_;
};

}  // namespace rux::git
