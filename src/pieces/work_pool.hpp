#pragma once
// The worker threads of the HTTPS transfers (ranged fetches, part uploads and the tail beside the
// direct route): a queue of work taken from its front by a few threads, where the first failure
// stops the others at their next piece of work and a stop request at theirs. A piece under way is
// never cut off by another worker's failure: it ends on its own, so what it wrote is recorded.
// While they run, the caller's thread may watch them: it wakes every kWatchEvery, and at once when
// the last worker ends.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.hpp"
#include "platform/wait_clock.hpp"
#include "tls/http_client.hpp"

namespace ostrand {

// How many workers --lanes may ask of a kind of transfer: `unset` when it is not given, else its
// value within [least, most].
struct WorkerRange {
    std::uint64_t unset = 1;
    std::uint64_t least = 1;
    std::uint64_t most = 1;
};

constexpr std::uint64_t workers_for(std::uint64_t lanes, WorkerRange range) {
    return lanes == 0 ? range.unset : std::clamp(lanes, range.least, range.most);
}

// HTTPS connections without --lanes: enough to fill a long fat pipe, few enough for the server.
inline constexpr std::uint64_t kDefaultHttpsWorkers = 8;
// --lanes beyond this asks more of the server than it gives back.
inline constexpr std::uint64_t kMaxHttpsWorkers = 16;

// The workers of an HTTPS transfer for --lanes (0 when not given).
constexpr std::uint64_t https_workers(std::uint64_t lanes) {
    return workers_for(lanes, {kDefaultHttpsWorkers, 1, kMaxHttpsWorkers});
}

// How often a watch looks at its workers: often enough that a stop or a route that ends reaches
// the requests under way at once to a person, seldom enough to cost nothing beside them.
inline constexpr std::chrono::milliseconds kWatchEvery{20};

// Calls `look()` every kWatchEvery of `clock` until it is true (at once when it already is): for
// a state that whoever changes it tells nobody of. On the caller's clock, so that a test's clock
// runs it without real time passing.
inline void watch_until(const WaitClock& clock, const std::function<bool()>& look) {
    while (!look()) clock.sleep(kWatchEvery);
}

// Runs `work(item)` for the items of `queue` on up to `workers` threads (never more than there
// are items), all joined before it returns. Between items a worker ends once an item failed or
// `ended()` is true. While they run, `watch()` is called on the caller's thread every kWatchEvery
// and once after the last has ended. Gives the first failure (later ones are dropped); the items
// no worker took stay in `queue`.
template <class Item, class Work, class Ended>
Result<void> run_workers(std::size_t workers, std::deque<Item>& queue, Work&& work, Ended&& ended,
                         const std::function<void()>& watch = {}) {
    std::mutex mu;  // guards `queue`, `error` and `running`, never held while an item runs
    std::condition_variable all_ended;
    std::optional<Error> error;
    std::size_t running = 0;
    auto next = [&]() -> std::optional<Item> {
        std::lock_guard lock(mu);
        if (error || ended() || queue.empty()) return std::nullopt;
        Item item = std::move(queue.front());
        queue.pop_front();
        return item;
    };
    auto worker = [&] {
        while (auto item = next()) {
            Result<void> r = work(*item);
            if (r) continue;
            std::lock_guard lock(mu);
            if (!error) error = std::move(r).error();
            break;
        }
        release_thread_tls_state();
        std::lock_guard lock(mu);
        if (--running == 0) all_ended.notify_all();
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t n = std::min(std::max<std::size_t>(workers, 1), queue.size());
        running = n;
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
        if (watch) {
            std::unique_lock lock(mu);
            while (running > 0) {
                all_ended.wait_for(lock, kWatchEvery);
                lock.unlock();
                watch();
                lock.lock();
            }
        }
    }
    if (error) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace ostrand
