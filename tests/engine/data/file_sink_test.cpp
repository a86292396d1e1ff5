#include <csignal>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/data/delta_plan.hpp"
#include "engine/data/file_sink.hpp"
#include "engine/data/file_source.hpp"
#include "engine/data/part_record.hpp"
#include "engine/transport/hello.hpp"
#include "platform/retry_class.hpp"
#include "platform/stop_signals.hpp"
#include "platform/time_units.hpp"
#include "proto/hex.hpp"
#include "sink_driver.hpp"
#include "support/mounted.hpp"

namespace ostrand {
namespace {

std::string hex_of(std::span<const std::uint8_t> d) { return hex_encode(blake3_oneshot(d)); }

using namespace testing_support;
namespace fs = std::filesystem;

class FileSinkTest : public TempDirTest {
protected:
    fs::path src_path() const { return dir_ / "src.bin"; }
    fs::path dest() const { return dir_ / "dest.bin"; }
    fs::path part() const { return dir_ / ".dest.bin.ostrand-part"; }
    fs::path record() const { return dir_ / ".dest.bin.ostrand-part.resume"; }
    // Checkpoints write their record on a thread of the sink: waits for it to appear.
    bool record_appears() const {
        for (int i = 0; i < 2000; ++i) {
            if (fs::exists(record())) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    std::unique_ptr<FileSink> open(std::optional<std::uint64_t> size, bool verify = true,
                                   std::optional<std::int64_t> mtime = 1700000000, bool resume = true) {
        auto s = open_receive_writer(dest(), size, verify, mtime, resume);
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain_text());
        return s ? std::move(*s) : nullptr;
    }

    // Sends src.bin into a new sink and commits it; returns the reported digest.
    std::string transfer(const DriveOptions& opt, bool verify = true) {
        auto src = *open_file_source(src_path(), false);
        auto sink = open(src->size(), verify);
        EXPECT_TRUE(drive(*src, *sink, opt));
        EXPECT_TRUE(src->finish());
        EXPECT_TRUE(sink->finish(verify, false));
        auto out = wait_finish(*sink);
        EXPECT_NE(out.kind, FinishOutcome::Kind::failed) << out.error->chain_text();
        EXPECT_TRUE(sink->commit(0644));
        return out.digest;
    }
};

struct Shape {
    std::uint64_t size;
    Order order;
    std::uint64_t block;
};

class FileSinkShapes : public FileSinkTest, public ::testing::WithParamInterface<Shape> {};

TEST_P(FileSinkShapes, ArrivesIdenticalWithTheB3sumDigest) {
    const Shape& s = GetParam();
    auto data = pattern(s.size, static_cast<std::uint32_t>(s.size) + 3);
    write_file(src_path(), data);
    DriveOptions opt;
    opt.block = s.block;
    opt.order = s.order;
    opt.writers = 3;
    std::string digest = transfer(opt);
    EXPECT_EQ(digest, b3sum(src_path()));
    EXPECT_EQ(read_file(dest()), data);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(fs::status(dest()).permissions(), fs::perms(0644));
}

std::vector<Shape> shapes() {
    std::vector<Shape> out;
    std::vector<std::uint64_t> sizes{0, 1, 1024, 1025, 3000, 4096, 65535, 65537, (1 << 20) - 1, (1 << 20) + 1};
    std::vector<Order> orders{Order::in_order, Order::reversed, Order::shuffled, Order::duplicates, Order::held_back};
    for (auto size : sizes)
        for (auto o : orders) out.push_back({size, o, 1000});
    // Large files with the blocks the UDP and stream paths use.
    out.push_back({10 * (1 << 20) + 12345, Order::shuffled, 1424});
    out.push_back({10 * (1 << 20) + 12345, Order::held_back, 8952});
    out.push_back({16 * (1 << 20), Order::duplicates, 1424});
    // More runs than the sink has buffers, in orders that write far ahead of and behind the disk
    // writer.
    out.push_back({64 * (1 << 20) + 12345, Order::reversed, 1424});
    out.push_back({80 * (1 << 20), Order::shuffled, 8952});
    return out;
}

INSTANTIATE_TEST_SUITE_P(All, FileSinkShapes, ::testing::ValuesIn(shapes()));

TEST_F(FileSinkTest, DropMidwayKeepsThePartAndResumeFinishesTheRest) {
    const std::uint64_t size = 5 * (1 << 20) + 777;
    auto data = pattern(size, 9);
    write_file(src_path(), data);
    DriveOptions opt;
    opt.block = 1424;
    opt.order = Order::shuffled;
    opt.stop_after = 2000;
    {
        auto src = *open_file_source(src_path(), false);
        auto sink = open(size);
        ASSERT_TRUE(drive(*src, *sink, opt));
        EXPECT_TRUE(sink->held_ranges().empty());
        (void)src->finish();
    }  // dropped without finish: the part file and its record stay
    ASSERT_TRUE(fs::exists(part()));
    ASSERT_TRUE(fs::exists(record()));
    EXPECT_EQ(fs::status(part()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    auto rec = read_resume_record(part(), record(), size, 1700000000);
    ASSERT_TRUE(rec);
    std::uint64_t held = 0;
    auto got = read_file(part());
    for (auto [s, e] : rec->ranges) {
        held += e - s;
        // Every claimed byte is really in the part file.
        EXPECT_TRUE(std::equal(data.begin() + s, data.begin() + e, got.begin() + s));
    }
    EXPECT_LE(held, 2000u * 1424u);
    EXPECT_GT(held, 1999u * 1424u);

    // The temp of a record write killed before its rename.
    pid_t dead = ::fork();
    ASSERT_GE(dead, 0);
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    const fs::path stale = record().string() + fmt::format(".{}.0123456789abcdef.tmp", dead);
    write_file(stale, std::vector<std::uint8_t>{1});

    auto src = *open_file_source(src_path(), false);
    auto sink = open(size);
    EXPECT_EQ(sink->held_ranges(), rec->ranges);
    EXPECT_FALSE(fs::exists(record()));  // read, then removed until the next checkpoint
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_EQ(sink->progress(), held);
    DriveOptions rest = opt;
    rest.stop_after.reset();
    rest.skip_blocks = blocks_within_ranges(sink->held_ranges(), rest.block, size);
    ASSERT_TRUE(drive(*src, *sink, rest));
    ASSERT_TRUE(sink->finish(true, true));
    auto out = wait_finish(*sink);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << out.error->chain_text();
    EXPECT_EQ(out.digest, b3sum(src_path()));
    EXPECT_GE(*sink->hashed_bytes(), size);
    EXPECT_TRUE(sink->commit(std::nullopt));
    EXPECT_TRUE(sink->commit(std::nullopt));
    EXPECT_EQ(read_file(dest()), data);
    EXPECT_FALSE(fs::exists(record()));
}

// A receiver killed between flushes leaves its written bytes in the page cache: the record
// names them, the flushed ones apart, and the next run on this boot keeps them all.
TEST_F(FileSinkTest, AKilledReceiversRecordNamesWhatItWroteSinceTheLastFlush) {
    const std::uint64_t size = 6 << 20;
    auto data = pattern(size, 23);
    write_file(src_path(), data);
    auto record_names = [&](std::uint64_t written) {
        auto rec = read_resume_record(part(), record(), size, 1700000000);
        return rec && held_by_record(*rec) == ByteRanges{{0, written}};
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies by SIGKILL as a killed receiver does: no drop, no last record.
        auto s = open_receive_writer(dest(), size, true, 1700000000, true);
        if (!s) ::_exit(1);
        auto w = (*s)->writer();
        MonoTime now;
        std::uint64_t from = 0;
        for (std::uint64_t upto : {2ull << 20, 5ull << 20}) {
            for (std::uint64_t at = std::exchange(from, upto); at < upto; at += 1 << 20)
                if (!w->write(at, std::span(data).subspan(at, 1 << 20))) ::_exit(2);
            if (!w->flush()) ::_exit(3);
            while ((*s)->held_prefix() < upto) std::this_thread::yield();
            now += 250 * kMs;
            (*s)->checkpoint(now);  // the first flushes the part; the second, 250 ms on, does not
            for (int i = 0; i < 4000 && !record_names(upto); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    auto rec = read_resume_record(part(), record(), size, 1700000000);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ranges, (ByteRanges{{0, 2 << 20}}));
    EXPECT_EQ(held_by_record(*rec), (ByteRanges{{0, 5 << 20}}));

    auto source = *open_file_source(src_path(), false);
    auto sink = open(size);
    EXPECT_EQ(sink->held_ranges(), (ByteRanges{{0, 5 << 20}}));
    DriveOptions rest;
    rest.block = 1 << 16;
    rest.skip_blocks = blocks_within_ranges(sink->held_ranges(), rest.block, size);
    ASSERT_TRUE(drive(*source, *sink, rest));
    ASSERT_TRUE(sink->finish(true, false));
    auto out = wait_finish(*sink);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << out.error->chain_text();
    EXPECT_EQ(out.digest, b3sum(src_path()));
    ASSERT_TRUE(sink->commit(std::nullopt));
    EXPECT_EQ(read_file(dest()), data);
}

// A sized part has its blocks before the first byte comes, where the file system sets blocks
// aside (ext4, XFS): the one disk writer then never stops to reserve them.
TEST_F(FileSinkTest, ASizedPartHasItsBlocksFromTheOpening) {
    struct statfs st {};
    ASSERT_EQ(::statfs(dir_.c_str(), &st), 0);
    const auto kind = static_cast<std::uint32_t>(st.f_type);
    if (kind != 0xEF53u && kind != 0x58465342u) GTEST_SKIP() << "blocks are not set aside on this file system";
    const std::uint64_t size = 24 * (1 << 20) + 5;
    auto sink = open(size);
    ASSERT_TRUE(sink);
    struct stat part_st {};
    ASSERT_EQ(::stat(part().c_str(), &part_st), 0);
    EXPECT_EQ(part_st.st_size, static_cast<off_t>(size));
    EXPECT_GE(static_cast<std::uint64_t>(part_st.st_blocks) * 512, size);
}

// The digest covers the part as it stands at the finish: kept bytes written over after the
// opening (another program, a failing disk) show in it, whether this try sent some of the kept
// bytes again or none of them.
TEST_F(FileSinkTest, KeptBytesAreHashedAsTheyStandAtTheFinish) {
    const std::uint64_t size = 6 * (1 << 20) + 333;
    auto data = pattern(size, 17);
    write_file(src_path(), data);
    struct Case {
        const char* what;
        bool overwrite;
        std::uint64_t resent_blocks;  // of the kept ones, from the first on, sent again all the same
        bool in_order = false;        // the rest written in order, by one writer
    } cases[] = {
        {"untouched", false, 0},
        {"overwritten", true, 0},
        {"overwritten, some kept bytes sent again", true, 600},
        {"untouched, some kept bytes sent again", false, 600},
        {"overwritten, written in order", true, 0, true},
        {"overwritten, some kept bytes sent again, written in order", true, 600, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& p : {dest(), part(), record()}) fs::remove(p);
        DriveOptions opt;
        opt.block = 1424;
        opt.stop_after = 3000;
        {
            auto src = *open_file_source(src_path(), false);
            auto sink = open(size);
            ASSERT_TRUE(drive(*src, *sink, opt));
            (void)src->finish();
        }
        auto src = *open_file_source(src_path(), false);
        auto sink = open(size);
        ASSERT_EQ(sink->held_ranges().size(), 1u);
        const auto [kept_from, kept_to] = sink->held_ranges()[0];
        ASSERT_EQ(kept_from, 0u);
        ASSERT_GT(kept_to, (3u << 20) + c.resent_blocks * opt.block);
        DriveOptions rest = opt;
        rest.stop_after.reset();
        rest.skip_blocks = blocks_within_ranges(sink->held_ranges(), rest.block, size);
        rest.skip_blocks[0].first += c.resent_blocks;
        if (c.in_order) {
            rest.order = Order::in_order;
            rest.writers = 1;
        }
        ASSERT_TRUE(drive(*src, *sink, rest));
        const std::vector<std::uint8_t> other = pattern(1 << 20, 99);
        if (c.overwrite) {
            // Past the bytes sent again: these are only ever read from the part.
            const int fd = ::open(part().c_str(), O_WRONLY);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, other.data(), other.size(), 2 << 20), static_cast<ssize_t>(other.size()));
            ::close(fd);
        }
        ASSERT_TRUE(sink->finish(true, false));
        auto out = wait_finish(*sink);
        ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << out.error->chain_text();
        EXPECT_EQ(out.digest, b3sum(part()));
        EXPECT_EQ(out.digest == b3sum(src_path()), !c.overwrite);
        EXPECT_GE(*sink->hashed_bytes(), size - 2 * kChunkLen);
    }
}

TEST_F(FileSinkTest, CheckpointsEveryQuarterSecondAndNeverWithoutMtime) {
    auto sink = open(4096);
    std::vector<std::uint8_t> block(1024, 7);
    ASSERT_TRUE(sink->write(0, block));
    // The own writer holds the run until something pushes it to the disk writer.
    ASSERT_TRUE(sink->write(2048, block));
    sink->mark_held(3072, 4096);
    while (sink->held_prefix() < 1024) std::this_thread::yield();  // the disk writer took [0, 1024)
    sink->checkpoint(MonoTime{} + 250 * kMs - kNs);
    EXPECT_FALSE(fs::exists(record()));
    sink->checkpoint(MonoTime{} + 250 * kMs);
    ASSERT_TRUE(record_appears());
    auto rec = read_resume_record(part(), record(), 4096, 1700000000);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ranges, (ByteRanges{{0, 1024}, {3072, 4096}}));
    fs::remove(record());
    sink->checkpoint(MonoTime{} + 500 * kMs - kNs);
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(sink->held_bytes(), 2048u);
    EXPECT_EQ(sink->progress(), 1024u);
    sink.reset();

    auto no_mtime = open(3 << 20, true, std::nullopt);
    auto w = no_mtime->writer();
    std::vector<std::uint8_t> big(1 << 20, 1);
    ASSERT_TRUE(w->write(0, big));
    ASSERT_TRUE(w->write(1 << 20, big));
    w.reset();
    no_mtime->checkpoint(MonoTime{} + 10 * kSec);
    EXPECT_FALSE(fs::exists(record()));
    no_mtime.reset();
    EXPECT_FALSE(fs::exists(part()));
}

TEST_F(FileSinkTest, GivenUpSinkLeavesNothingAndFinishOrderHolds) {
    auto sink = open(3000);
    EXPECT_FALSE(sink->poll_finish().ready());
    std::vector<std::uint8_t> data = pattern(3000);
    auto w = sink->writer();
    ASSERT_TRUE(w->write(0, data));
    ASSERT_TRUE(w->flush());
    while (sink->held_prefix() < 3000) std::this_thread::yield();
    sink->checkpoint(MonoTime{} + 5 * kSec);
    EXPECT_TRUE(record_appears());
    ASSERT_TRUE(sink->finish(true, false));
    EXPECT_EQ(sink->write(0, data).error().chain_text(), part().string() + ": written after the finish began");
    auto out = wait_finish(*sink);
    EXPECT_EQ(out.digest, hex_of(data));
    EXPECT_FALSE(sink->poll_finish().ready());
    // A second finish reads the whole part file back.
    ASSERT_TRUE(sink->finish(true, false));
    EXPECT_EQ(wait_finish(*sink).digest, hex_of(data));
    ASSERT_TRUE(sink->finish(false, false));
    EXPECT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::no_digest);
    sink->stop_checkpoints();
    sink.reset();
    EXPECT_TRUE(fs::is_empty(dir_));
}

TEST_F(FileSinkTest, WithoutSizeTheDigestCoversTheGapFreePrefix) {
    auto data = pattern(5000);
    write_file(src_path(), std::vector<std::uint8_t>(data.begin(), data.begin() + 3000));
    auto sink = open(std::nullopt);
    ASSERT_TRUE(sink->write(0, std::span(data).first(3000)));
    ASSERT_TRUE(sink->write(4000, std::span(data).subspan(4000)));
    ASSERT_TRUE(sink->finish(true, false));
    auto out = wait_finish(*sink);
    EXPECT_EQ(out.digest, b3sum(src_path()));
}

TEST_F(FileSinkTest, InjectedWriteFailureSurfacesAndNothingStays) {
    // Writes past the file-size limit fail with EFBIG; no size is offered, so nothing is pre-sized.
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit lim = old;
    lim.rlim_cur = 2 << 20;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto sink = open(std::nullopt);
    auto w = sink->writer();
    std::vector<std::uint8_t> block(1 << 16, 5);
    Result<void> ok;
    for (std::uint64_t off = 0; off < (3ull << 20) && ok; off += block.size()) ok = w->write(off, block);
    if (ok) ok = w->flush();
    std::string want = "cannot write " + part().string() + ": write failed at byte 2097152: " + Error::os(EFBIG).chain_text();
    if (!ok) {  // the disk writer may already have failed
        EXPECT_EQ(ok.error().chain_text(), want);
    }
    ASSERT_TRUE(sink->finish(true, false));
    auto out = wait_finish(*sink);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, old_handler);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::failed);
    EXPECT_EQ(out.error->chain_text(), want);
    // The write failed on this disk: the other route would meet it too, though the words do not say so.
    EXPECT_EQ(retry_class(*out.error), Retry::Local);
    EXPECT_EQ(retry_class(Error::msg(want)), Retry::Final);
    // Every later write that needs a new run reports the stored failure.
    auto later = w->write(100ull << 20, block);
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().chain_text(), want);
    w.reset();
    EXPECT_FALSE(sink->commit(0644).has_value());
    sink->stop_checkpoints();
    sink.reset();
    EXPECT_TRUE(fs::is_empty(dir_));
}

