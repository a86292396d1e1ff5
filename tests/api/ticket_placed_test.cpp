// The report of where a folder upload's files were placed, against the test server on a clock
// that costs no time: how often it asks, and that it waits only between asks.

#include <filesystem>

#include <gtest/gtest.h>

#include "api/ticket_placed.hpp"
#include "api/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

class PlacedReport : public TicketServerTest {};

TEST_F(PlacedReport, AServerStillPlacingIsAskedTenTimesASecondApart) {
    const Ticket t = mint({{"v", 2}, {"d", "upload"}, {"n", "in"}});
    server_->fault(
        {{"path", "/api/v1/transfers/ticket/placed"}, {"status", 200}, {"body", R"({"placing":true})"}, {"times", 20}});
    testserver::FakeClock clock;
    report_ticket_placed(api_client({.request_timeout = 5s, .clock = &clock.clock()}), t, stderr_notices());
    EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/placed").size(), 10u);
    // The tenth answer ends the report: nine waits, none after it.
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(9, 1s));
}

}  // namespace
}  // namespace ostrand
