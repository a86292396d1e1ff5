#include <fstream>
#include <iterator>
#include <random>

#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/delta.hpp"
#include "engine/data/file_sink.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/place.hpp"
#include "engine/data/sink_driver.hpp"
#include "platform/state_file.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using testing_support::pattern;

ChunkEntry entry(std::uint8_t id, std::uint32_t len) {
    ChunkEntry e{len, {}};
    e.hash[0] = id;
    return e;
}

TEST(BuildChunkIndex, MatchesAndMergesRuns) {
    // Basis: A B A C; target: B C A X A.
    std::vector<ChunkEntry> basis{entry(1, 10), entry(2, 20), entry(1, 10), entry(3, 30)};
    std::vector<ChunkEntry> target{entry(2, 20), entry(3, 30), entry(1, 10), entry(9, 5), entry(1, 10)};
    EXPECT_EQ(build_chunk_index(target, basis),
              (std::vector<Reuse>{{0, 10, 20}, {20, 40, 30}, {50, 0, 10}, {65, 0, 10}}));
    // Contiguous in both: one run.
    EXPECT_EQ(build_chunk_index(basis, basis), (std::vector<Reuse>{{0, 0, 30}, {30, 0, 10}, {40, 40, 30}}));
    EXPECT_TRUE(build_chunk_index(target, {}).empty());
    // Same hash but another length is another chunk.
    EXPECT_TRUE(build_chunk_index({entry(1, 11)}, basis).empty());
}

TEST(BuildChunkIndex, KeepsTheFortyLongestStretches) {
    // 41 stretches separated by unmatched chunks; stretch i spans (i == 7 || i == 30 ? 1 : 2) chunks.
    std::vector<ChunkEntry> basis, target;
    for (std::uint8_t i = 0; i < 82; ++i) basis.push_back(entry(i, 100));
    std::uint8_t next = 0;
    std::vector<std::uint64_t> starts;
    std::uint64_t t = 0;
    for (int s = 0; s < 41; ++s) {
        int n = (s == 7 || s == 30) ? 1 : 2;
        starts.push_back(t);
        for (int k = 0; k < n; ++k, t += 100) target.push_back(entry(next++, 100));
        target.push_back(entry(200, 100));  // not in the basis
        t += 100;
    }
    auto runs = build_chunk_index(target, basis);
    ASSERT_EQ(runs.size(), 40u);
    // Of the two shortest, the later (stretch 30) is dropped; the rest come back in target order.
    std::vector<std::uint64_t> want;
    for (int s = 0; s < 41; ++s)
        if (s != 30) want.push_back(starts[s]);
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].at, want[i]) << i;
}

class DeltaRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-delta-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        dest = dir / "big.bin";
        part = *part_file_name(dest);
    }
    void TearDown() override { fs::remove_all(dir); }

    static void put(const fs::path& p, const std::vector<std::uint8_t>& b) {
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
    }
    static std::vector<std::uint8_t> slurp(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    ChunkList list_of(const std::vector<std::uint8_t>& b, std::uint32_t cs = 65536) {
        put(dir / "target", b);
        return *hash_chunks_parallel(*open_read(dir / "target"), cs, b.size(), nullptr);
    }
    // What the file sink does with the plan, then the received gaps: the finished part file.
    std::vector<std::uint8_t> apply_plan(const std::vector<std::uint8_t>& target, std::uint64_t* copied) {
        auto seed = open_seed_basis(part, target.size(), 77);
        EXPECT_TRUE(seed);
        File p = std::move(take_part(*place_of_path(part), dest, PartKind::file)->file);
        EXPECT_EQ(::ftruncate(p.fd(), static_cast<off_t>(target.size())), 0);
        CopyJobList jobs;
        jobs.jobs = split_copy_jobs(runs_still_missing(seed->runs, {}));
        std::atomic<bool> stop{false};
        EXPECT_TRUE(copy_basis_jobs(seed->basis, p, jobs, stop));
        ByteRanges have;
        *copied = 0;
        for (const Reuse& r : seed->runs) {
            have.emplace_back(r.at, r.at + r.len);
            *copied += r.len;
        }
        std::uint64_t at = 0;
        have.emplace_back(target.size(), target.size());
        for (auto [s, e] : have) {
            if (at < s) {
                EXPECT_TRUE(pwrite_all(p, std::span(target).subspan(at, s - at), at));
            }
            at = e;
        }
        return slurp(part);
    }

    fs::path dir, dest, part;
};

