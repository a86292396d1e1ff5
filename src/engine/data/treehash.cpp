/*
 * Computes BLAKE3 digests from parts of a file hashed separately and in any order. A range is
 * split into subtrees of the hash tree, each subtree is reduced to a chaining value, and
 * neighbouring values are joined as they are collected. The last join is held back, because the
 * root is compressed with an extra flag. The closing step joins what was collected and reads back
 * the ranges that no value covers. The whole-file hash runs these steps on several threads, with
 * the collected values behind one mutex.
 */
#include "engine/data/treehash.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/fault.hpp"
#include "platform/file_io.hpp"
#include "proto/hex.hpp"

extern "C" {
#include "blake3_impl.h"
}

namespace ostrand {
namespace {

constexpr std::uint64_t kReadPiece = 1 << 20;
// As a power of two, it makes every full span start on its own alignment, so such a span is a
// single subtree unless it is the whole file.
constexpr std::uint64_t kFileSpan = 8 << 20;  // one thread's share at a time; a power of two
constexpr unsigned kFileHashThreadsMax = 8;
constexpr std::size_t kBatch = 64;  // chunks per SIMD batch; a power of two

void iv_words(std::uint32_t out[8]) { std::memcpy(out, IV, sizeof(IV)); }

ChainingValue words_to_cv(std::uint32_t w[8]) {
    ChainingValue cv;
    store_cv_words(cv.data(), w);
    return cv;
}

// A parent's block is its two children's values side by side, compressed with the plain IV and
// counter 0. With ROOT among the flags, the 32 bytes that come out are the digest itself.
ChainingValue compress_parent(const ChainingValue& l, const ChainingValue& r, std::uint8_t flags) {
    std::uint8_t block[64];
    std::memcpy(block, l.data(), 32);
    std::memcpy(block + 32, r.data(), 32);
    std::uint32_t cv[8];
    iv_words(cv);
    blake3_compress_in_place(cv, block, 64, 0, flags);
    return words_to_cv(cv);
}

// Largest power of two strictly below x (x > 1).
std::uint64_t pow2_below(std::uint64_t x) { return std::bit_floor(x - 1); }

// The largest power of two that divides x: 12 gives 4. Zero gives 0, so callers test for offset 0
// first.
std::uint64_t lowest_bit(std::uint64_t x) { return x & (~x + 1); }

}  // namespace

// A chunk's index in the file enters its compression, so equal bytes at different offsets hash
// differently. Offset 3072 starts at counter 3; an offset inside a chunk has no valid counter and
// is a fault.
SubtreeHasher::SubtreeHasher(std::uint64_t offset) : counter_(offset / kChunkLen) {
    if (offset % kChunkLen != 0) fault("subtree hasher offset is not a multiple of 1024");
    iv_words(chunk_cv_);
}

void SubtreeHasher::push(ChainingValue cv, std::uint64_t chunks) {
    counter_ += chunks;
    relative_ += chunks;
    stack_.push_back({cv, chunks});
    // Works like carrying in a binary counter. After seven chunks the stack holds subtrees of 4, 2
    // and 1; the eighth joins them into one of 8. Sizes therefore strictly fall from bottom to
    // top.
    while (stack_.size() >= 2 && stack_[stack_.size() - 2].chunks == stack_.back().chunks) {
        Node right = stack_.back();
        stack_.pop_back();
        stack_.back().cv = compress_parent(stack_.back().cv, right.cv, PARENT);
        stack_.back().chunks *= 2;
    }
}

void SubtreeHasher::chunk_block(const std::uint8_t* block, bool last) {
    // A chunk of at most 64 bytes has one block, which carries both flags. The true length is
    // passed on as well, so zero padding is told apart from real zero bytes.
    std::uint8_t flags = (blocks_done_ == 0 ? CHUNK_START : 0) | (last ? CHUNK_END : 0);
    std::uint8_t padded[64] = {};
    std::size_t len = last ? block_len_ : 64;
    std::memcpy(padded, block, len);
    blake3_compress_in_place(chunk_cv_, padded, static_cast<std::uint8_t>(len), counter_, flags);
    ++blocks_done_;
}

// Leaves both block counters at zero, which is how update recognises a chunk boundary. The chunk
// counter moves only in push, so every finished chunk must be pushed before the next one begins.
ChainingValue SubtreeHasher::finish_chunk() {
    chunk_block(block_, true);
    ChainingValue cv = words_to_cv(chunk_cv_);
    iv_words(chunk_cv_);
    block_len_ = 0;
    blocks_done_ = 0;
    return cv;
}

// Takes whole chunks only and must be entered at a chunk boundary.
void SubtreeHasher::bulk_chunks(const std::uint8_t* data, std::uint64_t count) {
    std::uint32_t key[8];
    iv_words(key);
    const std::uint8_t* inputs[kBatch];
    std::uint8_t out[kBatch * 32];
    std::uint8_t level[kBatch / 2 * 32];
    while (count > 0) {
        // Batches align to the hasher's own start, since the stack counts from there. With 60
        // chunks done, room is 4: four go in singly, and the next batch can be a full 64.
        std::size_t room = kBatch - static_cast<std::size_t>(relative_ % kBatch);
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(count, room));
        for (std::size_t i = 0; i < n; ++i) inputs[i] = data + i * kChunkLen;
        blake3_hash_many(inputs, n, kChunkLen / 64, key, counter_, true, 0, CHUNK_START,
                         CHUNK_END, out);
        if (n == kBatch) {
            // A whole aligned batch: reduce it to one subtree with parallel parent compressions.
            std::uint8_t* src = out;
            std::size_t width = kBatch;
            while (width > 1) {
                std::size_t parents = width / 2;
                for (std::size_t i = 0; i < parents; ++i) inputs[i] = src + i * 64;
                // The two buffers swap roles at each level, so output never overwrites the values
                // being read. The first level makes 32 parents, which is all that `level` has to
                // hold; six levels bring 64 values down to one.
                std::uint8_t* dst = (src == out) ? level : out;
                blake3_hash_many(inputs, parents, 1, key, 0, false, PARENT, 0, 0, dst);
                src = dst;
                width = parents;
            }
            ChainingValue cv;
            std::memcpy(cv.data(), src, 32);
            push(cv, kBatch);
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                ChainingValue cv;
                std::memcpy(cv.data(), out + i * 32, 32);
                push(cv, 1);
            }
        }
        data += n * kChunkLen;
        count -= n;
    }
}

