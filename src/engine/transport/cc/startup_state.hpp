#pragma once
// falcon's Startup: the rate doubles each round until the path shows it is full.

#include <cstdint>
#include <optional>

#include "engine/transport/cc/falcon_types.hpp"

namespace ostrand::falcon {

// Startup's exit tests.
struct Startup {
    std::uint64_t high_q_since = 0;
    double high_q_at_start = 0;
    double best = 0;  // the bottleneck estimate that last grew by 25 %
    std::uint32_t flat_rounds = 0, slope_hits = 0;
    double carried = 0;  // the highest send rate the path delivered in full; 0 = none yet
    std::uint64_t grown_at = 0;  // when the rate last grew: what proves the rate is sent after
    std::uint64_t short_since = 0;  // every delivery sample since fell short of its sending; 0 = none
    double sampled = 0;  // the lane's share of the path's rate its first train showed; 0 = none
    std::optional<PhaseCause> ended_by;
};

}  // namespace ostrand::falcon
