#pragma once
// A receive's tail as the port's other clients see it. Once its outcome is settled the session only
// lingers to answer a close whose acknowledgement was lost; a keyed client that asks for the port
// meanwhile ends that linger instead of hearing that the listener is busy, so a listener is free
// within a round trip of its client's end. Shared by the session's lead lane and the port reader's
// answer to other clients.

#include <atomic>

namespace ostrand {

struct SessionTail {
    std::atomic<bool> lingering{false};  // the receive's outcome is settled
    std::atomic<bool> newcomer{false};   // a keyed client asked while it lingered
};

}  // namespace ostrand
