// The resume record of a file, read back from beside its part file on the next run. Input: flags
// (u8), then the record's bytes. The offer's size and mtime are the record's own when it parses
// (so the fuzzer gets past those tests) unless the flags change them; flags bit 4 leaves the
// record a sparse file of 1 TiB (its text, then zeros), as a damaged disk might.
//
// What must hold: a damaged or hostile record gives none, never a crash or a huge allocation; what is accepted has
// version 1, the offer's size and mtime, a part file of that size, and ranges that ascend without
// overlap inside the file; written again, it reads back equal.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include <unistd.h>

#include "engine/data/part_record.hpp"
#include "engine/data/resume.hpp"
#include "fuzz_support.hpp"

namespace fs = std::filesystem;
using namespace ostrand;
using ostrand::fuzz::Input;

namespace {

constexpr std::uint64_t kMaxPartFile = 1ull << 40;  // sparse on the memory file system

void check_ranges(const ByteRanges& ranges, std::uint64_t size) {
    std::uint64_t prev = 0;
    for (auto [s, e] : ranges) {
        FUZZ_CHECK(s < e && s >= prev && e <= size);
        prev = e;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Input in({data, size});
    const std::uint8_t flags = in.u8();
    const std::string_view bytes = fuzz::as_text(in.rest());

    std::uint64_t want_size = 4096;
    std::optional<std::int64_t> want_mtime = 1;
    if (auto parsed = json::from_json<ResumeState>(bytes); parsed && !(flags & 1)) {
        want_size = parsed->size;
        want_mtime = parsed->mtime;
    }
    if (flags & 2) want_mtime.reset();
    if ((flags & 8) && want_mtime) *want_mtime += 1;

    const fs::path dir = fuzz::fresh_dir("r");
    const fs::path part = dir / ".f.ostrand-part";
    const fs::path record = resume_path_of(part);
    fuzz::write_file(record, bytes);
    if (flags & 16) fuzz::grow_sparse(record);
    std::uint64_t part_len = (flags & 4) ? want_size + 1 : want_size;
    bool have_part = false;
    if (part_len <= kMaxPartFile) {
        fuzz::write_file(part, "");
        have_part = ::truncate(part.c_str(), static_cast<off_t>(part_len)) == 0;
    }

    auto rec = read_resume_record(part, record, want_size, want_mtime);
    if (want_mtime) {
        auto side = load_resume_sidecar(part, want_size, *want_mtime);
        FUZZ_CHECK(side.has_value() == rec.has_value());
        if (side) FUZZ_CHECK(*side == rec->ranges);
    }
    if (!rec) return 0;

    FUZZ_CHECK(have_part && part_len == want_size);
    FUZZ_CHECK(rec->v == 1 && rec->size == want_size);
    FUZZ_CHECK(want_mtime && rec->mtime == want_mtime);
    check_ranges(rec->ranges, want_size);

    // Written again, the record reads back equal, and writing is a fixed point.
    const std::string again = write_resume_record(*rec);
    fuzz::write_file(record, again);
    auto back = read_resume_record(part, record, want_size, want_mtime);
    FUZZ_CHECK(back && back->v == rec->v && back->size == rec->size && back->mtime == rec->mtime &&
               back->ranges == rec->ranges);
    FUZZ_CHECK(write_resume_record(*back) == again);

    // The held set a sink rebuilds from these ranges snapshots back to them, touching ones merged.
    std::uint64_t prefix = 0;
    std::map<std::uint64_t, std::uint64_t> more;
    for (auto [s, e] : rec->ranges) {
        if (s <= prefix) prefix = std::max(prefix, e);
        else more[s] = e;
    }
    ByteRanges snap = snapshot_ranges(prefix, more);
    check_ranges(snap, want_size);
    std::uint64_t held = 0, held_snap = 0;
    for (auto [s, e] : rec->ranges) held += e - s;
    for (auto [s, e] : snap) held_snap += e - s;
    FUZZ_CHECK(held == held_snap);
    for (std::size_t i = 1; i < snap.size(); ++i) FUZZ_CHECK(snap[i - 1].second < snap[i].first);
    return 0;
}
