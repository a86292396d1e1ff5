// The upload tail against the test server when the server's receiving session never becomes
// ready: it gives up after 30 s of the client's clock with its one line, instead of sending on.

#include <gtest/gtest.h>

#include <fstream>

#include "ticket/https_tail.hpp"
#include "ticket/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testserver::json;

class HttpsTailServer : public TicketServerTest {};

TEST_F(HttpsTailServer, AnUploadTailGivesUpWhenTheSessionNeverBecomesReady) {
    testserver::FakeClock clock;
    ApiClientOptions o;
    o.request_timeout = 20s;
    o.clock = &clock.clock();
    ApiClient api = api_client(o);
    server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", {"multi-route"}}}}});
    const Ticket t = mint({{"v", 1}, {"d", "upload"}, {"n", "a.bin"}});
    const fs::path local = tmp_ / "a.bin";
    std::ofstream(local, std::ios::binary) << std::string(3 << 20, 'x');

    // No data port session ever runs, so every range is refused as not ready.
    TailJob job;
    job.api = &api;
    job.ticket = &t;
    job.upload = UploadEntry{"", local};
    job.lanes = 2;
    std::atomic<bool> stop{false};
    ::testing::internal::CaptureStderr();
    const std::uint64_t moved = run_https_tail(job, stop);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(moved, 0u);
    EXPECT_EQ(err, "ostrand: HTTPS stopped beside Ostrand (UDP): no session receives this file yet\n");
    std::chrono::nanoseconds slept{0};
    for (auto s : clock.sleeps()) {
        EXPECT_EQ(s, 100ms);
        slept += s;
    }
    EXPECT_GE(slept, 30s);
    EXPECT_LE(slept, 31s);  // both connections share the clock
}

}  // namespace
}  // namespace ostrand
