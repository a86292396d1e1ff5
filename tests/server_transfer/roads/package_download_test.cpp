// Ranged downloads of a package file against the test server, with a clock whose waits cost no
// time: parallel parts, resume from the part file's record, the single stream, busy servers, the answers
// that must fail a part, and the events a watcher hears.

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/place.hpp"
#include "pieces/fetch_part.hpp"
#include "pieces/part_records.hpp"
#include "pieces/piece_size.hpp"
#include "platform/retry_class.hpp"
#include "server_transfer/roads/package_download.hpp"
#include "support/test_bytes.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using namespace std::chrono_literals;
using testserver::json;
namespace fs = std::filesystem;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

// b3sum's digest of the file: the oracle.
std::string b3sum(const fs::path& p) {
    std::string cmd = "b3sum --no-names '" + p.string() + "'";
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[80] = {};
    std::string out = f && std::fgets(buf, sizeof buf, f) ? std::string(buf, 64) : "";
    if (f) ::pclose(f);
    return out;
}

// A package file's record as the road writes it: the file it names, its version, and the parts
// held (none: a single stream wrote it).
std::string package_record(const std::string& identity, std::optional<std::string> validator, ByteRanges parts,
                           bool stream = false) {
    ResumeState st{.size = kPartBytes + 1000, .ranges = std::move(parts), .file = identity,
                   .validator = std::move(validator)};
    if (stream) st.stream = true;
    return write_resume_record(st);
}

// A size nothing here could hold fails the file, named, before a part file, a marker or the
// bookkeeping of its parts is made: on both roads, whatever the size.
TEST(RangedDownloadSize, ASizeNoFileCouldHaveFailsBeforeAnythingIsMade) {
    const auto dir = std::filesystem::temp_directory_path() / ("ostrand-size-" + std::to_string(::getpid()));
    const PackageLink link;  // never asked: nothing is sent
    for (std::uint64_t size : std::initializer_list<std::uint64_t>{kLargestListedFile + 1, 1ull << 60, 1ull << 63, ~0ull}) {
        const PlannedFile f{"d/f.bin", size, dir / "d" / "f.bin", std::nullopt, dir};
        for (std::uint64_t lanes : {1u, 8u}) {
            auto got = download_file_parts(link, f, lanes, nullptr);
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().chain_text(), "the server lists d/f.bin at " + std::to_string(size) +
                                                    " bytes, more than a file here can be; nothing was written");
        }
    }
    EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST(DoneMarker, IdentityTellsFilesApartWithoutTheToken) {
    PackageLink a;
    a.token = "s3cr3t-t0ken";
    PackageLink b = a;
    b.token = "other";
    const PlannedFile f{"dir/f.bin", 10, "f.bin", std::nullopt, {}};
    const std::string id = part_file_identity(a, f);
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(id, part_file_identity(a, f));
    EXPECT_NE(id, part_file_identity(b, f));
    EXPECT_NE(id, part_file_identity(a, PlannedFile{"dir/g.bin", 10, "f.bin", std::nullopt, {}}));
    EXPECT_NE(id, part_file_identity(a, PlannedFile{"dir/f.bin", 11, "f.bin", std::nullopt, {}}));
}

// A watcher that keeps what it hears, and whether it was ever told two things at once.
class RecordingWatch final : public TransferObserver {
public:
    struct Event {
        char kind;  // 's'tarted, 'p'rogress, 'f'inished
        std::uint64_t bytes;
        std::string name;
    };

    void started(std::string_view name, std::optional<std::uint64_t> total, MonoTime) override {
        add({'s', total.value_or(~0ull), std::string(name)});
    }
    void sampled(const TransferSample& s, MonoTime) override { add({'p', s.bytes, {}}); }
    void finished(std::uint64_t bytes, MonoTime) override { add({'f', bytes, {}}); }

    std::vector<Event> take() {
        std::lock_guard lock(mu_);
        return std::exchange(events_, {});
    }
    bool overlapped() const { return overlapped_.load(); }

private:
    void add(Event e) {
        if (inside_.exchange(true)) overlapped_ = true;
        {
            std::lock_guard lock(mu_);
            events_.push_back(std::move(e));
        }
        inside_ = false;
    }

