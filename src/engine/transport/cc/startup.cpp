#include "engine/transport/cc/falcon_model.hpp"
#include "engine/transport/cc/startup_state.hpp"

namespace ostrand::falcon {

namespace {

constexpr double kStartupSteepSlope = 0.25;
constexpr Duration kStartupSlopeWindow = 40 * kMs;  // slopes are fitted over half an RTT, at least this

constexpr double kStartupGrowth = 1.25;  // the pipe is full after 3 rounds without 25 % more bandwidth
constexpr std::uint32_t kStartupFlatRounds = 3;
constexpr double kStartupGain = 2;  // the rate doubles each round, to at most twice what the path carried ...
constexpr double kExpectedGrowth = 1.1;  // ... or, with an expected rate, grows to 1.1 × it, then by 10 %
constexpr double kStartupLossRise = 0.1;  // loss 10 % above the base ends Startup
constexpr std::uint64_t kLossTestPackets = 200;  // a rise between two rounds this large ...
constexpr double kLossRiseSigmas = 3;           // ... counts beyond 3 standard errors ...
constexpr double kMinLossRise = 0.02;           // ... and 2 %
constexpr double kStartupQueueGrowth = 1.5;  // a high queue that grew by half over a round trip ...
constexpr double kStartupMaxQueueTargets = 8;  // ... or one above 8 × the target, at least 20 ms
constexpr double kStartupMaxQueue = 20'000;
constexpr std::uint32_t kStartupSlopeHits = 2;
// The path delivered under 90 % of what its packets were sent at, on every sample for a quarter of
// a round trip (at least 10 ms, and at least the lane's recent late wakes): the bottleneck is
// full. Random loss of a few percent stays well above it. Measured against what was sent, not the
// pacing rate, so a lane that woke late and sent less does not read as a full path; and held for a
// while, since a sample that ends in a pause of the sender reads the pause as slow delivery.
constexpr double kStartupKeptUp = 0.9;
constexpr std::uint64_t kStartupShortRtts = 4;
constexpr Duration kMinStartupShortSpan = 10 * kMs;

// The first round trip goes out before any acknowledgement, so what it sends beyond the path's
// rate queues unseen. A start from the handshake's round trip sends this much in it at least: what
// 20 Mbit/s sends over 20 ms, so a short path starts faster and a small link's queue takes no more
// than it does today. Round trips under 1 ms are the hosts' own scheduling, not the path's.
constexpr double kFirstWindow = 50'000;
constexpr Duration kMinFirstRtt = kMs;
// A rate sampled by the hello exchange comes from a few packets, whose spacing may show a burst
// rather than the traffic beside them: Startup starts from half of it.
constexpr double kFirstRateShare = 0.5;

}  // namespace

// The start that the handshake's measurements allow, per lane; 0 without them.
double Model::first_rate() const {
    double r = 0;
    if (cfg_.first_rtt != Duration{}) {
        const double lanes = static_cast<double>(std::max<std::uint64_t>(cfg_.lanes, 1));
        r = kFirstWindow / lanes / to_seconds(std::max(cfg_.first_rtt, kMinFirstRtt));
    }
    if (std::isfinite(cfg_.first_rate) && cfg_.first_rate > 0) r = fmax2(r, kFirstRateShare * cfg_.first_rate);
    return r;
}

void Model::on_first_rtt(Duration rtt) {
    // Acknowledgements of control packets end rounds before data flows: what says the start is
    // still to come is a Startup that has neither grown nor seen the path carry a rate.
    if (cfg_.first_rtt != Duration{} || phase_ != FalconPhase::Startup || startup_.grown_at != MonoTime{} ||
        startup_.carried > 0)
        return;
    if (cfg_.group) {
        if (rtt != Duration{})
            cfg_.group->set_first_rtt(rtt);
        else
            rtt = cfg_.group->first_rtt();
    }
    if (rtt == Duration{}) return;
    cfg_.first_rtt = rtt;
    rtt_ = std::max(rtt, kMs);
    rate_ = fmin2(cfg_.max_rate, fmax2(rate_, first_rate()));
}

void Model::startup_step(const AckSample& a) {
    if (startup_queue_check(a.now)) return;
    if (startup_delivery_check(a.now)) return;
    if (a.sample_sent == MonoTime{}) return;
    startup_slope_check(a.now, a.sample_sent);
}

// The queue stayed high for a round trip and grew by half, or is far too high: leave. True when
// Startup ended.
bool Model::startup_queue_check(MonoTime now) {
    const double q = delay_.q;
    const double G = q_target();
    if (!(q > drain_q())) {
        startup_.high_q_since = MonoTime{};
        return false;
    }
    if (startup_.high_q_since == MonoTime{}) {
        startup_.high_q_since = now;
        startup_.high_q_at_start = q;
        return false;
    }
    const bool grew = now - startup_.high_q_since >= rtt_ && q >= kStartupQueueGrowth * startup_.high_q_at_start;
    if (grew || q > std::max(kStartupMaxQueueTargets * G, kStartupMaxQueue)) {
        enter_drain(now, grew ? PhaseCause::QueueGrew : PhaseCause::QueueHigh);
        return true;
    }
    return false;
}

// The path delivered what its packets were sent at: it carries that rate. Delivery well under it for
// a while: the bottleneck is full. While it keeps up, a sample of packets all sent since the rate last
// grew proves that rate, which grows at once rather than at the round's end, a round trip after its
// packets left. True when Startup ended.
bool Model::startup_delivery_check(MonoTime now) {
    if (const std::optional<KeptUp>& k = delivery_.kept_up) {
        if (k->share >= kStartupKeptUp) {
            startup_.carried = fmax2(startup_.carried, k->sent_rate);
            startup_.short_since = MonoTime{};
        } else {
            if (startup_.short_since == MonoTime{}) startup_.short_since = now;
            const Duration span =
                std::max({rtt_ / kStartupShortRtts, kMinStartupShortSpan, span_of_us(late_wake_queue())});
            if (now - startup_.short_since < span) return false;
            enter_drain(now, PhaseCause::DeliveryFellShort);
            return true;
        }
    }
    if (startup_.short_since != MonoTime{} || delay_.q > drain_q()) return false;
    if (auto p = rate_proof(startup_.grown_at); p && p->share >= kStartupKeptUp) {
        startup_.carried = fmax2(startup_.carried, p->sent_rate);
        startup_grow(now);
    }
    return false;
}

// Two steep slopes of the raw delay in a row: the pipe is full. Drain from the rate the slope says
// the path carried.
void Model::startup_slope_check(MonoTime now, MonoTime s) {
    const Duration w = half_rtt(rtt_, kStartupSlopeWindow);
    auto fit = delay_slope(sub_floor0(s, w), s, false);
    if (!fit) {
        startup_.slope_hits = 0;
        return;
    }
    store_fit(*fit);
    if (fit->slope > kStartupSteepSlope && fit->slope > kSteepSlopeSigmas * fit->se &&
        delay_.q >= us_of_ns(nanos(w) * fit->slope * kQueueRiseShare)) {
        if (++startup_.slope_hits >= kStartupSlopeHits)
            enter_drain(now, PhaseCause::SteepSlope, rate_in_force(sub_floor0(s, w / 2)) / (1 + fit->slope));
    } else {
        startup_.slope_hits = 0;
    }
}

// Double each round until the bottleneck estimate stops growing or loss rises, to at most twice the
// rate the path was seen to carry: a round ends before the packets sent at its own rate reach the
// bottleneck, so doubling on a rate not yet delivered sends four times the last proven rate, and
// at the last doubling that is a round at twice the path's rate or more. A send-limited
// round says nothing about the pipe: it is neither doubled nor counted as flat. Nor is a round
// that ends with a queue worth draining doubled: the pipe is filling, and doubling then sends a
// whole round at twice the path's rate into its buffer before the queue checks can act.
void Model::startup_round(MonoTime now, double u, bool send_limited) {
    const double b = btl_bw();
    const double lb = loss_base();
    if (b > 0 && b >= kStartupGrowth * startup_.best) {
        startup_.best = b;
        startup_.flat_rounds = 0;
    } else if (!send_limited) {
        startup_.flat_rounds += 1;
    }
    bool full = startup_.flat_rounds >= kStartupFlatRounds;
    bool risen = u > lb + kStartupLossRise;
    if (loss_.packets >= kLossTestPackets && loss_.prev_packets >= kLossTestPackets) {
        // Two large rounds: a rise beyond their combined standard error.
        double n1 = static_cast<double>(loss_.packets), n0 = static_cast<double>(loss_.prev_packets);
        double r1 = fmax2(u, 1 / n1), r0 = fmax2(loss_.prev_share, 1 / n0);
        if (u - loss_.prev_share >
            std::max(kLossRiseSigmas * std::sqrt(r1 * (1 - r1) / n1 + r0 * (1 - r0) / n0), kMinLossRise))
            risen = true;
    }
    if (full || risen) {
        enter_drain(now, full ? PhaseCause::PipeFull : PhaseCause::LossRose);
    } else if (!send_limited && delay_.q <= drain_q()) {
        startup_grow(now);
    }
}

// The next rate of Startup: twice the rate, or with an expected rate its step, once the path was
// seen to carry the rate (or before it was seen to carry any), and at most twice what it carried.
// The hello exchange's rate sample, or the first train's, is expected like a given rate: doubling
// past it would send a round at twice the path's rate into its queue.
void Model::startup_grow(MonoTime now) {
    if (startup_.carried > 0 && startup_.carried < kStartupKeptUp * rate_) return;
    double next = kStartupGain * rate_;
    std::optional<double> expected = cfg_.expect_rate;
    if (!expected && std::isfinite(cfg_.first_rate) && cfg_.first_rate > 0) expected = cfg_.first_rate;
    if (!expected && startup_.sampled > 0) expected = startup_.sampled;
    if (expected) next = fmin2(kStartupGain * rate_, fmax2(kExpectedGrowth * rate_, kExpectedGrowth * *expected));
    if (startup_.carried > 0) next = fmin2(next, kStartupGain * startup_.carried);
    if (next <= rate_) return;
    rate_ = next;
    startup_.grown_at = now;
}

}  // namespace ostrand::falcon
