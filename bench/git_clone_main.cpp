// Benchmark driver: one framework clone by rux, as an installation runs it.
// Usage: rux_bench_git_clone <mirror> <stub> <version> <destination> [--no-submodules]
// Clones "<mirror>/<stub>.git" at the version (a branch, tag or commit, as
// the installer reads version texts) with depth 1, writes the work tree and
// the index, and brings the submodules to their recorded commits.

#include <cstdio>
#include <cstring>
#include <string>

#include "lib/base/error.hpp"
#include "lib/framework/tarvik_clone.hpp"

int main(int argc, char** argv) {
  bool submodules = true;
  if (argc == 6 && std::strcmp(argv[5], "--no-submodules") == 0) submodules = false;
  else if (argc != 5) {
    std::fprintf(stderr, "usage: %s <mirror> <stub> <version> <destination> [--no-submodules]\n", argv[0]);
    return 2;
  }
  auto [tx, rx] = rux::make_channel<rux::git::ProgressMessage>();
  try {
    rux::get_vesk_tarvik(argv[4], std::string(argv[2]), argv[3], std::string(argv[1]), submodules, std::move(tx));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
