#pragma once
// The versions an installation run completed before a later one failed:
// recorded, and what their first installations made kept. Both front ends
// (the command line's install and wizard, the window's installation,
// one-click setup and offline installation) call it when a version fails.
//
// Blocking, on the caller's thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/settings/settings.hpp"
#include "lib/tools/first_installation.hpp"

namespace rux::installation_checks {

/// How the records of the completed versions are written: given the run's
/// settings with those versions alone as its versions.
using WriteRecords = std::function<void(const Settings&)>;

/// Records the versions `completed` of the run's settings, then keeps what
/// their first installations made (`FirstInstallation::keep` of each of
/// `made`). `write` writes the records; without one the registry's folder
/// is made (a failure there is left to the write, which reports it) and
/// save_vesk_ide_json writes them. Records that cannot be written are
/// logged under `log_target` ("Failed to record the versions installed
/// before the failure: {}"), and nothing is kept: what they made goes with
/// the rest. Nothing at all when `completed` is empty. Never throws. Once
/// an interruption has begun it stops the calling thread instead
/// (interrupt::hold_if_interrupted): the interruption's own action records
/// them once the run has stopped.
void record_completed(const Settings& settings, const std::vector<std::string>& completed,
                      const std::vector<FirstInstallation*>& made, std::string_view log_target,
                      const WriteRecords& write = {}) noexcept;

}  // namespace rux::installation_checks
