#include <algorithm>
#include <cerrno>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/data/part_record.hpp"
#include "engine/data/tree_sink.hpp"
#include "engine/data/tree_source.hpp"
#include "platform/dirfs.hpp"
#include "platform/retry_class.hpp"
#include "platform/time_units.hpp"
#include "sink_driver.hpp"
#include "support/mounted.hpp"
#include "tree_driver.hpp"

namespace ostrand {
namespace {

using testing_support::pattern;
using testing_support::read_file;
using testing_support::tree_difference;
using testing_support::TreeDrive;
using testing_support::wait_finish;
using testing_support::write_file;

class TreeSinkTest : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        src_ = dir_ / "photos";
        for (auto d : {"a/b/c", "empty", "a/also-empty"}) std::filesystem::create_directories(src_ / d);
        write_file(src_ / "big", pattern(400000, 1));
        write_file(src_ / "a" / "one", pattern(3000, 2));
        write_file(src_ / "a" / "b" / "c" / "two", pattern(77777, 3));
        write_file(src_ / "zero", {});
        write_file(src_ / "a" / "zero2", {});
        dest_ = dir_ / "out" / "photos";
        part_ = dir_ / "out" / ".photos.ostrand-part";
    }
    std::unique_ptr<TreeSource> source(bool hash = true) { return *open_tree_source({src_}, hash, false, stderr_notices()); }
    Result<std::unique_ptr<TreeSink>> sink(const TreeSource& s, bool verify = true, std::optional<std::int64_t> mtime = 5,
                                           bool resume = true) {
        return open_tree_sink(dest_, part_, *s.size(), s.index_len(), verify, mtime, resume);
    }
    std::filesystem::path src_, dest_, part_;
};

TEST_F(TreeSinkTest, ShuffledRoundTripWithTheIndexLastReproducesTheTree) {
    std::filesystem::create_symlink("big", src_ / "link");
    ::testing::internal::CaptureStderr();
    auto src = source();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("ostrand: skip symlink " + (src_ / "link").string()), std::string::npos);
    std::string oracle = testing_support::payload_b3sum(src->listing(), dir_ / "payload.bin");
    auto s = sink(*src);
    ASSERT_TRUE(s) << s.error().chain_text();
    auto sent = testing_support::drive_tree(*src, **s, TreeDrive{});
    ASSERT_TRUE(sent) << sent.error().chain_text();
    ASSERT_TRUE((*s)->finish(true, true));
    auto out = wait_finish(**s);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
    EXPECT_EQ(out.digest, oracle);
    EXPECT_EQ(**sent, oracle);
    ASSERT_TRUE((*s)->commit(0755));
    EXPECT_EQ(std::filesystem::status(dest_).permissions(), std::filesystem::perms(0755));
    std::filesystem::remove(src_ / "link");
    EXPECT_EQ(tree_difference(src_, dest_), "");
    EXPECT_FALSE(std::filesystem::exists(part_));
    EXPECT_FALSE(std::filesystem::exists(dest_ / ".ostrand-index"));
    EXPECT_TRUE((*s)->commit(std::nullopt));  // a second commit does nothing
}

// A copy is no more open than its source: each file and folder gets the bits it was sent with less
// the umask (setuid never), a folder only once its contents are in, so a read-only folder still
// fills; both when the folder is renamed into place and when it is merged into one already there,
// which keeps its own bits.
TEST_F(TreeSinkTest, FilesAndFoldersGetTheirOwnBitsUnderTheUmask) {
    const std::vector<std::pair<std::string, mode_t>> bits{{"big", 0600},   {"zero", 04755},     {"a/one", 0640},
                                                           {"a/b/c/two", 0700}, {"a/b/c", 0500}, {"a/b", 0555},
                                                           {"a", 0750},     {"empty", 0700}};
    for (const auto& [p, m] : bits) ASSERT_EQ(::chmod((src_ / p).c_str(), m), 0) << p;
    ASSERT_EQ(::chmod(src_.c_str(), 0710), 0);
    const mode_t mask = ::umask(0);  // no other thread creates files now
    ::umask(mask);
    auto receive = [&] {
        auto src = source();
        auto s = sink(*src);
        ASSERT_TRUE(s) << s.error().chain_text();
        ASSERT_TRUE(testing_support::drive_tree(*src, **s, TreeDrive{}));
        ASSERT_TRUE((*s)->finish(true, false));
        ASSERT_EQ(wait_finish(**s).kind, FinishOutcome::Kind::digest);
        auto done = (*s)->commit(src->mode());
        ASSERT_TRUE(done) << done.error().chain_text();
    };
    auto mode_of = [](const std::filesystem::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    auto owner_all = [](const std::filesystem::path& root) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(root))
            if (e.is_directory()) std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                                                std::filesystem::perm_options::add);
    };
    auto check = [&](const char* road) {
        for (const auto& [p, m] : bits) EXPECT_EQ(mode_of(dest_ / p), m & 0777 & ~mask) << road << ": " << p;
        owner_all(dest_);
        EXPECT_EQ(tree_difference(src_, dest_), "") << road;
    };

    receive();
    EXPECT_EQ(mode_of(dest_), 0710 & ~mask);
    check("renamed into place");

    std::filesystem::remove_all(dest_ / "a");
    for (const auto& f : {"big", "zero"}) std::filesystem::remove(dest_ / f);
    ASSERT_EQ(::chmod(dest_.c_str(), 0711), 0);
    receive();
    EXPECT_EQ(mode_of(dest_), 0711u);
    check("merged into the folder there");
    owner_all(src_);
}

