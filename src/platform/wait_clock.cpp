#include "platform/wait_clock.hpp"

#include <thread>

namespace ostrand {

const WaitClock& system_wait_clock() {
    static const WaitClock clock{
        [] { return std::chrono::steady_clock::now(); },
        [] { return std::chrono::system_clock::now(); },
        [](std::chrono::nanoseconds d) {
            if (d > std::chrono::nanoseconds::zero()) std::this_thread::sleep_for(d);
        },
    };
    return clock;
}

}  // namespace ostrand
