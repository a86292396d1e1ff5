#pragma once
// falcon's delivery estimator: the delivery rate on the receiver's clock, its round maxima (the
// bottleneck estimate) and how each sample kept up with the sending of its own packets.

#include <cstdint>
#include <deque>
#include <optional>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

struct DeliveryEntry {
    std::int64_t t_us;
    std::uint64_t bytes;
    MonoTime sent;  // send time of the acknowledgement's RTT sample; MonoTime{} = none
};

// A delivery sample set against the sending of the very packets it delivered: the send rate
// over them (late wakes and pauses included) and the delivery's share of it.
struct KeptUp {
    double share = 0;
    double sent_rate = 0;
};

// The delivery rate on the receiver's clock, and the round maxima the bottleneck estimate is
// made of.
struct Delivery {
    bool have_rx_clock = false;
    std::uint32_t last_rx_clock = 0;
    std::int64_t rx_time = 0;         // µs of the receiver's clock, unwrapped, 0 at the first
    std::deque<DeliveryEntry> log;    // (rx_time, bytes received), the last 2 s
    std::deque<double> round_maxima;  // every round's `max_delivery`
    std::deque<double> full_rounds;   // the same, of rounds that ran at full gain
    double last = 0;                  // the latest uncapped sample
    // How the latest sample kept up with the sending of its own packets; none when it spans no
    // send times.
    std::optional<KeptUp> kept_up;
};

}  // namespace ostrand::falcon
