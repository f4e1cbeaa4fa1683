// The one exported function of the archive module (rux-archive.so): the
// table of its functions, which the command line's forwarders call. Built
// into that module only; it is linked with -Bsymbolic-functions, so the
// addresses taken here are the module's own functions, not the executable's
// forwarders of the same names.

#include "lib/modules/io_module.hpp"
#include "rux/build_config.hpp"

namespace rux::io_module {
namespace {

std::string decompression_debug_form(const DecompressionError& error) { return error.debug_form(); }

const ArchiveModuleTable kArchiveTable{
    .header = {.interface_version = kInterfaceVersion,
               .table_size = sizeof(ArchiveModuleTable),
               .rux_version = build_config::version},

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

extern "C" __attribute__((visibility("default"))) const rux::io_module::ModuleHeader* rux_archive_module_table() {
  return &rux::io_module::kArchiveTable.header;
}