TEST_F(DeltaRunTest, ChangedMiddleTravelsAlone) {
    std::vector<std::uint8_t> old_bytes = pattern(20 << 20, 1);
    put(dest, old_bytes);
    std::vector<std::uint8_t> target = old_bytes;
    std::vector<std::uint8_t> change = pattern(1 << 20, 2);
    std::copy(change.begin(), change.end(), target.begin() + (10 << 20));
    target.insert(target.begin() + 100, {1, 2, 3, 4, 5});  // and an insertion near the front
    ChunkList list = list_of(target);

    int calls = 0;
    auto total = run_delta(dest, *place_of_path(dest), list, 77, [&](int phase, std::uint64_t, std::uint64_t all) {
        EXPECT_EQ(phase, 1);
        EXPECT_EQ(all, old_bytes.size());
        ++calls;
        return true;
    });
    ASSERT_TRUE(total) << total.error().chain_text();
    EXPECT_GT(calls, 0);
    auto plan = read_seed_plan(part, target.size(), 77);
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->basis, fs::absolute(dest).lexically_normal().string());
    EXPECT_EQ(plan->basis_size, old_bytes.size());
    EXPECT_LE(plan->runs.size(), 41u);

    std::uint64_t copied = 0;
    EXPECT_EQ(apply_plan(target, &copied), target);
    EXPECT_EQ(copied, *total);
    // Only the changed stretch and the chunks around the two edits travel.
    EXPECT_LT(target.size() - copied, (1u << 20) + 6 * 4 * 65536);
    EXPECT_GT(copied, target.size() / 2);
}

TEST_F(DeltaRunTest, SameBytesAreOneRun) {
    std::vector<std::uint8_t> b = pattern(kDeltaMinSize, 3);
    put(dest, b);
    auto total = run_delta(dest, *place_of_path(dest), list_of(b), 77, nullptr);
    ASSERT_TRUE(total);
    EXPECT_EQ(*total, b.size());
    EXPECT_EQ(read_seed_plan(part, b.size(), 77)->runs, (std::vector<Reuse>{{0, 0, b.size()}}));
}

// Where another user holds the part's first name, the plan is made beside the part the copy
// stands aside to, and the file sink of the same copy, standing aside there too, builds on it.
TEST_F(DeltaRunTest, APlanIsMadeBesideThePartTheCopyStandsAsideTo) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    std::vector<std::uint8_t> b = pattern(kDeltaMinSize, 6);
    put(dest, b);
    put(part, {'t'});
    ASSERT_EQ(::chown(part.c_str(), 65534, 65534), 0);
    auto total = run_delta(dest, *place_of_path(dest), list_of(b), 77, nullptr);
    ASSERT_TRUE(total) << total.error().chain_text();
    EXPECT_EQ(*total, b.size());
    const fs::path aside = dir / part_leaf("big.bin", PartForm::hidden, 1);
    EXPECT_TRUE(read_seed_plan(aside, b.size(), 77));
    auto sink = open_receive_writer(dest, b.size(), true, 77, true);
    ASSERT_TRUE(sink) << sink.error().chain_text();
    EXPECT_EQ((*sink)->part_path(), aside);
    EXPECT_EQ((*sink)->held_ranges(), (ByteRanges{{0, b.size()}})) << "the plan is built on";
    EXPECT_EQ(slurp(part), std::vector<std::uint8_t>{'t'});
}

