#pragma once
// What a test puts on disk as rux would have made it: a framework checkout
// carrying rux's mark in its `.git`, a folder rux made for a checkout
// carrying its mark, and activation scripts that read as rux's own. The
// removal takes away only such things; a test's own files stay.

#include <filesystem>
#include <string>
#include <string_view>

#include "lib/fs/tree.hpp"

namespace rux::test {

/// Marks the framework folder as a checkout rux cloned (files::Made::checkout;
/// its `.git` folder is made when missing).
void mark_checkout(const std::filesystem::path& checkout);

/// Marks the folder as one rux made to hold a checkout (files::Made::folder).
void mark_made_folder(const std::filesystem::path& folder);

/// How a test takes the mark of a marked folder from it, so that rux no
/// longer counts it as made.
enum class Unmade {
  no_mark,       ///< the mark file deleted
  copied_mark,   ///< its mark replaced by the mark of another folder rux made
  moved_folder,  ///< a folder rux marked at another place moved here in its stead
  other_key,     ///< the user's mark key deleted and made anew (every mark before it is foreign)
};

/// The case's name, for a test's trace.
const char* to_text(Unmade how);

/// Every way of taking a mark, in a fixed order.
inline constexpr Unmade kEveryUnmade[] = {Unmade::no_mark, Unmade::copied_mark, Unmade::moved_folder,
                                          Unmade::other_key};

/// The reason a text gives for a folder that `how` left without its mark
/// ".rux-made", in `locale` ("en" or "cn"), written out as the user reads it.
std::string unmade_reason(Unmade how, std::string_view locale);

/// Takes the mark of the marked folder at `folder` (of `kind`) as `how` says;
/// what the folder holds besides its mark stays (for moved_folder: a copy of
/// it was marked elsewhere and moved in). The mark_state afterwards is none
/// for no_mark and foreign for the others.
void unmake(const std::filesystem::path& folder, files::Made kind, Unmade how);

/// The text of an activation script as rux writes it for `shell_body`: the
/// lines that tell rux's scripts apart (version_manager reads them before it
/// removes a script) around the body, those that would call rux never run.
/// `fish` the fish script's form.
std::string rux_script_text(std::string_view body, bool fish = false);

/// Writes rux_script_text(body, fish) to the path (its folders made), mode 0755.
void write_rux_script(const std::filesystem::path& path, std::string_view body, bool fish = false);

}  // namespace rux::test
