#pragma once
// The test whether a folder is a framework checkout.

#include <string>

namespace rux {

/// Whether the folder holds "tools/tools.json" that reads as a tool list for
/// this host. Never fails.
bool is_valid_tarvik_directory(const std::string& path);

}  // namespace rux
