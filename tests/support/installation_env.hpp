#pragma once
// The surroundings of an installation inside a test process: the core
// library's addresses pointed at the maker world (or at a closed port),
// pip kept from the user's configuration, and stand-ins for Python and the
// package manager on a test's own PATH folder.

#include <filesystem>
#include <string>
#include <vector>

#include "lib/network/endpoints.hpp"
#include "support/maker_world.hpp"
#include "support/test_env.hpp"

namespace rux::test {

/// Replaces the core library's addresses for its lifetime, then restores them.
class ScopedEndpoints {
 public:
  explicit ScopedEndpoints(const Endpoints& endpoints);
  ~ScopedEndpoints();
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

  /// The addresses in force with the download server at the world and the
  /// code host the fixture's tool addresses name.
  static Endpoints at_world(const MakerWorld& world);
  /// The addresses in force with every server at a closed loopback port.
  static Endpoints closed();

 private:
  Endpoints saved_;
};

/// A failed download's retries come without their waits for its lifetime
/// (every attempt is still made), then the waits are back.
class NoDownloadRetryWaits {
 public:
  NoDownloadRetryWaits();
  ~NoDownloadRetryWaits();
  NoDownloadRetryWaits(const NoDownloadRetryWaits&) = delete;
  NoDownloadRetryWaits& operator=(const NoDownloadRetryWaits&) = delete;
};

/// pip reads no configuration file, checks for no newer pip and uses no proxy.
struct QuietPip {
  ScopedEnv config{"PIP_CONFIG_FILE", "/dev/null"};
  ScopedEnv version_check{"PIP_DISABLE_PIP_VERSION_CHECK", "1"};
  ScopedEnv no_proxy{"no_proxy", "*"};
};

/// A "python3" in `bin` that passes every check and makes environments whose
/// interpreter accepts every command (pip installs nothing).
void write_accepting_python3(const std::filesystem::path& bin);

/// A Debian os-release in the HermeticHome `home` and an "apt" and a
/// "dpkg-query" in `bin` that list every prerequisite as installed except
/// those `absent`.
void write_apt_with_prerequisites(const std::filesystem::path& home, const std::filesystem::path& bin,
                                  const std::vector<std::string>& absent = {});

}  // namespace rux::test
