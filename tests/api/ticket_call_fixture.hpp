#pragma once
// For tests of single ticket calls against the HTTPS test server: a client on a fake clock, a
// ticket of two lanes, answers scripted per call and the requests the server received.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "api/api_client.hpp"
#include "api/ticket.hpp"
#include "tools/testserver/fixture.hpp"

namespace ostrand {

class TicketCallTest : public testserver::ServerTest {
protected:
    // Where the ticket calls live.
    static constexpr std::string_view kCalls = "/api/v1/transfers/ticket/";

    void SetUp() override {
        ServerTest::SetUp();
        api_ = api_client({.request_timeout = std::chrono::seconds(5), .clock = &clock_.clock()});
        ticket_.version = 2;
        ticket_.lane_ids = {7, 8};
        ticket_.token = "the-token";
        ticket_.direction = "upload";
        ticket_.data_port = 1;
    }

    // The next answer of `call`.
    void script(const std::string& call, int status, const std::string& body, int times = 1,
                testserver::json headers = testserver::json::object()) {
        static const char* digits = "0123456789abcdef";
        std::string hex;
        for (unsigned char c : body) hex += std::string{digits[c >> 4], digits[c & 15]};
        server_->fault({{"path", std::string(kCalls) + call}, {"status", status}, {"body_hex", hex}, {"times", times}, {"headers", headers}});
    }
    std::vector<testserver::json> sent(const std::string& call) const { return server_->requests(std::string(kCalls) + call); }
    std::string body(const std::string& call, std::size_t i = 0) const { return sent(call).at(i)["body"]; }

    testserver::FakeClock clock_;
    ApiClient api_;
    Ticket ticket_;
};

}  // namespace ostrand
