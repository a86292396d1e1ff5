#include "engine/transport/cc/ceiling_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr Duration kPeakWindow = 5 * kSec;

constexpr double kCeilingMargin = 0.97;  // stay 3 % under a learned ceiling
constexpr double kNearCeiling = 1.01;
constexpr double kCeilingNearPeak = 0.9;  // ceiling samples come from rates near the 5 s peak ...
constexpr double kCeilingAgree = 0.1;     // ... and two within 10 % of each other make a ceiling
constexpr Duration kCeilingLife = 20 * kSec;
constexpr double kCeilingShortfall = 0.75;  // delivery under 75 % of it for 2 s: forget the ceiling
constexpr Duration kCeilingRecheck = 2 * kSec;
constexpr double kEpisodeQueue = 40'000;  // a queue episode of 40 ms that empties within 1.5 s ...
constexpr Duration kMaxEpisode = 1'500 * kMs;
constexpr Duration kEpisodeCutRecent = kSec;  // ... counts from the rate before a cut within 1 s
constexpr double kEpisodeKept = 0.9;

}  // namespace

bool Model::ceiling_in_force(MonoTime now) const { return ceiling_.rate > 0 && now < ceiling_.until; }

bool Model::near_ceiling(MonoTime now) const {
    return ceiling_in_force(now) && rate_ <= kNearCeiling * kCeilingMargin * ceiling_.rate;
}

double Model::ceiling_cap() const { return kCeilingMargin * ceiling_.rate; }

void Model::update_peak(MonoTime now) {
    if (rate_ > ceiling_.peak || now >= ceiling_.peak_until) {
        ceiling_.peak = rate_;
        ceiling_.peak_until = now + kPeakWindow;
    }
}

// A rate at which the queue built: two samples that agree make a ceiling.
void Model::learn_ceiling(MonoTime now, double r) {
    if (!(r > 0) || r < kCeilingNearPeak * ceiling_.peak) return;
    double c = now < ceiling_.until ? ceiling_.sample : 0;
    if (c > 0 && std::fabs(r - c) <= kCeilingAgree * c)
        ceiling_.rate = ceiling_.rate > 0 ? (ceiling_.rate + r) / 2 : fmax2(c, r);
    ceiling_.sample = r;
    ceiling_.until = now + kCeilingLife;
}

// A stretch of Cruise with the queue clearly too high that empties quickly shows the rate at which
// it began to build: a ceiling sample, and the rate to return to.
void Model::track_queue_episode(MonoTime now) {
    const double q = delay_.q;
    if (episode_.start == MonoTime{}) {
        if (q > high_q()) {
            episode_.start = now;
            episode_.max_q = q;
            episode_.max_delivery = 0;
            const bool cut_lately = now - cut_.last < kEpisodeCutRecent && cut_.last != MonoTime{};
            episode_.rate = cut_lately ? fmax2(rate_, cut_.rate_before) : rate_;
        }
        return;
    }
    episode_.max_q = fmax2(episode_.max_q, q);
    episode_.max_delivery = fmax2(episode_.max_delivery, delivery_.last);
    const Duration elapsed = now - episode_.start;
    if (q >= q_target() / kLowQueueShare) {
        if (elapsed > kMaxEpisode) episode_.start = MonoTime{};
        return;
    }
    episode_.start = MonoTime{};
    bool delivered = episode_.max_delivery >= episode_.rate;
    bool quick = episode_.max_q >= kEpisodeQueue && elapsed <= kMaxEpisode;
    if (quick && (delivered || rate_ >= kEpisodeKept * episode_.rate)) learn_ceiling(now, episode_.rate);
    if (quick && delivered && rate_ < kEpisodeKept * episode_.rate && !hold_running()) {
        double to = kCeilingMargin * ((ceiling_in_force(now) && ceiling_.rate > 0) ? ceiling_.rate : episode_.rate);
        if (to > rate_) {
            rate_ = clamp(to);
            probe_.floor = 0;
            count_.stalls += 1;
        }
    }
}

// Near a learned ceiling: small cuts while the queue is up (forgetting a ceiling the path no longer
// delivers), back up to it once the queue is gone.
void Model::ceiling_check(MonoTime now, Duration since_cut) {
    const double q = delay_.q;
    const double G = q_target();
    if (q > G) {
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        if (ceiling_.check_since == MonoTime{}) ceiling_.check_since = now;
        double m = recent_delivery_max();
        const bool short_of_it = m > 0 && m < kCeilingShortfall * kCeilingMargin * ceiling_.rate;
        if (short_of_it && now - ceiling_.check_since >= kCeilingRecheck) {
            ceiling_.rate = ceiling_.sample = 0;
            ceiling_.check_since = MonoTime{};
            cut(now, fmin2(kMaxDelayBeta, fmax2(kMinBeta, 1 - m / rate_)));
            count_.cuts_delay += 1;
            if (q > drain_q()) gain_ = drain_gain();
            set_next_round(now);
        } else if (since_cut >= hold_after_cut()) {
            cut(now, kMinBeta);
            count_.cuts_delay += 1;
            count_.stalls += 1;
        }
        return;
    }
    ceiling_.check_since = MonoTime{};
    if (ceiling_cap() > rate_ && q < G / kLowQueueShare && since_cut >= unqueued_rtt()) rate_ = clamp(ceiling_cap());
}

}  // namespace ostrand::falcon
