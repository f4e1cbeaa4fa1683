#pragma once
// Installing from an offline archive: one zstd-compressed tar holding
// "config.toml" (of which only tarvik_versions is used), one folder per
// framework version, "dist" with the tool archives, "components", and the
// Python wheels with their constraints file.
//
// The front ends call use_offline_archive (unpacks into a temporary folder
// they own and remove), then copy_tarvik_from_offline_archive,
// copy_components_from_offline_archive, and per version copy "dist" into the
// tool download folder and merge_requirements_files. Blocking, on the
// caller's thread; nothing is rolled back after a failure (the front ends take
// away what a failed first installation made: first_installation.hpp).

#include <filesystem>
#include <optional>
#include <string>

#include "lib/settings/settings.hpp"

namespace rux {

/// Unpacks the archive named by settings.use_local_archive into
/// `target_folder` and returns the settings with tarvik_versions replaced by
/// the list of the archive's "config.toml" (unset when it names none),
/// without the versions whose name is not a plain version name
/// (is_plain_version_name), each left out with the warning "Skipping the
/// version {} of the archive: its name is not one plain folder name"; every
/// other field stays. Without "config.toml" the settings come back unchanged
/// (a warning); one that is no regular file (a link included) is not read.
/// Throws rux::Error: "No local archive configured", "Local
/// archive path does not exist: {}", "Failed to extract archive: {}",
/// "Failed to load config from archive: {}".
Settings use_offline_archive(Settings settings, const std::filesystem::path& target_folder);

/// Whether nothing is at a framework folder yet: no entry at all, or an
/// empty real folder (a link is never vacant). Never throws.
bool framework_folder_is_vacant(const std::filesystem::path& folder);

/// Moves each version's folder of the unpacked archive to the version's
/// folder of get_version_paths (under settings.path, named by version_name
/// when set; a rename; across file systems, or onto a folder that holds
/// files, a copy keeping modification times and links, which adds new files
/// and replaces one there only inside a folder rux made: elsewhere it stays,
/// with the warning "Not copying {} of the offline archive: {} is there
/// already and is not rux's" unless it holds the archive's bytes). A version name that
/// is not one plain folder name, and an archive entry of that name that is
/// not a real folder (a link to one included), are refused. Nothing is
/// copied over a version's framework folder (settings.path when it is itself
/// a framework checkout) that is there already, unless it is an empty folder:
/// a complete checkout (git::incomplete_checkout, submodules included when
/// settings.recurse_submodules) is used as it is, anything else fails the
/// version and stays as it was. Every version is tried;
/// throws rux::Error "Failed to copy some TARVIK versions" when one failed, or
/// "No TARVIK versions to copy: tarvik_versions is not set".
void copy_tarvik_from_offline_archive(const std::filesystem::path& archive_folder, const Settings& settings);

/// Copies the contents of the archive's "components" folder into the
/// destination with copy_dir_contents_keeping_links: links stay links, and a
/// link pointing outside the folder refuses the whole copy. What is rux's own
/// in the destination is never replaced: an entry that components_refusal
/// refuses is left out, with the warning "Not copying {} of the offline
/// archive's components: {}" (the entry quoted, the refusal). The copy adds
/// new files; a file or link there already is replaced only inside a folder
/// rux made (files::inside_made_folder), else it stays as it is, with the
/// warning "Not copying {} of the offline archive's components: {} is there
/// already and is not rux's" unless it holds the archive's bytes. The
/// folders made on the way to the destination and each entry the copy adds
/// where nothing was are told as made (made_by_run::make_folders,
/// What::component), so that a failed first installation takes them away.
/// Throws rux::Error "Failed to copy components from offline archive: {}".
void copy_components_from_offline_archive(const std::filesystem::path& archive_folder, const std::string& destination);

/// Why the entry `relative` (a path below the archive's "components") is not
/// copied into `destination`; none when it is. Refused: what
/// files::own_name_refusal refuses (the registry and its lock, "it would
/// replace the registry"; an activation script, any name beginning
/// "activate_tarvik_", "it would replace an activation script"; a mark of
/// what rux made, "it would mark something as made by rux"), a folder of the
/// destination that carries such a mark, with all it holds ("{} is a folder
/// rux made"), and a Python environment of the destination (a folder holding
/// "pyvenv.cfg") that carries none ("{} is a Python environment rux did not
/// build").
std::optional<std::string> components_refusal(const std::filesystem::path& relative,
                                              const std::filesystem::path& destination);

/// Joins the regular files named "requirements.*" of the folder (except
/// "requirements.merged.txt"), in listing order, each ending with a line
/// feed, into "requirements.merged.txt" there (written whole beside its
/// place, mode 0o644): where nothing is, or over a file or link (replaced,
/// never written through) only inside a folder rux made (the framework
/// checkout rux made, or a folder it made and marked on the way). Anywhere
/// else what is there stays as it is: a regular file holding exactly the
/// merge is used as it is; anything else throws rux::IoError "{file} is
/// there already and is kept as it is: it does not hold the merged
/// requirements, and rux replaces a file only in a folder that carries its
/// mark, which {folder} does not; move it away and run again".
/// A file that is a symbolic link is not read: it is skipped with the
/// warning "Skipping the requirements file {}: it is a symbolic link".
/// Without such files: a warning and nothing written. The folder is reached
/// without following a link below `base` (the framework folder; the folder
/// itself in the one-argument form). Throws rux::IoError: "Folder not found:
/// {}", "Path is not a directory: {}", files::LinkError for a link on the
/// way, or the read or write failure (a file that is not UTF-8 included);
/// the earlier merged file then stays.
void merge_requirements_files(const std::filesystem::path& folder);
void merge_requirements_files(const std::filesystem::path& folder, const std::filesystem::path& base);

/// What merge_requirements_files would refuse, found before anything is
/// written: the same reading of the folder, and the same IoError when the
/// merged file cannot take its place (a file there that is kept and does
/// not hold exactly the merge); nothing is written or logged. A folder that
/// is not there passes (the merge reports it).
void check_merged_requirements_place(const std::filesystem::path& folder, const std::filesystem::path& base);

}  // namespace rux