void SubtreeHasher::update(std::span<const std::uint8_t> bytes) {
    if (!bytes.empty()) any_input_ = true;
    while (!bytes.empty()) {
        // The fast path needs a clean chunk boundary. Input that arrives mid-chunk fills single
        // blocks below until that chunk closes, then the loop comes back here.
        if (block_len_ == 0 && blocks_done_ == 0 && bytes.size() >= kChunkLen) {
            std::uint64_t n = bytes.size() / kChunkLen;
            bulk_chunks(bytes.data(), n);
            bytes = bytes.subspan(n * kChunkLen);
            continue;
        }
        if (block_len_ == 64) {  // more input follows, so this block is not the chunk's last
            chunk_block(block_, false);
            block_len_ = 0;
        }
        std::size_t take = std::min<std::size_t>(64 - block_len_, bytes.size());
        std::memcpy(block_ + block_len_, bytes.data(), take);
        block_len_ += take;
        bytes = bytes.subspan(take);
        // The sixteenth full block closes the chunk at once, without waiting to see whether more
        // input follows. That is sound because these values never stand for the root.
        if (block_len_ == 64 && blocks_done_ == kChunkLen / 64 - 1) push(finish_chunk(), 1);
    }
}

// Closes a partial chunk, then folds the stack from the right: sizes 4, 2, 1 become parent(4,
// parent(2, 1)). A short chunk counts as a full one in the counter, so no input may follow this
// call.
ChainingValue SubtreeHasher::finalize_cv() {
    if (!any_input_) fault("subtree finalized with no input");
    if (block_len_ > 0 || blocks_done_ > 0) push(finish_chunk(), 1);
    ChainingValue acc = stack_.back().cv;
    for (std::size_t i = stack_.size() - 1; i-- > 0;) acc = compress_parent(stack_[i].cv, acc, PARENT);
    return acc;
}

ChainingValue parent_cv(const ChainingValue& left, const ChainingValue& right) {
    return compress_parent(left, right, PARENT);
}

Blake3Digest root_from_children(const ChainingValue& left, const ChainingValue& right) {
    return compress_parent(left, right, PARENT | ROOT);
}

