// The rate controller on a simulated 1 Gbit/s path with 50 ms each way (virtual clock): goodput
// as a share of the link, retransmitted share, and the standing queue once the transfer settled;
// then a user's first copy on such a path (the default start rate, an 8 MiB bottleneck queue, 1 %
// loss) over 1 to 16 lanes: goodput share and resent share over 30 s, and the queue's drops; and
// the three paths of the emulated bench's rows and a small link at two round trips, each started
// three ways. The simulator's packets are 1472 bytes for 1424 of payload (no IP and UDP headers),
// so its goodput ceiling is 0.967 of the link, times 1 - loss.
#include <benchmark/benchmark.h>

#include "engine/transport/sim.hpp"

namespace ostrand::sim {
namespace {

void BM_FalconPath(benchmark::State& state) {
    const double loss = static_cast<double>(state.range(0)) / 1000.0;
    for (auto _ : state) {
        PathConfig p;
        p.rate = 125'000'000;
        p.delay = 50 * kMs;
        p.buffer = 12'500'000;  // one bandwidth-delay product
        p.loss = loss;
        p.seed = 11;
        TransferConfig x;
        x.size = 2'000'000'000;
        x.max_rate = 1e10;
        Simulation sim(p, x);
        double qsum = 0;
        std::uint64_t qn = 0;
        MonoTime next = kStart;
        sim.observe = [&](Simulation& s) {
            if (s.now() < kStart + 5 * kSec || s.now() < next) return;
            next = s.now() + kMs;
            qsum += static_cast<double>(s.queue_bytes()) / p.rate * 1e3;
            ++qn;
        };
        Outcome o = sim.run(kStart + 600 * kSec);
        double secs = to_seconds(o.finish - kStart);
        state.counters["goodput_share"] = static_cast<double>(x.size) / secs / p.rate;
        state.counters["retx_share"] =
            static_cast<double>(o.retransmitted) / static_cast<double>(std::max<std::uint64_t>(o.sent, 1));
        state.counters["queue_ms"] = qn ? qsum / static_cast<double>(qn) : 0;
        state.counters["q_target_ms"] = sim.sender(0).cc.q_target() / 1000;
        state.counters["virtual_s"] = secs;
        state.counters["complete"] = o.complete ? 1 : 0;
    }
}

BENCHMARK(BM_FalconPath)->ArgName("loss_permille")->Arg(0)->Arg(10)->Iterations(1)->Unit(benchmark::kSecond);

void BM_FalconColdStart(benchmark::State& state) {
    for (auto _ : state) {
        PathConfig p;
        p.rate = 125'000'000;
        p.delay = 50 * kMs;
        p.buffer = 8 << 20;
        p.loss = 0.01;
        p.seed = 11;
        TransferConfig x;
        x.size = 20'000'000'000;
        x.lanes = static_cast<std::size_t>(state.range(0));
        x.max_rate = 25e9 / 8;
        x.start_rate = 2'500'000;  // 20 Mbit/s
        x.lane_wait = 50 * kMs;
        Simulation sim(p, x);
        Outcome o = sim.run(kStart + 30 * kSec);
        state.counters["goodput_share"] = static_cast<double>(o.acked_bytes) / 30.0 / p.rate;
        state.counters["retx_share"] =
            static_cast<double>(o.retransmitted) / static_cast<double>(std::max<std::uint64_t>(o.sent, 1));
        state.counters["queue_drops"] = static_cast<double>(o.dropped_at_queue);
    }
}

BENCHMARK(BM_FalconColdStart)
    ->ArgName("lanes")
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->Arg(16)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// The emulated bench's rows, a user's first copy (4 lanes from 20 Mbit/s, an 8 MiB bottleneck queue)
// for 20 s: 1 Gbit/s with 100 ms RTT and 1 % loss, 1 Gbit/s with 10 ms RTT and none, 100 Mbit/s
// with 300 ms RTT and 3 % loss, and a small link, 10 Mbit/s with a 64 KiB queue, at 20 ms RTT and
// at 100 ms.
// Goodput over the run, over its first second and from then on, resent share over the loss, the
// queue's drops and its peak, and how often a lane entered Compete. `handshake` is what the lanes
// start from: 0 the start rate alone, 1 with the handshake's round trip, 2 with that and the hello
// exchange's rate sample.
struct AimPath {
    double rate;
    Duration delay;
    double loss;
    std::uint64_t buffer;
};
constexpr AimPath kAimPaths[] = {{125'000'000, 50 * kMs, 0.01, 8 << 20},
                                 {125'000'000, 5 * kMs, 0, 8 << 20},
                                 {12'500'000, 150 * kMs, 0.03, 8 << 20},
                                 {1'250'000, 10 * kMs, 0, 64 << 10},
                                 {1'250'000, 50 * kMs, 0, 64 << 10}};

void BM_FalconAims(benchmark::State& state) {
    const AimPath& a = kAimPaths[state.range(0)];
    const std::int64_t handshake = state.range(2);
    for (auto _ : state) {
        PathConfig p;
        p.rate = a.rate;
        p.delay = a.delay;
        p.buffer = a.buffer;
        p.loss = a.loss;
        p.seed = static_cast<std::uint64_t>(state.range(1));
        TransferConfig x;
        x.size = 20'000'000'000;
        x.lanes = 4;
        x.max_rate = 25e9 / 8;
        x.start_rate = 2'500'000;
        x.lane_wait = 50 * kMs;
        if (handshake >= 1) x.first_rtt = 2 * a.delay;
        if (handshake >= 2) x.first_rate = a.rate;
        Simulation sim(p, x);
        std::uint64_t at_one = 0;
        sim.observe = [&](Simulation& s) {
            if (at_one == 0 && s.now() >= kStart + kSec) at_one = s.acked_bytes();
        };
        constexpr double kSecs = 20;
        Outcome o = sim.run(kStart + static_cast<std::uint64_t>(kSecs) * kSec);
        const double retx = static_cast<double>(o.retransmitted) / static_cast<double>(std::max<std::uint64_t>(o.sent, 1));
        state.counters["goodput_share"] = static_cast<double>(o.acked_bytes) / kSecs / p.rate;
        state.counters["first_1s"] = static_cast<double>(at_one) / p.rate;
        state.counters["from_1s"] = static_cast<double>(o.acked_bytes - at_one) / (kSecs - 1) / p.rate;
        state.counters["retx_share"] = retx;
        state.counters["retx_over_loss"] = a.loss > 0 ? retx / a.loss : 0;
        state.counters["queue_drops"] = static_cast<double>(o.dropped_at_queue);
        state.counters["max_queue_ms"] = static_cast<double>(o.max_queue) / p.rate * 1e3;
        double competes = 0;
        for (std::size_t l = 0; l < x.lanes; ++l) competes += static_cast<double>(sim.sender(l).cc.snapshot().compete_entries);
        state.counters["compete_entries"] = competes;
    }
}

BENCHMARK(BM_FalconAims)
    ->ArgNames({"path", "seed", "handshake"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {11, 12}, {0, 1, 2}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace ostrand::sim

BENCHMARK_MAIN();
