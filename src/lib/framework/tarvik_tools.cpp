/*
 * Reads the framework's tool list and works out which archive of each tool this host has to
 * download. Reading parses the JSON, identifies the platform and folds the matching platform
 * override into each tool. Choosing then filters the tools by target, picks one version of each,
 * looks up its download for the platform and finally points the addresses at a mirror. Tools are
 * passed by value and moved from step to step, and no state is kept between calls.
 */
#include "lib/base/debug_form.hpp"
#include "lib/framework/tarvik_tools.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "lib/network/endpoints.hpp"
#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"
#include "lib/base/text_utils.hpp"

namespace rux::tarvik_tools {
namespace {

constexpr std::string_view kTarvikToolsLog = "rux::tarvik_tools";

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

// --- records ---------------------------------------------------------------------

void read_json(json::Reader& r, Download& d) {
  json::RecordReader("struct Download")
      .required("sha256", d.sha256)
      .required("size", d.size)
      .required("url", d.url)
      .optional("rename_dist", d.rename_dist)
      .read(r);
}

// A version has no fixed list of platforms: every key other than the named ones is taken as a
// platform name. Its value is first kept only as a position in the text and read as a download
// once the whole record has been read, so a missing name or status is reported before a bad field
// in a download.
void read_json(json::Reader& r, Version& v) {
  std::vector<std::pair<std::string, json::Raw>> platforms;
  json::RecordReader("struct Version")
      .required("name", v.name)
      .required("status", v.status)
      .other_keys([&](std::string key, json::Reader& inner) {
        json::Raw raw;
        json::read_value(inner, raw);
        platforms.emplace_back(std::move(key), raw);
      })
      .read(r);
  // Drops whatever the target held before, so that only platforms from this text remain.
  v.downloads.clear();
  for (auto& [key, raw] : platforms) {
    // A second reader over the same text starts at the remembered position, which leaves the
    // position of the main reader untouched.
    json::Reader at(r.text(), raw.start);
    Download d;
    read_json(at, d);
    // A platform key that occurs twice keeps its last download.
    v.downloads.insert_or_assign(std::move(key), std::move(d));
  }
}

void read_json(json::Reader& r, PlatformOverride& o) {
  json::RecordReader("struct PlatformOverride")
      .optional("install", o.install)
      .required("platforms", o.platforms)
      .optional("export_paths", o.export_paths)
      .read(r);
}

void read_json(json::Reader& r, Tool& t) {
  json::RecordReader("struct Tool")
      .required("description", t.description)
      .required("export_paths", t.export_paths)
      .required("export_vars", t.export_vars)
      .required("info_url", t.info_url)
      .required("install", t.install)
      .optional("license", t.license)
      .required("name", t.name)
      .optional("platform_overrides", t.platform_overrides)
      .optional("supported_targets", t.supported_targets)
      .optional("strip_container_dirs", t.strip_container_dirs)
      .required("version_cmd", t.version_cmd)
      .required("version_regex", t.version_regex)
      .optional("version_regex_replace", t.version_regex_replace)
      .required("versions", t.versions)
      .read(r);
}

void read_json(json::Reader& r, ToolsFile& f) {
  json::RecordReader("struct ToolsFile").required("tools", f.tools).required("version", f.version).read(r);
}

ToolsFile parse_tools_file_text(std::string_view text) { return json::parse<ToolsFile>(text); }

// The size limit bounds what is read, and the encoding is checked before the parser sees the text.
// The result is already fitted to this host, so a file that is fine in itself still fails with an
// exception on an unsupported platform.
ToolsFile read_and_parse_tools_file(const std::string& path) {
  std::string text = read_file(path, kMaxToolsFileBytes);
  if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
  ToolsFile file = parse_tools_file_text(text);
  std::string platform = get_platform_identification();
  return apply_platform_overrides(std::move(file), platform);
}

// --- platform ---------------------------------------------------------------------

std::string get_host_key(std::optional<std::string_view> os_name, std::string_view arch) {
  // Linux is the fallback, both for an absent system name and for one that matches nothing below.
  std::string os = "linux";
  if (os_name) {
    std::string n = ascii_lower(*os_name);
    if (contains(n, "windows")) os = "windows";
    else if (contains(n, "darwin") || contains(n, "macos") || contains(n, "mac os")) os = "macos";
    else if (contains(n, "linux")) os = "linux";
    else if (contains(n, "freebsd")) os = "freebsd";
  }
  std::string a = ascii_lower(arch);
  std::string cpu;
  // The longer names must be tested first: "x86_64" also contains "x86" and "arm64" also contains
  // "arm". A machine such as "armv7l" falls through to "arm", and unknown or empty text counts as
  // x86_64.
  if (contains(a, "x86_64") || contains(a, "amd64")) cpu = "x86_64";
  else if (contains(a, "aarch64") || contains(a, "arm64")) cpu = "aarch64";
  else if (contains(a, "i686")) cpu = "x86";
  else if (contains(a, "x86")) cpu = "x86";
  else if (contains(a, "arm")) cpu = "arm";
  else cpu = "x86_64";
  return os + "-" + cpu;
}

std::optional<std::string> platform_key_for_host(std::string_view host_key) {
  // Several hosts share a platform's downloads: FreeBSD takes the Linux ones and Windows on
  // aarch64 takes "win64". A pair that is not listed, such as "freebsd-aarch64", has no platform,
  // which get_platform_identification turns into an error.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 11> table{{
      {"windows-x86", "win32"},
      {"windows-x86_64", "win64"},
      {"windows-aarch64", "win64"},
      {"macos-x86_64", "macos"},
      {"macos-aarch64", "macos-arm64"},
      {"linux-x86", "linux-i686"},
      {"linux-x86_64", "linux-amd64"},
      {"linux-aarch64", "linux-arm64"},
      {"linux-arm", "linux-armel"},
      {"freebsd-x86_64", "linux-amd64"},
      {"freebsd-x86", "linux-i686"},
  }};
  for (const auto& [host, platform] : table) {
    if (host == host_key) return std::string(platform);
  }
  return std::nullopt;
}

