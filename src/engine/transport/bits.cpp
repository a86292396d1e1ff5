/*
 * Keeps block numbers as bits in 64-bit words, in two ways. The single-thread set grows one
 * vector; the shared one maps a block to a level, word and bit, and allocates a level under a
 * mutex on first use. A level stays in place until the destructor, so its words are reached
 * without the lock.
 */
#include "engine/transport/bits.hpp"

#include <bit>

#include "platform/fault.hpp"

namespace ostrand {

void BitSet::set(std::uint64_t b) {
    std::uint64_t w = b / 64;
    // Doubling keeps repeated growth cheap; `w + 1` covers an empty vector or a far jump.
    if (w >= words_.size()) words_.resize(std::max<std::uint64_t>(words_.size() * 2, w + 1), 0);
    words_[w] |= std::uint64_t{1} << (b % 64);
}

void BitSet::clear(std::uint64_t b) {
    std::uint64_t w = b / 64;
    if (w < words_.size()) words_[w] &= ~(std::uint64_t{1} << (b % 64));
}

bool BitSet::test(std::uint64_t b) const {
    std::uint64_t w = b / 64;
    return w < words_.size() && (words_[w] >> (b % 64) & 1) != 0;
}

namespace {
std::uint64_t level_words(int k) { return std::uint64_t{1024} << k; }
}  // namespace

BlockBits::~BlockBits() {
    for (auto& l : levels_) delete[] l.load(std::memory_order_relaxed);
}

// Block 200000 has q = 3, so k = 2; the levels below hold 3072 words, leaving word 3125 - 3072 =
// 53, bit 0.
BlockBits::Slot BlockBits::locate(std::uint64_t block) {
    std::uint64_t q = block / kLevel0Blocks;
    int k = 63 - std::countl_zero(q + 1);  // q < 2^48, so q + 1 never wraps
    std::uint64_t first_word = 1024 * ((std::uint64_t{1} << k) - 1);
    return Slot{k, block / 64 - first_word, static_cast<int>(block % 64)};
}

std::atomic<std::uint64_t>* BlockBits::level(int k) {
    auto* p = levels_[k].load(std::memory_order_acquire);
    if (p) return p;
    std::lock_guard lock(alloc_);
    // Another thread may have allocated the level while this one waited for the lock.
    p = levels_[k].load(std::memory_order_acquire);
    if (!p) {
        p = new std::atomic<std::uint64_t>[level_words(k)]();
        // Release pairs with the acquire loads: whoever sees the pointer also sees the zeroed
        // words.
        levels_[k].store(p, std::memory_order_release);
    }
    return p;
}

bool BlockBits::set(std::uint64_t block) {
    Slot s = locate(block);
    if (s.level >= kLevels || s.word >= level_words(s.level)) fault("block bit outside its level");
    std::uint64_t mask = std::uint64_t{1} << s.bit;
    // Of several threads racing to set one clear bit, exactly one gets false.
    return (level(s.level)[s.word].fetch_or(mask, std::memory_order_acq_rel) & mask) != 0;
}

bool BlockBits::test(std::uint64_t block) const {
    Slot s = locate(block);
    if (s.level >= kLevels) return false;
    auto* p = levels_[s.level].load(std::memory_order_acquire);
    if (!p) return false;
    if (s.word >= level_words(s.level)) fault("block bit outside its level");
    return (p[s.word].load(std::memory_order_acquire) >> s.bit & 1) != 0;
}

void BlockBits::reserve(std::uint64_t count) {
    if (count == 0) return;
    int top = locate(count - 1).level;
    for (int k = 0; k <= top && k < kLevels; ++k) level(k);
}

}  // namespace ostrand
