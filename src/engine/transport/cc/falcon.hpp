#pragma once
// falcon: the sender's rate-based congestion controller, one per lane. It paces at `rate` ×
// `gain` and moves `rate` from three kinds of evidence: the delivery rate measured on the
// receiver's clock, the one-way queueing delay (base, recent minimum, jitter, slope) and the loss
// share per round. It takes the time as an argument everywhere, so a simulated clock can drive it.
//
// Units: times u64 ns; delays and jitter µs (delays signed, relative to the first sample);
// rates f64 bytes/s per lane.

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/transport/cc/rate_policy.hpp"

namespace ostrand {

enum class FalconPhase : std::uint8_t { Startup = 0, Drain = 1, Cruise = 2, Compete = 3, Fixed = 4 };
std::string_view phase_name(FalconPhase p);

struct RateConfig {
    std::optional<double> expect_rate;
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    std::uint64_t lanes = 1;
    RatePolicy policy = RatePolicy::Auto;
};

// The transfer's rates spread evenly over its lanes.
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
};

class RateState {
public:
    explicit RateState(const RateConfig& cfg);

    void on_ack(const AckSample& a);
    void on_round(std::uint64_t now);
    void add_lost(std::uint64_t packets) { round_lost += packets; }
    // The sender could not send at the paced rate (see `send_limited`).
    void mark_send_limited() { send_limited = true; }
    double pacing_rate() const { return clamp(rate * gain); }
    std::uint64_t inflight_limit(std::uint64_t rtt_ns) const;
    double btl_bw() const;
    double q_target() const;
    double drain_gain() const;
    double loss_base() const;
    std::uint64_t round_len() const;
    bool lan() const { return min_rtt >= 1 && min_rtt < 2'000'000; }
    bool hold_running() const { return hold_start != 0; }
    bool ceiling_in_force(std::uint64_t now) const { return delay_ceiling > 0 && now < ceiling_until; }
    double clamp(double r) const;
    double floor_rate() const;
    RateSnapshot snapshot() const;

    // Estimators, exposed for tests and the log.
    std::optional<SlopeFit> delay_slope(std::uint64_t a, std::uint64_t b, bool recent_minima) const;
    std::optional<double> delivery_shortfall(std::uint64_t s) const;
    double rate_in_force(std::uint64_t t) const;
    double max_pacing_in(std::uint64_t a, std::uint64_t b) const;

    // Configuration.
    RateConfig cfg;

    // Main values.
    double rate = 0;
    double gain = 1.0;
    FalconPhase phase = FalconPhase::Startup;
    std::uint64_t rtt = 100'000'000;
    std::uint64_t min_rtt = 100'000'000;
    std::uint64_t next_round = 0;

    // Round counters.
    std::uint64_t round_delivered = 0;
    std::uint64_t round_lost = 0;
    double round_max_delivery = 0;
    bool round_slowed = false;
    bool send_limited = false;

    // Histories.
    struct DeliveryEntry {
        std::int64_t t_us;
        std::uint64_t bytes;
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
    std::deque<DeliveryEntry> delivery_log;
    std::deque<double> round_maxima;
    std::deque<TimedDelay> base_buckets;
    std::deque<TimedDelay> recent_delays;
    std::deque<SlopeSample> slope_samples;
    std::deque<PacingEntry> pacing_log;
    std::deque<double> full_rounds;
    std::deque<LossRound> loss_rounds;

    // Clock unwrapping.
    bool have_rx_clock = false;
    std::uint32_t last_rx_clock = 0;
    std::int64_t rx_time = 0;
    bool have_delay_clock = false;
    std::uint32_t last_delay_clock = 0;
    std::int64_t delay = 0;

    // Delay estimator.
    bool have_delay = false;
    std::int64_t last_delay = 0;
    double jitter = 0;
    double q = 0;
    std::int64_t recent_min_delay = 0;
    std::int64_t base_delay = 0;
    double last_delivery = 0;
    double peak_rate_5s = 0;
    std::uint64_t peak_rate_until = 0;
    double max_q_since_cut = 0;

