#pragma once
// For ticket tests against the HTTPS test server: the trusted server of the test's own, the folder
// its tickets store into, tickets minted for that folder, clients whose waits run on the test's
// clock, and the lane outcomes the server was told.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "api/ticket.hpp"
#include "tools/testserver/fixture.hpp"

namespace ostrand {

class TicketServerTest : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        std::filesystem::create_directories(store());
    }

    // Where the server keeps what its tickets upload and serves what they download.
    std::filesystem::path store() const { return tmp_ / "store"; }

    // A ticket of the server for `request`, rooted in store(). One that does not parse ends the test.
    Ticket mint(testserver::json request) {
        request["root"] = store().string();
        auto t = parse_ticket(server_->mint(request)["ticket"].get<std::string>());
        if (!t) throw std::runtime_error("the test server's ticket does not parse: " + t.error().chain_text());
        return *t;
    }

    // A client of the server that waits on `clock`, each request given 20 s.
    ApiClient client_on(testserver::FakeClock& clock) const {
        ApiClientOptions o;
        o.request_timeout = std::chrono::seconds(20);
        o.clock = &clock.clock();
        return api_client(o);
    }

    // The lane outcomes the server was told, in order.
    std::vector<std::string> outcomes() const {
        std::vector<std::string> out;
        for (const auto& r : server_->requests("/api/v1/transfers/ticket/outcome"))
            out.push_back(testserver::json::parse(r["body"].get<std::string>())["outcome"]);
        return out;
    }
};

}  // namespace ostrand
