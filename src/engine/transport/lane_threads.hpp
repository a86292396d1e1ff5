#pragma once
// The threads of a transfer's further lanes, on either side: the lead lane runs on the caller's
// thread, every lane past it on a thread of its own named after it. Started together, joined
// together, in lane order; nothing here knows what a lane does.

#include <atomic>
#include <cstddef>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "engine/transport/conn.hpp"
#include "platform/error.hpp"
#include "platform/thread.hpp"

namespace ostrand {

// What the joined lanes left. Figures carry each lane's own failure in `error`.
template <class Figures>
struct LanesJoined {
    std::vector<Figures> figures;  // of the lanes whose thread returned, in lane order
    // A thread that ended by an exception, else the first lane that failed, in lane order.
    std::optional<Error> error;
};

template <class Figures>
class FurtherLanes {
public:
    // Runs run(j) for every lane j from 1 to lanes - 1, each on its own thread; run returns the
    // lane's figures. When a thread cannot start, `stop` is raised so that those started end, they
    // are joined, and the error is returned.
    template <class Run>
    Result<void> start(std::size_t lanes, std::atomic<bool>& stop, Run run) {
        for (std::size_t j = 1; j < lanes; ++j) {
            try {
                threads_.push_back(spawn_lane_thread<Figures>([run, j]() -> Result<Figures> {
                    set_thread_name(fmt::format("ostrand-lane{}", j));
                    return run(j);
                }));
            } catch (const std::system_error& e) {
                stop.store(true);
                (void)join();
                return fail(fmt::format("cannot start a lane thread: {}", e.what()));
            }
        }
        return {};
    }

    // Waits for every thread started and not joined yet; the caller has told them to end.
    LanesJoined<Figures> join() {
        LanesJoined<Figures> out;
        if (auto r = join_lane_threads(threads_, out.figures); !r) out.error = std::move(r.error());
        for (const Figures& f : out.figures)
            if (f.error && !out.error) out.error = f.error;
        return out;
    }

private:
    std::vector<LaneThread<Figures>> threads_;
};

}  // namespace ostrand
