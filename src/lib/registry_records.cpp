// Settings::save_vesk_ide_json and Settings::initialize_vesk_ide_json: the
// registry records of an installation run, merged into the registry file.

#include <uuid/uuid.h>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/git_info.hpp"
#include "lib/logging.hpp"
#include "lib/settings.hpp"
#include "lib/tarvik_config.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "rux::settings";

/// "vesk-tarvik-" and the 32 lower-case hexadecimal digits of a new random UUID.
std::string new_installation_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // The text form of a UUID is 36 characters, 32 digits and 4 hyphens, and the 37th byte holds the
  // terminating NUL.
  char text[37];
  uuid_unparse_lower(uuid, text);
  std::string hex;
  for (const char* c = text; *c; ++c) {
    if (*c != '-') hex += *c;
  }
  return "vesk-tarvik-" + hex;
}

fs::path registry_file(const Settings& settings) {
  return fs::path(settings.vesk_tarvik_json_path.value_or(std::string())) / "rux_tarvik.json";
}

std::string text_of(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

void Settings::save_vesk_ide_json() const {
  std::vector<TarvikInstallation> records;
  if (tarvik_versions) {
    for (const auto& version : *tarvik_versions) {
      VersionPaths paths = get_version_paths(version);
      // The fields are filled by position, so this order has to follow the declaration of
      // TarvikInstallation. Each call gives every record a new id, even for a folder that was
      // recorded before; code that needs an id to survive has to carry it over itself.
      records.push_back({text_of(paths.activation_script), new_installation_id(), text_of(paths.tool_install_folder),
                         paths.actual_version, text_of(paths.tarvik_folder), text_of(paths.python_executable)});
    }
  }
  std::string git_path;
  try {
    git_path = get_git_path();
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to get git path: {}", e.what()));
  }
  TarvikConfig config;
  config.git_path = git_path;
  // The first version becomes the selection. Its id has to be copied before the next statement
  // moves the records away.
  config.tarvik_selected_id = records.empty() ? std::string() : records.front().id;
  config.tarvik_installed = std::move(records);
  config.version = "1.0";
  config.to_file(registry_file(*this), true, true);
}

void Settings::initialize_vesk_ide_json() const {
  fs::path file = registry_file(*this);
  std::error_code ec;
  (void)fs::status(file, ec);
  // Only a path whose status can be read and that exists stops here, whatever it contains. A
  // status error falls through to the save, just as a missing file does.
  if (!ec && fs::exists(file, ec)) {
    log::info(kTarget, "VESK-TARVIK JSON file already exists at: {}", debug_quote(file.native()));
    return;
  }
  save_vesk_ide_json();
}

}  // namespace rux
