#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/cipher_crew.hpp"

namespace ostrand {
namespace {

// What a crew did with one batch: how often each item ran, on which parts, and whether two calls
// of one part ever overlapped.
struct Tally {
    explicit Tally(std::size_t n, std::size_t parts) : runs(n), busy(parts) {}
    std::vector<std::atomic<int>> runs;
    std::vector<std::atomic<bool>> busy;
    std::atomic<bool> overlap{false};
    std::atomic<bool> bad_part{false};

    static void job(void* ctx, std::size_t part, std::size_t i) {
        auto& t = *static_cast<Tally*>(ctx);
        if (part >= t.busy.size()) {
            t.bad_part = true;
            return;
        }
        if (t.busy[part].exchange(true)) t.overlap = true;
        t.runs[i].fetch_add(1);
        t.busy[part].store(false);
    }
};

TEST(CipherCrew, EveryItemRunsOnceOnOnePartAtATimeForEverySizeAndCrew) {
    for (std::size_t helpers : {std::size_t{0}, std::size_t{1}, kCrewMaxHelpers}) {
        CipherCrew crew(helpers);
        ASSERT_EQ(crew.parts(), helpers + 1);
        // Below, at and far above the batch a crew spreads, run after run on the same helpers.
        const std::initializer_list<std::size_t> sizes = {0, 1, kCrewMinBatch - 1, kCrewMinBatch, 44, 1409, 3, 200};
        for (std::size_t n : sizes) {
            SCOPED_TRACE(testing::Message() << helpers << " helpers, " << n << " items");
            EXPECT_EQ(crew.spreads(n), helpers > 0 && n >= kCrewMinBatch);
            Tally t(n, crew.parts());
            crew.run(n, &Tally::job, &t);
            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(t.runs[i].load(), 1) << i;
            EXPECT_FALSE(t.overlap.load());
            EXPECT_FALSE(t.bad_part.load());
        }
    }
}

// Between start and finish the caller works on; finish returns only once every item is done,
// whether the helpers took it all, some of it or nothing yet.
TEST(CipherCrew, FinishWaitsForEveryItemStartedBeforeIt) {
    CipherCrew crew(2);
    for (int round = 0; round < 200; ++round) {
        Tally t(64, crew.parts());
        crew.start(64, &Tally::job, &t);
        if (round % 2) std::this_thread::yield();
        crew.finish();
        int sum = 0;
        for (auto& r : t.runs) sum += r.load();
        ASSERT_EQ(sum, 64) << round;
        for (auto& r : t.runs) ASSERT_EQ(r.load(), 1) << round;
    }
}

TEST(CipherCrew, HelpersOnlyWhereProcessorsAreLeftBesideTheLanes) {
    struct Case {
        std::size_t lanes, processors, helpers;
    } cases[] = {
        {1, 1, 0}, {1, 2, 0}, {1, 3, 0}, {1, 4, 1}, {1, 6, 2}, {1, 8, 3},
        {1, 15, 3}, {2, 15, 2}, {4, 15, 0}, {8, 64, 3}, {0, 8, 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(crew_helpers_for(c.lanes, c.processors), c.helpers) << c.lanes << " lanes, " << c.processors;
}

// The helpers wake once the lane's last millisecond ran above the rate, and rest again once one ran
// below it: 44 packets every 50 us is 880 000 a second, every 250 us 176 000.
TEST(CrewGate, FollowsTheRateOfTheLastMillisecond) {
    CrewGate gate;
    MonoTime now{};
    auto run = [&](Duration every, int times) {
        bool fast = false;
        for (int i = 0; i < times; ++i, now += every) fast = gate.note(44, now);
        return fast;
    };
    EXPECT_FALSE(gate.note(44, now));
    EXPECT_FALSE(run(50 * kUs, 10)) << "the first millisecond is still being counted";
    EXPECT_TRUE(run(50 * kUs, 40));
    EXPECT_TRUE(run(250 * kUs, 2)) << "a slower stretch inside the window";
    EXPECT_FALSE(run(250 * kUs, 20));
    EXPECT_TRUE(run(50 * kUs, 60));
    CrewGate always(0);
    EXPECT_TRUE(always.note(1, MonoTime{} + 5 * kMs));
}

// A lane held back by its own thread gets the helpers from half the rate: 44 packets every 75 us
// is 587 000 a second, under the rate and over its half; every 150 us, 293 000, under both.
TEST(CrewGate, ALaneBehindGetsThemFromHalfTheRate) {
    struct Case {
        Duration every;
        bool behind;
        bool fast;
    } cases[] = {{75 * kUs, false, false}, {75 * kUs, true, true}, {150 * kUs, true, false}, {50 * kUs, false, true}};
    for (const auto& c : cases) {
        CrewGate gate;
        bool fast = false;
        for (MonoTime now{}; now < MonoTime{} + 5 * kMs; now += c.every) fast = gate.note(44, now, c.behind);
        EXPECT_EQ(fast, c.fast) << to_ns(c.every) << " ns, behind " << c.behind;
    }
    CrewGate gate;
    MonoTime now{};
    for (; now < MonoTime{} + 3 * kMs; now += 75 * kUs) gate.note(44, now, true);
    for (; now < MonoTime{} + 6 * kMs; now += 75 * kUs) gate.note(44, now, false);
    EXPECT_FALSE(gate.note(44, now)) << "caught up again: the full rate holds";
}

}  // namespace
}  // namespace ostrand
