#include "engine/data/chunk.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "platform/fault.hpp"
#include "platform/file_io.hpp"

namespace ostrand {

const std::array<std::uint32_t, 256> kCutTable = {
    0xf6f7f43e, 0x3438b8a5, 0x9ba9295c, 0xe2c00712, 0x6567f35a, 0xb871f479, 0x9d5725a2, 0x37a2bab3,
    0x6a981f3b, 0xd999cb51, 0x0e2cc62a, 0xa3a8defa, 0x29fb044b, 0x946a2528, 0x2da3c097, 0xe20028ff,
    0xfb70cc56, 0x5046329a, 0x8554b569, 0x5ece9bd5, 0xfa352084, 0x3906c347, 0x439e9d4b, 0x51e65690,
    0x499e71db, 0x3cbd6931, 0x77471b06, 0x03755199, 0x4c54fbb4, 0xda485041, 0xfe07fa1e, 0xb0b91920,
    0x71d50cda, 0x33f2327f, 0x716391bb, 0xca1b5e3e, 0xc1d0d2e2, 0xcd567b8f, 0x938155b6, 0x6049c921,
    0x6910885c, 0x1344f6c9, 0x351788bb, 0xe2d235f4, 0x866d0e1f, 0xe143bcc8, 0xc6d23d50, 0xde0532f0,
    0x26c7d310, 0x9312ed05, 0xf939842e, 0x6942379c, 0xbed4cc6b, 0xd09eaaf9, 0xc4cf9a03, 0xedeeae21,
    0xa051b16a, 0xdbb34573, 0x7a7beac9, 0x829cbc7e, 0x8bd4e3b6, 0xb0336dd7, 0xcbe342a3, 0x31ad55b1,
    0x69641c4d, 0x64620b3e, 0xc9921468, 0x2963b7ed, 0x78d0056f, 0x0bd7607d, 0x0ed190e2, 0x33ce4c7a,
    0x244d6a9c, 0x5d009003, 0x20a1303f, 0x0b3b1126, 0xafae8b4b, 0x70e49ac4, 0x7a3cf187, 0x22236af2,
    0x471d2636, 0x7bc9989b, 0x3ea2dd3e, 0xc0929775, 0x84097ef9, 0xb0171dd6, 0x959d0e76, 0xad33a0f6,
    0x3b8df6a3, 0x5333db60, 0x99569876, 0x04e8606e, 0x30fd71f0, 0x3ff7d083, 0x13099eeb, 0x3cceb892,
    0x30bdde51, 0x4feb4c76, 0xd7f6ff51, 0xef174102, 0xb57948d0, 0x479c083d, 0x00d15256, 0x5138c2e3,
    0x4db5f90d, 0xa8b41d09, 0x9a3819f2, 0x4732885e, 0x967eaae2, 0x0b33539a, 0xbf01610f, 0x431d4197,
    0x09cb17ee, 0xaba2ebbf, 0x5d770227, 0xf28f4ca7, 0x3333b0dc, 0xcf62b9a7, 0x0116f697, 0x193ed28d,
    0xde717c46, 0x684734fc, 0xb44f73f2, 0x2e0c3fd5, 0x02bb9b28, 0xc73fd263, 0x18d85d5c, 0x2b377848,
    0x40c2e639, 0xaa595683, 0x7712e470, 0xc8005da4, 0xde90e9cf, 0xf90292a8, 0x33aa44e0, 0xa1925181,
    0xa9ed89f5, 0x068135db, 0xf73c335e, 0x290870d3, 0xdf0538b2, 0xa82adb74, 0x813d2800, 0xbd8aa68e,
    0x7b91b1f8, 0xa90efb00, 0x76b27009, 0x38363589, 0xd4e34c22, 0x78d11041, 0x213a77cb, 0x70920e0c,
    0xec8525f0, 0xe65b15b9, 0x7434997d, 0xb2612c74, 0x0c67b490, 0xab3824ae, 0x74ce5ea4, 0x201e25c9,
    0x98d48b4e, 0xee456b93, 0xbb9a14f0, 0xd77b32c5, 0x21496af7, 0x065c36e9, 0x555a371f, 0x5e8ef876,
    0xfd1e86e9, 0xe7258db0, 0x41533935, 0x168ef282, 0x31d23c0f, 0x88733ef2, 0xdeb77955, 0xf74ee632,
    0x45b848b9, 0xc8092f49, 0x6112392b, 0x9bbde34b, 0xcedab570, 0xfd15fb57, 0x16e17a96, 0x0c1c1bc5,
    0xdc4b86b9, 0x3eba9ccd, 0x5f0f15ea, 0x0aff4b0f, 0x1d2415cb, 0xde1d5bd1, 0x431dcafc, 0x5b210f79,
    0x110f102a, 0xd2ccc35f, 0xf1db56a3, 0x863cbd4e, 0x17672c62, 0x3564329f, 0xacc213a7, 0xe2821436,
    0x86fbda5f, 0x7f52d25f, 0x2c30dc92, 0xf1b6de8e, 0x369366a5, 0x23710b7b, 0xb88915ef, 0x018ab1fd,
    0xb911cd2a, 0x1e5be3aa, 0xde1f00e7, 0xee72e382, 0x4e3b2dc3, 0x3b945fb8, 0x8e28c4a3, 0x838c02cc,
    0x5decfffc, 0x81afcf35, 0xfa9a006c, 0x58a0fe07, 0x14c0f07e, 0x3f72fd8d, 0x1cb9178f, 0x3aa85f4a,
    0x30d9e076, 0x462bfe49, 0x9eab90b7, 0xb671b05e, 0x8b76e80c, 0x57172cb9, 0x25a836a0, 0xf95135f4,
    0x5c772e11, 0xb83501a9, 0x3e02a718, 0xa4240a15, 0x528c2a1a, 0x8494de44, 0xf08c6b3d, 0x5db392ef,
    0x5350b91e, 0x1fb20f28, 0xad1936f9, 0x91aaa570, 0x43267156, 0x0af0bddd, 0x63cf834f, 0xbd45fc74,
    0x8122da5e, 0x0b31a83c, 0x3a45ec8d, 0x491aa160, 0x6d0958ce, 0x2b880539, 0x147dc842, 0xaa55f91f,
};

bool valid_chunk_size(std::uint32_t cs) { return cs >= 65536 && cs <= 4194304 && std::has_single_bit(cs); }

namespace {

std::uint32_t le32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32; }
void put_le(std::uint8_t* out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::unexpected<Error> bad_chunk_size(std::uint32_t cs) {
    return failf("a chunk size of {} bytes is not one this version uses", cs);
}

}  // namespace

Result<ChunkList> parse_chunk_list(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kChunkListHeader || std::memcmp(bytes.data(), "OSD1", 4) != 0)
        return fail("not a chunk list this version reads");
    ChunkList list;
    list.size = le64(bytes.data() + 4);
    list.chunk_size = le32(bytes.data() + 12);
    std::uint32_t count = le32(bytes.data() + 16);
    if (!valid_chunk_size(list.chunk_size)) return bad_chunk_size(list.chunk_size);
    // 64-bit arithmetic: a count near 2^32 must not wrap into a small expected length.
    if (static_cast<std::uint64_t>(bytes.size()) != kChunkListHeader + std::uint64_t(kChunkListEntry) * count)
        return fail("the chunk list is cut short or too long");
    const std::uint64_t min_len = list.chunk_size / 4, max_len = std::uint64_t(list.chunk_size) * 4;
    list.entries.resize(count);
    std::uint64_t sum = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes.data() + kChunkListHeader + std::size_t(kChunkListEntry) * i;
        ChunkEntry& e = list.entries[i];
        e.len = le32(p);
        std::memcpy(e.hash.data(), p + 4, e.hash.size());
        if (e.len == 0 || e.len > max_len || (i + 1 < count && e.len < min_len))
            return fail("the chunk list has a chunk of an impossible size");
        sum += e.len;
    }
    if (sum != list.size) return fail("the chunk list does not add up to the file's size");
    return list;
}

