#pragma once
// The byte ranges a receiver holds in its part file, and the digest of kept bytes that lets a
// resumed copy skip them (the record they are kept in: part_record.hpp).

#include <cstdint>
#include <functional>
#include <map>
#include <span>

#include "engine/data/part_file.hpp"
#include "engine/transport/sink.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

// Fills all of `dst` with the bytes at `offset`, or fails.
using ExactRead = std::function<Result<void>(std::uint64_t offset, std::span<std::uint8_t> dst)>;

// The bytes of `ranges` read through `read` and hashed one range after the other in their order:
// what a receiver states of the bytes it kept and the sender works out of its own, so that kept
// bytes are skipped only when they are the sender's. Once `deadline` (kNever: none) has
// passed, the ranges end at the multiple of `block` from their start reached: the receiver does
// not hold up the accept, and the sender's own read stays about as long.
Result<KeptBytes> kept_digest(const ByteRanges& ranges, const ExactRead& read, std::uint64_t block = 1,
                              MonoTime deadline = kNever);

// The held ranges [0, prefix) and those of `more` (start -> end), sorted, touching and overlapping
// ones merged. Call with the holder's lock held.
ByteRanges snapshot_ranges(std::uint64_t prefix, const std::map<std::uint64_t, std::uint64_t>& more);

// Removes [a, b) from sorted ranges, keeping the uncovered remainders in order.
void subtract_range(ByteRanges& ranges, std::uint64_t a, std::uint64_t b);

}  // namespace ostrand
