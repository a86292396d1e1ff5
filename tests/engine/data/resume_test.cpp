#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/data/part_record.hpp"
#include "engine/data/resume.hpp"
#include "engine/data/treehash.hpp"
#include "platform/time_units.hpp"
#include "proto/hex.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class ResumeTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "ostrand-resume-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        part = dir / ".f.ostrand-part";
        std::ofstream(part, std::ios::binary) << std::string(3000, 'x');
    }
    void TearDown() override { fs::remove_all(dir); }
    void record(const std::string& text) { std::ofstream(resume_path_of(part), std::ios::binary) << text; }

    fs::path dir, part;
};

TEST(ResumeRecord, WritesCompactJson) {
    EXPECT_EQ(write_resume_record({1, 3000, 0, {{0, 1024}, {2048, 3000}}}),
              R"({"v":1,"size":3000,"mtime":0,"ranges":[[0,1024],[2048,3000]]})");
    EXPECT_EQ(write_resume_record({1, 5, std::nullopt, {}}), R"({"v":1,"size":5,"mtime":null,"ranges":[]})");
    EXPECT_EQ(write_resume_record({1, 5, -7, {}}), R"({"v":1,"size":5,"mtime":-7,"ranges":[]})");
}

TEST_F(ResumeTest, AcceptanceTable) {
    struct Case {
        const char* text;
        bool accepted;
    } cases[] = {
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,1024],[2048,3000]]})", true},
        {R"( {"ranges":[[0,10],[10,20]],"mtime":42,"size":3000,"v":1,"extra":[1,{}]} )", true},
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[]})", true},
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,10],[5,20]]})", false},   // overlapping
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[[10,10]]})", false},         // empty
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[[20,30],[0,10]]})", false},  // descending
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,3001]]})", false},        // past size
        {R"({"v":1,"size":3000,"mtime":42})", false},                            // no ranges
        {R"({"v":1,"size":3000,"ranges":[]})", false},                           // no mtime
        {R"({"v":1,"size":3000,"mtime":null,"ranges":[]})", false},
        {R"({"v":2,"size":3000,"mtime":42,"ranges":[]})", false},
        {R"({"v":1,"size":2999,"mtime":42,"ranges":[]})", false},
        {R"({"v":1,"size":3000,"mtime":41,"ranges":[]})", false},
        {R"({"v":1,"size":3000,"mtime":42,"mtime":42,"ranges":[]})", false},     // repeated key
        {R"({"v":1,"size":3000,"mtime":"42","ranges":[]})", false},
        {R"({"v":1,"size":3000,"mtime":42,"ranges":[]} x)", false},
        {R"({"v":1,"size":3000,"mtime":42,"file":"ab","validator":"\"v\"","ranges":[[0,10]]})", true},
        {R"({"v":1,"size":3000,"mtime":42,"stream":true,"ranges":[[0,10]]})", false},  // ranges beside a stream
        {R"({"v":1,"size":3000,"mtime":42,"file":7,"ranges":[]})", false},
        {R"({"v":1,"size":3000,"mtime":42,"boot":"b","written":[[0,20]],"ranges":[[0,10]]})", true},
        {R"({"v":1,"size":3000,"mtime":42,"written":[[0,20]],"ranges":[[0,10]]})", false},  // no boot
        {R"({"v":1,"size":3000,"mtime":42,"boot":"b","written":[[0,5]],"ranges":[[0,10]]})", false},  // short
        {R"({"v":1,"size":3000,"mtime":42,"boot":"b","written":[[0,3001]],"ranges":[]})", false},
        {R"([1,3000,42,[]])", false},
        {"", false},
    };
    for (const auto& c : cases) {
        record(c.text);
        auto st = read_resume_record(part, resume_path_of(part), 3000, 42);
        EXPECT_EQ(st.has_value(), c.accepted) << c.text;
    }
    record(R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,1024],[2048,3000]]})");
    auto ranges = load_resume_sidecar(part, 3000, 42);
    ASSERT_TRUE(ranges);
    EXPECT_EQ(*ranges, (ByteRanges{{0, 1024}, {2048, 3000}}));
    // Without an expected mtime nothing is accepted.
    EXPECT_FALSE(read_resume_record(part, resume_path_of(part), 3000, std::nullopt));
}

TEST_F(ResumeTest, PartFileMustMatch) {
    record(R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,10]]})");
    fs::resize_file(part, 2999);
    EXPECT_FALSE(load_resume_sidecar(part, 3000, 42));
    fs::remove(part);
    EXPECT_FALSE(load_resume_sidecar(part, 3000, 42));
    fs::create_symlink(dir / "elsewhere", part);
    std::ofstream(dir / "elsewhere", std::ios::binary) << std::string(3000, 'x');
    EXPECT_FALSE(load_resume_sidecar(part, 3000, 42));
}

