#pragma once
// The installation lock held by another process, as a second rux run
// (`rux install`, another window) holds it while it installs.

#include <sys/types.h>

namespace rux::test {

/// A child process of the test's takes the installation lock
/// (installation_lock::Hold) at the making and holds it until `release` or
/// the end; the making returns once the child holds it (a failure to fork
/// or to hear from the child fails the test, and `pid` is then -1).
class LockHeldElsewhere {
 public:
  LockHeldElsewhere();
  ~LockHeldElsewhere();
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;

  /// The process that holds the lock.
  pid_t pid() const { return pid_; }
  /// The child lets go of the lock and is waited for (once).
  void release();

 private:
  pid_t pid_ = -1;
  int release_ = -1;  ///< the test's end of the pipe the child waits on
};

}  // namespace rux::test
