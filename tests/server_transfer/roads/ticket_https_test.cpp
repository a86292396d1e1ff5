// Ticket transfers over HTTPS against the test server: ranged downloads into the engine's part
// file with resume, their answer faults, and part uploads with their checksums and resume.

#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/delta_calls.hpp"
#include "engine/data/delta_plan.hpp"
#include "engine/data/part_file.hpp"
#include "engine/data/part_record.hpp"
#include "engine/data/place.hpp"
#include "pieces/piece_size.hpp"
#include "platform/retry_class.hpp"
#include "platform/state_file.hpp"
#include "server_transfer/clashes/local_digests.hpp"
#include "server_transfer/roads/ticket_download.hpp"
#include "server_transfer/roads/ticket_upload.hpp"
#include "server_transfer/ticket_server_fixture.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::json;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;

const std::string kContent = "/api/v1/transfers/ticket/content";
const std::string kUploads = "/api/v1/transfers/ticket/uploads";

void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

class TicketHttps : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        api_ = client_on(clock_);
    }

    fs::path local() const { return tmp_.path() / "local"; }

    // A one-file download of `bytes` (stored as big.bin), fetched to local()/big.bin.
    std::pair<Ticket, DownloadEntry> one_file(const std::string& bytes) {
        write_file(store() / "big.bin", bytes);
        Ticket t = mint({{"v", 1}, {"d", "download"}, {"n", "big.bin"}});
        fs::create_directories(local());
        auto m = path_meta(store() / "big.bin");
        return {t, DownloadEntry{m->mtime_sec, "", local() / "big.bin", bytes.size(), {}}};
    }

    // A folder download of `files` (name and bytes, stored below tree/), each fetched to local()/name.
    std::pair<Ticket, std::vector<DownloadEntry>> folder(const std::vector<std::pair<std::string, std::string>>& files,
                                                         json extra = json::object()) {
        std::vector<DownloadEntry> entries;
        for (const auto& [name, bytes] : files) {
            write_file(store() / "tree" / name, bytes);
            entries.push_back(DownloadEntry{path_meta(store() / "tree" / name)->mtime_sec, name, local() / name,
                                            bytes.size(), local()});
        }
        json request = {{"v", 2}, {"d", "download"}, {"n", "tree"}};
        request.update(extra);
        fs::create_directories(local());
        return {mint(request), entries};
    }

    Result<DownloadOutcome> download(const Ticket& t, const std::vector<DownloadEntry>& e, std::uint64_t conns = 4,
                                     HttpsProgress progress = {}) {
        return ranged_download(api_, t, e, conns, stop_, progress);
    }

    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests(kContent)) out.push_back(testserver::logged_header(r, "range").value_or(""));
        return out;
    }

    testserver::FakeClock clock_;
    ApiClient api_;
    std::atomic<bool> stop_{false};
};

// The ticket road's piece sizes; the cutting into jobs is the ranged fetch's (tests/api).
TEST(RangeJobs, PieceSizes) {
    EXPECT_EQ(range_piece_size(10ull << 20, 8), 1ull << 20);
    EXPECT_EQ(range_piece_size(100ull << 30, 8), 8ull << 20);
    EXPECT_EQ(range_piece_size(64ull << 20, 0), 8ull << 20);  // 0 connections count as 1
    EXPECT_EQ(range_piece_size(64ull << 20, 2), 4ull << 20);
}

TEST_F(TicketHttps, DownloadIsByteIdenticalAndTidy) {
    const std::string bytes = random_bytes(5'000'000, 1);
    auto [t, e] = one_file(bytes);
    std::uint64_t last = 0;
    auto out = download(t, {e}, 4, [&](std::uint64_t n) { last = n; });
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_TRUE(out->finished);
    EXPECT_EQ(out->bytes, bytes.size());
    EXPECT_EQ(last, bytes.size());
    EXPECT_EQ(slurp(e.dest), bytes);
    EXPECT_EQ(path_meta(e.dest)->mode & 0777, new_file_mode());  // owner-only only while it filled
    EXPECT_EQ(std::distance(fs::directory_iterator(local()), fs::directory_iterator()), 1);  // nothing beside it
    // Telling the server is the route's, once the files are in place.
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/done").empty());
    EXPECT_EQ(ranges_asked().size(), 5u);  // 1 MiB pieces
    EXPECT_EQ(testserver::logged_header(server_->requests(kContent)[0], "x-ostrand-ticket"), t.token);
}

TEST_F(TicketHttps, ResumesFromTheEnginesRecordAndFetchesOnlyTheRest) {
    const std::string bytes = random_bytes(3'000'000, 2);
    auto [t, e] = one_file(bytes);
    const fs::path part = *part_file_name(e.dest);
    write_file(part, bytes.substr(0, 1'048'576) + std::string(bytes.size() - 1'048'576, 'x'));
    ASSERT_TRUE(write_state_file(resume_path_of(part),
                                 write_resume_record(ResumeState{1, bytes.size(), e.modified, {{0, 1'048'576}}})));
    auto out = download(t, {e});
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->bytes, bytes.size() - 1'048'576);
    auto asked = ranges_asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"bytes=1048576-2097151", "bytes=2097152-2999999"}));
    EXPECT_EQ(slurp(e.dest), bytes);
    EXPECT_FALSE(fs::exists(resume_path_of(part)));

    // A record of another time is not this file's: everything comes again.
    const std::string again = random_bytes(3'000'000, 3);
    auto [t2, e2] = one_file(again);
    write_file(part, std::string(again.size(), 'x'));
    ASSERT_TRUE(write_state_file(resume_path_of(part),
                                 write_resume_record(ResumeState{1, again.size(), *e2.modified + 1, {{0, 2'000'000}}})));
    server_->clear_log();
    ASSERT_TRUE(download(t2, {e2}));
    EXPECT_EQ(ranges_asked().size(), 3u);
    EXPECT_EQ(slurp(e2.dest), again);
}

