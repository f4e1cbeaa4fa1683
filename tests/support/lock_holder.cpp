/*
 * Forks a child that takes the installation lock and uses two pipes to keep both processes in
 * step. One byte from the child tells the constructor that the lock is held; closing the other
 * pipe's write end gives the child an end of file, which ends the scope of its `Hold` before it
 * exits.
 */
#include "support/lock_holder.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/tools/installation_lock.hpp"

namespace rux::test {

LockHeldElsewhere::LockHeldElsewhere() {
  int ready[2];
  int to_child[2];
  if (::pipe(ready) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  if (::pipe(to_child) != 0) {
    ::close(ready[0]);
    ::close(ready[1]);
    ADD_FAILURE() << "pipe";
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ready[0]);
    ::close(to_child[1]);
    char c = 'r';
    {
      installation_lock::Hold hold;
      (void)!::write(ready[1], &c, 1);
      (void)!::read(to_child[0], &c, 1);  // until the test closes its end
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(to_child[0]);
  if (child < 0) {
    ::close(ready[0]);
    ::close(to_child[1]);
    ADD_FAILURE() << "fork";
    return;
  }
  pid_ = child;
  release_ = to_child[1];
  char c = 0;
  const bool held = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  if (!held) {
    ADD_FAILURE() << "the other process did not take the lock";
    // `release` waits for `pid_`, so the id is cleared only afterwards.
    release();
    pid_ = -1;
  }
}

LockHeldElsewhere::~LockHeldElsewhere() { release(); }

void LockHeldElsewhere::release() {
  // A negative descriptor means there is no child left to wait for.
  if (release_ < 0) return;
  ::close(release_);
  release_ = -1;
  int status = 0;
  EXPECT_EQ(::waitpid(pid_, &status, 0), pid_);
}

}  // namespace rux::test