Blake3Digest blake3_oneshot(std::span<const std::uint8_t> bytes) {
    blake3_hasher h;
    blake3_hasher_init(&h);
    blake3_hasher_update(&h, bytes.data(), bytes.size());
    Blake3Digest d;
    blake3_hasher_finalize(&h, d.data(), d.size());
    return d;
}

SubtreeHashes::SubtreeHashes(std::optional<std::uint64_t> t) { set_total(t); }

// The edges are derived from the total and must change with it, as collecting relies on both.
void SubtreeHashes::set_total(std::optional<std::uint64_t> t) {
    total = t;
    edges = t ? right_edge_offsets(*t) : std::vector<std::uint64_t>{};
}

// Lists the starts of the subtrees that reach the end of the file, from the whole tree down to the
// last chunk. For 7168 bytes the left part takes 4096, then 2048, giving 0, 4096, 6144. The order
// is ascending, as the binary searches need.
std::vector<std::uint64_t> right_edge_offsets(std::uint64_t total) {
    std::vector<std::uint64_t> out{0};
    std::uint64_t last = 0;
    while (total - last > kChunkLen) {
        last += pow2_below(total - last);
        out.push_back(last);
    }
    return out;
}

// Cuts a range that starts on a chunk boundary into the largest aligned subtrees. From 3072 to
// 8192, alignment limits the first piece to 1024 bytes, then 4096 to 8192 fits as one.
std::vector<std::pair<std::uint64_t, std::uint64_t>> split_into_subtrees(
    std::uint64_t start, std::uint64_t end, std::optional<std::uint64_t> total) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    std::uint64_t e = start;
    while (e < end) {
        std::uint64_t remaining = end - e;
        // The file's tail may be a subtree of any length if it fits the alignment of its start.
        // With a total of 7168, the 3072 bytes from 4096 on are one piece.
        if (e != 0 && total && *total == end && remaining <= lowest_bit(e)) {
            out.emplace_back(e, remaining);
            break;
        }
        if (remaining < kChunkLen) break;
        std::uint64_t f = kChunkLen * std::bit_floor(remaining / kChunkLen);
        if (e != 0) {
            f = std::min(f, lowest_bit(e));
        } else if (total && f == *total) {
            break;
        }
        out.emplace_back(e, f);
        e += f;
    }
    return out;
}

std::vector<SubtreeEntry> hash_subtrees(std::uint64_t offset, std::span<const std::uint8_t> bytes,
                                        std::optional<std::uint64_t> total) {
    std::vector<SubtreeEntry> out;
    std::uint64_t a = offset;
    std::uint64_t n = bytes.size();
    // Partial chunks at the edges are skipped, except at the end of the file. For 3000 bytes at
    // offset 1000 with no known total, only 1024 to 3072 is hashed, as two pieces of 1024.
    std::uint64_t start = (a + kChunkLen - 1) / kChunkLen * kChunkLen;
    std::uint64_t end = (total && *total == a + n) ? a + n : (a + n) / kChunkLen * kChunkLen;
    if (start >= end) return out;
    for (auto [po, pl] : split_into_subtrees(start, end, total)) {
        SubtreeHasher h(po);
        h.update(bytes.subspan(static_cast<std::size_t>(po - a), static_cast<std::size_t>(pl)));
        out.push_back({po, h.finalize_cv(), pl});
    }
    return out;
}