// Two copies to one name: while a first copy (of either road) holds the part file, a second is
// refused as the engine's copies refuse it, asks the server nothing and leaves the first copy's
// part file and record as they were; once the first lets go, the second carries on from them.
TEST_F(TicketHttps, ASecondCopyToTheSameNameWaitsForTheFirstToLetGo) {
    const std::string bytes = random_bytes(3'000'000, 2);
    auto [t, e] = one_file(bytes);
    const fs::path part = *part_file_name(e.dest);
    const std::string part_bytes = bytes.substr(0, 1'048'576) + std::string(bytes.size() - 1'048'576, 'x');
    write_file(part, part_bytes);
    fs::permissions(part, fs::perms::owner_read | fs::perms::owner_write);
    const std::string record = write_resume_record(ResumeState{1, bytes.size(), e.modified, {{0, 1'048'576}}});
    ASSERT_TRUE(write_state_file(resume_path_of(part), record));
    const auto ino = path_meta_nofollow(part)->ino;

    // The first copy's hold on its part file, taken as every road takes it.
    auto first = take_part(*place_of_path(part), e.dest, PartKind::file, [](const File&) { return true; });
    ASSERT_TRUE(first.has_value());
    ASSERT_FALSE(first->fresh);
    auto out = download(t, {e});
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().chain_text().find("another copy is writing " + e.dest.string()), std::string::npos)
        << out.error().chain_text();
    EXPECT_EQ(retry_class(out.error()), Retry::Local);
    EXPECT_EQ(path_meta_nofollow(part)->ino, ino);
    EXPECT_TRUE(slurp(part) == part_bytes) << "the first copy's part file changed";
    EXPECT_EQ(slurp(resume_path_of(part)), record);
    EXPECT_FALSE(fs::exists(e.dest));
    EXPECT_TRUE(ranges_asked().empty());

    first->file.reset();  // the first copy ends
    out = download(t, {e});
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(out->bytes, bytes.size() - 1'048'576);
    EXPECT_EQ(slurp(e.dest), bytes);
}

// Every part file of a folder stays held until it is placed: a folder of more files than the usual
// limit on open descriptors still arrives whole.
TEST_F(TicketHttps, AFolderOfMoreFilesThanTheUsualOpenLimitArrives) {
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    if (was.rlim_max < 1024) GTEST_SKIP() << "the system allows too few open files";
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 300; ++i) files.emplace_back(fmt::format("f{}.bin", i), random_bytes(64, 100 + i));
    auto [t, entries] = folder(files);
    rlimit low = was;
    low.rlim_cur = 128;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto out = download(t, entries);
    ::setrlimit(RLIMIT_NOFILE, &was);
    ASSERT_TRUE(out) << out.error().chain_text();
    for (std::size_t i = 0; i < files.size(); ++i) EXPECT_EQ(slurp(entries[i].dest), files[i].second) << files[i].first;
}

