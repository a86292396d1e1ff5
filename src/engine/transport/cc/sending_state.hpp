#pragma once
// What falcon's lane put on the wire: the running total of bytes sent and the pacing rate in force
// over time, which delivery samples and slope cuts are set against.

#include <cstdint>
#include <deque>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

struct SentMark {
    MonoTime t;
    std::uint64_t total;  // bytes sent up to and including t
};

// What the sender put on the wire: a running total, marked every 250 µs for 2 s, so a delivery
// sample can be set against the sending of the very packets it delivered.
struct Sending {
    std::uint64_t total = 0;
    std::deque<SentMark> marks;
};

struct PacingEntry {
    MonoTime t;
    double rate;
};

}  // namespace ostrand::falcon
