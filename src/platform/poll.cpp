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
// small, so only a short stretch before it is spun; a long spin would burn a core per lane
// between pacing bursts.
constexpr std::uint64_t kSpinWindow = 50'000;
constexpr std::uint64_t kSpinStep = 20'000;  // poll every 20 µs within it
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
    auto d = Clock::now() - start_instant();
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
    if (timeout_ns > kSpinWindow) {
        tighten_timer_slack();
        int r = ppoll_one(fd, ev, timeout_ns - kSpinWindow);
        if (r > 0) return true;
        if (r < 0) return false;
    }
    for (;;) {
        int r = ppoll_one(fd, ev, 0);
        if (r > 0) return true;
        if (r < 0) return false;
        std::uint64_t now = now_ns();
        if (now >= deadline) return false;
        spin_until(std::min(now + kSpinStep, deadline));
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
