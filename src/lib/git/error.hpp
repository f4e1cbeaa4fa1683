#pragma once
// Errors of the git client. Every failure of rux::git is a GitError (or a
// subclass) whose what() is the text shown to the user.

#include <string>

#include "lib/error.hpp"

namespace rux::git {

class GitError : public rux::Error {
 public:
  using rux::Error::Error;
};

/// A reference or object that does not exist.
class NotFoundError : public GitError {
 public:
  using GitError::GitError;
};

/// The server broke the protocol, or sent "ERR", or the HTTP exchange failed.
class ProtocolError : public GitError {
 public:
  using GitError::GitError;
};

/// Data that cannot be decoded: a corrupt object, pack or index.
class CorruptError : public GitError {
 public:
  using GitError::GitError;
};

}  // namespace rux::git
