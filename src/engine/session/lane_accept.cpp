#include "engine/session/lane_accept.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "engine/transport/close_wait.hpp"
#include "engine/transport/hello_accept.hpp"
#include "platform/time_units.hpp"

namespace ostrand {

namespace {

std::size_t lanes_come(const std::vector<LaneThread<Conn>>& threads) {
    return static_cast<std::size_t>(std::count_if(threads.begin(), threads.end(), [](const LaneThread<Conn>& t) {
        return t.result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }));
}

// The further lanes awaited without reading lane 0, whose word waits for its loop: asleep on the
// next lane until it comes or the tail's silence is over, each lane come a sign of life.
LaneZeroWait await_lanes(std::vector<LaneThread<Conn>>& threads, AcceptTail& tail) {
    for (std::size_t came = lanes_come(threads); came < threads.size();) {
        const MonoTime now = MonoClock::now();
        tail.on_time(now);
        if (tail.phase() == AcceptTail::Phase::Silent) return LaneZeroWait::Silent;
        const MonoTime wake = tail.wake_at();
        const auto next = std::find_if(threads.begin(), threads.end(), [](const LaneThread<Conn>& t) {
            return t.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        });
        if (wake == kNever) next->result.wait();
        else next->result.wait_for(std::chrono::nanoseconds(wake > now ? wake - now : Duration{}));
        if (const std::size_t ready = lanes_come(threads); ready > came) {
            tail.heard(MonoClock::now());
            came = ready;
        }
    }
    return LaneZeroWait::Done;
}

// A further lane's end, however its thread ends: counted first, so that a wait it ends sees it.
struct EndSign {
    std::atomic<std::size_t>& ended;
    const InputWake& wake;
    ~EndSign() {
        ended.fetch_add(1, std::memory_order_release);
        wake.wake();
    }
};

}  // namespace

Result<std::vector<Conn>> accept_lanes(Conn lane0, std::size_t n, std::vector<LaneSocket> lane_sockets,
                                       const Key32& key, const std::vector<std::uint32_t>& ids, bool client_first,
                                       SessionTail* tail) {
    std::vector<Conn> lanes;
    lanes.push_back(std::move(lane0));
    // A proven client that goes silent frees the listener: it is gone, or a copy of its proof opened
    // the session while it never came.
    const bool proven = lanes.front().hello_reply && lanes.front().hello_reply->proven;
    AcceptTail lane0_tail(lanes.front(), MonoClock::now());
    // The client learns why on the lead lane, which is up: it would otherwise hear nothing and wait
    // out its silence. Settled from here: a client asking meanwhile waits for the port, not told busy.
    auto tell = [&](Error e) -> Result<std::vector<Conn>> {
        if (tail) tail->lingering.store(true, std::memory_order_release);
        send_error_and_wait(lanes.front(), e);
        return std::unexpected(std::move(e).told());
    };
    auto gone = [&] { return tell(lane0_tail.gone()); };
    if (n < 2) {
        // A client whose confirmation was lost repeats its proof and says nothing else; the client
        // that only listens learns of the session from the lane's first packet instead.
        if (client_first && proven && answer_hello_repeats(lanes.front(), lane0_tail) == LaneZeroWait::Silent)
            return gone();
        return lanes;
    }
    // Each lane's end, counted and then signalled on lane 0's socket, so that lane 0 sleeps until
    // a datagram, its tail's instant or the lanes' end, and never looks. Both outlive the threads.
    std::atomic<std::size_t> ended{0};
    const InputWake lanes_end(lanes.front().socket);
    std::vector<LaneThread<Conn>> threads;
    for (std::size_t i = 0; i < lane_sockets.size() && i + 1 < ids.size() && threads.size() + 1 < n; ++i) {
        std::uint32_t id = ids[i + 1];
        threads.push_back(spawn_lane_thread<Conn>(
            [s = std::move(lane_sockets[i]), key, id, &ended, &lanes_end](std::stop_token stop) mutable {
                const EndSign sign{ended, lanes_end};
                return accept_further_lane(std::move(s), key, id, stop);
            }));
    }
    lane_sockets.clear();  // the slots that got no lane
    std::size_t came = 0;
    auto all_came = [&] {
        const std::size_t ready = ended.load(std::memory_order_acquire);
        if (ready > came) lane0_tail.heard(MonoClock::now());
        came = ready;
        return ready == threads.size();
    };
    LaneZeroWait waited = answer_hello_repeats(lanes.front(), lane0_tail, all_came, &lanes_end);
    // Of a client with no silence limit the lanes are only joined.
    if (waited == LaneZeroWait::Word && lane0_tail.wake_at() != kNever) waited = await_lanes(threads, lane0_tail);
    if (waited == LaneZeroWait::Silent) {
        stop_lane_threads(threads, 0);
        return gone();
    }
    auto joined = join_lane_threads_until_failure(threads, lanes, [](std::size_t i, Error e) {
        return std::move(e).context(fmt::format("lane {} did not connect", i + 1));
    });
    if (!joined) return tell(std::move(joined).error());
    return lanes;
}

}  // namespace ostrand
