#pragma once
// The short id of the commit checked out in a folder, read through our git
// client without running git. Stateless; every call reads afresh.

#include <string>

#include "lib/base/error.hpp"

namespace rux {

/// A repository that cannot be opened or whose HEAD names no commit; what()
/// is the reader's text.
class GitInfoError : public Error {
 public:
  using Error::Error;
};

/// The first 7 lower-case hexadecimal digits of the commit HEAD names in the
/// repository at exactly `folder` (a working tree holding ".git", a folder or
/// a "gitdir:" file, or a git folder itself; parent folders are not
/// searched). Follows symbolic HEAD through loose refs and packed-refs, and a
/// linked working tree's "commondir". Throws GitInfoError.
std::string get_commit_hash(const std::string& folder);

}  // namespace rux