TEST_F(TicketHttps, AnswerFaultsFailTheJobAndRecordNothingOfIt) {
    const std::string bytes = random_bytes(2'500'000, 4);
    const std::string host = api_.host_label;
    struct Case {
        const char* name;
        json fault;
        std::string error;
    } cases[] = {
        {"shifted range", {{"range_shift", {10, 10}}}, host + " sent another part of the file than was asked for"},
        {"wrong Content-Range", {{"content_range", "bytes 0-9/99"}}, host + " sent another part of the file than was asked for"},
        {"whole file for a part", {{"ignore_range", true}}, host + " sent the whole file when part of it was asked for"},
        {"short body", {{"cut_after", 1000}}, "the download from " + host + " broke off"},
        {"long body", {{"range_shift", {0, 10}}, {"content_range", "bytes 0-1048575/2500000"}}, host + " sent more than was asked for"},
        {"refusal", {{"status", 403}, {"body", R"({"error":{"code":"no","message":"not yours"}})"}}, "not yours"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local());
        auto [t, e] = one_file(bytes);
        json f = c.fault;
        f["path"] = kContent;
        f["header"] = {"range", "bytes=0-"};
        server_->fault(f);
        auto out = download(t, {e}, 1);
        ASSERT_FALSE(out);
        EXPECT_NE(out.error().chain_text().find(c.error), std::string::npos) << out.error().chain_text();
        EXPECT_FALSE(fs::exists(e.dest));
        // Nothing of the failed first range is claimed; the next run asks for it again.
        auto st = read_resume_record(*part_file_name(e.dest), resume_path_of(*part_file_name(e.dest)), bytes.size(), e.modified);
        if (st) {
            for (auto [s, end] : st->ranges) EXPECT_GE(s, 1'048'576u);
        }
        server_->clear_faults();
        ASSERT_TRUE(download(t, {e}, 1));
        EXPECT_EQ(slurp(e.dest), bytes);
    }
    // A 200 with the whole file is taken when the whole file was asked for.
    fs::remove_all(local());
    const std::string small = random_bytes(300'000, 18);
    auto [t, e] = one_file(small);
    server_->fault({{"path", kContent}, {"ignore_range", true}});
    auto out = download(t, {e}, 1);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(slurp(e.dest), small);
}

TEST_F(TicketHttps, BusyAnswersAreWaitedOutOnTheClock) {
    const std::string bytes = random_bytes(100'000, 5);
    struct Case {
        int status;
        const char* retry_after;
        std::chrono::seconds wait;
    } cases[] = {{409, "7", 7s},   {409, "0", 0s},    {409, "500", 500s}, {409, "+3", 5s},
                 {409, "7s", 5s},  {503, "-5", 1s},  {503, "Wed, 21 Oct 2015 07:28:00 GMT", 0s},
                 {503, " 30\t", 30s}, {503, "+", 1s}, {503, "3 0", 1s},
                 {429, "4", 4s}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.status, c.retry_after));
        fs::remove_all(local());
        auto [t, e] = one_file(bytes);
        server_->fault({{"path", kContent}, {"status", c.status}, {"headers", {{"Retry-After", c.retry_after}}}, {"body", "{}"}});
        const auto before = clock_.sleeps().size();
        server_->clear_log();
        auto out = download(t, {e}, 1);
        ASSERT_TRUE(out) << out.error().chain_text();
        // One wait, between the busy answer and the one that brought the bytes; a stoppable worker
        // sits it out in slices, so the slices are summed.
        ASSERT_EQ(server_->requests(kContent).size(), 2u);
        std::chrono::nanoseconds waited{0};
        for (std::size_t i = before; i < clock_.sleeps().size(); ++i) waited += clock_.sleeps()[i];
        // Without a Retry-After of its own a 503 takes the first try's pause, less up to a quarter.
        if (c.status == 503 && c.wait == 1s)
            EXPECT_TRUE(waited >= 750ms && waited <= 1s);
        else
            EXPECT_EQ(waited, c.wait);
        EXPECT_EQ(slurp(e.dest), bytes);
    }
    // A conflict that lasts: asked again within the call's ten tries, then the refusal.
    fs::remove_all(local());
    auto [t, e] = one_file(bytes);
    server_->clear_log();
    server_->fault({{"path", kContent}, {"status", 409}, {"times", 100}, {"body", R"({"error":{"code":"busy","message":"in use"}})"}});
    auto out = download(t, {e}, 1);
    ASSERT_FALSE(out);
    // The refusal names its status, the file and the range over the server's words.
    EXPECT_EQ(out.error().chain_text(), api_.host_label + " answered 409 Conflict to bytes 0-99999 of big.bin: in use");
    EXPECT_EQ(server_->requests(kContent).size(), 10u);
    // Busy that lasts: the same, its status said once.
    fs::remove_all(local());
    auto [t2, e2] = one_file(bytes);
    server_->clear_log();
    server_->clear_faults();
    server_->fault({{"path", kContent}, {"status", 503}, {"times", 1000}, {"body", "{}"}});
    out = download(t2, {e2}, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain_text(), api_.host_label + " answered 503 Service Unavailable to bytes 0-99999 of big.bin");
    EXPECT_EQ(server_->requests(kContent).size(), 10u);
    server_->clear_faults();
}

TEST_F(TicketHttps, StopRecordsWhatArrivedAndTheNextRunFetchesTheRest) {
    const std::string bytes = random_bytes(6'000'000, 6);
    auto [t, e] = one_file(bytes);
    server_->load({{"ticket_https", {{"rate", 4'000'000}}}});
    auto out = download(t, {e}, 2, [&](std::uint64_t n) {
        if (n >= 1'500'000) stop_ = true;
    });
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_FALSE(out->finished);
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/done").empty());
    const fs::path part = *part_file_name(e.dest);
    auto st = read_resume_record(part, resume_path_of(part), bytes.size(), e.modified);
    ASSERT_TRUE(st);
    std::uint64_t held = 0;
    for (auto [s, end] : st->ranges) held += end - s;
    EXPECT_GE(held, 1'000'000u);
    stop_ = false;
    server_->load({});
    auto rest = download(t, {e}, 2);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->finished);
    EXPECT_EQ(rest->bytes, bytes.size() - held);
    EXPECT_EQ(slurp(e.dest), bytes);
}

