#pragma once
// Addresses inside the framework repository: the repository path on the
// code host or a mirror, and the address of one raw file at a version.
// Pure text work: nothing is sent over the network, nothing can fail.

#include <optional>
#include <string>
#include <string_view>

namespace rux {

/// "https://{second code host}/": a mirror address containing it names the
/// maker's account on that host.
std::string mirror_code_host_prefix();

/// Whether the mirror address contains mirror_code_host_prefix().
bool names_mirror_code_host(const std::optional<std::string>& mirror);

/// The repository's path on its host, without ".git": the stub when given;
/// else "{account}/vesk-tarvik" when the mirror names the second code host;
/// else "ombrix/vesk-tarvik".
std::string repository_path(const std::optional<std::string>& repo_stub, const std::optional<std::string>& mirror);

/// The git reference of a raw file at `version`: "master"; a text holding
/// "release" with every "release-" made "release/"; a 40-digit hexadecimal
/// commit id or a text starting with "v" unchanged; anything else with "v"
/// put in front (the empty text gives "v").
std::string raw_file_reference(std::string_view version);

/// The address of `file` (a path inside the repository such as
/// "tools/tools.json") at `version`: on the public raw-content host without
/// a mirror, else "{mirror}/{path}/raw/{ref}/{file}", or
/// "{mirror}/{path}/-/raw/{ref}/{file}" for a mirror containing "gitlab" (and
/// not the second code host's name). The mirror text is used unchanged.
std::string get_raw_file_url(const std::optional<std::string>& repo_stub, std::string_view version,
                             const std::optional<std::string>& mirror, std::string_view file);

}  // namespace rux
