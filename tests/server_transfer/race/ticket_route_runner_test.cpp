// The route runner with scripted routes on a fake clock: dispatch by preference, the probe-first
// download, the race with its check schedule, switch and fallback, and which errors are worth
// another route.

#include <cerrno>
#include <deque>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "server_transfer/race/ticket_route.hpp"
#include "support/test_bytes.hpp"
#include "tools/testserver/harness.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;
using testing::kMiB;

// What one HTTPS leg does: moves `done` to a value at its start, then ends as told.
struct HttpsScript {
    std::uint64_t done_at_start = 0;
    bool wait_for_stop = false;  // else it ends at once
    std::optional<std::chrono::seconds> end_after;  // ends once the fake clock passed this since its start
    Result<HttpsOutcome> result = HttpsOutcome{{}, 0, true};
};

class ScriptedRoute : public TransferRoute {
public:
    ScriptedRoute(const WaitClock& clock, std::uint64_t total) : clock_(clock), total_(total) {}

    Result<HttpsOutcome> run_https_transfer(const std::atomic<bool>& stop) override {
        HttpsScript s;
        {
            std::lock_guard lock(mu_);
            events.push_back("https");
            if (!https.empty()) {
                s = https.front();
                https.pop_front();
            }
        }
        done_ = s.done_at_start;
        settled = true;
        struct Unsettle {
            std::atomic<bool>& f;
            ~Unsettle() { f = false; }
        } unsettle{settled};
        const auto start = clock_.steady();
        const auto real_start = std::chrono::steady_clock::now();
        if (s.wait_for_stop || s.end_after) {
            for (;;) {
                if (stop.load()) return s.result;
                if (s.end_after && clock_.steady() - start >= *s.end_after) break;
                // The runner stopped watching: nothing moves the fake clock any more.
                if (s.end_after && std::chrono::steady_clock::now() - real_start > 300ms) break;
                std::this_thread::sleep_for(1ms);
            }
        }
        return s.result;
    }
    Result<void> run_direct_route(RouteKind kind, const std::vector<std::string>& names,
                                  std::shared_ptr<TailShare> tail) override {
        std::lock_guard lock(mu_);
        events.push_back(kind == RouteKind::Udp ? "udp" : "tcp");
        skipped = names;
        got_tail = tail != nullptr;
        if (direct.empty()) return {};
        auto r = direct.front();
        direct.pop_front();
        return r;
    }
    std::uint64_t multi_route_https_tail(std::shared_ptr<TailShare>, const std::atomic<bool>& stop) override {
        tail_ran = true;
        while (!stop.load()) std::this_thread::sleep_for(1ms);
        return 0;
    }
    std::pair<std::uint64_t, std::uint64_t> transfer_progress() const override { return {done_.load(), total_}; }
    bool only_done_left() const override { return placed; }

    std::deque<HttpsScript> https;
    bool placed = false;  // an HTTPS leg moved every file, so only the done call is left
    std::deque<Result<void>> direct;
    std::vector<std::string> events;
    std::vector<std::string> skipped;
    bool got_tail = false;
    std::atomic<bool> tail_ran{false};
    std::atomic<bool> settled{false};  // the running leg has set its figures

private:
    const WaitClock& clock_;
    std::uint64_t total_;
    std::atomic<std::uint64_t> done_{0};
    std::mutex mu_;
};

