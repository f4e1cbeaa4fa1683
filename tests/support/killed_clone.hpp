#pragma once
// What a run of rux killed outright (kill -9) leaves at a framework folder
// once its clone is complete and marked as a checkout of rux's, before the
// run records anything: a child process clones as the front ends do and is
// killed by SIGKILL at that very moment.

#include <filesystem>
#include <map>
#include <string>

namespace rux::test {

/// A child process makes the checkout's folder as the front ends do
/// (make_checkout_folder) and clones v5.4 of `git_mirror` (the maker
/// world's "/git") into `folder` (get_vesk_tarvik); once the checkout is
/// marked (the clone's moment `marked`) it sends itself SIGKILL. A folder
/// that is there and empty is filled in place, so the clone's own mark
/// (`.git/rux-clone-{pid}-*`) stays in it beside the checkout's; a missing
/// one gets the clone whole (and a missing version folder its mark). `env`
/// is set in the child first (HOME and XDG_* of a rux home, whose key
/// then seals the marks). Returns how the child ended: "killed by signal 9"
/// when it was killed there, else what it did ("returned", "failed: {}",
/// "did not end in time").
std::string clone_killed_once_marked(const std::filesystem::path& folder, const std::string& git_mirror,
                                     const std::map<std::string, std::string>& env = {});

}  // namespace rux::test
