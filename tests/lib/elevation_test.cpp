/*
 * Ties the elevation query to the effective user id, true exactly for 0.
 */
#include "lib/system/elevation.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

namespace rux {
namespace {

TEST(IsRunningElevated, FollowsTheEffectiveUser) { EXPECT_EQ(is_running_elevated(), ::geteuid() == 0); }

}  // namespace
}  // namespace rux
