#pragma once
// The packed folder payload: the tree index followed by the bytes of the tree's regular files in
// index order. Maps payload positions onto the files of a listing for reading and writing, and
// collects a received payload (index first, file bytes that arrive early held back until it).

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "engine/data/part_file.hpp"
#include "engine/data/tree_index.hpp"
#include "engine/data/treehash.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

// The one file a thread holds open while it reads or writes a tree; never shared.
struct SlotCache {
    std::optional<std::size_t> slot;
    File file;
    void close() {
        slot.reset();
        file.reset();
    }
};

// Limits on what a peer can make the receiving side hold in memory.
inline constexpr std::uint64_t kMaxTreeIndexLen = 256ull << 20;
inline constexpr std::uint64_t kMaxPendingTreeBytes = 256ull << 20;

// Opens root / rel without following any link; the new handle becomes the cache's file.
Result<void> open_tree_file(const std::filesystem::path& root, const std::filesystem::path& rel, bool write,
                            SlotCache& cache);
// Payload bytes [pos, pos + dst.size()).
Result<void> read_packed(const TreeListing& listing, SlotCache& cache, std::span<std::uint8_t> dst, std::uint64_t pos);
// File-area bytes at `offset` into the tree's files (each given its listed length when first opened);
// `touched` gets the slots written.
Result<void> write_packed(const TreeListing& listing, SlotCache& cache, std::span<const std::uint8_t> bytes,
                          std::uint64_t offset, std::set<std::size_t>* touched = nullptr);

// The receiving side's state of one folder payload; each piece behind its own mutex, never two
// taken at once.
struct TreeRecvState {
    std::uint64_t index_len = 0;
    std::uint64_t payload_size = 0;
    std::filesystem::path part_folder;
    std::filesystem::path index_file;

    std::mutex index_mutex;
    std::string index_buf;  // grows as index bytes arrive, up to index_len

    std::mutex ranges_mutex;
    std::uint64_t index_prefix = 0;                   // [0, prefix) received
    std::map<std::uint64_t, std::uint64_t> index_more;  // further received ranges

    std::mutex slot_mutex;
    std::shared_ptr<const TreeListing> listing;

    std::mutex pending_mutex;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pending;
    std::uint64_t pending_bytes = 0;

    std::mutex dirty_mutex;
    std::set<std::size_t> dirty;  // slots written since a checkpoint last took them

    std::shared_ptr<const TreeListing> current() {
        std::lock_guard l(slot_mutex);
        return listing;
    }
    std::set<std::size_t> take_dirty() {
        std::lock_guard l(dirty_mutex);
        return std::exchange(dirty, {});
    }
    void mark_dirty(const std::set<std::size_t>& slots) {
        std::lock_guard l(dirty_mutex);
        dirty.insert(slots.begin(), slots.end());
    }
};

// Takes bytes arriving at payload position `pos` (tree writer thread only). Returns the payload
// ranges that are now written: file bytes once in their part files (early ones wait in memory for
// the index), the index once whole in its file. Slots written are marked dirty first.
Result<ByteRanges> accept_tree_bytes(TreeRecvState& st, std::span<const std::uint8_t> bytes, std::uint64_t pos,
                                     SlotCache& cache);
// The received payload's bytes from `pos` on, as written so far; "tree index not ready" before the
// index is complete.
Result<void> read_tree_payload_range(TreeRecvState& st, std::uint64_t pos, std::span<std::uint8_t> dst,
                                     SlotCache& cache);
// A positional reader over the received payload (its own SlotCache), for the BLAKE3 read-back.
PositionalReader tree_payload_reader(std::shared_ptr<TreeRecvState> st);

}  // namespace ostrand