// A full disk ends the copy for good, and this side's disk is full for the other route too: the
// marks made where the write failed say both, where the words, which never count, say nothing.
TEST_F(FileSinkTest, AFullDiskIsFinalAndLocal) {
    testing::Mounted disk(dir_ / "disk");
    if (!disk.ok_) GTEST_SKIP() << "cannot mount a file system here";
    auto sink = open_receive_writer(dir_ / "disk" / "d.bin", std::nullopt, true, std::nullopt, false);
    ASSERT_TRUE(sink) << sink.error().chain_text();
    auto w = (*sink)->writer();
    std::vector<std::uint8_t> block(1 << 16, 5);
    Result<void> ok;
    for (std::uint64_t off = 0; off < (2ull << 20) && ok; off += block.size()) ok = w->write(off, block);
    if (ok) ok = w->flush();
    // A write that waited for a buffer when the disk writer gave up names the full disk too.
    if (!ok) EXPECT_TRUE(ok.error().chain_text().ends_with(": " + Error::os(ENOSPC).chain_text())) << ok.error().chain_text();
    ASSERT_TRUE((*sink)->finish(true, false));
    auto out = wait_finish(**sink);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::failed);
    const std::string text = out.error->chain_text();
    EXPECT_TRUE(text.starts_with("cannot write " + (dir_ / "disk" / ".d.bin.ostrand-part").string() + ": write failed at byte ")) << text;
    EXPECT_TRUE(text.ends_with(": " + Error::os(ENOSPC).chain_text())) << text;
    EXPECT_EQ(retry_class(*out.error), Retry::LocalFinal);
    EXPECT_EQ(retry_class(Error::msg(text)), Retry::Final);
    w.reset();
    sink->reset();
}

