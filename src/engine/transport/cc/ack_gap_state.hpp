#pragma once
// Pauses of the acknowledgements on the receiver's clock, after which falcon reads neither loss nor
// delay for a while.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// Pauses of the acknowledgements on the receiver's clock.
struct AckGap {
    MonoTime until;  // the hold-off after the last gap
    bool have_seen = false;
    std::int64_t last_seen = 0;  // rx_time of the previous acknowledgement
};

}  // namespace ostrand::falcon