// The runs a delta plan names come from the older copy at the destination before any range is
// asked for; they count as held, not as fetched, and the plan serves once.
TEST_F(TicketHttps, ADeltaPlanIsCopiedLocallyAndOnlyTheRestIsAsked) {
    const std::string bytes = random_bytes(5'000'000, 10);
    // The older copy: 1000 bytes more at the front and 100 000 bytes that differ.
    const std::string older = random_bytes(1000, 11) + bytes.substr(0, 1'500'000) + random_bytes(100'000, 12) +
                              bytes.substr(1'600'000);
    struct Case {
        const char* name;
        bool with_time;
        bool record;           // an earlier run already holds [1550000, 1600000)
        bool basis_touched;    // the older copy changed after the plan was made
        std::vector<std::string> asked;
        std::uint64_t fetched;
    } cases[] = {
        {"plan used", true, false, false, {"bytes=1500000-1599999"}, 100'000},
        {"plan beside an earlier run", true, true, false, {"bytes=1500000-1549999"}, 50'000},
        {"entry without a time", false, false, false, {}, 5'000'000},
        {"older copy changed since", true, false, true, {}, 5'000'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local());
        auto [t, e] = one_file(bytes);
        const std::int64_t mtime = *e.modified;
        if (!c.with_time) e.modified.reset();
        write_file(e.dest, older);
        const fs::path part = *part_file_name(e.dest);
        auto dm = path_meta(e.dest);
        ASSERT_TRUE(dm);
        Plan plan{1, bytes.size(), mtime, fs::absolute(e.dest).string(), dm->size, *mtime_ns(*dm),
                  {{0, 1000, 1'500'000}, {1'600'000, 1'601'000, 3'400'000}}};
        if (c.basis_touched) plan.basis_changed += 1'000'000'000;
        ASSERT_TRUE(write_seed_plan_beside(*place_of_path(part), plan));
        if (c.record) {
            write_file(part, std::string(1'550'000, 'x') + bytes.substr(1'550'000, 50'000) + std::string(3'400'000, 'x'));
            ASSERT_TRUE(write_state_file(resume_path_of(part),
                                         write_resume_record(ResumeState{1, bytes.size(), mtime, {{1'550'000, 1'600'000}}})));
        }
        server_->clear_log();
        std::optional<std::uint64_t> first;
        auto out = download(t, {e}, 4, [&](std::uint64_t n) {
            if (!first) first = n;
        });
        ASSERT_TRUE(out) << out.error().chain_text();
        EXPECT_TRUE(out->finished);
        EXPECT_EQ(out->bytes, c.fetched);
        ASSERT_TRUE(first);
        EXPECT_EQ(*first, bytes.size() - c.fetched);  // the copied runs count as held from the start
        auto asked = ranges_asked();
        std::sort(asked.begin(), asked.end());
        if (c.fetched == bytes.size()) EXPECT_EQ(asked.size(), 5u);
        else EXPECT_EQ(asked, c.asked);
        EXPECT_TRUE(slurp(e.dest) == bytes);
        EXPECT_EQ(std::distance(fs::directory_iterator(local()), fs::directory_iterator()), 1);  // plan and record gone
    }
}

TEST_F(TicketHttps, EmptyFilesAndLinksAreNeverWrittenThrough) {
    const fs::path outside = tmp_.path() / "outside.txt";
    write_file(outside, "keep me");
    write_file(store() / "tree" / "empty", "");
    write_file(store() / "tree" / "full", "0123456789");
    Ticket t = mint({{"v", 2}, {"d", "download"}, {"n", "tree"}});
    fs::create_directories(local());
    fs::create_symlink(outside, local() / "empty");
    fs::create_symlink(outside, local() / ".full.ostrand-part");
    ASSERT_TRUE(write_state_file(local() / ".full.ostrand-part.resume", write_resume_record(ResumeState{1, 10, 0, {{0, 5}}})));
    auto out = download(t, {DownloadEntry{0, "empty", local() / "empty", 0, {}}, DownloadEntry{0, "full", local() / "full", 10, {}}});
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_EQ(slurp(outside), "keep me");
    EXPECT_FALSE(fs::is_symlink(local() / "empty"));
    EXPECT_EQ(slurp(local() / "empty"), "");
    EXPECT_EQ(slurp(local() / "full"), "0123456789");
    EXPECT_EQ(server_->requests(kContent).size(), 1u);
    EXPECT_EQ(server_->requests(kContent)[0]["query"], "path=full");
}

TEST_F(TicketHttps, AListedFilesFoldersAreNeverPassedThroughALink) {
    // The listing placed these below local(); a link then stands on their way.
    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside);
    write_file(store() / "tree" / "sub" / "full", "0123456789");
    write_file(store() / "tree" / "sub" / "deep" / "empty", "");
    Ticket t = mint({{"v", 2}, {"d", "download"}, {"n", "tree"}});
    fs::create_directories(local());
    fs::create_directory_symlink(outside, local() / "sub");
    for (const auto& e : {DownloadEntry{0, "sub/full", local() / "sub" / "full", 10, local()},
                          DownloadEntry{0, "sub/deep/empty", local() / "sub" / "deep" / "empty", 0, local()}}) {
        SCOPED_TRACE(e.name);
        auto out = download(t, {e});
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().chain_text().rfind("cannot create " + e.dest.parent_path().string() + ": ", 0), 0u)
            << out.error().chain_text();
        EXPECT_TRUE(fs::is_empty(outside));
    }
    EXPECT_TRUE(server_->requests(kContent).empty());
}

// Every file of a folder is read back against the checksum the server gives for it (the clash call
// with checksums on names each one) before it takes its name: a well-formed 206 of other bytes fails
// the download and leaves nothing of that file, and the rerun places every file verified.
TEST_F(TicketHttps, FolderFilesAreCheckedAgainstTheirOwnChecksums) {
    const std::string a = random_bytes(3'000'000, 20), b = random_bytes(200'000, 21);
    auto [t, entries] = folder({{"a.bin", a}, {"sub/b.bin", b}});
    server_->fault({{"path", kContent}, {"query_contains", "path=a.bin"}, {"header", {"range", "bytes=1048576-"}},
                    {"range_shift", {1, 1}}, {"content_range", "bytes 1048576-2097151/3000000"}});
    auto out = download(t, entries, 1);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().chain_text(),
              "a.bin from " + api_.host_label + " does not match the server's BLAKE3 checksum; what arrived was dropped");
    // The next try fetches it again.
    EXPECT_EQ(retry_class(out.error()), Retry::Again);
    EXPECT_FALSE(fs::exists(local() / "a.bin"));
    EXPECT_FALSE(fs::exists(local() / ".a.bin.ostrand-part"));
    EXPECT_FALSE(fs::exists(local() / ".a.bin.ostrand-part.resume"));
    auto asked = server_->requests("/api/v1/transfers/ticket/clashes");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0]["body"], fmt::format(R"({{"files":[{{"bytes":3000000,"path":"a.bin"}},{{"bytes":200000,"path":"sub/b.bin"}}],"lane":{}}})",
                                            t.lane_ids.front()));

    out = download(t, entries, 1);
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_TRUE(out->finished);
    EXPECT_TRUE(out->verified);
    EXPECT_TRUE(slurp(local() / "a.bin") == a);
    EXPECT_TRUE(slurp(local() / "sub" / "b.bin") == b);
}

// Whether a folder download says it was verified: only when the server gave a checksum for every
// file, waited for while it reads its copies; a file it describes without one, or a clash call it
// refuses, leaves the download unverified but complete.
TEST_F(TicketHttps, AFolderIsVerifiedOnlyWhenEveryFileHadAChecksum) {
    const std::string a = random_bytes(1'500'000, 22), b = random_bytes(10'000, 23);
    struct Case {
        const char* name;
        json mint;       // added to the ticket
        json fault;      // on the clash call
        bool verified;
        std::size_t clash_calls;
    } cases[] = {
        {"every file described", json::object(), json(), true, 1},
        {"the server still reading one", {{"checking", 1}}, json(), true, 2},
        {"one file without a checksum", json::object(),
         {{"status", 200}, {"body", R"({"clashes":[{"path":"sub/b.bin","bytes":10000}]})"}}, false, 1},
        {"the clash call refused", json::object(),
         {{"status", 404}, {"body", R"({"error":{"code":"x","message":"no"}})"}}, false, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(local());
        fs::remove_all(store() / "tree");
        auto [t, entries] = folder({{"a.bin", a}, {"sub/b.bin", b}}, c.mint);
        server_->clear_log();
        if (!c.fault.is_null()) {
            json f = c.fault;
            f["path"] = "/api/v1/transfers/ticket/clashes";
            server_->fault(f);
        }
        auto out = download(t, entries);
        ASSERT_TRUE(out) << out.error().chain_text();
        EXPECT_TRUE(out->finished);
        EXPECT_EQ(out->verified, c.verified);
        EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/clashes").size(), c.clash_calls);
        EXPECT_TRUE(slurp(local() / "a.bin") == a);
        EXPECT_TRUE(slurp(local() / "sub" / "b.bin") == b);
    }
}

// The resume record lives beside the part file and goes through the same folder walk: a link put in
// place of the file's folder while a range arrives is met when the record is written, the download
// fails, and nothing is written where the link leads.
TEST_F(TicketHttps, ARecordIsNeverWrittenThroughALinkPlantedMidRun) {
    const fs::path outside = tmp_.path() / "outside";
    fs::create_directories(outside);
    auto [t, entries] = folder({{"sub/b.bin", random_bytes(3'000'000, 24)}});
    bool planted = false;
    auto out = download(t, entries, 1, [&](std::uint64_t held) {
        if (planted || held == 0) return;  // once the first range's bytes are coming in
        planted = true;
        fs::rename(local() / "sub", local() / "moved");
        fs::create_directory_symlink(outside, local() / "sub");
    });
    ASSERT_TRUE(planted);
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().chain_text().find((local() / "sub").string() + " is a link"), std::string::npos)
        << out.error().chain_text();
    EXPECT_TRUE(fs::is_empty(outside));
}

// What another user made at the resume record's name in a shared folder is stood aside from as
// one at the part file's name is: the download lands through a part of its own, and what they made
// is left as it was, by root too, with nothing of the copy's own beside it.
TEST_F(TicketHttps, AnotherUsersEntryAtTheRecordsNameIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make files of another user";
    const std::string bytes = random_bytes(2'000'000, 25);
    auto [t, e] = one_file(bytes);
    ASSERT_EQ(::chmod(local().c_str(), 01777), 0);
    const fs::path record = resume_path_of(*part_file_name(e.dest)), victim = tmp_.path() / "victim";
    write_file(victim, "precious");
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"a file", [&] { write_file(record, "theirs"); }},
        {"a link", [&] { fs::create_symlink(victim, record); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->clear_log();
        c.plant();
        ASSERT_EQ(::lchown(record.c_str(), 65534, 65534), 0);
        auto out = download(t, {e});
        ASSERT_TRUE(out) << out.error().chain_text();
        EXPECT_EQ(slurp(e.dest), bytes);
        struct stat st {};
        ASSERT_EQ(::lstat(record.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        if (!S_ISLNK(st.st_mode)) EXPECT_EQ(slurp(record), "theirs");
        EXPECT_EQ(slurp(victim), "precious");
        EXPECT_EQ(std::distance(fs::directory_iterator(local()), fs::directory_iterator()), 2) << "nothing else beside it";
        fs::remove(record);
        fs::remove(e.dest);
    }
}

TEST(UploadParts, CountsAndNames) {
    EXPECT_EQ(upload_fingerprint(10, 2, 5), "10-2000000005");
    EXPECT_EQ(upload_fingerprint(10, -2, 5), "10-0");
    EXPECT_EQ(missing_parts(10, 4, {{0, true}, {1, false}, {9, true}}), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(missing_parts(8, 4, {}), (std::vector<std::uint64_t>{0, 1}));
    EXPECT_TRUE(missing_parts(0, 4, {}).empty());
    ApiClient api;
    api.host_label = "h";
    EXPECT_EQ(*upload_id_segment(api, "a/b c"), "a%2Fb%20c");
    for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(upload_id_segment(api, bad)) << bad;
}

TEST_F(TicketHttps, UploadSendsCheckedPartsAndResumes) {
    const std::string bytes = random_bytes(5'000'000, 7);
    write_file(local() / "up.bin", bytes);
    Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "up.bin"}});
    server_->load({{"ticket_https", {{"partBytes", 1'000'000}, {"maxInFlight", 2}}}});
    server_->fault({{"method", "PUT"}, {"path_prefix", kUploads + "/"}, {"query_contains", "checksum="},
                    {"header", {"content-length", "1000000"}}, {"times", 1}, {"status", 500},
                    {"body", R"({"error":{"code":"x","message":"disk trouble"}})"}});
    std::atomic<std::uint64_t> counter{0};
    // One try a call, so that the refused part ends this run.
    api_.tries = {.max_tries = 1};
    auto first = upload_file_parts(api_, t, UploadEntry{"", local() / "up.bin"}, 4, nullptr, counter, {});
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().chain_text(), "a part of the upload failed: 127.0.0.1:" + std::to_string(server_->port()) +
                                              " answered 500 Internal Server Error: disk trouble");
    server_->clear_log();
    std::atomic<std::uint64_t> again{0};
    auto second = upload_file_parts(api_, t, UploadEntry{"", local() / "up.bin"}, 4, nullptr, again, {});
    ASSERT_TRUE(second) << second.error().chain_text();
    EXPECT_TRUE(second->complete);
    EXPECT_EQ(again.load(), bytes.size());
    EXPECT_EQ(slurp(store() / "up.bin"), bytes);
    std::size_t puts = 0;
    for (const auto& r : server_->log())
        if (r["method"] == "PUT") ++puts;
    EXPECT_EQ(second->bytes, puts * 1'000'000);
    EXPECT_LT(puts, 5u);  // what the server held was not sent again
    auto finish = server_->requests(kUploads + "/up1/finish");
    ASSERT_EQ(finish.size(), 1u);
    EXPECT_EQ(finish[0]["body"], fmt::format(R"({{"checksum":"{}"}})", *hash_file_blake3(local() / "up.bin", {})));
    EXPECT_EQ(server_->requests(kUploads)[0]["body"].get<std::string>().find(R"({"fingerprint":"5000000-)"), 0u);
}

// The create call's body, exactly as the server reads it: the path only when the entry names one.
TEST_F(TicketHttps, UploadCreateBodies) {
    write_file(local() / "b.bin", "12345");
    auto meta = path_meta(local() / "b.bin");
    ASSERT_TRUE(meta);
    const std::string print = upload_fingerprint(5, meta->mtime_sec, meta->mtime_nsec);
    Ticket t = mint({{"v", 1}, {"d", "upload"}});
    const std::pair<std::string, std::string> cases[] = {
        {"", fmt::format(R"({{"fingerprint":"{}","size":5}})", print)},
        {"d/b \"é\".bin", fmt::format(R"({{"fingerprint":"{}","path":"d/b \"é\".bin","size":5}})", print)},
    };
    for (const auto& [name, want] : cases) {
        server_->clear_log();
        server_->fault({{"method", "POST"}, {"path", kUploads}, {"status", 400},
                        {"body", R"({"error":{"code":"x","message":"no"}})"}});
        std::atomic<std::uint64_t> counter{0};
        EXPECT_FALSE(upload_file_parts(api_, t, UploadEntry{name, local() / "b.bin"}, 4, nullptr, counter, {}));
        auto asked = server_->requests(kUploads);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0]["body"], want);
    }
}

