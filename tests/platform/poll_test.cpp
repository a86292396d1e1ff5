#include <gtest/gtest.h>

#include <vector>

#include "platform/poll.hpp"
#include "platform/udp.hpp"

namespace ostrand {
namespace {

TEST(Poll, ClockIsMonotonic) {
    auto a = now_ns();
    auto b = now_ns();
    EXPECT_LE(a, b);
}

TEST(Poll, WaitNeverReturnsBeforeTheDeadlineWhenIdle) {
    Fd s = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    for (std::uint64_t t : {0ull, 3'000'000ull, 12'000'000ull}) {
        auto start = now_ns();
        EXPECT_FALSE(wait_fd_ready(s.get(), false, t));
        EXPECT_GE(now_ns() - start, t);
        auto s2 = now_ns();
        EXPECT_FALSE(poll_readable(s.get(), t));
        EXPECT_GE(now_ns() - s2, t);
    }
}

TEST(Poll, ReadyReportsReadableAndWritable) {
    Fd a = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    Fd b = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    EXPECT_TRUE(wait_fd_ready(a.get(), true, 0));
    std::vector<std::uint8_t> d(5);
    ASSERT_EQ(udp_sendto(a.get(), socket_local_addr(b.get()).value(), d), 0);
    EXPECT_TRUE(wait_fd_ready(b.get(), false, 1'000'000'000));
    EXPECT_TRUE(poll_readable(b.get(), 1'000'000'000));
    EXPECT_FALSE(wait_fd_ready(-1, false, 0));
}

}  // namespace
}  // namespace ostrand
