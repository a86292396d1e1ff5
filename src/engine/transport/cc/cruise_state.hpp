#pragma once
// falcon's Cruise: growth per round while the queue is low, answered by cuts, holds and probes.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// Cruise's round counters.
struct Cruise {
    std::uint32_t high_q_rounds = 0, low_q_rounds = 0, growth_streak = 0, loss_streak = 0;
    double episode_reference = 0;  // the rate when the current high-queue stretch began
    MonoTime startup_queue_until;  // Startup's queue drains until then; MonoTime{} = not draining
};

}  // namespace ostrand::falcon