TEST_F(TicketHttps, UploadAnswerFaults) {
    write_file(local() / "up.bin", random_bytes(3000, 8));
    Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "up.bin"}});
    const std::string unreadable = api_.host_label + " answered in a way this version does not understand";
    struct Case {
        const char* name;
        std::string answer;
        std::string error;
    } cases[] = {
        {"partBytes 0", R"({"id":"u","partBytes":0,"parts":[],"received":0,"maxInFlight":4})", unreadable + ": partBytes 0 for a file of 3000 bytes"},
        {"id ..", R"({"id":"..","partBytes":1000,"parts":[],"received":0,"maxInFlight":4})", unreadable},
        {"missing member", R"({"id":"u","partBytes":1000,"parts":[],"received":0})", unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server_->fault({{"path", kUploads}, {"status", 200}, {"body", c.answer}});
        std::atomic<std::uint64_t> counter{0};
        auto r = upload_file_parts(api_, t, UploadEntry{"", local() / "up.bin"}, 4, nullptr, counter, {});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text().find(c.error), 0u) << r.error().chain_text();
    }
    // Busy, then the answer: asked again 5 s later on the clock.
    server_->fault({{"path", kUploads}, {"status", 409}, {"body", R"({"error":{"code":"busy","message":"wait"}})"}});
    std::atomic<std::uint64_t> counter{0};
    auto r = upload_file_parts(api_, t, UploadEntry{"", local() / "up.bin"}, 4, nullptr, counter, {});
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(clock_.sleeps().back(), 5s);
    // Stopped before any part: halted, no finish.
    write_file(local() / "two.bin", random_bytes(3000, 9));
    Ticket t2 = mint({{"v", 1}, {"d", "upload"}, {"n", "two.bin"}});
    std::atomic<bool> stop{true};
    server_->clear_log();
    auto halted = upload_file_parts(api_, t2, UploadEntry{"", local() / "two.bin"}, 4, &stop, counter, {});
    ASSERT_TRUE(halted);
    EXPECT_FALSE(halted->complete);
    EXPECT_TRUE(server_->requests(kUploads + "/up3/finish").empty());
}

