#pragma once
// A key-value store kept in a JSON file: an object of keys and values.
// Loading never fails (a missing, unreadable or non-object file gives an
// empty store); saving replaces the file whole and keeps keys that another
// process wrote in the meantime. Thread-safe.

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace webhost {

struct StoreOptions {
  /// Replaces a file's contents whole, so that readers never see a torn
  /// file; throws std::exception with the reason. Empty: an atomic write
  /// (temporary file, flushed, renamed into place) of the host's own.
  std::function<void(const std::filesystem::path&, std::string_view)> replace_file;
};

class KvStore {
 public:
  using Json = nlohmann::ordered_json;

  KvStore(std::filesystem::path path, StoreOptions options = {});

  const std::filesystem::path& path() const { return path_; }
  std::optional<Json> get(std::string_view key) const;
  void set(std::string_view key, Json value);
  /// False when the key was not there.
  bool remove(std::string_view key);
  std::vector<std::string> keys() const;
  /// All keys and values, as a JSON object.
  Json entries() const;

  /// Writes the store to its file: under a lock file beside it ("{file}.lock")
  /// it reads the file again, applies this store's changes since it was
  /// loaded or last saved, and replaces the file with the result, which also
  /// becomes this store's content. Throws std::runtime_error with the reason.
  void save();

 private:
  std::filesystem::path path_;
  StoreOptions options_;
  mutable std::mutex mutex_;
  Json entries_ = Json::object();
  std::map<std::string, std::optional<Json>, std::less<>> changes_;  // nullopt: removed
};

/// The keys and values of a store file; an empty object when the file is
/// missing, unreadable, not JSON or not a JSON object.
nlohmann::ordered_json read_store_file(const std::filesystem::path& path);

}  // namespace webhost