std::vector<std::uint8_t> encode_chunk_list(const ChunkList& list) {
    std::vector<std::uint8_t> out(kChunkListHeader + kChunkListEntry * list.entries.size());
    std::uint8_t* p = out.data();
    std::memcpy(p, "OSD1", 4);
    put_le(p + 4, list.size, 8);
    put_le(p + 12, list.chunk_size, 4);
    put_le(p + 16, list.entries.size(), 4);
    p += kChunkListHeader;
    for (const ChunkEntry& e : list.entries) {
        put_le(p, e.len, 4);
        std::memcpy(p + 4, e.hash.data(), e.hash.size());
        p += kChunkListEntry;
    }
    return out;
}

namespace {

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) {
        if (!ctx_) fault("cannot allocate a SHA-256 context");
    }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    ChunkDigest digest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        if (EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx_, a.data(), a.size()) != 1 ||
            EVP_DigestUpdate(ctx_, b.data(), b.size()) != 1 || EVP_DigestFinal_ex(ctx_, md, &len) != 1)
            fault("SHA-256 failed");
        ChunkDigest d;
        std::memcpy(d.data(), md, d.size());
        return d;
    }

private:
    EVP_MD_CTX* ctx_;
};

}  // namespace

ChunkDigest chunk_digest(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return Sha256().digest(a, b);
}