// Every receiving lane writes through a writer of its own, which holds a forward run and, once
// a resent block arrives behind it, a back-fill run. With as many lanes as a user can ask for,
// each holding both, a writer that moves on to a third run still gets a buffer instead of
// waiting for one that only the others, waiting too, could hand back.
TEST_F(FileSinkTest, AsManyLanesAsAllowedEachHoldingForwardAndBackFillRunsKeepWriting) {
    constexpr std::uint64_t kBlock = 1000, kRegion = 12;
    const std::size_t lanes = kMaxLanes;
    const std::uint64_t size = lanes * kRegion * kBlock;
    auto data = pattern(size, 16);
    write_file(src_path(), data);
    auto sink = open(size);
    // Lane 0 writes through the sink itself, as the lead lane does; the others through writers.
    std::vector<std::unique_ptr<SinkWriter>> writers;
    for (std::size_t i = 1; i < lanes; ++i) writers.push_back(sink->writer());
    auto put = [&](std::size_t lane, std::uint64_t block) {
        const std::uint64_t at = (lane * kRegion + block) * kBlock;
        auto bytes = std::span(data).subspan(at, kBlock);
        return lane == 0 ? sink->write(at, bytes) : writers[lane - 1]->write(at, bytes);
    };
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        ASSERT_TRUE(put(lane, 4));  // the forward run
        ASSERT_TRUE(put(lane, 1));  // a resent block behind it
    }
    // Each lane skips ahead past a loss: a new forward run, then the rest in a scrambled order.
    const std::vector<std::uint64_t> rest{8, 2, 5, 0, 11, 3, 9, 6, 10, 7};
    for (std::uint64_t block : rest)
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            auto r = put(lane, block);
            ASSERT_TRUE(r) << "lane " << lane << " block " << block << ": " << r.error().chain_text();
        }
    for (auto& w : writers) ASSERT_TRUE(w->flush());
    writers.clear();
    ASSERT_TRUE(sink->finish(true, false));
    auto out = wait_finish(*sink);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << out.error->chain_text();
    EXPECT_EQ(out.digest, b3sum(src_path()));
    ASSERT_TRUE(sink->commit(0644));
    EXPECT_EQ(read_file(dest()), data);
}

