// The receive-link and desktop upload calls against the test server: what each request carries
// (method, path, headers, body), how answers and refusals come back, the finish call's retries
// and the scan wait on a clock that costs no time.

#include <fstream>

#include <gtest/gtest.h>

#include "api/answers.hpp"
#include "api/desktop_calls.hpp"
#include "api/email_code.hpp"
#include "api/link_calls.hpp"
#include "platform/retry_class.hpp"
#include "receive_link/desktop_upload.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using namespace ostrand::receive_link;
using namespace std::chrono_literals;
using testserver::json;
using testserver::logged_header;

class ReceiveCalls : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server_->load({{"receiveLinks",
                        {{"tok",
                          {{"page", {{"name", "Inbox"}, {"ownerName", "Ann"}}},
                           {"passcode", "pw"},
                           {"uploadToken", "up-secret"},
                           {"sendInfo", {{"maxFiles", 3}}}}}}}});
    }

    ApiClient api(const WaitClock& clock = system_wait_clock()) {
        return api_client({.request_timeout = 5s, .clock = &clock});
    }
    std::string host() const { return "127.0.0.1:" + std::to_string(server_->port()); }
};

TEST_F(ReceiveCalls, EachCallCarriesItsOwnHeadersAndBody) {
    ApiClient a = api();
    auto locked = fetch_link_page(a, "tok", std::nullopt);
    ASSERT_TRUE(locked) << locked.error().chain_text();
    EXPECT_TRUE(locked->needs_passcode);
    auto page = fetch_link_page(a, "tok", "pw");
    ASSERT_TRUE(page);
    EXPECT_FALSE(page->needs_passcode);
    EXPECT_EQ(page->owner_name, "Ann");
    ASSERT_TRUE(send_email_code(a, "tok", "me@x.org").value());
    ASSERT_TRUE(confirm_email_code(a, "tok", "me@x.org", "123456"));
    NewSubmission s;
    s.form = {{"b", "2"}, {"a", "1"}};
    auto opened = open_submission(a, "tok", "pw", s);
    ASSERT_TRUE(opened) << opened.error().chain_text();
    EXPECT_EQ(opened->upload_token, "up-secret");
    auto info = fetch_send_info(a, opened->upload_token);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->max_files, 3u);
    auto ticket = request_upload_ticket(a, opened->upload_token, {{"d/x.bin", 5}});
    ASSERT_TRUE(ticket) << ticket.error().chain_text();
    EXPECT_EQ(ticket->ticket, "ticket-tok");
    auto receipt = finish_submission(a, opened->upload_token);
    ASSERT_TRUE(receipt);
    EXPECT_EQ(receipt->scan_state, "clean");
    ASSERT_EQ(receipt->files.size(), 1u);
    EXPECT_EQ(receipt->files[0].path, "d/x.bin");

    struct Want {
        std::string method, path, body;
        std::optional<std::string> passcode, upload;
    } want[] = {
        {"GET", "/api/v1/send/tok", "", {}, {}},
        {"GET", "/api/v1/send/tok", "", "pw", {}},
        {"POST", "/api/v1/send/tok/email-code", R"({"email":"me@x.org"})", {}, {}},
        {"POST", "/api/v1/send/tok/email-code/confirm", R"({"code":"123456","email":"me@x.org"})", {}, {}},
        {"POST", "/api/v1/send/tok/submissions", R"({"form":{"a":"1","b":"2"}})", "pw", {}},
        {"GET", "/api/v1/receive/desktop/send", "", {}, "up-secret"},
        {"POST", "/api/v1/receive/desktop/ticket", R"({"files":[{"bytes":5,"path":"d/x.bin"}]})", {}, "up-secret"},
        {"POST", "/api/v1/receive/desktop/finish", "{}", {}, "up-secret"},
    };
    json log = server_->log();
    ASSERT_EQ(log.size(), std::size(want)) << log.dump(1);
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const json& r = log[i];
        EXPECT_EQ(r["method"], want[i].method) << i;
        EXPECT_EQ(r["path"], want[i].path) << i;
        EXPECT_EQ(r["body"], want[i].body) << i;
        EXPECT_EQ(r["query"], "") << i;
        EXPECT_EQ(logged_header(r, "x-ostrand-passcode"), want[i].passcode) << i;
        EXPECT_EQ(logged_header(r, "x-ostrand-upload"), want[i].upload) << i;
        EXPECT_EQ(logged_header(r, "content-type"),
                  want[i].body.empty() ? std::nullopt : std::optional<std::string>("application/json"))
            << i;
    }
}

TEST_F(ReceiveCalls, RefusalsAndUnreadableAnswers) {
    ApiClient a = api();
    const std::string unreadable = host() + " answered in a way this version does not understand: ";
    struct Case {
        json fault;
        std::string text;  // the whole chain, or its start when it ends in "...: "
    } cases[] = {
        {{{"status", 404}, {"body", ""}},
         "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent "
         "it for a new one."},
        {{{"status", 404}, {"body", R"({"error":{"code":"gone","message":"The owner closed this link."}})"}},
         "The owner closed this link."},
        {{{"status", 200}, {"body", R"({"name":null})"}}, unreadable},
        {{{"status", 200}, {"body", R"({"name":"a","name":"b"})"}}, unreadable},
        {{{"status", 200}, {"body", R"({"name":"a"} {})"}}, unreadable},
        {{{"status", 200}, {"body", ""}}, unreadable},
        {{{"status", 200}, {"body", R"({"name":"a","ownerName":"b","state":"active"})"}, {"cut_after", 10}},
         unreadable},
    };
    for (const auto& c : cases) {
        json f = c.fault;
        f["path"] = "/api/v1/send/tok";
        server_->fault(f);
        auto page = fetch_link_page(a, "tok", std::nullopt);
        ASSERT_FALSE(page) << c.fault.dump();
        std::string text = page.error().chain_text();
        if (c.text.ends_with(": ")) EXPECT_TRUE(text.starts_with(c.text)) << text;
        else EXPECT_EQ(text, c.text);
        // The link's token stays out of every message.
        EXPECT_EQ(text.find("/send/tok"), std::string::npos) << text;
    }
}

