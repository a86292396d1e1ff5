#include "engine/data/part_record.hpp"

#include <fstream>

#include "engine/data/resume.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// The record's text must be one object holding every member ("mtime" may be null).
bool has_all_members(std::string_view text) {
    json::Reader r(text);
    if (r.peek() != json::Reader::Kind::Object || !r.begin_object("")) return false;
    bool mtime = false;
    std::string key;
    while (r.next_key(key)) {
        if (key == "mtime") mtime = true;
        if (!r.skip_value()) return false;
    }
    return r.ok() && mtime;
}

bool sound_ranges(const ByteRanges& ranges, std::uint64_t size) {
    std::uint64_t prev_end = 0;
    for (auto [s, e] : ranges) {
        if (s >= e || s < prev_end || e > size) return false;
        prev_end = e;
    }
    return true;
}

bool covers(const ByteRanges& outer, const ByteRanges& inner) {
    ByteRanges rest = inner;
    for (auto [s, e] : outer) subtract_range(rest, s, e);
    return rest.empty();
}

}  // namespace

const std::optional<std::string>& this_boot() {
    static const std::optional<std::string> boot = []() -> std::optional<std::string> {
        std::ifstream in("/proc/sys/kernel/random/boot_id");
        std::string id;
        if (!std::getline(in, id) || id.empty()) return std::nullopt;
        return id;
    }();
    return boot;
}

const ByteRanges& held_by_record(const ResumeState& state) {
    // Bytes not flushed are lost with the machine, and a part whose kept bytes prove false is
    // sent again whole: they count only on the boot that wrote them.
    if (state.written && state.boot && this_boot() && *state.boot == *this_boot()) return *state.written;
    return state.ranges;
}

void set_held(ResumeState& state, ByteRanges written, const ByteRanges& flushed) {
    state.ranges = flushed;
    state.boot.reset();
    state.written.reset();
    if (!this_boot() || written == flushed) return;
    state.boot = *this_boot();
    state.written = std::move(written);
}

std::string write_resume_record(const ResumeState& state) { return json::to_json(state); }

std::optional<ResumeState> read_part_record(std::string_view text) {
    if (!has_all_members(text)) return std::nullopt;
    auto st = json::from_json<ResumeState>(text);
    if (!st || st->v != 1 || (st->by_stream() && !st->ranges.empty())) return std::nullopt;
    if (!sound_ranges(st->ranges, st->size)) return std::nullopt;
    if (st->written && (!st->boot || st->by_stream() || !sound_ranges(*st->written, st->size) ||
                        !covers(*st->written, st->ranges)))
        return std::nullopt;
    return std::move(*st);
}

std::optional<ResumeState> accept_resume_record(std::string_view text, std::uint64_t size,
                                                std::optional<std::int64_t> mtime, std::uint64_t part_size,
                                                bool null_matches) {
    auto st = read_part_record(text);
    if (!st || st->size != size || part_size != size) return std::nullopt;
    const bool same_time = st->mtime && mtime ? *st->mtime == *mtime : null_matches && !st->mtime && !mtime;
    if (!same_time) return std::nullopt;
    return st;
}

std::optional<ResumeState> read_resume_record(const fs::path& part, const fs::path& record, std::uint64_t size,
                                              std::optional<std::int64_t> mtime) {
    auto bytes = refuse_foreign_part(record);
    if (!bytes) return std::nullopt;
    auto pm = path_meta_nofollow(part);
    if (!pm || !pm->regular) return std::nullopt;
    return accept_resume_record(*bytes, size, mtime, pm->size);
}

std::optional<ByteRanges> load_resume_sidecar(const fs::path& part, std::uint64_t size, std::int64_t mtime) {
    auto st = read_resume_record(part, resume_path_of(part), size, mtime);
    if (!st) return std::nullopt;
    return held_by_record(*st);
}

}  // namespace ostrand
