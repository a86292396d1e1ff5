#include <ctime>
#include <string>
#include <vector>

#include <gmock/gmock.h>

#include "platform/retry_class.hpp"
#include "server_wait/busy_wait.hpp"
#include "tools/testserver/fixture.hpp"

namespace ostrand {
namespace {

using namespace std::chrono;
using testserver::json;
using ::testing::HasSubstr;

TEST(CallJudgement, WhatIsAskedAgain) {
    struct Row {
        std::uint16_t status;
        bool again;
    } rows[] = {{200, false}, {204, false}, {301, false}, {400, false}, {401, false}, {403, false},
                {404, false}, {409, false}, {426, false}, {408, true},  {429, true},  {500, true},
                {501, false}, {502, true},  {503, true},  {504, true},  {505, false}, {507, false},
                {508, true},  {599, true}};
    for (const Row& r : rows) EXPECT_EQ(passing_status(r.status), r.again) << r.status;
    EXPECT_TRUE(passing_failure(Error::msg("reset").retry(Retry::Again)));
    EXPECT_FALSE(passing_failure(Error::msg("certificate").retry(Retry::Final)));
    EXPECT_FALSE(passing_failure(Error::msg("no mark")));
}

TEST(CallJudgement, PausesDoubleUpToAMinute) {
    EXPECT_EQ(call_backoff(1, 0), seconds(1));
    EXPECT_EQ(call_backoff(2, 0), seconds(2));
    EXPECT_EQ(call_backoff(4, 0), seconds(8));
    EXPECT_EQ(call_backoff(7, 0), seconds(60));
    EXPECT_EQ(call_backoff(40, 0), seconds(60));
    EXPECT_EQ(call_backoff(1, 65535), milliseconds(750));
}

// `t` as an IMF-fixdate, in the C locale's names.
std::string http_date(system_clock::time_point t) {
    const std::time_t secs = system_clock::to_time_t(t);
    std::tm parts{};
    gmtime_r(&secs, &parts);
    char text[64];
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &parts);
    return text;
}

class CallLoop : public testserver::ServerTest {
protected:
    void SetUp() override {
        ServerTest::SetUp();
        server_->load({{"version", {{"version", "2.16.0"}}}});
        client_ = http_client();
    }

    // GET /api/v1/version through the loop, with `tries`; the status that came back last.
    Result<std::uint16_t> ask(CallTries tries, const BusyRules& rules = {}) {
        HttpRequest r;
        r.url = server_->base() + "/api/v1/version";
        const BusyWorld world{clock_.clock(), notices_, tries};
        auto answer = send_while_busy(rules, world, [&]() -> Result<HttpResponse> {
            auto sent = client_->send(r);
            if (!sent) return fail(sent.error().text, Retry::Again);
            return std::move(*sent);
        });
        if (!answer) return std::unexpected(std::move(answer).error());
        return answer->status();
    }
    std::size_t asked() const { return server_->requests("/api/v1/version").size(); }
    nanoseconds total_slept() const {
        nanoseconds sum{0};
        for (nanoseconds d : clock_.sleeps()) sum += d;
        return sum;
    }
    void fault(json f) {
        f["path"] = "/api/v1/version";
        server_->fault(f);
    }

