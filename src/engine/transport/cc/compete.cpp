#include "engine/transport/cc/compete_state.hpp"
#include "engine/transport/cc/falcon_model.hpp"

namespace ostrand::falcon {

namespace {

constexpr double kCompeteEntryShare = 0.5;
constexpr Duration kFirstShareProbe = 200 * kMs;  // the first slot after this: a lane that
                                                  // follows a sibling in joins its next probe
constexpr Duration kShareProbeEvery = 2 * kSec;
constexpr double kShareProbeGain = 0.5;
constexpr double kShareScale = 2;  // halving our sending removes half our share of the queue growth
constexpr double kMaxShare = 1.5;
constexpr double kShareFallSigmas = 2;
constexpr double kOwnQueueShare = 0.8;
constexpr std::uint32_t kCompeteLowRounds = 3;
constexpr double kCompeteLossRise = 0.5;  // loss half again above the level at entry, at least 0.05 %
constexpr double kMinCompeteLossRise = 0.0005;
constexpr double kSlowStartGain = 2;
constexpr std::uint64_t kGrowingRounds = 2;

constexpr double kCubicPacket = 1500;
constexpr double kCubicC = 0.4;
constexpr double kCubicBeta = 0.7;
constexpr double kCubicDecrease = 1 - kCubicBeta;
static_assert(kCubicDecrease == 0.30000000000000004);
constexpr double kMinCubicWindow = 2;

// Share probes start on a grid of the clock the lanes share, so the lanes of one transfer that
// compete halve their sending together: a lane that probes alone sees only its own part of the
// transfer's queue fall, and one probing while a sibling comes back from its probe sees it rise.
MonoTime share_probe_slot(MonoTime not_before) {
    return MonoTime{} + (not_before.time_since_epoch() / kShareProbeEvery + 1) * kShareProbeEvery;
}

}  // namespace

// Into Compete: a flow that does not yield to delay holds the queue; grow like it does.
void Model::enter_compete(MonoTime now) {
    rate_ = clamp(fmax2(rate_, kCompeteEntryShare * cruise_.episode_reference));
    gain_ = 1;
    set_phase(FalconPhase::Compete, now, PhaseCause::CompetingFlow);
    compete_.slow_start = true;
    compete_.delay_at_entry = delay_.recent_min;
    compete_.loss_at_entry = loss_base();
    compete_.loss_rose_at = MonoTime{};
    compete_.low_rounds = 0;
    count_.compete_entries += 1;
    compete_.probe_start = compete_.probe_end = MonoTime{};
    compete_.next_probe = share_probe_slot(now + kFirstShareProbe);
    compete_.share = 0;
}

void Model::compete_step(const AckSample& a) {
    const MonoTime now = a.now;
    if (!compete_.slow_start) {
        // The cubic window, shared by the lanes.
        const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
        const double since_epoch = nanos(now.time_since_epoch()) - nanos(compete_.cubic_epoch.time_since_epoch());
        double t = since_epoch / 1e9 - compete_.cubic_k;
        double W = t * t * t * kCubicC / lanes + compete_.w_max;
        rate_ = clamp(fmax2(W, kMinCubicWindow) * kCubicPacket / to_seconds(rtt_));
    }
    share_probe_step(now, a.sample_sent);
}

// Every 2 s the sending halves for a probe's length: when the delay falls by about what the
// transfer's share of it is, the queue is our own and Cruise takes over. One probe decides, so that
// the lanes that probe together leave together: a lane that waited for a second probe while its
// siblings left would hold the queue up alone and pull them back in, a probe behind them ever
// after. A probe near a rise in loss is not judged: the queue overflowed, and a competitor that
// cuts for it makes the delay fall as well.
void Model::share_probe_step(MonoTime now, MonoTime s) {
    const Duration w = half_rtt(rtt_, kMinProbeLength);
    if (compete_.probe_start == MonoTime{}) {
        if (s != MonoTime{} && now >= compete_.next_probe) {
            // The probe's window is the slot's, shared with the siblings, even when this lane
            // wakes into it late; a lane that missed most of it waits for the next.
            const MonoTime slot = compete_.next_probe;
            if (now - slot > w / 2) {
                compete_.next_probe = share_probe_slot(now);
                return;
            }
            compete_.probe_start = slot;
            compete_.probe_end = slot + w;
            compete_.slope_before_probe = std::fabs(slope_.z) > kSignificantZ ? slope_.slope : 0;
            // Half of what was sent, not of the pacing rate: a lane that its in-flight limit
            // holds sends well under its pacing, and halving that would read a lone flow's queue
            // as a shared one for good.
            compete_.sent_before_probe = sent_rate_over(now, w);
            compete_.probe_pacing = kShareProbeGain * fmin2(rate_, compete_.sent_before_probe);
            if (cfg_.group) cfg_.group->publish(lane_, compete_.sent_before_probe, true);
        } else {
            return;
        }
    }
    // Held for the whole probe: the cubic rate rises as the queue drains and the RTT with it.
    gain_ = now >= compete_.probe_end ? 1 : fmin2(1, compete_.probe_pacing / fmax2(rate_, 1));
    if (!(s > compete_.probe_end + kProbeJudgeDelay)) return;
    const MonoTime ps = compete_.probe_start, pe = compete_.probe_end;
    double before = 0;
    if (auto fb = delay_slope(sub_floor0(ps, w), ps, true); fb && std::fabs(fb->slope) > kSignificantZ * fb->se)
        before = fb->slope;
    compete_.slope_before_probe = before;
    const bool loss_rose = compete_.loss_rose_at != MonoTime{} && compete_.loss_rose_at >= sub_floor0(ps, w);
    if (auto fd = loss_rose ? std::nullopt : delay_slope(ps, queue_emptied_by(ps, pe), true)) {
        store_fit(*fd);
        double sh = transfer_share(kShareScale * (before - fd->slope));
        if (std::isfinite(sh)) compete_.share = fmin2(kMaxShare, fmax2(0, sh));
        bool falling = fd->se == 0 ? fd->slope < 0 : fd->slope < -kShareFallSigmas * fd->se;
        if (falling && compete_.share > kOwnQueueShare) enter_cruise(now, PhaseCause::ShareProbesFell);
    }
    compete_.probe_start = compete_.probe_end = MonoTime{};
    gain_ = 1;
    compete_.next_probe = share_probe_slot(now);
}

// An empty queue falls no further: a probe that empties it is measured up to the first sample that
// found it empty. Over the whole probe the flat end would read as a slower fall, a share the lanes
// do not hold, and on a short path with its own standing queue they would never hand back.
MonoTime Model::queue_emptied_by(MonoTime a, MonoTime b) const {
    const double empty = static_cast<double>(delay_.base) + q_target() / kLowQueueShare;
    const std::deque<SlopeSample>& samples = slope_.samples;
    auto it = std::lower_bound(samples.begin(), samples.end(), a,
                               [](const SlopeSample& s, MonoTime t) { return s.sent < t; });
    for (; it != samples.end() && it->sent <= b; ++it)
        if (static_cast<double>(it->delay) <= empty) return it->sent;
    return b;
}

// The lanes in Compete probe together, and what they measure is their own part of the queue's
// growth. The transfer's part adds what its lanes outside Compete send beside them, in the same
// proportion to their sending.
double Model::transfer_share(double share) const {
    if (!cfg_.group) return share;
    const LaneGroup::Rates r = cfg_.group->rates();
    if (!(r.competing > 0) || !(r.all >= r.competing)) return share;
    return share * r.all / r.competing;
}

// Once a round outside Compete. A lane in Compete tells what it sent as each of its share probes
// starts, so the group counts it as competing from the first probe it halves its sending in, and
// its siblings never read a rate its own probe lowered. A lane in Startup tells whether it grew
// within the last two rounds: its siblings do not take the queue its growth fills for a competitor.
void Model::publish_to_group(MonoTime now) {
    if (!cfg_.group || phase_ == FalconPhase::Compete) return;
    const bool growing = phase_ == FalconPhase::Startup && startup_.grown_at != MonoTime{} &&
                         now - std::min(now, startup_.grown_at) <= kGrowingRounds * round_len();
    cfg_.group->publish(lane_, sent_rate_over(now, half_rtt(rtt_, kMinProbeLength)), false, growing);
}

// The cubic decrease on loss beyond the level at entry, slow start until the first; back to Cruise
// when the queue stays empty.
void Model::compete_round(MonoTime now, std::uint64_t lost, double u, bool send_limited) {
    const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
    // One lost packet counts when several lanes share the loss, two on one lane.
    const std::uint64_t need = cfg_.lanes >= 2 ? 1 : 2;
    const double entry = compete_.loss_at_entry;
    const bool rose = lost >= need && u - entry > fmax2(kCompeteLossRise * entry, kMinCompeteLossRise);
    if (rose) compete_.loss_rose_at = now;
    if (rose && now - std::min(now, cut_.last) >= rtt_) {
        compete_.w_max = fmax2(rate_ * to_seconds(rtt_) / kCubicPacket, kMinCubicWindow);
        compete_.cubic_k = std::cbrt(kCubicDecrease * compete_.w_max / (kCubicC / lanes));
        compete_.cubic_epoch = now;
        rate_ = kCubicBeta * compete_.w_max * kCubicPacket / to_seconds(rtt_);
        cut_.last = now;
        compete_.slow_start = false;
        count_.cuts_loss += 1;
        rate_ = clamp(rate_);
    } else if (compete_.slow_start && !send_limited) {
        rate_ = kSlowStartGain * rate_;
    }
    compete_.low_rounds = delay_.q < q_target() / kLowQueueShare ? compete_.low_rounds + 1 : 0;
    if (compete_.low_rounds >= kCompeteLowRounds) enter_cruise(now, PhaseCause::QueueEmptied);
}

}  // namespace ostrand::falcon
