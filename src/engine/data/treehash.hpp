#pragma once
// BLAKE3 hashed as independent subtrees so that out-of-order ranges can be hashed on several
// threads and merged into the standard BLAKE3-256 hash of the whole content.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"

namespace ostrand {

inline constexpr std::uint64_t kChunkLen = 1024;

using ChainingValue = std::array<std::uint8_t, 32>;
using Blake3Digest = std::array<std::uint8_t, 32>;

// Hashes one subtree of the BLAKE3 tree whose first byte lies at `offset` (a multiple of 1024)
// and finalizes it as a non-root chaining value. The caller feeds exactly the subtree's bytes.
class SubtreeHasher {
public:
    explicit SubtreeHasher(std::uint64_t offset);
    void update(std::span<const std::uint8_t> bytes);
    ChainingValue finalize_cv();

private:
    struct Node {
        ChainingValue cv;
        std::uint64_t chunks;
    };
    void push(ChainingValue cv, std::uint64_t chunks);
    void chunk_block(const std::uint8_t* block, bool last);
    ChainingValue finish_chunk();
    void bulk_chunks(const std::uint8_t* data, std::uint64_t count);

    std::uint64_t counter_;          // chunk counter of the chunk in progress
    std::uint64_t relative_ = 0;     // whole chunks finished within this subtree
    std::vector<Node> stack_;
    std::uint32_t chunk_cv_[8];
    std::uint8_t block_[64];
    std::size_t block_len_ = 0;
    std::size_t blocks_done_ = 0;    // compressed blocks of the chunk in progress
    bool any_input_ = false;
};

ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right);
Blake3Digest root_from_children(const ChainingValue& left, const ChainingValue& right);
Blake3Digest blake3_oneshot(std::span<const std::uint8_t> bytes);

struct SubtreeEntry {
    std::uint64_t offset = 0;
    ChainingValue cv{};
    std::uint64_t len = 0;
};

struct SubtreeHashes {
    std::optional<std::uint64_t> total;
    std::vector<std::uint64_t> edges;  // right_edge_offsets(total) when the total is known
    std::map<std::uint64_t, std::pair<ChainingValue, std::uint64_t>> map;

    explicit SubtreeHashes(std::optional<std::uint64_t> t = std::nullopt);
    void set_total(std::optional<std::uint64_t> t);
};

std::vector<std::uint64_t> right_edge_offsets(std::uint64_t total);
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_into_subtrees(
    std::uint64_t start, std::uint64_t end, std::optional<std::uint64_t> total);
std::vector<SubtreeEntry> hash_subtrees(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                        std::optional<std::uint64_t> total);
// Caller holds the record's lock.
void collect_subtree_hashes(SubtreeHashes& hashes, SubtreeEntry entry);

// Positional read of written content: fills as much of `dst` as it can from `offset`, returning
// the count (0 at the end of the content).
using PositionalReader =
    std::function<Result<std::size_t>(std::uint64_t offset, std::span<std::uint8_t> dst)>;

PositionalReader fd_reader(int fd);

Result<ChainingValue> rehash_range(const PositionalReader& reader, std::uint64_t offset,
                                   std::uint64_t length, std::vector<std::uint8_t>& buffer);
Result<ChainingValue> subtree_cv_from_reader(SubtreeHashes& hashes, const PositionalReader& reader,
                                             std::uint64_t offset, std::uint64_t length,
                                             std::vector<std::uint8_t>& buffer);
Result<Blake3Digest> root_from_subtrees(SubtreeHashes& hashes, std::uint64_t total,
                                        const PositionalReader& reader,
                                        std::vector<std::uint8_t>& buffer);

// The digest a checksum text names: 64 hex digits in either case; nothing for any other text.
std::optional<Blake3Digest> digest_from_hex(std::string_view text);

// The digest of the first `size` bytes of `fd`, its subtrees read and hashed on up to `threads`
// threads (0: the processors, at most 8). A set `stop` ends it early with "stopped".
Result<Blake3Digest> hash_file_tree(int fd, std::uint64_t size, unsigned threads = 0,
                                    const std::atomic<bool>* stop = nullptr);

// rehash_range over a file handle.
Result<ChainingValue> rehash_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                        std::vector<std::uint8_t>& buffer);

}  // namespace ostrand
