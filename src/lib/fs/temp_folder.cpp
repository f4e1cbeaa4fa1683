#include "lib/fs/temp_folder.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <mutex>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "lib/base/error.hpp"
#include "lib/fs/tree.hpp"
#include "lib/base/logging.hpp"

namespace rux {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempFolderLog = "rux::temp_folder";

/// The process id in a name "{prefix}{pid}-XXXXXX" (six letters or digits,
/// as mkdtemp makes them); none for any other name.
std::optional<pid_t> temp_folder_writer(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos || dash == 0 || rest.size() != dash + 7) return std::nullopt;
  for (char c : rest.substr(dash + 1)) {
    const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!letter_or_digit) return std::nullopt;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + dash, pid);
  if (ec != std::errc() || end != rest.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

/// Six letters and digits, different on every call.
std::string random_folder_suffix() {
  static constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex guard;
  static std::mt19937_64 random{std::random_device{}()};
  std::lock_guard lock(guard);
  std::string suffix;
  for (int i = 0; i < 6; ++i) suffix += kLetters[random() % kLetters.size()];
  return suffix;
}

}  // namespace

std::optional<pid_t> locked_folder_process(std::string_view name, std::string_view prefix) {
  return temp_folder_writer(name, prefix);
}

LockedFolder make_locked_folder(const fs::path& base, const std::string& prefix, mode_t mode) {
  LockedFolder folder;
  for (int attempt = 0;; ++attempt) {
    folder.path = base / fmt::format("{}{}-{}", prefix, ::getpid(), random_folder_suffix());
    if (::mkdir(folder.path.c_str(), mode) == 0) break;
    if (errno != EEXIST || attempt >= 100) throw IoError::from_errno();
  }
  // Unlocked, the folder would pass for a leftover of a run that is gone:
  // it is removed again (still empty) when its lock cannot be taken.
  folder.lock = UniqueFd(::open(folder.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.lock.valid() || ::flock(folder.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    folder.lock.reset();
    ::rmdir(folder.path.c_str());
    throw IoError::from_code(std::error_code(error, std::system_category()));
  }
  return folder;
}

bool is_stale_temp_folder(const fs::path& folder, const std::string& prefix, bool of_any_owner) {
  const auto pid = temp_folder_writer(folder.filename().string(), prefix);
  if (!pid || *pid == ::getpid()) return false;
  if (::kill(*pid, 0) == 0 || errno != ESRCH) return false;  // its process is there (or not ours to ask)
  UniqueFd held(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!held.valid()) return false;
  struct stat info {};
  if (::fstat(held.get(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
  if (!of_any_owner && info.st_uid != ::geteuid()) return false;
  return ::flock(held.get(), LOCK_EX | LOCK_NB) == 0;
}

void remove_stale_temp_folders(const fs::path& base, const std::string& prefix) {
  // Found first, then removed: the listing does not meet its own removals.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_stale_temp_folder(it->path(), prefix)) stale.push_back(it->path());
  }
  for (const auto& folder : stale) {
    try {
      files::remove_directory_all(base, folder.filename());
      log::info(kTempFolderLog, "Removed the temporary folder {} of an earlier run", folder.string());
    } catch (const IoError& e) {
      log::warn(kTempFolderLog, "Cannot remove the temporary folder {} of an earlier run: {}", folder.string(),
                e.what());
    }
  }
}

TempFolder::TempFolder(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  remove_stale_temp_folders(base, prefix);
  // Made and registered for an interruption in one step: a Ctrl-C right
  // after the folder appears still removes it.
  cleanup_.emplace(std::function<fs::path()>([&] {
    LockedFolder made = make_locked_folder(base, prefix);
    path_ = std::move(made.path);
    lock_ = std::move(made.lock);
    return path_;
  }));
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  try {
    files::remove_directory_all(files::split(path_).base, files::split(path_).name);
  } catch (const IoError& e) {
    log::warn("rux::temp_folder", "Could not remove the temporary folder {}: {}", path_.string(), e.what());
  }
}

}  // namespace rux
