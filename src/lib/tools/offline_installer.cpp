#include "lib/tools/offline_installer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "lib/archives/archive.hpp"
#include "lib/base/debug_form.hpp"
#include "lib/base/error.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/framework/version_paths.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/fs/interrupt.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/tree.hpp"
#include "lib/git/checkout_state.hpp"
#include "lib/tools/tool_install.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kOfflineInstallerLog = "rux::offline_installer";
constexpr std::size_t kArchiveBuffer = 65536;

/// Whether the folder at `place` (below `root`, the framework folder) lies
/// in what rux made: `root` is a framework checkout rux made, or it or a
/// folder on the way to `place` is a folder rux made.
bool made_by_rux(const fs::path& root, const fs::path& place) {
  const files::Split top = files::split(root);
  if (!top.name.empty() &&
      files::is_made(top.base.empty() ? fs::path(".") : top.base, top.name, files::Made::checkout)) {
    return true;
  }
  return files::inside_made_folder(root, files::relative_below(root, place / "requirements.merged.txt").parent_path());
}

/// Whether the entry `name` of the opened folder is a regular file (no link)
/// holding exactly `contents`. Never throws: anything unreadable is "no".
bool holds_exactly(int folder, const std::string& name, const std::string& contents) noexcept {
  try {
    struct stat info {};
    const UniqueFd file = open_regular_file(folder, name.c_str(), contents.size(), &info);
    if (!file.valid() || static_cast<std::uint64_t>(info.st_size) != contents.size()) return false;
    return read_to_end(file.get(), contents.size()) == contents;
  } catch (...) {
    return false;
  }
}

bool has_metadata(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

/// Marks the framework folder an archive put in place as a checkout rux
/// made (filled in place when the folder was there before the copy), and
/// its version folder as a folder rux made when it was not there before; a
/// mark that cannot be written only warns (a removal then keeps the
/// folder).
void mark_copied_framework(const fs::path& framework, bool version_folder_made, bool framework_was_there) {
  const fs::path version_folder = framework.parent_path();
  try {
    files::mark_checkout(version_folder, framework,
                         framework_was_there ? files::Filling::in_place : files::Filling::whole);
    made_by_run::note(made_by_run::What::checkout, framework);
    if (version_folder_made) {
      files::mark_made(version_folder.parent_path(), version_folder, files::Made::folder);
      made_by_run::note(made_by_run::What::version_folder, version_folder);
    }
  } catch (const Error& e) {
    log::warn(kOfflineInstallerLog, "Cannot mark {} as made by rux: {}", framework.string(), e.what());
  }
}

/// The rules of a copy of the archive's folder `source` onto `destination`:
/// an entry `refusal` gives a reason for is left out, and what is there
/// already stays outside a folder rux made; each is named in a warning
/// "Not copying {entry} {of_what}: ...", but for a file there that holds the
/// archive's bytes.
CopyRules archive_copy_rules(const fs::path& source, const fs::path& destination, std::string of_what,
                             std::function<std::optional<std::string>(const fs::path&)> refusal) {
  CopyRules rules;
  rules.skip = [source, of_what, refusal](const fs::path& relative) {
    const std::optional<std::string> why = refusal(relative);
    if (why) {
      log::warn(kOfflineInstallerLog, "Not copying {} {}: {}", debug_quote(utf8_lossy((source / relative).native())),
                of_what, *why);
    }
    return why.has_value();
  };
  rules.keep_existing = [source, destination, of_what](const fs::path& relative) {
    if (files::inside_made_folder(destination, relative.parent_path())) return false;
    const fs::path there = destination / relative;
    if (!files::same_file_contents(source / relative, there)) {
      log::warn(kOfflineInstallerLog, "Not copying {} {}: {} is there already and is not rux's",
                debug_quote(utf8_lossy((source / relative).native())), of_what,
                debug_quote(utf8_lossy(there.native())));
    }
    return true;
  };
  return rules;
}

}  // namespace

