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
    Outcome o = sim.run(600 * kSec);
    ASSERT_TRUE(o.complete) << "stopped at " << o.finish / 1e9 << " s, held " << o.bytes_held;
    EXPECT_EQ(o.bytes_held, x.size);
    EXPECT_EQ(o.sink_bytes, x.size);
    EXPECT_EQ(o.acked_bytes, x.size);
    EXPECT_EQ(o.blocks_held, (x.size + x.block - 1) / x.block);
    if (GetParam().loss > 0) {
        EXPECT_GT(o.retransmitted, 0u);
    }
    RecordProperty("seconds", std::to_string(o.finish / 1e9));
}

INSTANTIATE_TEST_SUITE_P(Losses, SimTransfer,
                         ::testing::Values(LossCase{0, 1}, LossCase{0.01, 1}, LossCase{0.05, 1}, LossCase{0.30, 1},
                                           LossCase{0.05, 4}, LossCase{0.01, 8}),
                         [](const auto& info) {
                             return "loss" + std::to_string(static_cast<int>(info.param.loss * 100)) + "_lanes" +
                                    std::to_string(info.param.lanes);
                         });

}  // namespace
}  // namespace ostrand::sim
