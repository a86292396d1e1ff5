// Subtree hashing throughput: one thread over a memory buffer, four threads hashing 1 MiB runs
// and merging them as the file sink does, and b3sum (one thread and its default) on a cached
// file (OSTRAND_BENCH_FILE, else a generated one of OSTRAND_BENCH_GIB GiB, default 1).
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include <benchmark/benchmark.h>

#include "bench_file.hpp"
#include "engine/data/treehash.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrand;

using ostrand::bench::bench_file;

const std::vector<std::uint8_t>& memory() {
    static std::vector<std::uint8_t> data = [] {
        std::vector<std::uint8_t> d(256 << 20);
        std::mt19937_64 rng(3);
        for (auto& b : d) b = static_cast<std::uint8_t>(rng());
        return d;
    }();
    return data;
}

void BM_HashSubtreesOneThread(benchmark::State& state) {
    const auto& d = memory();
    for (auto _ : state) benchmark::DoNotOptimize(hash_subtrees(0, d, std::nullopt));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_HashRunsFourThreadsWithRoot(benchmark::State& state) {
    const auto& d = memory();
    const std::uint64_t run = 1 << 20;
    for (auto _ : state) {
        SubtreeHashes hashes(d.size());
        std::mutex m;
        std::atomic<std::uint64_t> next{0};
        std::vector<std::thread> ts;
        for (int i = 0; i < 4; ++i)
            ts.emplace_back([&] {
                for (std::uint64_t k; (k = next.fetch_add(1)) * run < d.size();) {
                    auto e = hash_subtrees(k * run, std::span(d).subspan(k * run, run), d.size());
                    std::lock_guard l(m);
                    for (auto& x : e) collect_subtree_hashes(hashes, x);
                }
            });
        for (auto& t : ts) t.join();
        std::vector<std::uint8_t> buf;
        auto root = root_from_subtrees(hashes, d.size(), [](std::uint64_t, std::span<std::uint8_t>) -> Result<std::size_t> { return 0; }, buf);
        if (!root) state.SkipWithError("root needed a read");
        benchmark::DoNotOptimize(root);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * d.size()));
}

void BM_B3sum(benchmark::State& state) {
    fs::path p = bench_file();
    std::string threads = state.range(0) ? " --num-threads " + std::to_string(state.range(0)) : "";
    std::string cmd = "b3sum" + threads + " '" + p.string() + "' > /dev/null";
    for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * fs::file_size(p)));
    state.counters["threads(0=default)"] = static_cast<double>(state.range(0));
}

}  // namespace

BENCHMARK(BM_HashSubtreesOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HashRunsFourThreadsWithRoot)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_B3sum)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
