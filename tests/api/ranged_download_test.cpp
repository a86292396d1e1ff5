// Ranged downloads of a package file against the test server, with a clock whose waits cost no
// time: parallel parts, resume from the done marker, the single stream, busy servers and the
// answers that must fail a part.

#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "api/ranged_download.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using namespace std::chrono_literals;
using testserver::json;
namespace fs = std::filesystem;

// Downloads one package file from the test server through the multi-part and single-stream calls
// and judges the result by the bytes of the target, the files left beside it and the Range headers
// the server logged. SetUp serves seeded random bytes; a test then scripts faults or plants a part
// file and done marker before it calls the download. The log, the faults and the directory live as
// long as one test, so a test that counts requests after a second download clears the log first.
// The link runs on the fake clock, which also records the waits it was asked for.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Of three parts, "0" and "+2" count, "x" is no number and "7" lies past the last part, which
// leaves part 1 to fetch.
TEST(DoneMarker, LinesThatCount) {
    auto done = parts_done_from_marker("0\n+2\nx\n7\n", 3);
    EXPECT_EQ(done, (std::vector<bool>{true, false, true}));
    // Blanks and a carriage return around the number are ignored, so a marker with CRLF line ends
    // still counts.
    EXPECT_EQ(parts_done_from_marker(" 1 \r\n", 3), (std::vector<bool>{false, true, false}));
    // A number too large to hold, a negative one and a fraction are each ignored, not clamped or
    // cut to a valid index. A line wrongly counted would mark a part as done that was never
    // fetched.
    EXPECT_EQ(parts_done_from_marker("99999999999999999999999\n-1\n1.0\n", 3), (std::vector<bool>(3, false)));
}

class RangedDownload : public testserver::ServerTest {
protected:
    // 33554432 + 1000 = 33555432 bytes: a full part and a short one, so the last range has to end
    // at the file's end and not at a part boundary.
    static constexpr std::uint64_t kSize = kPartBytes + 1000;  // two parts

