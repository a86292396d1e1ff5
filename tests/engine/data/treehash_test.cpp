/*
 * Checks that a BLAKE3 digest put together from separately hashed byte ranges equals the digest of
 * the same bytes hashed in one go, by blake3_oneshot or by the b3sum tool. Ranges go through
 * hash_subtrees, collect_subtree_hashes gathers the entries in a SubtreeHashes map, and
 * root_from_subtrees forms the root, reading back through a PositionalReader what the entries do
 * not cover. The in-memory tests count those reads to show when the map alone is enough. The file
 * tests read from a real descriptor and also run hash_file_tree, with its errors for a short file
 * and a stop request.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/sink_driver.hpp"
#include "engine/data/treehash.hpp"
#include "proto/hex.hpp"

namespace ostrand {
namespace {

using testing_support::pattern;

// Stands in for a file and counts how often the root step reads. The function from fn() holds a
// pointer to this object, so the object and the vector behind data must outlive it.
struct MemReader {
    const std::vector<std::uint8_t>* data;
    int reads = 0;
    PositionalReader fn() {
        return [this](std::uint64_t off, std::span<std::uint8_t> dst) -> Result<std::size_t> {
            ++reads;
            // Answers as a positional file read does: nothing at or past the end, and a short
            // count at the tail. With 3000 bytes, a 1024-byte read at 2048 returns 952.
            if (off >= data->size()) return 0;
            std::size_t n = std::min<std::size_t>(dst.size(), data->size() - off);
            std::memcpy(dst.data(), data->data() + off, n);
            return n;
        };
    }
};

// Hashes `data` as the given ranges in the given order and forms the root from the map.
std::string digest_of_ranges(const std::vector<std::uint8_t>& data,
                             const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                             bool with_total, int* reads = nullptr, std::size_t* left = nullptr) {
    std::optional<std::uint64_t> total;
    if (with_total) total = data.size();
    SubtreeHashes hashes(total);
    for (auto [a, b] : ranges) {
        auto bytes = std::span<const std::uint8_t>(data).subspan(a, b - a);
        for (auto& e : hash_subtrees(a, bytes, total)) collect_subtree_hashes(hashes, e);
    }
    // Counted before the root step, so the number tells what the ranges alone left in the map.
    if (left) *left = hashes.map.size();
    MemReader r{&data};
    std::vector<std::uint8_t> buf;
    auto d = root_from_subtrees(hashes, data.size(), r.fn(), buf);
    // An EXPECT, because gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a string. On failure the empty string then fails the caller's
    // comparison too.
    EXPECT_TRUE(d.has_value());
    if (reads) *reads = r.reads;
    return d ? hex_encode(*d) : "";
}

// Cuts [0, size) into half-open ranges, the last one possibly short: cut(3000, 1024) gives {0,
// 1024}, {1024, 2048}, {2048, 3000}. Size 0 gives no ranges; piece must be above zero or the loop
// would not end.
std::vector<std::pair<std::uint64_t, std::uint64_t>> cut(std::uint64_t size, std::uint64_t piece) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (std::uint64_t a = 0; a < size; a += piece) out.emplace_back(a, std::min(size, a + piece));
    return out;
}

TEST(TreeHash, EdgeOffsetsAndSplits) {
    // The offsets are where the right-hand subtrees start on the way down to the last chunk. For
    // 3000 bytes the left child takes the largest power of two below the size, 2048, and the 952
    // bytes after it are already a single chunk.
    EXPECT_EQ(right_edge_offsets(3000), (std::vector<std::uint64_t>{0, 2048}));
    auto ten = right_edge_offsets(10485760);
    // 10 MiB splits at 8 MiB, the remaining 2 MiB at 9 MiB, and so on by halves until the last
    // 1024-byte chunk, at 10485760 - 1024 = 10484736.
    EXPECT_EQ(ten[1], 8388608u);
    EXPECT_EQ(ten[2], 9437184u);
    EXPECT_EQ(ten.back(), 10484736u);
    using P = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // Each pair is an offset and a length, not a start and an end as in the ranges passed in.
    EXPECT_EQ(split_into_subtrees(0, 3000, 3000), (P{{0, 2048}, {2048, 952}}));
    // BLAKE3 compresses the root node with a flag of its own, so the whole input has no chaining
    // value that could be stored: a range equal to the total yields nothing. Either half of it is
    // an ordinary subtree and yields one entry.
    EXPECT_EQ(split_into_subtrees(0, 4096, 4096), P{});
    EXPECT_EQ(split_into_subtrees(0, 2048, 4096), (P{{0, 2048}}));
    EXPECT_EQ(split_into_subtrees(2048, 4096, 4096), (P{{2048, 2048}}));
    // A subtree must start at a multiple of its own length. 3072 is a multiple of 1024 but not of
    // 2048, so one chunk comes first; 4096 then allows 2048 bytes, and the last 1024 are left
    // over.
    EXPECT_EQ(split_into_subtrees(3072, 7168, std::nullopt), (P{{3072, 1024}, {4096, 2048}, {6144, 1024}}));
}

TEST(TreeHash, EntriesLeftForTheRootStep) {
    auto d3000 = pattern(3000);
    auto e = hash_subtrees(0, d3000, 3000);
    ASSERT_EQ(e.size(), 2u);
    EXPECT_EQ(e[1].offset, 2048u);
    EXPECT_EQ(e[1].len, 952u);
    int reads = 0;
    std::size_t left = 0;
    EXPECT_EQ(digest_of_ranges(d3000, {{0, 3000}}, true, &reads, &left), hex_encode(blake3_oneshot(d3000)));
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(reads, 0);

    // The same 4096 bytes take both paths to the root: as one range they leave no entry and must
    // be read again, as two halves they leave both children of the root and need no read.
    auto d4096 = pattern(4096);
    EXPECT_TRUE(hash_subtrees(0, d4096, 4096).empty());
    EXPECT_EQ(digest_of_ranges(d4096, {{0, 4096}}, true, &reads), hex_encode(blake3_oneshot(d4096)));
    EXPECT_GT(reads, 0);
    EXPECT_EQ(digest_of_ranges(d4096, {{2048, 4096}, {0, 2048}}, true, &reads, &left),
              hex_encode(blake3_oneshot(d4096)));
    EXPECT_EQ(left, 2u);
    EXPECT_EQ(reads, 0);

    // A range starting inside a chunk leaves that chunk out; without a total the tail chunk too.
    auto mid = hash_subtrees(1500, std::span<const std::uint8_t>(d4096).subspan(1500, 2596), std::nullopt);
    ASSERT_EQ(mid.size(), 1u);
    EXPECT_EQ(mid[0].offset, 2048u);
    EXPECT_EQ(mid[0].len, 2048u);
    // Without a total the 952 bytes at 2048 might not be the end of the input, so only the entry
    // for the first 2048 bytes comes out.
    EXPECT_TRUE(hash_subtrees(0, std::span<const std::uint8_t>(d3000), std::nullopt).size() == 1);
}

TEST(TreeHash, TenMebibytesInAnyOrderEndsWithTwoChildren) {
    auto data = pattern(10485760, 7);
    // Gives 0-4, 4-8 and 8-10 MiB. The first two are siblings and join into one 8 MiB entry
    // whichever arrives first; the third stays as 2 MiB. Those two are the root's children and are
    // not joined further, since that would be the root itself.
    auto ranges = cut(data.size(), 4 << 20);
    std::string want = hex_encode(blake3_oneshot(data));
    std::mt19937 rng(3);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(ranges.begin(), ranges.end(), rng);
        SubtreeHashes hashes(data.size());
        for (auto [a, b] : ranges)
            for (auto& e : hash_subtrees(a, std::span<const std::uint8_t>(data).subspan(a, b - a), data.size()))
                collect_subtree_hashes(hashes, e);
        ASSERT_EQ(hashes.map.size(), 2u);
        EXPECT_EQ(hashes.map.begin()->second.second, 8388608u);
        EXPECT_EQ(hashes.map.rbegin()->first, 8388608u);
        EXPECT_EQ(hashes.map.rbegin()->second.second, 2097152u);
        MemReader r{&data};
        std::vector<std::uint8_t> buf;
        EXPECT_EQ(hex_encode(*root_from_subtrees(hashes, data.size(), r.fn(), buf)), want);
        EXPECT_EQ(r.reads, 0);
    }
}

// Every size class against the reference hasher, with ranges of awkward sizes in several orders,
// with and without the total, with gaps that must be read back.
TEST(TreeHash, AnySizeAnyOrderMatchesReference) {
    // Sizes sit just below, at and just above chunk and power-of-two edges, where the shape of the
    // tree changes.
    std::vector<std::uint64_t> sizes{0, 1, 1023, 1024, 1025, 2047, 2048, 2049, 3000, 4096, 5000,
                                     65535, 65536, 65537, 1 << 20, (1 << 20) + 1, 3 * 1048576 + 777};
    std::vector<std::uint64_t> pieces{1, 1000, 1024, 1500, 4096, 70000, 1 << 20};
    std::mt19937 rng(11);
    for (auto size : sizes) {
        auto data = pattern(size, static_cast<std::uint32_t>(size));
        std::string want = hex_encode(blake3_oneshot(data));
        for (auto piece : pieces) {
            // One-byte pieces of the larger sizes would mean up to millions of ranges for each
            // order.
            if (piece == 1 && size > 5000) continue;
            auto ranges = cut(size, piece);
            // Order 0 is ascending, 1 descending, 2 and 3 shuffled. Order 3 also drops one range,
            // if there are more than two, so the root step has to read that part back.
            for (int order = 0; order < 4; ++order) {
                if (order == 1) std::reverse(ranges.begin(), ranges.end());
                if (order >= 2) std::shuffle(ranges.begin(), ranges.end(), rng);
                auto some = ranges;
                if (order == 3 && some.size() > 2) some.erase(some.begin() + some.size() / 2);  // gap
                SCOPED_TRACE(::testing::Message() << "size " << size << " piece " << piece << " order " << order);
                EXPECT_EQ(digest_of_ranges(data, some, true), want);
                EXPECT_EQ(digest_of_ranges(data, some, false), want);
            }
        }
    }
}

TEST(TreeHash, StreamingHasherMatchesOneShotSubtree) {
    // Feeding a subtree in odd slices gives the same chaining value as one call.
    auto data = pattern(300 * 1024 + 5);
    // The chunk's position goes into its BLAKE3 hash, so a far offset is tried as well as zero.
    // Both are multiples of 512 KiB, the smallest power of two that holds these 307,205 bytes, so
    // a subtree may start at either.
    for (std::uint64_t offset : {0ull, 1ull << 30}) {
        SubtreeHasher whole(offset);
        whole.update(data);
        SubtreeHasher sliced(offset);
        std::size_t pos = 0, step = 1;
        while (pos < data.size()) {
            std::size_t n = std::min(step, data.size() - pos);
            sliced.update(std::span<const std::uint8_t>(data).subspan(pos, n));
            pos += n;
            // Slices grow as 1, 10, 37, 118 and so on, so their ends fall at uneven places inside
            // chunks.
            step = step * 3 + 7;
        }
        EXPECT_EQ(whole.finalize_cv(), sliced.finalize_cv());
    }
}

class TempDir : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep test programs running side by side out of each
        // other's folder.
        dir_ = std::filesystem::temp_directory_path() /
               ("treehash-" + std::to_string(::getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::filesystem::path dir_;
};

// Returns the 64 hex digits the tool prints first, or an empty string if it prints nothing, which
// then fails the comparison with a real digest.
std::string b3sum(const std::filesystem::path& p) {
    std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    std::string out = f && std::fgets(buf, sizeof buf, f) ? std::string(buf, 64) : "";
    if (f) ::pclose(f);
    return out;
}

using TreeHashFile = TempDir;

TEST_F(TreeHashFile, RootFromFileMatchesB3sumAndShortFileFails) {
    // Only the 5,000,000-byte file reaches past the first megabyte: its ranges starting at 1 and 3
    // MiB are hashed ahead. The smaller files give the map no entry.
    for (std::uint64_t size : {0ull, 1ull, 1025ull, 4097ull, 5000000ull}) {
        auto data = pattern(size, 5);
        auto path = dir_ / "f";
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        int fd = ::open(path.c_str(), O_RDONLY);
        SubtreeHashes hashes(size);
        // Only odd megabyte ranges arrive; the rest is read back.
        for (auto [a, b] : cut(size, 1 << 20))
            if ((a >> 20) % 2 == 1)
                for (auto& e : hash_subtrees(a, std::span<const std::uint8_t>(data).subspan(a, b - a), size))
                    collect_subtree_hashes(hashes, e);
        std::vector<std::uint8_t> buf;
        buf.reserve(4 << 20);
        auto d = root_from_subtrees(hashes, size, fd_reader(fd), buf);
        ASSERT_TRUE(d.has_value());
        EXPECT_EQ(hex_encode(*d), b3sum(path)) << size;
        ::close(fd);
        if (size == 5000000) {
            ASSERT_EQ(::truncate(path.c_str(), 4000000), 0);
            fd = ::open(path.c_str(), O_RDONLY);
            // An empty map makes the root step read the whole expected size, and the file now ends
            // 1,000,000 bytes early. That must be an error, not a digest of the shorter content.
            SubtreeHashes empty(size);
            auto bad = root_from_subtrees(empty, size, fd_reader(fd), buf);
            ASSERT_FALSE(bad.has_value());
            EXPECT_EQ(bad.error().chain_text(), "cannot read the file back to check it: short read");
            ::close(fd);
        }
    }
}

// The whole-file hash on several threads: its spans meet at power-of-two edges, and whatever they
// leave (a short tail, a file of one span) is read once more at the end.
TEST_F(TreeHashFile, WholeFileOnThreadsMatchesB3sum) {
    constexpr std::uint64_t kMiB = 1 << 20;
    auto path = dir_ / "f";
    for (std::uint64_t size : std::initializer_list<std::uint64_t>{0, 1, 1025, 8 * kMiB, 16 * kMiB + 1, 24 * kMiB + 5000}) {
        auto data = pattern(size, 9);
        FILE* f = std::fopen(path.c_str(), "wb");
        if (!data.empty()) std::fwrite(data.data(), 1, data.size(), f);
        std::fclose(f);
        const std::string oracle = b3sum(path);
        int fd = ::open(path.c_str(), O_RDONLY);
        for (unsigned threads : {1u, 3u}) {
            auto d = hash_file_tree(fd, size, threads);
            ASSERT_TRUE(d.has_value()) << size;
            EXPECT_EQ(hex_encode(*d), oracle) << size << " on " << threads;
        }
        if (size > 16 * kMiB) {
            // The flag is set before the call, so the result does not depend on how far the
            // threads get.
            std::atomic<bool> stop{true};
            auto r = hash_file_tree(fd, size, 3, &stop);
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().chain_text(), "stopped");
            // The caller claims 4096 bytes more than the file has, as if it had shrunk since its
            // size was taken.
            auto shorter = hash_file_tree(fd, size + 4096, 3);
            ASSERT_FALSE(shorter.has_value());
            EXPECT_EQ(shorter.error().chain_text(), "cannot read the file back to check it: short read");
        }
        ::close(fd);
    }
}

}  // namespace
}  // namespace ostrand
