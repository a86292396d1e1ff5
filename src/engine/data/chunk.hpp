#pragma once
// Chunk lists: a file described as its content-defined chunks (length and 16-byte digest each),
// so the side holding an old copy can find which stretches it can reuse. Cut points depend only
// on the bytes and the chunk size, never on how the file is read.
//
// Binary form, little-endian: "OSD1", size u64, chunk size u32, count u32, then per entry
// length u32 and 16 hash bytes (20 + 20 * count bytes in all).

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "engine/data/treehash.hpp"
#include "platform/error.hpp"
#include "platform/fs.hpp"

namespace ostrand {

using ChunkDigest = std::array<std::uint8_t, 16>;

struct ChunkEntry {
    std::uint32_t len = 0;
    ChunkDigest hash{};
    bool operator==(const ChunkEntry&) const = default;
};

struct ChunkList {
    std::vector<ChunkEntry> entries;  // file order
    std::uint64_t size = 0;           // sum of the lengths
    std::uint32_t chunk_size = 0;
    bool operator==(const ChunkList&) const = default;
};

inline constexpr std::size_t kChunkListHeader = 20;
inline constexpr std::size_t kChunkListEntry = 20;
inline constexpr std::size_t kChunkReadBuffer = 16u << 20;
inline constexpr unsigned kChunkHashThreadsMax = 8;

// The rolling value's table, indexed by byte.
extern const std::array<std::uint32_t, 256> kCutTable;

// A power of two from 64 KiB to 4 MiB.
bool valid_chunk_size(std::uint32_t chunk_size);

// Reads the binary form; refuses bad magic, chunk size, length, entry sizes and sums.
Result<ChunkList> parse_chunk_list(std::span<const std::uint8_t> bytes);
// Writes the binary form.
std::vector<std::uint8_t> encode_chunk_list(const ChunkList& list);

// The first 16 bytes of SHA-256 of `a` followed by `b`.
ChunkDigest chunk_digest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {});

// Positions in a buffer, ascending, whose rolling value could end a chunk, with that value.
using CutCandidates = std::vector<std::pair<std::size_t, std::uint32_t>>;

// The cut rule, its state carried from one buffer to the next. Past a chunk's first 32 rolled
// bytes the rolling value depends only on the last 32 bytes (doubling drops each byte after 32
// steps), so the values are found for a buffer's positions on any number of threads (`find`) and
// an ordered walk applies the length rules to the few that could end a chunk (`walk`).
class ChunkCutter {
public:
    static constexpr std::size_t kWindow = 32;

    explicit ChunkCutter(std::uint32_t chunk_size);
    // Appends to `cuts` the offsets inside `buf` at which chunks end; the rolling values are
    // computed on up to `threads` threads.
    void scan(std::span<const std::uint8_t> buf, std::vector<std::size_t>& cuts, unsigned threads = 1);
    // The candidates among positions [from, to) of `buf`, from >= 31: their windows lie in `buf`.
    void find(std::span<const std::uint8_t> buf, std::size_t from, std::size_t to, CutCandidates& out) const;
    // `scan` given the candidates of every position of `buf` from 31 on.
    void walk(std::span<const std::uint8_t> buf, const CutCandidates& found, std::vector<std::size_t>& cuts);
    // Bytes in the chunk not yet ended.
    std::uint64_t pending() const { return n_; }

private:
    std::uint64_t c_, m_, big_;
    unsigned s1_, s2_;
    std::uint64_t n_ = 0;
    std::uint32_t h_ = 0;
    std::array<std::uint8_t, kWindow - 1> last_{};  // the bytes before the buffer, newest last
    std::size_t known_ = 0;                          // how many of them the file holds
    CutCandidates candidates_;
};