class Runner : public ::testing::Test {
protected:
    // The runner's clock waits (in real time) for the running leg to set its figures before any
    // fake time passes, so what it sees at a check does not depend on thread timing.
    RouteWorld world(ScriptedRoute* job = nullptr) {
        gated_ = clock_.clock();
        gated_.sleep = [this, job](std::chrono::nanoseconds d) {
            if (job)
                for (int i = 0; i < 5000 && !job->settled.load(); ++i) std::this_thread::sleep_for(1ms);
            clock_.clock().sleep(d);
        };
        RouteWorld w;
        w.clock = &gated_;
        w.probe = [this] {
            std::lock_guard lock(mu_);
            probe_times.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock_.clock().steady() - start_));
            if (probes.empty()) return RouteKind::None;
            auto r = probes.front();
            probes.pop_front();
            return r;
        };
        w.notice = [this](RouteNotice n, RouteKind k) {
            const char* names[] = {"start", "switch", "fallback"};
            notices.push_back(std::string(names[static_cast<int>(n)]) + (n == RouteNotice::OverHttps ? "" : k == RouteKind::Udp ? " udp" : " tcp"));
        };
        w.stop_call = [this] { ++stop_calls; };
        return w;
    }
    Ticket ticket(int v, const char* d) {
        Ticket t;
        t.version = static_cast<std::uint8_t>(v);
        t.direction = d;
        t.lane_ids = {7};
        return t;
    }
    std::vector<std::string> names(const std::vector<RouteKind>& r) {
        std::vector<std::string> out;
        for (auto k : r) out.push_back(k == RouteKind::Https ? "https" : k == RouteKind::Udp ? "udp" : "tcp");
        return out;
    }

    testserver::FakeClock clock_;
    WaitClock gated_;
    std::chrono::steady_clock::time_point start_ = clock_.clock().steady();
    std::mutex mu_;
    std::deque<RouteKind> probes;
    std::vector<std::chrono::seconds> probe_times;
    std::vector<std::string> notices;
    int stop_calls = 0;
};

TEST_F(Runner, PreferenceDispatch) {
    {
        ScriptedRoute job(clock_.clock(), 10ull << 30);
        auto r = run_ticket_route(ticket(1, "upload"), RouteKind::Https, job, world());
        ASSERT_TRUE(r);
        EXPECT_EQ(names(*r), (std::vector<std::string>{"https"}));
    }
    {
        ScriptedRoute job(clock_.clock(), 10ull << 30);
        job.direct.push_back(fail("the data port did not answer"));
        auto r = run_ticket_route(ticket(1, "upload"), RouteKind::Udp, job, world());
        ASSERT_FALSE(r);
        EXPECT_EQ(job.events, (std::vector<std::string>{"udp"}));
    }
    {
        ScriptedRoute job(clock_.clock(), 10 * kMiB);  // small: HTTPS alone
        auto r = run_ticket_route(ticket(1, "upload"), RouteKind::None, job, world());
        ASSERT_TRUE(r);
        EXPECT_EQ(names(*r), (std::vector<std::string>{"https"}));
    }
    EXPECT_TRUE(probe_times.empty());
    EXPECT_TRUE(notices.empty());
    {
        ScriptedRoute job(clock_.clock(), 64 * kMiB);  // exactly the threshold: the race, first probe answered
        probes = {RouteKind::Udp};
        auto r = run_ticket_route(ticket(1, "upload"), RouteKind::None, job, world());
        ASSERT_TRUE(r);
        EXPECT_EQ(names(*r), (std::vector<std::string>{"udp"}));
        EXPECT_TRUE(notices.empty());
        EXPECT_EQ(stop_calls, 0);
        EXPECT_TRUE(job.tail_ran);     // a version-1 UDP leg has the tail beside it
        EXPECT_FALSE(job.got_tail);    // but an upload hands the direct route no share
    }
}

TEST_F(Runner, VersionTwoDownloadProbesFirstAndFallsBackOnAnyFailure) {
    ScriptedRoute job(clock_.clock(), 1 * kMiB);
    probes = {RouteKind::Udp};
    job.direct.push_back(fail("receiver: cannot write /x"));
    auto r = run_ticket_route(ticket(2, "download"), RouteKind::None, job, world());
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"udp", "https"}));
    EXPECT_EQ(notices, (std::vector<std::string>{"start", "switch udp", "fallback udp"}));
}

TEST_F(Runner, SwitchAtTheFirstCheckWhenHttpsMovesNothing) {
    ScriptedRoute job(clock_.clock(), 1024 * kMiB);
    job.https.push_back(HttpsScript{0, true, std::nullopt, HttpsOutcome{{"a.txt"}, 0, false}});
    probes = {RouteKind::None, RouteKind::Udp};
    auto r = run_ticket_route(ticket(1, "download"), RouteKind::None, job, world());
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"https", "udp"}));
    EXPECT_EQ(probe_times, (std::vector<std::chrono::seconds>{0s, 30s}));
    EXPECT_EQ(notices, (std::vector<std::string>{"start", "switch udp"}));
    EXPECT_EQ(stop_calls, 1);
    EXPECT_EQ(job.skipped, (std::vector<std::string>{"a.txt"}));
    EXPECT_TRUE(job.got_tail);  // a version-1 download shares the tail with UDP
}

