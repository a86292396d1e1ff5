/*
 * Checks how a file is cut into chunks by content, how chunks and whole files are hashed, and how
 * the resulting list is encoded and parsed. A slow byte-by-byte model of the cut rule supplies the
 * expected lengths; the fast cutter and the threaded hashing must agree with it whatever the
 * buffer seams or thread count. File tests write bytes to a temporary folder and hash them through
 * an open handle. The parser is fed both sound and malformed lists, and each refusal is tied to
 * its error text.
 */
#include <fstream>
#include <random>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <blake3.h>
#include <gtest/gtest.h>

#include "engine/data/chunk.hpp"
#include "engine/data/sink_driver.hpp"
#include "proto/hex.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using testing_support::pattern;

// The cut rule exactly as stated, one byte at a time: chunk lengths of `data`.
std::vector<std::uint32_t> reference_lengths(const std::vector<std::uint8_t>& data, std::uint32_t c) {
    unsigned k = static_cast<unsigned>(std::countr_zero(c));
    // The rule makes no cut within the first c / 4 bytes and forces one at 4c; with c = 65536
    // those are 16384 and 262144.
    std::uint64_t m = c / 4, big = 4ull * c, n = 0;
    std::uint32_t h = 0;
    std::vector<std::uint32_t> out;
    for (std::uint8_t b : data) {
        // These first bytes never enter the rolling value, so they cannot influence where the
        // chunk ends.
        if (n < m) {
            ++n;
            continue;
        }
        // Doubling pushes a byte's term out of the 32 bits after 32 more steps, so h depends on at
        // most the last 32 bytes. That is what lets cuts fall into step again after an insertion.
        h = 2 * h + kCutTable[b];
        ++n;
        // Short of c the top k + 1 bits must be zero, from c on just k - 1, so a cut becomes four
        // times as likely. For c = 65536, where k is 16, that means 17 bits, about one byte in
        // 131072, then 15 bits, about one in 32768.
        if ((n < c && (h >> (31 - k)) == 0) || (n >= c && (h >> (33 - k)) == 0) || n == big) {
            out.push_back(static_cast<std::uint32_t>(n));
            // The rolling value starts again at zero too, so where a chunk ends depends on nothing
            // before its first byte.
            n = h = 0;
        }
    }
    // What is left becomes the last chunk, the one place where a length of c / 4 or less can
    // occur.
    if (n) out.push_back(static_cast<std::uint32_t>(n));
    return out;
}

ChunkList reference_list(const std::vector<std::uint8_t>& data, std::uint32_t c) {
    ChunkList l{{}, data.size(), c};
    std::size_t at = 0;
    for (std::uint32_t len : reference_lengths(data, c)) {
        l.entries.push_back({len, chunk_digest(std::span(data).subspan(at, len))});
        at += len;
    }
    return l;
}

class ChunkFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-chunk-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    // Writes to the same path each time, so a handle from an earlier call sees the new bytes; be
    // done with one before asking for the next. The temporary stream closes, and so flushes,
    // before the file is opened for reading.
    File file_of(const std::vector<std::uint8_t>& data) {
        fs::path p = dir / "f";
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), data.size());
        return *open_read(p);
    }
    fs::path dir;
};

TEST(ChunkDigest, IsTruncatedSha256) {
    const std::string abc = "abc";
    auto d = chunk_digest(std::span(reinterpret_cast<const std::uint8_t*>(abc.data()), 3));
    // These 32 hex digits are the first 16 bytes of the standard SHA-256 test value for abc.
    EXPECT_EQ(hex_encode(d), "ba7816bf8f01cfea414140de5dae2223");
    // The table is part of the cut rule: if an entry changed, cuts would move and lists made
    // earlier would stop matching.
    EXPECT_EQ(kCutTable[0], 0xf6f7f43eu);
    EXPECT_EQ(kCutTable[255], 0xaa55f91fu);
}

// A byte value whose rolling value never allows a cut.
int uncut_byte(std::uint32_t c) {
    // A run of 4c + 1 equal bytes splits into 4c and 1 just when nothing but the forced cut fires.
    for (int b = 0; b < 256; ++b)
        if (reference_lengths(std::vector<std::uint8_t>(4 * c + 1, static_cast<std::uint8_t>(b)), c) ==
            std::vector<std::uint32_t>{4 * c, 1})
            return b;
    return -1;
}

