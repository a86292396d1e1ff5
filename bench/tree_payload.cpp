// Folder payloads: listing a tree, packing it into the discard path (reading and hashing), and
// receiving it into the tree sink; trees of 100,000 small files and of a few large ones.

#include <filesystem>
#include <fstream>
#include <thread>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "engine/data/tree_list.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/data/tree_source.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& bench_root() {
    static fs::path root = fs::temp_directory_path() / ("ostrand-bench-tree-" + std::to_string(::getpid()));
    return root;
}

// 100,000 files of 1 KiB in 100 folders, or 4 files of 64 MiB; made once per process.
const fs::path& make_tree(bool small) {
    static fs::path trees[2];
    fs::path& t = trees[small ? 0 : 1];
    if (!t.empty()) return t;
    t = bench_root() / (small ? "small" : "large");
    std::vector<char> bytes(small ? 1024 : (64u << 20));
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 2654435761u >> 13);
    int folders = small ? 100 : 1, per = small ? 1000 : 4;
    for (int d = 0; d < folders; ++d) {
        fs::create_directories(t / std::to_string(d));
        for (int f = 0; f < per; ++f) {
            std::ofstream out(t / std::to_string(d) / std::to_string(f), std::ios::binary);
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        }
    }
    return t;
}

void report(benchmark::State& state, const ostrand::TreeListing& l) {
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(l.slots.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * l.payload_size()));
}

void BM_ListTree(benchmark::State& state) {
    const auto& t = make_tree(state.range(0) != 0);
    ostrand::TreeListing last;
    for (auto _ : state) {
        auto l = ostrand::list_tree({t}, "t", false, ostrand::stderr_notices());
        if (!l) state.SkipWithError(l.error().chain_text().c_str());
        last = std::move(*l);
    }
    report(state, last);
}

std::uint64_t drain(ostrand::Source& s, std::uint64_t block, std::vector<std::uint8_t>& buf) {
    (void)s.start(block);
    auto r = std::move(*s.reader());
    std::uint64_t n = 0;
    for (;;) {
        auto c = r->next_run();
        if (!c || c->kind == ostrand::RunClaim::Kind::end) break;
        if (c->kind == ostrand::RunClaim::Kind::pending) {
            std::this_thread::yield();
            continue;
        }
        std::uint64_t pos = c->first * block, len = std::min(c->count * block, *s.size() - pos);
        buf.resize(len);
        (void)r->read_in_hand(pos, buf);
        n += len;
    }
    return n;
}

void BM_PackIntoDiscard(benchmark::State& state) {
    const auto& t = make_tree(state.range(0) != 0);
    auto listing = *ostrand::list_tree({t}, "t", false, ostrand::stderr_notices());
    std::vector<std::uint8_t> buf;
    for (auto _ : state) {
        auto src = ostrand::new_tree_source(listing, true);
        benchmark::DoNotOptimize(drain(*src, 1400, buf));
        benchmark::DoNotOptimize(src->finish());
    }
    report(state, listing);
}

void BM_ReceiveIntoTreeSink(benchmark::State& state) {
    const auto& t = make_tree(state.range(0) != 0);
    auto listing = *ostrand::list_tree({t}, "t", false, ostrand::stderr_notices());
    const std::uint64_t block = 1400;
    for (auto _ : state) {
        state.PauseTiming();
        auto src = ostrand::new_tree_source(listing, false);
        (void)src->start(block);
        auto r = std::move(*src->reader());
        std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> blocks;
        for (;;) {
            auto c = r->next_run();
            if (!c || c->kind == ostrand::RunClaim::Kind::end) break;
            if (c->kind == ostrand::RunClaim::Kind::pending) continue;
            std::uint64_t pos = c->first * block, len = std::min(c->count * block, *src->size() - pos);
            std::vector<std::uint8_t> b(len);
            (void)r->read_in_hand(pos, b);
            blocks.emplace_back(pos, std::move(b));
        }
        auto dest = bench_root() / "recv";
        auto part = bench_root() / ".recv.ostrand-part";
        state.ResumeTiming();
        auto sink = std::move(*ostrand::open_tree_sink(dest, part, *src->size(), src->index_len(), true, std::nullopt, false));
        auto w = sink->writer();
        for (auto& [pos, b] : blocks)
            for (std::uint64_t o = 0; o < b.size(); o += block)
                (void)w->write(pos + o, std::span(b).subspan(o, std::min<std::uint64_t>(block, b.size() - o)));
        (void)w->flush();
        w.reset();
        (void)sink->finish(true, false);
        while (!sink->poll_finish().ready()) std::this_thread::sleep_for(std::chrono::microseconds(200));
        state.PauseTiming();
        sink.reset();
        (void)src->finish();
        state.ResumeTiming();
    }
    report(state, listing);
}

BENCHMARK(BM_ListTree)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PackIntoDiscard)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ReceiveIntoTreeSink)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

struct Cleanup {
    ~Cleanup() { std::filesystem::remove_all(bench_root()); }
} cleanup;

}  // namespace

BENCHMARK_MAIN();
