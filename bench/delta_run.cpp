// The delta run on a 1 GiB file with 1 MiB changed in the middle, for two chunk sizes of the target list: time to chunk the old copy,
// match and write the plan, and the bytes that would still travel. OSTRAND_DELTA_OLD and
// OSTRAND_DELTA_NEW name the pair (bench/delta_vs_rsync.sh makes them); otherwise they are made
// in the temporary folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "engine/data/delta.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrand;

struct Pair {
    fs::path old_file, new_file;
};

Pair make_pair_files() {
    const char* o = std::getenv("OSTRAND_DELTA_OLD");
    const char* n = std::getenv("OSTRAND_DELTA_NEW");
    if (o && n) return {o, n};
    fs::path dir = fs::temp_directory_path() / "ostrand-bench-delta";
    fs::create_directories(dir / "dst");
    Pair p{dir / "dst" / "big.bin", dir / "big.new"};
    const std::uint64_t size = 1ull << 30, mid = size / 2;
    std::error_code ec;
    if (fs::file_size(p.old_file, ec) != size || fs::file_size(p.new_file, ec) != size) {
        std::ofstream a(p.old_file, std::ios::binary | std::ios::trunc), b(p.new_file, std::ios::binary | std::ios::trunc);
        std::mt19937_64 rng(1), other(2);
        std::vector<std::uint64_t> buf(1 << 17);  // 1 MiB
        for (std::uint64_t done = 0; done < size; done += buf.size() * 8) {
            for (auto& v : buf) v = rng();
            a.write(reinterpret_cast<const char*>(buf.data()), buf.size() * 8);
            if (done == mid)
                for (auto& v : buf) v = other();
            b.write(reinterpret_cast<const char*>(buf.data()), buf.size() * 8);
        }
    }
    return p;
}

void BM_DeltaRun(benchmark::State& state) {
    Pair p = make_pair_files();
    File nf = *open_read(p.new_file);
    auto target = hash_chunks_parallel(nf, static_cast<std::uint32_t>(state.range(0)), fs::file_size(p.new_file), nullptr);
    if (!target) {
        state.SkipWithError(target.error().chain_text().c_str());
        return;
    }
    fs::path part = *part_file_name(p.old_file);
    const Place old_place = *place_of_path(p.old_file);
    std::uint64_t reused = 0;
    for (auto _ : state) {
        auto r = run_delta(p.old_file, old_place, *target, 1, nullptr);
        if (!r) state.SkipWithError(r.error().chain_text().c_str());
        else reused = *r;
        state.PauseTiming();
        remove_seed_plan(part);
        state.ResumeTiming();
    }
    state.counters["bytes_travel"] = static_cast<double>(target->size - reused);
    state.counters["bytes_reused"] = static_cast<double>(reused);
    state.counters["list_bytes"] = static_cast<double>(encode_chunk_list(*target).size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * target->size));
}

}  // namespace

BENCHMARK(BM_DeltaRun)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK_MAIN();