// A clash made after the index was checked is met when the commit looks again, before anything
// moves: nothing is placed, and the part folder and its record stay for a try once it is settled.
TEST_F(TreeSinkTest, AClashMadeAfterTheIndexWasCheckedIsRefusedBeforeAnythingMoves) {
    auto src = source();
    {
        auto s = *sink(*src);
        ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{}));
        ASSERT_TRUE(s->finish(true, false));
        ASSERT_EQ(wait_finish(*s).kind, FinishOutcome::Kind::digest);
        std::filesystem::create_directories(dest_ / "big");
        auto r = s->commit(std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), (dest_ / "big").string() + " is a directory; a file cannot be copied onto a folder");
        EXPECT_TRUE(is_final(retry_class(r.error())));
    }
    std::set<std::string> placed;
    for (const auto& e : std::filesystem::directory_iterator(dest_)) placed.insert(e.path().filename().string());
    EXPECT_EQ(placed, std::set<std::string>{"big"});
    EXPECT_TRUE(std::filesystem::is_empty(dest_ / "big"));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(part_.native() + ".resume")));

    std::filesystem::remove(dest_ / "big");
    auto again = source();
    auto s = *sink(*again);
    EXPECT_GT(s->held_bytes(), 0u) << "what arrived was kept";
    ASSERT_TRUE(testing_support::drive_tree(*again, *s, TreeDrive{}));
    ASSERT_TRUE(s->finish(true, false));
    ASSERT_EQ(wait_finish(*s).kind, FinishOutcome::Kind::digest);
    ASSERT_TRUE(s->commit(std::nullopt));
    EXPECT_EQ(tree_difference(src_, dest_), "");
}

// Every name below `root` with what it is: a folder, a link and where it leads, or a file's bytes.
std::map<std::string, std::string> contents_of(const std::filesystem::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        const auto rel = std::filesystem::relative(e.path(), root).string();
        if (e.is_symlink()) out[rel] = "link to " + std::filesystem::read_symlink(e.path()).string();
        else if (e.is_directory()) out[rel] = "folder";
        else {
            auto bytes = read_file(e.path());
            out[rel] = std::string(bytes.begin(), bytes.end());
        }
    }
    return out;
}

