#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/cc/falcon.hpp"
#include "engine/transport/cc/falcon_model.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// Reaches into the controller's records to set up states that acknowledgements take long to reach.
struct FalconTestPeer {
    RateState& s;
    double& rate() { return s.model_->rate_; }
    double& gain() { return s.model_->gain_; }
    FalconPhase& phase() { return s.model_->phase_; }
    Duration& min_rtt() { return s.model_->min_rtt_; }
    Duration& path_rtt() { return s.model_->path_rtt_; }
    Duration& rtt() { return s.model_->rtt_; }
    auto& pacing_log() { return s.model_->pacing_log_; }
    MonoTime drain_until() const { return s.model_->drain_until_; }
    auto& round() { return s.model_->round_; }
    auto& delivery() { return s.model_->delivery_; }
    auto& delay() { return s.model_->delay_; }
    auto& slope() { return s.model_->slope_; }
    auto& loss() { return s.model_->loss_; }
    auto& startup() { return s.model_->startup_; }
    auto& cruise() { return s.model_->cruise_; }
    auto& cut() { return s.model_->cut_; }
    auto& probe() { return s.model_->probe_; }
    auto& compete() { return s.model_->compete_; }
    auto& train() { return s.model_->train_; }
    void enter_drain(MonoTime now, PhaseCause why) { s.model_->enter_drain(now, why); }
    void enter_compete(MonoTime now) { s.model_->enter_compete(now); }
    void delay_cut_check(MonoTime now, Duration since_cut) { s.model_->delay_cut_check(now, MonoTime{}, since_cut); }
    bool draining_startup_queue(MonoTime now) { return s.model_->draining_startup_queue(now); }
};

