#pragma once
// The worker threads of the HTTPS transfers (ranged fetches and part uploads): a queue of work
// taken first in, first out by a few threads, where the first failure stops the others at their
// next piece of work and a stop request at theirs. A piece under way is never cut off by another
// worker's failure: it ends on its own, so what it wrote is recorded.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace ostrand {

// Runs `work(item)` for the items of `queue` on up to `workers` threads (never more than there
// are items), all joined before it returns. Between items a worker ends once an item failed or
// `ended()` is true. Gives the first failure (later ones are dropped); the items no worker took
// stay in `queue`.
template <class Item, class Work, class Ended>
Result<void> run_workers(std::size_t workers, std::deque<Item>& queue, Work&& work, Ended&& ended) {
    std::mutex mu;  // guards `queue` and `error`, never held while an item runs
    std::optional<Error> error;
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
            return;
        }
    };
    {
        std::vector<std::jthread> threads;
        const std::size_t n = std::min(std::max<std::size_t>(workers, 1), queue.size());
        for (std::size_t i = 0; i < n; ++i) threads.emplace_back(worker);
    }
    if (error) return std::unexpected(std::move(*error));
    return {};
}

}  // namespace ostrand
