#pragma once
// falcon's learned ceilings: a rate at which the queue builds, learned from holds, undone cuts and
// short queue episodes, and the five-second peak its samples must be near.

#include <cstdint>

namespace ostrand::falcon {

// A learned rate at which the queue builds, and the five-second peak its samples must be near.
struct Ceiling {
    double rate = 0;  // 0 = none
    double sample = 0;
    std::uint64_t until = 0;
    std::uint64_t check_since = 0;  // the queue has stayed above target near the ceiling since
    double peak = 0;
    std::uint64_t peak_until = 0;
};

// A stretch of Cruise with the queue clearly too high.
struct Episode {
    std::uint64_t start = 0;  // 0 = none
    double rate = 0, max_q = 0, max_delivery = 0;
};

}  // namespace ostrand::falcon
