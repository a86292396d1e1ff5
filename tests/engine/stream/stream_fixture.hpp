#pragma once
// Loopback sessions of sealed streams for the stream tests: a real accept loop on 127.0.0.1 and
// real client handshakes, so both ends hold the keys a copy would.

#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "engine/stream/stream_handshake.hpp"
#include "platform/random.hpp"
#include "platform/tcp.hpp"

namespace ostrand::stream_testing {

inline Key32 test_key(std::uint8_t fill = 7) {
    Key32 k;
    for (std::size_t i = 0; i < 32; ++i) k.data()[i] = static_cast<std::uint8_t>(fill + i);
    return k;
}

// A listening accept loop on 127.0.0.1 with its hand-off channel.
struct AcceptLoop {
    explicit AcceptLoop(const Key32& key, StreamAcceptLimits limits = {}) : form(limits.hello_form) {
        Fd l = *tcp_listen(SockAddr::loopback(AF_INET, 0));
        port = socket_local_port(l.get());
        auto [tx, rx] = chan::make<std::vector<SealedStream>>(1);
        sessions = std::move(rx);
        thread = std::jthread([l = std::move(l), key, tx = std::move(tx), limits](std::stop_token st) mutable {
            stream_listener(std::move(l), key, std::move(tx), limits, st);
        });
    }
    // The receiving end goes first, so that no handshake waits on it while the loop is joined.
    ~AcceptLoop() { sessions.reset(); }
    StreamHelloForm form;  // the hello the loop takes
    std::uint16_t port = 0;
    chan::Receiver<std::vector<SealedStream>> sessions;
    std::jthread thread;
};

inline StreamConn connect_stream(std::uint16_t port) {
    Fd s = *tcp_connect(SockAddr::loopback(AF_INET, port), std::chrono::milliseconds(3000));
    (void)set_recv_timeout(s.get(), std::chrono::milliseconds(30'000));
    return *prepare_stream_socket(std::move(s));
}

struct StreamPair {
    std::vector<SealedStream> client;
    std::vector<SealedStream> server;
};

// n streams between a client and the accept loop, handshakes done in the hello the loop takes.
inline StreamPair open_session(AcceptLoop& loop, const Key32& key, std::size_t n) {
    std::vector<StreamConn> conns;
    for (std::size_t i = 0; i < n; ++i) conns.push_back(connect_stream(loop.port));
    auto client = stream_client_handshake(std::move(conns), key, 77, loop.form);
    EXPECT_TRUE(client) << client.error().chain_text();
    std::optional<std::vector<SealedStream>> server;
    EXPECT_EQ(loop.sessions.recv_for(server, std::chrono::seconds(20)), chan::Status::item);
    StreamPair p;
    if (client) p.client = std::move(*client);
    if (server) p.server = std::move(*server);
    return p;
}

}  // namespace ostrand::stream_testing
