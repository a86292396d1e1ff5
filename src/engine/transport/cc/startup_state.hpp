#pragma once
// falcon's Startup: the rate doubles each round until the path shows it is full.

#include <cstdint>
#include <optional>

#include "engine/transport/cc/falcon_types.hpp"
#include "platform/time_units.hpp"

namespace ostrand::falcon {

// Startup's exit tests.
struct Startup {
    MonoTime high_q_since;
    double high_q_at_start = 0;
    double best = 0;  // the bottleneck estimate that last grew by 25 %
    std::uint32_t flat_rounds = 0, slope_hits = 0;
    double carried = 0;  // the highest send rate the path delivered in full; 0 = none yet
    MonoTime grown_at;  // when the rate last grew: what proves the rate is sent after
    MonoTime short_since;  // every delivery sample since fell short of its sending; MonoTime{} = none
    double sampled = 0;  // the lane's share of the path's rate its first train showed; 0 = none
    std::optional<PhaseCause> ended_by;
};

}  // namespace ostrand::falcon
