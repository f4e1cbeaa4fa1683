#include "lib/framework/tarvik_directory.hpp"

#include <filesystem>

#include "lib/framework/tarvik_tools.hpp"

namespace rux {

bool is_valid_tarvik_directory(const std::string& path) {
  try {
    tarvik_tools::read_and_parse_tools_file((std::filesystem::path(path) / "tools" / "tools.json").string());
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace rux
