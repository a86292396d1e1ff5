#pragma once
// falcon: the sender's rate-based congestion controller, one per lane. It paces at `rate` ×
// `gain` and moves `rate` from three kinds of evidence: the delivery rate measured on the
// receiver's clock, the one-way queueing delay (base, recent minimum, jitter, slope) and the loss
// share per round. It takes the time as an argument everywhere, so a simulated clock can drive it;
// nothing here touches a socket or a thread.
//
// The plan: `on_ack` runs the estimators and then the phase's step for one acknowledgement;
// `on_round` closes the round and runs the phase's step for it. Each step is a list of named
// checks, and the phase is written only by the `enter_*` functions, which record and trace why.
// The thresholds, each with its reason, head falcon.cpp.
//
// Units: times u64 ns; delays and jitter µs (delays signed, relative to the first sample);
// rates f64 bytes/s per lane.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/transport/cc/lane_group.hpp"
#include "engine/transport/cc/rate_policy.hpp"

namespace ostrand {

enum class FalconPhase : std::uint8_t { Startup = 0, Drain = 1, Cruise = 2, Compete = 3, Fixed = 4 };
std::string_view phase_name(FalconPhase p);

// Why the phase changed: one cause per transition.
enum class PhaseCause : std::uint8_t {
    QueueGrew,        // Startup → Drain: the queue stayed high for a round trip and grew by half
    QueueHigh,        // Startup → Drain: the queue passed max(8 × target, 20 ms)
    SteepSlope,       // Startup → Drain: two steep delay slopes in a row
    PipeFull,         // Startup → Drain: three rounds without 25 % more bottleneck bandwidth
    LossRose,         // Startup → Drain: the round's loss rose
    DeliveryFellShort,  // Startup → Drain: the path delivered under 90 % of what was sent
    QueueAtTarget,    // Drain → Cruise: the queue is down to its target
    DrainTimeUp,      // Drain → Cruise: Drain had its round
    ProbeFailed,      // Cruise → Drain: a probe back up to a cut-from rate made the queue grow
    CompetingFlow,    // Cruise → Compete: the queue stayed up while rate and delivery fell
    ShareProbesFell,  // Compete → Cruise: slowing down made the delay fall: the queue is ours
    QueueEmptied,     // Compete → Cruise: three rounds with the queue below a third of its target
};
std::string_view cause_name(PhaseCause c);
// The same as one word, for the rate log: "delivery_fell_short".
std::string_view cause_key(PhaseCause c);

struct PhaseChange {
    FalconPhase from = FalconPhase::Startup, to = FalconPhase::Startup;
    PhaseCause why = PhaseCause::QueueGrew;
    std::uint64_t at = 0;
};

struct RateConfig {
    std::optional<double> expect_rate;
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    std::uint64_t lanes = 1;
    RatePolicy policy = RatePolicy::Auto;
    std::shared_ptr<LaneGroup> group;  // shared by the lanes of one transfer; none with one lane
};

// The transfer's rates spread evenly over its lanes, and the group they share.
RateConfig lane_rate_config(std::optional<double> expect, double max_rate, double min_rate, double start_rate,
                            RatePolicy policy, std::uint64_t lanes);

struct AckSample {
    std::uint64_t now = 0;
    std::uint64_t srtt = 0;
    std::uint64_t min_rtt = 0;
    std::uint64_t sample_sent = 0;  // send time of the packet that gave an RTT sample; 0 = none
    std::uint64_t newly_acked = 0;
    std::uint64_t newly_lost = 0;
    std::uint32_t rx_clock = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t delay_sample = 0;
    std::uint32_t packet_count = 0;
};

struct SlopeFit {
    double slope = 0;
    double se = 0;
};

// What the rate log and the tests read of a controller at one moment.
struct RateSnapshot {
    FalconPhase phase = FalconPhase::Startup;
    double rate = 0, gain = 1, pacing_rate = 0, btl_bw = 0;
    double q = 0, q_target = 0, jitter = 0;  // µs
    double loss_round = 0, loss_base = 0;
    double slope = 0, slope_z = 0;
    double share = 1, last_beta = 0, delay_ceiling = 0;
    bool hold = false;
    std::uint32_t probes = 0;
    std::uint64_t cuts_slope = 0, cuts_delay = 0, cuts_loss = 0, cuts_skipped = 0, holds = 0, stalls = 0,
                  ack_gaps = 0, compete_entries = 0;
    std::uint64_t rounds = 0, send_limited_rounds = 0;
    std::optional<PhaseCause> startup_end;  // why Startup ended; none while it runs
};

class RateState {
public:
    explicit RateState(const RateConfig& cfg);

