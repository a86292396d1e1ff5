#pragma once
// falcon's learned ceilings: a rate at which the queue builds, learned from holds, undone cuts and
// short queue episodes, and the five-second peak its samples must be near.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// A learned rate at which the queue builds, and the five-second peak its samples must be near.
struct Ceiling {
    double rate = 0;  // 0 = none
    double sample = 0;
    MonoTime until;
    MonoTime check_since;  // the queue has stayed above target near the ceiling since
    double peak = 0;
    MonoTime peak_until;
};

// A stretch of Cruise with the queue clearly too high.
struct Episode {
    MonoTime start;  // MonoTime{} = none
    double rate = 0, max_q = 0, max_delivery = 0;
};

}  // namespace ostrand::falcon
