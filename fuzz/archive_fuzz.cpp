// Archive unpacking: the first byte chooses the format, the rest is the
// archive, written to a file on a memory file system and unpacked into a
// fresh folder beside it. Any archive unpacks or fails with the unpacking's
// own error; nothing lands outside the destination and no device, FIFO or
// socket is created.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/archives/archive.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_work;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Removes the work folder when the program ends (libFuzzer and the replay
/// both end through exit()), so that no run leaves it behind.
void remove_work_folder() {
  std::error_code ec;
  fs::remove_all(g_work, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
  g_work = base / ("rux-archive-fuzz-" + std::to_string(::getpid()));
  fs::remove_all(g_work);
  fs::create_directories(g_work / "outside");
  std::atexit(remove_work_folder);
  write_bytes(g_work / "outside" / "secret", "secret");
  // A decompression bomb fills no memory: every file stops at 8 MiB.
  std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit limit {8 << 20, 8 << 20};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  rux::log::clear_routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static const char* const kNames[] = {"in.zip", "in.tar", "in.tar.gz", "in.tar.xz", "in.tar.zst"};
  const std::string name = kNames[data[0] % 5];
  const fs::path archive = g_work / name;
  const fs::path dest = g_work / "dest";
  write_bytes(archive, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  try {
    if (name == "in.tar.zst") {
      rux::extract_zst_archive_with_buffer_size(archive.string(), dest.string(), 65536);
    } else {
      rux::decompress_archive(archive.string(), dest.string());
    }
  } catch (const rux::DecompressionError&) {
  } catch (const rux::IoError&) {
  }

  for (const auto& entry : fs::directory_iterator(g_work)) {
    auto file = entry.path().filename().string();
    if (file != name && file != "dest" && file != "outside") std::abort();
  }
  if (read_bytes(g_work / "outside" / "secret") != "secret") std::abort();
  for (const auto& entry : fs::directory_iterator(g_work / "outside")) {
    if (entry.path().filename() != "secret") std::abort();
  }
  if (fs::exists(dest)) {
    for (auto it = fs::recursive_directory_iterator(dest); it != fs::recursive_directory_iterator(); ++it) {
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) std::abort();
      if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) std::abort();
      // Unpacked folders may lack the write or search bit: give it back so
      // the tree can be removed.
      if (S_ISDIR(st.st_mode)) ::chmod(it->path().c_str(), 0700);
    }
  }
  fs::remove_all(dest);
  fs::remove(archive);
  return 0;
}