    // Inputs. `on_round` runs from `on_ack` when a round ends; tests call it directly.
    void on_ack(const AckSample& a);
    void on_round(std::uint64_t now);
    // Loss found by the sender's own timers.
    void add_lost(std::uint64_t packets) { round_.lost += packets; }
    // What the sender put on the wire, in bytes of flight size.
    void on_sent(std::uint64_t now, std::uint64_t bytes);
    // The sender ran out of data, or its window or the receiver's limit stopped it. The round counts
    // as send-limited, and growth waits, only when it also sent clearly less than its pacing allowed.
    void mark_send_limited() { round_.stopped = true; }
    // The lane woke `late` ns after its pacing time and the pacer gave up `given_up` ns of it: the
    // processor was elsewhere, which says nothing about what the sender had to send, so that time
    // is not owed. While the lane sleeps only the bottleneck's queue keeps the path busy, so the
    // queue target covers the late wakes that keep coming (see `late_wake_queue`).
    void on_late_wake(std::uint64_t now, std::uint64_t late, std::uint64_t given_up);

    // What the sender paces and limits by.
    double pacing_rate() const { return clamp(rate_ * gain_); }
    std::uint64_t inflight_limit(std::uint64_t rtt_ns) const;
    double btl_bw() const;

    // Readings for the rate log, the lane statistics and the tests.
    RateSnapshot snapshot() const;
    const RateConfig& config() const { return cfg_; }
    FalconPhase phase() const { return phase_; }
    const std::optional<PhaseChange>& last_change() const { return last_change_; }
    double q_target() const;
    double loss_base() const;
    // The least-squares slope of the delay samples sent in [a, b] (of their recent minima, or of
    // the raw samples), in seconds of delay per second; none with too few samples or a singular fit.
    std::optional<SlopeFit> delay_slope(std::uint64_t a, std::uint64_t b, bool recent_minima) const;

private:
    // Tests set up states that acknowledgements take long to reach.
    friend struct FalconTestPeer;

    struct DeliveryEntry {
        std::int64_t t_us;
        std::uint64_t bytes;
        std::uint64_t sent;  // send time of the acknowledgement's RTT sample; 0 = none
    };
    struct SentMark {
        std::uint64_t t;
        std::uint64_t total;  // bytes sent up to and including t
    };
    struct TimedDelay {
        std::uint64_t t;
        std::int64_t delay;
    };
    struct SlopeSample {
        std::uint64_t sent;
        std::int64_t delay;
        std::int64_t recent_min;
    };
    struct PacingEntry {
        std::uint64_t t;
        double rate;
    };
    struct LossRound {
        double share;
        std::uint64_t packets;
    };

