#pragma once
// The pace of the HTTPS roads under --max-rate: one token bucket that every worker of a run
// draws from as its bytes come or go, on the caller's clock (a test's fake clock runs it without
// real time passing). A worker takes what it is about to move; what the bucket lacks it waits
// for, and the next worker waits behind that, so the run as a whole keeps to the rate however
// many connections it has.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

#include "platform/wait_clock.hpp"

namespace ostrand {

class RatePacer {
public:
    // `bytes_per_second` 0 (or less) paces nothing. The bucket holds at most `burst` bytes (a
    // quarter of a second's worth when 0, at least 64 KiB), which an idle run may move at once.
    RatePacer(double bytes_per_second, const WaitClock& clock, std::uint64_t burst = 0);

    bool paces() const { return rate_ > 0; }
    double rate() const { return rate_; }
    // The most a worker should take at once: a tenth of a second's worth (16 KiB to 1 MiB), so
    // that no connection stands still long enough for either end to think it broken.
    std::size_t step() const;

    // Waits until `bytes` may move, on the clock; without a rate, at once. A set `stop` ends the
    // wait early (the bytes then count all the same).
    void take(std::uint64_t bytes, const std::atomic<bool>* stop = nullptr);

    // What it has let through, and the time its callers waited in all.
    std::uint64_t taken() const { return taken_.load(); }
    std::chrono::nanoseconds waited() const { return std::chrono::nanoseconds(waited_ns_.load()); }

private:
    const double rate_;
    const WaitClock& clock_;
    const double burst_;
    std::mutex mu_;
    double tokens_;  // under mu_; below 0 while callers wait for what they took
    std::chrono::steady_clock::time_point last_;  // under mu_
    std::atomic<std::uint64_t> taken_{0};
    std::atomic<std::int64_t> waited_ns_{0};
};

}  // namespace ostrand
