#pragma once
// The processor test: how fast this machine seals packets with AES-256-GCM under per-epoch keys,
// exactly as a connection's sending side does, and hashes the same payload as BLAKE3 subtrees, as
// the receiving side does; on one thread and on several at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "proto/crypto.hpp"

namespace ostrand::speedcheck {

inline constexpr std::size_t kTestSlots = 768;
inline constexpr std::size_t kTestSlotLen = 1400;     // header (associated) + payload + tag
inline constexpr std::size_t kTestPayloadLen = 1368;
inline constexpr std::size_t kTestPassBytes = kTestSlots * kTestPayloadLen;  // 1,050,624
inline constexpr std::chrono::seconds kProcessorRun{5};
inline constexpr std::uint32_t kMaxTestThreads = 512;

// One test thread's buffers and keys. The packet area is zeroed once and never reset: each pass
// seals what the previous one left. The key is the session master of `key` and the two fillers
// standing in for the nonces, used as the server-to-client key source of a connection.
class CryptoWork {
public:
    CryptoWork(const Key32& key, std::span<const std::uint8_t, 16> client_filler,
               std::span<const std::uint8_t, 16> server_filler, std::uint64_t first_packet = 0);

    // Seals the 768 slots in order under the next packet numbers, then hashes the hash area.
    void pass();

    std::span<const std::uint8_t> packets() const { return packets_; }
    std::uint64_t next_packet() const { return pn_; }
    std::vector<std::uint64_t> cached_epochs() const { return keys_.cached_epochs(); }

private:
    EpochKeys keys_;
    std::vector<std::uint8_t> packets_;
    std::vector<std::uint8_t> hash_area_;  // byte i holds i mod 251
    std::uint64_t pn_;
};

// The body of one test thread: passes with key material fresh from the random source until `run`
// has passed (time is read only between passes, so at least one pass runs). Payload bits per
// second.
std::uint64_t cpu_crypto_test(std::chrono::nanoseconds run);

// Runs `body` on `threads` threads at once, all joined before it returns; the sum of their
// results, saturating.
std::uint64_t run_test_threads(std::uint32_t threads, const std::function<std::uint64_t()>& body);

// cpu_crypto_test on `threads` threads; the sum of their rates.
std::uint64_t processor_test(std::uint32_t threads, std::chrono::nanoseconds run = kProcessorRun);

}  // namespace ostrand::speedcheck
