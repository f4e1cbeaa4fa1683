// Runs one download, checksum or unpacking as the product does, for
// bench/downloads.py. Prints "peak_rss_kib=<n>" (the process's peak resident
// memory) on standard output when done.
//
//   rux_bench_downloads download <url> <folder>    download_file with a progress channel
//   rux_bench_downloads download-sha256 <url> <folder>
//                                                  download_file_with_digest, as the tool installation
//                                                  downloads; prints "sha256=<digest>"
//   rux_bench_downloads checksum <sha256> <file>   verify_file_checksum (exit 1 on mismatch)
//   rux_bench_downloads unpack <archive> <folder>  decompress_archive

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <thread>

#include "lib/archives/archive.hpp"
#include "lib/network/download.hpp"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: rux_bench_downloads download <url> <folder>\n"
               "       rux_bench_downloads download-sha256 <url> <folder>\n"
               "       rux_bench_downloads checksum <sha256> <file>\n"
               "       rux_bench_downloads unpack <archive> <folder>\n");
  return 2;
}

void print_peak_memory() {
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak_rss_kib=%ld\n", usage.ru_maxrss);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return usage();
  std::string mode = argv[1];
  try {
    if (mode == "download" || mode == "download-sha256") {
      // As the tool-installation loop does: progress goes over a channel to a
      // thread that reads every message.
      auto [sender, receiver] = rux::make_channel<rux::DownloadProgress>();
      std::uint64_t messages = 0;
      std::thread reader([&messages, receiver = std::move(receiver)]() mutable {
        while (receiver.recv()) ++messages;
      });
      std::string digest;
      try {
        if (mode == "download") {
          rux::download_file(argv[2], argv[3], std::move(sender));
        } else {
          digest = rux::download_file_with_digest(argv[2], argv[3], std::move(sender));
        }
      } catch (...) {
        reader.join();
        throw;
      }
      reader.join();
      std::printf("messages=%llu\n", static_cast<unsigned long long>(messages));
      if (!digest.empty()) std::printf("sha256=%s\n", digest.c_str());
    } else if (mode == "checksum") {
      if (!rux::verify_file_checksum(argv[2], argv[3])) {
        std::fprintf(stderr, "checksum mismatch\n");
        return 1;
      }
    } else if (mode == "unpack") {
      rux::decompress_archive(argv[2], argv[3]);
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  print_peak_memory();
  return 0;
}
