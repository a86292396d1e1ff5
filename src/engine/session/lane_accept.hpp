#pragma once
// The far side's further lanes of a session: each waits on its own slot of the shared port for
// its client hello, all at once; the result is every lane in lane order or the first failure.

#include <cstdint>
#include <vector>

#include "engine/transport/conn.hpp"
#include "engine/transport/net.hpp"
#include "engine/transport/session_tail.hpp"
#include "proto/secret.hpp"

namespace ostrand {

// `lane_sockets` are slots 1, 2, ... of the port; `ids[i]` is lane i's id. Slots that get no lane
// are closed before the wait. A lane that fails to come is told to the client on lane 0 before
// the failure is returned. A session of one lane opened by a proof, in which the client speaks
// first (`client_first`: it sends), goes on confirming its proof until the client's first word. A
// session opened by a proof whose client then says nothing new for its silence limit (no further
// lane, no first word) fails, its client told on lane 0. A listener's `tail` is settled as the
// client is told.
Result<std::vector<Conn>> accept_lanes(Conn lane0, std::size_t n, std::vector<LaneSocket> lane_sockets,
                                       const Key32& key, const std::vector<std::uint32_t>& ids,
                                       bool client_first = false, SessionTail* tail = nullptr);

}  // namespace ostrand