ChunkCutter::ChunkCutter(std::uint32_t chunk_size)
    : c_(chunk_size), m_(chunk_size / 4), big_(std::uint64_t(chunk_size) * 4) {
    unsigned k = static_cast<unsigned>(std::countr_zero(chunk_size));
    s1_ = 31 - k;
    s2_ = 33 - k;
}

namespace {

constexpr std::size_t kWindow = ChunkCutter::kWindow;

// Positions q in [from, to) of p whose window value is below `limit`, with that value;
// p[from - 31, from) must be readable. Four stretches run interleaved: each value is a chain of
// dependent steps, and four chains keep the core busy.
void find_candidates(const std::uint8_t* p, std::size_t from, std::size_t to, std::uint32_t limit, CutCandidates& out) {
    auto warm = [&](std::size_t at) {
        std::uint32_t h = 0;
        for (std::size_t q = at - (kWindow - 1); q < at; ++q) h = 2 * h + kCutTable[p[q]];
        return h;
    };
    const std::size_t span = (to - from) / 4;
    if (span >= kWindow) {
        CutCandidates found[4];
        std::size_t q[4];
        std::uint32_t h[4];
        for (int k = 0; k < 4; ++k) {
            q[k] = from + static_cast<std::size_t>(k) * span;
            h[k] = warm(q[k]);
        }
        for (std::size_t i = 0; i < span; ++i) {
            for (int k = 0; k < 4; ++k) {
                h[k] = 2 * h[k] + kCutTable[p[q[k] + i]];
                if (h[k] < limit) [[unlikely]]
                    found[k].emplace_back(q[k] + i, h[k]);
            }
        }
        for (auto& f : found) out.insert(out.end(), f.begin(), f.end());
        from += 4 * span;
    }
    if (from >= to) return;
    std::uint32_t h = warm(from);
    for (std::size_t q = from; q < to; ++q) {
        h = 2 * h + kCutTable[p[q]];
        if (h < limit) [[unlikely]]
            out.emplace_back(q, h);
    }
}

}  // namespace

void ChunkCutter::find(std::span<const std::uint8_t> buf, std::size_t from, std::size_t to, CutCandidates& out) const {
    if (from < to) find_candidates(buf.data(), from, to, 1u << s2_, out);
}

