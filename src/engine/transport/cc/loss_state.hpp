#pragma once
// falcon's loss estimator: the loss share of the last large rounds, whose best upper bound is the
// base loss the path shows whatever the sender does.

#include <cstdint>
#include <deque>

namespace ostrand::falcon {

struct LossRound {
    double share;
    std::uint64_t packets;
};

// The loss share of rounds of 50 packets or more, whose best upper bound is the base loss the
// path shows whatever we do.
struct Loss {
    std::deque<LossRound> rounds;
    double share = 0, prev_share = 0;  // the last two kept rounds
    std::uint64_t packets = 0, prev_packets = 0;
    std::uint64_t lost_last_round = 0;
};

}  // namespace ostrand::falcon
