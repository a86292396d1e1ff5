// A space path's ticket driven in this process against the test server, its waits on the world's
// clock: a lasting fault of one call is asked within the call's own tries, both ways, not that
// many times over by the tries around the transfer.

#include <fstream>

#include <gtest/gtest.h>

#include "server_transfer/drivers/space_transfer.hpp"
#include "server_transfer/ticket_server_fixture.hpp"

namespace ostrand {
namespace {

namespace fs = std::filesystem;

class SpaceTicket : public TicketServerTest {
protected:
    void SetUp() override {
        TicketServerTest::SetUp();
        server_->load({{"version", {{"version", "2.16.0"}, {"capabilities", {"ticket-https"}}}},
                       {"ticket_https", {{"partBytes", 1 << 20}}}});
        std::ofstream(store() / "s.bin") << std::string(100'000, 's');
        fs::create_directories(tmp_ / "local");
        std::ofstream(tmp_ / "local" / "up.bin") << std::string(100'000, 'u');
    }
    std::string ticket_text(testserver::json request) {
        request["root"] = store().string();
        return server_->mint(request)["ticket"].get<std::string>();
    }

    ScriptedWorld w_;
};

TEST_F(SpaceTicket, ALastingFaultOfOneCallIsAskedWithinItsOwnTriesAlone) {
    struct Road {
        const char* name;
        bool upload;
        testserver::json ticket;
        testserver::json fault;
        std::string path;
    } roads[] = {
        {"get", false, {{"v", 1}, {"d", "download"}, {"n", "s.bin"}},
         {{"path", "/api/v1/transfers/ticket/content"}}, "/api/v1/transfers/ticket/content"},
        {"send", true, {{"v", 1}, {"d", "upload"}, {"n", "up.bin"}},
         {{"method", "PUT"}, {"path_prefix", "/api/v1/transfers/ticket/uploads/"}}, "/api/v1/transfers/ticket/uploads/"},
    };
    XferOpts opts;
    opts.transport = TransportChoice::Https;
    opts.lanes = 1;
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        server_->clear_log();
        server_->clear_faults();
        testserver::json fault = road.fault;
        fault.update({{"status", 500}, {"times", 1000}});
        server_->fault(fault);
        const fs::path local = tmp_ / "local" / (road.upload ? "up.bin" : "s.bin");
        auto r = run_space_ticket(ticket_text(road.ticket), opts, local, road.upload, true, std::nullopt, w_.world());
        ASSERT_FALSE(r);
        std::size_t asked = 0;
        for (const auto& q : server_->log())
            if (q["path"].get<std::string>().starts_with(road.path) && q["method"] == (road.upload ? "PUT" : "GET")) ++asked;
        EXPECT_EQ(asked, 10u) << "the default ten tries of the call, not ten times ten";
    }
}

}  // namespace
}  // namespace ostrand
