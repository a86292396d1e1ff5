#pragma once
// A first hello of 1472 bytes sealed under a key, as a client makes it: what anyone on the client's
// path can capture and send again, for the listener tests that replay one. `sealed_at` (unix
// seconds, now when none) stands for the clock of the client that sealed it.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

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

}  // namespace lab