TEST_F(FileSinkTest, CommitReplacesAndMasksSpecialBits) {
    write_file(dest(), pattern(10));
    auto sink = open(4);
    std::vector<std::uint8_t> four{1, 2, 3, 4};
    ASSERT_TRUE(sink->write(0, four));
    EXPECT_FALSE(sink->commit(0644).has_value());  // not finished yet
    ASSERT_TRUE(sink->finish(false, true));
    EXPECT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::no_digest);
    ASSERT_TRUE(sink->commit(04777 | 02000 | 01000));
    EXPECT_EQ(read_file(dest()), four);
    struct stat st {};
    ASSERT_EQ(::stat(dest().c_str(), &st), 0);
    const mode_t umask = ::umask(0);  // the sink's threads are done: nothing else creates files now
    ::umask(umask);
    EXPECT_EQ(st.st_mode & 07777, 0777u & ~umask);
}

// With --fsync the file renamed into place stays there after a crash: its folder is flushed after
// the rename (and after the record beside it was removed).
TEST_F(FileSinkTest, FsyncCommitFlushesTheFolderAfterTheRename) {
    for (bool fsync : {false, true}) {
        SCOPED_TRACE(fsync ? "--fsync" : "no --fsync");
        auto sink = open(4);
        std::vector<std::uint8_t> four{1, 2, 3, 4};
        ASSERT_TRUE(sink->write(0, four));
        ASSERT_TRUE(sink->finish(false, fsync));
        ASSERT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::no_digest);
        testing_support::SyncLog log;
        ASSERT_TRUE(sink->commit(0644));
        const int placed = log.first(SyncStep::rename, dest());
        const int flushed = log.first(SyncStep::flush, dest().parent_path());
        ASSERT_GE(placed, 0) << log.text();
        if (fsync) EXPECT_GT(flushed, placed) << log.text();
        else EXPECT_EQ(flushed, -1) << log.text();
    }
}

