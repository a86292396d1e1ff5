#include <chrono>
#include <fstream>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "engine/data/sink_choice.hpp"
#include "engine/data/source_choice.hpp"
#include "engine/data/tree_source.hpp"
#include "platform/retry_class.hpp"
#include "sink_driver.hpp"
#include "tree_driver.hpp"

namespace ostrand {
namespace {

using testing_support::pattern;
using testing_support::write_file;

class TreeSourceTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        std::filesystem::create_directories(dir_ / "t" / "sub" / "deeper");
        std::filesystem::create_directories(dir_ / "t" / "empty");
        write_file(dir_ / "t" / "big", pattern(300000, 1));
        write_file(dir_ / "t" / "sub" / "s", pattern(5000, 2));
        write_file(dir_ / "t" / "sub" / "deeper" / "z", pattern(70001, 3));
        write_file(dir_ / "t" / "zero", {});
    }
    // Every run's bytes, collected in payload order through one reader.
    static Result<std::vector<std::uint8_t>> drain(Source& s, std::uint64_t block) {
        OST_TRY(s.start(block));
        auto r = OST_TRY(s.reader());
        std::vector<std::uint8_t> out;
        for (;;) {
            auto c = OST_TRY(r->next_run());
            if (c.kind == RunClaim::Kind::end) break;
            if (c.kind == RunClaim::Kind::pending) {
                std::this_thread::yield();
                continue;
            }
            std::uint64_t pos = c.first * block;
            std::uint64_t len = std::min(c.count * block, *s.size() - pos);
            if (pos != out.size()) return failf("run at {} after {} bytes", pos, out.size());
            out.resize(pos + len);
            OST_TRY(r->read_in_hand(pos, std::span(out).subspan(pos)));
        }
        return out;
    }
};

TEST_F(TreeSourceTest, DigestIsB3sumOfIndexAndFiles) {
    auto src = open_tree_source({dir_ / "t"}, true, false, stderr_notices());
    ASSERT_TRUE(src);
    const auto& l = (*src)->listing();
    std::string oracle = testing_support::payload_b3sum(l, dir_ / "payload.bin");
    EXPECT_EQ((*src)->mode(), 0755u);
    EXPECT_TRUE((*src)->is_tree());
    auto bytes = drain(**src, 100);  // runs of 73,600 bytes: several files per run, files across runs
    ASSERT_TRUE(bytes) << bytes.error().chain_text();
    EXPECT_EQ(bytes->size(), *(*src)->size());
    auto d = (*src)->finish();
    ASSERT_TRUE(d);
    ASSERT_TRUE(*d);
    EXPECT_EQ(**d, oracle);
    EXPECT_EQ(testing_support::b3sum(dir_ / "payload.bin"), oracle);

    auto again = open_tree_source({dir_ / "t"}, true, false, stderr_notices());
    EXPECT_EQ((*again)->mtime(), (*src)->mtime());
    EXPECT_GE(*(*src)->mtime(), 0);
}

TEST_F(TreeSourceTest, HeldRunsAreHashedButNotSent) {
    auto src = *open_tree_source({dir_ / "t"}, true, false, stderr_notices());
    std::string oracle = testing_support::payload_b3sum(src->listing(), dir_ / "payload.bin");
    src->set_held({{0, *src->size()}});
    auto bytes = drain(*src, 100);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(bytes->empty());
    EXPECT_EQ(**src->finish(), oracle);

    auto nohash = *open_tree_source({dir_ / "t"}, false, false, stderr_notices());
    nohash->set_held({{0, *nohash->size()}});
    std::filesystem::remove(dir_ / "t" / "big");  // nothing may be read
    auto none = drain(*nohash, 100);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_FALSE(*nohash->finish());
}

TEST_F(TreeSourceTest, AFileRemovedAfterListingFailsItsRunInOrder) {
    auto src = *open_tree_source({dir_ / "t"}, true, false, stderr_notices());
    std::filesystem::remove(dir_ / "t" / "sub" / "deeper" / "z");
    auto bytes = drain(*src, 1000);  // 736,000-byte runs: one run for the whole payload
    ASSERT_FALSE(bytes);
    EXPECT_TRUE(bytes.error().chain_text().starts_with("read failed at packed byte 0: ")) << bytes.error().chain_text();
    EXPECT_FALSE(*src->finish());
}

// A file of the folder written to after the listing fails the payload with its own name, whether
// the write left its read whole or the file grew past what the index says of it.
TEST_F(TreeSourceTest, AFileChangedAfterListingFailsNamingIt) {
    struct Case {
        const char* rel;
        std::ios::openmode how;
    } cases[] = {
        {"sub/s", std::ios::in | std::ios::out},
        {"big", std::ios::app},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        const auto file = dir_ / "t" / c.rel;
        write_file(file, pattern(5000, 4));
        // A clock tick apart from the write below, which a change of the modification time then shows.
        struct utimbuf old {1'000'000'000, 1'000'000'000};
        ASSERT_EQ(::utime(file.c_str(), &old), 0);
        auto src = *open_tree_source({dir_ / "t"}, true, false, stderr_notices());
        std::fstream(file, c.how | std::ios::binary).write("changed", 7);
        auto bytes = drain(*src, 100);
        ASSERT_FALSE(bytes);
        EXPECT_TRUE(bytes.error().chain_text().ends_with(file.string() + " changed while it was being sent"))
            << bytes.error().chain_text();
        // The next try walks the folder again and reads the file afresh.
        EXPECT_FALSE(is_final(retry_class(bytes.error())));
        EXPECT_FALSE(*src->finish());
    }
}

