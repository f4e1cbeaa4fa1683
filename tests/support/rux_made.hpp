#pragma once
// What a test puts on disk as rux would have made it: a framework checkout
// carrying rux's mark in its `.git`, a folder rux made for a checkout
// carrying its mark, and activation scripts that read as rux's own. The
// removal takes away only such things; a test's own files stay.

#include <filesystem>
#include <optional>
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

/// The marks earlier releases of rux wrote, which a folder of an
/// installation those releases made still carries.
enum class EarlierMark {
  unsealed,    ///< the plain mark of the releases before marks were sealed
  first_form,  ///< "rux mark 1": sealed for the folder without its inode's generation
};

/// The mark of the first form ("rux mark 1": the kind, real path, device,
/// inode and birth time, no generation) an earlier release wrote for
/// `folder` (of `kind`), sealed under the key of the local data folder,
/// which must be there.
std::string first_form_mark(const std::filesystem::path& folder, files::Made kind);

/// Writes the mark an earlier release wrote for the folder at `folder` (of
/// `kind`) in place of its mark, as that release wrote it; the first form
/// is sealed under the key of the local data folder (made first when there
/// is none).
void write_earlier_mark(const std::filesystem::path& folder, files::Made kind, EarlierMark how);

/// The reason rux gives for a folder whose mark `mark_name` is `how`'s
/// (files::not_made_reason), in `locale` ("en" or "cn"), written out as the
/// user reads it.
std::string earlier_mark_reason(EarlierMark how, std::string_view mark_name, std::string_view locale);

/// A small ext4 file system made with 128-byte inodes, which keep no birth
/// time of files (so a mark of the first form cannot be checked there),
/// mounted from an image at path() in a mount namespace of the calling
/// thread's own: the processes it starts see it, nothing else does. Needs
/// root and a loop device; failure() tells why it could not be made (the
/// test skips). Unmounted when the value goes.
class Ext4WithoutBirthTimes {
 public:
  Ext4WithoutBirthTimes();
  ~Ext4WithoutBirthTimes();
  Ext4WithoutBirthTimes(const Ext4WithoutBirthTimes&) = delete;
  Ext4WithoutBirthTimes& operator=(const Ext4WithoutBirthTimes&) = delete;
  const std::optional<std::string>& failure() const { return failure_; }
  const std::filesystem::path& path() const { return mount_point_; }

 private:
  std::optional<std::string> make();
  std::filesystem::path folder_;
  std::filesystem::path mount_point_;
  bool mounted_ = false;
  std::optional<std::string> failure_;
};

/// The text of an activation script as rux writes it for `shell_body`: the
/// lines that tell rux's scripts apart (version_manager reads them before it
/// removes a script) around the body, those that would call rux never run.
/// `fish` the fish script's form.
std::string rux_script_text(std::string_view body, bool fish = false);

/// Writes rux_script_text(body, fish) to the path (its folders made), mode 0755.
void write_rux_script(const std::filesystem::path& path, std::string_view body, bool fish = false);

}  // namespace rux::test