TEST_F(FileSinkTest, PartFileLinkIsNeverWrittenThrough) {
    auto victim = dir_ / "victim";
    write_file(victim, pattern(100));
    fs::create_symlink(victim, part());
    auto sink = open(100);
    std::vector<std::uint8_t> d(100, 9);
    ASSERT_TRUE(sink->write(0, d));
    ASSERT_TRUE(sink->finish(true, false));
    ASSERT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::digest);
    ASSERT_TRUE(sink->commit(0600));
    EXPECT_EQ(read_file(victim), pattern(100));
    EXPECT_EQ(read_file(dest()), d);
}

// A part file left by a killed copy and then hard-linked to a file elsewhere: resuming into it
// would write that other file (and change its mode at the commit). Our name for it is set aside
// and the file starts over.
TEST_F(FileSinkTest, HardLinkedPartIsSetAsideAndTheFileStartsOver) {
    const std::uint64_t size = 2 * (1 << 20) + 99;
    auto data = pattern(size, 4);
    write_file(src_path(), data);
    DriveOptions opt;
    opt.block = 1424;
    opt.stop_after = 600;
    {
        auto src = *open_file_source(src_path(), false);
        auto sink = open(size);
        ASSERT_TRUE(drive(*src, *sink, opt));
        (void)src->finish();
    }
    ASSERT_TRUE(read_resume_record(part(), record(), size, 1700000000));
    fs::create_directories(dir_ / "elsewhere");
    const fs::path outside = dir_ / "elsewhere" / "keep.bin";
    const auto kept = pattern(size, 77);
    write_file(outside, kept);
    fs::permissions(outside, fs::perms(0640));
    fs::remove(part());
    fs::create_hard_link(outside, part());

    auto src = *open_file_source(src_path(), false);
    auto sink = open(size);
    EXPECT_TRUE(sink->held_ranges().empty());
    EXPECT_EQ(sink->progress(), 0u);
    opt.stop_after.reset();
    ASSERT_TRUE(drive(*src, *sink, opt));
    ASSERT_TRUE(sink->finish(true, false));
    auto out = wait_finish(*sink);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
    EXPECT_EQ(out.digest, b3sum(src_path()));
    ASSERT_TRUE(sink->commit(0644));
    EXPECT_EQ(read_file(dest()), data);
    EXPECT_EQ(read_file(outside), kept);
    EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0640));
    EXPECT_EQ(fs::hard_link_count(outside), 1u);
}