// A name the index lists that meets what the destination already holds and no merge can take (a
// folder onto a file, a file onto a folder, a folder onto a link) is refused for good as soon as the
// index is read, naming the place: before any file byte reaches the destination, and nothing of
// the copy is left behind.
TEST_F(TreeSinkTest, AClashWithTheDestinationIsRefusedAsSoonAsTheIndexIsRead) {
    namespace fs = std::filesystem;
    const fs::path out = dir_ / "out";
    struct Case {
        std::string name;
        std::function<void()> plant;
        fs::path at;
        std::string refused;
    } cases[] = {
        {"a folder onto a file", [&] { write_file(dest_ / "a" / "b", pattern(5, 9)); }, dest_ / "a" / "b",
         " is not a directory; a folder cannot be copied onto a file"},
        {"a file onto a folder", [&] { fs::create_directories(dest_ / "a" / "one" / "inside"); }, dest_ / "a" / "one",
         " is a directory; a file cannot be copied onto a folder"},
        {"a folder onto a link",
         [&] {
             fs::create_directories(out / "elsewhere");
             fs::create_directory_symlink(out / "elsewhere", dest_ / "a" / "b");
         },
         dest_ / "a" / "b", " is a link; files cannot be stored here through a link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(out);
        fs::create_directories(dest_ / "a");
        write_file(dest_ / "big", pattern(10, 4));  // a merge replaces it: a file placed shows here
        c.plant();
        const auto before = contents_of(out);
        auto src = source();
        {
            auto s = sink(*src);
            ASSERT_TRUE(s) << s.error().chain_text();
            // The index first, then the files in order: the refusal must come before they land.
            Result<void> got;
            if (auto sent = testing_support::drive_tree(*src, **s, TreeDrive{.shuffle = false, .index_last = false});
                !sent)
                got = std::unexpected(sent.error());
            if (got) got = (*s)->finish(true, false);
            if (got) {
                auto fin = wait_finish(**s);
                if (fin.error) got = std::unexpected(*fin.error);
            }
            if (got) got = (*s)->commit(std::nullopt);
            ASSERT_FALSE(got);
            const std::string text = got.error().chain_text();
            EXPECT_TRUE(text.ends_with(c.at.string() + c.refused)) << text;
            EXPECT_EQ(got.error().path(), c.at.string());
            EXPECT_EQ(retry_class(got.error()), Retry::LocalFinal);
            EXPECT_FALSE((*s)->commit(std::nullopt));
        }
        EXPECT_EQ(contents_of(out), before) << "the destination is unchanged and no part folder or record is left";
    }
}

TEST_F(TreeSinkTest, VerifyOffGivesNoDigestAndWritesAfterFinishFail) {
    auto src = source(false);
    auto s = *sink(*src, false);
    ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.shuffle = false, .index_last = false}));
    ASSERT_TRUE(s->finish(false, false));
    EXPECT_EQ(s->write(0, pattern(1)).error().chain_text(), "tree written after the finish began");
    EXPECT_EQ(wait_finish(*s).kind, FinishOutcome::Kind::no_digest);
    ASSERT_TRUE(s->commit(std::nullopt));
    EXPECT_EQ(tree_difference(src_, dest_), "");
}

TEST_F(TreeSinkTest, ResumesFromItsRecordAfterADrop) {
    auto src = source();
    std::string oracle = testing_support::payload_b3sum(src->listing(), dir_ / "payload.bin");
    {
        auto s = *sink(*src);
        auto r = testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false, .index_last = false,
                                                                 .stop_after = 300});
        ASSERT_TRUE(r);
        s->checkpoint(MonoTime{} + 3 * kSec);
    }  // dropped: the part folder and its record stay
    auto raw = read_file(std::filesystem::path(part_.native() + ".resume"));
    auto rec = read_part_record(std::string(raw.begin(), raw.end()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ranges, (ByteRanges{{0, 300000}}));
    EXPECT_EQ(rec->index_len, src->index_len());

    auto src2 = source();
    auto s2 = sink(*src2);
    ASSERT_TRUE(s2);
    EXPECT_EQ((*s2)->held_ranges(), (HeldList{{0, 300000}}));
    EXPECT_EQ((*s2)->progress(), 300000u);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(part_.native() + ".resume")));
    ASSERT_TRUE(testing_support::drive_tree(*src2, **s2, TreeDrive{.block = 1000}));
    ASSERT_TRUE((*s2)->finish(true, false));
    auto out = wait_finish(**s2);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
    EXPECT_EQ(out.digest, oracle);
    ASSERT_TRUE((*s2)->commit(std::nullopt));
    EXPECT_EQ(tree_difference(src_, dest_), "");
}

