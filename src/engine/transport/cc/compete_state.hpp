#pragma once
// falcon's Compete: beside a flow that does not yield to delay, a cubic window, and share probes
// that tell when the queue is the transfer's own again.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// Compete's cubic window and its share probes.
struct Compete {
    MonoTime probe_start, probe_end;  // the running share probe; MonoTime{} = none
    double slope_before_probe = 0;
    double probe_pacing = 0;  // what the running probe paces at
    double sent_before_probe = 0;  // bytes/s
    MonoTime loss_rose_at;  // the last round whose loss rose over the level at entry
    MonoTime next_probe;
    bool slow_start = false;
    std::uint32_t low_rounds = 0;
    double w_max = 0, cubic_k = 0;  // packets, seconds
    MonoTime cubic_epoch;
    std::int64_t delay_at_entry = 0;
    double loss_at_entry = 0;
    double share = 1.0;  // our share of the queue, from the last share probe
};

}  // namespace ostrand::falcon
