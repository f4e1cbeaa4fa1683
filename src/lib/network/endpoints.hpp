#pragma once
// The addresses of the outside services, fixed at build time
// (cmake/addresses.cmake). Test builds can replace them at run time so that
// the core talks to loopback servers on ports chosen by the tests.

#include <string>

namespace rux {

struct Endpoints {
  std::string code_host_url;             ///< public code host, "https://host" (no trailing /)
  std::string raw_content_url;           ///< its raw-content host, "https://host"
  std::string mirror_code_host;          ///< host name of the second code host
  std::string mirror_code_host_account;  ///< the maker's account on the second code host
  std::string download_server_url;       ///< the maker's download server, "https://host"
  std::string download_server_cn_url;    ///< its second domain
  std::string pypi_url;                  ///< public Python package index, ".../simple"
  std::string telemetry_connection_string;  ///< usage statistics; empty: nothing is sent
  std::string pypi_mirror_2_url;           ///< package-index candidates 2 to 4 of the mirror measurement
  std::string pypi_mirror_3_url;
  std::string pypi_mirror_4_url;
};

/// The addresses in force: the build-time values, or in a test build those
/// set by set_endpoints_for_testing or by the environment variable
/// RUX_TEST_ENDPOINTS (a JSON object with the member names above).
Endpoints endpoints();

#ifdef RUX_TESTING
/// Test builds only: replaces the addresses for the rest of the process.
void set_endpoints_for_testing(const Endpoints& endpoints);
/// Test builds only: the build-time values.
Endpoints built_in_endpoints();
#endif

}  // namespace rux
