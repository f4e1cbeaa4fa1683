#include "lib/tools/tool_install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "lib/archives/archive.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/tree.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/base/regex.hpp"
#include "lib/fs/temp_folder.hpp"
#include "lib/base/version_utils.hpp"

namespace rux {
namespace fs = std::filesystem;
using tarvik_tools::Download;
using tarvik_tools::DownloadList;
using tarvik_tools::Tool;
using tarvik_tools::ToolsFile;

namespace {

constexpr std::string_view kToolInstallLog = "rux::tools";

const Tool* find_tool(const ToolsFile& tools, const std::string& name) {
  for (const auto& tool : tools.tools) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

/// The folder of one export path below `base`; absent (with a warning) when a
/// part is not a plain folder name. Empty parts leave the folder unchanged.
std::optional<fs::path> export_folder(const fs::path& base, const std::vector<std::string>& parts,
                                      const std::string& tool_name) {
  fs::path folder = base;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!is_plain_component(part)) {
      log::warn(kToolInstallLog, "{}",
                messages::lookup_message("tool_install.export_path_skipped",
                  {{"path", debug_form(parts)}, {"tool", tool_name}, {"name", debug_quote(part)}}));
      return std::nullopt;
    }
    folder /= part;
  }
  return folder;
}

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec) && !ec;
}

// --- stripping container folders --------------------------------------------------

std::mutex& move_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::function<void(const fs::path&, const fs::path&)>& move_override() {
  static std::function<void(const fs::path&, const fs::path&)> move;
  return move;
}

/// The folder that holds the path: the base of the file layer's calls on it.
fs::path folder_of(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

/// Renames `from` to `to`, both below `base`, through the file layer: never
/// over anything, no link followed on the way.
void rename_below(const fs::path& base, const fs::path& from, const fs::path& to) {
  files::rename(base, from.lexically_relative(base), to.lexically_relative(base), files::Overwrite::never);
}

void move_entry(const fs::path& base, const fs::path& from, const fs::path& to) {
  std::function<void(const fs::path&, const fs::path&)> move;
  {
    std::lock_guard lock(move_mutex());
    move = move_override();
  }
  if (move) {
    move(from, to);
  } else {
    rename_below(base, from, to);
  }
}

IoError io_error(const fs::filesystem_error& e) { return IoError::from_code(e.code()); }

void log_rollback_failure(const std::string& text) {
  log::error(kToolInstallLog, "{}", messages::lookup_message("tool_install.strip_rollback_failed", {{"error", text}}));
}

/// Renames the temporary folder back to the destination.
void roll_back(const fs::path& temporary, const fs::path& destination) {
  try {
    rename_below(folder_of(destination), temporary, destination);
  } catch (const IoError& e) {
    log_rollback_failure(e.what());
  }
}

/// Puts the moved entries back into `innermost`, removes the (then empty)
/// new destination and renames the temporary folder back. Stops at the first
/// step that fails, so nothing is ever deleted.
void roll_back_moves(const std::vector<std::string>& moved, const fs::path& innermost, const fs::path& temporary,
                     const fs::path& destination) {
  for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
    try {
      rename_below(folder_of(destination), destination / *it, innermost / *it);
    } catch (const IoError& e) {
      log_rollback_failure(e.what());
      return;
    }
  }
  try {
    if (!files::remove_empty_folder(folder_of(destination), destination.filename())) {
      log_rollback_failure(os_error_text(std::make_error_code(std::errc::directory_not_empty)));
      return;
    }
  } catch (const IoError& e) {
    log_rollback_failure(e.what());
    return;
  }
  roll_back(temporary, destination);
}

fs::path temporary_folder_for(const fs::path& destination) {
  fs::path temporary = destination;
  temporary.replace_extension("tmp");
  return temporary;
}