// The create answer is read in its object form and in its array form (members in order), for the
// view and for each part alike.
TEST(UploadParts, ViewAndPartViewReadInBothForms) {
    struct Case {
        const char* name;
        const char* text;
        bool good;
    } cases[] = {
        {"objects", R"({"id":"u","partBytes":4,"parts":[{"index":1,"received":true}],"received":4,"maxInFlight":2})", true},
        {"arrays", R"(["u",4,[[1,true]],4,2])", true},
        {"array view, object parts", R"(["u",4,[{"received":true,"index":1}],4,2])", true},
        {"object view, array parts", R"({"maxInFlight":2,"id":"u","parts":[[1,true]],"partBytes":4,"received":4,"x":[1]})", true},
        {"view one value short", R"(["u",4,[[1,true]],4])", false},
        {"view one value long", R"(["u",4,[[1,true]],4,2,0])", false},
        {"part one value short", R"(["u",4,[[1]],4,2])", false},
        {"part given twice", R"(["u",4,[{"index":1,"index":2,"received":true}],4,2])", false},
        {"part number past 32 bits", R"(["u",4,[[4294967296,true]],4,2])", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto v = ::ostrand::json::from_json<UploadView>(c.text);
        ASSERT_EQ(v.has_value(), c.good) << (v ? "" : v.error().chain_text());
        if (!v) continue;
        EXPECT_EQ(v->id, "u");
        EXPECT_EQ(v->part_bytes, 4u);
        ASSERT_EQ(v->parts.size(), 1u);
        EXPECT_EQ(v->parts[0].index, 1u);
        EXPECT_TRUE(v->parts[0].received);
        EXPECT_EQ(v->received, 4u);
        EXPECT_EQ(v->max_in_flight, 2u);
    }
}

// The parts in flight follow the view's maxInFlight (0 counts as 1) and the connections; the
// server refuses any part beyond what it allowed.
TEST_F(TicketHttps, UploadWorkersFollowMaxInFlight) {
    const std::string bytes = random_bytes(1'600'000, 13);
    write_file(local() / "w.bin", bytes);
    struct Case {
        std::uint64_t max_in_flight;
        std::uint64_t connections;
        std::size_t workers;
    } cases[] = {{0, 8, 1}, {32, 8, 8}, {3, 8, 3}, {32, 0, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("maxInFlight {} connections {}", c.max_in_flight, c.connections));
        Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "w.bin"}});
        server_->load({{"ticket_https", {{"partBytes", 100'000}, {"maxInFlight", c.max_in_flight}, {"partDelayMs", 200}}}});
        std::mutex mu;
        std::set<std::thread::id> threads;
        const auto caller = std::this_thread::get_id();
        std::atomic<std::uint64_t> counter{0};
        auto r = upload_file_parts(api_, t, UploadEntry{"", local() / "w.bin"}, c.connections, nullptr, counter,
                                   [&](std::uint64_t) {
                                       std::lock_guard lock(mu);
                                       if (std::this_thread::get_id() != caller) threads.insert(std::this_thread::get_id());
                                   });
        ASSERT_TRUE(r) << r.error().chain_text();
        EXPECT_TRUE(r->complete);
        EXPECT_EQ(threads.size(), c.workers);
        EXPECT_EQ(slurp(store() / "w.bin"), bytes);
    }
}

// The upload's create call waits out 409 at its own pace (5 s, or the server's Retry-After) for
// 120 s, and 503 as every call does, within the call's tries.
TEST_F(TicketHttps, UploadCreateBusyAnswersOnTheClock) {
    write_file(local() / "c.bin", random_bytes(3000, 14));
    struct Case {
        int status;
        int times;
        const char* retry_after;
        std::chrono::seconds wait;
        std::size_t creates;  // 0: the refusal comes back
        std::size_t failed_after;
    } cases[] = {
        {409, 1, "30", 30s, 2, 0},
        {409, 1, "x", 5s, 2, 0},
        {503, 2, "3", 3s, 3, 0},
        {409, 1000, "20", 20s, 0, 7},   // at 0, 20, ... 120 s
        {503, 1000, "10", 10s, 0, 10},  // the call's ten tries
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} x{}", c.status, c.times));
        Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "c.bin"}});
        server_->clear_log();
        server_->fault({{"path", kUploads}, {"status", c.status}, {"times", c.times},
                        {"headers", {{"Retry-After", c.retry_after}}}, {"body", R"({"error":{"code":"busy","message":"later"}})"}});
        const auto before = clock_.sleeps().size();
        std::atomic<std::uint64_t> counter{0};
        auto r = upload_file_parts(api_, t, UploadEntry{"", local() / "c.bin"}, 4, nullptr, counter, {});
        ASSERT_GT(clock_.sleeps().size(), before);
        EXPECT_EQ(clock_.sleeps().back(), c.wait);
        if (c.creates) {
            ASSERT_TRUE(r) << r.error().chain_text();
            EXPECT_EQ(server_->requests(kUploads).size(), c.creates);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain_text(), "later");
            EXPECT_EQ(server_->requests(kUploads).size(), c.failed_after);
        }
        server_->clear_faults();
    }
}

