// `send` to a receive link driven in this process against the test server, with a clock that
// costs no time, scripted answers to its questions and a stand-in for the ticket upload: the
// finish and scan sequences, the receipt, the e-mail code's tries, the questions and notes.

#include <deque>
#include <fstream>

#include <gtest/gtest.h>

#include "cli/send_cmd.hpp"
#include "tools/testserver/fixture.hpp"

namespace ostrand::cli {
namespace {

using namespace std::chrono_literals;
using testserver::json;

class SendDriver : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        std::filesystem::create_directories(tmp_ / "photos");
        std::ofstream(tmp_ / "report.pdf") << "report";
        std::ofstream(tmp_ / "photos" / "a.jpg") << "jpeg bytes";
    }

    void link(json settings) { server_->load({{"receiveLinks", {{"tok", std::move(settings)}}}}); }

    SendArgs args() const {
        SendArgs a;
        a.link = server_->base() + "/send/tok";
        a.paths = {(tmp_ / "report.pdf").string(), (tmp_ / "photos").string()};
        return a;
    }

    SendWorld world() {
        SendWorld w{.notice = [this](std::string_view t) { err_ += t; }};
        w.api.clock = &clock_.clock();
        w.api.request_timeout = 5s;
        w.ask = [this](std::string_view prompt, bool secret) -> Result<std::string> {
            prompts_.push_back(std::string(prompt) + (secret ? " [secret]" : ""));
            if (answers_.empty()) return fail(std::string(prompt) + ": no answer was given");
            std::string a = answers_.front();
            answers_.pop_front();
            return a;
        };
        w.out = [this](std::string_view t) { out_ += t; };
        w.upload = [this](const SendUpload& job) -> Result<void> {
            uploads_.push_back(job);
            return upload_result_;
        };
        return w;
    }

    Result<void> run(SendArgs a) { return send_to_receive_link(std::move(a), world()); }

    testserver::FakeClock clock_;
    std::deque<std::string> answers_;
    std::vector<std::string> prompts_;
    std::string out_, err_;
    std::vector<SendUpload> uploads_;
    Result<void> upload_result_;
};

TEST_F(SendDriver, FinishRetriesThenTheScanSettles) {
    link({{"page", {{"ownerName", "Ann"}, {"name", "Inbox"}}},
          {"stillArriving", 3},
          {"scan", {"pending", "pending", "clean"}},
          {"emailedTo", "me@x.org"}});
    SendArgs a = args();
    a.ticket_host = "data.example.org";
    auto r = run(a);
    ASSERT_TRUE(r) << r.error().chain_text();

    ASSERT_EQ(uploads_.size(), 1u);
    EXPECT_EQ(uploads_[0].ticket, "ticket-tok");
    EXPECT_EQ(uploads_[0].paths, (std::vector<std::filesystem::path>{tmp_ / "report.pdf", tmp_ / "photos"}));
    EXPECT_EQ(uploads_[0].ticket_host, "data.example.org");
    // The transfer connects to the link's host on the data port, never to the link's HTTPS port.
    EXPECT_EQ(uploads_[0].receive_link_host, "127.0.0.1");
    EXPECT_TRUE(uploads_[0].opts.verify);

    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/finish").size(), 4u);
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/status").size(), 2u);
    EXPECT_EQ(clock_.sleeps(), (std::vector<std::chrono::nanoseconds>{1s, 1s, 1s, 2s, 2s}));
    EXPECT_EQ(out_,
              "Sent 2 files (16 bytes) to Ann. Scan: clean.\n"
              "  report.pdf  6 bytes  blake3:\n"
              "  photos/a.jpg  10 bytes  blake3:\n"
              "A receipt was emailed to me@x.org.\n");
    EXPECT_EQ(err_,
              "ostrand: sending to Ann: Inbox\n"
              "ostrand: 2 files, 16 bytes\n"
              "ostrand: waiting for the virus scan\n");
    EXPECT_TRUE(prompts_.empty());
}

TEST_F(SendDriver, AScanThatNeverSettlesEndsAfterTwoMinutes) {
    link({{"scan", {"pending"}}});
    auto r = run(args());
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_NE(out_.find(". Scan: still checking.\n"), std::string::npos) << out_;
    EXPECT_EQ(server_->requests("/api/v1/receive/desktop/status").size(), 60u);
    EXPECT_EQ(clock_.sleeps(), std::vector<std::chrono::nanoseconds>(60, 2s));
    // Without an owner the link's host speaks for it, by its port too when that is not 443.
    const std::string label = "127.0.0.1:" + std::to_string(server_->port());
    EXPECT_TRUE(out_.starts_with("Sent 2 files (16 bytes) to " + label + ". ")) << out_;
}

