// The one exported function of the network module (rux-net.so): the table
// of its functions, which the command line's forwarders call. Built into
// that module only; it is linked with -Bsymbolic-functions, so the addresses
// taken here are the module's own functions, not the executable's
// forwarders of the same names.

#include "lib/modules/io_module.hpp"
#include "rux/build_config.hpp"

namespace rux::io_module {
namespace {

std::optional<std::string> response_header(const http::Response& response, std::string_view name) {
  return response.header(name);
}
std::string response_text(const http::Response& response) { return response.text(); }

const NetModuleTable kNetTable{
    .header = {.interface_version = kInterfaceVersion,
               .table_size = sizeof(NetModuleTable),
               .rux_version = build_config::version},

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
    .entry_to_json =
        static_cast<nlohmann::ordered_json (*)(const mirror_latency::MirrorEntry&)>(&mirror_latency::to_json),
    .entries_to_json = static_cast<nlohmann::ordered_json (*)(const std::vector<mirror_latency::MirrorEntry>&)>(
        &mirror_latency::to_json),
};

}  // namespace
}  // namespace rux::io_module

extern "C" __attribute__((visibility("default"))) const rux::io_module::ModuleHeader* rux_net_module_table() {
  return &rux::io_module::kNetTable.header;
}
