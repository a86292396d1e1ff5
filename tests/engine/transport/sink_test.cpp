/*
 * Checks which whole blocks a list of byte ranges covers, and how a discarding sink batches its
 * byte count, publishing it on a flush, a large write or the finish.
 */
#include <gtest/gtest.h>

#include "engine/transport/discard_sink.hpp"

namespace ostrand {
namespace {

TEST(BlocksWithinRanges, WholeBlocksOnly) {
    using Out = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    struct Case {
        // Byte ranges stop before their end, but wanted block pairs include their last block. With
        // b = 1000 and size = 2500, {1000, 2600} gives {1, 2}, as block 2 ends early at 2500;
        // {500, 1500} fills no block.
        HeldList ranges;
        std::uint64_t b, size;
        Out want;
    };
    for (const auto& c : std::vector<Case>{
             {{{0, 2500}}, 1000, 2500, {{0, 2}}},
             {{{500, 1500}}, 1000, 2500, {}},
             {{{1000, 2600}}, 1000, 2500, {{1, 2}}},
             {{{0, 999}}, 1000, 2500, {}},
             {{{2000, 2500}}, 1000, 2500, {{2, 2}}},
             {{}, 1000, 2500, {}},
             {{{0, 0}}, 1000, 2500, {}},
             {{{0, 3000}}, 1000, 3000, {{0, 2}}},
             {{{0, 1000}, {1500, 4000}}, 1000, 4000, {{0, 0}, {2, 3}}},
         })
        EXPECT_EQ(blocks_within_ranges(c.ranges, c.b, c.size), c.want);
}

TEST(DiscardSink, CountsInBatches) {
    DiscardSink s;
    std::vector<std::uint8_t> block(100);
    auto w = s.writer();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(w->write(i * 100, block));
    EXPECT_EQ(s.progress(), 0u);
    ASSERT_TRUE(w->flush());
    EXPECT_EQ(s.progress(), 100000u);

    std::vector<std::uint8_t> big(262144);
    auto w2 = s.writer();
    // This single write is counted without a flush, unlike the 100000 bytes above: 100000 + 262144
    // = 362144.
    ASSERT_TRUE(w2->write(0, big));
    EXPECT_EQ(s.progress_counter()->load(), 362144u);

    // The sink's own write is batched too: its 100 bytes show only after finish.
    ASSERT_TRUE(s.write(0, block));
    EXPECT_EQ(s.held_bytes(), 362144u);
    ASSERT_TRUE(s.finish(true, true));
    EXPECT_EQ(s.progress(), 362244u);
}

TEST(DiscardSink, ContractAnswers) {
    DiscardSink s;
    EXPECT_EQ(s.poll_finish().kind, FinishOutcome::Kind::no_digest);
    EXPECT_EQ(s.name(), "nowhere (sink)");
    EXPECT_TRUE(s.held_ranges().empty());
    EXPECT_EQ(s.held_prefix(), 0u);
    EXPECT_FALSE(s.hashed_bytes());
    EXPECT_TRUE(s.commit(0644));
    EXPECT_EQ(s.poll_finish().kind, FinishOutcome::Kind::no_digest);
}

}  // namespace
}  // namespace ostrand
