// Passing failures on the HTTPS roads against the test server: a range or a part the server refuses
// for now, or whose body is cut, is asked again within --retry-max and the copy goes on from what
// is already on disk; a busy server's Retry-After is waited out on every call; and what cannot be
// ridden out is said with the status, the file and the range, the key's variable, or why the
// server could not be asked.

#include <ctime>

#include <gmock/gmock.h>

#include "e2e/ticket_fixture.hpp"
#include "support/test_bytes.hpp"

namespace e2e {
namespace {

using ostrand::testing::random_bytes;
using ostrand::testing::slurp;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kContent = "/api/v1/transfers/ticket/content";

class HttpsPassing : public TicketRun {
protected:
    void SetUp() override {
        TicketRun::SetUp();
        fs::create_directories(store() / "pkg");
        serve();
    }

    // What the server serves: HTTPS transfers of tickets, the package "tok" of the store's pkg
    // folder as it is now, and the API key "k1".
    void serve() {
        server_->load({{"version",
                        {{"version", "2.16.0"},
                         {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                         {"capabilities", {"ticket-https"}}}},
                       {"ticket_https", {{"partBytes", 1 << 20}}},
                       {"keys", {"k1"}},
                       {"spaces", json::array()},
                       {"packages",
                        {{"tok", {{"subject", "s"}, {"sender", "ann@example.org"}, {"dir", (store() / "pkg").string()}}}}}});
    }
    std::vector<std::string> key_env() const { return {"OSTRAND_SERVER=" + server_->base(), "OSTRAND_TOKEN=k1"}; }

    std::vector<std::string> ranges_asked() const {
        std::vector<std::string> out;
        for (auto& r : server_->requests(kContent)) out.push_back(testserver::logged_header(r, "range").value_or(""));
        return out;
    }

    // A download of the store's s.bin over HTTPS alone on one connection, into a fresh folder.
    lab::Ran download(const std::string& t, std::vector<std::string> extra = {}) {
        fs::remove_all(dl());
        fs::create_directories(dl());
        std::vector<std::string> args{"--transport", "https", "--lanes", "1"};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(dl().string() + "/");
        return cp(t, args);
    }
};

TEST_F(HttpsPassing, ARangeRefusedForNowOrCutShortIsAskedAgainAndTheRestResumes) {
    const std::string bytes = random_bytes(3'000'000, 7);
    write(store() / "s.bin", bytes);
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}});
    ASSERT_EQ(download(t).rc, 0);
    const std::vector<std::string> clean = ranges_asked();
    ASSERT_GE(clean.size(), 3u) << "a file of several pieces";
    // The second piece fails: the first is on disk already and is never asked for again.
    const json second = {"range", clean[1].substr(0, clean[1].find('-') + 1)};

