#include "engine/transport/cc/cruise_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr Duration kNoLossCutRtt = 500 * kUs;  // under 0.5 ms loss is the hosts' own, never a signal

// Drain that ran out of time hands Cruise what is left of Startup's queue: Cruise drains it for up to
// three rounds before the queue counts as its own, so a queue someone else holds is still answered.
constexpr std::uint64_t kStartupQueueRounds = 3;

constexpr double kMinLossBeta = 0.05;
constexpr double kMaxLossBeta = 0.3;
constexpr double kMinLossExcess = 0.02;  // a round's loss counts 2 % above the base (or twice it)
constexpr std::uint32_t kLossStreak = 2;
constexpr std::uint64_t kLossCutSpacingRtts = 2;

constexpr double kStepScale = 0.25;  // a quarter of the square root of the bottleneck in Mbit/s ...
constexpr double kMinStepMbit = 0.5;  // ... at least 0.5 Mbit/s per lane
constexpr double kBackgroundStepShare = 0.25;
constexpr std::uint32_t kMaxGrowthMultiplier = 16;
constexpr double kGrowthAboveRef = 1.05;
constexpr double kBelowProvenRate = 1.03;
constexpr double kCeilingStepShare = 0.5;
constexpr double kRefillShare = 0.5;
constexpr double kFarBelowFloor = 0.7;  // two low rounds this far under the probe floor ...
constexpr double kFloorJump = 0.85;     // ... jump to 85 % of it
constexpr std::uint32_t kFloorJumpRounds = 2;
constexpr double kLanRateOverBtl = 1.05;
constexpr double kMaxRateOverBtl = 2;

constexpr std::uint32_t kCompeteRounds = 8;  // 8 high-queue rounds with rate under 60 % and ...
constexpr double kCompeteRateShare = 0.6;
constexpr double kCompeteBtlShare = 0.75;  // ... the bottleneck under 75 % of where they began

}  // namespace

// Into Cruise: from Drain once the queue is down or Drain had its time; from Compete when the
// queue is ours again.
void Model::enter_cruise(MonoTime now, PhaseCause why) {
    const bool startup_fell_short = last_change_ && last_change_->why == PhaseCause::DeliveryFellShort;
    const bool from_startup = last_change_ && last_change_->from == FalconPhase::Startup;
    set_phase(FalconPhase::Cruise, now, why);
    switch (why) {
        case PhaseCause::ShareProbesFell: {
            // Resume from what the path delivered; the probe's own ending follows.
            double m = recent_delivery_max();
            if (m > 0) rate_ = m;
            cut_.reference = rate_;
            cruise_.growth_streak = cruise_.high_q_rounds = 0;
            compete_.slow_start = false;
            cut_.last = now;
            rate_ = clamp(rate_);
            return;
        }
        case PhaseCause::QueueEmptied:
            cut_.reference = rate_;
            cruise_.growth_streak = cruise_.high_q_rounds = 0;
            compete_.slow_start = false;
            gain_ = 1;
            compete_.probe_start = compete_.probe_end = MonoTime{};
            return;
        default:
            gain_ = 1;
            // Startup left as delivery began to fall short, while the delivery samples still
            // straddled the rates before the bottleneck filled; Drain emptied the queue at the
            // path's rate, and its estimate now says what that is.
            if (startup_fell_short) rate_ = clamp(fmax2(rate_, btl_bw()));
            // The queue left standing is Startup's: a cut for it would be taken from the delivery
            // of Startup's last full rounds, far under the path's rate.
            if (why == PhaseCause::DrainTimeUp && from_startup) {
                cruise_.startup_queue_until = now + kStartupQueueRounds * round_len();
                gain_ = drain_gain();
            }
            return;
    }
}

