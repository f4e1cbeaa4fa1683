#include "lib/temp_folder.hpp"

#include <stdlib.h>

#include <system_error>

#include "lib/error.hpp"
#include "lib/logging.hpp"

namespace rux {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string pattern = (base / (prefix + "XXXXXX")).native();
  // Made and registered for an interruption in one step: a Ctrl-C right
  // after the folder appears still removes it.
  cleanup_.emplace(std::function<fs::path()>([&] {
    if (::mkdtemp(pattern.data()) == nullptr) throw IoError::from_errno();
    return fs::path(pattern);
  }));
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  fs::remove_all(path_, ec);
  if (ec) log::warn("rux::temp_folder", "Could not remove the temporary folder {}: {}", path_.string(), ec.message());
}

}  // namespace rux
