#pragma once
// The bytes a part kept from an earlier try, read back and hashed when the file is finished, on
// several threads: the digest that decides the copy then covers them as they are when the file is
// put in place, whatever wrote to them since the part was opened.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>

#include "engine/data/part_file.hpp"
#include "engine/data/treehash.hpp"

namespace ostrand {

// What the finish reads back: the kept ranges, less what this try wrote over them (hashed as it
// was written). Call `wrote` for every write, in any order; `ranges` gives the rest.
class KeptRanges {
public:
    explicit KeptRanges(ByteRanges kept = {}) : left_(std::move(kept)) {}
    void wrote(std::uint64_t start, std::uint64_t end);
    const ByteRanges& ranges() const { return left_; }

private:
    ByteRanges left_;
};

struct ReadBack {
    std::optional<std::uint64_t> total;  // the file's size: a range that ends there hashes its tail
    std::function<PositionalReader()> reader;  // one per thread
    SubtreeHashes* hashes = nullptr;
    std::mutex* hashes_mutex = nullptr;
    std::atomic<std::uint64_t>* hashed = nullptr;  // grows by what was read back; may be none
    std::function<bool()> stopped;                 // ends it early, without an error, once true; may be none
};

// Hashes the whole chunks of `ranges` into the hashes, as subtrees; the partial chunks at their
// edges are left to root_from_subtrees, which reads every gap.
Result<void> hash_read_back(const ByteRanges& ranges, const ReadBack& rb);

}  // namespace ostrand
