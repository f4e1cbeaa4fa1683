// Commit and tag parsers: any bytes parse or throw CorruptError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/git/error.hpp"
#include "lib/git/object.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  try {
    (void)rux::git::parse_commit(input);
  } catch (const rux::git::CorruptError&) {
  }
  try {
    (void)rux::git::parse_tag(input);
  } catch (const rux::git::CorruptError&) {
  }
  return 0;
}
