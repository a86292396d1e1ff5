/*
 * Checks two bit containers: one whose word array grows when a bit is set, and one that splits
 * block numbers over separately allocated levels and lets several threads set bits at once.
 */
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/bits.hpp"

namespace ostrand {
namespace {

TEST(BitSet, GrowsOnSetAndReadsZeroBeyondEnd) {
    BitSet s;
    EXPECT_FALSE(s.test(1'000'000));
    s.clear(5000);  // beyond the end: nothing
    EXPECT_EQ(s.words(), 0u);
    s.set(3);
    EXPECT_EQ(s.words(), 1u);
    s.set(200);  // word 3: max(2, 4)
    EXPECT_EQ(s.words(), 4u);
    s.set(300);  // word 4: max(8, 5)
    EXPECT_EQ(s.words(), 8u);
    EXPECT_TRUE(s.test(3));
    EXPECT_TRUE(s.test(200));
    EXPECT_FALSE(s.test(201));
    s.clear(200);
    EXPECT_FALSE(s.test(200));
}

TEST(BlockBits, LevelBoundaries) {
    struct Case {
        std::uint64_t block;
        int level;
        std::uint64_t word;
    };
    // Level n starts at word 1024 * (2^n - 1) and holds 1024 * 2^n words: block 196607 is word
    // 3071 overall, less 1024 gives 2047, the last of level 1.
    for (const Case& c : {Case{0, 0, 0}, Case{65535, 0, 1023}, Case{65536, 1, 0}, Case{196607, 1, 2047},
                          Case{196608, 2, 0}, Case{UINT64_MAX, 48, (UINT64_MAX / 64) - 1024 * ((1ull << 48) - 1)}}) {
        auto s = BlockBits::locate(c.block);
        EXPECT_EQ(s.level, c.level) << c.block;
        EXPECT_EQ(s.word, c.word) << c.block;
        EXPECT_EQ(s.bit, static_cast<int>(c.block % 64));
    }
}

TEST(BlockBits, SetTellsWhetherAlreadySetAndTestDoesNotAllocate) {
    BlockBits b;
    EXPECT_FALSE(b.test(196608));
    EXPECT_FALSE(b.level_allocated(2));
    EXPECT_FALSE(b.set(196608));
    EXPECT_TRUE(b.set(196608));
    EXPECT_TRUE(b.test(196608));
    EXPECT_FALSE(b.test(196609));
    EXPECT_TRUE(b.level_allocated(2));
    EXPECT_FALSE(b.level_allocated(0));
    // Block 65537 lies in level 1, yet level 0 must be allocated too, since reserving covers the
    // lower levels.
    b.reserve(65537);
    EXPECT_TRUE(b.level_allocated(0));
    EXPECT_TRUE(b.level_allocated(1));
    EXPECT_FALSE(b.level_allocated(3));
}

TEST(BlockBits, ConcurrentSettersCountEachBlockOnce) {
    BlockBits b;
    std::atomic<int> firsts{0};
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; ++t)
        ts.emplace_back([&] {
            // All four threads set the same blocks, and the range runs past 196608, so they also
            // race to allocate levels 0 to 2.
            for (std::uint64_t i = 0; i < 200'000; ++i)
                if (!b.set(i)) firsts.fetch_add(1);
        });
    for (auto& t : ts) t.join();
    EXPECT_EQ(firsts.load(), 200'000);
}

}  // namespace
}  // namespace ostrand
