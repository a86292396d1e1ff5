// TCP sockets of the stream fallback and the relay.

#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/tcp.hpp"

namespace ostrand {
namespace {

TEST(Tcp, LoopbackAddresses) {
    struct Case {
        const char* addr;
        bool loopback;
    };
    for (Case c : {Case{"127.0.0.1:1", true}, Case{"127.255.3.4:1", true}, Case{"[::1]:1", true},
                   Case{"[::ffff:127.0.0.9]:1", true}, Case{"128.0.0.1:1", false}, Case{"10.0.0.1:1", false},
                   Case{"[::2]:1", false}, Case{"[::ffff:10.0.0.1]:1", false}, Case{"[fe80::1]:1", false}}) {
        SCOPED_TRACE(c.addr);
        auto a = SockAddr::parse(c.addr);
        ASSERT_TRUE(a);
        EXPECT_EQ(is_loopback(*a), c.loopback);
    }
}

TEST(Tcp, DualStackListenerSeesIpv4PeersAsIpv4AndHalfCloseReachesThePeer) {
    // Port 0 lets the system pick a free port, which is read back below for the clients.
    auto l = tcp_listen(SockAddr::any(AF_INET6, 0));
    ASSERT_TRUE(l) << l.error().chain_text();
    std::uint16_t port = socket_local_port(l->get());
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        // The kernel completes the connection in the listener's backlog, so one thread can connect
        // first and accept afterwards.
        auto c = tcp_connect(SockAddr::loopback(family, port), std::chrono::milliseconds(3000));
        ASSERT_TRUE(c) << c.error().chain_text();
        auto a = tcp_accept(l->get());
        ASSERT_TRUE(a);
        EXPECT_EQ(a->peer.family(), family);
        EXPECT_TRUE(is_loopback(a->peer));
        ASSERT_TRUE(tcp_set_nodelay(a->socket.get()));
        std::vector<std::uint8_t> msg = {0, 1, 2, '\n', 255};
        ASSERT_TRUE(fd_write_all(c->get(), msg, true));
        tcp_shutdown(c->get(), SHUT_WR);
        std::vector<std::uint8_t> got(5);
        ASSERT_TRUE(fd_read_exact(a->socket.get(), got));
        EXPECT_EQ(got, msg);
        std::uint8_t more;
        // The five bytes are already taken, so this read meets the end of the stream, which is
        // reported as an error with its own text.
        auto end = fd_read_exact(a->socket.get(), std::span(&more, 1));
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().chain_text(), "the other end closed the connection");
        // The other direction still works after the half-close.
        ASSERT_TRUE(fd_write_all(a->socket.get(), msg, true));
        ASSERT_TRUE(fd_read_exact(c->get(), got));
        EXPECT_EQ(got, msg);
    }
}

TEST(Tcp, ConnectFailuresCarryTheSystemError) {
    std::uint16_t port;
    {
        // The listener lives only in this inner scope: once it is closed, the port number is one
        // nobody listens on.
        Fd probe = *tcp_listen(SockAddr::loopback(AF_INET, 0));
        port = socket_local_port(probe.get());
    }
    // Connecting without a limit and with one must both give the system's refusal.
    for (auto limit : {std::optional<std::chrono::milliseconds>{}, std::optional(std::chrono::milliseconds(3000))}) {
        auto c = tcp_connect(SockAddr::loopback(AF_INET, port), limit);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().os_errno(), ECONNREFUSED);
    }
}

TEST(Tcp, ReceiveTimeoutEndsAWaitingRead) {
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    Fd c = *tcp_connect(SockAddr::loopback(AF_INET, socket_local_port(l.get())));
    // Holding the accepted end keeps the connection open and silent; if it closed, the read below
    // would meet the end of the stream instead of the timeout.
    auto a = tcp_accept(l.get());
    EXPECT_EQ(recv_timeout(c.get()), std::nullopt);
    // Whole seconds, which the kernel's ticks keep as they are.
    ASSERT_TRUE(set_recv_timeout(c.get(), std::chrono::milliseconds(2000)));
    EXPECT_EQ(recv_timeout(c.get()), std::optional(std::chrono::milliseconds(2000)));
    ASSERT_TRUE(set_recv_timeout(c.get(), std::chrono::milliseconds(50)));
    std::uint8_t b;
    auto r = fd_read_exact(c.get(), std::span(&b, 1));
    ASSERT_FALSE(r);
    // Linux reports an expired receive timeout on a blocking socket as EAGAIN.
    EXPECT_EQ(r.error().os_errno(), EAGAIN);
}

// A write that never waits, on a socket and on a pipe: what fits goes, then 0 while the other end
// reads nothing, and the other end gone is the system's error.
TEST(Tcp, WriteSomeNeverWaits) {
    ::signal(SIGPIPE, SIG_IGN);  // the pipe's write fails with EPIPE rather than end the test
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    Fd sock = *tcp_connect(SockAddr::loopback(AF_INET, socket_local_port(l.get())));
    auto peer = tcp_accept(l.get());
    ASSERT_TRUE(peer);
    int p[2];
    // O_NONBLOCK is not set here, so not waiting is up to fd_write_some itself.
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    Fd pipe_r(p[0]), pipe_w(p[1]);
    struct Case {
        const char* what;
        int fd;
        bool socket;
        // Points at the owning descriptor, so that the loop can close the reading end midway.
        Fd* reader;
    } cases[] = {{"socket", sock.get(), true, &peer->socket}, {"pipe", pipe_w.get(), false, &pipe_r}};
    // One MiB exceeds a pipe's usual 64 KiB, so a write there can take only part of the block.
    const std::vector<std::uint8_t> block(1 << 20, 7);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::uint64_t taken = 0;
        for (;;) {
            auto n = fd_write_some(c.fd, block, c.socket);
            ASSERT_TRUE(n) << n.error().chain_text();
            // Nobody reads, so the kernel's buffers fill up and the count must reach 0.
            if (*n == 0) break;
            taken += *n;
        }
        EXPECT_GT(taken, 0u);
        c.reader->reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a reset on loopback, then EPIPE
        std::optional<int> failed;
        // The reset may arrive late, and until then a write can still return 0; hence the repeated
        // tries.
        for (int i = 0; i < 100 && !failed; ++i) {
            auto n = fd_write_some(c.fd, block, c.socket);
            if (!n) failed = n.error().os_errno();
        }
        ASSERT_TRUE(failed);
        // A socket may report the reset itself first, while a pipe without a reader gives EPIPE.
        EXPECT_TRUE(*failed == EPIPE || *failed == ECONNRESET) << *failed;
    }
}

}  // namespace
}  // namespace ostrand
