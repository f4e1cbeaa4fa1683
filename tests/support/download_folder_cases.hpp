#pragma once
// The places a user may name as the tools' download folder, each with files
// of the user's around it, shared by the clean-up tests of the core, the
// wizard, the window and the real binary: whatever the folder, a clean-up
// takes away the archives of its own run and nothing of the user's.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/framework/tarvik_tools.hpp"

namespace rux::test {

class MakerWorld;

/// What a case laid out under a home folder.
struct UserLayout {
  /// The download folder, as an absolute path.
  std::filesystem::path download_folder;
  /// The user's files, folders and links that must stay exactly as they are.
  std::vector<std::filesystem::path> users;
};

struct DownloadFolderCase {
  std::string name;
  /// Lays out the user's files under the home folder (HOME already points
  /// there); a case naming another installation records it in
  /// home/.ombrix/tools/rux_tarvik.json.
  std::function<UserLayout(const std::filesystem::path& home)> prepare;
  /// Whether the download folder itself is gone after the clean-up: rux made
  /// it and it held nothing else.
  bool folder_gone;
};

/// rux's own ~/.ombrix/dist; ~/.ombrix/dist a link to a folder of the user's;
/// ~/Downloads; ~/.ssh; another installation's folder; ~/.ombrix/tools/python
/// holding another version's environment; the log folder; "dist" inside the
/// user's own checkout; the home folder; a new folder inside ~/Downloads.
std::vector<DownloadFolderCase> download_folder_cases();

/// Two tools of the maker world's list (Options::framework), both installed
/// always, each with its archive served by the world: the ROM images and the
/// toolchain 13.2.0 (tar.gz files). Every platform gets the served download
/// ("any"), and "win64" one that is named but never served.
tarvik_tools::ToolsFile served_tools(const MakerWorld& world);
/// The file names of the archives of served_tools that are served, in the
/// order of the tool names (the order the installation downloads them).
std::vector<std::string> served_archive_names(const MakerWorld& world);

/// Every entry at and below each path, links never followed: one line per
/// entry, "{path}: file {mode} {bytes}", "{path}: folder {mode}", "{path}:
/// link -> {target}" or "{path}: missing", in path order below each path.
std::vector<std::string> tree_snapshot(const std::vector<std::filesystem::path>& paths);

/// tree_snapshot of `root` without the lines of the entries at and below
/// each of `left_out` (a log file every run writes, say).
std::vector<std::string> tree_snapshot_without(const std::filesystem::path& root,
                                               const std::vector<std::filesystem::path>& left_out);

}  // namespace rux::test
