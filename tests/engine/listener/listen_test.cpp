#include <cerrno>
#include <string>
#include <vector>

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

// Refusals worth the listener's log each name the asker, once a kind and address a minute, a few a
// second in all; replays and junk leave nothing.
TEST(Listen, RefusalsAreLoggedOnceEachWithTheAskersAddressWithinABudget) {
    std::vector<std::string> said;
    RefusalLog log([&](const std::string& line) { said.push_back(line); });
    const SockAddr a = SockAddr::loopback(AF_INET, 4001), b = SockAddr::loopback(AF_INET, 4002);
    const std::uint64_t t0 = 1'000'000'000'000;
    for (int i = 0; i < 5; ++i) log.note({AcceptRefusal::ClockOff, a}, t0 + static_cast<std::uint64_t>(i));
    log.note({AcceptRefusal::OtherKey, a}, t0);
    log.note({AcceptRefusal::Busy, b}, t0);
    log.note({AcceptRefusal::LostRace, b}, t0);  // busy, as any other client hears it
    log.note({AcceptRefusal::Replayed, b}, t0);
    log.note({AcceptRefusal::Full, b}, t0);
    ASSERT_EQ(said.size(), 3u);
    EXPECT_EQ(said[0], "refused a hello from 127.0.0.1:4001: its clock is more than 2 minutes off this computer's");
    EXPECT_EQ(said[1], "refused a hello from 127.0.0.1:4001: sealed under another key");
    EXPECT_EQ(said[2], "told 127.0.0.1:4002 that the listener is busy with another copy");
    log.note({AcceptRefusal::ClockOff, a}, t0 + 61'000'000'000);
    EXPECT_EQ(said.size(), 4u) << "again after a minute";

    // A flood from many addresses: a few lines a second.
    said.clear();
    const std::uint64_t t1 = t0 + 200'000'000'000;
    for (std::uint16_t p = 0; p < 1000; ++p)
        log.note({AcceptRefusal::OtherKey, SockAddr::loopback(AF_INET, static_cast<std::uint16_t>(5000 + p))}, t1);
    EXPECT_EQ(said.size(), 5u);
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
