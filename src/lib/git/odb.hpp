#pragma once
// The object store of one repository: loose objects (objects/xx/<38 hex>)
// and every pack with a version 2 index in objects/pack.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "lib/git/object.hpp"
#include "lib/git/oid.hpp"
#include "lib/git/pack.hpp"

namespace rux::git {

class ObjectStore {
 public:
  /// `objects_dir` is the repository's "objects" folder.
  explicit ObjectStore(std::filesystem::path objects_dir);

  const std::filesystem::path& path() const { return dir_; }
  bool contains(const ObjectId& id);
  std::optional<Object> try_read(const ObjectId& id);
  /// Throws NotFoundError "object {} not found".
  Object read(const ObjectId& id);
  /// Reads the object and checks its type; throws GitError
  /// "object {} is a {}, not a {}" for another type.
  Object read_typed(const ObjectId& id, ObjectType type);
  Commit read_commit(const ObjectId& id);
  std::vector<TreeEntry> read_tree(const ObjectId& id);
  Tag read_tag(const ObjectId& id);
  /// Follows annotated tags (at most 10) to a commit; throws GitError
  /// "object {} is not a commit" when they end elsewhere.
  ObjectId peel_to_commit(const ObjectId& id);

  /// Stores a loose object (zlib, temporary file and rename); returns its id.
  ObjectId write_loose(ObjectType type, std::string_view data);

  /// Looks for packs again (call after a fetch added one).
  void refresh();

 private:
  std::optional<Object> read_loose(const ObjectId& id);
  std::vector<std::shared_ptr<PackReader>> packs();
  std::filesystem::path dir_;
  std::mutex mutex_;
  bool scanned_ = false;
  std::vector<std::shared_ptr<PackReader>> packs_;
};

/// Decodes a loose object file's content (zlib "<type> <size>\0<data>").
/// Throws CorruptError.
Object decode_loose_object(std::string_view compressed, const ObjectId& id = {});

}  // namespace rux::git