void ChunkCutter::scan(std::span<const std::uint8_t> buf, std::vector<std::size_t>& cuts, unsigned threads) {
    const std::size_t len = buf.size();
    CutCandidates found;
    if (len > kWindow - 1) {
        const std::size_t rest = len - (kWindow - 1);
        threads = static_cast<unsigned>(std::clamp<std::size_t>(rest >> 20, 1, std::max(1u, threads)));
        std::vector<CutCandidates> parts(threads);
        const std::size_t step = (rest + threads - 1) / threads;
        {
            std::vector<std::jthread> workers;
            for (unsigned t = 1; t < threads; ++t)
                workers.emplace_back([&, t] {
                    find(buf, kWindow - 1 + t * step, std::min(len, kWindow - 1 + (t + 1) * step), parts[t]);
                });
            find(buf, kWindow - 1, std::min(len, kWindow - 1 + step), parts[0]);
        }
        for (auto& part : parts) found.insert(found.end(), part.begin(), part.end());
    }
    walk(buf, found, cuts);
}

void ChunkCutter::walk(std::span<const std::uint8_t> buf, const CutCandidates& found, std::vector<std::size_t>& cuts) {
    const std::size_t len = buf.size();
    if (len == 0) return;
    const std::uint8_t* p = buf.data();
    const std::uint32_t strict = 1u << s1_, loose = 1u << s2_;  // h >> s == 0 is h < 2^s

    // The first 31 positions' windows reach into the bytes before the buffer: found on a copy.
    const std::size_t back = std::min(known_, kWindow - 1);
    const std::size_t head = std::min(len, kWindow - 1);
    const std::size_t first = std::min(head, kWindow - 1 - back);  // positions before have no full window
    candidates_.clear();
    if (first < head) {
        std::uint8_t joined[2 * (kWindow - 1)];
        std::copy(last_.end() - back, last_.end(), joined);
        std::copy(p, p + head, joined + back);
        CutCandidates early;
        find_candidates(joined, back + first, back + head, loose, early);
        for (auto [q, v] : early) candidates_.emplace_back(q - back, v);
    }
    candidates_.insert(candidates_.end(), found.begin(), found.end());

    std::uint64_t n = n_;
    std::uint32_t h = h_;
    std::size_t i = 0, next = 0;  // next: the first candidate not yet passed
    while (i < len) {
        if (n < m_) {
            // Bytes below the minimum length never touch the rolling value.
            std::size_t skip = static_cast<std::size_t>(std::min<std::uint64_t>(m_ - n, len - i));
            n += skip;
            i += skip;
            continue;
        }
        if (n < m_ + kWindow - 1) {
            // The chunk's first rolled bytes, fewer than a window: the value is the chunk's own.
            const std::size_t stop =
                i + static_cast<std::size_t>(std::min<std::uint64_t>(m_ + kWindow - 1 - n, len - i));
            while (i < stop) {
                h = 2 * h + kCutTable[p[i++]];
                if (++n < c_ ? h < strict : h < loose) {
                    cuts.push_back(i);
                    n = 0;
                    h = 0;
                    break;
                }
            }
            continue;
        }
        // The value at each position is now its window's: the chunk ends at the first candidate
        // that meets the rule for the length there, or at the longest length.
        const std::size_t force = static_cast<std::size_t>(std::min<std::uint64_t>(big_ - n, len - i));  // bytes to go
        while (next < candidates_.size() && candidates_[next].first < i) ++next;
        std::size_t take = force;
        bool cut = n + force == big_;
        for (std::size_t k = next; k < candidates_.size() && candidates_[k].first < i + force; ++k) {
            auto [q, v] = candidates_[k];
            if (n + (q - i) + 1 < c_ ? v < strict : v < loose) {
                take = q - i + 1;
                cut = true;
                break;
            }
        }
        i += take;
        n += take;
        if (cut) {
            cuts.push_back(i);
            n = 0;
            h = 0;
        }
    }
    n_ = n;
    h_ = h;
    // The last 31 bytes read, for the windows of the next buffer.
    if (len >= kWindow - 1) {
        std::copy(p + len - (kWindow - 1), p + len, last_.begin());
    } else {
        std::copy(last_.begin() + static_cast<std::ptrdiff_t>(len), last_.end(), last_.begin());
        std::copy(p, p + len, last_.end() - static_cast<std::ptrdiff_t>(len));
    }
    known_ = std::min<std::size_t>(known_ + len, kWindow - 1);
}