// A queue of one slot between two threads. put blocks while the slot is full and reports false
// once the receiver is gone; take blocks while it is empty and gives nothing once it is closed.
template <class T>
class OneSlotQueue {
public:
    bool put(T v) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !slot_ || gone_; });
        if (gone_) return false;
        slot_.emplace(std::move(v));
        cv_.notify_all();
        return true;
    }
    std::optional<T> take() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return slot_ || closed_; });
        if (!slot_) return std::nullopt;
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        cv_.notify_all();
        return v;
    }
    // Sender: no more items.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }
    // Receiver: stops taking; a pending and every later put is refused.
    void drop_receiver() {
        std::lock_guard lock(mu_);
        gone_ = true;
        slot_.reset();
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<T> slot_;
    bool closed_ = false;
    bool gone_ = false;
};

struct BufferFree {
    void operator()(std::uint8_t* p) const noexcept;
};
using BufferPtr = std::unique_ptr<std::uint8_t[], BufferFree>;
// A read buffer of `size` bytes in huge pages where the kernel allows: a fresh 16 MiB buffer in
// small pages costs 4096 faults, each clearing a page.
BufferPtr make_read_buffer(std::size_t size);

// One buffer read from the file; `len` bytes of `data` are valid.
struct ReadBuffer {
    BufferPtr data;
    std::size_t len = 0;
    std::span<const std::uint8_t> bytes() const { return {data.get(), len}; }
};
using ReadItem = std::variant<ReadBuffer, Error>;

// Buffers the hashing stage is done with, taken again by the reader instead of new ones.
class SpareBuffers {
public:
    BufferPtr take(std::size_t size);
    void give(BufferPtr b);

private:
    std::mutex mu_;
    std::vector<BufferPtr> free_;
};

// Bytes of the first chunk carried from earlier buffers, the buffer just read, and the offsets in
// it at which chunks end. Piece 0 is head + buffer[0, cut 0); piece j is buffer[cut j-1, cut j).
struct ChunkBatch {
    std::vector<std::uint8_t> head;
    ReadBuffer buffer;
    std::vector<std::size_t> cuts;
};

// One piece to digest: `a` followed by `b`.
struct ChunkPiece {
    std::span<const std::uint8_t> a;
    std::span<const std::uint8_t> b;
    std::size_t size() const { return a.size() + b.size(); }
};

// Body of the reading thread: buffers of `buffer_size` bytes until the end of the file, a read
// error (sent as the last item) or the receiver going away; closes the queue when it ends.
void read_file_buffers(const File& f, std::size_t buffer_size, OneSlotQueue<ReadItem>& out,
                       SpareBuffers* spares = nullptr);

struct ChunkHashResult {
    std::vector<ChunkEntry> entries;
    // The whole file's BLAKE3 subtrees (offsets from the first byte read), when asked for; bytes
    // that no subtree covers are read back when the digest is made (whole_file_digest).
    std::optional<std::vector<SubtreeEntry>> whole;
};

// The BLAKE3 digest of `total` bytes from the subtrees of the stage; `reader` gives the bytes
// no subtree covers (a tail shorter than a BLAKE3 chunk, a file of one subtree).
Result<Blake3Digest> whole_file_digest(std::vector<SubtreeEntry> subtrees, std::uint64_t total,
                                       const PositionalReader& reader);

std::vector<ChunkDigest> digest_pieces(std::span<const ChunkPiece> pieces);

// (phase, bytes done, bytes in total) -> whether to go on. Phase 1: reading the local copy.
using ChunkProgress = std::function<bool(int, std::uint64_t, std::uint64_t)>;

// The chunk list of `f` from its current position to its end. Reading, cutting and digesting
// overlap; `total` is passed to `progress` as the expected size. A false from progress ends it
// with "stopped"; a read error ends it with that error. `threads` 0: the processors, at most 8.
Result<ChunkList> hash_chunks_parallel(const File& f, std::uint32_t chunk_size, std::uint64_t total,
                                       const ChunkProgress& progress, unsigned threads = 0);

using Blake3Bytes = std::array<std::uint8_t, 32>;
// The same, with the whole file's BLAKE3 digest of the bytes read, computed in the same pass.
Result<ChunkList> hash_chunks_and_file(const File& f, std::uint32_t chunk_size, std::uint64_t total,
                                       const ChunkProgress& progress, Blake3Bytes& whole, unsigned threads = 0);

}  // namespace ostrand