// What the part size of a view does: a huge one is one part streamed through the fixed buffer; one
// that would cut the file into more parts than can be listed is no answer.
TEST_F(TicketHttps, UploadPartSizesFromTheView) {
    const std::string bytes = random_bytes(3'000'000, 15);
    write_file(local() / "p.bin", bytes);
    Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "p.bin"}});
    server_->load({{"ticket_https", {{"partBytes", 1ull << 62}}}});
    std::atomic<std::uint64_t> counter{0};
    auto r = upload_file_parts(api_, t, UploadEntry{"", local() / "p.bin"}, 4, nullptr, counter, {});
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(r->bytes, bytes.size());
    EXPECT_EQ(server_->requests(kUploads + "/up1/part/0").size(), 1u);
    EXPECT_EQ(slurp(store() / "p.bin"), bytes);

    // A sparse file of 16 MiB and one byte in parts of one byte.
    {
        std::ofstream(local() / "sparse.bin");
        fs::resize_file(local() / "sparse.bin", (16ull << 20) + 1);
    }
    Ticket t2 = mint({{"v", 1}, {"d", "upload"}, {"n", "sparse.bin"}});
    server_->load({{"ticket_https", {{"partBytes", 1}}}});
    server_->clear_log();
    auto many = upload_file_parts(api_, t2, UploadEntry{"", local() / "sparse.bin"}, 4, nullptr, counter, {});
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().chain_text(), api_.host_label + " answered in a way this version does not understand: partBytes 1 "
                                                           "for a file of 16777217 bytes");
    for (const auto& req : server_->log()) EXPECT_NE(req["method"], "PUT");
}