// A chmod of a file of the folder, or a new hard link to it, after the listing leaves its bytes and
// its modification time as they were: the payload goes out whole.
TEST_F(TreeSourceTest, AChmodOrANewLinkAfterListingIsNoChange) {
    const auto file = dir_ / "t" / "sub" / "s";
    auto src = *open_tree_source({dir_ / "t"}, true, false, stderr_notices());
    const std::string oracle = testing_support::payload_b3sum(src->listing(), dir_ / "payload.bin");
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    std::filesystem::create_hard_link(file, dir_ / "s.link");
    auto bytes = drain(*src, 100);
    ASSERT_TRUE(bytes) << bytes.error().chain_text();
    auto digest = src->finish();
    ASSERT_TRUE(digest) << digest.error().chain_text();
    EXPECT_EQ(**digest, oracle);
}

TEST_F(TreeSourceTest, InOrderReadAndStateErrors) {
    auto src = *open_tree_source({dir_ / "t"}, false, false, stderr_notices());
    EXPECT_EQ(src->reader().error().chain_text(), "tree source not started");
    std::vector<std::uint8_t> b(10);
    EXPECT_EQ(src->read(0, b).error().chain_text(), "tree source not started");
    ASSERT_TRUE(src->start(64));
    std::vector<std::uint8_t> all(*src->size());
    for (std::uint64_t pos = 0; pos < all.size();) {
        std::uint64_t n = std::min<std::uint64_t>(1000, all.size() - pos);
        // A read stays inside one run (64 * 736 = 47,104 bytes).
        std::uint64_t run_end = (pos / 47104 + 1) * 47104;
        n = std::min(n, run_end - pos);
        auto r = src->read(pos, std::span(all).subspan(pos, n));
        ASSERT_TRUE(r) << r.error().chain_text();
        if (!*r) {
            std::this_thread::yield();
            continue;
        }
        pos += n;
    }
    SlotCache c;
    std::vector<std::uint8_t> want(all.size());
    ASSERT_TRUE(read_packed(src->listing(), c, want, 0));
    EXPECT_EQ(all, want);
    EXPECT_FALSE(*src->finish());
}

// Blocks so large that one run outgrows the buffer budget leave a read-ahead its two buffers alone;
// a reader thread still waiting for one once every run was claimed must not keep the stream open.
// Each start races the four reader threads anew, so a stall shows within a few dozen starts.
TEST_F(TreeSourceTest, RunsLargerThanTheBufferBudgetEndEveryStart) {
    write_file(dir_ / "t" / "large", pattern(3u << 20, 4));
    constexpr std::uint64_t kBlock = 200000;
    struct Case {
        std::vector<std::filesystem::path> paths;
        bool verify;
    };
    const std::vector<Case> cases = {
        {{dir_ / "t"}, true}, {{dir_ / "t"}, false}, {{dir_ / "t" / "large"}, true}, {{dir_ / "t" / "large"}, false}};
    for (const auto& c : cases) {
        auto src = open_send_source(c.paths, c.verify, stderr_notices());
        ASSERT_TRUE(src);
        for (int start = 0; start < 40; ++start) {
            SCOPED_TRACE(fmt::format("{} verify {} start {}", c.paths[0].string(), c.verify, start));
            ASSERT_TRUE((*src)->start(kBlock));
            auto r = *(*src)->reader();
            // Generous enough for any machine; a stalled read-ahead fails here rather than at the suite's limit.
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            std::uint64_t bytes = 0;
            for (;;) {
                auto claim = r->next_run();
                ASSERT_TRUE(claim) << claim.error().chain_text();
                if (claim->kind == RunClaim::Kind::end) break;
                if (claim->kind == RunClaim::Kind::run)
                    bytes += std::min(claim->count * kBlock, *(*src)->size() - claim->first * kBlock);
                ASSERT_TRUE(std::chrono::steady_clock::now() < give_up)
                    << "the source never ended: " << bytes << " of " << *(*src)->size() << " bytes handed out";
                std::this_thread::yield();
            }
            EXPECT_EQ(bytes, *(*src)->size());
            r.reset();
            ASSERT_TRUE((*src)->finish());
        }
    }
}

TEST_F(TreeSourceTest, OpenSendSourceChoosesFileOrTree) {
    auto one = open_send_source({dir_ / "t" / "big"}, true, stderr_notices());
    ASSERT_TRUE(one);
    EXPECT_FALSE((*one)->is_tree());
    EXPECT_EQ((*one)->name(), "big");
    auto folder = open_send_source({dir_ / "t" / "empty/"}, true, stderr_notices());
    ASSERT_TRUE(folder);
    EXPECT_TRUE((*folder)->is_tree());
    EXPECT_EQ((*folder)->name(), "empty");
    EXPECT_EQ(*(*folder)->size(), (*folder)->index_len());
    auto two = open_send_source({dir_ / "t" / "zero", dir_ / "t" / "big"}, true, stderr_notices());
    ASSERT_TRUE(two);
    EXPECT_EQ((*two)->name(), "files");
    auto missing = open_send_source({dir_ / "nope"}, true, stderr_notices());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().chain_text().starts_with("cannot read " + (dir_ / "nope").string()));
    EXPECT_EQ(open_send_source({}, true, stderr_notices()).error().chain_text(), "no paths to send");

    EXPECT_EQ(*local_copy_folder("not-yet/there"), std::filesystem::path("not-yet/there"));
    EXPECT_EQ(*local_copy_folder("."), std::filesystem::current_path());
    EXPECT_EQ(*local_copy_folder(dir_ / "t" / ".."), dir_);
    EXPECT_TRUE(local_copy_folder(dir_ / "gone" / "..").error().chain_text().starts_with("cannot use "));
}

}  // namespace
}  // namespace ostrand