std::vector<ChunkDigest> digest_pieces(std::span<const ChunkPiece> pieces) {
    Sha256 sha;
    std::vector<ChunkDigest> out;
    out.reserve(pieces.size());
    for (const ChunkPiece& pc : pieces) out.push_back(sha.digest(pc.a, pc.b));
    return out;
}

namespace {

// Consecutive pieces in groups of at least `target` bytes each (the last may hold less).
std::vector<std::pair<std::size_t, std::size_t>> group_pieces(std::span<const ChunkPiece> pieces,
                                                              std::uint64_t target) {
    std::vector<std::pair<std::size_t, std::size_t>> groups;  // [first, last) piece of each group
    std::size_t start = 0;
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        acc += pieces[i].size();
        if (acc >= target) {
            groups.emplace_back(start, i + 1);
            start = i + 1;
            acc = 0;
        }
    }
    if (start < pieces.size()) groups.emplace_back(start, pieces.size());
    return groups;
}

}  // namespace

void BufferFree::operator()(std::uint8_t* p) const noexcept { std::free(p); }

BufferPtr make_read_buffer(std::size_t size) {
    constexpr std::size_t kHuge = 2u << 20;
    const std::size_t rounded = (size + kHuge - 1) / kHuge * kHuge;
    auto* p = static_cast<std::uint8_t*>(std::aligned_alloc(kHuge, std::max(rounded, kHuge)));
    if (!p) fault("cannot allocate a read buffer");
#if defined(MADV_HUGEPAGE)
    (void)::madvise(p, rounded, MADV_HUGEPAGE);
#endif
    return BufferPtr(p);
}

BufferPtr SpareBuffers::take(std::size_t size) {
    {
        std::lock_guard lock(mu_);
        if (!free_.empty()) {
            BufferPtr b = std::move(free_.back());
            free_.pop_back();
            return b;
        }
    }
    return make_read_buffer(size);
}

void SpareBuffers::give(BufferPtr b) {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(b));
}

void read_file_buffers(const File& f, std::size_t buffer_size, OneSlotQueue<ReadItem>& out, SpareBuffers* spares) {
    for (;;) {
        ReadBuffer b{spares ? spares->take(buffer_size) : make_read_buffer(buffer_size), 0};
        auto got = read_full(f, std::span(b.data.get(), buffer_size));
        if (!got) {
            out.put(std::move(got).error());
            break;
        }
        if (*got == 0) break;
        b.len = *got;
        if (!out.put(std::move(b))) break;
    }
    out.close();
}

namespace {

// Threads that run jobs in the order given; the jobs report their own completion.
class JobPool {
public:
    explicit JobPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] {
                for (;;) {
                    std::function<void()> job;
                    {
                        std::unique_lock lock(mu_);
                        cv_.wait(lock, [&] { return !jobs_.empty() || closing_; });
                        if (jobs_.empty()) return;
                        job = std::move(jobs_.front());
                        jobs_.pop_front();
                    }
                    job();
                }
            });
    }
    ~JobPool() {
        {
            std::lock_guard lock(mu_);
            closing_ = true;
        }
        cv_.notify_all();
    }
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;

    void run(std::function<void()> job) {
        {
            std::lock_guard lock(mu_);
            jobs_.push_back(std::move(job));
        }
        cv_.notify_one();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    bool closing_ = false;
    std::vector<std::jthread> workers_;  // last: joined before the queue goes
};