    void SetUp() override {
        ServerTest::SetUp();

        data_.resize(kSize);
        // A fixed seed gives the same bytes on each run. Random content also makes shifted or
        // swapped parts show up in the comparison, which a constant fill would hide.
        std::mt19937_64 g(11);
        for (auto& c : data_) c = static_cast<char>(g());
        source_ = tmp_ / "source.bin";
        // The temporary stream is closed at the end of this statement, so the source is completely
        // written before the server is told of it.
        std::ofstream(source_, std::ios::binary) << data_;
        // The file's path holds a slash, a space and a plus, the characters that a query value can
        // easily get wrong.
        server_->load({{"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "dir/a b+c.bin"}, {"source", source_.string()}}}}}}}}});

        // The directory has to exist before any download, because one test writes an old target
        // there itself.
        fs::create_directories(tmp_ / "dl");
        file_ = {"dir/a b+c.bin", kSize, tmp_ / "dl" / "a.bin"};
        link_ = make_link({});
    }

    PackageLink make_link(HttpSettings s) { return package_link(std::move(s), clock_.clock()); }

    void fault(json f) {
        // The fault is bound to the file call of the package "tok", so other calls to the server
        // are not touched.
        f["path"] = "/api/v1/r/tok/file";
        server_->fault(f);
    }

    // Gives one entry per request in the order the server logged them, with "none" for a request
    // that had no Range header. Parts fetched in parallel may be logged in either order.
    std::vector<std::string> ranges_asked() {
        std::vector<std::string> out;
        for (const auto& r : server_->requests("/api/v1/r/tok/file"))
            out.push_back(testserver::logged_header(r, "range").value_or("none"));
        return out;
    }

    void expect_complete() {
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 33 MB each.
        EXPECT_TRUE(slurp(file_.target) == data_) << "the target differs from the source";
        // A finished download leaves neither helper file behind; a stale one would be taken up by
        // the next run.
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
    // A lane count of 0 still fetches in parts, while a count of 1 turns to the single stream, as
    // OneLaneIsOneStream shows.
    ASSERT_TRUE(download_file_parts(link_, file_, 0, true).has_value());
    expect_complete();
    auto asked = ranges_asked();
    // Sorted because the two requests run side by side and their order in the log is not fixed.
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=0-33554431", "bytes=33554432-33555431"}));
    // The path goes as one query value: its '+' and space survive any reading of the query.
    EXPECT_EQ(server_->requests("/api/v1/r/tok/file").at(0)["query"], "path=dir%2Fa%20b%2Bc.bin");
}

TEST_F(RangedDownload, RerunFetchesOnlyPartsTheMarkerLacks) {
    {
        // The inner block closes the stream before the download opens the file. The file has the
        // full length, with zeros where the second part belongs; with another length the marker
        // would not be believed.
        std::ofstream part(part_file_of(file_.target), std::ios::binary);
        part << data_.substr(0, kPartBytes) << std::string(kSize - kPartBytes, '\0');
    }
    // Only part 0 is marked, so the 1000 zeros have to be replaced by a request from 33554432 on.
    // Had they been kept, the comparison with the source would fail.
    std::ofstream(done_marker_of(file_.target)) << "0\n";
    ASSERT_TRUE(download_file_parts(link_, file_, 0, true).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=33554432-33555431"}));
}

TEST_F(RangedDownload, PartFileOfAnotherLengthStartsOver) {
    std::ofstream(part_file_of(file_.target), std::ios::binary) << "short";
    // The marker claims both parts, yet the part file holds five bytes. Its length overrules the
    // marker, and both parts are asked for again.
    std::ofstream(done_marker_of(file_.target)) << "0\n1\n";
    ASSERT_TRUE(download_file_parts(link_, file_, 0, true).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked().size(), 2u);
}

TEST_F(RangedDownload, ServerIgnoringRangesGivesOneStream) {
    // The fault matches requests whose Range header begins with "bytes=", so the final request
    // without one gets a normal answer. Ten uses are more than the two parts need.
    fault({{"ignore_range", true}, {"header", {"range", "bytes="}}, {"times", 10}});
    ASSERT_TRUE(download_file_parts(link_, file_, 0, true).has_value());
    expect_complete();
    auto asked = ranges_asked();
    // Only the last request is checked, since how many ranged ones went out before the change to
    // one stream is left open.
    EXPECT_EQ(asked.back(), "none");
}

TEST_F(RangedDownload, OneLaneIsOneStream) {
    ASSERT_TRUE(download_file_parts(link_, file_, 1, true).has_value());
    expect_complete();
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none"}));
}

TEST_F(RangedDownload, BusyServerIsWaitedForThenGivenUp) {
    // The two faults are served in turn: the first names its wait of 5 s, the second has no
    // Retry-After and leads to a wait of 10 s.
    fault({{"status", 503}, {"headers", {{"Retry-After", "5"}}}, {"times", 1}});
    fault({{"status", 503}, {"times", 1}});
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(download_file_parts(link_, file_, 1, true).has_value());
    std::string err = ::testing::internal::GetCapturedStderr();
    expect_complete();
    EXPECT_EQ(err, "  the server is busy with other transfers; trying again in 5s\n"
                   "  the server is busy with other transfers; trying again in 10s\n");
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{5s, 10s}));

    // The count of nine below has to cover the second download alone.
    server_->clear_log();
    // A hundred busy answers are more than the client will ask for, so it is the client's own
    // limit that ends the attempts: nine requests with eight waits of 120 s between them, the last
    // at 960 s.
    fault({{"status", 503}, {"headers", {{"Retry-After", "120"}}}, {"times", 100}});
    ::testing::internal::CaptureStderr();
    auto r = download_file_parts(link_, file_, 1, true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "the server stayed busy with other transfers; run the same command again later to carry on");
    EXPECT_EQ(ranges_asked().size(), 9u) << "asked at 0, 120, ... 960 s";
}

TEST_F(RangedDownload, FaultyRangesFailAndTheRerunEndsRight) {
    // Each fault hits only the first part, as the second part's range does not begin with
    // "bytes=0-". The first two answers carry a Content-Range that does not fit the request. The
    // third and fifth claim the right range but send ten bytes too many or too few, which only
    // counting the body can reveal. The fourth stops after 5000 bytes.
    struct Case {
        json fault;
        std::string error;
    } cases[] = {
        {{{"content_range", "bytes 0-33554431/1"}, {"header", {"range", "bytes=0-"}}}, "another part of the file"},
        {{{"range_shift", {1000, 1000}}, {"header", {"range", "bytes=0-"}}}, "another part of the file"},
        {{{"range_shift", {0, 10}}, {"content_range", "bytes 0-33554431/33555432"}, {"header", {"range", "bytes=0-"}}},
         "the server sent more than the range asked for"},
        {{{"cut_after", 5000}, {"header", {"range", "bytes=0-"}}}, "the download broke off"},
        {{{"range_shift", {0, -10}}, {"content_range", "bytes 0-33554431/33555432"}, {"header", {"range", "bytes=0-"}}},
         "the download broke off; run the command again to carry on"},
    };
    for (const auto& c : cases) {
        // The round before ended with a complete target, which would spoil the check below that a
        // failed part leaves none. In the first round there is nothing to remove, and that is no
        // error.
        fs::remove(file_.target);
        server_->clear_log();
        fault(c.fault);
        auto r = download_file_parts(link_, file_, 0, true);
        ASSERT_FALSE(r.has_value()) << c.fault.dump();
        EXPECT_NE(r.error().chain_text().find(c.error), std::string::npos) << r.error().chain_text();
        EXPECT_FALSE(fs::exists(file_.target));
        // The rerun meets no fault. It must not take over bytes of the failed part as done, or the
        // comparison with the source would fail.
        ASSERT_TRUE(download_file_parts(link_, file_, 0, true).has_value()) << c.fault.dump();
        expect_complete();
    }
}

TEST_F(RangedDownload, SingleStreamResumesFromThePartFile) {
    std::ofstream(part_file_of(file_.target), std::ios::binary) << data_.substr(0, 5000);
    ASSERT_TRUE(download_file_range(link_, file_, true).has_value());
    expect_complete();
    // The 5000 bytes on disk become the start of an open-ended range, so only the rest travels.
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"bytes=5000-"}));