std::optional<std::string> components_refusal(const fs::path& relative, const fs::path& destination) {
  if (auto why = files::own_name_refusal(relative)) return why;
  // Nothing goes into what rux built there (a tool's version folder, a
  // Python environment), nor into a Python environment without its mark.
  const fs::path there = destination / relative;
  struct stat info {};
  if (::lstat(there.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
    for (auto kind : {files::Made::environment, files::Made::tool, files::Made::folder, files::Made::checkout}) {
      if (files::is_made(destination, relative, kind)) {
        return fmt::format("{} is a folder rux made", debug_quote(utf8_lossy(there.native())));
      }
    }
    if (files::is_python_environment(destination, relative)) {
      return fmt::format("{} is a Python environment that does not carry rux's mark for it",
                         debug_quote(utf8_lossy(there.native())));
    }
  }
  return std::nullopt;
}

bool framework_folder_is_vacant(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return false;
  std::error_code ec;
  const bool empty = fs::is_empty(folder, ec);
  return !ec && empty;
}

Settings use_offline_archive(Settings settings, const fs::path& target_folder) {
  log::debug(kOfflineInstallerLog, "Using offline archive: {}", debug_form(settings.use_local_archive));
  if (!settings.use_local_archive) throw Error("No local archive configured");
  const fs::path archive = *settings.use_local_archive;
  if (!has_metadata(archive)) throw Error(fmt::format("Local archive path does not exist: {}", archive.string()));

  try {
    extract_zst_archive_with_buffer_size(archive.string(), target_folder.string(), kArchiveBuffer);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to extract archive: {}", e.what()));
  }
  log::info(kOfflineInstallerLog, "Successfully extracted archive to: {}", debug_quote(target_folder.string()));

  fs::path config = target_folder / "config.toml";
  struct stat config_info {};
  if (::lstat(config.c_str(), &config_info) != 0) {
    log::warn(kOfflineInstallerLog, "Config file not found in archive: {}. Continuing with default config.",
              config.string());
    return settings;
  }
  log::debug(kOfflineInstallerLog, "Loading config from extracted archive: {}", config.string());
  Settings loaded;
  try {
    if (!is_valid_utf8(config.string())) throw Error("path contains invalid UTF-8 characters");
    // Only the archive's own file is read: a link (to /etc/shadow, say) would
    // have a file from outside the archive read, and its lines quoted.
    if (!S_ISREG(config_info.st_mode)) throw Error("Not a regular file");
    loaded = Settings::defaults();
    loaded.load(config.string());
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to load config from archive: {}", e.what()));
  }
  log::debug(kOfflineInstallerLog, "Config loaded from archive: {}", debug_quote(config.string()));
  log::debug(kOfflineInstallerLog, "Config: {}", log_form(loaded));
  log::debug(kOfflineInstallerLog, "Using only version for now.");
  if (loaded.tarvik_versions) {
    // A version's name becomes a folder and part of file names.
    std::erase_if(*loaded.tarvik_versions, [](const std::string& version) {
      if (is_plain_version_name(version)) return false;
      log::warn(kOfflineInstallerLog, "Skipping the version {} of the archive: its name is not one plain folder name",
                debug_quote(version));
      return true;
    });
  }
  settings.tarvik_versions = loaded.tarvik_versions;
  return settings;
}

void copy_tarvik_from_offline_archive(const fs::path& archive_folder, const Settings& settings) {
  if (!settings.tarvik_versions) throw Error("No TARVIK versions to copy: tarvik_versions is not set");
  if (!settings.path) throw Error("No installation path to copy TARVIK versions to: path is not set");
  bool all_done = true;
  for (const auto& version : *settings.tarvik_versions) {
    interrupt::hold_if_interrupted();  // no copy begins once an interruption has
    if (!is_plain_component(version)) {
      log::error(kOfflineInstallerLog, "Failed to copy TARVIK version {}: the version is not a plain folder name",
                 debug_quote(version));
      all_done = false;
      continue;
    }
    fs::path source = archive_folder / version;
    // A link from the archive would take the installation (and later its
    // removal) to wherever it points.
    struct stat source_info {};
    if (::lstat(source.c_str(), &source_info) == 0 && !S_ISDIR(source_info.st_mode)) {
      log::error(kOfflineInstallerLog, "Failed to copy TARVIK version {}: {} in the archive is not a folder", version,
                 debug_quote(version));
      all_done = false;
      continue;
    }
    fs::path destination;
    fs::path framework;
    try {
      const VersionPaths paths = get_version_paths(settings, version);
      // What is already at the framework folder is never written over: a
      // complete checkout is used as it is, anything else is left alone.
      if (paths.using_existing_tarvik || !framework_folder_is_vacant(paths.tarvik_folder)) {
        if (auto incomplete = git::incomplete_checkout(paths.tarvik_folder, settings.recurse_submodules == true)) {
          log::error(kOfflineInstallerLog,
                     "Failed to copy TARVIK version {}: {} already holds files that are no complete framework "
                     "checkout ({}); nothing copied into it",
                     version, debug_quote(paths.tarvik_folder.string()), *incomplete);
          all_done = false;
          continue;
        }
        log::info(kOfflineInstallerLog, "Using the framework checkout {} for version {}; nothing copied into it",
                  paths.tarvik_folder.string(), version);
        continue;
      }
      destination = paths.version_folder;
      framework = paths.tarvik_folder;
      if (const auto keys = files::near_key_folder(destination)) {
        throw Error(messages::lookup_message(
            "install.offline_version_key_folder",
            {{"path", debug_quote(destination.string())}, {"key_folder", debug_quote(keys->key_folder.string())}}));
      }
    } catch (const Error& e) {
      log::error(kOfflineInstallerLog, "Failed to copy TARVIK version {}: {}", version, e.what());
      all_done = false;
      continue;
    }
    fs::path parent = destination.parent_path();
    if (!has_metadata(parent)) {
      try {
        made_by_run::make_folders(parent);
      } catch (const IoError& e) {
        log::error(kOfflineInstallerLog, "Failed to create destination directory: {}", e.what());
        all_done = false;
        continue;
      }
    }
    log::debug(kOfflineInstallerLog, "Moving TARVIK version: {}", version);
    std::error_code ec;
    const bool version_folder_made = !fs::exists(fs::symlink_status(destination, ec));
    const bool framework_was_there = fs::exists(fs::symlink_status(framework, ec));
    fs::rename(source, destination, ec);
    if (!ec) {
      log::info(kOfflineInstallerLog, "Successfully moved TARVIK version: {}", version);
      mark_copied_framework(framework, version_folder_made, framework_was_there);
      continue;
    }
    log::debug(kOfflineInstallerLog,
               "fs::rename failed (likely cross-filesystem): {}, falling back to mtime-preserving copy",
               os_error_text(ec));
    // Onto a version folder that holds files: the archive's files are added,
    // and replace what is there only where rux made the folder.
    const CopyRules rules =
        archive_copy_rules(source, destination, "of the offline archive",
                           [](const fs::path& relative) { return files::own_name_refusal(relative); });
    try {
      copy_dir_contents_preserving_mtime(source, destination, rules);
      log::info(kOfflineInstallerLog, "Successfully copied TARVIK version with preserved timestamps: {}", version);
      mark_copied_framework(framework, version_folder_made, framework_was_there);
    } catch (const std::exception& e) {
      log::error(kOfflineInstallerLog, "Failed to copy TARVIK version {}: {}", version, e.what());
      all_done = false;
    }
  }
  if (!all_done) throw Error("Failed to copy some TARVIK versions");
}

void copy_components_from_offline_archive(const fs::path& archive_folder, const std::string& destination) {
  const fs::path components = archive_folder / "components";
  // The tool install folder also holds the registry, the activation scripts
  // and what rux built there: none of it is the archive's to replace.
  // What is there already stays, outside a folder rux made: a file of the
  // user's where the tools folder is theirs. One with the archive's bytes
  // stays without a word.
  const CopyRules rules =
      archive_copy_rules(components, destination, "of the offline archive's components",
                         [&](const fs::path& relative) { return components_refusal(relative, destination); });
  if (files::is_home_or_above(destination)) {
    throw Error(messages::lookup_message("install.offline_components_home", {{"path", destination}}));
  }
  if (const auto keys = files::near_key_folder(destination)) {
    throw Error(
        messages::lookup_message("install.offline_components_key_folder",
                                 {{"path", destination}, {"key_folder", utf8_lossy(keys->key_folder.native())}}));
  }
  // What the copy makes goes again when the first installation fails: the
  // folders made on the way to the destination, and each entry it adds.
  CopyRules noted = rules;
  noted.made = [destination = fs::path(destination)](const fs::path& relative) {
    made_by_run::note(made_by_run::What::component, destination / relative);
  };
  try {
    made_by_run::make_folders(destination);
    copy_dir_contents_keeping_links(components, destination, 3, std::chrono::milliseconds(100), noted);
  } catch (const std::exception& e) {
    throw Error(fmt::format("Failed to copy components from offline archive: {}", e.what()));
  }
  log::info(kOfflineInstallerLog, "Successfully copied components from offline archive to: {}", destination);
}

namespace {

/// The merge, written unless `write` is false: then only what refuses the
/// writing is thrown, and nothing is changed.
void merge_requirements(const fs::path& folder, const fs::path& base, bool write) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) {
    throw IoError(fmt::format("Folder not found: {}", folder.string()),
                  std::make_error_code(std::errc::no_such_file_or_directory));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw IoError(fmt::format("Path is not a directory: {}", folder.string()),
                  std::make_error_code(std::errc::invalid_argument));
  }
  // The folder is opened without following a link below `base`; its
  // entries are read without following a link at all.
  const fs::path root = fs::absolute(base);
  const fs::path place = fs::absolute(folder);
  const UniqueFd opened = files::open_folder(root, place);

  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (!is_valid_utf8(name) || name.rfind("requirements.", 0) != 0 || name == "requirements.merged.txt") continue;
    names.push_back(std::move(name));
  }
  if (ec) throw IoError::from_code(ec);

  std::string merged;
  std::size_t count = 0;
  for (const auto& name : names) {
    const fs::path file = folder / name;
    const UniqueFd input = open_regular_file(opened.get(), name.c_str());
    if (!input.valid() && errno == ELOOP) {
      log::warn(kOfflineInstallerLog, "Skipping the requirements file {}: it is a symbolic link", file.string());
      continue;
    }
    if (!input.valid() && (errno == ENOENT || errno == EISDIR || errno == EINVAL)) continue;
    if (!input.valid()) throw IoError::from_errno();
    log::debug(kOfflineInstallerLog, "Merging file: {}", file.string());
    std::string content = *read_to_end(input.get());
    if (!is_valid_utf8(content)) {
      throw IoError("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence));
    }
    merged += content;
    if (!merged.empty() && merged.back() != '\n') merged += '\n';
    ++count;
  }
  if (count == 0) {
    if (write) log::warn(kOfflineInstallerLog, "No 'requirements.*' files found in {}", folder.string());
    return;
  }
  const fs::path target = folder / "requirements.merged.txt";
  // Written beside and renamed in: where nothing is, or over a file or link
  // (replaced, never written through) only inside a folder rux made. A file
  // elsewhere is the user's unless it holds these very bytes.
  const files::Kind there = files::kind_of(root, place / "requirements.merged.txt");
  if (there == files::Kind::missing) {
    if (write) files::write_new_file(root, place / "requirements.merged.txt", merged, 0644);
  } else if ((there == files::Kind::file || there == files::Kind::link) && made_by_rux(root, place)) {
    if (write) files::write_file(root, place / "requirements.merged.txt", merged, 0644);
  } else if (!holds_exactly(opened.get(), "requirements.merged.txt", merged)) {
    throw IoError(fmt::format("{} is there already and is kept as it is: it does not hold the merged requirements, "
                              "and rux replaces a file only in a folder that carries its mark, which {} does not; "
                              "move it away and run again",
                              target.string(), folder.string()),
                  std::make_error_code(std::errc::file_exists));
  }
  if (write) log::info(kOfflineInstallerLog, "Successfully merged requirements files to: {}", target.string());
}

}  // namespace

void merge_requirements_files(const fs::path& folder) { merge_requirements_files(folder, folder); }

void merge_requirements_files(const fs::path& folder, const fs::path& base) { merge_requirements(folder, base, true); }

void check_merged_requirements_place(const fs::path& folder, const fs::path& base) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 && errno == ENOENT) return;  // the merge reports it
  merge_requirements(folder, base, false);
}

}  // namespace rux
