#pragma once
// falcon's probes back up to a rate the path was cut from.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// Probing back up to a rate the path was cut from.
struct Probe {
    double cut_ref = 0;  // the highest rate recently cut from; 0 = none
    MonoTime cut_ref_until;
    double floor = 0;          // the level to fall back to after a failed probe
    MonoTime timer;  // no probe before
    std::uint32_t failed = 0;
    MonoTime start, end;  // the running probe; MonoTime{} = none
};

}  // namespace ostrand::falcon
