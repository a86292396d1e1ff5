#pragma once
// A first hello of 1472 bytes sealed under a key, as a client makes it: what anyone on the client's
// path can capture and send again, for the listener tests that replay one, and the socket they send
// it from. `sealed_at` (unix seconds, now when none) stands for the clock of the client that sealed it.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/transport/hello.hpp"
#include "engine/transport/seen_nonces.hpp"
#include "platform/random.hpp"
#include "proto/hello.hpp"

namespace lab {

inline std::vector<std::uint8_t> sealed_first_hello(const ostrand::Key32& key, std::uint64_t lanes,
                                                    std::optional<std::uint64_t> sealed_at = std::nullopt) {
    std::array<std::uint8_t, ostrand::kNonceLen> nonce{};
    ostrand::random_bytes(nonce);
    ostrand::PacketKey k = ostrand::derive_hello_keys(key, nonce);
    ostrand::ClientHelloFields f;
    f.size = 1472;
    f.lanes = lanes;
    f.time = sealed_at.value_or(ostrand::SeenNonces::now_unix_s());
    std::vector<std::uint8_t> d(f.size);
    EXPECT_TRUE(ostrand::build_hello_datagram(d, ostrand::make_header(0, 77, ostrand::PacketType::Hello, 0), nonce,
                                              ostrand::client_hello_json(f), k));
    return d;
}

// A socket of its own that sends datagrams to the listener and counts what comes back.
class UdpSender {
public:
    explicit UdpSender(int port) : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
        to_.sin_family = AF_INET;
        to_.sin_port = htons(static_cast<std::uint16_t>(port));
        to_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    }
    ~UdpSender() { ::close(fd_); }
    void send(const std::vector<std::uint8_t>& d) {
        (void)::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&to_), sizeof to_);
    }
    // The datagrams that came back so far.
    std::size_t received() {
        std::vector<std::uint8_t> buf(65536);
        for (ssize_t n; (n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT)) >= 0;)
            got_.emplace_back(buf.begin(), buf.begin() + n);
        return got_.size();
    }
    const std::vector<std::vector<std::uint8_t>>& got() { return (void)received(), got_; }
    // Waits until `n` datagrams came back, up to `limit`.
    bool await(std::size_t n, std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (received() < n) {
            if (std::chrono::steady_clock::now() > end) return false;
            pollfd p{fd_, POLLIN, 0};
            (void)::poll(&p, 1, 50);
        }
        return true;
    }

private:
    sockaddr_in to_{};
    int fd_;
    std::vector<std::vector<std::uint8_t>> got_;
};

}  // namespace lab