void Model::cruise_step(const AckSample& a) {
    const MonoTime now = a.now;
    const MonoTime s = a.sample_sent;

    // A. A hold is running.
    if (hold_running()) {
        hold_step(now, s);
        return;
    }
    // B. A probe is running.
    if (probe_.start != MonoTime{}) {
        probe_step(now, s);
        return;
    }
    // B1. Startup's queue is still draining: no cut for it.
    if (draining_startup_queue(now)) return;
    // C. Probe decision.
    if (probe_start_check(now, s)) return;
    if (now < gap_.until) {
        if (delay_.q > q_target()) cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    const Duration since_cut = now - std::min(now, cut_.last);
    // C1. Near a learned ceiling.
    if (!background() && near_ceiling(now)) {
        ceiling_check(now, since_cut);
        return;
    }
    // C2. The slope test.
    if (slope_cut_check(now, s, since_cut)) return;
    // C3. The delay test.
    delay_cut_check(now, s, since_cut);
}

// Cruise's first rounds after Drain ran out of time pace at the drain gain until Startup's queue is
// down to target; the first time it is, or once the rounds are up, the queue is Cruise's own.
bool Model::draining_startup_queue(MonoTime now) {
    if (cruise_.startup_queue_until == MonoTime{}) return false;
    if (now < cruise_.startup_queue_until && delay_.q > q_target()) {
        // Once the pacing has drained it, the rate is paced in full while the readings catch up.
        const double ahead = queue_ahead(now);
        gain_ = ahead > q_target() ? drain_gain_for(ahead) : 1.0;
        return true;
    }
    cruise_.startup_queue_until = MonoTime{};
    gain_ = 1;
    return false;
}

void Model::cruise_round(MonoTime now, double u, bool send_limited) {
    const double b = btl_bw();
    // 1. A hold running: only the high-queue count goes on.
    if (hold_running()) {
        if (delay_.q > q_target()) {
            if (cruise_.high_q_rounds++ == 0 || cruise_.episode_reference == 0)
                cruise_.episode_reference = fmax2(rate_, cut_.reference);
        } else {
            cruise_.high_q_rounds = 0;
        }
        return;
    }
    const double step = growth_step(b);
    if (!draining_startup_queue(now)) gain_ = (delay_.q > high_q() && !near_ceiling(now)) ? drain_gain() : 1.0;
    // 2. Loss.
    count_loss_round(now, u, b);
    // 3. A competing flow.
    if (competing_flow_check(now, b)) return;
    // 4. Loss cut, else 5. growth.
    if (!loss_cut_check(now, u)) grow(now, b, step, send_limited);
    // 6. Never far above the bottleneck estimate.
    if (b > 0) rate_ = fmin2(rate_, kMaxRateOverBtl * b + step);
}

// A quarter of the square root of the transfer's bottleneck in Mbit/s, spread over the lanes.
double Model::growth_step(double b) const {
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
    return (background() ? kBackgroundStepShare : 1.0) *
           fmax2(kStepScale * std::sqrt(fmax2(b * lanes / kBytesPerMbit, 1)) / lanes, kMinStepMbit) * kBytesPerMbit;
}

// Loss is never a signal on a path under 0.5 ms (the rate is held near the estimate instead);
// elsewhere a round counts when its loss is well above the base, the queue is low and no
// acknowledgement gap explains it.
void Model::count_loss_round(MonoTime now, double u, double b) {
    const double lb = loss_base();
    if (min_rtt_ >= kNs && min_rtt_ < kNoLossCutRtt && b > 0) {
        rate_ = fmin2(rate_, kLanRateOverBtl * b);
        cruise_.loss_streak = 0;
    } else if (min_rtt_ >= kNoLossCutRtt && delay_.q <= q_target() && u - lb > std::max(lb, kMinLossExcess) &&
               now >= gap_.until) {
        cruise_.loss_streak += 1;
    } else {
        cruise_.loss_streak = 0;
    }
}

// The queue stays up for rounds while rate and delivery fall: a flow that does not yield to
// delay. Beside other lanes of its transfer, a lane takes that for a competitor only while the
// queue is worth draining: the lanes' readings of one queue differ by a millisecond or two, and
// around the target the lane that reads it highest cuts more often than the rest and drifts down
// while no other flow is there. Nor while a sibling's Startup still grows: a lane whose Startup
// ended first cuts for the queue the later ones fill, and its rate falls while the queue stays up.
// True when Compete began.
bool Model::competing_flow_check(MonoTime now, double b) {
    if (!(delay_.q > q_target()) || (cfg_.group && cfg_.group->sibling_growing(lane_))) {
        cruise_.high_q_rounds = 0;
        return false;
    }
    if (cruise_.high_q_rounds++ == 0) cruise_.episode_reference = fmax2(rate_, cut_.reference);
    if (cruise_.high_q_rounds >= kCompeteRounds && !background() && (cfg_.lanes <= 1 || delay_.q > drain_q()) &&
        rate_ < kCompeteRateShare * cruise_.episode_reference && b < kCompeteBtlShare * cruise_.episode_reference) {
        enter_compete(now);
        return true;
    }
    return false;
}

// Two lossy rounds in a row, two round trips after the last cut. True when it cut.
bool Model::loss_cut_check(MonoTime now, double u) {
    if (!(cruise_.loss_streak >= kLossStreak && now - std::min(now, cut_.last) >= kLossCutSpacingRtts * rtt_))
        return false;
    cut(now, background() ? kBackgroundBeta : fmin2(kMaxLossBeta, fmax2(kMinLossBeta, u - loss_base())));
    count_.cuts_loss += 1;
    cruise_.loss_streak = 0;
    return true;
}

// Additive growth while the queue is low: a jump back towards the probe floor after two empty
// rounds far below it, a growing multiplier while far below what the path has proven, half steps
// past a learned ceiling.
void Model::grow(MonoTime now, double b, double step, bool send_limited) {
    const double q = delay_.q;
    const double G = q_target();
    if (q > G || send_limited) {
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    if (!(q < G / kLowQueueShare)) {
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        rate_ += step;
        return;
    }
    cruise_.low_q_rounds += 1;
    double f = probe_.floor > 0 ? fmin2(probe_.floor, b) : b;
    if (!background() && f > 0 && cruise_.low_q_rounds >= kFloorJumpRounds && rate_ < kFarBelowFloor * f) {
        rate_ = kFloorJump * f;
        if (ceiling_in_force(now)) rate_ = fmin2(rate_, ceiling_cap());
        cruise_.growth_streak = 0;
        return;
    }
    // Under the rate the path has shown it carries, with the queue empty, the gap is room left
    // unused: close half of it each round, as a cubic window does below its last maximum.
    if (!background() && b > 0 && rate_ < b && !ceiling_in_force(now)) {
        rate_ += fmax2(step, kRefillShare * (b - rate_));
        cruise_.growth_streak = 0;
        return;
    }
    const double above_ref = kGrowthAboveRef * cut_.reference;
    cruise_.growth_streak = rate_ > above_ref ? cruise_.growth_streak + 1 : 0;
    const double proven = kBelowProvenRate * b / (1 - fmin2(loss_base(), kMaxLossAllowance));
    double X = (b > 0 && !background() && rate_ < proven && rate_ > above_ref)
                   ? std::min<std::uint32_t>(cruise_.growth_streak, kMaxGrowthMultiplier)
                   : 1;
    if (!background() && ceiling_in_force(now) && rate_ >= ceiling_cap()) {
        rate_ += kCeilingStepShare * step;
        cruise_.growth_streak = 0;
        ceiling_.rate = fmax2(ceiling_.rate, rate_);
    } else {
        rate_ += std::max(X, 1.0) * step;
    }
}

}  // namespace ostrand::falcon
