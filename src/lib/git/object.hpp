#pragma once
// Git objects and their typed parsers. Object content comes from servers, so
// the parsers reject anything malformed with CorruptError, and tree entry
// names that could escape or overwrite a folder are refused.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/git/oid.hpp"

namespace rux::git {

enum class ObjectType : std::uint8_t { Commit = 1, Tree = 2, Blob = 3, Tag = 4 };

/// "commit", "tree", "blob" or "tag".
std::string_view type_name(ObjectType type);
std::optional<ObjectType> type_from_name(std::string_view name);

struct Object {
  ObjectType type = ObjectType::Blob;
  std::string data;
};

/// The id of an object: SHA-1 of "<type> <size>\0" followed by the data.
ObjectId hash_object(ObjectType type, std::string_view data);

struct Commit {
  ObjectId tree;
  std::vector<ObjectId> parents;
  std::string author;     ///< the author line without "author "
  std::string committer;  ///< the committer line without "committer "
  std::string message;
};

struct TreeEntry {
  std::uint32_t mode = 0;   ///< as stored, e.g. 0100644, 040000, 0160000
  std::string name;         ///< the raw name bytes
  ObjectId id;
  bool is_tree() const { return (mode & 0170000) == 0040000; }
  bool is_gitlink() const { return (mode & 0170000) == 0160000; }
  bool is_symlink() const { return (mode & 0170000) == 0120000; }
  bool is_file() const { return (mode & 0170000) == 0100000; }
};

struct Tag {
  ObjectId object;
  ObjectType type = ObjectType::Commit;
  std::string name;
  std::string message;
};

/// Parses a commit; `id` only names it in error messages.
Commit parse_commit(std::string_view data, const ObjectId& id = {});
/// Parses a tree in stored order. Refuses entry names that are empty, ".",
/// "..", ".git" in any case, or hold "/" or NUL, and duplicate names.
std::vector<TreeEntry> parse_tree(std::string_view data, const ObjectId& id = {});
Tag parse_tag(std::string_view data, const ObjectId& id = {});

/// Whether a tree entry name may be written into a folder (see parse_tree).
bool is_safe_entry_name(std::string_view name);

}  // namespace rux::git
