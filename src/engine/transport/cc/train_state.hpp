#pragma once
// falcon's first train: the first packets of a transfer's first lane leave back to back, and the
// spacing at which the bottleneck delivered them, on the receiver's clock, is a sample of the
// path's rate a round trip after the start, where Startup's doublings take several.

#include <cstdint>
#include <optional>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

// Where an acknowledgement of a train packet puts the train's delivery: when the receiver took
// the packet it acknowledged (its clock, µs, unwrapped), and the bytes it had taken by then.
struct TrainMark {
    std::int64_t taken_us = 0;
    std::uint64_t bytes = 0;
};

struct Train {
    enum class Step : std::uint8_t {
        Off,       // this lane sends none, or the train is judged
        Armed,     // the lane's first packets go out at its rate, ahead of the train
        Sending,   // the train's packets are going out at the train's rate
        Repaying,  // sent: the lane's next send waits as long as the train's bytes take at its rate
        Waiting,   // its acknowledgements are awaited
    };
    Step step = Step::Off;
    std::optional<MonoTime> lane_start;           // when the lane sent its first packet
    std::uint64_t sent = 0;                       // bytes of the train sent
    std::uint64_t last_bytes = 0;                 // of them in its last batch
    MonoTime first_sent, last_sent;               // send times of its first and last batches
    std::optional<TrainMark> first, last;         // the earliest and latest acknowledgement of it
};

}  // namespace ostrand::falcon
