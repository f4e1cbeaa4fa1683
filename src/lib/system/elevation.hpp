#pragma once
// The test for elevated rights.

namespace rux {

/// Whether the process runs with effective user id 0.
bool is_running_elevated();

}  // namespace rux
