#pragma once
// The controller's words and records that both its public face (falcon.hpp) and its model
// (falcon_model.hpp) speak: phases and their causes, the configuration, an acknowledgement's
// sample and the readings.

#include <cstdint>
#include <optional>
#include <string_view>

#include "engine/transport/cc/lane_group.hpp"
#include "engine/transport/cc/rate_policy.hpp"
#include "platform/time_units.hpp"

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
    MonoTime at;
};

struct RateConfig {
    std::optional<double> expect_rate;
    double max_rate = 0;
    double min_rate = 0;
    double start_rate = 0;
    std::uint64_t lanes = 1;
    RatePolicy policy = RatePolicy::Auto;
    std::shared_ptr<LaneGroup> group;  // shared by the lanes of one transfer; none with one lane
    // What the handshake measured before any data: its round trip (zero = none) and the path's
    // rate where the hello exchange gives a sample of it (bytes/s per lane; 0 = none).
    Duration first_rtt{};
    double first_rate = 0;
};

// The transfer's rates spread evenly over its lanes, and the group they share.
RateConfig lane_rate_config(std::optional<double> expect, double max_rate, double min_rate, double start_rate,
                            RatePolicy policy, std::uint64_t lanes);
// Hands the handshake's round trip and the transfer's rate sample (bytes/s; 0 = none) to each lane.
void seed_from_handshake(RateConfig& c, Duration rtt, double rate);

// The receiver's clock, its delay stamp and its hold come as the acknowledgement carries them: µs
// counts of the receiver's own clock, not instants of ours.
struct AckSample {
    MonoTime now;
    Duration srtt{};
    Duration min_rtt{};  // zero = none yet
    MonoTime sample_sent;  // send time of the packet that gave an RTT sample; MonoTime{} = none
    std::uint64_t newly_acked = 0;
    std::uint64_t newly_lost = 0;
    std::uint32_t rx_clock = 0;
    std::uint32_t ack_delay = 0;  // µs the receiver held its largest packet before acknowledging it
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

}  // namespace ostrand
