#pragma once
// The git executable the registry records for IDEs, and the short id of the
// commit checked out in a folder (read through our git client, without
// running git). Stateless; every call searches or reads afresh. Log target
// "rux::utils".

#include <string>

#include "lib/system/command_executor.hpp"
#include "lib/base/error.hpp"

namespace rux {

/// A repository that cannot be opened or whose HEAD names no commit; what()
/// is the reader's text.
class GitInfoError : public Error {
 public:
  using Error::Error;
};

/// Whether running `program` "--version" through the executor starts, exits
/// with status 0 and prints "git version" on standard output. Never fails.
bool verify_git(const CommandExecutor& executor, const std::string& program);

/// The git program: the path "command -v git" reports through sh when it
/// verifies, else the bare name "git" when that verifies. Throws rux::Error
/// "git not found: not installed or not in PATH".
std::string get_git_path();

/// The first 7 lower-case hexadecimal digits of the commit HEAD names in the
/// repository at exactly `folder` (a working tree holding ".git", a folder or
/// a "gitdir:" file, or a git folder itself; parent folders are not
/// searched). Follows symbolic HEAD through loose refs and packed-refs, and a
/// linked working tree's "commondir". Throws GitInfoError.
std::string get_commit_hash(const std::string& folder);

}  // namespace rux