TEST_F(SendDriver, BlockedFilesFailAfterTheReceipt) {
    const std::string blocked = "the virus scan stopped at least one file; it was not delivered";
    link({{"scan", {"blocked"}}, {"blocked", {"report.pdf"}}});
    auto r = run(args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), blocked);
    EXPECT_NE(out_.find("Scan: a file was not accepted.\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("  report.pdf  6 bytes  blake3:  [not accepted]\n"), std::string::npos) << out_;

    // A file the scan stopped was not delivered, even when the submission reads clean.
    out_.clear();
    link({{"scan", {"clean"}}, {"blocked", {"photos/a.jpg"}}});
    r = run(args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), blocked);
    EXPECT_NE(out_.find("Scan: clean.\n"), std::string::npos) << out_;
    EXPECT_NE(out_.find("  photos/a.jpg  10 bytes  blake3:  [not accepted]\n"), std::string::npos) << out_;
}

TEST_F(SendDriver, AFailedUploadFinishesNothing) {
    link(json::object());
    upload_result_ = fail("the data port did not answer");
    auto r = run(args());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the data port did not answer");
    EXPECT_TRUE(server_->requests("/api/v1/receive/desktop/finish").empty());
    EXPECT_EQ(out_, "");
}

TEST_F(SendDriver, TheCodeIsAskedFiveTimesAtMost) {
    link({{"page", {{"verifyEmail", true}}}, {"emailCode", "123456"}});
    SendArgs a = args();
    a.email = "me@x.org";
    a.xfer_args.quiet = true;
    answers_ = {"1", "2", "3", "4", "5"};
    auto r = run(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "That code is not right.");
    EXPECT_EQ(prompts_, std::vector<std::string>(5, "Code from the email"));
    // Quiet silences the notes, not the refusals between the tries.
    std::string refusal = "ostrand: That code is not right.\n";
    EXPECT_EQ(err_, refusal + refusal + refusal + refusal);
    EXPECT_TRUE(server_->requests("/api/v1/send/tok/submissions").empty());

    // A right code on a later try goes on to the submission; only digits are sent.
    server_->clear_log();
    err_.clear();
    prompts_.clear();
    a.xfer_args.quiet = false;
    answers_ = {"9", "12 34-56"};
    r = run(a);
    ASSERT_TRUE(r) << r.error().chain_text();
    auto checks = server_->requests("/api/v1/send/tok/email-code/confirm");
    ASSERT_EQ(checks.size(), 2u);
    EXPECT_EQ(checks[0]["body"], R"({"code":"9","email":"me@x.org"})");
    EXPECT_EQ(checks[1]["body"], R"({"code":"123456","email":"me@x.org"})");
    EXPECT_NE(err_.find("ostrand: a 6-digit code is on its way to me@x.org\nostrand: That code is not right.\n"),
              std::string::npos)
        << err_;
}

TEST_F(SendDriver, QuestionsForWhatTheCommandLineLeftOpen) {
    link({{"passcode", "pw"},
          {"page",
           {{"requireEmail", true},
            {"formFields",
             {{{"id", "why"}, {"label", "Why\x1b[1m?"}, {"required", true}, {"choices", {"work", "fun"}}},
              {{"id", "opt"}, {"label", "Optional"}},
              {{"id", "b"}, {"label", "Given"}, {"required", true}},
              {{"id", "empty"}, {"label", "Empty"}, {"required", true}, {"choices", json::array()}}}}}}});
    SendArgs a = args();
    a.fields = {" b =two=2 ", "extra=x", "b=2"};
    answers_ = {"pw", "me@x.org", "fun", ""};
    auto r = run(a);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(prompts_, (std::vector<std::string>{"This link has a passcode. Passcode [secret]", "Your email address",
                                                  "Why?[1m? (work, fun)", "Empty"}));
    auto subs = server_->requests("/api/v1/send/tok/submissions");
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0]["body"], R"({"email":"me@x.org","form":{"b":"2","empty":"","extra":"x","why":"fun"}})");
    EXPECT_EQ(testserver::logged_header(subs[0], "x-ostrand-passcode"), "pw");

    // An invitation stands for the address: nothing asked, none sent.
    server_->clear_log();
    prompts_.clear();
    link({{"page", {{"requireEmail", true}, {"verifyEmail", true}, {"invite", {{"email", "inv@x.org"}}}}}});
    a.fields = {};
    a.email = "ignored@x.org";
    a.name = "Bo";
    r = run(a);
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_TRUE(prompts_.empty());
    EXPECT_TRUE(server_->requests("/api/v1/send/tok/email-code").empty());
    EXPECT_EQ(server_->requests("/api/v1/send/tok/submissions").at(0)["body"], R"({"name":"Bo","form":{}})");
    EXPECT_NE(err_.find("ostrand: invited as inv@x.org\n"), std::string::npos) << err_;

    // A --field without "=" stops before the submission.
    server_->clear_log();
    a.fields = {"novalue"};
    r = run(a);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "--field novalue: write it as ID=VALUE");
    EXPECT_TRUE(server_->requests("/api/v1/send/tok/submissions").empty());
}

}  // namespace
}  // namespace ostrand::cli
