// The server's facts of one run: asked once whoever reads them, on whichever thread, the version
// check judged from the same answer, and a run without them offered nothing.

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/ticket_calls.hpp"
#include "server_transfer/ticket_server_fixture.hpp"
#include "server_transfer/vocab/server_facts.hpp"

namespace ostrand {
namespace {

class ServerFactsOfARun : public TicketServerTest {};

TEST_F(ServerFactsOfARun, AreAskedOnceForTheVersionCheckAndEveryFeatureRead) {
    server_->load({{"version",
                    {{"version", "0.4.0"}, {"capabilities", {"delta", "multi-route"}}}}});
    const Ticket t = mint({{"v", 1}, {"d", "download"}});
    server_->clear_log();
    const ServerFactsOnce facts(ticket_api_client(t));
    EXPECT_TRUE(server_->log().empty()) << "nothing is asked before a step reads the facts";
    VersionCheck check = facts.start_version_check();
    std::vector<std::thread> readers;
    for (int i = 0; i < 4; ++i) readers.emplace_back([&facts] { EXPECT_TRUE(facts.offers("multi-route")); });
    for (auto& r : readers) r.join();
    EXPECT_TRUE(facts.offers("delta"));
    EXPECT_FALSE(facts.offers("Delta"));
    const VersionVerdict verdict = check.join();
    EXPECT_EQ(verdict.kind, VersionVerdict::Kind::Refuse);
    EXPECT_NE(verdict.text.find("runs Ostrand Server 0.4.0"), std::string::npos) << verdict.text;
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 1u);
}

TEST_F(ServerFactsOfARun, ThatCouldNotBeHadOfferNothingAndTheCheckSaysNothing) {
    const Ticket t = mint({{"v", 1}, {"d", "download"}});
    server_->fault({{"path", "/api/v1/version"}, {"status", 500}, {"times", 2}});
    server_->clear_log();
    Result<ApiClient> api = ticket_api_client(t);
    ASSERT_TRUE(api);
    api->tries = {.max_tries = 2};
    const ServerFactsOnce failed(std::move(api));
    EXPECT_EQ(failed.start_version_check().join().kind, VersionVerdict::Kind::Nothing);
    EXPECT_FALSE(failed.offers("delta"));
    ASSERT_FALSE(failed.get());
    EXPECT_NE(failed.get().error().chain_text().find("answered 500 Internal Server Error"), std::string::npos);
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 2u) << "asked again within its tries, and no more";

    // Without a server to ask (no client could be made, or none was given) nothing is sent.
    Ticket odd = t;
    odd.host = "127.0.0.1@evil.example";
    server_->clear_log();
    const ServerFactsOnce no_client(ticket_api_client(odd));
    EXPECT_EQ(no_client.start_version_check().join().kind, VersionVerdict::Kind::Nothing);
    EXPECT_FALSE(no_client.offers("delta"));
    EXPECT_FALSE(ServerFactsOnce().offers("delta"));
    EXPECT_TRUE(server_->log().empty());
}

}  // namespace
}  // namespace ostrand
