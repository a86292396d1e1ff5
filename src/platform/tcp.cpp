/*
 * Opens, accepts and tunes TCP sockets and moves bytes through descriptors, turning errno into
 * Result errors. Connecting has two paths: a blocking connect when there is no limit, and a
 * non-blocking one watched by finish_connect when there is; both hand back a blocking socket.
 * Reads that a signal interrupts are tried again, and fd_read_exact builds on fd_read_some to fill
 * its whole span.
 */
#include "platform/tcp.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/file_io.hpp"

namespace ostrand {

namespace {

// Zero and negative spans give a zero timeval, which the socket options take as no time-out; 1500
// ms becomes 1 s and 500000 us.
timeval to_timeval(std::chrono::milliseconds t) {
    timeval tv{};
    if (t.count() > 0) {
        tv.tv_sec = static_cast<time_t>(t.count() / 1000);
        tv.tv_usec = static_cast<suseconds_t>((t.count() % 1000) * 1000);
    }
    return tv;
}

Result<void> set_timeout(int fd, int opt, std::chrono::milliseconds t) {
    timeval tv = to_timeval(t);
    if (::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv) != 0) return std::unexpected(Error::os(errno));
    return {};
}

// Waits for a non-blocking connect to finish; 0 or errno.
int finish_connect(int fd, std::optional<std::chrono::milliseconds> limit) {
    // Without a limit the deadline is not looked at: wait_ms stays -1 and poll waits until the
    // connect ends.
    auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
    for (;;) {
        int wait_ms = -1;
        if (limit) {
            // Rounded up, so that a last 0.3 ms is waited as 1 ms and the loop does not spin on a
            // zero wait.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return ETIMEDOUT;
            wait_ms = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
        }
        pollfd p{fd, POLLOUT, 0};
        int n = ::poll(&p, 1, wait_ms);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // The poll ran out; the top of the loop decides whether the deadline has passed, since one
        // poll covers at most INT_MAX ms.
        if (n == 0) continue;
        // Being writable only means the connect has ended; SO_ERROR tells how, with 0 for success.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
        return err;
    }
}

}  // namespace

