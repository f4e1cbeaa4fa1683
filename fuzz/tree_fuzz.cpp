// Tree parser: any bytes parse or throw CorruptError; accepted names are safe.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/git/error.hpp"
#include "lib/git/object.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    for (const auto& e : rux::git::parse_tree(input)) {
      if (!rux::git::is_safe_entry_name(e.name)) std::abort();
    }
  } catch (const rux::git::CorruptError&) {
  }
  return 0;
}
