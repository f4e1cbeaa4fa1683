/*
 * Turns a framework version and an optional repository name or mirror into a clone address and a
 * git reference, then runs the clone. get_vesk_tarvik joins the two helpers and asks for a shallow
 * clone, so the reference has to be right before anything is fetched.
 */
#include "lib/tarvik_clone.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/endpoints.hpp"
#include "lib/error.hpp"
#include "lib/paths.hpp"
#include "lib/tarvik_raw_files.hpp"

namespace rux {

std::string get_repo_url(const std::optional<std::string>& repo_stub, const std::optional<std::string>& mirror) {
  std::string path = repository_path(repo_stub, mirror) + ".git";
  if (mirror) return fmt::format("{}/{}", *mirror, path);
  return fmt::format("{}/{}", endpoints().code_host_url, path);
}

// The order of the tests decides: "release-v5.1" becomes the branch "release/v5.1", 40 hexadecimal
// digits are a commit, and whatever remains, a shortened hash included, is taken as a tag.
git::GitReference reference_for_version(std::string_view version) {
  if (version == "master") return git::GitReference::branch("master");
  if (version.find("release") != std::string_view::npos)
    return git::GitReference::branch(replace_all(version, "release-", "release/"));
  bool hex = version.size() == 40 && std::all_of(version.begin(), version.end(), [](unsigned char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
             });
  if (hex) return git::GitReference::commit(std::string(version));
  return git::GitReference::tag(std::string(version));
}

std::string get_vesk_tarvik(const std::string& path, const std::optional<std::string>& repo_stub,
                            const std::string& version, const std::optional<std::string>& mirror,
                            bool with_submodules, git::ProgressSender tx) {
  try {
    ensure_path(path);
  } catch (const Error&) {
    // The clone reports the folder's problem itself.
  }
  git::CloneOptions options;
  options.url = get_repo_url(repo_stub, mirror);
  options.path = path;
  options.reference = reference_for_version(version);
  options.recurse_submodules = with_submodules;
  options.shallow = true;
  try {
    return git::clone_repository(options, std::move(tx));
  } catch (const Error& e) {
    // Rethrown as a plain Error, so a caller sees one type with the same message, whichever
    // exception the clone raised.
    throw Error(e.what());
  } catch (const std::exception& e) {
    throw Error(e.what());
  }
}

}  // namespace rux
