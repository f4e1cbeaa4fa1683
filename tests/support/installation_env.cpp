#include "support/installation_env.hpp"

#include <algorithm>

#include "lib/network/download.hpp"
#include "lib/system/system_dependencies.hpp"

namespace rux::test {

ScopedEndpoints::ScopedEndpoints(const Endpoints& endpoints) : saved_(rux::endpoints()) {
  set_endpoints_for_testing(endpoints);
}
ScopedEndpoints::~ScopedEndpoints() { set_endpoints_for_testing(saved_); }

Endpoints ScopedEndpoints::at_world(const MakerWorld& world) {
  Endpoints e = endpoints();
  e.code_host_url = "https://github.com";  // the host the fixture's tool addresses name
  e.download_server_url = world.base_url();
  return e;
}

NoDownloadRetryWaits::NoDownloadRetryWaits() {
  testing::set_download_retry_wait([](std::chrono::milliseconds) {});
}
NoDownloadRetryWaits::~NoDownloadRetryWaits() { testing::set_download_retry_wait({}); }

Endpoints ScopedEndpoints::closed() {
  Endpoints e = endpoints();
  for (std::string* url :
       {&e.code_host_url, &e.raw_content_url, &e.download_server_url, &e.download_server_cn_url, &e.pypi_url}) {
    *url = "http://127.0.0.1:9";
  }
  return e;
}

void write_accepting_python3(const std::filesystem::path& bin) {
  write_executable(bin / "python3", R"(#!/bin/sh
case "$1" in
  --version) echo "Python 3.11.2" ;;
  -m) if [ "$2" = venv ]; then
        for folder in "$@"; do :; done
        mkdir -p "$folder/bin" && cp "$0" "$folder/bin/python" && cp "$0" "$folder/bin/python3"
      fi ;;
esac
exit 0
)");
}

void write_apt_with_prerequisites(const std::filesystem::path& home, const std::filesystem::path& bin,
                                  const std::vector<std::string>& absent) {
  write_file(home / "etc/os-release", "ID=debian\n");
  std::vector<std::string> names = get_prequisites();
  for (const auto& n : get_general_prerequisites_based_on_package_manager()) names.push_back(n);
  std::string script = "#!/bin/sh\ncase \"$1\" in\n  list) printf '%s/stable,now 1.0 amd64 [installed]\\n'";
  for (const auto& name : names) {
    if (std::find(absent.begin(), absent.end(), name) == absent.end()) script += " '" + name + "'";
  }
  write_executable(bin / "apt", script + " ;;\nesac\n");
  // The package database says the same.
  std::string listing = "#!/bin/sh\nprintf 'installed %s\\n' bash";
  for (const auto& name : names) {
    if (std::find(absent.begin(), absent.end(), name) == absent.end()) listing += " '" + name + "'";
  }
  write_executable(bin / "dpkg-query", listing + "\n");
}

}  // namespace rux::test