// A stop signal ends the process with the sink still open: the stop work records what is held at
// once, and none is left once the file is in place.
TEST_F(FileSinkTest, StopWorkRecordsWhatIsHeldUntilTheFileIsInPlace) {
    auto data = pattern(3000);
    auto sink = open(3000);
    auto w = sink->writer();
    ASSERT_TRUE(w->write(0, std::span(data).first(2000)));
    ASSERT_TRUE(w->flush());
    while (sink->held_prefix() < 2000) std::this_thread::yield();
    run_stop_work();
    auto rec = read_resume_record(part(), record(), 3000, 1700000000);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ranges, (ByteRanges{{0, 2000}}));

    ASSERT_TRUE(w->write(2000, std::span(data).subspan(2000)));
    w.reset();
    ASSERT_TRUE(sink->finish(true, false));
    ASSERT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::digest);
    ASSERT_TRUE(sink->commit(0600));
    fs::remove(record());
    run_stop_work();
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(read_file(dest()), data);
}

// A far side that gives up long after its client went away: by then a newer try of the copy may
// have put the file in place, or started its part file over. The names beside the destination are
// that copy's: no record is written for them and nothing of theirs is removed.
TEST_F(FileSinkTest, SinkGivingUpAfterANewerTryLeavesThatTrysFilesAlone) {
    struct Case {
        const char* name;
        bool started_over;  // the newer try is still receiving into a part file of its own
    };
    for (const Case& c : {Case{"put in place", false}, Case{"started over", true}}) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        auto data = pattern(3000);
        auto sink = open(3000);
        auto w = sink->writer();
        ASSERT_TRUE(w->write(0, std::span(data).first(2000)));
        ASSERT_TRUE(w->flush());
        w.reset();
        while (sink->held_prefix() < 2000) std::this_thread::yield();
        if (c.started_over) {
            fs::rename(part(), dir_ / "taken");
            write_file(part(), pattern(3000, 5));
        } else {
            fs::rename(part(), dest());
        }
        sink->checkpoint(MonoTime{} + 5 * kSec);
        sink.reset();
        EXPECT_FALSE(fs::exists(record()));
        if (c.started_over) {
            EXPECT_EQ(read_file(part()), pattern(3000, 5));
        } else {
            EXPECT_TRUE(fs::exists(dest()));
            EXPECT_FALSE(fs::exists(part()));
        }
    }
}