// A staged file's kept bytes written over after the opening show in the folder's digest: it is of
// the files as they stand at the finish.
TEST_F(TreeSinkTest, KeptBytesAreHashedAsTheyStandAtTheFinish) {
    struct Case {
        const char* what;
        bool overwrite;
        TreeDrive drive;
    };
    for (const Case& c : {Case{"untouched", false, TreeDrive{.block = 1000}},
                          Case{"overwritten", true, TreeDrive{.block = 1000}},
                          Case{"overwritten, written in order", true,
                               TreeDrive{.block = 1000, .writers = 1, .shuffle = false}}}) {
        SCOPED_TRACE(c.what);
        const bool overwrite = c.overwrite;
        for (const auto& p : {dest_, part_, std::filesystem::path(part_.native() + ".resume")})
            std::filesystem::remove_all(p);
        auto src = source();
        const std::filesystem::path scratch = dir_ / "payload.bin";
        std::string oracle = testing_support::payload_b3sum(src->listing(), scratch);
        const std::uint64_t kept = 300000;
        {
            auto s = *sink(*src);
            ASSERT_TRUE(testing_support::drive_tree(
                *src, *s, TreeDrive{.block = 1000, .shuffle = false, .index_last = false, .stop_after = kept / 1000}));
            s->checkpoint(MonoTime{} + 3 * kSec);
        }
        auto src2 = source();
        auto s2 = sink(*src2);
        ASSERT_TRUE(s2);
        ASSERT_EQ((*s2)->held_ranges(), (HeldList{{0, kept}}));
        ASSERT_TRUE(testing_support::drive_tree(*src2, **s2, c.drive));
        if (overwrite) {
            // Bytes of the first file the record keeps whole, in the part folder and in the oracle's payload.
            const TreeListing& l = src2->listing();
            const auto slot = std::find_if(l.slots.begin(), l.slots.end(), [&](const FileSlot& f) {
                return f.size >= 4000 && l.index_len() + f.start + f.size <= kept;
            });
            ASSERT_NE(slot, l.slots.end());
            const std::vector<std::uint8_t> other = pattern(2000, 77);
            for (auto [file, at] : {std::pair{part_ / slot->path, std::uint64_t{1000}},
                                    std::pair{scratch, l.index_len() + slot->start + 1000}}) {
                const int fd = ::open(file.c_str(), O_WRONLY);
                ASSERT_GE(fd, 0) << file;
                ASSERT_EQ(::pwrite(fd, other.data(), other.size(), static_cast<off_t>(at)), 2000);
                ::close(fd);
            }
        }
        ASSERT_TRUE((*s2)->finish(true, false));
        auto out = wait_finish(**s2);
        ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
        EXPECT_EQ(out.digest, testing_support::b3sum(scratch));
        EXPECT_EQ(out.digest == oracle, !overwrite);
    }
}

// An earlier run's part folder that another user owns, or that others may write, is never taken
// over, emptied or removed: what is in it could be anyone's. The copy is refused at once, final.
TEST_F(TreeSinkTest, APartFolderOthersCouldHaveWrittenIsNeverTakenOverNorEmptied) {
    struct Case {
        const char* what;
        unsigned mode;
        bool other_user;
    };
    for (const Case& c : {Case{"others can write it", 0777, false}, Case{"it was made by another user (nobody)", 0700, true}}) {
        SCOPED_TRACE(c.what);
        if (c.other_user && ::geteuid() != 0) continue;  // needs root to make a folder of another user
        std::filesystem::remove_all(dir_ / "out");
        auto src = source();
        {
            auto s = *sink(*src);
            ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false,
                                                                         .index_last = false, .stop_after = 300}));
            s->checkpoint(MonoTime{} + 3 * kSec);
        }
        ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(part_.native() + ".resume")));
        ASSERT_TRUE(std::filesystem::exists(part_ / ".ostrand-index"));
        ASSERT_EQ(::chmod(part_.c_str(), c.mode), 0);
        if (c.other_user) ASSERT_EQ(::chown(part_.c_str(), 65534, 65534), 0);

        auto src2 = source();
        auto s2 = sink(*src2);
        ASSERT_FALSE(s2);
        EXPECT_NE(s2.error().chain_text().find("cannot use " + part_.string() + ": " + c.what), std::string::npos)
            << s2.error().chain_text();
        EXPECT_TRUE(is_final(retry_class(s2.error())));
        EXPECT_TRUE(std::filesystem::exists(part_ / ".ostrand-index"));
        EXPECT_FALSE(std::filesystem::exists(dest_));
    }
}

// Two copies of one folder to one name: the second is refused while the first holds the part
// folder, and nothing of the first's is removed.
TEST_F(TreeSinkTest, ASecondCopyOfTheFolderIsRefusedWhileTheFirstHoldsIt) {
    auto src = source();
    auto first = *sink(*src);
    ASSERT_TRUE(testing_support::drive_tree(*src, *first, TreeDrive{.block = 1000, .shuffle = false,
                                                                     .index_last = false, .stop_after = 300}));
    const auto ino = path_meta_nofollow(part_)->ino;
    auto src2 = source();
    auto second = sink(*src2);
    ASSERT_FALSE(second);
    EXPECT_NE(second.error().chain_text().find("another copy is writing " + dest_.string()), std::string::npos)
        << second.error().chain_text();
    EXPECT_EQ(path_meta_nofollow(part_)->ino, ino);
    EXPECT_TRUE(std::filesystem::exists(part_ / ".ostrand-index"));
}

