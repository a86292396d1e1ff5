/*
 * Lane limits are clamped: 0 becomes 1, 4 stays, 40 drops to 16.
 */
#include <gtest/gtest.h>

#include "engine/stream/listen.hpp"

namespace ostrand {
namespace {

TEST(Listen, LaneLimit) {
    EXPECT_EQ(listener_lane_limit(0), 1u);
    EXPECT_EQ(listener_lane_limit(4), 4u);
    EXPECT_EQ(listener_lane_limit(40), 16u);
}

}  // namespace
}  // namespace ostrand
