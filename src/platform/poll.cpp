#include "platform/poll.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <poll.h>
#include <sys/prctl.h>

#include "platform/trace.hpp"

namespace ostrand {

namespace {

// Linux sleeps to within a few microseconds of a deadline once the thread's timer slack is
// small. Waits are slept, never spun: a lane pacing tens of Gbit/s waits a few tens of
// microseconds between trains, and spinning them away would burn a core per lane that the other
// lanes, the receiver or the disk need.
constexpr unsigned long kTimerSlackNs = 1'000;

void tighten_timer_slack() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    (void)::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
}

inline void cpu_pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// ppoll with a nanosecond time-out; >0 ready, 0 time-out, <0 error.
int ppoll_one(int fd, short events, std::uint64_t timeout_ns) {
    pollfd p{fd, events, 0};
    timespec ts{static_cast<time_t>(timeout_ns / 1'000'000'000), static_cast<long>(timeout_ns % 1'000'000'000)};
    for (;;) {
        int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) return 0;
        if (r > 0 && (p.revents & POLLNVAL)) return -1;
        return r;
    }
}

}  // namespace

std::uint64_t now_ns() {
    // The start is fixed before the clock is read: the first call sets it, and a reading taken
    // before it would make the first count wrap to nearly 2^64.
    const Clock::time_point start = start_instant();
    auto d = Clock::now() - start;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

double process_cpu_seconds() {
    timespec ts{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return 0;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void spin_until(std::uint64_t deadline_ns) {
    while (now_ns() < deadline_ns) cpu_pause();
}

bool wait_fd_ready(int fd, bool writable, std::uint64_t timeout_ns) {
    short ev = writable ? POLLOUT : (POLLIN | POLLPRI);
    std::uint64_t start = now_ns();
    std::uint64_t deadline = timeout_ns > UINT64_MAX - start ? UINT64_MAX : start + timeout_ns;
    tighten_timer_slack();
    for (std::uint64_t now = start;; now = now_ns()) {
        int r = ppoll_one(fd, ev, deadline > now ? deadline - now : 0);
        if (r > 0) return true;
        if (r < 0) return false;
        // Woken before the deadline (a signal): wait out the rest.
        if (now_ns() >= deadline) return false;
    }
}

bool poll_readable(int fd, std::uint64_t timeout_ns) {
    return ppoll_one(fd, POLLIN | POLLPRI, timeout_ns) > 0;
}

WaitEnd wait_readable_or_stop(int fd, std::stop_token stop, std::uint64_t timeout_ns) {
    constexpr std::uint64_t kStopLook = 100'000'000;
    const std::uint64_t start = now_ns();
    for (;;) {
        if (stop.stop_requested()) return WaitEnd::stopped;
        std::uint64_t spent = now_ns() - start;
        if (spent >= timeout_ns) return WaitEnd::timeout;
        int r = ppoll_one(fd, POLLIN | POLLPRI, std::min(kStopLook, timeout_ns - spent));
        if (r != 0) return WaitEnd::ready;
    }
}

}  // namespace ostrand
