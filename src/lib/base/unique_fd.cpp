/*
 * Closes held descriptors, quietly in reset and with errors reported in close.
 */
#include "lib/base/unique_fd.hpp"

#include <unistd.h>

#include "lib/base/error.hpp"

namespace rux {

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void UniqueFd::close() {
  if (fd_ < 0) return;
  // Released first, so that after a throw the destructor does not close the same number again.
  int fd = release();
  if (::close(fd) != 0) throw IoError::from_errno();
}

}  // namespace rux
