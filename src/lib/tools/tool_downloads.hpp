#pragma once
// The tools' download folder of one version: made (and marked as rux's) when
// nothing is there, filled from an offline archive's "dist" folder, and
// cleaned up once the tools are installed.
//
// The clean-up removes only what this run put there: the archives the tool
// installation downloaded or the offline copy copied into the folder, and of
// those only the ones the tool list names. The folder itself goes only when
// it is then empty, rux made it (files::Made::folder) and it is none of the
// folders that must stay, nor holds one (the home folder, the working folder,
// rux's own folders, recorded installations: kept_folders). A folder the user
// named (~/Downloads, a folder of a checkout) keeps everything else in it.
//
// Every write and removal goes through the file layer (src/lib/fs/tree.hpp)
// with the download folder as its base (links at or above it, such as a
// linked ~/.ombrix/dist, are the user's layout and followed), or the folder
// above it for the download folder itself (a link there is kept as it is).
// Blocking, on the caller's thread; no shared state. Log target "rux::tools".

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/settings/settings.hpp"
#include "lib/framework/tarvik_tools.hpp"

namespace rux::tool_downloads {

/// Makes the download folder with its missing parents when nothing is there,
/// and marks it as rux's (files::Made::folder); a folder already there (a
/// link to one followed) is used as it is, unmarked. True when this call made
/// it. Throws rux::IoError with the system's text (a file in the way: "{path}
/// is in the way").
bool make_download_folder(const std::filesystem::path& folder);

/// Why the download folder gets nothing of an offline archive: "{folder} is
/// the home folder or holds it, ..." (files::is_home_or_above), or the text
/// of `install.offline_archives_key_folder` (files::near_key_folder). None
/// when it may; the installation checks it before anything is written.
std::optional<std::string> offline_download_folder_refusal(const std::filesystem::path& download_folder);

/// Copies the regular files of an offline archive's "dist" folder (and of the
/// folders in it) into the download folder, made as make_download_folder
/// makes it. Nothing is read through a link of the archive: a link (or any
/// entry that is no regular file or folder) is skipped with the warning
/// "Skipping {} of the offline archive: it is a symbolic link" ("... it is not
/// a regular file"); `dist` itself a link is refused. An entry named like one
/// of rux's own files (files::own_name_refusal) is left out with all it
/// holds, with the warning "Skipping {} of the offline archive: {}" (the
/// refusal); so is a folder that is a Python environment there
/// (files::is_python_environment), with the warning "Skipping {} of the
/// offline archive: {} is a Python environment". Each file is written
/// beside its place and renamed in: where nothing is, or over a file or link
/// there (replaced, never written
/// through) only inside a folder rux made (files::inside_made_folder: a
/// download folder make_download_folder made); elsewhere what is there stays
/// as it is, with the warning "Skipping {} of the offline archive: {} is there
/// already and is not rux's" unless it holds the archive's bytes, and is not
/// named in the result. A link where a folder goes ends the copy. Each
/// file and folder it writes where nothing was is told as made
/// (made_by_run::What::archive).
/// A copy failing with EIO, EPIPE or EDOM is tried again up to 3 times, 100 ms
/// apart (a warning on standard error each time). Returns the paths it wrote,
/// relative to the download folder, in the order written. Throws rux::IoError:
/// `dist` missing ("No such file or directory (os error 2)"), a link or no
/// folder, or "Failed to copy {} to {} after {} attempts: {}".
std::vector<std::string> copy_offline_archives(const std::filesystem::path& dist,
                                               const std::filesystem::path& download_folder);

/// The file names of the tool list's archives: the last component of the
/// address of every download of every version of every tool, every platform's
/// (names that are no plain file name left out).
std::set<std::string> archive_names(const tarvik_tools::ToolsFile& tools);

/// A folder the clean-up never removes, nor a folder that holds it.
struct KeptFolder {
  std::filesystem::path folder;
  std::string what;  ///< "the framework folder"
};

/// The folders of the settings that must stay: the home folder, the working
/// folder, rux's folder ~/.ombrix and its tools folder, the installation path,
/// the registry, activation script, log and configuration folders, and the
/// framework and tool folders of every installation recorded in the registry
/// the settings name and in the default one (a registry that cannot be read
/// adds nothing).
std::vector<KeptFolder> kept_folders(const Settings& settings);

/// Why the download folder itself stays whatever it holds: "it is the root
/// folder", "it is or holds {what}" (compared as comparable_path gives them);
/// none when nothing of `kept` stands in its way.
std::optional<std::string> kept_folder_reason(const std::filesystem::path& folder, const std::vector<KeptFolder>& kept);

/// What a clean-up did.
struct CleanUp {
  std::vector<std::string> removed;  ///< the archives removed, in the order of `written`
  bool folder_removed = false;
  /// Why the folder stays, when it is there and stays: kept_folder_reason's,
  /// "it is a symbolic link", "it is not a folder", "rux did not make it" or
  /// "it holds more than this run's downloads". Logged at info level as
  /// "Keeping the tool download folder {}: {}".
  std::optional<std::string> folder_kept;
  /// Whether a line may say the folder was cleaned up: something was
  /// removed, or nothing was kept (nothing of the run was there). False when
  /// nothing was removed and the folder stays (a file of the user's at its
  /// path, say): the line that keeps it is then the whole story.
  bool cleaned() const { return !removed.empty() || folder_removed || !folder_kept; }
};

/// Removes from the download folder each entry of `written` that `named`
/// holds (each as itself: a link as a link, never its target), then the
/// folder itself when it is then empty but for its mark, carries the mark and
/// none of `kept` stands in its way: the mark goes first, then the empty
/// folder (put back when something came in meanwhile). Nothing at the
/// folder's path, or no folder there: nothing removed. Throws rux::IoError of
/// the first removal that fails; what was removed before stays removed.
CleanUp clean_up(const std::filesystem::path& download_folder, const std::vector<std::string>& written,
                 const std::set<std::string>& named, const std::vector<KeptFolder>& kept);

}  // namespace rux::tool_downloads