TEST(ChunkCutter, SameCutsWhateverTheBufferSeams) {
    for (std::uint32_t c : {65536u, 262144u}) {
        std::vector<std::uint8_t> data = pattern(6 * 1024 * 1024 + 77, c);
        // A stretch that is only cut at the longest length, then random bytes again.
        const int flat = uncut_byte(c);
        ASSERT_GE(flat, 0);
        // The stretch is 9c + 12345 bytes, enough for at least two chunks to run to the full 4c.
        std::fill(data.begin() + 1000000, data.begin() + 1000000 + 9 * c + 12345, static_cast<std::uint8_t>(flat));
        auto lengths = reference_lengths(data, c);
        ASSERT_GT(lengths.size(), 10u);
        ASSERT_GE(std::count(lengths.begin(), lengths.end(), 4 * c), 2);
        std::mt19937 rng(7);
        // Each pair is the longest piece and the thread count. Pieces of up to 40 bytes or of one
        // byte make the rolling value, which spans 32 bytes, carry over from call to call.
        for (auto [max_piece, threads] : {std::pair{std::size_t(1) << 30, 1u}, {std::size_t(1) << 30, 8u},
                                          {std::size_t(3000017), 3u}, {std::size_t(1000003), 1u},
                                          {std::size_t(4096), 1u}, {std::size_t(40), 1u}, {std::size_t(1), 1u}}) {
            ChunkCutter cutter(c);
            std::vector<std::uint32_t> got;
            std::uint64_t last = 0, base = 0;
            std::size_t at = 0;
            while (at < data.size()) {
                std::size_t len = std::min(data.size() - at, 1 + rng() % max_piece);
                if (max_piece == 1) len = 1;
                std::vector<std::size_t> cuts;
                cutter.scan(std::span(data).subspan(at, len), cuts, threads);
                for (std::size_t cut : cuts) {
                    // A cut is an offset within this piece, just past the chunk's end. With base
                    // 100000, cut 20000 and last 50000 the chunk is 70000 bytes long and began in
                    // an earlier piece.
                    got.push_back(static_cast<std::uint32_t>(base + cut - last));
                    last = base + cut;
                }
                at += len;
                base += len;
            }
            // The cutter reports no cut for the end of the data, so its pending bytes make up the
            // last chunk.
            if (cutter.pending()) got.push_back(static_cast<std::uint32_t>(cutter.pending()));
            EXPECT_EQ(got, lengths) << "chunk size " << c << ", pieces up to " << max_piece << ", " << threads
                                    << " threads";
            if (max_piece == 1 && c > 65536) break;  // byte by byte once is enough
        }
    }
}

TEST(ChunkCutter, PrefixDoesNotMoveLaterCuts) {
    constexpr std::uint32_t c = 65536;
    std::vector<std::uint8_t> tail = pattern(3 << 20, 1);
    std::vector<std::uint8_t> with_prefix = pattern(100000, 2);
    with_prefix.insert(with_prefix.end(), tail.begin(), tail.end());
    auto a = reference_list(tail, c), b = reference_list(with_prefix, c);
    // From the first common cut on, both files are cut alike.
    ASSERT_GT(a.entries.size(), 10u);
    // Counts equal entries from the back, because the prefix shifts the offsets and may add chunks
    // in front. Up to three chunks at the start of tail may differ before the cuts fall into step.
    std::size_t same = 0;
    while (same < a.entries.size() && same < b.entries.size() &&
           a.entries[a.entries.size() - 1 - same] == b.entries[b.entries.size() - 1 - same])
        ++same;
    EXPECT_GE(same, a.entries.size() - 3);
}

TEST_F(ChunkFileTest, ParallelListEqualsReferenceAcrossBuffers) {
    // More than two 16 MiB buffers, so chunks straddle the seams.
    std::vector<std::uint8_t> data = pattern(2 * kChunkReadBuffer + 1234567, 3);
    for (std::uint32_t c : {65536u, 4194304u}) {
        File f = file_of(data);
        std::uint64_t last_done = 0;
        int calls = 0;
        auto list = hash_chunks_parallel(f, c, data.size(), [&](int phase, std::uint64_t done, std::uint64_t total) {
            EXPECT_EQ(phase, 1);
            EXPECT_EQ(total, data.size());
            EXPECT_GT(done, last_done);
            last_done = done;
            ++calls;
            return true;
        });
        ASSERT_TRUE(list) << list.error().chain_text();
        // Two full buffers and a rest of 1234567 bytes give three progress calls, one for each
        // buffer.
        EXPECT_EQ(calls, 3);
        EXPECT_EQ(*list, reference_list(data, c)) << c;
        auto back = parse_chunk_list(encode_chunk_list(*list));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, *list);
    }
}

