// pkt-line reader: any bytes in any chunking either frame or throw GitError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "lib/git/error.hpp"
#include "lib/git/pktline.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a chunk length from 1 to 17, for example 20 % 17 + 1 = 4, so a packet can
  // arrive split across several feed calls or share one with its neighbours.
  std::size_t chunk = data[0] % 17 + 1;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  std::size_t total = 0;
  rux::git::PktReader reader([&](const rux::git::Pkt& p) { total += p.data.size(); });
  try {
    for (std::size_t i = 0; i < input.size(); i += chunk) reader.feed(input.substr(i, chunk));
  } catch (const rux::git::GitError&) {
  }
  return 0;
}