Result<Fd> tcp_connect(const SockAddr& addr, std::optional<std::chrono::milliseconds> limit) {
    if (!limit) {
        // A plain blocking connect: once it succeeds, whatever the peer does next shows on reads,
        // never as a failure of the connect.
        Fd s(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
        if (!s.valid()) return std::unexpected(Error::os(errno));
        while (::connect(s.get(), addr.raw(), addr.raw_len()) != 0) {
            if (errno == EINTR) continue;  // the connect goes on; wait for its outcome
            // Calling connect again after an interruption gives EISCONN once the first attempt has
            // succeeded.
            if (errno == EISCONN) break;
            if (errno != EALREADY && errno != EINPROGRESS) return std::unexpected(Error::os(errno));
            // The attempt is still under way in the kernel, so its outcome is waited for and not
            // started anew.
            if (int err = finish_connect(s.get(), std::nullopt); err != 0) return std::unexpected(Error::os(err));
            break;
        }
        return s;
    }
    // Non-blocking, so that connect returns at once and the limit is kept by poll.
    Fd s(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!s.valid()) return std::unexpected(Error::os(errno));
    if (::connect(s.get(), addr.raw(), addr.raw_len()) != 0) {
        // An interrupted connect carries on in the background just as one in progress does, so
        // both wait for the outcome.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(Error::os(errno));
        if (int err = finish_connect(s.get(), limit); err != 0) return std::unexpected(Error::os(err));
    }
    // Callers get a blocking socket here too; the other status flags stay as they are.
    int flags = ::fcntl(s.get(), F_GETFL);
    if (flags < 0 || ::fcntl(s.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(Error::os(errno));
    return s;
}

Result<Fd> tcp_listen(const SockAddr& addr, int backlog) {
    Fd s(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (!s.valid()) return std::unexpected(Error::os(errno));
    // Lets the port be bound again while old connections on it are still in TIME_WAIT.
    int one = 1;
    ::setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (addr.family() == AF_INET6) {
        // With the option off, the socket also takes IPv4 peers, which show up as mapped IPv6
        // addresses.
        int zero = 0;
        ::setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(s.get(), addr.raw(), addr.raw_len()) != 0) return std::unexpected(Error::os(errno));
    if (::listen(s.get(), backlog) != 0) return std::unexpected(Error::os(errno));
    return s;
}

Result<Accepted> tcp_accept(int listen_fd) {
    for (;;) {
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(Error::os(errno));
        }
        Accepted a{Fd(fd), {}};
        // An IPv4 peer of a dual-stack listener arrives in mapped form, and unmapped turns it back
        // into plain IPv4. A length of 0 or beyond the buffer leaves the peer empty.
        if (len > 0 && len <= sizeof ss) a.peer = SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len).unmapped();
        return a;
    }
}

Result<void> tcp_set_nodelay(int fd) {
    int one = 1;
    // Turns off Nagle's algorithm, so small writes leave without waiting for earlier data to be
    // acknowledged.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) return std::unexpected(Error::os(errno));
    return {};
}

Result<void> set_recv_timeout(int fd, std::chrono::milliseconds t) { return set_timeout(fd, SO_RCVTIMEO, t); }
Result<void> set_send_timeout(int fd, std::chrono::milliseconds t) { return set_timeout(fd, SO_SNDTIMEO, t); }

std::optional<std::chrono::milliseconds> recv_timeout(int fd) {
    timeval tv{};
    socklen_t len = sizeof tv;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return std::nullopt;
    const auto t = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    if (t.count() <= 0) return std::nullopt;
    // Rounded up, so a time-out below 1 ms reads as 1 ms and not as 0.
    return std::chrono::ceil<std::chrono::milliseconds>(t);
}

void tcp_shutdown(int fd, int how) { (void)::shutdown(fd, how); }

Result<Fd> dup_fd(int fd) {
    int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return std::unexpected(Error::os(errno));
    return Fd(d);
}

std::optional<SockAddr> tcp_peer_address(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0 || len == 0) return std::nullopt;
    return SockAddr::from_raw(reinterpret_cast<sockaddr*>(&ss), len).unmapped();
}

bool is_loopback(const SockAddr& a) {
    SockAddr u = a.unmapped();
    if (u.family() == AF_INET) {
        auto* v4 = reinterpret_cast<const sockaddr_in*>(u.raw());
        // The shift leaves the first byte of the address in host order, so the whole 127 block
        // counts, not just 127.0.0.1.
        return (ntohl(v4->sin_addr.s_addr) >> 24) == 127;
    }
    if (u.family() == AF_INET6) {
        auto* v6 = reinterpret_cast<const sockaddr_in6*>(u.raw());
        return IN6_IS_ADDR_LOOPBACK(&v6->sin6_addr);
    }
    return false;
}

Result<std::size_t> fd_read_some(int fd, std::span<std::uint8_t> dst) {
    for (;;) {
        ssize_t n = ::read(fd, dst.data(), dst.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return std::unexpected(Error::os(errno));
    }
}

Result<void> fd_read_exact(int fd, std::span<std::uint8_t> dst) {
    std::size_t got = 0;
    while (got < dst.size()) {
        // A read may give less than asked, so each pass asks for what is still missing; an empty
        // dst makes no read at all.
        std::size_t n = OST_TRY(fd_read_some(fd, dst.subspan(got)));
        if (n == 0) return fail("the other end closed the connection", Retry::Again);
        got += n;
    }
    return {};
}

Result<void> fd_write_all(int fd, std::span<const std::uint8_t> src, bool socket) {
    std::size_t done = OST_TRY(move_whole(src.size(), [&](std::size_t at) {
        // `at` is how much has gone out already; each call offers the rest, capped at INT_MAX
        // bytes.
        std::size_t piece = std::min<std::size_t>(src.size() - at, INT_MAX);
        return socket ? ::send(fd, src.data() + at, piece, MSG_NOSIGNAL) : ::write(fd, src.data() + at, piece);
    }));
    if (done < src.size()) return fail("failed to write whole buffer", Retry::Again);
    return {};
}

Result<std::size_t> fd_write_some(int fd, std::span<const std::uint8_t> src, bool socket) {
    if (!socket) {
        // MSG_DONTWAIT works on socket sends alone, so a pipe needs O_NONBLOCK set. The flag
        // belongs to the open file description: it stays set after this call, and duplicates of
        // the descriptor share it.
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0) return std::unexpected(Error::os(errno));
        if (!(flags & O_NONBLOCK) && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
            return std::unexpected(Error::os(errno));
    }
    const std::size_t piece = std::min<std::size_t>(src.size(), INT_MAX);
    for (;;) {
        const ssize_t n = socket ? ::send(fd, src.data(), piece, MSG_NOSIGNAL | MSG_DONTWAIT)
                                 : ::write(fd, src.data(), piece);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // No room at the moment is not an error: the 0 tells the caller to try again later.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        return std::unexpected(Error::os(errno));
    }
}

}  // namespace ostrand