// A staged file hard-linked to a file elsewhere after a drop: resuming would write that other file.
// The staged name is set aside, the bytes the record held for it come again, and the rest resumes.
TEST_F(TreeSinkTest, HardLinkedStagedFileIsSetAsideAndStartsOver) {
    auto src = source();
    {
        auto s = *sink(*src);
        ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false,
                                                                     .index_last = false, .stop_after = 300}));
        s->checkpoint(MonoTime{} + 3 * kSec);
    }
    std::filesystem::path staged;
    for (const auto& e : std::filesystem::recursive_directory_iterator(part_))
        if (e.path().filename() == "big") staged = e.path();
    ASSERT_FALSE(staged.empty());
    const std::filesystem::path outside = dir_ / "outside.bin";
    std::filesystem::create_hard_link(staged, outside);
    const auto kept = read_file(outside);

    auto src2 = source();
    auto s2 = sink(*src2);
    ASSERT_TRUE(s2);
    std::uint64_t held = 0;
    for (auto [a, b] : (*s2)->held_ranges()) held += b - a;
    EXPECT_GT(held, 0u);                // the other files still resume
    EXPECT_LT(held, 300000u - 100000);  // but not the part of "big" that was there
    ASSERT_TRUE(testing_support::drive_tree(*src2, **s2, TreeDrive{.block = 1000}));
    ASSERT_TRUE((*s2)->finish(true, false));
    auto out = wait_finish(**s2);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
    ASSERT_TRUE((*s2)->commit(std::nullopt));
    EXPECT_EQ(tree_difference(src_, dest_), "");
    EXPECT_EQ(read_file(outside), kept);
    EXPECT_EQ(std::filesystem::hard_link_count(outside), 1u);
}

// A record claims only what is on disk: every file it covers is flushed before the record is
// renamed into place, and file bytes that came before the index (held in memory) are not claimed.
TEST_F(TreeSinkTest, RecordsClaimOnlyWhatIsFlushedToDisk) {
    const auto record = std::filesystem::path(part_.native() + ".resume");
    {
        auto src = source();
        auto s = *sink(*src);
        ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false, .index_last = true,
                                                                    .stop_after = 50}));
    }  // dropped before the index came
    EXPECT_FALSE(std::filesystem::exists(record));
    EXPECT_FALSE(std::filesystem::exists(part_));

    auto src = source();
    testing_support::SyncLog log;
    {
        auto s = *sink(*src);
        ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false,
                                                                    .index_last = false, .stop_after = 300}));
    }  // dropped: the one record is written once the writer is done
    auto raw = read_file(record);
    auto rec = read_part_record(std::string(raw.begin(), raw.end()));
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->ranges, (ByteRanges{{0, 300000}}));
    const int renamed = log.first(SyncStep::rename, record);
    ASSERT_GE(renamed, 0) << log.text();
    for (const char* f : {"a/b/c/two", "a/one", "big"}) {
        SCOPED_TRACE(f);
        const int flushed = log.first(SyncStep::flush, part_ / f);
        EXPECT_GE(flushed, 0) << log.text();
        EXPECT_LT(flushed, renamed) << log.text();
    }
}

