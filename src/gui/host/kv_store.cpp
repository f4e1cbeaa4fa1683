/*
 * Keeps a JSON object in memory beside a record of the changes made to it, and on saving applies
 * only those changes to whatever the file holds by then. Setting and removing a key update both
 * under the mutex. Saving takes the mutex, then the lock file, and rereads, merges and replaces
 * while holding them. The lock file keeps other processes that save the same way out of that
 * sequence.
 */
#include "gui/host/kv_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <glib.h>

namespace webhost {
namespace {

void replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
  GError* error = nullptr;
  // CONSISTENT: written to a temporary file in the same folder, flushed and
  // renamed over the target. 0666 is reduced by the process's umask.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0666, &error)) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error(message);
  }
}

// Holds an exclusive lock on "{file}.lock" for its lifetime.
class LockFile {
 public:
  explicit LockFile(const std::filesystem::path& target) {
    auto lock_path = target;
    // The target itself cannot carry the lock: the default save renames a new file over it, and a
    // lock on the old one would then keep nobody out.
    lock_path += ".lock";
    // Never through a link: a link there would have a file elsewhere made or opened for writing.
    fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) throw std::runtime_error(fmt_errno("Failed to open " + lock_path.string()));
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      // Built before the close, which may overwrite errno.
      auto message = fmt_errno("Failed to lock " + lock_path.string());
      ::close(fd_);
      throw std::runtime_error(message);
    }
  }
  ~LockFile() { ::close(fd_); }
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

 private:
  static std::string fmt_errno(const std::string& prefix) { return prefix + ": " + std::strerror(errno); }
  int fd_ = -1;
};

}  // namespace

nlohmann::ordered_json read_store_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nlohmann::ordered_json::object();
  std::ostringstream text;
  text << in.rdbuf();
  auto value = nlohmann::ordered_json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  // Text that fails to parse gives a discarded value, which is not an object either.
  if (!value.is_object()) return nlohmann::ordered_json::object();
  return value;
}

KvStore::KvStore(std::filesystem::path path, StoreOptions options)
    : path_(std::move(path)), options_(std::move(options)), entries_(read_store_file(path_)) {
  // Settled here so that save can call the function without testing for an empty one.
  if (!options_.replace_file) options_.replace_file = replace_file_atomically;
}

std::optional<KvStore::Json> KvStore::get(std::string_view key) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return *it;
}

void KvStore::set(std::string_view key, Json value) {
  std::lock_guard lock(mutex_);
  entries_[std::string(key)] = value;
  changes_.insert_or_assign(std::string(key), std::move(value));
}

bool KvStore::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  bool had = entries_.erase(std::string(key)) > 0;
  // Recorded even when the key was absent here, since another process may have written it to the
  // file.
  changes_.insert_or_assign(std::string(key), std::nullopt);
  return had;
}

std::vector<std::string> KvStore::keys() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) result.push_back(it.key());
  return result;
}

KvStore::Json KvStore::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void KvStore::save() {
  std::lock_guard lock(mutex_);
  LockFile file_lock(path_);
  // With {a:1} loaded, b set to 2 here and c:3 added to the file by another process, the result is
  // {a:1, c:3, b:2}.
  Json merged = read_store_file(path_);
  for (const auto& [key, value] : changes_) {
    if (value) {
      merged[key] = *value;
    } else {
      merged.erase(key);
    }
  }
  try {
    // Bytes that are not valid UTF-8 are written as the replacement character; the strict default
    // would throw instead.
    options_.replace_file(path_, merged.dump(2, ' ', false, Json::error_handler_t::replace));
  } catch (const std::exception& e) {
    throw std::runtime_error(e.what());
  }
  // Reached only after the file was replaced: a failed save leaves entries and changes as they
  // were, so the next one applies them again.
  entries_ = std::move(merged);
  changes_.clear();
}

}  // namespace webhost
