/*
 * Copies the tool archives of an unpacked offline archive into the download folder, and later
 * takes away those that are no longer needed. copy_offline_archives checks both folders, creates
 * the download folder with a mark when it is absent, and returns the relative paths it wrote.
 * clean_up takes that list together with the names from archive_names and the folders from
 * kept_folders: it removes files found in both lists, then the folder itself if it is marked,
 * holds nothing else and is not one to keep. The list of written paths and the mark on disk are
 * what tie the two halves together.
 */
#include "lib/tools/tool_downloads.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/display_text.hpp"
#include "lib/network/download.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/file_utils.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/outside_content.hpp"
#include "lib/fs/made_by_run.hpp"
#include "lib/fs/tree.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/fs/paths.hpp"
#include "lib/registry/registry_records.hpp"
#include "lib/registry/tarvik_config.hpp"
#include "lib/tools/tool_install.hpp"
#include "lib/fs/user_dirs.hpp"

namespace rux::tool_downloads {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kToolDownloadsLog = "rux::tools";
constexpr std::uint32_t kCopyRetries = 3;
constexpr std::chrono::milliseconds kCopyRetryDelay{100};

/// The path without trailing separators: "dist/" names the folder "dist".
fs::path without_trailing_separator(fs::path path) {
  while (path.has_relative_path() && path.filename().empty()) path = path.parent_path();
  return path;
}

/// The folder that holds the path ("." for a bare name).
fs::path folder_above(const fs::path& path) {
  fs::path parent = path.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

/// Whether the path's last component is an entry of its own (not "." or "..").
bool has_own_name(const fs::path& path) {
  const fs::path name = path.filename();
  return !name.empty() && name != "." && name != "..";
}

std::string quoted(const fs::path& path) { return debug_quote(path.native()); }

/// One file of the archive copied by the file layer, tried again after EIO,
/// EPIPE or EDOM; over what is there only when `overwrite` says so.
void copy_archive_file(const fs::path& source, const fs::path& base, const fs::path& relative,
                       files::Overwrite overwrite) {
  // Each attempt reports its failure as a value, so that the retry helper can decide by the error
  // code; an exception other than IoError leaves at once.
  copy_file_retrying(source, base / relative, kCopyRetries, kCopyRetryDelay, [&]() -> std::optional<CopyFailure> {
    try {
      files::copy_file(source, base, relative, std::nullopt, overwrite);
      return std::nullopt;
    } catch (const IoError& e) {
      return CopyFailure{e.code(), e.what()};
    }
  });
}

/// Copies one regular file of the archive to `base` / `inside`: where
/// nothing is, or over what is there inside a folder rux made. Anything else
/// there stays as it is, with a warning unless it holds the archive's bytes.
void copy_regular_file(const fs::path& entry, const fs::path& base, const fs::path& inside, const fs::path& shown,
                       std::vector<std::string>& written) {
  if (files::kind_of(base, inside) == files::Kind::missing) {
    // Overwriting stays forbidden although nothing was seen here: an entry that appears between
    // the look and the copy must not be replaced.
    copy_archive_file(entry, base, inside, files::Overwrite::never);
    // Only a file put where nothing was is noted as made by this run. One that is replaced in the
    // branch below existed before, so it is not noted, though it does join the written list.
    made_by_run::note(made_by_run::What::archive, base / inside);
  } else if (files::inside_made_folder(base, inside.parent_path())) {
    copy_archive_file(entry, base, inside, files::Overwrite::as_rename);
  } else {
    if (!files::same_file_contents(entry, base / inside)) {
      log::warn(kToolDownloadsLog, "Skipping {} of the offline archive: {} is there already and is not rux's",
                shown_text(shown.string()), shown_text((base / inside).string()));
    }
    // Returns before the path joins the written list, so clean_up will not remove a file that was
    // already there and was left alone.
    return;
  }
  // The path is relative to the download folder, so a file in a subfolder is listed as
  // "sub/a.tar.gz", not by its bare name.
  written.push_back(inside.string());
}

/// Copies the entries of `root` / `relative` into `base` / `relative`.
void copy_tree(const fs::path& root, const fs::path& base, const fs::path& relative,
               std::vector<std::string>& written) {
  const fs::path folder = relative.empty() ? root : root / relative;
  std::vector<fs::path> names;
  std::error_code ec;
  // The whole listing is read and closed before anything is copied, so the recursion holds no
  // folder open. An error on opening or on the way ends the loop and is thrown just after it.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) throw IoError::from_code(ec);
  for (const auto& name : names) {
    const fs::path entry = folder / name;
    const fs::path inside = relative / name;
    const fs::path shown = root.filename() / inside;
    struct stat info {};
    // lstat describes the entry itself, so a link is seen as a link and skipped below; stat would
    // report its target and let a linked folder be walked.
    if (::lstat(entry.c_str(), &info) != 0) throw IoError::from_errno(entry.string());
    // Comes before the tests by type, so a refused name is skipped whether it is a file, a link or
    // a folder, and a refused folder is not entered.
    if (auto refusal = files::own_name_refusal(inside)) {
      log::warn(kToolDownloadsLog, "Skipping {} of the offline archive: {}", shown_text(shown.string()), *refusal);
    } else if (S_ISLNK(info.st_mode)) {
      log::warn(kToolDownloadsLog, "Skipping {} of the offline archive: it is a symbolic link",
                shown_text(shown.string()));
    } else if (S_ISDIR(info.st_mode) && files::is_python_environment(base, inside)) {
      log::warn(kToolDownloadsLog, "Skipping {} of the offline archive: {} is a Python environment",
                shown_text(shown.string()), shown_text((base / inside).string()));
    } else if (S_ISDIR(info.st_mode)) {
      // Noted before its contents are copied, so that a failure further down finds the new folder
      // already on record.
      if (files::make_folder(base, inside)) made_by_run::note(made_by_run::What::archive, base / inside);
      copy_tree(root, base, inside, written);
    } else if (S_ISREG(info.st_mode)) {
      copy_regular_file(entry, base, inside, shown, written);
    } else {
      log::warn(kToolDownloadsLog, "Skipping {} of the offline archive: it is not a regular file",
                shown_text(shown.string()));
    }
  }
}

/// Why the folder itself stays (after its archives went), or none when it
/// may be removed.
std::optional<std::string> folder_stays(const fs::path& folder, const std::vector<KeptFolder>& kept) {
  // The kept folders are asked first, so their reason wins over one about marks. The emptiness
  // test comes last and is meaningful only once clean_up has removed the archives.
  if (auto reason = kept_folder_reason(folder, kept)) return reason;
  // The mark is looked up by a name within the folder above; a path ending in "." or ".." has no
  // such name and therefore counts as unmarked.
  if (!has_own_name(folder)) return files::not_made_reason(files::MarkState::none, files::Made::folder);
  const fs::path above = folder_above(folder);
  const fs::path name = folder.filename();
  if (files::kind_of(above, name) == files::Kind::link) return messages::lookup_message("files.is_symbolic_link");
  if (!files::is_made(above, name, files::Made::folder)) {
    return files::not_made_reason(above, name, files::Made::folder);
  }
  // The mark itself does not count as content, otherwise no marked folder could pass.
  if (!files::is_empty_but_mark(above, name, files::Made::folder)) {
    return messages::lookup_message("cleanup.holds_more");
  }
  return std::nullopt;
}

}  // namespace

// Returns true only when this call created the folder and marked it. The mark is what later lets
// clean_up remove the folder, so one that existed before must not receive it.
bool make_download_folder(const fs::path& given) {
  const fs::path folder = without_trailing_separator(given);
  std::error_code ec;
  if (fs::exists(fs::status(folder, ec))) return false;  // a folder there, or a link to one: the user's
  if (!has_own_name(folder)) {
    // A path such as "a/.." has no entry of its own to mark, so it is only made sure of, and
    // neither marked nor noted.
    ensure_path(folder.string());
    return false;
  }
  const fs::path above = folder_above(folder);
  made_by_run::make_folders(above);
  // False here means that this call did not create the folder, so it is left without a mark.
  if (!files::make_folder(above, folder.filename())) return false;
  files::mark_made(above, folder.filename(), files::Made::folder);
  made_by_run::note(made_by_run::What::download_folder, folder);
  return true;
}

// The reason is returned, not thrown, so it can be asked for before anything is copied;
// copy_offline_archives throws the same text as an IoError.
std::optional<std::string> offline_download_folder_refusal(const fs::path& download_folder) {
  if (files::is_home_or_above(download_folder)) {
    return messages::lookup_message("install.offline_archives_home",
                                    {{"path", quoted(without_trailing_separator(download_folder))}});
  }
  if (const auto keys = files::near_key_folder(download_folder)) {
    return messages::lookup_message(
        "install.offline_archives_key_folder",
        {{"path", quoted(without_trailing_separator(download_folder))}, {"key_folder", quoted(keys->key_folder)}});
  }
  return std::nullopt;
}

std::vector<std::string> copy_offline_archives(const fs::path& dist, const fs::path& download_folder) {
  // The trailing separator has to go before lstat: for "dist/" the system would follow a link
  // named "dist" and the link test below would miss it.
  const fs::path source = without_trailing_separator(dist);
  struct stat info {};
  if (::lstat(source.c_str(), &info) != 0) throw IoError::from_errno();
  if (S_ISLNK(info.st_mode)) {
    throw files::LinkError(fmt::format("{} is a symbolic link", source.string()),
                           std::make_error_code(std::errc::too_many_symbolic_link_levels));
  }
  if (!S_ISDIR(info.st_mode)) {
    throw IoError(fmt::format("{} is no folder", quoted(source)), std::make_error_code(std::errc::not_a_directory));
  }
  if (auto refusal = offline_download_folder_refusal(download_folder)) {
    throw IoError(*refusal, std::make_error_code(std::errc::permission_denied));
  }
  // Reached only after the source and the destination have passed their checks, so a refusal
  // leaves no new folder behind.
  make_download_folder(download_folder);
  std::vector<std::string> written;
  copy_tree(source, without_trailing_separator(download_folder), fs::path(), written);
  return written;
}

std::set<std::string> archive_names(const tarvik_tools::ToolsFile& tools) {
  std::set<std::string> names;
  for (const auto& tool : tools.tools) {
    for (const auto& version : tool.versions) {
      for (const auto& [platform, download] : version.downloads) {
        auto name = file_name_from_url(download.url);
        // These names are later compared with files to delete, so a URL without a file name, or
        // with one that is not a plain component, adds nothing. Every platform's download is
        // taken, not just the running one's, and the set folds repeated names into one.
        if (name && is_plain_component(*name)) names.insert(*name);
      }
    }
  }
  return names;
}

std::vector<KeptFolder> kept_folders(const Settings& settings) {
  std::vector<KeptFolder> kept;
  auto add = [&](const std::optional<fs::path>& folder, std::string what) {
    // Unset and empty paths are dropped here, so the callers below can pass optional settings and
    // blank record fields as they are.
    if (folder && !folder->empty()) kept.push_back({expand_tilde(*folder), std::move(what)});
  };
  auto text_path = [](const std::optional<std::string>& text) -> std::optional<fs::path> {
    if (!text) return std::nullopt;
    return fs::path(*text);
  };
  const std::optional<fs::path> home = user_dirs::home();
  using messages::lookup_message;
  add(home, lookup_message("cleanup.what.home"));
  std::error_code ec;
  const fs::path working = fs::current_path(ec);
  if (!ec) add(working, lookup_message("cleanup.what.working"));
  if (home) {
    add(*home / ".ombrix", lookup_message("cleanup.what.rux"));
    add(*home / ".ombrix" / "tools", lookup_message("cleanup.what.rux_tools"));
  }
  add(settings.path, lookup_message("cleanup.what.installation"));
  add(text_path(settings.vesk_tarvik_json_path), lookup_message("cleanup.what.registry"));
  add(text_path(settings.activation_script_path_override), lookup_message("cleanup.what.scripts"));
  add(get_log_directory(), lookup_message("cleanup.what.log"));
  if (const auto config = user_dirs::config()) add(*config / "rux", lookup_message("cleanup.what.configuration"));

  std::vector<fs::path> registries{registry_file_path(settings)};
  if (home) registries.push_back(*home / ".ombrix" / "tools" / "rux_tarvik.json");
  for (std::size_t i = 0; i < registries.size(); ++i) {
    // The configured registry at index 0 is always read; the one under the home folder is skipped
    // when it is the same place, which would only repeat its entries.
    if (i > 0 && same_place(registries[i], registries[0])) continue;
    TarvikConfig registry;
    try {
      registry = TarvikConfig::from_file(expand_tilde(registries[i]));
    } catch (const Error&) {
      continue;  // nothing recorded there that could be told
    }
    for (const auto& record : registry.tarvik_installed) {
      add(fs::path(record.path), lookup_message("cleanup.what.recorded_framework"));
      add(fs::path(record.tarvik_tools_path), lookup_message("cleanup.what.recorded_tools"));
    }
  }
  return kept;
}

std::optional<std::string> kept_folder_reason(const fs::path& folder, const std::vector<KeptFolder>& kept) {
  const fs::path target = comparable_path(folder);
  // Tested apart from the list, so the root folder is refused even when nothing is listed as kept.
  if (target == target.root_path()) return messages::lookup_message("cleanup.is_root");
  for (const auto& k : kept) {
    // Only the kept folder itself or a folder above it is refused. With /home/u kept, /home gives
    // a reason while /home/u/dl gives none, so a download folder inside the home folder can still
    // be removed.
    if (is_same_or_parent_folder(target, comparable_path(k.folder))) {
      return messages::lookup_message("cleanup.is_or_holds", {{"what", k.what}});
    }
  }
  return std::nullopt;
}

CleanUp clean_up(const fs::path& download_folder, const std::vector<std::string>& written,
                 const std::set<std::string>& named, const std::vector<KeptFolder>& kept) {
  CleanUp result;
  const fs::path folder = without_trailing_separator(download_folder);
  auto keep = [&](std::string reason) {
    log::info(kToolDownloadsLog, "{}",
              messages::lookup_message("cleanup.keeping_folder",
                                       {{"path", shown_text(folder.string())}, {"reason", reason}}));
    result.folder_kept = std::move(reason);
    // Returns a copy of the result as it stands, so archives removed before the folder was found
    // to stay are still reported.
    return result;
  };
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);  // the configured folder: a link to it followed
  // With nothing at the path the result stays blank: no reason to keep and no removal reported.
  if (!fs::exists(status)) return result;
  if (!fs::is_directory(status)) return keep(messages::lookup_message("files.not_a_folder"));

  for (const auto& name : written) {
    // A file goes only if it was written by the copy and is named by the tools file. Since
    // archive_names yields bare names, a written "sub/a.tar.gz" finds no match there and stays,
    // and so does the folder holding it.
    if (named.count(name) == 0) continue;
    if (files::remove_directory_all(folder, name)) {
      log::debug(kToolDownloadsLog, "Removed the tool archive {}", shown_text((folder / name).string()));
      result.removed.push_back(name);
    }
  }

  // Has to follow the loop: a folder whose single archive was just removed now holds only its mark
  // and may go, whereas before the loop it would have counted as holding more.
  if (auto reason = folder_stays(folder, kept)) return keep(*reason);
  const fs::path above = folder_above(folder);
  const fs::path name = folder.filename();
  // The removal can still fail after the checks above, for instance when a file arrived in
  // between; the folder is then reported as kept.
  if (!files::remove_empty_made_folder(above, name, files::Made::folder)) {
    return keep(messages::lookup_message("cleanup.holds_more"));
  }
  result.folder_removed = true;
  return result;
}

}  // namespace rux::tool_downloads
