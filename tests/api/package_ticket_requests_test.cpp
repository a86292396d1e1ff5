// The ticket requests of a package link against the test server, with a clock whose waits cost no
// time: the two bodies and the link's credentials, the answers that mean "no ticket", the busy
// wait and its 900 s limit, and answers that cannot be read.

#include <fstream>

#include <gtest/gtest.h>

#include "api/package_ticket_requests.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using namespace std::chrono_literals;
using testserver::json;
namespace fs = std::filesystem;

// The JSON record inside a ticket's text (URL-safe Base64 without padding).
json ticket_record(const std::string& text) {
    static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        acc = (acc << 6) | static_cast<std::uint32_t>(abc.find(c));
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    return json::parse(out);
}

class PackageTicket : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        serve(json::object());
        link_ = package_link({}, clock_.clock());
    }

    void serve(json extra) {
        json p = {{"subject", "s"},
                  {"fastPath", true},
                  {"stage", (tmp_ / "stage").string()},
                  {"files", {{{"path", "a/x.bin"}, {"data", "xx"}}, {{"path", "y.bin"}, {"data", "y"}}}}};
        for (auto& [k, v] : extra.items()) p[k] = v;
        server_->load({{"packages", {{"tok", p}}}});
    }

    void fault(json f) {
        f["path"] = "/api/v1/r/tok/ticket";
        server_->fault(f);
    }

    std::vector<json> asked() const { return server_->requests("/api/v1/r/tok/ticket"); }

    testserver::FakeClock clock_;
    PackageLink link_;
};

TEST_F(PackageTicket, BodiesAndCredentials) {
    EXPECT_EQ(package_paths_body({"a/x.bin", "y \"q\".bin"}), R"({"paths":["a/x.bin","y \"q\".bin"]})");
    EXPECT_EQ(package_path_body("a/x.bin"), R"({"path":"a/x.bin"})");

    link_.passcode = "pass";
    auto group = request_package_ticket(link_, package_paths_body({"a/x.bin", "y.bin"}), true);
    ASSERT_TRUE(group.has_value()) << group.error().chain_text();
    ASSERT_TRUE(group->has_value());
    json t = ticket_record(**group);
    EXPECT_EQ(t["d"], "download");
    EXPECT_EQ(t["v"], 2);
    EXPECT_EQ(t["c"], 2u);

    link_.download_key = "dk";
    auto one = request_path_ticket(link_, "y.bin");
    ASSERT_TRUE(one.has_value() && one->has_value());
    EXPECT_EQ(ticket_record(**one)["n"], "y.bin");

    auto log = asked();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0]["method"], "POST");
    EXPECT_EQ(log[0]["body"], R"({"paths":["a/x.bin","y.bin"]})");
    EXPECT_EQ(testserver::logged_header(log[0], "x-ostrand-passcode"), "pass");
    EXPECT_EQ(testserver::logged_header(log[0], "content-type"), "application/json");
    EXPECT_EQ(log[1]["body"], R"({"path":"y.bin"})");
    EXPECT_EQ(testserver::logged_header(log[1], "x-ostrand-key"), "dk");
    EXPECT_FALSE(testserver::logged_header(log[1], "x-ostrand-passcode").has_value());
}

TEST_F(PackageTicket, AnswersThatMeanNoTicketOrAnError) {
    struct Case {
        const char* name;
        json package;  // changes to the package
        json fault;    // a scripted answer to the next request
        bool group;
        std::optional<std::string> error;  // nothing: no ticket
    };
    const Case cases[] = {
        {"422 to paths", {{"groupTicket", {{"status", 422}}}}, nullptr, true, std::nullopt},
        {"400 to paths", {{"groupTicket", {{"status", 400}}}}, nullptr, true, std::nullopt},
        {"422 to path", {{"fileTicket", {{"status", 422}, {"message", "not this one"}}}}, nullptr, false,
         "127.0.0.1:" + std::to_string(server_->port()) + " answered 422 Unprocessable Entity: not this one"},
        {"503 without a wait", json::object(), {{"status", 503}}, false, std::nullopt},
        {"503 with a date past any wait", json::object(),
         {{"status", 503}, {"headers", {{"Retry-After", "Wed, 21 Oct 2099 07:28:00 GMT"}}}}, true,
         "the server is busy and asks to be asked again in 8784 h, later than the time given to try"},
        {"404", json::object(), {{"status", 404}}, true,
         "this link does not work: it may have expired or been withdrawn. Ask the sender for a new one."},
        {"not an Issued", json::object(), {{"status", 200}, {"body", R"({"ticket": 5})"}}, false,
         "the server's ticket was not readable"},
        {"not JSON", json::object(), {{"status", 200}, {"body", "ticket"}}, true, "the server's ticket was not readable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve(c.package);
        server_->clear_faults();
        if (!c.fault.is_null()) fault(c.fault);
        auto r = c.group ? request_package_ticket(link_, package_paths_body({"a/x.bin", "y.bin"}), true)
                         : request_path_ticket(link_, "y.bin");
        if (c.error) {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().message(), *c.error);
        } else {
            ASSERT_TRUE(r.has_value()) << r.error().chain_text();
            EXPECT_FALSE(r->has_value());
        }
    }
    EXPECT_TRUE(clock_.sleeps().empty());
}

// The busy line goes to the link's notices (which --quiet silences), never straight to standard
// error.
TEST_F(PackageTicket, BusyServerIsWaitedForThenGivenUp) {
    std::string said;
    link_.notice = [&said](std::string_view text) { said += text; };
    fault({{"status", 503}, {"headers", {{"Retry-After", "1"}}}, {"times", 1}});
    ::testing::internal::CaptureStderr();
    auto r = request_path_ticket(link_, "y.bin");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(said, "ostrand: server busy, trying again in 1 s\n");
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{1s}));

    // A quiet sink says nothing of the wait, and still waits.
    said.clear();
    link_.notice = NoticeSink([&said](std::string_view text) { said += text; }, true);
    fault({{"status", 503}, {"headers", {{"Retry-After", "1"}}}, {"times", 1}});
    r = request_path_ticket(link_, "y.bin");
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ(said, "");
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s}));

    server_->clear_log();
    fault({{"status", 503}, {"headers", {{"Retry-After", "120"}}}, {"times", 100}});
    ::testing::internal::CaptureStderr();
    r = request_package_ticket(link_, package_paths_body({"y.bin", "a/x.bin"}), true);
    ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().chain_text(), "the server stayed busy with other transfers; run the same command again later to carry on");
    EXPECT_EQ(asked().size(), 8u) << "asked at 0, 120, ... 840 s, within the quarter of an hour";
}

}  // namespace
