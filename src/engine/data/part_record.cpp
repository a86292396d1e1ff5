#include "engine/data/part_record.hpp"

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

}  // namespace

std::string write_resume_record(const ResumeState& state) { return json::to_json(state); }

std::optional<ResumeState> read_part_record(std::string_view text) {
    if (!has_all_members(text)) return std::nullopt;
    auto st = json::from_json<ResumeState>(text);
    if (!st || st->v != 1 || (st->by_stream() && !st->ranges.empty())) return std::nullopt;
    std::uint64_t prev_end = 0;
    for (auto [s, e] : st->ranges) {
        if (s >= e || s < prev_end || e > st->size) return std::nullopt;
        prev_end = e;
    }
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
    return std::move(st->ranges);
}

}  // namespace ostrand
