/*
 * Checks whether an installation folder is free for the given versions, looking at the file system
 * without changing it.
 */
#include "gui/utils/paths.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"

namespace rux::gui::utils {
namespace {
constexpr std::string_view kPathsLog = "rux::gui::utils";
}

bool is_path_empty_or_nonexistent(const std::string& path, const std::vector<std::string>& versions) {
  log::info(kPathsLog, "Checking if path is empty or non-existent: {} with versions: {}", path, debug_form(versions));
  struct stat info {};
  // stat follows symbolic links, so a dangling link counts as non-existent.
  if (::stat(path.c_str(), &info) != 0) return true;
  if (!S_ISDIR(info.st_mode)) return false;
  // The folder is opened only to learn whether it can be listed; no entry is read from it.
  DIR* listing = ::opendir(path.c_str());
  if (!listing) {
    log::error(kPathsLog, "Failed to read directory {}: {}", path,
               os_error_text(std::error_code(errno, std::system_category())));
    return false;
  }
  ::closedir(listing);
  // Other contents do not matter: with versions {"v5.1"}, a folder holding only "notes.txt" gives
  // true, and an empty version list gives true for any folder that can be listed.
  for (const auto& version : versions) {
    auto entry = std::filesystem::path(path) / version;
    if (::stat(entry.c_str(), &info) == 0) return false;
  }
  return true;
}

}  // namespace rux::gui::utils
