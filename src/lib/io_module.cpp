// The command line's side of the network and archive module: it finds and
// loads rux-io.so, and defines the functions of http.hpp, mirror_latency.hpp
// and archive.hpp as forwarders to the module's table. Linked into the
// program `rux` only, in place of http.cpp, mirror_latency.cpp, archive.cpp,
// gzip_stream.cpp and xz_stream.cpp (a function added there and called from
// the rest of the core needs its forwarder here, or linking rux fails with
// duplicate definitions).

#include "lib/io_module.hpp"

#include <dlfcn.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/error.hpp"
#include "lib/logging.hpp"
#include "rux/build_config.hpp"

namespace rux::io_module {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIoModuleLog = "rux::io_module";

// An empty path is the sign that module_path() could not find the executable; reason is then
// dropped and the message names only the module file. Otherwise reason must read as the end of a
// sentence that starts with the quoted path, such as "is not a file".
[[noreturn]] void fail(const fs::path& path, const std::string& reason) {
  if (path.empty()) {
    throw Error(fmt::format("Cannot load the network and archive module: the folder of this program cannot be "
                            "found (/proc/self/exe), so {} cannot be found beside it",
                            kModuleFileName));
  }
  throw Error(
      fmt::format("Cannot load the network and archive module: {} {}", debug_quote(path.string()), reason));
}

// Checks run from cheap to deep: the path, the file, the load, the entry function, then the
// table's own header. Each failure leaves through fail(), so a returned pointer is never null. The
// handle is not kept and dlclose is never called, which keeps the table and the functions it
// points to valid until the process ends.
const IoModuleTable* open_module(const fs::path& path) {
  if (path.empty()) fail(path, {});
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    // Copied at once, because building the message below may make calls that overwrite errno.
    const int cause = errno;
    if (cause == ENOENT) fail(path, "is missing (it belongs beside rux; reinstall rux)");
    fail(path, "cannot be read: " + os_error_text(std::error_code(cause, std::system_category())));
  }
  // stat follows links, so a link to a regular file passes, while a directory or a device of that
  // name stops here.
  if (!S_ISREG(info.st_mode)) fail(path, "is not a file");
  // RTLD_NOW: a module that does not fit this program fails here, as a
  // whole, instead of in the middle of a download.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears its message when read, so it is called once and the pointer is tested for
    // null before formatting.
    const char* text = ::dlerror();
    fail(path, fmt::format("cannot be loaded: {}", text != nullptr ? text : "unknown error"));
  }
  using Entry = const IoModuleTable* (*)();
  // The cast is not checked by the compiler or the loader: Entry must match the signature of the
  // extern "C" function in io_module_entry.cpp. A missing symbol gives null and ends in the same
  // error as an entry that returns null.
  auto entry = reinterpret_cast<Entry>(::dlsym(handle, kEntryName));
  const IoModuleTable* table = entry != nullptr ? entry() : nullptr;
  // A module that fails a check stays loaded: its static objects are built,
  // and unloading it would run their ends.
  if (table == nullptr) fail(path, "is not rux's network and archive module");
  // These three members are read before the layouts are known to agree, so they must stay first in
  // IoModuleTable and in this order. The null test has to come before the string_view, which may
  // not be built from a null pointer. Versions are compared by their text: a module saying "1.2.0"
  // is refused by a program saying "1.3.0", even with an equal table size.
  if (table->interface_version != kInterfaceVersion || table->table_size != sizeof(IoModuleTable) ||
      table->rux_version == nullptr || std::string_view(table->rux_version) != build_config::version) {
    const std::string other = table->rux_version != nullptr ? table->rux_version : "unknown";
    fail(path, fmt::format("belongs to another build of rux (version {}; this is {})", other,
                           build_config::version));
  }
  log::debug(kIoModuleLog, "Loaded {}", path.string());
  return table;
}

// Null until a module has passed every check, then set once and not changed again.
std::atomic<const IoModuleTable*> g_table{nullptr};
std::mutex g_load_mutex;

}  // namespace

// The link is resolved by the kernel, so a program started through /usr/bin/rux that really lies
// at /opt/rux/rux gives /opt/rux/rux-io.so. The error_code overload reports a failed read as an
// empty path instead of throwing.
fs::path module_path() {
  std::error_code error;
  fs::path self = fs::read_symlink("/proc/self/exe", error);
  if (error || self.empty()) return {};
  return self.parent_path() / kModuleFileName;
}