    const std::string asked_range = "bytes " + clean[1].substr(6) + "/3000000";
    // A refusal for now is asked again by the call itself, with the wait on the notices: a failed
    // call named as failed, a busy server as busy; a body cut short, too long or of another range,
    // by a new try of the road.
    struct Row {
        std::string name;
        json fault;
        std::string line;
    } rows[] = {
        {"500", {{"status", 500}, {"body", R"({"error":{"code":"x","message":"stub says 500"}})"}},
         "a range of the download failed (500 Internal Server Error), trying again in 1 s"},
        {"502", {{"status", 502}}, "a range of the download failed (502 Bad Gateway), trying again in 1 s"},
        {"408", {{"status", 408}}, "a range of the download failed (408 Request Timeout), trying again in 1 s"},
        {"429", {{"status", 429}}, "server busy, trying again in 1 s"},
        {"a body cut short", {{"cut_after", 1000}}, "try 1 stopped"},
        {"a body too long", {{"range_shift", {0, 10}}, {"content_range", asked_range}}, "try 1 stopped"},
        {"another range", {{"range_shift", {10, 10}}}, "try 1 stopped"},
    };
    for (auto row : rows) {
        SCOPED_TRACE(row.name);
        row.fault["path"] = kContent;
        row.fault["header"] = second;
        server_->clear_log();
        server_->fault(row.fault);
        auto r = download(t, {"--retry-max", "3"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(dl() / "s.bin") == bytes);
        const std::vector<std::string> asked = ranges_asked();
        EXPECT_EQ(asked.size(), clean.size() + 1) << "the failed piece once more, nothing else";
        EXPECT_EQ(std::count(asked.begin(), asked.end(), clean[0]), 1) << "what was on disk is kept";
        // A refusal for now is asked again by the call itself, with the wait on the notices; a body cut
        // short, too long or of another range, by a new try of the road that resumes.
        EXPECT_THAT(r.err, HasSubstr(row.line));
    }

    // Within --retry-max 1 the same failure ends the copy, naming the status, the file and the range.
    server_->clear_log();
    server_->fault({{"path", kContent}, {"header", second}, {"status", 502}});
    auto r = download(t, {"--retry-max", "1"});
    EXPECT_EQ(r.rc, 1);
    const std::string range = clean[1].substr(6);
    EXPECT_THAT(r.err, HasSubstr("answered 502 Bad Gateway to bytes " + range + " of s.bin"));
    EXPECT_THAT(r.err, Not(HasSubstr("refused"))) << "the status is said once";
    EXPECT_EQ(ranges_asked().size(), 2u);

    // A range the server refuses for good is not asked again, and says why.
    server_->clear_log();
    server_->fault({{"path", kContent}, {"header", second}, {"status", 500},
                    {"body", R"({"error":{"code":"x","message":"stub says 500"}})"}});
    server_->fault({{"path", kContent}, {"header", second}, {"status", 501}});
    r = download(t, {"--retry-max", "5"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr("answered 501 Not Implemented to bytes " + range + " of s.bin"));
    EXPECT_EQ(ranges_asked().size(), 3u) << "the 500 once more, the 501 never";
}

TEST_F(HttpsPassing, ALastingRefusalOfARangeIsAskedAsOftenAsRetryMaxSaysAndNoMore) {
    const std::string bytes = random_bytes(3'000'000, 7);
    write(store() / "s.bin", bytes);
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}});
    ASSERT_EQ(download(t).rc, 0);
    const std::vector<std::string> clean = ranges_asked();
    ASSERT_GE(clean.size(), 3u);
    server_->clear_log();
    server_->fault({{"path", kContent}, {"header", {"range", clean[1].substr(0, clean[1].find('-') + 1)}},
                    {"status", 500}, {"times", 1000}});
    auto r = download(t, {"--retry-max", "3"});
    EXPECT_EQ(r.rc, 1);
    const std::vector<std::string> asked = ranges_asked();
    EXPECT_EQ(std::count(asked.begin(), asked.end(), clean[1]), 3) << "three asks in all, not three times three";
    EXPECT_EQ(std::count(asked.begin(), asked.end(), clean[0]), 1);
    EXPECT_THAT(r.err, HasSubstr("gave up after 3 tries: "));
    EXPECT_THAT(r.err, Not(HasSubstr("try 1 stopped")));
}

