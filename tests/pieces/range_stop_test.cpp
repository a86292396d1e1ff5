// A stop reaches a ranged road's worker while its piece's request waits to be tried again: the
// wait ends at once, on the fetch and on the send alike, instead of being sat out before the
// worker looks at the stop. The server here never answers; the clock sets the stop in the first
// wait, so nothing depends on the machine's pace.

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "pieces/ranged_fetch.hpp"
#include "pieces/ranged_send.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

// A clock that never sleeps; its first sleep sets `stop`.
struct StoppingClock {
    std::atomic<bool>& stop;
    std::chrono::nanoseconds slept{0};
    std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
    WaitClock clock{[this] { return start + slept; }, [] { return std::chrono::system_clock::now(); },
                    [this](std::chrono::nanoseconds d) {
                        slept += d;
                        stop = true;
                    }};
};

Result<HttpResponse> unreachable() { return fail("could not reach files.test: connection refused", Retry::Again); }

class NoFetchAnswer final : public RangeSource {
public:
    mutable std::atomic<int> sends{0};
    HttpRequest request(const RangeJob&) const override { return {}; }
    Result<HttpResponse> send(const HttpRequest&) const override {
        ++sends;
        return unreachable();
    }
    BusyRules busy() const override { return {}; }
    Result<RangeAnswer> judge(HttpResponse&, const RangeJob&) const override { return RangeAnswer::Take; }
    const FetchWords& words() const override { return words_; }

private:
    FetchWords words_{"broke off", "cut short", "too long", {}, {}};
};

class NoDest final : public RangeDest {
public:
    Result<PieceLanding> land(const RangeJob&, std::uint64_t, bool) override { return fail("never landed"); }
};

class NoSendAnswer final : public RangeTarget {
public:
    mutable std::atomic<int> sends{0};
    Result<HttpRequest> request(const SendRange&, const File&) const override { return HttpRequest{}; }
    Result<HttpResponse> send(const HttpRequest&) const override {
        ++sends;
        return unreachable();
    }
    BusyRules busy() const override { return {}; }
    Result<void> judge(HttpResponse, const SendRange&) const override { return {}; }
    const RangeSendWords& words() const override { return words_; }

private:
    RangeSendWords words_{"cannot read"};
};

const CallTries kManyTries{.max_tries = 10, .limit = std::chrono::hours(1)};

TEST(RangeRoadStop, AStopEndsTheWaitBeforeAPiecesNextTry) {
    {
        SCOPED_TRACE("fetch");
        std::atomic<bool> stop{false};
        StoppingClock clock{stop};
        NoFetchAnswer source;
        NoDest dest;
        std::deque<RangeJob> queue{{0, 0, 1000}};
        auto end = fetch_ranges(source, dest, queue, 1,
                                FetchWorld{.clock = &clock.clock, .stop = &stop, .tries = kManyTries});
        ASSERT_TRUE(end) << end.error().chain_text();
        EXPECT_EQ(*end, FetchEnd::Stopped);
        EXPECT_EQ(source.sends.load(), 1);
        EXPECT_LE(clock.slept, 100ms);  // one look at the stop, not the second's backoff
    }
    {
        SCOPED_TRACE("send");
        char dir[] = "/tmp/ostrand-range-stop-XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        const std::filesystem::path file = std::filesystem::path(dir) / "f";
        std::ofstream(file, std::ios::binary) << std::string(1000, 'x');
        std::atomic<bool> stop{false};
        StoppingClock clock{stop};
        NoSendAnswer target;
        std::deque<SendRange> queue{{0, 0, 1000}};
        auto sent = ranged_send(target, file, queue, 1,
                                RangeSendWorld{.clock = &clock.clock, .cancel = &stop, .tries = kManyTries});
        std::filesystem::remove_all(dir);
        ASSERT_FALSE(sent);
        EXPECT_NE(sent.error().chain_text().find("connection refused"), std::string::npos) << sent.error().chain_text();
        EXPECT_EQ(target.sends.load(), 1);
        EXPECT_LE(clock.slept, 100ms);
    }
}

}  // namespace
}  // namespace ostrand