    std::mutex mu_;
    std::vector<Event> events_;
    std::atomic<bool> inside_{false};
    std::atomic<bool> overlapped_{false};
};

class RangedDownload : public testserver::ServerTest {
protected:
    static constexpr std::uint64_t kSize = kPartBytes + 1000;  // two parts

    void SetUp() override {
        ServerTest::SetUp();

        data_ = random_bytes(kSize, 11);
        source_ = tmp_ / "source.bin";
        std::ofstream(source_, std::ios::binary) << data_;
        serve(false);

        fs::create_directories(tmp_ / "dl");
        file_ = {"dir/a b+c.bin", kSize, tmp_ / "dl" / "a.bin", std::nullopt, tmp_ / "dl"};
        link_ = make_link({});
    }

    PackageLink make_link(HttpSettings s) { return package_link(std::move(s), clock_.clock()); }

    // The package, listing each file's BLAKE3 when `checksums` is set.
    void serve(bool checksums) {
        server_->load({{"packages",
                        {{"tok",
                          {{"subject", "s"},
                           {"checksums", checksums},
                           {"files", {{{"path", "dir/a b+c.bin"}, {"source", source_.string()}}}}}}}}});
    }

    // The planned file as `get` plans it from the package the server lists now.
    PlannedFile planned() {
        auto package = fetch_package(link_);
        EXPECT_TRUE(package.has_value());
        PlannedFile f = file_;
        if (package && !package->files.empty()) f.checksum = package->files.front().checksum;
        return f;
    }

    void fault(json f) {
        f["path"] = "/api/v1/r/tok/file";
        server_->fault(f);
    }

    std::vector<std::string> ranges_asked() {
        std::vector<std::string> out;
        for (const auto& r : server_->requests("/api/v1/r/tok/file"))
            out.push_back(testserver::logged_header(r, "range").value_or("none"));
        return out;
    }

    void expect_complete() {
        EXPECT_TRUE(slurp(file_.target) == data_) << "the target differs from the source";
        EXPECT_FALSE(fs::exists(part_file_of(file_.target)));
        EXPECT_FALSE(fs::exists(done_marker_of(file_.target)));
    }

    testserver::FakeClock clock_;
    std::string data_;
    fs::path source_;
    PlannedFile file_;
    PackageLink link_;
};

TEST_F(RangedDownload, PartsArriveWholeAtTheirOffsets) {
    ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value());
    expect_complete();
    auto asked = ranges_asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-33554431", "bytes=33554432-33555431"}));
    // The path goes as one query value: its '+' and space survive any reading of the query.
    EXPECT_EQ(server_->requests("/api/v1/r/tok/file").at(0)["query"], "path=dir%2Fa%20b%2Bc.bin");
}

// What a run that broke off left (a marker naming the file and the version its parts came from)
// is carried on from: only the missing part is asked for.
TEST_F(RangedDownload, RerunFetchesOnlyPartsTheMarkerLacks) {
    fault({{"cut_after", 500}, {"header", {"range", "bytes=33554432-"}}});
    ASSERT_FALSE(download_file_parts(link_, file_, 0, nullptr).has_value());
    const auto marker = read_part_record(slurp(done_marker_of(file_.target)));
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->file, part_file_identity(link_, file_));
    EXPECT_TRUE(marker->validator.has_value());
    EXPECT_EQ(marker->ranges, (ByteRanges{{0, kPartBytes}}));
    server_->clear_log();
    ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=33554432-33555431"}));
}