    // Cut and reference bookkeeping.
    std::uint64_t last_cut = 0;
    double reference = 0;
    double prev_reference = 0;
    std::uint32_t prev_growth_streak = 0;
    double rate_before_cut = 0;
    double cut_ref = 0;
    std::uint64_t cut_ref_until = 0;
    double probe_floor = 0;
    std::uint64_t probe_timer = 0;
    std::uint32_t failed_probes = 0;
    double last_beta = 0;
    double delay_ceiling = 0;
    double ceiling_sample = 0;
    std::uint64_t ceiling_until = 0;
    std::uint64_t ceiling_check_since = 0;

    // Episodes, holds, probes, compete.
    std::uint64_t episode_start = 0;
    double episode_rate = 0, episode_max_q = 0, episode_max_delivery = 0;
    std::uint64_t hold_start = 0;
    double hold_rate = 0, hold_max_delivery = 0, hold_max_q = 0;
    std::uint64_t probe_start = 0, probe_end = 0;
    std::uint64_t ack_gap_until = 0;
    bool have_rx_seen = false;
    std::int64_t last_rx_time_seen = 0;
    std::uint64_t high_q_since = 0;
    double high_q_at_start = 0;
    std::uint64_t drain_until = 0;
    double startup_best = 0;
    std::uint32_t startup_flat_rounds = 0;
    std::uint32_t slope_hits = 0;
    std::uint64_t compete_probe_start = 0, compete_probe_end = 0;
    double slope_before_probe = 0;
    std::uint64_t next_compete_probe = 0;
    std::uint32_t compete_exit_hits = 0;
    bool compete_slow_start = false;
    std::uint32_t compete_low_rounds = 0;
    double episode_reference = 0;
    std::uint32_t high_q_rounds = 0, low_q_rounds = 0, growth_streak = 0, loss_streak = 0;
    double w_max = 0, cubic_k = 0;
    std::uint64_t cubic_epoch = 0;
    std::int64_t compete_delay_at_entry = 0;
    double compete_loss_at_entry = 0;

    // Loss and slope values.
    double loss_round = 0;
    std::uint64_t loss_round_packets = 0;
    double prev_loss_round = 0;
    std::uint64_t prev_loss_round_packets = 0;
    std::uint64_t lost_last_round = 0;
    double slope = 0, slope_z = 0;
    std::uint64_t slope_time = 0;

    // Counters for the log.
    std::uint32_t probes = 0;
    std::uint64_t cuts_slope = 0, cuts_delay = 0, cuts_loss = 0, cuts_skipped = 0, holds = 0, stalls = 0,
                  ack_gaps = 0, compete_entries = 0;
    double share = 1.0;

    // Actions.
    void cut(std::uint64_t now, double beta);
    void hold(std::uint64_t now, double slope);
    void release_hold(std::uint64_t now, bool timed_out);
    void enter_drain(std::uint64_t now, bool from_slope, double x);
    void enter_compete(std::uint64_t now);
    void set_probe_floor(std::uint64_t now, double x);
    void learn_ceiling(std::uint64_t now, double r);
    void set_next_round(std::uint64_t now) { next_round = now + round_len(); }

private:
    bool background() const { return cfg.policy == RatePolicy::Background; }
    double recent_delivery_max() const;
    void update_cut_ref(std::uint64_t now, double base);
    std::optional<double> delivery_sample(std::uint64_t sample_sent, double& uncapped);
    void delay_step(const AckSample& a);
    void startup_step(const AckSample& a);
    void cruise_step(const AckSample& a);
    void compete_step(const AckSample& a);
    void store_fit(const SlopeFit& f);

    mutable std::vector<std::pair<double, double>> fit_points_;  // scratch of delay_slope, kept for its capacity
};

}  // namespace ostrand