    // A delivery sample set against the sending of the very packets it delivered: the send rate
    // over them (late wakes and pauses included) and the delivery's share of it.
    struct KeptUp {
        double share = 0;
        double sent_rate = 0;
    };
    // This round's tallies; `on_round` reads and resets them.
    struct Round {
        std::uint64_t delivered = 0, lost = 0;  // data packets
        double max_delivery = 0;                // highest capped delivery sample
        bool slowed = false;                    // `gain` was below 1 at some acknowledgement
        bool stopped = false;                   // the sender ran out of data or window
        std::uint64_t sent = 0;                 // bytes
        double allowance = 0;                   // bytes the pacing rate allowed, less late wakes
        std::uint64_t clock = 0;                // the allowance runs up to here; 0 = not yet
    };
    // The delivery rate on the receiver's clock, and the round maxima the bottleneck estimate is
    // made of.
    struct Delivery {
        bool have_rx_clock = false;
        std::uint32_t last_rx_clock = 0;
        std::int64_t rx_time = 0;         // µs of the receiver's clock, unwrapped, 0 at the first
        std::deque<DeliveryEntry> log;    // (rx_time, bytes received), the last 2 s
        std::deque<double> round_maxima;  // every round's `max_delivery`
        std::deque<double> full_rounds;   // the same, of rounds that ran at full gain
        double last = 0;                  // the latest uncapped sample
        // How the latest sample kept up with the sending of its own packets; none when it spans no
        // send times.
        std::optional<KeptUp> kept_up;
    };
    // What the sender put on the wire: a running total, marked every 250 µs for 2 s, so a delivery
    // sample can be set against the sending of the very packets it delivered.
    struct Sending {
        std::uint64_t total = 0;
        std::deque<SentMark> marks;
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
    // The samples the delay slope is fitted to, and the last fit kept.
    struct Slope {
        std::deque<SlopeSample> samples;
        double slope = 0, z = 0;
        std::uint64_t time = 0;  // when the last fit was kept
    };
    // The loss share of rounds of 50 packets or more, whose best upper bound is the base loss the
    // path shows whatever we do.
    struct Loss {
        std::deque<LossRound> rounds;
        double share = 0, prev_share = 0;  // the last two kept rounds
        std::uint64_t packets = 0, prev_packets = 0;
        std::uint64_t lost_last_round = 0;
    };
    // The last cut, release or entry: what growth is measured against, and what undoing it restores.
    struct Cut {
        std::uint64_t last = 0;
        double reference = 0;
        double prev_reference = 0;
        std::uint32_t prev_growth_streak = 0;
        double rate_before = 0;
        double beta = 0;          // the fraction cut
        double max_q_since = 0;  // the highest queue since
    };
    // Probing back up to a rate the path was cut from.
    struct Probe {
        double cut_ref = 0;  // the highest rate recently cut from; 0 = none
        std::uint64_t cut_ref_until = 0;
        double floor = 0;          // the level to fall back to after a failed probe
        std::uint64_t timer = 0;  // no probe before
        std::uint32_t failed = 0;
        std::uint64_t start = 0, end = 0;  // the running probe; 0 = none
    };
    // A learned rate at which the queue builds, and the five-second peak its samples must be near.
    struct Ceiling {
        double rate = 0;  // 0 = none
        double sample = 0;
        std::uint64_t until = 0;
        std::uint64_t check_since = 0;  // the queue has stayed above target near the ceiling since
        double peak = 0;
        std::uint64_t peak_until = 0;
    };
    // A stretch of Cruise with the queue clearly too high.
    struct Episode {
        std::uint64_t start = 0;  // 0 = none
        double rate = 0, max_q = 0, max_delivery = 0;
    };
    // A hold: the rate kept, paced a little below it, growth stopped until the release.
    struct Hold {
        std::uint64_t start = 0;  // 0 = no hold
        double rate = 0, max_delivery = 0, max_q = 0;
    };
    // Pauses of the acknowledgements on the receiver's clock.
    struct AckGap {
        std::uint64_t until = 0;  // the hold-off after the last gap
        bool have_seen = false;
        std::int64_t last_seen = 0;  // rx_time of the previous acknowledgement
    };
    // Startup's exit tests.
    struct Startup {
        std::uint64_t high_q_since = 0;
        double high_q_at_start = 0;
        double best = 0;  // the bottleneck estimate that last grew by 25 %
        std::uint32_t flat_rounds = 0, slope_hits = 0;
        double carried = 0;  // the highest send rate the path delivered in full; 0 = none yet
        std::uint64_t grown_at = 0;  // when the rate last grew: what proves the rate is sent after
        std::uint64_t short_since = 0;  // every delivery sample since fell short of its sending; 0 = none
        std::optional<PhaseCause> ended_by;
    };
    // Cruise's round counters.
    struct Cruise {
        std::uint32_t high_q_rounds = 0, low_q_rounds = 0, growth_streak = 0, loss_streak = 0;
        double episode_reference = 0;  // the rate when the current high-queue stretch began
        std::uint64_t startup_queue_until = 0;  // Startup's queue drains until then; 0 = not draining
    };
    // Compete's cubic window and its share probes.
    struct Compete {
        std::uint64_t probe_start = 0, probe_end = 0;  // the running share probe; 0 = none
        double slope_before_probe = 0;
        double probe_pacing = 0;  // what the running probe paces at
        double sent_before_probe = 0;  // bytes/s
        std::uint64_t loss_rose_at = 0;  // the last round whose loss rose over the level at entry
        std::uint64_t next_probe = 0;
        bool slow_start = false;
        std::uint32_t low_rounds = 0;
        double w_max = 0, cubic_k = 0;  // packets, seconds
        std::uint64_t cubic_epoch = 0;
        std::int64_t delay_at_entry = 0;
        double loss_at_entry = 0;
        double share = 1.0;  // our share of the queue, from the last share probe
    };
    // Counts for the log.
    struct Counters {
        std::uint32_t probes = 0;
        std::uint64_t cuts_slope = 0, cuts_delay = 0, cuts_loss = 0, cuts_skipped = 0, holds = 0, stalls = 0,
                      ack_gaps = 0, compete_entries = 0, rounds = 0, send_limited_rounds = 0;
    };

