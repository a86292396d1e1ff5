#include "engine/data/resume.hpp"

#include <algorithm>
#include <vector>

#include <blake3.h>

#include "platform/time_units.hpp"
#include "proto/hex.hpp"

namespace ostrand {

namespace {

// The reading buffer of kept_digest.
constexpr std::uint64_t kKeptReadLen = 1 << 20;

}  // namespace

Result<KeptBytes> kept_digest(const ByteRanges& ranges, const ExactRead& read, std::uint64_t block,
                              MonoTime deadline) {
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
        while (at < end && !(late = MonoClock::now() >= deadline)) {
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
