#pragma once
// falcon's model: the state its phases and estimators share, and the functions they run on it. The
// lane code reaches it only through `RateState` (falcon.hpp); the files of cc/ each add one phase
// or one estimator to it, with the thresholds that phase or estimator alone uses. The thresholds
// more than one of them reads, and the unit helpers, are here.
//
// The plan: `on_ack` runs the estimators and then the phase's step for one acknowledgement;
// `on_round` closes the round and runs the phase's step for it. Each step is a list of named
// checks, and the phase is written only by the `enter_*` functions, which record and trace why.
//
// Units: instants and spans on the engine's monotonic clock (MonoTime, Duration); delays and
// jitter µs (delays signed, relative to the first sample), and the receiver's clock in signed µs
// as its acknowledgements give it; rates f64 bytes/s per lane.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "engine/transport/cc/ack_gap_state.hpp"
#include "engine/transport/cc/ceiling_state.hpp"
#include "engine/transport/cc/compete_state.hpp"
#include "engine/transport/cc/cruise_state.hpp"
#include "engine/transport/cc/cuts_state.hpp"
#include "engine/transport/cc/delay_state.hpp"
#include "engine/transport/cc/delivery_state.hpp"
#include "engine/transport/cc/falcon_types.hpp"
#include "engine/transport/cc/lane_group.hpp"
#include "engine/transport/cc/late_wakes_state.hpp"
#include "engine/transport/cc/loss_state.hpp"
#include "engine/transport/cc/probes_state.hpp"
#include "engine/transport/cc/round_state.hpp"
#include "engine/transport/cc/sending_state.hpp"
#include "engine/transport/cc/startup_state.hpp"
#include "engine/transport/cc/train_state.hpp"
#include "platform/time_units.hpp"

namespace ostrand::falcon {

// ---- shared thresholds --------------------------------------------------------------------------
// The thresholds more than one phase or estimator reads. Queue and delay values are µs, rates
// bytes/s per lane.

inline constexpr double kBytesPerMbit = 125'000;
inline constexpr double kWireFactor = 1500.0 / 1472.0;  // payload bytes to bytes on the wire
inline constexpr Duration kLanRtt = 2 * kMs;  // a path under 2 ms counts as a LAN
inline constexpr double kLowQueueShare = 3;  // below a third of the target the queue counts as empty
inline constexpr double kMaxLossAllowance = 0.5;  // base loss is allowed for up to a half

// Slopes (seconds of delay per second) and their significance.
inline constexpr double kQueueRiseShare = 0.25;  // a slope counts when the queue rose by a quarter of what it implies
inline constexpr double kSteepSlopeSigmas = 4;
inline constexpr double kSignificantZ = 3;

// The fractions cut.
inline constexpr double kMinBeta = 0.02;
inline constexpr double kMaxDelayBeta = 0.1;
inline constexpr double kBackgroundBeta = 0.5;

inline constexpr Duration kMinProbeLength = 50 * kMs;  // probes last half an RTT, at least 50 ms ...
inline constexpr Duration kProbeJudgeDelay = 5 * kMs;  // ... and are judged 5 ms after

// ---- helpers ------------------------------------------------------------------------------------

// max and min that ignore a NaN operand.
inline double fmax2(double a, double b) { return std::fmax(a, b); }
inline double fmin2(double a, double b) { return std::fmin(a, b); }
// A span less another, or an instant less a span, stopping at zero and the clock's origin.
inline Duration sub_floor0(Duration a, Duration b) { return a > b ? a - b : Duration{}; }
inline MonoTime sub_floor0(MonoTime a, Duration b) { return a.time_since_epoch() > b ? a - b : MonoTime{}; }
// A span's nanoseconds as a double, for the arithmetic of rates and slopes.
inline double nanos(Duration d) { return static_cast<double>(d.count()); }
inline double secs_of_us(double us) { return us / 1e6; }
// µs as a span, cut to whole nanoseconds; and µs and nanoseconds as doubles of each other.
inline Duration span_of_us(double us) { return duration_from_ns(static_cast<std::uint64_t>(us * 1e3)); }
inline double ns_of_us(double us) { return us * 1e3; }
inline double us_of_ns(double ns) { return ns / 1e3; }
// A span in whole µs of the receiver's clock, as its delivery log counts them.
constexpr std::int64_t us_count(Duration d) { return static_cast<std::int64_t>(d / kUs); }

// The slope window before s: half an RTT, at least `least`.
inline Duration half_rtt(Duration rtt, Duration least) { return std::max(rtt / 2, least); }

// Counts for the log.
struct Counters {
    std::uint32_t probes = 0;
    std::uint64_t cuts_slope = 0, cuts_delay = 0, cuts_loss = 0, cuts_skipped = 0, holds = 0, stalls = 0,
                  ack_gaps = 0, compete_entries = 0, rounds = 0, send_limited_rounds = 0;
};

struct Model {
    explicit Model(const RateConfig& cfg);

