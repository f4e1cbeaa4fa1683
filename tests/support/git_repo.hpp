#pragma once
// Running the real git in tests: hermetic environment (use with
// rux::test::HermeticHome), fixed dates, and small helpers to build
// repositories and packs.

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_env.hpp"

namespace rux::test {

/// Runs git in `cwd` with fixed author and committer dates.
ProcessResult run_git(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                      const std::string& input = {});
/// As run_git; a non-zero exit fails the test (ADD_FAILURE) and the output
/// (stdout, without a final line feed) is returned.
std::string git_ok(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                   const std::string& input = {});

/// Creates a repository at `dir` with `commits` commits touching a few
/// files (a growing text file, so packs hold deltas), branches "main" and
/// "release/v1.0", a light tag "v1.0-light" and an annotated tag "v1.0".
void make_sample_repo(const std::filesystem::path& dir, int commits = 4);

/// Checks a checkout as the real git sees it, in the checkout and in every
/// submodule (recursively): no file differs from the index (stat data
/// included), the index equals HEAD's tree, `fsck --full --strict` is clean,
/// `status --porcelain` is empty, `submodule status --recursive` shows every
/// submodule at its recorded commit, and `rev-parse --is-shallow-repository`
/// answers `shallow` in the checkout. Without `with_submodules` the
/// submodules must be left uninitialised ("-" in `submodule status`).
/// Returns the paths of the initialised submodules.
std::vector<std::string> expect_checkout_sound(const std::filesystem::path& dir, bool shallow,
                                               bool with_submodules = true);

}  // namespace rux::test
