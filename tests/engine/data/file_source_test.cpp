#include <fstream>
#include <functional>
#include <thread>

#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "engine/data/file_source.hpp"
#include "platform/retry_class.hpp"
#include "sink_driver.hpp"

namespace ostrand {
namespace {

using namespace testing_support;
using FileSourceTest = TempDirTest;

constexpr std::uint64_t kBlock = 1000;
constexpr std::uint64_t kRun = kBlock * kRunBlocks;

struct Drained {
    std::vector<std::uint8_t> bytes;  // what the lanes received, at its offsets
    std::vector<std::uint64_t> run_offsets;
    std::optional<Error> error;
};

// Pulls every run through `lanes` readers on their own threads.
Drained drain(FileSource& src, int lanes) {
    Drained d;
    d.bytes.assign(*src.size(), 0);
    std::mutex m;
    std::vector<std::thread> ts;
    for (int i = 0; i < lanes; ++i)
        ts.emplace_back([&, r = std::shared_ptr<SourceReader>(*src.reader())] {
            for (;;) {
                auto c = r->next_run();
                std::lock_guard l(m);
                if (!c) {
                    if (!d.error) d.error = c.error();
                    return;
                }
                if (c->kind == RunClaim::Kind::end) return;
                if (c->kind == RunClaim::Kind::pending) continue;
                std::uint64_t off = c->first * kBlock;
                std::uint64_t len = std::min(c->count * kBlock, *src.size() - off);
                EXPECT_TRUE(r->read_in_hand(off, std::span(d.bytes).subspan(off, len)));
                d.run_offsets.push_back(off);
            }
        });
    for (auto& t : ts) t.join();
    std::sort(d.run_offsets.begin(), d.run_offsets.end());
    return d;
}

TEST_F(FileSourceTest, LanesReceiveEveryRunAndTheDigestMatchesB3sum) {
    for (std::uint64_t size : std::vector<std::uint64_t>{0, 1, kRun, kRun + 1, 3 * kRun + 5}) {
        auto data = pattern(size, static_cast<std::uint32_t>(size));
        auto path = dir_ / "f.bin";
        write_file(path, data);
        auto src = *open_file_source(path, true);
        EXPECT_EQ(src->size(), size);
        EXPECT_EQ(src->name(), "f.bin");
        ASSERT_TRUE(src->start(kBlock));
        auto d = drain(*src, 3);
        EXPECT_FALSE(d.error);
        EXPECT_EQ(d.bytes, data) << size;
        EXPECT_EQ(d.run_offsets.size(), (size + kRun - 1) / kRun);
        EXPECT_EQ(src->finish()->value_or(""), b3sum(path)) << size;
    }
}

TEST_F(FileSourceTest, NameIsValidUtf8) {
    struct Case {
        std::string file, name;
    } cases[] = {
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
        {"t\xE2\x82", "t\xEF\xBF\xBD"},                                        // cut short: one U+FFFD
        {"s\xED\xA0\x80", "s\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},    // a surrogate is no text
    };
    for (const auto& c : cases) {
        write_file(dir_ / c.file, pattern(10));
        EXPECT_EQ((*open_file_source(dir_ / c.file, false))->name(), c.name) << c.file;
    }
}

TEST_F(FileSourceTest, InOrderReadForStreams) {
    auto data = pattern(2 * 1424 * 736 + 77);
    auto path = dir_ / "s";
    write_file(path, data);
    auto src = *open_file_source(path, false);
    std::vector<std::uint8_t> one(10);
    EXPECT_EQ(src->read(0, one).error().chain_text(), "file source not started");
    ASSERT_TRUE(src->start(1424));
    std::vector<std::uint8_t> got(data.size());
    for (std::uint64_t off = 0; off < data.size();) {
        std::uint64_t n = std::min<std::uint64_t>(1424, data.size() - off);
        auto r = src->read(off, std::span(got).subspan(off, n));
        ASSERT_TRUE(r.has_value());
        if (*r) off += n;
    }
    EXPECT_EQ(got, data);
    EXPECT_FALSE(src->finish()->has_value());
}

TEST_F(FileSourceTest, HeldRunsAreSkipped) {
    auto data = pattern(4 * kRun + 10);
    auto path = dir_ / "h";
    write_file(path, data);
    // Runs 0 and 1 lie wholly in the held range; run 2 only partly.
    HeldList held{{0, 2 * kRun + 5}};
    struct Case {
        bool verify;
        std::optional<std::string> known;
        std::string want_digest;
    };
    std::string real = b3sum(path);
    for (const auto& c : std::vector<Case>{{false, {}, ""}, {true, {}, real}, {true, std::string(64, 'a'), std::string(64, 'a')}}) {
        auto src = *open_file_source(path, c.verify);
        if (c.known) src->set_known_digest(*c.known);
        src->set_held(held);
        src->set_held({});  // an empty list keeps the stored one
        ASSERT_TRUE(src->start(kBlock));
        auto d = drain(*src, 2);
        EXPECT_EQ(d.run_offsets, (std::vector<std::uint64_t>{2 * kRun, 3 * kRun, 4 * kRun}));
        EXPECT_TRUE(std::equal(data.begin() + 2 * kRun, data.end(), d.bytes.begin() + 2 * kRun));
        EXPECT_EQ(src->finish()->value_or(""), c.want_digest);
    }
}

TEST_F(FileSourceTest, EverythingHeldGivesEndWithoutChunks) {
    auto path = dir_ / "all";
    write_file(path, pattern(2 * kRun + 1));
    auto src = *open_file_source(path, false);
    src->set_held({{0, 2 * kRun + 1}});
    ASSERT_TRUE(src->start(kBlock));
    auto d = drain(*src, 2);
    EXPECT_FALSE(d.error);
    EXPECT_TRUE(d.run_offsets.empty());
    EXPECT_FALSE(src->finish()->has_value());
}

TEST_F(FileSourceTest, RefusesWhatIsNotARegularFile) {
    auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (auto p : {dir_, fifo}) {
        auto r = open_file_source(p, true);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain_text(), p.string() + " is not a regular file");
    }
    auto missing = open_file_source(dir_ / "none", true);
    EXPECT_EQ(missing.error().message(), "cannot open " + (dir_ / "none").string());
    EXPECT_TRUE(missing.error().has(ErrorKind::Os));
}

// The offer carries the file's own permission bits, never setuid, setgid or sticky.
TEST_F(FileSourceTest, OffersTheFilesOwnPermissionBitsWithoutSpecialOnes) {
    for (auto [on_disk, offered] : {std::pair<mode_t, std::uint32_t>{0600, 0600}, {0755, 0755}, {04755, 0755},
                                    {02640, 0640}, {01444, 0444}}) {
        auto path = dir_ / "f";
        write_file(path, pattern(10));
        ASSERT_EQ(::chmod(path.c_str(), on_disk), 0);
        auto src = open_file_source(path, false);
        ASSERT_TRUE(src) << src.error().chain_text();
        EXPECT_EQ((*src)->mode(), offered) << std::oct << on_disk;
    }
}

TEST_F(FileSourceTest, LinkIsFollowedAndOldMtimeIsAbsent) {
    auto path = dir_ / "target";
    write_file(path, pattern(10));
    std::filesystem::create_symlink(path, dir_ / "link");
    auto src = *open_file_source(dir_ / "link", true);
    EXPECT_EQ(src->size(), 10u);
    EXPECT_EQ(src->mode(), 0644u);
    EXPECT_TRUE(src->mtime().has_value());
    EXPECT_EQ(src->reader().error().chain_text(), "file source not started");
    struct utimbuf old {100, -100};
    ASSERT_EQ(::utime(path.c_str(), &old), 0);
    EXPECT_FALSE((*open_file_source(path, true))->mtime().has_value());
}

// Every byte of the in-order read of the streams, a block at a time; the first error, if any.
std::optional<Error> read_in_order(FileSource& src) {
    std::vector<std::uint8_t> got(kBlock);
    for (std::uint64_t off = 0; off < *src.size();) {
        const std::uint64_t n = std::min<std::uint64_t>(got.size(), *src.size() - off);
        auto r = src.read(off, std::span(got).first(n));
        if (!r) return r.error();
        if (*r) off += n;
    }
    return std::nullopt;
}

// A file written to after it was opened is no file to confirm, whether the write lands before
// its reads (which it may leave whole, or run short) or after the last of them (the lanes then
// had bytes that agree with each other and with the digest, but not with the file). The next try
// reads it afresh: the failure may pass.
TEST_F(FileSourceTest, FileChangedAfterOpenFailsNamingIt) {
    auto rewrite = [](const std::filesystem::path& p) {
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(kRun + 5);
        f.write("changed", 7);
    };
    auto grow = [](const std::filesystem::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << "more"; };
    auto shrink = [](const std::filesystem::path& p) { ASSERT_EQ(::truncate(p.c_str(), kRun + 100), 0); };
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        bool before_reads;
        bool lanes;  // else the in-order read of the streams
    } cases[] = {
        {"rewritten before its reads, lanes", rewrite, true, true},
        {"rewritten before its reads, in order", rewrite, true, false},
        {"grown before its reads", grow, true, true},
        {"shrunk before its reads", shrink, true, false},
        {"rewritten after its reads, lanes", rewrite, false, true},
        {"grown after its reads, in order", grow, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = dir_ / "edited.bin";
        write_file(path, pattern(3 * kRun));
        // A clock tick apart from any later write, which a change of the modification time then shows.
        struct utimbuf old {1'000'000'000, 1'000'000'000};
        ASSERT_EQ(::utime(path.c_str(), &old), 0);
        const std::string want = path.string() + " changed while it was being sent";
        auto src = *open_file_source(path, true);
        if (c.before_reads) c.change(path);
        ASSERT_TRUE(src->start(kBlock));
        std::optional<Error> err = c.lanes ? drain(*src, 3).error : read_in_order(*src);
        if (c.before_reads) {
            ASSERT_TRUE(err);
            EXPECT_EQ(err->chain_text(), want);
        } else {
            EXPECT_FALSE(err) << err->chain_text();
            c.change(path);
        }
        auto fin = src->finish();
        ASSERT_FALSE(fin);
        EXPECT_EQ(fin.error().chain_text(), want);
        EXPECT_EQ(retry_class(fin.error()), Retry::Local);
    }
}

// What leaves every byte and the modification time as they were is no change: a chmod, or a new
// hard link (a snapshot tool makes one), before the reads or after the last of them.
TEST_F(FileSourceTest, AChmodOrANewLinkAfterOpenIsNoChange) {
    auto chmod = [](const std::filesystem::path& p) { ASSERT_EQ(::chmod(p.c_str(), 0600), 0); };
    auto link = [](const std::filesystem::path& p) {
        std::filesystem::path other = p;
        other += ".link";
        std::filesystem::remove(other);
        std::filesystem::create_hard_link(p, other);
    };
    struct Case {
        const char* what;
        std::function<void(const std::filesystem::path&)> change;
        bool before_reads;
        bool lanes;
    } cases[] = {
        {"chmod before its reads, lanes", chmod, true, true},
        {"linked before its reads, in order", link, true, false},
        {"chmod after its reads, in order", chmod, false, false},
        {"linked after its reads, lanes", link, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto path = dir_ / "kept.bin";
        write_file(path, pattern(3 * kRun + 7, 5));
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
        auto src = *open_file_source(path, true);
        if (c.before_reads) c.change(path);
        ASSERT_TRUE(src->start(kBlock));
        std::optional<Error> err = c.lanes ? drain(*src, 3).error : read_in_order(*src);
        EXPECT_FALSE(err) << err->chain_text();
        if (!c.before_reads) c.change(path);
        auto fin = src->finish();
        ASSERT_TRUE(fin) << fin.error().chain_text();
        EXPECT_EQ(**fin, b3sum(path));
    }
}

}  // namespace
}  // namespace ostrand
