#pragma once
// The git executable the registry records for IDEs. Stateless; every call
// searches afresh. Log target "rux::utils".

#include <string>

#include "lib/system/command_executor.hpp"

namespace rux {

/// Whether running `program` "--version" through the executor starts, exits
/// with status 0 and prints "git version" on standard output. Never fails.
bool verify_git(const CommandExecutor& executor, const std::string& program);

/// The git program: the path "command -v git" reports through sh when it
/// verifies, else the bare name "git" when that verifies. Throws rux::Error
/// "git not found: not installed or not in PATH". `quiet`: without its log
/// lines.
std::string get_git_path(bool quiet = false);

}  // namespace rux
