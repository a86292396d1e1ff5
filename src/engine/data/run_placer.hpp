#pragma once
// How a disk writer puts runs into one file: the whole pages inside a run go straight to the device
// (copied into an aligned buffer, since a run's bytes start anywhere), the part pages at its edges
// through the page cache, so no page is written both ways. Where the file system takes no direct
// writes, or refuses one, every byte goes through the page cache. Used by one thread at a time.

#include <cstdint>
#include <optional>
#include <span>

#include "platform/direct_io.hpp"
#include "platform/error.hpp"

namespace ostrand {

// Whole pages a run must hold before they are written past the cache: a direct write waits for
// the device, and for a few pages the cache's cost is smaller than that wait.
inline constexpr std::uint64_t kDirectRunFloor = 64 << 10;
// The aligned buffer a direct write goes from, the size of a run.
inline constexpr std::uint64_t kDirectPiece = 1 << 20;

class RunPlacer {
public:
    // Writes into the file open at `fd` (which stays its owner's); direct writes only when
    // `direct` and the file system takes them.
    RunPlacer(int fd, bool direct);

    // Writes `bytes` at `offset`, all of them, or fails with the system's error.
    Result<void> write(std::span<const std::uint8_t> bytes, std::uint64_t offset);
    // Whether writes still go past the cache.
    bool direct() const { return direct_.has_value(); }

private:
    Result<void> write_direct(std::span<const std::uint8_t> bytes, std::uint64_t offset);

    int fd_;
    std::optional<DirectFile> direct_;
    AlignedBytes bounce_;
};

}  // namespace ostrand
