#include "engine/stream/relay.hpp"

#include <array>
#include <cerrno>
#include <stop_token>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/tcp.hpp"

namespace ostrand {

namespace {

void stdin_pump_thread(std::stop_token stop, Fd socket) {
    std::array<std::uint8_t, 8192> buf;
    while (wait_readable_or_stop(STDIN_FILENO, stop) == WaitEnd::ready) {
        ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input, a read error, or no usable standard input
        if (!fd_write_all(socket.get(), std::span(buf.data(), static_cast<std::size_t>(n)), true)) break;
    }
    tcp_shutdown(socket.get(), SHUT_WR);
}

// Copies the connection to standard output until the server's direction ends.
Result<void> copy_to_stdout(int socket, std::uint16_t port) {
    std::vector<std::uint8_t> buf(262'144, 0);
    for (;;) {
        ssize_t n = ::recv(socket, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN) return {};
            // The stream broke rather than ended: the client must not take it for an orderly close.
            return fail_os(fmt::format("the connection to local port {} failed", port), errno);
        }
        if (n == 0) return {};
        // Written straight to the descriptor: nothing waits in a buffer of ours.
        if (!fd_write_all(STDOUT_FILENO, std::span(buf.data(), static_cast<std::size_t>(n)), false)) return {};
    }
}

}  // namespace

Result<void> relay_local_port(std::uint16_t port) {
    auto conn = tcp_connect(SockAddr::loopback(AF_INET, port));
    if (!conn) conn = tcp_connect(SockAddr::loopback(AF_INET6, port));
    if (!conn) return fail(std::move(conn).error().context(fmt::format("cannot reach local port {}", port)));
    Fd socket = std::move(*conn);
    OST_TRY(tcp_set_nodelay(socket.get()));
    Fd dup = OST_TRY(dup_fd(socket.get()));
    std::jthread pump;
    try {
        pump = std::jthread(stdin_pump_thread, std::move(dup));
    } catch (const std::system_error&) {
        fault("cannot start the relay's input thread");
    }
    Result<void> copied = copy_to_stdout(socket.get(), port);
    // The server's direction decides the end: the input thread is stopped, and a send of it that
    // waits on a full connection is woken by the shutdown, so the join is prompt.
    pump.request_stop();
    tcp_shutdown(socket.get(), SHUT_RDWR);
    pump.join();
    return copied;
}

}  // namespace ostrand
