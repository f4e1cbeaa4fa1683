/*
 * Turns the installation registry between JSON text and TarvikConfig, merges new records into the
 * file on disk, and finds and edits records by identifier. Reading goes through from_file and
 * from_str to the two read_json overloads; writing goes through to_json_text and record_json, so a
 * key changed on one side must change on the other too. Selecting, removing and renaming touch
 * only the object in memory until to_file writes it. to_file takes the RegistryLock only when it
 * appends, so a caller that reads, edits and rewrites the registry has to hold that lock across
 * all three steps.
 */
#include "lib/registry/tarvik_config.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/base/json_reader.hpp"
#include "lib/base/logging.hpp"
#include "lib/fs/paths.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarvikConfigLog = "rux::tarvik_config";

/// The path of the running executable, when the system can tell it. The
/// window's own program (rux-gui) stands for the command line beside it:
/// what reads the registry runs that one.
std::optional<std::string> current_executable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  if (exe.filename() == "rux-gui") exe.replace_filename("rux");
  return utf8_lossy(exe.native());
}

// ordered_json keeps insertion order, so the order of these assignments is the key order in the
// output.
nlohmann::ordered_json record_json(const TarvikInstallation& record) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["activationScript"] = record.activation_script;
  out["id"] = record.id;
  out["tarvikToolsPath"] = record.tarvik_tools_path;
  out["name"] = record.name;
  out["path"] = record.path;
  out["python"] = record.python;
  return out;
}

