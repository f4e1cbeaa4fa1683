#pragma once
// Errors of the git client. Every failure of rux::git is a GitError (or a
// subclass) whose what() is the text shown to the user.

#include <stop_token>
#include <string>

#include "lib/base/error.hpp"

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

/// The caller asked the work to stop (CloneOptions::stop) before it was done.
class StoppedError : public GitError {
 public:
  StoppedError() : GitError("The clone was stopped") {}
};

/// Throws StoppedError once a stop is requested.
inline void stop_if_requested(const std::stop_token& stop) {
  if (stop.stop_requested()) throw StoppedError();
}

/// Data that cannot be decoded: a corrupt object, pack or index.
class CorruptError : public GitError {
 public:
  using GitError::GitError;
};

}  // namespace rux::git