TEST_F(ReceiveCalls, HeaderValuesWithControlCharactersNeverLeave) {
    ApiClient a = api();
    server_->clear_log();
    auto page = fetch_link_page(a, "tok", std::string("pw\r\nx-evil: 1"));
    ASSERT_FALSE(page);
    std::string text = page.error().chain_text();
    // Refused before it is sent, for good: no try could send it.
    EXPECT_TRUE(text.starts_with("request to ")) << text;
    EXPECT_TRUE(is_final(retry_class(page.error())));
    EXPECT_NE(text.find("x-ostrand-passcode"), std::string::npos) << text;
    EXPECT_EQ(text.find("pw"), std::string::npos) << text;
    auto info = fetch_send_info(a, "up\x01secret");
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().chain_text().find("secret"), std::string::npos) << info.error().chain_text();
    // A tab is a header value's own character.
    EXPECT_TRUE(fetch_link_page(a, "tok", std::string("p\tw")));
    json log = server_->log();
    ASSERT_EQ(log.size(), 1u) << log.dump(1);
    EXPECT_EQ(logged_header(log[0], "x-ostrand-passcode"), "p\tw");
}

TEST_F(ReceiveCalls, FinishWaitsOutFilesStillArriving) {
    testserver::FakeClock clock;
    ApiClient a = api(clock.clock());
    server_->load({{"receiveLinks", {{"tok", {{"stillArriving", 3}, {"scan", {"pending"}}}}}}});
    auto receipt = finish_submission(a, "upload-tok");
    ASSERT_TRUE(receipt) << receipt.error().chain_text();
    EXPECT_EQ(receipt->scan_state, "pending");
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/finish").size(), 4u);
    EXPECT_EQ(clock.sleeps(), std::vector<std::chrono::nanoseconds>(3, 1s));

    // Only the exact code is waited out; any other refusal comes back at once.
    for (const char* code : {"Still_arriving", "still arriving", "busy"}) {
        server_->clear_log();
        server_->fault({{"path", "/api/v1/receive/desktop/finish"},
                        {"status", 409},
                        {"body", json{{"error", {{"code", code}, {"message", "wait"}}}}.dump()}});
        auto refused = finish_submission(a, "upload-tok");
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().chain_text(), "wait");
        EXPECT_EQ(server_->requests("/api/v1/receive/desktop/finish").size(), 1u) << code;
    }
}

TEST_F(ReceiveCalls, FinishGivesUpAfterAnHour) {
    // Every pause moves this clock on ten minutes, so the hour is over after six refusals.
    WaitClock clock;
    auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    clock.steady = [now] { return *now; };
    clock.wall = [] { return std::chrono::system_clock::now(); };
    clock.sleep = [now](std::chrono::nanoseconds) { *now += 10min; };
    ApiClient a = api(clock);
    server_->load({{"receiveLinks", {{"tok", {{"stillArriving", 100}}}}}});
    auto refused = finish_submission(a, "upload-tok");
    ASSERT_FALSE(refused);
    const Refusal* r = find_refusal(refused.error());
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->code, "still_arriving");
    EXPECT_EQ(r->status, 409);
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/finish").size(), 7u);
}

TEST_F(ReceiveCalls, ScanWaitIsBounded) {
    testserver::FakeClock clock;
    ApiClient a = api(clock.clock());
    const std::string status_path = "/api/v1/receive/desktop/status";

    // Settled on entry: no request.
    Receipt clean;
    clean.scan_state = "clean";
    EXPECT_EQ(fetch_submission_status(a, "upload-tok", clean).scan_state, "clean");
    EXPECT_TRUE(server_->requests(status_path).empty());

    // Pending, then clean on the second poll.
    server_->load({{"receiveLinks", {{"tok", {{"scan", {"pending", "clean"}}}}}}});
    Receipt pending;
    pending.scan_state = "pending";
    EXPECT_EQ(fetch_submission_status(a, "upload-tok", pending).scan_state, "clean");
    EXPECT_EQ(server_->requests(status_path).size(), 2u);

    // Never settles: polls every 2 s until 120 s have passed, and gives the last receipt.
    server_->clear_log();
    server_->load({{"receiveLinks", {{"tok", {{"scan", {"scanning"}}, {"emailedTo", "last@x.org"}}}}}});
    auto before = clock.sleeps().size();
    Receipt last = fetch_submission_status(a, "upload-tok", pending);
    EXPECT_EQ(last.scan_state, "scanning");
    EXPECT_EQ(last.emailed_to, "last@x.org");
    EXPECT_EQ(server_->requests(status_path).size(), 60u);
    EXPECT_EQ(clock.sleeps().size() - before, 60u);

    // Answers without a receipt keep the one given; a failure ends the wait at once.
    server_->clear_log();
    server_->fault({{"path", status_path}, {"status", 200}, {"body", R"({"receipt":null,"state":"x"})"}, {"times", 2}});
    server_->fault({{"path", status_path}, {"status", 404}, {"body", ""}});
    pending.emailed_to = "given@x.org";
    Receipt kept = fetch_submission_status(a, "upload-tok", pending);
    EXPECT_EQ(kept.scan_state, "pending");
    EXPECT_EQ(kept.emailed_to, "given@x.org");
    EXPECT_EQ(server_->requests(status_path).size(), 3u);
}

}  // namespace
