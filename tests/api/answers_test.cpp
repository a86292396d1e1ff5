// The answers of the ticket and receive-link calls, scripted on the test server: refusals with the
// server's words or the fixed texts, the version mismatch, unreadable bodies, and the wording of
// requests that got no answer.

#include <fstream>

#include <gtest/gtest.h>

#include "api/answers.hpp"
#include "api/api_client.hpp"
#include "platform/retry_class.hpp"
#include "tls/extra_certificates.hpp"
#include "tls/status_text.hpp"
#include "tools/testserver/fixture.hpp"

namespace {

using namespace ostrand;
using namespace std::chrono_literals;
using testserver::json;

using testserver::kCli;

class ApiAnswers : public testserver::ServerTest {
protected:
    // The outcome of one call whose answer the server scripts.
    Result<ostrand::json::Any> answer(json fault, const std::string& agent = kCli) {
        fault["path"] = "/api/v1/version";
        server_->fault(fault);
        ApiClient a = api_client({.request_timeout = 2s}, agent);
        HttpRequest r;
        r.url = a.base + "/api/v1/version";
        auto sent = a.client->send(r);
        EXPECT_TRUE(sent.has_value());
        return read_api_answer(a, std::move(*sent));
    }
};

TEST_F(ApiAnswers, RefusalsCarryStatusCodeAndWords) {
    std::string host = "127.0.0.1:" + std::to_string(server_->port());
    const std::string failed = "the version check failed: " + host + " answered ";
    struct Case {
        int status;
        std::string body;
        std::string code;
        std::string message;
        // A 4xx other than 408 and 429 refuses the request itself, whatever its words.
        Retry retry = Retry::LocalFinal;
    } cases[] = {
        {404, R"({"error":{"code":"gone","message":"That link was used."}})", "gone", "That link was used."},
        {503, R"({"error":{"code":"busy","message":"Come back later."}})", "busy", "Come back later.", Retry::Again},
        {404, "", "", "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it for a new one."},
        {404, "not json", "", "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it for a new one."},
        {404, R"({"error":"gone"})", "", "This link no longer works: it may have expired, been used, or been switched off. Ask the person who sent it for a new one."},
        {401, "", "", "This link needs to be opened again from the page you were sent."},
        {403, "{}", "", "This link needs to be opened again from the page you were sent."},
        {429, "", "", "Too many tries. Wait a minute, then try again.", Retry::Again},
        {503, "", "", host + " is busy. Try again in a few minutes.", Retry::Again},
        // A server that failed is named with the call it failed; its own words follow.
        {500, R"({"error":{"message":" "}})", "", failed + "500 Internal Server Error", Retry::Again},
        {500, R"({"error":{"code":null,"message":"x"}})", "", failed + "500 Internal Server Error", Retry::Again},
        {500, R"({"error":{"message":"a","message":"b"}})", "", failed + "500 Internal Server Error", Retry::Again},
        {500, R"({"other":1,"error":{"code":"c","message":"m","extra":[1]}})", "c", failed + "500 Internal Server Error: m",
         Retry::Again},
        {500, R"({"error":{"message":"m"}} x)", "", failed + "500 Internal Server Error", Retry::Again},
        {502, R"({"error":{"message":"upstream down"}})", "", failed + "502 Bad Gateway: upstream down", Retry::Again},
        {599, "", "", failed + "599 <unknown status code>", Retry::Again},
        {418, "", "", host + " refused: 418 I'm a teapot"},
    };
    for (const auto& c : cases) {
        auto r = answer({{"status", c.status}, {"body", c.body}});
        ASSERT_FALSE(r.has_value()) << c.body;
        const Refusal* refusal = find_refusal(r.error());
        ASSERT_NE(refusal, nullptr) << c.body;
        EXPECT_EQ(refusal->status, c.status) << c.body;
        EXPECT_EQ(refusal->code, c.code) << c.body;
        EXPECT_EQ(refusal->message, c.message) << c.body;
        EXPECT_EQ(r.error().chain_text(), c.message);
        EXPECT_EQ(retry_class(r.error()), c.retry) << c.status << " " << c.body;
        // Still found under added context.
        Error wrapped = r.error().context("inner").context("outer");
        ASSERT_NE(find_refusal(wrapped), nullptr);
        EXPECT_EQ(find_refusal(wrapped)->status, c.status);
    }
}

TEST_F(ApiAnswers, UpgradeRequiredIsAMismatchForAKnownClient) {
    std::string host = "127.0.0.1:" + std::to_string(server_->port());
    auto r = answer({{"status", 426}, {"body", ""}});
    ASSERT_FALSE(r.has_value());
    Error wrapped = r.error().context("around");
    const auto* m = find_upgrade_required(wrapped);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->message, host + " needs a newer version of the Ostrand command line; this one is 2.16.0. Nothing was "
                                 "copied. Download the update: " + std::string(kDownloadPage));

