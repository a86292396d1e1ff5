// `get` of a package link driven in this process against the test server, its notices, questions
// and clock those of the test: what it says (over HTTPS and over the data port), what it asks
// before writing over a file here, and the "Done:" line timed on the given clock.

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "server_transfer/drivers/package_transfer.hpp"
#include "server_transfer/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class PackageJobRun : public testserver::ServerTest {
protected:
    PackageJob job() const {
        PackageJob j;
        j.link = {server_->base(), "127.0.0.1", "tok"};
        j.dest = dl().string();
        return j;
    }
    TicketWorld world() { return w_.world(); }
    fs::path dl() const { return tmp_ / "dl"; }
    // A package of src/a.txt ("aaaa") whose file goes on a ticket of its own, the data port silent,
    // so that the route runner takes the ticket's HTTPS.
    void load_one_file_on_its_ticket() {
        fs::create_directories(tmp_ / "src");
        std::ofstream(tmp_ / "src" / "a.txt") << "aaaa";
        server_->load({{"version",
                        {{"version", "2.16.0"},
                         {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                         {"capabilities", {"ticket-https", "data-probe"}}}},
                       {"packages",
                        {{"tok",
                          {{"subject", "Launch"},
                           {"sender", "ann@example.org"},
                           {"dir", (tmp_ / "src").string()},
                           {"fastPath", true},
                           {"fileTicket", {{"silent", true}, {"tcp", false}}},
                           {"stage", (tmp_ / "stage").string()}}}}}});
    }

    ScriptedWorld w_;
};

TEST_F(PackageJobRun, NoticesQuestionAndClockAreTheWorlds) {
    using testserver::json;
    server_->load({{"packages",
                    {{"tok",
                      {{"subject", "Launch"},
                       {"sender", "ann@example.org"},
                       {"files", {{{"path", "a.txt"}, {"data", "aaaa"}}, {{"path", "b.txt"}, {"data", "bb"}}}}}}}}});
    fs::create_directories(dl());
    std::ofstream(dl() / "a.txt") << "here";
    PackageJob j = job();
    j.if_exists = IfExists::ask;
    ASSERT_TRUE(run_package_job(j, world()));
    EXPECT_EQ(w_.asked, std::vector<std::string>{"Replace it?"});
    EXPECT_EQ(read_all(dl() / "a.txt"), "here");
    EXPECT_EQ(read_all(dl() / "b.txt"), "bb");
    EXPECT_TRUE(w_.said.starts_with("\"Launch\" from ann@example.org: 2 files, 6 bytes\nSaving into " + dl().string() +
                                     "\n  getting  b.txt (2 bytes)\n1 of these file is already in that folder:\n  a.txt\n"))
        << w_.said;
    // The clock never moved: no time passed, whatever the real one says.
    EXPECT_TRUE(w_.said.ends_with(
        "  kept  a.txt\nDone: 1 downloaded (2 bytes, 0.0 Mbit/s), 1 already here, 0 failed, in 0s, not verified (the "
        "server gave no checksum)\n"))
        << w_.said;

    // Quiet: only the question's listing is said.
    w_.said.clear();
    w_.asked.clear();
    j.quiet = true;
    ASSERT_TRUE(run_package_job(j, world()));
    EXPECT_TRUE(w_.said.starts_with("2 of these files are already in that folder:\n  a.txt\n")) << w_.said;
    EXPECT_EQ(w_.said.find("Done:"), std::string::npos) << w_.said;
    EXPECT_EQ(w_.said.find("kept"), std::string::npos) << w_.said;
    EXPECT_EQ(w_.asked, std::vector<std::string>{"Replace them?"});
}

// The busy lines of the link's calls (a ticket request, a file's range) are the world's notices,
// waited out on the world's clock, and --quiet silences them as it does the others.
TEST_F(PackageJobRun, BusyLinesAreTheWorldsNotices) {
    using testserver::json;
    fs::create_directories(tmp_ / "src");
    std::ofstream(tmp_ / "src" / "a.txt") << "aaaa";
    std::ofstream(tmp_ / "src" / "b.txt") << "bb";
    const std::string busy = "ostrand: server busy, trying again in 7 s\n";
    struct Case {
        const char* name;
        bool fast_path;
        const char* call;
    } cases[] = {{"a ticket request", true, "/api/v1/r/tok/ticket"}, {"a file's range", false, "/api/v1/r/tok/file"}};
    for (const auto& c : cases) {
        for (bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (quiet ? ", quiet" : ""));
            server_->load({{"packages",
                            {{"tok",
                              {{"subject", "Launch"},
                               {"dir", (tmp_ / "src").string()},
                               {"fastPath", c.fast_path},
                               {"stage", (tmp_ / "stage").string()}}}}}});
            server_->fault({{"path", c.call}, {"status", 503}, {"headers", {{"Retry-After", "7"}}}});
            fs::remove_all(dl());
            w_.said.clear();
            const auto slept = w_.clock.sleeps().size();
            ::testing::internal::CaptureStderr();
            PackageJob j = job();
            j.quiet = quiet;
            auto r = run_package_job(j, world());
            const std::string err = ::testing::internal::GetCapturedStderr();
            ASSERT_TRUE(r) << r.error().chain_text();
            EXPECT_EQ(read_all(dl() / "b.txt"), "bb");
            EXPECT_EQ(err.find("busy"), std::string::npos) << err;
            EXPECT_EQ(w_.said.find(busy) != std::string::npos, !quiet) << w_.said;
            EXPECT_EQ(w_.clock.sleeps().size(), slept + 1);
        }
    }
}

