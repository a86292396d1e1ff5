/*
 * Runs one lane's rate model and exposes it through RateState, which owns the Model and forwards
 * to it. An acknowledgement passes through the clocks and the estimators, then the current phase's
 * step, and closes the round once its end time has come; later steps read state that earlier ones
 * stored, so their order matters. The round's end runs the phase's round step, clamps the rate and
 * publishes to the lane group. Free functions here split a transfer's configuration among its
 * lanes and name phases and causes.
 */
#include "engine/transport/cc/falcon.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include "engine/transport/cc/falcon_model.hpp"
#include "platform/trace.hpp"

namespace ostrand {

// The switch has no default, so a compiler that checks enum switches can flag a phase added
// without a name. A value outside the enumerators reads as Startup.
std::string_view phase_name(FalconPhase p) {
    switch (p) {
        case FalconPhase::Startup: return "Startup";
        case FalconPhase::Drain: return "Drain";
        case FalconPhase::Cruise: return "Cruise";
        case FalconPhase::Compete: return "Compete";
        case FalconPhase::Fixed: return "Fixed";
    }
    return "Startup";
}

std::string_view cause_name(PhaseCause c) {
    switch (c) {
        case PhaseCause::QueueGrew: return "the queue grew";
        case PhaseCause::QueueHigh: return "the queue is high";
        case PhaseCause::SteepSlope: return "steep delay slope";
        case PhaseCause::PipeFull: return "the pipe is full";
        case PhaseCause::LossRose: return "loss rose";
        case PhaseCause::DeliveryFellShort: return "delivery fell short of sending";
        case PhaseCause::QueueAtTarget: return "the queue is at its target";
        case PhaseCause::DrainTimeUp: return "drain time is up";
        case PhaseCause::ProbeFailed: return "a probe failed";
        case PhaseCause::CompetingFlow: return "a competing flow";
        case PhaseCause::ShareProbesFell: return "share probes saw the delay fall";
        case PhaseCause::QueueEmptied: return "the queue emptied";
    }
    return "";
}

// A new cause needs an entry both here and in cause_name; without one it yields an empty string.
std::string_view cause_key(PhaseCause c) {
    switch (c) {
        case PhaseCause::QueueGrew: return "queue_grew";
        case PhaseCause::QueueHigh: return "queue_high";
        case PhaseCause::SteepSlope: return "steep_slope";
        case PhaseCause::PipeFull: return "pipe_full";
        case PhaseCause::LossRose: return "loss_rose";
        case PhaseCause::DeliveryFellShort: return "delivery_fell_short";
        case PhaseCause::QueueAtTarget: return "queue_at_target";
        case PhaseCause::DrainTimeUp: return "drain_time_up";
        case PhaseCause::ProbeFailed: return "probe_failed";
        case PhaseCause::CompetingFlow: return "competing_flow";
        case PhaseCause::ShareProbesFell: return "share_probes_fell";
        case PhaseCause::QueueEmptied: return "queue_emptied";
    }
    return "";
}

// Rates come in for the whole transfer and are divided evenly: a maximum of 100'000'000 bytes/s
// over 4 lanes gives each 25'000'000. Zero lanes divide as one, though the count is stored as
// given.
RateConfig lane_rate_config(std::optional<double> expect, double max_rate, double min_rate, double start_rate,
                            RatePolicy policy, std::uint64_t lanes) {
    double n = static_cast<double>(std::max<std::uint64_t>(lanes, 1));
    RateConfig c;
    if (expect) c.expect_rate = *expect / n;
    c.max_rate = max_rate / n;
    c.min_rate = min_rate / n;
    c.start_rate = start_rate / n;
    c.lanes = lanes;
    c.policy = policy;
    // Copies of this configuration share the one group, which each Model joins when constructed.
    // Lanes built from separate calls would land in separate groups.
    if (lanes >= 2) c.group = std::make_shared<LaneGroup>(lanes);
    return c;
}

// Call this after lane_rate_config, as it divides by the lane count stored there. A rate that is
// NaN, infinite, zero or negative is stored as 0.
void seed_from_handshake(RateConfig& c, Duration rtt, double rate) {
    c.first_rtt = rtt;
    c.first_rate = std::isfinite(rate) && rate > 0 ? rate / static_cast<double>(std::max<std::uint64_t>(c.lanes, 1)) : 0;
}

RateState::RateState(const RateConfig& cfg) : model_(std::make_unique<falcon::Model>(cfg)) {}
// The destructor and the moves are defaulted here because the header only forward-declares Model,
// and unique_ptr needs the complete type to delete it. A moved-from RateState holds no model, so
// it may only be assigned to or destroyed.
RateState::~RateState() = default;
RateState::RateState(RateState&&) noexcept = default;
RateState& RateState::operator=(RateState&&) noexcept = default;

void RateState::on_ack(const AckSample& a) { model_->on_ack(a); }
void RateState::on_round(MonoTime now) { model_->on_round(now); }
// Adds to the same counter as the losses an acknowledgement reports, so a packet must come in by
// one way only or it counts twice.
void RateState::add_lost(std::uint64_t packets) { model_->round_.lost += packets; }
void RateState::on_sent(MonoTime now, std::uint64_t bytes) { model_->on_sent(now, bytes); }
void RateState::mark_send_limited() { model_->round_.stopped = true; }
void RateState::on_late_wake(MonoTime now, Duration late, Duration given_up) {
    model_->on_late_wake(now, late, given_up);
}

void RateState::on_first_rtt(Duration rtt) { model_->on_first_rtt(rtt); }

double RateState::pacing_rate() const { return model_->pacing_rate(); }
std::uint64_t RateState::inflight_limit(Duration rtt) const { return model_->inflight_limit(rtt); }
double RateState::btl_bw() const { return model_->btl_bw(); }

RateSnapshot RateState::snapshot() const { return model_->snapshot(); }
const RateConfig& RateState::config() const { return model_->cfg_; }
FalconPhase RateState::phase() const { return model_->phase_; }
const std::optional<PhaseChange>& RateState::last_change() const { return model_->last_change_; }
double RateState::q_target() const { return model_->q_target(); }
double RateState::loss_base() const { return model_->loss_base(); }
std::optional<SlopeFit> RateState::delay_slope(MonoTime a, MonoTime b, bool recent_minima) const {
    return model_->delay_slope(a, b, recent_minima);
}

}  // namespace ostrand

