#include "platform/poll.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <optional>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>

#include "platform/fd.hpp"
#include "platform/time_units.hpp"
#include "platform/trace.hpp"

namespace ostrand {

namespace {

// Linux sleeps to within a few microseconds of a deadline once the thread's timer slack is
// small. Waits are slept, never spun: a lane pacing tens of Gbit/s waits a few tens of
// microseconds between trains, and spinning them away would burn a core per lane that the other
// lanes, the receiver or the disk need.
constexpr unsigned long kTimerSlackNs = to_ns(kUs);

void tighten_timer_slack() {
    thread_local bool done = false;
    if (done) return;
    done = true;
    (void)::prctl(PR_SET_TIMERSLACK, kTimerSlackNs, 0, 0, 0);
}

// Waits that can be stopped look at the stop this often when they cannot be woken for it.
constexpr std::uint64_t kStopLook = to_ns(100 * kMs);
// The longest single ppoll of a wait that a stop wakes: far below any time-out's overflow.
constexpr std::uint64_t kLongestWait = to_ns(3'600 * kSec);
// ppoll's seconds and nanoseconds from a bare count.
constexpr std::uint64_t kSecNs = to_ns(kSec);

// The calling thread's eventfd for stop requests to wake its waits (made on first use, closed
// when the thread ends); -1 when the system gave none.
int stop_wake_fd() {
    thread_local Fd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.get();
}

// ppoll with a nanosecond time-out; >0 ready, 0 time-out, <0 error.
int ppoll_one(int fd, short events, std::uint64_t timeout_ns) {
    pollfd p{fd, events, 0};
    timespec ts{static_cast<time_t>(timeout_ns / kSecNs), static_cast<long>(timeout_ns % kSecNs)};
    for (;;) {
        int r = ::ppoll(&p, 1, &ts, nullptr);
        if (r < 0 && errno == EINTR) return 0;
        if (r > 0 && (p.revents & POLLNVAL)) return -1;
        return r;
    }
}

}  // namespace

MonoTime MonoClock::now() noexcept { return time_from_ns(now_ns()); }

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

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::wake() const {
    if (fd_.valid()) (void)::eventfd_write(fd_.get(), 1);
}

bool poll_readable_or_woken(int fd, const WakeFd& wake, std::uint64_t timeout_ns) {
    if (!wake.valid()) return poll_readable(fd, timeout_ns);
    pollfd p[2] = {{fd, POLLIN | POLLPRI, 0}, {wake.fd_.get(), POLLIN, 0}};
    timespec ts{static_cast<time_t>(timeout_ns / kSecNs), static_cast<long>(timeout_ns % kSecNs)};
    if (::ppoll(p, 2, &ts, nullptr) <= 0) return false;
    if ((p[1].revents & POLLIN) != 0) {
        eventfd_t count = 0;
        (void)::eventfd_read(wake.fd_.get(), &count);
    }
    return (p[0].revents & ~POLLNVAL) != 0;
}

namespace {

WaitEnd wait_or_stop(int fd, short events, const std::stop_token& stop, std::uint64_t timeout_ns) {
    // A stop request wakes the wait at once through the thread's eventfd: the thread that asks is
    // usually about to join this one, and every slice it waited out would be time the user waits.
    const int wake = stop.stop_possible() ? stop_wake_fd() : -1;
    std::optional<std::stop_callback<std::function<void()>>> on_stop;
    if (wake >= 0) on_stop.emplace(stop, [wake] { (void)::eventfd_write(wake, 1); });
    // Without one (no stop possible, or no descriptor left), the stop is looked at between slices.
    const std::uint64_t slice = wake >= 0 || !stop.stop_possible() ? kLongestWait : kStopLook;
    const std::uint64_t start = now_ns();
    for (;;) {
        if (stop.stop_requested()) return WaitEnd::stopped;
        const std::uint64_t spent = now_ns() - start;
        if (spent >= timeout_ns) return WaitEnd::timeout;
        const std::uint64_t wait = std::min(slice, timeout_ns - spent);
        pollfd p[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
        timespec ts{static_cast<time_t>(wait / kSecNs), static_cast<long>(wait % kSecNs)};
        const int r = ::ppoll(p, wake >= 0 ? 2 : 1, &ts, nullptr);
        if (r < 0 && errno != EINTR) return WaitEnd::ready;
        if (r > 0 && p[0].revents != 0) return WaitEnd::ready;
        // This stop, or one that came after an earlier wait had already ended: taken, and looked at.
        if (r > 0 && (p[1].revents & POLLIN) != 0) {
            eventfd_t count = 0;
            (void)::eventfd_read(wake, &count);
        }
    }
}

}  // namespace

WaitEnd wait_readable_or_stop(int fd, std::stop_token stop, std::uint64_t timeout_ns) {
    return wait_or_stop(fd, POLLIN | POLLPRI, stop, timeout_ns);
}

WaitEnd wait_writable_or_stop(int fd, std::stop_token stop, std::uint64_t timeout_ns) {
    return wait_or_stop(fd, POLLOUT, stop, timeout_ns);
}

}  // namespace ostrand