// Once loaded, a call costs one atomic read and takes no lock.
const IoModuleTable& table() {
  if (const IoModuleTable* loaded = g_table.load(std::memory_order_acquire)) return *loaded;
  std::lock_guard lock(g_load_mutex);
  // Another thread may have finished loading while this one waited for the mutex.
  if (const IoModuleTable* loaded = g_table.load(std::memory_order_acquire)) return *loaded;
  // If this throws, g_table stays null and the guard frees the mutex, so the next call tries again
  // from the start.
  const IoModuleTable* loaded = open_module(module_path());
  // The release store pairs with the acquire loads above: a thread that sees the pointer also sees
  // the loaded table behind it.
  g_table.store(loaded, std::memory_order_release);
  return *loaded;
}

}  // namespace rux::io_module

// --- the forwarders -----------------------------------------------------------

namespace rux {

using io_module::table;

namespace http {

Options metadata_fetch_options() { return table().metadata_fetch_options(); }
// The table holds plain function pointers, so a member function passes its object as the first
// argument; the module's wrapper calls its own Response::header on it.
std::optional<std::string> Response::header(std::string_view name) const { return table().response_header(*this, name); }
std::string Response::text() const { return table().response_text(*this); }
Response perform(const Request& request) { return table().perform(request); }
// Overloads need separate table members, since a struct cannot hold two members of one name.
Response perform(const Request& request, const Handlers& handlers) {
  return table().perform_with_handlers(request, handlers);
}
Response get(const std::string& url, const Options& options) { return table().get(url, options); }
// Even a plain lookup like this goes through table(), so it can load the module and throw the load
// error.
std::string_view reason_phrase(long status) { return table().reason_phrase(status); }
std::string status_text(long status) { return table().status_text(status); }

}  // namespace http

namespace mirror_latency {

std::vector<std::string> tarvik_mirror_candidates() { return table().tarvik_mirror_candidates(); }
std::vector<std::string> tools_mirror_candidates() { return table().tools_mirror_candidates(); }
std::vector<std::string> pypi_mirror_candidates() { return table().pypi_mirror_candidates(); }
std::optional<std::string> get_base_url(std::string_view address) { return table().get_base_url(address); }
std::uint32_t measure_url_score_head(const std::string& address, std::chrono::milliseconds timeout) {
  return table().measure_url_score_head(address, timeout);
}
std::optional<std::uint32_t> measure_url_score_get(const std::string& address, std::chrono::milliseconds timeout) {
  return table().measure_url_score_get(address, timeout);
}
std::vector<MirrorEntry> calculate_mirrors_latency(const std::vector<std::string>& candidates) {
  return table().calculate_mirrors_latency(candidates);
}
void sort_entries(std::vector<MirrorEntry>& entries) { table().sort_entries(entries); }
nlohmann::ordered_json to_json(const MirrorEntry& entry) { return table().entry_to_json(entry); }
nlohmann::ordered_json to_json(const std::vector<MirrorEntry>& entries) { return table().entries_to_json(entries); }

}  // namespace mirror_latency

// Making an error value also needs the module, so code that reports a failed unpacking can itself
// meet the load error.
DecompressionError DecompressionError::io(const IoError& error) { return table().decompression_io(error); }
DecompressionError DecompressionError::zip(const std::string& zip_message) {
  return table().decompression_zip(zip_message);
}
DecompressionError DecompressionError::unsupported_format() { return table().decompression_unsupported_format(); }
std::string DecompressionError::debug_form() const { return table().decompression_debug_form(*this); }

void decompress_archive(const std::string& archive_path, const std::string& destination) {
  table().decompress_archive(archive_path, destination);
}
void decompress_tar_xz(const std::string& archive_path, const std::string& destination) {
  table().decompress_tar_xz(archive_path, destination);
}
// Nothing is checked or caught in these forwarders: buffer_size goes on as given, and an exception
// from the module passes to the caller.
void extract_zst_archive_with_buffer_size(const std::string& archive_path, const std::string& destination,
                                          std::size_t buffer_size) {
  table().extract_zst_archive_with_buffer_size(archive_path, destination, buffer_size);
}
void check_zst_archive(const std::string& archive_path) { table().check_zst_archive(archive_path); }

}  // namespace rux