// A batch whose jobs are running: its bytes stay alive until they are all done.
struct BatchInFlight {
    ChunkBatch batch;
    std::vector<ChunkPiece> pieces;
    std::vector<ChunkDigest> digests;
    std::uint64_t offset = 0;  // of the buffer's first byte in the file
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;

    void done_one() {
        std::lock_guard lock(mu);
        if (--left == 0) cv.notify_all();
    }
    void wait() {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return left == 0; });
    }
};

// Digest jobs of about this many bytes, so that the jobs of batches in flight spread over every
// thread; whole-file subtrees of this size are complete BLAKE3 subtrees once aligned.
constexpr std::uint64_t kJobBytes = 2u << 20;
// Batches hashed at once: the stage waits for the oldest one beyond this.
constexpr std::size_t kBatchesInFlight = 3;

// Body of the hashing stage: digests the pieces of every batch on the pool, several batches at
// once, until the queue is closed; with `whole_file` the same pool also hashes every buffer as
// BLAKE3 subtrees. Buffers it is done with go to `spares` when given.
ChunkHashResult hash_batches_on(JobPool& pool, OneSlotQueue<ChunkBatch>& in, bool whole_file, SpareBuffers* spares) {
    ChunkHashResult res;
    if (whole_file) res.whole.emplace();
    std::mutex whole_mu;
    std::deque<std::unique_ptr<BatchInFlight>> flying;
    auto finish_oldest = [&] {
        BatchInFlight& b = *flying.front();
        b.wait();
        for (std::size_t k = 0; k < b.pieces.size(); ++k)
            res.entries.push_back({static_cast<std::uint32_t>(b.pieces[k].size()), b.digests[k]});
        if (spares && b.batch.buffer.data) spares->give(std::move(b.batch.buffer.data));
        flying.pop_front();
    };
    std::uint64_t offset = 0;
    while (auto batch = in.take()) {
        auto b = std::make_unique<BatchInFlight>();
        b->batch = std::move(*batch);
        b->offset = offset;
        std::span<const std::uint8_t> buf = b->batch.buffer.bytes();
        offset += buf.size();
        std::size_t prev = 0;
        for (std::size_t k = 0; k < b->batch.cuts.size(); ++k) {
            std::size_t cut = b->batch.cuts[k];
            std::span<const std::uint8_t> head;
            if (k == 0) head = b->batch.head;
            b->pieces.push_back({head, buf.subspan(prev, cut - prev)});
            prev = cut;
        }
        b->digests.resize(b->pieces.size());
        const auto groups = group_pieces(b->pieces, kJobBytes);
        const std::size_t whole_jobs = whole_file ? (buf.size() + kJobBytes - 1) / kJobBytes : 0;
        b->left = groups.size() + whole_jobs;
        BatchInFlight* bp = b.get();
        flying.push_back(std::move(b));
        for (auto [first, last] : groups)
            pool.run([bp, first, last] {
                auto d = digest_pieces(std::span(bp->pieces).subspan(first, last - first));
                std::copy(d.begin(), d.end(), bp->digests.begin() + static_cast<std::ptrdiff_t>(first));
                bp->done_one();
            });
        for (std::size_t j = 0; j < whole_jobs; ++j)
            pool.run([bp, j, buf, &res, &whole_mu] {
                const std::size_t at = j * kJobBytes;
                const auto piece = buf.subspan(at, std::min<std::size_t>(kJobBytes, buf.size() - at));
                auto subtrees = hash_subtrees(bp->offset + at, piece, std::nullopt);
                {
                    std::lock_guard lock(whole_mu);
                    res.whole->insert(res.whole->end(), subtrees.begin(), subtrees.end());
                }
                bp->done_one();
            });
        while (flying.size() > kBatchesInFlight) finish_oldest();
    }
    while (!flying.empty()) finish_oldest();
    return res;
}

}  // namespace

