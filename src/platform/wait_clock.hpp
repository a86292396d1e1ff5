#pragma once
// The one clock that server-client code reads and sleeps on: the monotonic instant (time limits
// such as a busy server's 900 s), the calendar time (the update notice's day) and the pause between
// tries. Tests put a fake in its place so that waits cost no real time; network time-outs are the
// HTTPS client's settings and run on real time.

#include <chrono>
#include <cstdint>
#include <functional>

namespace ostrand {

struct WaitClock {
    std::function<std::chrono::steady_clock::time_point()> steady;
    std::function<std::chrono::system_clock::time_point()> wall;
    std::function<void(std::chrono::nanoseconds)> sleep;
};

// The system's clocks and a real sleep; lives for the whole process.
const WaitClock& system_wait_clock();

}  // namespace ostrand
