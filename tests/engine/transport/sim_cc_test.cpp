#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/transport/sim.hpp"

namespace ostrand::sim {
namespace {

struct Trace {
    std::vector<std::pair<MonoTime, FalconPhase>> phases;
    void attach(Simulation& sim) {
        sim.observe = [this](Simulation& s) {
            FalconPhase p = s.sender(0).cc.phase();
            if (phases.empty() || phases.back().second != p) phases.push_back({s.now(), p});
        };
    }
    std::string text() const {
        std::string t;
        for (auto [at, p] : phases) t += std::string(phase_name(p)) + "@" + std::to_string((at - kStart) / kMs) + "ms ";
        return t;
    }
    bool saw(FalconPhase p) const {
        for (auto& e : phases)
            if (e.second == p) return true;
        return false;
    }
};

PathConfig wan(double loss = 0) {
    PathConfig p;
    p.rate = 12'500'000;  // 100 Mbit/s
    p.delay = 20 * kMs;
    p.buffer = 1'000'000;  // two bandwidth-delay products
    p.loss = loss;
    p.seed = 3;
    return p;
}

class SimFalconWan : public ::testing::TestWithParam<double> {};

TEST_P(SimFalconWan, StartupDrainCruiseNearLineRate) {
    TransferConfig x;
    x.size = 60'000'000;
    Simulation sim(wan(GetParam()), x);
    Trace tr;
    tr.attach(sim);
    Outcome o = sim.run(kStart + 120 * kSec);
    ASSERT_TRUE(o.complete);
    ASSERT_GE(tr.phases.size(), 3u) << tr.text();
    EXPECT_EQ(tr.phases[0].second, FalconPhase::Startup) << tr.text();
    EXPECT_EQ(tr.phases[1].second, FalconPhase::Drain) << tr.text();
    EXPECT_EQ(tr.phases[2].second, FalconPhase::Cruise) << tr.text();
    double goodput = static_cast<double>(x.size) / to_seconds(o.finish - kStart) / 12.5e6;
    EXPECT_GE(goodput, 0.85) << tr.text();
    // Random loss alone does not cut the rate.
    EXPECT_EQ(sim.sender(0).cc.snapshot().cuts_loss, 0u);
}

INSTANTIATE_TEST_SUITE_P(Losses, SimFalconWan, ::testing::Values(0.0, 0.01));

// A cold start from the default 20 Mbit/s: the lanes of one transfer must overfill the queue no
// more than one lane does. Further lanes idle in waits of up to 50 ms until the receiver accepts:
// unless the acceptance wakes them they start one after the other, their Startups double out of
// step and the queue overflows longer. And each lane carries an eighth or a sixteenth of the path,
// few packets a round, which must still be enough to see its Startup fill the path.
TEST(SimFalcon, ColdStartOverfillsNoMoreWithManyLanesThanWithOne) {
    PathConfig p;
    p.rate = 25'000'000;  // 200 Mbit/s
    p.delay = 25 * kMs;
    p.buffer = 1'250'000;  // 50 ms
    p.loss = 0.01;
    p.seed = 11;
    auto cold_start = [&](std::size_t lanes) {
        TransferConfig x;
        x.size = 2'000'000'000;
        x.lanes = lanes;
        x.max_rate = 1e10;
        x.start_rate = 2'500'000;
        x.lane_wait = 50 * kMs;
        Simulation sim(p, x);
        return sim.run(kStart + 3 * kSec);
    };
    const Outcome one = cold_start(1);
    const double one_resent = static_cast<double>(one.retransmitted) / static_cast<double>(one.sent);
    for (std::size_t lanes : {4, 8, 16}) {
        const Outcome o = cold_start(lanes);
        const double resent = static_cast<double>(o.retransmitted) / static_cast<double>(o.sent);
        EXPECT_LE(static_cast<double>(o.dropped_at_queue), 1.1 * static_cast<double>(one.dropped_at_queue))
            << lanes << " lanes";
        EXPECT_LE(resent, 1.1 * one_resent) << lanes << " lanes";
    }
}

TEST(SimFalcon, FixedPolicyPacesExactlyItsRate) {
    PathConfig p;
    p.rate = 125'000'000;
    p.buffer = 50'000'000;
    p.delay = 5 * kMs;
    p.loss = 0.02;
    TransferConfig x;
    x.size = 1'000'000'000;
    x.lanes = 2;
    x.max_rate = 50'000'000;
    x.policy = RatePolicy::Fixed;
    Simulation sim(p, x);
    bool steady = true;
    sim.observe = [&](Simulation& s) {
        for (std::size_t l = 0; l < 2; ++l)
            steady = steady && s.sender(l).cc.phase() == FalconPhase::Fixed && s.sender(l).cc.pacing_rate() == 25e6;
    };
    sim.run(kStart + 2 * kSec);
    EXPECT_TRUE(steady);
    double sent = static_cast<double>(sim.wire_bytes_between(kStart + 500 * kMs, kStart + 1500 * kMs));
    EXPECT_NEAR(sent, 50e6, 50e6 * 0.005);
}

TEST(SimFalcon, CompetingFlowEntersCompeteAndHandsBack) {
    TransferConfig x;
    x.size = 400'000'000;
    PathConfig p = wan();
    p.cross_rate = 0.8 * p.rate;
    p.cross_from = kStart + 3 * kSec;
    p.cross_to = kStart + 30 * kSec;
    Simulation sim(p, x);
    Trace tr;
    tr.attach(sim);
    // The hand-back comes when the queue has stayed empty for some rounds, which the cubic cycle
    // against the steady competitor reaches after some 16 to 22 s, well before the competitor leaves.
    sim.run(kStart + 26 * kSec);
    EXPECT_TRUE(tr.saw(FalconPhase::Compete)) << tr.text();
    EXPECT_EQ(tr.phases.back().second, FalconPhase::Cruise) << tr.text();
    EXPECT_EQ(sim.sender(0).cc.snapshot().compete_entries, 1u);
}

TEST(SimFalcon, ReceiverStallIsSeenAsAnAckGap) {
    TransferConfig x;
    x.size = 40'000'000;
    PathConfig p = wan();
    p.stall_from = kStart + 2 * kSec;
    p.stall_to = kStart + 2 * kSec + 200 * kMs;
    Simulation sim(p, x);
    Outcome o = sim.run(kStart + 60 * kSec);
    EXPECT_TRUE(o.complete);
    EXPECT_GE(sim.sender(0).cc.snapshot().ack_gaps, 1u);
    EXPECT_EQ(o.bytes_held, x.size);
}

// A transfer far longer than the run, from the default 20 Mbit/s, through an 8 MiB queue.
std::pair<PathConfig, TransferConfig> cold_start(double rate, Duration delay, double loss, std::uint64_t seed) {
    PathConfig p;
    p.rate = rate;
    p.delay = delay;
    p.buffer = 8 << 20;
    p.loss = loss;
    p.seed = seed;
    TransferConfig x;
    x.size = 20'000'000'000;
    x.max_rate = 3.125e9;  // 25 Gbit/s
    x.start_rate = 2.5e6;  // 20 Mbit/s
    return {p, x};
}

// Cold starts from the default 20 Mbit/s on long, lossy and fast paths. A round of Startup ends
// before the packets sent at its rate reach the bottleneck, so a doubling decided on the last
// round's delivery alone can send a round at twice the path's rate into a queue of two thirds of
// a round trip: thousands of packets dropped at once, on top of the path's own loss. What is
// resent over the run stays within a fifth of the path's loss, and the link stays busy.
struct ColdStartCase {
    const char* name;
    double rate;  // bytes/s
    Duration delay;
    double loss;
    Duration run;
    double max_resent;   // share of packets sent
    double min_goodput;  // share of the path
};

void PrintTo(const ColdStartCase& c, std::ostream* os) { *os << c.name; }

class SimFalconColdStart : public ::testing::TestWithParam<ColdStartCase> {};

TEST_P(SimFalconColdStart, ResendsLittleMoreThanThePathLosesAndKeepsItBusy) {
    const ColdStartCase& c = GetParam();
    auto [p, x] = cold_start(c.rate, c.delay, c.loss, 1);
    Simulation sim(p, x);
    const Outcome o = sim.run(kStart + c.run);
    const RateSnapshot r = sim.sender(0).cc.snapshot();
    const std::string why = r.startup_end ? std::string(cause_name(*r.startup_end)) : "still in Startup";
    const double resent = static_cast<double>(o.retransmitted) / static_cast<double>(o.sent);
    EXPECT_LE(resent, c.max_resent) << "dropped at the queue " << o.dropped_at_queue << "; left Startup: " << why;
    const double goodput = static_cast<double>(sim.acked_bytes()) / to_seconds(c.run) / c.rate;
    EXPECT_GE(goodput, c.min_goodput) << "left Startup: " << why;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimFalconColdStart,
    ::testing::Values(ColdStartCase{"gigabit_100ms_1pct", 125e6, 50 * kMs, 0.01, 8 * kSec, 1.2 * 0.01, 0.83},
                      ColdStartCase{"100mbit_300ms_3pct", 12.5e6, 150 * kMs, 0.03, 8 * kSec, 1.2 * 0.03, 0.72},
                      ColdStartCase{"gigabit_10ms_lossless", 125e6, 5 * kMs, 0, 3 * kSec, 0.001, 0.9}),
    [](const ::testing::TestParamInfo<ColdStartCase>& i) { return std::string(i.param.name); });

// Cold starts from 20 Mbit/s: Startup doubles once the path has delivered the rate, and a proof of
// the rate from packets all sent at it comes a little after a round trip, so the transfer reaches
// nine tenths of the path's rate within a round trip or so of 20 Mbit/s × 2^k passing it; a proof
// over half a round trip would take one and a half round trips per doubling. Faster, but not
// further: what is resent over the run stays within a fifth of the path's loss and the 8 MiB queue
// never overflows, with one lane, with one whose processor is away 10 ms of every 33 ms, and with
// four lanes that each lose theirs 2.5 to 5 ms of every 50 ms, or 5 to 10 ms of every 100 ms. The
// lanes then double some milliseconds apart, and a lane whose proof ended before the later ones
// doubled would double again into the queue they are filling.
struct RampCase {
    const char* name;
    double rate;  // bytes/s
    Duration delay;
    double loss;
    std::size_t lanes;
    Duration steal, steal_period;
    double max_rtts;  // round trips until the transfer's rate first reaches 0.9 × the path's
};

void PrintTo(const RampCase& c, std::ostream* os) { *os << c.name; }

class SimFalconRamp : public ::testing::TestWithParam<RampCase> {};

TEST_P(SimFalconRamp, ReachesThePathRateInFewRoundTripsWithoutOverflowingOrResendingMore) {
    const RampCase& c = GetParam();
    auto [p, x] = cold_start(c.rate, c.delay, c.loss, 3);
    p.steal = c.steal;
    p.steal_period = c.steal_period;
    p.steal_per_lane = c.lanes > 1;
    x.lanes = c.lanes;
    x.lane_wait = c.lanes > 1 ? 50 * kMs : Duration{};
    Simulation sim(p, x);
    Duration reached{};  // since the start; zero = not yet
    sim.observe = [&](Simulation& s) {
        double sum = 0;
        for (std::size_t l = 0; l < c.lanes; ++l) sum += s.sender(l).cc.snapshot().rate;
        if (reached == Duration{} && sum >= 0.9 * c.rate) reached = s.now() - kStart;
    };
    const Outcome o = sim.run(kStart + 6 * kSec);
    ASSERT_NE(reached, Duration{});
    EXPECT_LE(static_cast<double>(to_ns(reached)), c.max_rtts * static_cast<double>(to_ns(2 * c.delay)))
        << "reached 0.9 × the path's rate after " << reached / kMs << " ms";
    const double resent = static_cast<double>(o.retransmitted) / static_cast<double>(o.sent);
    EXPECT_LE(resent, 1.2 * c.loss);
    EXPECT_EQ(o.dropped_at_queue, 0u) << "most queued " << o.max_queue;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimFalconRamp,
    ::testing::Values(RampCase{"gigabit_100ms_1pct", 125e6, 50 * kMs, 0.01, 1, Duration{}, Duration{}, 8},
                      RampCase{"gigabit_100ms_1pct_late_wakes", 125e6, 50 * kMs, 0.01, 1, 10 * kMs, 33 * kMs, 8},
                      RampCase{"gigabit_100ms_1pct_four_lanes_late_wakes", 125e6, 50 * kMs, 0.01, 4, 5 * kMs,
                               50 * kMs, 8.5},
                      RampCase{"gigabit_100ms_1pct_four_lanes_later_wakes", 125e6, 50 * kMs, 0.01, 4, 10 * kMs,
                               100 * kMs, 8.5},
                      RampCase{"100mbit_300ms_3pct", 12.5e6, 150 * kMs, 0.03, 1, Duration{}, Duration{}, 4}),
    [](const ::testing::TestParamInfo<RampCase>& i) { return std::string(i.param.name); });

// A user's first copy (four lanes from 20 Mbit/s, woken by the acceptance), started once from the
// start rate alone and once from what the handshake measured: its round trip, and on some paths the
// hello exchange's rate sample. The measured start reaches 0.9 × the path's rate no later, on the
// long lossy path within four round trips where the start rate alone takes eight (from the hello
// exchange's sample, or without one from the first lane's first train, which the round trip of a
// long path calls for), and has carried most of the link by the end of the first second (half of
// it from the train, which comes a round trip later than a sample from the hello exchange would);
// it leaves Startup for Drain as
// the start rate alone does. Faster, not harder: the small link's queue overflows no more than
// from the start rate alone, what is resent stays near the path's loss (or what the start rate
// alone resends), and no lane takes its siblings' Startups for a competing flow.
struct HandshakeCase {
    const char* name;
    double rate;  // bytes/s
    Duration delay;
    double loss;
    std::uint64_t buffer;
    bool sample;
    double max_rtts;      // with the handshake's start: round trips until 0.9 × the path's rate
    double first_second;  // with it: least share of the link acknowledged by 1 s
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class SimFalconHandshakeStart : public ::testing::TestWithParam<HandshakeCase> {};

struct StartRun {
    Outcome o;
    Duration reached{};        // since the start, when the lanes' rates first summed to 0.9 × the path's (1 ns
                               // at least); zero = never
    std::uint64_t at_one = 0;  // bytes acknowledged by 1 s
    std::optional<PhaseChange> first_change;
    std::uint64_t competes = 0;
};

StartRun start_run(const HandshakeCase& c, bool handshake) {
    auto [p, x] = cold_start(c.rate, c.delay, c.loss, 5);
    p.buffer = c.buffer;
    x.lanes = 4;
    x.lane_wait = 50 * kMs;
    if (handshake) x.first_rtt = 2 * c.delay;
    if (handshake && c.sample) x.first_rate = c.rate;
    Simulation sim(p, x);
    StartRun r;
    sim.observe = [&](Simulation& s) {
        double sum = 0;
        for (std::size_t l = 0; l < x.lanes; ++l) sum += s.sender(l).cc.snapshot().rate;
        if (r.reached == Duration{} && sum >= 0.9 * c.rate) r.reached = std::max(s.now() - kStart, kNs);
        if (r.at_one == 0 && s.now() >= kStart + kSec) r.at_one = s.acked_bytes();
        if (!r.first_change) r.first_change = s.sender(0).cc.last_change();
    };
    r.o = sim.run(kStart + 3 * kSec);
    for (std::size_t l = 0; l < x.lanes; ++l) r.competes += sim.sender(l).cc.snapshot().compete_entries;
    return r;
}

TEST_P(SimFalconHandshakeStart, ReachesThePathNoLaterWithoutOverrunningASmallLink) {
    const HandshakeCase& c = GetParam();
    const StartRun before = start_run(c, false), after = start_run(c, true);
    const double before_resent = static_cast<double>(before.o.retransmitted) / static_cast<double>(before.o.sent);
    ASSERT_NE(before.reached, Duration{});
    ASSERT_NE(after.reached, Duration{});
    EXPECT_LE(after.reached, before.reached);
    EXPECT_LE(static_cast<double>(to_ns(after.reached)), c.max_rtts * static_cast<double>(to_ns(2 * c.delay)))
        << "reached 0.9 × the path's rate after " << after.reached / kMs << " ms, from the start rate alone after "
        << before.reached / kMs << " ms";
    EXPECT_GE(static_cast<double>(after.at_one), c.first_second * c.rate);
    ASSERT_TRUE(after.first_change);
    EXPECT_EQ(after.first_change->from, FalconPhase::Startup);
    EXPECT_EQ(after.first_change->to, FalconPhase::Drain);
    EXPECT_LE(after.o.dropped_at_queue, before.o.dropped_at_queue) << "most queued " << after.o.max_queue;
    const double resent = static_cast<double>(after.o.retransmitted) / static_cast<double>(after.o.sent);
    EXPECT_LE(resent, std::max(1.2 * c.loss, 1.1 * before_resent) + 0.001);
    EXPECT_EQ(after.competes, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SimFalconHandshakeStart,
    ::testing::Values(
        HandshakeCase{"gigabit_100ms_1pct_sampled", 125e6, 50 * kMs, 0.01, 8 << 20, true, 4, 0.6},
        HandshakeCase{"gigabit_100ms_1pct", 125e6, 50 * kMs, 0.01, 8 << 20, false, 4, 0.5},
        HandshakeCase{"100mbit_300ms_3pct_sampled", 12.5e6, 150 * kMs, 0.03, 8 << 20, true, 3, 0.3},
        HandshakeCase{"gigabit_10ms_lossless", 125e6, 5 * kMs, 0, 8 << 20, false, 12, 0.8},
        HandshakeCase{"10mbit_20ms_small_queue", 1.25e6, 10 * kMs, 0, 64 << 10, false, 3, 0.8},
        HandshakeCase{"10mbit_20ms_small_queue_sampled", 1.25e6, 10 * kMs, 0, 64 << 10, true, 3, 0.8}),
    [](const ::testing::TestParamInfo<HandshakeCase>& i) { return std::string(i.param.name); });

// Lanes of one cold copy over 1 Gbit/s, 5 ms each way and an 8 MiB queue, on a path that loses
// nothing, while their processors are taken away now and then:
// - the default four lanes, each losing its processor for 10 to 20 ms of every 100 ms (or 5 to 10
//   ms of every 50 ms) at a time of its own, as threads on a busy host do. After a late wake a
//   lane makes up the time in a burst that drains at up to the path's rate; were its best delivery
//   sample taken for what the path gives it, every lane would skip its delay cuts while together
//   they hold the queue up;
// - sixteen lanes, all losing it for 3 ms of every 33 ms. Their readings of the queue differ by a
//   millisecond or two, and the lane that reads it highest cuts more often and drifts down while
//   the queue hovers at its target.
// A lane whose rate fell while the queue stayed up would take the others for a competing flow, and
// Compete's doubling would run the queue over. The lanes hold the queue together, none of them
// competes, and the path stays busy.
struct SiblingCase {
    const char* name;
    std::size_t lanes;
    Duration steal, steal_period;
    bool steal_per_lane;
    Duration run;
};

void PrintTo(const SiblingCase& c, std::ostream* os) { *os << c.name; }

class SimFalconSiblingLanes : public ::testing::TestWithParam<SiblingCase> {};

TEST_P(SimFalconSiblingLanes, HoldTheQueueTogetherWithoutCompetingOrOverflowingIt) {
    const SiblingCase& c = GetParam();
    PathConfig p;
    p.rate = 125e6;
    p.delay = 5 * kMs;
    p.buffer = 8 << 20;
    p.steal = c.steal;
    p.steal_period = c.steal_period;
    p.steal_per_lane = c.steal_per_lane;
    p.seed = 1;
    TransferConfig x;
    x.size = 20'000'000'000;
    x.lanes = c.lanes;
    x.max_rate = 3.125e9;
    x.start_rate = 2.5e6;
    Simulation sim(p, x);
    const Outcome o = sim.run(kStart + c.run);
    const double resent = static_cast<double>(o.retransmitted) / static_cast<double>(o.sent);
    EXPECT_LE(resent, 0.001) << "dropped at the queue " << o.dropped_at_queue << ", most queued " << o.max_queue;
    const double goodput = static_cast<double>(sim.acked_bytes()) / to_seconds(c.run) / p.rate;
    EXPECT_GE(goodput, 0.93);
    for (std::size_t l = 0; l < x.lanes; ++l) EXPECT_EQ(sim.sender(l).cc.snapshot().compete_entries, 0u) << "lane " << l;
}

INSTANTIATE_TEST_SUITE_P(
    Steals, SimFalconSiblingLanes,
    ::testing::Values(SiblingCase{"four_lanes_20ms_late_apart", 4, 20 * kMs, 100 * kMs, true, 8 * kSec},
                      SiblingCase{"four_lanes_10ms_late_apart", 4, 10 * kMs, 50 * kMs, true, 8 * kSec},
                      SiblingCase{"sixteen_lanes_late_together", 16, 3 * kMs, 33 * kMs, false, 6 * kSec}),
    [](const ::testing::TestParamInfo<SiblingCase>& i) { return std::string(i.param.name); });

// The sender's processor is taken away for milliseconds now and then, as a busy host or a
// hypervisor does: the lanes wake late and give up the sending time they missed. That is not a
// sender short of data, and the controller must not read it as one.
TEST(SimFalconLateWakes, StartupFillsThePipeWhileDeliveryKeepsUp) {
    PathConfig p;
    p.rate = 50'000'000;  // 400 Mbit/s
    p.delay = 25 * kMs;
    p.buffer = 2'500'000;
    p.steal = 10 * kMs;
    p.steal_period = 33 * kMs;
    p.seed = 5;
    TransferConfig x;
    x.size = 2'000'000'000;
    x.max_rate = 1e10;
    Simulation sim(p, x);
    std::optional<PhaseChange> left;
    double btl_at_exit = 0;
    sim.observe = [&](Simulation& s) {
        const RateState& cc = s.sender(0).cc;
        if (!left && cc.phase() != FalconPhase::Startup) {
            left = cc.last_change();
            btl_at_exit = cc.btl_bw();
        }
    };
    sim.run(kStart + 6 * kSec);
    ASSERT_TRUE(left.has_value());
    // Startup ends when the path is full, not when late wakes held the rate still for three rounds.
    EXPECT_GE(btl_at_exit, 0.6 * p.rate) << "left Startup: " << cause_name(left->why);
    const RateSnapshot r = sim.sender(0).cc.snapshot();
    EXPECT_LT(static_cast<double>(r.send_limited_rounds), 0.1 * static_cast<double>(r.rounds));
}

// The processor is away 10 ms of every 33 ms, on a path with no other traffic. A lane that gave up
// all but a millisecond of each late wake would send under three quarters of its pacing rate,
// whatever the controller asked for. And while the lane sleeps, only what waits in the bottleneck's
// queue keeps the path busy: with the queue held at its usual 2.5 ms target the path would idle for
// 7 ms of every 33 ms. The lane makes up the time, and the controller keeps a queue that covers the
// lane's own late wakes.
TEST(SimFalconLateWakes, LaneMakesUpTheTimeAndTheQueueCoversItsLateWakes) {
    PathConfig p = wan(0.01);
    p.steal = 10 * kMs;
    p.steal_period = 33 * kMs;
    TransferConfig x;
    x.size = 2'000'000'000;
    Simulation sim(p, x);
    std::uint64_t acked_at_4s = 0;
    double least_target = 1e18;
    sim.observe = [&](Simulation& s) {
        if (s.now() < kStart + 4 * kSec) return;
        if (acked_at_4s == 0) acked_at_4s = s.acked_bytes();
        least_target = std::min(least_target, s.sender(0).cc.q_target());
    };
    sim.run(kStart + 12 * kSec);
    const double sent = static_cast<double>(sim.wire_bytes_between(kStart + 4 * kSec, kStart + 8 * kSec));
    EXPECT_GE(sent, 0.9 * p.rate * 4);
    // The lane wakes up to 10 ms late: the target holds most of that, never the 2.5 ms of a quiet host.
    EXPECT_GE(least_target, 6'000);
    const double delivered = static_cast<double>(sim.acked_bytes() - acked_at_4s);
    EXPECT_GE(delivered, 0.88 * p.rate * 8);
}

// A competing flow takes most of the path and leaves. The processor is away 6 ms of every 25 ms,
// which leaves the pacer 3 ms or more behind in every round. With the queue under its target,
// Cruise grows back to the path's rate.
TEST(SimFalconLateWakes, CruiseGrowsBackWithALateWakeEveryRound) {
    PathConfig p = wan();
    p.cross_rate = 0.7 * p.rate;
    p.cross_from = kStart;
    p.cross_to = kStart + 4 * kSec;
    p.steal = 6 * kMs;
    p.steal_period = 25 * kMs;
    TransferConfig x;
    x.size = 2'000'000'000;
    Simulation sim(p, x);
    Trace tr;
    double rate_at_leave = 0;
    sim.observe = [&](Simulation& s) {
        const RateState& cc = s.sender(0).cc;
        if (rate_at_leave == 0 && s.now() >= p.cross_to) rate_at_leave = cc.snapshot().rate;
        if (tr.phases.empty() || tr.phases.back().second != cc.phase()) tr.phases.push_back({s.now(), cc.phase()});
    };
    sim.run(kStart + 8 * kSec);
    const RateSnapshot r = sim.sender(0).cc.snapshot();
    ASSERT_LT(rate_at_leave, 0.5 * p.rate) << tr.text();
    EXPECT_EQ(r.phase, FalconPhase::Cruise) << tr.text();
    EXPECT_GE(r.btl_bw, 0.85 * p.rate) << tr.text();
}

// A cold copy over 1 Gbit/s, 50 ms each way and an 8 MiB queue, four lanes whose processors are
// away 5 ms of every 50 ms. Drain has one round and ends with the queue Startup built still
// standing; Cruise begins at the bottleneck's rate. Were that queue taken for one Cruise built, the
// cut for it would be measured from the delivery of Startup's last full rounds, under two thirds of
// the path, and the lanes would then crawl back over seconds. Cruise drains it instead: in its first
// two seconds no lane's rate falls by more than 15 % at a step.
class SimFalconDrainHandover : public ::testing::TestWithParam<double> {};

TEST_P(SimFalconDrainHandover, CruiseDrainsStartupsQueueInsteadOfCuttingForIt) {
    PathConfig p;
    p.rate = 125e6;
    p.delay = 50 * kMs;
    p.buffer = 8 << 20;
    p.loss = GetParam();
    p.steal = 5 * kMs;
    p.steal_period = 50 * kMs;
    p.steal_per_lane = true;
    p.seed = 11;
    TransferConfig x;
    x.size = 20'000'000'000;
    x.lanes = 4;
    x.max_rate = 3.125e9;
    x.start_rate = 2.5e6;
    x.lane_wait = 50 * kMs;
    Simulation sim(p, x);
    struct Watch {
        MonoTime cruise_at{};  // MonoTime{}: not yet
        std::optional<PhaseCause> why;
        double rate = 0, deepest = 1;  // the last rate seen, the lowest ratio of one step
    };
    std::vector<Watch> w(x.lanes);
    sim.observe = [&](Simulation& s) {
        for (std::size_t l = 0; l < w.size(); ++l) {
            const RateState& cc = s.sender(l).cc;
            Watch& e = w[l];
            if (e.cruise_at == MonoTime{} && cc.phase() == FalconPhase::Cruise) {
                e.cruise_at = s.now();
                e.why = cc.last_change()->why;
                e.rate = cc.snapshot().rate;
            }
            if (e.cruise_at == MonoTime{} || s.now() >= e.cruise_at + 2 * kSec || cc.phase() != FalconPhase::Cruise)
                continue;
            const double r = cc.snapshot().rate;
            e.deepest = std::min(e.deepest, r / e.rate);
            e.rate = r;
        }
    };
    sim.run(kStart + 4 * kSec);
    bool handed_a_queue = false;
    for (std::size_t l = 0; l < w.size(); ++l) {
        ASSERT_NE(w[l].cruise_at, MonoTime{}) << "lane " << l;
        handed_a_queue = handed_a_queue || w[l].why == PhaseCause::DrainTimeUp;
        EXPECT_GE(w[l].deepest, 0.85) << "lane " << l << " entered Cruise by " << cause_name(*w[l].why);
    }
    EXPECT_TRUE(handed_a_queue) << "no lane's Drain ran out of time: the case tests nothing";
}

INSTANTIATE_TEST_SUITE_P(Losses, SimFalconDrainHandover, ::testing::Values(0.0, 0.01));

// A flow that does not yield to delay takes part of 1 Gbit/s from 5 s to 7.5 s of a long copy over
// a 5 ms path, and the lanes go into Compete for it. Once it has left, the queue is the copy's own:
// the lanes must see that and hand back to Cruise, which keeps the queue as the copy keeps it when
// no such flow ever came, instead of holding tens of milliseconds (as Compete does, held by its
// in-flight limit) for the rest of the copy. With several lanes, one that stays in Compete is
// itself such a flow to its siblings and pulls them back in.
struct HandBackCase {
    std::size_t lanes;
    double cross;  // of the link
};

void PrintTo(const HandBackCase& c, std::ostream* os) { *os << c.lanes << " lanes, cross " << c.cross; }

class SimFalconCompeteHandBack : public ::testing::TestWithParam<HandBackCase> {};

TEST_P(SimFalconCompeteHandBack, LeavesCompeteSoonAfterTheCompetitorLeaves) {
    const HandBackCase c = GetParam();
    struct Run {
        double queue = 0;  // mean seconds of queue from 12 s to 16 s
        std::vector<MonoTime> competing_at;  // the last time each lane was in Compete
        std::vector<std::uint64_t> entries;
    };
    auto run = [&](double cross) {
        PathConfig p;
        p.rate = 125e6;
        p.delay = 5 * kMs;
        p.buffer = 8 << 20;
        p.cross_rate = cross * p.rate;
        p.cross_from = kStart + 5 * kSec;
        p.cross_to = kStart + 7500 * kMs;
        TransferConfig x;
        x.size = 20'000'000'000;
        x.lanes = c.lanes;
        x.max_rate = 3.125e9;
        x.start_rate = 2.5e6;
        x.lane_wait = 50 * kMs;
        Simulation sim(p, x);
        Run r;
        r.competing_at.assign(c.lanes, kStart);
        std::uint64_t seen = 0;
        sim.observe = [&](Simulation& s) {
            for (std::size_t l = 0; l < c.lanes; ++l)
                if (s.sender(l).cc.phase() == FalconPhase::Compete) r.competing_at[l] = s.now();
            if (s.now() < kStart + 12 * kSec) return;
            r.queue += static_cast<double>(s.queue_bytes()) / p.rate;
            seen += 1;
        };
        sim.run(kStart + 16 * kSec);
        r.queue /= static_cast<double>(std::max<std::uint64_t>(seen, 1));
        for (std::size_t l = 0; l < c.lanes; ++l) r.entries.push_back(sim.sender(l).cc.snapshot().compete_entries);
        return r;
    };
    const Run alone = run(0), shared = run(c.cross);
    for (std::size_t l = 0; l < c.lanes; ++l) {
        EXPECT_GE(shared.entries[l], 1u) << "lane " << l << " never competed: the case tests nothing";
        EXPECT_LT(shared.competing_at[l], kStart + 12 * kSec) << "lane " << l;
    }
    EXPECT_LT(shared.queue, 1.5 * alone.queue + 0.001) << "alone " << alone.queue;
}

INSTANTIATE_TEST_SUITE_P(Cases, SimFalconCompeteHandBack,
                         ::testing::Values(HandBackCase{1, 0.5}, HandBackCase{4, 0.5}, HandBackCase{4, 0.7},
                                           HandBackCase{8, 0.6}),
                         [](const ::testing::TestParamInfo<HandBackCase>& i) {
                             return std::to_string(i.param.lanes) + "_lanes_" +
                                    std::to_string(static_cast<int>(i.param.cross * 100)) + "_percent";
                         });

}  // namespace
}  // namespace ostrand::sim
