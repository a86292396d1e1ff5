/*
 * Gathers the lanes of one session: lane 0 arrives connected, and each further lane is accepted on
 * its own thread. Results are collected in the order of the ids, not of arrival, and the first
 * failure ends the whole call.
 */
#include "engine/server_accept.hpp"

#include <fmt/format.h>

#include "engine/hello.hpp"

namespace ostrand {

Result<std::vector<Conn>> accept_lanes(Conn lane0, std::size_t n, std::vector<LaneSocket> lane_sockets,
                                       const Key32& key, const std::vector<std::uint32_t>& ids) {
    std::vector<Conn> lanes;
    lanes.push_back(std::move(lane0));
    if (n < 2) return lanes;
    std::vector<LaneThread<Conn>> threads;
    // The shortest of the three limits wins: with n = 4, three sockets and three ids, two threads
    // start and three lanes come back.
    for (std::size_t i = 0; i < lane_sockets.size() && i + 1 < ids.size() && threads.size() + 1 < n; ++i) {
        std::uint32_t id = ids[i + 1];
        threads.push_back(spawn_lane_thread<Conn>(
            [s = std::move(lane_sockets[i]), key, id]() mutable { return accept_further_lane(std::move(s), key, id); }));
    }
    lane_sockets.clear();  // the slots that got no lane
    for (std::size_t i = 0; i < threads.size(); ++i) {
        threads[i].thread.join();
        std::optional<Error> err;
        try {
            Result<Conn> r = threads[i].result.get();
            if (r) lanes.push_back(std::move(*r));
            else err = std::move(r).error().context(fmt::format("lane {} did not connect", i + 1));
        } catch (...) {
            err = Error::msg("a lane thread failed");
        }
        if (err) {
            // The remaining threads are not waited for; each owns its socket, key and id by value.
            for (std::size_t j = i + 1; j < threads.size(); ++j) threads[j].thread.detach();
            return std::unexpected(std::move(*err));
        }
    }
    return lanes;
}

}  // namespace ostrand
