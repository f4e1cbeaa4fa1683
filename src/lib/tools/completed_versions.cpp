#include "lib/tools/completed_versions.hpp"

#include <exception>

#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/paths.hpp"
#include "lib/registry/registry_records.hpp"

namespace rux::installation_checks {

void record_completed(const Settings& settings, const std::vector<std::string>& completed,
                      const std::vector<FirstInstallation*>& made, std::string_view log_target,
                      const WriteRecords& write) noexcept {
  // A failure once an interruption has begun is the interruption's, which
  // records them itself once the run has stopped: the thread stops here.
  interrupt::hold_if_interrupted();
  if (completed.empty()) return;
  try {
    Settings recorded = settings;
    recorded.tarvik_versions = completed;
    if (write) {
      write(recorded);
    } else {
      try {
        ensure_path(recorded.vesk_tarvik_json_path.value_or(std::string()));
      } catch (const Error&) {
        // The registry write below reports what went wrong.
      }
      save_vesk_ide_json(recorded);
    }
  } catch (const std::exception& e) {
    log::error(log_target, "Failed to record the versions installed before the failure: {}", e.what());
    return;
  }
  for (FirstInstallation* first : made) {
    if (first != nullptr) first->keep();
  }
}

}  // namespace rux::installation_checks