TEST_F(DeltaRunTest, NothingIsMadeOrLeftWithoutAPlan) {
    std::vector<std::uint8_t> b = pattern(kDeltaMinSize, 4);
    put(dest, b);
    ChunkList list = list_of(b);
    auto stale = [&] {
        Plan p{1, list.size, 77, dest.string(), 1, 1, {}};
        ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part), p));
    };

    ChunkList small = list_of(std::vector<std::uint8_t>(b.begin(), b.end() - 1));
    EXPECT_EQ(small.size, kDeltaMinSize - 1);
    EXPECT_EQ(*run_delta(dest, *place_of_path(dest), small, 77, nullptr), 0u);
    EXPECT_FALSE(fs::exists(seed_path_of(part)));

    stale();
    EXPECT_EQ(*run_delta(dest, *place_of_path(dest), list, 77, [](int, std::uint64_t, std::uint64_t) { return false; }), 0u);
    EXPECT_FALSE(fs::exists(seed_path_of(part))) << "stopped";

    stale();
    EXPECT_EQ(*run_delta(dest, *place_of_path(dest), list_of(pattern(kDeltaMinSize, 5)), 77, nullptr), 0u);
    EXPECT_FALSE(fs::exists(seed_path_of(part))) << "no match";

    fs::path folder = dir / "folder";
    fs::create_directory(folder);
    EXPECT_EQ(*run_delta(folder, *place_of_path(dest), list, 77, nullptr), 0u);
    put(dir / "empty", {});
    EXPECT_EQ(*run_delta(dir / "empty", *place_of_path(dest), list, 77, nullptr), 0u);
    EXPECT_EQ(*run_delta(dir / "missing", *place_of_path(dest), list, 77, nullptr), 0u);
    EXPECT_FALSE(fs::exists(seed_path_of(part)));

    // The plan cannot be written (a folder stands at its name): an error, and no plan beside the
    // part file.
    fs::path far = dir / "far.bin";
    fs::path far_part = *part_file_name(far);
    fs::create_directory(seed_path_of(far_part));
    auto w = run_delta(dest, *place_of_path(far), list, 77, nullptr);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), "cannot write beside " + far_part.string());
    EXPECT_TRUE(fs::is_directory(seed_path_of(far_part)));

    auto bad = run_delta(dest, *place_of_path("/"), list, 77, nullptr);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().chain_text(), "bad file name /");
}

// The plan goes into the folder the place holds: a link put where that folder was, after it was
// opened, leads nothing written elsewhere.
TEST_F(DeltaRunTest, ThePlanIsWrittenInTheHeldFolderWhateverItsPathBecomes) {
    fs::create_directories(dir / "sub");
    fs::create_directories(dir / "outside");
    std::vector<std::uint8_t> b = pattern(kDeltaMinSize, 8);
    put(dir / "sub" / "big.bin", b);
    put(dir / "outside" / "big.bin", b);
    Place at = *place_of_path(dir / "sub" / "big.bin");
    fs::rename(dir / "sub", dir / "moved");
    fs::create_directory_symlink(dir / "outside", dir / "sub");
    auto total = run_delta(dir / "moved" / "big.bin", at, list_of(b), 77, nullptr);
    ASSERT_TRUE(total) << total.error().chain_text();
    EXPECT_EQ(*total, b.size());
    EXPECT_TRUE(fs::exists(dir / "moved" / ".big.bin.ostrand-part.seed"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "outside"), fs::directory_iterator()), 1);
}

TEST_F(DeltaRunTest, TransferUnderWayKeepsItsPlan) {
    std::vector<std::uint8_t> b = pattern(kDeltaMinSize + 12345, 6);
    put(dest, b);
    ChunkList list = list_of(b);
    auto first = run_delta(dest, *place_of_path(dest), list, 77, nullptr);
    ASSERT_TRUE(first);
    ASSERT_EQ(*first, b.size());
    put(part, std::vector<std::uint8_t>(b.size(), 0));
    ASSERT_TRUE(write_state_file(resume_path_of(part), write_resume_record({1, b.size(), 77, {{0, 100}}})));
    fs::remove(dest);  // not read again
    auto again = run_delta(dest, *place_of_path(dest), list, 77, nullptr);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, b.size());
}

}  // namespace
}  // namespace ostrand
