#pragma once
// A framework version's tool list ("tools/tools.json"): its records, the
// reader, the host's platform key, the platform overrides, the target filter,
// the choice of one version and download per tool, and the tools-mirror
// rewrite of download addresses. No state, no locks; any thread may call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/json_reader.hpp"

namespace rux::tarvik_tools {

/// One archive of a tool version for one platform key.
struct Download {
  std::string sha256;  ///< lower-case hexadecimal digest
  std::uint64_t size = 0;
  std::string url;
  std::optional<std::string> rename_dist;
  bool operator==(const Download&) const = default;
};

/// One version of a tool: every key of its object besides "name" and
/// "status" is a platform key whose value is a Download.
struct Version {
  std::string name;
  std::string status;
  std::map<std::string, Download> downloads;
  bool operator==(const Version&) const = default;
};

struct PlatformOverride {
  std::optional<std::string> install;
  std::vector<std::string> platforms;
  std::optional<std::vector<std::vector<std::string>>> export_paths;
  bool operator==(const PlatformOverride&) const = default;
};

struct Tool {
  std::string description;
  std::vector<std::vector<std::string>> export_paths;
  std::map<std::string, std::string> export_vars;
  std::string info_url;
  std::string install;  ///< "always", "on_request", "never" or any other text, kept as is
  std::optional<std::string> license;
  std::string name;
  std::optional<std::vector<PlatformOverride>> platform_overrides;
  std::optional<std::vector<std::string>> supported_targets;
  std::optional<std::uint8_t> strip_container_dirs;
  std::vector<std::string> version_cmd;
  std::string version_regex;
  std::optional<std::string> version_regex_replace;
  std::vector<Version> versions;
  bool operator==(const Tool&) const = default;
};

struct ToolsFile {
  std::vector<Tool> tools;
  std::uint8_t version = 0;
  bool operator==(const ToolsFile&) const = default;
};

void read_json(json::Reader& r, Download& d);
void read_json(json::Reader& r, Version& v);
void read_json(json::Reader& r, PlatformOverride& o);
void read_json(json::Reader& r, Tool& t);
void read_json(json::Reader& r, ToolsFile& f);

/// Tool name -> (chosen version's name, its download). At most one entry per
/// tool; callers must not rely on the order of the entries.
using DownloadList = std::map<std::string, std::pair<std::string, Download>>;

/// Reads a tool list from JSON text (no platform step). Throws json::JsonError.
ToolsFile parse_tools_file_text(std::string_view text);

/// The largest tool list file read: 64 MiB.
inline constexpr std::uint64_t kMaxToolsFileBytes = std::uint64_t{64} << 20;

/// Reads the tool list file at `path` for this host: the file's text (an
/// rux::IoError with the system's text when it cannot be read, "Not a
/// regular file", "File is larger than {} bytes" past kMaxToolsFileBytes;
/// "stream did not contain valid UTF-8"), the JSON records
/// (json::JsonError), the host's platform key ("Unsupported platform: {}"),
/// then the platform overrides.
ToolsFile read_and_parse_tools_file(const std::string& path);

/// The host key "{os}-{arch}" from an operating-system name and a CPU
/// architecture name (absent os name: "linux").
std::string get_host_key(std::optional<std::string_view> os_name, std::string_view arch);
/// The platform key of a host key; absent when the host has none.
std::optional<std::string> platform_key_for_host(std::string_view host_key);
/// This host's platform key ("linux-amd64", ...); throws rux::Error
/// "Unsupported platform: {host key}".
std::string get_platform_identification();

/// Applies, per tool, the first override naming `platform`, and clears every
/// tool's overrides.
ToolsFile apply_platform_overrides(ToolsFile tools_file, const std::string& platform);

/// The tools that serve one of `targets` (see the target rules), in order.
std::vector<Tool> filter_tools_by_targets(std::vector<Tool> tools, const std::vector<std::string>& targets);

/// The download a tool installs on `platform`: that of its one version (the
/// only one, else the first "recommended", else the first) for `platform`,
/// else for "any"; null when the tool has no version or that version no such
/// download.
const Download* download_for_platform(const Tool& tool, const std::string& platform);

/// One version (the only one, else the first "recommended", else the first)
/// and its download for `platform` (else "any") per tool; tools without
/// either are left out with a warning.
DownloadList get_download_link_by_platform(std::vector<Tool> tools, const std::string& platform);

/// Replaces every occurrence of the public code host's address in the
/// download addresses by `mirror`; unchanged without a mirror.
DownloadList change_links_donwanload_mirror(DownloadList list, const std::optional<std::string>& mirror);
inline DownloadList change_links_download_mirror(DownloadList list, const std::optional<std::string>& mirror) {
  return change_links_donwanload_mirror(std::move(list), mirror);
}

/// Target filter, platform key, choice and mirror rewrite. Throws rux::Error
/// "Unable to identify platform: {}" when the host has no platform key.
DownloadList get_list_of_tools_to_download(ToolsFile tools_file, std::vector<std::string> targets,
                                           const std::optional<std::string>& mirror);

}  // namespace rux::tarvik_tools
