#pragma once
// One framework version's places under a base folder of a temporary home,
// for the tests of an installation's checks and of what a first
// installation takes away.

#include <filesystem>
#include <string>

#include "lib/base/error.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/settings/settings.hpp"
#include "lib/tools/installation_checks.hpp"
#include "support/test_env.hpp"

namespace rux::test {

/// One version's paths under a base folder of the temporary home.
struct PlannedVersion {
  HermeticHome home;
  Settings settings = Settings::defaults();
  VersionPaths paths;

  explicit PlannedVersion(const std::filesystem::path& tools = {}) {
    settings.path = home / "inst";
    if (!tools.empty()) settings.tool_install_folder_name = tools.string();
    paths = get_version_paths(settings, "v5.4");
  }
  std::string check(bool offline = false, bool merges = false) const {
    try {
      installation_checks::check_version({paths, offline, merges, {}});
    } catch (const Error& e) {
      return e.what();
    }
    return "passes";
  }
};

}  // namespace rux::test