    // Derived values.
    bool background() const { return cfg_.policy == RatePolicy::Background; }
    bool lan() const;
    std::uint64_t min_round() const;
    std::uint64_t round_len() const;
    double clamp(double r) const;
    double floor_rate() const;
    double base_q_target() const;
    double drain_gain() const;
    double high_q() const;
    double drain_q() const;
    std::uint64_t hold_after_cut() const;
    std::uint64_t unqueued_rtt() const;
    bool hold_running() const { return hold_.start != 0; }
    bool ceiling_in_force(std::uint64_t now) const;
    bool near_ceiling(std::uint64_t now) const;
    double ceiling_cap() const;
    double recent_delivery_max() const;
    bool delivers_more_than_rate(std::uint64_t s) const;
    std::optional<double> delivery_shortfall(std::uint64_t s) const;
    double rate_in_force(std::uint64_t t) const;
    double max_pacing_in(std::uint64_t a, std::uint64_t b) const;
    double sent_rate_over(std::uint64_t now, std::uint64_t span) const;
    std::optional<std::uint64_t> sent_by(std::uint64_t t) const;
    std::optional<KeptUp> kept_up_over(const DeliveryEntry& from, const DeliveryEntry& to, double delivery) const;
    std::optional<KeptUp> rate_proof(std::uint64_t since) const;
    std::optional<std::size_t> delivery_span_start(std::int64_t span) const;

    // Phase changes: `set_phase` is the only writer of the phase.
    void set_phase(FalconPhase next, std::uint64_t now, PhaseCause why);
    void enter_drain(std::uint64_t now, PhaseCause why, double slope_rate = 0);
    void enter_cruise(std::uint64_t now, PhaseCause why);
    void enter_compete(std::uint64_t now);

    // Actions.
    void cut(std::uint64_t now, double beta);
    void hold(std::uint64_t now, double slope);
    void release_hold(std::uint64_t now, bool timed_out);
    void update_cut_ref(std::uint64_t now, double base);
    void take_cut_ref_from_btl_bw(std::uint64_t now);
    void set_probe_floor(std::uint64_t now, double x);
    void learn_ceiling(std::uint64_t now, double r);
    void set_next_round(std::uint64_t now) { next_round_ = now + round_len(); }
    void store_fit(const SlopeFit& f);