// A folder's receiver killed between flushes: its record names the bytes written since, the next
// run on this boot keeps them, and that run's first flush takes the files holding them before its
// record says they are flushed.
TEST_F(TreeSinkTest, AKilledReceiversRecordNamesWhatItWroteAndTheNextRunFlushesIt) {
    const auto record = std::filesystem::path(part_.native() + ".resume");
    auto record_names = [&](const ByteRanges& flushed, const ByteRanges& held) {
        std::error_code ec;
        if (!std::filesystem::exists(record, ec)) return false;
        auto raw = read_file(record);
        auto rec = read_part_record(std::string(raw.begin(), raw.end()));
        return rec && rec->ranges == flushed && held_by_record(*rec) == held;
    };
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Dies by SIGKILL as a killed receiver does: no drop, no last record.
        auto src = source();
        auto s = sink(*src);
        if (!s) ::_exit(1);
        MonoTime now;
        for (std::uint64_t blocks : {300u, 350u}) {
            TreeDrive d{.block = 1000, .shuffle = false, .index_last = false, .stop_after = blocks};
            if (!testing_support::drive_tree(*src, **s, d)) ::_exit(2);
            // The first record flushes the files (the blocks written once by then); the next ones,
            // less than 2 s on, do not.
            if (blocks == 300u)
                while ((*s)->held_bytes() < blocks * 1000) std::this_thread::yield();
            for (int round = 0; round < 7 && !record_names({{0, 300000}}, {{0, blocks * 1000}}); ++round) {
                now += 250 * kMs;
                (*s)->checkpoint(now);
                for (int i = 0; i < 400 && !record_names({{0, 300000}}, {{0, blocks * 1000}}); ++i)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        ::raise(SIGKILL);
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended with " << WEXITSTATUS(status);
    ASSERT_TRUE(record_names({{0, 300000}}, {{0, 350000}})) << [&] { auto r = read_file(record); return std::string(r.begin(), r.end()); }();

    auto src = source();
    std::string oracle = testing_support::payload_b3sum(src->listing(), dir_ / "payload.bin");
    testing_support::SyncLog log;
    auto s = sink(*src);
    ASSERT_TRUE(s);
    EXPECT_EQ((*s)->held_ranges(), (HeldList{{0, 350000}}));
    (*s)->checkpoint(MonoTime{} + 250 * kMs);
    // The writer notes its rename just after making it: wait for the note too, not the file alone.
    auto placed = [&] {
        return record_names({{0, 350000}}, {{0, 350000}}) && log.first(SyncStep::rename, record) >= 0;
    };
    for (int i = 0; i < 4000 && !placed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(placed()) << log.text();
    const int renamed = log.first(SyncStep::rename, record);
    int flushed = 0;
    for (const char* f : {"a/b/c/two", "a/one", "big"})
        if (int at = log.first(SyncStep::flush, part_ / f); at >= 0 && at < renamed) ++flushed;
    EXPECT_GE(flushed, 1) << log.text();
    ASSERT_TRUE(testing_support::drive_tree(*src, **s, TreeDrive{.block = 1000}));
    ASSERT_TRUE((*s)->finish(true, false));
    auto out = wait_finish(**s);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::digest) << (out.error ? out.error->chain_text() : "");
    EXPECT_EQ(out.digest, oracle);
    ASSERT_TRUE((*s)->commit(std::nullopt));
    EXPECT_EQ(tree_difference(src_, dest_), "");
}

// With --fsync the commit flushes the folders whose entries it changed, after changing them.
TEST_F(TreeSinkTest, FsyncCommitFlushesTheFoldersItChanged) {
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merged into an existing folder" : "renamed into place");
        std::filesystem::remove_all(dest_);
        if (merge) std::filesystem::create_directories(dest_);
        auto src = source();
        auto s = *sink(*src);
        ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{}));
        ASSERT_TRUE(s->finish(true, true));
        ASSERT_EQ(wait_finish(*s).kind, FinishOutcome::Kind::digest);
        testing_support::SyncLog log;
        ASSERT_TRUE(s->commit(std::nullopt));
        EXPECT_EQ(tree_difference(src_, dest_), "");
        const int placed = merge ? log.first(SyncStep::rename, dest_ / "big") : log.first(SyncStep::rename, dest_);
        const int flushed = merge ? log.first(SyncStep::flush, dest_) : log.first(SyncStep::flush, dest_.parent_path());
        ASSERT_GE(placed, 0) << log.text();
        EXPECT_GT(flushed, placed) << log.text();
        if (merge) {
            const int sub = log.first(SyncStep::flush, dest_ / "a" / "b" / "c");
            EXPECT_GT(sub, log.first(SyncStep::rename, dest_ / "a" / "b" / "c" / "two")) << log.text();
        }
    }
}

TEST_F(TreeSinkTest, StaleRecordsStartAfresh) {
    auto src = source();
    {
        auto s = *sink(*src);
        ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false, .index_last = false, .stop_after = 50}));
    }
    auto again = source();
    auto other_mtime = sink(*again, true, 6);
    ASSERT_TRUE(other_mtime);
    EXPECT_TRUE((*other_mtime)->held_ranges().empty());
    (*other_mtime)->stop_checkpoints();
    other_mtime->reset();
    EXPECT_FALSE(std::filesystem::exists(part_));  // dropped after stop_checkpoints: nothing kept

    auto no_mtime = sink(*again, true, std::nullopt);
    ASSERT_TRUE(no_mtime);
    (*no_mtime)->checkpoint(MonoTime{} + 10 * kSec);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(part_.native() + ".resume")));
}

