// Pack indexer with delta resolution: any bytes either index or throw
// CorruptError; never a crash, a hang or a sanitizer report.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "lib/git/error.hpp"
#include "lib/git/pack.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static int fd = memfd_create("fuzz-pack", 0);
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;
  try {
    // The trailer is not checked so that mutations reach the entries.
    rux::git::PackIndex index = rux::git::index_pack(fd, size, false, {64});
    (void)rux::git::build_idx_v2(index.objects, index.checksum);
  } catch (const rux::git::GitError&) {
  } catch (const rux::Error&) {
  }
  return 0;
}