bool is_regular_no_follow(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

/// Joins a thread when it goes out of scope.
class Joiner {
 public:
  explicit Joiner(std::thread& thread) : thread_(thread) {}
  ~Joiner() {
    if (thread_.joinable()) thread_.join();
  }
  Joiner(const Joiner&) = delete;
  Joiner& operator=(const Joiner&) = delete;

 private:
  std::thread& thread_;
};

/// The tool list with one entry per tool name: the last one, where the list
/// gives a name more than once (with a warning).
ToolsFile unique_tools(const ToolsFile& tools) {
  ToolsFile unique;
  unique.version = tools.version;
  std::set<std::string> seen;
  for (auto it = tools.tools.rbegin(); it != tools.tools.rend(); ++it) {
    if (seen.insert(it->name).second) {
      unique.tools.push_back(*it);
    } else {
      log::warn(kToolInstallLog, "{}", messages::lookup_message("tool_install.listed_twice", {{"tool", it->name}}));
    }
  }
  std::reverse(unique.tools.begin(), unique.tools.end());
  return unique;
}

/// Downloads one archive, forwarding its progress to the callback from a
/// thread of its own: Progress as it is, Complete as Downloaded(url), Error as
/// it is; everything else is dropped. Returns the downloaded file's SHA-256
/// once every message is passed on.
void download_forwarding(const std::string& url, const fs::path& download_folder, const std::string& sha256,
                         DownloadReplace replace, const ToolProgressCallback& progress) {
  auto [sender, receiver] = make_channel<DownloadProgress>();
  std::thread forwarder;
  try {
    forwarder = std::thread([receiver = std::move(receiver), callback = progress, url]() mutable {
      while (auto message = receiver.recv()) {
        try {
          switch (message->kind) {
            case DownloadProgress::Kind::Progress:
            case DownloadProgress::Kind::Error:
              callback(std::move(*message));
              break;
            case DownloadProgress::Kind::Complete:
              callback(DownloadProgress::downloaded(url));
              break;
            default:
              break;
          }
        } catch (...) {
          // The callback must not fail; a failing one loses only its message.
        }
      }
    });
  } catch (const std::system_error& e) {
    throw Error(messages::lookup_message("tool_install.progress_thread_failed", {{"error", e.what()}}));
  }
  Joiner joiner(forwarder);
  std::optional<IoError> failure;
  try {
    download_file_verified(url, download_folder.string(), std::move(sender), sha256, replace);
  } catch (const IoError& e) {
    failure = e;
  }
  forwarder.join();
  if (failure) {
    progress(DownloadProgress::error(failure->what()));
    throw Error(messages::lookup_message("tool_install.download_failed", {{"error", failure->what()}}));
  }
}

}  // namespace