    r = answer({{"status", 426},
                {"body", R"({"error":{"code":"x","message":"ignored","component":"desktop","minimumVersion":"3.1.0",)"
                         R"("docsUrl":"https://example.org/get"}})"}});
    ASSERT_FALSE(r.has_value());
    ASSERT_NE(find_upgrade_required(r.error()), nullptr);
    EXPECT_EQ(find_upgrade_required(r.error())->message,
              host + " needs Ostrand Desktop 3.1.0 or later; this one is 2.16.0. Nothing was copied. Download the update: "
                     "https://example.org/get");

    // Without an identity a 426 is an ordinary refusal.
    r = answer({{"status", 426}, {"body", ""}}, "curl/8");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(find_upgrade_required(r.error()), nullptr);
    EXPECT_EQ(r.error().chain_text(), host + " refused: 426 Upgrade Required");
}

TEST_F(ApiAnswers, SuccessBodiesMustBeOneJsonValue) {
    auto ok = answer({{"status", 200}, {"body", "{\"a\": [1, 2]}\n\n"}});
    ASSERT_TRUE(ok.has_value()) << ok.error().chain_text();
    EXPECT_EQ(ok->raw, "{\"a\": [1, 2]}");
    for (std::string body : {"", "{\"a\":1} word", "<html>"}) {
        auto r = answer({{"status", 200}, {"body", body}});
        ASSERT_FALSE(r.has_value()) << body;
        EXPECT_TRUE(r.error().chain_text().starts_with("127.0.0.1:" + std::to_string(server_->port()) +
                                                        " answered in a way this version does not understand: "))
            << r.error().chain_text();
    }
}

TEST_F(ApiAnswers, NoAnswerIsWordedForPeople) {
    ApiClientOptions o;
    o.request_timeout = 300ms;
    std::string host = "127.0.0.1:" + std::to_string(server_->port());

    auto slow = build_api_client(server_->base(), false, kCli, o);
    server_->fault({{"path", "/api/v1/version"}, {"delay_ms", 3000}});
    HttpRequest r;
    r.url = slow->base + "/api/v1/version";
    auto sent = slow->client->send(r);
    ASSERT_FALSE(sent.has_value());
    EXPECT_EQ(classify_transport_error(*slow, sent.error()).chain_text(),
              host + " took too long to answer. Check your connection, then try again.");

    replace_extra_certificates({});
    auto untrusted = build_api_client(server_->base(), false, kCli, o);
    sent = untrusted->client->send(r);
    ASSERT_FALSE(sent.has_value());
    std::string text = classify_transport_error(*untrusted, sent.error()).chain_text();
    EXPECT_TRUE(text.starts_with(host + "'s security certificate could not be verified, so nothing was sent."));
    EXPECT_NE(text.find("--ca-file. ("), std::string::npos) << text;

    auto closed = build_api_client("https://127.0.0.1:1", false, kCli, o);
    r.url = closed->base + "/api/v1/version";
    sent = closed->client->send(r);
    ASSERT_FALSE(sent.has_value());
    EXPECT_TRUE(classify_transport_error(*closed, sent.error())
                    .chain_text()
                    .starts_with("Could not reach 127.0.0.1:1. Check your connection, then try again. ("));

    // The certificate test comes first, even for a time-out.
    EXPECT_TRUE(classify_transport_error(*closed, HttpFailure{.text = "https://certificate.example timed out",
                                                             .timed_out = true,
                                                             .certificate = true})
                    .chain_text()
                    .starts_with("127.0.0.1:1's security certificate"));
}

TEST(UpgradeHint, PageAndVersionRules) {
    auto page = [](std::string docs) {
        std::string t = upgrade_hint_text(false, "2.16.0", "h", {"", "2.17.0", docs});
        return t.substr(t.rfind(": ") + 2);
    };
    EXPECT_EQ(page("https://"), "https://");
    EXPECT_EQ(page("https://x.org/" + std::string(186, 'a')), "https://x.org/" + std::string(186, 'a'));
    EXPECT_EQ(page("https://x.org/" + std::string(187, 'a')), kDownloadPage);
    EXPECT_EQ(page("http://x.org/"), kDownloadPage);
    EXPECT_EQ(page("https://x.org/a b"), kDownloadPage);
    EXPECT_EQ(page("https://x.org/a\xC2\xA0" "b"), kDownloadPage);
    EXPECT_EQ(page("https://x.org/\xE3\x80\x80"), kDownloadPage);

    EXPECT_EQ(upgrade_hint_text(true, "2.16.0", "h", {"", "v3.0.0", ""}),
              "h needs a newer version of Ostrand Desktop; this one is 2.16.0. Nothing was copied. Download the update: " +
                  std::string(kDownloadPage));
    EXPECT_EQ(upgrade_hint_text(true, "2.16.0", "h", {"cli", "3", ""}),
              "h needs the Ostrand command line 3 or later; this one is 2.16.0. Nothing was copied. Download the update: " +
                  std::string(kDownloadPage));
}

TEST(StatusText, RegisteredPhrases) {
    EXPECT_EQ(status_text(203), "203 Non Authoritative Information");
    EXPECT_EQ(status_text(413), "413 Payload Too Large");
    EXPECT_EQ(status_text(422), "422 Unprocessable Entity");
    EXPECT_EQ(status_text(499), "499 <unknown status code>");
}

TEST(ServerTooOld, Message) {
    EXPECT_EQ(server_too_old_error().chain_text(),
              "This Ostrand Server is older than this app. Ask your administrator to update it.");
}

}  // namespace