// Two copies to one name: the second is refused while the first holds the part file, never
// unlinking it, and takes it over once a stop hands it on; the first then leaves it alone.
TEST_F(FileSinkTest, ASecondCopyToTheSameNameWaitsForTheFirstToLetGo) {
    auto data = pattern(3000);
    auto first = open(3000);
    auto w = first->writer();
    ASSERT_TRUE(w->write(0, std::span(data).first(2000)));
    ASSERT_TRUE(w->flush());
    w.reset();
    while (first->held_prefix() < 2000) std::this_thread::yield();
    const auto ino = path_meta_nofollow(part())->ino;

    auto refused = open_receive_writer(dest(), 3000, true, 1700000000, true);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().chain_text().find("another copy is writing " + dest().string()), std::string::npos)
        << refused.error().chain_text();
    EXPECT_FALSE(is_final(retry_class(refused.error())));
    EXPECT_EQ(path_meta_nofollow(part())->ino, ino);

    run_stop_work();  // the first copy is stopped: its record written, its part file let go
    auto second = open(3000);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->held_ranges(), (HeldList{{0, 2000}}));
    first.reset();
    EXPECT_EQ(path_meta_nofollow(part())->ino, ino);
    ASSERT_TRUE(second->write(2000, std::span(data).subspan(2000)));
    ASSERT_TRUE(second->finish(true, false));
    ASSERT_EQ(wait_finish(*second).kind, FinishOutcome::Kind::digest);
    ASSERT_TRUE(second->commit(0644));
    EXPECT_EQ(read_file(dest()), data);
}

// A part file that others can write is neither resumed nor removed: the copy stands aside to a
// name of its own beside it, where a stopped copy resumes on its next try, and leaves the other
// part and its record as they were.
TEST_F(FileSinkTest, APartFileOthersCanWriteIsStoodAsideFromAndLeftAsItIs) {
    const std::uint64_t size = 2 * (1 << 20) + 99;
    auto data = pattern(size, 4);
    write_file(src_path(), data);
    DriveOptions opt;
    opt.block = 1424;
    opt.stop_after = 600;
    {
        auto src = *open_file_source(src_path(), false);
        auto sink = open(size);
        ASSERT_TRUE(drive(*src, *sink, opt));
        (void)src->finish();
    }
    ASSERT_TRUE(read_resume_record(part(), record(), size, 1700000000));
    fs::permissions(part(), fs::perms(0666));
    const auto before = read_file(part());
    const auto record_before = read_file(record());
    const fs::path aside = dir_ / part_leaf("dest.bin", PartForm::hidden, 1);
    {
        auto src = *open_file_source(src_path(), false);
        auto sink = open(size);
        ASSERT_TRUE(sink);
        EXPECT_EQ(sink->part_path(), aside);
        EXPECT_TRUE(sink->held_ranges().empty());
        ASSERT_TRUE(drive(*src, *sink, opt));
        (void)src->finish();
    }
    auto src = *open_file_source(src_path(), false);
    auto sink = open(size);
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->part_path(), aside);
    EXPECT_FALSE(sink->held_ranges().empty()) << "the stopped copy resumes where it stood aside to";
    DriveOptions rest = opt;
    rest.stop_after.reset();
    rest.skip_blocks = blocks_within_ranges(sink->held_ranges(), rest.block, size);
    ASSERT_TRUE(drive(*src, *sink, rest));
    ASSERT_TRUE(sink->finish(true, true));
    ASSERT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::digest);
    ASSERT_TRUE(sink->commit(std::nullopt));
    EXPECT_EQ(read_file(dest()), data);
    EXPECT_EQ(read_file(part()), before);
    EXPECT_EQ(read_file(record()), record_before);
    EXPECT_FALSE(fs::exists(aside));
    EXPECT_FALSE(fs::exists(resume_path_of(aside)));
}

// A normal user in a shared folder where another user's file stands at the destination, which the
// system does not let it replace, is refused before anything is made beside it; one that another
// user puts there while the file arrives ends the commit the same way, and the part and its record
// go with it. Both name whose the file is, and leave it as it was.
TEST_F(FileSinkTest, AnotherUsersFileAtTheDestinationIsNamedAndNothingOfTheCopyStays) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
    ASSERT_EQ(::chmod(dir_.c_str(), 0711), 0);
    const fs::path shared = dir_ / "shared";
    fs::create_directory(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path early = shared / "early.bin", late = shared / "late.bin";
    write_file(early, pattern(10, 1));
    const auto data = pattern(3000, 2);
    int ready[2], planted[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(planted), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto step = [&]() -> int {
            if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) return 90;
            auto refused = open_receive_writer(early, 3000, true, 1700000000, true);
            if (refused) return 91;
            if (refused.error().chain_text() != "cannot replace " + early.string() + ": it was made by another user (root)")
                return 92;
            if (!is_final(retry_class(refused.error()))) return 93;
            auto sink = open_receive_writer(late, 3000, true, 1700000000, true);
            if (!sink || !(*sink)->write(0, data) || !(*sink)->finish(true, false)) return 94;
            if (wait_finish(**sink).kind != FinishOutcome::Kind::digest) return 95;
            char c = 0;
            if (::write(ready[1], "r", 1) != 1 || ::read(planted[0], &c, 1) != 1) return 96;
            auto r = (*sink)->commit(0644);
            if (r) return 97;
            if (r.error().chain_text() != "cannot replace " + late.string() + ": it was made by another user (root)")
                return 98;
            return 0;
        };
        ::_exit(step());
    }
    char c = 0;
    const bool asked = ::read(ready[0], &c, 1) == 1;
    if (asked) write_file(late, pattern(10, 3));
    (void)!::write(planted[1], "p", 1);
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_TRUE(asked);
    for (int fd : {ready[0], ready[1], planted[0], planted[1]}) ::close(fd);
    EXPECT_EQ(read_file(early), pattern(10, 1));
    EXPECT_EQ(read_file(late), pattern(10, 3));
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(shared)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"early.bin", "late.bin"})) << "nothing of the copy's own beside them";
}