TEST_F(TreeSinkTest, ARecordOrIndexGrownHugeStartsAfreshWithoutReadingIt) {
    const std::filesystem::path record = part_.native() + ".resume";
    for (const auto& grown : {record, part_ / ".ostrand-index"}) {
        auto src = source();
        {
            auto s = *sink(*src);
            ASSERT_TRUE(testing_support::drive_tree(*src, *s, TreeDrive{.block = 1000, .shuffle = false,
                                                                         .index_last = false, .stop_after = 300}));
            s->checkpoint(MonoTime{} + 3 * kSec);
        }
        // Its own bytes, then a sparse terabyte of zeros, as a damaged disk might leave it.
        std::error_code ec;
        std::filesystem::resize_file(grown, 1ull << 40, ec);
        if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
        auto s = sink(*source());
        ASSERT_TRUE(s) << s.error().chain_text();
        EXPECT_TRUE((*s)->held_ranges().empty()) << grown;
        EXPECT_EQ((*s)->progress(), 0u);
        (*s)->stop_checkpoints();
    }
}

TEST_F(TreeSinkTest, RefusesWhatItMustNotAllocateOrTrust) {
    auto huge = open_tree_sink(dest_, part_, 1ull << 40, 1ull << 30, true, 1, true);
    ASSERT_FALSE(huge);
    EXPECT_EQ(huge.error().chain_text(), "a tree index of 1073741824 bytes is more than ostrand accepts");

    // An index whose sizes do not make the offered payload fails the write, nothing is committed.
    std::string idx = R"({"v":1,"name":"x","entries":[{"p":"f","s":5}]})" "\n";
    auto s = *open_tree_sink(dest_, part_, idx.size() + 9, idx.size(), true, 1, true);
    ASSERT_TRUE(s->write(0, std::span(reinterpret_cast<const std::uint8_t*>(idx.data()), idx.size())));
    ASSERT_TRUE(s->finish(true, false));
    auto out = wait_finish(*s);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::failed);
    EXPECT_TRUE(out.error->chain_text().starts_with("cannot write " + dest_.string() + ": bad tree index"))
        << out.error->chain_text();
    EXPECT_FALSE(s->commit(std::nullopt));
    EXPECT_FALSE(std::filesystem::exists(dest_));
}

// A tree's failed write names the file by its own path in the folder and the system's cause, never
// a place in the payload or the part folder; the marks say a full disk here, for good and for the
// other route too (the words alone count for nothing).
TEST_F(TreeSinkTest, AFullDiskIsFinalAndLocalAndNamesTheFileAndTheCause) {
    testing::Mounted disk(dir_ / "disk");
    if (!disk.ok_) GTEST_SKIP() << "cannot mount a file system here";
    const std::uint64_t size = 2 << 20;
    const std::string idx = R"({"v":1,"name":"x","entries":[{"p":"f","s":2097152}]})" "\n";
    auto s = open_tree_sink(dir_ / "disk" / "x", dir_ / "disk" / ".x.ostrand-part", idx.size() + size, idx.size(),
                            true, 1, false);
    ASSERT_TRUE(s) << s.error().chain_text();
    // Written through a writer of its own, as a lane does: the sink's finish then has nothing of
    // its own left to flush and reports the failure through its outcome.
    auto w = (*s)->writer();
    Result<void> ok = w->write(0, std::span(reinterpret_cast<const std::uint8_t*>(idx.data()), idx.size()));
    std::vector<std::uint8_t> block(1 << 16, 5);
    for (std::uint64_t off = 0; off < size && ok; off += block.size()) ok = w->write(idx.size() + off, block);
    if (ok) ok = w->flush();
    ASSERT_TRUE((*s)->finish(true, false));
    auto out = wait_finish(**s);
    ASSERT_EQ(out.kind, FinishOutcome::Kind::failed);
    const std::string text = out.error->chain_text();
    EXPECT_EQ(text, "cannot write " + (dir_ / "disk" / "x" / "f").string() + ": " + Error::os(ENOSPC).chain_text());
    EXPECT_EQ(out.error->path(), "f");
    EXPECT_EQ(retry_class(*out.error), Retry::LocalFinal);
    EXPECT_EQ(retry_class(Error::msg(text)), Retry::Final);
    w.reset();
    s->reset();
}