    // An answer of the whole file rewrites from the start.
    fs::remove(file_.target);
    server_->clear_log();
    // The planted bytes are wrong on purpose: if the whole-file answer were appended to them, the
    // target would begin with 5000 x's and be 5000 bytes too long.
    std::ofstream(part_file_of(file_.target), std::ios::binary) << std::string(5000, 'x');
    fault({{"ignore_range", true}});
    ASSERT_TRUE(download_file_range(link_, file_, true).has_value());
    expect_complete();

    // A part file with a done marker holds parts anywhere: never appended to.
    fs::remove(file_.target);
    server_->clear_log();
    std::ofstream(part_file_of(file_.target), std::ios::binary) << data_.substr(0, 5000);
    std::ofstream(done_marker_of(file_.target)) << "1\n";
    ASSERT_TRUE(download_file_range(link_, file_, true).has_value());
    expect_complete();
    // The same 5000 bytes led to "bytes=5000-" above; the marker beside them is what makes the
    // stream start from nothing.
    EXPECT_EQ(ranges_asked(), (std::vector<std::string>{"none"}));

    // A shorter target is never appended to: only the part file carries on.
    fs::remove(file_.target);
    std::ofstream(file_.target, std::ios::binary) << "old";
    ASSERT_TRUE(download_file_range(link_, file_, true).has_value());
    expect_complete();
}

TEST_F(RangedDownload, SingleStreamStopsAtTheSize) {
    PlannedFile smaller = file_;
    // The server still sends the full file, so the stream runs past the 1000 bytes planned.
    smaller.size = 1000;
    auto r = download_file_range(link_, smaller, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "the server sent more than the file holds");
    // After too many bytes the part file is removed, so no later run can resume from it.
    EXPECT_FALSE(fs::exists(part_file_of(file_.target)));
    EXPECT_FALSE(fs::exists(file_.target));

    fault({{"cut_after", 7000}});
    r = download_file_range(link_, file_, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().chain_text().starts_with("the download broke off")) << r.error().chain_text();
    // A broken connection, unlike an overrun, keeps what arrived: exactly 7000 bytes, from which
    // the next call carries on.
    EXPECT_EQ(fs::file_size(part_file_of(file_.target)), 7000u);
    ASSERT_TRUE(download_file_range(link_, file_, true).has_value());
    expect_complete();
}

TEST_F(RangedDownload, SilentBodyBreaksOff) {
    HttpSettings s;
    // The pause of 3000 ms between chunks is ten times this limit, so the body counts as silent
    // although the connection stays open.
    s.idle_timeout = 300ms;
    PackageLink quick = make_link(s);
    fault({{"chunk", 4096}, {"chunk_delay_ms", 3000}});
    auto r = download_file_range(quick, file_, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("timed out"), std::string::npos) << r.error().chain_text();
}

TEST_F(RangedDownload, LinkedOrForeignPartFileIsRefused) {
    // The link points to a file that does not exist. Opening it for writing would create that
    // file, so its absence afterwards shows that the link was not followed.
    fs::create_symlink(tmp_ / "elsewhere", part_file_of(file_.target));
    auto r = download_file_parts(link_, file_, 0, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().chain_text().find("refusing a linked part file"), std::string::npos) << r.error().chain_text();
    EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
    // The link is still in place, and the single stream has to refuse it as well.
    r = download_file_range(link_, file_, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_FALSE(fs::exists(tmp_ / "elsewhere"));
}

}  // namespace
