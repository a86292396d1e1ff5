#include "engine/transport/cc/cuts_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr double kCruiseSteepSlope = 0.05;
constexpr double kCruiseSteepSlopeZ = 8;
constexpr double kDrainingSlope = 0.2;  // a hold ends when the delay falls this fast
constexpr Duration kCruiseSlopeWindow = 80 * kMs;

constexpr double kSlopeBetaPerSlope = 2;
constexpr double kDelayBetaQueueShare = 0.5;  // a delay cut takes the queue above half the target
constexpr double kSlopeCutMargin = 0.98;       // 2 % under the rate the slope says the path carried
constexpr double kShortfallShare = 0.5;  // a slope hurts delivery when half its share goes missing
constexpr double kSmallShortfall = 0.02;
constexpr double kHoldBelowRate = 0.8;  // cut to less than 80 % of the rate: hold instead
constexpr double kMinHoldGain = 0.7;
constexpr double kMaxHoldGain = 0.85;
constexpr double kHoldDelivered = 0.9;  // a hold that delivered 90 % of its rate restores it
constexpr double kHoldFallback = 0.98;
constexpr std::uint64_t kHoldTimeoutRtts = 4;
constexpr Duration kMinHoldTimeout = 600 * kMs;
constexpr double kUndoDelivery = 1.15;  // delivery 15 % above the cut-from rate: the cut was not needed
constexpr double kFallenQueue = 0.9;  // a queue 10 % under its height since the cut is falling ...
constexpr std::uint64_t kDrainingRtts = 3;  // ... for 3 round trips after it

}  // namespace

// A multiplicative decrease from what the path recently delivered, allowing for its base loss.
void Model::cut(MonoTime now, double beta) {
    double m = recent_delivery_max();
    double base = m > 0 ? fmin2(rate_, m / (1 - fmin2(loss_base(), kMaxLossAllowance))) : rate_;
    update_cut_ref(now, base);
    cut_.rate_before = base;
    cut_.prev_reference = cut_.reference;
    cut_.max_q_since = delay_.q;
    cut_.prev_growth_streak = cruise_.growth_streak;
    cut_.reference = base;
    rate_ = clamp((1 - beta) * base);
    cut_.last = now;
    cut_.beta = beta;
    cruise_.low_q_rounds = cruise_.growth_streak = 0;
    probe_.start = probe_.end = MonoTime{};
}

// Keep the rate, pace a little below it and stop growth until `release_hold`.
void Model::hold(MonoTime now, double slope) {
    hold_.start = now;
    hold_.rate = rate_;
    hold_.max_delivery = 0;
    hold_.max_q = delay_.q;
    double lim = slope <= 0 ? 1.0 : 1 / (1 + slope);
    gain_ = fmin2(kMaxHoldGain, fmax2(kMinHoldGain, fmin2(drain_gain(), lim)));
    count_.holds += 1;
    probe_.start = probe_.end = MonoTime{};
    set_next_round(now);
}

void Model::release_hold(MonoTime now, bool timed_out) {
    const MonoTime began = hold_.start;
    hold_.start = MonoTime{};
    double r0 = hold_.rate, d = hold_.max_delivery;
    if (!timed_out && d >= kHoldDelivered * r0) {
        // The path kept delivering: restore the rate, and undo a cut made just before the hold.
        rate_ = r0;
        if (r0 < cut_.rate_before && began >= cut_.last && began - cut_.last <= rtt_) {
            rate_ = cut_.rate_before;
            cut_.reference = cut_.prev_reference;
            cruise_.growth_streak = cut_.prev_growth_streak;
        }
        if (hold_.max_q > high_q()) learn_ceiling(now, rate_);
        if (ceiling_in_force(now)) rate_ = fmin2(rate_, ceiling_cap());
        count_.stalls += 1;
        rate_ = clamp(rate_);
        cut_.beta = 0;
        cut_.last = now;
        cruise_.low_q_rounds = cruise_.loss_streak = 0;
    } else {
        // Settle a little below what the path delivered during the hold.
        double f = timed_out ? floor_rate() : gain_ * r0;
        double e = d > 0 ? fmax2(f, d) : f;
        rate_ = fmin2(r0, kHoldFallback * e);
        update_cut_ref(now, r0);
        take_cut_ref_from_btl_bw(now);
        probe_.floor = fmax2(e, floor_rate());
        count_.cuts_slope += 1;
        probe_.timer = now + round_len();
        rate_ = clamp(rate_);
        cut_.beta = r0 > 0 ? 1 - rate_ / r0 : 0;
        cut_.reference = rate_;
        cut_.last = now;
        cruise_.low_q_rounds = cruise_.growth_streak = cruise_.loss_streak = 0;
    }
    gain_ = delay_.q > drain_q() ? drain_gain() : 1.0;
    set_next_round(now);
}

// A hold ends when the receiver stalled (restoring the rate), when the queue is down to target,
// when the delay falls fast, or when it has run too long.
void Model::hold_step(MonoTime now, MonoTime s) {
    const double q = delay_.q;
    hold_.max_delivery = fmax2(hold_.max_delivery, delivery_.last);
    hold_.max_q = fmax2(hold_.max_q, q);
    if (now < gap_.until) {
        hold_.max_delivery = fmax2(hold_.rate, hold_.max_delivery);
        release_hold(now, false);
        return;
    }
    if (q <= q_target()) {
        release_hold(now, false);
        return;
    }
    if (s != MonoTime{}) {
        auto fit = delay_slope(sub_floor0(s, half_rtt(rtt_, kCruiseSlopeWindow)), s, true);
        if (fit) {
            store_fit(*fit);
            slope_.time = now;
            // Falling fast enough to drain the queue within a round trip.
            if (fit->slope < -kDrainingSlope && fit->slope < -kSignificantZ * fit->se &&
                nanos(rtt_) * -fit->slope >= ns_of_us(q))
                release_hold(now, false);
        }
    }
    const Duration timeout = std::max(kHoldTimeoutRtts * unqueued_rtt(), kMinHoldTimeout);
    if (hold_running() && now - hold_.start >= timeout) release_hold(now, true);
}

