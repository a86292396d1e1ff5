// File source into the discard sink on four lanes, against `cat FILE > /dev/null` of the same
// cached file. The file is OSTRAND_BENCH_FILE, else a generated one of OSTRAND_BENCH_GIB GiB
// (default 1) in the temporary folder.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_file.hpp"
#include "engine/data/file_source.hpp"
#include "engine/transport/discard_sink.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrand;

using ostrand::bench::bench_file;

void BM_FileSourceIntoDiscard(benchmark::State& state) {
    fs::path p = bench_file();
    const bool verify = state.range(0) != 0;
    const std::uint64_t block = 1424;
    std::uint64_t size = fs::file_size(p);
    std::uint64_t peak = 0;
    for (auto _ : state) {
        auto src = *open_file_source(p, verify);
        DiscardSink sink;
        if (!src->start(block)) state.SkipWithError("start failed");
        std::atomic<std::uint64_t> peak_seen{0};
        std::vector<std::thread> lanes;
        for (int i = 0; i < 4; ++i)
            lanes.emplace_back([&, r = std::shared_ptr<SourceReader>(*src->reader()),
                                w = std::shared_ptr<SinkWriter>(sink.writer())] {
                std::vector<std::uint8_t> packet(block);
                for (;;) {
                    auto c = r->next_run();
                    if (!c || c->kind == RunClaim::Kind::end) break;
                    if (c->kind == RunClaim::Kind::pending) {
                        std::this_thread::yield();
                        continue;
                    }
                    std::uint64_t now = source_buffer_bytes().load();
                    std::uint64_t seen = peak_seen.load();
                    while (now > seen && !peak_seen.compare_exchange_weak(seen, now)) {
                    }
                    for (std::uint64_t b = c->first; b < c->first + c->count; ++b) {
                        std::uint64_t off = b * block;
                        std::uint64_t n = std::min(block, size - off);
                        (void)r->read_in_hand(off, std::span(packet).first(n));
                        (void)w->write(off, std::span(packet).first(n));
                    }
                }
                (void)w->flush();
            });
        for (auto& t : lanes) t.join();
        auto d = src->finish();
        benchmark::DoNotOptimize(d);
        if (sink.progress() != size) state.SkipWithError("bytes missing");
        peak = std::max(peak, peak_seen.load());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["verify"] = verify;
    state.counters["read_ahead_peak_MiB"] = static_cast<double>(peak) / (1 << 20);
}

void BM_CatToDevNull(benchmark::State& state) {
    fs::path p = bench_file();
    std::string cmd = "cat '" + p.string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
}

}  // namespace

BENCHMARK(BM_FileSourceIntoDiscard)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
