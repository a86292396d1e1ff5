#pragma once
// falcon's probes back up to a rate the path was cut from.

#include <cstdint>

namespace ostrand::falcon {

// Probing back up to a rate the path was cut from.
struct Probe {
    double cut_ref = 0;  // the highest rate recently cut from; 0 = none
    std::uint64_t cut_ref_until = 0;
    double floor = 0;          // the level to fall back to after a failed probe
    std::uint64_t timer = 0;  // no probe before
    std::uint32_t failed = 0;
    std::uint64_t start = 0, end = 0;  // the running probe; 0 = none
};

}  // namespace ostrand::falcon
