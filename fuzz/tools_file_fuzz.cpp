// Tool lists (tools/tools.json of a framework checkout) through the strict
// JSON reader: any bytes parse or throw json::JsonError; a parsed list goes
// through the platform step and the download list of every target without
// any other failure than rux::Error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/base/error.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/framework/tarvik_tools.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rux::tarvik_tools::ToolsFile file;
  try {
    file = rux::tarvik_tools::parse_tools_file_text(input);
  } catch (const rux::json::JsonError&) {
    return 0;
  }
  try {
    auto host = rux::tarvik_tools::apply_platform_overrides(file, "linux-amd64");
    (void)rux::tarvik_tools::get_download_link_by_platform(host.tools, "linux-amd64");
  } catch (const rux::Error&) {
  }
  return 0;
}