std::string get_platform_identification() {
  struct utsname u {};
  std::optional<std::string_view> os;
  std::string_view arch;
  // When uname fails, both texts stay empty and the fallbacks of get_host_key give "linux-x86_64",
  // hence "linux-amd64". The views point into the local struct and are used only while it lives.
  if (uname(&u) == 0) {
    if (u.sysname[0] != '\0') os = u.sysname;
    arch = u.machine;
  }
  std::string host = get_host_key(os, arch);
  if (auto platform = platform_key_for_host(host)) return *platform;
  throw Error(fmt::format("Unsupported platform: {}", host));
}

// --- overrides, filter, choice, rewrite ---------------------------------------------

ToolsFile apply_platform_overrides(ToolsFile tools_file, const std::string& platform) {
  for (Tool& tool : tools_file.tools) {
    if (!tool.platform_overrides) continue;
    const PlatformOverride* match = nullptr;
    // The first override naming the platform wins; later ones are not merged in. Only the install
    // text and the export paths can be replaced, and a field the override leaves out keeps the
    // tool's own value.
    for (const auto& o : *tool.platform_overrides) {
      if (std::find(o.platforms.begin(), o.platforms.end(), platform) != o.platforms.end()) {
        match = &o;
        break;
      }
    }
    if (match != nullptr) {
      log::debug(kTarvikToolsLog, "Applying platform override for tool '{}' on platform '{}'", tool.name, platform);
      if (match->install) {
        log::debug(kTarvikToolsLog, "  - Overriding install: '{}' -> '{}'", tool.install, *match->install);
        tool.install = *match->install;
      }
      if (match->export_paths) {
        log::debug(kTarvikToolsLog, "  - Overriding export_paths ({} paths)", match->export_paths->size());
        tool.export_paths = *match->export_paths;
      }
    } else {
      log::debug(kTarvikToolsLog,
                 "No matching platform override for tool '{}' on platform '{}' (has {} override(s) defined)", tool.name,
                 platform, tool.platform_overrides->size());
    }
    // Must come after the last use of the match, which points into this list. With the list gone,
    // applying overrides a second time changes nothing.
    tool.platform_overrides.reset();
  }
  return tools_file;
}

