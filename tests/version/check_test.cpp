// The server version check against the test server, the update notice's once-a-day rule on a
// fake clock, and the server's facts in the API client's form.

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/answers.hpp"
#include "api/version_calls.hpp"
#include "tools/testserver/fixture.hpp"
#include "version/check.hpp"

namespace {

using namespace ostrand;
using namespace std::chrono_literals;
using testserver::json;
namespace fs = std::filesystem;

class VersionCheckTest : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        HttpSettings s;
        s.timeout = 30s;
        client_ = http_client(s);
    }

    VersionVerdict check(const json& version, bool desktop = false, std::string mine = "2.16.0") {
        server_->load({{"version", version}});
        return check_server_version(*client_, server_->base() + "///", desktop, mine);
    }

    std::shared_ptr<HttpClient> client_;
};

TEST_F(VersionCheckTest, Verdicts) {
    using K = VersionVerdict::Kind;
    const std::string page(kDownloadPage);
    // The server is named by its address, with its port when that is not 443.
    const std::string host = "127.0.0.1:" + std::to_string(server_->port());
    struct Case {
        json version;
        bool desktop;
        K kind;
        std::string text;
    } cases[] = {
        {{{"version", "2.17.0"}, {"minClient", {{"cli", "2.0.0"}}}}, false, K::Update, "2.17.0"},
        {{{"version", "2.17.0"}, {"minClient", {{"cli", "3.0.0"}}}}, false, K::Refuse,
         host + " needs the Ostrand command line 3.0.0 or later; this one is 2.16.0. Nothing was copied. Download "
         "the update: " + page},
        {{{"version", "2.17.0"}, {"minClient", {{"cli", "1.0"}, {"desktop", "3"}}}}, true, K::Refuse,
         host + " needs Ostrand Desktop 3 or later; this one is 2.16.0. Nothing was copied. Download the update: " + page},
        {{{"version", "0.4.9"}}, false, K::Refuse,
         host + " runs Ostrand Server 0.4.9, and this version of the Ostrand command line needs Ostrand Server "
         "0.5.0 or later. Nothing was copied. Ask the server's administrator to update it: " + page},
        {{{"version", "0.5.0"}}, false, K::Nothing, ""},
        {{{"version", "not a version"}, {"minClient", {{"cli", "9"}}}}, false, K::Refuse,
         host + " needs the Ostrand command line 9 or later; this one is 2.16.0. Nothing was copied. Download the "
         "update: " + page},
        {{{"version", "2.16.0-rc.1"}}, false, K::Nothing, ""},
        {{{"version", "2.16.0"}}, false, K::Nothing, ""},
        {json::object(), false, K::Nothing, ""},
        {json::array(), false, K::Nothing, ""},
        {{{"version", 3}}, false, K::Nothing, ""},
    };
    for (const auto& c : cases) {
        auto v = check(c.version, c.desktop);
        EXPECT_EQ(v.kind, c.kind) << c.version.dump();
        EXPECT_EQ(v.text, c.text) << c.version.dump();
    }
    EXPECT_EQ(server_->requests("/api/v1/version").size(), std::size(cases)) << "trailing '/' dropped from the address";

    for (json fault : {json{{"status", 404}, {"body", "{}"}}, json{{"status", 200}, {"body", "<html>"}},
                       json{{"status", 200}, {"body", "{\"version\":\"9.0.0\",\"version\":\"9.0.0\"}"}}}) {
        fault["path"] = "/api/v1/version";
        server_->fault(fault);
        EXPECT_EQ(check({{"version", "9.0.0"}}).kind, K::Nothing) << fault.dump();
    }
}

