// Lane threads that end by an exception: the join reports "a lane thread failed" in lane order,
// after every thread has ended, and keeps the results of the lanes that returned.

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "engine/transport/conn.hpp"
#include "engine/transport/hello_client.hpp"
#include "platform/thread_census.hpp"

namespace ostrand {
namespace {

using namespace std::chrono_literals;

enum class Body { Value, Error, StdThrow, OtherThrow };

Result<int> run_body(Body b, int v) {
    switch (b) {
        case Body::Value: return v;
        case Body::Error: return failf("lane {} gave up", v);
        case Body::StdThrow: throw std::runtime_error("boom");
        case Body::OtherThrow: throw 42;
    }
    return v;
}

TEST(LaneThreadJoin, ThrowingBodiesBecomeTheLaneThreadFailure) {
    struct Case {
        std::vector<Body> bodies;
        std::string error;  // empty: success
        std::vector<int> joined;
    } cases[] = {
        {{Body::Value, Body::Value}, "", {0, 1}},
        {{Body::StdThrow}, "a lane thread failed", {}},
        {{Body::Value, Body::OtherThrow, Body::Value}, "a lane thread failed", {0, 2}},
        // The first failing lane decides, whatever the kind of failure.
        {{Body::Error, Body::StdThrow}, "lane 0 gave up", {}},
        {{Body::Value, Body::StdThrow, Body::Error}, "a lane thread failed", {0}},
    };
    for (const auto& c : cases) {
        std::vector<LaneThread<int>> ts;
        for (std::size_t i = 0; i < c.bodies.size(); ++i) {
            Body b = c.bodies[i];
            int v = static_cast<int>(i);
            ts.push_back(spawn_lane_thread<int>([b, v] { return run_body(b, v); }));
        }
        std::vector<int> joined;
        auto r = join_lane_threads(ts, joined);
        SCOPED_TRACE(c.error);
        if (c.error.empty()) {
            EXPECT_TRUE(r);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().chain_text(), c.error);
        }
        EXPECT_EQ(joined, c.joined);
        EXPECT_TRUE(ts.empty());
    }
}

// A lane that throws at once does not cut the join short: a slower lane still ends first, so
// nothing it uses is torn down under it.
TEST(LaneThreadJoin, WaitsForSlowerLanesAfterAThrow) {
    std::atomic<bool> slow_done{false};
    std::vector<LaneThread<int>> ts;
    ts.push_back(spawn_lane_thread<int>([]() -> Result<int> { throw std::logic_error("lane 0 broke"); }));
    ts.push_back(spawn_lane_thread<int>([&slow_done]() -> Result<int> {
        std::this_thread::sleep_for(50ms);
        slow_done.store(true);
        return 7;
    }));
    std::vector<int> joined;
    auto r = join_lane_threads(ts, joined);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "a lane thread failed");
    EXPECT_TRUE(slow_done.load());
    EXPECT_EQ(joined, std::vector<int>{7});
}

// A lane that fails at once while the other connectors wait for a server that never answers: the
// join stops them and returns with none of them running, so that a retry never overlaps them.
TEST(LaneThreadJoin, AFailedLaneLeavesNoConnectorRunning) {
    LaneSocket silent = open_udp_socket(SockAddr::loopback(AF_INET, 0)).value();
    const SockAddr server = socket_local_addr(silent.socket.get()).value();
    const Key32 key{};
    const std::size_t before = testing_support::thread_count();
    std::vector<LaneThread<Conn>> ts;
    // No hello fits in a 28-byte path: this lane gives up before sending anything.
    ts.push_back(spawn_lane_thread<Conn>(
        [&](std::stop_token stop) { return connect_further_lane(server, key, 28, 1, stop); }));
    for (std::uint32_t id = 2; id <= 4; ++id)
        ts.push_back(spawn_lane_thread<Conn>(
            [&, id](std::stop_token stop) { return connect_further_lane(server, key, 0, id, stop); }));
    std::vector<Conn> joined;
    auto r = join_lane_threads_until_failure(ts, joined, [](std::size_t i, Error e) {
        return std::move(e).context(fmt::format("lane {}", i + 1));
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "lane 1: the paths are too long to ask the listener for");
    EXPECT_TRUE(joined.empty());
    EXPECT_TRUE(ts.empty());
    EXPECT_EQ(testing_support::thread_count_settled(before), before);
}

}  // namespace
}  // namespace ostrand