TEST_F(ResumeTest, LinkedRecordIsIgnored) {
    std::ofstream(dir / "planted", std::ios::binary) << R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,3000]]})";
    fs::create_symlink(dir / "planted", resume_path_of(part));
    EXPECT_FALSE(load_resume_sidecar(part, 3000, 42));
}

// The digest covers the kept ranges' bytes one after the other, whatever the reading buffer: a
// byte changed inside a range changes it, one outside does not, and a failed read fails it. Past
// its deadline it reads nothing more, and what it did not read it does not claim.
// Bytes written and not flushed count only on the boot that wrote them; a reader of either age
// keeps to the flushed ones otherwise.
TEST_F(ResumeTest, WrittenBytesCountOnTheirOwnBootOnly) {
    ASSERT_TRUE(this_boot()) << "this system names its boot";
    const std::string flushed = R"("ranges":[[0,1024]])";
    struct Case {
        std::string extra;
        ByteRanges held;
    } cases[] = {
        {"", {{0, 1024}}},
        {fmt::format(R"("boot":"{}","written":[[0,2048],[2100,3000]],)", *this_boot()), {{0, 2048}, {2100, 3000}}},
        {R"("boot":"another-boot","written":[[0,2048]],)", {{0, 1024}}},
    };
    for (const auto& c : cases) {
        record(fmt::format(R"({{"v":1,"size":3000,"mtime":42,{}{}}})", c.extra, flushed));
        auto ranges = load_resume_sidecar(part, 3000, 42);
        ASSERT_TRUE(ranges) << c.extra;
        EXPECT_EQ(*ranges, c.held) << c.extra;
    }
    ResumeState st{.size = 3000, .mtime = 42};
    set_held(st, {{0, 2048}}, {{0, 1024}});
    EXPECT_EQ(write_resume_record(st), fmt::format(R"({{"v":1,"size":3000,"mtime":42,"boot":"{}","written":[[0,2048]],"ranges":[[0,1024]]}})", *this_boot()));
    set_held(st, {{0, 1024}}, {{0, 1024}});
    EXPECT_EQ(write_resume_record(st), R"({"v":1,"size":3000,"mtime":42,"ranges":[[0,1024]]})");
}

TEST(KeptDigest, CoversTheRangesBytesInOrderAndNothingElse) {
    std::vector<std::uint8_t> bytes(3 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + i / 977);
    const ByteRanges ranges{{10, (3 << 19) + 5}, {2 << 20, 3 << 20}};
    auto read_of = [](const std::vector<std::uint8_t>& b) {
        return [&b](std::uint64_t at, std::span<std::uint8_t> dst) -> Result<void> {
            if (at + dst.size() > b.size()) return fail("past the end");
            std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), dst.size(), dst.begin());
            return {};
        };
    };
    std::vector<std::uint8_t> joined;
    for (auto [a, e] : ranges) joined.insert(joined.end(), bytes.begin() + a, bytes.begin() + e);
    auto d = kept_digest(ranges, read_of(bytes), 1000);
    ASSERT_TRUE(d) << d.error().chain_text();
    EXPECT_EQ(d->digest, hex_encode(blake3_oneshot(joined)));
    EXPECT_EQ(d->ranges, ranges);

    auto inside = bytes, outside = bytes;
    inside[(2 << 20) + 7] ^= 1;
    outside[(3 << 19) + 5] ^= 1;
    EXPECT_NE(kept_digest(ranges, read_of(inside))->digest, d->digest);
    EXPECT_EQ(kept_digest(ranges, read_of(outside))->digest, d->digest);

    auto late = kept_digest(ranges, read_of(bytes), 1000, MonoTime{} + kNs);
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->ranges.empty());
    EXPECT_EQ(late->digest, hex_encode(blake3_oneshot({})));

    auto failed = kept_digest({{0, 10}, {(3 << 20) - 5, (3 << 20) + 1}}, read_of(bytes));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().chain_text(), "past the end");
}

TEST(SnapshotRanges, MergesTouchingAndOverlapping) {
    EXPECT_EQ(snapshot_ranges(100, {{100, 200}, {300, 400}, {350, 500}}), (ByteRanges{{0, 200}, {300, 500}}));
    EXPECT_EQ(snapshot_ranges(0, {{5, 10}, {6, 8}, {10, 12}}), (ByteRanges{{5, 12}}));
    EXPECT_EQ(snapshot_ranges(0, {}), ByteRanges{});
}

}  // namespace
}  // namespace ostrand
