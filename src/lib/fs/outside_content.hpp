#pragma once
// What content from outside (an offline archive, a tool archive, a folder
// copied from one) may write. It never brings along one of rux's own files:
// the marks of what rux made (files::mark_name: ".rux-made" in a folder,
// "rux-made" in a `.git` folder, the record ".{name}.rux-made" beside a file
// rux wrote) and the mark of a clone filling its folder
// in place ("rux-clone-*" in a `.git` folder), the activation scripts
// ("activate_tarvik_*"), the registry "rux_tarvik.json" and its lock
// "rux_tarvik.json.lock", the key of the marks "mark-key", and the git
// folder a clone makes before it becomes `.git` (".git.rux-clone-*"). Every
// unpacking and every copy of outside content leaves such an entry out, with
// all it holds, and names it in a warning; nor does any of it go into the
// folder of that key (near_key_folder).
// It adds new files, and replaces what is there only inside a folder rux
// made (inside_made_folder).
//
// Synchronous and stateless; safe on any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace rux::files {

/// Why an entry of outside content at `relative` (its path below the root
/// that is unpacked or copied, "/"-separated) is left out: any of its
/// components is named like one of rux's own files. "it would mark
/// something as made by rux", "it would replace an activation script", "it
/// would replace the registry", "it would replace the key of rux's marks";
/// none when it may be written.
std::optional<std::string> own_name_refusal(const std::filesystem::path& relative);

/// Whether `root` / `relative` lies inside a folder rux made and marked
/// (Made::folder): `root` itself or a folder between it and the path,
/// reached without following a link below `root`'s folder. Never throws.
bool inside_made_folder(const std::filesystem::path& root, const std::filesystem::path& relative) noexcept;

/// Whether the folder at `root` / `relative` is a Python environment (it
/// holds a regular file "pyvenv.cfg"), reached without following a link
/// below `root`. Outside content never goes into one. Never throws.
bool is_python_environment(const std::filesystem::path& root, const std::filesystem::path& relative) noexcept;

/// Whether `folder` is the user's home folder or holds it (a tools or
/// download folder set to the home folder, or above it): outside content is
/// never copied into such a folder, whose entries are the user's own. Links
/// followed; never throws (a folder that cannot be told is "no").
bool is_home_or_above(const std::filesystem::path& folder) noexcept;

/// Where a folder lies from the folder of the key of rux's marks.
struct KeyFolderPlace {
  enum class Where { is, holds, inside };
  /// The key's folder (`{local data}/rux`, links followed).
  std::filesystem::path key_folder;
  Where where;
};

/// Where `folder` lies from the folder of the key of rux's marks when it is
/// that folder, holds it or lies inside it (links followed): a tools or
/// download folder there gets nothing of an offline archive, and nothing
/// downloaded or unpacked is written straight into the key's folder nor
/// over a folder that holds it. Absent otherwise, and when either cannot be
/// told; never throws.
std::optional<KeyFolderPlace> near_key_folder(const std::filesystem::path& folder) noexcept;

/// Whether both paths are regular files (links not followed) with the same
/// bytes. Never throws: anything unreadable is "no".
bool same_file_contents(const std::filesystem::path& a, const std::filesystem::path& b) noexcept;

}  // namespace rux::files
