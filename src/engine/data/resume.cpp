#include "engine/data/resume.hpp"

#include <algorithm>
#include <vector>

#include <blake3.h>

#include "platform/poll.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace fs = std::filesystem;

namespace {

// The reading buffer of kept_digest.
constexpr std::uint64_t kKeptReadLen = 1 << 20;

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

Result<KeptBytes> kept_digest(const ByteRanges& ranges, const ExactRead& read, std::uint64_t block,
                              std::uint64_t deadline_ns) {
    // Every read but a range's last is whole blocks long, so a range cut short ends on one.
    const std::uint64_t step = std::max<std::uint64_t>(1, kKeptReadLen / std::max<std::uint64_t>(block, 1)) *
                               std::max<std::uint64_t>(block, 1);
    blake3_hasher h;
    blake3_hasher_init(&h);
    KeptBytes kept;
    std::vector<std::uint8_t> buf;
    bool late = false;
    for (auto [start, end] : ranges) {
        std::uint64_t at = start;
        while (at < end && !(late = deadline_ns != 0 && now_ns() >= deadline_ns)) {
            buf.resize(std::min(end - at, step));
            OST_TRY(read(at, buf));
            blake3_hasher_update(&h, buf.data(), buf.size());
            at += buf.size();
        }
        if (at > start) kept.ranges.emplace_back(start, at);
        if (late) break;
    }
    std::uint8_t out[BLAKE3_OUT_LEN];
    blake3_hasher_finalize(&h, out, BLAKE3_OUT_LEN);
    kept.digest = hex_encode(std::span<const std::uint8_t>(out, BLAKE3_OUT_LEN));
    return kept;
}

std::optional<ResumeState> accept_resume_record(std::string_view text, std::uint64_t size,
                                                std::optional<std::int64_t> mtime, std::uint64_t part_size,
                                                bool null_matches) {
    if (!has_all_members(text)) return std::nullopt;
    auto st = json::from_json<ResumeState>(text);
    if (!st || st->v != 1 || st->size != size || part_size != size) return std::nullopt;
    const bool same_time = st->mtime && mtime ? *st->mtime == *mtime : null_matches && !st->mtime && !mtime;
    if (!same_time) return std::nullopt;
    std::uint64_t prev_end = 0;
    for (auto [s, e] : st->ranges) {
        if (s >= e || s < prev_end || e > size) return std::nullopt;
        prev_end = e;
    }
    return std::move(*st);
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

std::string write_resume_record(const ResumeState& state) { return json::to_json(state); }

ByteRanges snapshot_ranges(std::uint64_t prefix, const std::map<std::uint64_t, std::uint64_t>& more) {
    ByteRanges out;
    if (prefix > 0) out.emplace_back(0, prefix);
    for (auto [s, e] : more) {
        if (!out.empty() && out.back().second >= s) out.back().second = std::max(out.back().second, e);
        else out.emplace_back(s, e);
    }
    return out;
}

void subtract_range(ByteRanges& ranges, std::uint64_t a, std::uint64_t b) {
    ByteRanges out;
    for (auto [s, e] : ranges) {
        if (e <= a || s >= b) {
            out.emplace_back(s, e);
            continue;
        }
        if (s < a) out.emplace_back(s, a);
        if (e > b) out.emplace_back(b, e);
    }
    ranges = std::move(out);
}

}  // namespace ostrand
