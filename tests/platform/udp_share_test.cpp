#include "platform/udp_share.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <optional>
#include <string>
#include <sys/socket.h>
#include <vector>

#include "platform/poll.hpp"

namespace ostrand {
namespace {

// The lengths of the datagrams at `fd`: `n` that arrive, and any more already there.
std::vector<std::size_t> lengths_at(int fd, std::size_t n = 1) {
    std::vector<std::size_t> out;
    std::vector<std::uint8_t> buf(100);
    for (;;) {
        if (out.size() < n && !wait_fd_ready(fd, false, 2'000'000'000)) break;
        RecvSlot s;
        s.buf = buf.data();
        s.cap = buf.size();
        if (udp_recv_batch(fd, std::span(&s, 1)) != 1) break;
        out.push_back(s.len);
    }
    return out;
}

// Where another program's socket could bind `port` beside a port of `family`: the same or another
// address of it, wildcard or not, with SO_REUSEPORT (as programs that share their ports set it) or
// without. The first that binds, or none.
std::optional<std::string> someone_else_binds(std::uint16_t port, int family) {
    std::vector<SockAddr> at{SockAddr::any(AF_INET, port), SockAddr::loopback(AF_INET, port),
                             SockAddr::any(AF_INET6, port)};
    if (family == AF_INET6) at.push_back(SockAddr::loopback(AF_INET6, port));
    for (const SockAddr& a : at)
        for (int reuse : {0, 1}) {
            Fd s(::socket(a.family(), SOCK_DGRAM, 0));
            int off = 0;
            if (a.family() == AF_INET6) ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
            ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &reuse, sizeof reuse);
            if (::bind(s.get(), a.raw(), a.raw_len()) == 0)
                return a.to_string() + (reuse ? " with SO_REUSEPORT" : "");
        }
    return std::nullopt;
}

// Each peer taken over gets its own socket on the port's number, which takes that peer's
// datagrams and answers from the port; the port's socket keeps everybody else's. No socket of
// another program binds the port at any time, whatever the order the system checks ours in (it
// differs between the families).
TEST(UdpPortShare, PeersTakenGetTheirDatagramsAndNoOtherSocketBindsThePort) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family);
        Fd port = udp_socket_open(SockAddr::any(family, 0)).value();
        const SockAddr local = socket_local_addr(port.get()).value();
        auto share = UdpPortShare::over(port.get()).value();
        EXPECT_EQ(share->local(), local);
        EXPECT_EQ(someone_else_binds(local.port(), family), std::nullopt) << "the port alone";

        std::vector<Fd> peers;
        std::vector<SockAddr> seen;  // each peer as the port sees it
        for (int i = 0; i < 3; ++i) {
            peers.push_back(udp_socket_open(SockAddr::loopback(AF_INET, 0)).value());
            SockAddr a = socket_local_addr(peers.back().get()).value();
            seen.push_back(family == AF_INET6 ? a.as_v6_mapped() : a);
        }
        const SockAddr to = SockAddr::loopback(AF_INET, local.port());
        auto send_all = [&] {
            for (std::size_t i = 0; i < peers.size(); ++i)
                ASSERT_EQ(udp_sendto(peers[i].get(), to, std::vector<std::uint8_t>(10 + i, 1)), 0);
        };

        UdpPortShare::Taken a = share->take(seen[0]).value();
        EXPECT_TRUE(fcntl(a.socket.get(), F_GETFD) & FD_CLOEXEC);
        EXPECT_EQ(socket_local_port(a.socket.get()), local.port());
        EXPECT_EQ(someone_else_binds(local.port(), family), std::nullopt) << "beside one peer's socket";
        UdpPortShare::Taken b = share->take(seen[1]).value();
        EXPECT_EQ(someone_else_binds(local.port(), family), std::nullopt) << "beside two";

        send_all();
        EXPECT_EQ(lengths_at(a.socket.get()), std::vector<std::size_t>{10});
        EXPECT_EQ(lengths_at(b.socket.get()), std::vector<std::size_t>{11});
        EXPECT_EQ(lengths_at(port.get()), std::vector<std::size_t>{12});
        // A socket taken answers from the port's number without naming its peer.
        ASSERT_EQ(udp_sendto(a.socket.get(), SockAddr{}, std::vector<std::uint8_t>(7, 9)), 0);
        EXPECT_EQ(lengths_at(peers[0].get()), std::vector<std::size_t>{7});

        // One leaves: its peer goes back to the port, a third peer is taken, and the port stays
        // closed to others.
        a = {};
        UdpPortShare::Taken c = share->take(seen[2]).value();
        EXPECT_EQ(someone_else_binds(local.port(), family), std::nullopt) << "after one left";
        send_all();
        EXPECT_EQ(lengths_at(port.get()), std::vector<std::size_t>{10});
        EXPECT_EQ(lengths_at(b.socket.get()), std::vector<std::size_t>{11});
        EXPECT_EQ(lengths_at(c.socket.get()), std::vector<std::size_t>{12});
    }
}

}  // namespace
}  // namespace ostrand
