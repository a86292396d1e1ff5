#pragma once
// The sizes the ranged transfers cut a file into, all in one place. There are two: a package file's
// record lists only finished parts of kPartBytes, so a package's pieces stay those parts (a part
// counts once its whole range is on disk, so its request is the part); a ticket's record keeps
// byte ranges, so its pieces follow the transfer's size and connections instead, and the ticket
// server and the tail beside the direct route are asked for ranges of that size.

#include <algorithm>
#include <cstdint>

namespace ostrand {

// The part a package file's record counts in: a part that broke off costs a rerun at most this
// much per worker.
inline constexpr std::uint64_t kPartBytes = 32ull * 1024 * 1024;

// The pieces of a ticket's files: about eight per connection over the whole transfer, so that the
// connections stay busy to the end, but never so small that requests cost more than bytes, nor so
// large that one request (and what a stop or a failure loses) passes 8 MiB.
inline constexpr std::uint64_t kRangePieceMin = 1ull << 20;
inline constexpr std::uint64_t kRangePieceMax = 8ull << 20;

// The piece size of `total` bytes on `connections` (0 counts as 1): total / (connections * 8)
// within kRangePieceMin and kRangePieceMax.
constexpr std::uint64_t range_piece_size(std::uint64_t total, std::uint64_t connections) {
    const std::uint64_t conns = std::max<std::uint64_t>(connections, 1);
    return std::clamp(total / (conns * 8), kRangePieceMin, kRangePieceMax);
}

}  // namespace ostrand
