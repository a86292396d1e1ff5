#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr double kDrainGain = 0.75;
constexpr double kSlopeRateLow = 0.75;  // a rate read off the slope within 0.75 to 1.5 × the estimate
constexpr double kSlopeRateHigh = 1.5;  // confirms the estimate

constexpr std::uint64_t kProbeDrainRounds = 2;

}  // namespace

// Into Drain: from Startup, to empty the queue Startup built; from Cruise after a failed probe.
// slope_rate: with SteepSlope, the rate the slope says the path carried.
void Model::enter_drain(MonoTime now, PhaseCause why, double slope_rate) {
    set_phase(FalconPhase::Drain, now, why);
    if (why == PhaseCause::ProbeFailed) {
        // Two rounds to empty what the probe queued.
        drain_until_ = now + kProbeDrainRounds * round_len();
        gain_ = drain_gain();
        cut_.last = now;
        return;
    }
    double b = btl_bw();
    if (b > 0) {
        rate_ = b;
        gain_ = kDrainGain;
    }
    if (why == PhaseCause::SteepSlope && slope_rate > 0) {
        rate_ = (b > 0 && kSlopeRateLow * b <= slope_rate && slope_rate <= kSlopeRateHigh * b) ? b : slope_rate;
        gain_ = kDrainGain;
    }
    startup_.slope_hits = 0;
    startup_.short_since = MonoTime{};
    rate_ = clamp(rate_);
    cut_.reference = rate_;
    cut_.last = now;
    drain_until_ = now + round_len();
    set_next_round(now);
}

void Model::drain_round(MonoTime now) {
    const double G = q_target();
    if (delay_.q <= G || now >= drain_until_)
        enter_cruise(now, delay_.q <= G ? PhaseCause::QueueAtTarget : PhaseCause::DrainTimeUp);
    else
        gain_ = drain_gain();
}

}  // namespace ostrand::falcon
