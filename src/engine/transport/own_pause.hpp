#pragma once
// The stretches a lane's loop itself was held up: stopped by a signal, on a machine that slept, or
// kept from running. A side that did not look at its socket then cannot call its peer silent over
// that time; when both ends were held together, the peer's packets only start again on release.
// The loop reads its clock through this at every reading, so a hold that falls between any two
// readings, mid-turn included, is seen before the next silence check.

#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand {

class OwnPause {
public:
    // `since`: the last time the loop's peer was heard. Before a loop's first reading it was not
    // looking either: a lane whose loop starts late (a further lane waits for the acceptance) may
    // have been held since its hello.
    explicit OwnPause(MonoTime since) : last_reading_(since) {}

    // Longer than any wait or turn a lane's loop has, by far: what goes past it was not the loop's.
    static constexpr Duration kLongestOwnWait = 5 * kSec;

    // The time since the last reading, past kLongestOwnWait, to be left out of the silence clocks.
    Duration held_since_last_reading(MonoTime now) {
        const Duration gap = last_reading_ != MonoTime{} && now > last_reading_ ? now - last_reading_ : Duration{};
        last_reading_ = now;
        return gap > kLongestOwnWait ? gap - kLongestOwnWait : Duration{};
    }

private:
    MonoTime last_reading_{};
};

// `heard` moved on by `held`, never past `now`.
inline MonoTime heard_after_hold(MonoTime heard, Duration held, MonoTime now) {
    return heard + held < now ? heard + held : now;
}

}  // namespace ostrand
