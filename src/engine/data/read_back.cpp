#include "engine/data/read_back.hpp"

#include <algorithm>
#include <thread>
#include <vector>

#include "engine/data/resume.hpp"
#include "engine/transport/channel.hpp"

namespace ostrand {

namespace {

// A thread's share at a time, and the most threads that read back at once.
constexpr std::uint64_t kReadBackSpan = 16ull << 20;
constexpr std::size_t kReadBackThreads = 8;
constexpr std::size_t kReadBackBuffer = 4u << 20;

struct ReadBackJob {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};

std::vector<ReadBackJob> read_back_jobs(const ByteRanges& ranges, std::optional<std::uint64_t> total) {
    std::vector<ReadBackJob> jobs;
    for (auto [s, e] : ranges) {
        const std::uint64_t a = (s + kChunkLen - 1) / kChunkLen * kChunkLen;
        const std::uint64_t b = (total && e == *total) ? e : e / kChunkLen * kChunkLen;
        for (std::uint64_t u = a; u < b;) {
            const std::uint64_t v = std::min(b, (u / kReadBackSpan + 1) * kReadBackSpan);
            jobs.push_back({u, v});
            u = v;
        }
    }
    return jobs;
}

}  // namespace

void KeptRanges::wrote(std::uint64_t start, std::uint64_t end) {
    // Most writes are of bytes that were not kept: those cost a search, not a copy.
    auto after = std::upper_bound(left_.begin(), left_.end(), start,
                                  [](std::uint64_t v, const auto& r) { return v < r.second; });
    if (after == left_.end() || after->first >= end) return;
    subtract_range(left_, start, end);
}

Result<void> hash_read_back(const ByteRanges& ranges, const ReadBack& rb) {
    const std::vector<ReadBackJob> jobs = read_back_jobs(ranges, rb.total);
    std::atomic<std::size_t> next{0};
    std::mutex failure_mutex;
    std::optional<Error> failure;
    std::atomic<bool> failed{false};
    auto stopped = [&] { return failed.load() || (rb.stopped && rb.stopped()); };
    auto work = [&] {
        const PositionalReader reader = rb.reader();
        std::vector<std::uint8_t> buf;
        buf.reserve(kReadBackBuffer);
        for (std::size_t k; !stopped() && (k = next.fetch_add(1)) < jobs.size();) {
            const ReadBackJob& job = jobs[k];
            for (auto [off, len] : split_into_subtrees(job.start, job.end, rb.total)) {
                if (stopped()) return;
                auto cv = rehash_range(reader, off, len, buf);
                if (!cv) {
                    std::lock_guard l(failure_mutex);
                    if (!failure) failure = std::move(cv).error();
                    failed.store(true);
                    return;
                }
                std::lock_guard l(*rb.hashes_mutex);
                collect_subtree_hashes(*rb.hashes, {off, *cv, len});
            }
            if (rb.hashed) rb.hashed->fetch_add(job.end - job.start);
        }
    };
    const std::size_t n = std::min<std::size_t>(
        {std::max(1u, std::thread::hardware_concurrency()), std::max<std::size_t>(jobs.size(), 1), kReadBackThreads});
    std::vector<std::thread> helpers;
    // A thread that cannot be started only means fewer of them: this one reads too.
    for (std::size_t i = 1; i < n; ++i) {
        auto t = spawn_named("ostrand-readback", work);
        if (!t) break;
        helpers.push_back(std::move(*t));
    }
    work();
    for (auto& t : helpers) t.join();
    if (failure) return std::unexpected(std::move(*failure));
    // The partial chunks at the ranges' edges are read with the gaps; they count as checked here.
    if (rb.hashed) {
        std::uint64_t all = 0;
        for (auto [s, e] : ranges) all += e - s;
        for (const ReadBackJob& j : jobs) all -= j.end - j.start;
        rb.hashed->fetch_add(all);
    }
    return {};
}

}  // namespace ostrand
