#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "engine/data/read_ahead.hpp"

namespace ostrand {
namespace {

constexpr std::uint64_t kBlock = 100;
constexpr std::uint64_t kRun = kBlock * kRunBlocks;
constexpr ReadAheadTexts kTexts{"not started", "ended early", " (hint)"};

// A stream of `size` bytes whose byte at p is p % 251; reading run `bad_run` fails.
ReadAheadPlan memory_plan(std::uint64_t size, std::optional<std::uint64_t> bad_run = std::nullopt) {
    auto read = [bad_run](std::span<std::uint8_t> dst, std::uint64_t pos) -> Result<void> {
        if (bad_run && pos / kRun == *bad_run) return failf("no byte {}", pos);
        for (std::size_t i = 0; i < dst.size(); ++i) dst[i] = static_cast<std::uint8_t>((pos + i) % 251);
        return {};
    };
    return {.size = size, .block_size = kBlock, .hash = true, .read_held = false,
            .thread_read = [read] { return StreamRead(read); }};
}

TEST(ReadAhead, InOrderReadsAcrossRunsAndErrorsInTheirPlace) {
    ReadAhead ahead(kTexts);
    std::vector<std::uint8_t> one(10);
    EXPECT_EQ(ahead.read(0, one).error().chain_text(), "not started");
    EXPECT_EQ(ahead.reader({}).error().chain_text(), "not started");
    EXPECT_EQ(ahead.start({.block_size = 0}).error().chain_text(), "block size 0");

    ASSERT_TRUE(ahead.start(memory_plan(3 * kRun, 2)));
    // The last bytes of run 0 and the first of run 1, then run 2 fails where it stands.
    for (std::uint64_t pos : {kRun - 10, kRun, 2 * kRun - 10}) {
        Result<bool> r = false;
        while (r && !*r) r = ahead.read(pos, one);
        ASSERT_TRUE(r) << r.error().chain_text();
        for (std::size_t i = 0; i < one.size(); ++i) EXPECT_EQ(one[i], (pos + i) % 251);
    }
    Result<bool> bad = false;
    while (bad && !*bad) bad = ahead.read(2 * kRun, one);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), fmt::format("no byte {}", 2 * kRun));
}

TEST(ReadAhead, HeldRunsSkippedUnhashedLeaveNoDigest) {
    ReadAhead ahead(kTexts);
    ahead.set_held({{kRun, 2 * kRun}});
    ASSERT_TRUE(ahead.start(memory_plan(3 * kRun)));
    auto r = *ahead.reader([](std::span<std::uint8_t>, std::uint64_t) -> Result<void> { return {}; });
    std::vector<std::uint64_t> firsts;
    for (;;) {
        auto c = r->next_run();
        ASSERT_TRUE(c);
        if (c->kind == RunClaim::Kind::end) break;
        if (c->kind == RunClaim::Kind::run) firsts.push_back(c->first);
    }
    EXPECT_EQ(firsts, (std::vector<std::uint64_t>{0, 2 * kRunBlocks}));
    std::vector<std::uint8_t> b(kBlock);
    EXPECT_EQ(r->read_in_hand(0, b).error().chain_text(), "no chunk in hand for byte 0");
    ahead.stop();
    EXPECT_FALSE(ahead.digest());
    EXPECT_TRUE(ahead.skipped_held());
}

TEST(ReadAhead, FinishReadsTheHeldTailNobodyTookForTheDigest) {
    ReadAhead ahead(kTexts);
    ahead.set_held({{kRun, 3 * kRun}});
    auto plan = memory_plan(3 * kRun);
    plan.read_held = true;
    ASSERT_TRUE(ahead.start(plan));
    std::vector<std::uint8_t> first(kRun);
    Result<bool> r = false;
    while (r && !*r) r = ahead.read(0, first);
    ASSERT_TRUE(r);
    ahead.finish();  // at once: the held runs may not have been read yet
    std::vector<std::uint8_t> all(3 * kRun);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i % 251);
    ASSERT_TRUE(ahead.digest());
    EXPECT_EQ(*ahead.digest(), blake3_oneshot(all));
}

TEST(ReadAhead, StoppedUndrainedGivesBackEveryBuffer) {
    const std::uint64_t before = source_buffer_bytes().load();
    {
        ReadAhead ahead(kTexts);
        ASSERT_TRUE(ahead.start(memory_plan(40 * kRun)));
        auto r = *ahead.reader({});
        RunClaim c = RunClaim::pending();
        while (c.kind == RunClaim::Kind::pending) c = *r->next_run();
        ASSERT_EQ(c.kind, RunClaim::Kind::run);
        std::vector<std::uint8_t> b(kBlock + 1);
        EXPECT_EQ(r->read_in_hand(c.first * kBlock + kRun - kBlock, b).error().chain_text(),
                  fmt::format("byte {} is outside the chunk in hand (hint)", c.first * kBlock + kRun - kBlock));
        EXPECT_GT(source_buffer_bytes().load(), before);
        ahead.stop();  // readers and the merge thread end though nobody drains the runs
        // The 40 runs do not fit the channels, so most went unhashed: no digest of a prefix.
        EXPECT_FALSE(ahead.digest());
    }
    EXPECT_EQ(source_buffer_bytes().load(), before);
}

// Another source's runs larger than the whole budget leave this one its two buffers alone; runs
// skipped as held give theirs up, and the two must come back for the runs after them.
TEST(ReadAhead, SkippedRunsGiveBackTheBuffersOwedWhileOthersHoldTheBudget) {
    ReadAhead other(kTexts);
    auto zeros = [](std::span<std::uint8_t>, std::uint64_t) -> Result<void> { return {}; };
    ASSERT_TRUE(other.start({.size = 1000, .block_size = 200000, .thread_read = [zeros] { return StreamRead(zeros); }}));
    std::vector<std::uint8_t> one(1);
    Result<bool> r = false;
    while (r && !*r) r = other.read(0, one);  // its run is read, and its buffer held, from here on
    ASSERT_TRUE(r);
    ASSERT_GT(source_buffer_bytes().load(), kSourceBufferBudget);

    ReadAhead ahead(kTexts);
    ahead.set_held({{0, 8 * kRun}});
    auto plan = memory_plan(10 * kRun);
    plan.hash = false;
    ASSERT_TRUE(ahead.start(plan));
    auto reader = *ahead.reader({});
    std::vector<std::uint64_t> firsts;
    // Generous enough for any machine; a read-ahead left without buffers fails here rather than hangs.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        auto c = reader->next_run();
        ASSERT_TRUE(c);
        if (c->kind == RunClaim::Kind::end) break;
        if (c->kind == RunClaim::Kind::run) firsts.push_back(c->first);
        ASSERT_TRUE(std::chrono::steady_clock::now() < give_up) << "stalled after " << firsts.size() << " runs";
        std::this_thread::yield();
    }
    EXPECT_EQ(firsts, (std::vector<std::uint64_t>{8 * kRunBlocks, 9 * kRunBlocks}));
}

}  // namespace
}  // namespace ostrand