Result<Blake3Digest> whole_file_digest(std::vector<SubtreeEntry> subtrees, std::uint64_t total,
                                       const PositionalReader& reader) {
    // Collected only now that the total is known: the total decides where the tree's right edge
    // runs and that no subtree may grow into the root.
    std::sort(subtrees.begin(), subtrees.end(),
              [](const SubtreeEntry& a, const SubtreeEntry& b) { return a.offset < b.offset; });
    SubtreeHashes hashes(total);
    for (const SubtreeEntry& e : subtrees)
        collect_subtree_hashes(hashes, e);
    std::vector<std::uint8_t> buf;
    return root_from_subtrees(hashes, total, reader, buf);
}

namespace {

// A buffer whose cut candidates are being found on the pool while the one before is walked.
struct Finding {
    ReadBuffer buf;
    std::vector<CutCandidates> parts;
    std::mutex mu;
    std::condition_variable cv;
    std::size_t left = 0;
};

// Finds the cut candidates of `buf` on the pool, in jobs of kJobBytes; the jobs use `cutter` and
// the finding given back until its walk waits for them.
std::unique_ptr<Finding> start_finding(JobPool& pool, const ChunkCutter& cutter, ReadBuffer buf) {
    auto f = std::make_unique<Finding>();
    f->buf = std::move(buf);
    const std::size_t len = f->buf.len;
    if (len <= kWindow - 1) return f;
    const std::size_t n = static_cast<std::size_t>((len - (kWindow - 1) + kJobBytes - 1) / kJobBytes);
    f->parts.resize(n);
    f->left = n;
    for (std::size_t k = 0; k < n; ++k) {
        const std::size_t a = kWindow - 1 + k * kJobBytes, b = std::min<std::size_t>(len, a + kJobBytes);
        pool.run([&cutter, fp = f.get(), k, a, b] {
            cutter.find(fp->buf.bytes(), a, b, fp->parts[k]);
            std::lock_guard lock(fp->mu);
            if (--fp->left == 0) fp->cv.notify_all();
        });
    }
    return f;
}

// The walk over the file's buffers in order: each one cut where its found candidates say, its
// batch handed to the hashing stage, the chunk not yet ended carried on to the next.
class ChunkWalk {
public:
    ChunkWalk(std::uint32_t chunk_size, OneSlotQueue<ChunkBatch>& batches, const ChunkProgress& progress,
              std::uint64_t total)
        : cutter(chunk_size), batches_(batches), progress_(progress), total_(total) {}

    // Walks the buffer once its candidates are found and hands its batch on; false to stop.
    bool cut(Finding& f) {
        {
            std::unique_lock lock(f.mu);
            f.cv.wait(lock, [&] { return f.left == 0; });
        }
        CutCandidates found;
        for (auto& part : f.parts) found.insert(found.end(), part.begin(), part.end());
        ReadBuffer buf = std::move(f.buf);
        bytes_read += buf.len;
        ChunkBatch batch;
        cutter.walk(buf.bytes(), found, batch.cuts);
        if (!batch.cuts.empty()) {
            batch.head = std::move(pending);
            pending.assign(buf.data.get() + batch.cuts.back(), buf.data.get() + buf.len);
        } else {
            pending.insert(pending.end(), buf.data.get(), buf.data.get() + buf.len);
        }
        batch.buffer = std::move(buf);
        batches_.put(std::move(batch));
        if (progress_ && !progress_(1, bytes_read, total_)) {
            error = Error::msg("stopped");
            return false;
        }
        return true;
    }

