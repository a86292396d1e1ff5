#pragma once
// Bit sets of block numbers. `BitSet` is a plain growable set owned by one thread; `BlockBits`
// is shared by every lane of a transfer: lock-free test and set for any file size, allocating
// only the levels in use. Level k covers 65,536 * 2^k blocks, so 49 levels reach past 2^64.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrand {

class BitSet {
public:
    void set(std::uint64_t b);
    void clear(std::uint64_t b);
    bool test(std::uint64_t b) const;
    std::size_t words() const { return words_.size(); }

private:
    std::vector<std::uint64_t> words_;
};

class BlockBits {
public:
    static constexpr int kLevels = 49;
    static constexpr std::uint64_t kLevel0Blocks = 65536;

    BlockBits() = default;
    BlockBits(const BlockBits&) = delete;
    BlockBits& operator=(const BlockBits&) = delete;
    ~BlockBits();

    struct Slot {
        int level = 0;
        std::uint64_t word = 0;
        int bit = 0;
    };
    static Slot locate(std::uint64_t block);

    // True when the bit was already set.
    bool set(std::uint64_t block);
    // Reads 0 from a level never allocated, without allocating it.
    bool test(std::uint64_t block) const;
    // Allocates the levels that cover blocks [0, count).
    void reserve(std::uint64_t count);
    bool level_allocated(int level) const { return levels_[level].load(std::memory_order_acquire) != nullptr; }

private:
    std::atomic<std::uint64_t>* level(int k);

    std::array<std::atomic<std::atomic<std::uint64_t>*>, kLevels> levels_{};
    std::mutex alloc_;
};

}  // namespace ostrand