TEST_F(PackageJobRun, FilesTogetherAreSaidToTheWorld) {
    fs::create_directories(tmp_ / "src");
    std::ofstream(tmp_ / "src" / "a.txt") << "aaaa";
    std::ofstream(tmp_ / "src" / "b.txt") << "bb";
    server_->load({{"packages",
                    {{"tok",
                      {{"subject", "Launch"},
                       {"sender", "ann@example.org"},
                       {"dir", (tmp_ / "src").string()},
                       {"fastPath", true},
                       {"stage", (tmp_ / "stage").string()}}}}}});
    PackageJob j = job();
    ASSERT_TRUE(run_package_job(j, world()));
    EXPECT_EQ(read_all(dl() / "a.txt"), "aaaa");
    EXPECT_EQ(read_all(dl() / "b.txt"), "bb");
    EXPECT_NE(w_.said.find("\n  getting  2 files together (6 bytes)\n"), std::string::npos) << w_.said;

    w_.said.clear();
    fs::remove_all(dl());
    j.quiet = true;
    ASSERT_TRUE(run_package_job(j, world()));
    EXPECT_EQ(read_all(dl() / "b.txt"), "bb");
    EXPECT_EQ(w_.said, "");
}

TEST_F(PackageJobRun, OneFilesRouteIsSaidToTheWorld) {
    // The server offers HTTPS for the file's ticket and its data port stays silent: the route
    // runner takes HTTPS and says so.
    load_one_file_on_its_ticket();
    PackageJob j = job();
    ASSERT_TRUE(run_package_job(j, world()));
    EXPECT_EQ(read_all(dl() / "a.txt"), "aaaa");
    EXPECT_NE(w_.said.find("\n  getting  a.txt (4 bytes)\nostrand: connecting to 127.0.0.1:" +
                           std::to_string(server_->port()) + " over HTTPS\n"),
              std::string::npos)
        << w_.said;
}

// A lasting fault of one call of a file is asked as often as the call's tries say: the loop around
// the file begins no new try after it, so it is ten asks, not ten times ten.
TEST_F(PackageJobRun, ALastingFaultOfAFilesRangeIsAskedWithinTheCallsTriesAlone) {
    fs::create_directories(tmp_ / "src");
    std::ofstream(tmp_ / "src" / "a.txt") << "aaaa";
    server_->load({{"packages", {{"tok", {{"subject", "Launch"}, {"dir", (tmp_ / "src").string()}}}}}});
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"status", 500}, {"times", 1000}});
    PackageJob j = job();
    j.quiet = true;
    auto r = run_package_job(j, world());
    ASSERT_FALSE(r);
    EXPECT_EQ(server_->requests("/api/v1/r/tok/file").size(), 10u);
    EXPECT_NE(w_.said.find("failed  a.txt: gave up after 10 tries: "), std::string::npos) << w_.said;
}

// A file whose bytes do not match the package's checksum is dropped and fetched again by the
// file's next try, within the same run.
TEST_F(PackageJobRun, AFileThatArrivedSpoiledIsFetchedAgainInTheSameRun) {
    fs::create_directories(tmp_ / "src");
    std::ofstream(tmp_ / "src" / "a.txt") << "aaaa";
    server_->load({{"packages", {{"tok", {{"subject", "Launch"}, {"dir", (tmp_ / "src").string()}, {"checksums", true}}}}}});
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"status", 200}, {"body", "abcd"}});
    PackageJob j = job();
    j.quiet = true;
    auto r = run_package_job(j, world());
    ASSERT_TRUE(r) << r.error().chain_text() << w_.said;
    EXPECT_EQ(read_all(dl() / "a.txt"), "aaaa");
    EXPECT_EQ(server_->requests("/api/v1/r/tok/file").size(), 2u);
}

// Done is done: a file its own ticket brought whole and checked stays as it is when the ticket's
// done call fails; it is not fetched again over the link's HTTPS.
TEST_F(PackageJobRun, AFileWhoseTicketsDoneCallFailedIsNeverFetchedAgain) {
    load_one_file_on_its_ticket();
    server_->fault({{"path", "/api/v1/transfers/ticket/done"}, {"status", 500}, {"times", 1000}});
    PackageJob j = job();
    auto r = run_package_job(j, world());
    ASSERT_FALSE(r);
    // The run's last word says where the file is, not that it did not arrive.
    EXPECT_EQ(r.error().message(), "1 of 1 files arrived whole and checked, but the server could not be told so.");
    EXPECT_EQ(read_all(dl() / "a.txt"), "aaaa");
    EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/content").size(), 1u);
    EXPECT_EQ(server_->requests("/api/v1/r/tok/file").size(), 0u) << w_.said;
    EXPECT_NE(w_.said.find("failed  a.txt: it arrived whole and checked, but the server could not be told so"),
              std::string::npos)
        << w_.said;
}

}  // namespace
}  // namespace ostrand
