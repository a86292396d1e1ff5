#include "speedcheck/cpu.hpp"

#include <array>
#include <thread>

#include "engine/data/treehash.hpp"
#include "platform/numbers.hpp"
#include "platform/random.hpp"

namespace ostrand::speedcheck {

CryptoWork::CryptoWork(const Key32& key, std::span<const std::uint8_t, 16> client_filler,
                       std::span<const std::uint8_t, 16> server_filler, std::uint64_t first_packet)
    : keys_(derive_session_master(key, client_filler, server_filler), Direction::ServerToClient),
      packets_(kTestSlots * kTestSlotLen, 0),
      hash_area_(kTestPassBytes),
      pn_(first_packet) {
    for (std::size_t i = 0; i < hash_area_.size(); ++i) hash_area_[i] = static_cast<std::uint8_t>(i % 251);
}

void CryptoWork::pass() {
    for (std::size_t slot = 0; slot < kTestSlots; ++slot)
        seal_with_epoch_key(keys_, pn_++, std::span(packets_).subspan(slot * kTestSlotLen, kTestSlotLen));
    (void)hash_subtrees(0, hash_area_, std::nullopt);
}

std::uint64_t cpu_crypto_test(std::chrono::nanoseconds run) {
    // Fresh key material each run: the work is what counts, not the bytes it works on.
    Key32 key;
    random_bytes(key.span());
    std::array<std::uint8_t, 16> client{}, server{};
    random_bytes(client);
    random_bytes(server);
    CryptoWork work(key, client, server);

    using Clock = std::chrono::steady_clock;
    auto start = Clock::now();
    std::uint64_t bytes = 0;
    for (;;) {
        work.pass();
        bytes += kTestPassBytes;
        if (Clock::now() - start >= run) break;
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (seconds < 0.000001) seconds = 0.000001;
    return saturate_u64(static_cast<double>(bytes) * 8.0 / seconds);
}

std::uint64_t run_test_threads(std::uint32_t threads, const std::function<std::uint64_t()>& body) {
    std::vector<std::uint64_t> rates(threads, 0);
    {
        std::vector<std::jthread> pool;
        pool.reserve(threads);
        for (std::uint32_t i = 0; i < threads; ++i) pool.emplace_back([&rates, &body, i] { rates[i] = body(); });
    }
    std::uint64_t sum = 0;
    for (std::uint64_t r : rates) sum = r > UINT64_MAX - sum ? UINT64_MAX : sum + r;
    return sum;
}

std::uint64_t processor_test(std::uint32_t threads, std::chrono::nanoseconds run) {
    return run_test_threads(threads, [run] { return cpu_crypto_test(run); });
}

}  // namespace ostrand::speedcheck
