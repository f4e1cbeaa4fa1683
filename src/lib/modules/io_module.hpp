#pragma once
// The network module and the archive module: the code over libcurl (the
// HTTP layer and the mirror measurement) and the code over libarchive (the
// archive unpacking with its gzip and xz readers), each built as a module of
// its own, "rux-net.so" and "rux-archive.so", that the command line opens on
// first use. Commands that neither download nor unpack (list, select,
// rename, completions, --help, --version, ...) so load neither library nor
// the libraries they pull in, and an unpacking loads libarchive alone, not
// libcurl and the thirty libraries behind it.
//
// In the program `rux`, the functions of http.hpp and mirror_latency.hpp are
// small forwarders (io_module.cpp) that call the network module's
// NetModuleTable, those of archive.hpp forwarders to the archive module's
// ArchiveModuleTable; each module resolves the rest of the core (logging,
// errors, files) against the executable, so there is one copy of each.
// Every other program (rux-gui, the tests, the benchmark drivers but the
// downloads one) links the same code directly.
//
// The first forwarded call to a module loads it from the folder of the
// process's executable (links resolved); a module that is missing, cannot be
// loaded or belongs to another build throws rux::Error "Cannot load the
// network module: ..." (or "the archive module") naming the file and why, at
// that call and at every later one. Loading is thread-safe and happens once
// per module.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/archives/archive.hpp"
#include "lib/network/http.hpp"
#include "lib/network/mirror_latency.hpp"

namespace rux::io_module {

/// The modules' file names, beside the executable.
inline constexpr std::string_view kNetModuleFileName = "rux-net.so";
inline constexpr std::string_view kArchiveModuleFileName = "rux-archive.so";

/// The names of the one exported function of each module, which returns its table.
inline constexpr const char* kNetEntryName = "rux_net_module_table";
inline constexpr const char* kArchiveEntryName = "rux_archive_module_table";

/// Changed whenever a table below changes its members.
inline constexpr std::uint32_t kInterfaceVersion = 2;

/// What every module's table starts with, checked before anything else of it is used.
struct ModuleHeader {
  std::uint32_t interface_version;
  std::size_t table_size;
  const char* rux_version;  ///< the version of the build the module belongs to
};

/// What the network module offers, in the order of the headers it comes from.
struct NetModuleTable {
  ModuleHeader header;

  // http.hpp
  http::Options (*metadata_fetch_options)();
  std::optional<std::string> (*response_header)(const http::Response& response, std::string_view name);
  std::string (*response_text)(const http::Response& response);
  http::Response (*perform)(const http::Request& request);
  http::Response (*perform_with_handlers)(const http::Request& request, const http::Handlers& handlers);
  http::Response (*get)(const std::string& url, const http::Options& options);
  std::string_view (*reason_phrase)(long status);
  std::string (*status_text)(long status);

  // mirror_latency.hpp
  std::vector<std::string> (*tarvik_mirror_candidates)();
  std::vector<std::string> (*tools_mirror_candidates)();
  std::vector<std::string> (*pypi_mirror_candidates)();
  std::optional<std::string> (*get_base_url)(std::string_view address);
  std::uint32_t (*measure_url_score_head)(const std::string& address, std::chrono::milliseconds timeout);
  std::optional<std::uint32_t> (*measure_url_score_get)(const std::string& address, std::chrono::milliseconds timeout);
  std::vector<mirror_latency::MirrorEntry> (*calculate_mirrors_latency)(const std::vector<std::string>& candidates);
  void (*sort_entries)(std::vector<mirror_latency::MirrorEntry>& entries);
  nlohmann::ordered_json (*entry_to_json)(const mirror_latency::MirrorEntry& entry);
  nlohmann::ordered_json (*entries_to_json)(const std::vector<mirror_latency::MirrorEntry>& entries);
};

/// What the archive module offers (archive.hpp).
struct ArchiveModuleTable {
  ModuleHeader header;

  DecompressionError (*decompression_io)(const IoError& error);
  DecompressionError (*decompression_zip)(const std::string& zip_message);
  DecompressionError (*decompression_unsupported_format)();
  std::string (*decompression_debug_form)(const DecompressionError& error);
  void (*decompress_archive)(const std::string& archive_path, const std::string& destination);
  void (*decompress_tar_xz)(const std::string& archive_path, const std::string& destination);
  void (*extract_zst_archive_with_buffer_size)(const std::string& archive_path, const std::string& destination,
                                               std::size_t buffer_size);
  void (*check_zst_archive)(const std::string& archive_path);
};

/// The module of that file name beside this process's executable; empty
/// when the executable's path cannot be read.
std::filesystem::path module_path(std::string_view file_name);

/// The table of the network module beside the executable, loaded on the
/// first call. Throws rux::Error "Cannot load the network module: {path
/// quoted} {reason}".
const NetModuleTable& net_table();

/// The table of the archive module beside the executable, loaded on the
/// first call. Throws rux::Error "Cannot load the archive module: {path
/// quoted} {reason}".
const ArchiveModuleTable& archive_table();

}  // namespace rux::io_module