// A run that broke off, on either road, left its part file and a record a later run reads; the rerun carries on from there, and the watcher hears each run start with the file's
// name and size, its first report the bytes already held, the bytes grow to the whole file and the
// run end, one event at a time, whether the run failed or not.
TEST_F(RangedDownload, AnInterruptedFileResumesAndItsProgressIsToldAsEvents) {
    const struct Case {
        const char* name;
        std::uint64_t lanes;
        json fault;
        ByteRanges parts;  // the record's ranges; none: a single stream's record
        std::uint64_t held;       // what the first run left
        std::vector<std::string> rest;
    } cases[] = {
        {"parts", 0, {{"cut_after", 500}, {"header", {"range", "bytes=33554432-"}}}, {{0, kPartBytes}}, kPartBytes,
         {"bytes=33554432-33555431"}},
        {"one stream", 1, {{"cut_after", 5000}}, {}, 5000, {"bytes=5000-"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file_.target);
        server_->clear_log();
        fault(c.fault);
        RecordingWatch watch;
        ASSERT_FALSE(download_file_parts(link_, file_, c.lanes, &watch).has_value());
        const auto marker = read_part_record(slurp(done_marker_of(file_.target)));
        ASSERT_TRUE(marker.has_value());
        EXPECT_EQ(marker->file, part_file_identity(link_, file_));
        EXPECT_TRUE(marker->validator.has_value());
        EXPECT_EQ(marker->ranges, c.parts);
        EXPECT_EQ(marker->by_stream(), c.parts.empty());
        auto first = watch.take();
        ASSERT_GE(first.size(), 2u);
        EXPECT_EQ(first.front().kind, 's');
        EXPECT_EQ(first.back().kind, 'f');

        server_->clear_log();
        ASSERT_TRUE(download_file_parts(link_, file_, c.lanes, &watch).has_value());
        expect_complete();
        EXPECT_EQ(ranges_asked(), c.rest);
        const auto events = watch.take();
        ASSERT_GE(events.size(), 3u);
        EXPECT_EQ(events.front().kind, 's');
        EXPECT_EQ(events.front().name, "dir/a b+c.bin");
        EXPECT_EQ(events.front().bytes, kSize);
        EXPECT_EQ(events[1].kind, 'p');
        EXPECT_EQ(events[1].bytes, c.held);
        std::uint64_t most = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            EXPECT_EQ(events[i].kind, 'p');
            EXPECT_LE(events[i].bytes, kSize);
            most = std::max(most, events[i].bytes);
        }
        EXPECT_EQ(most, kSize);
        EXPECT_EQ(events.back().kind, 'f');
        EXPECT_EQ(events.back().bytes, kSize);
        EXPECT_FALSE(watch.overlapped());
    }
}

// An earlier run is built on only when its marker names this file and the bytes can be vouched
// for (the server names their version, or the package gives the file's checksum); anything else
// left beside the target is fetched again, and the file comes out right.
TEST_F(RangedDownload, WhatNobodyCanVouchForIsFetchedAgain) {
    const std::string other = random_bytes(kSize, 30);
    struct Case {
        std::string name;
        std::string part;    // left from before
        std::string marker;  // beside it; "-" for none
        std::uint64_t lanes;
        std::vector<std::string> asked;
    } cases[] = {
        {"a marker of an older version beside other bytes", other, "0\n1\n", 0,
         {"bytes=0-33554431", "bytes=33554432-33555431"}},
        {"a marker of the last version, naming this file and its version", other,
         "file " + part_file_identity(link_, file_) + "\nvalidator \"1-1\"\n0\n1\n", 0,
         {"bytes=0-33554431", "bytes=33554432-33555431"}},
        {"a part file of other bytes without a marker, one stream", other.substr(0, 5000), "-", 1, {"none"}},
        {"a marker naming this file but no version, no checksum", other,
         package_record(part_file_identity(link_, file_), std::nullopt, {{0, kPartBytes + 1000}}), 0,
         {"bytes=0-33554431", "bytes=33554432-33555431"}},
        {"the same for one stream", other.substr(0, 5000),
         package_record(part_file_identity(link_, file_), std::nullopt, {}, true), 1, {"none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_log();
        std::ofstream(part_file_of(file_.target), std::ios::binary) << c.part;
        if (c.marker != "-") std::ofstream(done_marker_of(file_.target)) << c.marker;
        ASSERT_TRUE(download_file_parts(link_, file_, c.lanes, nullptr).has_value());
        expect_complete();
        auto asked = ranges_asked();
        std::sort(asked.begin(), asked.end());
        EXPECT_EQ(asked, c.asked);
        fs::remove(file_.target);
    }
}

// A server that names no version of its files: a rerun after the file changed at the same size
// starts over instead of splicing old parts to new ones; with the package's checksum it carries on,
// since the whole is checked before it takes the target's name.
TEST_F(RangedDownload, WithoutAVersionOnlyTheChecksumLetsARerunCarryOn) {
    for (bool checksums : {false, true}) {
        SCOPED_TRACE(checksums ? "checksum given" : "no checksum");
        auto serve_unversioned = [&] {
            server_->load({{"packages",
                            {{"tok",
                              {{"subject", "s"},
                               {"validators", false},
                               {"checksums", checksums},
                               {"files", {{{"path", "dir/a b+c.bin"}, {"source", source_.string()}}}}}}}}});
        };
        data_ = random_bytes(kSize, checksums ? 31 : 32);
        std::ofstream(source_, std::ios::binary) << data_;
        serve_unversioned();
        PlannedFile f = planned();
        fault({{"cut_after", 500}, {"header", {"range", "bytes=33554432-"}}});
        ASSERT_FALSE(download_file_parts(link_, f, 0, nullptr).has_value());
        ASSERT_TRUE(fs::exists(done_marker_of(file_.target)));
        EXPECT_EQ(slurp(done_marker_of(file_.target)).find("validator"), std::string::npos);

        if (!checksums) {
            // The same size, other bytes: the part the first run kept is old.
            data_ = random_bytes(kSize, 33);
            std::ofstream(source_, std::ios::binary) << data_;
        }
        server_->clear_log();
        ASSERT_TRUE(download_file_parts(link_, planned(), 0, nullptr).has_value());
        expect_complete();
        auto asked = ranges_asked();
        std::sort(asked.begin(), asked.end());
        const std::vector<std::string> want =
            checksums ? std::vector<std::string>{"bytes=33554432-33555431"}
                      : std::vector<std::string>{"bytes=0-33554431", "bytes=33554432-33555431"};
        EXPECT_EQ(asked, want);
        fs::remove(file_.target);
    }
}

TEST_F(RangedDownload, PartFileOfAnotherLengthStartsOver) {
    std::ofstream(part_file_of(file_.target), std::ios::binary) << "short";
    std::ofstream(done_marker_of(file_.target)) << "0\n1\n";
    ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked().size(), 2u);
}

TEST_F(RangedDownload, ServerIgnoringRangesGivesOneStream) {
    fault({{"ignore_range", true}, {"header", {"range", "bytes="}}, {"times", 10}});
    ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value());
    expect_complete();
    auto asked = ranges_asked();
    EXPECT_EQ(asked.back(), "none");
}

