#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "e2e/reserved_port.hpp"
#include "platform/poll.hpp"
#include "platform/time_units.hpp"
#include "platform/udp.hpp"

namespace ostrand {
namespace {

struct Pair {
    Fd a, b;
    SockAddr b_addr;
};

Pair open_pair(int family) {
    Pair p;
    p.a = udp_socket_open(SockAddr::loopback(family, 0)).value();
    p.b = udp_socket_open(SockAddr::loopback(family, 0)).value();
    EXPECT_TRUE(udp_socket_setup(p.a.get()).has_value());
    EXPECT_TRUE(udp_socket_setup(p.b.get()).has_value());
    p.b_addr = socket_local_addr(p.b.get()).value();
    return p;
}

std::vector<std::size_t> receive_lengths(int fd, std::size_t cap, std::size_t slots_n = 32) {
    std::vector<std::vector<std::uint8_t>> bufs(slots_n, std::vector<std::uint8_t>(cap));
    std::vector<RecvSlot> slots(slots_n);
    for (std::size_t i = 0; i < slots_n; ++i) slots[i].buf = bufs[i].data(), slots[i].cap = cap;
    std::vector<std::size_t> out;
    (void)wait_fd_ready(fd, false, to_ns(200 * kMs));
    long n = udp_recv_batch(fd, slots);
    EXPECT_GE(n, 0);
    for (long i = 0; i < n; ++i) out.push_back(slots[static_cast<std::size_t>(i)].truncated ? 0 : slots[static_cast<std::size_t>(i)].len);
    return out;
}

TEST(SockAddr, ParsesAndPrintsBothFamilies) {
    struct Case { const char* in; const char* out; int family; std::uint16_t port; };
    for (auto c : {Case{"127.0.0.1:47700", "127.0.0.1:47700", AF_INET, 47700},
                   Case{"[::1]:5", "[::1]:5", AF_INET6, 5},
                   Case{"[::ffff:10.0.0.1]:9", "[::ffff:10.0.0.1]:9", AF_INET6, 9}}) {
        auto a = SockAddr::parse(c.in);
        ASSERT_TRUE(a) << c.in;
        EXPECT_EQ(a->to_string(), c.out);
        EXPECT_EQ(a->family(), c.family);
        EXPECT_EQ(a->port(), c.port);
    }
    for (const char* bad : {"", "1.2.3.4", "::1:5", "[::1]5", "1.2.3.4:70000", "host:1", "1.2.3.4:x"})
        EXPECT_FALSE(SockAddr::parse(bad)) << bad;
    auto m = SockAddr::parse("10.1.2.3:7")->as_v6_mapped();
    EXPECT_EQ(m.to_string(), "[::ffff:10.1.2.3]:7");
    EXPECT_EQ(m.unmapped().to_string(), "10.1.2.3:7");
}

TEST(UdpSocket, SetupIsDualStackWithDontFragmentAndBuffers) {
    Fd s = udp_socket_open(SockAddr::any(AF_INET6, 0)).value();
    auto info = udp_socket_setup(s.get()).value();
    EXPECT_EQ(info.family, AF_INET6);
    EXPECT_TRUE(info.carries_v4);
    int v = -1;
    socklen_t l = sizeof v;
    ASSERT_EQ(getsockopt(s.get(), IPPROTO_IPV6, IPV6_MTU_DISCOVER, &v, &l), 0);
    EXPECT_EQ(v, IPV6_PMTUDISC_PROBE);
    ASSERT_EQ(getsockopt(s.get(), IPPROTO_IP, IP_MTU_DISCOVER, &v, &l), 0);
    EXPECT_EQ(v, IP_PMTUDISC_PROBE);
    // Halved read-back: root gets what it asked, others at least something.
    EXPECT_GT(info.rcv_buf, 0);
    if (geteuid() == 0) {
        EXPECT_EQ(info.rcv_buf, kRecvBufferWanted);
        EXPECT_EQ(info.snd_buf, kSendBufferWanted);
    }
    EXPECT_GE(fcntl(s.get(), F_GETFD) & FD_CLOEXEC, 1);
    EXPECT_TRUE(fcntl(s.get(), F_GETFL) & O_NONBLOCK);

    // IPv4 peers reach the dual-stack socket.
    auto port = socket_local_port(s.get());
    Fd c = udp_socket_open(SockAddr::loopback(AF_INET, 0)).value();
    std::vector<std::uint8_t> d(100, 7);
    EXPECT_EQ(udp_sendto(c.get(), SockAddr::loopback(AF_INET, port), d), 0);
    EXPECT_EQ(receive_lengths(s.get(), 2000), std::vector<std::size_t>{100});
}

TEST(UdpSocket, OversizeDatagramIsRefusedWithDontFragment) {
    auto p = open_pair(AF_INET);
    std::vector<std::uint8_t> big(70000);
    EXPECT_EQ(udp_sendto(p.a.get(), p.b_addr, big), EMSGSIZE);
}

TEST(UdpSocket, SegmentedTrainsSplitAtTheSegmentSize) {
    for (int family : {AF_INET, AF_INET6}) {
        auto p = open_pair(family);
        auto info = udp_socket_setup(p.a.get()).value();
        if (!info.gso) GTEST_SKIP() << "no UDP_SEGMENT on this kernel";
        struct Case { std::size_t total, seg; std::vector<std::size_t> want; };
        for (const auto& c : {Case{3000, 1000, {1000, 1000, 1000}}, Case{2500, 1000, {1000, 1000, 500}}}) {
            std::vector<std::uint8_t> d(c.total, 1);
            EXPECT_EQ(udp_sendmsg_gso(p.a.get(), p.b_addr, d, static_cast<std::uint16_t>(c.seg)), 0);
            EXPECT_EQ(receive_lengths(p.b.get(), 1500), c.want);
            EXPECT_EQ(udp_send_gso_sockopt(p.a.get(), p.b_addr, d, static_cast<std::uint16_t>(c.seg)), 0);
            EXPECT_EQ(receive_lengths(p.b.get(), 1500), c.want);
        }
        // A segment larger than the path allows is refused with one of the refusal codes.
        std::vector<std::uint8_t> d(3 * 65000);
        int e = udp_sendmsg_gso(p.a.get(), p.b_addr, d, 65000);
        EXPECT_TRUE(gso_refused_errno(e)) << e;
    }
}

TEST(UdpSocket, BatchReceiveMarksTruncatedDatagramsAndKeepsTheRest) {
    auto p = open_pair(AF_INET);
    for (std::size_t n : {100u, 3000u, 200u}) {
        std::vector<std::uint8_t> d(n, 3);
        ASSERT_EQ(udp_sendto(p.a.get(), p.b_addr, d), 0);
    }
    EXPECT_EQ(receive_lengths(p.b.get(), 1500), (std::vector<std::size_t>{100, 0, 200}));
    // Nothing waiting: returns 0 without blocking.
    std::vector<std::uint8_t> buf(100);
    RecvSlot s;
    s.buf = buf.data();
    s.cap = buf.size();
    EXPECT_EQ(udp_recv_batch(p.b.get(), std::span(&s, 1)), 0);
}

TEST(UdpSocket, BatchStopsWhenSlotsAreFull) {
    auto p = open_pair(AF_INET6);
    std::vector<std::uint8_t> d(10);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(udp_sendto(p.a.get(), p.b_addr, d), 0);
    EXPECT_EQ(receive_lengths(p.b.get(), 100, 3).size(), 3u);
    EXPECT_EQ(receive_lengths(p.b.get(), 100, 3).size(), 2u);
}

TEST(UdpSocket, DuplicateSharesTheSocket) {
    auto p = open_pair(AF_INET);
    Fd d = dup_socket(p.b.get()).value();
    EXPECT_NE(d.get(), p.b.get());
    EXPECT_TRUE(fcntl(d.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(socket_local_port(d.get()), p.b_addr.port());
}

// With coalescing on, a segmented train arrives in one slot that names its segment size; once the
// socket dropped datagrams, every receive reports how many.
TEST(UdpSocket, CoalescedTrainsNameTheirSegmentAndReceivesCarryTheDropCount) {
    auto p = open_pair(AF_INET);
    UdpRecvOptions o = udp_receive_options(p.b.get());
    if (!o.coalescing || !o.drop_counts) GTEST_SKIP() << "no receive coalescing or drop counts here";
    std::vector<std::uint8_t> train(4500, 5);
    ASSERT_EQ(udp_sendmsg_gso(p.a.get(), p.b_addr, train, 1000), 0);
    std::vector<std::uint8_t> buf(65536);
    RecvSlot s;
    s.buf = buf.data();
    s.cap = buf.size();
    ASSERT_TRUE(wait_fd_ready(p.b.get(), false, to_ns(2 * kSec)));
    ASSERT_EQ(udp_recv_batch(p.b.get(), std::span(&s, 1)), 1);
    EXPECT_EQ(s.len, 4500u);
    EXPECT_EQ(s.segment, 1000u);
    EXPECT_FALSE(s.drops);
    // A single datagram is no train.
    ASSERT_EQ(udp_sendto(p.a.get(), p.b_addr, std::span(train).first(300)), 0);
    ASSERT_TRUE(wait_fd_ready(p.b.get(), false, to_ns(2 * kSec)));
    ASSERT_EQ(udp_recv_batch(p.b.get(), std::span(&s, 1)), 1);
    EXPECT_EQ(s.len, 300u);
    EXPECT_EQ(s.segment, 0u);
    // Overflow a small receive buffer.
    int small = 4096;
    ASSERT_EQ(::setsockopt(p.b.get(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
    for (int i = 0; i < 200; ++i) ASSERT_EQ(udp_sendto(p.a.get(), p.b_addr, std::span(train).first(1000)), 0);
    while (udp_recv_batch(p.b.get(), std::span(&s, 1)) == 1) {
    }
    // The count rides on what arrives after the drops.
    ASSERT_EQ(udp_sendto(p.a.get(), p.b_addr, std::span(train).first(10)), 0);
    ASSERT_EQ(udp_recv_batch(p.b.get(), std::span(&s, 1)), 1);
    ASSERT_TRUE(s.drops);
    EXPECT_GT(*s.drops, 0u);
    EXPECT_LT(*s.drops, 200u);
}

// A receive read late says when the datagrams came, not when they were read: a lane that wakes
// late must not take its own sleep for a queue on the path.
// The wall clock less the monotonic one; it moves only when the system steps its wall clock.
std::int64_t wall_offset() {
    timespec w{};
    ::clock_gettime(CLOCK_REALTIME, &w);
    return static_cast<std::int64_t>(w.tv_sec) * 1'000'000'000 + w.tv_nsec - static_cast<std::int64_t>(now_ns());
}

TEST(UdpSocket, ReceivesCarryTheirArrivalTimeWhenReadLate) {
    auto p = open_pair(AF_INET);
    if (!udp_receive_options(p.b.get()).arrival_stamps) GTEST_SKIP() << "no arrival stamps here";
    std::vector<std::uint8_t> buf(2000);
    std::vector<std::uint8_t> d(100, 1);
    // Two things make a try say nothing, and it is taken again: a virtual machine's wall clock may
    // be stepped at any moment, and a stamp across a step is left unknown by design; and the system
    // turns arrival stamping on a moment after the first socket asks for it, stamping a datagram
    // as it is read until then.
    for (int attempt = 0; attempt < 5; ++attempt) {
        RecvSlot s;
        s.buf = buf.data();
        s.cap = buf.size();
        // A stale value must not survive into a receive that carries none.
        s.arrival = MonoTime{} + kNs;
        const std::int64_t offset = wall_offset();
        const MonoTime before = MonoClock::now();
        ASSERT_EQ(udp_sendto(p.a.get(), p.b_addr, d), 0);
        ASSERT_TRUE(wait_fd_ready(p.b.get(), false, to_ns(2 * kSec)));
        const MonoTime seen = MonoClock::now();
        ::usleep(50'000);
        const MonoTime read_at = MonoClock::now();
        ASSERT_EQ(udp_recv_batch(p.b.get(), std::span(&s, 1)), 1);
        if (std::llabs(wall_offset() - offset) > 10'000'000) continue;
        ASSERT_NE(s.arrival, MonoTime{});
        if (s.arrival + kMs >= read_at) continue;
        // The two clocks are read a few microseconds apart; a millisecond covers that.
        EXPECT_GE(s.arrival + kMs, before);
        EXPECT_LE(s.arrival, seen + kMs);
        EXPECT_LE(s.arrival + 40 * kMs, read_at);
        return;
    }
    FAIL() << "no try carried an arrival stamp older than its read, with the wall clock steady";
}

// A UDP port nothing binds refuses a datagram, on either family, and the refusal comes back; a port
// a socket holds, silent or not, refuses nothing.
TEST(UdpSocket, APortNothingBindsRefusesADatagramAndABoundOneDoesNot) {
    ostrand::testing::ReservedPort reserved;
    ASSERT_NE(reserved.port(), 0);
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
        EXPECT_TRUE(udp_port_refuses(SockAddr::loopback(family, reserved.port()), 30 * kSec));
        Fd held = udp_socket_open(SockAddr::loopback(family, 0)).value();
        const SockAddr at = SockAddr::loopback(family, socket_local_port(held.get()));
        EXPECT_FALSE(udp_port_refuses(at, 100 * kMs));
    }
}

}  // namespace
}  // namespace ostrand
