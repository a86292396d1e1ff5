// The reuse of the copy already at the target, driven against the test server: the wait while the
// server reads its copy runs on the caller's clock, and what both copies share is kept.

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "api/ticket_calls.hpp"
#include "engine/data/delta.hpp"
#include "server_transfer/clashes/clash_reuse.hpp"
#include "server_transfer/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class ReuseCopy : public TicketServerTest {};

TEST_F(ReuseCopy, ADownloadWaitsForTheServersReadingOnTheGivenClock) {
    server_->load({{"version",
                    {{"version", "2.16.0"},
                     {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                     {"capabilities", {"delta"}}}}});
    // The same large file on both sides; the server reads its copy for two answers first.
    for (const fs::path& p : {store() / "x.bin", tmp_ / "x.bin"}) {
        std::ofstream(p, std::ios::binary) << "same";
        fs::resize_file(p, kDeltaMinSize);
    }
    const Ticket t = mint({{"v", 1}, {"d", "download"}, {"n", "x.bin"}, {"manifest_reading", 2}});
    ScriptedWorld w;
    const CompareResult got = compare_with_server_copy(t, *place_of_path(tmp_ / "x.bin"), false, false,
                                                       ServerFactsOnce(ticket_api_client(t)), w.clock.clock(),
                                                       w.world().notice);
    EXPECT_EQ(got.reused, kDeltaMinSize);
    EXPECT_FALSE(got.upload);
    EXPECT_EQ(w.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));
    EXPECT_EQ(server_->requests("/api/v1/transfers/ticket/manifest").size(), 3u);
    EXPECT_EQ(w.said, "ostrand: 8.4 MB of the file is already here; sending only what changed\n");
}

}  // namespace
}  // namespace ostrand