TEST_F(RangedDownload, OneLaneIsOneStream) {
    ASSERT_TRUE(download_file_parts(link_, file_, 1, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none"}));
}

// The busy lines go to the link's notices (which --quiet silences), never straight to standard
// error.
TEST_F(RangedDownload, BusyServerIsWaitedForThenGivenUp) {
    std::string said;
    link_.notice = [&said](std::string_view text) { said += text; };
    fault({{"status", 503}, {"headers", {{"Retry-After", "5"}}}, {"times", 1}});
    fault({{"status", 503}, {"times", 1}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(download_file_parts(link_, file_, 1, nullptr).has_value());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    expect_complete();
    // The server's Retry-After, then the second try's own pause.
    EXPECT_EQ(said, "ostrand: server busy, trying again in 5 s\n"
                    "ostrand: server busy, trying again in 2 s\n");
    const auto slept = clock_.sleeps();
    ASSERT_EQ(slept.size(), 2u);
    EXPECT_EQ(slept[0], 5s);
    EXPECT_TRUE(slept[1] >= 1500ms && slept[1] <= 2s);

    server_->clear_log();
    fault({{"status", 503}, {"headers", {{"Retry-After", "120"}}}, {"times", 100}});
    ::testing::internal::CaptureStderr();
    auto r = download_file_parts(link_, file_, 1, nullptr);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "the server stayed busy with other transfers; run the same command again later to carry on");
    EXPECT_EQ(ranges_asked().size(), 8u) << "asked at 0, 120, ... 840 s, within the quarter of an hour";
    // The part file held for the stream goes with it, since no byte arrived.
    EXPECT_FALSE(fs::exists(part_file_of(file_.target)));
    EXPECT_FALSE(fs::exists(done_marker_of(file_.target)));
}

TEST_F(RangedDownload, FaultyRangesFailAndTheRerunEndsRight) {
    struct Case {
        json fault;
        std::string error;
    } cases[] = {
        {{{"content_range", "bytes 0-33554431/1"}, {"header", {"range", "bytes=0-"}}}, "another part of the file"},
        {{{"range_shift", {1000, 1000}}, {"header", {"range", "bytes=0-"}}}, "another part of the file"},
        {{{"range_shift", {0, 10}}, {"content_range", "bytes 0-33554431/33555432"}, {"header", {"range", "bytes=0-"}}},
         "the server sent more than the range asked for"},
        {{{"cut_after", 5000}, {"header", {"range", "bytes=0-"}}}, "the download broke off"},
    };
    for (const auto& c : cases) {
        fs::remove(file_.target);
        server_->clear_log();
        fault(c.fault);
        auto r = download_file_parts(link_, file_, 0, nullptr);
        ASSERT_FALSE(r.has_value()) << c.fault.dump();
        EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
        EXPECT_FALSE(fs::exists(file_.target));
        ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value()) << c.fault.dump();
        expect_complete();
    }
}

TEST_F(RangedDownload, SingleStreamResumesFromThePartFile) {
    fault({{"cut_after", 5000}});
    ASSERT_FALSE(download_file_range(link_, file_, nullptr).has_value());
    ASSERT_EQ(fs::file_size(part_file_of(file_.target)), 5000u);
    server_->clear_log();
    ASSERT_TRUE(download_file_range(link_, file_, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=5000-"}));

    // An answer of the whole file rewrites from the start.
    fs::remove(file_.target);
    server_->clear_log();
    std::ofstream(part_file_of(file_.target), std::ios::binary) << std::string(5000, 'x');
    fault({{"ignore_range", true}});
    ASSERT_TRUE(download_file_range(link_, file_, nullptr).has_value());
    expect_complete();

    // A part file whose record lists parts holds them anywhere: never appended to.
    fs::remove(file_.target);
    server_->clear_log();
    std::ofstream(part_file_of(file_.target), std::ios::binary) << data_.substr(0, 5000);
    std::ofstream(done_marker_of(file_.target)) << package_record(part_file_identity(link_, file_), "\"1-1\"",
                                                                  {{kPartBytes, kPartBytes + 1000}});
    ASSERT_TRUE(download_file_range(link_, file_, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none"}));

    // A shorter target is never appended to: only the part file carries on.
    fs::remove(file_.target);
    std::ofstream(file_.target, std::ios::binary) << "old";
    ASSERT_TRUE(download_file_range(link_, file_, nullptr).has_value());
    expect_complete();
}

// Two runs to one name: while a first run holds its part file, a second, on either road, is
// refused as the engine's copies refuse it, asks the server nothing and leaves the first run's part
// file and marker as they were; once the first lets go, the second carries on from them.
TEST_F(RangedDownload, ASecondRunToTheSameNameWaitsForTheFirstToLetGo) {
    fault({{"cut_after", 500}, {"header", {"range", "bytes=33554432-"}}});
    ASSERT_FALSE(download_file_parts(link_, file_, 0, nullptr).has_value());
    const fs::path part = part_file_of(file_.target), marker = done_marker_of(file_.target);
    const std::string part_bytes = slurp(part), marker_bytes = slurp(marker);
    const auto ino = path_meta_nofollow(part)->ino;
    server_->clear_log();

    // The first run's hold on its part file, taken as every road takes it.
    auto first = take_part(*place_of_path(part), file_.target, PartKind::file, [](const File&) { return true; });
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->fresh);
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "parallel parts" : "one stream");
        auto r = parallel ? download_file_parts(link_, file_, 0, nullptr) : download_file_range(link_, file_, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().chain_text().find("another copy is writing " + file_.target.string()), std::string::npos)
            << r.error().chain_text();
        EXPECT_EQ(retry_class(r.error()), Retry::Local);
        EXPECT_EQ(path_meta_nofollow(part)->ino, ino);
        EXPECT_TRUE(slurp(part) == part_bytes) << "the first run's part file changed";
        EXPECT_EQ(slurp(marker), marker_bytes);
        EXPECT_FALSE(fs::exists(file_.target));
        EXPECT_TRUE(ranges_asked().empty());
    }

    first->file.reset();  // the first run ends
    ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=33554432-33555431"}));
}

TEST_F(RangedDownload, SingleStreamStopsAtTheSize) {
    PlannedFile smaller = file_;
    smaller.size = 1000;
    auto r = download_file_range(link_, smaller, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "the server sent more than the file holds");
    EXPECT_FALSE(fs::exists(part_file_of(file_.target)));
    EXPECT_FALSE(fs::exists(file_.target));

    fault({{"cut_after", 7000}});
    r = download_file_range(link_, file_, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().chain_text().starts_with("the download broke off")) << r.error().chain_text();
    EXPECT_EQ(fs::file_size(part_file_of(file_.target)), 7000u);
    ASSERT_TRUE(download_file_range(link_, file_, nullptr).has_value());
    expect_complete();
}

TEST_F(RangedDownload, SilentBodyBreaksOff) {
    HttpSettings s;
    s.idle_timeout = 300ms;
    PackageLink quick = make_link(s);
    // One try: on a loaded machine the head itself may miss the limit, and a second try would
    // meet the answer without its fault.
    quick.tries.max_tries = 1;
    fault({{"chunk", 4096}, {"chunk_delay_ms", 3000}});
    auto r = download_file_range(quick, file_, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("timed out"), std::string::npos) << r.error().chain_text();
}

// A body that trickles after its first bytes is no silence, yet ends the try with the floor's words;
// what arrived stays in the part file and a second run carries on from there to the end.
TEST_F(RangedDownload, TrickledBodyEndsTheTryAndARerunCarriesOn) {
    HttpSettings s;
    s.low_speed = LowSpeedLimit{64 * 1024, 2s};
    PackageLink watched = make_link(s);
    fault({{"trickle_after", 1 << 20}, {"trickle_ms", 100}});
    auto r = download_file_range(watched, file_, nullptr);
    ASSERT_FALSE(r.has_value());
    const std::string why = r.error().chain_text();
    EXPECT_TRUE(why.starts_with("the download broke off: the answer from ")) << why;
    EXPECT_TRUE(why.ends_with(" stopped short: less than 64 KiB/s arrived for 2 s (too slow)")) << why;
    const auto kept = fs::file_size(part_file_of(file_.target));
    ASSERT_GT(kept, 0u);

    ASSERT_TRUE(download_file_range(link_, file_, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none", "bytes=" + std::to_string(kept) + "-"}));
}

// A link at the part file's name is met as the engine meets one at its own: one another user made
// is stood aside from, left as it is, and the file lands through a part of the copy's own; one of
// ours loses its name and is never followed, so the file comes out right and nothing is written
// where it led.
TEST_F(RangedDownload, ALinkAtThePartFilesNameIsMetAsTheEngineMeetsIt) {
    const fs::path part = part_file_of(file_.target), elsewhere = tmp_ / "elsewhere";
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "parallel parts" : "one stream");
        auto run = [&] {
            return parallel ? download_file_parts(link_, file_, 0, nullptr) : download_file_range(link_, file_, nullptr);
        };
        server_->clear_log();
        fs::create_symlink(elsewhere, part);
        ASSERT_EQ(::lchown(part.c_str(), 65534, 65534), 0);
        auto r = run();
        ASSERT_TRUE(r.has_value()) << r.error().chain_text();
        expect_complete();
        EXPECT_TRUE(fs::is_symlink(part));
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(with_suffix(file_.target.parent_path() /
                                                                   part_leaf(file_.target.filename().string(),
                                                                             PartForm::visible, 1),
                                                               kDoneSuffix))));
        fs::remove(file_.target);

        fs::remove(part);
        fs::create_symlink(elsewhere, part);  // ours
        r = run();
        ASSERT_TRUE(r.has_value()) << r.error().chain_text();
        expect_complete();
        EXPECT_FALSE(fs::exists(fs::symlink_status(part)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
        fs::remove(file_.target);
    }
}

// The part file and its marker are the engine's kind of part file: owner-only while the file
// fills, on either road; the finished file gets the mode a package file has always had.
TEST_F(RangedDownload, PartFilesAreOwnerOnlyAndTheFinishedFileIsNot) {
    for (const bool parallel : {true, false}) {
        SCOPED_TRACE(parallel ? "parallel parts" : "one stream");
        server_->clear_faults();
        fault(parallel ? json{{"cut_after", 500}, {"header", {"range", "bytes=33554432-"}}} : json{{"cut_after", 5000}});
        auto r = parallel ? download_file_parts(link_, file_, 0, nullptr) : download_file_range(link_, file_, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(path_meta_nofollow(part_file_of(file_.target))->mode & 0777, 0600u);
        EXPECT_EQ(path_meta_nofollow(done_marker_of(file_.target))->mode & 0777, 0600u);
        server_->clear_faults();
        r = parallel ? download_file_parts(link_, file_, 0, nullptr) : download_file_range(link_, file_, nullptr);
        ASSERT_TRUE(r.has_value()) << r.error().chain_text();
        expect_complete();
        EXPECT_EQ(path_meta_nofollow(file_.target)->mode & 0777, under_umask(0644));
        fs::remove(file_.target);
    }
}

// A part file or marker that another name reaches too (a hard link) is never written in place nor
// built on: our names for them go, the other files keep their bytes, and the file still comes out
// right, whether the names led to unrelated files or a broken-off run's part file got a second name.
TEST_F(RangedDownload, HardLinkedPartFileAndMarkerAreSetAside) {
    const fs::path other_part = tmp_ / "other-part", other_marker = tmp_ / "other-marker";
    const std::string part_bytes = random_bytes(kSize, 40), marker_bytes = "not a marker\n";
    for (const bool parallel : {true, false}) {
        for (const bool broken_off : {false, true}) {
            SCOPED_TRACE(fmt::format("{}, {}", parallel ? "parallel parts" : "one stream",
                                     broken_off ? "a broken-off run's part" : "unrelated files"));
            auto run = [&] {
                return parallel ? download_file_parts(link_, file_, 0, nullptr) : download_file_range(link_, file_, nullptr);
            };
            std::string kept;
            if (broken_off) {
                fault(parallel ? json{{"cut_after", 500}, {"header", {"range", "bytes=33554432-"}}}
                               : json{{"cut_after", 5000}});
                ASSERT_FALSE(run().has_value());
                ASSERT_TRUE(fs::exists(done_marker_of(file_.target)));
                fs::create_hard_link(part_file_of(file_.target), other_part);
                kept = slurp(other_part);
            } else {
                std::ofstream(other_part, std::ios::binary | std::ios::trunc) << part_bytes;
                std::ofstream(other_marker, std::ios::binary | std::ios::trunc) << marker_bytes;
                fs::create_hard_link(other_part, part_file_of(file_.target));
                fs::create_hard_link(other_marker, done_marker_of(file_.target));
                kept = part_bytes;
            }
            auto r = run();
            ASSERT_TRUE(r.has_value()) << r.error().chain_text();
            expect_complete();
            EXPECT_TRUE(slurp(other_part) == kept) << "the linked file was written";
            if (!broken_off) EXPECT_EQ(slurp(other_marker), marker_bytes);
            fs::remove(file_.target);
            fs::remove(other_part);
            fs::remove(other_marker);
        }
    }
}

// Below the destination every folder is walked without following a link, for the part file, its
// marker and the rename alike: a link that stands on the way once the get's own check is behind it
// is refused, nothing is asked of the server, and nothing is written where the link leads.
TEST_F(RangedDownload, ALinkBelowTheDestinationIsNeverPassedThrough) {
    const fs::path dest = tmp_ / "dl", outside = tmp_ / "outside";
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, dest / "sub");
    const PlannedFile f{"dir/a b+c.bin", kSize, dest / "sub" / "a.bin", std::nullopt, dest};
    for (std::uint64_t lanes : {0, 1}) {
        SCOPED_TRACE(lanes);
        auto r = download_file_parts(link_, f, lanes, nullptr);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().chain_text(), "could not make " + (dest / "sub").string() + ": " + (dest / "sub").string() +
                                              " is a link; files cannot be stored here through a link");
        EXPECT_TRUE(fs::is_empty(outside));
    }
    EXPECT_TRUE(ranges_asked().empty());
}

// A part file's bytes are taken only as what the package's checksum says: a leftover of other bytes
// under a marker of this file without a version is fetched again whole once the whole does not
// match, and so is one a single stream would carry on; bytes the server itself spoiled fail and are
// not kept.
TEST_F(RangedDownload, WholeFileIsCheckedAgainstThePackagesChecksum) {
    serve(true);
    const PlannedFile checked = planned();
    ASSERT_EQ(checked.checksum, b3sum(source_));
    const std::string other = random_bytes(kSize, 12);
    struct Case {
        std::string name;
        std::string part;    // left from before
        std::string marker;  // beside it; "-" for none
        std::uint64_t lanes;
        std::vector<std::string> asked;  // in order, sorted within a run of parts
    } cases[] = {
        {"parts a marker of this file lists", other,
         package_record(part_file_identity(link_, checked), std::nullopt, {{0, kPartBytes + 1000}}), 0,
         {"bytes=0-33554431", "bytes=33554432-33555431"}},
        {"one stream a marker of this file wrote", other.substr(0, 5000),
         package_record(part_file_identity(link_, checked), std::nullopt, {}, true), 1, {"bytes=5000-", "none"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_log();
        std::ofstream(part_file_of(file_.target), std::ios::binary) << c.part;
        if (c.marker != "-") std::ofstream(done_marker_of(file_.target)) << c.marker;
        ASSERT_TRUE(download_file_parts(link_, checked, c.lanes, nullptr).has_value());
        expect_complete();
        auto asked = ranges_asked();
        std::sort(asked.begin(), asked.end());
        auto want = c.asked;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(asked, want);
        fs::remove(file_.target);
    }

    // Shifted bytes under the right Content-Range: nothing of them is kept, and the failure passes,
    // so that the next try fetches the file again.
    fault({{"header", {"range", "bytes=33554432-"}}, {"range_shift", {-1, -1}}, {"content_range", "bytes 33554432-33555431/33555432"}});
    auto r = download_file_parts(link_, checked, 0, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(),
              "dir/a b+c.bin from " + link_.host_label + " does not match the server's BLAKE3 checksum; what arrived was dropped");
    EXPECT_EQ(retry_class(r.error()), Retry::Again);
    EXPECT_FALSE(fs::exists(file_.target));
    EXPECT_FALSE(fs::exists(part_file_of(file_.target)));
    EXPECT_FALSE(fs::exists(done_marker_of(file_.target)));
    ASSERT_TRUE(download_file_parts(link_, checked, 0, nullptr).has_value());
    expect_complete();
}

// A rerun builds only on parts of the same file and version: the marker names the file, and the
// version the server gave is sent back as If-Range, or compared when the server ignores it.
TEST_F(RangedDownload, AFileChangedOnTheServerIsFetchedAgain) {
    struct Case {
        std::string name;
        std::uint64_t lanes;
        std::string cut;  // the range whose answer breaks off in the first run
        json rerun_fault;
    } cases[] = {
        {"parts, If-Range honoured", 0, "bytes=33554432-", json()},
        {"parts, If-Range ignored", 0, "bytes=33554432-", {{"ignore_if_range", true}, {"times", 1}}},
        {"one stream, If-Range honoured", 1, "none", json()},
        {"one stream, If-Range ignored", 1, "none", {{"ignore_if_range", true}, {"times", 1}}},
    };
    unsigned seed = 20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        data_ = random_bytes(kSize, ++seed);
        std::ofstream(source_, std::ios::binary) << data_;
        json cut = {{"cut_after", 500}};
        if (c.cut != "none") cut["header"] = {"range", c.cut};
        fault(cut);
        ASSERT_FALSE(download_file_parts(link_, file_, c.lanes, nullptr).has_value());
        ASSERT_TRUE(fs::exists(done_marker_of(file_.target)));

        // The same size, other bytes.
        data_ = random_bytes(kSize, ++seed);
        std::ofstream(source_, std::ios::binary) << data_;
        server_->clear_log();
        if (!c.rerun_fault.is_null()) fault(c.rerun_fault);
        ASSERT_TRUE(download_file_parts(link_, file_, c.lanes, nullptr).has_value());
        expect_complete();
        const auto first = server_->requests("/api/v1/r/tok/file").at(0);
        EXPECT_TRUE(testserver::logged_header(first, "if-range").has_value()) << "the rerun names the version it holds";
        fs::remove(file_.target);
    }

    // A marker of another file: its parts are not taken.
    std::ofstream(part_file_of(file_.target), std::ios::binary) << random_bytes(kSize, 40);
    std::ofstream(done_marker_of(file_.target)) << package_record(std::string(64, 'a'), "\"1-1\"",
                                                                  {{0, kPartBytes + 1000}});
    server_->clear_log();
    ASSERT_TRUE(download_file_parts(link_, file_, 0, nullptr).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked().size(), 2u);
}

}  // namespace