    // Inputs and readings, as `RateState` passes them on (falcon.cpp).
    void on_ack(const AckSample& a);
    void on_round(MonoTime now);
    void on_sent(MonoTime now, std::uint64_t bytes);
    void on_late_wake(MonoTime now, Duration late, Duration given_up);
    double pacing_rate() const {
        const std::optional<double> train = train_pacing();
        return clamp(train ? *train : rate_ * gain_);
    }
    std::uint64_t inflight_limit(Duration rtt) const;
    RateSnapshot snapshot() const;

    // Derived values (model.cpp).
    bool background() const { return cfg_.policy == RatePolicy::Background; }
    bool lan() const;
    Duration min_round() const;
    Duration round_len() const;
    double clamp(double r) const;
    double floor_rate() const;
    double base_q_target() const;
    double q_target() const;
    double drain_gain() const { return drain_gain_for(delay_.q); }
    double drain_gain_for(double q) const;
    double high_q() const;
    double drain_q() const;
    Duration hold_after_cut() const;
    Duration unqueued_rtt() const;
    void set_next_round(MonoTime now) { next_round_ = now + round_len(); }

    // Phase changes: `set_phase` (falcon.cpp) is the only writer of the phase.
    void set_phase(FalconPhase next, MonoTime now, PhaseCause why);

    // The round (round.cpp).
    void run_allowance(MonoTime now);
    bool round_send_limited() const;
    double close_round();

    // Delivery (delivery.cpp).
    void update_clocks(const AckSample& a);
    void update_delivery(const AckSample& a);
    std::optional<double> delivery_sample(MonoTime sample_sent, double& uncapped);
    std::optional<std::size_t> delivery_span_start(std::int64_t span) const;
    std::optional<KeptUp> kept_up_over(const DeliveryEntry& from, const DeliveryEntry& to, double delivery) const;
    std::optional<KeptUp> rate_proof(MonoTime since) const;
    double btl_bw() const;
    double recent_delivery_max() const;
    std::optional<double> delivery_shortfall(MonoTime s) const;
    bool delivers_more_than_rate(MonoTime s) const;

    // Sending and pacing (sending.cpp).
    std::optional<std::uint64_t> sent_by(MonoTime t) const;
    double sent_rate_over(MonoTime now, Duration span) const;
    void record_pacing(MonoTime now);
    double rate_in_force(MonoTime t) const;
    double max_pacing_in(MonoTime a, MonoTime b) const;
    double queue_ahead(MonoTime now) const;

    // Delay and its slope (delay.cpp).
    void update_delay(const AckSample& a);
    std::optional<SlopeFit> delay_slope(MonoTime a, MonoTime b, bool recent_minima) const;
    void store_fit(const SlopeFit& f);

    // Late wakes (late_wakes.cpp).
    void roll_late_wakes(MonoTime now);
    double late_wake_queue() const;

    // Loss (loss.cpp).
    double loss_base() const;

    // Acknowledgement gaps (ack_gap.cpp).
    void check_ack_gap(MonoTime now);

    // Startup (startup.cpp).
    double first_rate() const;
    void on_first_rtt(Duration rtt);
    void startup_step(const AckSample& a);
    bool startup_queue_check(MonoTime now);
    bool startup_delivery_check(MonoTime now);
    void startup_slope_check(MonoTime now, MonoTime s);
    void startup_round(MonoTime now, double loss, bool send_limited);
    void startup_grow(MonoTime now);

