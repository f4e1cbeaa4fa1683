// Registry documents through the strict JSON reader: any bytes parse or
// throw json::JsonError, and a parsed document written back (pretty and
// compact) reads as the same document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/debug_form.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/registry/tarvik_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rux::TarvikConfig config;
  try {
    config = rux::TarvikConfig::from_str(input);
  } catch (const rux::json::JsonError&) {
    return 0;
  }
  // The file reader takes only UTF-8; the writer replaces what is not.
  if (!rux::is_valid_utf8(input)) return 0;
  for (bool pretty : {true, false}) {
    if (!(rux::TarvikConfig::from_str(config.to_json_text(pretty)) == config)) std::abort();
  }
  return 0;
}
