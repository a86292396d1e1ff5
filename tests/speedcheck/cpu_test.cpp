#include <atomic>
#include <vector>

#include <gtest/gtest.h>

#include "engine/data/treehash.hpp"
#include "fixture.hpp"
#include "proto/wire.hpp"
#include "speedcheck/cpu.hpp"
#include "speedcheck/run.hpp"

namespace ostrand::speedcheck {
namespace {

struct Material {
    Key32 key;
    std::array<std::uint8_t, 16> client{}, server{};
    Material() {
        for (std::size_t i = 0; i < 32; ++i) key.data()[i] = static_cast<std::uint8_t>(i * 7 + 1);
        for (std::size_t i = 0; i < 16; ++i) {
            client[i] = static_cast<std::uint8_t>(0xA0 + i);
            server[i] = static_cast<std::uint8_t>(0x50 + i);
        }
    }
    Key32 master() const { return derive_session_master(key, client, server); }
};

// What a connection's sending side would put in each slot for the same key and packet numbers:
// the slot's previous bytes sealed in place, header as associated data, tag after the payload.
std::vector<std::uint8_t> engine_sealed(const Key32& master, std::vector<std::uint8_t> area, std::uint64_t first) {
    EpochKeys keys(master, Direction::ServerToClient);
    for (std::size_t slot = 0; slot < kTestSlots; ++slot)
        keys.seal(first + slot, std::span(area).subspan(slot * kTestSlotLen, kTestSlotLen));
    return area;
}

TEST(ProcessorTest, PassesSealWhatTheEngineSeals) {
    Material m;
    CryptoWork work(m.key, m.client, m.server);
    std::vector<std::uint8_t> zero(kTestSlots * kTestSlotLen, 0);
    work.pass();
    auto first = engine_sealed(m.master(), zero, 0);
    ASSERT_EQ(std::vector<std::uint8_t>(work.packets().begin(), work.packets().end()), first);
    EXPECT_EQ(work.next_packet(), kTestSlots);
    // The second pass seals what the first left, under the next packet numbers.
    work.pass();
    auto second = engine_sealed(m.master(), first, kTestSlots);
    EXPECT_EQ(std::vector<std::uint8_t>(work.packets().begin(), work.packets().end()), second);

    // And each slot opens under the server-to-client key of its epoch.
    auto key0 = derive_epoch_key(m.master(), Direction::ServerToClient, 0);
    std::vector<std::uint8_t> slot(second.begin(), second.begin() + kTestSlotLen);
    auto opened = key0.open(kTestSlots, slot, kHeaderLen);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, kTestPayloadLen);
}

TEST(ProcessorTest, NewEpochTakesANewKeyAndKeepsTwo) {
    Material m;
    constexpr std::uint64_t kEpochStart = 4'194'304;
    CryptoWork work(m.key, m.client, m.server, kEpochStart - 100);
    work.pass();
    EXPECT_EQ(work.cached_epochs().size(), 2u);
    auto epochs = work.cached_epochs();
    std::sort(epochs.begin(), epochs.end());
    EXPECT_EQ(epochs, (std::vector<std::uint64_t>{0, 1}));

    // Slot 99 is the last of epoch 0, slot 100 the first of epoch 1.
    auto packets = work.packets();
    for (auto [slot, epoch] : {std::pair<std::size_t, std::uint64_t>{99, 0}, {100, 1}}) {
        std::vector<std::uint8_t> d(packets.begin() + slot * kTestSlotLen, packets.begin() + (slot + 1) * kTestSlotLen);
        auto key = derive_epoch_key(m.master(), Direction::ServerToClient, epoch);
        EXPECT_TRUE(key.open(kEpochStart - 100 + slot, d, kHeaderLen)) << slot;
        auto other = derive_epoch_key(m.master(), Direction::ServerToClient, 1 - epoch);
        std::vector<std::uint8_t> again(packets.begin() + slot * kTestSlotLen,
                                        packets.begin() + (slot + 1) * kTestSlotLen);
        EXPECT_FALSE(other.open(kEpochStart - 100 + slot, again, kHeaderLen)) << slot;
    }
}

TEST(ProcessorTest, EveryThreadRunsAndTheRatesAddUpSaturating) {
    std::atomic<std::uint32_t> ran{0};
    auto body = [&]() -> std::uint64_t {
        ++ran;
        return 3;
    };
    EXPECT_EQ(run_test_threads(512, body), 3u * 512);
    EXPECT_EQ(ran.load(), 512u);
    EXPECT_EQ(run_test_threads(3, [] { return UINT64_MAX / 2; }), UINT64_MAX);
}

TEST(ProcessorTest, ARealRunDoesAtLeastOnePass) {
    // A zero run length still completes one pass per thread.
    EXPECT_GT(cpu_crypto_test(std::chrono::nanoseconds(0)), 0u);
    EXPECT_GT(processor_test(2, std::chrono::nanoseconds(0)), 0u);
}

TEST(ProcessorTest, ThreadCountsOfTheRun) {
    testing::TempDir dir;
    struct Case {
        std::uint32_t threads;
        std::uint32_t used;
        std::vector<std::uint32_t> calls;
    };
    for (const Case& c : {Case{0, 1, {1}}, Case{1, 1, {1}}, Case{4, 4, {1, 4}}, Case{1000, 512, {1, 512}}}) {
        Machine m = testing::fixture_machine(dir.path(), {});
        std::vector<std::uint32_t> calls;
        m.processor_test = [&](std::uint32_t threads, std::chrono::nanoseconds run) -> std::uint64_t {
            calls.push_back(threads);
            EXPECT_EQ(run, std::chrono::milliseconds(1));
            return threads * 10;
        };
        SpeedCheckInput in;
        in.threads = c.threads;
        in.processor_run = std::chrono::milliseconds(1);
        auto r = run_speed_check(in, {}, m);
        EXPECT_EQ(calls, c.calls) << c.threads;
        EXPECT_EQ(r.threads_used, c.used);
        EXPECT_EQ(r.one_thread_rate, 10u);
        EXPECT_EQ(r.all_threads_rate, c.used * 10u);
    }
}

TEST(ProcessorTest, RealTestThroughTheRunWithAShortRunLength) {
    testing::TempDir dir;
    Machine m = this_machine();
    m.root = dir.path();  // no system files: only the processor is measured
    for (std::uint32_t threads : {0u, 1u}) {
        SpeedCheckInput in;
        in.threads = threads;
        in.processor_run = std::chrono::milliseconds(1);
        auto r = run_speed_check(in, {}, m);
        EXPECT_EQ(r.threads_used, 1u);
        EXPECT_GT(r.one_thread_rate, 0u);
        EXPECT_EQ(r.all_threads_rate, r.one_thread_rate);
        EXPECT_EQ(r.limiting_part, PartKind::Processor);
    }
}

}  // namespace
}  // namespace ostrand::speedcheck