TEST_F(ChunkFileTest, WholeFileDigestEqualsB3sum) {
    // Byte i is i % 251; the digests are b3sum's. The sizes fall on and beside BLAKE3 chunk,
    // subtree job and read buffer boundaries, and powers of two whose tree is one subtree.
    struct Case {
        std::size_t size;
        const char* b3sum;
    } cases[] = {
        {0u, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"},
        {1u, "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213"},
        {1024u, "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af7"},
        {1025u, "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444"},
        {2097152u, "96fbba37478c16b7614c890b26832f67b541cf14e69ab8ebf0c739818588c9f1"},
        {2097153u, "52dc212cb4cc61cb94d25bd7b1d47b256e4c3a6d68956df50c235c37a2aeacd7"},
        {16777216u, "869b1292c8bed5bdb2e0075e0c50ccf8b24b33a0f81071c86206bd8fdb269579"},
        {16778216u, "69073d701694620a2eab4310a1e34cdcec19349de14a2af1b1df574469c2b717"},
        {33557509u, "87d871e6a9c8b2927cdd1c2c1106d594d83b7e9cc672c2b23fe364fd20e92665"},
    };
    constexpr std::uint32_t c = 65536;
    for (const Case& k : cases) {
        std::vector<std::uint8_t> data(k.size);
        // 251 is prime, so neighbouring power-of-two blocks differ, and a block hashed out of
        // place would change the digest.
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i % 251);
        File f = file_of(data);
        for (unsigned threads : {1u, 8u}) {
            Blake3Bytes whole{};
            // Both thread counts use the same handle, so its position goes back to the start
            // before each run.
            ASSERT_TRUE(::lseek(f.fd(), 0, SEEK_SET) == 0);
            auto list = hash_chunks_and_file(f, c, data.size(), nullptr, whole, threads);
            ASSERT_TRUE(list) << list.error().chain_text();
            EXPECT_EQ(hex_encode(whole), k.b3sum) << k.size << " bytes, " << threads << " threads";
            EXPECT_EQ(*list, reference_list(data, c)) << k.size << " bytes, " << threads << " threads";
        }
    }
}

TEST_F(ChunkFileTest, SmallAndDegenerateFiles) {
    constexpr std::uint32_t c = 65536;
    File empty = file_of({});
    auto e = hash_chunks_parallel(empty, c, 0, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->size, 0u);
    EXPECT_TRUE(e->entries.empty());
    auto bytes = encode_chunk_list(*e);
    EXPECT_EQ(bytes.size(), 20u);
    EXPECT_EQ(*parse_chunk_list(bytes), *e);

    // Exactly c / 4 bytes end before the rule tests for a cut, so the file is one chunk.
    std::vector<std::uint8_t> quarter = pattern(c / 4, 9);
    File q = file_of(quarter);
    auto one = hash_chunks_parallel(q, c, quarter.size(), nullptr);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->entries.size(), 1u);
    EXPECT_EQ(one->entries[0], (ChunkEntry{c / 4, chunk_digest(quarter)}));

    // A byte value whose rolling value never allows a cut: a 4c chunk, then a 1-byte one.
    const int uncut = uncut_byte(c);
    ASSERT_GE(uncut, 0);
    std::vector<std::uint8_t> flat(4 * c + 1, static_cast<std::uint8_t>(uncut));
    File fl = file_of(flat);
    auto two = hash_chunks_parallel(fl, c, flat.size(), nullptr);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->entries.size(), 2u);
    EXPECT_EQ(two->entries[0].len, 4 * c);
    EXPECT_EQ(two->entries[1].len, 1u);
    EXPECT_TRUE(parse_chunk_list(encode_chunk_list(*two)));
    ChunkList swapped = *two;
    // The 1-byte entry is now in front, and only the last chunk may be shorter than c / 4.
    std::swap(swapped.entries[0], swapped.entries[1]);
    auto bad = parse_chunk_list(encode_chunk_list(swapped));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "the chunk list has a chunk of an impossible size");
}

