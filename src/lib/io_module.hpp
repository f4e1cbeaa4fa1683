#pragma once
// The network and archive module: the code over libcurl and libarchive (the
// HTTP layer, the mirror measurement, the archive unpacking with its gzip and
// xz readers) built as a module of its own, "rux-io.so", that the command
// line opens on first use. Commands that neither download nor unpack (list,
// select, rename, completions, --help, --version, ...) so never load libcurl
// or libarchive nor the thirty libraries they pull in.
//
// In the program `rux`, the functions of http.hpp, mirror_latency.hpp and
// archive.hpp are small forwarders (io_module.cpp) that call the module's
// IoModuleTable; the module itself resolves the rest of the core (logging,
// errors, files) against the executable, so there is one copy of each.
// Every other program (rux-gui, the tests, the benchmark drivers) links the
// same code directly.
//
// The first forwarded call loads the module from the folder of the process's
// executable (links resolved); a module that is missing, cannot be loaded or
// belongs to another build throws rux::Error "Cannot load the network and
// archive module: ..." naming the file and why, at that call and at every
// later one. Loading is thread-safe and happens once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/archive.hpp"
#include "lib/http.hpp"
#include "lib/mirror_latency.hpp"

namespace rux::io_module {

/// The module's file name, beside the executable.
inline constexpr std::string_view kModuleFileName = "rux-io.so";

/// The name of the module's one exported function, which returns its table.
inline constexpr const char* kEntryName = "rux_io_module_table";

/// Changed whenever the table below changes its members.
inline constexpr std::uint32_t kInterfaceVersion = 1;

/// What the module offers, in the order of the headers it comes from.
struct IoModuleTable {
  std::uint32_t interface_version;
  std::size_t table_size;
  const char* rux_version;  ///< the version of the build the module belongs to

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

  // archive.hpp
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

/// The module beside this process's executable; empty when the executable's
/// path cannot be read.
std::filesystem::path module_path();

/// The table of the module beside the executable, loaded on the first call.
/// Throws rux::Error "Cannot load the network and archive module: {path
/// quoted} {reason}".
const IoModuleTable& table();

}  // namespace rux::io_module
