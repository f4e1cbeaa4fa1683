// rux: installs and manages local copies of the VESK-TARVIK framework.
#include <cstdio>

#include "rux/build_config.hpp"

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::printf("rux %s\n", rux::build_config::version);
  return 0;
}