TEST_F(ChunkFileTest, StopsAndFailuresEndTheRun) {
    // The extra 100 bytes need a second buffer, so a single call shows that returning false ended
    // the run early.
    std::vector<std::uint8_t> data = pattern(kChunkReadBuffer + 100, 4);
    File f = file_of(data);
    int calls = 0;
    auto stopped = hash_chunks_parallel(f, 65536, data.size(), [&](int, std::uint64_t, std::uint64_t) {
        ++calls;
        return false;
    });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().chain_text(), "stopped");
    EXPECT_EQ(calls, 1);

    auto bad_size = hash_chunks_parallel(f, 100000, 0, nullptr);
    ASSERT_FALSE(bad_size);
    EXPECT_EQ(bad_size.error().chain_text(), "a chunk size of 100000 bytes is not one this version uses");

    // Reading a folder fails; the error comes back as it is.
    File d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The read is tried even with a size of 0, which is how EISDIR comes up.
    auto r = hash_chunks_parallel(d, 65536, 0, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().os_errno(), EISDIR);
}

TEST(ParseChunkList, RefusesMalformedLists) {
    // Encodes an empty list, then overwrites its count, kept lowest byte first at bytes 16 to 19,
    // with a number that no entries back up.
    auto header = [](std::uint64_t size, std::uint32_t cs, std::uint32_t count) {
        ChunkList l{{}, size, cs};
        std::vector<std::uint8_t> b = encode_chunk_list(l);
        for (int i = 0; i < 4; ++i) b[16 + i] = static_cast<std::uint8_t>(count >> (8 * i));
        return b;
    };
    // Builds a list with blank digests; size_delta makes the stated size differ from the sum of
    // the lengths.
    auto list_of = [](std::uint32_t cs, std::vector<std::uint32_t> lens, std::int64_t size_delta = 0) {
        ChunkList l{{}, 0, cs};
        for (auto len : lens) {
            l.entries.push_back({len, {}});
            l.size += len;
        }
        l.size += size_delta;
        return encode_chunk_list(l);
    };
    const std::uint32_t c = 65536;
    std::vector<std::uint8_t> plus_one = list_of(c, {c, 10});
    plus_one.push_back(0);
    std::vector<std::uint8_t> wrapped = header(0, c, 0xCCCCCCCDu);  // 20 * count wraps to 4 in 32 bits
    // The 20-byte header and 4 more bytes are just the length a wrapped product would ask for, so
    // a refusal shows that the product is not cut to 32 bits.
    wrapped.resize(24);
    // Rows sit on both sides of the limits: chunk sizes are powers of two from 65536 to 4194304, a
    // chunk has 1 to 4c bytes, and one that is not the last has at least c / 4.
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {"short", std::vector<std::uint8_t>(19, 0), "not a chunk list this version reads"},
        {"magic", [&] { std::vector<std::uint8_t> b = list_of(c, {}); b[3] = '2'; return b; }(), "not a chunk list this version reads"},
        {"smallest size", list_of(65536, {}), nullptr},
        {"largest size", list_of(4194304, {}), nullptr},
        {"32768", list_of(32768, {}), "a chunk size of 32768 bytes is not one this version uses"},
        {"8388608", list_of(8388608, {}), "a chunk size of 8388608 bytes is not one this version uses"},
        {"100000", list_of(100000, {}), "a chunk size of 100000 bytes is not one this version uses"},
        {"one byte more", plus_one, "the chunk list is cut short or too long"},
        {"cut short", [&] { std::vector<std::uint8_t> b = list_of(c, {c, 10}); b.pop_back(); return b; }(), "the chunk list is cut short or too long"},
        {"wrapping count", wrapped, "the chunk list is cut short or too long"},
        {"huge count", header(0, c, 0xFFFFFFFFu), "the chunk list is cut short or too long"},
        {"4c entry", list_of(c, {4 * c, 4 * c}), nullptr},
        {"4c+1 entry", list_of(c, {4 * c + 1}), "the chunk list has a chunk of an impossible size"},
        {"zero entry", list_of(c, {c, 0}), "the chunk list has a chunk of an impossible size"},
        {"short middle", list_of(c, {c / 4 - 1, c}), "the chunk list has a chunk of an impossible size"},
        {"short last", list_of(c, {c / 4, 1}), nullptr},
        {"sum short", list_of(c, {c, c}, -1), "the chunk list does not add up to the file's size"},
        {"sum long", list_of(c, {c}, 1), "the chunk list does not add up to the file's size"},
    };
    for (const auto& cs : cases) {
        auto r = parse_chunk_list(cs.bytes);
        if (!cs.error) {
            EXPECT_TRUE(r) << cs.what << ": " << r.error().chain_text();
        } else {
            ASSERT_FALSE(r) << cs.what;
            EXPECT_EQ(r.error().chain_text(), cs.error) << cs.what;
        }
    }
}

}  // namespace
}  // namespace ostrand