// The recent minima rise steeply and delivery falls short of the pacing: hold, or cut to what the
// path carried. True when it acted.
bool Model::slope_cut_check(MonoTime now, MonoTime s, Duration since_cut) {
    if (!(since_cut >= rtt_ && s != MonoTime{})) return false;
    const Duration w = half_rtt(rtt_, kCruiseSlopeWindow);
    const MonoTime a0 = sub_floor0(s, w);
    if (!(s.time_since_epoch() >= w && a0 >= cut_.last)) return false;
    auto fit = delay_slope(a0, s, true);
    if (!fit) return false;
    store_fit(*fit);
    slope_.time = now;
    const double q = delay_.q;
    const double slope = slope_.slope;
    bool steep = slope > kCruiseSteepSlope && slope_.z > kCruiseSteepSlopeZ &&
                 q >= us_of_ns(nanos(w) * slope * kQueueRiseShare);
    if (!steep) return false;
    auto f = delivery_shortfall(s);
    bool act = false;
    if (q > base_q_target()) {
        if (f) {
            if (*f >= kShortfallShare * slope / (1 + slope))
                act = true;
            else
                count_.cuts_skipped += 1;
        } else {
            act = true;
        }
    }
    if (!act) return false;
    double m = max_pacing_in(a0, s) / (1 + slope) * kSlopeCutMargin;
    if (!background() && kHoldBelowRate * rate_ > m) {
        hold(now, slope);
        return true;
    }
    double before = rate_;
    cut(now, fmin2(kMaxDelayBeta, fmax2(kMinBeta, kSlopeBetaPerSlope * slope)));
    if (m < rate_) {
        rate_ = clamp(m);
        cut_.beta = before > 0 ? 1 - rate_ / before : 0;
    }
    set_probe_floor(now, m / kSlopeCutMargin);
    count_.cuts_slope += 1;
    if (q > drain_q()) gain_ = drain_gain();
    set_next_round(now);
    return true;
}

// The queue is above target and the last cut had time to show: cut by the excess, hold when it is
// far too high; skip when the delay already falls, the rise does not hurt delivery or the path
// delivers more than the lane paces.
void Model::delay_cut_check(MonoTime now, MonoTime s, Duration since_cut) {
    const double q = delay_.q;
    const double G = q_target();
    const Duration hold_after_cut = this->hold_after_cut();
    if (!(q > G && since_cut >= hold_after_cut)) return;
    if (background()) {
        cut(now, kBackgroundBeta);
        count_.cuts_delay += 1;
        if (q > high_q()) gain_ = drain_gain();
        set_next_round(now);
        return;
    }
    const double slope = slope_.slope;
    const bool fresh_fit = slope_.time > cut_.last;
    // Paced under what the path delivers, with the queue fallen since the cut: it drains already. The
    // readings trail the queue by a one-way delay, so a second cut now would leave the path short.
    if (rate_ < btl_bw() && q < kFallenQueue * cut_.max_q_since && since_cut < kDrainingRtts * rtt_) {
        count_.cuts_skipped += 1;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    if (fresh_fit && slope < 0 && slope_.z < -kSignificantZ) {
        count_.cuts_skipped += 1;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        return;
    }
    bool fresh = slope_.z > kSignificantZ && fresh_fit;
    double sp = fresh ? fmax2(slope, 0) : 0;
    if (sp > 0) {
        auto f = delivery_shortfall(s);
        if (f && *f < kSmallShortfall && *f < kShortfallShare * sp / (1 + sp)) {
            count_.cuts_skipped += 1;
            cruise_.low_q_rounds = cruise_.growth_streak = 0;
            return;
        }
    }
    if (q > high_q()) {
        hold(now, sp);
    } else if (delivers_more_than_rate(s)) {
        count_.cuts_skipped += 1;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
    } else {
        double beta = fmin2(kMaxDelayBeta, fmax2(kMinBeta, ns_of_us(q - kDelayBetaQueueShare * G) /
                                                               nanos(hold_after_cut)));
        if (fresh && slope > 0) beta = fmax2(beta, fmin2(kSlopeBetaPerSlope * slope, kMaxDelayBeta));
        cut(now, beta);
        count_.cuts_delay += 1;
        set_next_round(now);
    }
}

// The path delivered well above the rate last cut from: go back to it.
void Model::undo_unneeded_cut(MonoTime now, double uncapped) {
    const double ref = probe_.cut_ref;
    if (!(phase_ == FalconPhase::Cruise && !hold_running() && ref > 0 && ref > rate_ && uncapped > kUndoDelivery * ref))
        return;
    rate_ = ref;
    if (ref <= cut_.rate_before) {
        cut_.reference = cut_.prev_reference;
        cruise_.growth_streak = cut_.prev_growth_streak;
    } else {
        cut_.reference = ref;
        cruise_.growth_streak = 0;
    }
    if (cut_.max_q_since > high_q()) learn_ceiling(now, ref);
    if (ceiling_in_force(now)) rate_ = fmin2(rate_, ceiling_cap());
    rate_ = clamp(rate_);
    probe_.floor = probe_.cut_ref = 0;
    count_.stalls += 1;
}

}  // namespace ostrand::falcon