    // Per acknowledgement: estimators and checks, in the order `on_ack` runs them.
    void update_clocks(const AckSample& a);
    std::optional<double> delivery_sample(std::uint64_t sample_sent, double& uncapped);
    void update_delivery(const AckSample& a);
    void undo_unneeded_cut(std::uint64_t now, double uncapped);
    void check_ack_gap(std::uint64_t now);
    void update_peak(std::uint64_t now);
    void track_queue_episode(std::uint64_t now);
    void record_pacing(std::uint64_t now);
    void update_delay(const AckSample& a);

    // Per acknowledgement: the phases' steps and their checks.
    void startup_step(const AckSample& a);
    bool startup_queue_check(std::uint64_t now);
    void startup_slope_check(std::uint64_t now, std::uint64_t s);
    bool startup_delivery_check(std::uint64_t now);
    void startup_grow(std::uint64_t now);
    void cruise_step(const AckSample& a);
    bool draining_startup_queue(std::uint64_t now);
    void hold_step(std::uint64_t now, std::uint64_t s);
    void probe_step(std::uint64_t now, std::uint64_t s);
    bool probe_start_check(std::uint64_t now, std::uint64_t s);
    void ceiling_check(std::uint64_t now, std::uint64_t since_cut);
    bool slope_cut_check(std::uint64_t now, std::uint64_t s, std::uint64_t since_cut);
    void delay_cut_check(std::uint64_t now, std::uint64_t s, std::uint64_t since_cut);
    void compete_step(const AckSample& a);
    void share_probe_step(std::uint64_t now, std::uint64_t s);
    double transfer_share(double share) const;
    std::uint64_t queue_emptied_by(std::uint64_t a, std::uint64_t b) const;
    void publish_to_group(std::uint64_t now);

    // Per round.
    void run_allowance(std::uint64_t now);
    bool round_send_limited() const;
    double close_round();
    void startup_round(std::uint64_t now, double loss, bool send_limited);
    void drain_round(std::uint64_t now);
    void cruise_round(std::uint64_t now, double loss, bool send_limited);
    double growth_step(double btl_bw) const;
    void count_loss_round(std::uint64_t now, double loss, double btl_bw);
    bool competing_flow_check(std::uint64_t now, double btl_bw);
    bool loss_cut_check(std::uint64_t now, double loss);
    void grow(std::uint64_t now, double btl_bw, double step, bool send_limited);
    void compete_round(std::uint64_t now, std::uint64_t lost, double loss, bool send_limited);

    RateConfig cfg_;
    std::size_t lane_ = LaneGroup::npos;  // this lane's place in `cfg_.group`
    double rate_ = 0;     // the base sending rate
    double gain_ = 1.0;   // the pacing multiplier on `rate_`
    FalconPhase phase_ = FalconPhase::Startup;
    std::optional<PhaseChange> last_change_;
    std::uint64_t rtt_ = 100'000'000;      // max(smoothed RTT, 1 ms)
    std::uint64_t min_rtt_ = 100'000'000;  // only ever lowered
    std::uint64_t next_round_ = 0;         // end of the current round; 0 = not yet set
    std::uint64_t drain_until_ = 0;        // Drain ends by then

    // The lane's late wakes: the two longest in this second and in the one before.
    struct LateWakes {
        std::uint64_t since = 0;  // this second's start
        std::array<std::uint64_t, 2> now{}, before{};
    };
    void roll_late_wakes(std::uint64_t now);
    double late_wake_queue() const;

    Round round_;
    LateWakes late_;
    Delivery delivery_;
    Sending sending_;
    Delay delay_;
    Slope slope_;
    std::deque<PacingEntry> pacing_log_;  // the pacing rate in force from each time on
    Loss loss_;
    Cut cut_;
    Probe probe_;
    Ceiling ceiling_;
    Episode episode_;
    Hold hold_;
    AckGap gap_;
    Startup startup_;
    Cruise cruise_;
    Compete compete_;
    Counters count_;

    mutable std::vector<std::pair<double, double>> fit_points_;  // scratch of delay_slope, kept for its capacity
};

}  // namespace ostrand
