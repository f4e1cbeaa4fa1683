// git config reader: any bytes parse or throw GitError; a parsed file is
// written back byte for byte (a leading byte order mark aside), and a value
// set from the input reads back unchanged, so no value can start a key or
// a section of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/git/config.hpp"
#include "lib/git/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  rux::git::Config config;
  try {
    config = rux::git::Config::parse(input);
  } catch (const rux::git::GitError&) {
    return 0;
  }
  std::string_view body = input.substr(0, 3) == "\xef\xbb\xbf" ? input.substr(3) : input;
  if (config.to_string() != body) std::abort();

  std::string value(input.substr(input.size() > 64 ? input.size() - 64 : 0));
  try {
    config.set("remote.origin.url", value);
    config.set("submodule.fuzz.path", value);
  } catch (const rux::git::GitError&) {
    return 0;
  }
  auto again = rux::git::Config::parse(config.to_string());
  if (again.get("remote.origin.url") != value || again.get("submodule.fuzz.path") != value) std::abort();
  return 0;
}
