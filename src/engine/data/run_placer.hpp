#pragma once
// How a disk writer puts runs into one file: the whole pages inside a run go straight to the device,
// from the run's own memory where that is aligned as the device needs and through an aligned copy
// where not, and the part pages at its edges through the page cache, so no page is written both
// ways. Where the file system takes no direct writes, or refuses one, every byte goes through the
// page cache. Used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include "platform/direct_io.hpp"
#include "platform/error.hpp"

namespace ostrand {

// Run buffers start on a page: receivers put the bytes of most runs at offsets a multiple of the
// device's memory alignment away from the first whole page, so those go to the device uncopied.
inline constexpr std::size_t kRunBufferAlign = 4096;
template <class T>
struct RunAllocator {
    using value_type = T;
    RunAllocator() = default;
    template <class U>
    RunAllocator(const RunAllocator<U>&) {}
    T* allocate(std::size_t n) {
        return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t{kRunBufferAlign}));
    }
    void deallocate(T* p, std::size_t) { ::operator delete(p, std::align_val_t{kRunBufferAlign}); }
    template <class U>
    bool operator==(const RunAllocator<U>&) const { return true; }
};
using RunBytes = std::vector<std::uint8_t, RunAllocator<std::uint8_t>>;

// Whole pages a run must hold before they are written past the cache: a direct write waits for
// the device, and for a few pages the cache's cost is smaller than that wait.
inline constexpr std::uint64_t kDirectRunFloor = 64 << 10;
// The aligned buffer a direct write goes from, the size of a run.
inline constexpr std::uint64_t kDirectPiece = 1 << 20;

class RunPlacer {
public:
    // Writes go into the file open at `fd` from now on (the descriptor stays its owner's); past the
    // cache only when `direct` and the file system takes them. The aligned buffer made for one file
    // serves the next.
    void use(int fd, bool direct);
    // Writes nothing more; the file's descriptor may close after this.
    void release();
    bool active() const { return fd_ >= 0; }

    // Writes `bytes` at `offset` of the file in use, all of them, or fails with the system's error.
    Result<void> write(std::span<const std::uint8_t> bytes, std::uint64_t offset);
    // Whether writes still go past the cache.
    bool direct() const { return direct_.has_value(); }

private:
    Result<void> write_direct(std::span<const std::uint8_t> bytes, std::uint64_t offset);
    // The aligned buffer for a run whose memory is not aligned; empty when it cannot be had.
    std::span<std::uint8_t> bounce();

    int fd_ = -1;
    std::optional<DirectFile> direct_;
    AlignedBytes bounce_;
    std::uint64_t bounce_align_ = 0;
};

}  // namespace ostrand