class Merge : public testing_support::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        part_ = dir_ / "part";
        dst_ = dir_ / "dst";
        for (auto d : {"sub", "keep", ".ostrand-held"}) std::filesystem::create_directories(part_ / d);
        write_file(part_ / "f", {1});
        write_file(part_ / "sub" / "g", {2});
        write_file(part_ / ".ostrand-index", {3});
        write_file(part_ / "sub" / ".ostrand-part", {4});
        std::filesystem::create_directories(dst_ / "sub");
        write_file(dst_ / "f", {9});
        write_file(dst_ / "mine", {8});
    }
    // The part folder merged into the destination, both opened as the sink opens them.
    Result<void> merge(const std::optional<std::filesystem::path>& hold) {
        File src = OST_TRY(open_dir_nofollow(part_));
        File dst = OST_TRY(open_dir_nofollow(dst_));
        return merge_tree_into(src, part_, dst, dst_, hold);
    }
    std::filesystem::path part_, dst_;
};

TEST_F(Merge, ReplacesKeepsAndSkipsReservedNames) {
    ASSERT_TRUE(merge(std::nullopt));
    EXPECT_EQ(read_file(dst_ / "f"), std::vector<std::uint8_t>{1});
    EXPECT_EQ(read_file(dst_ / "sub" / "g"), std::vector<std::uint8_t>{2});
    EXPECT_EQ(read_file(dst_ / "mine"), std::vector<std::uint8_t>{8});
    EXPECT_TRUE(std::filesystem::is_directory(dst_ / "keep"));
    for (auto n : {".ostrand-index", "sub/.ostrand-part", ".ostrand-held"}) EXPECT_FALSE(std::filesystem::exists(dst_ / n)) << n;
}

TEST_F(Merge, ClashesGoToTheHoldFolder) {
    auto hold = dst_ / ".ostrand-held";
    ASSERT_TRUE(merge(hold));
    EXPECT_EQ(read_file(dst_ / "f"), std::vector<std::uint8_t>{9});
    EXPECT_EQ(read_file(hold / "f"), std::vector<std::uint8_t>{1});
    EXPECT_EQ(read_file(dst_ / "sub" / "g"), std::vector<std::uint8_t>{2});
}

TEST_F(Merge, NeverDescendsThroughALinkInTheDestination) {
    auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    std::filesystem::remove_all(dst_ / "sub");
    std::filesystem::create_directory_symlink(outside, dst_ / "sub");
    auto r = merge(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), (dst_ / "sub").string() + " is a link; files cannot be stored here through a link");
    EXPECT_TRUE(r.error().has(ErrorKind::Final)) << "no new try changes it";
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    ASSERT_TRUE(merge(dst_ / ".ostrand-held"));
    EXPECT_TRUE(std::filesystem::is_empty(outside));
    EXPECT_EQ(read_file(dst_ / ".ostrand-held" / "sub" / "g"), std::vector<std::uint8_t>{2});
}

TEST_F(Merge, AFolderWhereTheTreeHasAFileFails) {
    std::filesystem::create_directories(dst_ / "f2");
    write_file(part_ / "f2", {5});
    std::filesystem::remove(dst_ / "f");
    auto r = merge(std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().chain_text().starts_with("cannot move ")) << r.error().chain_text();
}

TEST_F(Merge, MoveAcrossFileSystemsCopiesBesideAndRenamesOver) {
    auto shm = std::filesystem::path("/dev/shm");
    if (!std::filesystem::is_directory(shm)) GTEST_SKIP() << "no second file system";
    auto src = shm / ("ostrand-move-" + std::to_string(::getpid()));
    write_file(src, pattern(3 << 20, 4));
    ASSERT_TRUE(move_into_place(src, dst_ / "f"));
    EXPECT_EQ(read_file(dst_ / "f"), pattern(3 << 20, 4));
    EXPECT_FALSE(std::filesystem::exists(src));
    for (const auto& e : std::filesystem::directory_iterator(dst_))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

TEST_F(Merge, MoveIntoPlaceReplacesAndRemovalNeverFollowsLinks) {
    write_file(dir_ / "new", {7});
    ASSERT_TRUE(move_into_place(dir_ / "new", dst_ / "f"));
    EXPECT_EQ(read_file(dst_ / "f"), std::vector<std::uint8_t>{7});
    EXPECT_FALSE(std::filesystem::exists(dir_ / "new"));

    auto outside = dir_ / "outside";
    std::filesystem::create_directories(outside);
    write_file(outside / "precious", {1});
    std::filesystem::create_directory_symlink(outside, part_ / "sub" / "l");
    remove_tree_nofollow(part_);
    EXPECT_FALSE(std::filesystem::exists(part_));
    EXPECT_TRUE(std::filesystem::exists(outside / "precious"));
}

}  // namespace
}  // namespace ostrand
