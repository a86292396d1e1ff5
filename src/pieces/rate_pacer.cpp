#include "pieces/rate_pacer.hpp"

#include <algorithm>

namespace ostrand {

namespace {

// A wait is slept in slices of at most this, so that a stop reaches a paced worker soon.
constexpr std::chrono::milliseconds kWaitSlice{100};
constexpr double kLeastBurst = 64 * 1024;

}  // namespace

RatePacer::RatePacer(double bytes_per_second, const WaitClock& clock, std::uint64_t burst)
    : rate_(bytes_per_second > 0 ? bytes_per_second : 0), clock_(clock),
      burst_(std::max(burst > 0 ? static_cast<double>(burst) : rate_ / 4, kLeastBurst)), tokens_(burst_),
      last_(rate_ > 0 ? clock.steady() : std::chrono::steady_clock::time_point{}) {}

std::size_t RatePacer::step() const {
    constexpr double kLeast = 16 * 1024, kMost = 1024 * 1024;
    return static_cast<std::size_t>(std::clamp(rate_ / 10, kLeast, kMost));
}

void RatePacer::take(std::uint64_t bytes, const std::atomic<bool>* stop) {
    taken_ += bytes;
    if (rate_ <= 0 || bytes == 0) return;
    std::chrono::nanoseconds wait{0};
    {
        std::lock_guard lock(mu_);
        const auto now = clock_.steady();
        if (now > last_) {
            tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
            last_ = now;
        }
        // Taken now, paid for by waiting: whoever comes next waits behind this debt.
        tokens_ -= static_cast<double>(bytes);
        using Seconds = std::chrono::duration<double>;
        if (tokens_ < 0) wait = std::chrono::duration_cast<std::chrono::nanoseconds>(Seconds(-tokens_ / rate_));
    }
    if (wait <= std::chrono::nanoseconds::zero()) return;
    waited_ns_ += wait.count();
    const auto until = clock_.steady() + wait;
    for (auto now = clock_.steady(); now < until && !(stop && stop->load()); now = clock_.steady())
        clock_.sleep(std::min<std::chrono::nanoseconds>(until - now, kWaitSlice));
}

}  // namespace ostrand
