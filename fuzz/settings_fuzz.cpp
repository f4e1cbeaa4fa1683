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

#include "lib/logging.hpp"
#include "lib/settings.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_file;

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
  fs::path home = base / ("rux-settings-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  g_file = home / "rux_config.toml";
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
