#pragma once
// falcon's one-way delay estimator: the unwrapped samples, their jitter, the base and recent
// minimum whose difference is the queue, and the samples the delay slope is fitted to.

#include <cstdint>
#include <deque>

#include "platform/time_units.hpp"

namespace ostrand::falcon {

struct TimedDelay {
    MonoTime t;
    std::int64_t delay;
};

// The one-way delay: unwrapped samples, their jitter, the 10 s base and the recent minimum,
// whose difference is the queue `q`.
struct Delay {
    bool have_clock = false;
    std::uint32_t last_clock = 0;
    std::int64_t sample = 0;  // the latest, unwrapped
    bool have_last = false;
    std::int64_t last = 0;  // the previous, for the jitter
    double jitter = 0;
    double q = 0;
    std::int64_t recent_min = 0, base = 0;
    std::deque<TimedDelay> base_buckets;  // lowest sample per second
    std::deque<TimedDelay> recent;        // every sample in the recent window
};

struct SlopeSample {
    SlopeSample(MonoTime sent_at, std::int64_t d, std::int64_t min)
        : sent(sent_at), delay(d), recent_min(min), delay_s(static_cast<double>(d) / 1e6),
          recent_min_s(static_cast<double>(min) / 1e6) {}

    MonoTime sent;
    std::int64_t delay;  // µs
    std::int64_t recent_min;
    // The two in seconds, as the fit takes them: worked out once, not at every fit.
    double delay_s;
    double recent_min_s;
};

// The samples the delay slope is fitted to, and the last fit kept.
struct Slope {
    std::deque<SlopeSample> samples;
    double slope = 0, z = 0;
    MonoTime time;  // when the last fit was kept
};

}  // namespace ostrand::falcon
