#include "engine/data/delta_plan.hpp"

#include <algorithm>
#include <limits>

#include "platform/file_io.hpp"
#include "platform/state_file.hpp"
#include "platform/text.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace fs = std::filesystem;

Result<std::string> write_seed_plan(const Plan& plan) {
    if (!valid_utf8(plan.basis)) return fail("path contains invalid UTF-8 characters");
    return json::to_json(plan);
}

Result<void> write_seed_plan_beside(const Place& part, const Plan& plan) {
    auto text = write_seed_plan(plan);
    if (!text) return std::unexpected(std::move(text).error());
    return with_context(write_record(part.sibling(part.name + std::string(kSeedSuffix)), *text),
                        fmt::format("cannot write beside {}", part.shown.string()), Retry::Local);
}

std::optional<Plan> read_seed_plan(const fs::path& part, std::uint64_t size, std::int64_t mtime) {
    auto bytes = refuse_foreign_part(seed_path_of(part));
    if (!bytes) return std::nullopt;
    json::Reader r(*bytes);
    if (r.peek() != json::Reader::Kind::Object) return std::nullopt;
    auto plan = json::from_json<Plan>(*bytes);
    if (!plan || plan->v != 1 || plan->size != size || plan->mtime != mtime) return std::nullopt;
    return std::move(*plan);
}

std::optional<std::uint64_t> mtime_ns(const FileMeta& m) {
    if (m.mtime_sec < 0) return std::nullopt;
    auto sec = static_cast<std::uint64_t>(m.mtime_sec);
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (sec > (kMax - m.mtime_nsec) / to_ns(kSec)) return std::nullopt;
    return sec * to_ns(kSec) + m.mtime_nsec;
}

namespace {

bool runs_fit(const std::vector<Reuse>& runs, std::uint64_t size, std::uint64_t basis_size) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t prev_end = 0;
    for (const Reuse& r : runs) {
        if (r.len == 0 || r.at < prev_end) return false;
        if (r.at > kMax - r.len || r.at + r.len > size) return false;
        if (r.from > kMax - r.len || r.from + r.len > basis_size) return false;
        prev_end = r.at + r.len;
    }
    return true;
}

std::optional<SeedBasis> load_checked(const fs::path& part, std::uint64_t size, std::int64_t mtime) {
    auto plan = read_seed_plan(part, size, mtime);
    if (!plan) return std::nullopt;
    auto basis = open_read(plan->basis);
    if (!basis) return std::nullopt;
    auto m = file_meta(*basis);
    if (!m || !m->regular) return std::nullopt;
    // Only the destination itself may serve as basis: a plan planted beside the part file must not
    // make this side copy another file's bytes into what it receives.
    const fs::path basis_name = fs::path(plan->basis).filename();
    if (basis_name.empty() || !is_part_leaf_of(basis_name.native(), part.filename().native())) return std::nullopt;
    auto d = open_read(part.parent_path() / basis_name);
    if (!d) return std::nullopt;
    auto dm = file_meta(*d);
    if (!dm || dm->dev != m->dev || dm->ino != m->ino) return std::nullopt;
    if (m->size != plan->basis_size) return std::nullopt;
    auto changed = mtime_ns(*m);
    if (!changed || *changed != plan->basis_changed) return std::nullopt;
    if (!runs_fit(plan->runs, size, m->size)) return std::nullopt;
    return SeedBasis{std::move(*basis), std::move(plan->runs)};
}

}  // namespace

std::optional<SeedBasis> open_seed_basis(const fs::path& part, std::uint64_t size, std::int64_t mtime) {
    auto seed = load_checked(part, size, mtime);
    if (!seed) remove_seed_plan(part);
    return seed;
}

void remove_seed_plan(const fs::path& part) { (void)remove_record(seed_path_of(part)); }

std::vector<Reuse> runs_still_missing(const std::vector<Reuse>& runs, const ByteRanges& held) {
    std::vector<Reuse> out;
    for (const Reuse& r : runs) {
        std::uint64_t end = r.at + r.len;
        auto it = std::upper_bound(held.begin(), held.end(), r.at,
                                   [](std::uint64_t at, const auto& h) { return at < h.second; });
        std::uint64_t cursor = r.at;
        for (; it != held.end() && it->first < end; ++it) {
            if (cursor < it->first) out.push_back({cursor, r.from + (cursor - r.at), it->first - cursor});
            cursor = std::max(cursor, it->second);
        }
        if (cursor < end) out.push_back({cursor, r.from + (cursor - r.at), end - cursor});
    }
    return out;
}

ReuseQueue queue_reuse_runs(std::vector<Reuse> pieces) { return ReuseQueue{{}, std::move(pieces)}; }

std::vector<CopyJob> split_copy_jobs(const std::vector<Reuse>& pieces) {
    std::vector<CopyJob> jobs;
    for (const Reuse& p : pieces)
        for (std::uint64_t k = 0; k < p.len; k += kCopyJobMax)
            jobs.push_back({p.from + k, p.at + k, std::min(p.len - k, kCopyJobMax)});
    std::reverse(jobs.begin(), jobs.end());
    return jobs;
}

Result<void> copy_basis_jobs(const File& basis, const File& part, CopyJobList& jobs, std::atomic<bool>& stop) {
    std::vector<std::uint8_t> buf(kCopyJobMax);
    // Each job's pages come in before its writes, which the file system takes one at a time: see
    // the file sink's copying threads.
    const bool warm = !on_remote_file_system(part.fd());
    auto failed = [&](Error e) -> Result<void> {
        stop.store(true);
        return std::unexpected(std::move(e));
    };
    while (!stop.load()) {
        CopyJob job;
        {
            std::lock_guard lock(jobs.mu);
            if (jobs.jobs.empty()) return {};
            job = jobs.jobs.back();
            jobs.jobs.pop_back();
        }
        if (warm) {
            warm_page_cache(basis.fd(), job.basis_offset, job.len);
            warm_page_cache(part.fd(), job.part_offset, job.len);
        }
        for (std::uint64_t k = 0; k < job.len; k += kCopyJobMax) {
            std::span<std::uint8_t> chunk(buf.data(), static_cast<std::size_t>(std::min(job.len - k, kCopyJobMax)));
            auto got = pread_full(basis, chunk, job.basis_offset + k);
            if (!got) return failed(std::move(got).error());
            if (*got < chunk.size()) return failed(Error::msg("short read"));
            auto put = pwrite_all(part, chunk, job.part_offset + k);
            if (!put) return failed(std::move(put).error());
        }
    }
    return {};
}

}  // namespace ostrand
