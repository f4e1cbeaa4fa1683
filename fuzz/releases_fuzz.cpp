// Releases lists through the strict JSON reader: any bytes parse or throw
// json::JsonError; a parsed list is grouped by target and offered by name.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/base/json_reader.hpp"
#include "lib/framework/tarvik_versions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rux::tarvik_versions::Releases releases;
  try {
    releases = rux::tarvik_versions::parse_releases(input);
  } catch (const rux::json::JsonError&) {
    return 0;
  }
  for (const auto& [target, versions] : rux::tarvik_versions::get_tarvik_versions_by_target(releases)) {
    (void)rux::tarvik_versions::offered_names(versions, true);
    (void)rux::tarvik_versions::offered_names(versions, false);
  }
  return 0;
}
