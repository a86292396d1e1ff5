// `ostrand relay PORT` as the far host runs it: standard input and output joined to a local
// port, both ways, bytes unchanged; the exit code tells an orderly close from a broken one.

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/process.hpp"
#include "platform/tcp.hpp"
#include "reserved_port.hpp"

namespace ostrand {
namespace {

std::vector<std::uint8_t> binary_block(std::size_t n, std::uint8_t salt) {
    std::vector<std::uint8_t> v(n);
    std::uint32_t x = 2463534242u ^ salt;
    for (std::size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        v[i] = static_cast<std::uint8_t>(i % 7 == 0 ? (i / 7) % 256 : x);  // every byte value, zeros, line ends
    }
    return v;
}

// The relay as a child with its three standard streams on pipes.
class Relay {
public:
    explicit Relay(std::uint16_t port) {
        Command c;
        c.program = OSTRAND_BIN;
        c.args = {"relay", std::to_string(port)};
        c.in = c.out = c.err = Stdio::Pipe;
        auto started = spawn(c);
        EXPECT_TRUE(started) << started.error().chain_text();
        if (!started) return;
        child_ = std::move(*started);
        reader_ = std::thread([this] { drain(child_.out.fd(), out_bytes_); });
        err_reader_ = std::thread([this] { drain(child_.err.fd(), err_bytes_); });
    }
    ~Relay() {
        if (!exit_code_) child_.kill();
        child_.in.reset();
        if (reader_.joinable()) reader_.join();
        if (err_reader_.joinable()) err_reader_.join();
    }

    void send(const std::vector<std::uint8_t>& bytes) {
        signal(SIGPIPE, SIG_IGN);
        ASSERT_TRUE(fd_write_all(child_.in.fd(), bytes, false));
    }
    void close_stdin() { child_.in.reset(); }

    // The exit code, or nothing when the relay is still running after `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::milliseconds(20'000)) {
        auto ended = child_.wait_for(static_cast<std::uint64_t>(limit.count()));
        if (!ended || !*ended) return std::nullopt;
        exit_code_ = (*ended)->code ? *(*ended)->code : 128 + (*ended)->signal;
        reader_.join();
        err_reader_.join();
        return exit_code_;
    }
    const std::vector<std::uint8_t>& out() const { return out_bytes_; }
    std::string err() const { return std::string(err_bytes_.begin(), err_bytes_.end()); }

private:
    static void drain(int fd, std::vector<std::uint8_t>& into) {
        std::uint8_t buf[65536];
        for (;;) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0) return;
            into.insert(into.end(), buf, buf + n);
        }
    }
    Child child_;
    std::thread reader_, err_reader_;
    std::vector<std::uint8_t> out_bytes_, err_bytes_;
    std::optional<int> exit_code_;
};

