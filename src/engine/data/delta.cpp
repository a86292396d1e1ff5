#include "engine/data/delta.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "engine/data/part_record.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

struct ChunkKey {
    ChunkDigest hash;
    std::uint32_t len;
    bool operator==(const ChunkKey&) const = default;
};

struct ChunkKeyHash {
    std::size_t operator()(const ChunkKey& k) const {
        std::uint64_t v;
        std::memcpy(&v, k.hash.data(), sizeof v);  // already a digest: any 8 bytes spread well
        return static_cast<std::size_t>(v ^ k.len);
    }
};

std::uint64_t total_len(const std::vector<Reuse>& runs) {
    std::uint64_t t = 0;
    for (const Reuse& r : runs) t += r.len;
    return t;
}

}  // namespace

std::vector<Reuse> build_chunk_index(const std::vector<ChunkEntry>& target, const std::vector<ChunkEntry>& basis) {
    std::unordered_map<ChunkKey, std::uint64_t, ChunkKeyHash> index;
    index.reserve(basis.size());
    std::uint64_t o = 0;
    for (const ChunkEntry& e : basis) {
        index.try_emplace(ChunkKey{e.hash, e.len}, o);
        o += e.len;
    }
    std::vector<Reuse> runs;
    if (!index.empty()) {
        std::uint64_t t = 0;
        for (const ChunkEntry& e : target) {
            auto it = index.find(ChunkKey{e.hash, e.len});
            if (it != index.end()) {
                std::uint64_t b = it->second;
                if (!runs.empty() && runs.back().at + runs.back().len == t && runs.back().from + runs.back().len == b)
                    runs.back().len += e.len;
                else
                    runs.push_back({t, b, e.len});
            }
            t += e.len;
        }
    }

    std::vector<ReuseStretch> stretches;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        const Reuse& r = runs[i];
        if (!stretches.empty() && stretches.back().end == r.at) {
            stretches.back().end = r.at + r.len;
            stretches.back().last = i + 1;
        } else {
            stretches.push_back({r.at, r.at + r.len, i, i + 1});
        }
    }
    if (stretches.size() <= kDeltaMaxStretches) return runs;

    // Too many gaps: keep the longest stretches, so at most 41 gaps are left to receive.
    std::stable_sort(stretches.begin(), stretches.end(),
                     [](const ReuseStretch& a, const ReuseStretch& b) { return a.end - a.start > b.end - b.start; });
    stretches.resize(kDeltaMaxStretches);
    std::sort(stretches.begin(), stretches.end(),
              [](const ReuseStretch& a, const ReuseStretch& b) { return a.start < b.start; });
    std::vector<Reuse> kept;
    for (const ReuseStretch& s : stretches) kept.insert(kept.end(), runs.begin() + s.first, runs.begin() + s.last);
    return kept;
}

namespace {

Result<std::uint64_t> make_plan(const fs::path& basis_path, const Place& part, const ChunkList& target,
                                std::int64_t mtime, const ChunkProgress& progress) {
    auto basis = open_read(basis_path);
    if (!basis) return 0;
    FileMeta meta = OST_TRY(file_meta(*basis));
    // Opening follows links, so a link to a regular file is used as that file; anything but a
    // regular file (a folder, a FIFO, a device) is no basis.
    if (!meta.regular || meta.size == 0) return 0;

    auto list = hash_chunks_parallel(*basis, target.chunk_size, meta.size, progress);
    if (!list) return 0;

    std::vector<Reuse> runs = build_chunk_index(target.entries, list->entries);
    if (runs.empty()) return 0;
    std::uint64_t total = total_len(runs);

    std::error_code ec;
    fs::path abs = fs::absolute(basis_path, ec);
    std::string basis_text = ec ? basis_path.string() : abs.lexically_normal().string();
    auto changed = mtime_ns(meta);
    if (!changed) return fail("the old file has no modification time");

    Plan plan{1, target.size, mtime, std::move(basis_text), meta.size, *changed, std::move(runs)};
    OST_TRY(write_seed_plan_beside(part, plan));
    return total;
}

}  // namespace

Result<std::uint64_t> run_delta(const fs::path& basis, const Place& dest, const ChunkList& target, std::int64_t mtime,
                                const ChunkProgress& progress) {
    if (target.size < kDeltaMinSize) return 0;
    if (dest.name == ".") return fail(fmt::format("bad file name {}", dest.shown.string()), Retry::Final);
    const Place part = OST_TRY(part_place_of(dest));
    // The part's folder is reached through its descriptor, never again by its path.
    const fs::path part_path = part.path();

    auto held = load_resume_sidecar(part_path, target.size, mtime);
    if (held && !held->empty()) {
        auto plan = read_seed_plan(part_path, target.size, mtime);
        return plan ? total_len(plan->runs) : 0;
    }

    auto made = make_plan(basis, part, target, mtime, progress);
    // A plan from an earlier attempt is not what this run decided: without a new one, none stays.
    if (!made || *made == 0) remove_seed_plan(part_path);
    return made;
}

}  // namespace ostrand
