// The upload tail against the test server: when the server's receiving session never becomes
// ready it gives up after 30 s of the client's clock with its one line, instead of sending on; the
// front the server reports with each range decides how much of the file the tail still sends.

#include <gtest/gtest.h>

#include <fstream>

#include "server_copy/https_tail.hpp"
#include "server_copy/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::json;

// A test server that offers the multi-route tail, a client of it on a fake clock, and an upload
// ticket for "a.bin".
class HttpsTailServer : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        api_.emplace(client_on(clock_));
        server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", {"multi-route"}}}}});
        ticket_ = mint({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}});
    }

    // An upload tail of `size` bytes over two connections.
    TailJob upload_job(std::uint64_t size) {
        const fs::path local = tmp_ / "a.bin";
        std::ofstream(local, std::ios::binary) << std::string(size, 'x');
        TailJob job{.notice = stderr_notices()};
        job.api = &*api_;
        job.ticket = &ticket_;
        job.upload = UploadEntry{"", local};
        job.lanes = 2;
        return job;
    }

    testserver::FakeClock clock_;
    std::optional<ApiClient> api_;
    Ticket ticket_;
};

TEST_F(HttpsTailServer, AnUploadTailGivesUpWhenTheSessionNeverBecomesReady) {
    // No data port session ever runs, so every range is refused as not ready.
    TailJob job = upload_job(3 << 20);
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    const std::uint64_t moved = run_https_tail(job, stop);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(err, "ostrand: HTTPS stopped beside Ostrand (UDP): no session receives this file yet\n");
    std::chrono::nanoseconds slept{0};
    for (auto s : clock_.sleeps()) {
        EXPECT_EQ(s, 100ms);
        slept += s;
    }
    EXPECT_GE(slept, 30s);
    EXPECT_LE(slept, 31s);  // both connections share the clock
}

// The front a taken range reports: read, it ends the tail once the direct route holds the rest (each
// of the two connections sends at most the one piece it had taken); unreadable, it counts as 0 and
// every piece of the file is sent.
TEST_F(HttpsTailServer, TheFrontOfATakenRangeIsReadAsADecimal) {
    constexpr std::uint64_t kSize = 4 << 20;  // four pieces of 1 MiB
    const std::pair<std::string, bool> cases[] = {
        {"4194304", true},
        {"+4194304", true},
        {"0004194304", true},
        {"", false},
        {"x", false},
        {"-4194304", false},
        {"++4194304", false},
        {"4194304x", false},
        {"18446744073709551616", false},
    };
    TailJob job = upload_job(kSize);
    for (const auto& [front, read] : cases) {
        SCOPED_TRACE(front);
        server_->clear_faults();
        server_->fault({{"method", "PUT"}, {"path", "/api/v1/transfers/ticket/range"}, {"times", 100}, {"status", 204},
                       {"headers", {{"x-ostrand-front", front}}}});
        std::atomic<bool> stop{false};
        ::testing::internal::CaptureStderr();
        const std::uint64_t moved = run_https_tail(job, stop);
        ::testing::internal::GetCapturedStderr();
        if (read) {
            EXPECT_GT(moved, 0u);
            EXPECT_LE(moved, kSize / 2);
        } else {
            EXPECT_EQ(moved, kSize);
        }
    }
}

}  // namespace
}  // namespace ostrand