TEST_F(VersionCheckTest, ServerThatNeverAnswersCostsTheLimitOnly) {
    server_->fault({{"path", "/api/v1/version"}, {"delay_ms", 60000}});
    auto start = std::chrono::steady_clock::now();
    auto v = check_server_version(*client_, server_->base(), false, "2.16.0", 500ms);
    EXPECT_EQ(v.kind, VersionVerdict::Kind::Nothing);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

class Notice : public ::testing::Test {
protected:
    NoticeSettings settings() {
        return NoticeSettings{.clock = &clock_.clock(),
                              .state_dir = [this]() -> std::optional<fs::path> { return state_; },
                              .notice = [this](std::string_view line) { written_ += line; }};
    }
    static VersionCheck verdict(VersionVerdict::Kind kind, std::string text) {
        return VersionCheck::start([=] { return VersionVerdict{kind, text}; });
    }
    Result<void> show(VersionVerdict::Kind kind = VersionVerdict::Kind::Update, bool quiet = false) {
        return show_update_notice(verdict(kind, kind == VersionVerdict::Kind::Refuse ? "refused" : "2.17.0"), quiet,
                                  settings());
    }

    testserver::TempDir tmp_;
    std::optional<fs::path> state_ = tmp_ / "state" / "ostrand";
    testserver::FakeClock clock_;
    std::string written_;
};

TEST_F(Notice, OnceADay) {
    const std::string line = "ostrand: An update is available: Ostrand 2.17.0. Download: " + std::string(kDownloadPage) + "\n";
    auto today = day_number(clock_.clock().wall());
    ASSERT_TRUE(show().has_value());
    EXPECT_EQ(written_, line);
    std::ifstream in(*state_ / "update-notice");
    std::string stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(stored, std::to_string(today));

    written_.clear();
    ASSERT_TRUE(show().has_value());
    EXPECT_EQ(written_, "") << "a second run on the same day";

    clock_.clock().sleep(24h);
    ASSERT_TRUE(show().has_value());
    EXPECT_EQ(written_, line) << "the next day";
}

TEST_F(Notice, StoredDayRules) {
    auto today = day_number(clock_.clock().wall());
    struct Case {
        std::string stored;
        bool shown;
    } cases[] = {
        {std::to_string(today - 1), true},  {" " + std::to_string(today - 3) + "\n", true},
        {"+" + std::to_string(today - 1), true}, {"letters", true},
        {"", true},                           {"99999999999999999999999", true},
        {std::to_string(today), false},     {"+" + std::to_string(today + 5), false},
    };
    fs::create_directories(*state_);
    for (const auto& c : cases) {
        std::ofstream(*state_ / "update-notice") << c.stored;
        written_.clear();
        ASSERT_TRUE(show().has_value());
        EXPECT_EQ(!written_.empty(), c.shown) << c.stored;
    }
}

TEST_F(Notice, QuietNoStateFolderNothingAndRefusal) {
    ASSERT_TRUE(show(VersionVerdict::Kind::Update, true).has_value());
    EXPECT_EQ(written_, "");
    EXPECT_FALSE(fs::exists(*state_ / "update-notice"));

    ASSERT_TRUE(show(VersionVerdict::Kind::Nothing).has_value());
    EXPECT_EQ(written_, "");

    auto refused = show(VersionVerdict::Kind::Refuse, true);
    ASSERT_FALSE(refused.has_value());
    ASSERT_TRUE(refused.error().has(ErrorKind::Mismatch));
    EXPECT_EQ(refused.error().chain_text(), "refused");

    state_.reset();
    ASSERT_TRUE(show().has_value());
    EXPECT_EQ(written_, "");

    // A check thread that failed counts as nothing.
    auto failed = VersionCheck::start([]() -> VersionVerdict { throw std::runtime_error("boom"); });
    EXPECT_TRUE(show_update_notice(std::move(failed), false, settings()).has_value());
}

TEST_F(VersionCheckTest, TheServersFactsInOneAnswerWithItsFeaturesByExactName) {
    server_->load({{"version",
                    {{"version", "2.17.0"}, {"minClient", {{"cli", "2.0.0"}}}, {"capabilities", {"delta", "Multi-Route"}}}}});
    auto api = build_api_client(server_->base(), false, "ostrand-cli/2.16.0 (linux; x86_64)");
    ASSERT_TRUE(api.has_value());
    auto facts = fetch_server_facts(*api);
    ASSERT_TRUE(facts.has_value()) << facts.error().chain_text();
    EXPECT_EQ(facts->capabilities, (std::vector<std::string>{"delta", "Multi-Route"}));
    EXPECT_TRUE(facts->offers("delta"));
    EXPECT_FALSE(facts->offers("multi-route"));
    // The same answer judges the client's version: no second call.
    EXPECT_EQ(api_version_verdict(*api, *facts).kind, VersionVerdict::Kind::Update);
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 1u);

    // A failed call says why, and lists nothing; one that fails for now is asked again first.
    server_->fault({{"path", "/api/v1/version"}, {"status", 500}, {"times", 2}});
    api->tries = {.max_tries = 2};
    server_->clear_log();
    auto failed = fetch_server_facts(*api);
    EXPECT_EQ(server_->requests("/api/v1/version").size(), 2u);
    ASSERT_FALSE(failed.has_value());
    EXPECT_THAT(failed.error().chain_text(), ::testing::HasSubstr("answered 500 Internal Server Error"));
}

TEST_F(VersionCheckTest, ApiFormUsesTheClientsIdentity) {
    server_->load({{"version", {{"version", "2.17.0"}, {"minClient", {{"desktop", "4.0.0"}}}}}});
    auto desktop = build_api_client(server_->base(), false, "ostrand-desktop/3.0.0 (linux; x86_64)");
    VersionVerdict v = start_api_version_check(*desktop).join();
    EXPECT_EQ(v.kind, VersionVerdict::Kind::Refuse);
    EXPECT_NE(v.text.find("needs Ostrand Desktop 4.0.0 or later; this one is 3.0.0"), std::string::npos) << v.text;

    auto nobody = build_api_client(server_->base(), false, "curl/8");
    server_->clear_log();
    EXPECT_EQ(start_api_version_check(*nobody).join().kind, VersionVerdict::Kind::Nothing);
    EXPECT_TRUE(server_->log().empty());
}

}  // namespace