TEST_F(Runner, FailedDirectAttemptsSetTheCheckScheduleAndEndTheProbing) {
    ScriptedRoute job(clock_.clock(), 1024 * kMiB);
    probes = {RouteKind::Tcp, RouteKind::Tcp, RouteKind::Tcp};
    for (int i = 0; i < 3; ++i) job.direct.push_back(fail("the direct route broke off"));
    job.https.push_back(HttpsScript{0, true, std::nullopt, HttpsOutcome{{}, 0, false}});
    job.https.push_back(HttpsScript{0, true, std::nullopt, HttpsOutcome{{}, 0, false}});
    job.https.push_back(HttpsScript{0, false, 200s, HttpsOutcome{{}, 0, true}});
    auto r = run_ticket_route(ticket(1, "upload"), RouteKind::None, job, world());
    ASSERT_TRUE(r) << r.error().chain_text();
    EXPECT_EQ(names(*r), (std::vector<std::string>{"tcp", "https", "tcp", "https", "tcp", "https"}));
    // First probe at once, then 15 s into the first fallback leg, then 30 s into the second; none
    // after the third failure.
    ASSERT_EQ(probe_times.size(), 3u);
    EXPECT_EQ(probe_times[0], 0s);
    EXPECT_EQ(probe_times[1], 15s);
    EXPECT_EQ(probe_times[2], 45s);
    EXPECT_EQ(stop_calls, 2);
    EXPECT_EQ(notices, (std::vector<std::string>{"fallback tcp", "switch tcp", "fallback tcp", "switch tcp", "fallback tcp"}));
}

TEST_F(Runner, NoProbeWhenHttpsIsAboutToFinishOrTooLittleIsLeft) {
    // At the check 1500 kMiB went in 30 s (50 kMiB/s) and 100 kMiB are left: 2 s, no probe.
    ScriptedRoute job(clock_.clock(), 1600 * kMiB);
    job.https.push_back(HttpsScript{1500 * kMiB, false, 31s, HttpsOutcome{{}, 0, true}});
    auto r = run_ticket_route(ticket(1, "upload"), RouteKind::None, job, world(&job));
    ASSERT_TRUE(r);
    EXPECT_EQ(names(*r), (std::vector<std::string>{"https"}));
    EXPECT_EQ(probe_times, (std::vector<std::chrono::seconds>{0s}));

    // A switch chosen but the leg finished anyway: no stop call, the transfer is done.
    probe_times.clear();
    ScriptedRoute late(clock_.clock(), 1024 * kMiB);
    late.https.push_back(HttpsScript{0, true, std::nullopt, HttpsOutcome{{}, 0, true}});
    probes = {RouteKind::None, RouteKind::Udp};
    auto r2 = run_ticket_route(ticket(1, "upload"), RouteKind::None, late, world());
    ASSERT_TRUE(r2);
    EXPECT_EQ(names(*r2), (std::vector<std::string>{"https"}));
    EXPECT_EQ(stop_calls, 0);
}

TEST_F(Runner, NonRetryableErrorsEndTheCall) {
    ScriptedRoute job(clock_.clock(), 1024 * kMiB);
    probes = {RouteKind::Udp};
    job.direct.push_back(std::unexpected(Error::peer("the server refused the file")));
    auto r = run_ticket_route(ticket(1, "upload"), RouteKind::None, job, world());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "the server refused the file");
    EXPECT_EQ(job.events, (std::vector<std::string>{"udp"}));

    // An HTTPS leg that fails with nothing to switch to ends the call with its error.
    ScriptedRoute h(clock_.clock(), 1024 * kMiB);
    h.https.push_back(HttpsScript{0, false, std::nullopt, fail("Could not reach the server")});
    auto r2 = run_ticket_route(ticket(1, "upload"), RouteKind::None, h, world());
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().chain_text(), "Could not reach the server");

    // An HTTPS leg that stops short without a switch.
    ScriptedRoute s(clock_.clock(), 1024 * kMiB);
    s.https.push_back(HttpsScript{0, false, std::nullopt, HttpsOutcome{{}, 0, false}});
    auto r3 = run_ticket_route(ticket(1, "upload"), RouteKind::None, s, world());
    ASSERT_FALSE(r3);
    EXPECT_EQ(r3.error().chain_text(), "the HTTPS transfer stopped before it finished");
}

