#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr double kFloorRate = 62'500;   // 0.5 Mbit/s: no lane is paced slower unless its maximum is lower

constexpr Duration kLanMinRound = kMs;       // a round lasts an RTT, at least this on a LAN
constexpr Duration kMinRound = 10 * kMs;     // and this elsewhere
constexpr Duration kMinUnqueuedRtt = 10 * kMs;  // the RTT less the queue, taken as at least this

constexpr double kLanQueueTarget = 12'000;        // LAN hosts' own scheduling adds milliseconds
constexpr double kWanQueueTarget = 2'500;
constexpr double kBackgroundQueueTarget = 5'000;  // background traffic yields to delay, not jitter
constexpr double kMaxQueueTarget = 25'000;
constexpr double kTargetJitters = 2;  // the target stays above twice the jitter ...
constexpr double kTargetOverJitter = 1'000;  // ... plus 1 ms, so noise alone never reads as a queue
constexpr double kHighQueueTargets = 4;  // a queue clearly too high: 4 × the target, at least 15 ms
constexpr double kMinHighQueue = 15'000;
constexpr double kDrainQueueTargets = 2;  // a queue worth draining: 2 × the target, at least 5 ms
constexpr double kMinDrainQueue = 5'000;
constexpr double kMinDrainGain = 0.6;  // drain the excess within about a round trip, within these
constexpr double kMaxDrainGain = 0.95;

constexpr Duration kMinCutSpacing = 100 * kMs;  // delay cuts 1.5 RTTs apart, at least 100 ms

}  // namespace

bool Model::lan() const { return min_rtt_ >= kNs && min_rtt_ < kLanRtt; }

Duration Model::min_round() const { return lan() ? kLanMinRound : kMinRound; }

Duration Model::round_len() const { return std::max(rtt_, min_round()); }

double Model::floor_rate() const { return fmin2(cfg_.max_rate, fmax2(cfg_.min_rate, kFloorRate)); }

double Model::clamp(double r) const { return fmin2(cfg_.max_rate, fmax2(r, floor_rate())); }

double Model::base_q_target() const {
    double base = lan() ? kLanQueueTarget : kWanQueueTarget;
    if (background()) base = std::max(base, kBackgroundQueueTarget);
    return base;
}

double Model::q_target() const {
    return fmin2(kMaxQueueTarget, fmax2(fmax2(base_q_target(), kTargetJitters * delay_.jitter + kTargetOverJitter),
                                        late_wake_queue()));
}

double Model::high_q() const { return std::max(kHighQueueTargets * q_target(), kMinHighQueue); }

double Model::drain_q() const { return std::max(kDrainQueueTargets * q_target(), kMinDrainQueue); }

double Model::drain_gain_for(double q) const {
    double excess = fmax2(0.0, q - q_target());
    return fmin2(kMaxDrainGain,
                 fmax2(kMinDrainGain, 1 - ns_of_us(excess) / nanos(std::max(rtt_, kNs))));
}

// One and a half round trips, at least 100 ms: the last cut's effect has reached the queue.
Duration Model::hold_after_cut() const { return std::max(3 * rtt_ / 2, kMinCutSpacing); }

Duration Model::unqueued_rtt() const {
    return std::max(sub_floor0(rtt_, span_of_us(delay_.q)), kMinUnqueuedRtt);
}

}  // namespace ostrand::falcon
