#pragma once
// Installing the tools of one framework version: the installation loop
// (installed check, archive reuse or download, SHA-256 check, unpacking into
// install folder / tool / version, post-unpacking steps), the installed-tool
// check, the post-unpacking steps and the export paths of the installed tools.
//
// Tool names, version names and export-path parts come from the tool list and
// become folder names only when each is one plain path component (not empty,
// ".", "..", and without "/" or NUL); an empty export-path part leaves the
// folder unchanged.
//
// Blocking, on the caller's thread; no shared state.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/system/command_executor.hpp"
#include "lib/network/download.hpp"
#include "lib/framework/tarvik_tools.hpp"

namespace rux {

/// Whether a tool is installed in the expected version.
struct ToolInstallStatus {
  enum class Kind { NotInstalled, Installed, VersionMismatch };
  Kind kind = Kind::NotInstalled;
  std::string found;     ///< Installed, VersionMismatch: the version read (or the expected name)
  std::string expected;  ///< VersionMismatch: the expected version name

  static ToolInstallStatus not_installed() { return {}; }
  static ToolInstallStatus installed(std::string version) { return {Kind::Installed, std::move(version), {}}; }
  static ToolInstallStatus version_mismatch(std::string found, std::string expected) {
    return {Kind::VersionMismatch, std::move(found), std::move(expected)};
  }
  bool operator==(const ToolInstallStatus&) const = default;
  /// NotInstalled, Installed("1.2"), VersionMismatch("1.1", "1.2").
  std::string debug_form() const;
};

/// Whether the tool of that name is installed under
/// install_folder / tool / expected version (the first "recommended" version,
/// else the first), followed by the tool's export path. Without a version
/// command: Installed when that folder exists. With one: runs the program
/// found in that folder (else the bare name through PATH, the folder first on
/// it) with every further text of the command as its arguments, and reads the
/// first capture group of version_regex from "{stdout}\n{stderr}"; versions
/// with the same major and minor number count as the expected one. A program
/// that cannot be started means NotInstalled. For a tool with several export
/// paths, the first whose folder holds the program is used (else the first).
/// Throws rux::Error: "Tool '{}' not found in tools file", "No version found
/// for tool '{}'", "Invalid regex '{}': {}", or an invalid-name error.
ToolInstallStatus verify_tool_installation(const std::string& tool_name, const tarvik_tools::ToolsFile& tools,
                                           const std::filesystem::path& install_folder,
                                           const CommandExecutor& executor);
ToolInstallStatus verify_tool_installation(const std::string& tool_name, const tarvik_tools::ToolsFile& tools,
                                           const std::filesystem::path& install_folder);

/// Receives every progress report of setup_tools. Called from the caller's
/// thread and from one forwarding thread per download, possibly at the same
/// time: it must be safe for that and return promptly.
using ToolProgressCallback = std::function<void(DownloadProgress)>;

/// Installs the tools of `tools` that serve `targets` on this platform and are
/// not already installed in the expected version, and returns the download
/// list (every tool considered). Per tool the callback sees: Verified,
/// Complete when it is installed already; otherwise Start, then (downloads
/// only) Progress and Downloaded, then Verified, Extracted, Complete. A good
/// archive already in download_folder (under the last component of its
/// address) is used without downloading. Otherwise the archive is downloaded
/// beside its place and renamed in only once its checksum matches
/// (download_file_verified), over what is there only in a download folder rux
/// made (files::inside_made_folder); elsewhere a file or link of the archive's
/// name (or a folder, anywhere) stays as it is and the tool's step fails
/// before the download with the text of `tool_install.archive_kept` ("... {} does
/// not match the archive's checksum and is kept: rux replaces a file only in
/// a download folder that carries its mark, and the download folder {} does
/// not: {files::not_made_reason}; move it away and run again"). A failed
/// download sends Error (the
/// download's final message, then its error text). The first failure ends the
/// loop with rux::Error: "Download failed: {}", "Downloaded file is corrupted"
/// (nothing put in place), "Error verifying tool '{}': {}", the unpacking
/// error, ... Tools done before it stay installed. A tool is unpacked beside
/// its version's folder and takes that folder's place only once unpacked
/// whole, so a failed unpacking leaves nothing of it there. A tool listed more than
/// once is checked, installed and finished from its last entry alone, with
/// a warning.
/// The version's folder it unpacks (install_folder / tool / version) carries
/// rux's mark (files::Made::tool). A folder already there is replaced only
/// when it carries the mark or is empty (a link there is removed as a link);
/// a folder without it is moved aside ("Moved the tool version folder {}
/// aside to {}: {files::not_made_reason}; ..."), anything else is kept
/// ("Not removing {}: it is not a folder"), and the loop ends before the
/// download with `tool_install.version_folder_kept` ("Cannot install tool '{}'
/// version '{}': {} is kept: {reason}; move it away and run again"). Every
/// removal and mode change below the two folders goes through
/// the file layer (src/lib/fs/tree.hpp).
/// `downloaded`, when given, receives the name of every archive this call
/// downloaded into download_folder (an archive reused as it was is not
/// named), as each download is checked, also when a later tool fails.
tarvik_tools::DownloadList setup_tools(const tarvik_tools::ToolsFile& tools, std::vector<std::string> targets,
                                       const std::filesystem::path& download_folder,
                                       const std::filesystem::path& install_folder,
                                       const std::optional<std::string>& tools_mirror,
                                       const ToolProgressCallback& progress,
                                       std::vector<std::string>* downloaded = nullptr);

/// The steps after unpacking one tool into `destination`: strips
/// strip_container_dirs container folders, and for a tool whose name holds
/// "ninja" makes every regular file named "ninja" below the destination
/// executable (0o755). Never fails: every failure is logged.
void post_extract_operations(const std::string& tool_name, const tarvik_tools::Tool& tool,
                             const std::filesystem::path& destination);

/// Lifts the contents found `levels` single-folder levels below `destination`
/// into it. The tree is first renamed to the sibling "temporary folder" (the
/// destination's extension replaced by "tmp"; what was there goes first, a
/// link as a link); on any failure before the move is complete everything is
/// put back as it was. Every move, removal and new folder goes through the
/// file layer with the destination's folder as its base (no move lands over
/// anything, no link below it is followed). Throws rux::Error: "at level
/// {}, directory is empty", "at level {}, expected 1 entry, found multiple",
/// "at level {}, '{}' is not a directory", or the file system's error.
void do_strip_container_dirs(const std::filesystem::path& destination, unsigned levels);

/// The existing folders named by the export paths of the tools in the
/// download list, under install_folder / tool / version, without duplicates
/// and sorted by bytes. An export path holding a part "bin" stands for every
/// "bin" folder below the version folder.
std::vector<std::string> get_tools_export_paths_from_list(tarvik_tools::ToolsFile tools,
                                                          tarvik_tools::DownloadList download_list,
                                                          const std::string& install_folder);

/// Whether the text can be used as one folder name: not empty, not "." or
/// "..", without "/" or NUL.
bool is_plain_component(const std::string& name);

#ifdef RUX_TESTING
namespace testing {
/// Replaces the rename that moves one entry while stripping container
/// folders (it throws std::filesystem::filesystem_error); an empty function
/// restores the file layer's files::rename. Test builds only.
void set_strip_move_function(
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)> move);
}  // namespace testing
#endif

}  // namespace rux
