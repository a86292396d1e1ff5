#pragma once
// falcon's cuts and holds: what the last cut was taken from and what undoing it restores, and a
// hold that keeps the rate while the queue drains.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// The last cut, release or entry: what growth is measured against, and what undoing it restores.
struct Cut {
    MonoTime last;
    double reference = 0;
    double prev_reference = 0;
    std::uint32_t prev_growth_streak = 0;
    double rate_before = 0;
    double beta = 0;          // the fraction cut
    double max_q_since = 0;  // the highest queue since
};

// A hold: the rate kept, paced a little below it, growth stopped until the release.
struct Hold {
    MonoTime start;  // MonoTime{} = no hold
    double rate = 0, max_delivery = 0, max_q = 0;
};

}  // namespace ostrand::falcon
