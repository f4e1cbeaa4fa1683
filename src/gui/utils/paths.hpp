#pragma once
// Whether a folder can take a new installation of some framework versions.

#include <string>
#include <vector>

namespace rux::gui::utils {

/// True when the path's metadata cannot be read (it does not exist, or a
/// component is not searchable), or when it is a folder that can be listed
/// and holds nothing named after any of the versions; false for anything
/// that is not a folder, and for a folder that cannot be listed (with the
/// error record "Failed to read directory {}: {}"). The path is used as
/// given (relative to the working folder, no tilde expansion).
bool is_path_empty_or_nonexistent(const std::string& path, const std::vector<std::string>& versions);

}  // namespace rux::gui::utils
