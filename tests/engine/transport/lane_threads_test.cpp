// The further lanes' threads, as both sides of a transfer start and join them.
#include <set>
#include <stdexcept>

#include <pthread.h>

#include <gtest/gtest.h>

#include "engine/transport/lane_threads.hpp"

namespace ostrand {
namespace {

// Checks how the further lanes' threads are started, named and joined, with each lane body
// returning a Figures that records what it saw. A lane can fail in two ways: by returning figures
// that carry an error, which still count, or by throwing, which leaves none. The join gathers the
// figures in lane order and settles on one error for the whole set.
struct Figures {
    std::size_t lane = 0;
    std::string thread_name;
    std::optional<Error> error;
};

TEST(FurtherLanes, EveryLanePastTheLeadRunsOnAThreadNamedAfterItAndIsJoinedOnce) {
    FurtherLanes<Figures> lanes;
    std::atomic<bool> stop{false};
    ASSERT_TRUE(lanes.start(4, stop, [](std::size_t j) {
        // Linux thread names take up to 16 bytes with the terminator; a shorter buffer would make
        // the call fail.
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        return Figures{j, name, std::nullopt};
    }));
    LanesJoined<Figures> joined = lanes.join();
    EXPECT_FALSE(joined.error);
    ASSERT_EQ(joined.figures.size(), 3u);
    for (std::size_t j = 1; j <= 3; ++j) {
        // Lane 0 has no thread here, so lane j sits at index j - 1.
        EXPECT_EQ(joined.figures[j - 1].lane, j);
        EXPECT_EQ(joined.figures[j - 1].thread_name, fmt::format("ostrand-lane{}", j));
    }
    EXPECT_FALSE(stop.load());
    // The first join took the threads, so a second finds nothing.
    EXPECT_TRUE(lanes.join().figures.empty());
}

TEST(FurtherLanes, TheJoinKeepsEveryReturnedLanesFiguresAndNamesTheFirstFailure) {
    struct Case {
        const char* name;
        std::set<std::size_t> failing;   // return figures with their own error
        std::set<std::size_t> throwing;  // end by an exception: no figures
        std::string error;               // none: ""
        std::size_t figures;
    };
    const Case cases[] = {
        {"all well", {}, {}, "", 4},
        {"one lane fails", {3}, {}, "lane 3 failed", 4},
        {"the first failed lane in lane order counts", {2, 4}, {}, "lane 2 failed", 4},
        {"a thread that threw outranks a lane that failed before it", {1}, {3}, "a lane thread failed", 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FurtherLanes<Figures> lanes;
        std::atomic<bool> stop{false};
        // A count of 5 starts lanes 1 to 4; if lane 3 throws, three figures remain.
        ASSERT_TRUE(lanes.start(5, stop, [&c](std::size_t j) {
            if (c.throwing.contains(j)) throw std::runtime_error("lost");
            Figures f{j, "", std::nullopt};
            if (c.failing.contains(j)) f.error = Error::msg(fmt::format("lane {} failed", j));
            return f;
        }));
        LanesJoined<Figures> joined = lanes.join();
        EXPECT_EQ(joined.error ? joined.error->chain_text() : "", c.error);
        EXPECT_EQ(joined.figures.size(), c.figures);
    }
}

}  // namespace
}  // namespace ostrand
