// Sealing and opening 1424-byte blocks with a lane's epoch keys, as the send and receive loops do:
// compare with `openssl speed -evp aes-256-gcm -bytes 1424`.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/transport/cipher_crew.hpp"
#include "proto/crypto.hpp"

using namespace ostrand;

namespace {

constexpr std::size_t kBlock = 1424;

Key32 test_master() {
    Key32 shared;
    std::uint8_t n[16] = {};
    return derive_session_master(shared, n, n);
}

void BM_SealPacket(benchmark::State& state) {
    Key32 master = test_master();
    EpochKeys tx(master, Direction::ClientToServer);
    std::vector<std::uint8_t> d(kHeaderLen + kBlock + kTagLen, 0x11);
    std::uint64_t pn = 0;
    for (auto _ : state) {
        tx.seal(pn++, d);
        benchmark::DoNotOptimize(d.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBlock));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_SealPacket);

// Opens batches of distinct sealed datagrams, timing only the opening (the batch is restored from
// its sealed copy outside the timed region).
void BM_OpenPacket(benchmark::State& state) {
    constexpr std::size_t kBatch = 512;
    Key32 master = test_master();
    EpochKeys tx(master, Direction::ClientToServer);
    EpochKeys rx(master, Direction::ClientToServer);
    std::vector<std::vector<std::uint8_t>> sealed(kBatch, std::vector<std::uint8_t>(kHeaderLen + kBlock + kTagLen, 0x11));
    for (std::size_t i = 0; i < kBatch; ++i) tx.seal(i, sealed[i]);
    auto work = sealed;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < kBatch; ++i)
            if (!rx.open(i, work[i])) state.SkipWithError("open failed");
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
        for (std::size_t i = 0; i < kBatch; ++i) std::copy(sealed[i].begin(), sealed[i].end(), work[i].begin());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kBlock));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kBatch));
}
BENCHMARK(BM_OpenPacket)->UseManualTime();

// A lane's send of 44 packets sealed over a crew of 0, 1 or 2 helpers beside the calling thread.
void BM_SealTrainOverCrew(benchmark::State& state) {
    constexpr std::size_t kTrain = 44;
    constexpr std::size_t kLen = kHeaderLen + kBlock + kTagLen;
    struct Train {
        std::vector<std::uint8_t> buf = std::vector<std::uint8_t>(kTrain * kLen, 0x11);
        std::uint64_t first_pn = 0;
        CrewKeys keys;
    } t;
    CipherCrew crew(static_cast<std::size_t>(state.range(0)));
    EpochKeys tx(test_master(), Direction::ClientToServer);
    t.keys.prepare(tx.sealing_key(0), 0, crew.parts());
    auto seal = [](void* ctx, std::size_t part, std::size_t i) {
        auto& tr = *static_cast<Train*>(ctx);
        tr.keys.of(part).seal(tr.first_pn + i, std::span(tr.buf.data() + i * kLen, kLen), kHeaderLen);
    };
    for (auto _ : state) {
        crew.run(kTrain, seal, &t);
        t.first_pn += kTrain;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTrain * kBlock));
}
BENCHMARK(BM_SealTrainOverCrew)->Arg(0)->Arg(1)->Arg(2)->UseRealTime();

void BM_DeriveSessionMaster(benchmark::State& state) {
    Key32 shared;
    std::uint8_t n[16] = {};
    for (auto _ : state) {
        Key32 m = derive_session_master(shared, n, n);
        benchmark::DoNotOptimize(m.data());
    }
}
BENCHMARK(BM_DeriveSessionMaster);

// What a listener spends on one junk first hello: its key from the nonce, then the failed opening
// of a full datagram's body.
void BM_JudgeJunkHello(benchmark::State& state) {
    Key32 shared;
    std::vector<std::uint8_t> body(kBlock + kTagLen, 0x5a);
    std::uint8_t n[16] = {};
    std::uint64_t i = 0;
    for (auto _ : state) {
        std::memcpy(n, &i, sizeof i);
        ++i;
        PacketKey k = derive_hello_keys(shared, n);
        benchmark::DoNotOptimize(k.open(0, body, kHeaderLen).has_value());
    }
}
BENCHMARK(BM_JudgeJunkHello);

}  // namespace

BENCHMARK_MAIN();
