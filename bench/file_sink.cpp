// Out-of-order receive of a large cached file into the file sink with verification on: four
// lanes take runs from a file source and write their blocks through their own writers, with
// one block in N held back and sent after the rest of its run (as retransmissions are), while
// the driving thread checkpoints. Reports the slowest checkpoint, the
// total time, the time the disk writer needed to drain its queue after the last block, and
// the time from `finish` to the digest (only gaps read back). The file is
// OSTRAND_BENCH_FILE, else a generated one of OSTRAND_BENCH_GIB GiB (default 1).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_file.hpp"
#include "engine/data/file_sink.hpp"
#include "engine/data/file_source.hpp"
#include "platform/time_units.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrand;
using Clock = std::chrono::steady_clock;

using ostrand::bench::bench_file;

void BM_OutOfOrderReceive(benchmark::State& state) {
    fs::path p = bench_file();
    fs::path dir = fs::temp_directory_path() / "ostrand-bench-sink";
    fs::create_directories(dir);
    fs::path dest = dir / "dest.bin";
    const std::uint64_t block = 1424;
    const std::uint64_t size = fs::file_size(p);
    const std::uint64_t every = static_cast<std::uint64_t>(state.range(0));  // 0: none held back
    double finish_ms = 0, total_ms = 0, drain_ms = 0, unhashed = 0, worst_ckpt = 0;
    std::uint64_t buffers = 0;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto src = *open_file_source(p, false);
        auto sink = open_receive_writer(dest, size, true, 1700000000, false);
        if (!sink || !src->start(block)) {
            state.SkipWithError("open failed");
            break;
        }
        std::atomic<int> lanes_done{0};
        std::vector<std::thread> lanes;
        for (int i = 0; i < 4; ++i)
            lanes.emplace_back([&, r = std::shared_ptr<SourceReader>(*src->reader()),
                                w = std::shared_ptr<SinkWriter>((*sink)->writer())] {
                std::vector<std::uint8_t> packet(block);
                auto send = [&](std::uint64_t b) {
                    std::uint64_t off = b * block;
                    std::uint64_t n = std::min(block, size - off);
                    (void)r->read_in_hand(off, std::span(packet).first(n));
                    (void)w->write(off, std::span(packet).first(n));
                };
                for (;;) {
                    auto c = r->next_run();
                    if (!c || c->kind == RunClaim::Kind::end) break;
                    if (c->kind == RunClaim::Kind::pending) {
                        std::this_thread::yield();
                        continue;
                    }
                    for (std::uint64_t b = c->first; b < c->first + c->count; ++b)
                        if (every == 0 || b % every != 3) send(b);
                    for (std::uint64_t b = c->first; every && b < c->first + c->count; ++b)
                        if (b % every == 3) send(b);
                }
                (void)w->flush();
                lanes_done.fetch_add(1);
            });
        // The driving thread checkpoints as a receive loop does; the slowest call is reported.
        while (lanes_done.load() < 4) {
            auto c0 = Clock::now();
            (*sink)->checkpoint(MonoClock::now());
            worst_ckpt = std::max(worst_ckpt, std::chrono::duration<double, std::milli>(Clock::now() - c0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        for (auto& t : lanes) t.join();
        (void)src->finish();
        auto tw = Clock::now();
        // Let the disk writer drain its queue, so that the finish shows the hashing tail alone.
        while ((*sink)->progress() < size) std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto t1 = Clock::now();
        unhashed += static_cast<double>(size - std::min(size, *(*sink)->hashed_bytes())) / (1 << 20);
        (void)(*sink)->finish(true, false);
        FinishOutcome out;
        while (!(out = (*sink)->poll_finish()).ready()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        auto t2 = Clock::now();
        if (out.kind != FinishOutcome::Kind::digest) state.SkipWithError("no digest");
        buffers = std::max(buffers, (*sink)->run_buffers_made());
        (void)(*sink)->commit(0644);
        sink->reset();
        finish_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();
        drain_ms += std::chrono::duration<double, std::milli>(t1 - tw).count();
        total_ms += std::chrono::duration<double, std::milli>(t2 - t0).count();
        fs::remove(dest);
    }
    fs::remove_all(dir);
    double n = static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["total_ms"] = total_ms / n;
    state.counters["finish_to_digest_ms"] = finish_ms / n;
    state.counters["disk_drain_ms"] = drain_ms / n;
    state.counters["unhashed_at_finish_MiB"] = unhashed / n;
    state.counters["slowest_checkpoint_ms"] = worst_ckpt;
    state.counters["run_buffers_MiB"] = static_cast<double>(buffers);
}

}  // namespace

BENCHMARK(BM_OutOfOrderReceive)->Arg(0)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_MAIN();
