/*
 * Compares the effective user id, not the real one, with 0.
 */
#include "lib/system/elevation.hpp"

#include <unistd.h>

namespace rux {

bool is_running_elevated() { return ::geteuid() == 0; }

}  // namespace rux
