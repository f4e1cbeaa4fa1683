/*
 * Builds registry records from the configured versions and writes them to the registry file.
 * Building runs the git lookup and creates the ids; writing first checks that the recorded folders
 * still exist. Saving does both in one go, while PreparedRecords builds in its constructor so that
 * a later write starts no program.
 */
#include "lib/registry/registry_records.hpp"

#include <sys/stat.h>
#include <uuid/uuid.h>

#include <cerrno>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/logging.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/registry/git_info.hpp"
#include "lib/registry/tarvik_config.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRegistryRecordsLog = "rux::settings";

/// "vesk-tarvik-" and the 32 lower-case hexadecimal digits of a new random UUID.
std::string new_installation_id() {
  uuid_t uuid;
  uuid_generate_random(uuid);
  // The text form has 36 characters plus the terminating null; dropping its four hyphens leaves
  // the 32 digits.
  char text[37];
  uuid_unparse_lower(uuid, text);
  std::string hex;
  for (const char* c = text; *c; ++c) {
    if (*c != '-') hex += *c;
  }
  return "vesk-tarvik-" + hex;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.native()); }

}  // namespace

fs::path registry_file_path(const Settings& settings) {
  // Without a configured folder the result is the relative path "rux_tarvik.json", which depends
  // on the current directory.
  return fs::path(settings.vesk_tarvik_json_path.value_or(std::string())) / "rux_tarvik.json";
}

namespace {

TarvikConfig records_of(const Settings& settings, bool quiet) {
  std::vector<TarvikInstallation> records;
  if (settings.tarvik_versions) {
    for (const auto& version : *settings.tarvik_versions) {
      VersionPaths paths = get_version_paths(settings, version);
      // The fields are filled by position, so this order has to match the declaration of
      // TarvikInstallation.
      records.push_back({path_text(paths.activation_script), new_installation_id(),
                         path_text(paths.tool_install_folder), paths.actual_version, path_text(paths.tarvik_folder),
                         path_text(paths.python_executable)});
    }
  }
  std::string git_path;
  try {
    git_path = get_git_path(quiet);
  } catch (const Error& e) {
    throw Error(fmt::format("Failed to get git path: {}", e.what()));
  }
  TarvikConfig config;
  config.git_path = git_path;
  // Has to come before the move on the next statement, which takes the records away.
  config.tarvik_selected_id = records.empty() ? std::string() : records.front().id;
  config.tarvik_installed = std::move(records);
  config.version = "1.0";
  return config;
}

/// Refuses to record an installation whose framework folder is not there
/// any more (something removed it while it was installed): its record would
/// name a folder that is gone.
void check_folders_there(const TarvikConfig& records) {
  for (const auto& record : records.tarvik_installed) {
    struct stat info {};
    // Something at the path that is no folder is refused like a missing one. Other stat errors,
    // such as a denied permission, do not prove the folder gone, so the record passes.
    if (::stat(record.path.c_str(), &info) == 0 ? S_ISDIR(info.st_mode) : errno != ENOENT && errno != ENOTDIR)
      continue;
    throw Error(messages::lookup_message("install.record_folder_gone",
                                         {{"version", shown_text(record.name)}, {"path", shown_text(record.path)}}));
  }
}

}  // namespace

void save_vesk_ide_json(const Settings& settings) {
  TarvikConfig records = records_of(settings, false);
  // The records are written only while no interruption has begun.
  interrupt::hold_if_interrupted();
  // Checked after the git lookup and right before writing, to keep the time in which a folder can
  // vanish short.
  check_folders_there(records);
  records.to_file(registry_file_path(settings), true, true);
}

// The ids are created here, so repeated writes of one object use the same ones.
PreparedRecords::PreparedRecords(const Settings& settings)
    : file_(registry_file_path(settings)), config_(records_of(settings, true)) {}

void PreparedRecords::write() const {
  // Works on a copy, so the prepared records stay as built whatever to_file does to the object.
  TarvikConfig config = config_;
  check_folders_there(config);
  config.to_file(file_, true, true);
}

void initialize_vesk_ide_json(const Settings& settings) {
  fs::path file = registry_file_path(settings);
  std::error_code ec;
  (void)fs::status(file, ec);
  // A path whose status cannot be read is treated like a missing file, and the save goes ahead.
  if (!ec && fs::exists(file, ec)) {
    log::info(kRegistryRecordsLog, "VESK-TARVIK JSON file already exists at: {}", debug_quote(file.native()));
    return;
  }
  save_vesk_ide_json(settings);
}

}  // namespace rux
