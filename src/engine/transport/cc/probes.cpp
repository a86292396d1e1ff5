#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/probes_state.hpp"

namespace ostrand::falcon {

namespace {

constexpr Duration kCutRefLife = 10 * kSec;

constexpr double kProbeBelowRef = 0.9;  // probe when under 90 % of the cut-from rate
constexpr std::uint32_t kMaxFailedProbes = 2;
constexpr std::uint32_t kProbeLowRounds = 2;
constexpr double kMinProbeGain = 1.15;
constexpr double kMaxProbeGain = 1.25;
constexpr double kProbeOvershoot = 1.05;
constexpr double kProbeFlatSlope = 0.02;
constexpr std::uint64_t kFailedProbeRounds = 30;  // a failed probe waits 30 rounds for the next

}  // namespace

void Model::update_cut_ref(MonoTime now, double base) {
    if (base > 0) {
        if (base > probe_.cut_ref || probe_.cut_ref <= 0 || now >= probe_.cut_ref_until) {
            probe_.cut_ref = base;
            probe_.failed = 0;
        }
        probe_.cut_ref_until = now + kCutRefLife;
    }
}

void Model::take_cut_ref_from_btl_bw(MonoTime now) {
    if (now >= probe_.timer && probe_.cut_ref <= 0 && btl_bw() > 0) {
        probe_.cut_ref = btl_bw();
        probe_.failed = 0;
        probe_.cut_ref_until = now + kCutRefLife;
    }
}

void Model::set_probe_floor(MonoTime now, double x) {
    take_cut_ref_from_btl_bw(now);
    probe_.floor = fmax2(x, floor_rate());
    probe_.timer = now + round_len();
}

// A probe back up to the cut-from rate is judged by the slope over its window: flat, it takes the
// rate; steep, the rate goes below what the probe paced, and a queue is drained.
void Model::probe_step(MonoTime now, MonoTime s) {
    if (now >= probe_.end) gain_ = 1;
    if (!(s > probe_.end + kProbeJudgeDelay)) return;
    const MonoTime ps = probe_.start, pe = probe_.end;
    auto fit = delay_slope(ps, pe, false);
    probe_.start = probe_.end = MonoTime{};
    gain_ = 1;
    if (!fit) return;
    store_fit(*fit);
    const double q = delay_.q;
    bool ok = fit->slope < kProbeFlatSlope || fit->slope < kSteepSlopeSigmas * fit->se ||
              q < us_of_ns(nanos(pe - ps) * fit->slope * kQueueRiseShare);
    if (ok) {
        rate_ = probe_.cut_ref;
        cut_.reference = probe_.cut_ref;
        probe_.floor = probe_.cut_ref = 0;
        cruise_.low_q_rounds = cruise_.growth_streak = 0;
        rate_ = clamp(rate_);
        return;
    }
    rate_ = clamp(fmin2(rate_, max_pacing_in(ps, pe) / (1 + fit->slope)));
    probe_.floor = fmax2(fmin2(rate_, probe_.floor), floor_rate());
    probe_.timer = now + kFailedProbeRounds * round_len();
    probe_.failed += 1;
    if (q > q_target()) enter_drain(now, PhaseCause::ProbeFailed);
}

// Start a probe back up to the rate last cut from, or drop that rate once it is stale. True when a
// probe started.
bool Model::probe_start_check(MonoTime now, MonoTime s) {
    const double ref = probe_.cut_ref;
    if (ref > 0 && now < probe_.cut_ref_until && now >= probe_.timer) {
        if (rate_ < kProbeBelowRef * ref && probe_.failed < kMaxFailedProbes && !background() &&
            delay_.q < q_target() / kLowQueueShare && cruise_.low_q_rounds >= kProbeLowRounds && s != MonoTime{} &&
            !ceiling_in_force(now)) {
            probe_.start = now;
            probe_.end = now + half_rtt(rtt_, kMinProbeLength);
            gain_ = fmin2(kMaxProbeGain, fmax2(kMinProbeGain, kProbeOvershoot * ref / fmax2(rate_, 1)));
            count_.probes += 1;
            return true;
        }
    }
    if (now >= probe_.timer && (probe_.failed >= kMaxFailedProbes || ref <= 0 || now >= probe_.cut_ref_until ||
                                rate_ >= kProbeBelowRef * ref))
        probe_.floor = probe_.cut_ref = 0;
    return false;
}

}  // namespace ostrand::falcon
