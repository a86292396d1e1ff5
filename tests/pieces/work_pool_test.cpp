// The pool's watch of a state nobody tells of: it waits on the caller's clock, so a test's clock
// runs it through its pauses without real time passing.

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "pieces/work_pool.hpp"

namespace ostrand {
namespace {

TEST(WatchUntil, PausesOnTheCallersClockBetweenLooksAndNotOnceTheStateHolds) {
    std::vector<std::chrono::nanoseconds> slept;
    WaitClock clock = system_wait_clock();
    clock.sleep = [&](std::chrono::nanoseconds d) { slept.push_back(d); };
    const struct {
        const char* name;
        int looks_until_true;
    } cases[] = {{"already true", 1}, {"true at the fourth look", 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        slept.clear();
        int looks = 0;
        watch_until(clock, [&] { return ++looks >= c.looks_until_true; });
        EXPECT_EQ(looks, c.looks_until_true);
        EXPECT_EQ(slept, std::vector<std::chrono::nanoseconds>(c.looks_until_true - 1, kWatchEvery));
    }
}

}  // namespace
}  // namespace ostrand
