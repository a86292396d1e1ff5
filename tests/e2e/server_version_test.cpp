// The version check as the binary runs it: the update notice once a day and never with --quiet or
// --json, a refusal (exit 3) before any file moves, a server that never answers, and a check
// abandoned by a failing command.

#include "e2e/server_fixture.hpp"
#include "support/test_bytes.hpp"

namespace {

using e2e::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrand::testing::slurp;

class VersionRun : public e2e::ServerRun {
protected:
    void SetUp() override {
        ServerRun::SetUp();
        server_->load({{"keys", {"k1"}},
                       {"version", {{"version", "2.17.0"}, {"minClient", {{"cli", "2.0.0"}}}}},
                       {"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "f.txt"}, {"data", "hi"}}}}}}}}});
    }
    std::vector<std::string> server_env() const { return {"OSTRAND_SERVER=" + server_->base(), "OSTRAND_TOKEN=k1"}; }
    fs::path notice_file() const { return tmp_ / "state" / "ostrand" / "update-notice"; }
    const std::string notice = "ostrand: An update is available: Ostrand 2.17.0. Download: https://ostrand.io/download\n";
};

TEST_F(VersionRun, NoticeOnceADay) {
    auto r = run({"spaces"}, server_env());
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, notice);
    ASSERT_TRUE(fs::exists(notice_file()));
    auto today = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() / 86400;
    EXPECT_EQ(slurp(notice_file()), std::to_string(today));

    r = run({"spaces"}, server_env());
    EXPECT_EQ(r.err, "") << "the same day";

    write(notice_file(), std::to_string(today - 1));
    r = run({"get", link(), dl().string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_NE(r.err.find(notice), std::string::npos) << r.err;
}

TEST_F(VersionRun, QuietAndJsonSilenceTheNotice) {
    auto r = run({"get", link(), dl().string(), "--quiet"});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = run({"get", link(), dl().string(), "--json", (tmp_ / "r.json").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err.find("update is available"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Done: "), std::string::npos) << "only the notice goes";
    EXPECT_FALSE(fs::exists(notice_file()));
}

TEST_F(VersionRun, RefusalStopsBeforeAnyFileMoves) {
    server_->load({{"version", {{"version", "2.17.0"}, {"minClient", {{"cli", "3.0.0"}}}}},
                   {"packages", {{"tok", {{"subject", "s"}, {"files", {{{"path", "d/f.txt"}, {"data", "hi"}}}}}}}}});
    fs::path dest = tmp_ / "fresh";
    auto r = run({"get", link(), dest.string(), "--quiet"});
    EXPECT_EQ(r.rc, 3);
    EXPECT_EQ(r.err, "ostrand: error: 127.0.0.1:" + std::to_string(server_->port()) +
                         " needs the Ostrand command line 3.0.0 or later; this one is 2.16.0. "
                         "Nothing was copied. Download the update: https://ostrand.io/download\n");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(server_->requests("/api/v1/r/tok/file").empty());

    // Every command names the server as get does: by its authority, the port kept.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"ls", "~"}, std::vector<std::string>{"spaces"}}) {
        r = run(args, server_env());
        EXPECT_EQ(r.rc, 3) << args[0];
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "ostrand: error: 127.0.0.1:" + std::to_string(server_->port()) +
                             " needs the Ostrand command line 3.0.0 or later; this one is 2.16.0. "
                             "Nothing was copied. Download the update: https://ostrand.io/download\n")
            << args[0];
    }
    EXPECT_TRUE(server_->requests("/api/v1/home").empty());
}

TEST_F(VersionRun, ServerThatNeverAnswersCostsAboutThreeSeconds) {
    server_->fault({{"path", "/api/v1/version"}, {"delay_ms", 60000}, {"times", 10}});
    auto start = std::chrono::steady_clock::now();
    auto r = run({"spaces"}, server_env());
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_GE(took, 2500ms);
    EXPECT_LT(took, 30s) << "the 60 s answer is never waited for";
}

TEST_F(VersionRun, AbandonedCheckNeverCrashesTheExit) {
    server_->fault({{"path", "/api/v1/version"}, {"delay_ms", 2000}, {"times", 10}});
    // Refused for good, so that each run ends at its first answer.
    server_->fault({{"path", "/api/v1/server/state"}, {"status", 501}, {"times", 10}});
    for (int i = 0; i < 3; ++i) {
        auto r = run({"spaces"}, server_env());
        EXPECT_EQ(r.rc, 1);
        EXPECT_TRUE(r.err.starts_with("ostrand: error: the server's status call failed: 127.0.0.1:" +
                                      std::to_string(server_->port()) + " answered 501 Not Implemented"))
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    server_->fault({{"path", "/api/v1/r/tok"}, {"status", 404}, {"times", 10}});
    auto r = run({"get", link(), dl().string()});
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "ostrand: error: this link does not work: it may have expired or been withdrawn. Ask the sender for a new one.\n");
}

}  // namespace
