/*
 * Checks who owns a descriptor by asking the kernel: fcntl with F_GETFD returns -1 once the raw
 * number is closed.
 */
#include "lib/base/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "lib/base/error.hpp"
#include "lib/fs/fs_io.hpp"
#include "support/test_env.hpp"

namespace rux {
namespace {

using rux::test::TempDir;

TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  TempDir dir;
  rux::test::write_file(dir / "file", "x");
  int raw = -1;
  {
    UniqueFd first = open_file(dir / "file", O_RDONLY);
    raw = first.get();
    UniqueFd second = std::move(first);
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(second.get(), raw);
    EXPECT_NE(::fcntl(raw, F_GETFD), -1);
  }
  // Opening anything between the block and this check could reuse the number, as the kernel hands
  // out the lowest free one.
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST(UniqueFd, ReleaseGivesUpOwnershipAndCloseReportsAFailure) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd kept(ends[0]);
  UniqueFd given(ends[1]);
  const int raw = given.release();
  EXPECT_FALSE(given.valid());
  given.reset();
  EXPECT_NE(::fcntl(raw, F_GETFD), -1) << "a released descriptor stays open";
  EXPECT_EQ(::close(raw), 0);

  kept.close();
  EXPECT_FALSE(kept.valid());
  EXPECT_NO_THROW(kept.close()) << "nothing held: nothing to close";
  // A descriptor that is no longer open: the close fails and says so.
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  // No descriptor may be opened after the close above, or this number could be live again and the
  // close would succeed.
  UniqueFd stale(ends[0]);
  EXPECT_THROW(stale.close(), IoError);
  // The number is given up even though close threw, so the destructor has nothing left to close.
  EXPECT_FALSE(stale.valid());
  ::close(ends[1]);
}

}  // namespace
}  // namespace rux
