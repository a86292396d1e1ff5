#include <cerrno>

#include <gtest/gtest.h>

#include "engine/listener/listen.hpp"
#include "platform/tcp.hpp"

namespace ostrand {
namespace {

TEST(Listen, LaneLimit) {
    EXPECT_EQ(listener_lane_limit(0), 1u);
    EXPECT_EQ(listener_lane_limit(4), 4u);
    EXPECT_EQ(listener_lane_limit(40), 16u);
}

// One number for UDP and TCP, taken from the system and held by the listener: nobody else can bind
// it while the listener runs, between its sessions too.
TEST(Listen, SocketsHoldOneNumberForBothProtocols) {
    auto sockets = open_listener_sockets(SockAddr::loopback(AF_INET, 0));
    ASSERT_TRUE(sockets) << sockets.error().chain_text();
    const SockAddr at = sockets->addr;
    ASSERT_NE(at.port(), 0);
    EXPECT_EQ(socket_local_port(sockets->tcp.get()), at.port());
    EXPECT_EQ(socket_local_port(sockets->udp.get()), at.port());
    auto udp = udp_socket_open(at);
    ASSERT_FALSE(udp);
    EXPECT_EQ(udp.error().os_errno(), EADDRINUSE);

    // A number given in --bind is used as it is; one already taken fails.
    auto again = open_listener_sockets(at);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().chain_text().rfind("cannot listen on TCP " + at.to_string(), 0), 0u)
        << again.error().chain_text();
}

}  // namespace
}  // namespace ostrand