// Joins the entry with its sibling for as long as one is in the map, then stores the result under
// its start. Taking 2048+1024 when 3072+1024 and 0+2048 are present gives 2048+2048, then 0+4096.
// The map is changed without a lock, so threads must bring their own.
void collect_subtree_hashes(SubtreeHashes& hashes, SubtreeEntry entry) {
    auto& map = hashes.map;
    const auto& total = hashes.total;
    // A join that would cover the whole file is refused, leaving the root's two children apart for
    // the flagged compression.
    auto whole_file = [&](std::uint64_t a, std::uint64_t end) { return a == 0 && total && end == *total; };
    std::uint64_t a = entry.offset;
    std::uint64_t m = entry.len;
    ChainingValue cv = entry.cv;
    for (;;) {
        std::uint64_t o = a + m;
        bool complete = m >= kChunkLen && std::has_single_bit(m) && a % m == 0;
        if (complete) {
            // An odd position at this size means a right child, whose sibling lies before it; an
            // even one is a left child.
            if ((a / m) % 2 == 1) {
                auto it = map.find(a - m);
                if (it != map.end() && it->second.second == m && !whole_file(a - m, o)) {
                    cv = parent_cv(it->second.first, cv);
                    a -= m;
                    m *= 2;
                    map.erase(it);
                    continue;
                }
            } else {
                auto it = map.find(o);
                if (it != map.end()) {
                    std::uint64_t g = it->second.second;
                    bool ok = g == m;
                    // At the end of the file the right sibling may be shorter. Neighbouring edges
                    // prove the pair: with a total of 7168, 4096+2048 joins 6144+1024 because 4096
                    // and 6144 follow each other in the list.
                    if (!ok && total && o + g == *total) {
                        auto e = std::lower_bound(hashes.edges.begin(), hashes.edges.end(), a);
                        ok = e != hashes.edges.end() && *e == a && e + 1 != hashes.edges.end() &&
                             *(e + 1) == o;
                    }
                    if (ok && !whole_file(a, o + g)) {
                        cv = parent_cv(cv, it->second.first);
                        m += g;
                        map.erase(it);
                        continue;
                    }
                }
            }
        } else if (total && o == *total) {
            // A tail that is no aligned power of two finds its left sibling at the edge before its
            // own, and that sibling must reach exactly to the tail's start.
            auto e = std::lower_bound(hashes.edges.begin(), hashes.edges.end(), a);
            if (e != hashes.edges.end() && *e == a && e != hashes.edges.begin()) {
                std::uint64_t g = *(e - 1);
                auto it = map.find(g);
                if (it != map.end() && it->second.second == a - g && !whole_file(g, o)) {
                    cv = parent_cv(it->second.first, cv);
                    m += a - g;
                    a = g;
                    map.erase(it);
                    continue;
                }
            }
        }
        break;
    }
    map.insert_or_assign(a, std::make_pair(cv, m));
}

// The descriptor is borrowed and must stay open as long as the reader is used. Each read names its
// offset, so threads can share one descriptor.
PositionalReader fd_reader(int fd) {
    return [fd](std::uint64_t offset, std::span<std::uint8_t> dst) { return pread_some(fd, dst, offset); };
}

namespace {

Result<void> fill_from(const PositionalReader& reader, std::uint64_t offset, std::span<std::uint8_t> dst) {
    std::size_t done = 0;
    while (done < dst.size()) {
        auto n = reader(offset + done, dst.subspan(done));
        if (!n) return fail(std::move(n).error().context("cannot read the file back to check it", Retry::Local));
        // A reader that returns nothing before the range is full means the file is shorter than
        // expected; without this check the loop would never end.
        if (*n == 0)
            return fail(Error::msg("short read").context("cannot read the file back to check it", Retry::Local));
        done += *n;
    }
    return {};
}

}  // namespace

// The range must be a subtree of the file and not empty, since finalizing without input is a
// fault. The buffer is scratch space, kept by the caller so that its capacity serves later calls.
Result<ChainingValue> rehash_range(const PositionalReader& reader, std::uint64_t offset,
                                   std::uint64_t length, std::vector<std::uint8_t>& buffer) {
    SubtreeHasher h(offset);
    std::uint64_t piece_max = std::max<std::uint64_t>({buffer.capacity(), buffer.size(), kReadPiece});
    std::uint64_t done = 0;
    while (done < length) {
        std::size_t piece = static_cast<std::size_t>(std::min(piece_max, length - done));
        buffer.resize(piece);
        OST_TRY(fill_from(reader, offset + done, buffer));
        h.update(buffer);
        done += piece;
    }
    return h.finalize_cv();
}

// Uses up a collected value that matches exactly, splits the range when some value starts inside
// it, and reads the bytes back otherwise. For 4096+3072 with only 4096+2048 collected, just the
// last 1024 bytes are read. Values used are erased from the map.
Result<ChainingValue> subtree_cv_from_reader(SubtreeHashes& hashes, const PositionalReader& reader,
                                             std::uint64_t offset, std::uint64_t length,
                                             std::vector<std::uint8_t>& buffer) {
    auto it = hashes.map.find(offset);
    if (it != hashes.map.end() && it->second.second == length) {
        ChainingValue cv = it->second.first;
        hashes.map.erase(it);
        return cv;
    }
    if (length > kChunkLen) {
        auto in = hashes.map.lower_bound(offset);
        if (in != hashes.map.end() && in->first < offset + length) {
            std::uint64_t w = pow2_below(length);
            ChainingValue left = OST_TRY(subtree_cv_from_reader(hashes, reader, offset, w, buffer));
            ChainingValue right =
                OST_TRY(subtree_cv_from_reader(hashes, reader, offset + w, length - w, buffer));
            return parent_cv(left, right);
        }
    }
    return rehash_range(reader, offset, length, buffer);
}