// A slow head is waited for; a stop that comes while the head is awaited ends the range before its
// first byte is written (nothing recorded) and lets a running part finish before the upload halts.
TEST_F(TicketHttps, SlowHeadsAndAStopWhileWaiting) {
    auto stop_when_asked = [this](const std::string& path) {
        return std::jthread([this, path](std::stop_token st) {
            while (!st.stop_requested() && server_->requests(path).empty()) std::this_thread::sleep_for(5ms);
            stop_ = true;
        });
    };
    {
        SCOPED_TRACE("content range");
        const std::string bytes = random_bytes(3'000'000, 16);
        auto [t, e] = one_file(bytes);
        server_->fault({{"path", kContent}, {"delay_ms", 1500}});
        {
            auto watcher = stop_when_asked(kContent);
            auto out = download(t, {e}, 1);
            ASSERT_TRUE(out) << out.error().chain_text();
            EXPECT_FALSE(out->finished);
            EXPECT_EQ(out->bytes, 0u);
        }
        EXPECT_EQ(ranges_asked().size(), 1u);
        EXPECT_FALSE(fs::exists(resume_path_of(*part_file_name(e.dest))));
        EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/done").empty());
        stop_ = false;
        server_->clear_log();
        server_->fault({{"path", kContent}, {"delay_ms", 1000}});
        auto out = download(t, {e}, 1);
        ASSERT_TRUE(out) << out.error().chain_text();
        EXPECT_TRUE(out->finished);
        EXPECT_EQ(ranges_asked().size(), 3u);
        EXPECT_EQ(slurp(e.dest), bytes);
    }
    {
        SCOPED_TRACE("part upload");
        const std::string bytes = random_bytes(3000, 17);
        write_file(local() / "s.bin", bytes);
        Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "s.bin"}});
        server_->load({{"ticket_https", {{"partBytes", 1000}, {"maxInFlight", 1}}}});
        server_->clear_log();
        server_->fault({{"method", "PUT"}, {"path_prefix", kUploads + "/"}, {"delay_ms", 1500}});
        std::atomic<std::uint64_t> counter{0};
        {
            auto watcher = stop_when_asked(kUploads + "/up1/part/0");
            auto halted = upload_file_parts(api_, t, UploadEntry{"", local() / "s.bin"}, 4, &stop_, counter, {});
            ASSERT_TRUE(halted) << halted.error().chain_text();
            EXPECT_FALSE(halted->complete);
            EXPECT_EQ(halted->bytes, 1000u);
        }
        EXPECT_TRUE(server_->requests(kUploads + "/up1/finish").empty());
        stop_ = false;
        auto rest = upload_file_parts(api_, t, UploadEntry{"", local() / "s.bin"}, 4, &stop_, counter, {});
        ASSERT_TRUE(rest) << rest.error().chain_text();
        EXPECT_TRUE(rest->complete);
        EXPECT_EQ(rest->bytes, 2000u);
        EXPECT_EQ(slurp(store() / "s.bin"), bytes);
    }
}

// A stop (a switch to the direct route) drops a range whose answer is late instead of waiting for
// it: the download returns long before the server answers, unfinished, with nothing recorded.
TEST_F(TicketHttps, AStopDropsARangeWhoseAnswerIsLate) {
    const std::string bytes = random_bytes(1'000'000, 18);
    auto [t, e] = one_file(bytes);
    server_->fault({{"path", kContent}, {"delay_ms", 90'000}});
    std::promise<Result<DownloadOutcome>> result;
    auto returned = result.get_future();
    std::jthread worker([&] { result.set_value(download(t, {e}, 1)); });
    while (server_->requests(kContent).empty()) std::this_thread::sleep_for(5ms);
    stop_ = true;
    // Far below the server's delay: a download that waited for the answer fails here.
    ASSERT_EQ(returned.wait_for(30s), std::future_status::ready);
    auto out = returned.get();
    ASSERT_TRUE(out) << out.error().chain_text();
    EXPECT_FALSE(out->finished);
    EXPECT_EQ(out->bytes, 0u);
    EXPECT_FALSE(fs::exists(resume_path_of(*part_file_name(e.dest))));
    EXPECT_TRUE(server_->requests("/api/v1/transfers/ticket/done").empty());
}

}  // namespace
}  // namespace ostrand
