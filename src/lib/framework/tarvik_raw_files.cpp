/*
 * Builds raw file addresses from three independent choices: the repository path, the git reference
 * and the address layout of the host. The path and the reference are worked out first, then the
 * mirror text decides the layout. Hosts are recognised by substring search in the mirror text,
 * which is never parsed as an address.
 */
#include "lib/base/debug_form.hpp"
#include "lib/framework/tarvik_raw_files.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/network/endpoints.hpp"

namespace rux {
namespace {

bool is_commit_id(std::string_view text) {
  return text.size() == 40 && std::all_of(text.begin(), text.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::string mirror_code_host_prefix() { return "https://" + endpoints().mirror_code_host + "/"; }

bool names_mirror_code_host(const std::optional<std::string>& mirror) {
  return mirror && mirror->find(mirror_code_host_prefix()) != std::string::npos;
}

std::string repository_path(const std::optional<std::string>& repo_stub, const std::optional<std::string>& mirror) {
  if (repo_stub) return *repo_stub;
  if (names_mirror_code_host(mirror)) return endpoints().mirror_code_host_account + "/vesk-tarvik";
  return "ombrix/vesk-tarvik";
}

std::string raw_file_reference(std::string_view version) {
  // The order matters, as the first match wins: "release-v5.1" becomes "release/v5.1" before the
  // tag rules see it, a commit id gets no "v", and "5.1.2" becomes "v5.1.2".
  if (version == "master") return "master";
  if (version.find("release") != std::string_view::npos) return replace_all(version, "release-", "release/");
  if (is_commit_id(version)) return std::string(version);
  if (version.starts_with("v")) return std::string(version);
  return "v" + std::string(version);
}

std::string get_raw_file_url(const std::optional<std::string>& repo_stub, std::string_view version,
                             const std::optional<std::string>& mirror, std::string_view file) {
  const std::string path = repository_path(repo_stub, mirror);
  const std::string reference = raw_file_reference(version);
  if (!mirror) return fmt::format("{}/{}/{}/{}", endpoints().raw_content_url, path, reference, file);
  const std::string host = endpoints().mirror_code_host;
  if (!host.empty() && mirror->find(host) != std::string::npos) {
    return fmt::format("{}/{}/raw/{}/{}", *mirror, path, reference, file);
  }
  if (mirror->find("gitlab") != std::string::npos) {
    return fmt::format("{}/{}/-/raw/{}/{}", *mirror, path, reference, file);
  }
  return fmt::format("{}/{}/raw/{}/{}", *mirror, path, reference, file);
}

}  // namespace rux
