// Chunk list throughput on a cached file (1 GiB by default; OSTRAND_BENCH_FILE names another):
// the whole pipeline with one digest thread and with all of them, and its two costly parts alone.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/data/chunk.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrand;

constexpr std::uint32_t kChunkSize = 1u << 20;

fs::path bench_file() {
    if (const char* f = std::getenv("OSTRAND_BENCH_FILE")) return f;
    fs::path p = fs::temp_directory_path() / "ostrand-bench-1g.bin";
    const std::uint64_t size = 1ull << 30;
    std::error_code ec;
    if (fs::file_size(p, ec) != size) {
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        std::mt19937_64 rng(1);
        std::vector<std::uint64_t> buf(1 << 17);
        for (std::uint64_t done = 0; done < size; done += buf.size() * 8) {
            for (auto& v : buf) v = rng();
            out.write(reinterpret_cast<const char*>(buf.data()), buf.size() * 8);
        }
    }
    return p;
}

void warm(const fs::path& p) {
    File f = *open_read(p);
    std::vector<std::uint8_t> buf(16 << 20);
    while (*read_full(f, buf) > 0) {
    }
}

void BM_ChunkList(benchmark::State& state) {
    fs::path p = bench_file();
    warm(p);
    std::uint64_t size = fs::file_size(p);
    unsigned threads = static_cast<unsigned>(state.range(0));
    for (auto _ : state) {
        File f = *open_read(p);
        auto list = hash_chunks_parallel(f, kChunkSize, size, nullptr, threads);
        if (!list) state.SkipWithError(list.error().chain_text().c_str());
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    state.counters["threads"] = threads;
}

std::vector<std::uint8_t> sample(std::size_t n) {
    std::vector<std::uint8_t> b(n);
    std::mt19937_64 rng(2);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void BM_CutScan(benchmark::State& state) {
    auto data = sample(64 << 20);
    std::vector<std::size_t> cuts;
    for (auto _ : state) {
        ChunkCutter cutter(kChunkSize);
        cuts.clear();
        cutter.scan(data, cuts);
        benchmark::DoNotOptimize(cuts.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

void BM_ChunkDigest(benchmark::State& state) {
    auto data = sample(64 << 20);
    for (auto _ : state) benchmark::DoNotOptimize(chunk_digest(data));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

unsigned all_threads() { return std::clamp(std::thread::hardware_concurrency(), 1u, kChunkHashThreadsMax); }

}  // namespace

BENCHMARK(BM_ChunkList)->Arg(1)->Arg(all_threads())->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CutScan)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkDigest)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
