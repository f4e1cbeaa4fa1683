/*
 * Looks for a git that really runs, first at the path the shell reports and then under its bare
 * name. Each candidate has to pass a trial run with "--version"; a failed shell lookup only leads
 * on to the second attempt, and the search throws when both have failed.
 */
#include "lib/registry/git_info.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/debug_form.hpp"
#include "lib/base/logging.hpp"
#include "lib/base/messages.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGitInfoLog = "rux::utils";

// The shell ends its output with a newline, which would otherwise become part of the program path.
std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

bool verify_git(const CommandExecutor& executor, const std::string& program) {
  try {
    ProcessOutput output = executor.execute(program, {"--version"});
    return output.status.success() && utf8_lossy(output.out).find("git version") != std::string::npos;
  } catch (const Error&) {
    return false;
  }
}

std::string get_git_path(bool quiet) {
  DefaultExecutor executor;
  try {
    ProcessOutput output = executor.execute("sh", {"-c", "command -v git"});
    if (!output.status.success()) {
      std::string err = trim(utf8_lossy(output.err));
      if (!err.empty() && !quiet) log::debug(kGitInfoLog, "command -v git failed: {}", err);
    } else {
      std::string path = trim(utf8_lossy(output.out));
      // A reported path does not prove that the program works, so it is run before it is returned.
      if (!path.empty() && verify_git(executor, path)) {
        if (!quiet) log::info(kGitInfoLog, "{}", messages::lookup_message("git.found", {{"path", path}}));
        return path;
      }
    }
  } catch (const Error& e) {
    if (!quiet) log::debug(kGitInfoLog, "failed to execute command -v git: {}", e.what());
  }
  // Also reached when sh itself could not be started, since the catch above only logs.
  if (verify_git(executor, "git")) {
    if (!quiet) log::info(kGitInfoLog, "{}", messages::lookup_message("git.found_by_name"));
    return "git";
  }
  throw Error("git not found: not installed or not in PATH");
}

}  // namespace rux