// The file checked is the file put in place: another put at the part file's name after the check
// is never renamed onto the destination.
TEST_F(FileSinkTest, TheCommitPutsInPlaceTheFileItCheckedNotWhatHasThePartNameNow) {
    auto data = pattern(3000);
    write_file(dest(), pattern(10, 1));
    auto sink = open(3000);
    ASSERT_TRUE(sink->write(0, data));
    ASSERT_TRUE(sink->finish(true, false));
    ASSERT_EQ(wait_finish(*sink).kind, FinishOutcome::Kind::digest);
    fs::rename(part(), dir_ / "moved");
    write_file(part(), pattern(3000, 9));
    auto r = sink->commit(0644);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().chain_text().find("was replaced while the file arrived"), std::string::npos)
        << r.error().chain_text();
    EXPECT_EQ(read_file(dest()), pattern(10, 1));
    EXPECT_EQ(read_file(part()), pattern(3000, 9));
}

TEST_F(FileSinkTest, DeltaPlanRunsAreCopiedFromTheDestination) {
    const std::uint64_t size = 3 * (1 << 20) + 5;
    auto old = pattern(size, 1);
    auto fresh = old;
    for (std::uint64_t i = (1 << 20); i < (1 << 20) + 5000; ++i) fresh[i] ^= 0x5a;
    write_file(dest(), old);
    write_file(src_path(), fresh);
    auto meta = *path_meta_nofollow(dest());
    Plan plan;
    plan.size = size;
    plan.mtime = 1700000000;
    plan.basis = fs::absolute(dest()).string();
    plan.basis_size = size;
    plan.basis_changed = *mtime_ns(meta);
    plan.runs = {{0, 0, 1 << 20}, {(1 << 20) + 8192, (1 << 20) + 8192, size - (1 << 20) - 8192}};
    ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part()), plan));

    auto src = *open_file_source(src_path(), false);
    auto sink = open(size);
    ASSERT_EQ(sink->held_ranges().size(), 2u);
    DriveOptions opt;
    opt.block = 1424;
    opt.order = Order::shuffled;
    opt.skip_blocks = blocks_within_ranges(sink->held_ranges(), opt.block, size);
    ASSERT_TRUE(drive(*src, *sink, opt));
    ASSERT_TRUE(sink->finish(true, false));
    auto out = wait_finish(*sink);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << out.error->chain_text();
    EXPECT_EQ(out.digest, b3sum(src_path()));
    ASSERT_TRUE(sink->commit(0644));
    EXPECT_EQ(read_file(dest()), fresh);
    EXPECT_FALSE(fs::exists(dir_ / ".dest.bin.ostrand-part.seed"));
}

TEST_F(FileSinkTest, PlantedPlanForAnotherFileIsIgnored) {
    const std::uint64_t size = 1 << 20;
    auto secret = pattern(size, 77);
    write_file(src_path(), secret);  // not the destination: its bytes must never be copied in
    write_file(dest(), pattern(size, 1));
    auto meta = *path_meta_nofollow(src_path());
    Plan plan;
    plan.size = size;
    plan.mtime = 1700000000;
    plan.basis = fs::absolute(src_path()).string();
    plan.basis_size = size;
    plan.basis_changed = *mtime_ns(meta);
    plan.runs = {{0, 0, size}};
    ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part()), plan));
    auto sink = open(size);
    EXPECT_TRUE(sink->held_ranges().empty());
    EXPECT_EQ(sink->progress(), 0u);
}

TEST_F(FileSinkTest, RecordWithoutItsPartFileHoldsNothing) {
    std::vector<std::uint8_t> d(4096, 3);
    {
        auto sink = open(4096);
        auto w = sink->writer();
        ASSERT_TRUE(w->write(0, std::span(d).first(2048)));
    }
    ASSERT_TRUE(fs::exists(record()));
    fs::remove(part());
    auto sink = open(4096);
    EXPECT_TRUE(sink->held_ranges().empty());
    EXPECT_EQ(fs::file_size(part()), 4096u);
}

}  // namespace
}  // namespace ostrand