std::vector<Tool> filter_tools_by_targets(std::vector<Tool> tools, const std::vector<std::string>& targets) {
  // A tool is kept when the caller asks for "all", when it names no supported targets, when one of
  // them was asked for, or when it lists "all" itself. An empty target list therefore still keeps
  // tools of the second and last sort. The order of the tools is preserved.
  const bool all = std::find(targets.begin(), targets.end(), "all") != targets.end();
  std::vector<Tool> kept;
  for (Tool& tool : tools) {
    bool keep = all || !tool.supported_targets;
    if (!keep) {
      const auto& supported = *tool.supported_targets;
      for (const auto& t : targets) {
        if (std::find(supported.begin(), supported.end(), t) != supported.end()) {
          keep = true;
          break;
        }
      }
      if (!keep) keep = std::find(supported.begin(), supported.end(), "all") != supported.end();
    }
    if (keep) kept.push_back(std::move(tool));
  }
  return kept;
}

namespace {

// With several versions, the first one marked "recommended" is chosen, else the first in the list;
// a single version is taken whatever its status. The pointer leads into the tool and is null only
// when it has no versions.
const Version* chosen_version(const Tool& tool) {
  if (tool.versions.empty()) return nullptr;
  for (const auto& v : tool.versions) {
    if (tool.versions.size() > 1 && v.status == "recommended") return &v;
  }
  return &tool.versions.front();
}

}  // namespace

const Download* download_for_platform(const Tool& tool, const std::string& platform) {
  const Version* chosen = chosen_version(tool);
  if (chosen == nullptr) return nullptr;
  auto it = chosen->downloads.find(platform);
  // An exact platform entry is preferred to "any". Other versions are not searched when the chosen
  // one has neither, so the tool then counts as having no download.
  if (it == chosen->downloads.end()) it = chosen->downloads.find("any");
  return it == chosen->downloads.end() ? nullptr : &it->second;
}

DownloadList get_download_link_by_platform(std::vector<Tool> tools, const std::string& platform) {
  DownloadList list;
  for (Tool& tool : tools) {
    if (tool.versions.empty()) {
      log::warn(kTarvikToolsLog, "{}", messages::lookup_message("tool_install.no_versions", {{"tool", tool.name}}));
      continue;
    }
    if (tool.versions.size() > 1) {
      log::info(kTarvikToolsLog, "{}",
                messages::lookup_message("tool_install.multiple_versions", {{"tool", tool.name}}));
    }
    const Download* download = download_for_platform(tool, platform);
    if (download == nullptr) {
      log::warn(
          kTarvikToolsLog, "{}",
          messages::lookup_message("tool_install.no_platform_download", {{"tool", tool.name}, {"name", platform}}));
      continue;
    }
    // The version is not null here, since tools without versions were skipped above. The download
    // is copied, so the list does not depend on the tools, and a later tool of the same name
    // replaces the earlier entry.
    list.insert_or_assign(tool.name, std::make_pair(chosen_version(tool)->name, *download));
  }
  return list;
}

DownloadList change_links_donwanload_mirror(DownloadList list, const std::optional<std::string>& mirror) {
  if (!mirror) return list;
  const std::string prefix = endpoints().code_host_url;
  DownloadList out;
  for (auto& [name, entry] : list) {
    Download d = entry.second;
    // Only the code host's address is exchanged for the mirror text; the path behind it stays, and
    // an address on another host is left as it is.
    d.url = replace_all(d.url, prefix, *mirror);
    out.emplace(name, std::make_pair(entry.first, std::move(d)));
  }
  return out;
}

DownloadList get_list_of_tools_to_download(ToolsFile tools_file, std::vector<std::string> targets,
                                           const std::optional<std::string>& mirror) {
  // Platform overrides are not applied here: the tools are used as they come, which is why
  // read_and_parse_tools_file applies them beforehand. The platform found below serves only to
  // select the downloads.
  std::vector<Tool> kept = filter_tools_by_targets(std::move(tools_file.tools), targets);
  std::string platform;
  try {
    platform = get_platform_identification();
  } catch (const Error& e) {
    throw Error(fmt::format("Unable to identify platform: {}", e.what()));
  }
  return change_links_donwanload_mirror(get_download_link_by_platform(std::move(kept), platform), mirror);
}

}  // namespace rux::tarvik_tools