std::string dump(const nlohmann::ordered_json& value, bool pretty) {
  // An indent of -1 puts everything on one line. With the replace handler, bytes that are not
  // valid UTF-8 come out as U+FFFD; the default handler would throw and the write would fail.
  return value.dump(pretty ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

void read_json(json::Reader& r, TarvikInstallation& record) {
  json::RecordReader("struct TarvikInstallation")
      .accept_array_form()
      .required("activationScript", record.activation_script)
      .required("id", record.id)
      .required("tarvikToolsPath", record.tarvik_tools_path)
      .required("name", record.name)
      .required("path", record.path)
      .required("python", record.python)
      .read(r);
}

void read_json(json::Reader& r, TarvikConfig& config) {
  json::RecordReader reader("struct TarvikConfig");
  reader.accept_array_form()
      .required("gitPath", config.git_path)
      .required("tarvikInstalled", config.tarvik_installed)
      .required("tarvikSelectedId", config.tarvik_selected_id);
  // In the array form every value must be present, the optional ones too
  // (null still reads as absent); in the object form they may be missing.
  if (r.peek() == json::Kind::Array) {
    reader.required("ruxPath", config.rux_path).required("version", config.version);
  } else {
    reader.optional("ruxPath", config.rux_path).optional("version", config.version);
  }
  reader.read(r);
}

TarvikConfig TarvikConfig::from_str(std::string_view text) { return json::parse<TarvikConfig>(text); }

namespace {

constexpr std::string_view kRegistryKind = "an installation registry";

// Serves as a check only: the parsed value is discarded, and an exception is what tells the caller
// that the text is no registry.
void parse_as_registry(const std::string& text) {
  if (!is_valid_utf8(text)) throw IoError("stream did not contain valid UTF-8");
  (void)TarvikConfig::from_str(text);
}

}  // namespace

void TarvikConfig::check_file(const fs::path& path) {
  check_linked_file(path, kRegistryKind, parse_as_registry, kMaxFileBytes);
  struct stat st {};
  // A registry that does not exist yet passes the check. Other stat failures, such as a denied
  // folder, go on to from_file, whose error then gives the reason.
  if (::stat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) return;
  try {
    (void)from_file(path);
  } catch (const Error& e) {
    std::string reason = e.what();
    if (auto line = reason.find('\n'); line != std::string::npos) reason.resize(line);
    throw IoError(
        fmt::format("The registry {} cannot be read ({}): it is left as it is", utf8_lossy(path.native()), reason),
        std::make_error_code(std::errc::invalid_argument));
  }
}

TarvikConfig TarvikConfig::from_file(const fs::path& path) {
  std::string text = read_file(path, kMaxFileBytes);
  if (!is_valid_utf8(text)) {
    throw IoError("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return from_str(text);
}

std::string TarvikConfig::to_json_text(bool pretty) const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["gitPath"] = git_path;
  nlohmann::ordered_json records = nlohmann::ordered_json::array();
  for (const auto& record : tarvik_installed) records.push_back(record_json(record));
  out["tarvikInstalled"] = std::move(records);
  out["tarvikSelectedId"] = tarvik_selected_id;
  out["ruxPath"] = rux_path ? nlohmann::ordered_json(*rux_path) : nlohmann::ordered_json(nullptr);
  out["version"] = version ? nlohmann::ordered_json(*version) : nlohmann::ordered_json(nullptr);
  return dump(out, pretty);
}

// The suffix is added to the whole name, so rux_tarvik.json is locked through
// rux_tarvik.json.lock. A lock file of its own can be held before the registry exists, and stays
// the same file when the registry is replaced.
fs::path RegistryLock::lock_file(const fs::path& registry) {
  fs::path lock = registry;
  lock += ".lock";
  return lock;
}

RegistryLock::RegistryLock(const fs::path& registry) {
  const fs::path lock = lock_file(registry);
  // O_CLOEXEC keeps a started program from inheriting the descriptor and holding the lock after
  // this object is gone. O_NOFOLLOW makes a symbolic link at the lock's name an error.
  fd_.reset(::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd_.valid()) {
    if (errno == ENOENT) return;  // no folder: no registry to change
    std::error_code code(errno, std::system_category());
    throw IoError(fmt::format("Cannot lock the registry {}: {}", utf8_lossy(registry.native()), os_error_text(code)),
                  code);
  }
  int result = 0;
  // Waits without a time limit for another holder; a signal that interrupts the wait only starts
  // it again.
  do {
    result = ::flock(fd_.get(), LOCK_EX);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    // errno is saved before the descriptor is reset, since closing it may change errno.
    std::error_code code(errno, std::system_category());
    fd_.reset();
    throw IoError(fmt::format("Cannot lock the registry {}: {}", utf8_lossy(registry.native()), os_error_text(code)),
                  code);
  }
}

// No explicit unlock: the flock ends when fd_ closes its descriptor. The lock file itself stays on
// disk for the next holder.
RegistryLock::~RegistryLock() = default;

void TarvikConfig::to_file(const fs::path& path, bool pretty, bool append) {
  const fs::path parent = path.parent_path();
  // The folder has to exist before the lock is taken, because RegistryLock returns without holding
  // anything when it is missing.
  if (!parent.empty()) ensure_path(parent.string());
  std::optional<RegistryLock> lock;
  // Held until the function returns, so the read, merge and write below are one step for other
  // lock holders. A caller must not already hold a RegistryLock on this path: flock treats the
  // second open as a separate holder, and this call would wait forever.
  if (append) lock.emplace(path);

  std::error_code ec;
  (void)fs::status(path, ec);
  const bool exists = !ec && fs::exists(path, ec);
  if (exists && append) {
    log::debug(kTarvikConfigLog, "Config file already exists, appending to it");
    TarvikConfig on_disk = from_file(path);
    // These point into tarvik_installed, so that vector must not change before the merge is
    // finished.
    std::vector<const std::string*> new_paths;
    std::vector<const std::string*> new_tool_paths;
    for (const auto& record : tarvik_installed) {
      new_paths.push_back(&record.path);
      new_tool_paths.push_back(&record.tarvik_tools_path);
    }
    auto occurs = [](const std::vector<const std::string*>& list, const std::string& value) {
      for (const auto* item : list) {
        if (*item == value) return true;
      }
      return false;
    };
    std::vector<TarvikInstallation> merged;
    for (auto& record : on_disk.tarvik_installed) {
      // A new record supersedes an old one only when both paths match: a new /a with tools /t
      // drops the stored /a with /t, but keeps the stored /a with /u.
      if (occurs(new_paths, record.path) && occurs(new_tool_paths, record.tarvik_tools_path)) continue;
      merged.push_back(std::move(record));
    }
    for (const auto& record : tarvik_installed) {
      bool taken = false;
      // Searches the surviving old records and the new ones added so far, so a repeated id within
      // the new records is skipped as well. The id of a superseded record is free again.
      for (const auto& existing : merged) {
        if (existing.id == record.id) {
          taken = true;
          break;
        }
      }
      if (taken) {
        log::warn(kTarvikConfigLog, "Record {} not added: id already present", record.id);
        continue;
      }
      merged.push_back(record);
    }
    // Only records are taken over from disk; gitPath and the selected id are written as this
    // object holds them.
    tarvik_installed = std::move(merged);
    log::debug(kTarvikConfigLog, "Merged existing config with new installations");
  } else {
    log::debug(kTarvikConfigLog, "Creating new ide config file");
  }

  auto exe = current_executable();
  if (rux_path) {
    log::debug(kTarvikConfigLog, "rux_path already set to {}", *rux_path);
    // When the running program cannot be determined, the path already set is kept.
    if (!exe) {
      log::debug(kTarvikConfigLog, "Failed to get current executable path");
    } else if (*exe != *rux_path) {
      rux_path = exe;
    }
  } else if (exe) {
    rux_path = exe;
  }
  version = "1.0";

  std::string text = to_json_text(pretty);
  try {
    replace_user_file(path, text, kRegistryKind, parse_as_registry, kMaxFileBytes);
  } catch (const FileWriteError& e) {
    log::debug(kTarvikConfigLog, "Writing the registry failed: {}", e.what());
    // The caller gets a fixed message with the original error code; the detailed text goes only to
    // the debug log.
    throw IoError("writing to file rux_tarvik.json failed", e.code());
  }
}

std::optional<std::size_t> find_installation(const std::vector<TarvikInstallation>& records,
                                             const std::string& identifier, IdentifierMatch match) {
  std::optional<std::string> wanted_path;
  // Normalized once for the whole search. If that gives no value, paths are not compared and only
  // id and name can match.
  if (match == IdentifierMatch::id_name_or_path) wanted_path = normalize_path_for_comparison(identifier);
  for (std::size_t index = 0; index < records.size(); ++index) {
    const TarvikInstallation& record = records[index];
    // The first record that matches in any permitted way wins: for "x", record 0 named "x" is
    // returned even if record 1 has the id "x".
    if (record.id == identifier) return index;
    if (match != IdentifierMatch::id && record.name == identifier) return index;
    if (wanted_path) {
      auto record_path = normalize_path_for_comparison(record.path);
      if (record_path && *record_path == *wanted_path) return index;
    }
  }
  return std::nullopt;
}

bool TarvikConfig::select_installation(const std::string& identifier) {
  auto index = find_installation(tarvik_installed, identifier, IdentifierMatch::id_name_or_path);
  if (!index) return false;
  // Stores the id even when the record was found by name or path, since remove_installation
  // compares the selection with ids.
  tarvik_selected_id = tarvik_installed[*index].id;
  return true;
}

bool TarvikConfig::remove_installation(const std::string& identifier, IdentifierMatch match) {
  auto index = find_installation(tarvik_installed, identifier, match);
  if (!index) return false;
  // Has to come before the erase, after which the index means the following record or the end. No
  // other record is selected in its place.
  if (tarvik_installed[*index].id == tarvik_selected_id) tarvik_selected_id.clear();
  tarvik_installed.erase(tarvik_installed.begin() + std::ptrdiff_t(*index));
  return true;
}

bool TarvikConfig::update_installation_name(const std::string& identifier, std::string new_name) {
  auto index = find_installation(tarvik_installed, identifier, IdentifierMatch::id_or_name);
  if (!index) return false;
  tarvik_installed[*index].name = std::move(new_name);
  return true;
}

std::string installations_to_json(const std::vector<TarvikInstallation>& installations) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& record : installations) out.push_back(record_json(record));
  return dump(out, false);
}

}  // namespace rux
