#pragma once
// Whether a work tree is a complete checkout: what a clone that ended part
// way (killed during a fetch, a checkout or a submodule) leaves is told
// apart from a finished one, so it is never taken for one.

#include <filesystem>
#include <optional>
#include <string>

namespace rux::git {

/// Why the repository at `path` is not a complete checkout, or none when it
/// is: HEAD resolves to a commit, the index (version 2, 3 or 4) records
/// exactly HEAD's tree at stage 0 (paths, modes and ids), and, with
/// `submodules`, every submodule of ".gitmodules" whose path HEAD records a
/// commit for has its HEAD at that commit and is itself complete, down to
/// the deepest level. The reason is one short English text naming the
/// repository or submodule concerned ("the submodule components/x has no
/// commit checked out"). Never throws.
std::optional<std::string> incomplete_checkout(const std::filesystem::path& path, bool submodules);

}  // namespace rux::git
