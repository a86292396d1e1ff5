#include "engine/stream/relay.hpp"

#include <array>
#include <cerrno>
#include <stop_token>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "engine/stream/stream_frames.hpp"
#include "platform/fault.hpp"
#include "platform/poll.hpp"
#include "platform/tcp.hpp"

namespace ostrand {

namespace {

// The server takes what the client sends within a stream's silence limit; past it, or once the
// connection failed, the connection is shut both ways, which ends the relay's other direction too.
void stdin_pump_thread(std::stop_token stop, Fd socket) {
    std::array<std::uint8_t, 8192> buf;
    const ByteWriter out{std::move(socket), true};
    const StreamBound bound{stop, kStreamIoTimeout};
    while (wait_readable_or_stop(STDIN_FILENO, stop) == WaitEnd::ready) {
        ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input, a read error, or no usable standard input
        if (!stream_write_all(out, std::span(buf.data(), static_cast<std::size_t>(n)), bound)) {
            tcp_shutdown(out.fd.get(), SHUT_RDWR);
            return;
        }
    }
    tcp_shutdown(out.fd.get(), SHUT_WR);
}

// Waits until the server has sent something: false once standard output is gone (the client's
// ssh ended), which no byte of the server's would reach. The server's direction may rightly say
// nothing for a whole copy (a data stream of an upload), so only that ends the wait.
bool await_server(int socket) {
    for (;;) {
        pollfd p[2] = {{socket, POLLIN, 0}, {STDOUT_FILENO, 0, 0}};
        const int r = ::poll(p, 2, -1);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 || p[0].revents != 0) return true;  // the receive that follows tells
        if (p[1].revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
    }
}

// Copies the connection to standard output until the server's direction ends, or the client's
// does: standard output gone, or taking nothing for a stream's silence limit.
Result<void> copy_to_stdout(int socket, std::uint16_t port) {
    std::vector<std::uint8_t> buf(262'144, 0);
    const ByteWriter out{OST_TRY(dup_fd(STDOUT_FILENO)), false};
    const StreamBound bound{{}, kStreamIoTimeout};
    for (;;) {
        if (!await_server(socket)) return {};
        ssize_t n = ::recv(socket, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == ESHUTDOWN) return {};
            // The stream broke rather than ended: the client must not take it for an orderly close.
            return fail_os(fmt::format("the connection to local port {} failed", port), errno);
        }
        if (n == 0) return {};
        // Written straight to the descriptor: nothing waits in a buffer of ours.
        if (!stream_write_all(out, std::span(buf.data(), static_cast<std::size_t>(n)), bound)) return {};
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