namespace {

FalconTestPeer peer(RateState& s) { return FalconTestPeer{s}; }

// The instant a span after the clock's origin.
constexpr MonoTime at(Duration d) { return MonoTime{} + d; }

// The last phase change as "From -> To (cause)".
std::string change_text(const RateState& s) {
    if (!s.last_change()) return "none";
    const PhaseChange& c = *s.last_change();
    return std::string(phase_name(c.from)) + " -> " + std::string(phase_name(c.to)) + " (" +
           std::string(cause_name(c.why)) + ")";
}

RateConfig cfg(double max_rate, double min_rate = 0, double start = 0, RatePolicy p = RatePolicy::Auto,
               std::uint64_t lanes = 1) {
    return lane_rate_config(std::nullopt, max_rate, min_rate, start, p, lanes);
}

TEST(Falcon, StartRatesFloorsAndLaneShares) {
    struct Case {
        RateConfig c;
        double start;
        double paced;
    };
    for (const Case& c : {
             Case{cfg(1e9), 125000, 125000},                                  // start 0, min 0
             Case{cfg(100000), 100000, 100000},                               // maximum below the start
             Case{cfg(50000), 50000, 50000},                                  // floor never above the maximum
             Case{cfg(1e9, 0, NAN), 125000, 125000},                          // NaN start counts as absent
             Case{cfg(1e9, 0, 4e6, RatePolicy::Auto, 2), 2e6, 2e6},           // shared over lanes
             Case{cfg(2.5e7, 0, 0, RatePolicy::Fixed, 2), 1.25e7, 1.25e7},    // fixed: the maximum
         }) {
        RateState s(c.c);
        EXPECT_DOUBLE_EQ(s.snapshot().rate, c.start);
        EXPECT_DOUBLE_EQ(s.pacing_rate(), c.paced);
    }
    RateState two(cfg(12'500'000, 0, 0, RatePolicy::Auto, 2));  // 100 Mbit/s over two lanes
    EXPECT_DOUBLE_EQ(two.config().max_rate, 6'250'000);
    RateState f(cfg(1e8, 0, 0, RatePolicy::Fixed));
    EXPECT_EQ(f.phase(), FalconPhase::Fixed);
}

// What the handshake measured sizes the start: its round trip a first window of 50 kB over the
// transfer's lanes (a short path starts faster, a long one no slower than the start rate), a rate
// sample half of itself; a remembered or given start above both stays, the maximum caps them all,
// and the first rounds last the handshake's round trip rather than the 100 ms assumed without it.
TEST(Falcon, StartFromTheHandshakeUnlessTheStartIsHigher) {
    struct Case {
        double start;  // the transfer's, bytes/s
        std::uint64_t lanes;
        Duration rtt;
        double sample, max_rate;
        double lane_rate;
    };
    for (const Case& c : {
             Case{2.5e6, 1, {}, 0, 1e12, 2.5e6},                 // nothing measured: the start rate
             Case{2.5e6, 1, 100 * kMs, 0, 1e12, 2.5e6},          // long: 50 kB per RTT is less
             Case{2.5e6, 1, 20 * kMs, 0, 1e12, 2.5e6},           // 20 ms: the same rate
             Case{2.5e6, 1, 5 * kMs, 0, 1e12, 1e7},              // short: 50 kB per 5 ms
             Case{2.5e6, 4, 5 * kMs, 0, 1e12, 2.5e6},            // the window is the transfer's
             Case{2.5e6, 1, 100 * kUs, 0, 1e12, 5e7},            // under 1 ms counts as 1 ms
             Case{2.5e6, 4, 100 * kMs, 125e6, 1e12, 125e6 / 8},  // a sample: half of it, per lane
             Case{2.5e6, 1, 100 * kMs, NAN, 1e12, 2.5e6},        // a NaN sample counts as none
             Case{100e6, 4, 100 * kMs, 125e6, 1e12, 25e6},       // a remembered start above both
             Case{2.5e6, 1, 100 * kMs, 125e6, 40e6, 40e6},       // the maximum caps it
         }) {
        RateConfig rc = lane_rate_config(std::nullopt, c.max_rate, 0, c.start, RatePolicy::Auto, c.lanes);
        seed_from_handshake(rc, c.rtt, c.sample);
        RateState s(rc);
        EXPECT_DOUBLE_EQ(s.snapshot().rate, c.lane_rate) << c.start << " " << c.lanes << " " << to_ns(c.rtt) << " " << c.sample;
        EXPECT_EQ(peer(s).rtt(), c.rtt == Duration{} ? 100 * kMs : std::max(c.rtt, kMs));
    }
}

// A rate sample is expected like a given rate: Startup grows to 1.1 × it, then by a tenth a round,
// instead of doubling past it into the queue.
TEST(Falcon, StartupGrowsPastTheRateSampleByATenth) {
    RateConfig rc = cfg(1e12, 0, 2.5e6);
    seed_from_handshake(rc, 100 * kMs, 100e6);
    RateState s(rc);
    EXPECT_DOUBLE_EQ(peer(s).rate(), 50e6);
    peer(s).round().max_delivery = 1e6;
    s.on_round(MonoTime{});
    EXPECT_DOUBLE_EQ(peer(s).rate(), 100e6);  // doubles up to the sample's 1.1 ×, not past twice the rate
    peer(s).round().max_delivery = 1e8;
    s.on_round(MonoTime{});
    EXPECT_DOUBLE_EQ(peer(s).rate(), 110e6);
    peer(s).round().max_delivery = 1e9;
    s.on_round(MonoTime{});
    EXPECT_DOUBLE_EQ(peer(s).rate(), 121e6);
}

TEST(Falcon, InflightLimitAndLossBase) {
    RateState s(cfg(1e7, 1e7, 1e7));
    EXPECT_EQ(s.inflight_limit(1 * kMs), 266'000u);
    EXPECT_EQ(s.inflight_limit(50 * kMs), 1'096'000u);
    EXPECT_EQ(s.loss_base(), 0);
    peer(s).loss().rounds.push_back({0.01, 100});
    EXPECT_NEAR(s.loss_base(), 0.0299, 0.0001);
    peer(s).loss().rounds.push_back({0.02, 1000});  // large rounds count as measured
    EXPECT_NEAR(s.loss_base(), 0.02, 1e-12);
}

AckSample ack(MonoTime now, std::uint32_t rx_clock, std::uint64_t bytes, std::uint32_t delay, std::uint32_t count,
              MonoTime sent = {}) {
    AckSample a;
    a.now = now;
    a.srtt = 40 * kMs;
    a.min_rtt = 40 * kMs;
    a.sample_sent = sent;
    a.rx_clock = rx_clock;
    a.bytes_received = bytes;
    a.delay_sample = delay;
    a.packet_count = count;
    return a;
}

TEST(Falcon, ClocksUnwrapAndZeroCountSamplesAreIgnored) {
    RateState s(cfg(1e9));
    s.on_ack(ack(at(kMs), 4'294'967'000u, 0, 1000, 1));
    s.on_ack(ack(at(2 * kMs), 100, 0, 1000, 0));  // receiver clock wrapped; no delay sample
    EXPECT_EQ(peer(s).delivery().rx_time, 396);
    EXPECT_EQ(peer(s).delay().jitter, 0);
    EXPECT_EQ(peer(s).delay().recent.size(), 1u);
    s.on_ack(ack(at(20 * kMs), 200, 0, 1500, 2));  // the first sample left the 10 ms recent window
    EXPECT_EQ(peer(s).delay().sample, 500);
    EXPECT_DOUBLE_EQ(peer(s).delay().jitter, 500 * 0.0625);
    EXPECT_EQ(peer(s).delay().q, 500);
}

TEST(Falcon, DeliveryRateNeedsSpacedAcks) {
    RateState s(cfg(1e9));
    s.on_ack(ack(at(kMs), 0, 0, 0, 0));
    s.on_ack(ack(at(2 * kMs), 19'999, 1'000'000, 0, 0));  // 20 ms of receiver clock is the spacing at 40 ms RTT
    EXPECT_EQ(s.btl_bw(), 0);
    s.on_ack(ack(at(3 * kMs), 20'000, 1'000'000, 0, 0));
    EXPECT_NEAR(s.btl_bw(), 1'000'000 / 0.02 * 1500 / 1472, 1e-3);
}

TEST(Falcon, DelaySlopeNeedsSixSamplesCoveringTheWindow) {
    RateState s(cfg(1e9));
    for (std::uint64_t i = 0; i < 5; ++i) peer(s).slope().samples.push_back({at(i * 20 * kMs), std::int64_t(i * 1000), 0});
    EXPECT_FALSE(s.delay_slope(MonoTime{}, at(100 * kMs), false));
    peer(s).slope().samples.push_back({at(100 * kMs), 5000, 0});
    auto f = s.delay_slope(MonoTime{}, at(100 * kMs), false);
    ASSERT_TRUE(f);
    EXPECT_NEAR(f->slope, 0.05, 1e-9);  // 1 ms of delay per 20 ms sent
    RateState t(cfg(1e9));
    // 70 % of the window.
    for (std::uint64_t i = 0; i < 6; ++i) peer(t).slope().samples.push_back({at(i * 14 * kMs), 0, 0});
    EXPECT_FALSE(t.delay_slope(MonoTime{}, at(100 * kMs), false));
}

TEST(Falcon, StartupDoublesOrFollowsTheExpectedRate) {
    RateState s(cfg(1e12, 0, 1e6));
    peer(s).startup().best = 0;
    peer(s).round().max_delivery = 1;  // a growing estimate each round keeps the pipe "not full"
    for (int i = 0; i < 2; ++i) {
        peer(s).round().max_delivery = std::pow(10, i + 1) * 1e6;
        s.on_round(MonoTime{});
    }
    EXPECT_EQ(s.phase(), FalconPhase::Startup);
    EXPECT_DOUBLE_EQ(peer(s).rate(), 4e6);

    RateState e(lane_rate_config(40e6, 1e12, 0, 30e6, RatePolicy::Auto, 1));
    peer(e).round().max_delivery = 1e6;
    e.on_round(MonoTime{});
    EXPECT_DOUBLE_EQ(peer(e).rate(), 44e6);
    peer(e).round().max_delivery = 1e8;
    e.on_round(MonoTime{});
    EXPECT_DOUBLE_EQ(peer(e).rate(), 44e6 * 1.1);
}

// The round trip a lane's control dialogue measured before data sizes its start as the handshake's
// does, also after acknowledgements of control packets. A lane of several that measured none takes
// its first lane's, which starts first; a lane whose Startup already grew, that was given a round
// trip, or that holds a fixed rate keeps its own.
TEST(Falcon, FirstRoundTripFromTheControlDialogue) {
    const RateConfig two = cfg(1e12, 0, 2.5e6, RatePolicy::Auto, 2);
    RateState first(two), second(two), grown(two);
    first.on_ack(ack(at(kSec), 0, 0, 0, 0));  // a control packet's
    first.on_first_rtt(5 * kMs);
    EXPECT_DOUBLE_EQ(first.snapshot().rate, 50'000.0 / 2 / 0.005);
    EXPECT_EQ(peer(first).rtt(), 5 * kMs);
    second.on_first_rtt(Duration{});
    EXPECT_DOUBLE_EQ(second.snapshot().rate, 50'000.0 / 2 / 0.005);
    peer(grown).startup().grown_at = at(kSec);
    grown.on_first_rtt(5 * kMs);
    EXPECT_DOUBLE_EQ(grown.snapshot().rate, 2.5e6 / 2);

    RateConfig given = cfg(1e12, 0, 2.5e6);
    seed_from_handshake(given, 100 * kMs, 0);
    RateState g(given);
    g.on_first_rtt(5 * kMs);
    EXPECT_EQ(peer(g).rtt(), 100 * kMs);
    RateState fixed(cfg(1e8, 0, 0, RatePolicy::Fixed));
    fixed.on_first_rtt(5 * kMs);
    EXPECT_DOUBLE_EQ(fixed.pacing_rate(), 1e8);
    RateState alone(cfg(1e12, 0, 2.5e6));
    alone.on_first_rtt(Duration{});  // nothing measured, no siblings: the start rate
    EXPECT_DOUBLE_EQ(alone.snapshot().rate, 2.5e6);
}

// The lane's first packet at its rate, and 2 ms later the one after which a train starts if the
// lane sends one; then the train in two batches of 48 kB, at kTrainAt and 240 µs later.
constexpr MonoTime kTrainAt = at(kSec + 3 * kMs);
void arm(RateState& s) {
    s.on_sent(at(kSec), 1'500);
    s.on_sent(at(kSec + 2 * kMs), 1'500);
}
void send_train(RateState& s) {
    arm(s);
    s.on_sent(kTrainAt, 48'000);
    s.on_sent(kTrainAt + 240 * kUs, 48'000);
}

// The first lane of a cold transfer sends 64 packets back to back 2 ms after its first ones (which
// go out at its rate, beside the other lanes' first packets, while the queue is empty), where the
// handshake's round trip shows a path long enough that the start sends that much in it anyway; a
// start that expects a remembered or given rate or has the hello exchange's sample, a further lane,
// a fixed or background rate and a start already that fast send none. After the train the lane waits as long as the train takes at
// its rate, or paces at it once the train is held back for a millisecond.
TEST(Falcon, FirstTrainOnlyForAColdStartOnALongPath) {
    struct Case {
        const char* name;
        RateConfig c;
        Duration rtt;
        bool train;
    };
    const RateConfig remembered = lane_rate_config(100e6, 1e12, 0, 75e6, RatePolicy::Auto, 1);
    RateConfig hello_sample = cfg(1e12, 0, 2.5e6);
    seed_from_handshake(hello_sample, 100 * kMs, 100e6);
    for (const Case& c : {
             Case{"cold, 100 ms", cfg(1e12, 0, 2.5e6), 100 * kMs, true},
             Case{"cold, 40 ms", cfg(1e12, 0, 2.5e6), 40 * kMs, true},
             Case{"cold, 20 ms: the start sends half a train in it", cfg(1e12, 0, 2.5e6), 20 * kMs, false},
             Case{"no round trip measured", cfg(1e12, 0, 2.5e6), {}, false},
             Case{"a remembered rate", remembered, 100 * kMs, false},
             Case{"a sample from the hello exchange", hello_sample, 100 * kMs, false},
             Case{"fixed", cfg(1e8, 0, 0, RatePolicy::Fixed), 100 * kMs, false},
             Case{"background", cfg(1e12, 0, 2.5e6, RatePolicy::Background), 100 * kMs, false},
             Case{"a start as fast as the train makes it", cfg(1e12, 0, 100e6), 100 * kMs, false},
         }) {
        RateState s(c.c);
        s.on_first_rtt(c.rtt);
        const double paced = s.pacing_rate();
        s.on_sent(at(kSec), 1'500);
        EXPECT_DOUBLE_EQ(s.pacing_rate(), paced) << c.name;
        s.on_sent(at(kSec + 2 * kMs), 1'500);
        EXPECT_EQ(s.pacing_rate() == 200e6, c.train) << c.name;
    }
    const RateConfig two = cfg(1e12, 0, 2.5e6, RatePolicy::Auto, 2);
    RateState first(two), second(two);
    for (RateState* s : {&first, &second}) {
        s->on_first_rtt(100 * kMs);
        arm(*s);
    }
    EXPECT_DOUBLE_EQ(first.pacing_rate(), 200e6);
    EXPECT_DOUBLE_EQ(second.pacing_rate(), 2.5e6 / 2);

    RateState s(cfg(1e12, 0, 2.5e6));
    s.on_first_rtt(100 * kMs);
    arm(s);
    s.on_sent(kTrainAt, 48'000);
    EXPECT_DOUBLE_EQ(s.pacing_rate(), 200e6);
    s.on_sent(kTrainAt + 240 * kUs, 48'000);
    EXPECT_DOUBLE_EQ(s.pacing_rate(), 2.5e6 / 2);  // the last batch waits out the whole train
    s.on_sent(kTrainAt + 39 * kMs, 1'500);
    EXPECT_DOUBLE_EQ(s.pacing_rate(), 2.5e6);
    RateState held(cfg(1e12, 0, 2.5e6));
    held.on_first_rtt(100 * kMs);
    arm(held);
    held.on_sent(kTrainAt, 1'500);
    held.on_sent(kTrainAt + kMs, 1'500);
    held.on_sent(kTrainAt + 2 * kMs, 1'500);
    EXPECT_DOUBLE_EQ(held.pacing_rate(), 2.5e6);
}

// The spacing at which the receiver took the train's packets is the path's rate: Startup goes to
// half of it at once and expects it. Its edges: a receiver that held an acknowledgement (the time
// it took the packet counts), a train acknowledged once, a span shorter than the receiver's
// batching, too few bytes, a delivery faster than the train was sent, and a sample slower than the
// start, which a stalled receiver gives, leave the start alone or are bounded.
TEST(Falcon, FirstTrainSampleAndItsEdges) {
    struct Mark {
        std::uint32_t rx_us, held_us;
        std::uint64_t bytes;
    };
    struct Case {
        const char* name;
        std::vector<Mark> marks;
        double sampled;  // the path's rate taken, bytes/s; 0 = none
    };
    constexpr double kWire = 1500.0 / 1472;
    constexpr std::uint64_t kHalf = 32 * 1472;
    for (const Case& c : {
             Case{"two marks", {{0, 0, kHalf}, {400, 0, 2 * kHalf}}, kHalf * kWire / 400e-6},
             Case{"a held acknowledgement", {{0, 0, kHalf}, {1'400, 1'000, 2 * kHalf}}, kHalf * kWire / 400e-6},
             Case{"three marks: the longest span", {{0, 0, 1472}, {200, 0, kHalf}, {600, 0, 2 * kHalf}},
                  (2 * kHalf - 1472) * kWire / 600e-6},
             Case{"one mark", {{0, 0, 2 * kHalf}}, 0},
             Case{"batched by the receiver", {{0, 0, kHalf}, {100, 0, 2 * kHalf}}, 0},
             Case{"too few bytes", {{0, 0, kHalf}, {400, 0, kHalf + 8 * 1472}}, 0},
             Case{"bytes that went back", {{0, 0, kHalf}, {400, 0, kHalf - 1472}}, 0},
             Case{"faster than it left", {{0, 0, kHalf}, {250, 0, 3 * kHalf}}, 200e6},
             Case{"slower than the start", {{0, 0, kHalf}, {40'000, 0, 2 * kHalf}}, 0},
         }) {
        RateState s(cfg(1e12, 0, 2.5e6));
        s.on_first_rtt(100 * kMs);
        send_train(s);
        MonoTime now = at(kSec + 100 * kMs);
        // Acknowledgements of a 100 ms path, spaced too closely for a delivery sample.
        auto on_ack = [&](AckSample a) {
            a.srtt = a.min_rtt = 100 * kMs;
            s.on_ack(a);
            now += kMs;
        };
        for (const Mark& m : c.marks) {
            AckSample a = ack(now, m.rx_us, m.bytes, 1000, 32, kTrainAt + 240 * kUs);
            a.ack_delay = m.held_us;
            on_ack(a);
        }
        on_ack(ack(now, c.marks.back().rx_us + 1, 2 * kHalf + 1472, 1000, 1, at(kSec + 50 * kMs)));  // past the train
        EXPECT_EQ(peer(s).train().step, falcon::Train::Step::Off) << c.name;
        EXPECT_NEAR(peer(s).startup().sampled, c.sampled, 1) << c.name;
        EXPECT_NEAR(s.snapshot().rate, c.sampled > 0 ? c.sampled / 2 : 2.5e6, 1) << c.name;
    }
}

// A further lane of the transfer takes its share of the first lane's sample on its next
// acknowledgement, as long as its Startup has not seen the path fall short.
TEST(Falcon, FurtherLanesTakeTheFirstTrainsSample) {
    const RateConfig two = cfg(1e12, 0, 2.5e6, RatePolicy::Auto, 2);
    RateState first(two), second(two), short_of(two);
    first.on_first_rtt(100 * kMs);
    send_train(first);
    first.on_ack(ack(at(kSec + 100 * kMs), 0, 32 * 1472, 1000, 32, kTrainAt));
    first.on_ack(ack(at(kSec + 101 * kMs), 400, 64 * 1472, 1000, 32, kTrainAt + 240 * kUs));
    const double path = 32 * 1500 / 400e-6;
    EXPECT_NEAR(first.snapshot().rate, path / 2 / 2, 1);
    peer(short_of).startup().short_since = at(kSec);
    for (RateState* s : {&second, &short_of}) s->on_ack(ack(at(kSec + 102 * kMs), 0, 1472, 1000, 1, at(kSec + kMs)));
    EXPECT_NEAR(second.snapshot().rate, path / 2 / 2, 1);
    EXPECT_NEAR(peer(second).startup().sampled, path / 2, 1);
    EXPECT_DOUBLE_EQ(short_of.snapshot().rate, 2.5e6 / 2);
}

// A round that ends with a queue worth draining is not doubled: a doubling then would pour a
// whole round at twice the path's rate into its buffer. The estimate still grew, so it is not flat.
TEST(Falcon, StartupDoesNotDoubleIntoAFillingQueue) {
    struct Case {
        double q_us;
        double rate;
    };
    for (const Case c : {Case{4'000, 4e6}, Case{6'000, 2e6}}) {
        RateState s(cfg(1e12, 0, 1e6));
        peer(s).round().max_delivery = 1e6;
        s.on_round(MonoTime{});
        ASSERT_DOUBLE_EQ(peer(s).rate(), 2e6);
        peer(s).delay().q = c.q_us;
        peer(s).round().max_delivery = 2e6;
        s.on_round(MonoTime{});
        EXPECT_EQ(s.phase(), FalconPhase::Startup) << c.q_us;
        EXPECT_DOUBLE_EQ(peer(s).rate(), c.rate) << c.q_us;
        EXPECT_EQ(peer(s).startup().flat_rounds, 0u) << c.q_us;
    }
}

// While a lane sleeps, only the bottleneck's queue keeps the path busy: the queue target covers
// the late wakes that keep coming, from the second longest of the last one to two seconds, so that
// one hiccup alone moves nothing; and it falls back once they stop.
TEST(Falcon, QueueTargetCoversLateWakesThatRecur) {
    struct Case {
        std::vector<std::pair<Duration, Duration>> wakes;  // (time since the origin, how late)
        Duration then;                                     // a round ends here
        double target_us;
    };
    const Duration s = kSec;
    for (const Case& c : {Case{{}, s, 2'500},
                          Case{{{s / 10, 40 * kMs}}, s / 5, 2'500},
                          Case{{{s / 10, 9 * kMs}, {s / 5, 7 * kMs}, {s / 4, 30 * kMs}}, s / 2, 9'000},
                          Case{{{s / 10, 9 * kMs}, {s + s / 10, 8 * kMs}}, s + s / 5, 8'000},
                          Case{{{s / 10, 9 * kMs}, {s / 5, 8 * kMs}}, 3 * s, 2'500}}) {
        RateState r(cfg(1e9));
        for (auto [t, late] : c.wakes) r.on_late_wake(at(t), late, Duration{});
        r.on_round(at(c.then));
        EXPECT_DOUBLE_EQ(r.q_target(), c.target_us) << c.wakes.size() << " wakes, round at " << to_ns(c.then);
    }
}

TEST(Falcon, StartupLeavesAfterThreeFlatRounds) {
    RateState s(cfg(1e12));
    peer(s).round().max_delivery = 1e6;
    s.on_round(MonoTime{});  // best 1e6
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(s.phase(), FalconPhase::Startup) << i;
        peer(s).round().max_delivery = 1.1e6;
        s.on_round(MonoTime{});
    }
    EXPECT_EQ(s.phase(), FalconPhase::Drain);
    EXPECT_EQ(change_text(s), "Startup -> Drain (the pipe is full)");
}

TEST(Falcon, SmallRoundsRecordNoLoss) {
    RateState s(cfg(1e12));
    peer(s).round().delivered = 30;
    peer(s).round().lost = 19;
    s.on_round(MonoTime{});
    EXPECT_TRUE(peer(s).loss().rounds.empty());
    EXPECT_EQ(s.phase(), FalconPhase::Startup);
}

TEST(Falcon, DrainBecomesCruiseOneRoundAfterEntryEvenWithQueue) {
    RateState s(cfg(1e12));
    peer(s).enter_drain(MonoTime{}, PhaseCause::PipeFull);
    peer(s).delay().q = 100'000;
    s.on_round(peer(s).drain_until() - kNs);
    EXPECT_EQ(s.phase(), FalconPhase::Drain);
    s.on_round(peer(s).drain_until());
    EXPECT_EQ(s.phase(), FalconPhase::Cruise);
    EXPECT_EQ(change_text(s), "Drain -> Cruise (drain time is up)");
    // What is left of Startup's queue, Cruise drains rather than cuts for ...
    EXPECT_LT(peer(s).gain(), 1);
    // ... until it is down to target.
    peer(s).delay().q = 0;
    s.on_round(peer(s).drain_until() + kNs);
    EXPECT_EQ(peer(s).gain(), 1);
}

TEST(Falcon, LanPathsNeverCutOnLoss) {
    RateState s(cfg(1e12, 0, 1e8));
    peer(s).phase() = FalconPhase::Cruise;
    peer(s).min_rtt() = 300 * kUs;
    peer(s).delivery().round_maxima.push_back(5e7);
    for (int i = 0; i < 5; ++i) {
        peer(s).round().delivered = 900;
        peer(s).round().lost = 100;
        s.on_round(at(i * kSec));
    }
    EXPECT_EQ(s.snapshot().cuts_loss, 0u);
    // Held to 1.05 x the estimate at every round end, plus one round's additive step.
    EXPECT_LE(peer(s).rate(), 1.2 * 5e7);
    EXPECT_EQ(peer(s).cruise().loss_streak, 0u);
}

// Below the bottleneck estimate with the queue empty, Cruise closes half the gap each round (at
// least its step); with a queue, under the background policy or above the estimate, it takes its
// additive step only.
TEST(Falcon, CruiseRefillsHalfTheGapToTheEstimateWhileTheQueueIsEmpty) {
    constexpr double b = 1e7;                                        // 80 Mbit/s
    const double step = 0.25 * std::sqrt(b / 125'000) * 125'000;  // the step at 80 Mbit/s
    struct Case {
        const char* name;
        double rate, q;
        RatePolicy policy;
        double after;
    };
    for (const Case& c : {
             Case{"far below, empty", 0.9 * b, 0, RatePolicy::Auto, 0.95 * b},
             Case{"near, empty", 0.99 * b, 0, RatePolicy::Auto, 0.99 * b + step},
             Case{"far below, a queue", 0.9 * b, 1'500, RatePolicy::Auto, 0.9 * b + step},
             Case{"far below, background", 0.9 * b, 0, RatePolicy::Background, 0.9 * b + 0.25 * step},
             Case{"above", 1.01 * b, 0, RatePolicy::Auto, 1.01 * b + step},
         }) {
        RateState s(cfg(1e12, 0, 0, c.policy));
        peer(s).phase() = FalconPhase::Cruise;
        peer(s).min_rtt() = 100 * kMs;
        peer(s).rate() = c.rate;
        peer(s).round().max_delivery = b;
        peer(s).delay().q = c.q;
        s.on_round(at(10 * kSec));
        EXPECT_NEAR(peer(s).rate(), c.after, 1) << c.name;
    }
}

// After a delay cut the readings trail the queue by a one-way delay. Paced under the bottleneck
// estimate with the queue fallen from its height since the cut, the queue drains already: no second
// cut. At its height, paced above the estimate or three round trips on, the delay cut still comes.
TEST(Falcon, NoSecondDelayCutWhileTheQueueFallsUnderTheEstimate) {
    constexpr double b = 1e7;
    struct Case {
        const char* name;
        double rate, q;
        Duration since_cut;
        bool cuts;
    };
    for (const Case& c : {
             Case{"fallen, under the estimate", 0.97 * b, 4'000, 150 * kMs, false},
             Case{"at its height", 0.97 * b, 6'000, 150 * kMs, true},
             Case{"fallen, above the estimate", 1.02 * b, 4'000, 150 * kMs, true},
             Case{"fallen, three round trips on", 0.97 * b, 4'000, 300 * kMs, true},
         }) {
        RateState s(cfg(1e12));
        peer(s).phase() = FalconPhase::Cruise;
        peer(s).min_rtt() = 100 * kMs;
        peer(s).rate() = c.rate;
        peer(s).round().max_delivery = b;
        peer(s).cut().max_q_since = 6'000;
        peer(s).delay().q = c.q;
        peer(s).delay_cut_check(at(10 * kSec), c.since_cut);
        EXPECT_EQ(s.snapshot().cuts_delay, c.cuts ? 1u : 0u) << c.name;
        EXPECT_EQ(peer(s).rate() < c.rate, c.cuts) << c.name;
    }
}

// Cruise drains what is left of Startup's queue. The readings trail the bottleneck by the base round
// trip and the queue itself: once the pacing since the reading's packet left has drained the queue
// the readings still show (counted at half), the rate is paced in full; paced at the path's
// delivery, the queue is still there and the drain goes on.
TEST(Falcon, StartupsQueueDrainedByThePacingIsPacedInFullBeforeTheReadingsShowIt) {
    constexpr double d = 1e7;
    constexpr MonoTime now = at(10 * kSec);
    for (const auto& [paced, full] : {std::pair{0.6, true}, std::pair{1.0, false}}) {
        RateState s(cfg(1e12));
        peer(s).phase() = FalconPhase::Cruise;
        peer(s).min_rtt() = peer(s).path_rtt() = 100 * kMs;
        peer(s).rate() = d;
        peer(s).delivery().last = d;
        peer(s).delay().q = 25'000;  // 25 ms: its packet left 125 ms ago
        peer(s).cruise().startup_queue_until = now + kSec;
        peer(s).pacing_log().push_back({now - 200 * kMs, paced * d});
        EXPECT_TRUE(peer(s).draining_startup_queue(now)) << paced;
        EXPECT_EQ(peer(s).gain() == 1, full) << paced;
    }
}

TEST(Falcon, CompeteCubicDecreaseNeedsTwoLossesOnOneLaneOneOnThree) {
    for (std::uint64_t lanes : {1, 3}) {
        RateState s(lane_rate_config(std::nullopt, 1e12, 0, 1e7, RatePolicy::Auto, lanes));
        peer(s).enter_compete(MonoTime{});
        peer(s).round().delivered = 99;
        peer(s).round().lost = 1;  // one lost of 100: above the entry loss
        s.on_round(at(10 * kSec));
        EXPECT_EQ(s.snapshot().cuts_loss, lanes >= 2 ? 1u : 0u) << lanes;
    }
}

// ---- phase changes: one test per transition (the two above cover PipeFull and DrainTimeUp) ----

// An acknowledgement without a delay sample: the queue stays as the test set it.
AckSample tick(MonoTime now, MonoTime sent = {}) { return ack(now, 0, 0, 0, 0, sent); }

TEST(FalconPhases, StartupToDrainViaQueueGrew) {
    RateState s(cfg(1e12));
    peer(s).delay().q = 10'000;  // above max(2 x the 2.5 ms target, 5 ms)
    s.on_ack(tick(at(kSec)));
    peer(s).delay().q = 14'999;  // a round trip later, grown by less than half
    s.on_ack(tick(at(kSec + 40 * kMs)));
    EXPECT_EQ(s.phase(), FalconPhase::Startup);
    peer(s).delay().q = 15'000;
    s.on_ack(tick(at(kSec + 41 * kMs)));
    EXPECT_EQ(change_text(s), "Startup -> Drain (the queue grew)");
}

TEST(FalconPhases, StartupToDrainViaQueueHigh) {
    RateState s(cfg(1e12));
    peer(s).delay().q = 20'000;  // max(8 x 2.5 ms, 20 ms) itself
    s.on_ack(tick(at(kSec)));
    s.on_ack(tick(at(kSec + kMs)));
    EXPECT_EQ(s.phase(), FalconPhase::Startup);
    peer(s).delay().q = 20'001;
    s.on_ack(tick(at(kSec + 2 * kMs)));
    EXPECT_EQ(change_text(s), "Startup -> Drain (the queue is high)");
}

TEST(FalconPhases, StartupToDrainViaSteepSlope) {
    RateState s(cfg(1e12));
    // The raw delay of the last 40 ms sent rises by half a second per second ...
    for (std::uint64_t t = 0; t <= 40; t += 5)
        peer(s).slope().samples.push_back({at(kSec + t * kMs), std::int64_t(t * 500), 0});
    peer(s).delay().q = 6'000;  // ... and the queue grew by more than a quarter of that (5 ms)
    s.on_ack(tick(at(kSec + 80 * kMs), at(kSec + 40 * kMs)));
    EXPECT_EQ(s.phase(), FalconPhase::Startup);  // one steep slope is not enough
    s.on_ack(tick(at(kSec + 81 * kMs), at(kSec + 40 * kMs)));
    EXPECT_EQ(change_text(s), "Startup -> Drain (steep delay slope)");
    // Drain paces what the slope says the path carried: the rate then, over 1 + slope.
    EXPECT_NEAR(s.snapshot().rate, 125'000 / 1.5, 1e-3);
}

TEST(FalconPhases, StartupToDrainViaLossRose) {
    RateState s(cfg(1e12));
    struct Round {
        std::uint64_t delivered, lost;
    };
    // A clean round of 1000 packets makes the base loss 0; the bottleneck estimate keeps growing,
    // so only loss can end Startup.
    double delivery = 1e6;
    for (Round r : {Round{1000, 0}, Round{100, 11}}) {  // 9.9 %: not 10 % above the base
        peer(s).round().delivered = r.delivered;
        peer(s).round().lost = r.lost;
        peer(s).round().max_delivery = delivery *= 10;
        s.on_round(MonoTime{});
    }
    EXPECT_EQ(s.phase(), FalconPhase::Startup);
    peer(s).round().delivered = 100;
    peer(s).round().lost = 12;  // 10.7 %
    peer(s).round().max_delivery = delivery * 10;
    s.on_round(MonoTime{});
    EXPECT_EQ(change_text(s), "Startup -> Drain (loss rose)");
}

// A sender paces 10 kB every millisecond over a path 20 ms each way; the bottleneck passes all of
// it, then from 1.1 s only 8 kB a millisecond. Each acknowledgement carries the send time of the
// newest packet delivered, so a delivery sample is set against the sending of its own packets.
TEST(FalconPhases, StartupToDrainViaDeliveryFellShort) {
    RateState s(cfg(1e12, 0, 1e7));
    constexpr MonoTime kStart = at(kSec), kSqueeze = at(kSec + 100 * kMs);
    constexpr Duration kOneWay = 20 * kMs;
    double delivered = 0;  // bytes of flight size
    MonoTime grew_at, left_at, short_from;
    for (MonoTime t = kStart; t <= kStart + 200 * kMs && left_at == MonoTime{}; t += kMs) {
        s.on_sent(t, 10'000);
        if (t < kStart + 2 * kOneWay) continue;
        delivered += t < kSqueeze ? 10'000 : 8'000;
        const MonoTime newest_sent = kStart + duration_from_ns(static_cast<std::uint64_t>(delivered / 10'000 * to_ns(kMs)));
        const auto rx_us = static_cast<std::uint32_t>((t - kOneWay).time_since_epoch() / kUs);
        s.on_ack(ack(t, rx_us, static_cast<std::uint64_t>(delivered * 1472 / 1500), 0, 0, newest_sent));
        if (grew_at == MonoTime{} && s.snapshot().rate > 1e7) grew_at = t;
        if (short_from == MonoTime{} && t > kSqueeze && s.snapshot().phase == FalconPhase::Startup &&
            peer(s).startup().short_since != MonoTime{})
            short_from = t;
        if (s.phase() != FalconPhase::Startup) left_at = t;
    }
    // The path carried the start rate: it doubles as soon as a sample shows it, before the round
    // of 40 ms ends.
    EXPECT_EQ(s.snapshot().startup_end, PhaseCause::DeliveryFellShort);
    ASSERT_NE(grew_at, MonoTime{});
    EXPECT_LT(grew_at, kStart + 2 * kOneWay + 40 * kMs);
    // Delivery under 90 % of sending must hold a quarter round trip (10 ms) before Startup ends.
    ASSERT_NE(short_from, MonoTime{});
    EXPECT_GE(left_at, short_from + 10 * kMs);
    EXPECT_EQ(change_text(s), "Startup -> Drain (delivery fell short of sending)");
}

TEST(FalconPhases, DrainToCruiseViaQueueAtTarget) {
    RateState s(cfg(1e12));
    peer(s).enter_drain(MonoTime{}, PhaseCause::PipeFull);
    peer(s).delay().q = 2'501;  // above the 2.5 ms target, well before Drain's round is up
    s.on_round(at(kNs));
    EXPECT_EQ(s.phase(), FalconPhase::Drain);
    peer(s).delay().q = 2'500;
    s.on_round(at(2 * kNs));
    EXPECT_EQ(change_text(s), "Drain -> Cruise (the queue is at its target)");
    EXPECT_EQ(peer(s).gain(), 1);
}

TEST(FalconPhases, CruiseToDrainViaProbeFailed) {
    RateState s(cfg(1e12, 0, 1e7));
    peer(s).phase() = FalconPhase::Cruise;
    peer(s).probe().start = at(kSec);
    peer(s).probe().end = at(kSec + 50 * kMs);
    // During the probe the raw delay rose by half a second per second, and the queue is above
    // both its target and what that slope builds, by a quarter, over the probe (6.25 ms).
    for (std::uint64_t t = 0; t <= 50; t += 5)
        peer(s).slope().samples.push_back({at(kSec + t * kMs), std::int64_t(t * 500), 0});
    peer(s).delay().q = 10'000;
    s.on_ack(tick(at(kSec + 90 * kMs), at(kSec + 55 * kMs)));  // not yet 5 ms after its end
    EXPECT_EQ(s.phase(), FalconPhase::Cruise);
    s.on_ack(tick(at(kSec + 91 * kMs), at(kSec + 55 * kMs) + kNs));
    EXPECT_EQ(change_text(s), "Cruise -> Drain (a probe failed)");
    EXPECT_EQ(peer(s).probe().failed, 1u);
}

TEST(FalconPhases, CruiseToCompeteViaCompetingFlowUnlessBackground) {
    for (RatePolicy p : {RatePolicy::Auto, RatePolicy::Background}) {
        RateState s(cfg(1e12, 0, 1e6, p));
        peer(s).phase() = FalconPhase::Cruise;
        peer(s).cut().reference = 1e7;  // the rate before the queue stayed up
        peer(s).delay().q = 10'000;     // above the target, every round
        for (std::uint64_t i = 0; i < 7; ++i) s.on_round(at(i * kNs));
        EXPECT_EQ(s.phase(), FalconPhase::Cruise);
        s.on_round(at(7 * kNs));  // the eighth round, with the rate and the estimate far below 1e7
        if (p == RatePolicy::Auto)
            EXPECT_EQ(change_text(s), "Cruise -> Compete (a competing flow)");
        else
            EXPECT_EQ(s.phase(), FalconPhase::Cruise);
    }
}

// Beside a sibling whose Startup doubled within its last two rounds, a lane in Cruise does not take
// the queue for a competing flow: the sibling's growth fills it. Once the sibling's growth is two
// rounds old, or it left Startup, or it never grew, the queue that stays up is a competitor's.
TEST(FalconPhases, CruiseToCompeteViaCompetingFlowNotWhileASiblingStartupGrows) {
    struct Case {
        FalconPhase sibling;
        Duration grown_ago;  // zero: never grew
        bool competes;
    };
    for (const Case& c : {Case{FalconPhase::Startup, 100 * kMs, false}, Case{FalconPhase::Startup, 300 * kMs, true},
                          Case{FalconPhase::Startup, {}, true}, Case{FalconPhase::Cruise, 100 * kMs, true}}) {
        const RateConfig rc = cfg(1e12, 0, 1e6, RatePolicy::Auto, 2);
        RateState s(rc), sibling(rc);
        peer(sibling).phase() = c.sibling;
        const MonoTime now = at(10 * kSec);
        if (c.grown_ago != Duration{}) peer(sibling).startup().grown_at = now - c.grown_ago;
        peer(sibling).delay().q = 10'000;  // the same queue: its round does not double into it
        sibling.on_round(now);
        ASSERT_EQ(peer(sibling).startup().grown_at, c.grown_ago == Duration{} ? MonoTime{} : now - c.grown_ago);
        peer(s).phase() = FalconPhase::Cruise;
        peer(s).cut().reference = 1e7;  // the rate before the queue stayed up
        peer(s).delay().q = 10'000;     // worth draining, every round
        for (std::uint64_t i = 0; i < 8; ++i) s.on_round(now + i * kNs);
        EXPECT_EQ(s.phase(), c.competes ? FalconPhase::Compete : FalconPhase::Cruise)
            << phase_name(c.sibling) << " " << to_ns(c.grown_ago);
    }
}

// A share probe halves the sending from a slot of the shared clock, the first 0.2 to 2.2 s after
// entry: here the slot at 12 s. The queue held still before it; while it ran it fell by `fall` µs
// per ms, down to empty at most. Half a second per second is a lone flow's queue draining at half
// its rate: the queue is ours, also when it empties halfway through the probe and the delay stays
// flat after. A fifth is a flow that holds three fifths of the queue. A probe just after the
// round's loss rose is not judged: a competitor cutting for that loss would make the delay fall
// too. The lane wakes 10 ms into the slot, and the probe still covers the slot's window, which its
// siblings halve in too.
TEST(FalconPhases, CompeteToCruiseViaShareProbesFell) {
    struct Case {
        std::int64_t queue, fall;  // µs, µs per ms
        bool loss_rose;            // 30 ms before the slot
        const char* after;
    };
    for (const Case& c : {Case{20'000, 500, false, "Compete -> Cruise (share probes saw the delay fall)"},
                          Case{12'500, 500, false, "Compete -> Cruise (share probes saw the delay fall)"},
                          Case{20'000, 200, false, "Cruise -> Compete (a competing flow)"},
                          Case{20'000, 500, true, "Cruise -> Compete (a competing flow)"}}) {
        RateState s(cfg(1e12, 0, 1e7));
        peer(s).phase() = FalconPhase::Cruise;
        peer(s).enter_compete(at(10 * kSec));
        peer(s).delay().q = 10'000;  // the queue stays up: no hand-back for an empty queue
        const MonoTime slot = at(12 * kSec);
        if (c.loss_rose) peer(s).compete().loss_rose_at = slot - 30 * kMs;
        auto sample = [&](MonoTime sent, std::int64_t q) { peer(s).slope().samples.push_back({sent, q, q}); };
        for (std::uint64_t t = 0; t <= 50; t += 5) sample(slot - 50 * kMs + t * kMs, c.queue);
        for (std::uint64_t t = 5; t <= 50; t += 5)
            sample(slot + t * kMs, std::max<std::int64_t>(0, c.queue - std::int64_t(t) * c.fall));
        s.on_ack(tick(slot - kMs, slot - 50 * kMs));  // not yet the slot
        EXPECT_EQ(peer(s).gain(), 1);
        s.on_ack(tick(slot + 10 * kMs, slot - 40 * kMs));  // the probe starts
        EXPECT_EQ(peer(s).gain(), 0.5);
        s.on_ack(tick(slot + 100 * kMs, slot + 56 * kMs));  // and is judged, 5 ms after its end
        EXPECT_EQ(peer(s).gain(), 1);
        EXPECT_EQ(change_text(s), c.after) << c.queue << " " << c.fall << " " << c.loss_rose;
    }
}

// A lane that its in-flight limit holds sends under its pacing rate. The probe halves what it sent,
// and leaves the in-flight limit as it was: were the window to shrink, the lane would stop
// sending until its flight drained, and the probe's samples would not cover its window.
TEST(FalconPhases, ShareProbeHalvesWhatWasSentAndKeepsTheWindow) {
    RateState s(cfg(1e12, 0, 1e7));
    peer(s).phase() = FalconPhase::Cruise;
    peer(s).enter_compete(at(10 * kSec));
    peer(s).rate() = 3e8;
    // 1.5e8 bytes/s on the wire over the last 100 ms: half the pacing rate.
    for (MonoTime t = at(11'900 * kMs); t <= at(12 * kSec); t += kMs) s.on_sent(t, 150'000);
    const std::uint64_t window = s.inflight_limit(10 * kMs);
    s.on_ack(tick(at(12 * kSec + kMs), at(11'960 * kMs)));
    EXPECT_NEAR(s.pacing_rate(), 0.5 * 1.5e8, 0.01 * 1.5e8);
    EXPECT_EQ(s.inflight_limit(10 * kMs), window);
}

// Two lanes of one transfer, the first in Compete and the second in Cruise, both sending 1.5e8
// bytes/s. Only the first halves its sending in the probe, so the delay falls by a quarter second
// per second: half of what the whole transfer's halving would show. The transfer's share counts the
// second lane's sending too, and the queue is the transfer's own. A sibling that sends nothing adds
// nothing, and the first lane's half stays a half.
TEST(FalconPhases, ShareProbeCountsTheSiblingsOutsideCompete) {
    for (const bool sibling_sends : {true, false}) {
        const RateConfig c = cfg(1e12, 0, 1e7, RatePolicy::Auto, 2);
        RateState probing(c), cruising(c);
        peer(probing).phase() = FalconPhase::Cruise;
        peer(probing).enter_compete(at(10 * kSec));
        peer(probing).delay().q = 10'000;
        peer(cruising).phase() = FalconPhase::Cruise;
        const MonoTime slot = at(12 * kSec);
        for (MonoTime t = slot - 200 * kMs; t <= slot; t += kMs) {
            probing.on_sent(t, 150'000);
            if (sibling_sends) cruising.on_sent(t, 150'000);
        }
        cruising.on_round(slot);
        auto sample = [&](MonoTime sent, std::int64_t q) { peer(probing).slope().samples.push_back({sent, q, q}); };
        for (std::uint64_t t = 0; t <= 50; t += 5) sample(slot - 50 * kMs + t * kMs, 20'000);
        for (std::uint64_t t = 5; t <= 50; t += 5) sample(slot + t * kMs, std::int64_t(20'000 - t * 250));
        probing.on_ack(tick(slot + kMs, slot - 40 * kMs));
        probing.on_ack(tick(slot + 100 * kMs, slot + 56 * kMs));
        EXPECT_NEAR(probing.snapshot().share, sibling_sends ? 1.0 : 0.5, 0.03);
        EXPECT_EQ(probing.phase(), sibling_sends ? FalconPhase::Cruise : FalconPhase::Compete);
    }
}

TEST(FalconPhases, CompeteToCruiseViaQueueEmptied) {
    RateState s(cfg(1e12, 0, 1e7));
    peer(s).enter_compete(MonoTime{});
    // Three rounds in a row under a third of the 2.5 ms target.
    MonoTime now;
    for (double q : {833.0, 833.0, 834.0, 833.0, 833.0}) {
        peer(s).delay().q = q;
        s.on_round(now += kNs);
    }
    EXPECT_EQ(s.phase(), FalconPhase::Compete);
    s.on_round(now += kNs);
    EXPECT_EQ(change_text(s), "Compete -> Cruise (the queue emptied)");
    EXPECT_EQ(peer(s).gain(), 1);
}

}  // namespace
}  // namespace ostrand
