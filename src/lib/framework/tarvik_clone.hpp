#pragma once
// Cloning the framework repository for one version: the repository address
// from the stub and the mirror, the git reference a version text names, and
// the clone with its submodules. Log target "rux::git_tools".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/fs/interrupt.hpp"
#include "lib/git/clone.hpp"

namespace rux {

/// The repository address: "{mirror}/{path}" with a mirror (its text
/// unchanged), else the public code host's address, "/" and the path; the
/// path is "{stub}.git", else "{account}/vesk-tarvik.git" for a mirror on the
/// second code host, else "ombrix/vesk-tarvik.git".
std::string get_repo_url(const std::optional<std::string>& repo_stub, const std::optional<std::string>& mirror);

/// The reference a version text names: "master" is the branch master; a text
/// holding "release" is a branch (every "release-" made "release/"); 40
/// hexadecimal digits are a commit (unchanged); anything else is a tag
/// (unchanged).
git::GitReference reference_for_version(std::string_view version);

/// Clones the framework at `version` into `path` (created first when
/// missing), with depth 1 for a branch or a tag, and its submodules when
/// asked; progress goes to `tx`, which is released when the call returns.
/// Two ways, both of which never leave a checkout that looks finished:
/// - A folder that is missing, or that this process made for the clone
///   (ensure_clone_folder), gets the clone whole: it is made in a locked
///   folder beside `path` (".{name}.rux-clone-{pid}-XXXXXX", removed when
///   the process is interrupted, and by a later clone once its process is
///   gone) and renamed into place only when it is a complete checkout
///   (git::incomplete_checkout); a failure leaves `path` as it was (empty).
/// - A folder that was there and is empty is filled in place, so that it
///   keeps what is its own (owner, mode, extended attributes, a mount on
///   it, the programs working in it). While the clone runs, its git folder
///   holds a locked mark "rux-clone-{pid}-XXXXXX": the first thing written
///   into the folder is the git folder with the mark already in it, made as
///   ".git.rux-clone-{pid}-XXXXXX" and renamed to ".git", so that a run
///   killed at any moment leaves no ".git" without it. A failure or an
///   interruption empties the folder again (".git" last, renamed aside to
///   such a name first, so that a removal cut short is told apart too) and
///   keeps it, and a
///   later clone empties and fills again a folder whose mark names a run
///   that is gone, unless the folder is a checkout rux marked (the run
///   ended after its mark and before it took the clone's mark away): then
///   the clone's mark alone goes (take_away_clone_mark) and the folder is
///   refused as one that holds files. A folder that another run still fills is refused
///   ("Another run of rux (process {}) is cloning into {}").
/// Once `stop` is requested, the clone ends with "The clone was stopped"
/// (what it wrote removed, no failure logged) within a second of a transfer
/// or at its next step (the next file of a checkout). A signal handled by interrupt::install_handlers
/// stops it the same way; the interruption waits for that before it removes
/// anything, and the interrupted clone never returns (it waits there for
/// the process to end) and never marks a checkout.
/// The checkout in place carries rux's mark (files::Made::checkout, in its
/// `.git`), which says how its folder came to hold it (files::Filling: made
/// whole, or filled in place): its removal takes it away (a mark that
/// cannot be written is warned, and the checkout is then kept by a
/// removal).
/// Returns `path`. Throws rux::Error whose what() is the clone's text (for
/// example "Failed to checkout reference: {}", "Submodule update failed: {}",
/// "The clone of VESK-TARVIK is incomplete: {}", or a refusal naming the
/// folder with "not empty").
std::string get_vesk_tarvik(const std::string& path, const std::optional<std::string>& repo_stub,
                            const std::string& version, const std::optional<std::string>& mirror, bool with_submodules,
                            git::ProgressSender tx, std::stop_token stop = {});

/// ensure_path for the folder a clone is asked for next: when nothing is at
/// `path`, makes it with its missing parents and notes that this process
/// made it, so that get_vesk_tarvik clones it as a missing folder (beside
/// it, put in whole) rather than filling it in place. The front ends call
/// it through make_checkout_folder before the clone. Throws rux::IoError as
/// ensure_path.
void ensure_clone_folder(const std::string& path);

/// Whether `folder` holds what a clone of a run that is gone left while
/// filling it in place (its git folder holds the mark of that run). Never
/// throws.
bool holds_unfinished_clone(const std::filesystem::path& folder);

/// Whether the git folder of `folder` holds the mark of a clone that filled
/// it in place and whose run is gone (one killed before it took its mark
/// away, finished or not). Never throws.
bool holds_clone_mark(const std::filesystem::path& folder);

/// Takes away the mark of a clone whose run is gone from the git folder of
/// `folder` when `folder` is a checkout rux marked (files::Made::checkout):
/// the run was killed after it marked the checkout, which is complete, and
/// before it took the clone's mark away. The mark alone goes ("Removed the
/// mark {mark} that the clone of an earlier run left in the checkout {}"),
/// never anything of the checkout. True when one went; a removal that fails
/// only warns. Never throws.
bool take_away_clone_mark(const std::filesystem::path& folder);

/// What make_checkout_folder made for a clone, taken away again unless the
/// clone is kept: when the value ends (or `take_away`), and when the process
/// is interrupted while it lives (after the clone has let go of what it
/// wrote, see interrupt::CleanupPath), the checkout's folder goes when this
/// run made it and it is still empty (a clone that failed or stopped
/// leaves it so), then the version's folder when this run made and marked
/// it and it holds nothing else but its mark. Never a folder that was there
/// before, never anything through a link put in their place, nothing that
/// arrived meanwhile; a removal that fails only warns. Move-only.
class CheckoutFolder {
 public:
  CheckoutFolder() = default;
  ~CheckoutFolder();
  CheckoutFolder(CheckoutFolder&&) noexcept;
  CheckoutFolder& operator=(CheckoutFolder&&) noexcept;

  /// The clone is in place: what was made stays.
  void keep();
  /// Takes away now what was made and is still empty (see above).
  void take_away();

  struct State;

 private:
  friend CheckoutFolder make_checkout_folder(const std::filesystem::path& checkout);
  std::shared_ptr<State> state_;
  std::unique_ptr<interrupt::OnInterrupt> on_interrupt_;
};

/// Makes the folder a checkout is cloned into, with its missing parents, as
/// ensure_clone_folder does. The checkout's parent folder (the version's folder),
/// when this call made it, is marked files::Made::folder, so that the
/// removal of the checkout's last record takes it along once it holds
/// nothing else. What it made goes again unless the clone is kept (see
/// CheckoutFolder). Throws rux::IoError.
[[nodiscard]] CheckoutFolder make_checkout_folder(const std::filesystem::path& checkout);

#ifdef RUX_TESTING
namespace testing {
/// The moments of a clone at which a test may act, on the cloning thread:
/// a clone filling its folder in place, once it found the folder empty,
/// before it looks again (`fill_check`) and after that, before it makes its
/// marked git folder (`fill_mark`); any clone once it is complete and
/// checked, before it claims its place (`complete`); any clone once its
/// checkout is marked, before a clone in place takes its own mark away
/// (`marked`).
enum class CloneMoment { fill_check, fill_mark, complete, marked };
/// Called with the moment and the folder the clone is for; an empty
/// function removes it. Test builds only.
void set_clone_moment_hook(std::function<void(CloneMoment, const std::filesystem::path& destination)> hook);
}  // namespace testing
#endif

}  // namespace rux
