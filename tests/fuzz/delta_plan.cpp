// A delta plan (".f.ostrand-part.seed") read back beside its part file, turned into the copies
// still to make and copied. Input: flags (u8), the plan (u16 length, bytes), then held ranges as
// pairs of u32. The target's size and mtime, the basis file's length and its modification time are
// taken from the plan when it parses (so the fuzzer gets past those tests) unless the flags change
// them. The destination is "f" in this process's scratch folder; "{dir}" in the plan stands for
// that folder, so that seeds can name it as basis. Flags bit 3 leaves the plan a sparse file of
// 1 TiB (its text, then zeros).
//
// What must hold: a damaged or hostile plan gives none and is deleted, never a crash or a huge
// allocation; a plan taken
// for use names the destination itself as basis and only runs that lie inside the target and the
// basis, ascending without overlap; what is still missing is exactly the runs less the held
// ranges; the copies stay inside both files and put the basis bytes where the runs say.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "engine/data/delta_plan.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using namespace ostrand;
using ostrand::fuzz::Input;

namespace {

constexpr std::uint64_t kMaxBasis = 64u << 10;
constexpr std::uint64_t kMaxPartFile = 1ull << 40;  // sparse on the memory file system
constexpr std::uint64_t kMaxCopy = 1u << 20;
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint8_t basis_byte(std::uint64_t x) { return static_cast<std::uint8_t>(x * 37 + 11); }

// Bytes of [a, b) also in `held` (sorted, not overlapping).
std::uint64_t overlap(std::uint64_t a, std::uint64_t b, const ByteRanges& held) {
    std::uint64_t n = 0;
    for (auto [s, e] : held) {
        std::uint64_t lo = std::max(a, s), hi = std::min(b, e);
        if (lo < hi) n += hi - lo;
    }
    return n;
}

std::string with_dir(std::string_view text, const std::string& dir) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text.substr(i).starts_with("{dir}")) {
            out += dir;
            i += 5;
        } else {
            out += text[i++];
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    const std::uint8_t flags = in.u8();
    const fs::path dir = fuzz::fresh_dir("p");
    const std::string text = with_dir(fuzz::as_text(in.take(in.u16())), dir.string());
    ByteRanges held;
    while (!in.empty()) {
        std::uint64_t a = in.u32(), b = in.u32();
        if (a < b) held.emplace_back(a, b);
    }
    std::sort(held.begin(), held.end());
    ByteRanges tidy;
    for (auto [s, e] : held) {
        if (!tidy.empty() && tidy.back().second >= s) tidy.back().second = std::max(tidy.back().second, e);
        else tidy.emplace_back(s, e);
    }
    held = std::move(tidy);

    std::uint64_t target_size = 4096, basis_len = 1000, changed = 1'000'000'000'000'000'000ull;
    std::int64_t mtime = 1;
    auto parsed = json::from_json<Plan>(text);
    if (parsed && !(flags & 1)) {
        target_size = parsed->size;
        mtime = parsed->mtime;
        if (parsed->basis_size <= kMaxBasis) basis_len = parsed->basis_size;
        changed = parsed->basis_changed;
    }
    if (flags & 2) basis_len += 1;
    if (flags & 4) changed += 1;

    const fs::path basis = dir / "f";
    const fs::path part = dir / ".f.ostrand-part";
    const fs::path seed = seed_path_of(part);
    {
        std::string b(basis_len, '\0');
        for (std::uint64_t i = 0; i < basis_len; ++i) b[i] = static_cast<char>(basis_byte(i));
        fuzz::write_file(basis, b);
        timespec ts[2] = {{static_cast<time_t>(changed / 1'000'000'000ull), static_cast<long>(changed % 1'000'000'000ull)},
                          {static_cast<time_t>(changed / 1'000'000'000ull), static_cast<long>(changed % 1'000'000'000ull)}};
        (void)::utimensat(AT_FDCWD, basis.c_str(), ts, 0);
    }
    bool have_part = false;
    if (target_size <= kMaxPartFile) {
        fuzz::write_file(part, "");
        have_part = ::truncate(part.c_str(), static_cast<off_t>(target_size)) == 0;
    }
    fuzz::write_file(seed, text);
    if (flags & 8) fuzz::grow_sparse(seed);

    // Reading: only version 1 for this target; written again it reads back equal.
    auto plan = read_seed_plan(part, target_size, mtime);
    if (plan) {
        FUZZ_CHECK(plan->v == 1 && plan->size == target_size && plan->mtime == mtime);
        auto again = write_seed_plan(*plan);
        FUZZ_CHECK(again.has_value());
        auto back = json::from_json<Plan>(*again);
        FUZZ_CHECK(back && *back == *plan);
        FUZZ_CHECK(*write_seed_plan(*back) == *again);
    }

    // Loading for use.
    auto loaded = open_seed_basis(part, target_size, mtime);
    if (!loaded) {
        FUZZ_CHECK(!fs::exists(fs::symlink_status(seed)));
        return 0;
    }
    FUZZ_CHECK(plan.has_value());
    FUZZ_CHECK(fs::exists(seed));
    FUZZ_CHECK(fs::equivalent(plan->basis, basis));
    FUZZ_CHECK(loaded->runs == plan->runs);
    const std::uint64_t basis_size = fs::file_size(basis);
    std::uint64_t prev_end = 0;
    for (const Reuse& r : loaded->runs) {
        FUZZ_CHECK(r.len > 0 && r.at >= prev_end);
        FUZZ_CHECK(r.at <= kU64Max - r.len && r.at + r.len <= target_size);
        FUZZ_CHECK(r.from <= kU64Max - r.len && r.from + r.len <= basis_size);
        prev_end = r.at + r.len;
    }

    // What is still missing: inside a run, outside the held ranges, and with them covering it.
    auto pieces = runs_still_missing(loaded->runs, held);
    std::uint64_t total = 0;
    std::size_t ri = 0;
    for (const Reuse& p : pieces) {
        FUZZ_CHECK(p.len > 0);
        while (ri < loaded->runs.size() && loaded->runs[ri].at + loaded->runs[ri].len <= p.at) ++ri;
        FUZZ_CHECK(ri < loaded->runs.size());
        const Reuse& r = loaded->runs[ri];
        FUZZ_CHECK(p.at >= r.at && p.at + p.len <= r.at + r.len && p.from == r.from + (p.at - r.at));
        FUZZ_CHECK(overlap(p.at, p.at + p.len, held) == 0);
        total += p.len;
    }
    std::uint64_t want = 0;
    for (const Reuse& r : loaded->runs) want += r.len - overlap(r.at, r.at + r.len, held);
    FUZZ_CHECK(total == want);
    auto queue = queue_reuse_runs(pieces);
    FUZZ_CHECK(queue.copied.empty() && queue.pending == pieces);

    // The copy jobs cover the pieces in pieces of at most 4 MiB, ascending when taken from the end.
    auto jobs = split_copy_jobs(pieces);
    std::uint64_t job_total = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        FUZZ_CHECK(jobs[i].len > 0 && jobs[i].len <= kCopyJobMax);
        if (i) FUZZ_CHECK(jobs[i].part_offset < jobs[i - 1].part_offset);
        job_total += jobs[i].len;
    }
    FUZZ_CHECK(job_total == total);
    if (!have_part || total > kMaxCopy) return 0;

    auto part_file = open_rw_nofollow(part);
    FUZZ_CHECK(part_file.has_value());
    CopyJobList list;
    list.jobs = jobs;
    std::atomic<bool> stop{false};
    FUZZ_CHECK(copy_basis_jobs(loaded->basis, *part_file, list, stop).has_value());
    FUZZ_CHECK(list.jobs.empty() && fs::file_size(part) == target_size);
    for (const Reuse& p : pieces) {
        std::vector<std::uint8_t> got(p.len);
        auto n = pread_full(*part_file, got, p.at);
        FUZZ_CHECK(n && *n == p.len);
        for (std::uint64_t i = 0; i < p.len; ++i) FUZZ_CHECK(got[i] == basis_byte(p.from + i));
    }
    return 0;
}
