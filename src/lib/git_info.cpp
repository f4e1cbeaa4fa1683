/*
 * Finds a runnable git program, and separately reads a repository's short commit id straight from
 * the files in its git folder, without running git. get_commit_hash opens the repository, then
 * follows HEAD from reference to reference until it meets a hex id, trying a loose file before
 * packed-refs at each step. Linked worktrees are handled by keeping two folders apart, the
 * worktree's own and the shared one.
 */
#include "lib/git_info.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include <fmt/format.h>

#include "lib/debug_form.hpp"
#include "lib/logging.hpp"

namespace rux {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "rux::utils";

std::string trim(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// A missing file, a folder and an unreadable file all give nullopt, while an empty file gives an
// empty string. The type is tested first because opening a folder as a stream can succeed.
std::optional<std::string> read_text(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// The lengths are those of SHA-1 and SHA-256 ids in hex. Capitals pass too, which is why
// get_commit_hash lowers its result.
bool is_hex_id(std::string_view text) {
  if (text.size() != 40 && text.size() != 64) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}

// Both folders are the same unless the git folder holds a "commondir" file.
struct Repository {
  fs::path git_dir;     ///< HEAD and the per-worktree refs
  fs::path common_dir;  ///< refs, packed-refs, objects
};

bool looks_like_git_dir(const fs::path& dir) {
  std::error_code ec;
  if (!fs::is_regular_file(dir / "HEAD", ec)) return false;
  // A linked worktree's git folder keeps its objects and shared refs elsewhere, so "commondir"
  // stands in for the two folders tested below.
  if (fs::is_regular_file(dir / "commondir", ec)) return true;
  return fs::is_directory(dir / "objects", ec) && fs::is_directory(dir / "refs", ec);
}

// Accepts a folder with a ".git" folder, one with a ".git" file pointing elsewhere, or a git
// folder itself. Parent folders are not searched.
Repository open_repository(const std::string& folder) {
  const fs::path base(folder);
  const fs::path dot_git = base / ".git";
  std::error_code ec;
  std::optional<fs::path> git_dir;
  if (fs::is_directory(dot_git, ec)) {
    git_dir = dot_git;
  } else if (fs::is_regular_file(dot_git, ec)) {
    auto text = read_text(dot_git);
    std::string line = text ? trim(*text) : std::string();
    if (line.rfind("gitdir:", 0) != 0) {
      throw GitInfoError(fmt::format("invalid gitfile format: {}", utf8_lossy(dot_git.native())));
    }
    // A relative target counts from the folder holding the ".git" file: "gitdir:
    // ../.git/modules/x" in "/r/x" leads to "/r/x/../.git/modules/x".
    fs::path target(trim(std::string_view(line).substr(7)));
    git_dir = target.is_absolute() ? target : base / target;
  } else if (looks_like_git_dir(base)) {
    git_dir = base;
  }
  // The test is repeated because a ".git" folder may be incomplete and a ".git" file may point to
  // nothing.
  if (!git_dir || !looks_like_git_dir(*git_dir)) {
    throw GitInfoError(fmt::format("could not find repository at '{}'", utf8_lossy(folder)));
  }
  Repository repo{*git_dir, *git_dir};
  if (auto common = read_text(*git_dir / "commondir")) {
    // A relative path counts from the git folder, so "../.." in ".git/worktrees/w" leads to
    // ".git".
    fs::path target(trim(*common));
    repo.common_dir = target.is_absolute() ? target : *git_dir / target;
  }
  return repo;
}

/// References that belong to one working tree rather than to the shared folder.
bool is_per_worktree(std::string_view name) {
  return name.find('/') == std::string_view::npos || name.rfind("refs/bisect/", 0) == 0 ||
         name.rfind("refs/worktree/", 0) == 0 || name.rfind("refs/rewritten/", 0) == 0;
}

std::optional<std::string> packed_ref(const Repository& repo, const std::string& name) {
  auto text = read_text(repo.common_dir / "packed-refs");
  if (!text) return std::nullopt;
  std::istringstream lines(*text);
  std::string line;
  while (std::getline(lines, line)) {
    // Lines starting with "#" are the header, and those starting with "^" give the commit behind
    // the annotated tag on the line before; neither names a reference.
    if (line.empty() || line[0] == '#' || line[0] == '^') continue;
    auto space = line.find(' ');
    if (space == std::string::npos) continue;
    if (trim(std::string_view(line).substr(space + 1)) == name) return line.substr(0, space);
  }
  return std::nullopt;
}

std::string lookup_ref(const Repository& repo, const std::string& name) {
  const fs::path& dir = is_per_worktree(name) ? repo.git_dir : repo.common_dir;
  // The loose file wins because git updates it first and may leave an older value in packed-refs.
  if (auto loose = read_text(dir / name)) return trim(*loose);
  if (auto packed = packed_ref(repo, name)) return *packed;
  throw GitInfoError(fmt::format("reference '{}' not found", name));
}

}  // namespace

// A zero exit status is not enough: the output must also hold "git version", which rules out
// another program under that name. A failure to run it at all counts as false.
bool verify_git(const CommandExecutor& executor, const std::string& program) {
  try {
    ProcessOutput output = executor.execute(program, {"--version"});
    return output.status.success() && utf8_lossy(output.out).find("git version") != std::string::npos;
  } catch (const Error&) {
    return false;
  }
}

std::string get_git_path() {
  DefaultExecutor executor;
  try {
    // "command" is built into the shell, so it has to run through sh.
    ProcessOutput output = executor.execute("sh", {"-c", "command -v git"});
    if (!output.status.success()) {
      std::string err = trim(utf8_lossy(output.err));
      if (!err.empty()) log::debug(kTarget, "command -v git failed: {}", err);
    } else {
      std::string path = trim(utf8_lossy(output.out));
      // The printed text is tried out before it is returned, since "command -v" may also print
      // something that is not a path, such as an alias.
      if (!path.empty() && verify_git(executor, path)) {
        log::info(kTarget, "Found git: {}", path);
        return path;
      }
    }
  } catch (const Error& e) {
    log::debug(kTarget, "failed to execute command -v git: {}", e.what());
  }
  // Reached when the shell gave no usable path; the result is then the bare name, not a path.
  if (verify_git(executor, "git")) {
    log::info(kTarget, "Found git via direct execution fallback");
    return "git";
  }
  throw Error("git not found: not installed or not in PATH");
}

std::string get_commit_hash(const std::string& folder) {
  Repository repo = open_repository(folder);
  auto head = read_text(repo.git_dir / "HEAD");
  if (!head) throw GitInfoError(fmt::format("could not find repository at '{}'", utf8_lossy(folder)));
  std::string value = trim(*head);
  // The limit ends a loop of references that point at each other. A usual HEAD takes two passes,
  // "ref: refs/heads/main" and then the id; at most nine references can come before the id.
  for (int depth = 0; depth < 10; ++depth) {
    if (value.rfind("ref:", 0) == 0) {
      value = lookup_ref(repo, trim(std::string_view(value).substr(4)));
      continue;
    }
    if (!is_hex_id(value)) throw GitInfoError(fmt::format("the reference content '{}' is not valid", utf8_lossy(value)));
    // The length is fixed at seven, with no check that the short id is unique in the repository.
    std::string id = value.substr(0, 7);
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
  }
  throw GitInfoError("the reference chain of HEAD is too deep");
}

}  // namespace rux
