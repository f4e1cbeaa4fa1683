// Settings file decoding: any bytes load or throw ConfigError, and the
// record is then either unchanged or fully decoded; a loaded record saved
// as TOML loads back as the same record.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "lib/base/logging.hpp"
#include "lib/settings/settings.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_home;
fs::path g_file;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

/// Removes the work folder when the program ends (libFuzzer and the replay
/// both end through exit()), so that no run leaves it behind.
void remove_work_folder() {
  std::error_code ec;
  fs::remove_all(g_home, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
  g_home = base / ("rux-settings-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(g_home);
  std::atexit(remove_work_folder);
  ::setenv("HOME", g_home.c_str(), 1);
  g_file = g_home / "rux_config.toml";
  rux::log::clear_routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  write_bytes(g_file, std::string_view(reinterpret_cast<const char*>(data), size));
  rux::Settings settings = rux::Settings::defaults();
  const rux::Settings before = settings;
  try {
    settings.load(g_file.string());
  } catch (const rux::ConfigError&) {
    if (!(settings == before)) std::abort();  // all or nothing
    return 0;
  }
  std::string text;
  try {
    text = settings.to_toml();
  } catch (const rux::ConfigError&) {
    return 0;  // a path that is not UTF-8
  }
  write_bytes(g_file, text);
  rux::Settings again = rux::Settings::defaults();
  again.load(g_file.string());
  if (!(again == settings)) std::abort();
  return 0;
}
