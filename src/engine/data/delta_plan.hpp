#pragma once
// Delta plans (".NAME.ostrand-part.seed"): byte runs of the file being received that can be
// copied from the old copy at the destination (the basis) instead of travelling.
//
// Receiving side, when opening a part file P for a target of size S and mtime T:
//   auto seed = open_seed_basis(P, S, T);             // none: receive everything
//   auto missing = runs_still_missing(seed->runs, held_ranges_from_resume_record);
//   auto queue = queue_reuse_runs(std::move(missing));
//   ... copy queue.pending from seed->basis into P (or with copy_basis_jobs workers) ...
//   remove_seed_plan(P) when P is given up, copying fails, or P is committed.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/data/part_file.hpp"
#include "engine/data/place.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"
#include "proto/json.hpp"

namespace ostrand {

// One run: `len` bytes at `at` in the target (and the part file) equal `len` bytes at `from` in
// the basis.
struct Reuse {
    std::uint64_t at = 0;
    std::uint64_t from = 0;
    std::uint64_t len = 0;

    bool operator==(const Reuse&) const = default;
    static auto json_members() {
        using namespace json;
        return record<Reuse>("Reuse", field("at", &Reuse::at), field("from", &Reuse::from), field("len", &Reuse::len));
    }
};

struct Plan {
    std::uint32_t v = 1;
    std::uint64_t size = 0;            // target size
    std::int64_t mtime = 0;            // target mtime as the transfer states it
    std::string basis;                 // basis path, absolute when it could be made so
    std::uint64_t basis_size = 0;      // when the plan was made
    std::uint64_t basis_changed = 0;   // basis mtime in ns since 1970, when the plan was made
    std::vector<Reuse> runs;           // ascending `at`, not overlapping in the target

    bool operator==(const Plan&) const = default;
    static auto json_members() {
        using namespace json;
        return record<Plan>("Plan", field("v", &Plan::v), field("size", &Plan::size), field("mtime", &Plan::mtime),
                            field("basis", &Plan::basis), field("basis_size", &Plan::basis_size),
                            field("basis_changed", &Plan::basis_changed), field("runs", &Plan::runs));
    }
};

struct ReuseQueue {
    ByteRanges copied;            // empty when made
    std::vector<Reuse> pending;   // ascending `at`
};

struct CopyJob {
    std::uint64_t basis_offset = 0;
    std::uint64_t part_offset = 0;
    std::uint64_t len = 0;  // at most 4 MiB

    bool operator==(const CopyJob&) const = default;
};

inline constexpr std::uint64_t kCopyJobMax = 4ull << 20;

// The job list that copy_basis_jobs workers share; taking from the end gives ascending jobs.
struct CopyJobList {
    std::mutex mu;
    std::vector<CopyJob> jobs;
};

// The plan's compact JSON, or "path contains invalid UTF-8 characters" when the basis is not
// UTF-8 text.
Result<std::string> write_seed_plan(const Plan& plan);

// Writes the plan to part + ".seed" in the part's folder, through a temporary file; failures get
// the context "cannot write beside {part}" and leave any older plan as it was.
Result<void> write_seed_plan_beside(const Place& part, const Plan& plan);

// The plan beside `part` when it is this user's regular file (no link), parses strictly, and is
// version 1 for this target size and mtime; otherwise nothing. Never an error.
std::optional<Plan> read_seed_plan(const std::filesystem::path& part, std::uint64_t size, std::int64_t mtime);

struct SeedBasis {
    File basis;               // open for reading
    std::vector<Reuse> runs;  // checked against the target and basis sizes
};

// Loads the plan for use. Beyond read_seed_plan: the basis must be the destination of `part`
// itself (the same file), unchanged in size and modification time since the plan was made, and
// every run must lie inside both files in ascending order. When nothing comes back the plan file
// has been deleted.
std::optional<SeedBasis> open_seed_basis(const std::filesystem::path& part, std::uint64_t size, std::int64_t mtime);

// Deletes part + ".seed", ignoring failures.
void remove_seed_plan(const std::filesystem::path& part);

// The pieces of `runs` not covered by `held` (sorted, non-overlapping), basis offsets shifted to
// match; in run order.
std::vector<Reuse> runs_still_missing(const std::vector<Reuse>& runs, const ByteRanges& held);

ReuseQueue queue_reuse_runs(std::vector<Reuse> pieces);

// Cuts pieces into jobs of at most 4 MiB, reversed so that taking from the end is ascending.
std::vector<CopyJob> split_copy_jobs(const std::vector<Reuse>& pieces);

// One copy worker: takes jobs from the end of `jobs` until it is empty or `stop` is set, copying
// each from `basis` into `part` with positional I/O. A basis that ends early fails with
// "short read"; on any failure it sets `stop` so the other workers end before their next job.
Result<void> copy_basis_jobs(const File& basis, const File& part, CopyJobList& jobs, std::atomic<bool>& stop);

// The modification time in ns since 1970, or nothing before 1970 or past the 64-bit range.
std::optional<std::uint64_t> mtime_ns(const FileMeta& m);

}  // namespace ostrand
