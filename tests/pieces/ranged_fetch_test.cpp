// The ranged fetch's own pieces that the roads' tests reach only through a server: the cutting of
// files into jobs around what their part files hold, and the worker pool's ends (the first failure,
// a stop, the work left over). The roads themselves are tested against the test server in
// package_download_test (package links) and the ticket tests.

#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "pieces/ranged_fetch.hpp"
#include "pieces/work_pool.hpp"

namespace ostrand {
namespace {

TEST(RangeJobs, WindowsAroundHeldRanges) {
    // A held range across a window boundary: no job covers its bytes on either side.
    auto jobs = range_jobs(3, 10, {{2, 6}}, 4);
    EXPECT_EQ(jobs, (std::vector<RangeJob>{{3, 0, 2}, {3, 6, 8}, {3, 8, 10}}));
    EXPECT_TRUE(range_jobs(0, 10, {{0, 10}}, 4).empty());
    // An empty file is still asked for: whether the server has it is for its answer to say.
    EXPECT_EQ(range_jobs(2, 0, {}, 4), (std::vector<RangeJob>{{2, 0, 0}}));
    // Whole windows held (the parts of a package file's marker) leave exactly the others.
    EXPECT_EQ(range_jobs(0, 10, {{0, 4}, {8, 10}}, 4), (std::vector<RangeJob>{{0, 4, 8}}));
    EXPECT_EQ(merge_held({{0, 4}, {8, 12}}, 4, 8), (ByteRanges{{0, 12}}));
    EXPECT_EQ(merge_held({{0, 4}, {8, 12}}, 5, 6), (ByteRanges{{0, 4}, {5, 6}, {8, 12}}));
    EXPECT_EQ(covered({{0, 4}, {5, 6}, {8, 12}}), 9u);
}

// The first failure ends the pool at the next item, not in the middle of one; what no worker took
// stays queued, and so does all that a stop request leaves.
TEST(WorkPool, AFailureOrAStopLeavesTheRestQueued) {
    struct Case {
        const char* name;
        int failing;    // -1: none
        int stopping;   // the item after which a stop is asked for; -1: none
        std::deque<int> left;
    } cases[] = {
        {"failure", 1, -1, {2, 3, 4, 5}},
        {"stop", -1, 2, {3, 4, 5}},
        {"neither", -1, -1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::deque<int> queue{0, 1, 2, 3, 4, 5};
        std::atomic<bool> stop{false};
        std::vector<int> ran;
        auto r = run_workers(
            1, queue,
            [&](int item) -> Result<void> {
                if (item == c.failing) return fail("item failed");
                ran.push_back(item);
                if (item == c.stopping) stop = true;
                return {};
            },
            [&] { return stop.load(); });
        EXPECT_EQ(r.has_value(), c.failing < 0);
        if (!r) EXPECT_EQ(r.error().chain_text(), "item failed");
        EXPECT_EQ(queue, c.left);
        EXPECT_EQ(ran.size() + queue.size() + (c.failing < 0 ? 0 : 1), 6u);
    }
}

// Another worker's failure never cuts off an item under way: it finishes, and the failure is what
// the pool gives back. No more threads start than there are items.
TEST(WorkPool, AnItemUnderWayFinishesAndThreadsFollowTheItems) {
    std::deque<int> queue{0, 1};
    std::atomic<bool> failed{false}, first_done{false};
    auto r = run_workers(
        2, queue,
        [&](int item) -> Result<void> {
            if (item == 1) {
                failed = true;
                return fail("item 1 failed");
            }
            while (!failed.load()) std::this_thread::yield();
            first_done = true;
            return {};
        },
        [] { return false; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().chain_text(), "item 1 failed");
    EXPECT_TRUE(first_done.load());

    std::deque<int> three{0, 1, 2};
    std::mutex mu;
    std::set<std::thread::id> threads;
    ASSERT_TRUE(run_workers(
        16, three,
        [&](int) -> Result<void> {
            std::lock_guard lock(mu);
            threads.insert(std::this_thread::get_id());
            return {};
        },
        [] { return false; }));
    EXPECT_LE(threads.size(), 3u);
    std::deque<int> none;
    EXPECT_TRUE(run_workers(4, none, [](int) -> Result<void> { return fail("never run"); }, [] { return false; }));
}

// The caller's watch (the HTTPS tail's monitor) looks while the workers run, not only before or
// after them, and once more after the last item ended, so it always sees the final counts.
TEST(WorkPool, TheWatchLooksWhileWorkersRunAndOnceAfterTheLast) {
    std::deque<int> queue{0, 1, 2};
    std::atomic<int> looks{0}, done{0};
    std::atomic<bool> looked_under_way{true};
    int done_at_last_look = -1;
    ASSERT_TRUE(run_workers(
        2, queue,
        [&](int) -> Result<void> {
            // Each item waits for a look of the watch (with a deadline far beyond any load).
            const int seen = looks.load();
            const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (looks.load() == seen && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
            if (looks.load() == seen) looked_under_way = false;
            ++done;
            return {};
        },
        [] { return false; },
        [&] {
            done_at_last_look = done.load();
            ++looks;
        }));
    EXPECT_TRUE(looked_under_way.load());
    EXPECT_EQ(done_at_last_look, 3);
}

}  // namespace
}  // namespace ostrand