Result<Blake3Digest> root_from_subtrees(SubtreeHashes& hashes, std::uint64_t total,
                                        const PositionalReader& reader,
                                        std::vector<std::uint8_t>& buffer) {
    if (total == 0) return blake3_oneshot({});
    // A file of one chunk has no parent node; the chunk itself is the root, so a collected value
    // could not be turned into the digest.
    if (total <= kChunkLen) {
        buffer.resize(static_cast<std::size_t>(total));
        OST_TRY(fill_from(reader, 0, buffer));
        return blake3_oneshot(buffer);
    }
    std::uint64_t w = pow2_below(total);
    ChainingValue left = OST_TRY(subtree_cv_from_reader(hashes, reader, 0, w, buffer));
    ChainingValue right = OST_TRY(subtree_cv_from_reader(hashes, reader, w, total - w, buffer));
    return root_from_children(left, right);
}

Result<ChainingValue> rehash_file_range(int fd, std::uint64_t offset, std::uint64_t length,
                                        std::vector<std::uint8_t>& buffer) {
    return rehash_range(fd_reader(fd), offset, length, buffer);
}

std::optional<Blake3Digest> digest_from_hex(std::string_view text) {
    // The exact length keeps the copy below within the digest.
    if (text.size() != 2 * sizeof(Blake3Digest)) return std::nullopt;
    auto bytes = hex_decode(text);
    if (!bytes) return std::nullopt;
    Blake3Digest d{};
    std::copy(bytes->begin(), bytes->end(), d.begin());
    return d;
}

Result<Blake3Digest> hash_file_tree(int fd, std::uint64_t size, unsigned threads, const std::atomic<bool>* stop) {
    const std::uint64_t spans = (size + kFileSpan - 1) / kFileSpan;
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kFileHashThreadsMax);
    // No more threads than spans: 20 MiB makes three spans and so at most three threads. An empty
    // file still gets one, which finds no work.
    threads = static_cast<unsigned>(std::clamp<std::uint64_t>(spans, 1, threads));
    SubtreeHashes hashes(size);
    std::mutex hashes_mu;
    std::atomic<std::uint64_t> next{0};
    std::vector<Result<void>> results(threads);
    auto work = [&](Result<void>& out) {
        std::vector<std::uint8_t> buf(kReadPiece);
        const PositionalReader reader = fd_reader(fd);
        // The shared counter hands each span to exactly one worker. A worker that fails ends
        // alone; the others go on until the spans run out.
        for (std::uint64_t k; (k = next.fetch_add(1)) < spans;) {
            const std::uint64_t a = k * kFileSpan, b = std::min(size, a + kFileSpan);
            for (auto [off, len] : split_into_subtrees(a, b, size)) {
                SubtreeHasher h(off);
                for (std::uint64_t done = 0; done < len;) {
                    if (stop && stop->load()) {
                        out = fail("stopped");
                        return;
                    }
                    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), len - done));
                    if (auto r = fill_from(reader, off + done, std::span(buf).first(piece)); !r) {
                        out = std::unexpected(std::move(r).error());
                        return;
                    }
                    h.update(std::span(buf).first(piece));
                    done += piece;
                }
                const ChainingValue cv = h.finalize_cv();
                // Hashing is done before the lock is taken, so threads wait for each other only
                // while values are joined.
                std::lock_guard lock(hashes_mu);
                collect_subtree_hashes(hashes, SubtreeEntry{off, cv, len});
            }
        }
    };
    {
        // The calling thread is the first worker. Leaving this block joins the others, so the
        // results and collected values are read only after all writing has ended.
        std::vector<std::jthread> pool;
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, std::ref(results[i]));
        work(results[0]);
    }
    for (auto& r : results)
        if (!r) return std::unexpected(std::move(r).error());
    // What the spans left out (a tail shorter than a chunk, a file of one span) is read here.
    std::vector<std::uint8_t> buf;
    buf.reserve(kReadPiece);
    return root_from_subtrees(hashes, size, fd_reader(fd), buf);
}

}  // namespace ostrand
