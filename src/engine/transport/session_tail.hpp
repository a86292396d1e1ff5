#pragma once
// A session's client as the port's other clients see it. Once a receive's outcome is settled the
// session only lingers to answer a close whose acknowledgement was lost; a keyed client that asks for
// the port meanwhile ends that linger instead of hearing that the listener is busy, so a listener is
// free within a round trip of its client's end. A client that goes silent mid-session (killed, or
// its network gone) makes way the same way for a keyed client that asks meanwhile, once it has said
// nothing for kClientGoneSilence. Shared by the session's lead lane and the port reader's answer to
// other clients.

#include <atomic>
#include <cstdint>

#include "platform/time_units.hpp"

namespace ostrand {

// A live client sends at least once a second: a keyed newcomer that asks once the session's client
// said nothing for this long is left unanswered for the next session rather than told "busy".
inline constexpr Duration kNewcomerSilence = kSec;
// Twice that: a session whose client said nothing for this long while a newcomer asked ends, and
// the newcomer, repeating its hello, is served within a few seconds of the old client's end rather
// than after the lanes' own silence limit.
inline constexpr Duration kClientGoneSilence = 2 * kSec;

struct SessionTail {
    std::atomic<bool> lingering{false};   // the receive's outcome is settled
    std::atomic<bool> newcomer{false};    // a keyed client asked while it lingered
    std::atomic<MonoTime> heard{};  // when the session's client last sent something new; the origin: not yet
    std::atomic<MonoTime> asked{};  // when a keyed client last asked while it was silent

    void client_heard(MonoTime now) { heard.store(now, std::memory_order_relaxed); }
    // A newcomer asking at `now` finds the session's client silent.
    bool client_silent(MonoTime now) const {
        const MonoTime h = heard.load(std::memory_order_relaxed);
        return h != MonoTime{} && now > h && now - h >= kNewcomerSilence;
    }
    // The session makes way: its client said nothing for kClientGoneSilence (`last_heard`, by the
    // lane's own reckoning, which leaves out this side's own holds) and a newcomer asked meanwhile.
    bool makes_way(MonoTime last_heard, MonoTime now) const {
        const MonoTime a = asked.load(std::memory_order_acquire);
        return a != MonoTime{} && now >= a && now - a <= kClientGoneSilence && now > last_heard &&
               now - last_heard >= kClientGoneSilence;
    }
};

}  // namespace ostrand
