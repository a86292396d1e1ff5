#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pieces/rate_pacer.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

// A clock that only moves when slept on (or told to), so that a pace costs no real time.
class StepClock {
public:
    StepClock() {
        clock_.steady = [this] {
            std::lock_guard lock(mu_);
            return std::chrono::steady_clock::time_point{} + 1h + now_;
        };
        clock_.wall = [] { return std::chrono::system_clock::now(); };
        clock_.sleep = [this](std::chrono::nanoseconds d) {
            std::lock_guard lock(mu_);
            now_ += d;
            slept_ += d;
        };
    }
    const WaitClock& clock() const { return clock_; }
    void pass(std::chrono::nanoseconds d) {
        std::lock_guard lock(mu_);
        now_ += d;
    }
    std::chrono::nanoseconds slept() {
        std::lock_guard lock(mu_);
        return std::exchange(slept_, {});
    }

private:
    std::mutex mu_;
    std::chrono::nanoseconds now_{0};
    std::chrono::nanoseconds slept_{0};
    WaitClock clock_;
};

constexpr std::uint64_t kKiB = 1024;

// One pacer of 1 MB/s with a 64 KiB bucket, taken from step by step: each step lets `idle` pass,
// takes `bytes`, and must have slept `slept` (to the microsecond).
TEST(RatePacer, WaitsForWhatTheBucketLacks) {
    struct Step {
        const char* what;
        std::chrono::nanoseconds idle;
        std::uint64_t bytes;
        std::chrono::microseconds slept;
    };
    const Step steps[] = {
        {"a full bucket lets its burst through at once", 0s, 64 * kKiB, 0us},
        {"beyond it, the bytes cost their time at the rate", 0s, 1'000'000, 1s},
        {"and the next take waits for its own", 0s, 500'000, 500ms},
        {"an idle spell fills the bucket no further than its burst", 10s, 64 * kKiB + 250'000, 250ms},
        {"half a bucket refilled is half a bucket free", std::chrono::microseconds(32 * kKiB), 32 * kKiB, 0us},
        {"nothing to take waits for nothing", 0s, 0, 0us},
    };
    StepClock clock;
    RatePacer pacer(1'000'000, clock.clock(), 64 * kKiB);
    std::uint64_t taken = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        clock.pass(s.idle);
        pacer.take(s.bytes);
        taken += s.bytes;
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(clock.slept()), s.slept);
    }
    EXPECT_EQ(pacer.taken(), taken);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(pacer.waited()), 1750ms);
}

// A worker takes a tenth of a second's worth at a time, within 16 KiB and 1 MiB.
TEST(RatePacer, StepsStayShort) {
    StepClock clock;
    for (auto [rate, step] : {std::pair{12'500.0, 16 * kKiB}, {1'000'000.0, 100'000ull}, {1e9, 1024 * kKiB}})
        EXPECT_EQ(RatePacer(rate, clock.clock()).step(), step) << rate;
}

TEST(RatePacer, WithoutARateNothingWaits) {
    StepClock clock;
    for (double rate : {0.0, -5.0}) {
        RatePacer pacer(rate, clock.clock());
        EXPECT_FALSE(pacer.paces());
        pacer.take(1ull << 40);
        EXPECT_EQ(clock.slept(), 0ns);
        EXPECT_EQ(pacer.taken(), 1ull << 40);
    }
}

// Workers that share a pacer share its rate: what they took together cost the time of the whole
// at the rate, however many they were, and a stop lets a waiting worker go at once.
TEST(RatePacer, WorkersShareOneRateAndAStopEndsTheWait) {
    StepClock clock;
    RatePacer pacer(1'000'000, clock.clock(), 64 * kKiB);
    pacer.take(64 * kKiB);  // the burst, spent
    (void)clock.slept();
    {
        std::vector<std::jthread> workers;
        for (int i = 0; i < 4; ++i)
            workers.emplace_back([&] {
                for (int n = 0; n < 10; ++n) pacer.take(100'000);
            });
    }
    // The bucket refills only as the clock passes, so the 4 MB cost 4 s of it however the waits
    // fell among the workers.
    EXPECT_EQ(pacer.taken(), 64 * kKiB + 4'000'000);
    EXPECT_GE(clock.slept(), 4s - 1us);

    std::atomic<bool> stop{true};
    (void)clock.slept();
    pacer.take(10'000'000, &stop);
    EXPECT_EQ(clock.slept(), 0ns);
}

}  // namespace
}  // namespace ostrand
