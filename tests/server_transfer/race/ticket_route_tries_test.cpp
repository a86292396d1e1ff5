// The tries of a ticket transfer HTTPS carries alone, against the test server on a fake clock: a
// lasting fault of one call (a range, a part, the done call) is asked as often as the run's tries
// say, not that many times over by the loop around the transfer; the run's --retry-for is one
// deadline for every call; and a done call that fails never has the placed file fetched again.

#include <fstream>

#include <gmock/gmock.h>

#include "server_transfer/race/ticket_route.hpp"
#include "server_transfer/roads/https_tries.hpp"
#include "server_transfer/ticket_server_fixture.hpp"
#include "support/test_bytes.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::random_bytes;
using ostrand::testing::slurp;
using ::testing::HasSubstr;

const std::string kContent = "/api/v1/transfers/ticket/content";
const std::string kUploads = "/api/v1/transfers/ticket/uploads";
const std::string kDone = "/api/v1/transfers/ticket/done";

class RouteTries : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        server_->load({{"ticket_https", {{"partBytes", 1 << 20}}}});
        fs::create_directories(local());
        write(store() / "s.bin", bytes_);
        write(local() / "up.bin", bytes_);
    }

    static void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }
    fs::path local() const { return tmp_ / "local"; }

    // The ticket for `direction` over HTTPS alone on one connection, its calls tried by `calls`
    // and the transfer by `retry`.
    RouteChoice run(const std::string& direction, const RetryPolicy& retry, const CallTries& calls) {
        const Ticket t = mint({{"v", 1}, {"d", direction}, {"n", direction == "download" ? "s.bin" : "up.bin"}});
        ApiClient api = client_on(clock_);
        api.tries = calls;
        XferOpts opts;
        opts.transport = TransportChoice::Https;
        opts.lanes = 1;
        TicketEntries entries;
        if (direction == "download") {
            fs::remove(local() / "s.bin");
            entries = std::vector<DownloadEntry>{
                {path_meta(store() / "s.bin")->mtime_sec, "", local() / "s.bin", bytes_.size(), {}}};
        } else {
            entries = std::vector<UploadEntry>{{"", local() / "up.bin"}};
        }
        DirectRunner direct = [this](const XferOpts&, const std::vector<std::string>&, std::shared_ptr<TailShare>) {
            ++direct_legs_;
            RetryOutcome out;
            out.error = Error::msg("no direct route here").retry(Retry::Again);
            return out;
        };
        return race_ticket_routes(RouteRace{.api = api,
                                            .ticket = t,
                                            .opts = opts,
                                            .entries = std::move(entries),
                                            .direct = std::move(direct),
                                            .mode = "cp",
                                            .direction = direction,
                                            .retry = retry,
                                            .quiet = true,
                                            .notice = silent_notices()});
    }
    std::size_t asked(const std::string& path, const std::string& method = "") const {
        std::size_t n = 0;
        for (const auto& r : server_->log())
            if (r["path"].get<std::string>().starts_with(path) && (method.empty() || r["method"] == method)) ++n;
        return n;
    }
    std::chrono::nanoseconds slept() const {
        std::chrono::nanoseconds sum{0};
        for (auto d : clock_.sleeps()) sum += d;
        return sum;
    }

    const std::string bytes_ = random_bytes(300'000, 3);
    testserver::FakeClock clock_;
    int direct_legs_ = 0;
};

TEST_F(RouteTries, ALastingFaultOfOneCallIsAskedAsOftenAsTheRunsTriesSay) {
    struct Row {
        const char* name;
        const char* direction;
        testserver::json fault;
        std::string path;
        const char* method;
        const char* said;
    } rows[] = {
        {"a range", "download", {{"path", kContent}}, kContent, "GET", "gave up after 3 tries: "},
        {"an upload's part", "upload", {{"method", "PUT"}, {"path_prefix", kUploads + "/"}}, kUploads + "/", "PUT",
         "gave up after 3 tries: "},
        // Done is done: once the files are in place, what is said is that they are.
        {"the done call of a download", "download", {{"path", kDone}}, kDone, "POST",
         "1 of 1 files arrived whole and checked, but the server could not be told so: "},
        {"the done call of an upload", "upload", {{"path", kDone}}, kDone, "POST",
         "1 of 1 files arrived whole and checked, but the server could not be told so: "},
    };
    const RetryPolicy retry = retry_policy(true, 3, 3600);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_log();
        server_->clear_faults();
        testserver::json fault = row.fault;
        fault.update({{"status", 500}, {"times", 1000}});
        server_->fault(fault);
        RouteChoice c = run(row.direction, retry, call_tries(retry, clock_.clock()));
        ASSERT_TRUE(c.error);
        EXPECT_EQ(asked(row.path, row.method), 3u) << "--retry-max 3: three asks in all, not three times three";
        EXPECT_THAT(c.error->chain_text(), HasSubstr(row.said));
    }
    // The done call's tries spent, the file it came after stays in place, fetched once.
    EXPECT_EQ(asked(kContent), 0u) << "an upload moves no content";
    server_->clear_log();
    server_->clear_faults();
    server_->fault({{"path", kDone}, {"status", 500}, {"times", 1000}});
    RouteChoice c = run("download", retry, call_tries(retry, clock_.clock()));
    ASSERT_TRUE(c.error);
    EXPECT_TRUE(c.placed);
    EXPECT_EQ(asked(kContent), 1u);
    EXPECT_EQ(slurp(local() / "s.bin"), bytes_);

    // A transfer that is no part of a longer run (a space copy) has the default tries: ten, not
    // ten times ten.
    server_->clear_log();
    server_->clear_faults();
    server_->fault({{"path", kContent}, {"status", 502}, {"times", 1000}});
    c = run("download", RetryPolicy{}, kDefaultCallTries);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(asked(kContent), 10u);
    EXPECT_EQ(direct_legs_, 0);
}

TEST_F(RouteTries, RetryForIsOneDeadlineForEveryCallOfTheRun) {
    const RetryPolicy retry = retry_policy(true, 100, 10);
    for (const char* direction : {"download", "upload"}) {
        SCOPED_TRACE(direction);
        server_->clear_log();
        server_->clear_faults();
        server_->fault({{"path_prefix", "/api/v1/transfers/ticket/"}, {"status", 503}, {"times", 1000}});
        const auto before = slept();
        RouteChoice c = run(direction, retry, call_tries(retry, clock_.clock()));
        ASSERT_TRUE(c.error);
        EXPECT_LE(slept() - before, 10s) << "within --retry-for 10s of the run's start";
        EXPECT_GE(server_->log().size(), 3u);
    }
}

}  // namespace
}  // namespace ostrand
