#pragma once
// falcon: the sender's rate-based congestion controller, one per lane. It paces at `rate` ×
// `gain` and moves `rate` from three kinds of evidence: the delivery rate measured on the
// receiver's clock, the one-way queueing delay (base, recent minimum, jitter, slope) and the loss
// share per round. It takes the time as an argument everywhere, so a simulated clock can drive it;
// nothing here touches a socket or a thread.
//
// This header is what the lane code uses: the configuration, the inputs, the pacing rate and
// in-flight limit, and the readings. The phases (Startup, Drain, Cruise, Compete) and the
// estimators they share live beside it in cc/, over the model in falcon_model.hpp.
//
// Units: times u64 ns; delays and jitter µs (delays signed, relative to the first sample);
// rates f64 bytes/s per lane.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/transport/cc/lane_group.hpp"
#include "engine/transport/cc/rate_policy.hpp"

namespace ostrand {

namespace falcon {
struct Model;
}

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
    ~RateState();
    RateState(RateState&&) noexcept;
    RateState& operator=(RateState&&) noexcept;

    // Inputs. `on_round` runs from `on_ack` when a round ends; tests call it directly.
    void on_ack(const AckSample& a);
    void on_round(std::uint64_t now);
    // Loss found by the sender's own timers.
    void add_lost(std::uint64_t packets);
    // What the sender put on the wire, in bytes of flight size.
    void on_sent(std::uint64_t now, std::uint64_t bytes);
    // The sender ran out of data, or its window or the receiver's limit stopped it. The round counts
    // as send-limited, and growth waits, only when it also sent clearly less than its pacing allowed.
    void mark_send_limited();
    // The lane woke `late` ns after its pacing time and the pacer gave up `given_up` ns of it: the
    // processor was elsewhere, which says nothing about what the sender had to send, so that time
    // is not owed. While the lane sleeps only the bottleneck's queue keeps the path busy, so the
    // queue target covers the late wakes that keep coming.
    void on_late_wake(std::uint64_t now, std::uint64_t late, std::uint64_t given_up);

    // What the sender paces and limits by.
    double pacing_rate() const;
    std::uint64_t inflight_limit(std::uint64_t rtt_ns) const;
    double btl_bw() const;

    // Readings for the rate log, the lane statistics and the tests.
    RateSnapshot snapshot() const;
    const RateConfig& config() const;
    FalconPhase phase() const;
    const std::optional<PhaseChange>& last_change() const;
    double q_target() const;
    double loss_base() const;
    // The least-squares slope of the delay samples sent in [a, b] (of their recent minima, or of
    // the raw samples), in seconds of delay per second; none with too few samples or a singular fit.
    std::optional<SlopeFit> delay_slope(std::uint64_t a, std::uint64_t b, bool recent_minima) const;

private:
    // Tests set up states that acknowledgements take long to reach.
    friend struct FalconTestPeer;

    std::unique_ptr<falcon::Model> model_;
};

}  // namespace ostrand
