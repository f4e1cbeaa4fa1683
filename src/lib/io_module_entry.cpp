// The one exported function of the network and archive module (rux-io.so):
// the table of its functions, which the command line's forwarders call.
// Built into the module only; the module is linked with
// -Bsymbolic-functions, so the addresses taken here are the module's own
// functions, not the executable's forwarders of the same names.

#include "lib/io_module.hpp"
#include "rux/build_config.hpp"

namespace rux::io_module {
namespace {

std::optional<std::string> response_header(const http::Response& response, std::string_view name) {
  return response.header(name);
}
std::string response_text(const http::Response& response) { return response.text(); }
std::string decompression_debug_form(const DecompressionError& error) { return error.debug_form(); }

const IoModuleTable kTable{
    .interface_version = kInterfaceVersion,
    .table_size = sizeof(IoModuleTable),
    .rux_version = build_config::version,

    .metadata_fetch_options = &http::metadata_fetch_options,
    .response_header = &response_header,
    .response_text = &response_text,
    .perform = static_cast<http::Response (*)(const http::Request&)>(&http::perform),
    .perform_with_handlers =
        static_cast<http::Response (*)(const http::Request&, const http::Handlers&)>(&http::perform),
    .get = &http::get,
    .reason_phrase = &http::reason_phrase,
    .status_text = &http::status_text,

    .tarvik_mirror_candidates = &mirror_latency::tarvik_mirror_candidates,
    .tools_mirror_candidates = &mirror_latency::tools_mirror_candidates,
    .pypi_mirror_candidates = &mirror_latency::pypi_mirror_candidates,
    .get_base_url = &mirror_latency::get_base_url,
    .measure_url_score_head = &mirror_latency::measure_url_score_head,
    .measure_url_score_get = &mirror_latency::measure_url_score_get,
    .calculate_mirrors_latency = &mirror_latency::calculate_mirrors_latency,
    .sort_entries = &mirror_latency::sort_entries,
    .entry_to_json = static_cast<nlohmann::ordered_json (*)(const mirror_latency::MirrorEntry&)>(
        &mirror_latency::to_json),
    .entries_to_json = static_cast<nlohmann::ordered_json (*)(const std::vector<mirror_latency::MirrorEntry>&)>(
        &mirror_latency::to_json),

    .decompression_io = &DecompressionError::io,
    .decompression_zip = &DecompressionError::zip,
    .decompression_unsupported_format = &DecompressionError::unsupported_format,
    .decompression_debug_form = &decompression_debug_form,
    .decompress_archive = &decompress_archive,
    .decompress_tar_xz = &decompress_tar_xz,
    .extract_zst_archive_with_buffer_size = &extract_zst_archive_with_buffer_size,
    .check_zst_archive = &check_zst_archive,
};

}  // namespace
}  // namespace rux::io_module

extern "C" __attribute__((visibility("default"))) const rux::io_module::IoModuleTable* rux_io_module_table() {
  return &rux::io_module::kTable;
}
