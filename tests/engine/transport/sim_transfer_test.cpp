#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/sim.hpp"

namespace ostrand::sim {
namespace {

struct LossCase {
    double loss;
    std::size_t lanes;
};

class SimTransfer : public ::testing::TestWithParam<LossCase> {};

TEST_P(SimTransfer, MemoryToMemoryCompletesWithMatchingCounts) {
    PathConfig path;
    path.rate = 12'500'000;
    path.delay = 10 * kMs;
    path.loss = GetParam().loss;
    path.reorder = 0.01;
    path.duplicate = 0.005;
    path.seed = 7;
    TransferConfig x;
    x.size = 3'000'000 + 777;  // a partial last block
    x.lanes = GetParam().lanes;
    Simulation sim(path, x);
    Outcome o = sim.run(kStart + 600 * kSec);
    ASSERT_TRUE(o.complete) << "stopped at " << to_seconds(o.finish - kStart) << " s, held " << o.bytes_held;
    EXPECT_EQ(o.bytes_held, x.size);
    EXPECT_EQ(o.sink_bytes, x.size);
    EXPECT_EQ(o.acked_bytes, x.size);
    EXPECT_EQ(o.blocks_held, (x.size + x.block - 1) / x.block);
    if (GetParam().loss > 0) {
        EXPECT_GT(o.retransmitted, 0u);
    }
    RecordProperty("seconds", std::to_string(to_seconds(o.finish - kStart)));
}

INSTANTIATE_TEST_SUITE_P(Losses, SimTransfer,
                         ::testing::Values(LossCase{0, 1}, LossCase{0.01, 1}, LossCase{0.05, 1}, LossCase{0.30, 1},
                                           LossCase{0.05, 4}, LossCase{0.01, 8}),
                         [](const auto& info) {
                             return "loss" + std::to_string(static_cast<int>(info.param.loss * 100)) + "_lanes" +
                                    std::to_string(info.param.lanes);
                         });

// The sender's own ends of a transfer, on the virtual clock: a fixed rate that gets no
// acknowledgement for 10 s, a fixed rate that loses most of what it sends, and a path that goes
// silent for 30 s. Every probe timeout moves the no-ACK base, so that check only bites once the
// probes back off past 10 s: on a path of 200 ms round trips.
TEST(SimAbort, SenderGivesUpOnItsOwn) {
    struct Case {
        const char* name;
        RatePolicy policy;
        double loss;
        Duration delay;
        MonoTime dark_from;
        std::string text;
        MonoTime from, to;  // when it must give up
    } cases[] = {
        {"fixed rate, no ACK", RatePolicy::Fixed, 0, 100 * kMs, kStart + 2 * kSec,
         "fixed rate: no ACK for 10 s, stopping (the path cannot carry this rate?)", kStart + 12 * kSec, kStart + 32 * kSec},
        {"fixed rate, lost share", RatePolicy::Fixed, 0.6, 10 * kMs, kNever,
         "fixed rate: 59% of packets were lost in the last 5 s; the path cannot carry 100.0 Mb/s. Use a lower "
         "--max-rate or --policy auto",
         kStart + 5 * kSec, kStart + 6 * kSec},
        {"silent path", RatePolicy::Auto, 0, 10 * kMs, kStart + 2 * kSec,
         "no packets from the other side for 30 s; the path or the receiver is gone", kStart + 32 * kSec, kStart + 33 * kSec},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PathConfig path;
        path.loss = c.loss;
        path.delay = c.delay;
        path.dark_from = c.dark_from;
        TransferConfig x;
        x.size = 1'000'000'000;
        x.max_rate = 12'500'000;
        x.policy = c.policy;
        Simulation sim(path, x);
        Outcome o = sim.run(kStart + 60 * kSec);
        EXPECT_FALSE(o.complete);
        ASSERT_TRUE(o.aborted) << "ran to " << to_seconds(o.finish - kStart) << " s";
        EXPECT_EQ(*o.aborted, c.text);
        EXPECT_GE(o.finish, c.from);
        EXPECT_LT(o.finish, c.to);
    }
}

// The end of a transfer on long lossy paths: once the last new block has gone, what is still
// missing arrives within about two round trips (one to learn of the last losses, one to resend
// them), not after the further round trips of a resend lost again or of a probe timeout. The
// bottleneck queue holds 50 ms of its rate; each transfer fills the path's window.
struct TailCase {
    const char* name;
    double rate;
    Duration delay;
    double loss;
    std::uint64_t size;
    std::size_t lanes;
};

void PrintTo(const TailCase& c, std::ostream* os) { *os << c.name; }

class SimTail : public ::testing::TestWithParam<TailCase> {};

// A resend whose two copies are both lost still costs a further round trip, so one seed in a
// dozen may end later; a tail left to the probe timeout ends later in several.
TEST_P(SimTail, EndsAboutTwoRoundTripsAfterTheLastNewBlock) {
    const TailCase& c = GetParam();
    std::vector<double> late;
    for (std::uint64_t seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        PathConfig path;
        path.rate = c.rate;
        path.delay = c.delay;
        path.loss = c.loss;
        path.buffer = static_cast<std::uint64_t>(c.rate / 20);
        path.seed = seed;
        TransferConfig x;
        x.size = c.size;
        x.lanes = c.lanes;
        x.max_rate = 1e10;
        Simulation sim(path, x);
        Outcome o = sim.run(kStart + 120 * kSec);
        ASSERT_TRUE(o.complete) << "stopped at " << to_seconds(o.finish - kStart) << " s";
        EXPECT_EQ(o.bytes_held, x.size);
        EXPECT_EQ(o.sink_bytes, x.size);
        EXPECT_EQ(o.acked_bytes, x.size);
        EXPECT_EQ(o.blocks_held, (x.size + x.block - 1) / x.block);
        const double tail =
            static_cast<double>(to_ns(o.finish - o.last_new_send)) / static_cast<double>(to_ns(2 * c.delay));
        EXPECT_LE(tail, 3.0) << "round trips from the last new block to the last acknowledgement";
        if (tail > 2.5) late.push_back(tail);
    }
    EXPECT_LE(late.size(), 1u) << "seeds whose tail took over 2.5 round trips: " << ::testing::PrintToString(late);
}

INSTANTIATE_TEST_SUITE_P(Paths, SimTail,
                         ::testing::Values(TailCase{"rate100m_150ms_loss3", 12'500'000, 150 * kMs, 0.03, 40'000'000, 1},
                                           TailCase{"rate1g_50ms_loss1", 125'000'000, 50 * kMs, 0.01, 150'000'000, 1},
                                           TailCase{"rate100m_150ms_loss3_lanes4", 12'500'000, 150 * kMs, 0.03,
                                                    40'000'000, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ostrand::sim
