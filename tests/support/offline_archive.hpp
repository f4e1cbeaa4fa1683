#pragma once
// Offline archives of the maker world's framework for tests, made with the
// real git, tar and zstd from the fixture files.

#include <filesystem>
#include <string>

namespace rux::test {

/// Writes "{work}/offline.tar.zst" holding `config_toml` as "config.toml",
/// the v5.4 checkout with its submodules as "v5.4/vesk-tarvik", the tool
/// archives in "dist", "components", the fixture wheels for this machine's
/// python3 as "wheels_py3NN" and the constraints file of v5.4. git runs with
/// the global config `gitconfig`. Returns the archive's path.
std::filesystem::path make_offline_archive(const std::filesystem::path& work, const std::filesystem::path& gitconfig,
                                           const std::string& config_toml = "tarvik_versions = [\"v5.4\"]\n");

}  // namespace rux::test
