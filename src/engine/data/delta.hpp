#pragma once
// The delta run: before a file is received over an older copy of itself, chunk the old copy (the
// basis) like the target's chunk list, match the two, and write the plan of reusable runs beside
// the part file, which the file sink then copies locally instead of receiving.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <vector>

#include "engine/data/chunk.hpp"
#include "engine/data/delta_plan.hpp"
#include "platform/error.hpp"

namespace ostrand {

inline constexpr std::uint64_t kDeltaMinSize = 8ull << 20;  // smaller targets are never compared
inline constexpr std::size_t kDeltaMaxStretches = 40;

// Consecutive runs that follow each other without a gap in the target.
struct ReuseStretch {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::size_t first = 0;  // index of its first run
    std::size_t last = 0;   // index after its last run
};

// Runs of target chunks found in the basis (each chunk from its first offset there), merged
// where contiguous in both; only the 40 longest stretches are kept, in target order.
std::vector<Reuse> build_chunk_index(const std::vector<ChunkEntry>& target, const std::vector<ChunkEntry>& basis);

// Hashes `basis` with the target list's chunk size and writes the plan beside the part file of
// `dest`, in dest's folder; returns the bytes the plan lets the receiver copy locally (0: no
// plan). A transfer already under way (a resume record with ranges) keeps its plan as it is.
// Whenever no plan is made or an error is returned, no plan is left beside the part file.
Result<std::uint64_t> run_delta(const std::filesystem::path& basis, const Place& dest, const ChunkList& target,
                                std::int64_t mtime, const ChunkProgress& progress);

}  // namespace ostrand