namespace ostrand::falcon {

namespace {

constexpr double kStartRate = 125'000;  // 1 Mbit/s: no lane starts slower unless its maximum is lower

constexpr double kInflightBdps = 2;  // two bandwidth-delay products ...
constexpr Duration kMinInflightRtt = 100 * kUs;
constexpr double kLanExtraInflight = 0.015;  // ... plus 15 ms of data under 2 ms ...
constexpr std::uint64_t kInflightSlack = 96'000;  // ... plus 96 000 bytes
constexpr double kLargestCount = 1.8e19;  // under 2^64: the float converts without overflow

}  // namespace

Model::Model(const RateConfig& c) : cfg_(c) {
    if (cfg_.group) lane_ = cfg_.group->join();
    // A fixed lane starts at its maximum and runs no phase step, on acknowledgements or at round
    // ends.
    if (cfg_.policy == RatePolicy::Fixed) {
        rate_ = cfg_.max_rate;
        phase_ = FalconPhase::Fixed;
    } else {
        double start = fmax2(std::isnan(cfg_.start_rate) ? 0.0 : cfg_.start_rate, first_rate());
        // The maximum is applied last and wins over every floor: with no other start known and a
        // maximum of 100'000, the lane starts at 100'000, not at 125'000.
        rate_ = fmin2(cfg_.max_rate, fmax2(fmax2(start, cfg_.min_rate), kStartRate));
    }
    if (cfg_.first_rtt != Duration{}) rtt_ = std::max(cfg_.first_rtt, kMs);
    start_train();
}

RateSnapshot Model::snapshot() const {
    RateSnapshot s;
    s.phase = phase_;
    s.rate = rate_;
    s.gain = gain_;
    // This can differ from rate × gain: the first train may set the pacing instead, and the result
    // is clamped.
    s.pacing_rate = pacing_rate();
    s.btl_bw = btl_bw();
    s.q = delay_.q;
    s.q_target = q_target();
    s.jitter = delay_.jitter;
    s.loss_round = loss_.share;
    s.loss_base = loss_base();
    s.slope = slope_.slope;
    s.slope_z = slope_.z;
    s.share = compete_.share;
    s.last_beta = cut_.beta;
    s.delay_ceiling = ceiling_.rate;
    s.hold = hold_running();
    s.probes = count_.probes;
    s.cuts_slope = count_.cuts_slope;
    s.cuts_delay = count_.cuts_delay;
    s.cuts_loss = count_.cuts_loss;
    s.cuts_skipped = count_.cuts_skipped;
    s.holds = count_.holds;
    s.stalls = count_.stalls;
    s.ack_gaps = count_.ack_gaps;
    s.compete_entries = count_.compete_entries;
    s.rounds = count_.rounds;
    s.send_limited_rounds = count_.send_limited_rounds;
    s.startup_end = startup_.ended_by;
    return s;
}

// The record and the trace need the old phase, so phase_ is written last. The traced rate is the
// one at the call: enter_drain calls this before it changes the rate.
void Model::set_phase(FalconPhase next, MonoTime now, PhaseCause why) {
    last_change_ = PhaseChange{phase_, next, why, now};
    if (phase_ == FalconPhase::Startup) startup_.ended_by = why;
    trace("falcon: {} => {} ({}), rate {:.2f} Mbit/s", phase_name(phase_), phase_name(next), cause_name(why),
          rate_ / kBytesPerMbit);
    phase_ = next;
}

void Model::on_ack(const AckSample& a) {
    const MonoTime now = a.now;
    run_allowance(now);
    // Must precede update_delivery, which stamps its log entry with the receiver time advanced
    // here and sizes its span by the new RTT. The first call also sets next_round_; left unset, it
    // would end a round at once.
    update_clocks(a);
    train_step(a);

    // 1. Delivery rate, and undoing a cut the path did not need.
    update_delivery(a);
    // 2. Acknowledgement gaps on the receiver's clock.
    check_ack_gap(now);
    // 3. Five-second peak.
    update_peak(now);
    // 4. The highest queue since the last cut (the previous acknowledgement's).
    cut_.max_q_since = fmax2(cut_.max_q_since, delay_.q);
    // 5. Queue episodes.
    if (phase_ == FalconPhase::Cruise) track_queue_episode(now);
    // 6. A round with any acknowledgement paced below the rate is not a full round.
    if (gain_ < 1) round_.slowed = true;
    // 7. Pacing history and delay samples.
    record_pacing(now);
    // Steps above that read delay_.q saw the queue before this acknowledgement; the phase step is
    // the first to see the new one.
    update_delay(a);

    // 8. Phase step.
    switch (phase_) {
        case FalconPhase::Startup: startup_step(a); break;
        case FalconPhase::Cruise: cruise_step(a); break;
        case FalconPhase::Compete: compete_step(a); break;
        // Drain has no step per acknowledgement: drain_round ends it, so a queue that reaches its
        // target early still waits for the round's end.
        default: break;
    }

    // 9. Round end.
    if (now >= next_round_) {
        on_round(now);
        // Counted from now rather than from the old end, so an acknowledgement after 350 ms of
        // silence closes one 100 ms round, not three.
        set_next_round(now);
    }
}

void Model::on_round(MonoTime now) {
    run_allowance(now);
    roll_late_wakes(now);
    const std::uint64_t lost = round_.lost;
    // Judged while the round is still open, before close_round ends it.
    const bool send_limited = round_send_limited();
    count_.rounds += 1;
    if (send_limited) count_.send_limited_rounds += 1;
    const double loss = close_round();
    switch (phase_) {
        case FalconPhase::Startup: startup_round(now, loss, send_limited); break;
        case FalconPhase::Drain: drain_round(now); break;
        case FalconPhase::Cruise: cruise_round(now, loss, send_limited); break;
        case FalconPhase::Compete: compete_round(now, lost, loss, send_limited); break;
        case FalconPhase::Fixed: break;
    }
    // Clamped before publishing, so the group never sees a round step's rate outside the lane's
    // limits.
    rate_ = clamp(rate_);
    publish_to_group(now);
}

std::uint64_t Model::inflight_limit(Duration r) const {
    // A share probe lowers the pacing only: were the window to shrink with it, a lane that its
    // window holds would stop sending until its flight drained, and the probe's delay samples
    // would not cover its window.
    double bw = fmax2(btl_bw(), clamp(compete_.probe_start != MonoTime{} ? rate_ : rate_ * gain_));
    // At 12'500'000 bytes/s and 50 ms this gives 1'250'000 bytes, and 1'346'000 with the slack. A
    // round trip of zero counts as 100 µs.
    double limit = bw * kInflightBdps * nanos(std::max(r, kMinInflightRtt)) / 1e9;
    if (r < kLanRtt) limit += kLanExtraInflight * bw;
    std::uint64_t n;
    // Written as a negation so that NaN also lands here; converting it to an integer would be
    // undefined.
    if (!(limit > 0))
        n = 0;
    else if (limit >= kLargestCount)
        n = UINT64_MAX;
    else
        n = static_cast<std::uint64_t>(limit);
    // Tests before adding, since the sum would otherwise wrap round to a tiny window.
    return n > UINT64_MAX - kInflightSlack ? UINT64_MAX : n + kInflightSlack;
}

}  // namespace ostrand::falcon