    // The first train (train.cpp).
    void start_train();
    bool train_fits() const;
    std::optional<double> train_pacing() const;
    void train_sent(MonoTime now, std::uint64_t bytes);
    void train_step(const AckSample& a);
    std::optional<double> train_rate() const;
    void take_group_path_rate(MonoTime now);
    void take_path_rate(MonoTime now, double path_rate);

    // Drain (drain.cpp). slope_rate: with SteepSlope, the rate the slope says the path carried.
    void enter_drain(MonoTime now, PhaseCause why, double slope_rate = 0);
    void drain_round(MonoTime now);

    // Cruise (cruise.cpp).
    void enter_cruise(MonoTime now, PhaseCause why);
    void cruise_step(const AckSample& a);
    bool draining_startup_queue(MonoTime now);
    void cruise_round(MonoTime now, double loss, bool send_limited);
    double growth_step(double btl_bw) const;
    void count_loss_round(MonoTime now, double loss, double btl_bw);
    bool competing_flow_check(MonoTime now, double btl_bw);
    bool loss_cut_check(MonoTime now, double loss);
    void grow(MonoTime now, double btl_bw, double step, bool send_limited);

    // Cruise's cuts and holds (cuts.cpp).
    void cut(MonoTime now, double beta);
    void hold(MonoTime now, double slope);
    bool hold_running() const { return hold_.start != MonoTime{}; }
    void release_hold(MonoTime now, bool timed_out);
    void hold_step(MonoTime now, MonoTime s);
    bool slope_cut_check(MonoTime now, MonoTime s, Duration since_cut);
    void delay_cut_check(MonoTime now, MonoTime s, Duration since_cut);
    void undo_unneeded_cut(MonoTime now, double uncapped);

    // Cruise's probes back up (probes.cpp).
    void update_cut_ref(MonoTime now, double base);
    void take_cut_ref_from_btl_bw(MonoTime now);
    void set_probe_floor(MonoTime now, double x);
    void probe_step(MonoTime now, MonoTime s);
    bool probe_start_check(MonoTime now, MonoTime s);

    // Cruise's ceilings and queue episodes (ceiling.cpp).
    bool ceiling_in_force(MonoTime now) const;
    bool near_ceiling(MonoTime now) const;
    double ceiling_cap() const;
    void update_peak(MonoTime now);
    void learn_ceiling(MonoTime now, double r);
    void track_queue_episode(MonoTime now);
    void ceiling_check(MonoTime now, Duration since_cut);

    // Compete (compete.cpp).
    void enter_compete(MonoTime now);
    void compete_step(const AckSample& a);
    void share_probe_step(MonoTime now, MonoTime s);
    MonoTime queue_emptied_by(MonoTime a, MonoTime b) const;
    double transfer_share(double share) const;
    void publish_to_group(MonoTime now);
    void compete_round(MonoTime now, std::uint64_t lost, double loss, bool send_limited);

    RateConfig cfg_;
    std::size_t lane_ = LaneGroup::npos;  // this lane's place in `cfg_.group`
    double rate_ = 0;     // the base sending rate
    double gain_ = 1.0;   // the pacing multiplier on `rate_`
    FalconPhase phase_ = FalconPhase::Startup;
    std::optional<PhaseChange> last_change_;
    Duration rtt_ = 100 * kMs;      // max(smoothed RTT, 1 ms)
    Duration min_rtt_ = 100 * kMs;  // only ever lowered
    Duration path_rtt_{};           // the sender's least RTT, as the last acknowledgement gave it
    MonoTime next_round_;           // end of the current round; MonoTime{} = not yet set
    MonoTime drain_until_;          // Drain ends by then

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
    Train train_;
    Cruise cruise_;
    Compete compete_;
    Counters count_;

    mutable std::vector<std::pair<double, double>> fit_points_;  // scratch of delay_slope, kept for its capacity
};

}  // namespace ostrand::falcon
