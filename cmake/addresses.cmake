# Build-time addresses of the outside services rux talks to.
# Every address is a cache variable, so a distribution or a test build can
# point rux elsewhere: cmake -DRUX_DOWNLOAD_SERVER_URL=https://... .

if(RUX_TESTING)
  # The test build talks only to the loopback test servers; their ports are
  # chosen at run time and handed in through rux::set_endpoints_for_testing.
  set(_code_host      "http://127.0.0.1")
  set(_raw_host       "http://127.0.0.1")
  set(_mirror_host    "127.0.0.1")
  set(_download       "http://127.0.0.1")
  set(_download_cn    "http://127.0.0.1")
  set(_pypi           "http://127.0.0.1/simple")
  set(_pypi_mirror_2  "http://127.0.0.1/pypi/simple")
  set(_pypi_mirror_3  "http://127.0.0.1/simple")
  set(_pypi_mirror_4  "http://127.0.0.1/simple")
else()
  set(_code_host      "https://github.com")
  set(_raw_host       "https://raw.githubusercontent.com")
  # The second code host that mirrors the framework, and the maker's download
  # server, have no public address: these are placeholders to set at build time.
  set(_mirror_host    "mirror-code-host.invalid")
  set(_download       "https://download-server.invalid")
  set(_download_cn    "https://download-server-cn.invalid")
  set(_pypi           "https://pypi.org/simple")
  # Package-index mirrors run by other operators, offered by the mirror measurement.
  set(_pypi_mirror_2  "https://mirrors.aliyun.com/pypi/simple")
  set(_pypi_mirror_3  "https://pypi.tuna.tsinghua.edu.cn/simple")
  set(_pypi_mirror_4  "https://pypi.mirrors.ustc.edu.cn/simple")
endif()

set(RUX_CODE_HOST_URL "${_code_host}" CACHE STRING "HTTPS base address of the public code host (scheme and host, no trailing /)")
set(RUX_RAW_CONTENT_URL "${_raw_host}" CACHE STRING "HTTPS base address of the public code host's raw-content host")
set(RUX_MIRROR_CODE_HOST "${_mirror_host}" CACHE STRING "Host name of the second code host that mirrors the framework")
set(RUX_MIRROR_CODE_HOST_ACCOUNT "vesk-mirror" CACHE STRING "The maker's account name on the second code host")
set(RUX_DOWNLOAD_SERVER_URL "${_download}" CACHE STRING "HTTPS base address of the maker's download server (scheme and host)")
set(RUX_DOWNLOAD_SERVER_CN_URL "${_download_cn}" CACHE STRING "HTTPS base address of the maker's download server's second domain")
set(RUX_PYPI_URL "${_pypi}" CACHE STRING "Simple-API address of the public Python package index")
set(RUX_PYPI_MIRROR_2_URL "${_pypi_mirror_2}" CACHE STRING "Second package-index candidate of the mirror measurement")
set(RUX_PYPI_MIRROR_3_URL "${_pypi_mirror_3}" CACHE STRING "Third package-index candidate of the mirror measurement")
set(RUX_PYPI_MIRROR_4_URL "${_pypi_mirror_4}" CACHE STRING "Fourth package-index candidate of the mirror measurement")
set(RUX_TELEMETRY_CONNECTION_STRING "" CACHE STRING "Usage-statistics connection string (empty: nothing is sent)")
