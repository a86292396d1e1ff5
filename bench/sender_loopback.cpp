// Memory-to-memory transfers over loopback: synthetic source, discard sink, 1 to 8 lanes, with
// and without segmentation offload. Reports Gbit/s and processor seconds per GB (both sides). One
// lane also with its sends on a thread of its own and without (send_thread 1 and 0; -1 leaves it
// to the processors), to be compared in the same run.
#include <future>

#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "engine/transport/bench_source.hpp"
#include "engine/transport/discard_sink.hpp"
#include "engine/transport/receive_side.hpp"
#include "engine/transport/send_side.hpp"
#include "platform/poll.hpp"
#include "platform/random.hpp"

namespace ostrand {
namespace {

double cpu_now() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_LoopbackTransfer(benchmark::State& state) {
    const auto lanes = static_cast<std::size_t>(state.range(0));
    const auto segments = static_cast<std::size_t>(state.range(1));
    const std::int64_t send_thread = state.range(2);
    const std::uint64_t size = 4'000'000'000ull;
    for (auto _ : state) {
        Key32 master;
        random_bytes(master.span());
        std::vector<Conn> client, server;
        for (std::size_t i = 0; i < lanes; ++i) {
            LaneSocket a = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
            LaneSocket b = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
            auto aa = socket_local_addr(a.socket.get()).value();
            auto ba = socket_local_addr(b.socket.get()).value();
            client.push_back(new_conn(std::move(a), ba, static_cast<std::uint32_t>(9 + i), false, master, 1472));
            server.push_back(new_conn(std::move(b), aa, static_cast<std::uint32_t>(9 + i), true, master, 1472));
        }
        BenchSource src(size);
        SendParams sp;
        sp.max_rate = 1e12;
        sp.segments = segments;
        if (send_thread >= 0) sp.send_thread = send_thread == 1;
        RecvParams rp;
        rp.make_sink = [](const msg::Offer&) -> Result<std::unique_ptr<Sink>> { return std::make_unique<DiscardSink>(); };
        double c0 = cpu_now();
        std::uint64_t t0 = now_ns();
        auto fut = std::async(std::launch::async, [&] { return run_send_side(std::move(client), src, sp); });
        auto r = run_receive_side(std::move(server), std::move(rp));
        auto s = fut.get();
        double secs = static_cast<double>(now_ns() - t0) / 1e9;
        double cpu = cpu_now() - c0;
        if (!s.first || !r.first) {
            state.SkipWithError("transfer failed");
            return;
        }
        state.SetIterationTime(secs);
        state.counters["Gbit/s"] = static_cast<double>(size) * 8 / secs / 1e9;
        state.counters["cpu_s/GB"] = cpu / (static_cast<double>(size) / 1e9);
        state.counters["retx%"] = 100.0 * static_cast<double>(s.first->packets_retransmitted) /
                                  static_cast<double>(std::max<std::uint64_t>(s.first->packets_sent, 1));
    }
}

BENCHMARK(BM_LoopbackTransfer)
    ->ArgNames({"lanes", "gso", "send_thread"})
    ->ArgsProduct({{1, 2, 4, 8}, {0, 64}, {-1}})
    ->Args({1, 64, 0})
    ->Args({1, 64, 1})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ostrand

BENCHMARK_MAIN();