    ChunkCutter cutter;
    std::vector<std::uint8_t> pending;  // the chunk not yet ended, carried across buffers
    std::uint64_t bytes_read = 0;
    std::optional<Error> error;

private:
    OneSlotQueue<ChunkBatch>& batches_;
    const ChunkProgress& progress_;
    std::uint64_t total_;
};

// The list of a walked file: the hashed chunks, then the one the file's end ended.
ChunkList walked_list(std::vector<ChunkEntry> entries, const ChunkWalk& walk, std::uint32_t chunk_size) {
    ChunkList list;
    list.entries = std::move(entries);
    if (!walk.pending.empty())
        list.entries.push_back({static_cast<std::uint32_t>(walk.pending.size()), chunk_digest(walk.pending)});
    list.size = walk.bytes_read;
    list.chunk_size = chunk_size;
    return list;
}

// The whole file's BLAKE3 from the subtrees hashed on the way; bytes none covers are read again
// from `start`, where the pass began.
Result<Blake3Digest> whole_from_start(const File& f, off_t start, std::vector<SubtreeEntry> subtrees,
                                      std::uint64_t bytes_read) {
    if (start < 0) return fail_os("cannot tell where the file was read from", errno);
    const int fd = f.fd();
    const PositionalReader from_start = [fd, start](std::uint64_t at, std::span<std::uint8_t> dst) {
        return pread_some(fd, dst, static_cast<std::uint64_t>(start) + at);
    };
    return whole_file_digest(std::move(subtrees), bytes_read, from_start);
}

Result<ChunkList> hash_chunks_impl(const File& f, std::uint32_t chunk_size, std::uint64_t total,
                                   const ChunkProgress& progress, unsigned threads, Blake3Bytes* whole) {
    if (!valid_chunk_size(chunk_size)) return bad_chunk_size(chunk_size);
    if (threads == 0) threads = std::clamp(std::thread::hardware_concurrency(), 1u, kChunkHashThreadsMax);
    // Bytes no whole-file subtree covers are read back from where this pass started.
    const off_t start = whole ? ::lseek(f.fd(), 0, SEEK_CUR) : 0;
    std::unique_ptr<Finding> ahead;  // outlives the pool, whose jobs may still use it
    OneSlotQueue<ReadItem> reads;
    OneSlotQueue<ChunkBatch> batches;
    SpareBuffers spares;
    ChunkHashResult hashed;
    ChunkWalk walk(chunk_size, batches, progress, total);
    {
        // One pool for finding cut candidates and for digests, so the two never crowd each other.
        JobPool pool(threads);
        std::jthread reader([&] { read_file_buffers(f, kChunkReadBuffer, reads, &spares); });
        std::jthread hasher([&] { hashed = hash_batches_on(pool, batches, whole != nullptr, &spares); });
        while (auto item = reads.take()) {
            if (auto* e = std::get_if<Error>(&*item)) {
                walk.error = std::move(*e);
                break;
            }
            auto next = start_finding(pool, walk.cutter, std::get<ReadBuffer>(std::move(*item)));
            const bool go_on = !ahead || walk.cut(*ahead);
            ahead = std::move(next);
            if (!go_on) break;
        }
        if (!walk.error && ahead) walk.cut(*ahead);
        // Every way out: the hasher drains and ends, the reader stops at its next put.
        batches.close();
        reads.drop_receiver();
    }
    if (walk.error) return std::unexpected(std::move(*walk.error));
    ChunkList list = walked_list(std::move(hashed.entries), walk, chunk_size);
    if (whole) *whole = OST_TRY(whole_from_start(f, start, std::move(*hashed.whole), walk.bytes_read));
    return list;
}

}  // namespace

Result<ChunkList> hash_chunks_parallel(const File& f, std::uint32_t chunk_size, std::uint64_t total,
                                       const ChunkProgress& progress, unsigned threads) {
    return hash_chunks_impl(f, chunk_size, total, progress, threads, nullptr);
}

Result<ChunkList> hash_chunks_and_file(const File& f, std::uint32_t chunk_size, std::uint64_t total,
                                       const ChunkProgress& progress, Blake3Bytes& whole, unsigned threads) {
    return hash_chunks_impl(f, chunk_size, total, progress, threads, &whole);
}

}  // namespace ostrand