TEST_F(HttpsPassing, APartRefusedForNowIsSentAgainWithoutTheOthers) {
    const std::string bytes = random_bytes(3'000'000, 8);
    write(local() / "up.bin", bytes);
    auto parts_sent = [&] {
        std::size_t n = 0;
        for (auto& e : server_->log())
            if (e["method"] == "PUT" && e["path"].get<std::string>().find("/part/") != std::string::npos) ++n;
        return n;
    };
    const std::string clean_ticket = ticket({{"v", 1}, {"d", "upload"}, {"n", "clean/up.bin"}});
    ASSERT_EQ(cp(clean_ticket, {"--transport", "https", "--lanes", "1", (local() / "up.bin").string()}).rc, 0);
    const std::size_t clean = parts_sent();
    server_->clear_log();
    ASSERT_GE(clean, 2u) << "a file of several parts";
    // The second part is refused for now: the first, taken already, is not sent again.
    server_->fault({{"method", "PUT"}, {"path_prefix", "/api/v1/transfers/ticket/uploads/"}, {"after", 1}, {"status", 503}});
    const std::string t = ticket({{"v", 1}, {"d", "upload"}, {"n", "up/up.bin"}});
    auto r = cp(t, {"--transport", "https", "--lanes", "1", "--retry-max", "3", (local() / "up.bin").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_TRUE(slurp(store() / "up" / "up.bin") == bytes);
    EXPECT_EQ(parts_sent(), clean + 1);
}

TEST_F(HttpsPassing, ABusyServersRetryAfterIsWaitedOutOnEveryCall) {
    write(store() / "tree" / "a.txt", "a");
    write(store() / "pkg" / "a.txt", "a");
    write(local() / "up.bin", random_bytes(70'000, 3));
    serve();
    struct Row {
        std::string name;
        json fault;
        std::function<lab::Ran()> run;
    };
    auto busy = [](json f) {
        f["status"] = 503;
        f["headers"] = {{"Retry-After", "1"}};
        return f;
    };
    const Row rows[] = {
        {"the package call", busy({{"path", "/api/v1/r/tok"}}),
         [&] { return run({"get", link(), (dl() / "pkg").string()}); }},
        {"the ticket listing", busy({{"path", "/api/v1/transfers/ticket/files"}}),
         [&] {
             return cp(ticket({{"v", 2}, {"d", "download"}, {"n", "tree"}}),
                       {"--transport", "https", (dl() / "tree").string()});
         }},
        {"an upload part", busy({{"method", "PUT"}, {"path_prefix", "/api/v1/transfers/ticket/uploads/"}}),
         [&] {
             return cp(ticket({{"v", 1}, {"d", "upload"}, {"n", "p/up.bin"}}),
                       {"--transport", "https", "--retry-max", "2", (local() / "up.bin").string()});
         }},
        {"the upload finish", busy({{"method", "POST"}, {"path_prefix", "/api/v1/transfers/ticket/uploads/"}}),
         [&] {
             return cp(ticket({{"v", 1}, {"d", "upload"}, {"n", "f/up.bin"}}),
                       {"--transport", "https", "--retry-max", "2", (local() / "up.bin").string()});
         }},
        {"spaces", busy({{"path", "/api/v1/home"}}), [&] { return run({"spaces"}, key_env()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_log();
        server_->fault(row.fault);
        auto r = row.run();
        EXPECT_EQ(r.rc, 0) << r.err;
        // The calls the fault matches: its path, or below its path prefix, by its method.
        const std::string exact = row.fault.value("path", ""), below = row.fault.value("path_prefix", "");
        const std::string method = row.fault.value("method", "GET");
        std::size_t asked = 0;
        for (auto& e : server_->log()) {
            const std::string path = e["path"].get<std::string>();
            if ((path == exact || (!below.empty() && path.starts_with(below))) && e["method"].get<std::string>() == method)
                ++asked;
        }
        EXPECT_GE(asked, 2u) << "asked again once the server's wait was over";
    }
}

TEST_F(HttpsPassing, AVersionCallThatFailsSaysTheServerCouldNotBeAsked) {
    write(local() / "a.bin", "a");
    const json faults[] = {{{"status", 500}}, {{"status", 503}}, {{"status", 429}}};
    for (json f : faults) {
        SCOPED_TRACE(f.dump());
        f["path"] = "/api/v1/version";
        f["times"] = 10;
        server_->clear_log();
        server_->clear_faults();
        server_->fault(f);
        auto r = cp(ticket({{"v", 1}, {"d", "upload"}}),
                    {"--transport", "https", "--retry-max", "2", (local() / "a.bin").string()});
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(server_->requests("/api/v1/version").size(), 2u) << "asked again within --retry-max";
        EXPECT_THAT(r.err, HasSubstr("ostrand: error: could not ask " + server_->base().substr(8) +
                                     " whether it offers transfers over HTTPS: "));
        EXPECT_THAT(r.err, HasSubstr(" answered " + std::to_string(f["status"].get<int>())));
        EXPECT_THAT(r.err, Not(HasSubstr("does not offer")));
    }
}

TEST_F(HttpsPassing, RefusalsNameTheRealReason) {
    // A package file's range refused: the status, the file and the range, never the passcode.
    write(store() / "pkg" / "a.bin", random_bytes(5000, 4));
    serve();
    for (int status : {401, 403}) {
        SCOPED_TRACE(status);
        server_->clear_log();
        server_->fault({{"path", "/api/v1/r/tok/file"}, {"status", status}});
        auto r = run({"get", link(), (dl() / "pkg").string()});
        EXPECT_EQ(r.rc, 1);
        EXPECT_THAT(r.err, HasSubstr("the server answered " + std::to_string(status)));
        EXPECT_THAT(r.err, ::testing::ContainsRegex(" to bytes 0-[0-9]* of a\\.bin"));
        EXPECT_THAT(r.err, Not(HasSubstr("passcode")));
        EXPECT_EQ(server_->requests("/api/v1/r/tok/file").size(), 1u) << "refused for good";
    }
    // Too many requests for now: asked again, and the file arrives.
    server_->clear_log();
    server_->fault({{"path", "/api/v1/r/tok/file"}, {"status", 429}});
    auto r = run({"get", link(), (dl() / "again").string()});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("passcode")));
    EXPECT_EQ(server_->requests("/api/v1/r/tok/file").size(), 2u);

    // A key the server turns down is named by its variable.
    r = run({"spaces"}, {"OSTRAND_SERVER=" + server_->base(), "OSTRAND_TOKEN=wrong"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr("OSTRAND_TOKEN"));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// How many requests the log holds of `method` to `path`.
std::size_t asked_of(const testserver::Server& server, const std::string& method, const std::string& path) {
    std::size_t n = 0;
    for (auto& e : server.log())
        if (e["path"].get<std::string>() == path && e["method"].get<std::string>() == method) ++n;
    return n;
}

TEST_F(HttpsPassing, OnePassingFailureOfACallBeforeTheDataIsAskedAgain) {
    write(store() / "tree" / "a.txt", "a");
    write(store() / "tree" / "b.txt", "b");
    write(store() / "pkg" / "a.txt", "a");
    write(local() / "up.bin", random_bytes(70'000, 3));
    serve();
    struct Row {
        std::string name;
        std::string method;
        std::string path;
        json fault;
        std::function<lab::Ran()> run;
    };
    auto tree = [&] {
        return cp(ticket({{"v", 2}, {"d", "download"}, {"n", "tree"}}), {"--transport", "https", (dl() / "tree").string()});
    };
    auto upload = [&] {
        return cp(ticket({{"v", 1}, {"d", "upload"}, {"n", "u/up.bin"}}),
                  {"--transport", "https", "--retry-max", "3", (local() / "up.bin").string()});
    };
    auto get = [&] { return run({"get", link(), (dl() / "pkg").string()}); };
    const json e500 = {{"status", 500}, {"body", R"({"error":{"code":"x","message":"stub says 500"}})"}};
    const json e502 = {{"status", 502}};
    const json e429 = {{"status", 429}};
    const json e429_later = {{"status", 429}, {"headers", {{"Retry-After", "1"}}}};
    const json refused = {{"close", true}};
    const Row rows[] = {
        {"the version call, 500", "GET", "/api/v1/version", e500, upload},
        {"the version call, 429 with Retry-After", "GET", "/api/v1/version", e429_later, upload},
        {"the version call, no answer", "GET", "/api/v1/version", refused, upload},
        {"the ticket listing, 500", "GET", "/api/v1/transfers/ticket/files", e500, tree},
        {"the ticket listing, 502", "GET", "/api/v1/transfers/ticket/files", e502, tree},
        {"the package call, 500", "GET", "/api/v1/r/tok", e500, get},
        {"the package call, 429", "GET", "/api/v1/r/tok", e429, get},
        {"spaces, 502", "GET", "/api/v1/home", e502, [&] { return run({"spaces"}, key_env()); }},
        {"spaces, the server's state, 500", "GET", "/api/v1/server/state", e500,
         [&] { return run({"spaces"}, key_env()); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_log();
        json f = row.fault;
        f["path"] = row.path;
        f["method"] = row.method;
        server_->fault(f);
        auto r = row.run();
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(asked_of(*server_, row.method, row.path), 2u) << "asked once more, and only once";
        EXPECT_THAT(r.err, Not(HasSubstr("passcode")));
    }
}

TEST_F(HttpsPassing, TheWaitsOfSpacesAndLsAreSaid) {
    write(store() / "a.txt", "a");
    server_->load({{"version",
                    {{"version", "2.16.0"},
                     {"minClient", {{"cli", "2.0.0"}, {"desktop", "2.0.0"}}},
                     {"capabilities", {"ticket-https"}}}},
                   {"keys", {"k1"}},
                   {"spaces", {{{"id", "s1"}, {"name", "Team"}, {"kind", "shared"}, {"level", "edit"}}}},
                   {"spaceRoots", {{"s1", store().string()}}},
                   {"listings", {{"s1", {{"", {{{"name", "a.txt"}, {"kind", "file"}}}}}}}}});
    const std::vector<std::string> space_get{"get", "Team:/a.txt", (dl() / "").string(), "--transport", "https"};
    struct Row {
        std::string name;
        std::vector<std::string> args;
        std::string method;
        std::string path;
        std::string out;  // empty: not looked at
    } rows[] = {
        {"spaces, the server's state", {"spaces"}, "GET", "/api/v1/server/state", "Team\tshared\tedit\n"},
        {"spaces, the home call", {"spaces"}, "GET", "/api/v1/home", "Team\tshared\tedit\n"},
        {"ls, the home call", {"ls", "Team"}, "GET", "/api/v1/home", "a.txt\n"},
        {"ls, the folder's listing", {"ls", "Team"}, "GET", "/api/v1/spaces/s1/files", "a.txt\n"},
        {"a space get, the ticket call", space_get, "POST", "/api/v1/transfers/ticket", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(dl());
        server_->clear_log();
        server_->fault({{"method", row.method}, {"path", row.path}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}});
        auto r = run(row.args, key_env());
        EXPECT_EQ(r.rc, 0) << r.err;
        if (!row.out.empty()) EXPECT_EQ(r.out, row.out);
        EXPECT_THAT(r.err, HasSubstr("server busy, trying again in 1 s"));
        EXPECT_EQ(asked_of(*server_, row.method, row.path), 2u);
    }
    // --quiet silences a space copy's waits with its other notices.
    fs::remove_all(dl());
    server_->fault({{"method", "POST"}, {"path", "/api/v1/transfers/ticket"}, {"status", 503}, {"headers", {{"Retry-After", "1"}}}});
    std::vector<std::string> quiet = space_get;
    quiet.push_back("--quiet");
    server_->clear_log();
    auto r = run(quiet, key_env());
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(asked_of(*server_, "POST", "/api/v1/transfers/ticket"), 2u);
    EXPECT_THAT(r.err, Not(HasSubstr("trying again")));
}

TEST_F(HttpsPassing, OnePassingFailureOfASendToAReceiveLinkIsAskedAgain) {
    write(local() / "report.pdf", random_bytes(3000, 1));
    for (const char* path : {"/api/v1/send/tok", "/api/v1/send/tok/submissions", "/api/v1/receive/desktop/send"}) {
        SCOPED_TRACE(path);
        fs::remove_all(tmp_ / "arrived");
        server_->load({{"receiveLinks",
                        {{"tok",
                          {{"page", {{"name", "Inbox"}, {"ownerName", "Ann"}}},
                           {"uploadToken", "up-1"},
                           {"dir", (tmp_ / "arrived").string()}}}}}});
        server_->clear_log();
        server_->fault({{"path", path}, {"status", 503}});
        auto r = run({"send", server_->base() + "/send/tok", (local() / "report.pdf").string()});
        EXPECT_EQ(r.rc, 0) << r.err;
        EXPECT_EQ(server_->requests(path).size(), 2u);
    }
}

TEST_F(HttpsPassing, ARetryAfterPastTheTimeGivenEndsAtOnceSayingSo) {
    write(store() / "s.bin", random_bytes(3'000'000, 9));
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}});
    // A date a day ahead: the server's own clock is this machine's.
    const auto tomorrow = std::chrono::system_clock::now() + std::chrono::hours(24);
    const std::time_t secs = std::chrono::system_clock::to_time_t(tomorrow);
    std::tm parts{};
    gmtime_r(&secs, &parts);
    char date[64];
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    struct Row {
        std::string name;
        std::string path;
        std::string retry_after;
    } rows[] = {
        {"a range, 86400", kContent, "86400"},
        {"a range, a date", kContent, date},
        {"the version call, a date", "/api/v1/version", date},
        {"the listing, 86400", "/api/v1/transfers/ticket/files", "86400"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_log();
        server_->clear_faults();
        server_->fault({{"path", row.path}, {"status", 503}, {"times", 50}, {"headers", {{"Retry-After", row.retry_after}}}});
        auto r = download(t, {"--retry-for", "10s"});
        EXPECT_EQ(r.rc, 1);
        EXPECT_THAT(r.err, ::testing::ContainsRegex("asks to be asked again in 2[34] h, later than the time given to try"));
        EXPECT_EQ(server_->requests(row.path).size(), 1u) << "never asked again";
    }
    server_->clear_faults();
}

TEST_F(HttpsPassing, OnePassingFailureOfTheChecksumOrDoneCallLeavesTheFileVerifiedAndFetchedOnce) {
    const std::string bytes = random_bytes(3'000'000, 10);
    write(store() / "s.bin", bytes);
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}});
    ASSERT_EQ(download(t).rc, 0);
    const std::size_t clean = ranges_asked().size();
    for (const char* path : {"/api/v1/transfers/ticket/file", "/api/v1/transfers/ticket/done"}) {
        SCOPED_TRACE(path);
        server_->clear_log();
        server_->fault({{"method", "POST"}, {"path", path}, {"status", 500}});
        auto r = download(t, {"--retry-max", "3"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(dl() / "s.bin") == bytes);
        EXPECT_THAT(r.err, Not(HasSubstr("not verified")));
        EXPECT_EQ(ranges_asked().size(), clean) << "no byte fetched twice";
        EXPECT_EQ(asked_of(*server_, "POST", path), 2u);
    }
}

TEST_F(HttpsPassing, TheChecksumAskedAgainWhileTheServerReadItsCopyIsTriedAsTheFirstAskIs) {
    const std::string bytes = random_bytes(2'000'000, 11);
    write(store() / "s.bin", bytes);
    write(store() / "tree" / "a.bin", bytes);
    // The ticket's one file is asked about by the file call, a folder's files by the clash call.
    const struct {
        const char* name;
        json ticket;
        const char* path;
        fs::path placed;
        const char* said;
    } roads[] = {
        {"one file", {{"v", 1}, {"d", "download"}, {"n", "s.bin"}}, "/api/v1/transfers/ticket/file", "s.bin",
         "could not ask for its BLAKE3 checksum"},
        {"a folder", {{"v", 2}, {"d", "download"}, {"n", "tree"}}, "/api/v1/transfers/ticket/clashes",
         "a.bin", "could not ask for the BLAKE3 checksum of a.bin"},
    };
    const struct {
        const char* name;
        int times;
        std::vector<std::string> extra;
        bool placed;
    } cases[] = {
        {"one 500, asked again", 1, {"--retry-max", "3"}, true},
        {"a 500 with no try left", 1, {"--retry-max", "1"}, false},
        {"a lasting 500", 100, {"--retry-max", "3"}, false},
    };
    for (const auto& road : roads)
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}: {}", road.name, c.name));
            // The server is still reading its copy when first asked, so the checksum is asked again
            // once the file has arrived: that second call fails, once or on every ask.
            json asked = road.ticket;
            asked["checking"] = 1;
            const std::string t = ticket(asked);
            server_->fault({{"method", "POST"}, {"path", road.path}, {"status", 500}, {"after", 1}, {"times", c.times}});
            auto r = download(t, c.extra);
            EXPECT_THAT(r.err, Not(HasSubstr("not verified")));
            if (c.placed) {
                ASSERT_EQ(r.rc, 0) << r.err;
                EXPECT_TRUE(slurp(dl() / road.placed) == bytes) << r.err;
            } else {
                // Never placed unchecked: the run fails for the call, and the next run asks again.
                EXPECT_EQ(r.rc, 1) << r.err;
                EXPECT_THAT(r.err, HasSubstr(road.said));
                EXPECT_FALSE(fs::exists(dl() / road.placed));
            }
            server_->clear_faults();
        }
}

TEST_F(HttpsPassing, MessagesSayWhatHappenedInTheUsersWords) {
    // A name that would turn the terminal's text around is shown with that character escaped.
    const std::string reversing = "invoice\xE2\x80\xAE" "fdp.exe";
    write(store() / "pkg" / reversing, "x");
    serve();
    auto r = run({"get", link(), (dl() / "pkg").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("invoice?fdp.exe"));
    EXPECT_THAT(r.err, Not(HasSubstr("\xE2\x80\xAE")));

    // A server named by a plain http:// address is not spoken to, and the user hears why.
    r = run({"spaces", "--server", "http://127.0.0.1:1", "--token", "k1"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr("not an https:// address"));
    EXPECT_THAT(r.err, Not(HasSubstr("libcurl")));
    EXPECT_THAT(r.err, Not(HasSubstr("trying again")));

    // A redirect is not followed, and is said as one.
    server_->fault({{"path", "/api/v1/home"}, {"status", 301}, {"headers", {{"Location", "https://elsewhere.example/"}}}});
    r = run({"spaces"}, key_env());
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr(server_->base().substr(8) + " answered 301 Moved Permanently, pointing elsewhere (https://elsewhere.example/)"));
    EXPECT_THAT(r.err, Not(HasSubstr("decoding")));

    // A folder download says where from and where to, not a count the listing may not bear out.
    write(store() / "two" / "a.txt", "a");
    write(store() / "two" / "b.txt", "b");
    r = cp(ticket({{"v", 2}, {"d", "download"}, {"n", "two"}, {"c", 4}}), {"--transport", "https", (dl() / "two").string()});
    ASSERT_EQ(r.rc, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("ostrand: downloading from 127.0.0.1:" + std::to_string(server_->port()) + " into "));
    EXPECT_THAT(r.err, Not(HasSubstr("4 files")));
}

// What the connection did is said in the program's words, once: a body cut short on each road, and
// a server nothing answers at.
TEST_F(HttpsPassing, TransportFailuresAreToldInOurWordsOnEveryRoad) {
    write(store() / "pkg" / "big.bin", random_bytes(300'000, 3));
    write(store() / "s.bin", random_bytes(300'000, 4));
    serve();
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}});
    struct Row {
        std::string name;
        json fault;
        std::function<lab::Ran()> run;
    } rows[] = {
        {"package range", {{"path_prefix", "/api/v1/r/tok/file"}, {"cut_after", 1000}, {"times", 10}},
         [&] { return run({"get", link(), (dl() / "pkg").string(), "--retry-max", "1"}); }},
        {"ticket range", {{"path", kContent}, {"cut_after", 1000}, {"times", 10}},
         [&] { return download(t, {"--retry-max", "1"}); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_faults();
        server_->fault(row.fault);
        auto r = row.run();
        EXPECT_EQ(r.rc, 1) << r.err;
        EXPECT_THAT(r.err, HasSubstr("bytes of the answer still to come")) << r.err;
        EXPECT_THAT(r.err, Not(HasSubstr("Transferred a partial file")));
        EXPECT_THAT(r.err, Not(HasSubstr("transfer closed")));
        std::size_t said = 0;
        for (auto at = r.err.find("broke off"); at != std::string::npos; at = r.err.find("broke off", at + 1)) ++said;
        EXPECT_LE(said, 1u) << r.err;
    }
    auto r = run({"get", "https://127.0.0.1:1/r/tok", dl().string(), "--no-retry"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr("nothing answered at its address (connection refused)"));
    EXPECT_THAT(r.err, Not(HasSubstr("Failed to connect")));
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// Done is done: once every file is whole and checked in place, a done call the server keeps
// failing ends the copy saying so, whatever the tries (the defaults too), and a second run finds
// the files whole, fetches nothing and asks only the done call again.
TEST_F(HttpsPassing, ALastingFailureOfTheDoneCallSaysTheFilesAreThereAndARerunAsksOnlyThat) {
    const std::string bytes = random_bytes(3'000'000, 21);
    write(store() / "s.bin", bytes);
    write(store() / "tree" / "a.bin", bytes);
    write(store() / "tree" / "b.bin", bytes.substr(0, 1000));
    const char* const kDone = "/api/v1/transfers/ticket/done";
    const struct {
        const char* name;
        json ticket;
        std::vector<fs::path> placed;
        std::vector<std::string> tries;  // none: the defaults
        const char* said;
    } roads[] = {
        {"one file, the defaults", {{"v", 1}, {"d", "download"}, {"n", "s.bin"}}, {"s.bin"}, {},
         "1 of 1 files arrived whole and checked, but the server could not be told so"},
        {"a folder, one try", {{"v", 2}, {"d", "download"}, {"n", "tree"}}, {"a.bin", "b.bin"}, {"--retry-max", "1"},
         "2 of 2 files arrived whole and checked, but the server could not be told so"},
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        server_->clear_log();
        server_->clear_faults();
        // Asked again at once: the tries are the point here, not the waits between them.
        server_->fault(
            {{"method", "POST"}, {"path", kDone}, {"status", 500}, {"headers", {{"Retry-After", "0"}}}, {"times", 1000}});
        auto r = download(ticket(road.ticket), road.tries);
        EXPECT_EQ(r.rc, 1);
        EXPECT_THAT(r.err, HasSubstr(road.said));
        for (const auto& name : road.placed) EXPECT_TRUE(fs::is_regular_file(dl() / name)) << name;
        const std::size_t fetched = ranges_asked().size();
        EXPECT_GE(fetched, road.placed.size());

        server_->clear_log();
        server_->clear_faults();
        std::vector<std::string> args{"--transport", "https", "--lanes", "1", dl().string() + "/"};
        r = cp(ticket(road.ticket), args);
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(ranges_asked().empty()) << "nothing fetched again";
        EXPECT_EQ(asked_of(*server_, "POST", kDone), 1u);
        EXPECT_TRUE(slurp(dl() / road.placed.front()) == bytes);
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A range far slower than its siblings, dripping or as good as stalled, is asked again on another
// connection from where it stood, and the slower answer is dropped: the copy ends with the true
// bytes, without waiting for the drip or the low-speed floor.
TEST_F(HttpsPassing, ASlowRangeIsTakenOverFromWhereItStood) {
    const std::string bytes = random_bytes(40 << 20, 22);
    write(store() / "s.bin", bytes);
    const std::string t = ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}});
    const std::uint64_t piece = 1 << 20;  // the piece size of 40 MiB on 8 connections
    const struct {
        const char* name;
        int byte_every_ms;
    } rows[] = {{"a drip of a byte a second", 1000}, {"as good as stalled", 20000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_log();
        server_->clear_faults();
        // The second piece's first answer sends 1000 bytes, then drips.
        server_->fault({{"path", kContent},
                        {"header", {"range", fmt::format("bytes={}-", piece)}},
                        {"trickle_after", 1000},
                        {"trickle_ms", row.byte_every_ms}});
        fs::remove_all(dl());
        fs::create_directories(dl());
        auto r = cp(t, {"--transport", "https", "--lanes", "8", dl().string() + "/"});
        ASSERT_EQ(r.rc, 0) << r.err;
        EXPECT_TRUE(slurp(dl() / "s.bin") == bytes);
        std::size_t inside = 0;  // asks that start within the second piece, past its first byte
        for (const std::string& range : ranges_asked()) {
            const std::uint64_t from = std::stoull(range.substr(6, range.find('-') - 6));
            if (from > piece && from < 2 * piece) ++inside;
        }
        EXPECT_EQ(inside, 1u) << "the rest of the slow range, asked once on another connection";
        EXPECT_THAT(r.err, Not(HasSubstr("stopped"))) << "no try ended for it";
    }
}

}  // namespace
}  // namespace e2e

namespace e2e {
namespace {

// A file the server lists larger than it serves ends the copy once, final, in one sentence: no
// try after try, each saying to run the command again.
TEST_F(HttpsPassing, AFileListedLargerThanServedEndsOnceInOneSentence) {
    const std::string bytes = random_bytes(3'000'000, 23);
    write(store() / "s.bin", bytes);
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"listed_extra", 1000}, {"times", 1000}});
    auto r = download(ticket({{"v", 1}, {"d", "download"}, {"n", "s.bin"}}));
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr("lists s.bin at 3001000 bytes, but its copy is 3000000 bytes; it was not fetched whole"));
    EXPECT_THAT(r.err, Not(HasSubstr("again"))) << "said once, with no try after it";
    EXPECT_FALSE(fs::exists(dl() / "s.bin"));
    server_->clear_faults();
}

// A listing of more names than one download takes is refused before anything is written; a
// long one that fails partway leaves nothing beside its files but the parts of files begun.
TEST_F(HttpsPassing, AListingPastReasonIsRefusedAndAFailedLongOneLeavesOnlyWhatBegan) {
    write(store() / "tree" / "a.bin", random_bytes(100'000, 24));
    const std::string t = ticket({{"v", 2}, {"d", "download"}, {"n", "tree"}});
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"listed_names", 1u << 20}});
    auto r = download(t);
    EXPECT_EQ(r.rc, 1);
    EXPECT_THAT(r.err, HasSubstr("the server lists 1048577 files, more than one download takes (at most 1048576); "
                                 "nothing was written"));
    EXPECT_TRUE(fs::is_empty(dl()));
    EXPECT_TRUE(ranges_asked().empty());

    // 5000 names the server does not have: the first of them fails the copy, and of the part files
    // made as the fetch came to them, none that holds nothing stays.
    server_->clear_log();
    server_->fault({{"path", "/api/v1/transfers/ticket/files"}, {"listed_names", 5000}});
    r = download(t);
    EXPECT_EQ(r.rc, 1);
    std::vector<fs::path> left;
    for (auto it = fs::recursive_directory_iterator(dl()); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory()) left.push_back(fs::relative(it->path(), dl()));
    EXPECT_EQ(left, std::vector<fs::path>{"a.bin"});
    EXPECT_LE(ranges_asked().size(), 80u) << "the fetch came to a few files at a time, not to all of them";
}

}  // namespace
}  // namespace e2e
