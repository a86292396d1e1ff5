#include <array>
#include <functional>

#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/late_wakes_state.hpp"

namespace ostrand::falcon {

namespace {

constexpr Duration kLateWakeBucket = kSec;  // late wakes count for one to two seconds ...
// ... and the second longest of them sets the queue: one hiccup alone does not.

}  // namespace

void Model::on_late_wake(MonoTime now, Duration late, Duration given_up) {
    run_allowance(now);
    round_.allowance = fmax2(0, round_.allowance - pacing_rate() * to_seconds(given_up));
    roll_late_wakes(now);
    std::array<Duration, 2>& top = late_.now;
    if (late > top[0]) {
        top[1] = top[0];
        top[0] = late;
    } else if (late > top[1]) {
        top[1] = late;
    }
}

void Model::roll_late_wakes(MonoTime now) {
    if (now - std::min(now, late_.since) < kLateWakeBucket) return;
    late_.before = now - late_.since < 2 * kLateWakeBucket ? late_.now : std::array<Duration, 2>{};
    late_.now = {};
    late_.since = now;
}

// The second longest late wake of the last one to two seconds, in µs.
double Model::late_wake_queue() const {
    std::array<Duration, 4> all{late_.now[0], late_.now[1], late_.before[0], late_.before[1]};
    std::nth_element(all.begin(), all.begin() + 1, all.end(), std::greater<>());
    return us_of_ns(nanos(all[1]));
}

}  // namespace ostrand::falcon