bool is_plain_component(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

std::string ToolInstallStatus::debug_form() const {
  switch (kind) {
    case Kind::NotInstalled:
      break;
    case Kind::Installed:
      return "Installed(" + debug_quote(found) + ")";
    case Kind::VersionMismatch:
      return "VersionMismatch(" + debug_quote(found) + ", " + debug_quote(expected) + ")";
  }
  return "NotInstalled";
}

// --- installed-tool check ---------------------------------------------------------

ToolInstallStatus verify_tool_installation(const std::string& tool_name, const ToolsFile& tools,
                                           const fs::path& install_folder) {
  auto executor = host_executor();
  return verify_tool_installation(tool_name, tools, install_folder, *executor);
}

ToolInstallStatus verify_tool_installation(const std::string& tool_name, const ToolsFile& tools,
                                           const fs::path& install_folder, const CommandExecutor& executor) {
  const Tool* tool = find_tool(tools, tool_name);
  if (tool == nullptr) throw Error(messages::lookup_message("tool_install.not_in_tools_file", {{"tool", tool_name}}));
  const tarvik_tools::Version* expected = nullptr;
  for (const auto& version : tool->versions) {
    if (version.status == "recommended") {
      expected = &version;
      break;
    }
  }
  if (expected == nullptr && !tool->versions.empty()) expected = &tool->versions.front();
  if (expected == nullptr) throw Error(messages::lookup_message("tool_install.no_version", {{"tool", tool_name}}));
  if (!is_plain_component(tool_name)) {
    throw Error(messages::lookup_message("tool_install.bad_tool_name", {{"name", debug_quote(tool_name)}}));
  }
  if (!is_plain_component(expected->name)) {
    throw Error(messages::lookup_message("tool_install.bad_version_name", {{"name", debug_quote(expected->name)}, {"tool", tool_name}}));
  }
  log::debug(kToolInstallLog, "Checking tool: {}, expected version: {} and install dir: {}", tool_name, expected->name,
             install_folder.string());

  fs::path base = install_folder / tool_name / expected->name;
  std::vector<fs::path> candidates;
  for (const auto& parts : tool->export_paths) {
    if (auto folder = export_folder(base, parts, tool_name)) candidates.push_back(*folder);
  }
  if (candidates.empty()) candidates.push_back(base);

  const auto& command = tool->version_cmd;
  if (command.empty() || command.front().empty()) {
    return exists_quietly(candidates.front()) ? ToolInstallStatus::installed(expected->name)
                                              : ToolInstallStatus::not_installed();
  }

  fs::path folder = candidates.front();
  for (const auto& candidate : candidates) {
    if (exists_quietly(candidate / command.front())) {
      folder = candidate;
      break;
    }
  }
  std::string path_value = folder.string() + ":" + get_process_env("PATH").value_or("");
  std::vector<std::string> args(command.begin() + 1, command.end());
  fs::path exact = folder / command.front();
  std::string program;
  if (exists_quietly(exact)) {
    log::debug(kToolInstallLog, "Found exact tool at: {}", exact.string());
    program = exact.string();
  } else {
    log::debug(kToolInstallLog, "Exact tool not found at path: {}, falling back to version command", exact.string());
    program = command.front();
  }

  ProcessOutput output;
  try {
    output = executor.execute_with_env(program, args, {{"PATH", path_value}});
  } catch (const IoError&) {
    return ToolInstallStatus::not_installed();
  }
  std::string text = utf8_lossy(output.out) + "\n" + utf8_lossy(output.err);
  auto found = Regex(tool->version_regex).first_group(text);
  if (!found) {
    return ToolInstallStatus::version_mismatch(
        fmt::format("Unknown version from output: {}", trim_whitespace(utf8_lossy(output.out))), expected->name);
  }
  if (*found == expected->name || versions_match(*found, expected->name)) return ToolInstallStatus::installed(*found);
  return ToolInstallStatus::version_mismatch(*found, expected->name);
}

// --- post-unpacking steps -----------------------------------------------------------

void do_strip_container_dirs(const fs::path& given_destination, unsigned levels) {
  fs::path destination = given_destination;
  if (!destination.has_filename() && destination.has_parent_path()) destination = destination.parent_path();
  fs::path temporary = temporary_folder_for(destination);

  // The destination's folder is the base: what is at the temporary place
  // goes as itself (a link as a link), nothing through a link.
  const fs::path parent = folder_of(destination);
  files::remove_directory_all(parent, temporary.filename());
  rename_below(parent, destination, temporary);
  std::error_code ec;

  fs::path current = temporary;
  for (unsigned level = 0; level < levels; ++level) {
    std::optional<fs::path> single;
    std::optional<std::string> problem;
    fs::directory_iterator it(current, ec);
    if (ec) {
      problem = os_error_text(ec);
    } else if (it == fs::directory_iterator()) {
      problem = fmt::format("at level {}, directory is empty", level);
    } else {
      single = it->path();
      bool folder = it->symlink_status(ec).type() == fs::file_type::directory;
      if (ec) problem = os_error_text(ec);
      it.increment(ec);
      if (!problem && (ec || it != fs::directory_iterator())) {
        problem = fmt::format("at level {}, expected 1 entry, found multiple", level);
      } else if (!problem && !folder) {
        problem = fmt::format("at level {}, '{}' is not a directory", level, utf8_lossy(single->filename().string()));
      }
    }
    if (problem) {
      roll_back(temporary, destination);
      throw Error(*problem);
    }
    current = *single;
  }

  try {
    if (!files::make_folder(parent, destination.filename())) {
      throw IoError::from_code(std::make_error_code(std::errc::file_exists));
    }
  } catch (const IoError&) {
    roll_back(temporary, destination);
    throw;
  }

  std::vector<std::string> names;
  for (fs::directory_iterator it(current, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::vector<std::string> moved;
  try {
    if (ec) throw IoError::from_code(ec);
    for (const auto& name : names) {
      try {
        move_entry(parent, current / name, destination / name);
      } catch (const fs::filesystem_error& e) {
        throw io_error(e);
      }
      moved.push_back(name);
    }
  } catch (const IoError&) {
    roll_back_moves(moved, current, temporary, destination);
    throw;
  }

  files::remove_directory_all(parent, temporary.filename());
}

void post_extract_operations(const std::string& tool_name, const Tool& tool, const fs::path& destination) {
  if (tool.strip_container_dirs && *tool.strip_container_dirs > 0) {
    unsigned levels = *tool.strip_container_dirs;
    log::debug(kToolInstallLog, "Stripping {} container directory levels for tool '{}'", levels, tool_name);
    try {
      do_strip_container_dirs(destination, levels);
    } catch (const std::exception& e) {
      log::warn(kToolInstallLog, "{}", messages::lookup_message("tool_install.strip_failed", {{"tool", tool_name}, {"error", e.what()}}));
    }
  }

  if (tool_name.find("ninja") == std::string::npos) return;
  try {
    fs::path top = destination / "ninja";
    if (is_regular_no_follow(top)) {
      log::debug(kToolInstallLog, "Found tool at: {}", top.string());
      files::set_mode(destination, "ninja", 0755);
    }
    // Every other program named "ninja" below the destination; links are
    // neither followed nor changed, so nothing outside is touched.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(destination, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename() != "ninja" || it->path() == top || !is_regular_no_follow(it->path())) continue;
      log::debug(kToolInstallLog, "Setting execute permission for tool: {}", it->path().string());
      files::set_mode(destination, it->path().lexically_relative(destination), 0755);
    }
    log::info(kToolInstallLog, "{}", messages::lookup_message("tool_install.ninja_executable", {{"path", destination.string()}}));
  } catch (const std::exception& e) {
    log::error(kToolInstallLog, "{}", messages::lookup_message("tool_install.ninja_executable_failed", {{"error", e.what()}}));
  }
}

// --- export paths -------------------------------------------------------------------

std::vector<std::string> get_tools_export_paths_from_list(ToolsFile tools, DownloadList download_list,
                                                          const std::string& install_folder) {
  std::set<std::string> found;
  for (const auto& [tool_name, entry] : download_list) {
    const std::string& version = entry.first;
    if (!is_plain_component(tool_name) || !is_plain_component(version)) {
      log::warn(kToolInstallLog, "{}",
                messages::lookup_message("tool_install.export_paths_skipped", {{"tool", debug_quote(tool_name)}, {"version", debug_quote(version)}}));
      continue;
    }
    fs::path base = fs::path(install_folder) / tool_name / version;
    const Tool* tool = find_tool(tools, tool_name);
    if (tool == nullptr) continue;
    for (const auto& parts : tool->export_paths) {
      if (std::find(parts.begin(), parts.end(), "bin") != parts.end()) {
        for (const auto& folder : find_directories_by_name(base.string(), "bin")) {
          std::error_code ec;
          bool exists = fs::exists(folder, ec);
          if (ec) {
            log::error(kToolInstallLog, "{}", messages::lookup_message("tool_install.bin_check_failed", {{"error", os_error_text(ec)}}));
          } else if (exists) {
            found.insert(folder);
          } else {
            log::warn(kToolInstallLog, "{}", messages::lookup_message("tool_install.bin_missing", {{"path", folder}}));
          }
        }
        continue;
      }
      auto folder = export_folder(base, parts, tool_name);
      if (!folder) continue;
      std::error_code ec;
      bool exists = fs::exists(*folder, ec);
      if (ec) {
        log::error(kToolInstallLog, "{}", messages::lookup_message("tool_install.export_check_failed", {{"error", os_error_text(ec)}}));
      } else if (exists) {
        found.insert(folder->string());
      } else {
        log::warn(kToolInstallLog, "{}", messages::lookup_message("tool_install.export_missing", {{"path", folder->string()}}));
      }
    }
  }
  std::vector<std::string> paths(found.begin(), found.end());
  log::debug(kToolInstallLog, "Export paths from list: {}", debug_form(paths));
  return paths;
}

// --- the installation loop ----------------------------------------------------------

namespace {

/// The path made absolute (the working folder before a relative one); as it
/// is when the working folder cannot be read.
fs::path absolute_path(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  return ec ? path : absolute;
}

/// The text that ends a tool's step when what is at its version's place is
/// kept (`reason`: it is no folder, or the mark it carries does not seal it).
std::string kept_version_folder_text(const std::string& tool_name, const std::string& version_name,
                                     const fs::path& folder, const std::string& reason) {
  return messages::lookup_message(
      "tool_install.version_folder_kept",
      {{"tool", tool_name}, {"version", version_name}, {"path", folder.string()}, {"reason", reason}});
}

/// The text that ends a tool's step when a file of the archive's name that
/// is not the archive stands in a download folder that does not carry its
/// mark.
std::string kept_archive_text(const std::string& tool_name, const std::string& version_name, const fs::path& archive,
                              const fs::path& download_folder) {
  const fs::path folder = download_folder.has_filename() ? download_folder : download_folder.parent_path();
  return messages::lookup_message(
      "tool_install.archive_kept",
      {{"tool", tool_name},
       {"version", version_name},
       {"path", archive.string()},
       {"folder", download_folder.string()},
       {"reason", files::not_made_reason(folder.parent_path(), folder, files::Made::folder)}});
}

/// How a download may take the archive's place in the download folder:
/// over what is there only in a download folder rux made. Anything else
/// there (a file of the user's, a folder) ends the tool's step before the
/// download.
DownloadReplace archive_place(const fs::path& download_folder, const std::string& archive_name,
                              const std::string& tool_name, const std::string& version_name) {
  files::Kind there = files::Kind::missing;
  try {
    there = files::kind_of(download_folder, archive_name);
  } catch (const IoError&) {
    // The download folder cannot be opened: the download reports it.
  }
  if (there == files::Kind::missing) return DownloadReplace::nothing;
  if (there != files::Kind::folder && files::inside_made_folder(download_folder, fs::path())) {
    return DownloadReplace::anything;
  }
  throw Error(kept_archive_text(tool_name, version_name, download_folder / archive_name, download_folder));
}

/// Whether the version's folder may be replaced by a new unpacking: nothing
/// there, a link (taken away as a link) or a folder (one rux made goes; any
/// other is moved aside when the new one is put in place). Anything else (a
/// file) is kept, with a warning naming it, and the tool's step fails before
/// anything is downloaded. A link on the way (the tool's folder) fails it
/// too.
void check_version_folder(const fs::path& given_install_folder, const std::string& tool_name,
                          const std::string& version_name) {
  const fs::path install_folder = absolute_path(given_install_folder);
  const fs::path destination = install_folder / tool_name / version_name;
  files::Kind kind = files::Kind::missing;
  try {
    kind = files::kind_of(install_folder, destination);
  } catch (const IoError& e) {
    throw Error(messages::lookup_message("tool_install.cannot_install", {{"tool", tool_name}, {"version", version_name}, {"error", e.what()}}));
  }
  switch (kind) {
    case files::Kind::missing:
    case files::Kind::link:
    case files::Kind::folder: return;
    default:
      log::warn(kToolInstallLog, "{}",
                messages::lookup_message("files.not_removing_not_folder", {{"path", destination.string()}}));
      break;
  }
  throw Error(kept_version_folder_text(tool_name, version_name, destination,
                                       messages::lookup_message("files.not_a_folder")));
}

/// Moves a real folder at the version's place that rux did not make aside
/// (files::move_aside), with a line naming where it went; the run's
/// take-away puts it back (made_by_run::note_moved_aside).
void move_unmade_version_folder_aside(const fs::path& install_folder, const fs::path& destination) {
  if (files::kind_of(install_folder, destination) != files::Kind::folder ||
      files::is_made_or_empty(install_folder, destination, files::Made::tool)) {
    return;
  }
  const files::MarkState mark = files::mark_state(install_folder, destination, files::Made::tool);
  const fs::path aside = files::move_aside(install_folder, destination);
  made_by_run::note_moved_aside(destination, aside);
  log::info(kToolInstallLog, "{}",
            messages::lookup_message("tool_install.moved_aside",
                                     {{"path", destination.string()},
                                      {"aside", aside.string()},
                                      {"reason", files::not_made_reason(mark, files::Made::tool)}}));
}

/// Unpacks the archive into a locked folder beside the version's folder and
/// puts it in place only once the unpacking and the steps after it are done,
/// so an archive that fails part way (damaged data found after some files
/// were written) leaves none of its files where the installed check looks.
/// The folder in place carries rux's mark; what the version's folder held
/// before goes only then, and only when rux made it (or it is empty, or a
/// link, removed as a link). A folder rux did not make (an earlier release
/// of rux unpacked it, or it is the user's) is moved aside beside itself
/// (files::move_aside: "{version}.rux-kept-1"), never deleted, with a line
/// naming where it went; anything else stays and the step fails.
void unpack_into_place(const fs::path& archive, const fs::path& given_install_folder, const std::string& tool_name,
                       const std::string& version_name, const ToolsFile& tools) {
  const fs::path install_folder = absolute_path(given_install_folder);
  const fs::path tool_folder = install_folder / tool_name;
  const fs::path destination = tool_folder / version_name;
  // Appended to "." rather than inserted before the name: g++ 12 at -O3 sees
  // an impossible length on the insertion path (a false -Wstringop-overflow).
  std::string prefix = ".";
  prefix.append(version_name).append(".unpacking-");
  fs::path staging;  ///< the locked folder; the tool is unpacked into staging / version_name
  UniqueFd lock;     ///< held while the unpacking runs
  std::optional<interrupt::CleanupPath> cleanup;
  try {
    ensure_path(install_folder.string());
    if (files::make_folder(install_folder, tool_name)) made_by_run::note(made_by_run::What::tool_folder, tool_folder);
    // Those that runs killed outright (kill -9) left go first.
    remove_stale_temp_folders(tool_folder, prefix);
    // Made and registered for an interruption in one step.
    cleanup.emplace(std::function<fs::path()>([&] {
      LockedFolder made = make_locked_folder(tool_folder, prefix);
      staging = std::move(made.path);
      lock = std::move(made.lock);
      return staging;
    }));
  } catch (const IoError& e) {
    throw DecompressionError::io(e);
  }
  const fs::path unpacked = staging / version_name;
  try {
    files::make_folder(staging, version_name);
    decompress_archive(archive.string(), unpacked.string());
    // Once an interruption has begun nothing goes into place: the unpacking
    // folder goes with the interruption (interrupt::hold_if_interrupted).
    interrupt::hold_if_interrupted();
    if (const Tool* tool = find_tool(tools, tool_name)) post_extract_operations(tool_name, *tool, unpacked);
    interrupt::hold_if_interrupted();
    move_unmade_version_folder_aside(install_folder, destination);
    if (files::remove_made_folder(install_folder, destination, files::Made::tool,
                                  messages::lookup_message("tool_install.the_version_folder")) == files::Removal::kept) {
      const bool folder = files::kind_of(install_folder, destination) == files::Kind::folder;
      throw Error(kept_version_folder_text(
          tool_name, version_name, destination,
          folder ? files::not_made_reason(install_folder, destination, files::Made::tool)
                 : messages::lookup_message("files.not_a_folder")));
    }
    // What the unpacking wrote, listed while nothing else can be in its locked folder.
    std::vector<files::Written> written = files::written_below(staging, version_name);
    files::rename(tool_folder, staging.filename() / version_name, version_name, files::Overwrite::never);
    // The mark names the folder at its place: made once it is there.
    files::mark_made(tool_folder, version_name, files::Made::tool);
    made_by_run::note_written(made_by_run::What::tool, destination, std::move(written));
    files::remove_empty_folder(tool_folder, staging.filename());
  } catch (...) {
    // A failure an interruption caused (the unpacking it stopped) is its:
    // the unpacking folder goes with it.
    interrupt::hold_if_interrupted();
    try {
      files::remove_directory_all(tool_folder, staging.filename());
    } catch (const IoError& e) {
      log::warn(kToolInstallLog, "{}",
                messages::lookup_message("tool_install.unpacking_folder_left", {{"path", staging.string()}, {"error", e.what()}}));
    }
    throw;
  }
  cleanup->release();
}

}  // namespace

DownloadList setup_tools(const ToolsFile& given_tools, std::vector<std::string> targets, const fs::path& download_folder,
                         const fs::path& install_folder, const std::optional<std::string>& tools_mirror,
                         const ToolProgressCallback& progress, std::vector<std::string>* downloaded) {
  // The download list keeps the later of two entries with one name; the
  // installed check and the steps after unpacking must read that same entry.
  ToolsFile tools = unique_tools(given_tools);
  DownloadList list = tarvik_tools::get_list_of_tools_to_download(tools, std::move(targets), tools_mirror);

  for (const auto& [tool_name, entry] : list) {
    // No tool's step begins once an interruption has.
    interrupt::hold_if_interrupted();
    const auto& [version_name, download] = entry;
    const std::string& url = download.url;

    auto archive_name = file_name_from_url(url);
    if (!archive_name || archive_name->find('\0') != std::string::npos) {
      throw Error(messages::lookup_message("tool_install.bad_file_name"));
    }
    if (!is_valid_utf8(*archive_name)) throw Error(messages::lookup_message("tool_install.file_name_not_utf8"));
    if (!is_plain_component(tool_name)) {
      throw Error(messages::lookup_message("tool_install.bad_tool_name", {{"name", debug_quote(tool_name)}}));
    }
    if (!is_plain_component(version_name)) {
      throw Error(messages::lookup_message("tool_install.bad_version_name", {{"name", debug_quote(version_name)}, {"tool", tool_name}}));
    }
    fs::path archive = download_folder / *archive_name;
    fs::path destination = install_folder / tool_name / version_name;

    ToolInstallStatus status;
    try {
      status = verify_tool_installation(tool_name, tools, install_folder);
    } catch (const std::exception& e) {
      std::string text =
          messages::lookup_message("tool_install.verify_failed", {{"tool", tool_name}, {"error", e.what()}});
      log::error(kToolInstallLog, "{}", text);
      throw Error(text);
    }
    switch (status.kind) {
      case ToolInstallStatus::Kind::Installed:
        progress(DownloadProgress::verified(url));
        progress(DownloadProgress::complete());
        log::info(kToolInstallLog, "{}", messages::lookup_message("tool_install.already_installed", {{"tool", tool_name}, {"version", status.found}}));
        continue;
      case ToolInstallStatus::Kind::VersionMismatch:
        log::warn(kToolInstallLog, "{}",
                  messages::lookup_message("tool_install.wrong_version",
                    {{"tool", tool_name}, {"version", status.found}, {"expected", status.expected}}));
        break;
      case ToolInstallStatus::Kind::NotInstalled:
        log::info(kToolInstallLog, "{}", messages::lookup_message("tool_install.not_installed", {{"tool", tool_name}}));
        break;
    }
    // Nothing downloaded or unpacked is named like a file of rux's own, nor
    // written straight into the folder of rux's key (the archive, the
    // tool's unpacking and version folders) or over a folder that holds it.
    if (files::own_name_refusal(fs::path(*archive_name))) {
      throw Error(messages::lookup_message("install.tool_own_name",
                                           {{"tool", tool_name}, {"name", debug_quote(*archive_name)}}));
    }
    using Where = files::KeyFolderPlace::Where;
    const std::pair<fs::path, bool> places[] = {{download_folder, false},
                                                {archive, true},
                                                {install_folder / tool_name, false},
                                                {destination, true}};
    for (const auto& [place, over] : places) {
      const auto keys = files::near_key_folder(place);
      if (keys && (keys->where == Where::is || (over && keys->where == Where::holds))) {
        throw Error(messages::lookup_message("install.tool_key_folder",
                                             {{"tool", tool_name},
                                              {"path", debug_quote(place.string())},
                                              {"key_folder", debug_quote(keys->key_folder.string())}}));
      }
    }
    check_version_folder(install_folder, tool_name, version_name);

    progress(DownloadProgress::start(url));
    bool reusable = false;
    try {
      reusable = verify_file_checksum(download.sha256, archive.string());
    } catch (const IoError&) {
      reusable = false;
    }
    if (reusable) {
      progress(DownloadProgress::verified(url));
    } else {
      // The archive goes into place only once its digest, computed from the
      // blocks as they were written, matches.
      const DownloadReplace replace = archive_place(download_folder, *archive_name, tool_name, version_name);
      try {
        download_forwarding(url, download_folder, download.sha256, replace, progress);
      } catch (const DownloadNotPlaced& e) {
        if (e.why() == DownloadNotPlaced::Why::checksum) throw Error(messages::lookup_message("tool_install.download_corrupted"));
        throw Error(kept_archive_text(tool_name, version_name, archive, download_folder));
      }
      // Where nothing was: this run's own (one it replaced in a download folder rux made was an earlier run's).
      if (replace == DownloadReplace::nothing) made_by_run::note(made_by_run::What::archive, archive);
      if (downloaded != nullptr) downloaded->push_back(*archive_name);
      progress(DownloadProgress::verified(url));
    }

    unpack_into_place(archive, install_folder, tool_name, version_name, tools);
    // What an interruption takes away is not reported as unpacked.
    interrupt::hold_if_interrupted();
    progress(DownloadProgress::extracted(url, destination.string()));
    progress(DownloadProgress::complete());
  }
  return list;
}

#ifdef RUX_TESTING
namespace testing {
void set_strip_move_function(std::function<void(const fs::path& from, const fs::path& to)> move) {
  std::lock_guard lock(move_mutex());
  move_override() = std::move(move);
}
}  // namespace testing
#endif

}  // namespace rux
