#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

// The ways a stoppable wait ends: input, the time-out, a stop asked before or during the wait (from
// another thread, with no time-out to fall back on), and a descriptor that is not open.
TEST(Poll, StoppableWaitEnds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    Fd r(fds[0]), w(fds[1]);
    {
        std::stop_source src;
        EXPECT_EQ(wait_readable_or_stop(r.get(), src.get_token(), 2'000'000), WaitEnd::timeout);
        src.request_stop();
        EXPECT_EQ(wait_readable_or_stop(r.get(), src.get_token()), WaitEnd::stopped);
        // That stop is not another wait's.
        std::stop_source next;
        EXPECT_EQ(wait_readable_or_stop(r.get(), next.get_token(), 2'000'000), WaitEnd::timeout);
    }
    {
        std::stop_source src;
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            src.request_stop();
        });
        EXPECT_EQ(wait_readable_or_stop(r.get(), src.get_token()), WaitEnd::stopped);
    }
    {
        // No stop possible: only input or the time-out end it.
        EXPECT_EQ(wait_readable_or_stop(r.get(), std::stop_token{}, 2'000'000), WaitEnd::timeout);
        ASSERT_EQ(::write(w.get(), "x", 1), 1);
        EXPECT_EQ(wait_readable_or_stop(r.get(), std::stop_token{}), WaitEnd::ready);
        std::stop_source src;
        EXPECT_EQ(wait_readable_or_stop(r.get(), src.get_token()), WaitEnd::ready);
    }
    {
        std::stop_source src;
        w.reset();
        char c;
        ASSERT_EQ(::read(r.get(), &c, 1), 1);
        // The writer gone: the end of input counts as ready, for the read to tell.
        EXPECT_EQ(wait_readable_or_stop(r.get(), src.get_token()), WaitEnd::ready);
        // A number no descriptor has (a closed one's could be taken again by the wait itself).
        EXPECT_EQ(wait_readable_or_stop(1 << 30, src.get_token()), WaitEnd::ready);
    }
}

// The wait for room to write: a full pipe waits out its time-out or a stop, room makes it ready, and
// a pipe whose reader is gone is ready for the write to tell.
TEST(Poll, StoppableWaitForRoomEnds) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    Fd r(fds[0]), w(fds[1]);
    EXPECT_EQ(wait_writable_or_stop(w.get(), std::stop_token{}, 2'000'000), WaitEnd::ready);
    std::vector<char> block(65536, 'x');
    while (::write(w.get(), block.data(), block.size()) > 0) {
    }
    std::stop_source src;
    EXPECT_EQ(wait_writable_or_stop(w.get(), src.get_token(), 2'000'000), WaitEnd::timeout);
    {
        std::jthread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            src.request_stop();
        });
        EXPECT_EQ(wait_writable_or_stop(w.get(), src.get_token()), WaitEnd::stopped);
    }
    while (::read(r.get(), block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(wait_writable_or_stop(w.get(), std::stop_source{}.get_token()), WaitEnd::ready);
    r.reset();
    EXPECT_EQ(wait_writable_or_stop(w.get(), std::stop_source{}.get_token()), WaitEnd::ready);
}

}  // namespace
}  // namespace ostrand
