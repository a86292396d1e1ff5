#pragma once
// The resume record of one file being received (".NAME.ostrand-part.resume"): the byte ranges
// already in the part file, tied to the target's size and modification time.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>

#include "engine/data/part_file.hpp"
#include "engine/transport/sink.hpp"
#include "proto/json.hpp"

namespace ostrand {

struct ResumeState {
    std::uint32_t v = 1;
    std::uint64_t size = 0;
    std::optional<std::int64_t> mtime;  // seconds since 1970 as the sender offered it
    ByteRanges ranges;                  // ascending [start, end) already in the part file

    static auto json_members() {
        using namespace json;
        return record<ResumeState>("ResumeState", field("v", &ResumeState::v), field("size", &ResumeState::size),
                                   field("mtime", &ResumeState::mtime), field("ranges", &ResumeState::ranges));
    }
};

// Fills all of `dst` with the bytes at `offset`, or fails.
using ExactRead = std::function<Result<void>(std::uint64_t offset, std::span<std::uint8_t> dst)>;

// The bytes of `ranges` read through `read` and hashed one range after the other in their order:
// what a receiver states of the bytes it kept and the sender works out of its own, so that kept
// bytes are skipped only when they are the sender's. Once `deadline_ns` (monotonic, 0 none) has
// passed, the ranges end at the multiple of `block` from their start reached: the receiver does
// not hold up the accept, and the sender's own read stays about as long.
Result<KeptBytes> kept_digest(const ByteRanges& ranges, const ExactRead& read, std::uint64_t block = 1,
                              std::uint64_t deadline_ns = 0);

// The record of part file `part` at `record`, or nothing when it is missing, unreadable, a link,
// not this user's, malformed, for another size or mtime (or has no mtime), when the part file's
// length differs from `size`, or when its ranges are empty, overlap, descend or pass `size`.
std::optional<ResumeState> read_resume_record(const std::filesystem::path& part,
                                              const std::filesystem::path& record, std::uint64_t size,
                                              std::optional<std::int64_t> mtime);

// The record in `text` when it describes a part file of `part_size` bytes holding a file of `size`
// bytes and time `mtime`: the rules of read_resume_record, except that with `null_matches` a record
// without a time is taken for a file without one.
std::optional<ResumeState> accept_resume_record(std::string_view text, std::uint64_t size,
                                                std::optional<std::int64_t> mtime, std::uint64_t part_size,
                                                bool null_matches = false);

// The ranges of part + ".resume" when read_resume_record accepts it.
std::optional<ByteRanges> load_resume_sidecar(const std::filesystem::path& part, std::uint64_t size,
                                              std::int64_t mtime);

// Compact JSON: {"v":1,"size":3000,"mtime":0,"ranges":[[0,1024],[2048,3000]]}.
std::string write_resume_record(const ResumeState& state);

// The held ranges [0, prefix) and those of `more` (start -> end), sorted, touching and overlapping
// ones merged. Call with the holder's lock held.
ByteRanges snapshot_ranges(std::uint64_t prefix, const std::map<std::uint64_t, std::uint64_t>& more);

// Removes [a, b) from sorted ranges, keeping the uncovered remainders in order.
void subtract_range(ByteRanges& ranges, std::uint64_t a, std::uint64_t b);

}  // namespace ostrand
