/*
 * Drives a synthetic source through its readers: start sets the block size and must come before
 * reader, then each reader claims runs of consecutive blocks until it gets an end claim. Readers
 * of one source share its claims, so the last test races four threads and checks their claims
 * against the total that stop returns.
 */
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "engine/transport/bench_source.hpp"

namespace ostrand {
namespace {

// A failed claim also ends the loop, so an error fails the test instead of spinning; the end claim
// is not collected.
std::vector<RunClaim> drain(SourceReader& r) {
    std::vector<RunClaim> out;
    for (;;) {
        auto c = r.next_run();
        EXPECT_TRUE(c.has_value());
        if (!c || c->kind == RunClaim::Kind::end) return out;
        out.push_back(*c);
    }
}

TEST(BenchSource, SizedRunsThenEnd) {
    struct Case {
        std::uint64_t size, block;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> runs;
    };
    // 736 blocks of 1424 make 1048064 bytes, so 1048577 leaves 513 for a short block in its own
    // run; an exact multiple adds no empty run.
    for (const auto& c : std::vector<Case>{{0, 1424, {}},
                                           {1048577, 1424, {{0, 736}, {736, 1}}},
                                           {1424 * 736, 1424, {{0, 736}}}}) {
        BenchSource s(c.size);
        ASSERT_TRUE(s.start(c.block));
        auto r = *s.reader();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> got;
        for (auto& run : drain(*r)) got.emplace_back(run.first, run.count);
        EXPECT_EQ(got, c.runs) << c.size;
        EXPECT_EQ(r->next_run()->kind, RunClaim::Kind::end);
    }
}

TEST(BenchSource, ContractAnswers) {
    BenchSource s(std::nullopt);
    EXPECT_EQ(s.reader().error().chain_text(), "source not started");
    EXPECT_EQ(s.stop(), 0u);
    EXPECT_EQ(s.name(), "bench");
    EXPECT_TRUE(s.synthetic());
    EXPECT_FALSE(s.size() || s.mode() || s.mtime());
    ASSERT_TRUE(s.start(1000));
    std::uint8_t b[4] = {1, 2, 3, 4};
    EXPECT_TRUE(*s.read(0, b));
    EXPECT_EQ(b[0], 1);
    EXPECT_FALSE(s.finish()->has_value());
}

TEST(BenchSource, UnboundedReadersShareClaimsUntilStop) {
    BenchSource s(std::nullopt);
    ASSERT_TRUE(s.start(1000));
    std::vector<std::vector<std::uint64_t>> firsts(4);
    std::atomic<std::uint64_t> handed{0};
    std::vector<std::thread> lanes;
    for (int i = 0; i < 4; ++i)
        lanes.emplace_back([&, i, r = std::shared_ptr<SourceReader>(*s.reader())] {
            for (;;) {
                auto c = r->next_run();
                if (c->kind == RunClaim::Kind::end) return;
                EXPECT_EQ(c->count, kRunBlocks);
                // Each thread appends only to its own list, so just the handed total needs to be
                // atomic.
                firsts[i].push_back(c->first);
                handed += c->count;
            }
        });
    while (handed.load() < 736 * 1000) std::this_thread::yield();
    // A lane may hold a claim it has not yet added to handed, so the totals are compared only
    // after the joins.
    std::uint64_t stopped = s.stop();
    for (auto& t : lanes) t.join();
    EXPECT_EQ(stopped, handed.load());
    std::set<std::uint64_t> all;
    for (auto& f : firsts) all.insert(f.begin(), f.end());
    EXPECT_EQ(all.size() * kRunBlocks, stopped);  // no run handed out twice
    EXPECT_EQ((*s.reader())->next_run()->kind, RunClaim::Kind::end);
}

}  // namespace
}  // namespace ostrand
