/*
 * Takes each folder from the environment first and otherwise builds it from home(), which falls
 * back to the password database; paths are only put together, not looked up on disk or created.
 */
#include "lib/fs/user_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace rux::user_dirs {
namespace {

// A relative or empty value counts as unset: with XDG_DATA_HOME=data, local_data() goes on to the
// home folder.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value != nullptr && value[0] == '/') return std::filesystem::path(value);
  return std::nullopt;
}

}  // namespace

std::optional<std::filesystem::path> home() {
  if (const char* value = std::getenv("HOME"); value != nullptr && value[0] != '\0') {
    return std::filesystem::path(value);
  }
  // sysconf gives -1 when there is no fixed limit; 16384 bytes then apply.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // An unknown user yields 0 with a null result, hence both tests. pw_dir points into buffer, so
  // it is copied into the path before returning.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr && result->pw_dir[0] != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> local_data() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return dir;
  if (auto h = home()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> config() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return dir;
  if (auto h = home()) return *h / ".config";
  return std::nullopt;
}

}  // namespace rux::user_dirs
