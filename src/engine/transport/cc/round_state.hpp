#pragma once
// falcon's round: the tallies one round trip of acknowledgements and sending gathers, which the
// round's end books into the estimators and resets.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// This round's tallies; `on_round` reads and resets them.
struct Round {
    std::uint64_t delivered = 0, lost = 0;  // data packets
    double max_delivery = 0;                // highest capped delivery sample
    bool slowed = false;                    // `gain` was below 1 at some acknowledgement
    bool stopped = false;                   // the sender ran out of data or window
    std::uint64_t sent = 0;                 // bytes
    double allowance = 0;                   // bytes the pacing rate allowed, less late wakes
    MonoTime clock;                         // the allowance runs up to here; MonoTime{} = not yet
};

}  // namespace ostrand::falcon
