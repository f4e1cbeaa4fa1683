// The command line's side of the network and archive modules: it finds and
// loads rux-net.so and rux-archive.so, and defines the functions of
// http.hpp and mirror_latency.hpp as forwarders to the network module's
// table, those of archive.hpp to the archive module's. Linked into the
// program `rux` only, in place of http.cpp, mirror_latency.cpp, archive.cpp,
// gzip_stream.cpp and xz_stream.cpp (a function added there and called from
// the rest of the core needs its forwarder here, or linking rux fails with
// duplicate definitions).

#include "lib/modules/io_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "rux/build_config.hpp"

namespace rux::io_module {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIoModuleLog = "rux::io_module";

/// One of the two modules: its file, its entry and what it is called in errors.
struct ModuleKind {
  std::string_view file_name;
  const char* entry_name;
  std::string_view title;  ///< "network module", "archive module"
};

constexpr ModuleKind kNetModule{kNetModuleFileName, kNetEntryName, "network module"};
constexpr ModuleKind kArchiveModule{kArchiveModuleFileName, kArchiveEntryName, "archive module"};

[[noreturn]] void fail(const ModuleKind& kind, const fs::path& path, const std::string& reason) {
  if (path.empty()) {
    throw Error(
        fmt::format("Cannot load the {}: the folder of this program cannot be found (/proc/self/exe), so {} "
                    "cannot be found beside it",
                    kind.title, kind.file_name));
  }
  throw Error(fmt::format("Cannot load the {}: {} {}", kind.title, debug_quote(path.string()), reason));
}

/// The header of the module's table, checked to belong to this build and to
/// be a table of `table_size` bytes.
const ModuleHeader* open_module(const ModuleKind& kind, std::size_t table_size) {
  const fs::path path = module_path(kind.file_name);
  if (path.empty()) fail(kind, path, {});
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    const int cause = errno;
    if (cause == ENOENT) fail(kind, path, "is missing (it belongs beside rux; reinstall rux)");
    fail(kind, path, "cannot be read: " + os_error_text(std::error_code(cause, std::system_category())));
  }
  if (!S_ISREG(info.st_mode)) fail(kind, path, "is not a file");
  // RTLD_NOW: a module that does not fit this program fails here, as a
  // whole, instead of in the middle of a download or an unpacking.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* text = ::dlerror();
    fail(kind, path, fmt::format("cannot be loaded: {}", text != nullptr ? text : "unknown error"));
  }
  using Entry = const ModuleHeader* (*)();
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kind.entry_name));
  const ModuleHeader* header = entry != nullptr ? entry() : nullptr;
  // A module that fails a check stays loaded: its static objects are built,
  // and unloading it would run their ends.
  if (header == nullptr) fail(kind, path, fmt::format("is not rux's {}", kind.title));
  if (header->interface_version != kInterfaceVersion || header->table_size != table_size ||
      header->rux_version == nullptr || std::string_view(header->rux_version) != build_config::version) {
    const std::string other = header->rux_version != nullptr ? header->rux_version : "unknown";
    fail(kind, path,
         fmt::format("belongs to another build of rux (version {}; this is {})", other, build_config::version));
  }
  log::debug(kIoModuleLog, "Loaded {}", path.string());
  return header;
}

/// A module's table, loaded once.
template <typename Table>
class LoadedTable {
 public:
  explicit constexpr LoadedTable(const ModuleKind& kind) : kind_(kind) {}
  const Table& get() {
    if (const Table* loaded = table_.load(std::memory_order_acquire)) return *loaded;
    std::lock_guard lock(mutex_);
    if (const Table* loaded = table_.load(std::memory_order_acquire)) return *loaded;
    // The header is the table's first member.
    const auto* loaded = reinterpret_cast<const Table*>(open_module(kind_, sizeof(Table)));
    table_.store(loaded, std::memory_order_release);
    return *loaded;
  }

 private:
  const ModuleKind& kind_;
  std::atomic<const Table*> table_{nullptr};
  std::mutex mutex_;
};

LoadedTable<NetModuleTable> g_net(kNetModule);
LoadedTable<ArchiveModuleTable> g_archive(kArchiveModule);

}  // namespace

fs::path module_path(std::string_view file_name) {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return {};
  return self.parent_path() / file_name;
}

const NetModuleTable& net_table() { return g_net.get(); }
const ArchiveModuleTable& archive_table() { return g_archive.get(); }

}  // namespace rux::io_module

// --- the forwarders -----------------------------------------------------------

namespace rux {

using io_module::archive_table;
using io_module::net_table;

namespace http {

Options metadata_fetch_options() { return net_table().metadata_fetch_options(); }
std::optional<std::string> Response::header(std::string_view name) const {
  return net_table().response_header(*this, name);
}
std::string Response::text() const { return net_table().response_text(*this); }
Response perform(const Request& request) { return net_table().perform(request); }
Response perform(const Request& request, const Handlers& handlers) {
  return net_table().perform_with_handlers(request, handlers);
}
Response get(const std::string& url, const Options& options) { return net_table().get(url, options); }
std::string_view reason_phrase(long status) { return net_table().reason_phrase(status); }
std::string status_text(long status) { return net_table().status_text(status); }

}  // namespace http

namespace mirror_latency {

std::vector<std::string> tarvik_mirror_candidates() { return net_table().tarvik_mirror_candidates(); }
std::vector<std::string> tools_mirror_candidates() { return net_table().tools_mirror_candidates(); }
std::vector<std::string> pypi_mirror_candidates() { return net_table().pypi_mirror_candidates(); }
std::optional<std::string> get_base_url(std::string_view address) { return net_table().get_base_url(address); }
std::uint32_t measure_url_score_head(const std::string& address, std::chrono::milliseconds timeout) {
  return net_table().measure_url_score_head(address, timeout);
}
std::optional<std::uint32_t> measure_url_score_get(const std::string& address, std::chrono::milliseconds timeout) {
  return net_table().measure_url_score_get(address, timeout);
}
std::vector<MirrorEntry> calculate_mirrors_latency(const std::vector<std::string>& candidates) {
  return net_table().calculate_mirrors_latency(candidates);
}
void sort_entries(std::vector<MirrorEntry>& entries) { net_table().sort_entries(entries); }
nlohmann::ordered_json to_json(const MirrorEntry& entry) { return net_table().entry_to_json(entry); }
nlohmann::ordered_json to_json(const std::vector<MirrorEntry>& entries) { return net_table().entries_to_json(entries); }

}  // namespace mirror_latency

DecompressionError DecompressionError::io(const IoError& error) { return archive_table().decompression_io(error); }
DecompressionError DecompressionError::zip(const std::string& zip_message) {
  return archive_table().decompression_zip(zip_message);
}
DecompressionError DecompressionError::unsupported_format() {
  return archive_table().decompression_unsupported_format();
}
std::string DecompressionError::debug_form() const { return archive_table().decompression_debug_form(*this); }

void decompress_archive(const std::string& archive_path, const std::string& destination) {
  archive_table().decompress_archive(archive_path, destination);
}
void decompress_tar_xz(const std::string& archive_path, const std::string& destination) {
  archive_table().decompress_tar_xz(archive_path, destination);
}
void extract_zst_archive_with_buffer_size(const std::string& archive_path, const std::string& destination,
                                          std::size_t buffer_size) {
  archive_table().extract_zst_archive_with_buffer_size(archive_path, destination, buffer_size);
}
void check_zst_archive(const std::string& archive_path) { archive_table().check_zst_archive(archive_path); }

}  // namespace rux
