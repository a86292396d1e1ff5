#pragma once
// Blocking TCP sockets for the stream fallback and the relay: connect, listen, accept, the
// options the streams need, and whole-buffer reads and writes that also work on pipes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/error.hpp"
#include "platform/udp.hpp"

namespace ostrand {

// A close-on-exec TCP connection to `addr`; without a time limit the system's own applies.
// The error is the system's (callers add what they were connecting to).
Result<Fd> tcp_connect(const SockAddr& addr, std::optional<std::chrono::milliseconds> limit = std::nullopt);

// A close-on-exec listening socket bound to `addr` (address reuse on; IPv6 sockets dual-stack).
Result<Fd> tcp_listen(const SockAddr& addr, int backlog = 128);

struct Accepted {
    Fd socket;
    SockAddr peer;  // empty when the system gave no readable address
};

// One accepted connection (close-on-exec, blocking); interrupted calls are retried.
Result<Accepted> tcp_accept(int listen_fd);

Result<void> tcp_set_nodelay(int fd);
// Receive and send time-outs; zero means wait without limit.
Result<void> set_recv_timeout(int fd, std::chrono::milliseconds t);
Result<void> set_send_timeout(int fd, std::chrono::milliseconds t);
// The receive time-out set on a socket; none when it has none or `fd` is no socket.
std::optional<std::chrono::milliseconds> recv_timeout(int fd);

// shutdown(2) with SHUT_RD, SHUT_WR or SHUT_RDWR; failures are ignored.
void tcp_shutdown(int fd, int how);

// A second close-on-exec descriptor of any file descriptor.
Result<Fd> dup_fd(int fd);

// The peer of a connected socket, with IPv4-mapped IPv6 addresses given as IPv4.
std::optional<SockAddr> tcp_peer_address(int fd);

// 127.0.0.0/8, ::1, and IPv4-mapped loopback.
bool is_loopback(const SockAddr& a);

// One read of up to dst.size() bytes; 0 at the end of the input. Interrupted reads are retried.
Result<std::size_t> fd_read_some(int fd, std::span<std::uint8_t> dst);

// Fills dst; the end of the input before that is the error "the other end closed the connection".
Result<void> fd_read_exact(int fd, std::span<std::uint8_t> dst);

// Writes all of src, as socket sends (never raising SIGPIPE) when `socket`, else as writes.
// A write that takes 0 bytes fails with "failed to write whole buffer".
Result<void> fd_write_all(int fd, std::span<const std::uint8_t> src, bool socket);

// One write of what fits now, never waiting: 0 when nothing does. A socket's send never raises
// SIGPIPE; any other descriptor (a pipe) is made non-blocking first, which only its writer sees.
// Interrupted writes are retried.
Result<std::size_t> fd_write_some(int fd, std::span<const std::uint8_t> src, bool socket);

}  // namespace ostrand
