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
// Units: instants and spans on the engine's monotonic clock (MonoTime, Duration); delays and
// jitter µs (delays signed, relative to the first sample); rates f64 bytes/s per lane.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/transport/cc/falcon_types.hpp"
#include "engine/transport/cc/lane_group.hpp"
#include "engine/transport/cc/rate_policy.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace falcon {
struct Model;
}

class RateState {
public:
    explicit RateState(const RateConfig& cfg);
    ~RateState();
    RateState(RateState&&) noexcept;
    RateState& operator=(RateState&&) noexcept;

    // Inputs. `on_round` runs from `on_ack` when a round ends; tests call it directly.
    void on_ack(const AckSample& a);
    void on_round(MonoTime now);
    // Loss found by the sender's own timers.
    void add_lost(std::uint64_t packets);
    // What the sender put on the wire, in bytes of flight size.
    void on_sent(MonoTime now, std::uint64_t bytes);
    // The sender ran out of data, or its window or the receiver's limit stopped it. The round counts
    // as send-limited, and growth waits, only when it also sent clearly less than its pacing allowed.
    void mark_send_limited();
    // The lane woke `late` after its pacing time and the pacer gave up `given_up` of it: the
    // processor was elsewhere, which says nothing about what the sender had to send, so that time
    // is not owed. While the lane sleeps only the bottleneck's queue keeps the path busy, so the
    // queue target covers the late wakes that keep coming.
    void on_late_wake(MonoTime now, Duration late, Duration given_up);
    // Before data: `rtt` is the least round trip the lane's control dialogue measured (zero = none; a
    // lane of several then takes the one its first lane measured). Sizes the start as the
    // handshake's round trip does, unless one was given or Startup already grew or saw a rate carried.
    void on_first_rtt(Duration rtt);

    // What the sender paces and limits by.
    double pacing_rate() const;
    std::uint64_t inflight_limit(Duration rtt) const;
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
    std::optional<SlopeFit> delay_slope(MonoTime a, MonoTime b, bool recent_minima) const;

private:
    // Tests set up states that acknowledgements take long to reach.
    friend struct FalconTestPeer;

    std::unique_ptr<falcon::Model> model_;
};

}  // namespace ostrand