    testserver::FakeClock clock_;
    std::string said_;
    NoticeSink notices_{[this](std::string_view t) { said_ += t; }};
    std::shared_ptr<HttpClient> client_;
};

TEST_F(CallLoop, PassingAnswersAreAskedAgainWithinTheTries) {
    fault({{"status", 500}, {"times", 2}});
    EXPECT_EQ(ask({.max_tries = 3}), 200);
    EXPECT_EQ(asked(), 3u);
    EXPECT_EQ(clock_.sleeps().size(), 2u);
    EXPECT_THAT(said_, HasSubstr("ostrand: the version check failed (500 Internal Server Error), trying again in 1 s\n"));

    // The tries spent, the last answer goes back as it came.
    server_->clear_log();
    fault({{"status", 502}, {"times", 5}});
    EXPECT_EQ(ask({.max_tries = 2}), 502);
    EXPECT_EQ(asked(), 2u);

    // A final status is never asked again.
    server_->clear_log();
    server_->clear_faults();
    fault({{"status", 501}});
    EXPECT_EQ(ask({.max_tries = 5}), 501);
    EXPECT_EQ(asked(), 1u);

    // Nor one the call settles itself.
    server_->clear_log();
    fault({{"status", 429}});
    static constexpr std::uint16_t kSettled[] = {429};
    EXPECT_EQ(ask({.max_tries = 5}, {.settled = kSettled}), 429);
    EXPECT_EQ(asked(), 1u);
}

// A server that says it is busy (503, 429, a Retry-After) is waited for with its own words; any
// other passing failure names the call and how it failed, never "busy".
TEST_F(CallLoop, EachWaitSaysWhetherTheServerIsBusyOrTheCallFailed) {
    const std::string slow = R"({"error":{"code":"slow","message":"Slow down, please."}})";
    struct Row {
        json fault;
        std::string line;
    } rows[] = {
        {{{"status", 500}}, "ostrand: the version check failed (500 Internal Server Error), trying again in 1 s\n"},
        {{{"status", 502}, {"body", slow}}, "ostrand: the version check failed (502 Bad Gateway), trying again in 1 s\n"},
        {{{"status", 504}}, "ostrand: the version check failed (504 Gateway Timeout), trying again in 1 s\n"},
        {{{"status", 503}}, "ostrand: server busy, trying again in 1 s\n"},
        {{{"status", 429}, {"body", slow}}, "ostrand: server busy (\"Slow down, please.\"), trying again in 1 s\n"},
        {{{"status", 500}, {"headers", {{"Retry-After", "3"}}}}, "ostrand: server busy, trying again in 3 s\n"},
    };
    for (Row& row : rows) {
        SCOPED_TRACE(row.line);
        said_.clear();
        fault(row.fault);
        // The pause without a Retry-After is 1 s less up to a quarter: the line rounds it up.
        EXPECT_EQ(ask({.max_tries = 2}), 200);
        EXPECT_EQ(said_, row.line);
    }
}

TEST_F(CallLoop, RetryAfterInEitherFormSetsThePauseWithinTheLimit) {
    const auto now = floor<seconds>(clock_.clock().wall());
    const std::string in_8_s = http_date(now + seconds(8));
    for (const std::string& value : {std::string("8"), in_8_s}) {
        SCOPED_TRACE(value);
        const std::size_t slept = clock_.sleeps().size();
        fault({{"status", 429}, {"headers", {{"Retry-After", value}}}});
        EXPECT_EQ(ask({.max_tries = 3}), 200);
        ASSERT_EQ(clock_.sleeps().size(), slept + 1);
        EXPECT_NEAR(duration<double>(clock_.sleeps().back()).count(), 8.0, 1.0);
        EXPECT_THAT(said_, HasSubstr("server busy, trying again in "));
        clock_.set_wall(system_clock::time_point(now));
    }
    // A wait past the time given ends at once, saying so; nothing is slept.
    for (const std::string& value : {std::string("86400"),
                                     http_date(now + hours(5))}) {
        SCOPED_TRACE(value);
        server_->clear_log();
        const std::size_t slept = clock_.sleeps().size();
        fault({{"status", 503}, {"headers", {{"Retry-After", value}}}});
        auto r = ask({.max_tries = 10, .limit = seconds(10)});
        ASSERT_FALSE(r.has_value());
        EXPECT_THAT(r.error().chain_text(), ::testing::ContainsRegex("asks to be asked again in (24|5) h, later than the time given to try$"));
        EXPECT_TRUE(is_final(retry_class(r.error())));
        EXPECT_EQ(asked(), 1u);
        EXPECT_EQ(clock_.sleeps().size(), slept);
    }
}

TEST_F(CallLoop, TheCallsOfARunEndByItsOneDeadlineAndTellItWhenTheirTriesAreSpent) {
    const nanoseconds slept_before = total_slept();
    auto run = run_tries(clock_.clock(), seconds(10));
    const CallTries tries{.max_tries = 100, .limit = hours(1), .run = run};
    fault({{"status", 500}, {"times", 1000}});
    EXPECT_EQ(ask(tries), 500);
    EXPECT_LE(total_slept() - slept_before, seconds(10)) << "the run's deadline, not the call's hour";
    EXPECT_GE(asked(), 3u);
    EXPECT_EQ(run->spent(), 1u);
    EXPECT_EQ(run->last_tries(), asked());

    // Past the deadline a call of the same run is asked once, and spends its tries at once.
    clock_.clock().sleep(seconds(10));
    server_->clear_log();
    EXPECT_EQ(ask(tries), 500);
    EXPECT_EQ(asked(), 1u);
    EXPECT_EQ(run->spent(), 2u);
    EXPECT_EQ(run->last_tries(), 1u);

    // An answer that ends the tries before they are spent tells the run nothing.
    server_->clear_faults();
    auto fresh = run_tries(clock_.clock(), seconds(10));
    const CallTries count{.max_tries = 3, .run = fresh};
    EXPECT_EQ(ask(count), 200);
    fault({{"status", 501}});
    EXPECT_EQ(ask(count), 501);
    EXPECT_EQ(fresh->spent(), 0u);
    // The count spent does.
    fault({{"status", 503}, {"times", 3}});
    EXPECT_EQ(ask(count), 503);
    EXPECT_EQ(fresh->spent(), 1u);
    EXPECT_EQ(fresh->last_tries(), 3u);
}

TEST_F(CallLoop, NoAnswerIsAskedAgainButAFinalFailureIsNot) {
    std::size_t calls = 0;
    const BusyWorld world{clock_.clock(), notices_, {.max_tries = 3}};
    auto r = send_while_busy({}, world, [&]() -> Result<HttpResponse> {
        ++calls;
        return fail("connection refused", Retry::Again);
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(calls, 3u);
    EXPECT_THAT(said_, HasSubstr("connection refused, trying again in "));
    calls = 0;
    r = send_while_busy({}, world, [&]() -> Result<HttpResponse> {
        ++calls;
        return fail("certificate refused", Retry::Final);
    });
    EXPECT_EQ(calls, 1u);

    // A host that never answers is given up within half a minute, whatever the tries allow.
    calls = 0;
    const std::size_t slept = clock_.sleeps().size();
    const BusyWorld patient{clock_.clock(), notices_, {.max_tries = 100, .limit = hours(1)}};
    r = send_while_busy({}, patient, [&]() -> Result<HttpResponse> {
        ++calls;
        return fail("connection refused", Retry::Again);
    });
    EXPECT_FALSE(r.has_value());
    nanoseconds waited{0};
    for (std::size_t i = slept; i < clock_.sleeps().size(); ++i) waited += clock_.sleeps()[i];
    EXPECT_LE(waited, kSilentCallWindow);
    EXPECT_GE(calls, 4u);
    EXPECT_LE(calls, 6u);
}

// A worker stopped while its call waits to try again ends the wait and gives up at once, with the
// last failure or the last answer's line, whichever it got; without a stop the wait is sat out.
TEST_F(CallLoop, AStopEndsTheWaitBeforeTheNextTry) {
    struct Row {
        std::string name;
        bool answered;  // the try got an answer (a 500) rather than no answer
    } rows[] = {{"no answer", false}, {"a passing answer", true}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        server_->clear_faults();
        server_->clear_log();
        said_.clear();
        fault({{"status", 500}, {"times", 1000}});
        std::atomic<bool> stop{false};
        // The stop comes in the second wait, after part of it has passed.
        int waits = 0;
        std::size_t slices = 0;
        const NoticeSink told([&](std::string_view) { ++waits; });
        WaitClock clock = clock_.clock();
        clock.sleep = [&](nanoseconds d) {
            clock_.clock().sleep(d);
            if (waits == 2 && ++slices == 3) stop = true;
        };
        auto run = run_tries(clock_.clock(), hours(1));
        const BusyWorld world{clock, told, {.max_tries = 10, .limit = hours(1), .run = run}, &stop};
        std::size_t calls = 0;
        const nanoseconds slept_before = total_slept();
        auto r = send_while_busy({}, world, [&]() -> Result<HttpResponse> {
            ++calls;
            if (!row.answered) return fail("connection refused", Retry::Again);
            HttpRequest q;
            q.url = server_->base() + "/api/v1/version";
            auto sent = client_->send(q);
            if (!sent) return fail(sent.error().text, Retry::Again);
            return std::move(*sent);
        });
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(retry_class(r.error()), Retry::Again);
        EXPECT_THAT(r.error().chain_text(), HasSubstr(row.answered ? "500" : "connection refused"));
        EXPECT_EQ(calls, 2u);
        // The first wait (under 1 s) whole, then three looks of at most 100 ms into the second.
        EXPECT_LE(total_slept() - slept_before, seconds(1) + 300ms);
        EXPECT_EQ(run->spent(), 0u) << "a stopped call spent no tries";
    }
}

}  // namespace
}  // namespace ostrand