Fd accept_one(int listener) {
    (void)set_recv_timeout(listener, std::chrono::milliseconds(20'000));
    auto a = tcp_accept(listener);
    EXPECT_TRUE(a) << a.error().chain_text();
    if (!a) return Fd{};
    (void)set_recv_timeout(a->socket.get(), std::chrono::milliseconds(20'000));
    return std::move(a->socket);
}

std::vector<std::uint8_t> read_to_end(int fd) {
    std::vector<std::uint8_t> all;
    std::uint8_t buf[65536];
    for (;;) {
        auto n = fd_read_some(fd, buf);
        if (!n || *n == 0) return all;
        all.insert(all.end(), buf, buf + *n);
    }
}

// The client ends its input first: the server sees the end of data, and its answer still
// arrives in full; the relay ends with 0 once the server closes.
TEST(Relay, ClientHalfCloseThenServerAnswersOverEitherLoopback) {
    for (int family : {AF_INET, AF_INET6}) {
        SCOPED_TRACE(family == AF_INET ? "127.0.0.1 only" : "::1 only");
        auto l = tcp_listen(SockAddr::loopback(family, 0));
        ASSERT_TRUE(l) << l.error().chain_text();
        std::uint16_t port = socket_local_port(l->get());
        // The relay asks 127.0.0.1 first: a listener of another test given the same number there
        // would take its connection, so the number is held on IPv4 too (bound, never listening).
        Fd v4_hold;
        while (family == AF_INET6 && !v4_hold.valid()) {
            Fd hold(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
            const SockAddr v4 = SockAddr::loopback(AF_INET, port);
            if (::bind(hold.get(), v4.raw(), v4.raw_len()) == 0) {
                v4_hold = std::move(hold);
                break;
            }
            l = tcp_listen(SockAddr::loopback(family, 0));
            ASSERT_TRUE(l) << l.error().chain_text();
            port = socket_local_port(l->get());
        }
        Relay relay(port);
        Fd conn = accept_one(l->get());
        auto up = binary_block(3 << 20, 1);
        std::thread writer([&] {
            relay.send(up);
            relay.close_stdin();
        });
        std::vector<std::uint8_t> got = read_to_end(conn.get());
        writer.join();
        EXPECT_EQ(got, up);
        auto down = binary_block((5 << 20) + 17, 2);
        ASSERT_TRUE(fd_write_all(conn.get(), down, true));
        conn.reset();
        EXPECT_EQ(relay.wait(), 0);
        EXPECT_EQ(relay.out(), down);
        EXPECT_EQ(relay.err(), "");
    }
}

// The server ends first: the relay delivers what it sent and ends with 0 at once, though its
// input is still open.
TEST(Relay, ServerHalfCloseEndsTheRelayWithInputStillOpen) {
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    Relay relay(socket_local_port(l.get()));
    Fd conn = accept_one(l.get());
    relay.send({'h', 'i', 0, '\n'});
    std::uint8_t hi[4];
    ASSERT_TRUE(fd_read_exact(conn.get(), hi));
    auto down = binary_block(300'000, 3);
    ASSERT_TRUE(fd_write_all(conn.get(), down, true));
    tcp_shutdown(conn.get(), SHUT_WR);
    EXPECT_EQ(relay.wait(), 0);
    EXPECT_EQ(relay.out(), down);
}

// The client's side goes away (its ssh ended, and the relay's output with it) while the server
// says nothing and keeps the connection open: the relay ends, and lets go of the server, rather
// than wait on the server for good.
TEST(Relay, AClientGoneEndsTheRelayWhileTheServerIsSilent) {
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    Command c;
    c.program = OSTRAND_BIN;
    c.args = {"relay", std::to_string(socket_local_port(l.get()))};
    c.in = c.out = Stdio::Pipe;
    c.err = Stdio::Null;
    auto relay = spawn(c);
    ASSERT_TRUE(relay) << relay.error().chain_text();
    Fd conn = accept_one(l.get());
    relay->out.reset();
    auto ended = relay->wait_for(20'000);
    ASSERT_TRUE(ended && *ended) << "the relay still runs";
    EXPECT_EQ((*ended)->code, std::optional<int>(0));
    std::uint8_t b = 0;
    auto n = fd_read_some(conn.get(), std::span(&b, 1));  // the connection closed, not timed out
    ASSERT_TRUE(n) << n.error().chain_text();
    EXPECT_EQ(*n, 0u);
}

TEST(Relay, NothingListeningOnEitherLoopback) {
    testing::ReservedPort reserved;  // nothing listens there, and no other test binds it
    const std::uint16_t port = reserved.port();
    ASSERT_NE(port, 0);
    Relay relay(port);
    EXPECT_EQ(relay.wait(), 1);
    EXPECT_EQ(relay.err(), fmt::format("ostrand (remote side): error: cannot reach local port {}: "
                                       "Connection refused (os error 111)\n",
                                       port));
}

// A connection reset is not an orderly close: the client must not take a cut stream for a
// finished one.
TEST(Relay, ABrokenConnectionEndsWithAnError) {
    Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
    Relay relay(socket_local_port(l.get()));
    Fd conn = accept_one(l.get());
    ASSERT_TRUE(fd_write_all(conn.get(), std::vector<std::uint8_t>{1, 2, 3}, true));
    linger lg{1, 0};
    ASSERT_EQ(::setsockopt(conn.get(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg), 0);
    conn.reset();  // RST
    auto code = relay.wait();
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 1);
    EXPECT_NE(relay.err().find("ostrand (remote side): error: the connection to local port"), std::string::npos)
        << relay.err();
}

}  // namespace
}  // namespace ostrand