TEST_F(Runner, AFailedDoneCallNeverHasTheFilesMovedAgain) {
    // The HTTPS leg placed every file, then its done call failed for now: no direct leg, though
    // one answers, moves them again.
    for (const char* direction : {"download", "upload"}) {
        SCOPED_TRACE(direction);
        ScriptedRoute job(clock_.clock(), 1024 * kMiB);
        job.placed = true;
        job.https.push_back(HttpsScript{0, false, std::nullopt, fail("the server could not be told", Retry::Again)});
        probes = {RouteKind::None, RouteKind::Udp};
        auto r = run_ticket_route(ticket(1, direction), RouteKind::None, job, world());
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().chain_text(), "the server could not be told");
        EXPECT_EQ(job.events, (std::vector<std::string>{"https"}));
    }
}

TEST_F(Runner, HttpsAloneIsTriedAgainWithinItsLimitsWhenItsFailureMayPass) {
    const HttpsScript broke{0, false, std::nullopt, fail("the download broke off", Retry::Again)};
    const HttpsScript refused{0, false, std::nullopt, fail("refused for good", Retry::Final)};
    struct Case {
        const char* name;
        std::vector<HttpsScript> legs;
        std::uint32_t tries;
        std::size_t ran;
        std::string error;  // empty: the transfer ends well
    } cases[] = {
        {"passing failures, then through", {broke, broke, HttpsScript{}}, 3, 3, ""},
        {"more failures than tries", {broke, broke, HttpsScript{}}, 2, 2, "gave up after 2 tries: the download broke off"},
        {"a failure no try can change", {refused, HttpsScript{}}, 10, 1, "refused for good"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedRoute job(clock_.clock(), 10 * kMiB);
        job.https.assign(c.legs.begin(), c.legs.end());
        RouteWorld w = world();
        w.retry.max_tries = c.tries;
        auto r = run_ticket_route(ticket(1, "download"), RouteKind::Https, job, w);
        EXPECT_EQ(job.events, std::vector<std::string>(c.ran, "https"));
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().chain_text();
            EXPECT_EQ(names(*r), (std::vector<std::string>{"https"}));
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain_text(), c.error);
        }
    }
}

TEST(RetryableErrors, Table) {
    auto refused = [](std::uint16_t status) { return Error::refused(Refusal{status, "c", "m"}); };
    struct Case {
        const char* name;
        Error e;
        bool retryable;
    } cases[] = {
        {"plain", Error::msg("connection reset"), true},
        {"peer", Error::peer("no room"), false},
        {"503 under cannot read", refused(503).context("cannot read /x"), true},
        {"404", refused(404), false},
        {"408", refused(408), true},
        {"429", refused(429), true},
        {"599", refused(599), true},
        // The two ends' own failures, marked Local where they are made.
        {"receiver text", Error::msg("gone").context("receiver", Retry::Local), false},
        {"sender text", Error::msg("x").context("sender: gone", Retry::Local), false},
        {"cannot size", Error::os("cannot size /x", EIO).retry(Retry::Local), false},
        {"cannot move", Error::os(EIO).context("cannot move /x into place", Retry::Local), false},
        {"case matters", Error::msg("Cannot write /x"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_retryable_error(c.e), c.retryable) << c.name;
    EXPECT_EQ(first_check_after(0), 30s);
    EXPECT_EQ(first_check_after(1), 15s);
    EXPECT_EQ(first_check_after(2), 30s);
}

}  // namespace
}  // namespace ostrand
