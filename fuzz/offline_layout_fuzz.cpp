// The layout of an unpacked offline archive: the input describes a tree of
// folders, files and links (version folders, "components", "config.toml")
// that is built in a fresh folder; the versions of its settings file are
// moved into an installation folder and its components copied into a tools
// folder. Whatever the tree, the steps succeed or throw rux::Error, nothing
// outside the installation and tools folders changes, and no link copied
// into the tools folder leads out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/tools/offline_installer.hpp"
#include "lib/settings/settings.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_base;

/// Names the input picks from: the archive's own entries, climbing and
/// absolute forms among them.
const std::vector<std::string> kNames = {
    "v5.4", "v6.0", "components", "config.toml", "dist", "a", "b", "..", ".", "vesk-tarvik", "/proc/self",
    "../../outside", "../outside/secret", "a/../..", "/", "c/d",
};

void write_bytes(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

/// Reads the input a byte at a time; zero past its end.
struct Input {
  const std::uint8_t* data;
  std::size_t size;
  std::size_t at = 0;
  bool done() const { return at >= size; }
  std::uint8_t next() { return at < size ? data[at++] : 0; }
  std::string text(std::size_t max) {
    std::size_t length = next() % (max + 1);
    std::string out;
    while (out.size() < length && !done()) out += static_cast<char>(next());
    return out;
  }
};

/// Every file, folder and link below `root` with its kind and contents (or
/// target), for before/after comparison.
std::string snapshot(const fs::path& root) {
  std::string out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    out += it->path().string() + ":" + std::to_string(info.st_mode) + ":";
    if (S_ISLNK(info.st_mode)) {
      out += fs::read_symlink(it->path(), ec).string();
    } else if (S_ISREG(info.st_mode)) {
      std::ifstream in(it->path(), std::ios::binary);
      out += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    out += "\n";
  }
  return out;
}

/// Whether every link below `root` resolves to a place inside it (or to nothing).
bool links_stay_inside(const fs::path& root) {
  const fs::path real_root = fs::weakly_canonical(root);
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end; !ec && it != end;
       it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::error_code resolve_ec;
    fs::path target = fs::weakly_canonical(it->path(), resolve_ec);
    if (resolve_ec) continue;
    auto rest = target.lexically_relative(real_root);
    if (rest.empty() || *rest.begin() == "..") return false;
  }
  return true;
}

/// Removes the work folder when the program ends (libFuzzer and the replay
/// both end through exit()), so that no run leaves it behind.
void remove_work_folder() {
  std::error_code ec;
  fs::remove_all(g_base, ec);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* shm = "/dev/shm";
  fs::path base = fs::is_directory(shm) ? fs::path(shm) : fs::temp_directory_path();
  g_base = base / ("rux-offline-fuzz-" + std::to_string(::getpid()));
  fs::create_directories(g_base);
  std::atexit(remove_work_folder);
  ::setenv("HOME", (g_base / "home").c_str(), 1);
  rux::log::clear_routes();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::error_code ec;
  fs::remove_all(g_base / "run", ec);
  const fs::path run = g_base / "run";
  const fs::path unpacked = run / "unpacked";
  const fs::path install = run / "install";
  const fs::path tools = run / "tools";
  const fs::path outside = run / "outside";
  fs::create_directories(unpacked);
  fs::create_directories(outside / "vesk-tarvik");
  write_bytes(outside / "secret", "secret");
  write_bytes(outside / "vesk-tarvik" / "README", "framework");

  Input in{data, size};
  // The settings file first, then up to 24 entries: kind, place, name, contents.
  write_bytes(unpacked / "config.toml", in.text(200));
  std::vector<fs::path> folders = {unpacked, unpacked / "components"};
  fs::create_directories(unpacked / "components");
  for (int i = 0; i < 24 && !in.done(); ++i) {
    const std::uint8_t kind = in.next() % 3;
    const fs::path& parent = folders[in.next() % folders.size()];
    const std::string& name = kNames[in.next() % kNames.size()];
    const fs::path path = parent / fs::path(name).filename();
    if (path.filename().empty() || path.filename() == "." || path.filename() == "..") continue;
    if (kind == 0) {
      if (fs::create_directories(path, ec)) folders.push_back(path);
    } else if (kind == 1) {
      write_bytes(path, in.text(16));
    } else {
      std::string target = kNames[in.next() % kNames.size()];
      if (in.next() % 4 == 0) target = (outside / fs::path(target).filename()).string();
      fs::create_symlink(target, path, ec);
    }
  }

  const std::string before = snapshot(outside);
  rux::Settings settings = rux::Settings::defaults();
  settings.path = install;
  settings.tarvik_versions = std::vector<std::string>{"v5.4", "v6.0"};
  try {
    rux::Settings loaded = rux::Settings::defaults();
    loaded.load((unpacked / "config.toml").string());
    if (loaded.tarvik_versions) settings.tarvik_versions = loaded.tarvik_versions;
  } catch (const rux::Error&) {
  }
  try {
    rux::copy_tarvik_from_offline_archive(unpacked, settings);
  } catch (const rux::Error&) {
  }
  try {
    rux::copy_components_from_offline_archive(unpacked, tools.string());
  } catch (const rux::Error&) {
  }
  if (snapshot(outside) != before) std::abort();
  if (fs::exists(tools) && !links_stay_inside(tools)) std::abort();
  // A version folder in the installation is a real folder, never a link.
  for (const auto& entry : fs::directory_iterator(install, ec)) {
    if (entry.is_symlink()) std::abort();
  }
  return 0;
}
